/*
 * Checks the arrays against hand-worked cases and against the standard library's sort and set
 * algorithms. IntArray supplies the order and records comparisons and destroyed items, so tests
 * can check cost and ownership as well as results. Sort tests feed generated input shapes through
 * Load, Sort and Values, while set tests go through RunDiff. Items are compared by address where
 * it matters which of two equal items survived.
 */
#include "clientlib/support/vararray.h"

#include "clientlib/support/debug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Items are ints held by pointer into a caller-owned vector; the array counts
// its comparisons and the items it was asked to destroy.
class IntArray : public VVarArray {
 public:
  int Compare(const void* a, const void* b) const override {
    // Counting happens in a const method, which is why the counters are mutable.
    ++comparisons;
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  void Destroy(void* item) const override { destroyed.push_back(static_cast<int*>(item)); }

  // Stores addresses into values, so the vector must outlive the array's use and must not
  // reallocate meanwhile. The counters are not reset; tests that check them use a fresh array.
  void Load(std::vector<int>& values) {
    Clear();
    for (int& v : values) Put(&v);
  }
  std::vector<int> Values() const {
    std::vector<int> out;
    for (int i = 0; i < Count(); ++i) out.push_back(*static_cast<int*>(Get(i)));
    return out;
  }

  mutable long comparisons = 0;
  mutable std::vector<int*> destroyed;
};

TEST(VarArray, GrowsByHalfPlusSeventyFive) {
  VarArray a;
  EXPECT_EQ(a.Capacity(), 0);
  EXPECT_EQ(a.ElemTab(), nullptr);
  std::vector<int> expectedSteps{75, 187, 355, 607, 985, 1552};
  // Left uninitialised on purpose of the test's needs: only the addresses are stored and compared.
  int values[2000];
  std::vector<int> steps;
  for (int i = 0; i < 2000; ++i) {
    a.Put(&values[i]);
    if (steps.empty() || steps.back() != a.Capacity()) steps.push_back(a.Capacity());
  }
  // 2000 items need a seventh step, to 2403 slots, which is cut off here before comparing.
  steps.resize(expectedSteps.size());
  EXPECT_EQ(steps, expectedSteps);
  // Shows that the pointers survived each move to a larger table.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(a.Get(i), &values[i]);
  EXPECT_EQ(a.Get(2000), nullptr);

  VarArray b;
  b.New(true);
  EXPECT_EQ(b.Capacity(), 75);
  EXPECT_EQ(b.Count(), 0);
  EXPECT_TRUE(b.Reserve());
  EXPECT_EQ(b.Capacity(), 187);
  VarArray c(10);
  EXPECT_EQ(c.Capacity(), 10);
  EXPECT_EQ(c.Count(), 0);
}

// The context is the vector given to SetOutputHook; each piece of output becomes one entry.
void CollectLine(void* context, const StrPtr* text) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(text->Text(), static_cast<size_t>(text->Length()));
}

TEST(VarArray, GrowthAndReleaseShowOnTheRecordsDebugOutput) {
  std::vector<std::string> lines;
  Q7DebugConfig config;
  config.SetOutputHook(&lines, CollectLine);
  config.Install();
  // Level 5 enables both the growth lines (5 and up) and the destructor line (4 and up).
  q7debug.SetTLocal("records=5");
  {
    VarArray a;
    // Only the address of x is used, so it needs no value.
    int x;
    a.Put(&x);
    StrPtrArray views;
    views.Put(StrRef("v"));
  }
  // Set after the inner scope, so the destructor line is still captured. q7debug is global, and
  // arrays in later tests consult it too.
  q7debug.SetTLocal("records=-1");
  EXPECT_EQ(lines, (std::vector<std::string>{"VarArray extend 75\n", "StrPtrArray extend 75\n", "~VarArray 1/75\n"}));
}

TEST(VarArray, WillGrow) {
  VarArray a(100);
  int x;
  for (int i = 0; i < 60; ++i) a.Put(&x);
  EXPECT_EQ(a.WillGrow(40), 0);
  EXPECT_EQ(a.WillGrow(41), (3 * 100 + 150) / 2);
  // The growth is computed from the larger of n and the capacity, so 500 gives 825, not a step up
  // from 100.
  EXPECT_EQ(a.WillGrow(500), (3 * 500 + 150) / 2);
}

