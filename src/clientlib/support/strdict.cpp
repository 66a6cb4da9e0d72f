/*
 * Stores named string values and moves them between memory, argument lists and text files. The
 * convenience calls of the base dictionary turn names, indexes and numbers into views and pass
 * them to the V* operations, which the storage classes implement over pointer arrays, one shared
 * text buffer or an ordered tree. A dictionary hands out a single iterator, so a second
 * GetIterator call restarts a walk already under way. Array slots past the live length are spares
 * for reuse. Positions, the name index and the cached tree node must be kept in step with
 * insertions and removals.
 */
#include "clientlib/support/strdict.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

// Iterators and names

int StrDictBasicIterator::Get(StrRef& var, StrRef& val) { return dict->VGetVarX(i, var, val); }

StrVarName::StrVarName(const char* name, int x) {
  char digits[24];
  Build(name, StrPtr::Itoa(x, digits + sizeof(digits)));
}

StrVarName::StrVarName(const char* name, int x, int y) {
  char digits[48];
  // y is formatted at the end of the buffer and x in the first half, which leaves room for x and
  // the comma directly in front of y. For x = 12 and y = 7 the suffix becomes "12,7".
  char* yText = StrPtr::Itoa(y, digits + sizeof(digits));
  char* xText = StrPtr::Itoa(x, digits + 24);
  size_t xLength = strlen(xText);
  // "x,y" assembled in front of y's digits.
  char* start = yText - xLength - 1;
  memmove(start, xText, xLength);
  start[xLength] = ',';
  Build(name, start);
}

void StrVarName::Build(const char* name, const char* suffix) {
  size_t nameLength = strlen(name);
  size_t suffixLength = strlen(suffix);
  // The strict comparison reserves a byte for the closing NUL: 63 characters still fit in varName,
  // while 64 go to longName.
  if (nameLength + suffixLength < sizeof(varName)) {
    memcpy(varName, name, nameLength);
    memcpy(varName + nameLength, suffix, suffixLength + 1);
    // The view points into this object's own storage, so the name is usable only while the object
    // lives, and a member-wise copy would still refer to the source.
    Set(varName, static_cast<int>(nameLength + suffixLength));
    return;
  }
  longName.Set(name);
  longName.Append(suffix);
  Set(longName.Text(), longName.Length());
}

// StrDict

StrDict::~StrDict() { delete iterator; }

StrDictIterator* StrDict::GetIterator() {
  if (!iterator) iterator = new StrDictBasicIterator(this);
  iterator->Reset();
  return iterator;
}

// These defaults let an implementation supply just VGetVar and VGetCount. Sets and removals are
// then ignored, and a walk through VGetVarX ends at once.
void StrDict::VSetVar(const StrPtr&, const StrPtr&) {}
void StrDict::VRemoveVar(const StrPtr&) {}
int StrDict::VGetVarX(int, StrRef&, StrRef&) { return 0; }
void StrDict::VSetError(const StrPtr& var, Error* e) { e->Set(MsgSupp::NoParm) << var; }
void StrDict::VClear() {}
void StrDict::VReset() {}

// A null val leaves the dictionary as it was: an earlier value of var is neither emptied nor
// removed. The other pointer forms below behave the same way.
void StrDict::SetVar(const char* var, const char* val) {
  if (val) VSetVar(StrRef(var), StrRef(val));
}

void StrDict::SetVar(const StrPtr& var, const char* val) {
  if (val) VSetVar(var, StrRef(val));
}

void StrDict::SetVar(const char* var, const StrPtr* val) {
  if (val) VSetVar(StrRef(var), *val);
}

void StrDict::SetVar(const StrPtr& var, const StrPtr* val) {
  if (val) VSetVar(var, *val);
}

void StrDict::SetVar(const char* var, long long value) { VSetVar(StrRef(var), StrNum(value)); }

void StrDict::SetVar(const char* var, int x, const StrPtr& val) { VSetVar(StrVarName(var, x), val); }

