/*
 * Converts text between UTF-8 and other encodings one buffer at a time, with lead-byte steppers
 * and UTF-8 case folding at the end. While checkBOM is set, the start of a stream is examined for
 * a byte-order mark; after that a loop decodes, maps and writes characters, with bulk helpers for
 * runs of ASCII. The Cvt methods return 0 whatever happens: the caller learns the outcome from how
 * far *ss and *ts moved and from lasterr. Outside the plain UTF-8 copy, a character is consumed
 * only once its whole output form is written, so a call stopped by CvtNeedMore can resume at the
 * same place.
 */
#include "clientlib/i18n/charcvt.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "clientlib/i18n/charvalid.h"
#include "clientlib/support/debug.h"

using UChar = unsigned char;

namespace i18n {

int DecodeUtf8(const UChar* p, const UChar* e, int maxlen, unsigned* c) {
  UChar lead = *p;
  if (lead < 0x80) {
    *c = lead;
    return 1;
  }
  // The table counts trailing bytes, so n is the whole length. n == 1 rejects a byte from 0x80 up
  // for which the table has no trailing bytes. The maxlen test comes before the following bytes
  // are read, so a character too long for the target gives -1 even when it is also cut off.
  int n = CharSetCvt::bytesFromUTF8[lead] + 1;
  if (n == 1 || n > 4 || n > maxlen) return -1;
  unsigned v = lead;
  for (int i = 1; i < n; ++i) {
    // Bytes are tested in order: a wrong byte before the end gives -1, and only a sequence that is
    // good so far but cut short gives 0, which callers turn into a request for more input.
    if (p + i >= e) return 0;
    if ((p[i] & 0xC0) != 0x80) return -1;
    v = (v << 6) + p[i];
  }
  // The loop adds the bytes with their marker bits still in, and one subtraction takes all the
  // markers off. For C3 A9 the sum is 0x3169; removing 0x3080 leaves U+00E9.
  v -= CharSetCvt::offsetsFromUTF8[n - 1];
  if (v < CharSetCvt::minimumFromUTF8[n - 1] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return -1;
  *c = v;
  return n;
}

// Returns the position after the last byte written, from which callers get the length. The branch
// limits must agree with Utf8Length, because PutUtf8 checks the room with that before calling
// here. U+20AC becomes E2 82 AC.
UChar* EncodeUtf8(unsigned c, UChar* t) {
  if (c < 0x80) {
    *t++ = static_cast<UChar>(c);
  } else if (c < 0x800) {
    *t++ = static_cast<UChar>(0xC0 | (c >> 6));
    *t++ = static_cast<UChar>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *t++ = static_cast<UChar>(0xE0 | (c >> 12));
    *t++ = static_cast<UChar>(0x80 | ((c >> 6) & 0x3F));
    *t++ = static_cast<UChar>(0x80 | (c & 0x3F));
  } else {
    *t++ = static_cast<UChar>(0xF0 | (c >> 18));
    *t++ = static_cast<UChar>(0x80 | ((c >> 12) & 0x3F));
    *t++ = static_cast<UChar>(0x80 | ((c >> 6) & 0x3F));
    *t++ = static_cast<UChar>(0x80 | (c & 0x3F));
  }
  return t;
}

}  // namespace i18n

using i18n::DecodeUtf8;
using i18n::EncodeUtf8;
using i18n::Utf8Length;

namespace {

// The position pair of one Cvt call, as bytes, written back on every exit.
struct Cursor {
  // Takes its own copies of *ss and *ts, so anything that moves those, such as the handling of a
  // byte-order mark, must be finished before a Cursor is made: the destructor overwrites them with
  // its own positions.
  Cursor(const char** ss, const char* se, char** ts, char* te)
      : ss(ss), ts(ts), s(reinterpret_cast<const UChar*>(*ss)), se(reinterpret_cast<const UChar*>(se)),
        t(reinterpret_cast<UChar*>(*ts)), te(reinterpret_cast<UChar*>(te)) {}
  ~Cursor() {
    *ss = reinterpret_cast<const char*>(s);
    *ts = reinterpret_cast<char*>(t);
  }
  long Room() const { return te - t; }
  // Writes u as UTF-8 and takes used bytes of input; false, with nothing
  // written, when the output has no room for it.
  bool PutUtf8(unsigned u, int used) {
    if (Room() < Utf8Length(u)) return false;
    t = EncodeUtf8(u, t);
    s += used;
    return true;
  }
  const char** ss;
  char** ts;
  const UChar* s;
  const UChar* se;
  UChar* t;
  UChar* te;
};

// 0: no mark at s; 3: a whole UTF-8 byte-order mark; -1: the input ends
// inside what may be a mark.
int InputMark(const UChar* s, const UChar* se) {
  static const UChar mark[3] = {0xEF, 0xBB, 0xBF};
  long n = se - s;
  for (long i = 0; i < 3; ++i) {
    // The input ended while all its bytes agreed with the mark: EF BB alone gives -1, but EF 41
    // gives 0. Empty input also gives -1, so callers test for it first.
    if (i == n) return -1;
    if (s[i] != mark[i]) return 0;
  }
  return 3;
}

// The counters after n plain ASCII characters at p.
void CountAscii(const UChar* p, size_t n, int& linecnt, int& charcnt) {
  const UChar* lastNewline = nullptr;
  for (const UChar* q = p; (q = static_cast<const UChar*>(memchr(q, '\n', p + n - q))); ++q) {
    ++linecnt;
    lastNewline = q;
  }
  // charcnt is the position within the current line, so a newline restarts it. For "ab\ncd"
  // linecnt grows by 1 and charcnt becomes 2; without a newline the run is added to what earlier
  // buffers left.
  if (lastNewline)
    charcnt = static_cast<int>(p + n - lastNewline - 1);
  else
    charcnt += static_cast<int>(n);
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Copies the run of bytes below limit (0x80, or 0x7F for EUC-JP) at the
// cursor that fits the output, updating the counters.
void CopyAscii(Cursor& c, int& linecnt, int& charcnt, UChar limit = 0x80) {
  // Bounded by both input and output, so the run can stop because the output is full or because a
  // byte at or above limit comes next. Callers tell the two apart by looking at the byte now under
  // the cursor.
  size_t n = static_cast<size_t>(std::min<long>(c.se - c.s, c.te - c.t));
  size_t i = 0;
  // The word test sees only top bits, so it can stand in for the limit 0x80 but not for 0x7F;
  // EUC-JP text therefore goes through the byte loop below.
  while (limit == 0x80 && i + 8 <= n) {
    uint64_t w;
    memcpy(&w, c.s + i, 8);
    if (w & kHighBits) break;
    memcpy(c.t + i, &w, 8);
    i += 8;
  }
  // Finishes what the word loop left: the tail under eight bytes, or the ASCII bytes in front of
  // the first high byte of the word that stopped it.
  while (i < n && c.s[i] < limit) {
    c.t[i] = c.s[i];
    ++i;
  }
  CountAscii(c.s, i, linecnt, charcnt);
  c.s += i;
  c.t += i;
}

// Widens the run of ASCII at the cursor into units of 2 or 4 bytes.
void WidenAscii(Cursor& c, int unit, int little, int& linecnt, int& charcnt) {
  // n counts whole units, so room left over that is smaller than a unit is never touched.
  size_t n = static_cast<size_t>(std::min<long>(c.se - c.s, (c.te - c.t) / unit));
  size_t i = 0;
  // Index of the one nonzero byte in a unit: first for little-endian, last for big-endian. "A" in
  // UTF-16 is 41 00 or 00 41.
  const int at = little ? 0 : unit - 1;
#ifdef __SSE2__
  // UTF-16: sixteen bytes at a time, interleaved with zero bytes.
  while (unit == 2 && i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.s + i));
    // The mask has a bit for each byte with its top bit set; any such byte hands the block to the
    // slower loops, which stop exactly at it.
    if (_mm_movemask_epi8(v)) break;
    __m128i zero = _mm_setzero_si128();
    __m128i lo = little ? _mm_unpacklo_epi8(v, zero) : _mm_unpacklo_epi8(zero, v);
    __m128i hi = little ? _mm_unpackhi_epi8(v, zero) : _mm_unpackhi_epi8(zero, v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c.t + 2 * i), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c.t + 2 * i + 16), hi);
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    uint64_t w;
    memcpy(&w, c.s + i, 8);
    if (w & kHighBits) break;
    UChar* t = c.t + i * static_cast<size_t>(unit);
    // Clearing all eight units first leaves just one byte per unit to store.
    memset(t, 0, 8 * static_cast<size_t>(unit));
    for (int k = 0; k < 8; ++k) t[k * unit + at] = c.s[i + static_cast<size_t>(k)];
    i += 8;
  }
  for (; i < n && c.s[i] < 0x80; ++i) {
    UChar* t = c.t + i * static_cast<size_t>(unit);
    memset(t, 0, static_cast<size_t>(unit));
    t[at] = c.s[i];
  }
  CountAscii(c.s, i, linecnt, charcnt);
  c.s += i;
  c.t += i * static_cast<size_t>(unit);
}

