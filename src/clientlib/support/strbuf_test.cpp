/*
 * Checks the counted strings against exact results: capacities after growth, stored bytes and the
 * NUL behind them, the sign of comparisons, and number texts in both directions. Most checks run
 * over tables of inputs and expected values, so a new case is usually one more row. The
 * word-at-a-time comparison is also run on random texts against a plain byte-by-byte version of
 * the same rules. The case mode is process-wide state, so tests that change it use a fixture that
 * puts the old mode back.
 */
#include "clientlib/support/strbuf.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace {

// Reduces a comparison result to -1, 0 or 1, so that tables and the reference function are matched
// on sign and not on the size of the difference.
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Restores the process-wide case mode after each test.
class CaseMode : public ::testing::Test {
 protected:
  // Restoring goes through the same setter, so the "already set" flag stays true for the rest of
  // the process; only the mode itself is put back.
  void TearDown() override { StrPtr::SetCaseFolding(saved); }
  // Initialised when the fixture object is built, which is before the test body runs, so it holds
  // the mode from before the test.
  StrPtr::CaseUse saved = StrPtr::CaseUsage();
};

// --- growth -------------------------------------------------------------

struct GrowthCase {
  const char* name;
  std::vector<int> appends;  // byte counts appended one after another
  int capacity;              // BufSize afterwards
};

// Each case starts from an empty buffer, so its first append leaves the shared buffer and later
// ones grow an allocation of the buffer's own, if they grow at all.
class StrBufGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(StrBufGrowth, CapacityFollowsTheGrowthSteps) {
  StrBuf b;
  std::string expected;
  for (int n : GetParam().appends) {
    std::string chunk(static_cast<size_t>(n), 'x');
    b.Append(chunk.data(), n);
    expected += chunk;
  }
  EXPECT_EQ(b.BufSize(), GetParam().capacity);
  EXPECT_EQ(std::string(b.Text(), static_cast<size_t>(b.Length())), expected);
  EXPECT_EQ(b.Text()[b.Length()], 0);
}