void StrDict::SetVar(const char* var, int x, int y, const StrPtr& val) { VSetVar(StrVarName(var, x, y), val); }

void StrDict::SetVarV(const char* text) {
  const char* eq = strchr(text, '=');
  if (!eq) {
    VSetVar(StrRef(text), StrRef::null);
    return;
  }
  VSetVar(StrRef(text, static_cast<int>(eq - text)), StrRef(eq + 1));
}

void StrDict::SetArgv(int argc, char* const* argv) {
  for (int i = 0; i < argc; ++i) VSetVar(StrRef::null, StrRef(argv[i]));
}

// The error is set only when the name is absent. The default VSetError dereferences e, so a caller
// must pass a real Error unless the name is known to be present.
StrPtr* StrDict::GetVar(const StrPtr& var, Error* e) {
  StrPtr* value = VGetVar(var);
  if (!value) VSetError(var, e);
  return value;
}

StrPtr* StrDict::GetVar(const char* var, int x) { return VGetVar(StrVarName(var, x)); }

StrPtr* StrDict::GetVar(const char* var, int x, int y) { return VGetVar(StrVarName(var, x, y)); }

// Scans entries in VGetVarX order and copies the value into val, so the result does not depend on
// later changes to the dictionary.
int StrDict::GetVarCCompare(const char* var, StrBuf& val) {
  val.Clear();
  StrRef name, value;
  for (int i = 0; VGetVarX(i, name, value); ++i) {
    if (StrPtr::CCompare(name.Text(), var) == 0) {
      val.Set(value);
      return 1;
    }
  }
  return 0;
}

void StrDict::ReplaceVar(const StrPtr& var, const StrPtr& val) {
  // Remove every entry of the name, as long as removal makes progress (a
  // dictionary that cannot remove would otherwise loop).
  while (VGetVar(var)) {
    // The count shows whether the removal had an effect. With two entries of the name in a
    // StrPtrDict it falls by one per pass, so the loop runs twice before the new value is set.
    int before = VGetCount();
    VRemoveVar(var);
    if (VGetCount() >= before) break;
  }
  VSetVar(var, val);
}

void StrDict::ReplaceVar(const char* var, const char* val) {
  if (val) ReplaceVar(StrRef(var), StrRef(val));
}

void StrDict::CopyVars(StrDict& other) {
  // Clearing comes before other is read, so other must not be this same dictionary: its pairs
  // would be gone before the copy.
  VClear();
  StrDictIterator* it = other.GetIterator();
  StrRef var, val;
  for (; it->Get(var, val); it->Next()) VSetVar(var, val);
}

namespace {

// Picks out the entries that Load would misread as plain lines: a line break would split the
// entry, "=" in the name would end it early, and a first character of "#", "\" or a blank would be
// skipped or taken as a marker. An empty name needs no escape, since "=value" reads back
// correctly.
bool NeedsEscapedLine(const StrPtr& var, const StrPtr& val) {
  auto breaks = [](const StrPtr& s) { return memchr(s.Text(), '\n', s.Length()) || memchr(s.Text(), '\r', s.Length()); };
  if (breaks(var) || breaks(val) || memchr(var.Text(), '=', var.Length())) return true;
  if (var.Length() == 0) return false;
  char first = var.Text()[0];
  return first == '#' || first == '\\' || first == ' ' || first == '\t' || first == '\v' || first == '\f';
}

void AppendEscaped(StrBuf& out, const StrPtr& s, bool escapeEquals) {
  for (int i = 0; i < s.Length(); ++i) {
    char c = s.Text()[i];
    switch (c) {
      case '\\':
        out.Append("\\\\");
        break;
      case '\n':
        out.Append("\\n");
        break;
      case '\r':
        out.Append("\\r");
        break;
      case '=':
        // Only the first unescaped "=" ends the name when decoding, so one in the value can stay
        // plain. Name "a=b" with value "c=d" is written as \a\=b=c=d.
        out.Append(escapeEquals ? "\\=" : "=");
        break;
      default:
        out.Extend(c);
    }
  }
  out.Terminate();
}

// Decodes an escaped line (after its leading "\"): the name up to the first
// unescaped "=", then the value. False when there is no "=".
bool DecodeEscapedLine(const char* p, const char* end, StrBuf& var, StrBuf& val) {
  StrBuf* out = &var;
  bool inName = true;
  for (; p < end; ++p) {
    char c = *p;
    if (c == '=' && inName) {
      out = &val;
      inName = false;
      continue;
    }
    // A backslash that is the last character has nothing to escape and is kept as it is. Otherwise
    // "n" and "r" become line breaks and other characters stand for themselves, so "\=" adds "="
    // to the name without ending it.
    if (c == '\\' && p + 1 < end) {
      char e = *++p;
      c = e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    }
    out->Extend(c);
  }
  var.Terminate();
  val.Terminate();
  return !inName;
}

}  // namespace

