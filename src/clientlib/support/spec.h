// Form definitions ("specs") and form text.
//
// A `Spec` describes a form: one `SpecElem` per field, in form order, built
// from a compact definition string ("Tag;key:value;flag;;" per field) and
// encoded back in a canonical form. `Spec::Parse` reads form text (tags at
// the start of lines, values after ":" or on indented lines, "#" comments)
// into a `SpecData`, and `Spec::Format` writes a `SpecData`'s values back as
// form text or into a dictionary. `SpecDataTable` keeps the values in a
// dictionary under the tag (list lines under the tag and line number).
#pragma once

#include "clientlib/support/strbuf.h"

class Error;
class StrDict;
class VarArray;

enum SpecType { SDT_WORD, SDT_WLIST, SDT_SELECT, SDT_LINE, SDT_LLIST, SDT_DATE, SDT_TEXT, SDT_BULK };
enum SpecOpt { SDO_OPTIONAL, SDO_DEFAULT, SDO_REQUIRED, SDO_ONCE, SDO_ALWAYS, SDO_KEY, SDO_EMPTY };
enum SpecFmt { SDF_NORMAL, SDF_LEFT, SDF_RIGHT, SDF_INDENT, SDF_COMMENT };
enum SpecOpen { SDO_NOTOPEN, SDO_ISOLATE, SDO_PROPAGATE };

// Spellings in definition strings, by value, each ended by a null entry.
extern const char* const SpecTypes[];
extern const char* const SpecOpts[];
extern const char* const SpecFmts[];
extern const char* const SpecOpens[];

class SpecElem {
 public:
  // Kinds of fields and groups of options.
  bool IsWords() const { return type == SDT_WORD || type == SDT_WLIST || type == SDT_SELECT; }
  bool IsList() const { return type == SDT_WLIST || type == SDT_LLIST; }
  bool IsText() const { return type == SDT_TEXT || type == SDT_BULK; }
  bool IsRequired() const { return opt == SDO_REQUIRED || opt == SDO_KEY || opt == SDO_EMPTY; }
  bool IsReadOnly() const { return opt == SDO_ONCE || opt == SDO_ALWAYS || opt == SDO_KEY; }
  bool IsImplicit() const { return opt == SDO_OPTIONAL || opt == SDO_KEY || opt == SDO_EMPTY; }
  bool IsPrintedWhenAbsent() const { return opt == SDO_DEFAULT || opt == SDO_EMPTY; }

  // Decodes one entry of the working copy at s (writing NULs into it) and
  // moves s past the entry's ";;".
  void Decode(StrRef* s, Error* e);
  // Appends the canonical entry of this field at position pos.
  void Encode(StrBuf* out, int pos) const;

  void SetType(const char* spelling, Error* e);
  void SetOpt(const char* spelling, Error* e);
  void SetOpen(const char* spelling, Error* e);
  void SetFmt(const char* spelling, Error* e);
  const char* FmtType() const { return SpecTypes[type]; }
  const char* FmtOpt() const { return SpecOpts[opt]; }
  const char* FmtFmt() const { return SpecFmts[fmt]; }
  const char* FmtOpen() const { return SpecOpens[open]; }

  // 1 when the value is allowed (a select value is replaced by its own
  // spelling of the allowed value).
  int CheckValue(StrBuf& value);
  // The preset for name (null: the default one).
  StrPtr GetPreset(const char* name = nullptr);
  // 0 when the two fields are the same for a definition.
  int Compare(const SpecElem& other) const;

  const StrPtr& GetPresets() const { return presets; }
  void SetPresets(const char* p) { presets.Set(p); }
  SpecFmt GetFmt() const { return fmt; }
  int GetSeq() const { return seq; }
  void SetSeq(int s) { seq = s; }

  SpecType type = SDT_WORD;
  StrBuf tag;
  StrBuf fixed;
  StrBuf presets;
  StrBuf values;
  int code = 0;
  StrBuf subCode;
  // Widths of a signed 8-bit and 16-bit number: decoded values are clamped
  // to them rather than wrapped negative.
  int nWords = 1;
  int maxLength = 0;
  SpecOpt opt = SDO_OPTIONAL;
  SpecOpen open = SDO_NOTOPEN;
  int maxWords = 0;
  SpecFmt fmt = SDF_NORMAL;
  int seq = 0;
  int index = 0;
  StrBuf preset;
};

class SpecData;

class Spec {
 public:
  Spec();
  // Decodes the definition; comment is kept by reference and must outlive
  // the Spec. Failures are reported in e.
  Spec(const char* encoded, const char* comment, Error* e);
  Spec(const Spec&) = delete;
  Spec& operator=(const Spec&) = delete;
  ~Spec();

  void Decode(StrPtr* encoded, Error* e);
  void Encode(StrBuf* out);

