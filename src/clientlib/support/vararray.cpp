/*
 * Implements the growth, sorting and set operations behind the pointer arrays, plus the string
 * arrays built on them. Insertion goes through New, which calls Grow when the table is full; Grow
 * takes its size from VarArrayNextCapacity, as does the separate table of StrPtrArray. Sort
 * partitions in place through Compare and Exchange, and Diff walks two sorted tables with one
 * cursor each. StrArray must be sorted before Search, GetIndex or Find, because these rely on the
 * order that Sort recorded in the array's caseFolding.
 */
#include "clientlib/support/vararray.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "clientlib/support/debug.h"

int VarArrayNextCapacity(int capacity) {
  // The sum is formed in 64 bits so that a large capacity cannot overflow before the check:
  // 1431655715 still gives INT_MAX, and one more gives -1.
  int64_t next = (3 * int64_t{capacity} + 150) / 2;
  return next > INT_MAX ? -1 : static_cast<int>(next);
}

VarArray::VarArray(int max) {
  if (max <= 0) return;
  elems = new void*[static_cast<size_t>(max)];
  maxElems = max;
}

VarArray::~VarArray() {
  if (q7debug.GetLevel(DT_RECORDS) >= 4) q7debug.printf("~VarArray %d/%d\n", numElems, maxElems);
  delete[] elems;
}

// The new table is allocated and filled before the old one is released, so a failure leaves the
// array as it was.
bool VarArray::Grow() {
  int capacity = VarArrayNextCapacity(maxElems);
  if (capacity < 0) return false;
  void** grown = new (std::nothrow) void*[static_cast<size_t>(capacity)];
  if (!grown) return false;
  // An empty array may have a null table, which must not be passed to memcpy.
  if (numElems) memcpy(grown, elems, sizeof(void*) * static_cast<size_t>(numElems));
  delete[] elems;
  elems = grown;
  maxElems = capacity;
  if (q7debug.GetLevel(DT_RECORDS) >= 5) q7debug.printf("VarArray extend %d\n", capacity);
  return true;
}

void** VarArray::New(bool justAlloc) {
  if ((justAlloc || numElems >= maxElems) && !Grow()) throw std::bad_alloc();
  if (justAlloc) return nullptr;
  return &elems[numElems++];
}

bool VarArray::Reserve() { return Grow(); }

void* VarArray::Replace(int i, void* item) {
  if (i < 0 || i >= numElems) return nullptr;
  void* old = elems[i];
  elems[i] = item;
  return old;
}

void VarArray::Remove(int i) {
  if (i < 0 || i >= numElems) return;
  // The ranges overlap, hence memmove. Removing slot 0 of 3 moves two pointers; removing the last
  // slot moves none.
  memmove(&elems[i], &elems[i + 1], sizeof(void*) * static_cast<size_t>(numElems - i - 1));
  --numElems;
}

// The sum is taken in 64 bits so that a large n cannot wrap. With 60 of 100 slots used, 40 gives 0
// and 41 gives 225.
int VarArray::WillGrow(int n) const {
  if (maxElems >= n && int64_t{maxElems} >= int64_t{n} + numElems) return 0;
  return VarArrayNextCapacity(std::max(n, maxElems));
}

void VarArray::Swap(int i, int j, int n) {
  for (int k = 0; k < n; ++k) Exchange(i + k, j + k);
}

// The own table is freed first, so other must be a different array. Clearing other's pointer keeps
// its destructor from freeing the table now held here.
void VarArray::TakeTable(VarArray& other) {
  delete[] elems;
  elems = other.elems;
  maxElems = other.maxElems;
  numElems = other.numElems;
  other.elems = nullptr;
  other.maxElems = 0;
  other.numElems = 0;
}

// VVarArray

int VVarArray::Med3(int i, int j, int k) const {
  if (Compare(i, j) < 0) {
    if (Compare(j, k) < 0) return j;
    return Compare(i, k) < 0 ? k : i;
  }
  if (Compare(j, k) > 0) return j;
  return Compare(i, k) < 0 ? i : k;
}

void VVarArray::InsertionSort(int start, int n) {
  for (int m = start + 1; m < start + n; ++m)
    for (int l = m; l > start && Compare(l - 1, l) > 0; --l) Exchange(l, l - 1);
}