// Narrows the run of UTF-16 units below 0x80 at the cursor into ASCII.
void NarrowAscii(Cursor& c, int little, int& linecnt, int& charcnt) {
  // n is the smaller of whole input units and output bytes, as each unit below 0x80 shrinks to one
  // byte.
  size_t n = static_cast<size_t>(std::min<long>((c.se - c.s) / 2, c.te - c.t));
  size_t i = 0;
  const int at = little ? 0 : 1;
  // For a word loaded on a little-endian machine, the mask covers the high byte of each unit and
  // the top bit of its low byte, so a zero result means four units below 0x80.
  const uint64_t mask = little ? 0xFF80FF80FF80FF80ULL : 0x80FF80FF80FF80FFULL;
#ifdef __SSE2__
  // Eight units at a time: all below 0x80, then packed to bytes.
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  while (i + 8 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.s + 2 * i));
    // Swaps the bytes of each unit, so the tests below see big-endian text as ordinary 16-bit
    // numbers.
    if (!little) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    // A lane compares equal to zero only if its unit is below 0x80, and all eight lanes together
    // give 0xFFFF. The pack that follows then cannot saturate, so it keeps the values unchanged.
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), _mm_setzero_si128())) != 0xFFFF) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(c.t + i), _mm_packus_epi16(v, v));
    i += 8;
  }
#endif
  while (i + 4 <= n) {
    uint64_t w;
    memcpy(&w, c.s + 2 * i, 8);
    if (w & mask) break;
    for (int k = 0; k < 4; ++k) c.t[i + static_cast<size_t>(k)] = c.s[2 * (i + static_cast<size_t>(k)) + static_cast<size_t>(at)];
    i += 4;
  }
  for (; i < n; ++i) {
    unsigned u = little ? c.s[2 * i] | (c.s[2 * i + 1] << 8) : (c.s[2 * i] << 8) | c.s[2 * i + 1];
    if (u >= 0x80) break;
    c.t[i] = static_cast<UChar>(u);
  }
  // Counts over the output, where each character is one byte, and before c.t moves on.
  CountAscii(c.t, i, linecnt, charcnt);
  c.s += 2 * i;
  c.t += i;
}

void Put16(UChar* t, unsigned u, int little) {
  t[little ? 0 : 1] = static_cast<UChar>(u & 0xFF);
  t[little ? 1 : 0] = static_cast<UChar>(u >> 8);
}

