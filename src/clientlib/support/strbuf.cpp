#include "clientlib/support/strbuf.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

StrPtr::CaseUse StrPtr::caseUse = StrPtr::ST_WINDOWS;
bool StrPtr::foldingSet = false;

const StrRef StrRef::null;

char StrBuf::nullStrBuf[8] = {0};

namespace {

using UChar = unsigned char;

const UChar* U(const char* p) { return reinterpret_cast<const UChar*>(p); }

bool IsAsciiSpace(UChar c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsAsciiDigit(UChar c) { return c >= '0' && c <= '9'; }

// Word-at-a-time scanning of NUL-terminated strings. Eight bytes are loaded
// at once unless that could cross into the next page (a string may end just
// before an unmapped page); a load may read bytes past the NUL inside the
// same page, which is harmless but not what the address sanitizer expects,
// so these functions are not instrumented.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

bool NearPageEnd(const UChar* p) { return (reinterpret_cast<uintptr_t>(p) & 4095) > 4096 - 8; }

// An unaligned load that aliases anything (a plain load, never a library
// call the sanitizer would check).
using UnalignedWord = uint64_t __attribute__((may_alias, aligned(1)));

__attribute__((no_sanitize("address", "alignment"), always_inline)) inline uint64_t Load8(const UChar* p) {
  return *reinterpret_cast<const UnalignedWord*>(p);
}

// The zero bytes of v flagged by their top bit; the lowest flag is exact
// (flags above a zero byte may be spurious, which the callers never use).
uint64_t ZeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// A-Z of eight bytes folded to a-z; other bytes, 0x80-0xFF included, kept.
uint64_t Fold8(uint64_t v) {
  uint64_t low7 = v & ~kHighs;
  uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
  uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;
  uint64_t upper = atLeastA & ~aboveZ & ~v & kHighs;
  return v | (upper >> 2);
}

// Index (0-7) of the first byte where two little-endian words differ or the
// first word has its NUL; 8 when there is none.
size_t StopByte(uint64_t a, uint64_t b) {
  uint64_t stops = (a ^ b) | ZeroBytes(a);
  return stops ? static_cast<size_t>(__builtin_ctzll(stops)) / 8 : 8;
}

#ifdef __SSE2__
// Sixteen bytes at a time with SSE2 (every x86-64 has it).
bool NearPageEnd16(const UChar* p) { return (reinterpret_cast<uintptr_t>(p) & 4095) > 4096 - 16; }

__attribute__((no_sanitize("address"), always_inline)) inline __m128i Load16(const UChar* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Signed byte compares: bytes from 0x80 on are negative, so never A-Z.
inline __m128i Fold16(__m128i v) {
  __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
  return _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}

// Bit i set where byte i differs or a has its NUL.
inline unsigned Stops16(__m128i a, __m128i b) {
  unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
  unsigned nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_setzero_si128())));
  return (~equal & 0xFFFFu) | nul;
}
#endif

// Length of the exactly equal prefix of p and q, stopping at p's NUL.
__attribute__((no_sanitize("address"))) size_t EqualPrefix(const UChar* p, const UChar* q) {
  size_t i = 0;
#ifdef __SSE2__
  while (!NearPageEnd16(p + i) && !NearPageEnd16(q + i)) {
    unsigned stops = Stops16(Load16(p + i), Load16(q + i));
    if (stops) return i + static_cast<size_t>(__builtin_ctz(stops));
    i += 16;
  }
#endif
  while (!NearPageEnd(p + i) && !NearPageEnd(q + i)) {
    size_t stop = StopByte(Load8(p + i), Load8(q + i));
    if (stop < 8) return i + stop;
    i += 8;
  }
  while (p[i] && p[i] == q[i]) ++i;
  return i;
}

