// Dictionaries of named string variables.
//
// `StrDict` is the abstract dictionary through which the client library
// passes structured data: RPC messages, the client connection, error
// arguments, forms and the records of the layers above all implement or
// consume it. Implementations supply the virtual V* operations; the
// convenience forms (`SetVar`, `GetVar`, ...) all end in one of them.
//
// Implementations here compare names byte for byte, never by the case mode
// (except where `StrBufTreeIdx::VRemoveVar` says otherwise):
// - `StrPtrDict`: views on the caller's bytes; setting a name again adds a
//   second entry (lookups find the first).
// - `StrBufDict`: owned copies; setting a name again replaces its value in
//   place. A large one (a record of thousands of files) finds a name through
//   an index, so filling it is linear in its size.
// - `BufferDict`: at most 20 variables in one text buffer; a full dictionary
//   refuses further variables and counts them (`Dropped`).
// - `StrBufTree`: ordered by name, several values per name.
// - `StrBufTreeIdx`: a `StrBufTree` that also remembers the order of sets.
// Array-backed dictionaries keep removed and cleared entries allocated, so a
// dictionary reused message after message stops allocating.
#pragma once

#include <memory>

#include <cstdio>

#include "clientlib/support/strbuf.h"
#include "clientlib/support/vararray.h"
#include "clientlib/support/vartree.h"

class Error;
class StrDict;

class StrDictIterator {
 public:
  virtual ~StrDictIterator() = default;
  // The current pair; 0 at the end.
  virtual int Get(StrRef& var, StrRef& val) = 0;
  virtual void Next() = 0;
  virtual void Reset() = 0;
};

// Walks a dictionary through VGetVarX.
class StrDictBasicIterator : public StrDictIterator {
 public:
  explicit StrDictBasicIterator(StrDict* d) : dict(d) {}
  int Get(StrRef& var, StrRef& val) override;
  void Next() override { ++i; }
  void Reset() override { i = 0; }

 private:
  int i = 0;
  StrDict* dict;
};

// An indexed variable name: name followed by the decimal index ("depotFile3"),
// or by two indexes separated by a comma ("name2,5"). Names that do not fit
// the 64-byte buffer are built in an allocation instead.
class StrVarName : public StrRef {
 public:
  StrVarName(const char* name, int x);
  StrVarName(const StrPtr& name, int x) : StrVarName(name.Text(), x) {}
  StrVarName(const char* name, int x, int y);
  StrVarName(const StrPtr& name, int x, int y) : StrVarName(name.Text(), x, y) {}
  StrVarName(const StrVarName&) = delete;
  StrVarName& operator=(const StrVarName&) = delete;

 private:
  void Build(const char* name, const char* suffix);

  char varName[64];
  StrBuf longName;
};

class StrDict {
 public:
  StrDict() = default;
  StrDict(const StrDict&) = delete;
  StrDict& operator=(const StrDict&) = delete;
  virtual ~StrDict();

  // The dictionary's one iterator, reset to the start.
  virtual StrDictIterator* GetIterator();

  // Setting.
  void SetVar(const StrPtr& var, const StrPtr& val) { VSetVar(var, val); }
  void SetVar(const char* var, const StrPtr& val) { VSetVar(StrRef(var), val); }
  void SetVar(const char* var, const char* val);
  void SetVar(const StrPtr& var, const char* val);
  void SetVar(const char* var, const StrPtr* val);
  void SetVar(const StrPtr& var, const StrPtr* val);
  void SetVar(const char* var) { VSetVar(StrRef(var), StrRef::null); }
  void SetVar(const StrPtr& var) { VSetVar(var, StrRef::null); }
  void SetVar(const char* var, int value) { SetVar(var, static_cast<long long>(value)); }
  void SetVar(const char* var, long value) { SetVar(var, static_cast<long long>(value)); }
  void SetVar(const char* var, long long value);
  void SetVar(const StrPtr& var, int value) { SetVar(var.Text(), static_cast<long long>(value)); }
  void SetVar(const StrPtr& var, long long value) { SetVar(var.Text(), value); }
  // Indexed names: var followed by x, or by x "," y.
  void SetVar(const char* var, int x, const StrPtr& val);
  void SetVar(const StrPtr& var, int x, const StrPtr& val) { SetVar(var.Text(), x, val); }
  void SetVar(const char* var, int x, int y, const StrPtr& val);
  void SetVar(const StrPtr& var, int x, int y, const StrPtr& val) { SetVar(var.Text(), x, y, val); }
  // "name=value", split at the first "="; no "=" sets name to empty.
  void SetVarV(const char* text);
  // Each argument under the empty name, in order.
  void SetArgv(int argc, char* const* argv);