void Put32(UChar* t, unsigned u, int little) {
  for (int i = 0; i < 4; ++i) t[little ? i : 3 - i] = static_cast<UChar>(u >> (8 * i));
}

unsigned Get16(const UChar* s, int little) { return little ? s[0] | (s[1] << 8) : (s[0] << 8) | s[1]; }

unsigned Get32(const UChar* s, int little) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<unsigned>(s[little ? i : 3 - i]) << (8 * i);
  return v;
}

// A block of code points that Unicode sets aside as noncharacters. The UTF-16 and UTF-32 readers
// refuse it together with stray surrogates.
bool NonCharacter(unsigned c) { return c >= 0xFDD0 && c <= 0xFDEF; }

}  // namespace

// --- base of the converters from UTF-8 ---

void CharSetCvtFromUTF8::SaveStream(StreamState& st) {
  // The pending mark check is part of the stream's state: a stream restored to its beginning must
  // look for a mark again, and one restored to its middle must not.
  CharSetCvt::SaveStream(st);
  st.start = checkBOM;
}

void CharSetCvtFromUTF8::RestoreStream(const StreamState& st) {
  CharSetCvt::RestoreStream(st);
  checkBOM = st.start;
}

bool CharSetCvtFromUTF8::WriteQuestionMark(char** t, char* te) {
  // "?" through this converter, so that it comes out in the target's form.
  int saved = lasterr;
  int start = checkBOM;
  // With checkBOM set, Cvt would treat "?" as the start of the stream, and could write a
  // byte-order mark before it and use up the check meant for the real text. lasterr is put back as
  // well, since a lack of room here must not replace the error being handled. Success is judged by
  // whether *t moved.
  checkBOM = 0;
  const char* q = "?";
  char* before = *t;
  Cvt(&q, q + 1, t, te);
  checkBOM = start;
  lasterr = saved;
  return *t != before;
}

int CharSetCvtFromUTF8::BadLength(const char* p, const char* se) {
  // The lead byte and the continuation bytes that follow it, no further: a
  // malformed sequence never swallows the character after it.
  const UChar* s = reinterpret_cast<const UChar*>(p);
  const UChar* e = reinterpret_cast<const UChar*>(se);
  // For E2 82 41 the lead asks for three bytes, but the count stops at 2 and 41 is kept as a
  // character of its own. A well-formed character that merely has no mapping, such as E2 82 AC, is
  // counted whole.
  int n = CharSetCvt::bytesFromUTF8[*s] + 1;
  int len = 1;
  while (len < n && s + len < e && (s[len] & 0xC0) == 0x80) ++len;
  return len;
}

bool CharSetCvtFromUTF8::DropInputMark(const char** ss, const char* se) {
  const UChar* s = reinterpret_cast<const UChar*>(*ss);
  // Empty input says nothing about a mark, so the check stays pending and lasterr is left alone.
  if (s == reinterpret_cast<const UChar*>(se)) return false;
  int m = InputMark(s, reinterpret_cast<const UChar*>(se));
  if (m < 0) {
    lasterr = CvtNeedMore;
    return false;
  }
  *ss += m;
  checkBOM = 0;
  return true;
}

bool CharSetCvtFromUTF8::BeginStream(const char** ss, const char* se, char** ts, char* te, const UChar* mark,
                                     int markLen) {
  const UChar* s = reinterpret_cast<const UChar*>(*ss);
  if (s == reinterpret_cast<const UChar*>(se)) return false;
  // This test must come before the output mark is written. If the mark went out first and the
  // input then proved cut off, checkBOM would still be set and the repeated call would write a
  // second one.
  if (InputMark(s, reinterpret_cast<const UChar*>(se)) < 0) {
    lasterr = CvtNeedMore;
    return false;
  }
  if (mark) {
    // The mark is written whole or not at all, with no input consumed, so the caller can repeat
    // the call with more room.
    if (te - *ts < markLen) {
      lasterr = CvtNeedMore;
      return false;
    }
    memcpy(*ts, mark, static_cast<size_t>(markLen));
    *ts += markLen;
  }
  return DropInputMark(ss, se);
}

bool CharSetCvtFromUTF8::Decode(const UChar* s, const UChar* se, int maxlen, unsigned* ch, int* n) {
  *n = DecodeUtf8(s, se, maxlen, ch);
  // A positive n is the length to consume. Zero means the text ends inside the character, so more
  // input may complete it; a negative n is final for these bytes.
  if (*n > 0) return true;
  lasterr = *n == 0 ? CvtNeedMore : CvtUnmappable;
  return false;
}

// Shared loop for targets with one byte per character. maxlen refuses characters whose UTF-8 form
// is longer than the target can need, before map is asked. The mark check runs before the Cursor
// is made because it moves *ss.
template <class Map>
int CharSetCvtFromUTF8::ToSingleByte(const char** ss, const char* se, char** ts, char* te, int maxlen, Map map) {
  if (checkBOM && !DropInputMark(ss, se)) return 0;
  Cursor c(ss, se, ts, te);
  while (c.s < c.se) {
    if (*c.s < 0x80) {
      CopyAscii(c, linecnt, charcnt);
      if (c.s < c.se && *c.s < 0x80) break;  // the output is full
      continue;
    }
    unsigned ch;
    int n;
    if (!Decode(c.s, c.se, maxlen, &ch, &n)) return 0;
    unsigned b = map(ch);
    // Any map result above 0xFF means no byte exists, so a map may return the character itself or
    // a marker such as 0xFFFD.
    if (b > 0xFF) {
      lasterr = CvtUnmappable;
      return 0;
    }
    if (c.t >= c.te) {
      lasterr = CvtNeedMore;
      return 0;
    }
    *c.t++ = static_cast<UChar>(b);
    c.s += n;
    CountChar(ch);
  }
  return 0;
}