// R is the text length plus one for the NUL. Ten bytes need R = 11 and get 12; one more byte still
// fits, but five more need R = 16 and get (48 + 90) / 2 = 69. The cases r_4095 and r_4096 sit on
// both sides of the limit for the extra byte, so both end at 4096.
INSTANTIATE_TEST_SUITE_P(
    Steps, StrBufGrowth,
    ::testing::Values(GrowthCase{"one_byte", {1}, 3}, GrowthCase{"ten_bytes", {10}, 12},
                      GrowthCase{"ten_then_five", {10, 5}, 69}, GrowthCase{"within_capacity", {10, 1}, 12},
                      GrowthCase{"r_4095", {4094}, 4096}, GrowthCase{"r_4096", {4095}, 4096},
                      GrowthCase{"big_first", {10000}, 10001},
                      // from an allocation of its own: (3R + 90) / 2
                      GrowthCase{"second_growth_odd", {1, 2}, (3 * 4 + 90) / 2},
                      GrowthCase{"third_growth", {10, 5, 60}, (3 * 76 + 90) / 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrBuf, EmptyBuffersShareOneZeroBufferAndAllocateNothing) {
  StrBuf a, b;
  EXPECT_EQ(a.Text(), StrBuf::nullStrBuf);
  EXPECT_EQ(a.Text(), b.Text());
  EXPECT_EQ(a.BufSize(), 0);
  EXPECT_EQ(a.Length(), 0);
  EXPECT_STREQ(a.Text(), "");
  a.Append("xy");
  a.Reset();
  // Reset has to return to the shared buffer itself, not to an empty allocation, and the earlier
  // append must not have written into that buffer, which every empty string reads.
  EXPECT_EQ(a.Text(), StrBuf::nullStrBuf);
  EXPECT_EQ(StrBuf::nullStrBuf[0], 0);
}

TEST(StrBuf, BlockFormsAllocateExactly) {
  StrBuf b;
  b.BlockAppend("abcd");
  EXPECT_EQ(b.BufSize(), 5);
  b.UBlockAppend("ef", 2);
  EXPECT_EQ(b.BufSize(), 7);
  char* p = b.BlockAlloc(3);
  // BlockAlloc writes no NUL and so reserves no room for one: the capacity equals the nine text
  // bytes.
  EXPECT_EQ(b.BufSize(), 9);  // R = new length for Alloc
  memcpy(p, "ghi", 3);
  EXPECT_EQ(b.Length(), 9);
  // The text fills the allocation completely, so writing the NUL needs R = 10 and grows by the
  // amortised rule to 60, not by the exact one.
  b.Terminate();
  EXPECT_STREQ(b.Text(), "abcdefghi");
  EXPECT_EQ(b.BufSize(), (3 * 10 + 90) / 2);
}

TEST(StrBuf, ExtendAndAllocNeedNoRoomForTheNul) {
  StrBuf b;
  b.Extend('a');
  EXPECT_EQ(b.BufSize(), 2);  // R = 1, plus one from the shared buffer
  b.Extend("bc", 2);
  // The capacity of 2 had to grow for the third byte. Until Terminate runs, the byte after the
  // text is unspecified, so only the length is checked here.
  EXPECT_EQ(b.Length(), 3);
  b.Terminate();
  EXPECT_STREQ(b.Text(), "abc");
}

TEST(StrBuf, CapacityNeverShrinksExceptThroughReset) {
  StrBuf b;
  b.Append(std::string(100, 'x').c_str());
  int capacity = b.BufSize();
  b.Clear();
  EXPECT_STREQ(b.Text(), "");
  b.Set("short");
  // A hundred bytes gave R = 101 and a capacity of 102. Clear and the shorter Set both reuse that
  // allocation.
  EXPECT_EQ(b.BufSize(), capacity);
  EXPECT_STREQ(b.Text(), "short");
  b.Reset();
  EXPECT_EQ(b.BufSize(), 0);
}

TEST(StrBuf, AppendingItsOwnTextDoublesIt) {
  StrBuf b;
  b.Set("abc");
  // Source and destination are the same buffer, so the source length has to be taken before the
  // append changes it.
  b.Append(&b);
  EXPECT_STREQ(b.Text(), "abcabc");
  // Growth moves the allocation while the source still points into it.
  for (int i = 0; i < 6; ++i) b.Append(b.Text(), b.Length());
  // The text was six bytes long after the first doubling, and six more doublings multiply that by
  // 64, giving 384. The first and last six bytes are checked because a copy from a stale source
  // would damage the later parts.
  EXPECT_EQ(b.Length(), 6 * 64);
  EXPECT_EQ(std::string(b.Text(), 6), "abcabc");
  EXPECT_EQ(std::string(b.Text() + 6 * 63, 6), "abcabc");
}

TEST(StrBuf, SetFromItselfOrAPartOfItself) {
  StrBuf b;
  b.Set("hello world");
  b.Set(&b);
  EXPECT_STREQ(b.Text(), "hello world");
  // The source starts six bytes into the destination, so the ranges can overlap and the length
  // must be measured before anything is overwritten. The next two calls repeat this with an
  // explicit length and with a view.
  b.Set(b.Text() + 6);
  EXPECT_STREQ(b.Text(), "world");
  EXPECT_EQ(b.Length(), 5);
  b.Set(b.Text(), 3);
  EXPECT_STREQ(b.Text(), "wor");
  StrRef tail(b.Text() + 1, 2);
  b.Set(tail);
  EXPECT_STREQ(b.Text(), "or");
}

TEST(StrBuf, CopyAndMoveOwnTheirBytes) {
  StrBuf a("text");
  StrBuf copy(a);
  EXPECT_NE(copy.Text(), a.Text());
  EXPECT_STREQ(copy.Text(), "text");
  StrBuf moved(static_cast<StrBuf&&>(a));
  EXPECT_STREQ(moved.Text(), "text");
  // A moved-from string is back in the shared empty state, so it can be destroyed or assigned
  // again, as the next line does. That assignment copies, because `moved` is a named object.
  EXPECT_EQ(a.Text(), StrBuf::nullStrBuf);
  a = moved;
  EXPECT_STREQ(a.Text(), "text");
}

TEST(StrBuf, StreamOperatorsAppendNumbersAndStrings) {
  StrBuf b;
  StrRef ref("r");
  // The lowest 64-bit value is written as a subtraction because its magnitude does not fit a
  // signed literal. The last operand is above the signed range and would print as -1 if it were
  // converted to a signed number.
  b << "a" << ref << &ref << 12 << -3L << (-9223372036854775807LL - 1) << 7u << 18446744073709551615UL;
  EXPECT_STREQ(b.Text(), "arr12-3-9223372036854775808718446744073709551615");
}

TEST(StrBuf, Fill) {
  StrBuf b("abcdef");
  b.Fill("*", 3);
  EXPECT_STREQ(b.Text(), "***def");
  // The count is cut to the text length, so a fill neither lengthens the string nor runs over its
  // NUL.
  b.Fill("-", 100);
  EXPECT_STREQ(b.Text(), "------");
  EXPECT_EQ(b.Length(), 6);
}

struct BlanksCase {
  const char* input;
  const char* truncated;
  const char* trimmed;
};

// Only spaces count as blanks. In "a \t" the last byte is a tab, so the space before it is not
// trailing and the text stays as it is.
TEST(StrBuf, TruncateAndTrimBlanks) {
  const BlanksCase cases[] = {
      {"  a b  ", "  a b", "a b"}, {"\ta ", "\ta", "\ta"},  {"   ", "", ""},
      {"abc", "abc", "abc"},       {"", "", ""},            {" x", " x", "x"},
      {"a \t", "a \t", "a \t"},
  };
  for (const auto& c : cases) {
    StrBuf t(c.input);
    t.TruncateBlanks();
    EXPECT_STREQ(t.Text(), c.truncated) << '"' << c.input << '"';
    EXPECT_EQ(t.Length(), static_cast<int>(strlen(c.truncated))) << '"' << c.input << '"';
    StrBuf m(c.input);
    m.TrimBlanks();
    EXPECT_STREQ(m.Text(), c.trimmed) << '"' << c.input << '"';
    EXPECT_EQ(m.Length(), static_cast<int>(strlen(c.trimmed))) << '"' << c.input << '"';
  }
  StrBuf empty;
  empty.TrimBlanks();
  empty.TruncateBlanks();
  // Both calls must leave an empty string on the shared buffer, without allocating and without
  // writing to it.
  EXPECT_EQ(empty.Text(), StrBuf::nullStrBuf);
}

TEST(StrBuf, CompressAndUnCompressArePrefixInverses) {
  StrRef prev("abcxyz");
  StrBuf b("abcdef");
  b.Compress(&prev);
  EXPECT_STREQ(b.Text(), "03def");
  // The five characters need R = 6, plus one byte for a first growth. The string had a capacity of
  // 8 before, so the result lies in a new allocation and not in the old one.
  EXPECT_EQ(b.BufSize(), 3 + 4);
  b.UnCompress(&prev);
  EXPECT_STREQ(b.Text(), "abcdef");

  std::string longText(300, 'p');
  StrBuf c(longText.c_str());
  StrRef same(longText.c_str());
  c.Compress(&same);
  // Two hex digits can express at most 255, so of 300 shared bytes only 255 are dropped and the
  // other 45 are stored as text, though they match too.
  EXPECT_EQ(std::string(c.Text()), "FF" + std::string(45, 'p'));
  c.UnCompress(&same);
  EXPECT_EQ(std::string(c.Text()), longText);

  StrBuf lower("0aZ");
  StrRef base("0123456789ab");
  // Lower-case hex digits are accepted on reading: "0a" is 10, so the first ten bytes of the base
  // come before the "Z".
  lower.UnCompress(&base);
  EXPECT_STREQ(lower.Text(), "0123456789Z");
}

TEST(StrBuf, TailEncodingRoundTrips) {
  StrRef other("//ws/main/a.c");
  StrBuf b("//depot/main/a.c");
  // The shared tail "/main/a.c" starts at offset 4 of the other path. That offset is returned and
  // stored as two hex digits, and the leading mark is dropped; decoding puts back the mark, the
  // stored middle and the other path from offset 4 on.
  EXPECT_EQ(b.EncodeTail(other, "//"), 4);
  EXPECT_STREQ(b.Text(), "04depot");
  EXPECT_EQ(b.DecodeTail(other, "//"), 4);
  EXPECT_STREQ(b.Text(), "//depot/main/a.c");

  StrBuf unmarked("//depot/x");
  // The result has three meanings: a positive offset when the text was converted, 0 when the form
  // does not apply and -1 when it cannot be encoded or decoded.
  EXPECT_EQ(unmarked.DecodeTail(other, "//"), 0);  // begins with the mark: not encoded
  StrBuf noSlash("abc");
  EXPECT_EQ(noSlash.EncodeTail(StrRef("ab"), nullptr), 0);
  StrBuf wrongMark("xxdepot/main/a.c");
  EXPECT_EQ(wrongMark.EncodeTail(other, "//"), 0);
  StrBuf bad("02abc");
  EXPECT_EQ(bad.DecodeTail(other, nullptr), -1);  // k < 3
  EXPECT_EQ(bad.DecodeTail(StrRef(""), nullptr), -1);
  StrBuf tooFar("FFabc");
  EXPECT_EQ(tooFar.DecodeTail(other, nullptr), -1);  // other shorter than k
  // All of the text is shared: nothing would remain to carry the position.
  StrBuf whole("/a.c");
  EXPECT_EQ(whole.EncodeTail(StrRef("//ws/main/a.c"), nullptr), -1);
}

// --- comparisons --------------------------------------------------------

struct CompareCase {
  const char* a;
  const char* b;
  int unix, windows, hybrid;  // sign of SCompare in each mode
};

// Hybrid mode orders by folded letters first and uses the exact bytes only to break a tie: "abc"
// sorts before "ABD" as in Windows mode, but after "ABC" as in Unix mode.
class SCompareModes : public CaseMode, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(SCompareModes, SignPerCaseMode) {
  const auto& c = GetParam();
  const int expected[] = {c.unix, c.windows, c.hybrid};
  for (int mode = 0; mode < 3; ++mode) {
    StrPtr::SetCaseFolding(static_cast<StrPtr::CaseUse>(mode));
    EXPECT_EQ(Sign(StrPtr::SCompare(c.a, c.b)), expected[mode]) << c.a << " vs " << c.b << " mode " << mode;
    EXPECT_EQ(Sign(StrRef(c.a).SCompare(StrRef(c.b))), expected[mode]);
    EXPECT_EQ(Sign(StrRef(c.a).Compare(StrRef(c.b))), expected[mode]);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SCompareModes,
                         ::testing::Values(CompareCase{"abc", "ABD", 1, -1, -1}, CompareCase{"abc", "ABC", 1, 0, 1},
                                           CompareCase{"ABC", "abc", -1, 0, -1}, CompareCase{"a_", "aB", 1, -1, -1},
                                           CompareCase{"same", "same", 0, 0, 0}, CompareCase{"ab", "abc", -1, -1, -1},
                                           CompareCase{"Ab", "abc", -1, -1, -1}, CompareCase{"", "", 0, 0, 0},
                                           // bytes from 0x80 on never fold and compare unsigned
                                           CompareCase{"\xc3\xa9", "e", 1, 1, 1},
                                           CompareCase{"\xc3\x89", "\xc3\xa9", -1, -1, -1}));

struct PrefixCase {
  const char* prefix;
  const char* text;
  int unix, windows, hybrid;  // sign of SCompareN
};

// Unlike the full comparison, hybrid mode has no exact tie-break here: "Dir/" counts as a prefix
// of "dir/file" with result 0. A prefix longer than the text compares greater.
class SCompareNModes : public CaseMode, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(SCompareNModes, SignPerCaseMode) {
  const auto& c = GetParam();
  const int expected[] = {c.unix, c.windows, c.hybrid};
  for (int mode = 0; mode < 3; ++mode) {
    StrPtr::SetCaseFolding(static_cast<StrPtr::CaseUse>(mode));
    EXPECT_EQ(Sign(StrRef(c.prefix).SCompareN(StrRef(c.text))), expected[mode])
        << c.prefix << " vs " << c.text << " mode " << mode;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SCompareNModes,
                         ::testing::Values(PrefixCase{"Dir/", "dir/file", -1, 0, 0},
                                           PrefixCase{"", "anything", 0, 0, 0},
                                           PrefixCase{"dir/", "dir/file", 0, 0, 0},
                                           PrefixCase{"dir/x", "dir/", 1, 1, 1},
                                           PrefixCase{"DIR/A", "dir/b", -1, -1, -1},
                                           PrefixCase{"abc", "ab", 1, 1, 1}));

// In hybrid mode the two byte functions differ on purpose: 'a' and 'A' are not equal, yet their
// order difference is 0. Code must not take a zero from SCompareF as equality.
TEST_F(CaseMode, ByteComparisonsFollowTheMode) {
  struct {
    StrPtr::CaseUse mode;
    bool equalF;
    int compareF;
  } cases[] = {{StrPtr::ST_UNIX, false, 'a' - 'A'}, {StrPtr::ST_WINDOWS, true, 0}, {StrPtr::ST_HYBRID, false, 0}};
  for (const auto& c : cases) {
    StrPtr::SetCaseFolding(c.mode);
    EXPECT_EQ(StrPtr::SEqualF('a', 'A'), c.equalF) << c.mode;
    EXPECT_EQ(StrPtr::SEqual('a', 'A'), c.equalF) << c.mode;
    EXPECT_EQ(StrPtr::SCompareF('a', 'A'), c.compareF) << c.mode;
    EXPECT_TRUE(StrPtr::SEqual('x', 'x'));
    EXPECT_FALSE(StrPtr::SEqual('@', '`'));  // differ only in 0x20 but are not letters
    EXPECT_FALSE(StrPtr::SEqual('a', 'b'));
  }
}

TEST_F(CaseMode, ModeStartsInsensitiveAndRecordsBeingSet) {
  StrPtr::SetCaseFolding(StrPtr::ST_HYBRID);
  EXPECT_TRUE(StrPtr::CaseFoldingAlreadySet());
  EXPECT_TRUE(StrPtr::CaseHybrid());
  EXPECT_EQ(StrPtr::CaseUsage(), StrPtr::ST_HYBRID);
}

// The comparison rules one byte at a time, as the reference for the
// word-at-a-time implementation.
int ReferenceSCompare(const char* a, const char* b, StrPtr::CaseUse mode) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  while (*p && *p == *q) ++p, ++q;
  // The loop stopped at the first difference or at the common end, so this is the Unix result.
  // Hybrid mode needs it later as its tie-break, so it is kept before the pointers move on.
  int exact = *p - *q;
  if (mode == StrPtr::ST_UNIX) return exact;
  while (*p && fold(*p) == fold(*q)) ++p, ++q;
  int folded = fold(*p) - fold(*q);
  // For "abc" and "ABC" the folded difference is 0, so Windows mode returns 0 and hybrid mode
  // returns the exact 97 - 65 = 32.
  return mode == StrPtr::ST_WINDOWS || folded ? folded : exact;
}

TEST_F(CaseMode, WordAtATimeMatchesTheByteRules) {
  // The fixed seed makes every run use the same texts, so a failure can be repeated.
  std::mt19937 rng(8);
  // Besides letters, the set holds the bytes just outside the letter ranges ('@', '[', '`', '{')
  // and bytes from 0x80 on, where folding several bytes at once goes wrong most easily.
  const char alphabet[] = "aAbBzZ_@[`{/\x80\xc3";
  for (int round = 0; round < 20000; ++round) {
    std::string a;
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) a.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    std::string b = a;
    // Change a few bytes: case flips, other letters, a shorter copy.
    for (int k = static_cast<int>(rng() % 3); k > 0 && !b.empty(); --k) {
      size_t at = rng() % b.size();
      // A flip of 0x20 changes the case of a letter but also turns '@' into '`', which must stay
      // different. It cannot produce a NUL, because no space ever gets into the text.
      b[at] = rng() % 2 ? static_cast<char>(b[at] ^ 0x20) : alphabet[rng() % (sizeof(alphabet) - 1)];
    }
    if (rng() % 5 == 0) b.resize(rng() % (b.size() + 1));
    // Different alignments of the two texts.
    std::string pa = std::string(rng() % 8, '#') + a;
    std::string pb = std::string(rng() % 8, '#') + b;
    // Skips the '#' padding, so the texts start at varying offsets within a word, independently of
    // each other.
    const char* x = pa.c_str() + (pa.size() - a.size());
    const char* y = pb.c_str() + (pb.size() - b.size());
    for (int mode = 0; mode < 3; ++mode) {
      StrPtr::SetCaseFolding(static_cast<StrPtr::CaseUse>(mode));
      ASSERT_EQ(Sign(StrPtr::SCompare(x, y)), Sign(ReferenceSCompare(x, y, static_cast<StrPtr::CaseUse>(mode))))
          << '"' << a << "\" vs \"" << b << "\" mode " << mode;
    }
    // This comparison ignores the case mode, so it is checked once after the loop and must follow
    // the Windows rules although hybrid mode is still set.
    ASSERT_EQ(Sign(StrPtr::CCompare(x, y)), Sign(ReferenceSCompare(x, y, StrPtr::ST_WINDOWS)));
  }
}

TEST(StrPtr, ComparisonsNeverReadIntoTheNextPage) {
  // Texts that end at the last byte of a page followed by an inaccessible
  // page: a load past their NUL would fault.
  long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  for (int len = 0; len < 20; ++len) {
    // Puts the NUL on the last readable byte for every length, so the start of the text moves
    // through all alignments within a word.
    char* a = area + page - 1 - len;
    memset(a, 'k', len);
    a[len] = 0;
    std::string b(static_cast<size_t>(len), 'K');
    EXPECT_EQ(StrPtr::CCompare(a, b.c_str()), 0);
    // The swapped call puts the guarded text on the other side, since the two arguments may be
    // loaded differently.
    EXPECT_EQ(StrPtr::CCompare(b.c_str(), a), 0);
    EXPECT_GE(StrPtr::SCompare(a, b.c_str()), 0);  // "k" is not below "K" in any mode
  }
  munmap(area, 2 * page);
}

TEST(StrPtr, AlwaysFoldedComparisons) {
  EXPECT_EQ(StrPtr::CCompare("ABC", "abc"), 0);
  EXPECT_LT(StrPtr::CCompare("a_", "aB"), 0);
  EXPECT_EQ(StrPtr::CCompareN("ABCx", "abcy", 3), 0);
  EXPECT_LT(StrPtr::CCompareN("ABCx", "abcy", 4), 0);
  EXPECT_EQ(StrPtr::CCompareN("x", "y", 0), 0);
  EXPECT_EQ(StrPtr::CCompareN("ab", "AB", 10), 0);
}

TEST(StrPtr, NaturalOrder) {
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"file2", "file10", -1}, {"x 1", "x1", 0},    {"v01", "v1", -1},  {"A10", "a10", 0},
      {"a", "b", -1},          {"10", "9", 1},      {"abc", "abc", 0},  {"1.010", "1.02", -1},
      {"file", "file1", -1},   {"x12y", "x12z", -1}, {"  a", "a  ", 0}, {"v2.10", "v2.9", 1},
  };
  // A digit run with a leading zero is not ordered by its value: "1.010" comes before "1.02"
  // although 10 is more than 2. Each pair is also swapped, so the order must be symmetric and
  // equal pairs must stay equal.
  for (const auto& c : cases) {
    EXPECT_EQ(StrPtr::NCompare(c.a, c.b), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(StrPtr::NCompare(c.b, c.a), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(StrPtr, ExactComparisonsAndSearch) {
  StrRef abc("abc");
  EXPECT_TRUE(abc == "abc");
  EXPECT_TRUE(abc != "ABC");
  EXPECT_TRUE(abc > "ABC");
  EXPECT_TRUE(abc < StrRef("abd"));
  EXPECT_TRUE(abc <= StrBuf("abc"));
  EXPECT_TRUE(StrBuf("abc") == abc);
  // Only the two bytes of the shorter text are compared here, while the full comparison on the
  // next line also sees the NUL against 'c'.
  EXPECT_EQ(StrRef("ab").XCompareN(abc), 0);
  EXPECT_NE(StrRef("ab").XCompare(abc), 0);
}

TEST(StrPtr, ContainsStartsWithEndsWith) {
  StrBuf hay("path/to/file.txt");
  ASSERT_NE(hay.Contains(StrRef("to/")), nullptr);
  EXPECT_STREQ(hay.Contains(StrRef("to/")), "to/file.txt");
  EXPECT_EQ(hay.Contains(StrRef("nope")), nullptr);
  EXPECT_EQ(hay.StartsWith("path", 4), 1);
  EXPECT_EQ(hay.StartsWith("Path", 4), 0);
  EXPECT_EQ(hay.EndsWith(".txt", 4), 1);
  // The suffix is longer than the text, so the length has to be checked before stepping back from
  // the end.
  EXPECT_EQ(StrRef("ab").EndsWith("xab", 3), 0);
}

// --- numbers -------------------------------------------------------------

TEST(StrPtr, DecimalAndHexadecimalText) {
  struct {
    int64_t v;
    const char* text;
  } decimal[] = {{0, "0"},
                 {-5, "-5"},
                 {1234567890123LL, "1234567890123"},
                 {INT64_MAX, "9223372036854775807"},
                 {INT64_MIN, "-9223372036854775808"}};
  for (const auto& c : decimal) {
    char buf[24];
    EXPECT_STREQ(StrPtr::Itoa64(c.v, buf + sizeof(buf)), c.text);
    EXPECT_STREQ(StrNum(static_cast<long long>(c.v)).Text(), c.text);
    EXPECT_EQ(StrNum(static_cast<long long>(c.v)).Length(), static_cast<int>(strlen(c.text)));
  }
  char buf[24];
  // Passes exactly the 21 bytes that callers must provide: 20 characters for the lowest 64-bit
  // value and one NUL.
  EXPECT_STREQ(StrPtr::Itoa(-42, buf + 21), "-42");
  EXPECT_STREQ(StrPtr::Itox(255, buf + sizeof(buf)), "0xFF");
  EXPECT_STREQ(StrPtr::Itox(0, buf + sizeof(buf)), "0x0");
  EXPECT_STREQ(StrPtr::Itox64(0xDEADBEEF01ULL, buf + sizeof(buf)), "0xDEADBEEF01");
  EXPECT_STREQ(StrPtr::Itox64(UINT64_MAX, buf + sizeof(buf)), "0xFFFFFFFFFFFFFFFF");
  StrNum n(7);
  // The digits lie inside the object, so a copy must point at its own array; otherwise the later
  // Set(99) could show through it.
  StrNum copy(n);
  n.Set(99);
  EXPECT_STREQ(copy.Text(), "7");
}

TEST(StrPtr, ParsingNumbers) {
  EXPECT_EQ(StrPtr::Atoi64("  12abc"), 12);
  EXPECT_EQ(StrPtr::Atoi64("-77"), -77);
  EXPECT_EQ(StrPtr::Atoi64("+5"), 5);
  EXPECT_EQ(StrPtr::Atoi64("x"), 0);
  EXPECT_EQ(StrRef("42").Atoi(), 42);
  EXPECT_EQ(StrPtr::Atoi(" -8z"), -8);
  // Wraps rather than failing (and without undefined behaviour).
  EXPECT_EQ(StrPtr::Atoi64("18446744073709551617"), 1);

  struct {
    const char* text;
    bool full, lite;
    int64_t value;
  } cases[] = {
      {"0x1A", true, true, 26},   {"12abc", false, true, 12},
      {"012", true, true, 10},    {"-9223372036854775808", true, true, INT64_MIN},
      {"", false, true, 0},       {"12345678901234567890", false, false, INT64_MAX},
      {" 7", true, true, 7},      {"-99999999999999999999", false, false, INT64_MIN},
  };
  for (const auto& c : cases) {
    // A marker value that a conversion reporting a range error through errno would overwrite.
    errno = 1234;
    int64_t v = -1;
    EXPECT_EQ(StrPtr::Atoi64(c.text, &v), c.full) << c.text;
    // The value is stored even when the call fails: 12 for "12abc", and the nearest limit when the
    // number is out of range.
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(errno, 1234) << c.text;
    v = -1;
    EXPECT_EQ(StrPtr::Atoi64Lite(c.text, &v), c.lite) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(errno, 1234) << c.text;
  }
  errno = 0;
}

TEST(StrPtr, IsNumeric) {
  struct {
    const char* text;
    bool plain, decimal;
  } cases[] = {
      {" -42", true, true}, {"4.2", false, true}, {"", false, false},     {"+", false, false},
      {"4.", false, true},  {".", false, true},   {"4.2.1", false, false}, {"42 ", false, false},
      {"1\xd9\xa3", false, false}, {"007", true, true},
  };
  for (const auto& c : cases) {
    // A blank is accepted before the number but not after it. With decimals allowed, one point may
    // stand anywhere, even alone, but a second one is refused.
    EXPECT_EQ(StrRef(c.text).IsNumeric(0), c.plain) << '"' << c.text << '"';
    EXPECT_EQ(StrRef(c.text).IsNumeric(1), c.decimal) << '"' << c.text << '"';
  }
}

TEST(StrHuman, UnitsAndTenths) {
  struct {
    int64_t v, f;
    const char* text;
  } cases[] = {
      {0, 1024, "0B"},          {1023, 1024, "1023B"}, {1024, 1024, "1K"},
      {1536, 1024, "1.5K"},     {1048552, 1024, "1024K"}, {1048576, 1024, "1M"},
      {1500, 1000, "1.5K"},     {999, 1000, "999B"},   {3 * 1073741824LL + 107374182LL, 1024, "3.1G"},
      {1126999418470400LL * 2, 1024, "2P"}, {INT64_MAX, 1024, "8192P"}, {-2048, 1024, "-2K"},
  };
  for (const auto& c : cases) {
    char buf[24];
    // Tenths are rounded to the nearest and a zero tenth is dropped. 1048552 / 1024 is about
    // 1023.99, which rounds to 1024; the unit was chosen before rounding, so the text is "1024K"
    // and not "1M".
    EXPECT_STREQ(StrHuman::Itoa64(c.v, buf + sizeof(buf), c.f), c.text) << c.v;
    EXPECT_STREQ(StrHuman(c.v, c.f).Text(), c.text) << c.v;
  }
}

TEST(StrRef, ViewsAndAdvances) {
  EXPECT_EQ(StrRef::null.Length(), 0);
  EXPECT_STREQ(StrRef::null.Text(), "");
  const char* text = "abcdef";
  StrRef r(text);
  r += 2;
  EXPECT_EQ(r.Length(), 4);
  EXPECT_STREQ(r.Text(), "cdef");
  r.Set(text, 3);
  EXPECT_EQ(r.Length(), 3);
  EXPECT_EQ(r.Text(), text);
  char out[16] = "x:";
  // The view ends inside a longer text, with 'd' right after it, so the copy must stop by length
  // and add its own NUL. The StrCpy below shows this too, as it overwrites a longer string.
  r.StrCat(out);
  EXPECT_STREQ(out, "x:abc");
  r.StrCpy(out);
  EXPECT_STREQ(out, "abc");
}

TEST(StrFixed, ResizeReplacesTheBuffer) {
  StrFixed f(16);
  EXPECT_EQ(f.Length(), 16);
  f.SetBufferSize(64);
  EXPECT_EQ(f.Length(), 64);
  memset(f.Text(), 'z', 64);
  // Asking for the current size must keep the allocation and its content; only a different size
  // replaces them.
  f.SetBufferSize(64);
  EXPECT_EQ(f.Text()[63], 'z');
}

}  // namespace
