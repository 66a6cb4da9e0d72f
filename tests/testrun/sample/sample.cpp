// A test program whose cases each end one way: scripts/run-tests is shown
// counting each as it ran. Which cases a run holds is chosen by the filter
// it is registered with (sample/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

TEST(Passes, One) { SUCCEED(); }

// Its output, which the run shows, holds a result line of the kind CTest
// writes, for the very shard it runs in when registered as "bad.": only
// CTest's own line of a test counts.
TEST(Fails, One) {
  ADD_FAILURE() << "the sample fails on purpose\n"
                << "1/1 Test #1: bad.sample.1of1 ..................   Passed    0.01 sec";
}

TEST(Skips, One) { GTEST_SKIP() << "the sample skips on purpose"; }

TEST(Disabled, DISABLED_PassesWhenRun) { SUCCEED(); }

// Ends the process in the middle of the run, before any results are written.
TEST(Crashes, One) { std::abort(); }

// Passes, then the process fails on its way out, after the results are
// written (as a sanitizer's report at exit does).
TEST(FailsAtExit, One) {
  std::atexit([] { _exit(3); });
}

}  // namespace
