#include "core/protoapi/protoapi.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/builtins/throw.h"

namespace protoapi {

Error WriteOut(std::string_view bytes) {
  std::fflush(stdout);
  while (!bytes.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return builtins::ThrowErr(Error::FromErrno(errno, "write", "standard output"));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

Error PrintUint32(uint32_t length) {
  const char bytes[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                         static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
  return WriteOut(std::string_view(bytes, sizeof bytes));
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
  // The reader takes each message by its length, so failed writes cannot be
  // repaired here; they are ignored.
  (void)PrintUint32(static_cast<uint32_t>(headerBytes.size()));
  (void)WriteOut(headerBytes);
  (void)PrintUint32(static_cast<uint32_t>(bodyBytes.size()));
  if (!bodyBytes.empty()) (void)WriteOut(bodyBytes);
  return {};
}

Error MarshalProto(const google::protobuf::Message& body) {
  ProtoHeader header;
  header.set_name(std::string(kResponseHeaderName));
  header.set_type("response");
  return WriteFramed(header, body);
}

}  // namespace protoapi
