/*
 * Exercises pattern parsing, matching, expansion, checking and ordering through small literal
 * patterns. Most tests build a pattern from text, run one operation and compare the result.
 * Matching takes two calls that work as a pair: the first settles the fixed part before the first
 * wildcard, the second fills capture offsets, which an expansion then reads together with the same
 * path.
 */
#include "clientlib/map/maphalf.h"

#include <gtest/gtest.h>

#include <string>

#include "clientlib/msgs/msgdb.h"
#include "clientlib/support/error.h"
// Both headers name an end-of-string class; this file includes both on
// purpose, as the layers above the library do.
#include "clientlib/support/spec.h"

namespace {

// A slot is a base plus an index, so the first "..." is at PARAM_BASE_DOTS. Captures are offsets
// into the path with an exclusive end; they mean nothing without the path that was matched.
std::string Capture(const StrPtr& path, const MapParams& p, int slot) {
  return std::string(path.Text() + p.vector[slot].start, p.vector[slot].end - p.vector[slot].start);
}

// Match1 answers 0 when the fixed part agrees, and only then is Match2 asked about the rest. A
// negative caseMode leaves the elements with the mode they were parsed with.
bool Matches(const char* pattern, const char* path, int caseMode = -1) {
  MapHalf h{StrRef(pattern)};
  if (caseMode >= 0) h.SetCaseMode(caseMode);
  int coff = 0;
  MapParams p;
  return h.Match1(StrRef(path), coff) == 0 && h.Match2(StrRef(path), p);
}

// Both enums have a cEOS; being scoped, they can be used in one file without a clash.
TEST(MapHalf, CharacterClassesLiveBesideTheFormParsersOwn) {
  MapChar end;
  SpecChar formEnd;
  formEnd.Set("");
  EXPECT_EQ(end.cc, MapCharClass::cEOS);
  EXPECT_EQ(formEnd.cc, SpecCharClass::cEOS);
}

// The fixed part "//depot/a.b/" is 12 elements long. The three wildcards are "...", "*" and "%%3";
// "%%x" has no digit and ".." is a dot short, so both stay literals.
TEST(MapHalf, ParsesWildcardsAndFixedPart) {
  MapHalf h{StrRef("//depot/a.b/.../x*%%3%%x..")};
  EXPECT_EQ(h.GetFixedLen(), 12);
  EXPECT_EQ(h.WildcardCount(), 3);
  EXPECT_TRUE(h.IsWild());
  MapHalf plain{StrRef("//depot/a%b/..x")};
  EXPECT_FALSE(plain.IsWild());
  EXPECT_EQ(plain.GetFixedLen(), plain.Length());
}

// The "..." takes "a/b" and leaves the last slash to the literal after it, so "*" gets "c" alone.
TEST(MapHalf, MatchesWithCaptures) {
  MapHalf h{StrRef("//depot/.../*.txt")};
  StrRef path("//depot/a/b/c.txt");
  MapParams p;
  int coff = 0;
  ASSERT_EQ(h.Match1(path, coff), 0);
  ASSERT_TRUE(h.Match2(path, p));
  EXPECT_EQ(Capture(path, p, PARAM_BASE_DOTS), "a/b");
  EXPECT_EQ(Capture(path, p, PARAM_BASE_STARS), "c");

  // In the backtracking row the first "*" cannot stop at the first "b", because "Ybc" then needs a
  // "b" before its "c" can end the path; "XbY" or a shorter capture with "Yb" in the second "*"
  // both work.
  struct {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"//depot/.../*.txt", "//depot/a/b/c.txt/d", false},
      {"//ws/*/x", "//ws/a/b/x", false},  // "*" never takes a slash
      {"//ws/.../x", "//ws/a/b/x", true},
      {"//ws/...", "//ws/", true},         // "..." may be empty
      {"//ws/*", "//ws", false},           // shorter than the fixed part
      {"//ws/a*b*c", "//ws/aXbYbc", true}, // backtracking
      {"//ws/%%1.%%2", "//ws/a.b.c", true},
      {"//ws/x", "//ws/x/", false},
  };
  for (auto& c : cases) EXPECT_EQ(Matches(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

// Any text is a pattern: one with more wildcards than there are capture
// slots or retry records matches, expands and joins within its bounds.
TEST(MapHalf, AbsurdWildcardCountsStayInBounds) {
  std::string dots = "//a", stars = "//a", path = "//a";
  // 25 wildcards exceed the 3 "..." slots, the 10 "*" slots and the 20 retry records.
  for (int i = 0; i < 25; ++i) {
    dots += "/x...";
    stars += "/*";
    path += "/x";
  }
  for (const std::string& p : {dots, stars}) {
    MapHalf h{StrRef(p.c_str())};
    MapParams params;
    // The answer is not asserted: what counts is that captures past the last slot are not written
    // outside the array.
    h.Match2(StrRef(path.c_str()), params);
    StrBuf out;
    h.Expand(StrRef(path.c_str()), out, params);
    EXPECT_FALSE(h.Match(h));  // more than the retry records hold
    Error e;
    h.Validate(nullptr, &e);
    EXPECT_TRUE(e.Test()) << p;
  }
}

TEST(MapHalf, CaseModeOfTheElements) {
  // Here the differing letters are in the fixed part, which Match1 compares; the "*.TXT" rows put
  // them behind a wildcard, where Match2 does.
  EXPECT_TRUE(Matches("//Depot/A/...", "//depot/a/x", 1));
  EXPECT_FALSE(Matches("//Depot/A/...", "//depot/a/x", 0));
  EXPECT_FALSE(Matches("//ws/*.TXT", "//ws/a.txt", 0));
  EXPECT_TRUE(Matches("//ws/*.TXT", "//ws/a.txt", 1));
}

// Positional captures are found by digit, not by place: "%%1" holds "a" and "%%2" holds "b", so
// the right side "%%2/%%1" comes out as "b/a".
TEST(MapHalf, ExpandCarriesPositionalWildcardsAcross) {
  MapHalf l{StrRef("//depot/%%1/%%2")}, r{StrRef("//ws/%%2/%%1")};
  StrRef path("//depot/a/b");
  MapParams p;
  ASSERT_TRUE(l.Match2(path, p));
  StrBuf out;
  r.Expand(path, out, p);
  EXPECT_STREQ(out.Text(), "//ws/b/a");
}

// The "..." row has four of them for three slots, and the "*" row goes past ten. The last two rows
// are valid patterns and must leave the error unset.
TEST(MapHalf, WildcardChecks) {
  struct {
    const char* pattern;
    const ErrorId* want;
  } cases[] = {
      {"//a/*x*x*x*x*x*x*x*x*x*x*", &MsgDb::ExtraStars},
      {"//a/...x...x...x...", &MsgDb::ExtraDots},
      {"//a/%%1x%%1", &MsgDb::Duplicate},
      {"//a/x**", &MsgDb::Juxtaposed},
      {"//a/%%0/%%1/%%2/%%3/%%4/%%5/%%6/%%7/%%8/%%9", &MsgDb::TooWild2},
      {"*...x", nullptr},  // two wildcards may open a pattern
      {"//a/.../%%1/*", nullptr},
  };
  for (auto& c : cases) {
    MapHalf h{StrRef(c.pattern)};
    Error e;
    h.Validate(nullptr, &e);
    if (!c.want) {
      EXPECT_FALSE(e.Test()) << c.pattern;
    } else {
      EXPECT_TRUE(e.CheckId(*c.want)) << c.pattern;
    }
  }
  // Each side is valid alone; the error comes from a "*" that has no partner on the other side.
  MapHalf l{StrRef("//a/*")}, r{StrRef("//b/x")};
  Error e;
  l.Validate(&r, &e);
  EXPECT_TRUE(e.CheckId(MsgDb::WildMismatch));
  StrBuf text;
  e.Fmt(text);
  EXPECT_NE(std::string(text.Text()).find("//a/*"), std::string::npos);
}

TEST(MapHalf, Ordering) {
  auto cmp = [](const char* a, const char* b, bool strict) {
    MapHalf x{StrRef(a)}, y{StrRef(b)};
    int c = x.Compare(y, strict);
    // Compare promises a sign rather than a certain value, so the result is reduced to -1, 0 or 1.
    return c < 0 ? -1 : c > 0;
  };
  // A literal sorts after a wildcard. Wildcards of different kinds tie until strict is set, which
  // is why the next two lines give 0 and -1.
  EXPECT_EQ(cmp("//depot/a/x", "//depot/a/...", false), 1);
  EXPECT_EQ(cmp("//depot/a/*", "//depot/a/...", false), 0);
  EXPECT_EQ(cmp("//depot/a/...", "//depot/a/*", true), -1);
  EXPECT_EQ(cmp("//depot/a/%%1", "//depot/a/%%1", true), 0);
  EXPECT_NE(cmp("//depot/a/%%1", "//depot/a/%%2", true), 0);
  EXPECT_EQ(cmp("//depot/a", "//depot/b", false), -1);
}

TEST(MapHalf, Helpers) {
  MapHalf s{StrRef("a/*/b/%%7")};
  // Wildcards are renumbered from left to right, so the old digit 7 is lost and becomes 2.
  s.SanitizeStars(nullptr);
  EXPECT_STREQ(s.Text(), "a/%%1/b/%%2");

  MapHalf a{StrRef("//depot/a/...")}, b{StrRef("//depot/ab/x")};
  // "//depot/" is 8 elements and the shared "a" makes 9; the next ones, a slash and "b", differ.
  EXPECT_EQ(a.GetCommonLen(&b), 9);
  EXPECT_GT(a.MatchHead(b), 0);  // b sorts after a
  EXPECT_EQ(a.MatchHead(MapHalf(StrRef("//depot/a/b/c"))), 0);
  MapHalf t1{StrRef("//depot/*/x")}, t2{StrRef("//depot/.../y")};
  // The literals after the last wildcard are "/x" and "/y", which no path can end with at once.
  EXPECT_EQ(t1.MatchTail(t2), 1);
  EXPECT_EQ(MapHalf(StrRef("//a/*")).HasSubDirs(4), 0);
  EXPECT_EQ(MapHalf(StrRef("//a/*/b")).HasSubDirs(4), 1);
  EXPECT_EQ(MapHalf(StrRef("//a/...")).HasEndSlashEllipses(), 1);
  EXPECT_EQ(MapHalf(StrRef("//a...")).HasEndSlashEllipses(), 0);
  EXPECT_EQ(MapHalf::HasPosWild(StrRef("//a/%%1")), 1);
  EXPECT_EQ(MapHalf::HasPosWild(StrRef("//a/%%x%%1")), 0);
  EXPECT_EQ(MapHalf::HasEmbWild(StrRef("//a/*x"), 0), 0);
  EXPECT_EQ(MapHalf::HasEmbWild(StrRef("//a/*x/y"), 0), 1);
  EXPECT_EQ(MapHalf::HasEmbWild(StrRef("//a/*x/y"), 1), 0);
}

TEST(MapHalf, CoveringAnotherPattern) {
  auto covers = [](const char* a, const char* b) { return MapHalf(StrRef(a)).Match(MapHalf(StrRef(b))); };
  EXPECT_TRUE(covers("//a/...", "//a/b/..."));
  EXPECT_TRUE(covers("//a/*", "//a/%%1"));
  EXPECT_FALSE(covers("//a/*", "//a/..."));
  EXPECT_FALSE(covers("//a/b/...", "//a/..."));
}

}  // namespace
