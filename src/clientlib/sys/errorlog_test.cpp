/*
 * Checks what a log object writes, where it writes it and when it calls its hook, by comparing
 * whole files and captured console output with exact text. Reports to a file are read back
 * directly, while cases that touch the console, replace the debug setup or end the process run in
 * a forked child through `Run`. A child changes only its own copy of the log objects, so the
 * parent sees its work through files and the exit status alone. The hook's count and text are
 * shared globals, which a test has to reset before it relies on them.
 */
#include "clientlib/sys/errorlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "clientlib/support/debug.h"
#include "clientlib/sys/testdir.h"

namespace {

const ErrorId kFailed = {ErrorId::Pack(E_FAILED, 1, 1, 8, 1), "Cannot open %path%."};
const ErrorId kWarn = {ErrorId::Pack(E_WARN, 1, 0, 8, 2), "Disk nearly full."};
const ErrorId kInfo = {ErrorId::Pack(E_INFO, 0, 0, 8, 3), "Just so you know."};
const ErrorId kLogin = {ErrorId::Pack(E_FAILED, 1, 2, 8, 4), "Login as %user% with %password% refused."};

// `status` is the raw value from `waitpid`, so it has to go through `WIFEXITED` and `WEXITSTATUS`
// before it is compared with an exit code.
struct Child {
  int status = -1;
  std::string out, err;
};

class ErrorLogTest : public TestDir {
 protected:
  // Runs body in a forked child with standard output and error sent to
  // files; the child ends with status 0 unless body ends it first.
  Child Run(const std::function<void()>& body) {
    std::string outPath = Path("child.out"), errPath = Path("child.err");
    // Flushed before the fork, because the child inherits a copy of unwritten stdio buffers and
    // would print the parent's pending text a second time, into the captured files.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // `O_TRUNC` matters because a test may call `Run` several times with the same two files;
      // without it, text from an earlier child could remain behind a shorter output.
      int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      body();
      // `_exit` skips stdio flushing as well as exit handlers, so buffered `printf` output would
      // be lost without this call. The handlers must not run, since the child holds a copy of the
      // whole test program.
      std::fflush(nullptr);
      _exit(0);
    }
    Child c;
    // The files are read only after the child has ended, when its output is complete.
    waitpid(pid, &c.status, 0);
    c.out = Get(outPath);
    c.err = Get(errPath);
    return c;
  }
};

