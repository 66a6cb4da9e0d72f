#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <set>
#include <sstream>

#include "core/ioutils/ioutils.h"
#include "harness/run.h"

namespace ioutils {
namespace {

using builtins::NewAbsPath;

void Symlink(const std::string& target, const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at; }

// Hidden files and folders, repository folders at the top and nested, links
// to a file, to a folder, dangling, to an ancestor, to a folder outside the
// tree and from a hidden name, an empty folder and a blank in a name.
void BuildMixedTree(const std::string& base) {
  std::string root = base + "/root";
  for (const char* file : {"a.txt", ".env", ".cache/b.txt", ".cache/.deep/c.txt", "sub/d.txt", "sub/.hid",
                           "sub/inner/e.bin", "sub/inner/.tavix", ".tavix/info.json", ".tavix/objects/ab/x",
                           ".tavix/.hidden", ".git/HEAD", "sub/.git/config", "name with space.txt"}) {
    harness::WriteFile(root + "/" + file, file);
  }
  harness::WriteFile(base + "/outside/o.txt", "o");
  std::filesystem::create_directories(root + "/empty");
  Symlink("a.txt", root + "/linkfile");
  Symlink("sub", root + "/linkdir");
  Symlink("nowhere", root + "/dangling");
  Symlink("..", root + "/sub/inner/up");
  Symlink("sub/inner", root + "/.hiddenlink");
  Symlink(base + "/outside", root + "/linkout");
}

// Two links that point at each other: following them fails.
void BuildLinkLoopTree(const std::string& base) {
  harness::WriteFile(base + "/root/f.txt", "f");
  Symlink("y", base + "/root/x");
  Symlink("x", base + "/root/y");
}

void BuildUnreadableTree(const std::string& base) {
  harness::WriteFile(base + "/root/ok/f.txt", "f");
  harness::WriteFile(base + "/root/locked/g.txt", "g");
  chmod((base + "/root/locked").c_str(), 0);
}

// The find expression that selects what a walk with these options lists.
std::vector<std::string> FindArgs(const std::string& root, WalkOpts opts, SymlinkPolicy policy) {
  bool follow = policy == SymlinkPolicy::FollowSymlinks;
  std::vector<std::string> args;
  if (follow) args.push_back("-L");
  args.insert(args.end(), {root, "-mindepth", "1"});
  if (!HasOpt(opts, WalkOpts::AccessRepos)) args.insert(args.end(), {"(", "-name", ".tavix", "-o", "-name", ".git", ")", "-prune", "-o"});
  args.insert(args.end(), {"(", "-true"});
  if (!HasOpt(opts, WalkOpts::Hidden)) {
    if (HasOpt(opts, WalkOpts::AccessRepos)) {
      args.insert(args.end(), {"(", "!", "-name", ".*", "-o", "-name", ".tavix", "-o", "-name", ".git", ")"});
    } else {
      args.insert(args.end(), {"!", "-name", ".*"});
    }
  }
  // The walk tests the item's own facts, never a link's target: under -L
  // that is -xtype.
  std::string typeTest = follow ? "-xtype" : "-type";
  bool dirs = HasOpt(opts, WalkOpts::Dirs);
  bool files = HasOpt(opts, WalkOpts::Files);
  if (dirs && !files) args.insert(args.end(), {typeTest, "d"});
  if (files && !dirs) args.insert(args.end(), {"!", typeTest, "d"});
  if (!files && !dirs) args.push_back("-false");
  args.insert(args.end(), {")", "-print0"});
  return args;
}

struct FindResult {
  int status;
  std::set<std::string> paths;
};

FindResult RunFind(const std::vector<std::string>& args) {
  harness::RunOptions options;
  options.args = args;
  harness::RunResult run = harness::RunProgram("/usr/bin/find", options);
  FindResult result{run.status, {}};
  std::string_view rest(run.out);
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    result.paths.emplace(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  return result;
}

std::string Describe(WalkOpts opts, SymlinkPolicy policy) {
  std::ostringstream out;
  out << "opts=" << static_cast<uint32_t>(opts) << " follow=" << (policy == SymlinkPolicy::FollowSymlinks);
  return out.str();
}

// What must hold, for every combination of options: the walk lists exactly
// the paths find prints, or fails where find cannot read the tree.
void ExpectWalkMatchesFind(const std::string& root, bool expectFailure) {
  for (uint32_t bits = 0; bits < 32; ++bits) {
    for (SymlinkPolicy policy : {SymlinkPolicy::Dont_FollowSymlinks, SymlinkPolicy::FollowSymlinks}) {
      WalkOpts opts = static_cast<WalkOpts>(bits);
      SCOPED_TRACE(Describe(opts, policy));
      FindResult found = RunFind(FindArgs(root, opts, policy));
      auto walked = DirWalk(NewAbsPath(root), opts, policy);
      auto sorted = DirWalkSorted(NewAbsPath(root), opts, policy);
      bool findFailed = found.status != 0;
      // find also complains about a link to an ancestor, which the walk skips
      // without failing; what both list must still agree.
      if (expectFailure) {
        EXPECT_TRUE(findFailed);
        EXPECT_FALSE(walked.ok());
        EXPECT_FALSE(sorted.ok());
        continue;
      }
      ASSERT_TRUE(walked.ok()) << walked.error().Message();
      ASSERT_TRUE(sorted.ok()) << sorted.error().Message();
      std::vector<std::string> expectedOrder;
      for (const std::string& path : found.paths) expectedOrder.push_back(path.substr(root.size() + 1));
      std::sort(expectedOrder.begin(), expectedOrder.end());
      std::vector<std::string> sortedPaths;
      for (const WalkEntry& entry : *sorted) sortedPaths.push_back(std::string(entry.Path()));
      EXPECT_EQ(sortedPaths, expectedOrder);
      std::set<std::string> listed;
      for (const auto& [path, item] : *walked) {
        listed.insert(path.String());
        EXPECT_EQ(item.AbsPath, path);
        EXPECT_EQ(item.ParentDir, path.Dir());
        EXPECT_EQ(item.Info.Name, path.Base());
        struct stat st;
        ASSERT_EQ(lstat(path.String().c_str(), &st), 0);
        EXPECT_EQ(item.Info.Mode, st.st_mode) << path.String();
        EXPECT_EQ(item.Info.IsDir, S_ISDIR(st.st_mode)) << path.String();
        EXPECT_EQ(item.NodeId, HasOpt(opts, WalkOpts::RequestUniqueNodeId) ? st.st_ino : 0u) << path.String();
      }
      EXPECT_EQ(listed, found.paths);
    }
  }
}

TEST(DirWalk, ListsWhatFindListsOnMixedTree) {
  harness::TempDir dir;
  BuildMixedTree(dir.path());
  ExpectWalkMatchesFind(dir / "root", false);
}

TEST(DirWalk, LinkLoopListedWhenNotFollowedAndFailsWhenFollowed) {
  harness::TempDir dir;
  BuildLinkLoopTree(dir.path());
  std::string root = dir / "root";
  for (SymlinkPolicy policy : {SymlinkPolicy::Dont_FollowSymlinks, SymlinkPolicy::FollowSymlinks}) {
    SCOPED_TRACE(Describe(WalkOpts::Files, policy));
    FindResult found = RunFind(FindArgs(root, WalkOpts::Files, policy));
    auto walked = DirWalk(NewAbsPath(root), WalkOpts::Files, policy);
    auto sorted = DirWalkSorted(NewAbsPath(root), WalkOpts::Files, policy);
    if (policy == SymlinkPolicy::FollowSymlinks) {
      EXPECT_NE(found.status, 0);
      ASSERT_FALSE(walked.ok());
      EXPECT_NE(walked.error().Message().find("Too many levels of symbolic links"), std::string::npos);
      ASSERT_FALSE(sorted.ok());
      EXPECT_EQ(sorted.error().Message(), walked.error().Message());
      continue;
    }
    ASSERT_TRUE(sorted.ok());
    EXPECT_EQ(sorted->size(), found.paths.size());
    ASSERT_TRUE(walked.ok());
    std::set<std::string> listed;
    for (const auto& entry : *walked) listed.insert(entry.first.String());
    EXPECT_EQ(listed, found.paths);
  }
}

// Runs check where folder permissions bind: as root, in a child that has
// dropped to the unprivileged user.
void AsUnprivileged(const std::string& treeBase, const std::function<bool()>& check) {
  if (geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  chmod(treeBase.c_str(), 0755);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 = could not drop privileges, 1 = walk and find disagree";
}

TEST(DirWalk, UnreadableFolderFailsTheWalkLikeFind) {
  harness::TempDir dir;
  BuildUnreadableTree(dir.path());
  std::string root = dir / "root";
  AsUnprivileged(dir.path(), [&] {
    bool agree = true;
    for (SymlinkPolicy policy : {SymlinkPolicy::Dont_FollowSymlinks, SymlinkPolicy::FollowSymlinks}) {
      WalkOpts opts = WalkOpts::Files | WalkOpts::Dirs;
      FindResult found = RunFind(FindArgs(root, opts, policy));
      auto walked = DirWalk(NewAbsPath(root), opts, policy);
      auto sorted = DirWalkSorted(NewAbsPath(root), opts, policy);
      agree = agree && found.status != 0 && !walked.ok() &&
              walked.error().Message() == "open " + root + "/locked: Permission denied" && !sorted.ok() &&
              sorted.error().Message() == walked.error().Message();
    }
    return agree;
  });
}

TEST(DirWalk, FilesSkipsHiddenNamesButEntersHiddenFolders) {
  harness::TempDir dir;
  for (const char* file : {"a.txt", ".env", ".cache/b.txt"}) harness::WriteFile(dir / file, "x");
  auto walked = DirWalkR(NewAbsPath(dir.path()), WalkOpts::Files, SymlinkPolicy::Dont_FollowSymlinks);
  ASSERT_TRUE(walked.ok());
  std::set<std::string> listed;
  for (const auto& entry : *walked) listed.insert(entry.first.String());
  EXPECT_EQ(listed, (std::set<std::string>{"a.txt", ".cache/b.txt"}));
}

TEST(DirWalk, RelativeKeysAndUncleanRoot) {
  harness::TempDir dir;
  harness::WriteFile(dir / "x/y.txt", "y");
  auto walked = DirWalkR(NewAbsPath(dir.path() + "/./"), WalkOpts::Files | WalkOpts::Dirs,
                         SymlinkPolicy::Dont_FollowSymlinks);
  ASSERT_TRUE(walked.ok()) << walked.error().Message();
  ASSERT_EQ(walked->size(), 2u);
  const DirItem& file = walked->at(builtins::NewRelPath("x/y.txt"));
  EXPECT_EQ(file.AbsPath.String(), dir / "x/y.txt");
  EXPECT_EQ(file.ParentDir.String(), dir / "x");
  EXPECT_EQ(file.Info.Size, 1);
  EXPECT_TRUE(walked->at(builtins::NewRelPath("x")).Info.IsDir);
}

// What must hold of the sorted walk of root: it lists what the map of the
// walk holds, in ascending byte order of the relative paths, with the same
// facts. The sorted walk is given root as sortedRoot spells it.
void ExpectSortedWalkIsTheSortedMap(const std::string& root, const std::string& sortedRoot, WalkOpts opts) {
  auto map = DirWalkR(NewAbsPath(root), opts, SymlinkPolicy::Dont_FollowSymlinks);
  auto sorted = DirWalkSorted(NewAbsPath(sortedRoot), opts, SymlinkPolicy::Dont_FollowSymlinks);
  ASSERT_TRUE(map.ok() && sorted.ok());
  std::vector<std::string> expected;
  for (const auto& [path, item] : *map) expected.push_back(path.String());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed;
  for (const WalkEntry& entry : *sorted) {
    listed.push_back(std::string(entry.Path()));
    auto same = map->find(builtins::NewRelPath(entry.Path()));
    ASSERT_NE(same, map->end()) << entry.Path();
    const FileInfo& info = same->second.Info;
    EXPECT_EQ(entry.Info.IsDir(), info.IsDir) << entry.Path();
    EXPECT_EQ(entry.Info.Mode, info.Mode) << entry.Path();
    EXPECT_EQ(entry.Info.Size, info.Size) << entry.Path();
    EXPECT_EQ(entry.Info.ModTime.tv_sec, info.ModTime.tv_sec) << entry.Path();
    EXPECT_EQ(entry.Info.ModTime.tv_nsec, info.ModTime.tv_nsec) << entry.Path();
    EXPECT_EQ(entry.Info.Ino, info.Sys.Ino) << entry.Path();
  }
  EXPECT_EQ(listed, expected);
}

// The sorted walk lists what the map of the walk holds, in ascending byte
// order ("a-b" before "a/c": '-' is below '/').
TEST(DirWalk, SortedWalkHoldsTheMapInByteOrder) {
  harness::TempDir dir;
  for (const char* file : {"a/c.txt", "a-b", "B", "a/b/d", ".hidden"}) harness::WriteFile(dir / file, "xy");
  for (WalkOpts opts : {WalkOpts::Files, WalkOpts::Files | WalkOpts::Dirs}) {
    ExpectSortedWalkIsTheSortedMap(dir.path(), dir.path() + "/./", opts);
  }
  auto files = DirWalkSorted(NewAbsPath(dir.path()), WalkOpts::Files, SymlinkPolicy::Dont_FollowSymlinks);
  ASSERT_TRUE(files.ok());
  std::vector<std::string> names;
  for (const WalkEntry& entry : *files) names.push_back(std::string(entry.Path()));
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a-b", "a/b/d", "a/c.txt"}));
}

// A walk that keeps the stat records gives each listed item's whole record
// as lstat has it, whatever its type and however many distinct owners, link
// counts and devices the tree holds (hard links give files another link
// count, so another shared set); a walk that does not keep them has none.
TEST(DirWalk, SortedWalkKeepsTheStatRecordsWhenAsked) {
  harness::TempDir dir;
  for (int i = 0; i < 40; ++i) harness::WriteFile(dir / ("d" + std::to_string(i % 4) + "/f" + std::to_string(i)), "x");
  ASSERT_EQ(link((dir / "d0/f0").c_str(), (dir / "d1/hard").c_str()), 0);
  ASSERT_EQ(link((dir / "d0/f0").c_str(), (dir / "d2/hard").c_str()), 0);
  Symlink("d0/f0", dir / "link");
  ASSERT_EQ(mkfifo((dir / "d3/pipe").c_str(), 0600), 0);
  // Read 136 years after it was written: too far for the table, which
  // leaves the record to be read again.
  harness::WriteFile(dir / "far", "x");
  struct stat written;
  ASSERT_EQ(lstat((dir / "far").c_str(), &written), 0);
  const timespec farTimes[2] = {{written.st_mtim.tv_sec + (time_t(1) << 32), 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "far").c_str(), farTimes, 0), 0);
  for (WalkOpts opts : {WalkOpts::Files, WalkOpts::Files | WalkOpts::Dirs}) {
    auto kept = DirWalkSorted(NewAbsPath(dir.path()), opts | WalkOpts::KeepStat, SymlinkPolicy::Dont_FollowSymlinks);
    ASSERT_TRUE(kept.ok());
    ASSERT_NE(kept->Stats(), nullptr);
    size_t hardLinked = 0;
    for (const WalkEntry& entry : *kept) {
      SCOPED_TRACE(std::string(entry.Path()));
      if (std::string(entry.Path()) == "far") {
        EXPECT_EQ(entry.Info.Stat, WalkFacts::kNoStat);
        continue;
      }
      struct stat st;
      ASSERT_EQ(lstat((dir / std::string(entry.Path())).c_str(), &st), 0);
      StatRecord record;
      ASSERT_TRUE(kept->Stats()->Find(entry.Info, record));
      StatRecord want = StatRecordFromStat(st);
      EXPECT_EQ(record.Dev, want.Dev);
      EXPECT_EQ(record.Ino, want.Ino);
      EXPECT_EQ(record.Nlink, want.Nlink);
      EXPECT_EQ(record.Rdev, want.Rdev);
      EXPECT_EQ(record.Blocks, want.Blocks);
      EXPECT_EQ(record.AtimeSec, want.AtimeSec);
      EXPECT_EQ(record.AtimeNsec, want.AtimeNsec);
      EXPECT_EQ(record.CtimeSec, want.CtimeSec);
      EXPECT_EQ(record.CtimeNsec, want.CtimeNsec);
      EXPECT_EQ(record.Uid, want.Uid);
      EXPECT_EQ(record.Gid, want.Gid);
      EXPECT_EQ(record.Blksize, want.Blksize);
      if (want.Nlink == 3) ++hardLinked;
    }
    EXPECT_EQ(hardLinked, 3u);
    StatRecord none;
    EXPECT_FALSE(kept->Stats()->Find(WalkFacts{}, none));

    auto plain = DirWalkSorted(NewAbsPath(dir.path()), opts, SymlinkPolicy::Dont_FollowSymlinks);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->Stats(), nullptr);
    ASSERT_EQ(plain->size(), kept->size());
    for (size_t i = 0; i < plain->size(); ++i) {
      EXPECT_EQ((*plain)[i].Path(), (*kept)[i].Path());
      EXPECT_EQ((*plain)[i].Info.Stat, WalkFacts::kNoStat);
    }
  }
}

// The sorted walk on names that sort around "/": a folder's contents come
// where its name followed by "/" sorts ("a" < "a.b" < "a/x" < "a0"), with
// the folder's own entry, when folders are listed, before its siblings that
// extend its name. Each tree is walked with and without folders, hidden
// names and repository folders, and must list what the map of the walk holds
// in byte order, with the same facts. One tree has many folders, so that
// several workers fill it; in another one folder holds more entries than
// the walk's blocks of storage do, and the result is large enough for the
// walk to have its pages made ready by helper threads; names of 200 bytes
// and more fill the blocks the walk keeps its paths in several times over,
// each path ending near a block's end at some point.
TEST(DirWalk, SortedWalkOrdersTrickyNamesAsTheSortedMap) {
  struct Tree {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> emptyFolders;
  };
  std::vector<std::string> crowded;
  for (int i = 0; i < 300; ++i) {
    std::string d = "d" + std::to_string(i);
    for (std::string file : {d + "/f", d + ".x", d + "-y", d + "/" + d + "/g", d + "0/h"}) crowded.push_back(file);
  }
  std::vector<std::string> big{"big.x", "big0/f", "bi/g"};
  for (int i = 0; i < 17000; ++i) big.push_back("big/" + std::to_string(i * 7919 % 17000));
  std::vector<std::string> longNames;
  for (int i = 0; i < 900; ++i) {
    std::string name(200 + i % 50, char('a' + i % 26));
    longNames.push_back("l" + std::to_string(i % 3) + "/" + name + std::to_string(i));
  }
  std::string deep;
  std::vector<std::string> deepFiles;
  for (int i = 0; i < 40; ++i) {
    deep += (i % 2 ? "a" : "a.") + std::string("/");
    deepFiles.push_back(deep + "f");
    deepFiles.push_back(deep + "a0");
  }
  const std::vector<Tree> trees = {
      {"around the slash", {"a/x", "a.b", "a-b", "a0", "a/b/c", "a.b.c/d", "a b/e", "a!", "A/z", "_/y", "~"}, {}},
      {"prefixes", {"ab/c", "a/b", "abc", "a/bc", "ab.c", "ab/cd/e", "ab0/e", "abcd/f/g", "a.b/c"}, {}},
      {"bytes from 0x80", {"\xc3\xa9t\xc3\xa9/f", "e/f", "\xff", "z/\x80", "\xc3\xa9/g", "\x7f/h", "\xc3/i"}, {}},
      {"deep", deepFiles, {}},
      {"empty folders", {"e.x/f", "e0"}, {"e", "e/f", "e-", "f/g/h"}},
      {"hidden and repository folders",
       {".tavix/x", ".git/HEAD", "sub/.tavix/y", ".hidden/f", ".h", "sub/.git/config", "sub/a", ".tavixx/z", "-"},
       {".empty"}},
      {"many folders", crowded, {}},
      {"a crowded folder", big, {}},
      {"long names", longNames, {}},
  };
  for (const Tree& tree : trees) {
    harness::TempDir dir;
    for (const std::string& file : tree.files) harness::WriteFile(dir / file, file);
    for (const std::string& folder : tree.emptyFolders) std::filesystem::create_directories(dir / folder);
    for (WalkOpts opts : {WalkOpts::Files, WalkOpts::Files | WalkOpts::Dirs, WalkOpts::Dirs,
                          WalkOpts::Files | WalkOpts::Dirs | WalkOpts::Hidden,
                          WalkOpts::Files | WalkOpts::Dirs | WalkOpts::AccessRepos,
                          WalkOpts::Files | WalkOpts::Dirs | WalkOpts::Hidden | WalkOpts::AccessRepos}) {
      SCOPED_TRACE(std::string(tree.name) + " " + Describe(opts, SymlinkPolicy::Dont_FollowSymlinks));
      ExpectSortedWalkIsTheSortedMap(dir.path(), dir.path(), opts);
    }
  }
}

// The order around "/" spelled out, folders listed.
TEST(DirWalk, SortedWalkPutsFolderContentsWhereNameAndSlashSort) {
  harness::TempDir dir;
  for (const char* file : {"a/x", "a.b", "a0", "a/b/c", "a-"}) harness::WriteFile(dir / file, "x");
  auto sorted = DirWalkSorted(NewAbsPath(dir.path()), WalkOpts::Files | WalkOpts::Dirs,
                              SymlinkPolicy::Dont_FollowSymlinks);
  ASSERT_TRUE(sorted.ok());
  std::vector<std::string> listed;
  for (const WalkEntry& entry : *sorted) listed.push_back(std::string(entry.Path()));
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "a-", "a.b", "a/b", "a/b/c", "a/x", "a0"}));
}

