/*
 * Exercises the file operations against real files in a test folder: digests, line and whole-file
 * reads, comparison, copies, directory trees, lock files, temporary names and descriptor handling.
 * A case usually writes its input with plain helpers, runs one FileSys operation, then looks at
 * the disk again by another route, so a wrong result cannot confirm itself. Error objects are
 * checked apart from results, because a failing call must both report and leave its output alone.
 * Some cases fork, either to get a process id of their own or to damage descriptors without
 * harming the test run, and the child answers through a pipe or its exit status. Tunables,
 * environment variables and the working folder belong to the whole process, so cases that change
 * them affect what runs afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/fileio.h"
#include "clientlib/sys/testdir.h"

namespace {

class FileUtil : public TestDir {
 protected:
  // Moves both times of the file back by the given seconds. CreateLock judges a lock's age by its
  // modification time, the second entry that utimes takes.
  static void Age(const std::string& path, int seconds) {
    struct timeval tv[2]{};
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= seconds;
    tv[1] = tv[0];
    utimes(path.c_str(), tv);
  }
};

TEST_F(FileUtil, DigestsOfEveryKind) {
  Put(Path("empty"), "");
  Put(Path("abc"), "abc");
  Put(Path("hello"), "hello\n");
  // The git kinds hash a "blob <count>" header and a zero byte before the content, so "hello\n"
  // starts with "blob 6" and even the empty file has a header, "blob 0". The text kind counts the
  // bytes in a first pass while the binary kind asks for the file size; for these files both must
  // give the same digest.
  const struct {
    const char* file;
    FileDigestType kind;
    const char* want;
  } cases[] = {
      {"abc", FS_DIGEST_MD5, "900150983CD24FB0D6963F7D28E17F72"},
      {"empty", FS_DIGEST_MD5, "D41D8CD98F00B204E9800998ECF8427E"},
      {"empty", FS_DIGEST_GIT_BINARY_SHA1, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
      {"empty", FS_DIGEST_GIT_TEXT_SHA1, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
      {"hello", FS_DIGEST_GIT_BINARY_SHA1, "ce013625030ba8dba906f756967f9e9ca394464a"},
      {"hello", FS_DIGEST_GIT_TEXT_SHA1, "ce013625030ba8dba906f756967f9e9ca394464a"},
      {"abc", FS_DIGEST_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    auto f = File(c.file);
    StrBuf out;
    Error e;
    f->ComputeDigest(c.kind, &out, &e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_STREQ(out.Text(), c.want) << c.file << " kind " << c.kind;
  }
  // The preset text shows whether the buffer was touched: an unknown kind returns without storing
  // a digest.
  StrBuf out("unchanged");
  Error e;
  File("abc")->ComputeDigest(FS_DIGEST_UNKNOWN, &out, &e);
  EXPECT_STREQ(out.Text(), "unchanged");
}

TEST_F(FileUtil, NoDigestIsStoredAfterAReadError) {
  // A directory opens for reading but every read fails.
  mkdir(Path("d").c_str(), 0755);
  // Each of these kinds reads through DigestPass, which returns false on the failed read, so Final
  // is never reached. The git text kind already stops in its counting pass.
  for (FileDigestType kind : {FS_DIGEST_MD5, FS_DIGEST_GIT_TEXT_SHA1, FS_DIGEST_GIT_BINARY_SHA1, FS_DIGEST_SHA256}) {
    auto f = File("d");
    StrBuf out("unchanged");
    Error e;
    f->ComputeDigest(kind, &out, &e);
    EXPECT_TRUE(e.Test()) << kind;
    EXPECT_STREQ(out.Text(), "unchanged") << kind;
  }
}

TEST_F(FileUtil, DigesterAttachedToAFileSeesEveryByteWritten) {
  auto f = File("w");
  MD5 md5;
  f->SetDigest(&md5);
  EXPECT_EQ(f->GetDigest(), &md5);
  Error e;
  f->Open(FOM_WRITE, &e);
  // Two writes must give the digest of the joined bytes, the same value the table above expects
  // for "abc".
  f->Write(StrRef("ab"), &e);
  f->Write(StrRef("c"), &e);
  f->Close(&e);
  StrBuf out;
  md5.Final(out);
  EXPECT_STREQ(out.Text(), "900150983CD24FB0D6963F7D28E17F72");
}

TEST_F(FileUtil, ReadLineSplitsAtLineFeeds) {
  // Gives "a" and an empty line, both with 1, then "b" with -1 because no line feed ends it, then
  // 0 at the end. Only the return value tells an empty line from the end of the file.
  Put(Path("lines"), "a\n\nb");
  auto f = File("lines");
  Error e;
  f->Open(FOM_READ, &e);
  StrBuf line;
  EXPECT_EQ(f->ReadLine(&line, &e), 1);
  EXPECT_STREQ(line.Text(), "a");
  EXPECT_EQ(f->ReadLine(&line, &e), 1);
  EXPECT_STREQ(line.Text(), "");
  EXPECT_EQ(f->ReadLine(&line, &e), -1);
  EXPECT_STREQ(line.Text(), "b");
  EXPECT_EQ(f->ReadLine(&line, &e), 0);
  EXPECT_FALSE(e.Test());
}

TEST_F(FileUtil, WholeFilesCompareAndCopy) {
  // Large content with one odd byte inside, so that lost or misplaced data shows up in comparisons
  // and copies.
  std::string big(200000, 'x');
  big[150000] = 'y';
  Put(Path("a"), big);
  Put(Path("same"), big);
  Put(Path("longer"), big + "z");
  std::string changed = big;
  // The last byte differs, so a comparison that stops early would miss it.
  changed[199999] = 'q';
  Put(Path("changed"), changed);
  auto a = File("a");
  Error e;
  EXPECT_EQ(a->Compare(File("same").get(), &e), 0);
  // Checked in both directions because different steps find it: when the shorter file is read
  // first, the probe for one extra byte after its end finds the "z"; the other way round, the
  // second file cannot fill the last piece.
  EXPECT_NE(a->Compare(File("longer").get(), &e), 0);
  EXPECT_NE(File("longer")->Compare(a.get(), &e), 0);
  EXPECT_NE(a->Compare(File("changed").get(), &e), 0);
  EXPECT_FALSE(e.Test());
  // What cannot be read is never reported as the same.
  Error missing;
  // The first file is already open when the second fails to open. Compare has to close it again,
  // and the copy below reuses the same object.
  EXPECT_NE(a->Compare(File("absent").get(), &missing), 0);
  EXPECT_TRUE(missing.Test());

  auto copy = File("copy");
  Error c;
  a->Copy(copy.get(), FPM_RW, &c);
  EXPECT_FALSE(c.Test()) << Fmt(c);
  EXPECT_EQ(Get(Path("copy")), big);
  EXPECT_NE(Mode(Path("copy")) & 0200, 0);

  // With a digester on the target the bytes go through the buffers, and the
  // digester sees them all.
  auto watched = File("watched");
  MD5 md5;
  watched->SetDigest(&md5);
  a->Copy(watched.get(), FPM_RO, &c);
  EXPECT_EQ(Get(Path("watched")), big);
  StrBuf sum, direct;
  md5.Final(sum);
  File("a")->Digest(&direct, &c);
  EXPECT_STREQ(sum.Text(), direct.Text());

  StrBuf whole;
  File("copy")->ReadFile(&whole, &c);
  EXPECT_EQ(std::string(whole.Text(), whole.Length()), big);
  StrRef text("written whole");
  File("out")->WriteFile(&text, &c);
  EXPECT_EQ(Get(Path("out")), "written whole");

  // A range copied from one open file into another.
  auto src = File("a");
  auto dst = File("range");
  src->Open(FOM_READ, &c);
  dst->Perms(FPM_RW);
  dst->Open(FOM_WRITE, &c);
  dst->Write(StrRef("0123456789"), &c);
  // Offsets 149998 to 150002 of the source hold "xxyxx". Written at offset 2 they replace "23456",
  // which leaves "01" before and "789" after.
  src->CopyRange(149998, 5, dst.get(), 2, &c);
  src->Close(&c);
  dst->Close(&c);
  EXPECT_EQ(Get(Path("range")), "01xxyxx789");
}

TEST_F(FileUtil, DirectoriesAreMadeAndRemovedLevelByLevel) {
  auto f = File("x/y/z/file");
  Error e;
  EXPECT_TRUE(f->NeedMkDir());
  // Makes the folders above the path, from the top down, but not the last component, which is the
  // file's own name.
  f->MkDir(&e);
  EXPECT_FALSE(e.Test());
  EXPECT_TRUE(Exists(Path("x/y/z")));
  EXPECT_FALSE(Exists(Path("x/y/z/file")));
  EXPECT_FALSE(f->NeedMkDir());
  Put(Path("x/keep"), "k");
  Put(Path("x/y/.DS_Store"), "");
  // Climbs from x/y/z. The folder x/y holds only .DS_Store, so that file is removed and the folder
  // after it; x still holds "keep", which ends the climb without an error.
  f->RmDir(&e);
  EXPECT_FALSE(Exists(Path("x/y")));
  EXPECT_TRUE(Exists(Path("x/keep")));

  auto d = File("");
  d->Set(StrRef(Path("x").c_str()));
  // The caller owns the returned array. The entries "." and ".." are left out, hence a count of
  // one.
  std::unique_ptr<StrArray> names(d->ScanDir(&e));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->Count(), 1);
  EXPECT_STREQ(names->Get(0)->Text(), "keep");
  Error bad;
  auto none = File("absent");
  EXPECT_EQ(none->ScanDir(&bad), nullptr);
  EXPECT_NE(Fmt(bad).find("opendir: " + Path("absent")), std::string::npos);

  // RmDir stops at the preserved root.
  mkdir(Path("r").c_str(), 0755);
  mkdir(Path("r/s").c_str(), 0755);
  auto g = File("r/s/f");
  g->PreserveRoot(StrRef(Path("r").c_str()));
  // Once r/s is gone r is empty, so only the preserved root keeps it from being removed too.
  g->RmDir(&e);
  EXPECT_FALSE(Exists(Path("r/s")));
  EXPECT_TRUE(Exists(Path("r")));
}

TEST_F(FileUtil, PurgeDirRemovesTreesButNeverFollowsLinks) {
  mkdir(Path("outside").c_str(), 0755);
  Put(Path("outside/precious"), "p");
  mkdir(Path("t").c_str(), 0755);
  mkdir(Path("t/sub").c_str(), 0755);
  Put(Path("t/sub/ro"), "r");
  chmod(Path("t/sub/ro").c_str(), 0444);
  // Set after the file inside is written. Entries cannot be unlinked from a folder without write
  // permission, so PurgeAt first adds the owner's bits: 0555 becomes 0755. The read-only file
  // needs no such change, as unlinking depends on its folder.
  chmod(Path("t/sub").c_str(), 0555);
  // Entries are examined without following links, so this one is unlinked as a link, although it
  // leads to a folder.
  symlink(Path("outside").c_str(), Path("t/link").c_str());
  symlink(Path("outside/precious").c_str(), Path("t/filelink").c_str());
  auto d = File("t", FST_DIRECTORY);
  Error e;
  d->PurgeDir(Path("t").c_str(), &e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  EXPECT_FALSE(Exists(Path("t")));
  EXPECT_EQ(Get(Path("outside/precious")), "p");
  EXPECT_EQ(Mode(Path("outside")), 0755);

  // A link named as the tree is removed itself.
  symlink(Path("outside").c_str(), Path("top").c_str());
  d->PurgeDir(Path("top").c_str(), &e);
  EXPECT_FALSE(Exists(Path("top")));
  EXPECT_EQ(Get(Path("outside/precious")), "p");

  // A directory object marked delete-on-close purges its tree when destroyed.
  mkdir(Path("gone").c_str(), 0755);
  Put(Path("gone/f"), "f");
  auto g = File("gone", FST_DIRECTORY);
  g->SetDeleteOnClose();
  g.reset();
  EXPECT_FALSE(Exists(Path("gone")));
}

// Sets filesys.locktry for one scope and puts the previous value back.
class LockTries {
 public:
  // CreateLock counts its rounds from 1 up to but not including this value: 2 allows one round and
  // 1 allows none. The old value is read before the new one is set. Nested scopes restore in
  // reverse order.
  explicit LockTries(int n) : old(q7tunable.GetLevel("filesys.locktry")) { Set(n); }
  ~LockTries() { Set(old); }

 private:
  static void Set(int n) {
    std::string item = "filesys.locktry=" + std::to_string(n);
    q7tunable.Set(item.c_str());
  }
  int old;
};

TEST_F(FileUtil, LockFilesAreTakenAndReleased) {
  Put(Path("data"), "d");
  auto data = File("data");
  Error e;
  std::unique_ptr<FileSys> lock(FileSys::CreateLock(data.get(), &e));
  ASSERT_NE(lock, nullptr) << Fmt(e);
  // The file holds the process id, a space, the host name and a line feed, so the text before the
  // first space is the id.
  std::string held = Get(Path("data.lck"));
  EXPECT_EQ(held.substr(0, held.find(' ')), std::to_string(getpid()));
  {
    LockTries few(2);
    Error busy;
    // The single round finds a fresh lock, sleeps a second and gives up.
    EXPECT_EQ(FileSys::CreateLock(data.get(), &busy), nullptr);
    EXPECT_TRUE(busy.CheckId(MsgSupp::TooManyLockTrys));
    EXPECT_EQ(Fmt(busy), "Too many trys to get lock " + Path("data.lck") + ".");
  }
  // CreateLock marks the lock delete-on-close, so destroying the object releases it by removing
  // the file.
  lock.reset();
  EXPECT_FALSE(Exists(Path("data.lck")));
  // No round runs at all, so the call fails even though no lock file exists.
  LockTries none(1);
  Error never;
  EXPECT_EQ(FileSys::CreateLock(data.get(), &never), nullptr);
  EXPECT_TRUE(never.CheckId(MsgSupp::TooManyLockTrys));
}

TEST_F(FileUtil, AnOldLockIsTakenOverOnlyWhenItsHolderIsGone) {
  Put(Path("data"), "d");
  auto data = File("data");
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);

  // A holder that has ended: its pid is reaped.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // An ended child that is not yet reaped still answers kill(pid, 0), and HolderAlive would take
  // it for a running holder.
  waitpid(gone, nullptr, 0);
  // The ages count on filesys.lockdelay being at least 10 and below 91 seconds. Past the delay, a
  // live process on this host still keeps its lock; an empty file names no process, so its age
  // alone decides.
  const struct {
    const char* name;
    std::string content;
    int age;
    bool taken;
  } cases[] = {
      {"old, holder gone", std::to_string(gone) + " " + host + "\n", 91, true},
      {"old, nothing recorded", "", 91, true},
      {"old, holder alive", std::to_string(getpid()) + " " + host + "\n", 91, false},
      {"young, holder gone", std::to_string(gone) + " " + host + "\n", 10, false},
  };
  LockTries few(2);
  for (const auto& c : cases) {
    Put(Path("data.lck"), c.content);
    Age(Path("data.lck"), c.age);
    Error e;
    std::unique_ptr<FileSys> lock(FileSys::CreateLock(data.get(), &e));
    if (c.taken) {
      // The stale file goes in one round; the next round takes the lock.
      LockTries more(3);
      // The first call had one round, spent on removing the stale file, and left its error in e.
      // CreateLock does not test e on entry, so the second call can still succeed.
      if (!lock) lock.reset(FileSys::CreateLock(data.get(), &e));
      EXPECT_NE(lock, nullptr) << c.name << ": " << Fmt(e);
    } else {
      EXPECT_EQ(lock, nullptr) << c.name;
      EXPECT_TRUE(e.CheckId(MsgSupp::TooManyLockTrys)) << c.name;
    }
    lock.reset();
    // Clears the file left by the refused cases, so that the next case starts afresh.
    unlink(Path("data.lck").c_str());
  }
}

TEST(TempName, NamesDifferAndCannotBeGuessed) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    char buf[64];
    FileSys::TempName(buf);
    std::string name = buf;
    // The longest name has 42 characters: 4 for "tmp.", 10 for the process id, 16 hex digits, 10
    // for the counter and two dots.
    EXPECT_LE(name.size(), 44u);
    EXPECT_EQ(name.rfind("tmp." + std::to_string(getpid()) + ".", 0), 0u) << name;
    // Random bytes tell the threads apart, never an address of the process.
    char self[32];
    // With glibc on Linux the value of pthread_self is an address in the process, which is why its
    // hex form is searched for.
    std::snprintf(self, sizeof self, "%llx", static_cast<unsigned long long>(pthread_self()));
    EXPECT_EQ(name.find(self), std::string::npos) << name;
    EXPECT_EQ(name.find("0x"), std::string::npos) << name;
    // Each step moves the counter on by 1 to 100, so a name can repeat only after the counter
    // wraps at filesys.maxtmp.
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  // Each thread starts its counter at a random place, so the names of a
  // new thread cannot be predicted from those of another.
  std::string firsts[2];
  for (auto& first : firsts) {
    // A new thread has its own thread_local state and must seed it. Joining at once ends the write
    // to first before the loop moves on.
    std::thread([&] {
      char buf[64];
      FileSys::TempName(buf);
      first = std::strrchr(buf, '.') + 1;
    }).join();
  }
  EXPECT_NE(firsts[0], firsts[1]);
}

// The process id in the names is read once per process; a forked child
// names with its own, so parent and child never make the same name.
TEST(TempName, AForkedChildNamesWithItsOwnProcessId) {
  char parent[64];
  // Made before the fork on purpose: the process id is now cached, and the child gets its own only
  // because the fork handler clears that cache.
  FileSys::TempName(parent);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char buf[64];
    FileSys::TempName(buf);
    ssize_t ignored = write(fds[1], buf, std::strlen(buf));
    (void)ignored;
    _exit(0);
  }
  // Without this the parent would hold a write end itself, and the read below would never see the
  // end of the pipe if the child wrote nothing.
  close(fds[1]);
  char got[64] = {};
  ssize_t n = read(fds[0], got, sizeof got - 1);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GT(n, 0);
  std::string name(got, static_cast<size_t>(n));
  EXPECT_EQ(name.rfind("tmp." + std::to_string(child) + ".", 0), 0u) << name;
  EXPECT_EQ(std::string(parent).rfind("tmp." + std::to_string(getpid()) + ".", 0), 0u) << parent;
}

TEST_F(FileUtil, GlobalTemporaryFilesGoToTheTemporaryDirectory) {
  // TEMP is consulted before TMP and /tmp, so this alone decides the folder.
  setenv("TEMP", dir.c_str(), 1);
  std::string name;
  {
    auto f = FileSys::CreateGlobalTempUPtr(FST_BINARY);
    name = f->Name();
    EXPECT_EQ(name.rfind(dir + "/tmp.", 0), 0u) << name;
    EXPECT_TRUE(f->IsDeleteOnClose());
    Error e;
    f->Perms(FPM_RW);
    // Writes no bytes; opening for write is enough to create the file that must vanish when the
    // object is destroyed.
    f->WriteFile(&StrRef::Null(), &e);
    EXPECT_TRUE(Exists(name));
  }
  EXPECT_FALSE(Exists(name));
  unsetenv("TEMP");
}

TEST_F(FileUtil, IsUnderPathTable) {
  ASSERT_EQ(chdir(dir.c_str()), 0);
  setenv("PWD", dir.c_str(), 1);
  // Roots are separated by semicolons. An empty list admits every path, while a list of empty
  // entries admits none. Relative paths and roots count from the working folder, ".." parts are
  // resolved before comparing, and a shared beginning of the text is not enough: a folder named
  // like the root plus "x" lies outside.
  const struct {
    std::string path;
    std::string roots;
    int under;
  } cases[] = {
      {"/anything", "", 1},
      {dir + "/a", ";;", 0},
      {dir + "/a/../../etc", dir, 0},
      {"rel/file", ".", 1},
      {dir + "/sub/f", "./sub", 1},
      {dir + "/other/f", "./sub", 0},
      {dir + "/a", "/nowhere;" + dir, 1},
      {dir + "x/a", dir, 0},
      {"..", ".", 0},
  };
  for (const auto& c : cases) {
    FileIOBinary f;
    f.Set(StrRef(c.path.c_str()));
    EXPECT_EQ(f.IsUnderPath(StrRef(c.roots.c_str())), c.under) << c.path << " under " << c.roots;
  }
  // A $PWD left over from another folder (a program that changed folder
  // without telling the shell) must not decide what lies under a root.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  // PWD still names the parent folder here. Taken from it, "x" would lie beside sub and not under
  // it.
  ASSERT_EQ(chdir((dir + "/sub").c_str()), 0);
  {
    char real[PATH_MAX];
    ASSERT_NE(realpath(".", real), nullptr);
    FileIOBinary f;
    f.Set(StrRef("x"));
    EXPECT_EQ(f.IsUnderPath(StrRef(real)), 1) << "stale $PWD " << dir;
    EXPECT_EQ(FileSys::CurrentFolder(), std::string(real));
  }
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(FileSys::IsRelative(StrRef("a/b")));
  EXPECT_TRUE(FileSys::IsRelative(StrRef("")));
  EXPECT_FALSE(FileSys::IsRelative(StrRef("/a")));
}

TEST_F(FileUtil, MakePathWriteableTellsWhenAPathCannotBeWritten) {
  StrBuf name;
  Error e;
  FileIOBinary f;
  std::string fresh = Path("fresh");
  EXPECT_FALSE(f.MakePathWriteable(StrRef(fresh.c_str()), name, &e));
  EXPECT_FALSE(Exists(fresh));
  std::string blocked = Path("nodir/file");
  // The folder is missing, so the path cannot be written. The return value and the name tell that;
  // the Error stays empty.
  EXPECT_TRUE(f.MakePathWriteable(StrRef(blocked.c_str()), name, &e));
  EXPECT_STREQ(name.Text(), "file");
  EXPECT_FALSE(e.Test());
}

TEST(Descriptors, NothingOpenedLandsOnAStandardStream) {
  pid_t pid = fork();
  if (pid == 0) {
    // The next open gets the lowest free number, which would be 1. Each exit code below names the
    // step that failed.
    close(1);
    FileIOBinary f;
    f.Set("/dev/null");
    Error e;
    f.Open(FOM_READ, &e);
    if (e.Test() || f.GetFd() <= 2) _exit(1);
    // Descriptor 1 now points at /dev/null, not at the file.
    struct stat a {
    }, b{};
    // For a device file st_rdev identifies the device, so equal values mean that descriptor 1 is
    // the null device.
    if (fstat(1, &a) != 0 || stat("/dev/null", &b) != 0 || a.st_rdev != b.st_rdev) _exit(2);
    close(0);
    checkStdio(0);
    if (fcntl(0, F_GETFD) == -1) _exit(3);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileUtil, AdvisoryLocks) {
  Put(Path("f"), "x");
  int a = open(Path("f").c_str(), O_RDWR);
  // flock locks belong to the open file, not the process, so two separate opens conflict even
  // within one process.
  int b = open(Path("f").c_str(), O_RDWR);
  EXPECT_EQ(lockFile(a, 2), 0);
  EXPECT_EQ(lockFile(b, 4), -1);
  EXPECT_EQ(lockFile(b, 3), -1);
  EXPECT_EQ(lockFile(a, 0), 0);
  EXPECT_EQ(lockFile(b, 3), 0);
  // An unknown flag is refused before flock is called, so b keeps the shared lock that the timed
  // wait below runs into.
  EXPECT_EQ(lockFile(b, 9), -1);
  // A timed wait asks the callback, which gives up.
  int asked = 0;
  // Waits for an exclusive lock while b holds a shared one. Each time filesys.locktimeout runs out
  // the callback is asked: the first answer is 1, so it waits again, the second is 0, so it fails.
  // The tunable must not be 0, or the callback is ignored and the wait never ends.
  EXPECT_EQ(lockFile(
                a, 2, [](void* p) { return ++*static_cast<int*>(p) < 2 ? 1 : 0; }, &asked),
            -1);
  EXPECT_EQ(asked, 2);
  close(a);
  close(b);
}

}  // namespace
