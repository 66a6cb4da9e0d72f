/*
 * Decodes one UTF-8 sequence at a time and checks whole texts by stepping from sequence to
 * sequence. The length and validity functions rest on the one decoder, so they agree on what is
 * valid. The decoder sets its outputs only on success.
 */
#include "core/builtins/utf8.h"

namespace builtins {

bool DecodeUtf8(std::string_view text, size_t at, uint32_t* codePoint, size_t* length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (at >= text.size()) return false;
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    *codePoint = lead;
    *length = 1;
    return true;
  }
  size_t extra;
  uint32_t value, minimum;
  // The lead byte gives the count of following bytes and the top bits of the value: C3 A9 starts
  // with 3, then 3 << 6 | 0x29 = 0xE9.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // Checked before the loop, which reads up to text[at + extra].
  if (at + extra >= text.size()) return false;
  for (size_t i = 1; i <= extra; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF yields 0x2F, which is below 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *codePoint = value;
  *length = extra + 1;
  return true;
}

size_t Utf8SequenceLength(std::string_view text, size_t at) {
  uint32_t codePoint;
  size_t length;
  return DecodeUtf8(text, at, &codePoint, &length) ? length : 0;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace builtins