// The walk starts with one worker and adds workers as folders are queued:
// a single deep chain (never more than one folder waiting), a wide level of
// more folders than there are workers, and both in one tree all list every
// folder and file.
TEST(DirWalk, EveryShapeOfTreeIsListedWhole) {
  struct Shape {
    const char* name;
    int depth;  // folders nested one in another
    int width;  // folders side by side under the root, each with one file
  };
  for (const Shape& shape : {Shape{"chain", 60, 0}, Shape{"wide", 0, 300}, Shape{"both", 40, 200}}) {
    harness::TempDir dir;
    std::set<std::string> expected;
    std::string chain;
    for (int i = 0; i < shape.depth; ++i) {
      chain += "/c" + std::to_string(i);
      expected.insert(dir.path() + chain);
    }
    if (shape.depth > 0) {
      harness::WriteFile(dir.path() + chain + "/deep.txt", "d");
      expected.insert(dir.path() + chain + "/deep.txt");
    }
    for (int i = 0; i < shape.width; ++i) {
      std::string folder = dir.path() + "/w" + std::to_string(i);
      harness::WriteFile(folder + "/f.txt", "f");
      expected.insert(folder);
      expected.insert(folder + "/f.txt");
    }
    auto walked = DirWalk(NewAbsPath(dir.path()), WalkOpts::Files | WalkOpts::Dirs, SymlinkPolicy::Dont_FollowSymlinks);
    ASSERT_TRUE(walked.ok()) << shape.name << ": " << walked.error().Message();
    std::set<std::string> listed;
    for (const auto& [path, item] : *walked) listed.insert(path.String());
    EXPECT_EQ(listed, expected) << shape.name;
  }
}