// The exact stop (as EqualPrefix) and the folded stop (as FoldedPrefix from
// the exact one) in one pass over the texts.
__attribute__((no_sanitize("address"))) void BothPrefixes(const UChar* p, const UChar* q, size_t* exactStop,
                                                         size_t* foldedStop);

// From position i on, the length of the prefix equal under folding.
__attribute__((no_sanitize("address"))) size_t FoldedPrefix(const UChar* p, const UChar* q, size_t i) {
#ifdef __SSE2__
  while (!NearPageEnd16(p + i) && !NearPageEnd16(q + i)) {
    __m128i a = Load16(p + i);
    // Folding never makes or removes a NUL, so a's NULs are the folded ones.
    unsigned stops = Stops16(Fold16(a), Fold16(Load16(q + i)));
    if (stops) return i + static_cast<size_t>(__builtin_ctz(stops));
    i += 16;
  }
#endif
  while (!NearPageEnd(p + i) && !NearPageEnd(q + i)) {
    uint64_t a = Load8(p + i);
    size_t stop = StopByte(Fold8(a), Fold8(Load8(q + i)));
    if (stop < 8) return i + stop;
    i += 8;
  }
  while (p[i] && StrPtr::Fold(p[i]) == StrPtr::Fold(q[i])) ++i;
  return i;
}

void BothPrefixes(const UChar* p, const UChar* q, size_t* exactStop, size_t* foldedStop) {
  size_t i = 0;
#ifdef __SSE2__
  while (!NearPageEnd16(p + i) && !NearPageEnd16(q + i)) {
    __m128i a = Load16(p + i);
    __m128i b = Load16(q + i);
    unsigned exact = Stops16(a, b);
    if (exact) {
      *exactStop = i + static_cast<size_t>(__builtin_ctz(exact));
      unsigned folded = Stops16(Fold16(a), Fold16(b));
      *foldedStop = folded ? i + static_cast<size_t>(__builtin_ctz(folded)) : FoldedPrefix(p, q, i + 16);
      return;
    }
    i += 16;
  }
#endif
  *exactStop = i + EqualPrefix(p + i, q + i);
  *foldedStop = FoldedPrefix(p, q, *exactStop);
}

}  // namespace

void StrPtr::StrCpy(char* dst) const {
  memcpy(dst, buffer, length);
  dst[length] = 0;
}

void StrPtr::StrCat(char* dst) const { StrCpy(dst + strlen(dst)); }

__attribute__((no_sanitize("address"))) int StrPtr::CCompare(const char* a, const char* b) {
  const UChar* p = U(a);
  const UChar* q = U(b);
  size_t i = FoldedPrefix(p, q, 0);
  return Fold(p[i]) - Fold(q[i]);
}

int StrPtr::CCompareN(const char* a, const char* b, int n) {
  const UChar* p = U(a);
  const UChar* q = U(b);
  for (; n > 0; --n, ++p, ++q) {
    int d = Fold(*p) - Fold(*q);
    if (d || !*p) return d;
  }
  return 0;
}

// Not instrumented either, so that the scanning functions inline here.
__attribute__((no_sanitize("address"))) int StrPtr::SCompare(const char* a, const char* b) {
  const UChar* p = U(a);
  const UChar* q = U(b);
  if (caseUse == ST_UNIX) {
    size_t i = EqualPrefix(p, q);
    return p[i] - q[i];
  }
  size_t e, f;
  BothPrefixes(p, q, &e, &f);
  int exact = p[e] - q[e];
  if (exact == 0) return 0;
  int folded = Fold(p[f]) - Fold(q[f]);
  if (caseUse == ST_WINDOWS) return folded;
  return folded ? folded : exact;
}

