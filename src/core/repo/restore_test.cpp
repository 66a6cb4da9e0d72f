#include "core/repo/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/fingerprint/fingerprint.h"
#include "core/ioutils/ioutils.h"
#include "core/repo/refs.h"
#include "core/repo/testrepo_test.h"
#include "harness/run.h"

namespace repo {
namespace {

namespace fs = std::filesystem;

// A repository with objects in its store and items that refer to them.
class RestoreFixture : public ::testing::Test {
 public:
  RestoreFixture() { snapshot.repo = t.repo; }

  std::string wd(const std::string& relative = "") const {
    return relative.empty() ? t.repo.Workdir.String() : t.repo.Workdir.String() + "/" + relative;
  }

  // Stores content under its content hash, as version creation does.
  VersionItem file(const std::string& path, const std::string& content, int64_t mtime = 1700000000123) {
    fingerprint::FileHasher hasher;
    hasher.Update(content.data(), content.size());
    std::string hash = hasher.Final() + ".bin";
    harness::WriteFile(t.repo.Odb.String() + "/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash, content);
    return VersionItem{std::string(ItemTypeFile), hash, rel(path), {int64_t(content.size()), mtime}, 3, ""};
  }
  static VersionItem link(const std::string& path, const std::string& target) {
    return VersionItem{std::string(ItemTypeSymlink), path + " | " + target, rel(path), {0, 5}, 2, target};
  }

  Error restore(const VersionItem& item) { return snapshot.RestoreItem(&options, item); }

  TestRepo t;
  RepositorySnapshot snapshot;
  RestoreItemOptions options;
};

int64_t mtimeMillis(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

TEST_F(RestoreFixture, FileGetsContentFoldersAndTimeToTheMillisecond) {
  for (bool withCache : {false, true}) {
    if (withCache) options.EnsuredDirCache.emplace();
    VersionItem item = file("deep/er/tex.png", withCache ? "cached" : "plain", -1);
    ASSERT_TRUE(restore(item).ok()) << withCache;
    // Before 1970 too: -1 ms is one millisecond before the epoch. Access time
    // likewise (checked before reading the file moves it).
    struct stat st;
    ASSERT_EQ(stat(wd("deep/er/tex.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(mtimeMillis(wd("deep/er/tex.png")), -1);
    EXPECT_EQ(harness::ReadFile(wd("deep/er/tex.png")), withCache ? "cached" : "plain");
  }
  EXPECT_EQ(*options.EnsuredDirCache, std::set<RelPath>{rel("deep/er")});
}

TEST_F(RestoreFixture, FileReplacesLinkAndReadOnlyFile) {
  fs::create_directories(wd("a"));
  harness::WriteFile(wd("outside.txt"), "keep");
  fs::create_symlink(wd("outside.txt"), wd("a/l"));
  ASSERT_TRUE(restore(file("a/l", "new")).ok());
  EXPECT_FALSE(fs::is_symlink(wd("a/l")));
  EXPECT_EQ(harness::ReadFile(wd("a/l")), "new");
  EXPECT_EQ(harness::ReadFile(wd("outside.txt")), "keep");

  harness::WriteFile(wd("ro.txt"), "old");
  chmod(wd("ro.txt").c_str(), 0444);
  ASSERT_TRUE(restore(file("ro.txt", "fresh")).ok());
  EXPECT_EQ(harness::ReadFile(wd("ro.txt")), "fresh");
  // The file keeps its permissions, made writable by its owner.
  EXPECT_EQ(fs::status(wd("ro.txt")).permissions(), fs::perms(0644));
}

TEST_F(RestoreFixture, LinkReplacesWhatIsThereWithoutFollowingIt) {
  fs::create_directories(wd("d/empty"));
  harness::WriteFile(wd("d/file"), "x");
  fs::create_symlink("old-target", wd("d/link"));
  for (std::string path : {"d/empty", "d/file", "d/link", "d/new"}) {
    ASSERT_TRUE(restore(link(path, "../target")).ok()) << path;
    EXPECT_TRUE(fs::is_symlink(wd(path))) << path;
    EXPECT_EQ(fs::read_symlink(wd(path)).string(), "../target") << path;
  }
  // Nothing but the links is left in the folder: no temporary names.
  EXPECT_EQ(std::distance(fs::directory_iterator(wd("d")), fs::directory_iterator()), 4);
}

TEST_F(RestoreFixture, LinkInMissingFolderFailsWithTheLinkError) {
  Error err = restore(link("missing/l", "t"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "symlink t " + wd("missing/l") + ": No such file or directory");
  EXPECT_FALSE(fs::exists(wd("missing")));
}

// A folder that deletions left empty gives way to a file or link; one that
// holds anything stops the restore and keeps its content.
TEST_F(RestoreFixture, FolderInTheWayGivesWayOnlyWhenEmpty) {
  fs::create_directories(wd("empty1"));
  fs::create_directories(wd("empty2"));
  harness::WriteFile(wd("full/x"), "x");
  ASSERT_TRUE(restore(file("empty1", "now a file")).ok());
  EXPECT_EQ(harness::ReadFile(wd("empty1")), "now a file");
  ASSERT_TRUE(restore(link("empty2", "t")).ok());
  EXPECT_TRUE(fs::is_symlink(wd("empty2")));
  EXPECT_TRUE(restore(link("full", "t")));
  EXPECT_TRUE(restore(file("full", "f")));
  EXPECT_EQ(harness::ReadFile(wd("full/x")), "x");
}

// A stopped restore's temporary files are removed from a folder by the first
// item a restore writes there, file or link, and never again by that restore:
// by then a temporary file there may be one of its own items being written.
TEST_F(RestoreFixture, LeftoversAreRemovedOncePerFolderAndRestoreBeforeItsFirstItem) {
  const std::string leftover = "x/.a.txt.~tavix-0123456789abcdef.tmp";
  const std::string beingWritten = "x/.big.bin.~tavix-fedcba9876543210.tmp";
  for (bool linkFirst : {false, true}) {
    SCOPED_TRACE(linkFirst ? "a link first" : "a file first");
    RestoreItemOptions options;
    fs::remove_all(wd("x"));
    harness::WriteFile(wd(leftover), "left by a killed restore");
    VersionItem firstItem = linkFirst ? link("x/ln", "a.txt") : file("x/a.txt", "a");
    VersionItem laterItem = linkFirst ? file("x/a.txt", "a") : link("x/ln", "a.txt");
    ASSERT_TRUE(snapshot.RestoreItem(&options, firstItem).ok());
    EXPECT_FALSE(fs::exists(wd(leftover)));
    harness::WriteFile(wd(beingWritten), "half");
    ASSERT_TRUE(snapshot.RestoreItem(&options, laterItem).ok());
    ASSERT_TRUE(snapshot.RestoreItem(&options, file("x/b.txt", "b")).ok());
    EXPECT_TRUE(fs::exists(wd(beingWritten)));
    // The next restore starts afresh: what is there now is a leftover to it.
    RestoreItemOptions next;
    ASSERT_TRUE(snapshot.RestoreItem(&next, file("x/c.txt", "c")).ok());
    EXPECT_FALSE(fs::exists(wd(beingWritten)));
  }
}

TEST_F(RestoreFixture, FolderItemsAndUnknownTypesDoNothing) {
  VersionItem folder{std::string(ItemTypeDir), "", rel("dir"), {}, 0, ""};
  EXPECT_TRUE(restore(folder).ok());
  VersionItem odd{"X", "", rel("odd"), {}, 0, ""};
  EXPECT_TRUE(restore(odd).ok());
  EXPECT_FALSE(fs::exists(wd("dir")));
  EXPECT_FALSE(fs::exists(wd("odd")));
}

TEST_F(RestoreFixture, WithoutOptionsFails) {
  Error err = snapshot.RestoreItem(nullptr, file("a", "a"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "RestoreItem() requires RestoreItemOptions");
}

// A link restored first must not carry later items out of the working
// directory, whatever folder cache the restore keeps.
TEST_F(RestoreFixture, LinkToOutsideNeverCarriesALaterItem) {
  harness::TempDir outside;
  for (bool withCache : {false, true}) {
    if (withCache) {
      options.EnsuredDirCache.emplace();
      // The cache already knows "b" as a made folder, as after an earlier item.
      ASSERT_TRUE(restore(file("b/first", "1")).ok());
      fs::remove_all(wd("b"));
    }
    std::string name = withCache ? "b" : "a";
    ASSERT_TRUE(restore(link(name, outside.path())).ok());
    Error err = restore(file(name + "/x", "escaped"));
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Message(), "cannot restore " + name + "/x: " + wd(name) + " is a symbolic link");
    EXPECT_FALSE(fs::exists(outside / "x"));
    // Links are not written through either.
    EXPECT_TRUE(restore(link(name + "/y", "t")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "y")));
  }
}

TEST_F(RestoreFixture, PathsOutsideTheWorkspaceOrInTheRepositoryAreRefused) {
  struct Case {
    std::string path;
    std::string message;
  };
  harness::TempDir outside;
  for (const Case& c : std::vector<Case>{
           {"../escape", "item path \"../escape\" leads out of the workspace"},
           {"a/../../escape", "item path \"a/../../escape\" leads out of the workspace"},
           {"a/./b", "item path \"a/./b\" is not a clean relative path"},
           {"a//b", "item path \"a//b\" is not a clean relative path"},
           {".tavix/HEAD", "item path \".tavix/HEAD\" lies in the repository folder"},
           {".tavix", "item path \".tavix\" lies in the repository folder"},
       }) {
    VersionItem item = file("placeholder", "bad");
    // Built by hand: NewRelPath would already clean some of these.
    item.Path = rel(c.path);
    ASSERT_EQ(item.Path.String(), c.path);
    Error err = restore(item);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.Message(), c.message);
    VersionItem asLink = link(c.path, "t");
    EXPECT_TRUE(restore(asLink)) << c.path;
  }
  EXPECT_FALSE(fs::exists(fs::path(wd()).parent_path() / "escape"));
  EXPECT_EQ(t.Read("HEAD"), "");
}

TEST_F(RestoreFixture, HashThatLeavesTheObjectStoreIsRefused) {
  harness::WriteFile(wd("secret"), "s");
  VersionItem item = file("copy", "x");
  item.Hash = "../../secret";
  EXPECT_TRUE(restore(item));
  EXPECT_FALSE(fs::exists(wd("copy")));
}

TEST_F(RestoreFixture, FileWhereAFileStandsAsFolderFails) {
  harness::WriteFile(wd("plain"), "p");
  Error err = restore(file("plain/x", "x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot restore plain/x: " + wd("plain") + " is not a folder");
}

TEST_F(RestoreFixture, MissingObjectLeavesTheOldFile) {
  harness::WriteFile(wd("kept"), "old");
  VersionItem item = file("kept", "new");
  item.Hash = std::string(64, 'f');
  EXPECT_TRUE(restore(item));
  EXPECT_EQ(harness::ReadFile(wd("kept")), "old");
}

TEST(RestoreHandover, SendWaitsForTheReceiverAndStopsWhenItStops) {
  RestoreHandover handover;
  std::vector<std::string> received;
  std::thread receiver([&] {
    while (auto item = handover.Receive()) {
      received.push_back(item->Path.String());
      if (received.size() == 2) {
        handover.Stop();
        break;
      }
    }
  });
  VersionItem item;
  item.Path = rel("one");
  EXPECT_TRUE(handover.Send(item));
  item.Path = rel("two");
  EXPECT_TRUE(handover.Send(item));
  item.Path = rel("three");
  EXPECT_FALSE(handover.Send(item));
  handover.Close();
  receiver.join();
  EXPECT_EQ(received, (std::vector<std::string>{"one", "two"}));
}

TEST(AppendRestoreInfoToHead, RecordsEveryItemWithTheOriginHash) {
  TestRepo t;
  ASSERT_TRUE(WriteHeadFile("red-track", t.repo).ok());
  Version origin;
  origin.Hash = std::string(64, 'b');
  RestoreHandover handover;
  Error taskErr;
  std::thread task([&] { taskErr = AppendRestoreInfoToHead(origin, handover, t.repo); });
  std::string expected = "red-track";
  // More than one batch.
  for (int i = 0; i < 200; ++i) {
    VersionItem item;
    item.Path = rel("dir/f" + std::to_string(i));
    item.Revision = i;
    item.Stats = {i * 10, 1000 + i};
    ASSERT_TRUE(handover.Send(item));
    expected += "\n" + origin.Hash + ":dir/f" + std::to_string(i) + ":" + std::to_string(i) + ":" +
                std::to_string(i * 10) + ":" + std::to_string(1000 + i);
  }
  handover.Close();
  task.join();
  ASSERT_TRUE(taskErr.ok()) << taskErr.Message();
  EXPECT_EQ(t.Read("HEAD"), expected);
  Result<HeadFile> head = ReadHeadFile(t.repo);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->RestoredItems.size(), 200u);
}

TEST(AppendRestoreInfoToHead, MissingHeadStopsTheHandover) {
  TestRepo t;
  fs::remove(t.Path("HEAD"));
  Version origin;
  origin.Hash = std::string(64, 'b');
  RestoreHandover handover;
  Error taskErr;
  std::thread task([&] { taskErr = AppendRestoreInfoToHead(origin, handover, t.repo); });
  VersionItem item;
  item.Path = rel("a");
  EXPECT_FALSE(handover.Send(item));
  handover.Close();
  task.join();
  ASSERT_TRUE(taskErr);
  EXPECT_TRUE(taskErr.IsNotExist()) << taskErr.Message();
  EXPECT_FALSE(fs::exists(t.Path("HEAD")));
}

// --- versions -----------------------------------------------------------------

// Records versions of whatever the working directory holds, the way version
// creation leaves them: objects stored, version file, parents, track, HEAD.
class VersionFixture : public RestoreFixture {
 public:
  void put(const std::string& path, const std::string& content) { harness::WriteFile(wd(path), content); }
  void putAt(const std::string& path, const std::string& content, int64_t mtimeMs) {
    put(path, content);
    timespec times[2] = {{0, UTIME_OMIT}, {mtimeMs / 1000, (mtimeMs % 1000) * 1000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, wd(path).c_str(), times, 0), 0);
  }
  void touch(const std::string& path, int64_t mtimeMs) {
    timespec times[2] = {{0, UTIME_OMIT}, {mtimeMs / 1000, (mtimeMs % 1000) * 1000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, wd(path).c_str(), times, 0), 0);
  }
  StatusFlag statusOf(const std::string& path) {
    Result<RepositorySnapshot> snap = t.repo.TakeSnapshotWithHead({});
    EXPECT_TRUE(snap.ok());
    Result<StatusItems> status = snap->Status(StatusFilterDefault, StatusOptions{});
    EXPECT_TRUE(status.ok()) << status.error().Message();
    auto found = status->find(rel(path));
    return found == status->end() ? StatusUntouched : found->second.Status;
  }
  void putLink(const std::string& path, const std::string& target) {
    fs::create_directories(fs::path(wd(path)).parent_path());
    fs::create_symlink(target, wd(path));
  }

  // Every visible file and link of the working directory becomes an item.
  Hash record(const std::string& message, const std::string& track = "main") {
    Version version;
    version.Message = message;
    std::map<AbsPath, int64_t> toHash;
    for (auto it = fs::recursive_directory_iterator(wd()); it != fs::recursive_directory_iterator(); ++it) {
      std::string name = it->path().filename().string();
      if (name[0] == '.') {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() && !it->is_symlink()) continue;
      RelPath path = rel(it->path().lexically_relative(wd()).string());
      struct stat st;
      EXPECT_EQ(lstat(it->path().c_str(), &st), 0);
      int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      if (S_ISLNK(st.st_mode)) {
        std::string target = fs::read_symlink(it->path()).string();
        version.Items[path] = VersionItem{std::string(ItemTypeSymlink), path.String() + " | " + target, path,
                                          {0, mtime}, 1, target};
        continue;
      }
      toHash[builtins::NewAbsPath(it->path().string())] = st.st_size;
      version.Items[path] = VersionItem{std::string(ItemTypeFile), "", path, {int64_t(st.st_size), mtime}, 1, ""};
    }
    Result<fingerprint::FileHashes> hashes = fingerprint::HashRegularFiles(toHash);
    EXPECT_TRUE(hashes.ok());
    for (auto& [path, item] : version.Items) {
      if (item.Type != ItemTypeFile) continue;
      AbsPath abs = t.repo.Workdir.Join(path.String());
      item.Hash = hashes->at(abs) + path.Ext().String();
      fs::path object = fs::path(t.repo.Odb.String()) / item.Hash.substr(0, 2) / item.Hash.substr(2, 2) / item.Hash;
      fs::create_directories(object.parent_path());
      fs::copy_file(abs.String(), object, fs::copy_options::overwrite_existing);
    }
    version.Hash = std::string(63, 'a' + char(versions.size())) + std::to_string(versions.size() % 10);
    version.Date = TimeMs(std::chrono::milliseconds(1700000000000 + int64_t(versions.size())));
    RevisionMap latest;
    EXPECT_TRUE(WriteVersionAndVersionRevsList(version, latest, t.repo).ok());
    std::vector<Hash> parents;
    if (!versions.empty()) parents.push_back(versions.back());
    EXPECT_TRUE(WriteAppendParentsList(version.Hash, parents, t.repo).ok());
    EXPECT_TRUE(WriteRef(Reference{track, version.Hash}, t.repo).ok());
    EXPECT_TRUE(WriteHeadFile(track, t.repo).ok());
    versions.push_back(version.Hash);
    return version.Hash;
  }

  Result<RestoredVersion> restoreVersion(const std::string& target, const std::string& mode, bool dryRun = false,
                                         bool stack = false) {
    RestoreVersionOptions options;
    options.Mode = mode;
    options.DryRun = dryRun;
    options.Stack = stack;
    return t.repo.RestoreVersion(target, options);
  }

  // Every visible file and link with its content ("-> target" for links).
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(wd()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string()[0] == '.') {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      std::string path = it->path().lexically_relative(wd()).string();
      if (it->is_symlink()) {
        files[path] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        files[path] = harness::ReadFile(it->path().string());
      }
    }
    return files;
  }

  std::string headLogLast() const {
    std::string log = t.Read("logs/HEAD");
    size_t start = log.rfind('\n', log.size() - 2);
    return log.substr(start == std::string::npos ? 0 : start + 1);
  }

  static std::map<std::string, RestoreOperation> ops(const RestoredVersion& restored) {
    std::map<std::string, RestoreOperation> byPath;
    for (const auto& [path, result] : restored.Ops) byPath[path.String()] = result.Op;
    return byPath;
  }

  // v1 = {a.txt, b/c.txt, l -> a.txt}; v2 (HEAD, track main) changes a.txt,
  // deletes b/c.txt and adds d.txt.
  void twoVersions() {
    put("a.txt", "first a");
    put("b/c.txt", "first c");
    putLink("l", "a.txt");
    v1 = record("one");
    put("a.txt", "second a, longer");
    fs::remove(wd("b/c.txt"));
    put("d.txt", "new in two");
    v2 = record("two");
  }

  std::vector<Hash> versions;
  Hash v1, v2;
  const std::map<std::string, std::string> firstTree = {
      {"a.txt", "first a"}, {"b/c.txt", "first c"}, {"l", "-> a.txt"}};
  const std::map<std::string, std::string> secondTree = {
      {"a.txt", "second a, longer"}, {"d.txt", "new in two"}, {"l", "-> a.txt"}};
};

constexpr RestoreOperation R = RestoreOperation_Restored;
constexpr RestoreOperation D = RestoreOperation_Deleted;

class EveryMode : public VersionFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryMode, CleanTreeMovesToTheVersion) {
  const std::string mode = GetParam();
  twoVersions();
  Result<RestoredVersion> restored = restoreVersion(v1, mode);
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(restored->Hash, v1);
  EXPECT_EQ(ops(*restored), (std::map<std::string, RestoreOperation>{{"a.txt", R}, {"b/c.txt", R}, {"d.txt", D}}));
  EXPECT_EQ(tree(), firstTree);
  // Given as a hash, the version detaches HEAD; the log names the old head as
  // old and the target as new.
  EXPECT_EQ(t.Read("HEAD"), v1);
  EXPECT_NE(headLogLast().find(v2 + "\t" + v1 + "\t(restore) one"), std::string::npos) << headLogLast();

  // Back by track name: HEAD follows the track again.
  restored = restoreVersion("main", mode);
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(tree(), secondTree);
  EXPECT_EQ(t.Read("HEAD"), "main");
  EXPECT_NE(headLogLast().find(v1 + "\t" + v2 + "\t(restore) two"), std::string::npos) << headLogLast();
}

INSTANTIATE_TEST_SUITE_P(Restore, EveryMode, ::testing::Values("safe", "keep-new", "hard"));

// Local changes on top of HEAD (v2), then a restore of v1.
struct LocalChangeCase {
  std::string name;
  std::function<void(VersionFixture&)> change;
  std::string mode;
  std::string error;  // empty: the restore succeeds
  std::map<std::string, std::string> after;  // the tree afterwards
  std::map<std::string, RestoreOperation> ops;
};

void PrintTo(const LocalChangeCase& c, std::ostream* out) { *out << c.name; }

class LocalChanges : public VersionFixture, public ::testing::WithParamInterface<LocalChangeCase> {};

const char* const kLocalChanges = "Cannot restore, local changes exist. Run 'tavix status' to see the list of changes.";

std::map<std::string, std::string> with(std::map<std::string, std::string> tree,
                                        const std::map<std::string, std::string>& changes) {
  for (const auto& [path, content] : changes) {
    if (content.empty()) {
      tree.erase(path);
    } else {
      tree[path] = content;
    }
  }
  return tree;
}

TEST_P(LocalChanges, AreRefusedKeptOrOverwrittenByMode) {
  const LocalChangeCase& c = GetParam();
  twoVersions();
  c.change(*this);
  std::map<std::string, std::string> before = tree();
  std::string logBefore = t.Read("logs/HEAD");
  Result<RestoredVersion> restored = restoreVersion(v1, c.mode);
  if (!c.error.empty()) {
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().Message(), c.error);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(t.Read("HEAD"), "main");
    EXPECT_EQ(t.Read("logs/HEAD"), logBefore);
    return;
  }
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(tree(), c.after);
  EXPECT_EQ(ops(*restored), c.ops);
  EXPECT_EQ(t.Read("HEAD"), v1);
}

const std::map<std::string, RestoreOperation> kCleanOps = {{"a.txt", R}, {"b/c.txt", R}, {"d.txt", D}};

std::map<std::string, RestoreOperation> opsWith(std::map<std::string, RestoreOperation> ops,
                                                const std::map<std::string, RestoreOperation>& changes) {
  for (const auto& [path, op] : changes) {
    if (op == RestoreOperation_None) {
      ops.erase(path);
    } else {
      ops[path] = op;
    }
  }
  return ops;
}

const std::map<std::string, std::string> kFirstContents = {{"a.txt", "first a"}, {"b/c.txt", "first c"}, {"l", "-> a.txt"}};

auto modifyA = [](VersionFixture& f) { f.put("a.txt", "changed locally"); };
auto addNew = [](VersionFixture& f) { f.put("new.txt", "mine"); };
auto deleteA = [](VersionFixture& f) { fs::remove(f.wd("a.txt")); };
auto retargetLink = [](VersionFixture& f) {
  fs::remove(f.wd("l"));
  f.putLink("l", "d.txt");
};
auto addWhatTargetHolds = [](VersionFixture& f) { f.put("b/c.txt", "mine, not the version's"); };
auto addEqualToTarget = [](VersionFixture& f) { f.put("b/c.txt", "first c"); };

INSTANTIATE_TEST_SUITE_P(
    Restore, LocalChanges,
    ::testing::Values(
        LocalChangeCase{"SafeModified", modifyA, "safe", kLocalChanges, {}, {}},
        LocalChangeCase{"KeepNewModified", modifyA, "keep-new", kLocalChanges, {}, {}},
        LocalChangeCase{"HardModified", modifyA, "hard", "", kFirstContents, kCleanOps},
        LocalChangeCase{"SafeNew", addNew, "safe", kLocalChanges, {}, {}},
        LocalChangeCase{"KeepNewNew", addNew, "keep-new", "", with(kFirstContents, {{"new.txt", "mine"}}), kCleanOps},
        LocalChangeCase{"HardNew", addNew, "hard", "", kFirstContents, opsWith(kCleanOps, {{"new.txt", D}})},
        LocalChangeCase{"SafeDeleted", deleteA, "safe", kLocalChanges, {}, {}},
        LocalChangeCase{"KeepNewDeleted", deleteA, "keep-new", kLocalChanges, {}, {}},
        LocalChangeCase{"HardDeleted", deleteA, "hard", "", kFirstContents, kCleanOps},
        LocalChangeCase{"SafeLinkTarget", retargetLink, "safe", kLocalChanges, {}, {}},
        LocalChangeCase{"HardLinkTarget", retargetLink, "hard", "", kFirstContents, opsWith(kCleanOps, {{"l", R}})},
        LocalChangeCase{"KeepNewNewFileTheTargetHolds", addWhatTargetHolds, "keep-new",
                        "Cannot restore, the target version would overwrite new files: b/c.txt", {}, {}},
        LocalChangeCase{"HardNewFileTheTargetHolds", addWhatTargetHolds, "hard", "", kFirstContents, kCleanOps},
        LocalChangeCase{"KeepNewNewFileEqualToTheTarget", addEqualToTarget, "keep-new", "", kFirstContents,
                        opsWith(kCleanOps, {{"b/c.txt", RestoreOperation_None}})}),
    [](const ::testing::TestParamInfo<LocalChangeCase>& info) { return info.param.name; });

TEST_F(VersionFixture, DryRunChangesNothingButReportsAndLogs) {
  twoVersions();
  put("a.txt", "changed locally");
  put("new.txt", "mine");
  std::map<std::string, std::string> before = tree();
  Result<RestoredVersion> restored = restoreVersion(v1, "hard", true);
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(ops(*restored), opsWith(kCleanOps, {{"new.txt", D}}));
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(t.Read("HEAD"), "main");
  EXPECT_NE(headLogLast().find(v2 + "\t" + v1 + "\t(restore) one"), std::string::npos) << headLogLast();
}

TEST_F(VersionFixture, StackKeepsHeadAndRecordsTheRestoredItems) {
  twoVersions();
  Result<RestoredVersion> restored = restoreVersion(v1, "safe", false, true);
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(ops(*restored), kCleanOps);
  EXPECT_EQ(tree(), kFirstContents);
  Result<HeadFile> head = ReadHeadFile(t.repo);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Target, "main");
  ASSERT_EQ(head->RestoredItems.size(), 2u);
  const RestoredVersionItem& a = head->RestoredItems.at(rel("a.txt"));
  EXPECT_EQ(a.Origin, v1);
  EXPECT_EQ(a.Size, 7);

