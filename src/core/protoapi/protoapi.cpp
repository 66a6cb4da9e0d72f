/*
 * Turns protobuf messages into length-prefixed frames and writes them to standard output. Messages
 * are encoded first, because each length goes ahead of its bytes; the frame is then built in one
 * string and handed to WriteOut. Whole frames and frame starts share appendFrameStart, so a body
 * sent in parts gets the same leading bytes as one framed whole.
 */
#include "core/protoapi/protoapi.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/builtins/fd.h"
#include "core/builtins/throw.h"

namespace protoapi {

Error WriteOut(std::string_view bytes) {
  std::fflush(stdout);
  return builtins::ThrowErr(builtins::WriteAll(STDOUT_FILENO, bytes, "standard output"));
}

namespace {

void appendLength(std::string& out, size_t length) {
  // The length field is 32 bits wide; shifting makes the byte order independent of the machine: 38
  // becomes 26 00 00 00 in hex.
  uint32_t value = static_cast<uint32_t>(length);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

Error encode(const google::protobuf::Message& message, std::string& out) {
  // An empty Error tests as false, which is why callers can write "if (Error err = ...)".
  if (message.SerializeToString(&out)) return {};
  return builtins::Throwf("cannot encode message {}", message.GetTypeName());
}

// The frame of the header and the length of a body of bodySize bytes.
void appendFrameStart(std::string& out, std::string_view header, size_t bodySize) {
  appendLength(out, header.size());
  out += header;
  appendLength(out, bodySize);
}

std::string frameBytes(std::string_view header, std::string_view body) {
  std::string framed;
  // 8 is the two 4-byte lengths; reserving the full size avoids regrowing the string for a large
  // body.
  framed.reserve(8 + header.size() + body.size());
  appendFrameStart(framed, header, body.size());
  framed += body;
  return framed;
}

// Encodes to 38 bytes: 2 + 26 for the name and 2 + 8 for the type, each with one tag byte and one
// length byte.
ProtoHeader responseHeader() {
  ProtoHeader header;
  header.set_name(std::string(kResponseHeaderName));
  header.set_type("response");
  return header;
}

}  // namespace

builtins::Result<std::string> Frame(const google::protobuf::Message& header, const google::protobuf::Message& body) {
  std::string headerBytes;
  std::string bodyBytes;
  if (Error err = encode(header, headerBytes)) return err;
  // Both messages are encoded before framing begins, so a failure in either leaves no partial
  // frame to write.
  if (Error err = encode(body, bodyBytes)) return err;
  return frameBytes(headerBytes, bodyBytes);
}

builtins::Result<std::string> FrameEncodedResponse(std::string_view body) {
  std::string headerBytes;
  if (Error err = encode(responseHeader(), headerBytes)) return err;
  return frameBytes(headerBytes, body);
}

builtins::Result<std::string> ResponseFrameStart(size_t bodySize) {
  std::string headerBytes;
  if (Error err = encode(responseHeader(), headerBytes)) return err;
  std::string start;
  // Ends with the body's length, so the caller must then write exactly bodySize bytes or the
  // reader loses its place.
  appendFrameStart(start, headerBytes, bodySize);
  return start;
}

builtins::Result<std::string> FrameResponse(const google::protobuf::Message& body) {
  return Frame(responseHeader(), body);
}

Error WriteFramed(const google::protobuf::Message& header, const google::protobuf::Message& body) {
  builtins::Result<std::string> framed = Frame(header, body);
  if (!framed.ok()) return framed.error();
  return WriteOut(*framed);
}

Error MarshalProto(const google::protobuf::Message& body) {
  builtins::Result<std::string> framed = FrameResponse(body);
  if (!framed.ok()) return framed.error();
  return WriteOut(*framed);
}

Error PrintUint32(uint32_t length) {
  std::string bytes;
  appendLength(bytes, length);
  return WriteOut(bytes);
}

}  // namespace protoapi
