/*
 * Turns a form definition string into a list of SpecElem objects and writes that list back in one
 * canonical spelling. Spec::Decode works on a private copy of the text: it adds an element, lets
 * that element cut its own entry out of the copy, and repeats on what is left until the text ends
 * or an error is set. Encoding walks the list in order and passes each element its position,
 * because a field's code defaults to its position. The Spec owns its elements, and the lookups,
 * field maps and dump read them through Get.
 */
#include "clientlib/support/spec.h"

#include <cstring>

#include "clientlib/msgs/msgdb.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/vararray.h"

// The order of the spellings must match the enums: SetType and its siblings cast the index found
// here to the enum, and FmtType and its siblings index by the enum value. Lookup stops at the null
// entry.
const char* const SpecTypes[] = {"word", "wlist", "select", "line", "llist", "date", "text", "bulk", nullptr};
const char* const SpecOpts[] = {"optional", "default", "required", "once", "always", "key", "empty", nullptr};
const char* const SpecFmts[] = {"normal", "L", "R", "I", "C", nullptr};
const char* const SpecOpens[] = {"none", "isolate", "propagate", nullptr};

namespace {

// The position of spelling in table, or -1.
int Lookup(const char* const* table, const char* spelling) {
  // The match is case-sensitive, so "Word" is not found where "word" is.
  for (int i = 0; table[i]; ++i)
    if (strcmp(table[i], spelling) == 0) return i;
  return -1;
}

// A leading decimal integer (non-digits give 0), clamped to [0, limit].
int ReadClamped(const char* text, int limit) {
  // The early return keeps v at or below limit before each multiplication, so a long run of digits
  // can't overflow. With limit 127, "200" goes 2, 20, 200 and returns 127. "12ab" gives 12 and
  // "-5" gives 0.
  long long v = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > limit) return limit;
  }
  return static_cast<int>(v);
}

}  // namespace

// SpecElem

void SpecElem::SetType(const char* spelling, Error* e) {
  int v = Lookup(SpecTypes, spelling);
  if (v < 0) {
    // The type keeps its earlier value on failure. The message names the tag, so Decode has to set
    // the tag before it reads options.
    e->Set(MsgDb::FieldTypeBad) << spelling << tag;
    return;
  }
  type = static_cast<SpecType>(v);
}

void SpecElem::SetOpt(const char* spelling, Error* e) {
  int v = Lookup(SpecOpts, spelling);
  if (v < 0) {
    e->Set(MsgDb::FieldOptBad) << spelling << tag;
    return;
  }
  opt = static_cast<SpecOpt>(v);
}

void SpecElem::SetOpen(const char* spelling, Error* e) {
  int v = Lookup(SpecOpens, spelling);
  if (v < 0) {
    e->Set(MsgDb::FieldOptBad) << spelling << tag;
    return;
  }
  open = static_cast<SpecOpen>(v);
}

void SpecElem::SetFmt(const char* spelling, Error* e) {
  int v = Lookup(SpecFmts, spelling);
  if (v < 0) {
    // Decode passes a null e, so an unknown format there is ignored and fmt stays as it was.
    if (e) e->Set(MsgDb::FieldTypeBad) << spelling << tag;
    return;
  }
  fmt = static_cast<SpecFmt>(v);
}

