// The character converters behind `CharSetCvt::FindCvt`, and the steppers
// over multibyte sets.
//
// Each converter translates between the library's UTF-8 and one other
// encoding a buffer at a time. UTF-8 input is checked as it is decoded: a
// continuation byte must be one (so a NUL or the end of the text is never
// stepped over), and overlong forms, surrogates and values above U+10FFFF
// are refused as unmappable, so C0 AF never becomes "/".
#pragma once

#include <cstdint>

#include "clientlib/i18n/charset.h"
#include "clientlib/i18n/charsettables.h"

class CharSetUTF8Valid;

// Base of the converters whose input is UTF-8.
class CharSetCvtFromUTF8 : public CharSetCvt {
 public:
  void IgnoreBOM() override { checkBOM = 1; }
  CharStep* FromCharStep(char* p) override { return new CharStepUTF8(p); }

 protected:
  void SaveStream(StreamState& st) override;
  void RestoreStream(const StreamState& st) override;
  bool WriteQuestionMark(char** t, char* te) override;
  int BadLength(const char* p, const char* se) override;
  // At the start of a stream, drops a UTF-8 byte-order mark from the input
  // and clears checkBOM. False with CvtNeedMore when the input is a cut-off
  // mark. Does nothing (and keeps checkBOM) on empty input.
  bool DropInputMark(const char** ss, const char* se);
  // The start of a stream: a cut-off mark in the input asks for more; the
  // given mark (null for none) is written; a mark in the input is dropped.
  // False when the conversion must stop here.
  bool BeginStream(const char** ss, const char* se, char** ts, char* te, const unsigned char* mark, int markLen);
  // UTF-8 to a single-byte set: map gives the byte of a character, or a
  // value above 0xFF when it has none.
  template <class Map>
  int ToSingleByte(const char** ss, const char* se, char** ts, char* te, int maxlen, Map map);
  // Decodes one UTF-8 character; on failure sets lasterr and is false.
  bool Decode(const unsigned char* s, const unsigned char* se, int maxlen, unsigned* ch, int* n);

  int checkBOM = 0;
};

// Byte order and mark handling shared by the UTF-16 and UTF-32 converters.
// invert: 1 little-endian, 0 big-endian, -1 the machine's own (stored as 1).
class CharSetCvtUTF16 : public CharSetCvtFromUTF8 {
 public:
  CharSetCvtUTF16(int invert, int bom) : invert(invert < 0 ? 1 : invert), fileinvert(this->invert), bom(bom) {}
  void IgnoreBOM() override {
    checkBOM = 1;
    fileinvert = invert;
  }

 protected:
  void SaveStream(StreamState& st) override;
  void RestoreStream(const StreamState& st) override;
  // UTF-8 to units of 2 or 4 bytes in the order of fileinvert.
  int ToWide(const char** ss, const char* se, char** ts, char* te, int unit);

  int invert;
  int fileinvert;
  int bom;
};

class CharSetCvtUTF816 : public CharSetCvtUTF16 {
 public:
  using CharSetCvtUTF16::CharSetCvtUTF16;
  CharSetCvt* Clone() override { return new CharSetCvtUTF816(invert, bom); }
  CharSetCvt* ReverseCvt() override;
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;
};

class CharSetCvtUTF168 : public CharSetCvtUTF16 {
 public:
  using CharSetCvtUTF16::CharSetCvtUTF16;
  CharSetCvt* Clone() override { return new CharSetCvtUTF168(invert, bom); }
  CharSetCvt* ReverseCvt() override { return new CharSetCvtUTF816(invert, bom); }
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;
  CharStep* FromCharStep(char* p) override { return new CharStep(p); }

 protected:
  bool WriteQuestionMark(char** t, char* te) override { return CharSetCvt::WriteQuestionMark(t, te); }
  int BadLength(const char*, const char* se) override;
  const char* start = nullptr;
};

class CharSetCvtUTF832 : public CharSetCvtUTF16 {
 public:
  using CharSetCvtUTF16::CharSetCvtUTF16;
  CharSetCvt* Clone() override { return new CharSetCvtUTF832(invert, bom); }
  CharSetCvt* ReverseCvt() override;
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;
};

