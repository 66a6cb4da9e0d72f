/*
 * Exercises ordered map tables that rewrite paths between a left and a right side, both directly
 * on MapTable and through the MapApi wrapper. Helpers fill a table from rows, translate one path
 * or print a table as text, so that tests can compare plain strings. Line order matters
 * throughout: a later line overrides an earlier one, and making a map unambiguous or joining two
 * maps has to keep that meaning. The MapApi tests also cover refusal, where passing a wildcard,
 * line or progress limit gives an empty map and an Error with the reason, not a partial map.
 */
#include "clientlib/map/maptable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientlib/map/mapapi.h"
#include "clientlib/map/mapjoin.h"
#include "clientlib/msgs/msgdb.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"

namespace {

// One row for Fill. The flag defaults to MfMap, so a row of two strings is a plain include.
struct L {
  const char* l;
  const char* r;
  MapFlag f = MfMap;
};

// Inserts in list order, and since later lines override earlier ones, a list reads from lowest to
// highest precedence.
void Fill(MapTable& t, std::initializer_list<L> lines) {
  for (auto& x : lines) t.Insert(StrRef(x.l), StrRef(x.r), x.f);
}

// A failed translation becomes "(none)", which keeps it distinct from a translation whose text
// happens to be empty. The buffer is read only after Translate reports success.
std::string Tr(MapTable& t, MapTableT side, const char* p) {
  StrBuf to;
  return t.Translate(side, StrRef(p), to) ? std::string(to.Text()) : "(none)";
}

// The lines in precedence order, lowest first, as "c left -> right".
std::vector<std::string> Lines(MapTable& t) {
  std::vector<std::string> out;
  // Get(0) is the line added last, so counting down gives insertion order: with three lines,
  // Get(2) is the first one inserted.
  for (int i = t.Count() - 1; i >= 0; --i) {
    MapItem* m = t.Get(i);
    out.push_back(std::string(1, MapTable::FlagChar(t.GetFlag(m))) + t.GetStr(m, LHS)->Text() + " -> " +
                  t.GetStr(m, RHS)->Text());
  }
  return out;
}

class Tunable : public ::testing::Test {
 protected:
  // q7tunable is shared by the whole program, so a value left set would change the limits for
  // tests that run later. gtest calls this even when an assertion has ended the test early.
  void TearDown() override {
    q7tunable.Unset("map.maxwild");
    q7tunable.Unset("map.joinmax1");
    q7tunable.Unset("map.joinmax2");
  }
};

TEST(MapTable, LaterLinesWin) {
  MapTable t;
  Fill(t, {{"//depot/...", "//ws/..."}, {"//depot/a/...", "//ws/a/...", MfUnmap}});
  // Both lines match this path. The exclusion was added last, so it decides and the include
  // beneath it is not used.
  EXPECT_EQ(Tr(t, LHS, "//depot/a/x"), "(none)");
  EXPECT_EQ(Tr(t, LHS, "//depot/b/x"), "//ws/b/x");
  EXPECT_EQ(Tr(t, RHS, "//ws/b/x"), "//depot/b/x");
  MapTable u;
  Fill(u, {{"//depot/a/...", "//ws/a/...", MfUnmap}, {"//depot/...", "//ws/..."}});
  // The same two lines in the other order: now the include is on top and maps the path again.
  EXPECT_EQ(Tr(u, LHS, "//depot/a/x"), "//ws/a/x");

  MapTable s;
  Fill(s, {{"//depot/...", "//ws/..."}, {"//depot/a/...", "//ws/x/..."}});
  // The slot field counts from the first inserted line, the opposite direction to the index that
  // Get takes.
  EXPECT_EQ(s.Check(LHS, StrRef("//depot/a/x"))->slot, 1);
  EXPECT_EQ(s.Check(LHS, StrRef("//depot/b/x"))->slot, 0);
}

TEST(MapTable, OneToManyLines) {
  MapTable t;
  Fill(t, {{"//depot/x/...", "//ws/one/..."}, {"//depot/x/...", "//ws/two/...", MfAndmap}});
  EXPECT_EQ(Tr(t, LHS, "//depot/x/f"), "//ws/one/f");  // the plain line below decides
  std::unique_ptr<MapItemArray> all(t.Explode(LHS, StrRef("//depot/x/f")));
  // Explode collects both targets, highest precedence first, where Translate settles on one.
  ASSERT_EQ(all->Count(), 2);
  EXPECT_STREQ(all->GetTranslation(0)->Text(), "//ws/two/f");
  EXPECT_STREQ(all->GetTranslation(1)->Text(), "//ws/one/f");
  EXPECT_EQ(all->Get(2), nullptr);
  EXPECT_EQ(all->GetTranslation(2), nullptr);

  MapTable u;
  Fill(u, {{"//depot/x/...", "//ws/one/..."}, {"//depot/x/...", "//ws/no/...", MfUnmap},
           {"//depot/x/...", "//ws/two/...", MfAndmap}});
  // The exclusion hides //ws/one below it but not the MfAndmap line above it, so //ws/two is what
  // remains. Without the exclusion, as in the table above, the lower plain line would decide.
  EXPECT_EQ(Tr(u, LHS, "//depot/x/f"), "//ws/two/f");
}

TEST(MapTable, Facade) {
  MapApi m;
  m.Insert(StrRef("//depot/a/..."), StrRef("//ws/..."), MapInclude);
  m.Insert(StrRef("//depot/a/b/..."), StrRef("//ws/b/..."), MapInclude);
  // Two lines went in and three are counted, because the wrapper makes the map unambiguous before
  // it answers. The extra line is an exclusion with the sides of the second include. Indexes here
  // run from the lowest line up, unlike MapTable::Get.
  ASSERT_EQ(m.Count(), 3);
  EXPECT_EQ(m.GetType(1), MapExclude);
  EXPECT_STREQ(m.GetLeft(1)->Text(), "//depot/a/b/...");
  EXPECT_STREQ(m.GetRight(1)->Text(), "//ws/b/...");
  EXPECT_STREQ(m.GetLeft(0)->Text(), "//depot/a/...");
  // Past either end there is no line to read.
  EXPECT_EQ(m.GetLeft(3), nullptr);
  EXPECT_EQ(m.GetRight(-1), nullptr);
  EXPECT_EQ(m.GetType(3), MapNone);
  EXPECT_EQ(m.GetType(-7), MapNone);

  MapApi types;
  types.Insert(StrRef("//a/..."), StrRef("//b/..."), MapOneToMany);
  EXPECT_EQ(types.GetType(0), MapOneToMany);
  auto* t = new MapTable;
  t->Insert(StrRef("//a/..."), StrRef("//b/..."), MfHavemap);
  MapApi adopted(t);
  // MapType has no separate value for a have line here: a table line flagged MfHavemap reads back
  // as a plain include.
  EXPECT_EQ(adopted.GetType(0), MapInclude);

  MapApi many;
  many.Insert(StrRef("//d/x/..."), StrRef("//w/1/..."), MapOneToMany);
  many.Insert(StrRef("//d/x/..."), StrRef("//w/2/..."), MapOneToMany);
  StrArray out(4);
  // The return value says whether something was found, not how many: it is 1 while the array holds
  // two paths.
  ASSERT_EQ(many.Translate(StrRef("//d/x/f"), out), 1);
  ASSERT_EQ(out.Count(), 2);
  EXPECT_STREQ(out.Get(0)->Text(), "//w/2/f");
  EXPECT_STREQ(out.Get(1)->Text(), "//w/1/f");
  many.Insert(StrRef("//d/x/..."), StrRef("//w/x/..."), MapExclude);
  // The array still holds two paths from the call before, so this also checks that a failed
  // translation empties it.
  EXPECT_EQ(many.Translate(StrRef("//d/x/f"), out), 0);
  EXPECT_EQ(out.Count(), 0);

  Error e;
  m.Validate(StrRef("//a/x**"), &e);
  EXPECT_TRUE(e.CheckId(MsgDb::Juxtaposed));
}

// A budget that refuses stops the quadratic work where it loops: the map
// (or the join) then maps nothing and says so, and one that allows it
// changes nothing. It is asked with the lines made so far.
TEST(MapTable, AProgressBudgetStopsTheWork) {
  // One budget scenario, run either on a single map or on a join of two.
  struct Case {
    const char* name;
    int allowed;  // calls answered true before the first false (-1: always)
    bool join;
    int lines;    // of the result; -1: it maps nothing
  };
  const Case cases[] = {
      {"made unambiguous", -1, false, 3},
      {"stopped while made unambiguous", 1, false, -1},
      {"joined", -1, true, 3},
      {"stopped while joined", 1, true, -1},
  };
  for (const Case& c : cases) {
    int asked = 0;
    std::vector<int> made;
    MapProgress budget = [&](int linesMade) {
      made.push_back(linesMade);
      // The budget answers true for the first allowed calls. With allowed = 1 the first call
      // compares 0 < 1 and passes, and the second compares 1 < 1 and refuses. A negative value
      // short-circuits, so asked is not even counted.
      return c.allowed < 0 || asked++ < c.allowed;
    };
    MapApi m;
    m.Insert(StrRef("//depot/a/..."), StrRef("//ws/..."), MapInclude);
    m.Insert(StrRef("//depot/a/b/..."), StrRef("//ws/b/..."), MapInclude);
    MapApi other;
    other.Insert(StrRef("//ws/..."), StrRef("//ws/..."), MapInclude);
    if (c.join) {
      // Count makes a map unambiguous. Doing it before the budget is attached leaves the join as
      // the work being measured; otherwise the single allowed call could be spent on preparing m.
      m.Count();
      other.Count();
    }
    // The budget is passed by address. It is declared before m and joined, so it is destroyed
    // after both of them.
    m.SetProgress(&budget);
    Error e;
    std::unique_ptr<MapApi> joined;
    MapApi* result = &m;
    if (c.join) {
      joined.reset(MapApi::Join(&m, MapLeftRight, &other, MapLeftRight, &e));
      result = joined.get();
    } else {
      result->Disambiguate(&e);
    }
    ASSERT_FALSE(made.empty()) << c.name;
    // The first question comes before a line has been made, so it carries 0.
    EXPECT_EQ(made[0], 0) << c.name;
    if (c.lines < 0) {
      EXPECT_EQ(result->Count(), 0) << c.name;
      EXPECT_TRUE(e.CheckId(MsgDb::TooWild)) << c.name;
    } else {
      // The join also gives three: m has three lines once unambiguous, and each meets the one line
      // of other.
      EXPECT_EQ(result->Count(), c.lines) << c.name;
      EXPECT_FALSE(e.Test()) << c.name;
    }
  }
}

TEST(MapTable, RefusesPatternsBeyondTheRetryStack) {
  std::string wild = "//a";
  // The <= makes this loop run MAP_MATCH_RETRIES + 1 times, one wildcard more than the limit.
  // Insert then drops the line, leaving the table empty.
  for (int i = 0; i <= MAP_MATCH_RETRIES; ++i) wild += "/*x";
  MapTable t;
  t.Insert(StrRef(wild.c_str()), StrRef(wild.c_str()), MfMap);
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(Tr(t, LHS, "//a/x"), "(none)");
}

TEST(MapTable, EmptyTableHashAndFlags) {
  MapTable t;
  EXPECT_EQ(Tr(t, LHS, "//a"), "(none)");
  EXPECT_EQ(t.HasWild(), 0);
  EXPECT_EQ(t.GetHash(), 0u);
  Fill(t, {{"a", "b"}});
  // Each byte is added after multiplying the running value by 293: 97 * 293 + 98 = 28519, times
  // 293 is 8356067. The flag is the final term and MfMap adds 0 to it.
  EXPECT_EQ(t.GetHash(), (97u * 293 + 98) * 293);
  EXPECT_EQ(t.IsSingle(), 1);
  MapTable h;
  Fill(h, {{"\xff", "", MfUnmap}});
  EXPECT_EQ(h.GetHash(), static_cast<unsigned>(-1) * 293u + 1u);  // bytes count signed, the flag last

  MapTable s;
  Fill(s, {{"//a/1", "//b/1"}, {"//a/2", "//b/2", MfUnmap}, {"//a/3", "//b/3"}});
  // StripMap and Swap return new tables owned by the caller. The source keeps its three lines, as
  // the CountByFlag check below relies on.
  std::unique_ptr<MapTable> stripped(s.StripMap(MfUnmap));
  EXPECT_EQ(Lines(*stripped), (std::vector<std::string>{" //a/1 -> //b/1", " //a/3 -> //b/3"}));
  std::unique_ptr<MapTable> swapped(s.Swap());
  // Swapping exchanges the two sides of a line but leaves its flag and its place in the order.
  EXPECT_EQ(Lines(*swapped)[1], "-//b/2 -> //a/2");
  EXPECT_EQ(s.CountByFlag(MfUnmap), 1);
  MapTable copy;
  copy = s;
  EXPECT_TRUE(copy == s);
  EXPECT_EQ(copy.GetHash(), s.GetHash());
}

TEST(MapTable, InsertPositionsAndRemove) {
  MapTable t;
  Fill(t, {{"//a/0", "x"}, {"//a/1", "x"}, {"//a/2", "x"}});
  // The position counts from the lowest line, so 1 puts the new line between //a/0 and //a/1 and
  // moves the later ones up.
  t.Insert(StrRef("//a/new"), 1, StrRef("x"), MfMap);
  EXPECT_EQ(Lines(t), (std::vector<std::string>{" //a/0 -> x", " //a/new -> x", " //a/1 -> x", " //a/2 -> x"}));
  t.Remove(0);  // position 0 is the last line
  EXPECT_EQ(Lines(t).back(), " //a/1 -> x");
  // A position past the end is ignored and the three remaining lines stay.
  t.Remove(9);
  EXPECT_EQ(t.Count(), 3);
  // GetSlot counts from the last line, as Get does, unlike the slot field checked in
  // LaterLinesWin.
  EXPECT_EQ(t.GetSlot(t.Get(0)), 0);
}

TEST(MapTable, InsertByPattern) {
  MapTable t;
  t.InsertByPattern(StrRef("//depot/a/x.txt"), StrRef("//ws/b/x.txt"), MfMap);
  t.InsertByPattern(StrRef("//depot/a/d/x.txt"), StrRef("//ws/b/d/x.txt"), MfMap);
  // The tail that both sides share is replaced by a wildcard. For the first pair it is x.txt,
  // within one directory, so * is enough; for the second it is d/x.txt, which crosses a slash and
  // needs "...".
  EXPECT_EQ(Lines(t), (std::vector<std::string>{" //depot/a/* -> //ws/b/*", " //depot/a/... -> //ws/b/..."}));
}

TEST(MapTable, StringsListDistinctPrefixes) {
  MapTable t;
  // Four lines give two prefixes: //depot/a/ already covers //depot/a/b/, and the excluded
  // //depot/e/ is not listed.
  Fill(t, {{"//depot/a/...", "x"}, {"//depot/a/b/...", "x"}, {"//depot/c/x", "x"}, {"//depot/e/...", "x", MfUnmap}});
  std::unique_ptr<MapStrings> s(t.Strings(LHS));
  ASSERT_EQ(s->Count(), 2);
  StrRef text;
  int sub = -1;
  s->Get(0, text, sub);
  EXPECT_EQ(std::string(text.Text(), text.Length()), "//depot/a/");
  // The flag is 1 for a prefix cut at a wildcard and 0 for a full path such as //depot/c/x. It
  // starts at -1 so that a value never written would fail.
  EXPECT_EQ(sub, 1);
  s->Get(1, text, sub);
  EXPECT_EQ(std::string(text.Text(), text.Length()), "//depot/c/x");
  EXPECT_EQ(sub, 0);
}

TEST(MapTable, StreamSort) {
  MapTable t;
  Fill(t, {{"//s/a/b", "x"}, {"//s/a/...", "x"}, {"//s/a/*", "x"}, {"%%1/s/a/c", "x"}});
  // The caller frees the returned array with delete[], but the items it points to still belong to
  // the table. For the same leading path, "..." sorts before "*", and both before literal text.
  MapItem** sorted = t.Sort(LHS, 1);
  std::vector<std::string> order;
  for (int i = 0; i < t.Count(); ++i) order.emplace_back(sorted[i]->Ths(LHS)->Text());
  delete[] sorted;
  // The leading "%%1" component is skipped: "/s/a/c" sorts before "//...".
  EXPECT_EQ(order, (std::vector<std::string>{"%%1/s/a/c", "//s/a/...", "//s/a/*", "//s/a/b"}));
}

TEST(MapTable, DumpCharacters) {
  MapTable t;
  Fill(t, {{"//a", "//b"}, {"//c", "//d", MfUnmap}, {"//e", "//f", MfAndmap}, {"//g", "//h", MfStream3}});
  testing::internal::CaptureStderr();
  t.Dump("test", 1);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("map test: 4 items, joinError 0, emptyReason 0\n"), std::string::npos);
  // Dump prints the lowest line first, with the flag character in front: blank for a plain line, -
  // for an exclusion, & for MfAndmap and 3 for MfStream3.
  EXPECT_NE(out.find("\t  //a -> //b\n\t- //c -> //d\n\t& //e -> //f\n\t3 //g -> //h\n"), std::string::npos) << out;
  MapTable one;
  Fill(one, {{"//a/...", "//b/..."}});
}

