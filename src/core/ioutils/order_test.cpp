/*
 * Checks the natural comparison against a table of pairs, then the path sort on two lists where
 * depth and natural order both matter.
 */
#include <gtest/gtest.h>

#include "core/ioutils/ioutils.h"

namespace ioutils {
namespace {

TEST(NaturalCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"file2", "file10", -1},  {"file10", "file2", 1},  {"file02", "file2", -1}, {"a", "a1", -1},
      {"1a", "a1", -1},         {"x9z", "x10y", -1},     {"img007", "img7", -1},  {"img7", "img007", 1},
      {"b10", "b9", 1},         {"abc", "abc", 0},       {"", "", 0},             {"", "a", -1},
      {"a", "", 1},             {"B", "a", -1},          {"a2b", "a2c", -1},      {"000", "0", -1},
      {"99999999999999999999", "100000000000000000000", -1},  // beyond 64 bits
      {"a01b", "a1c", -1},      {"10", "9a", 1},
  };
  // Compares exact values, so a result of the right sign but another size than 1 would fail.
  for (const Case& c : cases) EXPECT_EQ(NaturalCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SortPathsByDepthDescThenNaturalAsc, DeepestFirstThenNatural) {
  auto paths = [](std::initializer_list<const char*> texts) {
    std::vector<RelPath> out;
    for (const char* t : texts) out.push_back(builtins::NewRelPath(t));
    return out;
  };
  // The slash counts are 0, 1, 2 and 1, so only a/b and a/c need the natural tie-break.
  std::vector<RelPath> got = paths({"a", "a/c", "c/d/e", "a/b"});
  SortPathsByDepthDescThenNaturalAsc(got);
  EXPECT_EQ(got, paths({"c/d/e", "a/b", "a/c", "a"}));

  // Numbers inside a folder name count too: d/x9/y precedes d/x10/y, and f02 precedes f2.
  got = paths({"f10", "d/x", "f2", "d/x10/y", "d/x9/y", "f02"});
  SortPathsByDepthDescThenNaturalAsc(got);
  EXPECT_EQ(got, paths({"d/x9/y", "d/x10/y", "d/x", "f02", "f2", "f10"}));
}

}  // namespace
}  // namespace ioutils
