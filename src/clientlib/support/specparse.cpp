// Form text: the tokenizer, the SpecData accessors, parsing and formatting.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clientlib/msgs/msgdb.h"
#include "clientlib/msgs/msgdm2.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/spec.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/strops.h"

namespace {

// The values index actNames, and trans names them for each state and character class, so the two
// lists must keep the same order.
enum SpecParseActions { a0, aA, aB, aC, aD, aE, aG, aN, aR, aQ, aS, aT, aV, aW, aX };

// Indexed by the numeric value of SpecCharClass, just like the columns of trans; stateNames below
// follows the rows of trans in the same way.
const char* const charNames[] = {"sp", "nl", ":", "#", "\"", "*", "EOS"};
const char* const stateNames[] = {"START", "TAG",   "tTAGV", "tVAL",  "tLOOK", "tIND",
                                  "QUOTE", "QUOTE2", "bTAGV", "bVAL", "bLOOK", "bIND"};
const char* const actNames[] = {"EOS",  "advance",        "advance blank", "comment",    "done values",
                                "error", "no endquote",    "add newline",   "save start after advance",
                                "save eol", "save start", "return tag",    "return value", "append line",
                                "append line + nl"};

// One cell of the table. GetToken stores the state before it runs the action, so an action that
// returns leaves the parser ready to resume there on the next call.
struct transition {
  SpecParseState state;
  SpecParseActions act;
};

// Next state and action by state and character class:
//                  sp           nl           :            #            "            *            EOS
const transition trans[12][7] = {
    /* START  */ {{sS, aA}, {sS, aA}, {sS, aE}, {sS, aC}, {sT, aS}, {sT, aS}, {sS, a0}},
    /* TAG    */ {{sS, aE}, {sS, aE}, {stU, aT}, {sS, aE}, {sT, aA}, {sT, aA}, {sS, aE}},
    /* tTAGV  */ {{stU, aA}, {stX, aA}, {stV, aS}, {stU, aC}, {sQ, aS}, {stV, aS}, {sS, aE}},
    /* tVAL   */ {{stV, aB}, {stX, aV}, {stV, aA}, {stX, aV}, {sQ, aA}, {stV, aA}, {stX, aV}},
    /* tLOOK  */ {{stY, aR}, {stX, aN}, {sS, aE}, {stX, aC}, {sS, aD}, {sS, aD}, {sS, aD}},
    /* tIND   */ {{stY, aR}, {stX, aN}, {stV, aA}, {stX, aC}, {sQ, aA}, {stV, aA}, {sS, aE}},
    /* QUOTE  */ {{sQ, aA}, {sR, aQ}, {sQ, aA}, {sQ, aA}, {stV, aA}, {sQ, aA}, {sR, aQ}},
    /* QUOTE2 */ {{sR, aA}, {sR, aA}, {sR, aA}, {sR, aA}, {stV, aA}, {sR, aA}, {sQ, aG}},
    /* bTAGV  */ {{sbU, aA}, {sbX, aA}, {sbV, aS}, {sbV, aS}, {sbV, aS}, {sbV, aS}, {sS, aE}},
    /* bVAL   */ {{sbV, aA}, {sbX, aW}, {sbV, aA}, {sbV, aA}, {sbV, aA}, {sbV, aA}, {sbX, aX}},
    /* bLOOK  */ {{sbY, aR}, {sbX, aN}, {sS, aE}, {sbX, aC}, {sS, aD}, {sS, aD}, {sS, aD}},
    /* bIND   */ {{sbY, aA}, {sbX, aN}, {sbV, aA}, {sbV, aA}, {sbV, aA}, {sbV, aA}, {sS, aE}},
};

// Wider than the blanks of SpecChar::Classify: vertical tab and form feed separate words here,
// while the tokenizer takes them as ordinary characters.
bool IsSpaceChar(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// SpecChar

void SpecChar::Set(const char* text) {
  p = text;
  line = 1;
  Classify();
}

void SpecChar::Classify() {
  switch (*p) {
    case ' ':
    case '\t':
    case '\r':
      cc = SpecCharClass::cSPACE;
      break;
    case '\n':
      cc = SpecCharClass::cNL;
      break;
    case ':':
      cc = SpecCharClass::cCOLON;
      break;
    case '#':
      cc = SpecCharClass::cPOUND;
      break;
    case '"':
      cc = SpecCharClass::cQUOTE;
      break;
    case '\0':
      cc = SpecCharClass::cEOS;
      break;
    default:
      cc = SpecCharClass::cMISC;
  }
}

// Stays put at the terminating NUL, so loops that keep advancing cannot run past the text. The
// line count rises only once a newline is passed, so the newline still belongs to the line it
// ends.
void SpecChar::Advance() {
  if (cc == SpecCharClass::cEOS) return;
  if (*p == '\n') ++line;
  ++p;
  Classify();
}

const char* SpecChar::CharName() const { return charNames[static_cast<int>(cc)]; }

// SpecParse

SpecParse::SpecParse(const char* text) { c.Set(text ? text : ""); }

// Reports the line where reading stopped. For a text field that can lie below the value, because
// its end is only seen at the next line that starts in column one.
void SpecParse::ErrorLine(Error* e) { e->Set(MsgDb::LineNo) << c.line; }

// Runs the state table from the current character until an action returns. Outside text mode a
// token is one tag, one value line or one "##" comment; in text mode the whole indented block is
// gathered into a single value. The state outlives the call: a tag leaves it in stU, and the
// following call picks the text or the line states by textMode.
SpecParseReturn SpecParse::GetToken(int textMode, StrBuf* value, Error* e) {
  const char* start = c.p;
  const char* end = c.p;
  const char* eol = nullptr;
  addNewLine = 0;
  if (textMode) {
    value->Clear();
    savedBlankLines = 0;
  }
  const bool debug = q7debug.GetLevel(DT_SPEC) >= 5;
  for (;;) {
    // Still on the tag's own line. Counting here makes a "##" comment directly after the tag come
    // back as SR_COMMENT_NL, one that has its own position rather than one that trails a value.
    if (state == stU) {
      ++addNewLine;
      if (textMode) state = sbU;
    }
    const transition& t = trans[state][static_cast<int>(c.cc)];
    if (debug) q7debug.printf("x[%s][%s] -> %s\n", stateNames[state], c.CharName(), actNames[t.act]);
    state = t.state;
    switch (t.act) {
      case a0:
        return SR_EOS;
      case aA:
        c.Advance();
        end = c.p;
        break;
      // Moves on without moving end, so blanks count only if more text follows: "a b  " yields "a
      // b".
      case aB:
        c.Advance();
        break;
      case aC: {
        c.Advance();
        // Only a comment that opens with "##" is handed to the caller; one with a single "#" is
        // skipped and scanning goes on.
        bool kept = c.cc == SpecCharClass::cPOUND;
        while (c.cc != SpecCharClass::cNL && c.cc != SpecCharClass::cEOS) c.Advance();
        if (kept) {
          value->Set(start, static_cast<int>(c.p - start));
          return addNewLine ? SR_COMMENT_NL : SR_COMMENT;
        }
        break;
      }
      // A character in column one ends the field and is not consumed, so it starts the next tag.
      // In text mode the gathered block is returned now.
      case aD:
        return textMode ? SR_VALUE : SR_DONEV;
      case aE:
        value->Set(start, static_cast<int>(end - start));
        e->Set(MsgDb::Syntax) << *value;
        return SR_EOS;
      case aG:
        // An open quote is only noticed at the end of the text. Quoting up to the first line break
        // saved by aQ keeps the message to one line instead of the rest of the form.
        value->Set(start, static_cast<int>((eol ? eol : c.p) - start));
        e->Set(MsgDb::NoEndQuote) << *value;
        return SR_EOS;
      case aN:
        c.Advance();
        ++addNewLine;
        if (textMode) ++savedBlankLines;
        break;
      // Restarts the token after a blank. The line states do this for every leading blank, the
      // text states only for the first, so deeper indentation inside a text block survives: two
      // tabs before "x" leave one.
      case aR:
        c.Advance();
        start = end = c.p;
        break;
      case aQ:
        eol = c.p;
        break;
      case aS:
        start = c.p;
        c.Advance();
        end = c.p;
        break;
      case aT:
        value->Set(start, static_cast<int>(end - start));
        c.Advance();
        return SR_TAG;
      case aV:
        value->Set(start, static_cast<int>(end - start));
        return SR_VALUE;
      case aW:
      case aX:
        // aW takes the newline in as part of the line, while aX has reached the end of the text
        // and adds one, so a block's last line ends in a newline either way.
        if (t.act == aW) c.Advance();
        // Blank lines are held back until another text line follows. Those between two lines are
        // kept, and those at the end of the block are dropped.
        for (; savedBlankLines > 0; --savedBlankLines) value->Append("\n", 1);
        value->Append(start, static_cast<int>(c.p - start));
        if (t.act == aX) value->Append("\n", 1);
        break;
    }
  }
}

// SpecWords

int SpecWords::Split() {
  char* p = Text();
  int n = 0;
  while (n < SpecWordsMax) {
    while (*p && IsSpaceChar(*p)) ++p;
    if (!*p) break;
    if (*p == '"') {
      wv[n++] = ++p;
      char* close = strchr(p, '"');
      if (!close) break;
      *close = 0;
      p = close + 1;
      continue;
    }
    wv[n++] = p;
    while (*p && !IsSpaceChar(*p)) ++p;
    if (!*p) break;
    *p++ = 0;
  }
  wv[n] = nullptr;
  return n;
}

// Appends nothing if one of the words is null. Quotes keep the line readable by Split and the
// tokenizer: an empty word would vanish, a space would split it and "#" would start a comment. The
// words "a b" and c become "a b" c.
void SpecWords::Join(int count) {
  for (int i = 0; i < count; ++i)
    if (!wv[i]) return;
  for (int i = 0; i < count; ++i) {
    if (i) Append(" ", 1);
    const char* w = wv[i];
    bool quote = !*w || strchr(w, ' ') || strchr(w, '#');
    if (quote) Append("\"", 1);
    Append(w);
    if (quote) Append("\"", 1);
  }
}

// SpecData

SpecData::~SpecData() = default;

// GetLine keeps its words as const pointers and so calls this form; the cast changes only the
// type, and the char** form does the work.
int SpecData::Get(SpecElem* sd, int x, const char** wv, const char** cmt) {
  return Get(sd, x, const_cast<char**>(wv), const_cast<char**>(cmt));
}

void SpecData::Set(SpecElem* sd, int x, const char** wv, Error* e) { Set(sd, x, const_cast<char**>(wv), e); }

void SpecData::Comment(SpecElem* sd, int x, const char** wv, int nl, Error* e) {
  Comment(sd, x, const_cast<char**>(wv), nl, e);
}

int SpecData::Get(SpecElem*, int, char**, char**) {
  // A subclass that keeps whole lines must override GetLine; reaching here
  // is a programming error that would otherwise produce a wrong form.
  fputs("Internal error: SpecData::Get called!\n", stderr);
  abort();
}

void SpecData::Set(SpecElem*, int, char**, Error* e) {
  static const ErrorId setCalled = {ErrorId::Pack(E_FATAL, 0, 0, 0, 0), "SpecData::Set called!"};
  e->Set(setCalled);
}

// Comments are dropped without an error unless a subclass keeps them.
void SpecData::Comment(SpecElem*, int, char**, int, Error*) {}

StrPtr* SpecData::GetLine(SpecElem* sd, int x, const char** cmt) {
  *cmt = nullptr;
  // Clears what an earlier call left, so a word that Get does not fill reads as null in the count
  // below.
  for (const char*& w : tVal.wv) w = nullptr;
  if (!Get(sd, x, tVal.wv, cmt)) return nullptr;
  joined.Clear();
  if (sd->IsWords()) {
    // With nWords 2 and maxWords 3, three words are joined if the third is set, otherwise two. A
    // maxWords of zero means exactly nWords.
    int count = sd->maxWords && tVal.wv[sd->maxWords - 1] ? sd->maxWords : sd->nWords;
    if (count > SpecWords::SpecWordsMax) count = SpecWords::SpecWordsMax;
    SpecWords words;
    for (int i = 0; i <= SpecWords::SpecWordsMax; ++i) words.wv[i] = tVal.wv[i];
    words.Join(count);
    joined.Set(words);
  } else if (tVal.wv[0]) {
    joined.Set(tVal.wv[0]);
  }
  // The result is the member buffer, which the next GetLine on this object overwrites.
  return &joined;
}

void SpecData::SetLine(SpecElem* sd, int x, const StrPtr* val, Error* e) {
  if (!sd->IsWords()) {
    const char* one[2] = {val->Text(), nullptr};
    Set(sd, x, one, e);
    return;
  }
  // Split writes NULs into its text, so it works on a copy and leaves the caller's value whole.
  tVal.Set(val);
  int n = tVal.Split();
  int most = sd->maxWords ? sd->maxWords : sd->nWords;
  // With nWords 2 and maxWords 0 only two words pass; with maxWords 3, two or three do.
  if (n < sd->nWords || n > most) {
    e->Set(MsgDb::FieldWords) << sd->tag;
    return;
  }
  Set(sd, x, tVal.wv, e);
}

void SpecData::SetComment(SpecElem* sd, int x, const StrPtr* val, int nl, Error* e) {
  const char* one[2] = {val->Text(), nullptr};
  Comment(sd, x, one, nl, e);
}

// SpecDataTable

namespace {

// The value variable of line x of a field, and its comment variable.
void ValueName(SpecElem* sd, int x, StrBuf& name) {
  name.Set(sd->tag);
  if (sd->IsList()) name << x;
}

void CommentName(SpecElem* sd, int x, StrBuf& name) {
  name.Set(sd->tag);
  name.Append("Comment");
  if (sd->IsList()) name << x;
}

}  // namespace

// Without a dictionary from the caller the object makes its own, and privateTable records that the
// destructor must delete it. A dictionary passed in stays the caller's and must outlive this
// object.
SpecDataTable::SpecDataTable(StrDict* dict) : table(dict) {
  if (!table) {
    table = new StrBufTree;
    privateTable = 1;
  }
}

SpecDataTable::~SpecDataTable() {
  if (privateTable) delete table;
}

StrPtr* SpecDataTable::GetLine(SpecElem* sd, int x, const char** cmt) {
  *cmt = nullptr;
  StrBuf name;
  ValueName(sd, x, name);
  StrPtr* value = table->GetVar(name);
  // Null also marks the end of a list, so list positions must run from 0 without a gap.
  if (!value) return nullptr;
  CommentName(sd, x, name);
  if (StrPtr* comment = table->GetVar(name); comment && comment->Length()) {
    const char* text = comment->Text();
    while (*text == '#') ++text;
    *cmt = text;
  }
  return value;
}

void SpecDataTable::SetLine(SpecElem* sd, int x, const StrPtr* val, Error*) {
  StrBuf name;
  ValueName(sd, x, name);
  table->ReplaceVar(name, *val);
}

// A list comment uses up position x, matching the n++ in Parse. With nl it is stored at x;
// otherwise it belongs to the value before it, at x - 1. For a View of "a ## hi" and then "b":
// View0 is a, ViewComment0 is "## hi", View1 is empty and View2 is b. The empty value keeps the
// walk through the list going.
void SpecDataTable::SetComment(SpecElem* sd, int x, const StrPtr* val, int nl, Error*) {
  StrBuf name;
  if (!sd->IsList()) {
    CommentName(sd, x, name);
    table->ReplaceVar(name, *val);
    return;
  }
  CommentName(sd, nl ? x : x - 1, name);
  table->ReplaceVar(name, *val);
  ValueName(sd, x, name);
  table->ReplaceVar(name, empty);
}

// Parsing and formatting

void Spec::Parse(const char* text, SpecData* data, Error* e, int validate) {
  // Counts are found by the element's index, not its place in the spec, so the vector grows when
  // an index exceeds the number of elements.
  std::vector<int> counts(static_cast<size_t>(Count()) + 1, 0);
  for (int i = 0; i < Count(); ++i)
    if (static_cast<size_t>(Get(i)->index) >= counts.size()) counts.resize(static_cast<size_t>(Get(i)->index) + 1, 0);
  SpecParse parser(text);
  StrBuf value;
  SpecParseReturn r = SR_EOS;
  for (;;) {
    do r = parser.GetToken(0, &value, e);
    while (r == SR_COMMENT || r == SR_COMMENT_NL);
    if (r != SR_TAG) break;
    SpecElem* el = Find(value, e);
    if (!el) break;
    // The count lives across the whole form. A tag that appears twice continues its list at the
    // next position, and a second value for a single field fails with Field2Many.
    int& n = counts[static_cast<size_t>(el->index)];
    const bool textField = el->IsText();
    bool gotValue = false;
    while (!e->Test()) {
      r = parser.GetToken(textField, &value, e);
      if (r == SR_COMMENT || r == SR_COMMENT_NL) {
        data->SetComment(el, n++, &value, r == SR_COMMENT_NL, e);
        continue;
      }
      if (r != SR_VALUE) break;
      gotValue = true;
      if (n != 0 && !el->IsList()) {
        e->Set(MsgDb::Field2Many) << el->tag;
        break;
      }
      if (validate && !el->CheckValue(value)) {
        e->Set(MsgDb::FieldBadVal) << el->tag << el->values;
        break;
      }
      data->SetLine(el, n++, &value, e);
      if (e->Test() && e->CheckId(MsgDb::FieldUnknown)) {
        // The data has no place for a field of the definition.
        StrBuf field;
        if (StrDict* args = e->GetDict())
          if (StrPtr* f = args->GetVar("field")) field.Set(f);
        Error missing;
        missing.Set(MsgDm2::SpecMissingBuiltin) << field;
        *e = missing;
        e->Snap();
      }
      // One token holds the entire block, so there is nothing more to fetch for this tag.
      if (textField) break;
    }
    // A bare tag is enough for such a list: counting it as one entry lets it pass the test for
    // missing fields below.
    if (!gotValue && n == 0 && el->IsList() && el->opt == SDO_EMPTY) ++n;
    if (e->Test() || r == SR_EOS) break;
  }
  if (e->Test()) {
    parser.ErrorLine(e);
    return;
  }
  if (!validate) return;
  for (int i = 0; i < Count(); ++i) {
    SpecElem* el = Get(i);
    if (el->IsRequired() && counts[static_cast<size_t>(el->index)] == 0) {
      e->Set(MsgDb::FieldMissing) << el->tag;
      return;
    }
  }
}

void Spec::Format(SpecData* data, StrBuf* out) {
  out->Clear();
  out->Append(&comment);
  StrBuf line;
  for (int i = 0; i < Count(); ++i) {
    SpecElem* el = Get(i);
    const char* cmt = nullptr;
    StrPtr* value = data->GetLine(el, 0, &cmt);
    if (!value && !el->IsPrintedWhenAbsent()) continue;
    // A blank line separates the fields, and also the leading comment from the first field.
    if (out->Length()) out->Append("\n", 1);
    *out << el->tag << ":";
    if (el->IsText()) {
      out->Append("\n", 1);
      if (value) StrOps::Indent(*out, *value);
      continue;
    }
    if (!el->IsList()) {
      if (value) *out << "\t" << *value;
      if (cmt) *out << "\t# " << cmt;
      out->Append("\n", 1);
      continue;
    }
    out->Append("\n", 1);
    for (int x = 0; (value = data->GetLine(el, x, &cmt)); ++x) {
      // Skips the empty positions that SpecDataTable::SetComment leaves behind trailing comments.
      if (!value->Length() && !cmt) continue;
      line.Set(value);
      // A first value that spans lines gets a tab after each newline, "a\nb" becoming "a\n\tb";
      // without it "b" would stand in column one and be read as a tag.
      if (x == 0 && strchr(line.Text(), '\n') && !strstr(line.Text(), "\n\t")) {
        StrBuf tabbed;
        StrOps::Replace(tabbed, line, StrRef("\n"), StrRef("\n\t"));
        line.Set(tabbed);
      }
      *out << "\t" << line;
      // The "##" form survives the next Parse, while the "# " form is dropped there as a plain
      // comment.
      if (cmt) {
        if (!line.Length())
          *out << "##" << cmt;
        else if (el->fmt == SDF_COMMENT)
          *out << "\t##" << cmt;
        else
          *out << "\t# " << cmt;
      }
      out->Append("\n", 1);
    }
  }
}

// Stores plain variables instead of text: a single field under its tag, list lines under tag and
// position. Comments are left out, but empty list lines are stored too, so the positions stay
// unbroken.
void Spec::Format(SpecData* data, StrDict* out) {
  for (int i = 0; i < Count(); ++i) {
    SpecElem* el = Get(i);
    const char* cmt = nullptr;
    if (!el->IsList()) {
      if (StrPtr* value = data->GetLine(el, 0, &cmt)) out->SetVar(el->tag, *value);
      continue;
    }
    for (int x = 0; StrPtr* value = data->GetLine(el, x, &cmt); ++x) out->SetVar(StrVarName(el->tag, x), *value);
  }
}