TEST(MapJoin, CompositionAndRestriction) {
  MapTable a, b;
  Fill(a, {{"//depot/...", "//ws/..."}});
  Fill(b, {{"//ws/...", "/home/u/ws/..."}});
  // The right side of a is matched with the left side of b, and the result keeps the two outer
  // sides.
  std::unique_ptr<MapTable> j(a.Join2(RHS, &b, LHS));
  EXPECT_EQ(Lines(*j), (std::vector<std::string>{" //depot/... -> /home/u/ws/..."}));

  MapTable v, r;
  Fill(v, {{"//depot/a/*", "//ws/a/*"}});
  Fill(r, {{"//depot/.../x.txt", "//depot/.../x.txt"}});
  std::unique_ptr<MapTable> n(v.Join(LHS, &r, LHS));
  EXPECT_EQ(Lines(*n), (std::vector<std::string>{" //depot/a/x.txt -> //ws/a/x.txt"}));

  // Each pattern is mapped to itself, so the result shows the intersection on both sides.
  // //depot/a/... with //depot/.../b needs two lines: one for a b deeper down, and one for
  // //depot/a/b, where the second pattern's "..." covers just "a".
  struct {
    const char* a;
    const char* b;
    std::vector<std::string> want;
  } cases[] = {
      {"//depot/*/x", "//depot/.../y", {}},
      {"//depot/...", "//depot/a/...", {" //depot/a/... -> //depot/a/..."}},
      {"//depot/*", "//depot/...", {" //depot/%%1 -> //depot/%%1"}},
      {"//depot/a/...", "//depot/.../b", {" //depot/a/.../b -> //depot/a/.../b", " //depot/a/b -> //depot/a/b"}},
      {"//depot/x*", "//depot/*y", {" //depot/x%%1y -> //depot/x%%1y"}},
  };
  for (auto& c : cases) {
    MapTable x, y;
    Fill(x, {{c.a, c.a}});
    Fill(y, {{c.b, c.b}});
    std::unique_ptr<MapTable> out(x.Join(LHS, &y, LHS));
    std::vector<std::string> got = Lines(*out);
    // Both lists are sorted because the order in which an intersection's lines come out is not
    // what this checks.
    std::sort(got.begin(), got.end());
    std::sort(c.want.begin(), c.want.end());
    EXPECT_EQ(got, c.want) << c.a << " with " << c.b;
  }

  MapTable check;
  Fill(check, {{"//depot/...", "//ws/..."}});
  EXPECT_EQ(check.JoinCheck(LHS, StrRef("//depot/a/...")), 1);
  MapTable other;
  Fill(other, {{"//other/...", "//ws/..."}});
  // The right sides of the two tables are equal, so the differing answers come from the left sides
  // alone.
  EXPECT_EQ(other.JoinCheck(LHS, StrRef("//depot/a/...")), 0);
}