  // The status against HEAD now reports both as restored.
  Result<RepositorySnapshot> snap = t.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snap.ok());
  Result<StatusItems> status = snap->Status(StatusFilterDefault, {});
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_NE(status->at(rel("a.txt")).Status & StatusWdRestored, 0);
  EXPECT_EQ(status->at(rel("a.txt")).StatusDelta.RestoreInfo.Origin, v1);
  EXPECT_NE(status->at(rel("b/c.txt")).Status & StatusWdRestored, 0);

  // A plain restore replaces HEAD and drops the records. (The deletion of
  // d.txt is a local change against HEAD, hence "hard".)
  restored = restoreVersion("main", "hard");
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(tree(), secondTree);
  EXPECT_EQ(t.Read("HEAD"), "main");
}

TEST_F(VersionFixture, StackOntoHeadsOwnVersionAppendsNoRecord) {
  twoVersions();
  put("a.txt", "changed locally");
  Result<RestoredVersion> restored = restoreVersion("main", "hard", false, true);
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(ops(*restored), (std::map<std::string, RestoreOperation>{{"a.txt", R}}));
  EXPECT_EQ(tree(), secondTree);
  EXPECT_EQ(t.Read("HEAD"), "main");
}

TEST_F(VersionFixture, InvalidModeChangesNothing) {
  twoVersions();
  std::string logBefore = t.Read("logs/HEAD");
  for (std::string mode : {"", "soft", "HARD"}) {
    Result<RestoredVersion> restored = restoreVersion(v1, mode);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().Message(), "invalid restore mode '" + mode + "', must be 'hard' or 'keep-new'");
  }
  EXPECT_EQ(tree(), secondTree);
  EXPECT_EQ(t.Read("HEAD"), "main");
  EXPECT_EQ(t.Read("logs/HEAD"), logBefore);
}