TEST_F(ErrorLogTest, ReportsToAFileTaggedOrPlain) {
  struct Case {
    const char* name;
    int flags;
    const char* tag;
    const ErrorId* id;
    const char* want;
  } cases[] = {
      {"plain", 0, "Error", &kFailed, "Cannot open /x.\n"},
      {"tagged", EL_TAGGED, "Error", &kFailed, "Error error:\n\tCannot open /x.\n"},
      {"tagged warning", EL_TAGGED, "trust", &kWarn, "trust warning:\n\tDisk nearly full.\n"},
      {"tagged info", EL_TAGGED, "Error", &kInfo, "Error info:\n\tJust so you know.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(std::string(c.name) + ".log");
    ErrorLog log;
    log.SetTag(c.tag);
    log.SetLog(path.c_str());
    EXPECT_EQ(log.GetLogType(), ErrorLog::LT_FILE);
    Error e;
    // The argument is passed in every case; the warning and info texts have no placeholder, so
    // there it leaves no trace in the expected output.
    e.Set(*c.id) << "/x";
    log.Report(&e, c.flags);
    EXPECT_EQ(Get(path), c.want);
  }
}

// The message set last is printed first, and the header names the worst severity rather than the
// latest: a failure followed by a warning still gives "error".
TEST_F(ErrorLogTest, SeveralMessagesAreAllIndentedUnderOneHeader) {
  ErrorLog log;
  log.SetLog(Path("a.log").c_str());
  Error e;
  e.Set(kFailed) << "/x";
  e.Set(kWarn);
  log.Report(&e, EL_TAGGED);
  EXPECT_EQ(Get(Path("a.log")), "Error error:\n\tDisk nearly full.\n\tCannot open /x.\n");
}

int hookCalls = 0;
std::string hookText;
// Stores the severity through the context pointer, which must therefore point to an `int`, and
// formats the text without masking it, so that a test can compare it with what the log wrote.
void Hook(void* ctx, const Error* e) {
  ++hookCalls;
  *static_cast<int*>(ctx) = e->GetSeverity();
  StrBuf b;
  e->Fmt(b);
  hookText = b.Text();
}

TEST_F(ErrorLogTest, EmptyErrorWritesNothingAndCallsNoHook) {
  ErrorLog log;
  int seen = -1;
  log.SetStructuredLogHook(&seen, Hook);
  log.SetLog(Path("a.log").c_str());
  // The counter is global and other tests raise it too, so it starts from zero here.
  hookCalls = 0;
  Error empty;
  log.Report(&empty, EL_TAGGED | EL_HOOK);
  EXPECT_EQ(Get(Path("a.log")), "");
  EXPECT_EQ(hookCalls, 0);

  Error e;
  e.Set(kWarn);
  log.Report(&e, EL_TAGGED);
  EXPECT_EQ(hookCalls, 0) << "no hook without the hook flag";
  // The same error and hook as before, now with the flag, so the count of one can only come from
  // this call.
  log.Report(&e, EL_HOOK);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(seen, E_WARN);
}

TEST_F(ErrorLogTest, SecretArgumentsAreNeverWrittenButTheHookSeesThem) {
  ErrorLog log;
  int seen = -1;
  log.SetStructuredLogHook(&seen, Hook);
  log.SetLog(Path("a.log").c_str());
  Error e;
  e.Set(kLogin) << "bruno" << "hunter2";
  log.Report(&e, EL_TAGGED | EL_HOOK);
  std::string written = Get(Path("a.log"));
  EXPECT_EQ(written, "Error error:\n\tLogin as bruno with *** refused.\n");
  EXPECT_EQ(written.find("hunter2"), std::string::npos);
  EXPECT_EQ(hookText, "Login as bruno with hunter2 refused.");

  // A log without any `SetLog` call writes to standard error, which shows that the masking does
  // not depend on a file sink.
  Child c = Run([&] {
    ErrorLog console;
    console.Report(&e, EL_TAGGED);
  });
  EXPECT_EQ(c.err, "Error error:\n\tLogin as bruno with *** refused.\n");
}

TEST_F(ErrorLogTest, SetLogMakesMissingFoldersAndTheFileOutlivesConsoleChoices) {
  ErrorLog log;
  std::string path = Path("deep/er/tavix.log");
  log.SetLog(path.c_str());
  EXPECT_EQ(log.GetLogType(), ErrorLog::LT_FILE);
  ASSERT_NE(log.Name(), nullptr);
  EXPECT_EQ(std::string(log.Name()), path);

  Error e;
  e.Set(kWarn);
  // The child switches its own copy of `log`; the parent's object keeps the file, yet sees the
  // appended text because both use the same path.
  Child c = Run([&] {
    log.SetLog("stderr");
    log.Report(&e, 0);
  });
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(Get(path), "Disk nearly full.\n");
  // The parent's object has written nothing itself, so the 18 bytes it reports must come from the
  // file and not from a count of its own writes.
  EXPECT_EQ(log.Size(), static_cast<offL_t>(std::string("Disk nearly full.\n").size()));

  // With the console flag the report reaches the file and standard error.
  c = Run([&] {
    log.SetLog("stderr");
    log.Report(&e, EL_TAGGED | EL_STDIO);
  });
  EXPECT_EQ(c.err, "Error warning:\n\tDisk nearly full.\n");
  EXPECT_EQ(Get(path), "Disk nearly full.\nError warning:\n\tDisk nearly full.\n");
}

TEST_F(ErrorLogTest, AFileThatCannotBeWrittenIsReportedOnStandardError) {
  ASSERT_EQ(mkdir(Path("dir.log").c_str(), 0755), 0);
  Error e;
  e.Set(kWarn);
  Child c = Run([&] {
    ErrorLog log;
    // Chosen first so that there is a known sink to fall back on when the folder is refused as a
    // log file.
    log.SetLog("stdout");
    log.SetLog(Path("dir.log").c_str());
    std::printf("type %d\n", log.GetLogType());
  });
  EXPECT_EQ(c.out, "type 1\n") << "the sink stays as it was";
  EXPECT_NE(c.err.find("Error error:\n\topen for append: " + Path("dir.log")), std::string::npos) << c.err;

  // A log file that turns into a folder later: the report is not lost
  // silently, and the program goes on.
  c = Run([&] {
    ErrorLog log;
    log.SetTag("trust");
    log.SetLog(Path("later.log").c_str());
    // The path is swapped after `SetLog` has accepted it, so the failure can only show up when the
    // report is written.
    unlink(Path("later.log").c_str());
    mkdir(Path("later.log").c_str(), 0755);
    log.Report(&e, 0);
    std::printf("still here\n");
  });
  EXPECT_EQ(c.out, "still here\n");
  EXPECT_NE(c.err.find("trust error:\n\topen for append: " + Path("later.log")), std::string::npos) << c.err;
}

TEST_F(ErrorLogTest, ConsoleSinks) {
  Error e;
  e.Set(kFailed) << "/x";
  Child c = Run([&] {
    ErrorLog log;
    // No sink is chosen, so this covers the default, standard error.
    log.Report(&e, EL_TAGGED);
  });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "Error error:\n\tCannot open /x.\n");

  c = Run([&] {
    ErrorLog log;
    log.SetLog("stdout");
    log.Report(&e, 0);
  });
  EXPECT_EQ(c.out, "Cannot open /x.\n");
  EXPECT_EQ(c.err, "");

  // A redirected standard output does not swallow a console report.
  c = Run([&] {
    ErrorLog log;
    log.SetLog("stdout");
    log.Report(&e, EL_STDIO);
  });
  EXPECT_EQ(c.out, "Cannot open /x.\n");
  EXPECT_EQ(c.err, "Cannot open /x.\n");

  c = Run([&] {
    ErrorLog log;
    log.SetLog("syslog");
    log.Report(&e, EL_TAGGED);
  });
  EXPECT_EQ(c.out + c.err, "");
}

