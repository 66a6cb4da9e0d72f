#include "clientlib/sys/signaler.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "clientlib/support/error.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/testdir.h"

namespace {

int writeFd = -1;

void Say(void* text) {
  const char* t = static_cast<const char*>(text);
  ssize_t n = write(writeFd, t, 1);
  (void)n;
}

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit
  int signal = 0;   // the signal that ended it, if one did
  std::string said;
};

// Runs body in a child whose callbacks write to a pipe; the child then
// sends itself sig. Collects its exit status and what the callbacks said.
Outcome Interrupted(const std::function<void()>& body, int sig = SIGINT) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    writeFd = fds[1];
    body();
    kill(getpid(), sig);
    for (;;) pause();
  }
  close(fds[1]);
  Outcome out;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.said.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

char A[] = "A";
char B[] = "B";
char C[] = "C";

TEST(Signaler, InterruptRunsCleanupsNewestFirstAndExits255) {
  Outcome o = Interrupted([] {
    signaler.OnIntr(Say, A);
    signaler.OnIntr(Say, B);
    signaler.OnIntr(Say, C);
    signaler.DeleteOnIntr(C);
  });
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.said, "BA");
}

TEST(Signaler, AnEndRequestOrAClosedTerminalRunsTheCleanupsAndEndsByTheSignal) {
  for (int sig : {SIGTERM, SIGHUP}) {
    Outcome o = Interrupted(
        [] {
          signaler.OnIntr(Say, A);
          signaler.OnIntr(Say, B);
        },
        sig);
    EXPECT_EQ(o.signal, sig);
    EXPECT_EQ(o.said, "BA") << sig;
  }
}

// The clean-ups run once, whichever end of the process asks first (an
// interrupt's watcher, the backstop of a script's caps) and however often.
TEST(Signaler, TheCleanupsRunOnceWhoeverAsksFirst) {
  Outcome o = Interrupted([] {
    signaler.OnIntr(Say, A);
    signaler.RunCleanups();
    signaler.RunCleanups();
    _exit(0);
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.said, "A");
}

TEST(Signaler, DeleteOnIntrRemovesOnlyTheNewerOfTwo) {
  Outcome o = Interrupted([] {
    signaler.OnIntr(Say, A);
    signaler.OnIntr(Say, A);
    signaler.DeleteOnIntr(A);
    signaler.DeleteOnIntr(B);  // never registered: nothing happens
  });
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.said, "A");
}

TEST(Signaler, DisabledInterruptRunsNothingButStillEnds) {
  Outcome o = Interrupted([] {
    signaler.OnIntr(Say, A);
    signaler.Disable();
    signaler.OnIntr(Say, B);
  });
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.said, "");
}

TEST(Signaler, ObjectsDestroyedWhileDisabledAreNotCleanedUpLater) {
  Outcome o = Interrupted([] {
    signaler.OnIntr(Say, A);
    FileSys* f = FileSys::Create(FST_BINARY);
    f->SetDeleteOnClose();
    signaler.Disable();
    delete f;
    signaler.Enable();
  });
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.said, "A");
}

class SignalerFiles : public TestDir {};

TEST_F(SignalerFiles, InterruptRemovesDeleteOnCloseFiles) {
  std::string kept = Path("kept");
  std::string base = Path("work");
  Outcome o = Interrupted([&] {
    // Leaked on purpose: the interrupt must clean them up.
    for (int i = 0; i < 3; ++i) {
      FileSys* f = FileSys::Create(FST_BINARY);
      f->MakeLocalTemp(const_cast<char*>(base.c_str()));
      f->SetDeleteOnClose();
      Error e;
      f->Open(FOM_WRITE, &e);
      f->Write(StrRef("partial"), &e);
      if (e.Test()) _exit(3);
    }
    FileSys* mine = FileSys::Create(FST_BINARY);
    mine->Set(StrRef(kept.c_str()));
    Error e;
    mine->WriteFile(&StrRef::Null(), &e);
    FileSys* dir = FileSys::Create(FST_DIRECTORY);
    std::string tree = base + ".tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/sub").c_str(), 0755);
    Put(tree + "/sub/f", "x");
    dir->Set(StrRef(tree.c_str()));
    dir->SetDeleteOnClose();
    signaler.OnIntr(Say, A);
  });
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.said, "A");
  EXPECT_TRUE(Exists(kept));
  std::string cmd = "ls -A '" + dir + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string listing;
  char line[256];
  while (fgets(line, sizeof(line), p)) listing += line;
  pclose(p);
  EXPECT_EQ(listing, "kept\n");
}

int watchedFd = -1;
char kOpen[] = "O";
char kClosed[] = "C";
// Says whether watchedFd is still open when the clean-ups reach it.
void SayWhetherOpen(void*) { Say(fcntl(watchedFd, F_GETFD) != -1 ? kOpen : kClosed); }