// The plan decides everything and changes nothing; applying it does what a
// whole restore does. An unknown mode is refused before any work, even for a
// target that names nothing.
TEST_F(VersionFixture, PlanChangesNothingAndApplyingItRestores) {
  twoVersions();
  put("new.txt", "mine");
  std::map<std::string, std::string> before = tree();
  std::string logBefore = t.Read("logs/HEAD");
  RestoreVersionOptions options;
  options.Mode = "hard";
  {
    Result<RestoreVersionPlan> plan = t.repo.PlanRestoreVersion(v1, options);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_EQ(plan->Target, v1);
    EXPECT_EQ(plan->Deletions.size(), 2u);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(t.Read("logs/HEAD"), logBefore);

    Result<RestoredVersion> applied = t.repo.ApplyRestoreVersion(*plan, options);
    ASSERT_TRUE(applied.ok()) << applied.error().Message();
    EXPECT_EQ(ops(*applied), opsWith(kCleanOps, {{"new.txt", D}}));
    EXPECT_EQ(tree(), kFirstContents);
  }

  options.Mode = "soft";
  Result<RestoreVersionPlan> refused = t.repo.PlanRestoreVersion("no-such-target", options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "invalid restore mode 'soft', must be 'hard' or 'keep-new'");
}

TEST_F(VersionFixture, HeadItselfRestoresNothingAndDetaches) {
  twoVersions();
  for (const std::string& target : std::vector<std::string>{"HEAD", "main*0", v2}) {
    ASSERT_TRUE(WriteHeadFile("main", t.repo).ok());
    Result<RestoredVersion> restored = restoreVersion(target, "safe");
    ASSERT_TRUE(restored.ok()) << target << ": " << restored.error().Message();
    EXPECT_TRUE(restored->Ops.empty()) << target;
    EXPECT_EQ(t.Read("HEAD"), v2) << target;
  }
  EXPECT_EQ(tree(), secondTree);
}