class CharSetCvtUTF328 : public CharSetCvtUTF16 {
 public:
  using CharSetCvtUTF16::CharSetCvtUTF16;
  CharSetCvt* Clone() override { return new CharSetCvtUTF328(invert, bom); }
  CharSetCvt* ReverseCvt() override { return new CharSetCvtUTF832(invert, bom); }
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;
  CharStep* FromCharStep(char* p) override { return new CharStep(p); }

 protected:
  bool WriteQuestionMark(char** t, char* te) override { return CharSetCvt::WriteQuestionMark(t, te); }
  int BadLength(const char*, const char* se) override;
};

// UTF-8 to UTF-8: direction 1 outward, -1 inward; flags 1 = byte-order
// mark, 2 = validate (inward only).
class CharSetCvtUTF8UTF8 : public CharSetCvtFromUTF8 {
 public:
  CharSetCvtUTF8UTF8(int direction, int flags);
  ~CharSetCvtUTF8UTF8() override;
  CharSetCvt* Clone() override { return new CharSetCvtUTF8UTF8(direction, flags); }
  CharSetCvt* ReverseCvt() override { return new CharSetCvtUTF8UTF8(-direction, flags); }
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;

 private:
  int direction;
  int flags;
  CharSetUTF8Valid* validator = nullptr;
};

class CharSetCvtUTF8to8859_1 : public CharSetCvtFromUTF8 {
 public:
  CharSetCvt* Clone() override { return new CharSetCvtUTF8to8859_1; }
  CharSetCvt* ReverseCvt() override;
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;
};

class CharSetCvt8859_1toUTF8 : public CharSetCvt {
 public:
  CharSetCvt* Clone() override { return new CharSetCvt8859_1toUTF8; }
  CharSetCvt* ReverseCvt() override { return new CharSetCvtUTF8to8859_1; }
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;
};

class CharSetCvtUTF8toSimple : public CharSetCvtFromUTF8 {
 public:
  explicit CharSetCvtUTF8toSimple(int n) : setno(n), charinfo(&i18n::SimpleSet(n)) {}
  CharSetCvt* Clone() override { return new CharSetCvtUTF8toSimple(setno); }
  CharSetCvt* ReverseCvt() override;
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;
  void printmap(unsigned short f, unsigned short t, unsigned short b) override;
  void printmap(unsigned short f, unsigned short t) override;

 private:
  int setno;
  const SimpleCharSet* charinfo;
};

class CharSetCvtSimpletoUTF8 : public CharSetCvt {
 public:
  explicit CharSetCvtSimpletoUTF8(int n) : setno(n), charinfo(&i18n::SimpleSet(n)) {}
  CharSetCvt* Clone() override { return new CharSetCvtSimpletoUTF8(setno); }
  CharSetCvt* ReverseCvt() override { return new CharSetCvtUTF8toSimple(setno); }
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;
  void printmap(unsigned short f, unsigned short t, unsigned short b) override;
  void printmap(unsigned short f, unsigned short t) override;

 private:
  int setno;
  const SimpleCharSet* charinfo;
};

// UTF-8 to a double-byte code page (949, 936, 950), Shift-JIS or EUC-JP.
class CharSetCvtUTF8toCp : public CharSetCvtFromUTF8 {
 public:
  explicit CharSetCvtUTF8toCp(i18n::MultiByteKind k);
  CharSetCvt* Clone() override { return new CharSetCvtUTF8toCp(kind); }
  CharSetCvt* ReverseCvt() override;
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;
  void printmap(unsigned short f, unsigned short t, unsigned short b) override;
  void printmap(unsigned short f, unsigned short t) override;
  int MapCount() const { return toMapSize; }

 protected:
  i18n::MultiByteKind kind;
  const MapEnt* toMap;
  int toMapSize;
  const uint16_t* index;
};

