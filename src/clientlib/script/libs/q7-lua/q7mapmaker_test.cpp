// View maps as scripts build them: the two insert forms, the text forms
// read back, translation both ways, reverse, copies and joins, from C++ and
// through `Q7.Map` in Lua.
#include "clientlib/script/libs/q7-lua/q7mapmaker.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <string>
#include <vector>

#include "clientlib/script/libs/q7-lua/q7lua.h"
#include "clientlib/script/scripttest.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__; the
// nested test keeps compilers without __has_feature from parsing its argument.
#define Q7_HAS_ASAN 1
#endif
#endif
#ifndef Q7_HAS_ASAN
#define Q7_HAS_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || Q7_HAS_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using Q7Lua::Q7MapMaker;
using Strings = std::vector<std::string>;

struct LineCase {
  const char* name;
  Strings inserts;  // one text, or two texts joined by '|'
  Strings toA;
  Strings lhs;
  Strings rhs;
};

// A bar chooses the two-text overload; the split is at the first one, so no path in a case may
// hold a bar.
void InsertAll(Q7MapMaker& m, const Strings& inserts) {
  for (const std::string& s : inserts) {
    size_t bar = s.find('|');
    if (bar == std::string::npos) {
      m.Insert(s);
    } else {
      m.Insert(s.substr(0, bar), s.substr(bar + 1));
    }
  }
}

// In the case of a quoted side with a blank, to_a quotes both sides because the left one has a
// blank, while rhs leaves //ws/ab/... bare. The tab case shows that a tab neither ends a side nor
// calls for quotes.
TEST(Q7MapMaker, InsertedLinesReadBackInTheirTextForms) {
  const LineCase cases[] = {
      {"plain line", {"//depot/... //ws/..."}, {"//depot/... //ws/..."}, {"//depot/..."}, {"//ws/..."}},
      {"exclude line", {"//depot/... //ws/...", "-//depot/x/... //ws/x/..."},
       {"//depot/... //ws/...", "-//depot/x/... //ws/x/..."}, {"//depot/...", "-//depot/x/..."},
       {"//ws/...", "//ws/x/..."}},
      {"quoted side with a blank", {"\"//depot/a b/...\" //ws/ab/..."}, {"\"//depot/a b/...\" \"//ws/ab/...\""},
       {"\"//depot/a b/...\""}, {"//ws/ab/..."}},
      {"quotes enclose the prefix", {"//depot/... //ws/...", "\"-//depot/a b/...\" \"//ws/a b/...\""},
       {"//depot/... //ws/...", "\"-//depot/a b/...\" \"//ws/a b/...\""}, {"//depot/...", "\"-//depot/a b/...\""},
       {"//ws/...", "\"//ws/a b/...\""}},
      {"single path maps onto itself", {"//depot/..."}, {"//depot/... //depot/..."}, {"//depot/..."}, {"//depot/..."}},
      {"single excluded path", {"//depot/... //depot/...", "-//depot/x/..."},
       {"//depot/... //depot/...", "-//depot/x/... //depot/x/..."}, {"//depot/...", "-//depot/x/..."},
       {"//depot/...", "//depot/x/..."}},
      {"later blanks are dropped", {"a b c"}, {"a bc"}, {"a"}, {"bc"}},
      {"leading blank gives an empty left side", {" //b/x"}, {" //b/x"}, {""}, {"//b/x"}},
      {"a tab is an ordinary character", {"//a/x\t1 //b/x"}, {"//a/x\t1 //b/x"}, {"//a/x\t1"}, {"//b/x"}},
      {"two texts: exclude on the right", {"//a/... //b/...", "//a/x/...|-//b/x/..."},
       {"//a/... //b/...", "-//a/x/... //b/x/..."}, {"//a/...", "-//a/x/..."}, {"//b/...", "//b/x/..."}},
      {"two texts: the right prefix wins", {"-//a/...|+//b/..."}, {"+//a/... //b/..."}, {"+//a/..."}, {"//b/..."}},
      {"two texts keep inner blanks", {"  //a/x y|\"//b/x y\""}, {"\"//a/x y\" \"//b/x y\""}, {"\"//a/x y\""},
       {"\"//b/x y\""}},
      {"overlay reads back as overlay", {"//a/... //b/...", "+//c/... //b/c/..."},
       {"//a/... //b/...", "+//c/... //b/c/..."}, {"//a/...", "+//c/..."}, {"//b/...", "//b/c/..."}},
      {"one-to-many", {"&//a/... //b/..."}, {"&//a/... //b/..."}, {"&//a/..."}, {"//b/..."}},
  };
  for (const LineCase& c : cases) {
    Q7MapMaker m;
    InsertAll(m, c.inserts);
    EXPECT_EQ(m.ToArray(), c.toA) << c.name;
    EXPECT_EQ(m.Lhs(), c.lhs) << c.name;
    EXPECT_EQ(m.Rhs(), c.rhs) << c.name;
    EXPECT_EQ(m.Count(), static_cast<int>(c.toA.size())) << c.name;
    // What to_a writes reads back into the same lines.
    Q7MapMaker again;
    for (const std::string& line : m.ToArray()) again.Insert(line);
    if (!c.lhs[0].empty()) {
      EXPECT_EQ(again.ToArray(), c.toA) << c.name;
    }
  }
}