TEST_F(VersionFixture, TargetsThatNameNothingFail) {
  Result<RestoredVersion> restored = restoreVersion("HEAD", "safe");
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().Message(), "no versions found for target HEAD");
  twoVersions();
  restored = restoreVersion("nosuch", "safe");
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().Message(), "target nosuch not found");
}

// A version that holds a link to a folder outside and an item below that link.
TEST_F(VersionFixture, LinkToOutsideFollowedByAnItemBelowItCannotWriteOutside) {
  harness::TempDir outside;
  put("keep.txt", "k");
  record("one");
  Version crafted;
  crafted.Hash = std::string(64, 'e');
  crafted.Message = "crafted";
  VersionItem through = file("a/x", "escaped");
  crafted.Items[rel("a")] = link("a", outside.path());
  crafted.Items[through.Path] = through;
  RevisionMap latest;
  ASSERT_TRUE(WriteVersionAndVersionRevsList(crafted, latest, t.repo).ok());
  ASSERT_TRUE(WriteAppendParentsList(crafted.Hash, {versions.back()}, t.repo).ok());

  // Refused before anything changed, keep.txt (not in the version) included.
  Result<RestoredVersion> restored = restoreVersion(crafted.Hash, "hard");
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().Message(), "cannot restore a/x: the version holds a symbolic link at a");
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
  EXPECT_EQ(t.Read("HEAD"), "main");

  Result<RepositorySnapshot> snap = t.repo.TakeSnapshotWithTargets({crafted.Hash}, {});
  ASSERT_TRUE(snap.ok());
  RestoreItemOptions itemOptions;
  Result<VersionItems> items = snap->RestoreItemAndAppendToHead(snap->Versions.at(crafted.Hash), {"."}, &itemOptions);
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().Message(), "cannot restore a/x: the version holds a symbolic link at a");

  EXPECT_FALSE(fs::exists(outside / "x"));
}