class CharSetCvtUTF8toCp949 : public CharSetCvtUTF8toCp {
 public:
  CharSetCvtUTF8toCp949() : CharSetCvtUTF8toCp(i18n::MB_CP949) {}
};
class CharSetCvtUTF8toCp936 : public CharSetCvtUTF8toCp {
 public:
  CharSetCvtUTF8toCp936() : CharSetCvtUTF8toCp(i18n::MB_CP936) {}
};
class CharSetCvtUTF8toCp950 : public CharSetCvtUTF8toCp {
 public:
  CharSetCvtUTF8toCp950() : CharSetCvtUTF8toCp(i18n::MB_CP950) {}
};
class CharSetCvtUTF8toShiftJis : public CharSetCvtUTF8toCp {
 public:
  CharSetCvtUTF8toShiftJis() : CharSetCvtUTF8toCp(i18n::MB_SHIFTJIS) {}
};
class CharSetCvtUTF8toEUCJP : public CharSetCvtUTF8toCp {
 public:
  CharSetCvtUTF8toEUCJP() : CharSetCvtUTF8toCp(i18n::MB_EUCJP) {}
};

// A double-byte code page, Shift-JIS or EUC-JP to UTF-8.
class CharSetCvtCptoUTF8 : public CharSetCvt {
 public:
  explicit CharSetCvtCptoUTF8(i18n::MultiByteKind k);
  CharSetCvt* Clone() override { return new CharSetCvtCptoUTF8(kind); }
  CharSetCvt* ReverseCvt() override { return new CharSetCvtUTF8toCp(kind); }
  int Cvt(const char** ss, const char* se, char** ts, char* te) override;
  CharStep* FromCharStep(char* p) override;
  void printmap(unsigned short f, unsigned short t, unsigned short b) override;
  void printmap(unsigned short f, unsigned short t) override;
  // Whether a lead byte starts a two-byte code of a code page.
  virtual int isDoubleByte(int lead);
  int MapCount() const { return toMapSize; }

 protected:
  i18n::MultiByteKind kind;
  const MapEnt* toMap;
  int toMapSize;
  const uint16_t* index;
};

class CharSetCvtCp949toUTF8 : public CharSetCvtCptoUTF8 {
 public:
  CharSetCvtCp949toUTF8() : CharSetCvtCptoUTF8(i18n::MB_CP949) {}
};
class CharSetCvtCp936toUTF8 : public CharSetCvtCptoUTF8 {
 public:
  CharSetCvtCp936toUTF8() : CharSetCvtCptoUTF8(i18n::MB_CP936) {}
};
class CharSetCvtCp950toUTF8 : public CharSetCvtCptoUTF8 {
 public:
  CharSetCvtCp950toUTF8() : CharSetCvtCptoUTF8(i18n::MB_CP950) {}
};
class CharSetCvtShiftJistoUTF8 : public CharSetCvtCptoUTF8 {
 public:
  CharSetCvtShiftJistoUTF8() : CharSetCvtCptoUTF8(i18n::MB_SHIFTJIS) {}
};
class CharSetCvtEUCJPtoUTF8 : public CharSetCvtCptoUTF8 {
 public:
  CharSetCvtEUCJPtoUTF8() : CharSetCvtCptoUTF8(i18n::MB_EUCJP) {}
};

// Steppers over multibyte sets; a zero byte always ends a character.
class CharStepShiftJis : public CharStep {
 public:
  explicit CharStepShiftJis(char* p) : CharStep(p) {}
  char* Next() override;
};
class CharStepEUCJP : public CharStep {
 public:
  explicit CharStepEUCJP(char* p) : CharStep(p) {}
  char* Next() override;
};
class CharStepCP949 : public CharStep {
 public:
  explicit CharStepCP949(char* p) : CharStep(p) {}
  char* Next() override;
};
class CharStepCN : public CharStep {
 public:
  explicit CharStepCN(char* p) : CharStep(p) {}
  char* Next() override;
};

namespace i18n {

// Decodes the UTF-8 character at p (p < e) of at most maxlen bytes: its
// length with *c set; 0 when the text ends inside it; -1 when it is
// malformed or longer than maxlen.
int DecodeUtf8(const unsigned char* p, const unsigned char* e, int maxlen, unsigned* c);
// Bytes of UTF-8 for c (1 to 4).
inline int Utf8Length(unsigned c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
// Writes c as UTF-8 (room checked by the caller).
unsigned char* EncodeUtf8(unsigned c, unsigned char* t);

}  // namespace i18n
