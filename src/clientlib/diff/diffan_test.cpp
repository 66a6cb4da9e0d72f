/*
 * Exercises the snake analysis on integer vectors, then the file sequences that feed it.
 * DiffAnalyze does its whole search in the constructor, so a test only walks the finished list,
 * often through CheckSnakes, whose count of common elements is held against an independently
 * computed length. The sequence tests write scratch files, load them under an element rule and
 * check equality, offsets, hashes, table growth and read errors. Tests that set a tunable remove
 * it once the objects that depend on it are built.
 */
#include "clientlib/diff/diffan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "clientlib/diff/difftestutil.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/fileio.h"

namespace {

using difftest::File;
using difftest::Fmt;
using difftest::Put;
using difftest::Scratch;

// A sequence of small integers, for the analysis alone.
class IntSeq : public VSequence {
 public:
  // The analysis finds no hash table in this type, so its search goes through the virtual calls
  // below.
  explicit IntSeq(std::vector<int> v) : e(std::move(v)) {}
  LineNo Lines() override { return static_cast<LineNo>(e.size()); }
  // As this agrees with ProbablyEqual, the confirming pass in LCS never drops a pair the search
  // matched.
  int Equal(LineNo a, VSequence* B, LineNo b) override { return ProbablyEqual(a, B, b); }
  int ProbablyEqual(LineNo a, VSequence* B, LineNo b) override {
    return e[a] == static_cast<IntSeq*>(B)->e[b];
  }
  std::vector<int> e;
};

// Longest common subsequence length by dynamic programming over two rows; prev is the finished row
// for the shorter prefix of a. For {1,2,3} and {1,3} the rows end in 1, 1 and 2, so the result is
// 2.
int LcsOracle(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Checks the snake list's shape and that every snake holds equal elements;
// returns the number of common elements.
int CheckSnakes(const DiffAnalyze& d, IntSeq& A, IntSeq& B) {
  const Snake* s = d.GetSnake();
  EXPECT_NE(s, nullptr);
  if (!s) return -1;
  EXPECT_EQ(s->x, 0);
  EXPECT_EQ(s->y, 0);
  int common = 0;
  const Snake* last = s;
  // last trails s by one, so after the loop it is the final snake.
  for (; s; last = s, s = s->next) {
    EXPECT_EQ(s->u - s->x, s->v - s->y);
    EXPECT_LE(s->x, s->u);
    if (s != d.GetSnake()) {
      EXPECT_GE(s->x, last->u);
      EXPECT_GE(s->y, last->v);
    }
    for (LineNo i = 0; i < s->u - s->x; ++i) EXPECT_TRUE(A.Equal(s->x + i, &B, s->y + i));
    common += s->u - s->x;
  }
  EXPECT_EQ(last->u, A.Lines());
  EXPECT_EQ(last->v, B.Lines());
  return common;
}

// Makes random insertions, deletions and replacements. A position equal to the size appends on
// insertion and changes nothing in the other two cases, which also covers an empty vector.
std::vector<int> Edit(std::mt19937& rng, std::vector<int> v, int edits, int alphabet) {
  for (int i = 0; i < edits; ++i) {
    size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
    switch (rng() % 3) {
      case 0:
        v.insert(v.begin() + static_cast<long>(at), static_cast<int>(rng() % alphabet));
        break;
      case 1:
        if (at < v.size()) v.erase(v.begin() + static_cast<long>(at));
        break;
      default:
        if (at < v.size()) v[at] = static_cast<int>(rng() % alphabet);
        break;
    }
  }
  return v;
}

// Every fourth round pairs unrelated vectors, the others a vector and its edited copy. An
// unrelated pair has at most 78 elements, so a search from both ends needs at most 39 steps, below
// the floor of 42 for maxD; an edited copy is at most 24 insertions and deletions away. The effort
// bound is not reached, so the match must be a longest one.
TEST(DiffAnalyze, CommonLengthEqualsLongestCommonSubsequence) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 400; ++round) {
    int alphabet = 2 + static_cast<int>(rng() % 6);
    std::vector<int> a(rng() % 40);
    for (int& x : a) x = static_cast<int>(rng() % alphabet);
    std::vector<int> b = round % 4 == 0 ? std::vector<int>(rng() % 40) : Edit(rng, a, 1 + rng() % 12, alphabet);
    if (round % 4 == 0) {
      for (int& x : b) x = static_cast<int>(rng() % alphabet);
    }
    IntSeq A(a), B(b);
    DiffAnalyze d(&A, &B);
    EXPECT_EQ(CheckSnakes(d, A, B), LcsOracle(a, b)) << "round " << round;
  }
}

