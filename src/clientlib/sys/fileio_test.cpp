/*
 * Runs the file classes against a real folder on disk and compares what they report with what the
 * system calls say. Tests build files, links and directories with plain calls, act through a
 * FileSys object or a FileIOBinary, then look at the disk again by path, so a class that
 * misreports its own work is caught. Tables of cases carry the expected modes, status bits and
 * outcomes. Process-wide state (the creation mask, descriptor 1, the SIGALRM handler and timer) is
 * changed by some tests and put back before they end. Cases that need root, extended attributes or
 * the immutable flag skip themselves where those are not to be had.
 */
#include "clientlib/sys/fileio.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"
#include "clientlib/sys/fileapple.h"
#include "clientlib/sys/filecompress.h"
#include "clientlib/sys/fileunicode.h"
#include "clientlib/sys/testdir.h"

namespace {

// Adds nothing to TestDir; it only gives the tests below a common group name. The folder's path,
// dir, comes from the base.
class FileIOTest : public TestDir {
 protected:
};

TEST_F(FileIOTest, StatReportsKindsAndPermissions) {
  Put(Path("empty"), "");
  Put(Path("exec"), "x");
  chmod(Path("exec").c_str(), 0555);
  mkdir(Path("dir").c_str(), 0755);
  // The target is relative, so it is looked up in the folder of the link. Nothing has that name,
  // which is why the table expects the symlink bit without FSS_EXISTS, while "link" also carries
  // the bits of the file it leads to.
  symlink("missing", Path("dangling").c_str());
  symlink("exec", Path("link").c_str());
  const struct {
    const char* name;
    int bits;
  } cases[] = {
      {"empty", FSS_EXISTS | FSS_WRITEABLE | FSS_EMPTY},
      {"exec", FSS_EXISTS | FSS_EXECUTABLE},
      {"dir", FSS_EXISTS | FSS_WRITEABLE | FSS_EXECUTABLE | FSS_DIRECTORY | FSS_SPECIAL | (0)},
      {"dangling", FSS_SYMLINK},
      {"link", FSS_SYMLINK | FSS_EXISTS | FSS_EXECUTABLE},
      {"absent", 0},
  };
  for (const auto& c : cases) {
    auto f = File(c.name);
    int bits = f->Stat();
    // A directory's size is file-system dependent; ignore the empty bit.
    if (std::string(c.name) == "dir") bits &= ~FSS_EMPTY;
    EXPECT_EQ(bits, c.bits) << c.name;
  }
  EXPECT_FALSE(FileSys::FileExists(Path("dangling").c_str()));
  EXPECT_TRUE(FileSys::FileExists(Path("link").c_str()));
  EXPECT_FALSE(FileSys::FileExists(nullptr));
}

TEST_F(FileIOTest, ModesFollowPermissionAndCreationMask) {
  // The mask is taken off the full mode of each permission: a writable plain file is 0666, which
  // leaves 0644 under 022 and 0600 under 077; with the execute bit it is 0777, which leaves 0755
  // and 0700. Owner-only modes such as 0600 lose nothing to either mask.
  const struct {
    int mask;
    int exec;
    FilePerm perm;
    int mode;
  } cases[] = {
      {022, 0, FPM_RO, 0444},  {022, 0, FPM_RW, 0644},   {022, 0, FPM_ROO, 0400},  {022, 0, FPM_RXO, 0500},
      {022, 0, FPM_RWO, 0600}, {022, 0, FPM_RWXO, 0700}, {022, 1, FPM_RO, 0555},   {022, 1, FPM_RW, 0755},
      {022, 1, FPM_ROO, 0511}, {077, 0, FPM_RO, 0400},   {077, 0, FPM_RW, 0600},   {077, 1, FPM_RO, 0500},
      {077, 1, FPM_RW, 0700},  {077, 1, FPM_ROO, 0500},  {077, 0, FPM_RWXO, 0700}, {077, 0, FPM_RXO, 0500},
  };
  Put(Path("f"), "x");
  // Has to stand before the next line: global_umask is -1 until it has been read, and a saved -1
  // would be put back after each case.
  FileIOBinary probe;  // reads the process mask once
  int saved = FileIO::global_umask;
  for (const auto& c : cases) {
    FileIO::global_umask = c.mask;
    auto f = File("f", c.exec ? FST_XBINARY : FST_BINARY);
    Error e;
    f->Chmod(c.perm, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Mode(Path("f")), c.mode) << "mask " << c.mask << " exec " << c.exec << " perm " << c.perm;
    FileIO::global_umask = saved;
    EXPECT_TRUE(f->HasOnlyPerm(c.perm) || c.mask != 0) << c.perm;
  }
}

// The close of a write sets the mode through the descriptor; the kind's
// execute bit and the creation mask count as they do for Chmod by name,
// and the modification time read there is the one the disk holds.
TEST_F(FileIOTest, AWrittenFileTakesItsModeAtTheCloseAndKnowsItsTime) {
  int saved = FileIO::global_umask;
  // Two masks have to agree here. umask changes what the kernel applies when a file is created;
  // global_umask is the copy read once, which a later umask call does not reach. Both belong to
  // the whole process, so both are restored at the end.
  mode_t oldMask = umask(022);
  FileIO::global_umask = 022;
  const struct {
    const char* name;
    int type;
    FilePerm perm;
    long long time;
    int mode;
  } cases[] = {
      {"binary read-only", FST_BINARY, FPM_RO, 0, 0444},
      {"binary writable, timed", FST_BINARY, FPM_RW, 1400000000, 0644},
      {"executable", FST_XBINARY, FPM_RW, 0, 0755},
      {"owner-only executable", FST_XBINARY, FPM_RWXO, 1300000000, 0700},
      {"text read-only, timed", FST_TEXT, FPM_RO, 1200000000, 0444},
  };
  for (const auto& c : cases) {
    auto f = File(c.name, c.type);
    f->Perms(c.perm);
    // A time of 0 in the table means that none is given, and the file keeps the time of its
    // writing.
    if (c.time) f->ModTime(c.time);
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write(StrRef("data\n"), &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test()) << c.name << ": " << Fmt(e);
    EXPECT_EQ(Mode(Path(c.name)), c.mode) << c.name;
    // A second object knows nothing of the write, so its StatModTime has to ask the disk;
    // comparing with it shows that the time f kept is the real one.
    auto fresh = File(c.name, c.type);
    EXPECT_EQ(f->KnownModTime(), fresh->StatModTime()) << c.name;
    if (c.time) {
      EXPECT_EQ(f->KnownModTime(), c.time) << c.name;
    }
    // Opened to read, the size and the time come from one look.
    fresh->Open(FOM_READ, &e);
    EXPECT_EQ(fresh->GetSize(), 5) << c.name;
    EXPECT_EQ(fresh->KnownModTime(), f->KnownModTime()) << c.name;
    fresh->Close(&e);
  }
  umask(oldMask);
  FileIO::global_umask = saved;
}

TEST_F(FileIOTest, WriteAppliesPermissionsAndTimeOnlyForFomWrite) {
  int saved = FileIO::global_umask;
  mode_t oldMask = umask(022);
  FileIO::global_umask = 022;
  const long long when = 1500000000;
  for (FileOpenMode m : {FOM_WRITE, FOM_UWRITE}) {
    for (int setPerm = 0; setPerm < 2; ++setPerm) {
      // Mode and setPerm are part of the name, so each of the four rounds creates a file of its
      // own and no mode is left over from an earlier round.
      std::string name = "w" + std::to_string(m) + std::to_string(setPerm);
      auto f = File(name);
      if (setPerm) f->Perms(FPM_RW);
      f->ModTime(when);
      Error e;
      f->Open(m, &e);
      f->Write(StrRef("data"), &e);
      f->Close(&e);
      ASSERT_FALSE(e.Test()) << Fmt(e);
      struct stat st {};
      stat(Path(name).c_str(), &st);
      if (m == FOM_WRITE) {
        // Without a call to Perms the default, read-only, is applied at the close: 0444. With
        // FPM_RW it is 0666 less the mask 022, so 0644.
        EXPECT_EQ(Mode(Path(name)), setPerm ? 0644 : 0444) << name;
        EXPECT_EQ(st.st_mtime, when) << name;
      } else {
        // FOM_UWRITE leaves the mode that creation gave, 0644 under this mask, whether or not
        // Perms was called. The time asked for is not applied either, so the file keeps the time
        // of the write.
        EXPECT_EQ(Mode(Path(name)), 0644) << name;
        EXPECT_NE(st.st_mtime, when) << name;
      }
      EXPECT_EQ(Get(Path(name)), "data");
    }
  }
  umask(oldMask);
  FileIO::global_umask = saved;
}

TEST_F(FileIOTest, OwnerOnlyFilesAreNeverOpenToOthersWhileWritten) {
  auto f = File("secret");
  f->Perms(FPM_RWO);
  Error e;
  f->Open(FOM_WRITE, &e);
  // Looked at between Open and Close on purpose: a mode narrowed only at the close would end as
  // 0600 too, yet leave the file readable by others while it is written. The 077 keeps just the
  // bits of group and others.
  EXPECT_EQ(Mode(Path("secret")) & 077, 0);
  f->Close(&e);
  EXPECT_EQ(Mode(Path("secret")), 0600);
}

TEST_F(FileIOTest, ExclusiveCreateLeavesSomeoneElsesFileAlone) {
  Put(Path("taken"), "theirs");
  {
    auto f = File("taken", FST_BINARY | FST_M_EXCL);
    // Marked before the open, so that the failed open has to take the mark off. The object dies at
    // the end of this block, and with the mark still set it could delete a file it never created.
    f->SetDeleteOnClose();
    Error e;
    f->Open(FOM_WRITE, &e);
    EXPECT_TRUE(e.Test());
    // True only for EEXIST, which tells a caller that the name is taken and another may be tried,
    // unlike a failure that a new name would not cure.
    EXPECT_TRUE(f->RetryCreate());
    EXPECT_FALSE(f->IsDeleteOnClose());
  }
  EXPECT_EQ(Get(Path("taken")), "theirs");
}

TEST_F(FileIOTest, WritesNeverFollowALinkAtTheLastElement) {
  mkdir(Path("outside").c_str(), 0755);
  Put(Path("outside/target"), "precious");
  symlink((dir + "/outside/target").c_str(), Path("link").c_str());
  for (FileOpenMode m : {FOM_WRITE, FOM_RW, FOM_UWRITE}) {
    auto f = File("link");
    Error e;
    f->Open(m, &e);
    EXPECT_TRUE(e.Test()) << m;
    // e already holds the error of the open, so this call is judged by the target's bytes after
    // the loop: truncation by name must not reach through the link either.
    f->Truncate(&e);
  }
  EXPECT_EQ(Get(Path("outside/target")), "precious");
  // Reading is held to no such rule: the same link opened to read gives the target's text.
  auto r = File("link");
  Error e;
  StrBuf text;
  r->ReadFile(&text, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_STREQ(text.Text(), "precious");
  // Unlinking a link removes the link, and never makes its target writable.
  chmod(Path("outside/target").c_str(), 0444);
  r->Unlink(&e);
  EXPECT_FALSE(Exists(Path("link")));
  EXPECT_EQ(Mode(Path("outside/target")), 0444);
}

TEST_F(FileIOTest, TemporaryNamesAreCreatedExclusively) {
  auto f = File("x");
  f->MakeLocalTemp(const_cast<char*>(Path("x").c_str()));
  std::string name = f->Name();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // temporary name lies in the same folder as the file it stands for.
  EXPECT_EQ(name.rfind(dir + "/tmp.", 0), 0u) << name;
  // Someone plants a file (or a link) at the name before we open it.
  Put(name, "planted");
  f->SetDeleteOnClose();
  Error e;
  f->Open(FOM_WRITE, &e);
  EXPECT_TRUE(e.Test());
  // Destroys the object now, so that a deletion still pending would have happened before the file
  // is looked at.
  f.reset();
  EXPECT_EQ(Get(name), "planted");

  // Once created, the name is ours: writing it again works.
  auto g = File("y");
  g->MakeLocalTemp(const_cast<char*>(Path("y").c_str()));
  Error e2;
  // Needed for the second WriteFile: by default the first would leave the file read-only, and an
  // ordinary user could not open it for writing again.
  g->Perms(FPM_RW);
  g->WriteFile(&StrRef::Null(), &e2);
  g->WriteFile(&StrRef::Null(), &e2);
  EXPECT_FALSE(e2.Test()) << Fmt(e2);
}

TEST_F(FileIOTest, StandardOutputStaysOpen) {
  // Keeps the real standard output under another number while descriptor 1 leads to the file. It
  // must be put back before the test ends, or the output of later tests would land in "captured".
  int saved = dup(1);
  int out = open(Path("captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  close(out);
  {
    auto f = File("-");
    // File puts its name into the test folder, so the bare "-" has to be set over it to mean
    // standard output.
    f->Set(StrRef("-"));
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write(StrRef("to stdout\n"), &e);
    f->Close(&e);
    EXPECT_FALSE(e.Test());
  }
  // F_GETFD fails with -1 on a closed descriptor, so this shows that Close left descriptor 1 open.
  EXPECT_NE(fcntl(1, F_GETFD), -1);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(Get(Path("captured")), "to stdout\n");
}

TEST_F(FileIOTest, FailedWritesAndReadsAreReported) {
  FileIOBinary full;
  // This device opens normally and fails each write with ENOSPC, so the error can come only from
  // the write.
  full.Set("/dev/full");
  Error e;
  full.Open(FOM_UWRITE, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  full.Write(StrRef("data"), &e);
  EXPECT_TRUE(e.Test());
  EXPECT_NE(Fmt(e).find("write: /dev/full"), std::string::npos) << Fmt(e);
  Error ignored;
  full.Close(&ignored);

  // A read error is an error, never the end of the file.
  mkdir(Path("d").c_str(), 0755);
  // Linux lets a directory be opened read-only and then fails the read with EISDIR. FileIODir
  // would not do here, since its Read returns 0 without reading.
  FileIOBinary d;
  d.Set(StrRef(Path("d").c_str()));
  Error r;
  d.Open(FOM_READ, &r);
  char buf[16];
  EXPECT_EQ(d.Read(buf, sizeof(buf), &r), -1);
  EXPECT_NE(Fmt(r).find("read: " + Path("d")), std::string::npos) << Fmt(r);
}

// A file held by its device and inode is read only while its name leads
// to that file: another file renamed into the name, or a link put there,
// fails the open instead of lending its bytes; writes are not held.
TEST_F(FileIOTest, AHeldFileIsReadOnlyWhileItsNameLeadsToIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> change;
    bool reads;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"rewritten in place", [](const std::string& d) { Put(d + "/f", "new bytes"); }, true},
      {"another file renamed over it",
       [](const std::string& d) { rename((d + "/other").c_str(), (d + "/f").c_str()); }, false},
      {"a link to another file put in its place",
       [](const std::string& d) {
         unlink((d + "/f").c_str());
         symlink("other", (d + "/f").c_str());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(Path("f"), "held bytes");
    Put(Path("other"), "other bytes");
    struct stat st {};
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    c.change(dir);
    FileIOBinary f;
    f.Set(StrRef(Path("f").c_str()));
    // Taken from the stat made before the change, so it names the first file whatever the name
    // leads to now. Both numbers are needed, as an inode number is unique only within its device.
    f.HoldIdentity(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    Error e;
    f.Open(FOM_READ, &e);
    EXPECT_EQ(!e.Test(), c.reads) << Fmt(e);
    StrBuf got;
    if (!e.Test()) f.ReadWhole(&got, &e);
    // Checked in the failing cases too, where got stays empty: no case may yield a byte of the
    // other file.
    EXPECT_EQ(std::string(got.Text(), static_cast<size_t>(got.Length())).find("other"), std::string::npos);
    Error ignored;
    f.Close(&ignored);
    unlink(Path("f").c_str());
    unlink(Path("other").c_str());
  }
}

// An object that follows no link (as the services name what a server
// names) asks every status call of the entry itself: a link there tells
// nothing of what it leads to, neither its kind, size, times nor mode.
TEST_F(FileIOTest, StatusCallsOfAnObjectThatFollowsNoLinkAskTheLinkItself) {
  // Size and times are picked so that the link cannot share them: a link's size is the length of
  // its target path, and its times are those of its creation just now, not 1000000000.
  Put(Path("outside"), std::string(100000, 'x'));
  chmod(Path("outside").c_str(), 0444);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("outside").c_str(), old, 0), 0);
  // A file of two forks keeps its header beside it: a link too.
  for (const char* name : {"f", "%f"}) ASSERT_EQ(symlink(Path("outside").c_str(), Path(name).c_str()), 0);
  for (int type : {FST_BINARY, FST_TEXT, FST_ATEXT, FST_UTF8, FST_APPLEFILE}) {
    SCOPED_TRACE(type);
    std::unique_ptr<FileSys> f = File("f", type);
    f->noFollowLinks = 1;
    // The same name, followed: what must not be told.
    std::unique_ptr<FileSys> through = File("f", type);
    EXPECT_EQ(f->Stat(), FSS_SYMLINK);
    EXPECT_NE(f->GetSize(), 100000);
    EXPECT_NE(f->StatModTime(), through->StatModTime());
    EXPECT_NE(f->StatAccessTime(), through->StatAccessTime());
    // Through the link the mode is the target's 0444. The link itself has mode 0777 on Linux, so
    // the object that does not follow it must answer no.
    EXPECT_TRUE(through->HasOnlyPerm(FPM_RO));
    EXPECT_FALSE(f->HasOnlyPerm(FPM_RO));
  }
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process, and an
// ignored signal would not interrupt a blocked write.
void NoteAlarm(int) {}

TEST_F(FileIOTest, InterruptedWritesStillWriteEveryByte) {
  // A pipe takes 64 KiB at a time; a reader drains it slowly while a timer
  // interrupts the writer, so writes come back short or interrupted.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  std::string got;
  // Needs its own thread, because opening a pipe for one end blocks until the other end is opened
  // as well.
  std::thread reader([&] {
    // The timer's signals are for the writer.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    int fd = open(Path("fifo").c_str(), O_RDONLY);
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  });
  struct sigaction act {
  }, old{};
  act.sa_handler = NoteAlarm;  // no SA_RESTART: blocked writes return early
  sigaction(SIGALRM, &act, &old);
  struct itimerval every {};
  // The first value starts the timer, the second repeats it, here each millisecond; with it_value
  // left at zero the timer would never start.
  every.it_interval.tv_usec = 1000;
  every.it_value.tv_usec = 1000;
  setitimer(ITIMER_REAL, &every, nullptr);
  // 4 MiB is 64 times what the pipe holds, so the writer has to block many times over.
  std::string data(4 << 20, 0);
  // The cast keeps the low byte, so i = 37 gives 259, stored as 3. The pattern runs through all
  // 256 values before it repeats, so a lost or doubled piece shifts what follows or changes the
  // length.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  FileIOBinary f;
  f.Set(StrRef(Path("fifo").c_str()));
  Error e;
  f.Open(FOM_UWRITE, &e);
  f.Write(data.data(), static_cast<int>(data.size()), &e);
  // Has to come before the join: the reader leaves its loop only at end of file, which it sees
  // once the writing end is closed.
  f.Close(&e);
  struct itimerval off {};
  // The timer is stopped before the old handler returns; a late signal under the default action
  // would end the test program.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  reader.join();
  EXPECT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(f.Tell(), static_cast<offL_t>(data.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size received and not two strings of
  // 4 MiB.
  EXPECT_TRUE(got == data) << got.size();
}

// One row of the rename table: setup builds the tree, from and to are paths relative to the test
// folder, fails is the outcome expected of Rename, and check looks at the tree afterwards.
struct RenameCase {
  const char* name;
  std::function<void(TestDir&)> setup;
  const char* from;
  const char* to;
  bool fails;
  std::function<void(TestDir&)> check;
  // A file the server named (whose names are a held folder's descriptor
  // name): never renamed by the fall-backs.
  bool serverNamed = false;
};

TEST_F(FileIOTest, RenameFallsBackWhenOnePathHoldsTheOther) {
  // Returns a setup function and does no work itself, which is why a row that needs two files
  // calls the result with (t) each time.
  auto put = [](const char* rel, const char* text) {
    return [=](TestDir& t) {
      std::string p = t.dir + "/" + rel;
      // Starts just past the test folder's own path, so only folders below it are made: "a/c/b"
      // makes a, then a/c. A folder that is already there makes mkdir fail, which does no harm.
      for (size_t i = t.dir.size() + 1; i < p.size(); ++i) {
        if (p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
      }
      Put(p, text);
    };
  };
  const RenameCase cases[] = {
      {"file becomes a directory of its name", put("a", "A"), "a", "a/b", false,
       [](TestDir& t) { EXPECT_EQ(Get(t.dir + "/a/b"), "A"); }},
      {"deeper", put("a", "A"), "a", "a/x/y", false, [](TestDir& t) { EXPECT_EQ(Get(t.dir + "/a/x/y"), "A"); }},
      {"only file takes the directory's place", put("a/b", "B"), "a/b", "a", false,
       [](TestDir& t) { EXPECT_EQ(Get(t.dir + "/a"), "B"); }},
      {"through a chain of single directories", put("a/c/b", "B"), "a/c/b", "a", false,
       [](TestDir& t) { EXPECT_EQ(Get(t.dir + "/a"), "B"); }},
      {"a directory holding two entries stays",
       [&](TestDir& t) {
         put("a/b", "B")(t);
         put("a/other", "O")(t);
       },
       "a/b", "a", true,
       [](TestDir& t) {
         EXPECT_EQ(Get(t.dir + "/a/b"), "B");
         EXPECT_EQ(Get(t.dir + "/a/other"), "O");
       }},
      {"a name that only starts with the other's text is no sub-path", put("a", "A"), "a", "ab/c", true,
       [](TestDir& t) { EXPECT_EQ(Get(t.dir + "/a"), "A"); }},
      {"plain rename", put("p", "P"), "p", "q", false,
       [](TestDir& t) {
         EXPECT_EQ(Get(t.dir + "/q"), "P");
         EXPECT_FALSE(Exists(t.dir + "/p"));
       }},
      {"a server's file becomes no directory of its name", put("a", "A"), "a", "a/b", true,
       [](TestDir& t) { EXPECT_EQ(Get(t.dir + "/a"), "A"); }, true},
      {"a server's file takes no directory's place", put("a/b", "B"), "a/b", "a", true,
       [](TestDir& t) { EXPECT_EQ(Get(t.dir + "/a/b"), "B"); }, true},
      {"a server's plain rename", put("p", "P"), "p", "q", false,
       [](TestDir& t) { EXPECT_EQ(Get(t.dir + "/q"), "P"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls these once for a whole test; calling them here gives each row a folder
    // without the files of the row before.
    TearDown();
    SetUp();
    c.setup(*this);
    auto src = File(c.from);
    auto dst = File(c.to);
    src->serverNamed = c.serverNamed;
    src->SetDeleteOnClose();
    Error e;
    src->Rename(dst.get(), &e);
    EXPECT_EQ(e.Test() != 0, c.fails) << Fmt(e);
    // A rename that worked takes the delete-on-close mark off the source, whose file now belongs
    // to the other name. One that failed leaves the mark, and the next line clears it by hand so
    // that src does not delete the file.
    EXPECT_EQ(src->IsDeleteOnClose() == 0, !c.fails);
    if (c.fails) src->ClearDeleteOnClose();
    c.check(*this);
    // No temporary name is ever left behind.
    std::string listing;
    // The fall-backs pass through a temporary name, so the whole tree is searched, not just its
    // top folder. The quotes keep the shell from expanding tmp.* itself.
    std::string cmd = "find '" + dir + "' -name 'tmp.*'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (fgets(line, sizeof(line), p)) listing += line;
    pclose(p);
    EXPECT_EQ(listing, "");
  }
}

TEST_F(FileIOTest, RenameOfADirectoryNotEmptySaysSo) {
  mkdir(Path("a").c_str(), 0755);
  Put(Path("a/b"), "B");
  Put(Path("a/c"), "C");
  // The file is to take the place of its own folder, which cannot give way while c is in it too.
  // The message has to name that folder, not the file.
  auto src = File("a/b");
  auto dst = File("a");
  Error e;
  src->Rename(dst.get(), &e);
  EXPECT_TRUE(e.CheckIds(MsgSupp::RenameDirNotEmpty));
  EXPECT_NE(Fmt(e).find("Rename failed, directory " + Path("a") + " not empty."), std::string::npos) << Fmt(e);
}

TEST_F(FileIOTest, RenameFallBackThatCannotFinishPutsTheSourceBack) {
  mkdir(Path("a").c_str(), 0755);
  Put(Path("a/b"), "B");
  auto src = File("a/b");
  // The directory cannot be removed: the file must end where it was.
  src->PreserveRoot(StrRef(Path("a").c_str()));
  auto dst = File("a");
  Error e;
  // b is the only entry, so the fall-back does begin: the file goes to a temporary name, removing
  // the folder then fails, and the file has to be moved back.
  src->Rename(dst.get(), &e);
  EXPECT_TRUE(e.CheckIds(MsgSupp::RenameRmdirFailed)) << Fmt(e);
  EXPECT_EQ(Get(Path("a/b")), "B");
}

TEST_F(FileIOTest, ExtendedAttributesLiveInTheUserNamespace) {
  Put(Path("f"), "x");
  auto f = File("f");
  std::string big(3000, 'v');
  StrRef name("colour"), value(big.c_str());
  Error e;
  f->SetExtendedAttribute(&name, &value, &e);
  if (e.Test()) GTEST_SKIP() << "no user extended attributes here: " << Fmt(e);
  char raw[8];
  // With a size of 0 getxattr returns the length of the value and copies nothing, so the 8 bytes
  // of raw are enough. Asking for "user.colour" directly shows the name as the disk holds it.
  EXPECT_EQ(getxattr(Path("f").c_str(), "user.colour", raw, 0), 3000);
  StrBuf got;
  f->GetExtendedAttribute(&name, &got, &e);
  EXPECT_EQ(std::string(got.Text(), got.Length()), big);

  StrBufDict set;
  set.SetVar("a", "1");
  set.SetVar("b", "2");
  f->SetExtendedAttributes(&set, &e);
  StrBufDict all;
  f->GetExtendedAttributes(&all, &e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  // These are colour, a and b, found under their names without the prefix; attributes outside
  // "user." do not count.
  EXPECT_EQ(all.GetCount(), 3);
  ASSERT_NE(all.GetVar("a"), nullptr);
  EXPECT_STREQ(all.GetVar("a")->Text(), "1");

  // Setting an unset value removes the attribute, so the read that follows must fail. got still
  // held the 3000 bytes from before and has to come back empty.
  StrRef none;
  f->SetExtendedAttribute(&name, &none, &e);
  Error missing;
  f->GetExtendedAttribute(&name, &got, &missing);
  EXPECT_TRUE(missing.Test());
  EXPECT_EQ(got.Length(), 0);
}

TEST_F(FileIOTest, ImmutableFilesAreNotWriteableUntilTheFlagIsCleared) {
  Put(Path("f"), "x");
  // A descriptor open for reading is enough for both calls. The flag is added to those the file
  // has, and setting it needs a privilege, so an ordinary user's run ends in the skip.
  int fd = open(Path("f").c_str(), O_RDONLY);
  int flags = 0;
  bool set =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  close(fd);
  if (!set) GTEST_SKIP() << "cannot set the immutable flag here";
  auto f = File("f");
  EXPECT_EQ(f->Stat() & FSS_WRITEABLE, 0);
  EXPECT_TRUE(FileIO::IsImmutable(Path("f").c_str()));
  Error e;
  f->Chmod(FPM_RW, &e);  // clears the flag and retries
  EXPECT_FALSE(e.Test());
  EXPECT_FALSE(FileIO::IsImmutable(Path("f").c_str()));
  EXPECT_NE(f->Stat() & FSS_WRITEABLE, 0);
}

TEST_F(FileIOTest, NothingThereOrALinkToNothingIsNotImmutable) {
  symlink(Path("gone").c_str(), Path("dangling").c_str());
  for (const char* name : {"missing", "dangling"}) {
    // Without following, the link itself is asked; with following, its absent target. Neither has
    // flags to read, and that must count as not immutable.
    EXPECT_FALSE(FileIO::IsImmutable(Path(name).c_str(), false)) << name;
    EXPECT_FALSE(FileIO::IsImmutable(Path(name).c_str(), true)) << name;
  }
  EXPECT_FALSE(FileIO::IsImmutable(Path("missing/below").c_str(), true));
}

// Runs body as an unprivileged user in a child process; body returns 0 when
// every check held, else the number of the failed check.
int AsNobody(const std::function<int()>& body) {
  // Root given up cannot be regained, so it is given up in a child and the other tests keep it.
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once the user id has changed, the process may no longer change its
    // groups. Real, effective and saved ids are all set, so none is left to return to.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    // Leaves without running exit handlers or the test framework's end in the child. The result
    // travels as an exit status, so checks must be numbered from 1 to 99, as 100 and 101 are used
    // here.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(FileIOTest, PermissionCasesAsAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // The child must be able to create, replace and delete names in the folder, which depends on the
  // folder's mode and not on the files'.
  chmod(dir.c_str(), 0777);
  Put(Path("ro"), "keep");
  chmod(Path("ro").c_str(), 0444);
  // Makes the child the owner of "ro", while "theirs" stays with root; the two take different ways
  // through Chmod2.
  chown(Path("ro").c_str(), 65534, 65534);
  Put(Path("theirs"), "content");
  chmod(Path("theirs").c_str(), 0444);
  // The framework's checks would not reach the parent from here, so each failed check returns its
  // own number, and rc tells which one it was.
  int rc = AsNobody([&]() -> int {
    FileIOBinary f;
    f.Set(StrRef(Path("ro").c_str()));
    Error e;
    f.Open(FOM_WRITE, &e);
    if (!e.Test()) return 1;
    StrBuf text;
    e.Fmt(text);
    if (std::string(text.Text()).find("open for write: " + Path("ro")) == std::string::npos) return 2;
    if (f.Stat() & FSS_WRITEABLE) return 3;
    // A read-only file written through Chmod2's copy fall-back, and Unlink
    // of a read-only file, both work for its owner.
    Error c;
    f.Chmod2(FPM_RW, &c);
    if (c.Test()) return 4;
    if (!(f.Stat() & FSS_WRITEABLE)) return 5;
    f.Chmod(FPM_RO, &c);
    f.Unlink(&c);
    if (c.Test() || FileSys::FileExists(Path("ro").c_str())) return 6;
    // A file written without Perms ends read-only; writing it again fails.
    FileIOBinary n;
    n.Set(StrRef(Path("new").c_str()));
    Error w;
    n.WriteFile(&StrRef::Null(), &w);
    if (w.Test()) return 7;
    n.WriteFile(&StrRef::Null(), &w);
    if (!w.Test()) return 8;
    // Someone else's file cannot change its mode, but a copy of it with the
    // new mode can take its place in a folder we may write.
    std::unique_ptr<FileSys> theirs(FileSys::Create(FST_BINARY));
    theirs->Set(StrRef(Path("theirs").c_str()));
    Error t;
    theirs->Chmod2(FPM_RW, &t);
    if (t.Test()) return 9;
    // The owner proves that a copy took the name: a file made by the child belongs to 65534,
    // whereas a changed mode alone would have left root as owner.
    if (!(theirs->Stat() & FSS_WRITEABLE) || theirs->GetOwner() != 65534) return 10;
    StrBuf text2;
    theirs->ReadFile(&text2, &t);
    if (std::string(text2.Text()) != "content") return 11;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(FileIOTest, CreateChoosesTheClassByType) {
  // Kinds and numbers for which there is no class must give null, not some default. The braces
  // turn single enumerators into int, because the list must have one type and the combined flags
  // already are int.
  for (int t : {int{FST_SPECIAL}, int{FST_MISSING}, int{FST_CANTTELL}, FST_BINARY | FST_M_APPEND, 3, 4, 13}) {
    EXPECT_EQ(std::unique_ptr<FileSys>(FileSys::Create(static_cast<FileSysType>(t))), nullptr) << t;
  }
  auto bin = std::unique_ptr<FileSys>(FileSys::Create(FST_XBINARY));
  EXPECT_NE(dynamic_cast<FileIOBinary*>(bin.get()), nullptr);
  EXPECT_EQ(bin->GetType(), FST_XBINARY);
  // The temporary pointer lives until the end of the statement, so the object is still there when
  // the cast result is compared.
  EXPECT_NE(dynamic_cast<FileIODir*>(std::unique_ptr<FileSys>(FileSys::Create(FST_DIRECTORY)).get()), nullptr);
  EXPECT_NE(dynamic_cast<FileIOEmpty*>(std::unique_ptr<FileSys>(FileSys::Create(FST_EMPTY)).get()), nullptr);
  for (int t : {FST_CBINARY, FST_GZIP, FST_GUNZIP}) {
    EXPECT_NE(dynamic_cast<FileIOCompress*>(std::unique_ptr<FileSys>(FileSys::Create(static_cast<FileSysType>(t))).get()),
              nullptr)
        << t;
  }

  FileIOEmpty empty;
  EXPECT_EQ(empty.Stat(), FSS_EMPTY);

  // Text in other character sets has its own classes.
  EXPECT_NE(dynamic_cast<FileIOUnicode*>(std::unique_ptr<FileSys>(FileSys::Create(FST_UNICODE)).get()), nullptr);
  EXPECT_NE(dynamic_cast<FileIOUTF16*>(std::unique_ptr<FileSys>(FileSys::Create(FST_UTF16)).get()), nullptr);
  EXPECT_NE(dynamic_cast<FileIOUTF8*>(std::unique_ptr<FileSys>(FileSys::Create(FST_XUTF8)).get()), nullptr);
}

TEST_F(FileIOTest, APathHoldingANulIsRefused) {
  auto f = File("first");
  // The NUL is added as a string of its own, since a literal would be cut at it. Read as a C
  // string the path ends at "a", while its length covers the rest.
  std::string bad = Path("a") + std::string(1, '\0') + "/../../etc";
  Error e;
  f->Set(StrRef(bad.data(), static_cast<int>(bad.size())), &e);
  EXPECT_TRUE(e.CheckId(MsgSupp::PathHoldsNul));
  // A refused Set must leave the earlier name in place, not an empty or shortened one.
  EXPECT_STREQ(f->Name(), Path("first").c_str());
  Error ok;
  f->Set(StrRef(Path("second").c_str()), &ok);
  EXPECT_FALSE(ok.Test());
  EXPECT_STREQ(f->Name(), Path("second").c_str());
}

TEST_F(FileIOTest, ANewObjectIsReadOnlyByDefault) {
  auto f = File("n");
  EXPECT_EQ(f->perms, FPM_RO);
  EXPECT_EQ(f->mode, FOM_READ);
  EXPECT_EQ(f->modTime, 0);
  Error e;
  StrRef text("x");
  f->WriteFile(&text, &e);
  EXPECT_FALSE(e.Test());
  // Only the write bits are tested, so the result does not depend on the creation mask of the run.
  EXPECT_EQ(Mode(Path("n")) & 0222, 0);
  EXPECT_EQ(FileSys::Perm("rw"), FPM_RW);
  // The word has to match exactly: other case or extra letters do not give a wider permission but
  // fall back to read-only.
  EXPECT_EQ(FileSys::Perm("RW"), FPM_RO);
  EXPECT_EQ(FileSys::Perm("rwx"), FPM_RO);
}

}  // namespace
