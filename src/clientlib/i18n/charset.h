// Character sets and the converter factory.
//
// Text inside the library is UTF-8; conversion happens only at the edges
// (server dictionaries, Unicode files, the terminal). `CharSetApi` names the
// 38 sets the library knows, exactly and case-sensitively, and finds one from
// a name or from the user's locale. `CharSetCvt` is the base of every
// converter: `Cvt` converts incrementally, keeping state between calls, and
// reports through `LastErr` instead of an `Error`; the whole-buffer helpers
// (`CvtBuffer`, `FastCvt`, `FastCvtQues`) sit on top of it. `FindCvt` makes
// a converter between UTF-8 and another set (the caller owns it);
// `CharSetCvtCache` keeps one per pair for a connection.
//
// Invariants:
// - A converter never reads before its input start or past its input end,
//   and never writes past its output end.
// - After an error, the input position is left at the start of the
//   character that stopped the conversion.
// - The mapping tables are compiled in; nothing is looked up at run time.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "clientlib/support/charstep.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/enviro.h"

class CharSetApi {
 public:
  enum CharSet {
    CSLOOKUP_ERROR = -1,
    NOCONV = 0,
    UTF_8,
    ISO8859_1,
    UTF_16,
    SHIFTJIS,
    EUCJP,
    WIN_US_ANSI,
    WIN_US_OEM,
    MACOS_ROMAN,
    ISO8859_15,
    ISO8859_5,
    KOI8_R,
    WIN_CP_1251,
    UTF_16_LE,
    UTF_16_BE,
    UTF_16_LE_BOM,
    UTF_16_BE_BOM,
    UTF_16_BOM,
    UTF_8_BOM,
    UTF_32,
    UTF_32_LE,
    UTF_32_BE,
    UTF_32_LE_BOM,
    UTF_32_BE_BOM,
    UTF_32_BOM,
    UTF_8_UNCHECKED,
    UTF_8_UNCHECKED_BOM,
    CP949,
    CP936,
    CP950,
    CP850,
    CP858,
    CP1253,
    CP737,
    ISO8859_7,
    CP1250,
    CP852,
    ISO8859_2,
  };

  static unsigned int CharSetCount() { return 38; }
  // The set's name for 0..37, else null.
  static const char* Name(CharSet cs);
  // "auto" discovers the set from the locale; otherwise only the exact name
  // (case matters; there are no other spellings). CSLOOKUP_ERROR otherwise.
  static CharSet Lookup(const char* name, Enviro* env = nullptr) {
    if (name && !__builtin_strcmp(name, "auto")) return Discover(env);
    return LookupName(name);
  }
  static CharSet LookupName(const char* name);
  // The set of LANG (the Enviro's setting, else the process environment):
  // the code set after the first "." up to "@", compared ignoring ASCII
  // case. UTF-8 when there is none or it is not one the library knows.
  static CharSet Discover(Enviro* env = nullptr) {
    const char* lang = env ? env->Get("LANG") : nullptr;
    if (!lang) lang = getenv("LANG");
    return FromLocale(lang);
  }
  static CharSet FromLocale(const char* lang);
  static int isUnicode(CharSet cs);
  // Bytes in one code unit: 1, 2 or 4; 0 for values outside 0..37.
  static int Granularity(CharSet cs);
  // "en_us.UTF-8" -> "en-US"; "jp" -> "ja-JP".
  static void NormalizeLanguage(StrBuf& lang);
};

class CharSetCvt : public CharSetApi {
 public:
  enum Errors { NONE = 0, CvtUnmappable = 1, CvtNeedMore = 2 };

  struct MapEnt {
    uint16_t cfrom;
    uint16_t cto;
  };

  CharSetCvt() = default;
  CharSetCvt(const CharSetCvt&) = delete;
  CharSetCvt& operator=(const CharSetCvt&) = delete;
  virtual ~CharSetCvt();