TEST_F(VersionFixture, VersionFileWithEscapingPathIsRefused) {
  put("keep.txt", "k");
  record("one");
  std::string hash(64, 'f');
  t.Write("versions/" + hash,
          "{\"hash\":\"" + hash + "\",\"message\":\"m\",\"date\":1,\"items\":[{\"type\":\"F\",\"path\":\"../../x\","
          "\"hash\":\"" + std::string(64, '1') + "\",\"stats\":{\"size\":1,\"mtime\":1},\"Revision\":1}]}");
  ASSERT_TRUE(WriteAppendParentsList(hash, {versions.back()}, t.repo).ok());
  Result<RestoredVersion> restored = restoreVersion(hash, "hard");
  ASSERT_FALSE(restored.ok());
  EXPECT_NE(restored.error().Message().find("leads out of the workspace"), std::string::npos)
      << restored.error().Message();
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
}

// A folder that holds only links has no file to make it: the restore makes
// it all the same, with one worker or many, also where nothing is there yet.
TEST_F(VersionFixture, FoldersOfOnlyLinksAreMadeByTheVersionRestore) {
  for (size_t workers : {size_t(1), size_t(8)}) {
    SCOPED_TRACE(workers);
    ASSERT_TRUE(WriteHeadFile("main", t.repo).ok());
    fs::remove_all(wd("links"));
    put("a.txt", "a");
    putLink("links/one", "../a.txt");
    putLink("links/deep/two", "../../a.txt");
    Hash withLinks = record("links");
    fs::remove_all(wd("links"));
    record("no links");
    RestoreVersionOptions options;
    options.Mode = "safe";
    options.Workers = workers;
    Result<RestoredVersion> restored = t.repo.RestoreVersion(withLinks, options);
    ASSERT_TRUE(restored.ok()) << restored.error().Message();
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                          {"a.txt", "a"}, {"links/one", "-> ../a.txt"}, {"links/deep/two", "-> ../../a.txt"}}));
    EXPECT_EQ(t.Read("HEAD"), withLinks);
  }
}

// A FIFO (or other special file) in place of a tracked file is a change of
// kind: safe restores refuse it, a hard restore brings the file back.
TEST_F(VersionFixture, ASpecialFileInPlaceOfATrackedOneIsChangedAndReplaced) {
  put("a.txt", "a");
  put("b.txt", "");
  Hash one = record("one");
  for (const char* path : {"a.txt", "b.txt"}) {
    SCOPED_TRACE(path);
    fs::remove(wd(path));
    ASSERT_EQ(mkfifo(wd(path).c_str(), 0644), 0);
    EXPECT_EQ(statusOf(path), StatusWdModified_Type);
    Result<RestoredVersion> refused = restoreVersion(one, "safe");
    ASSERT_FALSE(refused.ok());
    Result<RestoredVersion> restored = restoreVersion(one, "hard");
    ASSERT_TRUE(restored.ok()) << restored.error().Message();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(wd(path))));
    EXPECT_EQ(statusOf(path), StatusUntouched);
    ASSERT_TRUE(WriteHeadFile("main", t.repo).ok());
  }
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"a.txt", "a"}, {"b.txt", ""}}));
  // One the versions never held stays ignored, and is left alone.
  ASSERT_EQ(mkfifo(wd("pipe").c_str(), 0644), 0);
  EXPECT_EQ(statusOf("pipe") & ~StatusWdIgnored, StatusUntouched);
  EXPECT_TRUE(restoreVersion(one, "hard").ok());
  EXPECT_TRUE(fs::exists(fs::symlink_status(wd("pipe"))));
}

