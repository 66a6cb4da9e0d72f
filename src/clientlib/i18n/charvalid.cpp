/*
 * Checks UTF-8 incrementally, one table lookup per byte. The table classifies each byte, and
 * `Valid` carries the number of continuation bytes still due and the limit on the next one in
 * members, so a character may be split between calls.
 */
#include "clientlib/i18n/charvalid.h"

#include <array>

namespace {

// Bit 0x40 marks a byte that may start a character, with the count of continuation bytes in the
// low three bits; 0x80 marks a continuation byte. C0, C1 and F5 to FF stay 0 and so fit nowhere.
// Bits 0x38 on a lead restrict its first continuation byte: E0 becomes 0x72, two bytes to follow
// under restriction 0x30.
constexpr std::array<unsigned char, 256> BuildValidMap() {
  std::array<unsigned char, 256> m{};
  for (int b = 0; b < 0x80; ++b) m[b] = 0x40;
  for (int b = 0x80; b < 0xC0; ++b) m[b] = static_cast<unsigned char>(0x80 | (b < 0x90 ? 0x20 : 0) | (b < 0xA0 ? 0x10 : 0));
  for (int b = 0xC2; b < 0xE0; ++b) m[b] = 0x40 | 1;
  for (int b = 0xE0; b < 0xF0; ++b) m[b] = 0x40 | 2;
  for (int b = 0xF0; b < 0xF5; ++b) m[b] = 0x40 | 3;
  m[0xE0] |= 0x30;
  m[0xED] |= 0x08;
  m[0xF0] |= 0x20;
  m[0xF4] |= 0x10;
  return m;
}

constexpr std::array<unsigned char, 256> kValidMap = BuildValidMap();

// Whether continuation byte b is allowed right after a lead with this
// restriction.
bool Allowed(int restriction, unsigned char b) {
  switch (restriction) {
    case 0x30:  // after E0: A0-BF (no overlong three-byte form)
      return b >= 0xA0;
    case 0x08:  // after ED: 80-9F (no surrogates)
      return b <= 0x9F;
    case 0x20:  // after F0: 90-BF (no overlong four-byte form)
      return b >= 0x90;
    case 0x10:  // after F4: 80-8F (nothing above U+10FFFF)
      return b <= 0x8F;
    default:
      return true;
  }
}

}  // namespace

const unsigned char CharSetUTF8Valid::validmap[256] = {
#define V(i) kValidMap[i]
#define V8(i) V(i), V(i + 1), V(i + 2), V(i + 3), V(i + 4), V(i + 5), V(i + 6), V(i + 7)
#define V64(i) V8(i), V8(i + 8), V8(i + 16), V8(i + 24), V8(i + 32), V8(i + 40), V8(i + 48), V8(i + 56)
    V64(0), V64(64), V64(128), V64(192),
#undef V64
#undef V8
#undef V
};

// Returns 1 when the text ends on a character boundary, 0 at a bad byte, and 3 when it ends inside
// a character. E2 82 gives 3 with one byte still due, and a following call with AC gives 1. `retp`
// may be null; otherwise it receives the end on success, else the start of the character
// concerned.
int CharSetUTF8Valid::Valid(const char* buf, int len, const char** retp) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
  const unsigned char* e = p + (len > 0 ? len : 0);
  // If the character began in an earlier call, its reported start is the beginning of this buffer.
  const unsigned char* start = p;
  for (; p < e; ++p) {
    unsigned char f = validmap[*p];
    if (followcnt > 0) {
      if (!(f & 0x80) || !Allowed(magic, *p)) {
        if (retp) *retp = reinterpret_cast<const char*>(start);
        return 0;
      }
      --followcnt;
      // The restriction covers only the first continuation byte; later ones may be anything from
      // 80 to BF.
      magic = 0;
      continue;
    }
    start = p;
    if (retp) *retp = reinterpret_cast<const char*>(p);
    if (!(f & 0x40)) return 0;
    followcnt = f & 7;
    magic = f & 0x38;
  }
  if (followcnt == 0) {
    if (retp) *retp = reinterpret_cast<const char*>(e);
    return 1;
  }
  if (retp) *retp = reinterpret_cast<const char*>(start);
  return 3;
}
