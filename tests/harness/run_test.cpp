/*
 * Checks RunProgram with /bin/sh: that output bytes, environment, input and exit status come
 * through unchanged, and how a signal shows in the status.
 */
#include "harness/run.h"

#include <gtest/gtest.h>

namespace harness {
namespace {

TEST(RunProgram, CapturesExactBytesStatusAndEnvironment) {
  TempDir home;
  RunOptions options;
  options.args = {"-c", "printf 'a\\0b'; printf 'oops' >&2; printf '%s' \"$HOME\"; cat; exit 3"};
  options.env = {{"HOME", home.path()}};
  options.input = "piped";
  RunResult r = RunProgram("/bin/sh", options);
  // The explicit length 3 keeps the zero byte, where a plain literal would end.
  EXPECT_EQ(r.out, std::string("a\0b", 3) + home.path() + "piped");
  EXPECT_EQ(r.err, "oops");
  EXPECT_EQ(r.status, 3);
}

TEST(RunProgram, ReportsSignals) {
  RunOptions options;
  options.args = {"-c", "kill -9 $$"};
  EXPECT_EQ(RunProgram("/bin/sh", options).status, 128 + 9);
}

}  // namespace
}  // namespace harness