int StrPtr::SCompareN(const StrPtr& s) const {
  const uint32_t n = length;
  if (n == 0) return 0;
  const UChar* p = UText();
  const UChar* q = s.UText();
  uint32_t i = 0;
  while (i < n && p[i] && p[i] == q[i]) ++i;
  if (i == n) return 0;
  int exact = p[i] - q[i];
  if (caseUse == ST_UNIX) return exact;
  int folded = 0;
  for (;; ++i) {
    if (i == n) return 0;
    if (!p[i]) {
      folded = -Fold(q[i]);
      break;
    }
    if (Fold(p[i]) != Fold(q[i])) {
      folded = Fold(p[i]) - Fold(q[i]);
      break;
    }
  }
  if (caseUse == ST_WINDOWS) return folded;
  return folded ? folded : exact;
}

namespace {

// Digit runs that start with a zero compare as fractions: digit by digit from
// the left.
int CompareLeftAligned(const UChar* a, const UChar* b) {
  for (;; ++a, ++b) {
    bool ad = IsAsciiDigit(*a);
    bool bd = IsAsciiDigit(*b);
    if (!ad && !bd) return 0;
    if (!ad) return -1;
    if (!bd) return 1;
    if (*a < *b) return -1;
    if (*a > *b) return 1;
  }
}

// Other digit runs compare as integers: the longer run is larger, and equal
// lengths are decided by the first differing digit.
int CompareRightAligned(const UChar* a, const UChar* b) {
  int bias = 0;
  for (;; ++a, ++b) {
    bool ad = IsAsciiDigit(*a);
    bool bd = IsAsciiDigit(*b);
    if (!ad && !bd) return bias;
    if (!ad) return -1;
    if (!bd) return 1;
    if (!bias) bias = *a < *b ? -1 : *a > *b ? 1 : 0;
  }
}

}  // namespace

int StrPtr::NCompare(const char* a, const char* b) {
  const UChar* p = U(a);
  const UChar* q = U(b);
  for (;;) {
    while (IsAsciiSpace(*p)) ++p;
    while (IsAsciiSpace(*q)) ++q;
    if (!*p && !*q) return 0;
    if (IsAsciiDigit(*p) && IsAsciiDigit(*q)) {
      int r = (*p == '0' || *q == '0') ? CompareLeftAligned(p, q) : CompareRightAligned(p, q);
      if (r) return r;
    }
    int fp = Fold(*p);
    int fq = Fold(*q);
    if (fp < fq) return -1;
    if (fp > fq) return 1;
    ++p, ++q;
  }
}

int StrPtr::XCompare(const StrPtr& s) const { return strcmp(buffer, s.buffer); }

int StrPtr::XCompareN(const StrPtr& s) const { return strncmp(buffer, s.buffer, length); }

bool StrPtr::operator==(const char* s) const { return strcmp(buffer, s) == 0; }
bool StrPtr::operator<(const char* s) const { return strcmp(buffer, s) < 0; }
bool StrPtr::operator<=(const char* s) const { return strcmp(buffer, s) <= 0; }
bool StrPtr::operator>(const char* s) const { return strcmp(buffer, s) > 0; }
bool StrPtr::operator>=(const char* s) const { return strcmp(buffer, s) >= 0; }

char* StrPtr::Contains(const StrPtr& s) const { return strstr(buffer, s.buffer); }

int StrPtr::StartsWith(const char* s, int n) const {
  if (n < 0 || length < static_cast<uint32_t>(n)) return 0;
  return memcmp(buffer, s, static_cast<size_t>(n)) == 0;
}

int StrPtr::EndsWith(const char* s, int n) const {
  if (n < 0 || length < static_cast<uint32_t>(n)) return 0;
  return memcmp(buffer + length - n, s, static_cast<size_t>(n)) == 0;
}

int StrPtr::Atoi(const char* p) { return static_cast<int>(Atoi64(p)); }

int64_t StrPtr::Atoi64(const char* p) {
  const UChar* s = U(p);
  while (IsAsciiSpace(*s)) ++s;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  // Unsigned, so that overflow wraps instead of being undefined.
  uint64_t v = 0;
  while (IsAsciiDigit(*s)) v = v * 10 + static_cast<uint64_t>(*s++ - '0');
  return static_cast<int64_t>(negative ? 0 - v : v);
}