TEST_F(Tunable, TooManyWildcardsIsAnErrorNotAShortMap) {
  std::string a = "//d", b = "//d";
  // Ten wildcards is one more than the nine that a joined line can number.
  for (int i = 0; i < 10; ++i) {
    a += "/*";
    b += "/*";
  }
  MapApi m1, m2;
  m1.Insert(StrRef("//x/..."), StrRef(a.c_str()), MapInclude);  // wildcards differ, only the join matters
  m2.Insert(StrRef(b.c_str()), StrRef("//y/..."), MapInclude);
  // This pair could be joined without trouble. It is here to show that one line over the limit
  // empties the whole result instead of just being left out.
  m1.Insert(StrRef("//x/plain"), StrRef("//d/plain"), MapInclude);
  m2.Insert(StrRef("//d/plain"), StrRef("//y/plain"), MapInclude);
  Error e;
  std::unique_ptr<MapApi> j(MapApi::Join(&m1, MapLeftRight, &m2, MapLeftRight, &e));
  EXPECT_TRUE(e.CheckId(MsgDb::TooWild));
  EXPECT_EQ(j->Count(), 0);
  EXPECT_EQ(j->Table()->JoinError(), 1);
  // The same when the second map's search tree finds the candidate lines.
  StrBuf ignored;
  m2.Translate(StrRef("//d/plain"), ignored);
  Error e2;
  std::unique_ptr<MapApi> j2(MapApi::Join(&m1, MapLeftRight, &m2, MapLeftRight, &e2));
  EXPECT_TRUE(e2.CheckId(MsgDb::TooWild));
  EXPECT_EQ(j2->Count(), 0);
  // The reason is compared by address, so it has to be the catalog's own record and not a copy.
  EXPECT_EQ(j->Table()->EmptyReason(), &MsgDb::TooWild);
  // The highest number a join can write is a single digit.
  q7tunable.Set("map.maxwild=50");
  EXPECT_EQ(q7tunable.GetLevel("map.maxwild"), 9);
}

