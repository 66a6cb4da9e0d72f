/*
 * Runs the package's file helpers against real files and checks both what a call returns and what
 * it leaves on disk. Tests that touch files build a tree in their own harness::TempDir, so they
 * share no state and can run in any order. Permissions are read with PermOf, which does not follow
 * links, and Listing shows a stray temporary file as an extra name. Many error texts are compared
 * whole, so a change of wording or of the paths in a message fails here. Where the result depends
 * on the host, such as the umask, the file system or the user, the test adapts or skips.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/ioutils/fs_test_util.h"
#include "core/ioutils/internal.h"
#include "core/ioutils/ioutils.h"
#include "harness/ordinary_user.h"
#include "harness/run.h"

namespace ioutils {
namespace {

using builtins::NewAbsPath;
using namespace ioutils::testing;

// ItemExists asks lstat and turns only ENOENT into false; any other errno comes back as an error,
// so a caller cannot take an unreadable path for a free one.
TEST(ItemExists, Table) {
  harness::TempDir dir;
  harness::WriteFile(dir / "file", "f");
  // The target is never created. lstat looks at the link itself, so the answer must still be true.
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool exists;
    bool fails;
  };
  const Case cases[] = {
      {dir / "file", true, false},
      {dir / "dangling", true, false},
      {dir / "missing", false, false},
      {dir / "file/below", false, true},  // "not a directory" is not "does not exist"
  };
  for (const Case& c : cases) {
    auto exists = ItemExists(NewAbsPath(c.path));
    EXPECT_EQ(!exists.ok(), c.fails) << c.path;
    if (exists.ok()) {
      EXPECT_EQ(*exists, c.exists) << c.path;
    }
  }
}

TEST(EnsureDir, Table) {
  harness::TempDir dir;
  harness::WriteFile(dir / "file", "f");
  std::filesystem::create_directory(dir / "existing");
  ASSERT_EQ(symlink("existing", (dir / "linkToDir").c_str()), 0);
  ASSERT_EQ(symlink("file", (dir / "linkToFile").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  // The dangling link takes the longest way: stat fails, mkdir answers EEXIST, and lstat then
  // finds a link instead of a folder. For "file/sub/deeper" the recursion climbs to "file", which
  // was not the folder asked for, so the error is ENOTDIR and names that parent.
  const Case cases[] = {
      {dir / "new/nested/deep", ""},
      {dir / "existing", ""},
      {dir / "existing/", ""},
      {dir / "linkToDir", ""},
      {dir / "file", "path exists but is not a directory"},
      {dir / "linkToFile", "path exists but is not a directory"},
      {dir / "dangling", "path exists but is not a directory"},
      {dir / "file/sub/deeper", "mkdir " + (dir / "file") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    Error err = EnsureDir(NewAbsPath(c.path));
    EXPECT_EQ(err.Message(), c.error) << c.path;
    if (c.error.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(c.path)) << c.path;
    }
  }
  // "new/nested" was made only as a parent of "deep", yet gets the same mode as the folder asked
  // for: with a umask of 022, 0777 becomes 0755.
  EXPECT_EQ(PermOf(dir / "new/nested"), 0777u & ~CurrentUmask());
}

// Covers the three ways through RemoveReadOnly: a folder, whose files come from a walk, a single
// file, and a path that stat cannot find.
TEST(RemoveReadOnly, FileAndFolder) {
  harness::TempDir dir;
  std::string root = dir / "w";
  for (const char* file : {"a.txt", ".env", ".cache/b.txt", "sub/c.txt", ".tavix/objects/x", ".git/HEAD"}) {
    harness::WriteFile(root + "/" + file, "x");
    chmod((root + "/" + file).c_str(), 0444);
  }
  harness::WriteFile(dir / "outside.txt", "o");
  chmod((dir / "outside.txt").c_str(), 0444);
  ASSERT_EQ(symlink((dir / "outside.txt").c_str(), (root + "/linkOut").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
  // Done after the files are written, since a folder without write permission takes no new entries
  // from an ordinary user. Changing the mode of sub/c.txt needs only search permission here, which
  // 0555 leaves.
  chmod((root + "/sub").c_str(), 0555);

  auto handled = RemoveReadOnly(NewAbsPath(root));
  ASSERT_TRUE(handled.ok()) << handled.error().Message();
  std::vector<std::string> paths;
  for (const AbsPath& p : *handled) paths.push_back(p.Rel(NewAbsPath(root)).String());
  // The walk returns an unordered map, so the handled paths arrive in no fixed order.
  std::sort(paths.begin(), paths.end());
  // The walk asks for Files alone. That leaves out ".env" for its own name and everything in the
  // two repository folders, but ".cache/b.txt" is listed because only its parent is hidden. Both
  // links are reported as handled although their modes are not touched.
  EXPECT_EQ(paths, (std::vector<std::string>{".cache/b.txt", "a.txt", "dangling", "linkOut", "sub/c.txt"}));
  // Only the owner's write bit is added: 0444 | 0200 = 0644.
  for (const char* file : {"a.txt", ".cache/b.txt", "sub/c.txt"}) EXPECT_EQ(PermOf(root + "/" + file), 0644u) << file;
  for (const char* file : {".env", ".tavix/objects/x", ".git/HEAD"}) EXPECT_EQ(PermOf(root + "/" + file), 0444u) << file;
  // Folders are not among the walked items, so a read-only folder stays read-only.
  EXPECT_EQ(PermOf(root + "/sub"), 0555u);
  // A link inside never changes what it points at.
  EXPECT_EQ(PermOf(dir / "outside.txt"), 0444u);

  // A path that is not a folder skips the walk and comes back as the only element. The same file
  // that kept 0444 when reached through a link is now changed, because it was named directly.
  auto single = RemoveReadOnly(NewAbsPath(dir / "outside.txt"));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, std::vector<AbsPath>{NewAbsPath(dir / "outside.txt")});
  EXPECT_EQ(PermOf(dir / "outside.txt"), 0644u);

  auto missing = RemoveReadOnly(NewAbsPath(dir / "missing"));
  EXPECT_TRUE(!missing.ok() && missing.error().IsNotExist());
}

TEST(RemoveReadOnly, FailureNamesTheFile) {
  harness::TempDir dir;
  std::string file = dir / "frozen \"q\".txt";
  harness::WriteFile(file, "x");
  // Without the owner's write bit the function has to call chmod; a file that has the bit already
  // returns early and would never meet the immutable flag.
  chmod(file.c_str(), 0444);
  // Declared after dir and so destroyed before it: the flag is gone by the time the folder is
  // removed, even if an assertion ends the test early.
  ImmutableGuard guard{file};
  if (!SetImmutable(file, true)) GTEST_SKIP() << "no immutable flag on this file system";
  auto handled = RemoveReadOnly(NewAbsPath(dir.path()));
  SetImmutable(file, false);
  ASSERT_FALSE(handled.ok());
  // The path stands in the message twice: quoted with its inner quotes escaped in the outer text,
  // and raw in the chmod error that caused it.
  std::string quoted = dir.path() + "/frozen \\\"q\\\".txt";
  EXPECT_EQ(handled.error().Message(),
            "Failed to remove read-only flag from \"" + quoted + "\": chmod " + file + ": Operation not permitted");
  EXPECT_EQ(handled.error().Errno(), EPERM);  // the cause stays reachable
}


// A link has an inode of its own, so its id must match lstat's and not that of the file it points
// at.
TEST(GetNodeId, OfFileLinkAndMissing) {
  harness::TempDir dir;
  harness::WriteFile(dir / "file", "f");
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  for (const char* name : {"file", "link"}) {
    struct stat st;
    ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
    auto id = GetNodeId(NewAbsPath(dir / name));
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, st.st_ino) << name;
  }
  EXPECT_TRUE(GetNodeId(NewAbsPath(dir / "missing")).error().IsNotExist());
}

TEST(AtomicRename, ReplacesExistingFile) {
  harness::TempDir dir;
  harness::WriteFile(dir / "a", "new");
  harness::WriteFile(dir / "b", "old");
  ASSERT_TRUE(AtomicRename(NewAbsPath(dir / "a"), NewAbsPath(dir / "b")).ok());
  EXPECT_EQ(harness::ReadFile(dir / "b"), "new");
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"b"});
  // The first rename took "a" away, so the same call now fails with ENOENT, and the message names
  // source and destination.
  Error err = AtomicRename(NewAbsPath(dir / "a"), NewAbsPath(dir / "b"));
  EXPECT_EQ(err.Message(), "rename " + (dir / "a") + " " + (dir / "b") + ": No such file or directory");
}

TEST(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks) {
  harness::TempDir dir;
  harness::WriteFile(dir / "outside/kept", "kept");
  // Enough folders at several depths for the parts to be shared out.
  for (int i = 0; i < 150; ++i) {
    // Spreads 150 leaf folders over 13 parents: i = 16 gives objects/3/16/f, since 16 % 13 is 3.
    // Parent 3 also receives one of the links below.
    harness::WriteFile(dir / ("tree/only/objects/" + std::to_string(i % 13) + "/" + std::to_string(i) + "/f"), "x");
  }
  harness::WriteFile(dir / "tree/top-file", "x");
  std::filesystem::create_directories(dir / "tree/empty/deeper");
  std::filesystem::create_symlink(dir / "outside", dir / "tree/only/link-to-outside");
  std::filesystem::create_symlink(dir / "outside", dir / "tree/only/objects/3/link");

  ASSERT_TRUE(RemoveTree(NewAbsPath(dir / "tree")).ok());
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"outside"});
  // Both links lead to this folder, so a removal that followed either would have deleted the file.
  EXPECT_EQ(harness::ReadFile(dir / "outside/kept"), "kept");
  // Missing, a single file, an empty folder.
  EXPECT_TRUE(RemoveTree(NewAbsPath(dir / "tree")).ok());
  harness::WriteFile(dir / "file", "x");
  EXPECT_TRUE(RemoveTree(NewAbsPath(dir / "file")).ok());
  std::filesystem::create_directories(dir / "bare");
  EXPECT_TRUE(RemoveTree(NewAbsPath(dir / "bare")).ok());
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"outside"});
}

// Root deletes from read-only folders, so as root this runs as an ordinary user.
TEST(RemoveTree, FailureNamesWhatCouldNotBeDeleted) {
  harness::TempDir dir;
  harness::WriteFile(dir / "tree/locked/f", "x");
  harness::WriteFile(dir / "tree/free/f", "x");
  harness::AsOrdinaryUser(dir.path(), [&] {
    // Deleting an entry needs write permission on its folder, so 0555 on "locked" protects the
    // file in it, whatever the file's own mode.
    ASSERT_EQ(chmod((dir / "tree/locked").c_str(), 0555), 0);
    Error err = RemoveTree(NewAbsPath(dir / "tree"));
    // Write permission returns before the first check: a failing ASSERT leaves the lambda at once
    // and would otherwise leave a folder that cannot be emptied.
    chmod((dir / "tree/locked").c_str(), 0755);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("cannot delete " + (dir / "tree")), std::string::npos) << err.Message();
    EXPECT_TRUE(std::filesystem::exists(dir / "tree/locked/f"));
    // The sibling is gone although "locked" failed: one failure does not keep the other parts from
    // being removed.
    EXPECT_FALSE(std::filesystem::exists(dir / "tree/free"));
  });
}

TEST(WriteFileAtomic, WritesWholeWithMode) {
  harness::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(NewAbsPath(dir / "plain"), "one", false).ok());
  ASSERT_TRUE(WriteFileAtomic(NewAbsPath(dir / "secret"), "token", true, 0600).ok());
  EXPECT_EQ(harness::ReadFile(dir / "plain"), "one");
  // No mode was passed, so the default 0644 applies, less the umask; the expected value is
  // computed from the umask of the running process.
  EXPECT_EQ(PermOf(dir / "plain"), 0644u & ~CurrentUmask());
  EXPECT_EQ(PermOf(dir / "secret"), 0600u);

  ASSERT_TRUE(WriteFileAtomic(NewAbsPath(dir / "plain"), std::string(100000, 'z'), true).ok());
  EXPECT_EQ(harness::ReadFile(dir / "plain"), std::string(100000, 'z'));
  // Empty data over 100000 bytes must leave an empty file. The new content arrives as a separate
  // file renamed onto the name, so nothing of the old length can remain.
  ASSERT_TRUE(WriteFileAtomic(NewAbsPath(dir / "plain"), "", false).ok());
  EXPECT_EQ(harness::ReadFile(dir / "plain"), "");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"plain", "secret"}));
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryFile) {
  harness::TempDir dir;
  std::filesystem::create_directories(dir / "folder/inside");
  // The temporary file is created and written beside "folder", and only the rename in Commit
  // fails, as a file cannot replace a folder. The TempFile still holds its path then, so its
  // destructor unlinks the file, which the listing confirms.
  Error err = WriteFileAtomic(NewAbsPath(dir / "folder"), "x", false);
  EXPECT_NE(err.Message().find("Is a directory"), std::string::npos) << err.Message();
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"folder"});

  // Here the temporary file itself cannot be opened. Create retries only on EEXIST, so ENOENT is
  // returned at once.
  EXPECT_TRUE(WriteFileAtomic(NewAbsPath(dir / "missing/file"), "x", false).IsNotExist());
}

TEST(PathsAreOnTheSameDrive, FileSystemThatCannotCloneIsNeverTheSameDrive) {
  harness::TempDir dir;
  auto same = PathsAreOnTheSameDrive(NewAbsPath(dir.path()), NewAbsPath(dir.path()));
  ASSERT_TRUE(same.ok());
  std::string fstype = detail::findMount(dir.path(), harness::ReadFile("/proc/self/mountinfo")).FilesystemName;
  // Only a file system outside these two has a certain answer; on btrfs or xfs the value is left
  // unchecked.
  if (fstype != "btrfs" && fstype != "xfs") {
    EXPECT_FALSE(*same);
  }
  auto missing = PathsAreOnTheSameDrive(NewAbsPath(dir / "missing"), NewAbsPath(dir.path()));
  EXPECT_TRUE(!missing.ok() && missing.error().IsNotExist());
}

TEST(FindMount, DeepestAndLastMountWins) {
  // The rows vary on purpose: the number of optional fields before " - " differs, \040 is the
  // octal escape for a space in a mount point, and "/database" begins with "/data" without lying
  // below it.
  const std::string table =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 28 0:40 / /data rw,relatime shared:5 master:2 - btrfs /dev/sdb rw\n"
      "41 40 0:41 / /data/my\\040disk rw - xfs /dev/sdc rw\n"
      "42 28 0:42 / /data rw - btrfs /dev/sdd rw\n"
      "43 28 0:43 / /database rw - tmpfs tmpfs rw\n";
  struct Case {
    const char* path;
    const char* mountpoint;
    const char* fstype;
  };
  const Case cases[] = {
      {"/home/u/w", "/", "ext4"},
      {"/data/w", "/data", "btrfs"},
      {"/data", "/data", "btrfs"},
      {"/data/my disk/x", "/data/my disk", "xfs"},
      {"/database/x", "/database", "tmpfs"},
  };
  for (const Case& c : cases) {
    detail::MountEntry mount = detail::findMount(c.path, table);
    EXPECT_EQ(mount.Mountpoint, c.mountpoint) << c.path;
    EXPECT_EQ(mount.FilesystemName, c.fstype) << c.path;
  }
  // Lines with too few fields must not break the lookup, and with no usable mount the answer falls
  // back to "/".
  EXPECT_EQ(detail::findMount("/x", "garbage\n\n1 2\n").Mountpoint, "/");
}

TEST(RenameFiles, OneFailingTaskDoesNotStopTheOthers) {
  harness::TempDir dir;
  std::vector<RenameTask> tasks;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f" + std::to_string(i);
    harness::WriteFile(dir / ("src/" + name), name);
    tasks.push_back({NewAbsPath(dir / ("src/" + name)), NewAbsPath(dir / ("dst/" + std::to_string(i % 3) + "/" + name))});
  }
  // Puts the failing task between f16 and f17, so there is valid work on both sides of it. It is
  // the only failure, which keeps the returned error the same however the threads are scheduled.
  tasks.insert(tasks.begin() + 17, RenameTask{NewAbsPath(dir / "src/absent"), NewAbsPath(dir / "dst/1/absent")});
  Error err = RenameFiles(tasks);
  EXPECT_EQ(err.Message(),
            "rename " + (dir / "src/absent") + " " + (dir / "dst/1/absent") + ": No such file or directory");
  for (int i = 0; i < 40; ++i) {
    std::string name = "f" + std::to_string(i);
    EXPECT_EQ(harness::ReadFile(dir / ("dst/" + std::to_string(i % 3) + "/" + name)), name);
  }
  EXPECT_TRUE(Listing(dir / "src").empty());
}

TEST(RenameFiles, FolderCreationFailureStopsBeforeAnyRename) {
  harness::TempDir dir;
  harness::WriteFile(dir / "a", "a");
  harness::WriteFile(dir / "blocker", "b");
  // The first destination folder can be made and the second cannot. Finding "a" still in place
  // shows that the valid first task was not carried out either.
  Error err = RenameFiles({{NewAbsPath(dir / "a"), NewAbsPath(dir / "ok/a")},
                           {NewAbsPath(dir / "a"), NewAbsPath(dir / "blocker/a")}});
  EXPECT_EQ(err.Message(), "path exists but is not a directory");
  EXPECT_EQ(harness::ReadFile(dir / "a"), "a");
  EXPECT_TRUE(RenameFiles({}).ok());
}

TEST(ItemLock, NamesLockFileAndTouchesNothing) {
  harness::TempDir dir;
  harness::WriteFile(dir / "refs/main", "h");
  ItemLock lock = NewItemLock(NewAbsPath(dir / "refs/main"));
  EXPECT_EQ(lock.Item().String(), dir / "refs/main");
  EXPECT_EQ(lock.LockPath().String(), dir / "refs/.main.tavixlock");
  // Cancelled reads 1 while the lock is held and 0 once it is released.
  EXPECT_EQ(lock.Cancelled(), 1);
  lock.UnlockItem();
  EXPECT_EQ(lock.Cancelled(), 0);
  EXPECT_EQ(Listing(dir / "refs"), std::vector<std::string>{"main"});
  // The lock path is the item's folder, then "." + name + ".tavixlock". It is expected for an item
  // that need not exist, so it has to come from the text of the path alone.
  EXPECT_EQ(NewItemLock(NewAbsPath("/w/.tavix/refs/main")).LockPath().String(), "/w/.tavix/refs/.main.tavixlock");
}

}  // namespace
}  // namespace ioutils