// Half the total length is 100000, not below the threshold of 50000, so maxD is 10000000 / 100000
// = 100. For the huge pair the quotient is 3 and for the small pair half the length is 1; both are
// raised to 42.
TEST(DiffAnalyze, EffortBoundFallsWithSizeButNotBelowFloor) {
  IntSeq A(std::vector<int>(100000, 1)), B(std::vector<int>(100000, 1));
  DiffAnalyze big(&A, &B);
  EXPECT_EQ(big.MaxD(), 100);
  const Snake* s = big.GetSnake();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->next, nullptr);
  EXPECT_EQ(s->u, 100000);

  IntSeq small1({1, 2}), small2({3});
  EXPECT_EQ(DiffAnalyze(&small1, &small2).MaxD(), 42);
  IntSeq huge1(std::vector<int>(3000000, 1)), huge2(std::vector<int>(3000000, 1));
  EXPECT_EQ(DiffAnalyze(&huge1, &huge2).MaxD(), 42);
}

TEST(DiffAnalyze, OverEffortStillGivesAValidScript) {
  // Sequences far apart: the search gives up at maxD and splits boxes at
  // their centres; the snakes must still be real matches in order.
  std::mt19937 rng(7);
  // The non-zero fastMaxD below selects this limit whatever the size: 1000 / 1500 is 0, which the
  // floor raises to 42.
  q7tunable.Set("diff.slimit1=1000");
  for (int round = 0; round < 6; ++round) {
    std::vector<int> a(1500), b(1500);
    for (int& x : a) x = static_cast<int>(rng() % 4);
    for (int& x : b) x = static_cast<int>(rng() % 4);
    IntSeq A(a), B(b);
    DiffAnalyze d(&A, &B, 1);
    EXPECT_EQ(d.MaxD(), 42);
    int common = CheckSnakes(d, A, B);
    // A centre split can miss matches, so the oracle is only an upper bound here.
    EXPECT_LE(common, LcsOracle(a, b));
    EXPECT_GT(common, 0);
  }
  q7tunable.Unset("diff.slimit1");
}

TEST(DiffAnalyze, EmptyAndIdenticalInputs) {
  IntSeq e1({}), e2({});
  DiffAnalyze empty(&e1, &e2);
  const Snake* s = empty.GetSnake();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->next, nullptr);
  EXPECT_EQ(s->u, 0);

  IntSeq a({1, 2, 3}), b({1, 2, 3});
  DiffAnalyze same(&a, &b);
  s = same.GetSnake();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->next, nullptr);
  EXPECT_EQ(s->x, 0);
  EXPECT_EQ(s->u, 3);
  EXPECT_EQ(s->v, 3);

  // With one side empty LCS is skipped and BracketSnake supplies both snakes, empty ones at (0, 0)
  // and (0, 3); the gap between them is the three added elements.
  IntSeq one({}), three({4, 5, 6});
  DiffAnalyze added(&one, &three);
  s = added.GetSnake();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->next, nullptr);
  EXPECT_EQ(s->next->x, 0);
  EXPECT_EQ(s->next->y, 3);
}