  // Getting.
  StrPtr* GetVar(const char* var) { return VGetVar(StrRef(var)); }
  StrPtr* GetVar(const StrPtr& var) { return VGetVar(var); }
  // Absent: e receives the fatal "Required parameter '%arg%' not set!"
  // (through VSetError) and the result is null.
  StrPtr* GetVar(const char* var, Error* e) { return GetVar(StrRef(var), e); }
  StrPtr* GetVar(const StrPtr& var, Error* e);
  StrPtr* GetVar(const char* var, int x);
  StrPtr* GetVar(const StrPtr& var, int x) { return GetVar(var.Text(), x); }
  StrPtr* GetVar(const char* var, int x, int y);
  StrPtr* GetVar(const StrPtr& var, int x, int y) { return GetVar(var.Text(), x, y); }
  // Entry i in the dictionary's own order; 0 past the end.
  int GetVar(int i, StrRef& var, StrRef& val) { return VGetVarX(i, var, val); }
  // The first entry whose name equals var ignoring ASCII case; val is
  // cleared first. 1 when found.
  int GetVarCCompare(const char* var, StrBuf& val);
  int GetVarCCompare(const StrPtr& var, StrBuf& val) { return GetVarCCompare(var.Text(), val); }
  int GetCount() { return VGetCount(); }

  void RemoveVar(const char* var) { VRemoveVar(StrRef(var)); }
  void RemoveVar(const StrPtr& var) { VRemoveVar(var); }
  // Leaves exactly one entry of var, holding val.
  void ReplaceVar(const StrPtr& var, const StrPtr& val);
  void ReplaceVar(const char* var, const char* val);
  void Clear() { VClear(); }
  void Reset() { VReset(); }

  // Empties this dictionary, then sets every pair of other's iterator.
  void CopyVars(StrDict& other);

  // One line per entry, "name=value". Entries a plain line cannot carry
  // (line breaks, a name holding "=" or starting with "#", "\" or a blank)
  // are written as "\" + name "=" value with "\\", "\n", "\r" and (in the
  // name) "\=" escaped. Returns 1.
  int Save(FILE* out);
  // Reads what Save writes: blank lines and lines starting with "#" are
  // skipped, leading blanks ignored, lines without "=" ignored. Returns 1.
  int Load(FILE* in);

 public:
  // The operations implementations supply.
  virtual StrPtr* VGetVar(const StrPtr& var) = 0;
  virtual void VSetVar(const StrPtr& var, const StrPtr& val);
  virtual void VRemoveVar(const StrPtr& var);
  virtual int VGetVarX(int i, StrRef& var, StrRef& val);
  // Reports a missing variable into e.
  virtual void VSetError(const StrPtr& var, Error* e);
  virtual void VClear();
  virtual void VReset();
  virtual int VGetCount() = 0;

 private:
  StrDictIterator* iterator = nullptr;
};

struct StrPtrEntry {
  StrPtr var;
  StrPtr val;
};

struct StrBufEntry {
  StrBuf var;
  StrBuf val;
};

// Views on the caller's names and values, kept in the order set.
class StrPtrDict : public StrDict {
 public:
  StrPtrDict() = default;
  ~StrPtrDict() override;

 public:
  StrPtr* VGetVar(const StrPtr& var) override;
  void VSetVar(const StrPtr& var, const StrPtr& val) override;
  void VRemoveVar(const StrPtr& var) override;
  int VGetVarX(int i, StrRef& var, StrRef& val) override;
  void VClear() override { tabLength = 0; }
  int VGetCount() override { return tabLength; }

 private:
  VarArray elems;
  int tabSize = 0;
  int tabLength = 0;
};

// Owned copies of names and values. Setting a name that is present replaces
// its value in place; removal exchanges the entry with the last one.
class StrBufDict : public StrDict {
 public:
  StrBufDict();
  StrBufDict(StrDict& other);
  StrBufDict(StrBufDict& other);
  StrBufDict& operator=(StrDict& other) {
    CopyVars(other);
    return *this;
  }
  StrBufDict& operator=(StrBufDict& other) {
    if (&other != this) CopyVars(other);
    return *this;
  }
  ~StrBufDict() override;

  // Entries from which lookups go through the name index.
  static constexpr int kIndexFrom = 32;

  // The first value whose name begins with var's bytes.
  StrPtr* GetVarN(const StrPtr& var);
  // The entry of var, appended with an empty value when absent.
  StrBufEntry* KeepOne(const StrPtr& var);

 public:
  StrPtr* VGetVar(const StrPtr& var) override;
  void VSetVar(const StrPtr& var, const StrPtr& val) override;
  void VRemoveVar(const StrPtr& var) override;
  int VGetVarX(int i, StrRef& var, StrRef& val) override;
  void VClear() override;
  int VGetCount() override { return tabLength; }

