// The test run of `make test` and CI (scripts/run-tests) counts every case as
// it ran, from each shard's results: a skip is not a pass, a disabled case
// runs and counts like any other, and a registration or shard that ran no
// case or left no results is a failure that names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "buildroot/buildroot.h"
#include "harness/run.h"

namespace {

struct Case {
  std::string what;
  // "<prefix>|<gtest filter>|<seconds>" for each registration of the sample
  std::vector<std::string> registrations;
  std::string lastLine;
  // Lines the run prints before its counts, "*" standing for any text; no
  // other line names a case or a test as skipped or failed.
  std::vector<std::string> said;
  bool succeeds;
};

const Case kCases[] = {
    {"a passing case counts as passed", {"ok.|Passes.*|1"}, "1 passed, 0 failed, 0 skipped", {}, true},
    {"a failing case counts as failed, by name",
     {"bad.|Fails.*|1"},
     "0 passed, 1 failed, 0 skipped",
     {"failed: Fails.One (bad.sample.1of1)"},
     false},
    {"a skipped case counts as skipped, not passed, with its reason",
     {"mixed.|Passes.*:Skips.*|1"},
     "1 passed, 0 failed, 1 skipped",
     {"skipped: Skips.One (*sample.cpp:*): the sample skips on purpose"},
     true},
    {"a disabled case runs and counts like any other",
     {"off.|Disabled.*|1"},
     "1 passed, 0 failed, 0 skipped",
     {},
     true},
    {"the cases of a program's shards add up, each by its own result",
     {"all.|Passes.*:Fails.*:Skips.*:Disabled.*|30"},
     "2 passed, 1 failed, 1 skipped",
     {"failed: Fails.One (all.sample.*of2)", "skipped: Skips.One (*sample.cpp:*): the sample skips on purpose"},
     false},
    {"a registration whose filter names none of the cases fails, by name",
     {"ok.|Passes.*|1", "typo.|Pases.*|1"},
     "1 passed, 1 failed, 0 skipped",
     {"failed: typo.sample.1of1: ran no test case"},
     false},
    {"a shard left without cases fails, by name",
     {"wide.|Passes.*|30"},
     "1 passed, 1 failed, 0 skipped",
     {"failed: wide.sample.2of2: ran no test case"},
     false},
    {"a shard that crashed and left no results fails, by name",
     {"crash.|Passes.*:Crashes.*|1"},
     "0 passed, 1 failed, 0 skipped",
     {"failed: crash.sample.1of1: left no results (it crashed, was killed or never started; CTest says failed)"},
     false},
    {"a shard that failed at exit after its cases passed fails once more",
     {"exit.|FailsAtExit.*|1"},
     "1 passed, 1 failed, 0 skipped",
     {"failed: exit.sample.1of1: failed though no case it ran did (see its output)"},
     false},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

// Whether text is pattern whole, each "*" of it standing for any text.
bool matches(const std::string& text, const std::string& pattern) {
  size_t star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  if (text.compare(0, star, pattern, 0, star) != 0) return false;
  for (size_t from = star; from <= text.size(); ++from) {
    if (matches(text.substr(from), pattern.substr(star + 1))) return true;
  }
  return false;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class TestRun : public ::testing::TestWithParam<Case> {};

TEST_P(TestRun, CountsEachCaseAsItRan) {
  const Case& c = GetParam();
  harness::TempDir dir;
  std::string registrations;
  for (const std::string& r : c.registrations) registrations += (registrations.empty() ? "" : ";") + r;
  harness::RunOptions configure;
  configure.args = {"-S", buildroot::Sourced("tests/testrun/sample"), "-B", dir / "build", "-G", "Ninja",
                    "-DSAMPLE_PROGRAM=" + harness::BuiltProgram(SAMPLE_PROGRAM), "-DREGISTRATIONS=" + registrations};
  configure.args.insert(configure.args.begin(), "cmake");
  harness::RunResult configured = harness::RunProgram("/usr/bin/env", configure);
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;

  // The sample's shards are told what to run by their registrations alone,
  // not by the settings this test runs with.
  harness::RunOptions run;
  run.args = {dir / "build", "1"};
  run.env = {{"FUZZ_BUDGET", "0"}, {"TEST_JOBS", "2"}};
  run.unsetEnv = {"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_FILTER",
                  "GTEST_ALSO_RUN_DISABLED_TESTS"};
  run.timeoutSeconds = 600;
  harness::RunResult ran = harness::RunProgram(buildroot::Sourced("scripts/run-tests"), run);
  std::vector<std::string> said = lines(ran.out);
  ASSERT_FALSE(said.empty()) << ran.err;
  EXPECT_EQ(said.back(), c.lastLine) << ran.out << ran.err;
  EXPECT_EQ(ran.status == 0, c.succeeds) << ran.out << ran.err;
  for (const std::string& pattern : c.said) {
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& line) { return matches(line, pattern); }))
        << pattern << "\n" << ran.out;
  }
  // Nothing else is named as skipped or failed.
  size_t named = 0;
  for (const std::string& line : said) named += line.rfind("skipped: ", 0) == 0 || line.rfind("failed: ", 0) == 0;
  EXPECT_EQ(named, c.said.size()) << ran.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, TestRun, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char ch : info.param.what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace
