// Arrays of pointers and of strings.
//
// `VarArray` is a growable table of untyped pointers that never owns what
// they point at. `VVarArray` adds a caller-defined order (`Compare`) and
// disposal (`Destroy`), an in-place quicksort that never goes quadratic
// (three-way partitioning for runs of equal items, a capped insertion-sort
// shortcut for ordered input, iteration on the upper part) and the set
// operations of two sorted arrays. `StrArray` owns its strings; `StrPtrArray`
// holds views on strings owned elsewhere.
//
// Growth of the tables is fixed: a full table of capacity c grows to
// (3c + 150) / 2 slots (0, 75, 187, 355, ...).
#pragma once

#include "clientlib/support/strbuf.h"

class VarArray {
 public:
  VarArray() = default;
  explicit VarArray(int max);
  VarArray(const VarArray&) = delete;
  VarArray& operator=(const VarArray&) = delete;
  ~VarArray();

  // A new slot at the end (growing when full); the caller stores into it.
  // With justAlloc the table grows and nothing is added: returns null.
  void** New(bool justAlloc = false);
  void* Put(void* item) {
    *New() = item;
    return item;
  }
  // Grows once unconditionally; false (array unchanged) when that fails.
  bool Reserve();

  void* Get(int i) const { return i >= 0 && i < numElems ? elems[i] : nullptr; }
  void* Edit(int i) const { return Get(i); }
  // Stores item at i and returns the previous one; null outside the range.
  void* Replace(int i, void* item);
  // Removes slot i (the item is not freed), shifting the rest down.
  void Remove(int i);
  // 0 when n more items fit, else the capacity a growth would produce.
  int WillGrow(int n) const;

  void Clear() { numElems = 0; }
  int Count() const { return numElems; }
  int Capacity() const { return maxElems; }
  void** ElemTab() const { return elems; }
  void SetCount(int n) { numElems = n; }

  void Exchange(int i, int j) {
    void* t = elems[i];
    elems[i] = elems[j];
    elems[j] = t;
  }
  void Swap(int i, int j) { Exchange(i, j); }
  // Exchanges the n items from i with the n items from j.
  void Swap(int i, int j, int n);
  // Copies slot from's pointer over slot to's.
  void Move(int from, int to) { elems[to] = elems[from]; }

 protected:
  // Takes over other's table and count; other is left empty.
  void TakeTable(VarArray& other);

 private:
  // Replaces the table by one of the next capacity; false when the size
  // cannot be represented or allocated.
  bool Grow();

  int maxElems = 0;
  int numElems = 0;
  void** elems = nullptr;
};

enum VVarSetAct { Stay = 0, Free = 1, PutOut = 2, Put3rd = 3 };

class VVarArray : public VarArray {
 public:
  enum Op { OpDiff = 0, OpIntersect = 1, OpMerge = 2 };

  VVarArray() = default;
  explicit VVarArray(int max) : VarArray(max) {}
  virtual ~VVarArray() = default;
  virtual int Compare(const void* a, const void* b) const = 0;
  virtual void Destroy(void* item) const = 0;

  void Sort() { Sort(0, Count()); }
  void Sort(int start, int n);
  int Med3(int i, int j, int k) const;
  int Compare(int i, int j) const { return Compare(Get(i), Get(j)); }

  // Set operation between this sorted array and another sorted by this
  // array's Compare:
  //   OpDiff      each array keeps what the other lacks; common items are
  //               destroyed in both;
  //   OpIntersect this keeps the common items, other the items this lacked;
  //   OpMerge     this holds the sorted union (other's item where both have
  //               one, this one's destroyed) and other is emptied.
  void Diff(Op op, VVarArray& other);
  // Removes items equal to the kept item before them (not destroyed).
  void Uniq();

 private:
  void InsertionSort(int start, int n);
};

// Strings owned by a StrArray, ordered by byte order or ASCII case folded.
class StrVarArray : public VVarArray {
 public:
  int Compare(const void* a, const void* b) const override;
  void Destroy(void*) const override {}

  int caseFolding = 0;
};

class StrArray {
 public:
  StrArray() = default;
  explicit StrArray(int max);
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;
  ~StrArray();

  // Appends a new empty string for the caller to fill.
  StrBuf* Put();
  const StrBuf* Get(int i) const { return static_cast<const StrBuf*>(array.Get(i)); }
  StrBuf* Edit(int i) { return static_cast<StrBuf*>(array.Get(i)); }
  int Count() const { return array.Count(); }
  void Clear();
  void Remove(int i);
  // Appends copies of other's strings.
  void Copy(const StrArray* other);
  // Byte order when byteOrder is not 0, else ASCII case folded; the order
  // stays for Search, GetIndex and Find.
  void Sort(int byteOrder);
  // First position whose string is not less than key (0 to Count).
  int Search(const StrPtr& key) const;
  int GetIndex(const StrPtr& key) const;
  StrBuf* Find(const StrPtr& key);

 private:
  int CompareKey(int i, const StrPtr& key) const;

  StrVarArray array;
};

// Views on strings owned elsewhere.
class StrPtrArray {
 public:
  StrPtrArray() = default;
  StrPtrArray(const StrPtrArray&) = delete;
  StrPtrArray& operator=(const StrPtrArray&) = delete;
  ~StrPtrArray();

  void Put(const StrPtr& s);
  const StrPtr* Get(int i) const { return i >= 0 && i < tabLength ? &tabVal[i] : nullptr; }
  int Count() const { return tabLength; }
  void Clear() { tabLength = 0; }
  const StrRef* Table() const { return tabVal; }

 private:
  StrRef* tabVal = nullptr;
  int tabSize = 0;
  int tabLength = 0;
};

// The next capacity of a full table of capacity c: (3c + 150) / 2; -1 when
// it does not fit a signed 32-bit count.
int VarArrayNextCapacity(int capacity);