  // A converter of the same kind and settings, with fresh state.
  virtual CharSetCvt* Clone();
  // The converter for the opposite direction with the same settings.
  virtual CharSetCvt* ReverseCvt();
  // Converts from *ss up to se into *ts up to te, advancing both past what
  // was done; stops at the end of input, when the output is full, or at an
  // error (see LastErr). Returns 0. The base copies bytes unchanged.
  virtual int Cvt(const char** ss, const char* se, char** ts, char* te);
  virtual int LastErr() { return lasterr; }
  virtual void ResetErr() { lasterr = 0; }
  // The whole input into a new buffer the caller frees (with delete[]); two
  // zero bytes follow the output. Null on error.
  virtual char* CvtBuffer(const char* s, int slen, int* retlen = nullptr);
  // The whole input into the converter's own buffer, valid until its next
  // fast conversion. Null on error.
  virtual const char* FastCvt(const char* s, int slen, int* retlen = nullptr);
  // As FastCvt, with "?" for each unmappable character.
  virtual const char* FastCvtQues(const char* s, int slen, int* retlen = nullptr);
  // Starts a new stream: byte-order marks are handled as at a file's start.
  virtual void IgnoreBOM() {}
  virtual void printmap(unsigned short f, unsigned short t, unsigned short b);
  virtual void printmap(unsigned short f, unsigned short t);
  // A stepper over characters of this converter's source set; caller frees.
  virtual CharStep* FromCharStep(char* p);

  static unsigned short MapThru(unsigned short v, const MapEnt* table, int n, unsigned short dflt);
  // Appends the simple case folding of the UTF-8 text s to d; 0 on success,
  // 1 on malformed input (what was folded so far is appended).
  static int Utf8Fold(const StrPtr* s, StrBuf* d);

  void ResetCnt() {
    linecnt = 1;
    charcnt = 0;
  }
  int LineCnt() const { return linecnt; }
  int CharCnt() const { return charcnt; }

  // A new converter between UTF-8 and another set, or null for any other
  // pair, NOCONV or an invalid value. The caller owns it.
  static CharSetCvt* FindCvt(CharSet from, CharSet to);
  static CharSetCvt* FindCachedCvt(class CharSetCvtCache* cache, CharSet from, CharSet to);

  // The UTF-8 decoding tables: continuation bytes announced by each lead
  // byte, the marker bits a sequence of each length adds, and the smallest
  // code point each length may carry.
  static const char bytesFromUTF8[256];
  static const uint32_t offsetsFromUTF8[6];
  static const uint32_t minimumFromUTF8[6];

 protected:
  // What a restarted whole-buffer conversion must put back: the counters,
  // and in subclasses the start-of-stream and byte-order flags (else a
  // retry with a larger buffer would lose a byte-order mark).
  struct StreamState {
    int line = 1;
    int chars = 0;
    int start = 0;
    int order = 0;
  };
  virtual void SaveStream(StreamState& st);
  virtual void RestoreStream(const StreamState& st);
  // "?" in the output's encoding; false when there is no room.
  virtual bool WriteQuestionMark(char** t, char* te);
  // Bytes of the character at p to skip when substituting; at least 1,
  // never past se.
  virtual int BadLength(const char* p, const char* se);

  // A newline advances the line count; every character the char count.
  void CountChar(unsigned c) {
    if (c == '\n') {
      ++linecnt;
      charcnt = 0;
    } else {
      ++charcnt;
    }
  }

  int lasterr = 0;
  int linecnt = 1;
  int charcnt = 0;
  char* fastbuf = nullptr;
  int fastsize = 0;

 protected:
  // A single-byte set to UTF-8: map gives the character of a byte from 0x80
  // up, U+FFFD when it has none.
  template <class Map>
  static int FromSingleByte(CharSetCvt* cvt, const char** ss, const char* se, char** ts, char* te, Map map);

 private:
  const char* Fast(const char* s, int slen, int* retlen, bool substitute);
};

class CharSetCvtCache {
 public:
  CharSetCvtCache() = default;
  CharSetCvtCache(const CharSetCvtCache&) = delete;
  CharSetCvtCache& operator=(const CharSetCvtCache&) = delete;
  ~CharSetCvtCache();

  CharSetCvt* FindCvt(CharSetApi::CharSet from, CharSetApi::CharSet to);
  void InsertCvt(CharSetApi::CharSet from, CharSetApi::CharSet to, CharSetCvt* cvt);

 private:
  CharSetCvt** fromUtf8To = nullptr;
  CharSetCvt** toUtf8From = nullptr;
};