TEST(Q7MapMaker, TranslatesBothWaysAndAnswersIncludes) {
  Q7MapMaker m;
  m.Insert("//depot/main/... //ws/...");
  // Excludes part of the line above, so //depot/main/secret/k matches the first line's pattern and
  // still has no translation.
  m.Insert("-//depot/main/secret/... //ws/secret/...");
  std::string out;
  ASSERT_TRUE(m.Translate("//depot/main/a/b.txt", out));
  EXPECT_EQ(out, "//ws/a/b.txt");
  ASSERT_TRUE(m.Translate("//ws/a/b.txt", out, false));
  EXPECT_EQ(out, "//depot/main/a/b.txt");
  EXPECT_FALSE(m.Translate("//depot/main/secret/k", out));
  EXPECT_FALSE(m.Translate("//other/x", out));
  EXPECT_TRUE(m.Includes("//ws/a"));
  EXPECT_TRUE(m.Includes("//depot/main/a"));
  EXPECT_FALSE(m.Includes("//other/x"));
  Q7MapMaker empty;
  EXPECT_FALSE(empty.Translate("//x", out));
  EXPECT_FALSE(empty.Includes("//x"));
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(Q7MapMaker, ReverseCopyJoinAndClear) {
  Q7MapMaker m;
  m.Insert("//a/... //b/...");
  // Overlaps the first line on the left side, so before is read from the map after disambiguation
  // and not written out as expected text.
  m.Insert("//a/x/... //c/x/...");
  Strings before = m.ToArray();
  m.Reverse();
  std::string out;
  ASSERT_TRUE(m.Translate("//b/y", out));
  EXPECT_EQ(out, "//a/y");
  m.Reverse();
  EXPECT_EQ(m.ToArray(), before);

  Q7MapMaker copy(m);
  // Shares no path with the copied lines, so it adds exactly one line, and the source must not see
  // it.
  copy.Insert("//z/... //zz/...");
  EXPECT_EQ(m.ToArray(), before);
  EXPECT_EQ(copy.Count(), m.Count() + 1);

  Q7MapMaker a, b;
  a.Insert("//a/... //b/...");
  b.Insert("//b/... //c/...");
  // //a/x goes through //b/x in the shared middle space to //c/x. Join hands over ownership, hence
  // the delete.
  Q7MapMaker* joined = Q7MapMaker::Join(a, b);
  ASSERT_TRUE(joined->Translate("//a/x", out));
  EXPECT_EQ(out, "//c/x");
  delete joined;

  m.Clear();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.Count(), 0);
}

// Bytes the process's allocator hands out now.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || Q7_HAS_ASAN
  // The sanitizer puts its own allocator in place of the C library's, whose figures would miss
  // these blocks.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// What a map is charged covers what it holds, as the allocator counts it,
