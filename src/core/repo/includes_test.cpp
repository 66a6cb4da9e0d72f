/*
 * Checks including and excluding against a test repository with two files, comparing the returned
 * lists with the exact text of includes.list. The fixture switches the required feature on, and
 * one test switches it off again to see the refusal.
 */
#include "core/repo/includes.h"

#include <gtest/gtest.h>

#include "core/repo/testrepo_test.h"

namespace repo {
namespace {

class IncludeTest : public ::testing::Test {
 protected:
  IncludeTest() {
    t.repo.Info.Features.RequireInclude = true;
    harness::WriteFile(t.repo.Workdir.String() + "/a.txt", "a");
    harness::WriteFile(t.repo.Workdir.String() + "/dir/b.txt", "b");
  }
  IncludeExcludeResult run(bool include, std::vector<std::string> pathspecs) {
    Result<IncludeExcludeResult> result = HandleIncludeExclude(t.repo, include, pathspecs);
    // The message is built only when the check fails, so error() is not called on a good result.
    // EXPECT does not stop the test, hence the empty result below.
    EXPECT_TRUE(result.ok()) << result.error().Message();
    return result.ok() ? *result : IncludeExcludeResult{};
  }
  TestRepo t;
};

TEST_F(IncludeTest, OnlyChangesGetALine) {
  IncludeExcludeResult first = run(true, {"a.txt"});
  ASSERT_EQ(first.Matched.size(), 1u);
  EXPECT_TRUE(first.OldList.empty());
  EXPECT_TRUE(first.NewList.at(builtins::NewRelPath("a.txt")).Included);
  IncludeExcludeResult again = run(true, {"a.txt"});
  // The path still counts as matched on the second run, though it adds no line.
  EXPECT_EQ(again.Matched.size(), 1u);
  EXPECT_TRUE(again.OldList.at(builtins::NewRelPath("a.txt")).Included);
  EXPECT_EQ(t.Read("includes.list"), "1:a.txt\n");

  IncludeExcludeResult excluded = run(false, {"."});
  EXPECT_EQ(excluded.Matched.size(), 2u);
  EXPECT_FALSE(excluded.NewList.at(builtins::NewRelPath("a.txt")).Included);
  // The file is a log in which the later line wins: a.txt keeps its old "1:" line and reads back
  // as excluded.
  EXPECT_EQ(t.Read("includes.list"), "1:a.txt\n0:a.txt\n0:dir/b.txt\n");
  EXPECT_FALSE(ReadIncludes(t.repo)->at(builtins::NewRelPath("a.txt")).Included);
}

TEST_F(IncludeTest, NoPathspecMatchesNothing) {
  EXPECT_TRUE(run(true, {}).Matched.empty());
  EXPECT_TRUE(run(true, {"nosuch"}).Matched.empty());
  EXPECT_EQ(t.Read("includes.list"), "");
}

TEST_F(IncludeTest, OnlyForRepositoriesThatRequireIncludes) {
  t.repo.Info.Features.RequireInclude = false;
  Result<IncludeExcludeResult> refused = t.repo.Include({"."});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "repo does not require includes");
}

}  // namespace
}  // namespace repo