namespace {

// strtoll with automatic base; errno is restored whatever happens.
bool ConvertNumber(const char* p, int64_t* v, bool lite) {
  int savedErrno = errno;
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(p, &end, 0);
  bool rangeError = errno == ERANGE;
  errno = savedErrno;
  *v = n;
  if (rangeError) return false;
  if (lite) return true;
  return end != p && *end == 0;
}

}  // namespace

bool StrPtr::Atoi64(const char* p, int64_t* v) { return ConvertNumber(p, v, false); }

bool StrPtr::Atoi64Lite(const char* p, int64_t* v) { return ConvertNumber(p, v, true); }

char* StrPtr::Itoa64(int64_t v, char* end) {
  // Two digits per division: the number text is on every hot path that
  // formats variables.
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  *--end = 0;
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  while (magnitude >= 100) {
    const char* pair = kPairs + 2 * (magnitude % 100);
    magnitude /= 100;
    *--end = pair[1];
    *--end = pair[0];
  }
  if (magnitude >= 10) {
    *--end = kPairs[2 * magnitude + 1];
    *--end = kPairs[2 * magnitude];
  } else {
    *--end = static_cast<char>('0' + magnitude);
  }
  if (v < 0) *--end = '-';
  return end;
}

char* StrPtr::Itox64(uint64_t v, char* end) {
  *--end = 0;
  do {
    *--end = "0123456789ABCDEF"[v & 0xF];
    v >>= 4;
  } while (v);
  *--end = 'x';
  *--end = '0';
  return end;
}

bool StrPtr::IsNumeric(int allowDecimal) const {
  const UChar* s = UText();
  while (IsAsciiSpace(*s)) ++s;
  if (*s == '+' || *s == '-') ++s;
  const UChar* start = s;
  while (IsAsciiDigit(*s)) ++s;
  if (allowDecimal && *s == '.') {
    ++s;
    while (IsAsciiDigit(*s)) ++s;
  }
  return *s == 0 && s != start;
}

void StrRef::Set(const char* p) {
  buffer = const_cast<char*>(p);
  length = static_cast<uint32_t>(strlen(p));
}

// StrBuf

StrBuf::StrBuf(StrBuf&& s) noexcept : StrBuf() { *this = static_cast<StrBuf&&>(s); }

StrBuf& StrBuf::operator=(StrBuf&& s) noexcept {
  if (this == &s) return *this;
  if (buffer != nullStrBuf) delete[] buffer;
  buffer = s.buffer;
  length = s.length;
  size = s.size;
  s.buffer = nullStrBuf;
  s.length = 0;
  s.size = 0;
  return *this;
}

StrBuf::~StrBuf() {
  if (buffer != nullStrBuf) delete[] buffer;
}

void StrBuf::Reset() {
  if (buffer != nullStrBuf) delete[] buffer;
  buffer = nullStrBuf;
  length = 0;
  size = 0;
}

void StrBuf::GrowTo(uint64_t required, uint32_t oldlen) {
  if (required <= size) return;
  uint64_t capacity;
  if (buffer == nullStrBuf)
    capacity = required <= 4095 ? required + 1 : required;
  else
    capacity = required < 0x70000000 ? (3 * required + 90) / 2 : 0xFFFFFFFFULL;
  Reallocate(capacity, oldlen);
}

void StrBuf::ReserveTo(uint64_t required, uint32_t oldlen) {
  if (required > size) Reallocate(required, oldlen);
}

void StrBuf::Reallocate(uint64_t capacity, uint32_t oldlen) {
  if (capacity > 0xFFFFFFFFULL) capacity = 0xFFFFFFFFULL;
  char* grown = new char[capacity];
  if (buffer != nullStrBuf) {
    memcpy(grown, buffer, oldlen);
    delete[] buffer;
  }
  buffer = grown;
  size = static_cast<uint32_t>(capacity);
}

