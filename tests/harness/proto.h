// Reading the "proto" output of tavix in end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "harness/run.h"

namespace harness {

// The body of a proto response: 4 length bytes, header, 4 length bytes,
// body. Anything after the body fails the calling test.
inline std::string ProtoBody(const std::string& out) {
  auto length = [&out](size_t at) {
    if (at + 4 > out.size()) return uint32_t(0);
    return uint32_t(uint8_t(out[at])) | uint32_t(uint8_t(out[at + 1])) << 8 | uint32_t(uint8_t(out[at + 2])) << 16 |
           uint32_t(uint8_t(out[at + 3])) << 24;
  };
  size_t bodyAt = 4 + length(0);
  EXPECT_EQ(out.size(), bodyAt + 4 + length(bodyAt)) << "framing";
  return out.substr(std::min(out.size(), bodyAt + 4));
}

// `body` decoded by protoc as text, as the message `message` of the schema
// in `protoDir`.
inline std::string ProtocDecode(const std::string& protoDir, const std::string& message, const std::string& body) {
  RunOptions options;
  options.args = {"--decode=protoapi." + message, "-I", protoDir, "tavix.proto"};
  options.input = body;
  RunResult decoded = RunProgram("/usr/bin/protoc", options);
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  return decoded.out;
}

}  // namespace harness
