#include "core/protoapi/protoapi.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/builtins/throw.h"

namespace protoapi {

namespace {
// The first failed write of this process to standard output.
Error outputFailure;
}  // namespace

Error WriteOut(std::string_view bytes) {
  std::fflush(stdout);
  while (!bytes.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "write", "standard output");
      if (!outputFailure) outputFailure = err;
      return builtins::ThrowErr(err);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

const Error& OutputFailure() { return outputFailure; }

namespace {

void appendUint32(std::string& out, uint32_t length) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
}

}  // namespace

Error PrintUint32(uint32_t length) {
  std::string bytes;
  appendUint32(bytes, length);
  return WriteOut(bytes);
}

namespace {
Error encode(const google::protobuf::Message& message, std::string& out) {
  if (message.SerializeToString(&out)) return {};
  return builtins::Throwf("cannot encode message {}", message.GetTypeName());
}
}  // namespace

Error WriteFramed(const google::protobuf::Message& header, const google::protobuf::Message& body) {
  std::string headerBytes;
  std::string bodyBytes;
  if (Error err = encode(header, headerBytes)) return err;
  if (Error err = encode(body, bodyBytes)) return err;
  // Both frames go out in one write, so a reader sees them whole or finds the
  // output cut short; a failed write is returned, never taken for success.
  std::string out;
  out.reserve(8 + headerBytes.size() + bodyBytes.size());
  appendUint32(out, static_cast<uint32_t>(headerBytes.size()));
  out += headerBytes;
  appendUint32(out, static_cast<uint32_t>(bodyBytes.size()));
  out += bodyBytes;
  return WriteOut(out);
}

Error MarshalProto(const google::protobuf::Message& body) {
  ProtoHeader header;
  header.set_name(std::string(kResponseHeaderName));
  header.set_type("response");
  return WriteFramed(header, body);
}

}  // namespace protoapi