// and not by much more: short and long lines, and lines its
// disambiguation makes, with their search trees built.
TEST(Q7MapMaker, ChargesWhatItHolds) {
  // Makes the cost per text byte dominate: the first long line has 2023 bytes of text and is
  // charged 512 + 15 * 2023 = 30857, where the first short one has 25 and is charged 887, mostly
  // the fixed part.
  std::string pad(1000, 'p');
  const struct {
    const char* name;
    int lines;
    std::function<std::string(int)> line;
  } cases[] = {
      {"short lines", 2000, [](int i) { return "//depot/d" + std::to_string(i) + "/... //ws/d" + std::to_string(i) + "/..."; }},
      {"long lines", 200,
       [&](int i) { return "//depot/" + std::to_string(i) + pad + "/... //ws/" + std::to_string(i) + pad + "/..."; }},
      {"overlapping lines", 60,
       [](int i) {
         return (i % 2 ? "-//depot/.../*" : "//depot/.../*") + std::to_string(i) + ".c //ws/.../" + std::to_string(i) +
                "/*.c";
       }},
  };
  for (const auto& c : cases) {
    scripttest::Host h;
    impl53* engine = EngineOfState(h.L());
    // Both baselines are taken after the host exists, so its own memory is in neither difference.
    scriptMem_t chargedBefore = h.host.GetCurMem();
    size_t heldBefore = AllocatedBytes();
    {
      Q7MapMaker m;
      m.Budget(engine);
      for (int i = 0; i < c.lines; ++i) m.Insert(c.line(i));
      std::string out;
      // One lookup in each direction, so that the search trees of both sides are built and counted
      // in held.
      m.Translate("//depot/x/y/1.c", out, true);
      m.Translate("//ws/x/y/1.c", out, false);
      size_t held = AllocatedBytes() - heldBefore;
      scriptMem_t charged = h.host.GetCurMem() - chargedBefore;
      EXPECT_GE(charged, held) << c.name << ": " << m.Count() << " lines";
      // An upper bound as well, because a charge far above the real use would stop scripts that
      // fit under their cap.
      EXPECT_LE(charged, 3 * held) << c.name;
    }
    // The map is gone at the end of the block, so its destructor must have refunded the whole
    // charge.
    EXPECT_EQ(h.host.GetCurMem(), chargedBefore) << c.name;
  }
}

class MapLua : public ::testing::Test {
 protected:
  // Runs before the fixture's first host is built, so that its Lua state gets the Q7 bindings; the
  // teardown removes the hook for suites that follow.
  static void SetUpTestSuite() { Q7Lua::InstallBindingSteps(); }
  static void TearDownTestSuite() { SetLuaBindingSteps(nullptr); }
  scripttest::Host h;
};

// Making a map of many overlapping lines unambiguous is quadratic work;
// it ends at the script's time cap, whichever call starts it.
TEST_F(MapLua, ABuildStopsAtTheTimeCap) {
  // Each use is a call that needs the unambiguous lines. The 3000 lines form 3000 * 2999 / 2 =
  // 4498500 pairs, the work that has to outlast the one-second cap.
  const struct {
    const char* name;
    const char* use;
  } cases[] = {
      {"count", "m:count()"},
      {"translate", "m:translate('//depot/a/b/x1.c')"},
      {"copy", "Q7.Map.new(m)"},
      {"join", "Q7.Map.join(m, m)"},
  };
  for (const auto& c : cases) {
    // Hides the fixture's host: each case needs a state without the previous one's globals and
    // spent time.
    scripttest::Host h;
    h.host.SetMaxTime(1);
    std::string code = std::string("m = Q7.Map.new()\nfor i = 1, 3000 do\n"
                                   "  m:insert('//depot/.../*' .. i .. '.c //ws/.../' .. i .. '/*.c')\nend\n") +
                       c.use;
    EXPECT_EQ(h.Run(code.c_str()), "Script ran over time limit of 00:00:01.") << c.name;
  }
}