// Reverse loop for one-byte sources. map returns 0xFFFD for a byte without a character, and that
// value is refused here instead of being written as a replacement character.
template <class Map>
int CharSetCvt::FromSingleByte(CharSetCvt* cvt, const char** ss, const char* se, char** ts, char* te, Map map) {
  Cursor c(ss, se, ts, te);
  while (c.s < c.se) {
    if (*c.s < 0x80) {
      CopyAscii(c, cvt->linecnt, cvt->charcnt);
      if (c.s < c.se && *c.s < 0x80) break;
      continue;
    }
    unsigned u = map(*c.s);
    if (u == 0xFFFD) {
      cvt->lasterr = CvtUnmappable;
      return 0;
    }
    // One input byte can need up to three bytes of UTF-8 when map gives a 16-bit value. Without
    // room for all of them the byte stays unread.
    if (!c.PutUtf8(u, 1)) {
      cvt->lasterr = CvtNeedMore;
      return 0;
    }
    ++cvt->charcnt;
  }
  return 0;
}

// --- UTF-16 and UTF-32 ---

void CharSetCvtUTF16::SaveStream(StreamState& st) {
  CharSetCvtFromUTF8::SaveStream(st);
  // The byte order in force is saved too, because a mark in the input can change fileinvert after
  // the stream has started.
  st.order = fileinvert;
}

void CharSetCvtUTF16::RestoreStream(const StreamState& st) {
  CharSetCvtFromUTF8::RestoreStream(st);
  fileinvert = st.order;
}

CharSetCvt* CharSetCvtUTF816::ReverseCvt() { return new CharSetCvtUTF168(invert, bom); }

int CharSetCvtUTF816::Cvt(const char** ss, const char* se, char** ts, char* te) { return ToWide(ss, se, ts, te, 2); }

// Shared by UTF-16 (unit 2) and UTF-32 (unit 4). The mark is built in the order of fileinvert and
// takes exactly one unit; when bom is 0 none is written, though a mark in the input is still
// dropped.
int CharSetCvtUTF16::ToWide(const char** ss, const char* se, char** ts, char* te, int unit) {
  if (checkBOM) {
    UChar mark[4];
    if (unit == 2)
      Put16(mark, 0xFEFF, fileinvert);
    else
      Put32(mark, 0xFEFF, fileinvert);
    if (!BeginStream(ss, se, ts, te, bom ? mark : nullptr, unit)) return 0;
  }
  Cursor c(ss, se, ts, te);
  while (c.s < c.se) {
    if (*c.s < 0x80) {
      WidenAscii(c, unit, fileinvert, linecnt, charcnt);
      if (c.s < c.se && *c.s < 0x80) {
        // Exactly full is a stop; a few bytes too few for a unit is not.
        if (c.Room() > 0) lasterr = CvtNeedMore;
        break;
      }
      continue;
    }
    unsigned ch;
    int n;
    if (!Decode(c.s, c.se, 4, &ch, &n)) return 0;
    // A character from U+10000 up takes two UTF-16 units, and the room is checked for both so that
    // half a pair is never written.
    int need = unit == 2 && ch >= 0x10000 ? 4 : unit;
    if (c.Room() < need) {
      lasterr = CvtNeedMore;
      return 0;
    }
    if (unit == 4) {
      Put32(c.t, ch, fileinvert);
    } else if (ch >= 0x10000) {
      // U+1F600 becomes D83D DE00: 0xF600 >> 10 is 0x3D, and the low ten bits are 0x200. The
      // second line needs no subtraction because 0x10000 has no bits among the low ten.
      Put16(c.t, 0xD800 + ((ch - 0x10000) >> 10), fileinvert);
      Put16(c.t + 2, 0xDC00 + (ch & 0x3FF), fileinvert);
    } else {
      Put16(c.t, ch, fileinvert);
    }
    c.t += need;
    c.s += n;
    CountChar(ch);
  }
  return 0;
}

// Measures from start, which Cvt sets at each unit it examines, and not from the argument. At most
// one unit is skipped, so after an unpaired high surrogate the unit behind it is still read on its
// own.
int CharSetCvtUTF168::BadLength(const char*, const char* se) { return se - start >= 2 ? 2 : 1; }

int CharSetCvtUTF168::Cvt(const char** ss, const char* se, char** ts, char* te) {
  Cursor c(ss, se, ts, te);
  while (c.se - c.s >= 2) {
    start = reinterpret_cast<const char*>(c.s);
    unsigned u = Get16(c.s, fileinvert);
    // While the mark check is pending, even an ASCII unit takes the slow path, so that checkBOM is
    // cleared by the first unit of the stream.
    if (u < 0x80 && !checkBOM) {
      NarrowAscii(c, fileinvert, linecnt, charcnt);
      // At least one ASCII unit was waiting, so no movement can only mean that the output has no
      // room. Without this test the loop would never end.
      if (c.s == reinterpret_cast<const UChar*>(start)) break;  // the output is full
      continue;
    }
    if (checkBOM) {
      checkBOM = 0;
      if (u == 0xFEFF || u == 0xFFFE) {
        // A mark that reads as FFFE shows that the bytes are in the other order. The flip stays in
        // fileinvert for the rest of the stream, and the mark itself produces no output.
        if (u == 0xFFFE) fileinvert = !fileinvert;
        c.s += 2;
        continue;
      }
    }
    int used = 2;
    unsigned ch = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // Half a pair at the end of the buffer is left unread until its second unit arrives.
      if (c.se - c.s < 4) {
        lasterr = CvtNeedMore;
        return 0;
      }
      unsigned low = Get16(c.s + 2, fileinvert);
      if (low < 0xDC00 || low > 0xDFFF) {
        lasterr = CvtUnmappable;
        return 0;
      }
      // Inverse of the split in ToWide: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      ch = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      used = 4;
    } else if ((u >= 0xDC00 && u <= 0xDFFF) || NonCharacter(u)) {
      lasterr = CvtUnmappable;
      return 0;
    }
    if (!c.PutUtf8(ch, used)) {
      lasterr = CvtNeedMore;
      return 0;
    }
    CountChar(ch);
  }
  // Covers both ways out of the loop with input left: a single odd byte at the end, and an ASCII
  // run that met a full output.
  if (c.s < c.se) lasterr = CvtNeedMore;
  return 0;
}