void VVarArray::Sort(int start, int n) {
  // Insertion sort after a partition that exchanged nothing (ordered input)
  // gives up after this many moves, so it cannot turn quadratic.
  constexpr int kShortcutMoves = 1025;
  for (;;) {
    if (n < 7) {
      InsertionSort(start, n);
      return;
    }
    int pm = start + n / 2;
    if (n > 7) {
      int pl = start;
      int pn = start + n - 1;
      // Larger ranges take the median of three medians. With n = 41, d is 5 and the samples are at
      // offsets 0, 5, 10, then 15, 20, 25, then 30, 35, 40.
      if (n > 40) {
        int d = n / 8;
        pl = Med3(pl, pl + d, pl + 2 * d);
        pm = Med3(pm - d, pm, pm + d);
        pn = Med3(pn - 2 * d, pn - d, pn);
      }
      pm = Med3(pl, pm, pn);
    }
    // The pivot stays at start during the partition, so both scans can compare against a fixed
    // position.
    Exchange(start, pm);

    // Three-way partition: items equal to the pivot gather at both ends.
    int pa = start + 1, pb = start + 1;
    int pc = start + n - 1, pd = start + n - 1;
    bool exchanged = false;
    // Between rounds, [start, pa) equals the pivot, [pa, pb) is smaller, (pc, pd] is larger and
    // the slots after pd equal it. The scans stop at a misplaced pair, which is then exchanged.
    for (;;) {
      int r;
      while (pb <= pc && (r = Compare(pb, start)) <= 0) {
        if (r == 0) {
          exchanged = true;
          Exchange(pa++, pb);
        }
        ++pb;
      }
      while (pb <= pc && (r = Compare(pc, start)) >= 0) {
        if (r == 0) {
          exchanged = true;
          Exchange(pc, pd--);
        }
        --pc;
      }
      if (pb > pc) break;
      Exchange(pb++, pc--);
      exchanged = true;
    }

    int end = start + n;
    // Moves the equal items from the ends to the middle. Exchanging only the shorter of the two
    // neighbouring blocks is enough, as order within a block does not matter. On sorted input this
    // also puts the pivot back where it came from.
    int r = std::min(pa - start, pb - pa);
    Swap(start, pb - r, r);
    r = std::min(pd - pc, end - pd - 1);
    Swap(pb, end - r, r);

    if (!exchanged) {
      int moves = 0;
      bool finished = true;
      for (int m = start + 1; m < end; ++m) {
        for (int l = m; l > start && Compare(l - 1, l) > 0; --l) {
          Exchange(l, l - 1);
          ++moves;
        }
        // Checked between items, so the last insertion may run past the cap. The range is still a
        // valid partition then, and the normal path below completes it.
        if (moves >= kShortcutMoves) {
          finished = false;
          break;
        }
      }
      if (finished) return;
    }

    if ((r = pb - pa) > 1) Sort(start, r);
    if ((r = pd - pc) > 1) {
      start = end - r;
      n = r;
      continue;
    }
    return;
  }
}

void VVarArray::Diff(Op op, VVarArray& other) {
  // Actions for {this item, other's item} by outcome: this smaller, other
  // smaller, equal.
  static const VVarSetAct kActs[3][3][2] = {
      {{PutOut, Stay}, {Stay, PutOut}, {Free, Free}},
      {{Free, Stay}, {Stay, PutOut}, {PutOut, Free}},
      {{Put3rd, Stay}, {Stay, Put3rd}, {Free, Put3rd}},
  };
  const int n1 = Count();
  const int n2 = other.Count();
  VarArray third(op == OpMerge ? n1 + n2 : 0);
  void** mine = ElemTab();
  void** theirs = other.ElemTab();
  int i = 0, j = 0, keptMine = 0, keptTheirs = 0;
  // Stay leaves the cursor alone; the other actions consume one item. PutOut compacts in place,
  // which works because kept never passes cursor.
  auto apply = [&](VVarSetAct act, void** table, int& cursor, int& kept) {
    switch (act) {
      case Stay:
        return;
      case Free:
        // This array's Destroy is used for items of both arrays.
        Destroy(table[cursor]);
        break;
      case PutOut:
        table[kept++] = table[cursor];
        break;
      case Put3rd:
        third.Put(table[cursor]);
        break;
    }
    ++cursor;
  };
  while (i < n1 || j < n2) {
    int row;
    // An exhausted side gets Stay in the chosen row, so its table is not read past the end.
    if (j >= n2)
      row = 0;
    else if (i >= n1)
      row = 1;
    else {
      int c = Compare(mine[i], theirs[j]);
      row = c < 0 ? 0 : c > 0 ? 1 : 2;
    }
    // Equal items are consumed in pairs, one from each side. For OpDiff, {3, 3} against {3}
    // therefore leaves one 3 here.
    const VVarSetAct* acts = kActs[op][row];
    apply(acts[0], mine, i, keptMine);
    apply(acts[1], theirs, j, keptTheirs);
  }
  other.SetCount(keptTheirs);
  if (op == OpMerge)
    TakeTable(third);
  else
    SetCount(keptMine);
}