TEST_F(Tunable, JoinOverItsLineLimitIsAnError) {
  // The four lines of m1 each overlap the single line of m2, so the full result would have four
  // lines, above both settings.
  q7tunable.Set("map.joinmax1=1");
  q7tunable.Set("map.joinmax2=3");
  MapApi m1, m2;
  for (const char* d : {"a", "b", "c", "e"}) {
    std::string l = std::string("//x/") + d + "/...", r = std::string("//d/") + d + "/...";
    m1.Insert(StrRef(l.c_str()), StrRef(r.c_str()), MapInclude);
  }
  m2.Insert(StrRef("//d/..."), StrRef("//y/..."), MapInclude);
  Error e;
  std::unique_ptr<MapApi> j(MapApi::Join(&m1, MapLeftRight, &m2, MapLeftRight, &e));
  EXPECT_TRUE(e.CheckId(MsgDb::TooWild));
  EXPECT_EQ(j->Count(), 0);
}

TEST(MapJoin, DisambiguationOrder) {
  MapTable t;
  Fill(t, {{"//depot/a/...", "//ws/..."}, {"//depot/a/b/...", "//ws/b/..."}});
  t.Disambiguate();
  // The exclusion sits directly beneath the later line: it first takes //depot/a/b/ away from the
  // wider line, and the line above it then maps that path again.
  EXPECT_EQ(Lines(t), (std::vector<std::string>{" //depot/a/... -> //ws/...", "-//depot/a/b/... -> //ws/b/...",
                                                " //depot/a/b/... -> //ws/b/..."}));
}