// The clean-up removes a temporary file by the folder it was made in and its
// name, wherever that folder has gone since, and leaves alone whatever now
// lies at its former path; the file's descriptor, which another thread may
// be writing, stays open.
TEST_F(SignalerFiles, TheCleanupRemovesByFolderAndNameAndClosesNothing) {
  std::string sub = Path("sub"), moved = Path("moved");
  std::string name;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Outcome o = Interrupted([&] {
    close(fds[0]);
    // Registered first, so it runs after the file's clean-up.
    signaler.OnIntr(SayWhetherOpen, nullptr);
    mkdir(sub.c_str(), 0755);
    FileSys* f = FileSys::Create(FST_BINARY);  // leaked on purpose
    std::string target = sub + "/target";
    f->MakeLocalTemp(const_cast<char*>(target.c_str()));
    f->SetDeleteOnClose();
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write(StrRef("partial"), &e);
    if (e.Test()) _exit(3);
    watchedFd = f->GetFd();
    std::string made = f->Name();
    std::string base = made.substr(made.rfind('/') + 1);
    ssize_t n = write(fds[1], base.data(), base.size());
    close(fds[1]);
    // The folder moves away, and another file takes the old path.
    if (n < 0 || rename(sub.c_str(), moved.c_str()) != 0 || mkdir(sub.c_str(), 0755) != 0) _exit(4);
    Put(sub + "/" + base, "someone else's");
  });
  close(fds[1]);
  char buf[128];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) name.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.said, "O") << "the clean-up closed the file's descriptor";
  ASSERT_FALSE(name.empty());
  EXPECT_FALSE(Exists(moved + "/" + name)) << "the temporary file stayed in the folder it was made in";
  EXPECT_TRUE(Exists(sub + "/" + name)) << "a file at the old path was removed instead";
}

volatile sig_atomic_t ownHandlerRan = 0;
void OwnHandler(int) { ownHandlerRan = 1; }

TEST(Signaler, AnotherComponentsHandlerStays) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGINT, OwnHandler);
    signaler.Catch();
    signaler.OnIntr(Say, A);
    kill(getpid(), SIGINT);
    _exit(ownHandlerRan && !signaler.IsIntr() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Signaler, BlockIgnoresInterruptsAndCatchRestoresThem) {
  pid_t pid = fork();
  if (pid == 0) {
    signaler.Block();
    kill(getpid(), SIGINT);
    if (signaler.IsIntr()) _exit(1);
    signaler.Catch();
    kill(getpid(), SIGINT);
    for (;;) pause();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
}

TEST(StrMs, PrintsCompactSeconds) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, ".000"},
      {5, ".005"},
      {999, ".999"},
      {1000, "1.00"},
      {1234, "1.23"},
      {9999, "9.99"},
      {12345, "12.3"},
      {99999, "99.9"},
      {123456, "123"},
      {100000, "100"},
      {216000000, "216000"},  // 60 hours
      {3000000000LL, "3000000"},
  };
  for (const auto& c : cases) {
    StrMs s(c.ms);
    EXPECT_STREQ(s.Text(), c.text) << c.ms;
    EXPECT_EQ(s.Length(), static_cast<int>(std::string(c.text).size()));
  }
}

TEST(Timer, MeasuresLongRunsWithoutWrapping) {
  Timer t;
  t.Start();
  StrBuf text;
  t.Fmt(text);
  Timer back;
  back.Parse(text);
  EXPECT_EQ(back.start.sec, t.start.sec);
  EXPECT_EQ(back.start.usec, t.start.usec);

  // Started 30 days ago: more milliseconds than a 32-bit integer holds.
  Timer old;
  old.Set(old.start);
  old.start.sec -= 30L * 24 * 3600;
  int64_t ms = old.Time();
  EXPECT_GE(ms, 30LL * 24 * 3600 * 1000);
  EXPECT_LT(ms, 31LL * 24 * 3600 * 1000);
  old.Restart();
  EXPECT_EQ(old.start.sec, old.stop.sec);
}

}  // namespace

namespace {

TEST(NoEcho, InterruptedPromptGetsItsEchoBackAndANewline) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    new NoEcho;  // owned by the interrupt clean-up from here on
    struct termios now {};
    tcgetattr(0, &now);
    if (now.c_lflag & ECHO) _exit(1);
    ssize_t n = write(1, "ready", 5);
    (void)n;
    kill(getpid(), SIGINT);
    for (;;) pause();
  }
  std::string seen;
  char buf[64];
  ssize_t n;
  while ((n = read(master, buf, sizeof(buf))) > 0) seen.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  // The terminal's settings are shared by both ends: echo is on again.
  struct termios after {};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  EXPECT_NE(seen.find("ready"), std::string::npos);
  EXPECT_NE(seen.find('\n'), std::string::npos) << seen;
  close(master);
}

TEST(NoEcho, DestroyedNormallyItRestoresEchoAndDeregisters) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    delete new NoEcho;
    struct termios now {};
    tcgetattr(0, &now);
    _exit(now.c_lflag & ECHO ? 0 : 1);
  }
  char buf[64];
  while (read(master, buf, sizeof(buf)) > 0) {
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(master);
}

}  // namespace