void VVarArray::Uniq() {
  const int n = Count();
  if (n < 2) return;
  void** table = ElemTab();
  int kept = 1;
  for (int i = 1; i < n; ++i)
    if (Compare(table[kept - 1], table[i]) != 0) table[kept++] = table[i];
  SetCount(kept);
}

// StrArray

int StrVarArray::Compare(const void* a, const void* b) const {
  const StrBuf* x = static_cast<const StrBuf*>(a);
  const StrBuf* y = static_cast<const StrBuf*>(b);
  // A non-zero caseFolding selects strcmp byte order and zero selects CCompare. CompareKey must
  // make the same choice, or searches would not match the sorted order.
  return caseFolding ? strcmp(x->Text(), y->Text()) : StrPtr::CCompare(x->Text(), y->Text());
}

// Grows in the fixed steps, not to max itself: 100 ends with 187 slots.
StrArray::StrArray(int max) {
  while (max > 0 && array.WillGrow(max)) array.Reserve();
}

StrArray::~StrArray() { Clear(); }

StrBuf* StrArray::Put() {
  StrBuf* s = new StrBuf;
  array.Put(s);
  return s;
}

void StrArray::Clear() {
  // The strings are deleted here because the array's own Clear only resets the count and keeps the
  // table.
  for (int i = 0; i < array.Count(); ++i) delete static_cast<StrBuf*>(array.Get(i));
  array.Clear();
}

void StrArray::Remove(int i) {
  if (i < 0 || i >= array.Count()) return;
  delete static_cast<StrBuf*>(array.Get(i));
  array.Remove(i);
}

void StrArray::Copy(const StrArray* other) {
  for (int i = 0; i < other->Count(); ++i) Put()->Set(other->Get(i));
}

void StrArray::Sort(int byteOrder) {
  array.caseFolding = byteOrder;
  array.Sort();
}

int StrArray::CompareKey(int i, const StrPtr& key) const {
  const char* text = Get(i)->Text();
  return array.caseFolding ? strcmp(text, key.Text()) : StrPtr::CCompare(text, key.Text());
}

// Binary search for the lower bound, so among equal strings the first is found. For "b" in {"a",
// "c"}, hi drops to 1, then lo rises to 1, and 1 is returned.
int StrArray::Search(const StrPtr& key) const {
  int lo = 0, hi = array.Count();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (CompareKey(mid, key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

int StrArray::GetIndex(const StrPtr& key) const {
  int i = Search(key);
  return i < array.Count() && CompareKey(i, key) == 0 ? i : -1;
}

// Changing the text through the returned pointer can break the order that later searches need.
StrBuf* StrArray::Find(const StrPtr& key) {
  int i = GetIndex(key);
  return i < 0 ? nullptr : Edit(i);
}

// StrPtrArray

StrPtrArray::~StrPtrArray() { delete[] tabVal; }

void StrPtrArray::Put(const StrPtr& s) {
  if (tabLength >= tabSize) {
    int capacity = VarArrayNextCapacity(tabSize);
    if (capacity < 0) throw std::bad_alloc();
    // Allocated before the old table is deleted, so an exception here leaves the views intact.
    StrRef* grown = new StrRef[static_cast<size_t>(capacity)];
    std::copy(tabVal, tabVal + tabLength, grown);
    delete[] tabVal;
    tabVal = grown;
    tabSize = capacity;
    if (q7debug.GetLevel(DT_RECORDS) >= 5) q7debug.printf("StrPtrArray extend %d\n", capacity);
  }
  tabVal[tabLength++].Set(s);
}