int StrDict::Save(FILE* out) {
  StrRef var, val;
  StrBuf line;
  for (int i = 0; VGetVarX(i, var, val); ++i) {
    line.Clear();
    if (NeedsEscapedLine(var, val)) {
      line.Append("\\");
      AppendEscaped(line, var, true);
      line.Append("=");
      AppendEscaped(line, val, false);
    } else {
      line.Append(var.Text(), var.Length());
      line.Append("=");
      line.Append(val.Text(), val.Length());
    }
    line.Append("\n");
    // Written by length rather than as a C string, so a NUL inside a name or value does not cut
    // the line short.
    fwrite(line.Text(), 1, static_cast<size_t>(line.Length()), out);
  }
  return 1;
}

// Pairs are added through VSetVar without clearing first, so existing entries remain and a
// repeated name is handled as the implementation handles any repeated set.
int StrDict::Load(FILE* in) {
  StrBuf line, var, val;
  for (;;) {
    line.Clear();
    int c;
    while ((c = getc(in)) != EOF && c != '\n') line.Extend(static_cast<char>(c));
    line.Terminate();
    // A last line without a newline still has text at end of file and is processed; the next pass
    // then reads nothing and ends the loop.
    if (c == EOF && line.Length() == 0) break;
    const char* p = line.Text();
    const char* end = line.End();
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\v' || *p == '\f')) ++p;
    if (p == end || *p == '#') continue;
    if (*p == '\\') {
      var.Clear();
      val.Clear();
      if (DecodeEscapedLine(p + 1, end, var, val)) VSetVar(var, val);
      continue;
    }
    const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
    if (!eq) continue;
    var.Set(p, static_cast<int>(eq - p));
    val.Set(eq + 1, static_cast<int>(end - eq - 1));
    VSetVar(var, val);
  }
  return 1;
}

// StrPtrDict

StrPtrDict::~StrPtrDict() {
  // Runs to tabSize, not tabLength, because entries beyond the live ones are still allocated and
  // owned here.
  for (int i = 0; i < tabSize; ++i) delete static_cast<StrPtrEntry*>(elems.Get(i));
}

StrPtr* StrPtrDict::VGetVar(const StrPtr& var) {
  for (int i = 0; i < tabLength; ++i) {
    StrPtrEntry* e = static_cast<StrPtrEntry*>(elems.Get(i));
    if (strcmp(e->var.Text(), var.Text()) == 0) return &e->val;
  }
  return nullptr;
}

// Entries below tabLength are live and those from there to tabSize are spares, so allocation
// happens only when no spare is left. The entry keeps views, so the caller's bytes must outlive
// it.
void StrPtrDict::VSetVar(const StrPtr& var, const StrPtr& val) {
  if (tabLength == tabSize) {
    elems.Put(new StrPtrEntry);
    ++tabSize;
  }
  StrPtrEntry* e = static_cast<StrPtrEntry*>(elems.Get(tabLength++));
  e->var = var;
  e->val = val;
}