void StrBuf::AppendBytes(const char* p, uint32_t n, bool mayOverlap, bool exact) {
  uint32_t oldlen = length;
  uint64_t required = uint64_t{oldlen} + n + 1;
  if (required > size) {
    // The source may be this buffer's own bytes, which growth frees.
    bool inside = mayOverlap && p >= buffer && p < buffer + size;
    size_t offset = inside ? static_cast<size_t>(p - buffer) : 0;
    if (exact)
      ReserveTo(required, oldlen);
    else
      GrowTo(required, oldlen);
    if (inside) p = buffer + offset;
  }
  if (mayOverlap)
    memmove(buffer + oldlen, p, n);
  else if (n)
    memcpy(buffer + oldlen, p, n);
  length = oldlen + n;
  buffer[length] = 0;
}

void StrBuf::AppendSlow(const char* p, int n, bool mayOverlap) {
  AppendBytes(p, static_cast<uint32_t>(n), mayOverlap, false);
}
void StrBuf::BlockAppend(const char* p, int n) { AppendBytes(p, static_cast<uint32_t>(n), true, true); }
void StrBuf::BlockAppend(const char* p) { BlockAppend(p, static_cast<int>(strlen(p))); }
void StrBuf::UBlockAppend(const char* p, int n) { AppendBytes(p, static_cast<uint32_t>(n), false, true); }
void StrBuf::UBlockAppend(const char* p) { UBlockAppend(p, static_cast<int>(strlen(p))); }

void StrBuf::Set(const StrPtr& s) {
  if (s.Text() == buffer && s.Length() == Length()) return;
  // This buffer's own text, or a part of it: moved, not copied over itself.
  if (buffer != nullStrBuf && s.Text() >= buffer && s.Text() < buffer + size) {
    memmove(buffer, s.Text(), static_cast<size_t>(s.Length()));
    length = static_cast<uint32_t>(s.Length());
    buffer[length] = 0;
    return;
  }
  length = 0;
  UAppend(s.Text(), s.Length());
}

void StrBuf::Set(const char* p) {
  if (p == buffer) {
    length = static_cast<uint32_t>(strlen(p));
    return;
  }
  length = 0;
  Append(p);
}

void StrBuf::Set(const char* p, int n) {
  if (p == buffer) {
    length = static_cast<uint32_t>(n);
    if (length < size) buffer[length] = 0;
    return;
  }
  length = 0;
  Append(p, n);
}

void StrBuf::Extend(const char* p, int n) {
  uint32_t oldlen = length;
  uint64_t required = uint64_t{oldlen} + static_cast<uint32_t>(n);
  if (required > size) {
    bool inside = p >= buffer && p < buffer + size;
    size_t offset = inside ? static_cast<size_t>(p - buffer) : 0;
    GrowTo(required, oldlen);
    if (inside) p = buffer + offset;
  }
  memmove(buffer + oldlen, p, static_cast<size_t>(n));
  length = oldlen + static_cast<uint32_t>(n);
}

void StrBuf::Extend(char c) {
  uint32_t oldlen = length;
  GrowTo(uint64_t{oldlen} + 1, oldlen);
  buffer[length++] = c;
}

char* StrBuf::Alloc(int n) {
  uint32_t oldlen = length;
  GrowTo(uint64_t{oldlen} + static_cast<uint32_t>(n), oldlen);
  length = oldlen + static_cast<uint32_t>(n);
  return buffer + oldlen;
}

char* StrBuf::BlockAlloc(int n) {
  uint32_t oldlen = length;
  ReserveTo(uint64_t{oldlen} + static_cast<uint32_t>(n), oldlen);
  length = oldlen + static_cast<uint32_t>(n);
  return buffer + oldlen;
}