// The status of a path after a restore wrote it, with a status cache that
// held an entry for the path from before.
struct CachedStatusCase {
  std::string name;
  std::string first, second;  // contents of e.txt in the two versions
};

void PrintTo(const CachedStatusCase& c, std::ostream* out) { *out << c.name; }

class CachedStatus : public VersionFixture, public ::testing::WithParamInterface<CachedStatusCase> {};

TEST_P(CachedStatus, ARestoredFileIsUntouchedWhateverTheCacheHeld) {
  const CachedStatusCase& c = GetParam();
  constexpr int64_t kFirstTime = 1700000000000, kSecondTime = 1700000005000, kTouched = 1700000009000;
  putAt("e.txt", c.first, kFirstTime);
  Hash first = record("first");
  putAt("e.txt", c.second, kSecondTime);
  Hash second = record("second");
  if (c.second.empty()) {
    // An empty file is never hashed; the cache entry comes from the first
    // content, touched, and the restore back to the empty file.
    ASSERT_TRUE(restoreVersion(first, "hard").ok());
    touch("e.txt", kTouched);
    EXPECT_EQ(statusOf("e.txt"), StatusUntouched);
    ASSERT_TRUE(restoreVersion(second, "safe").ok());
    EXPECT_EQ(harness::ReadFile(wd("e.txt")), "");
    EXPECT_EQ(statusOf("e.txt"), StatusUntouched);
    return;
  }
  // The working file gets the first version's time: the status hashes it
  // and caches its hash under that time, which the restore of the first
  // version gives the file again.
  touch("e.txt", kFirstTime);
  EXPECT_EQ(statusOf("e.txt"), StatusUntouched);
  Result<RestoredVersion> restored = restoreVersion(first, "safe");
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(harness::ReadFile(wd("e.txt")), c.first);
  EXPECT_EQ(statusOf("e.txt"), StatusUntouched);
  // And back: later safe restores are not blocked.
  restored = restoreVersion(second, "safe");
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(statusOf("e.txt"), StatusUntouched);
}

INSTANTIATE_TEST_SUITE_P(Restore, CachedStatus,
                         ::testing::Values(CachedStatusCase{"SameSizeOtherContent", "abc", "xyz"},
                                           CachedStatusCase{"EmptyAfterContent", "abc", ""}),
                         [](const ::testing::TestParamInfo<CachedStatusCase>& info) { return info.param.name; });

TEST_F(VersionFixture, RestoreItemsRecordsThemUnlessFromHeadsVersion) {
  twoVersions();
  Result<RepositorySnapshot> snap = t.repo.TakeSnapshotWithTargets({v1}, {});
  ASSERT_TRUE(snap.ok());
  RestoreItemOptions itemOptions;
  Result<VersionItems> restored = snap->RestoreItemAndAppendToHead(snap->Versions.at(v1), {"c.txt", "l"}, &itemOptions);
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(restored->size(), 2u);
  EXPECT_EQ(tree(), with(secondTree, {{"b/c.txt", "first c"}}));
  Result<HeadFile> head = ReadHeadFile(t.repo);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->RestoredItems.size(), 2u);
  EXPECT_EQ(head->RestoredItems.at(rel("b/c.txt")).Origin, v1);

  // From HEAD's own version: restored, not recorded.
  put("a.txt", "changed");
  snap = t.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snap.ok());
  restored = snap->RestoreItemAndAppendToHead(snap->Versions.at(v2), {"a.txt"}, &itemOptions);
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(harness::ReadFile(wd("a.txt")), "second a, longer");
  head = ReadHeadFile(t.repo);
  EXPECT_EQ(head->RestoredItems.size(), 2u);

  // No pathspec, no item; a pathspec outside the workspace fails.
  restored = snap->RestoreItemAndAppendToHead(snap->Versions.at(v2), {}, &itemOptions);
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(restored->empty());
  restored = snap->RestoreItemAndAppendToHead(snap->Versions.at(v2), {"/elsewhere/a.txt"}, &itemOptions);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().Message(), "Pathspec /elsewhere/a.txt is not within the repository");
  EXPECT_EQ(snap->RestoreItemAndAppendToHead(snap->Versions.at(v2), {"a.txt"}, nullptr).error().Message(),
            "RestoreItemAndUpdateHead() requires RestoreItemOptions");

  // Restored items are no local change: a safe restore of HEAD's track goes
  // ahead and removes b/c.txt, which HEAD's version lacks.
  Result<RestoredVersion> back = restoreVersion("main", "safe");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(tree(), secondTree);
  EXPECT_EQ(t.Read("HEAD"), "main");
}

TEST_F(VersionFixture, RestoreItemsRefusesAPathHeadCannotRecordBeforeWriting) {
  twoVersions();
  // Only a version from elsewhere can hold such a path: the lists here cannot.
  Version crafted;
  crafted.Hash = std::string(64, 'e');
  VersionItem colon = file("a:b.txt", "colon");
  crafted.Items[colon.Path] = colon;
  ASSERT_TRUE(WriteJsonVersionAndVersionRevsList(nullptr, t.repo, VersionToJsonVersion(crafted)).ok());
  ASSERT_TRUE(WriteAppendParentsList(crafted.Hash, {v2}, t.repo).ok());
  Result<RepositorySnapshot> snap = t.repo.TakeSnapshotWithTargets({crafted.Hash}, {});
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  RestoreItemOptions itemOptions;
  Result<VersionItems> restored = snap->RestoreItemAndAppendToHead(snap->Versions.at(crafted.Hash), {"."}, &itemOptions);
  ASSERT_FALSE(restored.ok());
  EXPECT_FALSE(fs::exists(wd("a:b.txt")));
  EXPECT_EQ(t.Read("HEAD"), "main");
}

TEST_F(VersionFixture, HeadThatCannotBeWrittenStopsTheItemRestore) {
  twoVersions();
  Result<RepositorySnapshot> snap = t.repo.TakeSnapshotWithTargets({v1}, {});
  ASSERT_TRUE(snap.ok());
  fs::remove(t.Path("HEAD"));
  RestoreItemOptions itemOptions;
  Result<VersionItems> restored = snap->RestoreItemAndAppendToHead(snap->Versions.at(v1), {"."}, &itemOptions);
  ASSERT_FALSE(restored.ok());
  EXPECT_TRUE(restored.error().IsNotExist()) << restored.error().Message();
  // The task refused before taking the first item: at most that one was written.
  EXPECT_NE(tree(), kFirstContents);
}

// A version of many files in nested folders (and two links), restored by
// stacking onto an empty HEAD version, with one and with many workers.
class ManyItems : public VersionFixture {
 public:
  static std::string pathOf(int i) {
    return "f" + std::to_string(i % 12) + "/g" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".txt";
  }
  static std::string contentOf(int i) { return "content of " + std::to_string(i) + std::string(size_t(i % 7), '+'); }

