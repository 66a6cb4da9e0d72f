/*
 * Runs CopyFile and CopyFileInto on real files in temporary folders and checks content,
 * permissions, times, error texts and the names left behind. Tests built on the fixture run twice,
 * once asking for a clone and once for a stream copy, because the two take permissions from
 * different places and fail at different steps. Exact folder listings matter as much as content: a
 * temporary file that was not renamed or removed shows up there as an extra name. Tests that need
 * the immutable flag skip themselves where it cannot be set. The last tests tie the names
 * TemporaryName makes to those IsTemporaryName accepts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/builtins/fd.h"
#include "core/ioutils/fs_test_util.h"
#include "core/ioutils/ioutils.h"
#include "harness/run.h"

namespace ioutils {
namespace {

using builtins::NewAbsPath;
using namespace ioutils::testing;

// The parameter is true for the clone path and false for the stream path. The clone runs also hold
// where FICLONE is unsupported, since cloneFile then falls back to copying bytes.
class CopyFileTest : public ::testing::TestWithParam<bool> {
 protected:
  // Only the path choice and the destination check are set; a test that needs more, such as
  // EnsureDir, changes the returned options.
  CopyFileOptions Options(bool check) const {
    CopyFileOptions opts;
    opts.PathsAreOnTheSameDrive = GetParam();
    opts.PerformDestinationCheck = check;
    return opts;
  }
  harness::TempDir dir;
};

// Bool() yields false and true; the lambda turns them into readable test name suffixes.
INSTANTIATE_TEST_SUITE_P(CloneAndStream, CopyFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Clone" : "Stream"; });

TEST_P(CopyFileTest, CopiesIntoNewAndExistingDestination) {
  // When the copy goes through the 1 MiB buffer, this size makes three full blocks and a short one
  // of 17 bytes.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The i / 4096 term shifts the pattern by one per page: byte 0 is 0 and byte 4096 is 1. With i *
  // 7 alone the bytes would repeat every 256, and a page landing in its neighbour's place would go
  // unnoticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 4096);
  harness::WriteFile(dir / "src.bin", content);
  ASSERT_TRUE(CopyFile(NewAbsPath(dir / "src.bin"), NewAbsPath(dir / "new.bin"), Options(false)).ok());
  EXPECT_EQ(harness::ReadFile(dir / "new.bin"), content);

  // This file exists and is writable, so the check finds nothing to change and the rename has to
  // replace it.
  harness::WriteFile(dir / "old.bin", "old content that is longer than nothing");
  ASSERT_TRUE(CopyFile(NewAbsPath(dir / "src.bin"), NewAbsPath(dir / "old.bin"), Options(true)).ok());
  EXPECT_EQ(harness::ReadFile(dir / "old.bin"), content);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"new.bin", "old.bin", "src.bin"}));
}

// With a umask of 022 a new stream copy gets 0644, unlike the source's 0751 and the old file's
// 0640, so the result tells where the bits came from.
TEST_P(CopyFileTest, PermissionsOfTheCopy) {
  harness::WriteFile(dir / "src", "s");
  chmod((dir / "src").c_str(), 0751);
  harness::WriteFile(dir / "existing", "e");
  chmod((dir / "existing").c_str(), 0640);
  ASSERT_TRUE(CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "new"), Options(false)).ok());
  ASSERT_TRUE(CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "existing"), Options(false)).ok());
  if (GetParam()) {
    // A clone carries the source's permissions.
    EXPECT_EQ(PermOf(dir / "new"), 0751u);
    // The clone path does not look at the mode of the file it replaces.
    EXPECT_EQ(PermOf(dir / "existing"), 0751u);
  } else {
    // No fchmod follows for a new destination, so the umask cuts 0666 when the file is created.
    EXPECT_EQ(PermOf(dir / "new"), 0666u & ~CurrentUmask());
    EXPECT_EQ(PermOf(dir / "existing"), 0640u);
  }
}

// The check adds owner write before streamCopy looks at the destination, which then passes the
// W_OK test and hands on the mode it finds: 0444 | 0200 = 0644. The clone takes the source's mode
// instead, so only the stream run compares it.
TEST_P(CopyFileTest, ReadOnlyDestinationIsMadeWritableThenReplaced) {
  harness::WriteFile(dir / "src", "new");
  harness::WriteFile(dir / "dst", "old");
  chmod((dir / "dst").c_str(), 0444);
  ASSERT_TRUE(CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "dst"), Options(true)).ok());
  EXPECT_EQ(harness::ReadFile(dir / "dst"), "new");
  if (!GetParam()) {
    EXPECT_EQ(PermOf(dir / "dst"), 0644u);  // owner write added, the rest kept
  }
}

// The check unlinks the link itself before copying, so its target must keep its content.
TEST_P(CopyFileTest, SymlinkDestinationIsReplacedWithCheck) {
  harness::WriteFile(dir / "src", "new");
  harness::WriteFile(dir / "target", "target");
  ASSERT_EQ(symlink("target", (dir / "dst").c_str()), 0);
  ASSERT_TRUE(CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "dst"), Options(true)).ok());
  // symlink_status does not follow links, so a link left in place would fail here even though its
  // target is a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "dst")));
  EXPECT_EQ(harness::ReadFile(dir / "dst"), "new");
  EXPECT_EQ(harness::ReadFile(dir / "target"), "target");
}

// Default options leave the check off, so the link is still there when the stream path looks. It
// is refused before a temporary file is created, and the link stays in the listing.
TEST(CopyFile, StreamNeverWritesThroughSymlinkDestination) {
  harness::TempDir dir;
  harness::WriteFile(dir / "src", "new");
  harness::WriteFile(dir / "target", "target");
  ASSERT_EQ(symlink("target", (dir / "dst").c_str()), 0);
  Error err = CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "dst"), CopyFileOptions{});
  EXPECT_EQ(err.Message(), "open " + (dir / "dst") + ": destination is a symbolic link");
  EXPECT_EQ(harness::ReadFile(dir / "target"), "target");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"dst", "src", "target"}));
}

TEST(CopyFile, ReadOnlyDestinationThatCannotBeMadeWritable) {
  harness::TempDir dir;
  harness::WriteFile(dir / "src", "new");
  harness::WriteFile(dir / "dst", "old");
  chmod((dir / "dst").c_str(), 0444);
  // An immutable file cannot be unlinked. Declared after dir, the guard is destroyed first, while
  // the folder still exists.
  ImmutableGuard guard{dir / "dst"};
  if (!SetImmutable(dir / "dst", true)) GTEST_SKIP() << "no immutable flag on this file system";
  for (bool check : {true, false}) {
    for (bool clone : {true, false}) {
      CopyFileOptions opts;
      opts.PerformDestinationCheck = check;
      opts.PathsAreOnTheSameDrive = clone;
      Error err = CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "dst"), opts);
      ASSERT_TRUE(err) << check << clone;
      // Only the check gives a fixed text. Without it the stream stops at the access test and the
      // clone at the rename, so their messages differ.
      if (check) {
        EXPECT_EQ(err.Message(), "open " + (dir / "dst") + ": permission denied (read-only file)");
      }
      EXPECT_EQ(harness::ReadFile(dir / "dst"), "old");
      EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"dst", "src"}));
    }
  }
}

// The owner write bit is set here, so the mode gives no reason to refuse. The EPERM comes from
// faccessat, which also honours the immutable flag, and the stream path reports it under the name
// open.
TEST(CopyFile, ImmutableWritableDestinationFailsCleanly) {
  harness::TempDir dir;
  harness::WriteFile(dir / "src", "new");
  harness::WriteFile(dir / "dst", "old");
  ImmutableGuard guard{dir / "dst"};
  if (!SetImmutable(dir / "dst", true)) GTEST_SKIP() << "no immutable flag on this file system";
  Error err = CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "dst"), CopyFileOptions{false, true});
  EXPECT_EQ(err.Message(), "open " + (dir / "dst") + ": Operation not permitted");
  EXPECT_EQ(harness::ReadFile(dir / "dst"), "old");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(CopyFile, CloneOfImmutableSourceIsChangeable) {
  harness::TempDir dir;
  harness::WriteFile(dir / "src", "frozen");
  ImmutableGuard guard{dir / "src"};
  if (!SetImmutable(dir / "src", true)) GTEST_SKIP() << "no immutable flag on this file system";
  ASSERT_TRUE(CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "dst"), CopyFileOptions{true}).ok());
  EXPECT_EQ(harness::ReadFile(dir / "dst"), "frozen");
  // Writing to the copy and unlinking it would both fail with EPERM if the flag had come along.
  harness::WriteFile(dir / "dst", "changed");
  EXPECT_EQ(harness::ReadFile(dir / "dst"), "changed");
  EXPECT_EQ(unlink((dir / "dst").c_str()), 0);
}

TEST_P(CopyFileTest, VanishedSourceLeavesNoDestination) {
  // The link passes the first look at the source, but its target is gone by
  // the time the copy opens it.
  ASSERT_EQ(symlink("gone", (dir / "src").c_str()), 0);
  Error err = CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "dst"), Options(true));
  EXPECT_EQ(err.Message(), "open " + (dir / "src") + ": No such file or directory");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"src"}));

  // A name that does not exist at all already fails in the first lstat, before the open, so only
  // the kind of error is compared.
  err = CopyFile(NewAbsPath(dir / "missing"), NewAbsPath(dir / "dst"), Options(true));
  EXPECT_TRUE(err.IsNotExist());
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"src"}));
}

// Opening a folder read-only succeeds, so the failure comes later: the clone refuses it by its
// type, the stream on the first transfer, when the temporary file already exists and has to be
// removed.
TEST_P(CopyFileTest, FolderAsSourceFailsCleanly) {
  std::filesystem::create_directory(dir / "folder");
  harness::WriteFile(dir / "dst", "old");
  EXPECT_TRUE(CopyFile(NewAbsPath(dir / "folder"), NewAbsPath(dir / "dst"), Options(true)));
  EXPECT_EQ(harness::ReadFile(dir / "dst"), "old");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"dst", "folder"}));
}

TEST_P(CopyFileTest, EnsureDirCreatesTheFolder) {
  harness::WriteFile(dir / "src", "s");
  CopyFileOptions opts = Options(false);
  opts.EnsureDir = true;
  ASSERT_TRUE(CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "a/b/dst"), opts).ok());
  EXPECT_EQ(harness::ReadFile(dir / "a/b/dst"), "s");
  // Without EnsureDir the temporary file cannot be created beside the destination, because c does
  // not exist.
  opts.EnsureDir = false;
  EXPECT_TRUE(CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "c/dst"), opts).IsNotExist());
}

TEST(CopyFile, ProgressSeesEveryByte) {
  harness::TempDir dir;
  // Setting Progress selects the buffered loop, which hands over two blocks of 1 MiB and one of 5
  // bytes.
  std::string content(2 * 1024 * 1024 + 5, 'p');
  harness::WriteFile(dir / "src", content);
  std::string seen;
  CopyFileOptions opts;
  opts.Progress = [&](std::string_view block) {
    // The block points into a buffer that the next read overwrites, so its bytes are copied out.
    seen.append(block);
    return Error();
  };
  ASSERT_TRUE(CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / "dst"), opts).ok());
  EXPECT_EQ(seen, content);
  EXPECT_EQ(harness::ReadFile(dir / "dst"), content);
}

TEST(CopyFile, FailureMidCopyKeepsOldDestinationAndLeavesNoPartialFile) {
  harness::TempDir dir;
  harness::WriteFile(dir / "src", std::string(3 * 1024 * 1024, 'n'));
  harness::WriteFile(dir / "dst", "old");
  int blocks = 0;
  CopyFileOptions opts;
  // The source fills three blocks; the error on the second comes when 2 MiB already stand in the
  // temporary file.
  opts.Progress = [&](std::string_view) { return ++blocks == 2 ? Error::New("sink closed") : Error(); };
  for (const char* name : {"dst", "fresh"}) {
    // Left at 2, the counter would go on to 3, miss the == 2 test, and the second copy would
    // succeed.
    blocks = 0;
    Error err = CopyFile(NewAbsPath(dir / "src"), NewAbsPath(dir / name), opts);
    EXPECT_EQ(err.Message(), "sink closed");
  }
  EXPECT_EQ(harness::ReadFile(dir / "dst"), "old");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

// CopyFileInto, streamed and cloned, for what can stand at the name: the
// permissions the copy gets, its time when one is given, and that nothing
// stays under a temporary name.
TEST_P(CopyFileTest, CopyIntoAnOpenFolder) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;  // what stands at the name
    std::optional<mode_t> mode;                        // CopyIntoOptions::Mode
    mode_t streamMode;                                 // permissions of a stream copy
  };
  const mode_t fresh = 0666 & ~CurrentUmask();
  // The name is also the file name in the folder. The read-only file gives 0440 | 0200 = 0640; the
  // link is not a regular file, so its copy counts as new; a given mode wins over what stands
  // there.
  std::vector<Case> cases = {
      {"absent", [](const std::string&) {}, std::nullopt, fresh},
      {"read-only file", [](const std::string& p) { harness::WriteFile(p, "old"); chmod(p.c_str(), 0440); },
       std::nullopt, 0640},
      {"link", [&](const std::string& p) { std::filesystem::create_symlink(dir / "outside.txt", p); }, std::nullopt,
       fresh},
      {"given mode", [](const std::string& p) { harness::WriteFile(p, "old"); }, 0604, 0604},
  };
  harness::WriteFile(dir / "src.bin", "new content");
  harness::WriteFile(dir / "outside.txt", "keep");
  // What a clone carries when no mode is given, unlike the 0640 kept from the read-only file.
  chmod((dir / "src.bin").c_str(), 0600);
  std::filesystem::create_directories(dir / "into");
  // O_PATH is enough, as the descriptor only serves as the base for openat, fstatat, renameat and
  // unlinkat.
  builtins::Fd folder(open((dir / "into").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  builtins::Fd in(open((dir / "src.bin").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  ASSERT_EQ(fstat(in.get(), &st), 0);
  for (const Case& c : cases) {
    std::string path = dir / ("into/" + c.name);
    c.prepare(path);
    CopyIntoOptions opts;
    opts.PathsAreOnTheSameDrive = GetParam();
    opts.Mode = c.mode;
    // With the size taken from st, copyBytes may stop after the 11 bytes of the source without
    // asking for the end.
    opts.SourceIsFixed = true;
    opts.Time = timespec{1700000000, 123000000};
    // The byte copy reads from the current offset, which the case before left at the end; without
    // the rewind it would copy nothing.
    ASSERT_EQ(lseek(in.get(), 0, SEEK_SET), 0);
    Error err = CopyFileInto(in.get(), st, NewAbsPath(dir / "src.bin"), folder.get(), c.name, NewAbsPath(path), opts);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_FALSE(std::filesystem::is_symlink(path)) << c.name;
    EXPECT_EQ(harness::ReadFile(path), "new content") << c.name;
    struct stat copied;
    ASSERT_EQ(lstat(path.c_str(), &copied), 0);
    mode_t expected = c.mode ? *c.mode : GetParam() ? 0600 : c.streamMode;
    EXPECT_EQ(copied.st_mode & 07777, expected) << c.name;
    EXPECT_EQ(copied.st_mtim.tv_sec, 1700000000) << c.name;
    EXPECT_EQ(copied.st_mtim.tv_nsec, 123000000) << c.name;
  }
  EXPECT_EQ(harness::ReadFile(dir / "outside.txt"), "keep");
  // One entry per case means that each temporary file was renamed to its final name.
  EXPECT_EQ(size_t(std::distance(std::filesystem::directory_iterator(dir / "into"), {})), cases.size());

  // A folder at the name is refused and nothing is left behind.
  std::filesystem::create_directories(dir / "into/folder/inside");
  Error err = CopyFileInto(in.get(), st, NewAbsPath(dir / "src.bin"), folder.get(), "folder",
                           NewAbsPath(dir / "into/folder"), CopyIntoOptions{});
  // The folder is found by fstatat before a temporary file is opened; the one extra entry below is
  // the folder itself.
  EXPECT_TRUE(err);
  EXPECT_EQ(size_t(std::distance(std::filesystem::directory_iterator(dir / "into"), {})), cases.size() + 1);
}

TEST(IsTemporaryName, OnlyTheWholeFilePattern) {
  struct Case {
    const char* name;
    bool temporary;
  };
  // Two forms match: a dot, a nonempty name and the marker, or the marker alone. The marker needs
  // its leading dot, 16 lowercase hex digits and the full .tmp ending.
  for (const Case& c : std::vector<Case>{{".a.txt.~tavix-0123456789abcdef.tmp", true},
                                         {".~tavix-0123456789abcdef.tmp", true},
                                         {"x.~tavix-0123456789abcdef.tmp", false},
                                         {"..~tavix-0123456789abcdef.tmp", false},
                                         {".a.~tavix-0123456789ABCDEF.tmp", false},
                                         {"a.txt.~tavix-0123456789abcdef.tmp", false},
                                         {".a.txt.~tavix-0123456789abcdef.tm", false},
                                         {".a.txt~tavix-0123456789abcdef.tmp", false},
                                         // A user's own file named the way older builds named theirs.
                                         {".a.txt.0123456789abcdef.tmp", false},
                                         {".kept.tmp", false}}) {
    EXPECT_EQ(IsTemporaryName(c.name), c.temporary) << c.name;
  }
  for (std::string name : {"a.txt", "x", ".hidden"}) EXPECT_TRUE(IsTemporaryName(TemporaryName(name))) << name;
}

// A file whose name is at the file system's limit is still written whole:
// the temporary name beside it does not grow with it.
TEST(TemporaryName, StaysShortForNamesAtTheLimit) {
  for (size_t length : {size_t(1), size_t(200), size_t(255)}) {
    std::string temp = TemporaryName(std::string(length, 'n'));
    // The length is fixed: 8 for the prefix .~tavix-, 16 hex digits and 4 for .tmp make 28, even
    // for a name of 255 bytes, the usual limit.
    EXPECT_EQ(temp.size(), 28u) << length;
    EXPECT_TRUE(IsTemporaryName(temp)) << temp;
  }
}

}  // namespace
}  // namespace ioutils