  SpecElem* Add(const StrPtr& tag);
  SpecElem* Add(const SpecElem* model, int position, Error* e);
  int Count() const;
  SpecElem* Get(int position) const;
  // By tag, ignoring ASCII case.
  SpecElem* Find(const StrPtr& tag, Error* e = nullptr);
  // By code, or by fixed name when one is given.
  SpecElem* Find(int code, Error* e = nullptr, const StrPtr* fixedName = nullptr);

  // Appends "tag:code;" per field and a final ";".
  void EncodeFieldMapToString(StrBuf* out, Error* e);
  void ExtractFieldMapToDict(StrDict* dict, Error* e, int skipZeroCodes = 0);
  void Dump(const char* label);

  const StrPtr& GetComment() const { return comment; }
  void SetComment(const StrPtr& c) { comment.Set(c); }

  // Form text into data; validate checks select values and required fields.
  void Parse(const char* text, SpecData* data, Error* e, int validate);
  void Parse(const char* text, SpecData* data, Error* e) { Parse(text, data, e, 1); }
  void ParseNoValid(const char* text, SpecData* data, Error* e) { Parse(text, data, e, 0); }
  void Format(SpecData* data, StrBuf* out);
  void Format(SpecData* data, StrDict* out);

 private:
  StrRef comment;
  VarArray* elems;
  StrBuf decoderBuffer;
};

// --- form text -------------------------------------------------------------

enum class SpecCharClass { cSPACE, cNL, cCOLON, cPOUND, cQUOTE, cMISC, cEOS };

class SpecChar {
 public:
  void Set(const char* text);
  void Advance();
  const char* CharName() const;

  const char* p = nullptr;
  SpecCharClass cc = SpecCharClass::cEOS;
  int line = 1;

 private:
  void Classify();
};

enum SpecParseReturn { SR_EOS, SR_TAG, SR_VALUE, SR_COMMENT, SR_COMMENT_NL, SR_DONEV };

enum SpecParseState { sS, sT, stU, stV, stX, stY, sQ, sR, sbU, sbV, sbX, sbY };

class SpecParse {
 public:
  explicit SpecParse(const char* text);
  // The next token; text mode for text and bulk fields.
  SpecParseReturn GetToken(int textMode, StrBuf* value, Error* e);
  // Adds the line number of the cursor to e.
  void ErrorLine(Error* e);

  SpecChar c;
  SpecParseState state = sS;
  int savedBlankLines = 0;
  int addNewLine = 0;
};

// A buffer and its words (at most SpecWordsMax, then a null).
class SpecWords : public StrBuf {
 public:
  static constexpr int SpecWordsMax = 10;
  // Splits this buffer's text in place; returns the number of words.
  int Split();
  // Appends the first count words of wv, quoted where needed.
  void Join(int count);

  const char* wv[SpecWordsMax + 1] = {};
};

// Where a form's values live. A subclass implements either the line
// operations (whole values) or the writable-words ones (word vectors).
class SpecData {
 public:
  virtual ~SpecData();
  virtual StrPtr* GetLine(SpecElem* sd, int x, const char** cmt);
  virtual void SetLine(SpecElem* sd, int x, const StrPtr* val, Error* e);
  virtual void SetComment(SpecElem* sd, int x, const StrPtr* val, int nl, Error* e);
  virtual int Get(SpecElem* sd, int x, const char** wv, const char** cmt);
  virtual void Set(SpecElem* sd, int x, const char** wv, Error* e);
  virtual void Comment(SpecElem* sd, int x, const char** wv, int nl, Error* e);
  virtual int Get(SpecElem* sd, int x, char** wv, char** cmt);
  virtual void Set(SpecElem* sd, int x, char** wv, Error* e);
  virtual void Comment(SpecElem* sd, int x, char** wv, int nl, Error* e);

 protected:
  SpecWords tVal;
  StrBuf joined;
};

// Values in a dictionary: the tag (list lines: tag and line number), and
// comments under the tag and "Comment".
class SpecDataTable : public SpecData {
 public:
  // A null dictionary: one of its own, freed with it.
  explicit SpecDataTable(StrDict* dict = nullptr);
  SpecDataTable(const SpecDataTable&) = delete;
  SpecDataTable& operator=(const SpecDataTable&) = delete;
  ~SpecDataTable() override;
  StrPtr* GetLine(SpecElem* sd, int x, const char** cmt) override;
  void SetLine(SpecElem* sd, int x, const StrPtr* val, Error* e) override;
  void SetComment(SpecElem* sd, int x, const StrPtr* val, int nl, Error* e) override;
  StrDict* Dict() { return table; }

 private:
  int privateTable = 0;
  StrDict* table;
  StrBuf empty;
};
