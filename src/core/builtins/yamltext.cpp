#include "core/builtins/yamltext.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/builtins/utf8.h"

namespace builtins {
namespace {

constexpr std::string_view kMarker = "\xee\x80\x80";  // U+E000

// Whether a decoded character must be escaped (see the header).
bool mustEscape(uint32_t c) {
  if (c < 0x20 || c == 0x7f) return true;
  if (c >= 0x80 && c <= 0x9f) return true;  // the C1 controls, U+0085 among them
  return c == 0x2028 || c == 0x2029 || c == 0xfeff || c == 0xfffe || c == 0xffff || c == 0xe000;
}

}  // namespace

bool YamlTextNeedsEscapes(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7f) {
      ++at;
      continue;
    }
    uint32_t c;
    size_t length;
    // c is set only when decoding succeeds, so the decoder must be asked first.
    if (!DecodeUtf8(text, at, &c, &length) || mustEscape(c)) return true;
    at += length;
  }
  return false;
}

void AppendYamlQuoted(std::string_view text, std::string& out, NotUtf8 notUtf8) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (size_t at = 0; at < text.size();) {
    uint32_t c;
    size_t length;
    if (!DecodeUtf8(text, at, &c, &length)) {
      if (notUtf8 == NotUtf8::Keep) {
        out += text[at];
      } else {
        out += "\xef\xbf\xbd";
      }
      // Only one byte is passed over, so with Replace a three-byte encoded surrogate turns into
      // three replacement characters.
      ++at;
      continue;
    }
    std::string_view raw = text.substr(at, length);
    // Advanced here because the cases below continue the loop directly.
    at += length;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (!mustEscape(c)) {
      out += raw;
    } else if (c <= 0xff) {
      // The escape names the code point and not its bytes: C2 85 becomes \x85.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out += '"';
}

std::string YamlStandIns::Hold(std::string_view text) {
  std::string standIn(kMarker);
  // This number is the index the text gets in the push_back below.
  standIn += std::to_string(quoted_.size());
  standIn += kMarker;
  std::string quoted;
  AppendYamlQuoted(text, quoted);
  quoted_.push_back(std::move(quoted));
  return standIn;
}

std::string YamlStandIns::Restore(std::string_view emitted) const {
  if (quoted_.empty()) return std::string(emitted);
  std::string out;
  out.reserve(emitted.size());
  size_t at = 0;
  while (true) {
    size_t start = emitted.find(kMarker, at);
    if (start == std::string_view::npos) break;
    size_t digits = start + kMarker.size();
    size_t end = emitted.find(kMarker, digits);
    if (end == std::string_view::npos) break;
    size_t index = 0;
    bool number = end > digits;
    for (size_t i = digits; i < end && number; ++i) {
      char d = emitted[i];
      number = d >= '0' && d <= '9';
      index = index * 10 + size_t(d - '0');
    }
    if (!number || index >= quoted_.size()) break;  // not one of ours: cannot happen, see the header
    out.append(emitted.substr(at, start - at));
    out += quoted_[index];
    at = end + kMarker.size();
  }
  out.append(emitted.substr(at));
  return out;
}

}  // namespace builtins
