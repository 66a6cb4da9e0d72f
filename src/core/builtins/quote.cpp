#include "core/builtins/quote.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/builtins/color.h"
#include "core/builtins/utf8.h"

namespace builtins {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  uint32_t codePoint;
  size_t length;
  if (!DecodeUtf8(s, i, &codePoint, &length)) return {-1, 1};
  return {int32_t(codePoint), length};
}

// Characters outside ASCII that are not shown as they are: controls, format
// characters, separators other than the ASCII blank, private use and
// non-characters.
bool isUnprintable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x80) return false;
  if (cp <= 0xA0 || cp == 0xAD) return true;
  if (cp == 0x1680 || cp == 0x180E) return true;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return true;
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return true;
  if (cp >= 0xF0000) return true;
  return false;
}

// Appends the text with every unprintable character and stray byte escaped;
// with quoteMarks, double quotes and backslashes are escaped too; with
// keepLines, line feeds and tabs stay as they are.
void appendEscaped(std::string& out, std::string_view arg, bool quoteMarks, bool keepLines = false) {
  const char* bytes = arg.data();
  for (size_t i = 0; i < arg.size();) {
    // A run of printable ASCII, most of any text, is copied as it is in one
    // go: output of many megabytes is written through here.
    size_t plain = i;
    while (plain < arg.size()) {
      unsigned char c = static_cast<unsigned char>(bytes[plain]);
      if (c < 0x20 || c >= 0x7F || (quoteMarks && (c == '"' || c == '\\'))) break;
      ++plain;
    }
    if (plain > i) {
      out.append(bytes + i, plain - i);
      i = plain;
      continue;
    }
    auto [cp, len] = decodeRune(arg, i);
    if (keepLines && (cp == '\n' || cp == '\t')) {
      out += static_cast<char>(cp);
    } else if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(arg[i]));
    } else if (quoteMarks && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (!isUnprintable(cp)) {
      out.append(arg.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) {
            out += fmt::format("\\x{:02x}", cp);
          } else if (cp <= 0xFFFF) {
            out += fmt::format("\\u{:04x}", cp);
          } else {
            out += fmt::format("\\U{:08x}", cp);
          }
      }
    }
    i += len;
  }
}

// Whether the parameters of a select-graphic-rendition sequence (the text
// between ESC "[" and "m") only set colours or weight: reset (0 or empty),
// bold, faint, normal weight (22), the foreground and background colours of
// the 8, 16, 256 and 24-bit palettes and their defaults. Everything else can
// hide or fake text (conceal, reverse video, blinking, strike-through, other
// fonts), and a sequence that holds any of it is shown, not obeyed.
bool setsColourOrWeight(std::string_view params) {
  std::vector<int> codes;
  size_t start = 0;
  while (start <= params.size()) {
    size_t end = params.find(';', start);
    if (end == std::string_view::npos) end = params.size();
    std::string_view digits = params.substr(start, end - start);
    int code = 0;
    for (char c : digits) {
      code = code * 10 + (c - '0');
      if (code > 255) return false;
    }
    codes.push_back(code);
    start = end + 1;
  }
  for (size_t i = 0; i < codes.size(); ++i) {
    int code = codes[i];
    bool plain = code == 0 || code == 1 || code == 2 || code == 22 || (code >= 30 && code <= 37) || code == 39 ||
                 (code >= 40 && code <= 47) || code == 49 || (code >= 90 && code <= 97) ||
                 (code >= 100 && code <= 107);
    if (plain) continue;
    if (code != 38 && code != 48) return false;
    // An extended colour: 5 and a palette index, or 2 and red, green, blue.
    size_t more = i + 1 < codes.size() && codes[i + 1] == 5 ? 2 : i + 1 < codes.size() && codes[i + 1] == 2 ? 4 : 0;
    if (more == 0 || i + more >= codes.size()) return false;
    i += more;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  appendEscaped(out, arg, true);
  out += '"';
  return out;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

std::string PrintableLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false, true);
  return out;
}

std::string TerminalText(std::string_view text) {
  bool colour = ColorEnabled();
  std::string out;
  out.reserve(text.size());
  size_t plain = 0;  // start of the text not yet copied
  for (size_t i = text.find('\x1b'); i != std::string_view::npos; i = text.find('\x1b', i + 1)) {
    if (i + 1 >= text.size() || text[i + 1] != '[') continue;
    size_t end = i + 2;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) ++end;
    if (end >= text.size() || text[end] != 'm') continue;
    if (!colour || !setsColourOrWeight(text.substr(i + 2, end - i - 2))) continue;
    appendEscaped(out, text.substr(plain, i - plain), false, true);
    out.append(text.substr(i, end + 1 - i));
    plain = end + 1;
    i = end;
  }
  appendEscaped(out, text.substr(plain), false, true);
  return out;
}

}  // namespace builtins