CharSetCvt* CharSetCvtUTF832::ReverseCvt() { return new CharSetCvtUTF328(invert, bom); }

int CharSetCvtUTF832::Cvt(const char** ss, const char* se, char** ts, char* te) { return ToWide(ss, se, ts, te, 4); }

// Skips one whole unit, or whatever is left when fewer than four bytes remain.
int CharSetCvtUTF328::BadLength(const char* p, const char* se) { return se - p >= 4 ? 4 : static_cast<int>(se - p); }

int CharSetCvtUTF328::Cvt(const char** ss, const char* se, char** ts, char* te) {
  Cursor c(ss, se, ts, te);
  while (c.se - c.s >= 4) {
    unsigned u = Get32(c.s, fileinvert);
    if (checkBOM) {
      checkBOM = 0;
      // 0xFFFE0000 is the mark U+FEFF with its four bytes reversed, so meeting it switches the
      // byte order for the rest of the stream. Only the first unit is tested, as checkBOM is
      // cleared just above.
      if (u == 0xFEFF || u == 0xFFFE0000) {
        if (u != 0xFEFF) fileinvert = !fileinvert;
        c.s += 4;
        continue;
      }
    }
    // Values past U+10FFFF have no UTF-8 form: refused like surrogates.
    if ((u >= 0xD800 && u <= 0xDFFF) || NonCharacter(u) || u > 0x10FFFF) {
      lasterr = CvtUnmappable;
      return 0;
    }
    if (!c.PutUtf8(u, 4)) {
      lasterr = CvtNeedMore;
      return 0;
    }
    CountChar(u);
  }
  if (c.s < c.se) lasterr = CvtNeedMore;
  return 0;
}

// --- UTF-8 to UTF-8 ---

CharSetCvtUTF8UTF8::CharSetCvtUTF8UTF8(int direction, int flags) : direction(direction), flags(flags) {
  // The validator exists only for inward conversion with flag 2, and Cvt uses the pointer itself
  // as the test. This object owns it; Clone and ReverseCvt construct new converters, so it is not
  // shared.
  if (direction < 0 && (flags & 2)) validator = new CharSetUTF8Valid;
}

CharSetCvtUTF8UTF8::~CharSetCvtUTF8UTF8() { delete validator; }

int CharSetCvtUTF8UTF8::Cvt(const char** ss, const char* se, char** ts, char* te) {
  static const UChar mark[3] = {0xEF, 0xBB, 0xBF};
  if (checkBOM && !BeginStream(ss, se, ts, te, direction > 0 && (flags & 1) ? mark : nullptr, 3)) return 0;
  // The smaller of input and output. This cut can fall inside a character: with a validator the
  // text is then shortened to stop, and without one the bytes are copied as they are.
  long n = std::min<long>(se - *ss, te - *ts);
  if (validator) {
    const char* stop = nullptr;
    int r = validator->Valid(*ss, static_cast<int>(n), &stop);
    // stop bounds the bytes that may be copied, so text before a bad or unfinished character still
    // gets through. The bytes from stop on will be presented again, so the validator has to begin
    // afresh with them.
    if (r != 1) {
      n = stop - *ss;
      lasterr = r == 0 ? CvtUnmappable : CvtNeedMore;
      validator->Reset();
    }
    for (const char* p = *ss; (p = static_cast<const char*>(memchr(p, '\n', *ss + n - p))); ++p) ++linecnt;
  }
  memcpy(*ts, *ss, static_cast<size_t>(n));
  *ss += n;
  *ts += n;
  return 0;
}

// --- ISO 8859-1 ---

CharSetCvt* CharSetCvtUTF8to8859_1::ReverseCvt() { return new CharSetCvt8859_1toUTF8; }

int CharSetCvtUTF8to8859_1::Cvt(const char** ss, const char* se, char** ts, char* te) {
  // Two UTF-8 bytes reach U+07FF, which includes all of ISO 8859-1. Longer characters are refused
  // while decoding, and U+0100 to U+07FF by the test for values above 0xFF, so the map can be the
  // identity.
  return ToSingleByte(ss, se, ts, te, 2, [](unsigned ch) { return ch; });
}

int CharSetCvt8859_1toUTF8::Cvt(const char** ss, const char* se, char** ts, char* te) {
  return FromSingleByte(this, ss, se, ts, te, [](UChar b) -> unsigned { return b; });
}

// --- single-byte sets ---

CharSetCvt* CharSetCvtUTF8toSimple::ReverseCvt() { return new CharSetCvtSimpletoUTF8(setno); }

int CharSetCvtUTF8toSimple::Cvt(const char** ss, const char* se, char** ts, char* te) {
  // The limit of three bytes keeps ch below 0x10000, so the cast for MapThru loses nothing. The
  // default 0xFFFD is above 0xFF and so is reported as unmappable.
  return ToSingleByte(ss, se, ts, te, 3, [this](unsigned ch) -> unsigned {
    return MapThru(static_cast<unsigned short>(ch), charinfo->toMap, charinfo->toMapSize, 0xFFFD);
  });
}