void StrPtrDict::VRemoveVar(const StrPtr& var) {
  for (int i = 0; i < tabLength; ++i) {
    StrPtrEntry* e = static_cast<StrPtrEntry*>(elems.Get(i));
    if (strcmp(e->var.Text(), var.Text()) != 0) continue;
    // The removed entry becomes the first spare, which avoids shifting but changes the order:
    // removing B from A, B, C, D leaves A, D, C. Just the first match goes.
    elems.Exchange(i, tabLength - 1);
    --tabLength;
    return;
  }
}

int StrPtrDict::VGetVarX(int i, StrRef& var, StrRef& val) {
  if (i < 0 || i >= tabLength) return 0;
  StrPtrEntry* e = static_cast<StrPtrEntry*>(elems.Get(i));
  var.Set(e->var);
  val.Set(e->val);
  return 1;
}

// StrBufDict

struct StrBufDict::Index {
  std::unordered_map<std::string, int> at;
};

// Defined here, where Index is a complete type, because the unique_ptr member needs to be able to
// destroy it.
StrBufDict::StrBufDict() = default;

// Virtual calls made in this constructor body reach StrBufDict's own VClear and VSetVar, and the
// members they use are already initialised.
StrBufDict::StrBufDict(StrDict& other) { CopyVars(other); }

StrBufDict::StrBufDict(StrBufDict& other) : StrDict() { CopyVars(other); }

StrBufDict::~StrBufDict() {
  for (int i = 0; i < tabSize; ++i) delete static_cast<StrBufEntry*>(elems.Get(i));
}

// Returns a position in elems, or -1 when absent. It holds only until the next removal or clear,
// since a removal moves the last entry into the gap.
int StrBufDict::Find(const StrPtr& var) const {
  if (indexed) {
    auto found = index->at.find(std::string(var.Text()));
    return found == index->at.end() ? -1 : found->second;
  }
  for (int i = 0; i < tabLength; ++i)
    if (strcmp(static_cast<StrBufEntry*>(elems.Get(i))->var.Text(), var.Text()) == 0) return i;
  return -1;
}

StrBufEntry* StrBufDict::Append(const StrPtr& var, const StrPtr& val) {
  if (tabLength == tabSize) {
    elems.Put(new StrBufEntry);
    ++tabSize;
  }
  int at = tabLength++;
  StrBufEntry* e = static_cast<StrBufEntry*>(elems.Get(at));
  e->var.Set(var);
  e->val.Set(val);
  if (indexed) {
    // An existing key is left alone by emplace, so the first position of a name wins, as it does
    // in the linear search.
    index->at.emplace(std::string(e->var.Text()), at);
  } else if (tabLength >= kIndexFrom) {
    // Large enough that a search per set would make filling it quadratic.
    if (!index) index = std::make_unique<Index>();
    // Runs when the 32nd entry arrives and covers all of them, including the one just added at
    // position 31. From then on each append adds its own key.
    for (int i = 0; i < tabLength; ++i)
      index->at.emplace(std::string(static_cast<StrBufEntry*>(elems.Get(i))->var.Text()), i);
    indexed = true;
  }
  return e;
}

void StrBufDict::VClear() {
  tabLength = 0;
  // The index keeps its room, as the entries do, for the next large record.
  if (index) index->at.clear();
  // Lookups return to the linear search until the dictionary reaches kIndexFrom again. Removals
  // alone do not switch the index off, even when few entries remain.
  indexed = false;
}

StrPtr* StrBufDict::VGetVar(const StrPtr& var) {
  int i = Find(var);
  return i < 0 ? nullptr : &static_cast<StrBufEntry*>(elems.Get(i))->val;
}

void StrBufDict::VSetVar(const StrPtr& var, const StrPtr& val) {
  int i = Find(var);
  if (i >= 0)
    static_cast<StrBufEntry*>(elems.Get(i))->val.Set(val);
  else
    Append(var, val);
}