// Works in place: each ';' and ':' that ends a piece is overwritten with NUL, so the pieces can be
// used as C strings. The text must therefore be writable and end in a NUL, since the last piece
// may have no ';'.
void SpecElem::Decode(StrRef* s, Error* e) {
  char* p = s->Text();
  char* end = p + s->Length();
  char* semi = static_cast<char*>(memchr(p, ';', static_cast<size_t>(end - p)));
  if (semi) *semi = 0;
  tag.Set(p);
  p = semi ? semi + 1 : end;
  // The flags are only collected in the loop, because "opt" may come before or after them in the
  // entry.
  bool required = false, readOnly = false, empty = false;
  while (p < end) {
    char* next = static_cast<char*>(memchr(p, ';', static_cast<size_t>(end - p)));
    char* optionEnd = next ? next : end;
    if (next) *next = 0;
    char* key = p;
    p = next ? next + 1 : end;
    if (!*key) break;  // ";;" ends the entry
    // The search stops at this option's end, and only the first ':' splits, so a value may itself
    // contain colons.
    char* colon = static_cast<char*>(memchr(key, ':', static_cast<size_t>(optionEnd - key)));
    const char* value = "";
    if (colon) {
      *colon = 0;
      value = colon + 1;
    }
    // A key that matches no branch is skipped without an error. A bad type, opt or open sets e,
    // but the rest of the entry is still read.
    if (!strcmp(key, "code"))
      code = ReadClamped(value, 0x7FFFFFFF);
    else if (!strcmp(key, "type"))
      SetType(value, e);
    else if (!strcmp(key, "opt"))
      SetOpt(value, e);
    else if (!strcmp(key, "fmt"))
      SetFmt(value, nullptr);
    else if (!strcmp(key, "open"))
      SetOpen(value, e);
    else if (!strcmp(key, "words"))
      nWords = ReadClamped(value, 127);
    else if (!strcmp(key, "maxwords"))
      maxWords = ReadClamped(value, 127);
    else if (!strcmp(key, "rq"))
      required = true;
    else if (!strcmp(key, "ro"))
      readOnly = true;
    else if (!strcmp(key, "z"))
      empty = true;
    else if (!strcmp(key, "seq"))
      seq = ReadClamped(value, 0x7FFFFFFF);
    else if (!strcmp(key, "len"))
      maxLength = ReadClamped(value, 32767);
    else if (!strcmp(key, "pre"))
      presets.Set(value);
    else if (!strcmp(key, "val"))
      values.Set(value);
    else if (!strcmp(key, "fixed"))
      fixed.Set(value);
  }
  // "z" overrides any option. Otherwise the flags refine only an optional field, except that "ro"
  // also turns required into key. So "rq;ro" gives key, while "opt:once;rq" stays once.
  if (empty)
    opt = SDO_EMPTY;
  else if (opt == SDO_OPTIONAL && required && readOnly)
    opt = SDO_KEY;
  else if (opt == SDO_OPTIONAL && required)
    opt = SDO_REQUIRED;
  else if (opt == SDO_OPTIONAL && readOnly)
    opt = SDO_ALWAYS;
  else if (opt == SDO_REQUIRED && readOnly)
    opt = SDO_KEY;
  // Hands the rest of the text back to the caller. At least one character is consumed whenever s
  // was not empty, which is what ends the loop in Spec::Decode.
  s->Set(p, static_cast<int>(end - p));
}

void SpecElem::Encode(StrBuf* out, int pos) const {
  out->Append(&tag);
  // Decoding gives a field its position as code, so a code equal to pos can be left out:
  // "B;code:1" in second place becomes just "B".
  if (code != pos) *out << ";code:" << code;
  if (type != SDT_WORD) *out << ";type:" << FmtType();
  // Optional, key and empty are left out because the flags below are enough for Decode to restore
  // them. Required is written both as "opt:required" and as "rq".
  if (!IsImplicit()) *out << ";opt:" << FmtOpt();
  if (fmt != SDF_NORMAL) *out << ";fmt:" << FmtFmt();
  if (open != SDO_NOTOPEN) *out << ";open:" << FmtOpen();
  if (IsWords()) {
    if (nWords != 1) *out << ";words:" << nWords;
    if (maxWords != 0) *out << ";maxwords:" << maxWords;
  }
  if (IsRequired()) out->Append(";rq");
  if (IsReadOnly()) out->Append(";ro");
  if (opt == SDO_EMPTY) out->Append(";z");
  if (seq) *out << ";seq:" << seq;
  if (maxLength) *out << ";len:" << maxLength;
  if (presets.Length()) *out << ";pre:" << presets;
  if (values.Length()) *out << ";val:" << values;
  if (fixed.Length()) *out << ";fixed:" << fixed;
  out->Append(";;");
}

