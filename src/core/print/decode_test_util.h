// For tests: decodes machine output with tools we did not write, so a test
// checks what a reader of another implementation sees. JSON goes through jq,
// YAML, BSON and MessagePack through the system Python's yaml, bson and msgpack
// modules, messages through protoc (DecodeMessage). The decoded value comes back as compact
// JSON in the order the reader saw; a BSON 64-bit integer is shown as
// {"$int64":n} so tests can tell the widths apart.
#pragma once

#include <string>

#include "core/protoapi/decode_test_util.h"
#include "harness/run.h"

namespace print::testing {

inline constexpr const char* kPythonDecoder = R"(
import json, sys
fmt, data = sys.argv[1], sys.stdin.buffer.read()

def plain(o):
    if isinstance(o, dict):
        return {k: plain(v) for k, v in o.items()}
    if isinstance(o, list):
        return [plain(v) for v in o]
    if type(o).__name__ == "Int64":
        return {"$int64": int(o)}
    return o

if fmt == "yaml":
    import yaml
    # libyaml's safe loader where PyYAML has it: the same documents, several
    # times faster than the pure-Python one on the large ones.
    value = yaml.load(data.decode("utf-8"), Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
elif fmt == "bson":
    import bson
    size = int.from_bytes(data[:4], "little")
    if data[size:] not in (b"", b"\n"):
        sys.exit("bytes after the document: %r" % data[size:])
    value = bson.decode(data[:size])
elif fmt == "msgpack":
    import msgpack
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data)
    value = unpacker.unpack()
    if data[unpacker.tell():] not in (b"", b"\n"):
        sys.exit("bytes after the value: %r" % data[unpacker.tell():])
sys.stdout.write(json.dumps(plain(value), ensure_ascii=False, separators=(",", ":")))
)";

// The value held by text-format bytes as compact JSON; a decoding failure gives
// the reader's complaint prefixed with "decode failed: ".
inline std::string DecodeText(const std::string& format, const std::string& bytes) {
  harness::RunOptions options;
  options.input = bytes;
  std::string program;
  if (format == "json" || format == "json-pretty") {
    program = "/usr/bin/jq";
    options.args = {"-c", "."};
  } else {
    program = "/usr/bin/python3";
    options.args = {"-c", kPythonDecoder, format};
  }
  harness::RunResult run = harness::RunProgram(program, options);
  if (run.status != 0) return "decode failed: " + run.err;
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

using protoapi::testing::DecodeMessage;

}  // namespace print::testing