void StrBufDict::VRemoveVar(const StrPtr& var) {
  int i = Find(var);
  if (i < 0) return;
  int last = tabLength - 1;
  // The index is updated before the exchange, while i and last still refer to the old entries. The
  // entry moving from last gets position i. When the removed entry is itself the last, that step
  // is skipped, as it would put the erased name back.
  if (indexed) {
    index->at.erase(std::string(static_cast<StrBufEntry*>(elems.Get(i))->var.Text()));
    if (i != last) index->at[std::string(static_cast<StrBufEntry*>(elems.Get(last))->var.Text())] = i;
  }
  elems.Exchange(i, last);
  --tabLength;
}

int StrBufDict::VGetVarX(int i, StrRef& var, StrRef& val) {
  if (i < 0 || i >= tabLength) return 0;
  StrBufEntry* e = static_cast<StrBufEntry*>(elems.Get(i));
  var.Set(e->var);
  val.Set(e->val);
  return 1;
}

// Searches linearly even when the index exists, since a hash cannot answer prefix queries. An
// empty var matches the first entry.
StrPtr* StrBufDict::GetVarN(const StrPtr& var) {
  for (int i = 0; i < tabLength; ++i) {
    StrBufEntry* e = static_cast<StrBufEntry*>(elems.Get(i));
    if (strncmp(e->var.Text(), var.Text(), static_cast<size_t>(var.Length())) == 0) return &e->val;
  }
  return nullptr;
}

// The caller may fill in val through the returned entry but must leave var alone, because the
// index is keyed by the name's text.
StrBufEntry* StrBufDict::KeepOne(const StrPtr& var) {
  int i = Find(var);
  if (i >= 0) return static_cast<StrBufEntry*>(elems.Get(i));
  return Append(var, StrRef::null);
}

// BufferDict

BufferDict& BufferDict::operator=(const BufferDict& other) {
  if (&other == this) return *this;
  buf.Set(other.buf);
  count = other.count;
  dropped = other.dropped;
  // The slots hold offsets rather than pointers, so they stay correct against the newly copied
  // buffer.
  for (int i = 0; i < count; ++i) vars[i] = other.vars[i];
  return *this;
}

StrPtr* BufferDict::VGetVar(const StrPtr& var) {
  for (int i = 0; i < count; ++i) {
    const Var& v = vars[i];
    if (v.varLen == var.Length() && memcmp(buf.Text() + v.varOff, var.Text(), static_cast<size_t>(v.varLen)) == 0) {
      // The view refers to text inside buf, so a later set, which can move the buffer, or a clear
      // ends its validity.
      varRef.Set(buf.Text() + v.valOff, v.valLen);
      return &varRef;
    }
  }
  return nullptr;
}

void BufferDict::VSetVar(const StrPtr& var, const StrPtr& val) {
  if (count == BufferDictMax) {
    ++dropped;
    return;
  }
  // Names are not checked for duplicates: a repeated name takes another slot and lookups find the
  // earlier one. Setting "a" to "xy" in an empty dictionary gives varOff 0, varLen 1, valOff 2 and
  // valLen 2, and the next name starts at offset 5.
  Var& v = vars[count++];
  v.varOff = buf.Length();
  v.varLen = var.Length();
  buf.Append(var.Text(), var.Length());
  buf.Extend('\0');
  v.valOff = buf.Length();
  v.valLen = val.Length();
  buf.Append(val.Text(), val.Length());
  buf.Extend('\0');
  buf.Terminate();
}

void BufferDict::VRemoveVar(const StrPtr& var) {
  for (int i = 0; i < count; ++i) {
    const Var& v = vars[i];
    if (v.varLen != var.Length() || memcmp(buf.Text() + v.varOff, var.Text(), static_cast<size_t>(v.varLen)) != 0)
      continue;
    // The slot goes; its text stays unused in the buffer.
    for (int j = i + 1; j < count; ++j) vars[j - 1] = vars[j];
    --count;
    return;
  }
}

