// For tests: protoc's own reading of messages of tavix.proto, so a test checks
// the bytes as a reader of another implementation sees them.
#pragma once

#include <cstdlib>
#include <string>

#include "harness/run.h"

namespace protoapi::testing {

// protoc's text form of one message; a decoding failure gives protoc's
// complaint prefixed with "decode failed: ".
inline std::string DecodeMessage(const std::string& message, const std::string& bytes) {
  harness::RunOptions options;
  const char* source = std::getenv("TAVIX_SOURCE_DIR");
  options.args = {"--decode=protoapi." + message, "-I", std::string(source ? source : ".") + "/src/core/protoapi",
                  "tavix.proto"};
  options.input = bytes;
  harness::RunResult run = harness::RunProgram("/usr/bin/protoc", options);
  if (run.status != 0) return "decode failed: " + run.err;
  return run.out;
}

}  // namespace protoapi::testing
