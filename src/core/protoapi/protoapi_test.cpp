/*
 * Captures what the framing functions write to standard output and takes it apart by offset:
 * length, header, length, body. Headers and bodies are then compared byte for byte or decoded by
 * protoc, so the encoding is also read by a separate program. A further test compares a frame
 * start plus its body with the same body framed whole.
 */
#include "core/protoapi/protoapi.h"

#include <gtest/gtest.h>

#include <string>

#include "core/protoapi/decode_test_util.h"
#include "harness/run.h"

namespace protoapi {
namespace {

uint32_t readLength(const std::string& bytes, size_t at) {
  // The cast to uint8_t comes first because char may be signed, and a byte from 0x80 up would
  // otherwise spread ones into the higher bits.
  return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint32_t(uint8_t(bytes[at + 2])) << 16 |
         uint32_t(uint8_t(bytes[at + 3])) << 24;
}

using testing::DecodeMessage;

TEST(PrintUint32, WritesLeastSignificantByteFirst) {
  harness::CaptureStdout capture;
  ASSERT_FALSE(PrintUint32(0x01020304));
  ASSERT_FALSE(PrintUint32(38));
  // The explicit size 8 is needed because the literal holds zero bytes, where a plain C string
  // would end.
  EXPECT_EQ(capture.Take(), std::string("\x04\x03\x02\x01\x26\x00\x00\x00", 8));
}

TEST(MarshalProto, FramesResponseHeaderAndBody) {
  ProtoCmdGenericAction body;
  body.set_message("created <track> & done");
  harness::CaptureStdout capture;
  ASSERT_FALSE(MarshalProto(body));
  std::string out = capture.Take();

  ASSERT_GE(out.size(), 4u);
  ASSERT_EQ(readLength(out, 0), 38u);
  std::string header = out.substr(4, 38);
  // The second length starts at 4 + 38 = 42, and the body after it at 46.
  uint32_t bodyLength = readLength(out, 42);
  ASSERT_EQ(out.size(), 46 + bodyLength);  // nothing follows the body
  std::string bodyBytes = out.substr(46);

  // Each field is a tag byte, a length byte and the text: 0x12 is field 2 with 0x1a = 26 bytes,
  // 0x1a is field 3 with 8 bytes.
  EXPECT_EQ(header, std::string("\x12\x1a") + std::string(kResponseHeaderName) + "\x1a\x08response");
  EXPECT_EQ(DecodeMessage("ProtoHeader", header), "Name: \"*protoreflect.ProtoMessage\"\nType: \"response\"\n");
  EXPECT_EQ(DecodeMessage("ProtoCmdGenericAction", bodyBytes), "Message: \"created <track> & done\"\n");
}

TEST(MarshalProto, EmptyBodyHasLengthZeroAndNoBytes) {
  harness::CaptureStdout capture;
  ASSERT_FALSE(MarshalProto(ProtoCmdGenericAction()));
  std::string out = capture.Take();
  ASSERT_EQ(out.size(), 4u + 38u + 4u);
  // A message with no fields set encodes to nothing, yet its length is still written as four zero
  // bytes.
  EXPECT_EQ(out.substr(42), std::string(4, '\0'));
}

// A body written in parts after the start of its frame gives the bytes of
// the body framed whole.
TEST(ResponseFrameStart, IsTheFrameOfTheWholeBodyUpToTheBody) {
  // The literal is split so that "abc" is not read as more hex digits of \x03. The 70000-byte body
  // needs three bytes of its length field.
  for (std::string body : {std::string(), std::string("\x0a\x03" "abc"), std::string(70000, 'x')}) {
    builtins::Result<std::string> start = ResponseFrameStart(body.size());
    builtins::Result<std::string> whole = FrameEncodedResponse(body);
    ASSERT_TRUE(start.ok() && whole.ok());
    EXPECT_EQ(*start + body, *whole) << body.size();
  }
}

TEST(WriteFramed, ErrorHeaderCarriesExitCode) {
  ProtoHeader header;
  header.set_exitcode(1);
  header.set_name("*tavix_errors.TavixError");
  header.set_type("error");
  ProtoTavixError body;
  body.set_category("unknown");
  body.set_message("boom");
  body.set_jsonpayload("null");
  harness::CaptureStdout capture;
  ASSERT_FALSE(WriteFramed(header, body));
  std::string out = capture.Take();
  uint32_t headerLength = readLength(out, 0);
  EXPECT_EQ(DecodeMessage("ProtoHeader", out.substr(4, headerLength)),
            "ExitCode: 1\nName: \"*tavix_errors.TavixError\"\nType: \"error\"\n");
  // 8 skips both length fields, so the rest of the output is the body.
  EXPECT_EQ(DecodeMessage("ProtoTavixError", out.substr(8 + headerLength)),
            "Category: \"unknown\"\nJsonPayload: \"null\"\nMessage: \"boom\"\n");
}

}  // namespace
}  // namespace protoapi
