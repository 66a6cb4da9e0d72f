#include "clientlib/sys/dirbeneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clientlib/sys/testdir.h"

namespace {

using DirBeneath = TestDir;

std::vector<std::string> Split(const std::string& rel) {
  std::vector<std::string> parts;
  if (!dirbeneath::Split(rel, parts)) return {"refused"};
  return parts;
}

TEST(DirBeneathSplit, ComponentsAndRefusals) {
  std::string deep;
  for (int i = 0; i < 257; ++i) deep += "d/";
  const struct {
    std::string rel;
    std::vector<std::string> want;
  } cases[] = {
      {"a/b/c", {"a", "b", "c"}},
      {"", {}},
      {"a/../b", {"refused"}},
      {"..", {"refused"}},
      // Nothing is dropped or folded: what is ambiguous is refused.
      {"a//b", {"refused"}},
      {"a/./b", {"refused"}},
      {"a/b/", {"refused"}},
      {"/a", {"refused"}},
      {".", {"refused"}},
      // A NUL would end the name where the kernel reads it.
      {std::string(".git\0/config", 12), {"refused"}},
      {std::string("..\0", 3), {"refused"}},
      {std::string("a\0b", 3), {"refused"}},
      {"a/b.c/..d/...", {"a", "b.c", "..d", "..."}},
      {std::string(dirbeneath::kMaxPath + 1, 'x'), {"refused"}},
      {deep, {"refused"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.rel), c.want) << c.rel.substr(0, 40);
}

TEST(DirBeneathLink, JudgedByItsTextAlone) {
  const struct {
    size_t depth;
    std::string target;
    bool stays;
  } cases[] = {
      {0, "f", true},
      {0, "a/b/c", true},
      {0, ".", true},
      {0, "./a//b/", true},
      {1, "..", true},
      {1, "../f", true},
      {5, "../../../../../f", true},
      {0, "..", false},
      {1, "../../f", false},
      {4, "../../../../../f", false},
      // Where "x" leads decides where ".." after it climbs from.
      {3, "x/../f", false},
      {3, "../x/../f", false},
      {3, "/etc/passwd", false},
      {3, "", false},
      {3, std::string("a\0b", 3), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dirbeneath::LinkStaysBeneath(c.depth, c.target), c.stays) << c.depth << " " << c.target;
  std::vector<std::string> named;
  ASSERT_TRUE(dirbeneath::LinkStaysBeneath(2, "../.././a/.GIT/b", &named));
  EXPECT_EQ(named, (std::vector<std::string>{"a", ".GIT", "b"}));
}

TEST_F(DirBeneath, OpensFoldersButNeverThroughALink) {
  ASSERT_EQ(mkdir(Path("root").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("root/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("root/out").c_str()), 0);
  ASSERT_EQ(symlink("a", Path("root/in").c_str()), 0);
  int root = open(Path("root").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(root, 0);
  const struct {
    std::vector<std::string> parts;
    bool make;
    bool opens;
  } cases[] = {
      {{"a"}, false, true},
      {{"out"}, false, false},
      {{"out", "new"}, true, false},
      {{"in"}, false, false},  // even a link that stays inside
      {{"missing"}, false, false},
      {{"made", "deeper"}, true, true},
  };
  for (const auto& c : cases) {
    int fd = dirbeneath::OpenDir(root, c.parts, c.parts.size(), c.make);
    EXPECT_EQ(fd >= 0, c.opens) << c.parts[0];
    if (fd >= 0) close(fd);
  }
  struct stat st {};
  EXPECT_NE(lstat(Path("outside/new").c_str(), &st), 0) << "nothing is made through the link";
  EXPECT_EQ(stat(Path("root/made/deeper").c_str(), &st), 0);
  close(root);
}

TEST_F(DirBeneath, FoldersMadeForAPathThatFailsAreRemovedAgain) {
  ASSERT_EQ(mkdir(Path("root").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("root/keep").c_str(), 0755), 0);
  int root = open(Path("root").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(root, 0);
  // The last component is too long for any filesystem: the ones before it
  // were made first, and go again.
  std::vector<std::string> parts{"keep", "n1", "n2", std::string(300, 'x')};
  EXPECT_LT(dirbeneath::OpenDir(root, parts, parts.size(), true), 0);
  struct stat st {};
  EXPECT_NE(lstat(Path("root/keep/n1").c_str(), &st), 0);
  EXPECT_EQ(lstat(Path("root/keep").c_str(), &st), 0) << "what existed stays";
  close(root);
}

// The folders made for a path that fails go by what they are, not by
// their names: one moved away meanwhile goes where it stands, and a folder
// of someone else's that took its name stays. Each made folder is handed
// over as it was opened when it was made.
TEST_F(DirBeneath, FoldersMadeGoByWhatTheyAreNotByName) {
  ASSERT_EQ(mkdir(Path("root").c_str(), 0755), 0);
  int root = open(Path("root").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(root, 0);
  std::vector<std::string> parts{"a", "b", "c"};
  dirbeneath::Walker walker;
  std::string base = Path("root");
  walker.enter = [&](int, const std::string& name, int, const struct stat&) {
    if (name == "a") {
      // Someone else moves the folder just made and puts one of theirs
      // under its name.
      EXPECT_EQ(rename((base + "/a").c_str(), (base + "/moved").c_str()), 0);
      EXPECT_EQ(mkdir((base + "/a").c_str(), 0755), 0);
    }
    return name != "c";
  };
  EXPECT_LT(dirbeneath::OpenDir(root, parts, parts.size(), true, walker), 0);
  struct stat st {};
  EXPECT_EQ(lstat(Path("root/a").c_str(), &st), 0) << "someone else's folder stays";
  EXPECT_NE(lstat(Path("root/moved/b").c_str(), &st), 0) << "made, and gone where it stood";

  std::vector<int> made;
  walker.enter = nullptr;
  std::vector<std::string> fresh{"x", "y", "z"};
  int fd = dirbeneath::OpenDir(root, fresh, fresh.size(), true, walker, &made);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(made.size(), 3u);
  struct stat z {}, innermost {};
  EXPECT_EQ(fstat(fd, &z), 0);
  EXPECT_EQ(fstat(made[0], &innermost), 0);
  EXPECT_EQ(z.st_ino, innermost.st_ino);
  for (int dir : made) close(dir);
  close(fd);
  close(root);
}

TEST_F(DirBeneath, TheAbsentFolderHoldsNothingAndTakesNothing) {
  std::shared_ptr<DirHandle> absent = dirbeneath::AbsentDir();
  ASSERT_TRUE(absent);
  struct stat st {};
  EXPECT_NE(fstatat(absent->Fd(), "x", &st, 0), 0);
  EXPECT_LT(openat(absent->Fd(), "x", O_WRONLY | O_CREAT, 0600), 0);
  EXPECT_NE(mkdirat(absent->Fd(), "x", 0755), 0);
}

}  // namespace
