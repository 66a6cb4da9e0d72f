#include "clientlib/sys/filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/support/vararray.h"
#include "clientlib/sys/dirbeneath.h"
#include "clientlib/sys/fileapple.h"
#include "clientlib/sys/testdir.h"
#include "harness/forks.h"

namespace {

// A folder held open as the services hold one ("ws/d", shown by that
// name), which is then moved to "ws/moved" while a decoy folder takes its
// old name: everything an object named in the held folder does must land
// in the moved folder, and the decoy must stay empty. A path text of the
// held folder, resolved again, would reach the decoy.
class HeldFolder : public TestDir {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    ASSERT_EQ(mkdir(Path("ws").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("ws/d").c_str(), 0755), 0);
    int fd = open(Path("ws/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held = std::make_shared<DirHandle>(fd, Path("ws/d"));
    ASSERT_EQ(rename(Path("ws/d").c_str(), Path("ws/moved").c_str()), 0);
    ASSERT_EQ(mkdir(Path("ws/d").c_str(), 0755), 0);
  }
  std::unique_ptr<FileSys> In(const std::string& name, int type) {
    std::unique_ptr<FileSys> f(FileSys::Create(static_cast<FileSysType>(type)));
    Error e;
    f->SetIn(held, name, &e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    return f;
  }
  std::vector<std::string> Entries(const std::string& rel) {
    std::vector<std::string> names;
    DIR* d = opendir(Path(rel).c_str());
    if (!d) return {"<cannot list " + rel + ">"};
    while (dirent* ent = readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::shared_ptr<DirHandle> held;
};

// Every file type, through every act a service makes of a file: written
// under a temporary name beside it and renamed into place, read back,
// stated, given a mode and a time, listed, and deleted.
TEST_F(HeldFolder, EveryFileTypeActsInTheHeldFolderNeverByItsShownPath) {
  const std::string fork = harness::ForkStream(harness::kAppleSingle, {{1, "data fork"}, {2, "resource fork"}});
  struct Case {
    const char* what;
    int type;
    std::string written;
    std::string read;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"text", FST_TEXT, "a\nb\n", "a\nb\n", {"f"}},
      {"binary", FST_BINARY, std::string("\0\1\2", 3), std::string("\0\1\2", 3), {"f"}},
      {"executable", FST_XBINARY, "#!/bin/sh\n", "#!/bin/sh\n", {"f"}},
      {"resource", FST_RESOURCE, "rsrc", "rsrc", {"f"}},
      {"compressed on disk", FST_GZIP, "zipped", "zipped", {"f"}},
      {"utf-8", FST_UTF8, "\xc3\xa9\n", "\xc3\xa9\n", {"f"}},
      {"utf-16", FST_UTF16, "x\n", "x\n", {"f"}},
      {"unicode", FST_UNICODE, "u\n", "u\n", {"f"}},
      {"append-only", FST_ATEXT, "log\n", "log\n", {"f"}},
      {"link", FST_SYMLINK, "target", "target\n", {"f"}},
      {"two forks", FST_APPLEFILE, fork, "", {"%f", "f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error e;
    std::unique_ptr<FileSys> f = In("f", c.type);
    ASSERT_EQ(std::string(f->Name()), Path("ws/d/f")) << "shown by the folder's own name";
    std::unique_ptr<FileSys> tmp(FileSys::Create(static_cast<FileSysType>(c.type)));
    // As the services name them (a link's target is theirs to judge).
    f->serverNamed = tmp->serverNamed = 1;
    tmp->MakeLocalTempBeside(*f);
    EXPECT_EQ(std::string(tmp->Name()).rfind(Path("ws/d/"), 0), 0u) << tmp->Name();
    tmp->Perms(FPM_RW);
    WriteIn(tmp.get(), c.written, 4096, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    tmp->Rename(f.get(), &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(Entries("ws/moved"), c.entries);
    EXPECT_NE(f->Stat() & (FSS_EXISTS | FSS_SYMLINK), 0);
    if (c.type == FST_APPLEFILE) {
      EXPECT_EQ(Get(Path("ws/moved/f")), "data fork");
      std::string back = ReadIn(f.get(), 4096, &e);
      EXPECT_NE(back.find("resource fork"), std::string::npos) << "the header was found beside the data file";
      EXPECT_NE(back.find("data fork"), std::string::npos);
    } else {
      EXPECT_EQ(ReadIn(f.get(), 4096, &e), c.read);
    }
    EXPECT_FALSE(e.Test()) << Fmt(e);
    if (c.type != FST_SYMLINK) {
      f->Chmod(FPM_RO, &e);
      EXPECT_EQ(Mode(Path("ws/moved/f")) & 0222, 0);
      f->ModTime(1000000000);
      f->ChmodTime(&e);
      struct stat st {};
      ASSERT_EQ(stat(Path("ws/moved/f").c_str(), &st), 0);
      EXPECT_NE(st.st_mtime, time(nullptr)) << "the time went to the held file";
      EXPECT_FALSE(e.Test()) << Fmt(e);
    }
    f->Unlink(&e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(Entries("ws/moved"), std::vector<std::string>{});
    EXPECT_EQ(Entries("ws/d"), std::vector<std::string>{}) << "nothing reached the folder now at the shown name";
  }
}

// The folder of a held entry is the held folder: a listing, a make of the
// folders above it and a failure's report all go by it, and the object's
// own folder operations never touch the folder now at the shown name.
TEST_F(HeldFolder, FolderActsAndReportsGoByTheHeldFolder) {
  ASSERT_EQ(mkdir(Path("ws/moved/sub").c_str(), 0755), 0);
  Put(Path("ws/moved/sub/one"), "1");
  Put(Path("ws/d/decoy"), "x");
  Error e;
  std::unique_ptr<FileSys> sub = In("sub", FST_BINARY);
  std::unique_ptr<StrArray> names(sub->ScanDir(&e));
  ASSERT_TRUE(names) << Fmt(e);
  ASSERT_EQ(names->Count(), 1);
  EXPECT_STREQ(names->Get(0)->Text(), "one");

  std::unique_ptr<FileSys> f = In("f", FST_BINARY);
  f->MkDir(&e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  f->RmDir(&e);
  EXPECT_TRUE(Exists(Path("ws/d")) && Exists(Path("ws/moved")));

  std::unique_ptr<FileSys> missing = In("missing", FST_BINARY);
  missing->Open(FOM_READ, &e);
  ASSERT_TRUE(e.Test());
  EXPECT_NE(Fmt(e).find(Path("ws/d/missing")), std::string::npos) << Fmt(e);
  EXPECT_EQ(Fmt(e).find("/proc/"), std::string::npos) << Fmt(e);

  // Attributes of a held entry are the very file's.
  Put(Path("ws/moved/attr"), "a");
  Put(Path("ws/d/attr"), "decoy");
  std::unique_ptr<FileSys> attr = In("attr", FST_BINARY);
  StrRef key("k"), value("v");
  Error xe;
  attr->SetExtendedAttribute(&key, &value, &xe);
  if (xe.Test()) GTEST_SKIP() << "no user attributes on this file system: " << Fmt(xe);
  char buf[8] = {};
  EXPECT_EQ(getxattr(Path("ws/moved/attr").c_str(), "user.k", buf, sizeof buf), 1);
  EXPECT_LT(getxattr(Path("ws/d/attr").c_str(), "user.k", buf, sizeof buf), 0);
  StrBuf got;
  attr->GetExtendedAttribute(&key, &got, &xe);
  EXPECT_STREQ(got.Text(), "v");
}

// A name given with no folder (the folder of what a link led to could not
// be opened) names nothing at all: never an entry of the current folder.
TEST_F(HeldFolder, ANameWithoutAFolderReachesNothing) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(Path("ws").c_str()), 0);
  Put(Path("ws/here"), "x");
  std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
  f->SetIn(nullptr, "here");
  EXPECT_EQ(f->Stat() & FSS_EXISTS, 0);
  Error e;
  f->Open(FOM_WRITE, &e);
  EXPECT_TRUE(e.Test());
  f->Unlink(&e);
  EXPECT_EQ(Get(Path("ws/here")), "x");
  ASSERT_EQ(chdir(cwd), 0);

  // A name the system would cut at a NUL is refused, and the object keeps
  // no name it had before.
  Put(Path("ws/moved/kept"), "k");
  std::unique_ptr<FileSys> g = In("kept", FST_BINARY);
  ASSERT_NE(g->Stat() & FSS_EXISTS, 0);
  Error nul;
  g->SetIn(held, std::string("kept\0x", 6), &nul);
  EXPECT_TRUE(nul.Test());
  EXPECT_EQ(g->Stat() & FSS_EXISTS, 0);
  g->Unlink(&nul);
  EXPECT_EQ(Get(Path("ws/moved/kept")), "k");
}

// An entry is one name in its held folder: a name holding a slash, which
// the system would walk as a folder and a name in it, is refused for every
// kind of file, and the object names nothing at all.
TEST_F(HeldFolder, ANameHoldingASlashIsRefused) {
  ASSERT_EQ(mkdir(Path("ws/moved/sub").c_str(), 0755), 0);
  Put(Path("ws/moved/sub/kept"), "k");
  Put(Path("ws/moved/sub/%kept"), "h");
  // Nor is a name of the current folder: a refused file of two forks keeps
  // no "%" header name of its own.
  Put(Path("ws/%"), "in the current folder");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(Path("ws").c_str()), 0);
  for (int type : {FST_BINARY, FST_TEXT, FST_APPLEFILE, FST_SYMLINK}) {
    SCOPED_TRACE(type);
    std::unique_ptr<FileSys> f(FileSys::Create(static_cast<FileSysType>(type)));
    Error e;
    f->SetIn(held, "sub/kept", &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(Fmt(e).find("sub/kept"), std::string::npos) << Fmt(e);
    EXPECT_EQ(f->Stat() & (FSS_EXISTS | FSS_SYMLINK), 0);
    Error ignored;
    f->Unlink(&ignored);
    EXPECT_EQ(Get(Path("ws/moved/sub/kept")), "k");
    EXPECT_EQ(Get(Path("ws/moved/sub/%kept")), "h");
    EXPECT_EQ(Get(Path("ws/%")), "in the current folder");
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// An entry named "-" is a file in its folder, never standard input or
// output, even in a folder held under no shown name.
TEST_F(HeldFolder, AnEntryNamedDashIsAFileNotAStandardStream) {
  int fd = fcntl(held->Fd(), F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(fd, 0);
  auto unnamed = std::make_shared<DirHandle>(fd);
  for (int type : {FST_BINARY, FST_ATEXT}) {
    std::unique_ptr<FileSys> f(FileSys::Create(static_cast<FileSysType>(type)));
    f->SetIn(unnamed, "-");
    f->Perms(FPM_RW);
    Error e;
    WriteIn(f.get(), "dash\n", 4096, &e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(Get(Path("ws/moved/-")), "dash\n") << type;
    EXPECT_EQ(ReadIn(f.get(), 4096, &e), "dash\n") << type;
    ASSERT_EQ(unlink(Path("ws/moved/-").c_str()), 0);
  }
}

// A path descriptor's mode and times change by the descriptor itself.
TEST_F(HeldFolder, APathDescriptorTakesAModeAndTimes) {
  Put(Path("ws/moved/p"), "p");
  int fd = open(Path("ws/moved/p").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FileIO::ChangeModeOf(fd, 0600), 0);
  struct timespec ts[2] = {{0, UTIME_NOW}, {1000000000, 0}};
  EXPECT_EQ(FileIO::ChangeTimesOf(fd, ts), 0);
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(Path("ws/moved/p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1000000000);
}

// A copy named as the same file keeps what holds for a name a server gave:
// reading it, or either file of a file of two forks, never follows a link
// to a file outside (a digest of yours in a merge reads such a copy).
TEST_F(HeldFolder, ACopyOfAServerNamedFileFollowsNoLinkEither) {
  Put(Path("outside"), "Q7-OUTSIDE-SECRET");
  ASSERT_EQ(symlink("../../outside", Path("ws/moved/l").c_str()), 0);
  ASSERT_EQ(symlink("../../outside", Path("ws/moved/%m").c_str()), 0);
  Put(Path("ws/moved/m"), "data");
  for (const auto& [name, type] : {std::pair<const char*, int>{"l", FST_BINARY}, {"m", FST_APPLEFILE}}) {
    std::unique_ptr<FileSys> named = In(name, type);
    named->noFollowLinks = 1;
    named->serverNamed = 1;
    std::unique_ptr<FileSys> copy(FileSys::Create(static_cast<FileSysType>(type)));
    copy->SetSame(*named);
    EXPECT_TRUE(copy->noFollowLinks && copy->serverNamed) << name;
    // Read or not, by its access time (set long past, so a read moves it).
    const struct timespec old[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("outside").c_str(), old, 0), 0);
    Error e;
    StrBuf digest;
    copy->Digest(&digest, &e);
    EXPECT_TRUE(e.Test()) << name;
    struct stat st {};
    ASSERT_EQ(stat(Path("outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000) << name << " was read through its link";
  }
}

}  // namespace