TEST(MapTable, TreeOfOneLine) {
  MapTable t;
  Fill(t, {{"//depot/...", "//ws/..."}});
  MapTable deeper;
  Fill(deeper, {{"//depot/...", "//ws/..."}, {"//depot/a/...", "//ws/a/..."}});
  // With the same first line, the table without the extra nested line is the better one, and the
  // reversed question gives 0.
  EXPECT_EQ(t.Better(deeper, LHS), 1);
  EXPECT_EQ(deeper.Better(t, LHS), 0);
}

}  // namespace

namespace {

// Lines made to make the intersection walk try every way of sharing their
// wildcards: the join is refused as too wild instead of running on.
// (The two lines sit in two maps: in one map their overlap could not be
// made unambiguous, and that map would refuse itself before any join.)
TEST(MapJoin, ExplodingIntersectionsAreRefused) {
  MapApi m1, m2;
  // Ten * against seven "...", with x as the only literal between them, gives a very large number
  // of ways to line the patterns up.
  m1.Insert(StrRef("//a/*x*x*x*x*x*x*x*x*x*x"), StrRef("//b/*x*x*x*x*x*x*x*x*x*x"), MapInclude);
  m2.Insert(StrRef("//b/...x...x...x...x...x...x..."), StrRef("//c/...x...x...x...x...x...x..."), MapInclude);
  Error e;
  std::unique_ptr<MapApi> j(MapApi::Join(&m1, MapLeftRight, &m2, MapLeftRight, &e));
  EXPECT_TRUE(e.CheckId(MsgDb::TooWild));
  EXPECT_EQ(j->Count(), 0);
  StrBuf to;
  // The line is usable on its own: each * takes one number, from 1 up to 10. It is the join that
  // is refused, not the map.
  EXPECT_TRUE(m1.Translate(StrRef("//a/1x2x3x4x5x6x7x8x9x10x"), to));
}

std::string Wilds(const char* base, const char* wild, int n) {
  std::string p = base;
  for (int i = 0; i < n; ++i) p += wild;
  return p;
}

// A view line the map cannot honour makes the whole view map nothing, and
// the view says why; it never maps what a line excludes or maps elsewhere.
TEST(MapApiLimits, LinesBeyondTheWildcardLimitsAreAnErrorNotAWiderView) {
  // These two sit on either side of the limit of nine, so the cases show exactly where refusal
  // begins.
  const std::string tenStars = Wilds("//d", "/*", 10), nineStars = Wilds("//d", "/*", 9);
  const std::string many = Wilds("//d/", "*x", 21), manyOut = Wilds("//w/", "*x", 21);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;  // "-" before the left side: an exclusion
    const ErrorId* error;                                    // null: the view is honoured
    const char* path;
    const char* translation;  // "" for none
  } cases[] = {
      {"exclusion with ten wildcards", {{"//d/...", "//w/..."}, {"-" + tenStars, tenStars}}, &MsgDb::TooWild,
       "//d/0/1/2/3/4/5/6/7/8/9", ""},
      {"the rest of that view is refused too", {{"//d/...", "//w/..."}, {"-" + tenStars, tenStars}},
       &MsgDb::TooWild, "//d/x", ""},
      {"exclusion with nine wildcards", {{"//d/...", "//w/..."}, {"-" + nineStars, nineStars}}, nullptr,
       "//d/0/1/2/3/4/5/6/7/8", ""},
      {"beside it, the rest maps", {{"//d/...", "//w/..."}, {"-" + nineStars, nineStars}}, nullptr, "//d/x",
       "//w/x"},
      {"include overlapping with ten wildcards", {{"//d/...", "//w/..."}, {tenStars, Wilds("//v", "/*", 10)}},
       &MsgDb::TooWild, "//d/x", ""},
      {"more wildcards than matching holds", {{"//d/...", "//w/..."}, {many, manyOut}}, &MsgDb::TooWild2, "//d/x",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapApi m;
    for (const auto& [l, r] : c.lines) {
      // The bool doubles as a pointer offset: 1 skips the leading "-" of an exclusion, 0 keeps the
      // whole left side.
      bool exclude = l[0] == '-';
      m.Insert(StrRef(l.c_str() + exclude), StrRef(r.c_str()), exclude ? MapExclude : MapInclude);
    }
    StrBuf to;
    // Translate runs before Disambiguate on purpose of the check: a refused view must already map
    // nothing on first use, when nobody has asked for the error yet.
    int found = m.Translate(StrRef(c.path), to);
    EXPECT_EQ(found ? std::string(to.Text()) : "", c.translation);
    Error e;
    m.Disambiguate(&e);
    if (c.error) {
      EXPECT_TRUE(e.CheckId(*c.error));
      EXPECT_EQ(m.Count(), 0);
    } else {
      EXPECT_FALSE(e.Test());
    }
    // Right to left is refused alike.
    StrBuf back;
    if (c.error) {
      EXPECT_EQ(m.Translate(StrRef("//w/x"), back, MapRightLeft), 0);
    }
    // Clearing the view lifts the refusal.
    m.Clear();
    m.Insert(StrRef("//d/..."), StrRef("//w/..."), MapInclude);
    Error after;
    m.Disambiguate(&after);
    EXPECT_FALSE(after.Test());
    EXPECT_EQ(m.Translate(StrRef("//d/x"), to), 1);
  }
}

TEST(MapApiLimits, JoinWithAViewThatCannotBeHonouredIsAnError) {
  MapApi refused, plain;
  refused.Insert(StrRef("//d/..."), StrRef("//w/..."), MapInclude);
  std::string tenStars = Wilds("//d", "/*", 10);
  refused.Insert(StrRef(tenStars.c_str()), StrRef(tenStars.c_str()), MapExclude);
  plain.Insert(StrRef("//w/..."), StrRef("//x/..."), MapInclude);
  for (bool refusedFirst : {true, false}) {
    Error e;
    // The common side is //w/... in both orders. Going right to left, plain leads from //x to //w
    // and refused from //w to //d, so the refused map is tested in each position.
    std::unique_ptr<MapApi> j(refusedFirst ? MapApi::Join(&refused, MapLeftRight, &plain, MapLeftRight, &e)
                                           : MapApi::Join(&plain, MapRightLeft, &refused, MapRightLeft, &e));
    EXPECT_TRUE(e.CheckId(MsgDb::TooWild));
    EXPECT_EQ(j->Count(), 0);
    Error again;
    // The joined map remembers the refusal, so a fresh Error gets the same reason from it later.
    j->Disambiguate(&again);
    EXPECT_TRUE(again.CheckId(MsgDb::TooWild));
  }
}

}  // namespace