int CharSetCvtSimpletoUTF8::Cvt(const char** ss, const char* se, char** ts, char* te) {
  // fromMap begins at the byte fromOffset and is indexed up to byte 0xFF, so it must have entries
  // that far. Bytes from 0x80 up to fromOffset have no character.
  return FromSingleByte(this, ss, se, ts, te, [this](UChar b) -> unsigned {
    return b < charinfo->fromOffset ? 0xFFFD : charinfo->fromMap[b - charinfo->fromOffset];
  });
}

// A b of 0xFFFE stands for a target code with no way back, and is printed as "unknown".
void CharSetCvtUTF8toSimple::printmap(unsigned short f, unsigned short t, unsigned short b) {
  if (b == 0xFFFE)
    q7debug.printf("U+%04x -> %04x -> unknown\n", f, t);
  else
    q7debug.printf("U+%04x -> %04x -> U+%04x\n", f, t, b);
}
void CharSetCvtUTF8toSimple::printmap(unsigned short f, unsigned short t) { q7debug.printf("U+%04x -> %04x\n", f, t); }
void CharSetCvtSimpletoUTF8::printmap(unsigned short f, unsigned short t, unsigned short b) {
  if (b == 0xFFFE)
    q7debug.printf("%04x -> U+%04x -> unknown\n", f, t);
  else
    q7debug.printf("%04x -> U+%04x -> %04x\n", f, t, b);
}
void CharSetCvtSimpletoUTF8::printmap(unsigned short f, unsigned short t) { q7debug.printf("%04x -> U+%04x\n", f, t); }

// --- multibyte sets ---

CharSetCvtUTF8toCp::CharSetCvtUTF8toCp(i18n::MultiByteKind k) : kind(k) {
  const i18n::MultiByteTable& table = i18n::MultiByte(k);
  toMap = table.fromUcs;
  toMapSize = table.fromUcsSize;
  index = table.fromUcsIndex;
}

CharSetCvt* CharSetCvtUTF8toCp::ReverseCvt() { return new CharSetCvtCptoUTF8(kind); }

int CharSetCvtUTF8toCp::Cvt(const char** ss, const char* se, char** ts, char* te) {
  if (checkBOM && !DropInputMark(ss, se)) return 0;
  Cursor c(ss, se, ts, te);
  // ASCII maps to itself in every table, except DEL, which EUC-JP lacks.
  const UChar asciiEnd = kind == i18n::MB_EUCJP ? 0x7F : 0x80;
  while (c.s < c.se) {
    if (*c.s < asciiEnd) {
      CopyAscii(c, linecnt, charcnt, asciiEnd);
      if (c.s < c.se && *c.s < asciiEnd) break;  // the output is full
      continue;
    }
    unsigned ch;
    int n;
    // Limiting characters to three bytes keeps ch within 16 bits, the range index is addressed
    // with. Characters from U+10000 up are refused here.
    if (!Decode(c.s, c.se, 3, &ch, &n)) return 0;
    unsigned code = index[ch];
    bool jis0212 = false;
    // The table comes first, and 0 in it means no code. Only then are the 1880 characters U+E000
    // to U+E757 computed: ten lead bytes of 188 codes in Shift-JIS, or in EUC-JP ten rows of 94 in
    // each of the two-byte and three-byte forms.
    if (!code && ch >= 0xE000 && ch <= 0xE757) {
      unsigned k = ch - 0xE000;
      if (kind == i18n::MB_SHIFTJIS) {
        unsigned r = k % 188;
        // Trail bytes run from 0x40 but leave out 0x7F, hence the extra 1 past r = 62. U+E03F has
        // r = 63 and becomes F0 80; U+E0BC starts the next lead byte as F1 40.
        code = ((0xF0 + k / 188) << 8) | (0x40 + r + (r > 62 ? 1 : 0));
      } else if (kind == i18n::MB_EUCJP) {
        unsigned row = k / 94, col = k % 94;
        // Three-byte codes are kept with 0x8080 taken off, and 0x6B21 also allows for the ten rows
        // already used. U+E3AC has k = 940 and row 10, giving 0x7521, which is written below as 8F
        // F5 A1.
        code = (k < 940 ? 0xF5A1 : 0x6B21) + row * 256 + col;
        jis0212 = k >= 940;
        // Rows of the user-defined area that the table gives to other
        // characters (the NEC-selected rows) would read back as those.
        const i18n::MultiByteTable& table = i18n::MultiByte(kind);
        if (table.toUcsIndex[code] != 0xFFFF) code = 0;
      }
    }
    if (!code) {
      lasterr = CvtUnmappable;
      return 0;
    }
    // The character is assembled here first, so that a lack of room is found before any of its
    // bytes reach the output.
    UChar out[3];
    int len;
    if (kind == i18n::MB_EUCJP) {
      // The size of the code selects the EUC-JP form: one byte up to 0xA0, 8E and a byte up to
      // 0xDF, 8F and two bytes up to 0xA0FF after adding 0x8080, and plain two bytes above that.
      if (code <= 0xA0) {
        out[0] = static_cast<UChar>(code);
        len = 1;
      } else if (code <= 0xDF) {
        out[0] = 0x8E;
        out[1] = static_cast<UChar>(code);
        len = 2;
      } else if (code <= 0xA0FF || jis0212) {
        unsigned w = code + 0x8080;
        out[0] = 0x8F;
        out[1] = static_cast<UChar>(w >> 8);
        out[2] = static_cast<UChar>(w);
        len = 3;
      } else {
        out[0] = static_cast<UChar>(code >> 8);
        out[1] = static_cast<UChar>(code);
        len = 2;
      }
    } else if (code > 0xFF) {
      out[0] = static_cast<UChar>(code >> 8);
      out[1] = static_cast<UChar>(code);
      len = 2;
    } else {
      out[0] = static_cast<UChar>(code);
      len = 1;
    }
    if (c.Room() < len) {
      lasterr = CvtNeedMore;
      return 0;
    }
    memcpy(c.t, out, static_cast<size_t>(len));
    c.t += len;
    c.s += n;
    CountChar(ch);
  }
  return 0;
}