// Fields that are not selects, or that have no list of values, accept everything.
int SpecElem::CheckValue(StrBuf& value) {
  if (type != SDT_SELECT || !values.Length()) return 1;
  const char* p = values.Text();
  for (;;) {
    const char* slash = strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    // Comparing lengths first stops a mere prefix from matching. On a match the caller's text
    // takes the listed spelling, so "Closed" becomes "closed".
    if (n == static_cast<size_t>(value.Length()) && StrPtr::CCompareN(p, value.Text(), static_cast<int>(n)) == 0) {
      value.Set(p, static_cast<int>(n));
      return 1;
    }
    if (!slash) return 0;
    p = slash + 1;
  }
}

// For a select, presets is a comma-separated list in which "name/value" belongs to a name and an
// entry without '/' is the default. Other fields use the whole text as their default and have no
// named presets. An unknown name on a select gives empty text.
StrPtr SpecElem::GetPreset(const char* name) {
  if (type != SDT_SELECT) return name ? StrRef::null : StrRef(presets);
  const size_t nameLength = name ? strlen(name) : 0;
  const char* p = presets.Text();
  preset.Clear();
  for (;;) {
    const char* comma = strchr(p, ',');
    const char* slash = strchr(p, '/');
    // True when the current entry has no '/' of its own. In "n/late,z/q,early" the first two
    // entries fail this test and "early" is returned.
    if (nameLength == 0 && (!slash || (comma && comma < slash))) {
      preset.Set(p, comma ? static_cast<int>(comma - p) : static_cast<int>(strlen(p)));
      return preset;
    }
    if (nameLength && slash == p + nameLength && strncmp(p, name, nameLength) == 0) {
      // A name that contains a comma could match across two entries, as "a,x" does in "a,x/b", so
      // the scan moves on to the next entry instead.
      if (comma && slash > comma) {
        p = comma + 1;
        continue;
      }
      const char* valueEnd = comma ? comma : slash + strlen(slash);
      preset.Set(slash + 1, static_cast<int>(valueEnd - slash - 1));
      return preset;
    }
    if (!comma) return preset;
    p = comma + 1;
  }
}

// A nonzero code identifies the field by tag and code, a zero code by its fixed name. Length,
// presets, format, sequence and maxWords are not compared. The result says only same or different,
// not an order.
int SpecElem::Compare(const SpecElem& other) const {
  if (code) {
    if (tag != other.tag || code != other.code) return 1;
  } else if (fixed != other.fixed) {
    return 1;
  }
  if (type != other.type || opt != other.opt || nWords != other.nWords || values != other.values ||
      open != other.open)
    return 1;
  return 0;
}

// Spec

Spec::Spec() : comment(""), elems(new VarArray) {}

Spec::Spec(const char* encoded, const char* header, Error* e) : comment(header ? header : ""), elems(new VarArray) {
  StrRef text(encoded ? encoded : "");
  Decode(&text, e);
}

Spec::~Spec() {
  // The elements come from new in both Add methods. The cast gives delete the real type, so their
  // string members are destroyed too.
  for (int i = 0; i < elems->Count(); ++i) delete static_cast<SpecElem*>(elems->Get(i));
  delete elems;
}

void Spec::Decode(StrPtr* encoded, Error* e) {
  if (e->Test()) return;
  // The copy keeps the caller's text intact while the elements write NULs. It is skipped when the
  // argument already is this buffer.
  if (encoded->Text() != decoderBuffer.Text()) decoderBuffer.Set(encoded);
  StrRef s(decoderBuffer.Text(), decoderBuffer.Length());
  while (s.Length() > 0) {
    // The tag is a placeholder that the element's Decode replaces. Fields are added after those
    // already present; nothing is cleared first.
    SpecElem* el = Add(StrRef("tag"));
    el->Decode(&s, e);
    // The element that failed stays in the list, so Count includes it.
    if (e->Test()) return;
  }
}