// For {2,1,2,1,3} against {2,1,3} the common prefix makes a first snake ending at (2, 2), and the
// 3 starts the next one at (4, 2). The deleted pair is therefore the second 2,1 and not the first.
TEST(DiffAnalyze, DifferencesMoveToTheLatestEquivalentPlace) {
  struct Case {
    std::vector<int> a, b;
    LineNo firstEndX, firstEndY;  // where the first snake ends
  };
  const Case cases[] = {
      {{1, 1, 1}, {1, 1, 1, 1}, 3, 3},        // insertion after the run
      {{1, 1, 1, 1}, {1, 1, 1}, 3, 3},        // deletion at the end of the run
      {{2, 1, 2, 1, 3}, {2, 1, 3}, 2, 2},      // a repeated pair deleted
      {{5, 1, 1, 6}, {5, 1, 1, 1, 1, 6}, 3, 3},
  };
  for (const Case& c : cases) {
    IntSeq A(c.a), B(c.b);
    DiffAnalyze d(&A, &B);
    const Snake* s = d.GetSnake();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->u, c.firstEndX);
    EXPECT_EQ(s->v, c.firstEndY);
    EXPECT_EQ(CheckSnakes(d, A, B), LcsOracle(c.a, c.b));
  }
}

// Whether the one-element files compare equal under the rule.
bool SameUnder(const Scratch& s, const char* rule, const std::string& a, const std::string& b) {
  Put(s.Path("a"), a);
  Put(s.Path("b"), b);
  DiffFlags flags(rule);
  auto fa = File(s.Path("a"));
  auto fb = File(s.Path("b"));
  Error e;
  Sequence sa(fa.get(), flags, &e);
  Sequence sb(fb.get(), flags, &e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  DiffAnalyze d(&sa, &sb);
  // The list runs from (0, 0) to the ends of both sequences, and a difference can only lie between
  // two snakes, so a single snake means equal.
  return d.GetSnake() && !d.GetSnake()->next;
}

TEST(Sequence, ElementRulesDecideEquality) {
  Scratch s;
  struct Case {
    const char* rule;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"", "abc", "abc\n", false},
      {"l", "abc", "abc\n", true},
      {"", "a\r\nb\n", "a\nb\n", false},
      {"l", "a\r\nb\n", "a\nb\n", true},
      {"l", "a\rb\n", "a\nb\n", true},
      {"b", "a\r\nb\n", "a\nb\n", true},
      {"w", "a\r\nb\n", "a\nb\n", true},
      {"b", "a  b\n", "a b\n", true},
      {"b", "a  b\n", "ab\n", false},
      {"b", "a\tb \n", "a b\n", true},
      {"b", " a\n", "a\n", false},
      {"w", "a  b\n", "a b\n", true},
      {"w", "a  b\n", "ab\n", true},
      {"w", " a \t\n", "a\n", true},
      {"w", "a\n", "b\n", false},
      {"l", "ab\n", "abc\n", false},
      {"", "x\ny\n", "x\ny\n", true},
      // Same hash (a leading NUL byte adds nothing to it), different text.
      {"", std::string("\0a\n", 3), "a\n", false},
      {"l", std::string("\0a\n", 3), "a\n", false},
      {"h", "one two", "one  two", false},
      {"h", "one two three", "one two three", true},
      {"v", "if(a==b)", "if(a==b)", true},
      {"v", "if(a==b)", "if (a==b)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameUnder(s, c.rule, c.a, c.b), c.same)
        << "rule '" << c.rule << "' a=" << testing::PrintToString(c.a) << " b=" << testing::PrintToString(c.b);
  }
}

TEST(Sequence, ElementBoundariesAndHashes) {
  Scratch s;
  struct Case {
    const char* rule;
    std::string text;
    std::vector<offL_t> starts;  // element starts, then the end
  };
  // The last start in each row is the end offset. Under "v" the text splits into ab, +=, 1, the
  // blank, CR LF and x: a change of class ends an element, except that an LF stays with the CR
  // before it.
  const Case cases[] = {
      {"", "", {0}},
      {"", "a\nbc\nd", {0, 2, 5, 6}},
      {"h", "ab  c\n", {0, 3, 4, 6}},
      {"v", "ab+=1 \r\nx", {0, 2, 4, 5, 6, 8, 9}},
      {"l", "a\r\nb\rc", {0, 3, 5, 6}},
      {"w", "a\r\n\n", {0, 3, 4}},
  };
  for (const Case& c : cases) {
    Put(s.Path("f"), c.text);
    auto f = File(s.Path("f"));
    Error e;
    DiffFlags flags(c.rule);
    Sequence seq(f.get(), flags, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    std::vector<offL_t> starts;
    for (LineNo l = 0; l <= seq.Lines(); ++l) starts.push_back(seq.Offset(l));
    EXPECT_EQ(starts, c.starts) << "rule '" << c.rule << "' " << testing::PrintToString(c.text);
  }
  // Lines hash h = h * 293 + byte over every byte.
  Put(s.Path("f"), "ab\n");
  auto f = File(s.Path("f"));
  Error e;
  Sequence seq(f.get(), DiffFlags(""), &e);
  // Three bytes are fewer than one block of eight, so HashSpan reaches this value in its byte loop
  // alone.
  HashVal want = ((0u * 293 + 'a') * 293 + 'b') * 293 + '\n';
  EXPECT_EQ(seq.Hash(0), want);
}

using difftest::FailingFile;

// The file has 400000 bytes, so the first table has 400000 / 32 + 200 = 12700 entries. When it
// fills, the average element is 17 bytes long and the next size is 520000 / 17 = 30588; doubling
// then gives 61176 and 122352, enough for 102000 lines and the end offset.
TEST(Sequence, TableGrowsPastItsEstimates) {
  // Long lines first, then short ones: the estimate made from the first
  // lines is far too small and the table must keep growing, never losing
  // what it holds.
  Scratch s;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::string(99, 'x') + "\n";
  for (int i = 0; i < 100000; ++i) text += std::to_string(i % 10) + "\n";
  Put(s.Path("f"), text);
  for (const char* maxmap : {"filesys.maxmap=0", "filesys.maxmap=1073741824"}) {
    q7tunable.Set(maxmap);
    auto f = File(s.Path("f"));
    Error e;
    Sequence seq(f.get(), DiffFlags(""), &e);
    // The constructor has already loaded the file. Unsetting before the assertions matters because
    // a failed ASSERT leaves the test at once.
    q7tunable.Unset("filesys.maxmap");
    ASSERT_FALSE(e.Test()) << Fmt(e);
    ASSERT_EQ(seq.Lines(), 102000) << maxmap;
    EXPECT_GT(seq.Capacity(), seq.Lines());
    EXPECT_GE(seq.ReallocCount(), 3);
    EXPECT_EQ(seq.Offset(2000), 200000);
    EXPECT_EQ(seq.Offset(102000), static_cast<offL_t>(text.size()));
  }
}

// To the loader a failed read looks like an early end of file, so the constructor copies the
// reader's error into e afterwards. Without that step a truncated sequence would pass as the whole
// file.
TEST(Sequence, UnreadableFileIsAnError) {
  Scratch s;
  Put(s.Path("f"), std::string(300000, 'a'));
  q7tunable.Set("filesys.maxmap=0,filesys.bufsize=65536");
  FailingFile f;
  f.Set(StrRef(s.Path("f").c_str()));
  Error e;
  Sequence seq(&f, DiffFlags(""), &e);
  q7tunable.Unset("filesys.maxmap");
  q7tunable.Unset("filesys.bufsize");
  ASSERT_TRUE(e.Test());
  EXPECT_NE(Fmt(e).find("read"), std::string::npos) << Fmt(e);

  auto missing = File(s.Path("missing"));
  Error e2;
  Sequence none(missing.get(), DiffFlags(""), &e2);
  EXPECT_TRUE(e2.Test());
}

}  // namespace
