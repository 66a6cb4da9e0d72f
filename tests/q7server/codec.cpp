/*
 * Turns lists of variables into RPC frames and back, and holds the hex and JSON string helpers
 * used beside them. EncodeFrame encodes the payload first, because the header needs its size. On
 * receive the order is the reverse: DecodeHeader takes the first five bytes and yields the payload
 * length, and ParsePayload then takes the complete payload. The decoders report a fault in an
 * error string next to what they did read, while FromHex and AppendJsonString signal it through
 * their return value. The functions share no state.
 */
#include "q7server/codec.h"

#include <cstring>

namespace q7server {

namespace {

// Least significant byte first whatever the host's byte order: 17 becomes 11 00 00 00.
void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Each byte is widened before its shift; a plain unsigned char would be promoted to int, and a
// high bit in p[3] would be shifted into the sign.
uint32_t GetLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// The result points into vars, so it must not be kept past a change to that vector.
const std::string* Message::Find(const std::string& name) const {
  for (const Var& v : vars) {
    if (!v.name.empty() && v.name == name) return &v.value;
  }
  return nullptr;
}

std::string Message::Func() const {
  const std::string* f = Find("func");
  return f ? *f : std::string();
}

void AppendVar(std::string& payload, const std::string& name, const std::string& value) {
  payload.append(name);
  payload.push_back('\0');
  // The length counts the value's bytes without the closing NUL, which is why a value may itself
  // contain NULs.
  PutLe32(payload, static_cast<uint32_t>(value.size()));
  payload.append(value);
  payload.push_back('\0');
}

std::string EncodePayload(const std::vector<Var>& vars) {
  std::string payload;
  for (const Var& v : vars) AppendVar(payload, v.name, v.value);
  return payload;
}

std::string EncodeHeader(uint32_t length, std::optional<uint8_t> checkOverride) {
  // Holds the check byte's place until the length bytes it is computed from have been written.
  std::string header(1, '\0');
  PutLe32(header, length);
  // For a length of 17 this is 0x11 ^ 0 ^ 0 ^ 0 = 0x11.
  uint8_t check = static_cast<uint8_t>(header[1] ^ header[2] ^ header[3] ^ header[4]);
  header[0] = static_cast<char>(checkOverride ? *checkOverride : check);
  return header;
}

std::string EncodeFrame(const std::vector<Var>& vars) {
  std::string payload = EncodePayload(vars);
  return EncodeHeader(static_cast<uint32_t>(payload.size())) + payload;
}

// The length is filled in even when error is set, so callers must look at error before using it. A
// wrong check byte is reported ahead of a length out of range.
HeaderCheck DecodeHeader(const unsigned char header[5]) {
  HeaderCheck result;
  result.length = GetLe32(header + 1);
  uint8_t check = header[1] ^ header[2] ^ header[3] ^ header[4];
  if (header[0] != check) {
    result.error = "bad check byte " + std::to_string(header[0]) + ", expected " + std::to_string(check);
  } else if (result.length < kMinPayload || result.length > kMaxPayload) {
    result.error = "payload length " + std::to_string(result.length) + " outside " +
                   std::to_string(kMinPayload) + ".." + std::to_string(kMaxPayload);
  }
  return result;
}

ParseResult ParsePayload(const std::string& payload) {
  ParseResult result;
  const size_t end = payload.size();
  size_t p = 0;
  // An empty payload skips the loop and yields no variables and no error.
  while (p < end) {
    const void* nul = std::memchr(payload.data() + p, '\0', end - p);
    if (!nul) {
      result.error = "variable name at offset " + std::to_string(p) + " has no NUL";
      return result;
    }
    size_t nameEnd = static_cast<const char*>(nul) - payload.data();
    std::string name = payload.substr(p, nameEnd - p);
    size_t lengthAt = nameEnd + 1;
    // The NUL was found before end, so lengthAt is at most end and the subtraction cannot wrap.
    if (end - lengthAt < 4) {
      result.error = "value length of '" + name + "' cut off by the end of the payload";
      return result;
    }
    uint32_t raw = GetLe32(reinterpret_cast<const unsigned char*>(payload.data()) + lengthAt);
    if (raw & 0x80000000u) {
      result.error = "negative value length of '" + name + "'";
      return result;
    }
    size_t valueAt = lengthAt + 4;
    // The variable needs its value and one terminating NUL inside the payload.
    if (static_cast<uint64_t>(raw) + 1 > end - valueAt) {
      result.error = "value of '" + name + "' (" + std::to_string(raw) + " bytes) reaches past the payload end";
      return result;
    }
    // In range, because the check above has left room for raw bytes and one more.
    if (payload[valueAt + raw] != '\0') {
      result.error = "value of '" + name + "' has no terminating NUL";
      return result;
    }
    // The name is moved only here, after the last error message that needs it.
    result.message.vars.push_back({std::move(name), payload.substr(valueAt, raw)});
    p = valueAt + raw + 1;
  }
  return result;
}

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would index before the digit table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> FromHex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Blanks are dropped before pairing, so one may even stand between the two digits of a byte.
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    if (nibble(c) < 0) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

namespace {

// The length of the UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// it is not a well-formed one: no overlong forms, no surrogates, nothing
// above U+10FFFF.
size_t Utf8SequenceLength(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms and F5 upwards only values above U+10FFFF, so
  // neither gets a length. The caller must pass at least one byte.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  // Four lead bytes narrow the second byte's range: E0 and F0 to shut out overlong forms, ED
  // surrogates, F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool AppendJsonString(std::string& out, std::string_view text) {
  // The whole text is validated before the first append, which is what leaves out untouched on a
  // refusal.
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs that need no escape, most of any text, are copied whole: values of
  // a megabyte are logged through here.
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    const char* plain = at;
    while (plain < end) {
      auto c = static_cast<unsigned char>(*plain);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++plain;
    }
    out.append(at, static_cast<size_t>(plain - at));
    if (plain == end) break;
    auto c = static_cast<unsigned char>(*plain);
    at = plain + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
  return true;
}

}  // namespace q7server