void Spec::Encode(StrBuf* out) {
  out->Clear();
  for (int i = 0; i < Count(); ++i) Get(i)->Encode(out, i);
}

SpecElem* Spec::Add(const StrPtr& tag) {
  SpecElem* el = new SpecElem;
  // Count is read before Put, so it equals the position the new element will take.
  el->index = el->code = Count();
  el->tag.Set(tag);
  elems->Put(el);
  return el;
}

SpecElem* Spec::Add(const SpecElem* model, int position, Error*) {
  SpecElem* el = new SpecElem;
  // The index records the order of creation, not the place in the list, and is not taken from the
  // model.
  el->index = Count();
  el->type = model->type;
  el->tag.Set(model->tag);
  el->fixed.Set(model->fixed);
  el->presets.Set(model->presets);
  el->values.Set(model->values);
  el->code = model->code;
  el->subCode.Set(model->subCode);
  el->opt = model->opt;
  el->nWords = model->nWords;
  el->maxLength = model->maxLength;
  el->fmt = model->fmt;
  el->seq = model->seq;
  el->open = model->open;
  el->maxWords = model->maxWords;
  elems->Put(el);
  // A negative position, or one at or past the end, leaves the element last. Neighbour swaps keep
  // the others in order: with three elements and position 0, it swaps 2 with 1, then 1 with 0.
  if (position >= 0 && position < Count() - 1) {
    // Move it down to its place.
    for (int i = Count() - 1; i > position; --i) elems->Exchange(i, i - 1);
  }
  return el;
}

int Spec::Count() const { return elems->Count(); }

SpecElem* Spec::Get(int position) const {
  return position >= 0 && position < Count() ? static_cast<SpecElem*>(elems->Get(position)) : nullptr;
}

SpecElem* Spec::Find(const StrPtr& tag, Error* e) {
  for (int i = 0; i < Count(); ++i)
    if (StrPtr::CCompare(Get(i)->tag.Text(), tag.Text()) == 0) return Get(i);
  if (e) e->Set(MsgDb::FieldUnknown) << tag;
  return nullptr;
}

SpecElem* Spec::Find(int code, Error* e, const StrPtr* fixedName) {
  bool byFixed = fixedName && fixedName->Length();
  for (int i = 0; i < Count(); ++i) {
    SpecElem* el = Get(i);
    // With a fixed name and code 0, the code is ignored; otherwise the first field whose code is 0
    // would win over the name. With a nonzero code, the first element matching either one is
    // returned.
    if (!(byFixed && code == 0) && el->code == code) return el;
    if (byFixed && el->fixed == *fixedName) return el;
  }
  if (e) e->Set(MsgDb::FieldBadIndex);
  return nullptr;
}

void Spec::EncodeFieldMapToString(StrBuf* out, Error*) {
  for (int i = 0; i < Count(); ++i) *out << Get(i)->tag << ":" << Get(i)->code << ";";
  // The closing ';' is written only when there are fields. The method appends and does not clear
  // out.
  if (Count()) out->Append(";");
}

void Spec::ExtractFieldMapToDict(StrDict* dict, Error*, int skipZeroCodes) {
  for (int i = 0; i < Count(); ++i) {
    SpecElem* el = Get(i);
    if (skipZeroCodes && el->code == 0) continue;
    dict->SetVar(el->tag, el->code);
  }
}

void Spec::Dump(const char* label) {
  if (q7debug.GetLevel(DT_SPEC) < 5) return;
  q7debug.printf("Spec::Dump %s\n", label);
  if (!Count()) {
    q7debug.printf("Spec::Dump .... No elems\n");
    return;
  }
  for (int i = 0; i < Count(); ++i) {
    SpecElem* el = Get(i);
    q7debug.printf("Spec::Dump .... elem  %d code=%d tag=%s fixed=%s\n", i, el->code, el->tag.Text(), el->fixed.Text());
  }
}
