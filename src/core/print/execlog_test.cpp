/*
 * Checks the execution log at two levels: joinArgs and maskSecretArgs as pure functions over case
 * tables, then ExecLog end to end against a real file. The end-to-end tests set TAVIX_EXEC_LOG,
 * store arguments with SetExecArgs, call ExecLog, and read back the file or the captured standard
 * output. The argument list and the environment belong to the whole process, so the fixture clears
 * the first and ScopedEnv restores the second.
 */
#include "core/print/execlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "harness/run.h"

namespace print {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Passing nullopt removes the variable, which differs from setting it to an empty text.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a string because a later setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A blank, tab, newline, vertical tab or double quote triggers quoting, and only then are other
// characters escaped. So a lone carriage return or backslash stays raw, while "a b\c" gets its
// backslash doubled.
TEST(JoinArgs, QuotesOnlyArgumentsThatNeedIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"plain", {"/bin/tavix", "status"}, "/bin/tavix status"},
      {"blank", {"tavix", "add", "my file.txt"}, "tavix add \"my file.txt\""},
      {"empty argument leaves two blanks", {"a", "", "b"}, "a  b"},
      {"double quote", {"say \"hi\""}, R"("say \"hi\"")"},
      {"backslash alone is not quoted", {"C:\\dir"}, "C:\\dir"},
      {"backslash inside quotes is escaped", {"a b\\c"}, R"("a b\\c")"},
      {"tab", {"a\tb"}, R"("a\tb")"},
      {"newline", {"a\nb"}, R"("a\nb")"},
      {"vertical tab", {"a\vb"}, R"("a\vb")"},
      {"carriage return alone is not quoted", {"a\rb"}, "a\rb"},
      {"control characters escaped", {"a b\x01\x7f\a\b\f\r"}, R"("a b\x01\x7f\a\b\f\r")"},
      {"printable unicode kept", {"café 🌍"}, "\"café 🌍\""},
      {"unprintable unicode escaped", {"a\u00a0b c\u2028"}, R"("a\u00a0b c\u2028")"},
      {"private use plane escaped", {"x \U000F0001"}, R"("x \U000f0001")"},
      {"invalid UTF-8 byte", {"a \xff"}, R"("a \xff")"},
      {"no arguments", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinArgs(c.args), c.want) << c.name;
  }
}

// Flag names are compared whole, so "--password-env" leaves "PW" readable. In the two-argument
// form the argument after the flag is replaced, whatever it holds.
TEST(MaskSecretArgs, HidesValuesOfSecretFlags) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"tavix", "update", "password", "--password", "s3cret", "--new-password=n3w"},
       {"tavix", "update", "password", "--password", "***", "--new-password=***"}},
      {{"tavix", "--token", "abc", "--ticket=T", "--passwd", "p"},
       {"tavix", "--token", "***", "--ticket=***", "--passwd", "***"}},
      // Boolean and look-alike flags keep their values; a trailing flag has none.
      {{"tavix", "--password-stdin", "--password-env", "PW", "--password"},
       {"tavix", "--password-stdin", "--password-env", "PW", "--password"}},
      {{"tavix", "status", "--user=bob"}, {"tavix", "status", "--user=bob"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maskSecretArgs(c.args), c.want) << joinArgs(c.args);
  }
}

class ExecLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetExecArgs({}); }
  void TearDown() override { SetExecArgs({}); }
  // Must stay declared before home, whose initializer uses its path; destruction in reverse order
  // puts HOME back before the folder object goes.
  harness::TempDir dir;
  ScopedEnv home{"HOME", dir.path()};
};

TEST_F(ExecLogTest, AppendsOneLinePerRunWithMode0600) {
  std::string log = dir / "exec.log";
  ScopedEnv env("TAVIX_EXEC_LOG", log);
  SetExecArgs({"/usr/bin/tavix", "status", "my file"});

  // ExecLog reports problems on standard output by default, so an empty capture shows that both
  // writes went through without complaint.
  harness::CaptureStdout capture;
  EXPECT_EQ(ExecLog(0), 0);
  SetExecArgs({"/usr/bin/tavix", "log"});
  EXPECT_EQ(ExecLog(3), 3);
  EXPECT_EQ(capture.Take(), "");

  EXPECT_EQ(harness::ReadFile(log),
            "/usr/bin/tavix status \"my file\" (exitcode =>0)\n"
            "/usr/bin/tavix log (exitcode =>3)\n");
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  struct stat info {};
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ExecLogTest, NeverWritesSecretsInTheClear) {
  std::string log = dir / "exec.log";
  ScopedEnv env("TAVIX_EXEC_LOG", log);
  SetExecArgs({"tavix", "update", "password", "--password", "hunter2", "--new-password=swordfish"});
  EXPECT_EQ(ExecLog(1), 1);
  std::string text = harness::ReadFile(log);
  EXPECT_EQ(text, "tavix update password --password *** --new-password=*** (exitcode =>1)\n");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("swordfish"), std::string::npos);
}

// The logs folder is never created here, so the path works only if ".." is folded away in the text
// before the file is opened.
TEST_F(ExecLogTest, ExpandsLeadingTilde) {
  ScopedEnv env("TAVIX_EXEC_LOG", "~/logs/../exec.log");
  SetExecArgs({"tavix", "version"});
  EXPECT_EQ(ExecLog(0), 0);
  EXPECT_EQ(harness::ReadFile(dir / "exec.log"), "tavix version (exitcode =>0)\n");
}

TEST_F(ExecLogTest, UnsetOrEmptyWritesNothing) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("TAVIX_EXEC_LOG", value);
    harness::CaptureStdout capture;
    EXPECT_EQ(ExecLog(7), 7);
    EXPECT_EQ(capture.Take(), "");
  }
}

// O_CREAT makes the file but not its parent folder, so open fails and the report carries the
// system's message and the path.
TEST_F(ExecLogTest, MissingFolderIsReportedAndKeepsTheExitCode) {
  std::string log = dir / "absent/exec.log";
  ScopedEnv env("TAVIX_EXEC_LOG", log);
  harness::CaptureStdout capture;
  EXPECT_EQ(ExecLog(2), 2);
  std::string out = capture.Take();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(out.rfind("Error with TAVIX_EXEC_LOG: ", 0), 0u) << out;
  EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
  EXPECT_NE(out.find(log), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - std::string(" (exitcode: 2)").size()), " (exitcode: 2)") << out;
}

// The character after the tilde is neither a slash nor a backslash, so expansion is refused before
// HOME is consulted.
TEST_F(ExecLogTest, TildeWithUserNameIsReported) {
  ScopedEnv env("TAVIX_EXEC_LOG", "~someone/exec.log");
  harness::CaptureStdout capture;
  EXPECT_EQ(ExecLog(0), 0);
  std::string out = capture.Take();
  EXPECT_EQ(out.rfind("Error with TAVIX_EXEC_LOG: cannot expand user-specific home dir (exitcode: 0)", 0), 0u)
      << out;
}

}  // namespace
}  // namespace print
