// The test server's own reading and writing of RPC frames. Written apart from
// the client library on purpose: a fault shared by both ends would otherwise
// pass every test.
//
// Frame: 1 check byte (XOR of the next four), 4 bytes payload length
// (little-endian, 11..0x1FFFFFFE on receive), then the payload. Payload: one
// variable after another, each name NUL, 4-byte little-endian signed value
// length, value bytes, NUL. An empty name is a positional argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7server {

inline constexpr uint32_t kMinPayload = 11;
inline constexpr uint32_t kMaxPayload = 0x1FFFFFFE;

struct Var {
  std::string name;  // empty for a positional argument
  std::string value;
};

struct Message {
  std::vector<Var> vars;  // in wire order, duplicates kept

  // The first variable of that name, or nullptr.
  const std::string* Find(const std::string& name) const;
  // The value of "func", or "" when there is none.
  std::string Func() const;
};

// Appends one encoded variable to a payload.
void AppendVar(std::string& payload, const std::string& name, const std::string& value);

// The payload of a message: its variables in order.
std::string EncodePayload(const std::vector<Var>& vars);

// Five header bytes announcing `length`; `checkOverride` replaces the check
// byte (used to send a wrong one on purpose).
std::string EncodeHeader(uint32_t length, std::optional<uint8_t> checkOverride = std::nullopt);

// Header followed by the payload.
std::string EncodeFrame(const std::vector<Var>& vars);

struct HeaderCheck {
  uint32_t length = 0;
  std::string error;  // empty when the header is acceptable
};

// Checks a received header: check byte and length range.
HeaderCheck DecodeHeader(const unsigned char header[5]);

struct ParseResult {
  Message message;     // the variables read before any fault
  std::string error;   // empty when the whole payload parsed
};

// Parses a payload strictly: a name without its NUL, a cut length field, a
// negative length, a value reaching past the end or a missing value NUL is a
// fault; variables before it are kept.
ParseResult ParsePayload(const std::string& payload);

// Lower-case hexadecimal of bytes and back; FromHex returns nullopt on an odd
// length or a non-hex digit. Blanks between digits are ignored.
std::string ToHex(const std::string& bytes);
std::optional<std::string> FromHex(const std::string& hex);

// Appends `text` as a JSON string, byte for byte as nlohmann's dump writes
// it without escaping non-ASCII (quote, backslash and the control characters
// escaped, "\u00xx" in lower case for those without a short escape). False,
// with nothing appended, when `text` is not strictly valid UTF-8: the
// library's writer would replace what it cannot write, and a caller that
// wants its exact bytes writes such a text through the library.
bool AppendJsonString(std::string& out, std::string_view text);

}  // namespace q7server