// The lines a map holds, and those its work makes, count against the
// memory cap: the script ends with the cap's error, and the process's peak
// stays near the cap (the bound leaves room for the sanitizers).
TEST_F(MapLua, MapLinesCountAgainstTheMemoryCap) {
  // The loops ask for far more than 16 MiB. A short line is charged at least 887 bytes, so under
  // 19000 of them fit; a copy of 1000 lines takes close to 1 MB, so fewer than 20 fit. The copies
  // are kept in a table, because collected ones would refund their charge.
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"many lines", "m = Q7.Map.new()\nfor i = 1, 1e7 do m:insert('//depot/d' .. i .. '/... //ws/d' .. i .. '/...') end"},
      {"copies",
       "m = Q7.Map.new()\nfor i = 1, 1000 do m:insert('//depot/d' .. i .. '/... //ws/d' .. i .. '/...') end\n"
       "copies = {}\nfor i = 1, 1e6 do copies[i] = Q7.Map.new(m) end"},
      // Each character of a line is held several times over: 5,000 lines
      // of 2 KB hold far more than the cap.
      {"long lines",
       "m = Q7.Map.new()\nlocal pad = string.rep('p', 1000)\n"
       "for i = 1, 5000 do m:insert('//depot/' .. i .. pad .. '/... //ws/' .. i .. pad .. '/...') end"},
  };
  for (const auto& c : cases) {
    // A child process gives each case its own peak memory figure, which an earlier case in this
    // process would otherwise have raised.
    scripttest::ChildRun run = scripttest::InChild([&] {
      scripttest::Host h;
      // Counted in MiB: 16 * 1048576 = 16777216, the figure in the expected message.
      h.host.SetMaxMem(16);
      return h.Run(c.code);
    });
    EXPECT_TRUE(run.ended) << run.How() << c.name;
    EXPECT_EQ(run.text, "Script ran over memory limit of 16777216 bytes.") << c.name;
    EXPECT_LT(run.peakGrowthKiB, scripttest::kCappedPeakKiB) << c.name;
  }
}

TEST_F(MapLua, ScriptsBuildAndQueryMaps) {
  // A failed assert in the script becomes the text Run returns, so the empty string at the end
  // means that they held. After m:reverse(), //ws is the left space, so translate needs no
  // direction argument.
  EXPECT_EQ(h.Run(R"(
    local m = Q7.Map.new()
    assert(m:isempty() and m:count() == 0)
    m:insert("//depot/... //ws/...")
    m:insert("-//depot/x/...", "//ws/x/...")
    assert(m:count() == 2)
    assert(m:lhs()[2] == "-//depot/x/...")
    assert(m:rhs()[1] == "//ws/...")
    assert(m:to_a()[1] == "//depot/... //ws/...")
    assert(m:translate("//depot/a") == "//ws/a")
    assert(m:translate("//ws/a", false) == "//depot/a")
    assert(m:translate("//depot/x/a") == nil)
    assert(m:includes("//ws/b") and not m:includes("//elsewhere"))
    local copy = Q7.Map.new(m)
    copy:insert("//more/... //other/more/...")
    assert(copy:count() == 3 and m:count() == 2)
    local viaClass = Q7.Map:new()
    assert(viaClass:isempty())
    local a, b = Q7.Map.new(), Q7.Map.new()
    a:insert("//a/... //b/...")
    b:insert("//b/... //c/...")
    assert(a:join(b):translate("//a/x") == "//c/x")
    assert(Q7.Map:join(a, b):translate("//a/x") == "//c/x")
    assert(m:join(a, b):translate("//a/x") == "//c/x")
    m:reverse()
    assert(m:translate("//ws/a") == "//depot/a")
    m:clear()
    assert(m:isempty())
  )"),
            "");
}

TEST_F(MapLua, ArgumentsOfNoFormAreRefused) {
  // Each text fails on a count or a type: insert() brings the map alone, .count() brings nothing,
  // 1, 5 and 'yes' have the wrong type, and {} is no map. The translate cases also check that the
  // fast route hands such calls to the overloads, whose checks raise the error.
  const char* refused[] = {
      "Q7.Map.new():insert()",
      "Q7.Map.new():insert(1)",
      "Q7.Map.new().count()",
      "Q7.Map.new():translate('//a', 'yes')",
      "Q7.Map.new():join(5)",
      "Q7.Map.translate({}, '//a')",
      "Q7.Map.new().translate('//a')",
      "Q7.Map.new():translate()",
  };
  for (const char* code : refused) {
    // pcall turns the expected error into false, so the script ends normally and Run returns an
    // empty string; a call that is accepted makes the assert fail.
    std::string wrapped = std::string("assert(not pcall(function() ") + code + " end))";
    EXPECT_EQ(h.Run(wrapped.c_str()), "") << code;
  }
}

}  // namespace