int BufferDict::VGetVarX(int i, StrRef& var, StrRef& val) {
  if (i < 0 || i >= count) return 0;
  var.Set(buf.Text() + vars[i].varOff, vars[i].varLen);
  val.Set(buf.Text() + vars[i].valOff, vars[i].valLen);
  return 1;
}

void BufferDict::VClear() {
  buf.Clear();
  count = 0;
  dropped = 0;
}

// StrBufTree

int StrArrVTree::Compare(const void* a, const void* b) const {
  // Plain byte order, so "B" sorts before "a" whatever the case mode.
  return strcmp(static_cast<const StrArrTreeItem*>(a)->var.Text(), static_cast<const StrArrTreeItem*>(b)->var.Text());
}

void* StrArrVTree::Copy(const void* item) const {
  const StrArrTreeItem* from = static_cast<const StrArrTreeItem*>(item);
  StrArrTreeItem* copy = new StrArrTreeItem;
  copy->var.Set(from->var);
  for (int i = 0; i < from->vals.Count(); ++i) copy->vals.Put(from->vals.Get(i));
  return copy;
}

void StrArrVTree::Delete(void* item) const {
  StrArrTreeItem* it = static_cast<StrArrTreeItem*>(item);
  for (int i = 0; i < it->vals.Count(); ++i) delete static_cast<StrBuf*>(it->vals.Get(i));
  delete it;
}

void StrArrVTree::Dump(void* item, StrBuf& buf) const { buf.Set(static_cast<StrArrTreeItem*>(item)->var); }

namespace {

// A probe item for lookups by name (its value array stays empty).
struct NameProbe {
  explicit NameProbe(const StrPtr& var) { item.var.Set(var); }
  StrArrTreeItem item;
};

}  // namespace

StrArrTreeItem* StrArrVTree::GetItem(const StrPtr& var) const {
  NameProbe probe(var);
  return static_cast<StrArrTreeItem*>(Get(&probe.item));
}

StrArrTreeItem* StrArrVTree::PutItem(const StrPtr& var, Error* e) {
  NameProbe probe(var);
  // An existing item is returned untouched so that its values are kept; only an absent name is
  // inserted, from a probe without values.
  if (StrArrTreeItem* found = static_cast<StrArrTreeItem*>(Get(&probe.item))) return found;
  return static_cast<StrArrTreeItem*>(Put(&probe.item, e, Upsert));
}

int StrArrVTree::RemoveItem(const StrPtr& var) {
  NameProbe probe(var);
  return Remove(&probe.item);
}

int StrTreeIterator::Get(StrRef& var, StrRef& val) {
  if (!node) return 0;
  StrArrTreeItem* item = static_cast<StrArrTreeItem*>(node->Value());
  var.Set(item->var);
  // Relies on the item having at least one value, which SetInTree provides by adding one directly
  // after obtaining the item.
  val.Set(static_cast<StrBuf*>(item->vals.Get(i)));
  return 1;
}

void StrTreeIterator::Next() {
  if (!node) return;
  StrArrTreeItem* item = static_cast<StrArrTreeItem*>(node->Value());
  // Stays on the node until its values are used up, then starts at the first value of the next
  // node.
  if (++i < item->vals.Count()) return;
  node = node->Next();
  i = 0;
}

StrBufTree::~StrBufTree() { delete treeIterator; }

StrDictIterator* StrBufTree::GetIterator() {
  if (!treeIterator) treeIterator = new StrTreeIterator(&tree);
  treeIterator->Reset();
  return treeIterator;
}

StrArrTreeItem* StrBufTree::SetInTree(const StrPtr& var, const StrPtr& val, StrBuf** added) {
  // A new name can shift the positions of the names after it, so the remembered node and index no
  // longer belong together.
  lastNode = nullptr;
  StrArrTreeItem* item = tree.PutItem(var, nullptr);
  if (!item) return nullptr;
  StrBuf* copy = new StrBuf(val);
  item->vals.Put(copy);
  if (added) *added = copy;
  return item;
}

