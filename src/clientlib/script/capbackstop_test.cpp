// The backstop of the caps: a step that never comes back to the engine's
// checks ends at the grace, by the default action (the process ends after
// the interrupt's clean-ups, with the cap's message and status) or by a
// program's own; one thread watches every host and goes with the last.
#include "clientlib/script/capbackstop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clientlib/script/scripttest.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/signaler.h"

namespace {

using scripttest::Host;
using scripttest::Text;

// Runs body, which is to end the process, in a child process: its exit
// status, and what it wrote to its standard error as the text.
scripttest::ChildRun EndOfChild(const std::function<void()>& body) {
  return scripttest::InChildWithPipe(
      [&](int fd) {
        dup2(fd, STDERR_FILENO);
        close(fd);
        body();
        _exit(100);
      },
      120);
}

// Steps that never come back to the interpreter: C functions the test
// registers, which the engine's checks cannot stop.
int SleepForEver(lua_State*) {
  for (;;) pause();
}

int TripTheMemoryCapThenSleep(lua_State* L) {
  lua_pushcfunction(L, [](lua_State* S) {
    for (;;) lua_newuserdata(S, 1 << 20);
    return 0;
  });
  lua_pcall(L, 0, 0, 0);
  for (;;) pause();
}

// The backstop threads of this process (by the name the thread takes).
int BackstopThreads() {
  // A process has a thread at least: none listed, /proc was not read.
  const std::vector<std::string> tasks = scripttest::TaskFolders("self");
  if (tasks.empty()) return -1;
  int count = 0;
  for (const std::string& task : tasks)
    if (scripttest::FirstLine(task + "/comm") == "script-backstop") ++count;
  return count;
}

// A joined thread leaves /proc a moment after the join: waits for it
// within a generous bound.
int BackstopThreadsOnceSettled(int expected) {
  int count = BackstopThreads();
  for (int i = 0; i < 100 && count != expected; ++i) {
    usleep(100000);
    count = BackstopThreads();
  }
  return count;
}

TEST(CapBackstop, AStepThatNeverReturnsEndsTheProcessAfterTheCleanups) {
  const struct {
    const char* name;
    unsigned seconds;
    unsigned mebibytes;
    lua_CFunction step;
    const char* message;
  } cases[] = {
      {"past the time cap", 1, 0, SleepForEver, "Script ran over time limit of 00:00:01.\n"},
      {"after a memory trip, without a time cap", 0, 16, TripTheMemoryCapThenSleep,
       "Script ran over memory limit of 16777216 bytes.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/capbackstop-test-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string base = dir + "/partial";
    scripttest::ChildRun ending = EndOfChild([&] {
      // A temporary file being written, which the interrupt's clean-up
      // removes (leaked on purpose).
      FileSys* f = FileSys::Create(FST_BINARY);
      f->MakeLocalTemp(base.data());
      f->SetDeleteOnClose();
      Error e;
      f->Open(FOM_WRITE, &e);
      f->Write(StrRef("partial"), &e);
      if (e.Test()) _exit(3);
      Host h;
      h.host.SetMaxTime(c.seconds);
      h.host.SetMaxMem(c.mebibytes);
      lua_register(h.L(), "step", c.step);
      h.Run("step()");
    });
    EXPECT_EQ(ending.status, kCapOverrunStatus);
    EXPECT_EQ(ending.text, c.message);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the temporary file was left behind";
    std::filesystem::remove_all(dir);
  }
}

void HangForever(void*) {
  for (;;) pause();
}

// A step that holds the lock of the interrupt's clean-ups and never lets go.
int HoldTheCleanupsLock(lua_State*) {
  signaler.WhileNoCleanup([] {
    for (;;) pause();
  });
  return 0;
}

// The cap's message is written before the clean-ups run, taking no lock:
// neither a clean-up that hangs nor a step that holds the clean-ups' lock
// keeps it back; the process ends at the clean-ups' bound all the same.
TEST(CapBackstop, TheMessageComesFirstWhateverTheCleanupsDo) {
  const struct {
    const char* name;
    bool hangingCleanup;
    lua_CFunction step;
  } cases[] = {
      {"a clean-up that hangs", true, SleepForEver},
      {"a step that holds the clean-ups' lock", false, HoldTheCleanupsLock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripttest::ChildRun ending = EndOfChild([&] {
      if (c.hangingCleanup) signaler.OnIntr(HangForever, nullptr);
      Host h;
      h.host.SetMaxTime(1);
      lua_register(h.L(), "step", c.step);
      h.Run("step()");
    });
    EXPECT_EQ(ending.status, kCapOverrunStatus) << ending.How();
    EXPECT_EQ(ending.text, "Script ran over time limit of 00:00:01.\n");
  }
}

// From here on the process's user may start no thread (root's limits do
// not hold: the process becomes nobody first). False when that cannot be
// arranged here.
bool NoMoreThreads() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
  rlimit one{1, 1};
  if (setrlimit(RLIMIT_NPROC, &one) != 0) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) return true;
  pthread_join(thread, nullptr);
  return false;
}

// A process at its thread limit cannot start the backstop: a host with a
// cap then runs no script code (a read of an idle standard input would
// wait for ever, past the cap), and says why; a host without one runs.
TEST(CapBackstop, WithoutItsThreadACappedScriptDoesNotRun) {
  ASSERT_EQ(BackstopThreadsOnceSettled(0), 0);
  const std::string refusal =
      "Script error:  a script with a time or memory cap does not run without the caps' backstop, whose thread "
      "cannot be started (Resource temporarily unavailable).";
  const struct {
    const char* name;
    unsigned seconds;
    unsigned mebibytes;
    const char* code;
    std::string answers;  // of two runs of the code
  } cases[] = {
      {"a time cap", 1, 0, "io.read()", refusal + "|" + refusal},
      {"a memory cap", 0, 16, "io.read()", refusal + "|" + refusal},
      {"no cap", 0, 0, "x = (x or 0) + 1 assert(x < 3)", "|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripttest::ChildRun run = scripttest::InChild(
        [&]() -> std::string {
          int idle[2];
          if (pipe(idle) != 0 || dup2(idle[0], STDIN_FILENO) < 0) return "no idle standard input";
          if (!NoMoreThreads()) return "no thread limit";
          Host h;
          h.host.SetMaxTime(c.seconds);
          h.host.SetMaxMem(c.mebibytes);
          std::string first = h.Run(c.code);
          return first + "|" + h.Run(c.code);
        },
        60);
    if (run.text == "no thread limit") GTEST_SKIP() << "this process cannot be given a thread limit here";
    EXPECT_TRUE(run.ended) << run.How();
    EXPECT_EQ(run.text, c.answers);
  }
}

std::mutex overrunMutex;
std::string overrunText;
std::atomic<int> overrunsSeen{0};

void RecordOverrun(const Error& capError) {
  std::lock_guard<std::mutex> lock(overrunMutex);
  overrunText = Text(capError);
  ++overrunsSeen;
}

// A step that comes back only once the backstop has acted (within a
// generous bound).
int WaitForTheBackstop(lua_State*) {
  for (int i = 0; i < 1200 && overrunsSeen == 0; ++i) usleep(100000);
  return 0;
}

// A program's own action runs once, with the cap's error, while the step
// goes on; the run then fails with the cap's error at the next check.
TEST(CapBackstop, AProgramsOwnActionRunsInsteadOfTheEnd) {
  overrunsSeen = 0;
  SetCapOverrunAction(RecordOverrun);
  std::string result;
  {
    Host h;
    h.host.SetMaxTime(1);
    lua_register(h.L(), "step", WaitForTheBackstop);
    result = h.Run("step()\nwhile true do end");
  }
  SetCapOverrunAction(nullptr);
  EXPECT_EQ(overrunsSeen, 1);
  std::lock_guard<std::mutex> lock(overrunMutex);
  EXPECT_EQ(overrunText, "Script ran over time limit of 00:00:01.");
  EXPECT_EQ(result, "Script ran over time limit of 00:00:01.");
}

std::atomic<bool> runEnded{false};
std::atomic<bool> endedWhileActing{false};

// Notes an overrun, then watches a while whether the run ends meanwhile.
void ActSlowly(const Error& capError) {
  RecordOverrun(capError);
  for (int i = 0; i < 5; ++i) {
    usleep(100000);
    if (runEnded) endedWhileActing = true;
  }
}

// Whether the entry is still under way is decided as the action is taken:
// an entry whose step comes back meanwhile ends only once the action has
// returned, so no action is taken on an entry that is over.
TEST(CapBackstop, AnEntryEndsOnlyOnceTheActionOnItReturned) {
  overrunsSeen = 0;
  runEnded = false;
  endedWhileActing = false;
  SetCapOverrunAction(ActSlowly);
  {
    Host h;
    h.host.SetMaxTime(1);
    lua_register(h.L(), "step", WaitForTheBackstop);
    h.Run("step()");
    runEnded = true;
  }
  SetCapOverrunAction(nullptr);
  EXPECT_EQ(overrunsSeen, 1);
  EXPECT_FALSE(endedWhileActing);
}

Host* nestedHost = nullptr;
int backstopThreadsSeen = -1;

int CountBackstopThreads(lua_State*) {
  backstopThreadsSeen = BackstopThreads();
  return 0;
}

int RunInner(lua_State*) {
  EXPECT_EQ(nestedHost->Run("count()"), "");
  return 0;
}

// No host with a time cap, no thread; every watched host shares one, which
// ends with the last of them.
TEST(CapBackstop, OneThreadWatchesEveryHostAndEndsWithTheLast) {
  ASSERT_EQ(BackstopThreadsOnceSettled(0), 0);
  {
    Host uncapped;
    lua_register(uncapped.L(), "count", CountBackstopThreads);
    EXPECT_EQ(uncapped.Run("count()"), "");
    EXPECT_EQ(backstopThreadsSeen, 0);
  }
  {
    Host outer;
    Host nested;
    outer.host.SetMaxTime(60);
    nested.host.SetMaxTime(60);
    nestedHost = &nested;
    lua_register(outer.L(), "run_inner", RunInner);
    lua_register(nested.L(), "count", CountBackstopThreads);
    EXPECT_EQ(outer.Run("run_inner()"), "");
    EXPECT_EQ(backstopThreadsSeen, 1);
    nestedHost = nullptr;
  }
  EXPECT_EQ(BackstopThreadsOnceSettled(0), 0);
}

}  // namespace