  void SetUp() override {
    for (int i = 0; i < kFiles; ++i) put(pathOf(i), contentOf(i));
    putLink("f1/to-file1", "g1/file1.txt");
    putLink("top-link", "f0");
    full = record("full");
    clear();
    empty = record("empty");
  }

  void clear() {
    for (const auto& entry : fs::directory_iterator(wd())) {
      if (entry.path().filename().string()[0] != '.') fs::remove_all(entry.path());
    }
  }

  // The object of the file item at path, as the version recorded it.
  fs::path objectOf(const std::string& path) {
    Result<RepositorySnapshot> snap = t.repo.TakeSnapshotWithTargets({full}, {});
    EXPECT_TRUE(snap.ok());
    const std::string& hash = snap->Versions.at(full).Items.at(rel(path)).Hash;
    return fs::path(t.repo.Odb.String()) / hash.substr(0, 2) / hash.substr(2, 2) / hash;
  }

  // From the empty version, with HEAD on its track: the restore of the full
  // version with stacking, on `workers` workers.
  Result<RestoredVersion> restoreFull(size_t workers) {
    clear();
    EXPECT_TRUE(WriteHeadFile("main", t.repo).ok());
    RestoreVersionOptions options;
    options.Mode = "hard";
    options.Stack = true;
    options.Workers = workers;
    return t.repo.RestoreVersion(full, options);
  }

  // Every visible item with its content and, for files, its time.
  std::map<std::string, std::string> treeWithTimes() const {
    std::map<std::string, std::string> described = tree();
    for (auto& [path, content] : described) {
      if (!content.starts_with("-> ")) content += " @" + std::to_string(mtimeMillis(wd(path)));
    }
    return described;
  }

  // Names left under a temporary name anywhere in the working directory.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(wd()); it != fs::recursive_directory_iterator(); ++it) {
      std::string name = it->path().filename().string();
      if (name == ".tavix") {
        it.disable_recursion_pending();
        continue;
      }
      if (name.ends_with(".tmp")) found.push_back(it->path().string());
    }
    return found;
  }

  static constexpr int kFiles = 300;
  Hash full, empty;
};

TEST_F(ManyItems, OneOrManyWorkersGiveTheSameFilesTimesAndHead) {
  std::map<std::string, std::string> expected;
  std::string expectedHead;
  for (size_t workers : {size_t(1), size_t(8), size_t(0)}) {
    Result<RestoredVersion> restored = restoreFull(workers);
    ASSERT_TRUE(restored.ok()) << workers << ": " << restored.error().Message();
    EXPECT_EQ(restored->Ops.size(), size_t(kFiles + 2));
    std::map<std::string, std::string> now = treeWithTimes();
    std::string head = t.Read("HEAD");
    if (workers == 1) {
      expected = now;
      expectedHead = head;
      EXPECT_EQ(now.at("f1/to-file1"), "-> g1/file1.txt");
      EXPECT_EQ(now.at("f5/g2/file5.txt").substr(0, contentOf(5).size()), contentOf(5));
      EXPECT_TRUE(head.starts_with("main\n")) << head.substr(0, 100);
      continue;
    }
    EXPECT_EQ(now, expected) << workers << " workers";
    EXPECT_EQ(head, expectedHead) << workers << " workers";
    EXPECT_EQ(temporaries(), std::vector<std::string>());
  }
}

TEST_F(ManyItems, FailedItemStopsTheWorkersAndItsErrorIsReported) {
  // Two items whose objects are gone; the error named is that of the first in
  // path order, whichever worker met its item first.
  std::vector<std::string> broken = {pathOf(40), pathOf(200)};
  std::string firstBroken = std::min(broken[0], broken[1]);
  for (const std::string& path : broken) fs::remove(objectOf(path));
  for (size_t workers : {size_t(1), size_t(8)}) {
    Result<RestoredVersion> restored = restoreFull(workers);
    ASSERT_FALSE(restored.ok()) << workers;
    EXPECT_NE(restored.error().Message().find("cannot restore " + firstBroken + ":"), std::string::npos)
        << workers << ": " << restored.error().Message();
    // Nothing half-made: no temporary file, every file there whole, and every
    // item HEAD records as restored is in place.
    EXPECT_EQ(temporaries(), std::vector<std::string>()) << workers;
    std::map<std::string, std::string> now = tree();
    for (int i = 0; i < kFiles; ++i) {
      auto found = now.find(pathOf(i));
      if (found != now.end()) {
        EXPECT_EQ(found->second, contentOf(i)) << pathOf(i);
      }
    }
    for (const std::string& path : broken) EXPECT_EQ(now.count(path), 0u) << path;
    Result<HeadFile> head = ReadHeadFile(t.repo);
    ASSERT_TRUE(head.ok());
    for (const auto& [path, record] : head->RestoredItems) EXPECT_EQ(now.count(path.String()), 1u) << path.String();
    EXPECT_LT(now.size(), size_t(kFiles + 2));
  }
}

// A folder whose items are split in path order by those of its sub-folders,
// with a link among them: its runs go to different workers, and the link is
// written while files after it in the folder are. Restored again and again
// into a working directory without the folder, on several workers.
class SplitFolder : public VersionFixture {
 public:
  void SetUp() override {
    put("one.txt", "one");
    v1 = record("one");
    for (int i = 0; i < 60; ++i) put(fmt(i, "X/a", ".txt"), "small " + std::to_string(i));
    put("X/d/inner.txt", "first sub-folder");
    putLink("X/ln", "a00.txt");
    put("X/m/inner.txt", "second sub-folder");
    for (int i = 0; i < 6; ++i) put(fmt(i, "X/n", ".bin"), std::string(size_t(1) << 20, char('a' + i)));
    v2 = record("two");
    second = tree();
  }
  static std::string fmt(int i, const std::string& prefix, const std::string& suffix) {
    return prefix + (i < 10 ? "0" : "") + std::to_string(i) + suffix;
  }
  Result<RestoredVersion> restoreOn(const Hash& target, size_t workers) {
    RestoreVersionOptions options;
    options.Mode = "hard";
    options.Workers = workers;
    return t.repo.RestoreVersion(target, options);
  }
  std::map<std::string, std::string> second;
};

TEST_F(SplitFolder, RestoresWholeOnAnyNumberOfWorkers) {
  for (size_t workers : {size_t(2), size_t(3), size_t(4), size_t(8)}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::to_string(workers) + " workers, round " + std::to_string(round));
      Result<RestoredVersion> back = restoreOn(v1, workers);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      fs::remove_all(wd("X"));
      Result<RestoredVersion> restored = restoreOn(v2, workers);
      ASSERT_TRUE(restored.ok()) << restored.error().Message();
      EXPECT_EQ(tree(), second);
      EXPECT_EQ(t.Read("HEAD"), v2);
      EXPECT_EQ(std::distance(fs::directory_iterator(wd("X")), fs::directory_iterator()), 69)
          << "only the items, no temporary file";
    }
  }
}