 private:
  struct Index;
  int Find(const StrPtr& var) const;
  StrBufEntry* Append(const StrPtr& var, const StrPtr& val);

  VarArray elems;
  int tabSize = 0;
  int tabLength = 0;
  // Position by name (as far as its first NUL, as the linear search
  // compares), once the dictionary holds kIndexFrom entries (indexed).
  std::unique_ptr<Index> index;
  bool indexed = false;
};

// At most 20 variables whose names and values share one buffer, so that a
// copy is two copies.
class BufferDict : public StrDict {
 public:
  static constexpr int BufferDictMax = 20;

  BufferDict() = default;
  BufferDict(const BufferDict& other) : StrDict() { *this = other; }
  BufferDict& operator=(const BufferDict& other);

  // Variables refused because the dictionary was full, since the last Clear.
  int Dropped() const { return dropped; }

 public:
  // Points an internal view at the value: each lookup overwrites the last.
  StrPtr* VGetVar(const StrPtr& var) override;
  void VSetVar(const StrPtr& var, const StrPtr& val) override;
  void VRemoveVar(const StrPtr& var) override;
  int VGetVarX(int i, StrRef& var, StrRef& val) override;
  void VClear() override;
  int VGetCount() override { return count; }

 private:
  struct Var {
    int varOff, varLen, valOff, valLen;
  };

  StrRef varRef;
  int count = 0;
  int dropped = 0;
  Var vars[BufferDictMax] = {};
  StrBuf buf;
};

// An item of a StrBufTree: a name and the owned values set for it.
struct StrArrTreeItem {
  StrBuf var;
  VarArray vals;
};

class StrArrVTree : public VVarTree {
 public:
  ~StrArrVTree() override { Clear(); }
  int Compare(const void* a, const void* b) const override;
  // A new item with a copy of the name and the same value pointers.
  void* Copy(const void* item) const override;
  // Frees the values, the name and the item.
  void Delete(void* item) const override;
  void Dump(void* item, StrBuf& buf) const override;
  using VVarTree::Dump;

  StrArrTreeItem* GetItem(const StrPtr& var) const;
  StrArrTreeItem* PutItem(const StrPtr& var, Error* e);
  int RemoveItem(const StrPtr& var);
};

class StrTreeIterator : public StrDictIterator {
 public:
  explicit StrTreeIterator(StrArrVTree* t) : tree(t) { Reset(); }
  int Get(StrRef& var, StrRef& val) override;
  void Next() override;
  void Reset() override {
    node = tree->FirstNode();
    i = 0;
  }

 private:
  VarTreeNode* node = nullptr;
  StrArrVTree* tree;
  int i = 0;
};

class StrBufTree : public StrDict {
 public:
  StrBufTree() = default;
  StrBufTree(StrDict& other) { CopyVars(other); }
  StrBufTree(StrBufTree& other) : StrDict() { CopyVars(other); }
  StrBufTree& operator=(StrDict& other) {
    CopyVars(other);
    return *this;
  }
  ~StrBufTree() override;

  // Every pair: items in name order, each item's values in the order set.
  StrDictIterator* GetIterator() override;

 public:
  StrPtr* VGetVar(const StrPtr& var) override;
  void VSetVar(const StrPtr& var, const StrPtr& val) override;
  void VRemoveVar(const StrPtr& var) override;
  int VGetVarX(int i, StrRef& var, StrRef& val) override;
  void VClear() override;
  int VGetCount() override { return tree.Count(); }

 protected:
  // The value appended by the last successful VSetVar, and its item.
  StrArrTreeItem* SetInTree(const StrPtr& var, const StrPtr& val, StrBuf** added);

  StrArrVTree tree;

 private:
  StrTreeIterator* treeIterator = nullptr;
  // Position of the last VGetVarX, so that walking i = 0, 1, ... is linear.
  VarTreeNode* lastNode = nullptr;
  int lastIndex = -1;
};

// One entry per VSetVar call, in call order, repeated names included.
class StrBufTreeIdx : public StrBufTree {
 public:
  StrBufTreeIdx() = default;
  ~StrBufTreeIdx() override;
  StrDictIterator* GetIterator() override { return StrDict::GetIterator(); }

 public:
  void VSetVar(const StrPtr& var, const StrPtr& val) override;
  // When the exact name is present: every index entry whose name equals
  // var under the case mode goes, then the tree item of exactly var.
  void VRemoveVar(const StrPtr& var) override;
  int VGetVarX(int i, StrRef& var, StrRef& val) override;
  void VClear() override;
  int VGetCount() override { return keyArray.Count(); }

 private:
  struct VarVal {
    const StrBuf* varp;
    const StrBuf* valp;
  };
  VarArray keyArray;
};