CharSetCvtCptoUTF8::CharSetCvtCptoUTF8(i18n::MultiByteKind k) : kind(k) {
  const i18n::MultiByteTable& table = i18n::MultiByte(k);
  toMap = table.toUcs;
  toMapSize = table.toUcsSize;
  index = table.toUcsIndex;
}

// Answers only for the three code pages; Shift-JIS and EUC-JP get 0 because Cvt works out their
// lengths itself. A high byte that is no lead here is looked up as a one-byte code.
int CharSetCvtCptoUTF8::isDoubleByte(int lead) {
  switch (kind) {
    case i18n::MB_CP949:
      return lead >= 0x81 && lead <= 0xFD && lead != 0xC9;
    case i18n::MB_CP936:
      return lead >= 0x81 && lead <= 0xFE;
    case i18n::MB_CP950:
      return (lead >= 0xA1 && lead <= 0xC6) || (lead >= 0xC9 && lead <= 0xF9);
    default:
      return 0;
  }
}

int CharSetCvtCptoUTF8::Cvt(const char** ss, const char* se, char** ts, char* te) {
  Cursor c(ss, se, ts, te);
  // One-byte codes below 0x80 (0x7F for EUC-JP) are ASCII in every table.
  const UChar asciiEnd = kind == i18n::MB_EUCJP ? 0x7F : 0x80;
  while (c.s < c.se) {
    if (*c.s < asciiEnd) {
      CopyAscii(c, linecnt, charcnt, asciiEnd);
      if (c.s < c.se && *c.s < asciiEnd) break;  // the output is full
      continue;
    }
    UChar b = *c.s;
    unsigned code = b;
    int len = 1;
    bool form0212 = false;
    if (kind == i18n::MB_SHIFTJIS) {
      // 0x80, 0xA0 and 0xFD-0xFF start no two-byte code: they are codes of
      // their own, so that what the encoder writes for them reads back.
      if (b >= 0x81 && b <= 0xFC && !(b >= 0xA0 && b <= 0xDF)) len = 2;
    } else if (kind == i18n::MB_EUCJP) {
      if (b == 0x8E) {
        len = 2;
      } else if (b == 0x8F) {
        len = 3;
        form0212 = true;
      } else if (b >= 0x7F) {
        len = 2;
      }
    } else if (isDoubleByte(b)) {
      len = 2;
    }
    // A code cut off by the end of the buffer stays unread until the rest arrives, and its trail
    // bytes are not touched before this test.
    if (c.se - c.s < len) {
      lasterr = CvtNeedMore;
      return 0;
    }
    if (kind == i18n::MB_EUCJP && (b == 0x8E || b == 0x8F)) {
      // Only the byte ranges of katakana and JIS X 0212: anything else
      // would be a second spelling of an ASCII character.
      bool ok = b == 0x8E ? c.s[1] >= 0xA1 && c.s[1] <= 0xDF
                          : c.s[1] >= 0xA1 && c.s[1] <= 0xFE && c.s[2] >= 0xA1 && c.s[2] <= 0xFE;
      if (!ok) {
        lasterr = CvtUnmappable;
        return 0;
      }
      // Puts the code into the form the tables use: the byte after 8E alone, or the two bytes
      // after 8F less 0x8080. 8F F5 A1 becomes 0x7521.
      code = b == 0x8E ? c.s[1] : ((c.s[1] << 8) | c.s[2]) - 0x8080;
    } else if (len == 2) {
      code = (b << 8) | c.s[1];
    }
    unsigned copyBelow = kind == i18n::MB_SHIFTJIS ? 0x21 : kind == i18n::MB_EUCJP ? 0x21 : 0x80;
    unsigned u;
    if (code < copyBelow) {
      u = code;
    } else {
      u = index[code];
      // The table has first say, and 0xFFFF means it has no character. Two-byte and three-byte
      // codes may still belong to the user-defined area, computed as the inverse of
      // CharSetCvtUTF8toCp::Cvt: Shift-JIS F0 80 gives 63 and so U+E03F, and EUC-JP 8F F5 A1 gives
      // 940 and so U+E3AC.
      if (u == 0xFFFF && len > 1) {
        UChar lead = c.s[len - 2], trail = c.s[len - 1];
        if (kind == i18n::MB_SHIFTJIS) {
          if (lead >= 0xF0 && lead <= 0xF9 && trail >= 0x40 && trail <= 0xFC && trail != 0x7F)
            u = 0xE000 + (lead - 0xF0) * 188 + (trail - 0x40) - (trail >= 0x80 ? 1 : 0);
        } else if (kind == i18n::MB_EUCJP) {
          unsigned full = form0212 ? code + 0x8080 : code;
          unsigned hi = full >> 8, lo = full & 0xFF;
          if (lo != 0xFF && full >= 0xF500 && full <= 0xFEFF && lo >= 0xA1)
            u = 0xE000 + (hi - 0xF5) * 94 + (lo - 0xA1) + (form0212 ? 940 : 0);
        }
      }
      if (u == 0xFFFF) {
        lasterr = CvtUnmappable;
        return 0;
      }
    }
    if (!c.PutUtf8(u, len)) {
      lasterr = CvtNeedMore;
      return 0;
    }
    CountChar(u);
  }
  return 0;
}

// Returns a new stepper over p, matched to the lead bytes of the set. The default serves both 936
// and 950.
CharStep* CharSetCvtCptoUTF8::FromCharStep(char* p) {
  switch (kind) {
    case i18n::MB_SHIFTJIS:
      return new CharStepShiftJis(p);
    case i18n::MB_EUCJP:
      return new CharStepEUCJP(p);
    case i18n::MB_CP949:
      return new CharStepCP949(p);
    default:
      return new CharStepCN(p);
  }
}