void StrBuf::Terminate() {
  GrowTo(uint64_t{length} + 1, length);
  buffer[length] = 0;
}

void StrBuf::Fill(const char* p, int n) {
  uint32_t count = n < 0 ? 0 : static_cast<uint32_t>(n);
  if (count > length) count = length;
  if (count) memset(buffer, static_cast<UChar>(p[0]), count);
}

void StrBuf::TruncateBlanks() {
  char* blank = nullptr;
  for (char* p = buffer; *p; ++p) {
    if (*p != ' ')
      blank = nullptr;
    else if (!blank)
      blank = p;
  }
  if (!blank) return;
  *blank = 0;
  length = static_cast<uint32_t>(blank - buffer);
}

void StrBuf::TrimBlanks() {
  char* start = buffer;
  while (*start == ' ') ++start;
  char* trailing = nullptr;
  char* p = start;
  for (; *p; ++p) {
    if (*p != ' ')
      trailing = nullptr;
    else if (!trailing)
      trailing = p;
  }
  if (start == buffer && !trailing) return;
  char* end = trailing ? trailing : p;
  size_t kept = static_cast<size_t>(end - start);
  memmove(buffer, start, kept);
  length = static_cast<uint32_t>(kept);
  buffer[length] = 0;
}

namespace {

const char kUpperHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

}  // namespace

void StrBuf::Compress(const StrPtr* prev) {
  uint32_t shared = 0;
  const char* p = buffer;
  const char* q = prev->Text();
  uint32_t prevLength = static_cast<uint32_t>(prev->Length());
  uint32_t limit = length < prevLength ? length : prevLength;
  while (shared < limit && shared < 255 && p[shared] && p[shared] == q[shared]) ++shared;
  uint32_t remaining = length - shared;
  char* compressed = new char[remaining + 4];
  compressed[0] = kUpperHex[shared >> 4];
  compressed[1] = kUpperHex[shared & 0xF];
  memcpy(compressed + 2, buffer + shared, remaining);
  compressed[remaining + 2] = 0;
  if (buffer != nullStrBuf) delete[] buffer;
  buffer = compressed;
  length = remaining + 2;
  size = remaining + 4;
}

void StrBuf::UnCompress(const StrPtr* prev) {
  if (length < 2) return;
  uint32_t shared = static_cast<uint32_t>(HexValue(buffer[0]) * 16 + HexValue(buffer[1]));
  if (shared > static_cast<uint32_t>(prev->Length())) shared = static_cast<uint32_t>(prev->Length());
  uint32_t rest = length - 2;
  uint32_t newLength = rest + shared;
  if (uint64_t{newLength} + 1 > size) GrowTo(uint64_t{newLength} + 1, length);
  memmove(buffer + shared, buffer + 2, rest);
  memcpy(buffer, prev->Text(), shared);
  length = newLength;
  buffer[length] = 0;
}

// The encoded form keeps this text's head and replaces its tail, shared with
// `other` from some position on, by that position: the first two bytes become
// the position in two hexadecimal digits. `mark`, when given, is a two-byte
// prefix that encoded texts carry (and that DecodeTail puts back).
int StrBuf::EncodeTail(const StrPtr& other, const char* mark) {
  const char* slash = nullptr;
  for (uint32_t i = 2; i < static_cast<uint32_t>(other.Length()); ++i) {
    if (other.Text()[i] == '/') {
      slash = other.Text() + i;
      break;
    }
  }
  if (!slash) return 0;
  uint32_t otherLength = static_cast<uint32_t>(other.Length());
  uint32_t afterSlash = otherLength - static_cast<uint32_t>(slash - other.Text());
  uint32_t m = length < afterSlash ? length : afterSlash;
  if (m == 0) return 0;
  if (mark && (length < 2 || buffer[0] != mark[0] || buffer[1] != mark[1])) return 0;
  uint32_t j = 0;
  while (j < m && buffer[length - 1 - j] == other.Text()[otherLength - 1 - j]) ++j;
  if (length >= 2 && j > length - 2) {
    if (j == length) return -1;
    j = length - 2;
  } else if (length < 2 && j > 0) {
    return -1;
  }
  if (j == 0 || otherLength - j > 255) return 0;
  uint32_t k = otherLength - j;
  length -= j;
  buffer[length] = 0;
  buffer[0] = kUpperHex[k >> 4];
  buffer[1] = kUpperHex[k & 0xF];
  return static_cast<int>(k);
}