TEST(DirWalk, EmptyFolderAndMissingRoot) {
  harness::TempDir dir;
  auto empty = DirWalk(NewAbsPath(dir.path()), WalkOpts::Files | WalkOpts::Dirs, SymlinkPolicy::FollowSymlinks);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto missing = DirWalk(NewAbsPath(dir / "missing"), WalkOpts::Files, SymlinkPolicy::Dont_FollowSymlinks);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing") + ": No such file or directory");
}

TEST(DirWalk, LinkToRootOrAncestorNeverHangs) {
  harness::TempDir dir;
  harness::WriteFile(dir / "root/a/b/f.txt", "f");
  Symlink(dir / "root", dir / "root/a/b/toRoot");
  Symlink("../..", dir / "root/a/b/up2");
  Symlink(dir.path(), dir / "root/a/toBase");  // the base holds root itself
  auto walked = DirWalkR(NewAbsPath(dir / "root"), WalkOpts::Files | WalkOpts::Dirs, SymlinkPolicy::FollowSymlinks);
  ASSERT_TRUE(walked.ok()) << walked.error().Message();
  std::set<std::string> listed;
  for (const auto& entry : *walked) listed.insert(entry.first.String());
  // toBase leads into the base folder, whose "root" is the folder being walked.
  EXPECT_EQ(listed, (std::set<std::string>{"a", "a/b", "a/b/f.txt", "a/toBase"}));
}

}  // namespace
}  // namespace ioutils