StrPtr* StrBufTree::VGetVar(const StrPtr& var) {
  StrArrTreeItem* item = tree.GetItem(var);
  return item && item->vals.Count() ? static_cast<StrBuf*>(item->vals.Get(0)) : nullptr;
}

void StrBufTree::VSetVar(const StrPtr& var, const StrPtr& val) { SetInTree(var, val, nullptr); }

void StrBufTree::VRemoveVar(const StrPtr& var) {
  lastNode = nullptr;
  tree.RemoveItem(var);
}

// Positions count names, not values, and yield the first value of each name; the iterator is the
// way to reach the others. Asking for the position after the last one takes a single step, while a
// jump such as 2 to 5 walks from the first node.
int StrBufTree::VGetVarX(int i, StrRef& var, StrRef& val) {
  if (i < 0 || i >= tree.Count()) return 0;
  VarTreeNode* node;
  if (lastNode && i == lastIndex + 1) {
    node = lastNode->Next();
  } else if (lastNode && i == lastIndex) {
    node = lastNode;
  } else {
    node = tree.FirstNode();
    for (int k = 0; k < i && node; ++k) node = node->Next();
  }
  if (!node) return 0;
  lastNode = node;
  lastIndex = i;
  StrArrTreeItem* item = static_cast<StrArrTreeItem*>(node->Value());
  var.Set(item->var);
  if (item->vals.Count())
    val.Set(static_cast<StrBuf*>(item->vals.Get(0)));
  else
    val.Set(StrRef::null);
  return 1;
}

void StrBufTree::VClear() {
  // The remembered node belongs to the tree about to be emptied and must not be followed
  // afterwards.
  lastNode = nullptr;
  tree.Clear();
}

// StrBufTreeIdx

StrBufTreeIdx::~StrBufTreeIdx() {
  for (int i = 0; i < keyArray.Count(); ++i) delete static_cast<VarVal*>(keyArray.Get(i));
}

void StrBufTreeIdx::VSetVar(const StrPtr& var, const StrPtr& val) {
  StrBuf* added = nullptr;
  StrArrTreeItem* item = SetInTree(var, val, &added);
  if (!item) return;
  // The entry points at the name and value owned by the tree, so it may be used only while that
  // item exists.
  keyArray.Put(new VarVal{&item->var, added});
}

void StrBufTreeIdx::VRemoveVar(const StrPtr& var) {
  StrArrTreeItem* item = tree.GetItem(var);
  if (!item) return;
  // Index entries go by the name under the case mode: in a case-folding
  // mode "Foo" goes with "foo". Those of the item itself always match, so
  // the index never refers to a removed value.
  StrBuf name(var);
  int kept = 0;
  for (int i = 0; i < keyArray.Count(); ++i) {
    VarVal* vv = static_cast<VarVal*>(keyArray.Get(i));
    if (vv->varp == &item->var || vv->varp->SCompare(name) == 0)
      delete vv;
    else
      keyArray.Replace(kept++, vv);
  }
  keyArray.SetCount(kept);
  // The tree item goes last because the loop above still reads its name through varp.
  StrBufTree::VRemoveVar(var);
}

int StrBufTreeIdx::VGetVarX(int i, StrRef& var, StrRef& val) {
  if (i < 0 || i >= keyArray.Count()) return 0;
  const VarVal* vv = static_cast<const VarVal*>(keyArray.Get(i));
  var.Set(vv->varp);
  val.Set(vv->valp);
  return 1;
}

void StrBufTreeIdx::VClear() {
  // Deleting an entry frees just the pair of pointers; the strings they refer to are released by
  // the tree's own clear below.
  for (int i = 0; i < keyArray.Count(); ++i) delete static_cast<VarVal*>(keyArray.Get(i));
  keyArray.Clear();
  StrBufTree::VClear();
}