int StrBuf::DecodeTail(const StrPtr& other, const char* mark) {
  if (other.Length() == 0) return -1;
  if (length < 2) return 0;
  if (mark && mark[0] && mark[1] && buffer[0] == mark[0] && buffer[1] == mark[1]) return 0;
  int k = HexValue(buffer[0]) * 16 + HexValue(buffer[1]);
  if (k < 3 || k > 255) return -1;
  if (other.Length() < k) return -1;
  if (mark && mark[0] && mark[1]) {
    buffer[0] = mark[0];
    buffer[1] = mark[1];
  }
  Append(other.Text() + k);
  return k;
}

StrBuf& StrBuf::operator<<(const StrNum& n) {
  UAppend(&n);
  return *this;
}

StrBuf& StrBuf::operator<<(int v) { return *this << StrNum(v); }
StrBuf& StrBuf::operator<<(long v) { return *this << StrNum(v); }
StrBuf& StrBuf::operator<<(long long v) { return *this << StrNum(v); }
StrBuf& StrBuf::operator<<(unsigned v) { return *this << StrNum(static_cast<long long>(v)); }
StrBuf& StrBuf::operator<<(unsigned long v) {
  // Values past the signed range keep their unsigned meaning.
  char digits[24];
  char* end = digits + sizeof(digits);
  char* p = end;
  *--p = 0;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  UAppend(p, static_cast<int>(end - 1 - p));
  return *this;
}

void StrNum::Set(const StrNum& n) {
  memcpy(buf, n.buf, sizeof(buf));
  buffer = buf + (n.buffer - n.buf);
  length = n.length;
}

char* StrHuman::Itoa64(int64_t v, char* end, int64_t f) {
  bool negative = v < 0;
  uint64_t value = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  uint64_t factor = f > 1 ? static_cast<uint64_t>(f) : 1024;
  // Find the unit: the smallest k whose quotient is below the factor; past
  // the last letter the quotient stays in P.
  int k = 0;
  uint64_t divisor = 1;
  while (k < 5 && value / divisor >= factor && divisor <= UINT64_MAX / factor) {
    divisor *= factor;
    ++k;
  }
  *--end = 0;
  *--end = "BKMGTP"[k];
  uint64_t q = value / divisor;
  if (k > 0) {
    uint64_t w = value / (divisor / factor);
    unsigned __int128 scaled = static_cast<unsigned __int128>(w) * 100 / factor;
    unsigned tenths = static_cast<unsigned>((scaled % 100 + 5) / 10);
    if (tenths == 10) {
      ++q;
    } else if (tenths != 0) {
      *--end = static_cast<char>('0' + tenths);
      *--end = '.';
    }
  }
  do {
    *--end = static_cast<char>('0' + q % 10);
    q /= 10;
  } while (q);
  if (negative) *--end = '-';
  return end;
}

StrFixed::StrFixed(int n) : StrPtr() {
  buffer = new char[static_cast<size_t>(n)];
  length = static_cast<uint32_t>(n);
}

StrFixed::~StrFixed() { delete[] buffer; }

void StrFixed::SetBufferSize(int n) {
  if (buffer && static_cast<uint32_t>(n) == length) return;
  delete[] buffer;
  buffer = new char[static_cast<size_t>(n)];
  length = static_cast<uint32_t>(n);
}