namespace {

// Shows a table code as the bytes it has in EUC-JP text, padded to six columns: 0xB1 prints as "
// 8eb1" and 0x2121 as "8fa1a1". The result is buf itself, so it lasts only as long as the caller's
// array.
const char* EucText(unsigned code, char* buf, size_t n) {
  if (code >= 0xA1 && code <= 0xDF)
    snprintf(buf, n, "  8e%2x", code);
  else if (code > 0xFF && code < 0x8080)
    snprintf(buf, n, "8f%4x", code + 0x8080);
  else
    snprintf(buf, n, "%6x", code);
  return buf;
}

}  // namespace

void CharSetCvtUTF8toCp::printmap(unsigned short f, unsigned short t, unsigned short b) {
  char code[16];
  const char* shown = kind == i18n::MB_EUCJP ? EucText(t, code, sizeof code) : (snprintf(code, sizeof code, "%04x", t), code);
  if (b == 0xFFFE)
    q7debug.printf("U+%04x -> %s -> unknown\n", f, shown);
  else
    q7debug.printf("U+%04x -> %s -> U+%04x\n", f, shown, b);
}

void CharSetCvtUTF8toCp::printmap(unsigned short f, unsigned short t) {
  char code[16];
  const char* shown = kind == i18n::MB_EUCJP ? EucText(t, code, sizeof code) : (snprintf(code, sizeof code, "%04x", t), code);
  q7debug.printf("U+%04x -> %s\n", f, shown);
}

void CharSetCvtCptoUTF8::printmap(unsigned short f, unsigned short t, unsigned short b) {
  // Two buffers, because both codes may be formatted for the same printf call and one would
  // overwrite the other.
  char code[16], back[16];
  bool euc = kind == i18n::MB_EUCJP;
  const char* shown = euc ? EucText(f, code, sizeof code) : (snprintf(code, sizeof code, "%04x", f), code);
  if (b == 0xFFFE)
    q7debug.printf("%s -> U+%04x -> unknown\n", shown, t);
  else
    q7debug.printf("%s -> U+%04x -> %s\n", shown, t,
                   euc ? EucText(b, back, sizeof back) : (snprintf(back, sizeof back, "%04x", b), back));
}

void CharSetCvtCptoUTF8::printmap(unsigned short f, unsigned short t) {
  char code[16];
  const char* shown = kind == i18n::MB_EUCJP ? EucText(f, code, sizeof code) : (snprintf(code, sizeof code, "%04x", f), code);
  q7debug.printf("%s -> U+%04x\n", shown, t);
}

// --- steppers ---

namespace {

// Advances over a character of up to n bytes, ending early at a zero byte.
char* StepUpTo(char*& ptr, int n) {
  // The first byte is passed without a test, so a stepper must not be advanced from the
  // terminating zero. Later bytes are tested: 81 00 with n = 2 stops at the zero. ptr is a
  // reference, so the stepper's own position moves.
  ++ptr;
  while (--n > 0 && *ptr) ++ptr;
  return ptr;
}

}  // namespace

char* CharStepShiftJis::Next() {
  // The cast is needed where char is signed: 0x81 would otherwise be negative and fail the range
  // tests.
  UChar b = static_cast<UChar>(*ptr);
  return StepUpTo(ptr, (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF) ? 2 : 1);
}

char* CharStepEUCJP::Next() {
  UChar b = static_cast<UChar>(*ptr);
  return StepUpTo(ptr, b == 0x8F ? 3 : (b == 0x8E || (b >= 0xA1 && b <= 0xFE)) ? 2 : 1);
}

char* CharStepCP949::Next() {
  UChar b = static_cast<UChar>(*ptr);
  return StepUpTo(ptr, b >= 0x81 && b <= 0xFD && b != 0xC9 ? 2 : 1);
}

char* CharStepCN::Next() {
  UChar b = static_cast<UChar>(*ptr);
  return StepUpTo(ptr, b >= 0x81 && b <= 0xFE ? 2 : 1);
}

// --- case folding ---

int CharSetCvt::Utf8Fold(const StrPtr* s, StrBuf* d) {
  const UChar* p = s->UText();
  const UChar* e = s->UEnd();
  int foldCount, extCount;
  const MapEnt* fold = i18n::CaseFold(&foldCount);
  const MapEnt* ext = i18n::ExtendedCaseFold(&extCount);
  while (p < e) {
    // ASCII is folded without decoding or a table search. The result is added to whatever d
    // already holds.
    if (*p < 0x80) {
      d->Extend(static_cast<char>(StrPtr::Fold(*p++)));
      continue;
    }
    unsigned ch;
    int n = DecodeUtf8(p, e, 4, &ch);
    // Text that is malformed and text that ends inside a character both return 1, with d
    // terminated after the part folded so far.
    if (n <= 0) {
      d->Terminate();
      return 1;
    }
    // Each table works on 16-bit values and returns the character itself when it has no entry. For
    // U+10000 to U+1FFFF only the low 16 bits are looked up: U+10400 is sought as 0x0400, and an
    // answer of 0x0428 becomes U+10428. Higher characters pass unchanged.
    if (ch < 0x10000)
      ch = MapThru(static_cast<unsigned short>(ch), fold, foldCount, static_cast<unsigned short>(ch));
    else if (ch < 0x20000)
      ch = 0x10000 + MapThru(static_cast<unsigned short>(ch), ext, extCount, static_cast<unsigned short>(ch));
    // The folded character is encoded anew because its UTF-8 length can differ from the
    // original's, while p moves on by the n bytes that were read.
    UChar out[4];
    d->Extend(reinterpret_cast<char*>(out), static_cast<int>(EncodeUtf8(ch, out) - out));
    p += n;
  }
  d->Terminate();
  return 0;
}
