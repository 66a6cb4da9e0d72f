// The encodings of StrOps: hexadecimal, base64 and the packed forms.
#include <cstring>

#include "clientlib/support/strops.h"

namespace {

// A character's position is its 6-bit value. OtoBase64 indexes the table and Base64Value searches
// it, so one table serves both directions.
const char kBase64Map[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lenient decoding of hexadecimal digits: no validation, any byte gives some
// value.
unsigned HighNibble(unsigned char c) { return (c & 0xFu) + (c > '9' ? 9u : 0u); }

// Two digits per byte, high half first: 0x2F gives "2F" or "2f", depending on the digits passed
// in.
void AppendHex(const unsigned char* octet, int len, StrBuf& hex, const char* digits) {
  if (len <= 0) {
    hex.Terminate();
    return;
  }
  char* out = hex.Alloc(2 * len);
  for (int i = 0; i < len; ++i) {
    *out++ = digits[octet[i] >> 4];
    *out++ = digits[octet[i] & 0xF];
  }
  hex.Terminate();
}

// NUL counts as a digit, so IsDigest and IsSha1 also accept NUL bytes within the length.
bool IsHexDigitOrNul(unsigned char c) {
  return c == 0 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// True for an empty text, so callers have to check the length themselves.
bool AllHex(const StrPtr& text) {
  for (int i = 0; i < text.Length(); ++i)
    if (!IsHexDigitOrNul(text.UText()[i])) return false;
  return true;
}

// strchr would match the table's own terminator for NUL and yield 64, hence the separate test.
// Characters outside the table decode as 0, the same as "A".
unsigned Base64Value(char c) {
  const char* at = c ? strchr(kBase64Map, c) : nullptr;
  return at ? static_cast<unsigned>(at - kBase64Map) : 0;
}

// Bytes are produced by shifting, so the host's byte order plays no part: 0x01020304 in 4 bytes is
// written 04 03 02 01.
void AppendLittleEndian(StrBuf& out, uint64_t v, int bytes) {
  char* p = out.Alloc(bytes);
  for (int i = 0; i < bytes; ++i, v >>= 8) p[i] = static_cast<char>(v & 0xFF);
  out.Terminate();
}

// Does not check the length or advance the input; callers make sure that enough bytes are there
// and step over them afterwards.
uint64_t ReadLittleEndian(const StrRef& in, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | in.UText()[i];
  return v;
}

// Consumes a length-prefixed string; a length that is negative or beyond the
// input takes the rest.
void TakeBytes(StrRef& in, long long length, StrRef& s) {
  long long left = in.Length();
  if (length < 0 || length > left) length = left;
  // Must come before the advance below, which moves the start of in.
  s.Set(in.Text(), static_cast<int>(length));
  in += static_cast<int>(length);
}

}  // namespace

void StrOps::OtoX(const StrPtr& octet, StrBuf& hex) { OtoX(octet.UText(), octet.Length(), hex); }

void StrOps::OtoX(const unsigned char* octet, int len, StrBuf& hex) { AppendHex(octet, len, hex, "0123456789ABCDEF"); }

void StrOps::OtoXlower(const StrPtr& octet, StrBuf& hex) { OtoXlower(octet.UText(), octet.Length(), hex); }

void StrOps::OtoXlower(const unsigned char* octet, int len, StrBuf& hex) {
  AppendHex(octet, len, hex, "0123456789abcdef");
}

unsigned char StrOps::XtoO(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  // Three ranges, each with its own offset: "9" gives 0x39 - 0x30 = 9, "A" gives 0x41 - 0x37 = 10
  // and "a" gives 0x61 - 0x57 = 10. Other characters are not rejected and can give values above
  // 15.
  unsigned v = c <= '9' ? c - 0x30u : c <= 0x60 ? c - 0x37u : c - 0x57u;
  return static_cast<unsigned char>(v);
}

// The caller provides 2 * len characters and room for len bytes. "7f" becomes (7 << 4) + 15 = 127.
void StrOps::XtoO(const char* hex, unsigned char* octet, int len) {
  for (int i = 0; i < len; ++i) {
    unsigned char hi = static_cast<unsigned char>(hex[2 * i]);
    octet[i] = static_cast<unsigned char>((HighNibble(hi) << 4) + XtoO(hex[2 * i + 1]));
  }
}

void StrOps::XtoO(const StrPtr& hex, StrBuf& octet) {
  int n = hex.Length() / 2;
  if (n > 0) XtoO(hex.Text(), reinterpret_cast<unsigned char*>(octet.Alloc(n)), n);
  octet.Terminate();
}

bool StrOps::IsDigest(const StrPtr& text) { return text.Length() == 32 && AllHex(text); }

// Accepts abbreviated hashes from 6 digits up to the full 40.
bool StrOps::IsSha1(const StrPtr& text) { return text.Length() >= 6 && text.Length() <= 40 && AllHex(text); }

// Characters needed for n bytes without padding: 3 bytes take 4, 4 bytes take 8 - 2 = 6 and 5
// bytes take 8 - 1 = 7.
int StrOps::Base64Len(int n) {
  int chars = 4 * ((n + 2) / 3);
  if (n % 3 == 2) return chars - 1;
  if (n % 3 == 1) return chars - 2;
  return chars;
}

// Each group of three bytes becomes four 6-bit values, and a short last group of 1 or 2 bytes
// gives 2 or 3 characters. The single byte 0x4D is the group 0x4D0000, whose top values 19 and 16
// give "TQ".
void StrOps::OtoBase64(const unsigned char* octet, int len, StrBuf& out) {
  for (int i = 0; i < len; i += 3) {
    int left = len - i;
    uint32_t group = uint32_t{octet[i]} << 16;
    if (left > 1) group |= uint32_t{octet[i + 1]} << 8;
    if (left > 2) group |= octet[i + 2];
    int chars = left >= 3 ? 4 : left + 1;
    for (int k = 0; k < chars; ++k) out.Extend(kBase64Map[(group >> (18 - 6 * k)) & 0x3F]);
  }
  out.Terminate();
}

// Here len counts decoded bytes, not characters; text must hold Base64Len(len) of them.
void StrOps::Base64toO(const char* text, unsigned char* octet, int len) {
  for (int i = 0, t = 0; i < len; i += 3, t += 4) {
    int left = len - i;
    int chars = left >= 3 ? 4 : left + 1;
    uint32_t group = 0;
    // Positions past a short last group count as zero bits and are not read from text, which has
    // no padding there.
    for (int k = 0; k < 4; ++k) group = (group << 6) | (k < chars ? Base64Value(text[t + k]) : 0);
    octet[i] = static_cast<unsigned char>(group >> 16);
    if (left > 1) octet[i + 1] = static_cast<unsigned char>(group >> 8);
    if (left > 2) octet[i + 2] = static_cast<unsigned char>(group);
  }
}

// Packing

void StrOps::PackInt(StrBuf& out, int v) { AppendLittleEndian(out, static_cast<uint32_t>(v), 4); }

void StrOps::PackInt64(StrBuf& out, long long v) { AppendLittleEndian(out, static_cast<uint64_t>(v), 8); }

// The large form holds the low 31 bits under the marker, then the next 32 bits. 2^31 is therefore
// written 00 00 00 80 01 00 00 00.
void StrOps::PackIntV(StrBuf& out, long long v) {
  uint64_t u = v < 0 ? 0 : static_cast<uint64_t>(v);
  if (u <= 0x7FFFFFFF) {
    AppendLittleEndian(out, u, 4);
    return;
  }
  AppendLittleEndian(out, (u & 0x7FFFFFFF) | 0x80000000u, 4);
  AppendLittleEndian(out, (u >> 31) & 0xFFFFFFFFu, 4);
}

void StrOps::PackIntA(StrBuf& out, int v) {
  out << v;
  // This NUL counts in the length, unlike the one Terminate adds: 12 packs as three bytes.
  out.Extend('\0');
  out.Terminate();
}

// Without a NUL in the first n bytes the packed data has none either, so a reader must know n.
void StrOps::PackChar(StrBuf& out, const char* text, int n) {
  const void* nul = n > 0 ? memchr(text, 0, static_cast<size_t>(n)) : nullptr;
  int take = nul ? static_cast<int>(static_cast<const char*>(nul) - text) + 1 : n;
  if (take > 0) out.Extend(text, take);
  out.Terminate();
}

void StrOps::PackOctet(StrBuf& out, const StrPtr& bytes) {
  out.Extend(bytes.Text(), bytes.Length());
  out.Terminate();
}

void StrOps::PackString(StrBuf& out, const StrPtr& bytes) {
  PackInt(out, bytes.Length());
  PackOctet(out, bytes);
}

// The text "ab" packs as "2", NUL, "ab".
void StrOps::PackStringA(StrBuf& out, const StrPtr& bytes) {
  PackIntA(out, bytes.Length());
  PackOctet(out, bytes);
}

// Unpacking

int StrOps::UnpackInt(StrRef& in) {
  // The 0 for short input looks like a packed 0; only the unchanged length of in tells them apart.
  if (in.Length() < 4) return 0;
  uint32_t v = static_cast<uint32_t>(ReadLittleEndian(in, 4));
  in += 4;
  return static_cast<int>(v);
}

long long StrOps::UnpackInt64(StrRef& in) {
  if (in.Length() < 8) return 0;
  uint64_t v = ReadLittleEndian(in, 8);
  in += 8;
  return static_cast<long long>(v);
}

long long StrOps::UnpackIntV(StrRef& in) {
  if (in.Length() < 4) return 0;
  uint32_t low = static_cast<uint32_t>(ReadLittleEndian(in, 4));
  if (!(low & 0x80000000u)) {
    in += 4;
    return low;
  }
  // A marked value cut short consumes nothing, not even the four bytes already read.
  if (in.Length() < 8) return 0;
  StrRef high(in.Text() + 4, 4);
  // 31 low bits and 32 high bits make 63, so the result is never negative.
  uint64_t v = (low & 0x7FFFFFFFu) + (ReadLittleEndian(high, 4) << 31);
  in += 8;
  return static_cast<long long>(v & 0x7FFFFFFFFFFFFFFFULL);
}

int StrOps::UnpackIntA(StrRef& in) {
  const char* p = in.Text();
  const char* end = in.End();
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  // Unsigned, so that a long run of digits wraps instead of overflowing.
  uint32_t v = 0;
  // Bytes other than digits are not rejected but folded into the value; only a NUL or the end of
  // the input stops the loop.
  for (; p < end && *p; ++p) v = v * 10 + static_cast<uint32_t>(static_cast<unsigned char>(*p) - '0');
  if (p < end) ++p;  // the NUL
  in += static_cast<int>(p - in.Text());
  // Negating while still unsigned lets the smallest int survive a round trip through PackIntA.
  return static_cast<int>(negative ? 0 - v : v);
}

// Copies through the first NUL or up to n bytes, and adds no NUL of its own. With less input, the
// rest of p keeps its old contents.
void StrOps::UnpackChar(StrRef& in, char* p, int n) {
  int take = n < in.Length() ? n : in.Length();
  if (take <= 0) return;
  const void* nul = memchr(in.Text(), 0, static_cast<size_t>(take));
  if (nul) take = static_cast<int>(static_cast<const char*>(nul) - in.Text()) + 1;
  memcpy(p, in.Text(), static_cast<size_t>(take));
  in += take;
}

// The length of target says how many bytes to take, and they are written over its existing
// storage. Short input fills only the front.
void StrOps::UnpackOctet(StrRef& in, const StrPtr& target) {
  int take = target.Length() < in.Length() ? target.Length() : in.Length();
  if (take <= 0) return;
  memcpy(target.Text(), in.Text(), static_cast<size_t>(take));
  in += take;
}

// The prefix is consumed while the arguments are evaluated, and in is passed by reference, so
// TakeBytes measures only what follows the prefix.
void StrOps::UnpackString(StrRef& in, StrRef& s) { TakeBytes(in, UnpackInt(in), s); }

void StrOps::UnpackString(StrRef& in, StrBuf& s) {
  StrRef view;
  UnpackString(in, view);
  s.Set(view);
}

// A decimal prefix that wraps to a negative int takes the rest of the input, by the rule in
// TakeBytes.
void StrOps::UnpackStringA(StrRef& in, StrRef& s) { TakeBytes(in, UnpackIntA(in), s); }

void StrOps::UnpackStringA(StrRef& in, StrBuf& s) {
  StrRef view;
  UnpackStringA(in, view);
  s.Set(view);
}
