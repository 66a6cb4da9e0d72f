/*
 * Scrambles and unscrambles text or hexadecimal digests in 16-byte blocks. DoIt checks its input,
 * spreads block and key into arrays of one bit per int, runs Getdval over them and packs the bits
 * back. In and Out cut longer text into pieces for DoIt and join the results, while XOR combines
 * two hexadecimal values without the cipher. Input of the wrong shape sets BadMangleParams and
 * leaves the caller's buffer as it was.
 */
#include "clientlib/support/mangle.h"

#include <cstring>
#include <utility>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/mangle_tables.h"
#include "clientlib/support/strops.h"

namespace {

bool IsHex32(const StrPtr& text) {
  if (text.Length() != 32) return false;
  for (int i = 0; i < 32; ++i) {
    char c = text.Text()[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The low bit comes first: bit j of byte i lands at 8 * i + j, so a byte 0x05 becomes
// 1,0,1,0,0,0,0,0. FromBits relies on the same order.
void ToBits(const unsigned char* bytes, int* bits) {
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 8; ++j) bits[8 * i + j] = (bytes[i] >> j) & 1;
}

void FromBits(const int* bits, unsigned char* bytes) {
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 8; ++j) v |= static_cast<unsigned>(bits[8 * i + j]) << j;
    bytes[i] = static_cast<unsigned char>(v);
  }
}

}  // namespace

Mangle::Mangle() {
  memcpy(o, mangle_tables::o, sizeof(o));
  memcpy(pr, mangle_tables::pr, sizeof(pr));
  memcpy(s0, mangle_tables::s0, sizeof(s0));
  memcpy(s1, mangle_tables::s1, sizeof(s1));
  memcpy(s2, mangle_tables::s2, sizeof(s2));
}

void Mangle::Getdval(int unscramble, int* m, int* k) {
  if (unscramble)
    for (int i = 0; i < 8; ++i) s1[4 + i] = s2[i];
  int c = unscramble ? 8 : 0;
  int w = 0;   // bit offset of the half written
  int r = 64;  // bit offset of the half read
  for (int round = 0; round < 16; ++round) {
    // Scrambling starts round n at key byte 7 * n mod 16 (0, 7, 14 and so on to 9), as c stays put
    // after the round's last byte. Unscrambling has to visit the same starts backwards: it begins
    // at 8 + 1 = 9, and each round adds 9, which is 7 less modulo 16, giving 9, 2, 11.
    if (unscramble) c = (c + 1) % 16;
    const int c0 = c;
    for (int b = 0; b < 8; ++b) {
      const int* in = m + r + 8 * b;
      int low = in[0] | in[1] << 1 | in[2] << 2 | in[3] << 3;
      int high = in[4] | in[5] << 1 | in[6] << 2 | in[7] << 3;
      // One key bit decides which half of the byte goes through s1 and which through s0; the s1
      // output forms the upper four bits.
      int sub = k[8 * c0 + b] == 0 ? s1[low] * 16 + s0[high] : s1[high] * 16 + s0[low];
      for (int t = 0; t < 8; ++t) {
        int target = (o[t] + b) % 8;
        m[w + 8 * target + t] ^= k[8 * c + pr[t]] ^ ((sub >> pr[t]) & 1);
      }
      if (unscramble || b != 7) c = (c + 1) % 16;
    }
    std::swap(w, r);
  }
  // Brings the half written last to the front, where the first round of the opposite direction
  // writes.
  for (int i = 0; i < 64; ++i) std::swap(m[i], m[64 + i]);
}

void Mangle::DoIt(const StrPtr& data, const StrPtr& key, StrBuf& result, int unscramble, int digest, Error* e) {
  if (e->Test()) return;
  bool ok = unscramble ? (data.Length() == 0 || IsHex32(data)) : digest ? IsHex32(data) : data.Length() <= 16;
  if (!ok) {
    e->Set(MsgSupp::BadMangleParams);
    return;
  }
  unsigned char keyBytes[16] = {};
  memcpy(keyBytes, key.Text(), static_cast<size_t>(key.Length() < 16 ? key.Length() : 16));
  unsigned char block[16] = {};
  if (unscramble || digest) {
    if (data.Length()) StrOps::XtoO(data.Text(), block, 16);
  } else {
    memcpy(block, data.Text(), static_cast<size_t>(data.Length()));
  }
  int m[128], k[128];
  ToBits(block, m);
  ToBits(keyBytes, k);
  Getdval(unscramble, m, k);
  FromBits(m, block);
  result.Clear();
  if (unscramble && !digest) {
    size_t n = strnlen(reinterpret_cast<const char*>(block), 16);
    result.Set(reinterpret_cast<const char*>(block), static_cast<int>(n));
  } else {
    StrOps::OtoX(block, 16, result);
  }
}

void Mangle::In(const StrPtr& text, const StrPtr& key, StrBuf& result, Error* e) {
  StrBuf out, piece;
  for (int at = 0; at < text.Length(); at += 16) {
    int n = text.Length() - at < 16 ? text.Length() - at : 16;
    DoIt(StrRef(text.Text() + at, n), key, piece, 0, 0, e);
    if (e->Test()) return;
    out.Append(&piece);
  }
  result.Set(out);
}

void Mangle::Out(const StrPtr& scrambled, const StrPtr& key, StrBuf& result, Error* e) {
  StrBuf out, piece;
  // A length that is no multiple of 32 leaves a short last piece, which DoIt refuses: 40
  // characters give pieces of 32 and 8.
  for (int at = 0; at < scrambled.Length(); at += 32) {
    int n = scrambled.Length() - at < 32 ? scrambled.Length() - at : 32;
    DoIt(StrRef(scrambled.Text() + at, n), key, piece, 1, 0, e);
    if (e->Test()) return;
    out.Append(&piece);
  }
  result.Set(out);
}

void Mangle::XOR(StrBuf& data, const StrPtr& key, Error* e) {
  if (!IsHex32(data) || !IsHex32(key)) {
    e->Set(MsgSupp::BadMangleParams);
    return;
  }
  unsigned char a[16], b[16];
  StrOps::XtoO(data.Text(), a, 16);
  StrOps::XtoO(key.Text(), b, 16);
  for (int i = 0; i < 16; ++i) a[i] ^= b[i];
  data.Clear();
  StrOps::OtoX(a, 16, data);
}
