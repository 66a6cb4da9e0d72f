#include "clientlib/i18n/charset.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "clientlib/i18n/charcvt.h"
#include "clientlib/support/debug.h"

namespace {

constexpr const char* charsetname[38] = {
    "none",        "utf8",        "iso8859-1",   "utf16-nobom", "shiftjis",    "eucjp",       "winansi",
    "winoem",      "macosroman",  "iso8859-15",  "iso8859-5",   "koi8-r",      "cp1251",      "utf16le",
    "utf16be",     "utf16le-bom", "utf16be-bom", "utf16",       "utf8-bom",    "utf32-nobom", "utf32le",
    "utf32be",     "utf32le-bom", "utf32be-bom", "utf32",       "utf8unchecked", "utf8unchecked-bom",
    "cp949",       "cp936",       "cp950",       "cp850",       "cp858",       "cp1253",      "cp737",
    "iso8859-7",   "cp1250",      "cp852",       "iso8859-2",
};

constexpr int granularity[38] = {1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1,
                                 4, 4, 4, 4, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

bool InRange(int cs) { return cs >= 0 && cs < 38; }

bool EqualNoCase(const char* a, const char* b, size_t n) {
  if (strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (StrPtr::Fold(static_cast<unsigned char>(a[i])) != StrPtr::Fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

const char* CharSetApi::Name(CharSet cs) { return InRange(cs) ? charsetname[cs] : nullptr; }

CharSetApi::CharSet CharSetApi::LookupName(const char* name) {
  if (!name) return CSLOOKUP_ERROR;
  for (int i = 0; i < 38; ++i)
    if (!strcmp(name, charsetname[i])) return static_cast<CharSet>(i);
  return CSLOOKUP_ERROR;
}

CharSetApi::CharSet CharSetApi::FromLocale(const char* lang) {
  if (!lang || !*lang || !strcmp(lang, "C")) return UTF_8;
  const char* dot = strchr(lang, '.');
  if (!dot) return UTF_8;
  const char* set = dot + 1;
  const char* at = strchr(set, '@');
  size_t n = at ? static_cast<size_t>(at - set) : strlen(set);
  static const struct {
    const char* codeset;
    CharSet cs;
  } known[] = {
      {"ISO8859-1", ISO8859_1},       {"ISO8859-2", ISO8859_2},       {"ISO8859-5", ISO8859_5},
      {"ISO8859-7", ISO8859_7},       {"ISO8859-15", ISO8859_15},     {"JISX0201.1976-0", SHIFTJIS},
      {"JISX0208.1983-0", SHIFTJIS},  {"EUC-JP", EUCJP},              {"UTF-8", UTF_8},
      {"GB2312.1980-0", CP936},       {"GB18030", CP936},             {"KSC5601.1987-0", CP949},
  };
  for (const auto& k : known)
    if (EqualNoCase(set, k.codeset, n)) return k.cs;
  return UTF_8;
}

int CharSetApi::isUnicode(CharSet cs) { return cs == UTF_8 || cs == UTF_16 || (cs >= 13 && cs <= 26); }

int CharSetApi::Granularity(CharSet cs) { return InRange(cs) ? granularity[cs] : 0; }

void CharSetApi::NormalizeLanguage(StrBuf& lang) {
  StrBuf out;
  if (!strcmp(lang.Text(), "jp")) {
    lang.Set("ja-JP");
    return;
  }
  out.Set(lang);
  if (char* u = strchr(out.Text(), '_')) *u = '-';
  if (char* d = strchr(out.Text(), '.')) out.SetEnd(d);
  out.Terminate();
  if (out.Length() > 4) {
    out[3] = static_cast<char>(toupper(static_cast<unsigned char>(out[3])));
    out[4] = static_cast<char>(toupper(static_cast<unsigned char>(out[4])));
  }
  lang.Set(out);
}

// UTF-8 decoding tables.
const char CharSetCvt::bytesFromUTF8[256] = {
#define R16(v) v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v
    R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0),
    R16(1), R16(1), R16(2), 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5,
#undef R16
};
const uint32_t CharSetCvt::offsetsFromUTF8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                                 0x03C82080UL, 0xFA082080UL, 0x82082080UL};
const uint32_t CharSetCvt::minimumFromUTF8[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

CharSetCvt::~CharSetCvt() { delete[] fastbuf; }

CharSetCvt* CharSetCvt::Clone() { return new CharSetCvt; }

CharSetCvt* CharSetCvt::ReverseCvt() { return Clone(); }

int CharSetCvt::Cvt(const char** ss, const char* se, char** ts, char* te) {
  size_t n = std::min(static_cast<size_t>(se - *ss), static_cast<size_t>(te - *ts));
  memcpy(*ts, *ss, n);
  *ss += n;
  *ts += n;
  return 0;
}

char* CharSetCvt::CvtBuffer(const char* s, int slen, int* retlen) {
  if (slen < 0) return nullptr;
  int64_t room = (slen + 1) & ~1;
  const char* previous = nullptr;
  StreamState start;
  SaveStream(start);
  for (;;) {
    ResetErr();
    char* buf = new char[room + 2];
    const char* p = s;
    char* t = buf;
    Cvt(&p, s + slen, &t, buf + room);
    if (p == s + slen) {
      if (retlen) *retlen = static_cast<int>(t - buf);
      t[0] = t[1] = 0;
      return buf;
    }
    delete[] buf;
    // Unmappable input, or a retry that got no further (the input ends
    // inside a character), is final; otherwise the room was too small.
    if (LastErr() == CvtUnmappable || p == previous || room > (1LL << 30)) return nullptr;
    previous = p;
    room *= 2;
    RestoreStream(start);
  }
}

const char* CharSetCvt::FastCvt(const char* s, int slen, int* retlen) { return Fast(s, slen, retlen, false); }

const char* CharSetCvt::FastCvtQues(const char* s, int slen, int* retlen) { return Fast(s, slen, retlen, true); }

const char* CharSetCvt::Fast(const char* s, int slen, int* retlen, bool substitute) {
  if (slen < 0) return nullptr;
  if (fastsize < slen + 2) {
    delete[] fastbuf;
    fastsize = 2 * slen + 2;
    fastbuf = new char[fastsize];
  }
  const char* previous = nullptr;
  StreamState start;
  SaveStream(start);
  for (;;) {
    ResetErr();
    const char* p = s;
    const char* se = s + slen;
    char* t = fastbuf;
    char* te = fastbuf + fastsize - 2;
    for (;;) {
      Cvt(&p, se, &t, te);
      if (p == se || !substitute || LastErr() != CvtUnmappable || t >= te) break;
      // Substitution keeps the error code: the caller can tell that text
      // was replaced.
      if (!WriteQuestionMark(&t, te)) break;
      p += BadLength(p, se);
    }
    if (p == se) {
      if (retlen) *retlen = static_cast<int>(t - fastbuf);
      t[0] = t[1] = 0;
      return fastbuf;
    }
    bool full = t >= te || (LastErr() == CvtUnmappable && substitute);
    if (LastErr() == CvtUnmappable && !full) return nullptr;
    if (LastErr() == CvtNeedMore && te - t > 10) return nullptr;
    if (p == previous || fastsize > (1 << 30)) return nullptr;
    previous = p;
    RestoreStream(start);
    delete[] fastbuf;
    fastsize *= 2;
    fastbuf = new char[fastsize];
  }
}

bool CharSetCvt::WriteQuestionMark(char** t, char* te) {
  if (*t >= te) return false;
  *(*t)++ = '?';
  return true;
}

int CharSetCvt::BadLength(const char* p, const char* se) {
  std::unique_ptr<CharStep> step(FromCharStep(const_cast<char*>(p)));
  const char* next = step->Next();
  if (next <= p) return 1;
  return static_cast<int>(std::min(next, se) - p);
}

void CharSetCvt::SaveStream(StreamState& st) {
  st.line = linecnt;
  st.chars = charcnt;
}

void CharSetCvt::RestoreStream(const StreamState& st) {
  linecnt = st.line;
  charcnt = st.chars;
}

void CharSetCvt::printmap(unsigned short f, unsigned short t, unsigned short b) {
  if (b == 0xFFFE)
    q7debug.printf("%04x -> %04x -> unknown\n", f, t);
  else
    q7debug.printf("%04x -> %04x -> %04x\n", f, t, b);
}

void CharSetCvt::printmap(unsigned short f, unsigned short t) { q7debug.printf("%04x -> %04x\n", f, t); }

CharStep* CharSetCvt::FromCharStep(char* p) { return new CharStep(p); }

unsigned short CharSetCvt::MapThru(unsigned short v, const MapEnt* table, int n, unsigned short dflt) {
  int lo = 0, hi = n - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (table[mid].cfrom == v) return table[mid].cto;
    if (table[mid].cfrom < v)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return dflt;
}

CharSetCvt* CharSetCvt::FindCachedCvt(CharSetCvtCache* cache, CharSet from, CharSet to) {
  if (CharSetCvt* c = cache->FindCvt(from, to)) return c;
  CharSetCvt* c = FindCvt(from, to);
  if (c) cache->InsertCvt(from, to, c);
  return c;
}

CharSetCvtCache::~CharSetCvtCache() {
  for (CharSetCvt** table : {fromUtf8To, toUtf8From}) {
    if (!table) continue;
    for (int i = 0; i < 38; ++i) delete table[i];
    delete[] table;
  }
}

CharSetCvt* CharSetCvtCache::FindCvt(CharSetApi::CharSet from, CharSetApi::CharSet to) {
  if (!InRange(from) || !InRange(to)) return nullptr;
  CharSetCvt* found = nullptr;
  if (from == CharSetApi::UTF_8) {
    if (!fromUtf8To) fromUtf8To = new CharSetCvt*[38]();
    found = fromUtf8To[to];
  } else if (to == CharSetApi::UTF_8) {
    if (!toUtf8From) toUtf8From = new CharSetCvt*[38]();
    found = toUtf8From[from];
  }
  if (found) found->ResetErr();
  return found;
}

void CharSetCvtCache::InsertCvt(CharSetApi::CharSet from, CharSetApi::CharSet to, CharSetCvt* cvt) {
  if (!InRange(from) || !InRange(to)) return;
  CharSetCvt** slot = nullptr;
  if (from == CharSetApi::UTF_8 && fromUtf8To)
    slot = &fromUtf8To[to];
  else if (to == CharSetApi::UTF_8 && toUtf8From)
    slot = &toUtf8From[from];
  if (!slot) return;
  if (*slot != cvt) delete *slot;
  *slot = cvt;
}

namespace {

CharSetCvt* FromUtf8(CharSetApi::CharSet to) {
  using CS = CharSetApi;
  switch (to) {
    case CS::UTF_8:
      return new CharSetCvtUTF8UTF8(1, 2);
    case CS::UTF_8_BOM:
      return new CharSetCvtUTF8UTF8(1, 3);
    case CS::UTF_8_UNCHECKED:
      return new CharSetCvt;
    case CS::UTF_8_UNCHECKED_BOM:
      return new CharSetCvtUTF8UTF8(1, 1);
    case CS::ISO8859_1:
      return new CharSetCvtUTF8to8859_1;
    case CS::SHIFTJIS:
      return new CharSetCvtUTF8toShiftJis;
    case CS::EUCJP:
      return new CharSetCvtUTF8toEUCJP;
    case CS::CP949:
      return new CharSetCvtUTF8toCp949;
    case CS::CP936:
      return new CharSetCvtUTF8toCp936;
    case CS::CP950:
      return new CharSetCvtUTF8toCp950;
    default:
      break;
  }
  return nullptr;
}

CharSetCvt* ToUtf8(CharSetApi::CharSet from) {
  using CS = CharSetApi;
  switch (from) {
    case CS::UTF_8:
      return new CharSetCvtUTF8UTF8(1, 2);
    case CS::UTF_8_BOM:
      return new CharSetCvtUTF8UTF8(-1, 3);
    case CS::UTF_8_UNCHECKED:
      return new CharSetCvt;
    case CS::UTF_8_UNCHECKED_BOM:
      return new CharSetCvtUTF8UTF8(-1, 1);
    case CS::ISO8859_1:
      return new CharSetCvt8859_1toUTF8;
    case CS::SHIFTJIS:
      return new CharSetCvtShiftJistoUTF8;
    case CS::EUCJP:
      return new CharSetCvtEUCJPtoUTF8;
    case CS::CP949:
      return new CharSetCvtCp949toUTF8;
    case CS::CP936:
      return new CharSetCvtCp936toUTF8;
    case CS::CP950:
      return new CharSetCvtCp950toUTF8;
    default:
      break;
  }
  return nullptr;
}

// Byte order (1 little, 0 big, -1 the machine's) and whether a mark is
// written, for the six UTF-16 forms and the six UTF-32 forms in order:
// unmarked, LE, BE, LE with mark, BE with mark, with mark.
struct WideForm {
  int invert;
  int bom;
};
constexpr WideForm wideForms[6] = {{-1, 0}, {1, 0}, {0, 0}, {1, 1}, {0, 1}, {-1, 1}};

int WideIndex(CharSetApi::CharSet cs, bool* utf32) {
  using CS = CharSetApi;
  *utf32 = false;
  switch (cs) {
    case CS::UTF_16:
      return 0;
    case CS::UTF_16_LE:
    case CS::UTF_16_BE:
    case CS::UTF_16_LE_BOM:
    case CS::UTF_16_BE_BOM:
    case CS::UTF_16_BOM:
      return cs - CS::UTF_16_LE + 1;
    case CS::UTF_32:
    case CS::UTF_32_LE:
    case CS::UTF_32_BE:
    case CS::UTF_32_LE_BOM:
    case CS::UTF_32_BE_BOM:
    case CS::UTF_32_BOM:
      *utf32 = true;
      return cs - CS::UTF_32;
    default:
      return -1;
  }
}

// The single-byte sets in the order of their tables.
constexpr CharSetApi::CharSet simpleOrder[i18n::SimpleSetCount] = {
    CharSetApi::WIN_US_OEM,  CharSetApi::MACOS_ROMAN, CharSetApi::ISO8859_15, CharSetApi::ISO8859_5,
    CharSetApi::KOI8_R,      CharSetApi::WIN_CP_1251, CharSetApi::WIN_US_ANSI, CharSetApi::CP850,
    CharSetApi::CP858,       CharSetApi::CP1253,      CharSetApi::ISO8859_7,  CharSetApi::CP737,
    CharSetApi::CP1250,      CharSetApi::CP852,       CharSetApi::ISO8859_2,
};

int SimpleIndex(CharSetApi::CharSet cs) {
  for (int i = 0; i < i18n::SimpleSetCount; ++i)
    if (simpleOrder[i] == cs) return i;
  return -1;
}

CharStep* MultiByteStepper(char* p, int charset) {
  switch (charset) {
    case CharSetApi::SHIFTJIS:
      return new CharStepShiftJis(p);
    case CharSetApi::EUCJP:
      return new CharStepEUCJP(p);
    case CharSetApi::CP949:
      return new CharStepCP949(p);
    default:
      return nullptr;
  }
}

// Whoever can name a multibyte set has linked this unit, so registering the
// steppers here makes `CharStep::Create` know them before anyone asks.
const bool steppersRegistered = (CharStep::SetFactory(MultiByteStepper), true);

}  // namespace

CharSetCvt* CharSetCvt::FindCvt(CharSet from, CharSet to) {
  (void)steppersRegistered;
  if (!InRange(from) || !InRange(to) || from == NOCONV || to == NOCONV) return nullptr;
  if (from != UTF_8 && to != UTF_8) return nullptr;
  bool outward = from == UTF_8;
  CharSet other = outward ? to : from;
  if (CharSetCvt* c = outward ? FromUtf8(other) : ToUtf8(other)) return c;
  bool utf32;
  int wide = WideIndex(other, &utf32);
  if (wide >= 0) {
    const WideForm& f = wideForms[wide];
    if (utf32)
      return outward ? static_cast<CharSetCvt*>(new CharSetCvtUTF832(f.invert, f.bom)) : new CharSetCvtUTF328(f.invert, f.bom);
    return outward ? static_cast<CharSetCvt*>(new CharSetCvtUTF816(f.invert, f.bom)) : new CharSetCvtUTF168(f.invert, f.bom);
  }
  int simple = SimpleIndex(other);
  if (simple >= 0)
    return outward ? static_cast<CharSetCvt*>(new CharSetCvtUTF8toSimple(simple)) : new CharSetCvtSimpletoUTF8(simple);
  return nullptr;
}