TEST_F(ErrorLogTest, AbortEndsTheProcessWith255AfterATaggedReport) {
  Error e;
  e.Set(kFailed) << "/x";
  Child c = Run([&] {
    AssertLog.SetTag("trust");
    AssertLog.Abort(&e);
    // Reached only if `Abort` returns, so status 7 tells a return apart from the 255 of an abort.
    _exit(7);
  });
  ASSERT_TRUE(WIFEXITED(c.status));
  EXPECT_EQ(WEXITSTATUS(c.status), 255);
  // The leak checker of a sanitized build may add its own lines at exit.
  EXPECT_EQ(c.err.substr(0, 30), "trust error:\n\tCannot open /x.\n");

  Error info;
  info.Set(kInfo);
  c = Run([&] {
    AssertLog.Abort(&info);
    _exit(7);
  });
  ASSERT_TRUE(WIFEXITED(c.status));
  EXPECT_EQ(WEXITSTATUS(c.status), 7) << "an informational error does not abort";
  EXPECT_EQ(c.err, "");
}

TEST_F(ErrorLogTest, DebugLinesGoThroughTheLog) {
  // Default log: standard error, never standard output.
  Child c = Run([] {
    ErrorLog log;
    Q7DebugConfig config;
    config.SetErrorLog(&log);
    config.Install();
    // The configuration is installed in a child so that the parent's debug output is never
    // redirected to a log that goes out of scope.
    q7debug.printf("rpc: %s\n", "hello");
  });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "rpc: hello\n");

  std::string path = Path("debug.log");
  c = Run([&] {
    ErrorLog log;
    log.SetLog(path.c_str());
    Q7DebugConfig config;
    config.SetErrorLog(&log);
    config.Install();
    q7debug.printf("net: %d\n", 42);
    // A thread's clone writes to the same file through its own copy.
    Q7DebugConfig* clone = Q7DebugConfig::ThreadClone();
    clone->Install();
    q7debug.printf("net: %d\n", 43);
    delete clone;
  });
  EXPECT_EQ(c.out + c.err, "");
  EXPECT_EQ(Get(path), "net: 42\nnet: 43\n");
}

TEST_F(ErrorLogTest, CopiesTagsAndRenames) {
  ErrorLog log;
  EXPECT_EQ(log.GetTag(), nullptr);
  log.SetTag("trust");
  EXPECT_STREQ(log.GetTag(), "trust");
  log.SetLog(Path("a.log").c_str());

  // The copy takes over both tag and file name, so its report lands in the same file as the
  // original's would.
  ErrorLog copy(&log);
  EXPECT_STREQ(copy.GetTag(), "trust");
  ASSERT_NE(copy.Name(), nullptr);
  EXPECT_EQ(std::string(copy.Name()), Path("a.log"));
  Error e;
  e.Set(kWarn);
  copy.Report(&e, 0);

  Error re;
  log.Rename(Path("b.log").c_str(), &re);
  ASSERT_FALSE(re.Test()) << Fmt(re);
  EXPECT_FALSE(Exists(Path("a.log")));
  log.Report(&e, 0);
  // The first line was written by the copy before the rename, so finding it here shows that the
  // file itself moved; the second shows that the log follows the new name.
  EXPECT_EQ(Get(Path("b.log")), "Disk nearly full.\nDisk nearly full.\n");

  // Returns the object to the default sink: no name, standard error, and a size of zero although
  // the renamed file still holds text.
  log.init();
  EXPECT_EQ(log.Name(), nullptr);
  EXPECT_EQ(log.GetLogType(), ErrorLog::LT_STDERR);
  EXPECT_EQ(log.Size(), 0);
}

}  // namespace
