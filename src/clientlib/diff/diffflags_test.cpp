/*
 * Checks the option parser through its public fields: a table of strings with the expected result
 * of each, then null input, reuse of one object and a very long number.
 */
#include "clientlib/diff/diffflags.h"

#include <gtest/gtest.h>

#include "clientlib/support/strbuf.h"

namespace {

TEST(DiffFlags, LettersPickFormRuleGridAndContext) {
  struct Case {
    const char* flags;
    DiffFlags::Type type;
    DiffFlags::Sequence sequence;
    DiffFlags::Grid grid;
    int context;
  };
  // Some rows depend on order or on skipped characters. "1u2" joins its digits to 12, "hb" and
  // "bh" differ because the later letter sets the element rule, and "u?!z0" ignores the unknown
  // characters but still counts 0 as a given number, so its context is 0 and not -1.
  const Case cases[] = {
      {"", DiffFlags::Normal, DiffFlags::Line, DiffFlags::Optimal, -1},
      {"c", DiffFlags::Context, DiffFlags::Line, DiffFlags::Optimal, -1},
      {"c5", DiffFlags::Context, DiffFlags::Line, DiffFlags::Optimal, 5},
      {"u12", DiffFlags::Unified, DiffFlags::Line, DiffFlags::Optimal, 12},
      {"1u2", DiffFlags::Unified, DiffFlags::Line, DiffFlags::Optimal, 12},
      {"U", DiffFlags::Unified, DiffFlags::Line, DiffFlags::Optimal, -1},
      {"n", DiffFlags::Rcs, DiffFlags::Line, DiffFlags::Optimal, -1},
      {"s", DiffFlags::Summary, DiffFlags::Line, DiffFlags::Optimal, -1},
      {"hb", DiffFlags::HTML, DiffFlags::DashB, DiffFlags::Optimal, -1},
      {"bh", DiffFlags::HTML, DiffFlags::Word, DiffFlags::Optimal, -1},
      {"v", DiffFlags::HTML, DiffFlags::WClass, DiffFlags::Optimal, -1},
      {"ul", DiffFlags::Unified, DiffFlags::DashL, DiffFlags::Optimal, -1},
      {"w", DiffFlags::Normal, DiffFlags::DashW, DiffFlags::Optimal, -1},
      {"gx", DiffFlags::Normal, DiffFlags::Line, DiffFlags::GuardedDiff3, -1},
      {"xg", DiffFlags::Normal, DiffFlags::Line, DiffFlags::GuardedDiff3, -1},
      {"gt", DiffFlags::Normal, DiffFlags::Line, DiffFlags::TwoWay, -1},
      {"g", DiffFlags::Normal, DiffFlags::Line, DiffFlags::Guarded, -1},
      {"X", DiffFlags::Normal, DiffFlags::Line, DiffFlags::Diff3, -1},
      {"gtx", DiffFlags::Normal, DiffFlags::Line, DiffFlags::Diff3, -1},
      {"u?!z0", DiffFlags::Unified, DiffFlags::Line, DiffFlags::Optimal, 0},
  };
  for (const Case& c : cases) {
    DiffFlags f;
    f.Init(c.flags);
    EXPECT_EQ(f.type, c.type) << c.flags;
    EXPECT_EQ(f.sequence, c.sequence) << c.flags;
    EXPECT_EQ(f.grid, c.grid) << c.flags;
    EXPECT_EQ(f.contextCount, c.context) << c.flags;
  }
}

TEST(DiffFlags, NullGivesZeroContextAndReinitResets) {
  DiffFlags f;
  f.Init("c7w");
  // The cast picks the overload, since a bare nullptr would fit both. The values left by "c7w"
  // must be gone afterwards.
  f.Init(static_cast<const char*>(nullptr));
  EXPECT_EQ(f.type, DiffFlags::Normal);
  EXPECT_EQ(f.sequence, DiffFlags::Line);
  EXPECT_EQ(f.contextCount, 0);
  f.Init(static_cast<const StrPtr*>(nullptr));
  EXPECT_EQ(f.contextCount, 0);
  StrBuf text;
  text.Set("u4");
  f.Init(&text);
  EXPECT_EQ(f.type, DiffFlags::Unified);
  EXPECT_EQ(f.contextCount, 4);
}

TEST(DiffFlags, HugeContextCountDoesNotOverflow) {
  DiffFlags f;
  // After nine digits the value is 999999999, past the limit for taking another, so the remaining
  // digits are dropped and the count stays positive.
  f.Init("u99999999999999999999");
  EXPECT_GT(f.contextCount, 0);
}

}  // namespace