TEST(VarArray, RemoveReplaceOutsideTheRangeChangeNothing) {
  VarArray a;
  int v[3];
  for (int& x : v) a.Put(&x);
  a.Remove(-1);
  a.Remove(3);
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(a.Replace(3, &v[0]), nullptr);
  EXPECT_EQ(a.Replace(-1, &v[0]), nullptr);
  // Slots 0 and 1 both hold &v[0] from here on, so Remove(0) leaves &v[0] followed by &v[2].
  EXPECT_EQ(a.Replace(1, &v[0]), &v[1]);
  EXPECT_EQ(a.Get(1), &v[0]);
  a.Remove(0);
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(a.Get(0), &v[0]);
  EXPECT_EQ(a.Get(1), &v[2]);
  a.Swap(0, 1);
  EXPECT_EQ(a.Get(0), &v[2]);
  // Move copies the pointer, so afterwards both slots hold &v[2].
  a.Move(0, 1);
  EXPECT_EQ(a.Get(1), &v[2]);
}

// --- sort ----------------------------------------------------------------

struct SortInput {
  // Also becomes part of the test name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::vector<int> (*make)(int n);
};

std::vector<int> Sorted(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}
std::vector<int> Reversed(int n) {
  auto v = Sorted(n);
  std::reverse(v.begin(), v.end());
  return v;
}
// Every item matches the pivot, so one partition leaves nothing smaller or larger to sort.
std::vector<int> AllEqual(int n) { return std::vector<int>(static_cast<size_t>(n), 7); }
// Only the values 0 to 3 occur, which gives long runs of equal items. The fixed seed repeats the
// same input on each run.
std::vector<int> ManyEqual(int n) {
  std::mt19937 rng(5);
  std::vector<int> v(static_cast<size_t>(n));
  for (int& x : v) x = static_cast<int>(rng() % 4);
  return v;
}
std::vector<int> Random(int n) {
  std::mt19937 rng(11);
  std::vector<int> v(static_cast<size_t>(n));
  for (int& x : v) x = static_cast<int>(rng() % 1000000);
  return v;
}
// Rises, then falls: n = 6 gives 0, 1, 2, 3, 2, 1.
std::vector<int> OrganPipe(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = std::min(i, n - i);
  return v;
}
// Replaces the last n / 50 items, 40 of them for n = 2000. Below 50 items nothing is replaced and
// the input is simply sorted.
std::vector<int> SortedThenRandomTail(int n) {
  auto v = Sorted(n);
  std::mt19937 rng(3);
  for (int i = n - n / 50; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int>(rng() % static_cast<unsigned>(n));
  return v;
}
// Repeats the ramp 0 to 96, so larger inputs mix ordered stretches with duplicates.
std::vector<int> Sawtooth(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i % 97;
  return v;
}

class SortDifferential : public ::testing::TestWithParam<SortInput> {};

TEST_P(SortDifferential, MatchesStdSortWithoutGoingQuadratic) {
  // The sizes sit on both sides of Sort's thresholds: below 7 insertion sort, above 7 a median of
  // three, above 40 a median of medians.
  for (int n : {0, 1, 2, 6, 7, 8, 40, 41, 100, 2000, 50000}) {
    std::vector<int> values = GetParam().make(n);
    std::vector<int> expected = values;
    std::sort(expected.begin(), expected.end());
    // A new array for each size starts the comparison count at zero.
    IntArray a;
    a.Load(values);
    a.Sort();
    ASSERT_EQ(a.Values(), expected) << GetParam().name << " n=" << n;
    // A generous n log n bound: quadratic behaviour on 50000 items would be
    // about a thousand times over it.
    double bound = 4.0 * n * std::log2(std::max(n, 2)) + 20;
    // The max with 2 avoids the logarithm of 0, and the constant 20 gives small sizes room: n = 0
    // may use 20 comparisons and n = 2 may use 28.
    EXPECT_LE(static_cast<double>(a.comparisons), bound) << GetParam().name << " n=" << n;
    EXPECT_TRUE(a.destroyed.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, SortDifferential,
                         ::testing::Values(SortInput{"sorted", Sorted}, SortInput{"reversed", Reversed},
                                           SortInput{"all_equal", AllEqual}, SortInput{"many_equal", ManyEqual},
                                           SortInput{"random", Random}, SortInput{"organ_pipe", OrganPipe},
                                           SortInput{"sorted_random_tail", SortedThenRandomTail},
                                           SortInput{"sawtooth", Sawtooth}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VVarArraySort, SortedInputFinishesThroughTheShortcut) {
  // One partition pass and one insertion-sort pass: about 2n comparisons and
  // no recursion (which would add another n log n).
  std::vector<int> values = Sorted(2000);
  IntArray a;
  a.Load(values);
  a.Sort();
  // Partition and shortcut each take roughly 2000 comparisons, and choosing the pivot adds at most
  // 12, so 6000 leaves ample margin.
  EXPECT_LT(a.comparisons, 3 * 2000);
  // Every item is back at its own place: no item was moved.
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(a.Get(i), &values[static_cast<size_t>(i)]);
}

TEST(VVarArraySort, SortsASubrangeOnly) {
  std::vector<int> values{9, 5, 4, 3, 2, 1, 0};
  IntArray a;
  a.Load(values);
  // Covers positions 1 to 4 only; the 9 before and the 1 and 0 after must stay, although they are
  // out of order.
  a.Sort(1, 4);
  EXPECT_EQ(a.Values(), (std::vector<int>{9, 2, 3, 4, 5, 1, 0}));
}

TEST(VVarArray, Med3PicksTheMedianPosition) {
  std::vector<int> values{3, 1, 2};
  IntArray a;
  a.Load(values);
  // The median 2 is at position 2; the four argument orders lead through different branches of
  // Med3.
  for (auto [i, j, k] : std::vector<std::tuple<int, int, int>>{{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}})
    EXPECT_EQ(*static_cast<int*>(a.Get(a.Med3(i, j, k))), 2);
}

TEST(VVarArray, UniqComparesNeighboursOnly) {
  std::vector<int> values{1, 1, 2, 1};
  IntArray a;
  a.Load(values);
  a.Uniq();
  // The last 1 stays because the item kept before it is 2.
  EXPECT_EQ(a.Values(), (std::vector<int>{1, 2, 1}));
  EXPECT_TRUE(a.destroyed.empty());
  // The first item of an equal run is the one kept.
  EXPECT_EQ(a.Get(0), &values[0]);
}

// --- set operations --------------------------------------------------------

struct DiffResult {
  std::vector<int> mine, theirs;
};

// Pass a to inspect the destroyed items or addresses afterwards; otherwise a local array is used.
// After OpMerge that array may point into right, so both vectors must outlive it. The second array
// ends with this call, hence the copied values.
DiffResult RunDiff(VVarArray::Op op, std::vector<int>& left, std::vector<int>& right, IntArray* a = nullptr) {
  IntArray local;
  IntArray& x = a ? *a : local;
  IntArray y;
  x.Load(left);
  y.Load(right);
  x.Diff(op, y);
  return {x.Values(), y.Values()};
}

TEST(VVarArrayDiff, SmallCases) {
  std::vector<int> left{1, 3}, right{2, 3};
  IntArray merged;
  // Steps: 1 is below 2 and goes to the third table, then 2 does, then the two 3s meet, where
  // left's is destroyed and right's is stored.
  auto m = RunDiff(VVarArray::OpMerge, left, right, &merged);
  EXPECT_EQ(m.mine, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(m.theirs.empty());
  EXPECT_EQ(merged.Get(2), &right[1]);  // the common item is other's
  ASSERT_EQ(merged.destroyed.size(), 1u);
  EXPECT_EQ(merged.destroyed[0], &left[1]);

  IntArray intersected;
  auto i = RunDiff(VVarArray::OpIntersect, left, right, &intersected);
  EXPECT_EQ(i.mine, (std::vector<int>{3}));
  EXPECT_EQ(i.theirs, (std::vector<int>{2}));
  EXPECT_EQ(intersected.Get(0), &left[1]);  // this array's item
  ASSERT_EQ(intersected.destroyed.size(), 2u);  // this array's 1, other's 3

  IntArray diffed;
  auto d = RunDiff(VVarArray::OpDiff, left, right, &diffed);
  EXPECT_EQ(d.mine, (std::vector<int>{1}));
  EXPECT_EQ(d.theirs, (std::vector<int>{2}));
  EXPECT_EQ(diffed.destroyed.size(), 2u);  // both 3s
}

TEST(VVarArrayDiff, MatchesStdSetOperations) {
  std::mt19937 rng(17);
  for (int round = 0; round < 200; ++round) {
    auto make = [&] {
      // Sizes run from 0 to 59, so empty inputs can occur. Sorting and removing duplicates gives
      // Diff the order it requires.
      std::vector<int> v(rng() % 60);
      for (int& x : v) x = static_cast<int>(rng() % 50);
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
      return v;
    };
    std::vector<int> left = make(), right = make();
    std::vector<int> onlyLeft, onlyRight, common, both;
    std::set_difference(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(onlyLeft));
    std::set_difference(right.begin(), right.end(), left.begin(), left.end(), std::back_inserter(onlyRight));
    std::set_intersection(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(common));
    std::set_union(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(both));

    IntArray counter;
    auto d = RunDiff(VVarArray::OpDiff, left, right, &counter);
    EXPECT_EQ(d.mine, onlyLeft);
    EXPECT_EQ(d.theirs, onlyRight);
    // Each common value is destroyed once for either side, hence twice the count.
    EXPECT_EQ(counter.destroyed.size(), 2 * common.size());
    // One comparison per step at most: linear.
    EXPECT_LE(counter.comparisons, static_cast<long>(left.size() + right.size()));

    auto i = RunDiff(VVarArray::OpIntersect, left, right);
    EXPECT_EQ(i.mine, common);
    EXPECT_EQ(i.theirs, onlyRight);

    auto m = RunDiff(VVarArray::OpMerge, left, right);
    EXPECT_EQ(m.mine, both);
    EXPECT_TRUE(m.theirs.empty());
  }
}

// --- strings -------------------------------------------------------------

std::vector<std::string> Texts(const StrArray& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.Count(); ++i) out.emplace_back(a.Get(i)->Text());
  return out;
}

TEST(StrArray, SortByteOrderOrFolded) {
  StrArray a;
  for (const char* s : {"B", "a", "C"}) a.Put()->Set(s);
  a.Sort(0);
  // Folded, "a" sorts before "B"; in byte order the capitals come first.
  EXPECT_EQ(Texts(a), (std::vector<std::string>{"a", "B", "C"}));
  a.Sort(1);
  EXPECT_EQ(Texts(a), (std::vector<std::string>{"B", "C", "a"}));
}

TEST(StrArray, SearchGetIndexFind) {
  StrArray empty;
  EXPECT_EQ(empty.Search(StrRef("x")), 0);
  EXPECT_EQ(empty.GetIndex(StrRef("x")), -1);

  StrArray a;
  a.Put()->Set("a");
  a.Put()->Set("c");
  a.Sort(1);
  EXPECT_EQ(a.Search(StrRef("b")), 1);
  // A key above all strings gives the count, which is not a valid index.
  EXPECT_EQ(a.Search(StrRef("d")), 2);
  EXPECT_EQ(a.Search(StrRef("a")), 0);
  EXPECT_EQ(a.GetIndex(StrRef("b")), -1);
  EXPECT_EQ(a.GetIndex(StrRef("c")), 1);
  // Under byte order "A" differs from "a". After Sort(0) below, the same lookup succeeds, since
  // searches follow the order of the last Sort.
  EXPECT_EQ(a.Find(StrRef("A")), nullptr);
  a.Sort(0);
  ASSERT_NE(a.Find(StrRef("A")), nullptr);
  EXPECT_STREQ(a.Find(StrRef("A"))->Text(), "a");
}

TEST(StrArray, RemoveCopyClear) {
  StrArray a(5);
  for (const char* s : {"x", "y", "z"}) a.Put()->Set(s);
  a.Remove(1);
  // Position 7 is outside the range, so nothing is deleted.
  a.Remove(7);
  EXPECT_EQ(Texts(a), (std::vector<std::string>{"x", "z"}));
  StrArray b;
  b.Put()->Set("first");
  // Copy appends, so "first" stays in front.
  b.Copy(&a);
  EXPECT_EQ(Texts(b), (std::vector<std::string>{"first", "x", "z"}));
  EXPECT_EQ(b.Get(3), nullptr);
  b.Clear();
  EXPECT_EQ(b.Count(), 0);
}

TEST(StrPtrArray, HoldsViewsAndGrows) {
  std::vector<std::string> texts;
  // All texts exist before the first view is taken, because a reallocation of the vector could
  // move the characters the views point at.
  for (int i = 0; i < 200; ++i) texts.push_back("t" + std::to_string(i));
  StrPtrArray a;
  for (const auto& t : texts) a.Put(StrRef(t.c_str()));
  EXPECT_EQ(a.Count(), 200);
  // Compares addresses, not text: the view still points at the original characters after the table
  // grew from 75 to 187 to 355 slots.
  EXPECT_EQ(a.Get(150)->Text(), texts[150].c_str());
  EXPECT_EQ(a.Get(200), nullptr);
  a.Clear();
  EXPECT_EQ(a.Count(), 0);
}

}  // namespace
