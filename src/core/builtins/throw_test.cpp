/*
 * Checks what callers can observe of errors with tracing on and off. The fixture turns tracing on
 * and colour off before each test, and tests of untraced behaviour switch tracing off themselves.
 * Traces are compared as plain text or searched for step names, and Impl pointers are compared
 * where the very same error must come back.
 */
#include "core/builtins/throw.h"

#include <gtest/gtest.h>

#include "core/builtins/color.h"

namespace builtins {
namespace {

class ThrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetColorEnabled(false);
    SetTraceEnabled(true);
  }
  // The switch is process-wide, so leaving it on would add traces in tests that run later in the
  // same process.
  void TearDown() override { SetTraceEnabled(false); }
};

// The names of these two functions appear in the traces, because the default SourceLocation is
// taken where Throw and ThrowErr are called.
Error inner() { return Throw("disk is full"); }
Error middle() { return ThrowErr(inner()); }

TEST_F(ThrowTest, UntracedPassesErrorsThrough) {
  SetTraceEnabled(false);
  Error original = Error::New("boom");
  Error passed = ThrowErr(original);
  EXPECT_EQ(passed.Impl(), original.Impl());
  EXPECT_TRUE(ThrowErr(Error()).ok());
  EXPECT_EQ(Throw("plain").Message(), "plain");
  EXPECT_EQ(TraceOf(Throw("plain")), "");
  // ThrowMsg drops the given error entirely.
  Error replaced = ThrowMsg(Error::FromErrno(2, "open", "/x"), "cannot stage");
  EXPECT_EQ(replaced.Message(), "cannot stage");
  EXPECT_EQ(replaced.Errno(), 0);
}

TEST_F(ThrowTest, TraceShowsCallSiteFunctionAndText) {
  // Passing the location in lets the test know the exact line. The doubled braces below are fmt's
  // way to write single ones.
  std::source_location here = std::source_location::current();
  Error err = Throw("no space", here);
  std::string want = fmt::format("Error in [{}:{}]\n  builtins::{{anonymous}}::ThrowTest_TraceShowsCallSiteFunctionAndText_Test::TestBody(..)\nno space",
                                 here.file_name(), here.line());
  EXPECT_EQ(err.Message(), "no space");
  EXPECT_EQ(TraceOf(err), want);
}

TEST_F(ThrowTest, TraceGrowsOutwardAndKeepsInnermostText) {
  Error err = middle();
  EXPECT_EQ(err.Message(), "disk is full");
  std::string trace = TraceOf(err);
  size_t middleAt = trace.find("builtins::{anonymous}::middle(..)");
  size_t innerAt = trace.find("builtins::{anonymous}::inner(..)");
  ASSERT_NE(middleAt, std::string::npos) << trace;
  ASSERT_NE(innerAt, std::string::npos) << trace;
  EXPECT_LT(middleAt, innerAt);
  EXPECT_TRUE(trace.ends_with("(..)\ndisk is full")) << trace;
}

TEST_F(ThrowTest, ReplacedMessageKeepsWhereTheFailureBegan) {
  Error err = ThrowMsgf(inner(), "cannot write {}", "stage.list");
  EXPECT_EQ(err.Message(), "cannot write stage.list");
  std::string trace = TraceOf(err);
  EXPECT_NE(trace.find("inner(..)"), std::string::npos) << trace;
  EXPECT_TRUE(trace.ends_with("disk is full")) << trace;
}

TEST_F(ThrowTest, FormattedErrorWrapsErrorArguments) {
  SetTraceEnabled(false);
  Error cause = Error::FromErrno(13, "open", "/w/a");
  Error err = Throwf("Failed to remove read-only flag from \"{}\": {}", "/w/a", cause);
  EXPECT_EQ(err.Message(), "Failed to remove read-only flag from \"/w/a\": open /w/a: Permission denied");
  // The errno is found through the error argument; without such an argument, as in the next check,
  // it is 0.
  EXPECT_EQ(err.Errno(), 13);
  EXPECT_EQ(Throwf("{} of {}", 3, 4).Errno(), 0);
}

// A trace step changes nothing but the trace: the kind of the error below it
// answers as before, through any number of steps.
TEST_F(ThrowTest, TracedErrorKeepsItsKind) {
  Error sys = Error::FromErrno(2, "open", "/x");
  Error err = ThrowErr(ThrowErr(sys));
  EXPECT_EQ(err.Message(), "open /x: No such file or directory");
  EXPECT_EQ(err.Errno(), 2);
  EXPECT_TRUE(err.IsNotExist());
  // Both trace layers are peeled off, down to the implementation that sys holds.
  EXPECT_EQ(Untraced(err).Impl(), sys.Impl());
  EXPECT_NE(TraceOf(err), "");
}

}  // namespace
}  // namespace builtins