// v1 = {gone.txt, k/1.txt .. k/9.txt}; v2 (HEAD) changes every k/ file,
// deletes gone.txt and adds new.txt. A restore of v1 stops at k/5.txt, whose
// object is missing, after it deleted new.txt and wrote gone.txt and k/1.txt
// to k/4.txt; the object is then back. What the stopped restore wrote is its
// own work, not a local change: a safe restore finishes it or undoes it.
struct UnfinishedCase {
  std::string name;
  std::function<void(VersionFixture&)> change;  // after the stop
  bool toTheOldVersion = false;                 // restore v2 (undo) instead of v1
  std::string mode;
  bool refused = false;
  std::map<std::string, std::string> kept;  // besides the version's items
};

void PrintTo(const UnfinishedCase& c, std::ostream* out) { *out << c.name; }

class UnfinishedRestore : public VersionFixture, public ::testing::WithParamInterface<UnfinishedCase> {
 public:
  static std::string k(int i) { return "k/" + std::to_string(i) + ".txt"; }
  void SetUp() override {
    put("gone.txt", "gone in two");
    for (int i = 1; i <= 9; ++i) put(k(i), "one " + std::to_string(i));
    v1 = record("one");
    first = tree();
    fs::remove(wd("gone.txt"));
    for (int i = 1; i <= 9; ++i) put(k(i), "two " + std::to_string(i) + ", longer");
    put("new.txt", "new in two");
    v2 = record("two");
    second = tree();
  }
  fs::path objectOf(const Hash& version, const std::string& path) {
    Result<RepositorySnapshot> snap = t.repo.TakeSnapshotWithTargets({version}, {});
    EXPECT_TRUE(snap.ok());
    const std::string& hash = snap->Versions.at(version).Items.at(rel(path)).Hash;
    return fs::path(t.repo.Odb.String()) / hash.substr(0, 2) / hash.substr(2, 2) / hash;
  }
  std::map<std::string, std::string> first, second;
};

TEST_P(UnfinishedRestore, IsFinishedOrUndoneBySafeRestores) {
  const UnfinishedCase& c = GetParam();
  fs::path object = objectOf(v1, k(5));
  fs::path aside = object.string() + ".aside";
  fs::rename(object, aside);
  RestoreVersionOptions stopping;
  stopping.Mode = "hard";
  stopping.Workers = 1;
  Result<RestoredVersion> stopped = t.repo.RestoreVersion(v1, stopping);
  ASSERT_FALSE(stopped.ok());
  fs::rename(aside, object);
  std::map<std::string, std::string> partial = tree();
  ASSERT_EQ(partial.count("new.txt"), 0u);
  ASSERT_EQ(partial.at(k(4)), "one 4");
  ASSERT_EQ(partial.at(k(5)), "two 5, longer");
  ASSERT_EQ(t.Read("HEAD"), "main");
  ASSERT_TRUE(fs::exists(t.Path("restore.pending")));

  c.change(*this);
  std::map<std::string, std::string> before = tree();
  Result<RestoredVersion> next = restoreVersion(c.toTheOldVersion ? v2 : v1, c.mode);
  if (c.refused) {
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().Message(), kLocalChanges);
    EXPECT_EQ(tree(), before);
    return;
  }
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(tree(), with(c.toTheOldVersion ? second : first, c.kept));
  EXPECT_EQ(t.Read("HEAD"), c.toTheOldVersion ? v2 : v1);
  EXPECT_FALSE(fs::exists(t.Path("restore.pending")));
}

auto nothing = [](VersionFixture&) {};
auto editRestored = [](VersionFixture& f) { f.put("k/2.txt", "one 2 and my edit"); };
auto editUntouched = [](VersionFixture& f) { f.put("k/7.txt", "two 7, and mine"); };
auto addMine = [](VersionFixture& f) { f.put("mine.txt", "mine"); };
auto deleteUntouched = [](VersionFixture& f) { fs::remove(f.wd("k/8.txt")); };

INSTANTIATE_TEST_SUITE_P(
    Restore, UnfinishedRestore,
    ::testing::Values(UnfinishedCase{"SafeFinishes", nothing, false, "safe"},
                      UnfinishedCase{"KeepNewFinishes", nothing, false, "keep-new"},
                      UnfinishedCase{"SafeUndoes", nothing, true, "safe"},
                      UnfinishedCase{"EditOfARestoredFileIsRefused", editRestored, false, "safe", true},
                      UnfinishedCase{"EditOfAnUntouchedFileIsRefused", editUntouched, false, "safe", true},
                      UnfinishedCase{"DeletionOfAnUntouchedFileIsRefused", deleteUntouched, true, "safe", true},
                      UnfinishedCase{"NewFileIsRefused", addMine, false, "safe", true},
                      // gone.txt is new to HEAD as mine.txt is, but the stopped
                      // restore wrote it: undoing deletes it.
                      UnfinishedCase{"KeepNewUndoesAndKeepsANewFile", addMine, true, "keep-new", false,
                                     {{"mine.txt", "mine"}}}),
    [](const ::testing::TestParamInfo<UnfinishedCase>& info) { return info.param.name; });

// A restore killed while it wrote into a folder only its target has leaves
// the temporary file of that item there, hidden from status, and its record.
// The restore that follows, on to the target or back to HEAD's version (which
// has nothing to write there), removes both; a temporary name in a folder
// where the target has no item is not the restore's and stays.
struct KilledCase {
  std::string name;
  bool toTheTarget = false;
  bool somethingMoved = false;  // a.txt was already brought back
};

void PrintTo(const KilledCase& c, std::ostream* out) { *out << c.name; }

class KilledRestore : public VersionFixture, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(KilledRestore, LeavesNoTemporaryFileOrRecordBehind) {
  const KilledCase& c = GetParam();
  put("a.txt", "one");
  v1 = record("one");
  const std::map<std::string, std::string> one = tree();
  put("a.txt", "two, longer");
  put("only-two/big.bin", std::string(100000, 'b'));
  v2 = record("two");
  const std::map<std::string, std::string> two = tree();
  ASSERT_FALSE(WriteHeadFile(v1, t.repo));
  fs::remove_all(wd("only-two"));
  put("a.txt", c.somethingMoved ? "two, longer" : "one");
  std::string stopped = "only-two/" + ioutils::TemporaryName("big.bin");
  put(stopped, std::string(5000, 'b'));
  std::string notItsOwn = "mine/" + ioutils::TemporaryName("x.txt");
  put(notItsOwn, "not the restore's");
  t.Write("restore.pending", v1 + "\n" + v2 + "\n");

  Result<RestoredVersion> next = restoreVersion(c.toTheTarget ? v2 : v1, "safe");
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(tree(), c.toTheTarget ? two : one);
  EXPECT_FALSE(fs::exists(wd(stopped))) << "the stopped restore's temporary file";
  EXPECT_FALSE(fs::exists(t.Path("restore.pending")));
  EXPECT_EQ(harness::ReadFile(wd(notItsOwn)), "not the restore's");
}

INSTANTIATE_TEST_SUITE_P(Restore, KilledRestore,
                         ::testing::Values(KilledCase{"BackToHeadBeforeAnythingMoved", false, false},
                                           KilledCase{"BackToHeadAfterAFileMoved", false, true},
                                           KilledCase{"OnToTheTarget", true, false}),
                         [](const ::testing::TestParamInfo<KilledCase>& info) { return info.param.name; });

}  // namespace
}  // namespace repo
