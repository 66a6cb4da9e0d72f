#include "core/repo/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/config/config.h"
#include "core/repo/snapshot.h"
#include "core/repo/stagefiles.h"
#include "core/repo/status_fixture_test.h"
#include "core/repo/testrepo_test.h"
#include "harness/damage.h"

namespace repo {
namespace {

// One row: the files when the version is made, the changes after it, and the
// status expected for one path.
struct Scenario {
  std::string name;
  std::function<void(StatusFixture&)> atVersion;
  std::function<void(StatusFixture&)> afterVersion;
  std::string path;
  StatusFlag status;
  bool hashed;  // the working file was hashed by this run
};

TEST(Status, ScenarioTable) {
  auto file = [](std::string path, std::string content, int64_t mtime = kBaseTime) {
    return [=](StatusFixture& f) { f.WriteWork(path, content, mtime); };
  };
  auto nothing = [](StatusFixture&) {};
  std::vector<Scenario> scenarios = {
      {"added", nothing, file("new.txt", "new"), "new.txt", StatusWdAdded, false},
      {"untouched", file("a.txt", "same"), nothing, "a.txt", StatusUntouched, false},
      {"size and time changed are not hashed", file("a.txt", "four"), file("a.txt", "longer", kBaseTime + 5000),
       "a.txt", StatusWdModified_Size | StatusWdModified_Mtime, false},
      {"size changed, same time", file("a.txt", "four"), file("a.txt", "longer"), "a.txt", StatusWdModified_Size,
       false},
      {"content changed at the same size", file("a.txt", "four"), file("a.txt", "FOUR", kBaseTime + 5000), "a.txt",
       StatusWdModified_Mtime | StatusWdModified_Hash, true},
      {"touched but unchanged", file("a.txt", "four"), file("a.txt", "four", kBaseTime + 5000), "a.txt",
       StatusUntouched, true},
      {"empty files are never hashed", file("e.txt", ""), file("e.txt", "", kBaseTime + 5000), "e.txt",
       StatusUntouched, false},
      {"deleted", file("a.txt", "four"), [](StatusFixture& f) { f.Remove("a.txt"); }, "a.txt", StatusWdDeleted,
       false},
      {"file replaced by a link", file("a.txt", "four"),
       [](StatusFixture& f) {
         f.Remove("a.txt");
         f.Link("target", "a.txt");
       },
       "a.txt", StatusWdModified_Type | StatusWdModified_Symlink, false},
      {"link target changed", [](StatusFixture& f) { f.Link("one", "l"); },
       [](StatusFixture& f) {
         f.Remove("l");
         f.Link("two", "l");
       },
       "l", StatusWdModified_Symlink, false},
      {"link unchanged", [](StatusFixture& f) { f.Link("one", "l"); }, nothing, "l", StatusUntouched, false},
      {"excluded without include", [](StatusFixture& f) { f.SetFeatures({.RequireInclude = true}); },
       file("new.txt", "new"), "new.txt", StatusWdExcluded, false},
      {"included", [](StatusFixture& f) { f.SetFeatures({.RequireInclude = true}); },
       [](StatusFixture& f) {
         f.WriteWork("new.txt", "new", kBaseTime);
         f.Include("new.txt");
       },
       "new.txt", StatusWdAdded, false},
      {"ignored", file(".tavixconfig.yaml", "ignore:\n    pattern_matching: glob\n    items:\n        - \"*.tmp\"\n"),
       file("x.tmp", "t"), "x.tmp", StatusWdIgnored, false},
      {"staged file now ignored",
       file(".tavixconfig.yaml", "ignore:\n    pattern_matching: glob\n    items:\n        - \"*.tmp\"\n"),
       [](StatusFixture& f) {
         f.WriteWork("x.tmp", "t", kBaseTime);
         f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("x.tmp"), .Size = 1, .Mtime = kBaseTime});
       },
       "x.tmp", StatusWdIgnored, false},
      {"restored and modified", file("r.txt", "base"),
       [](StatusFixture& f) {
         f.WriteWork("r.txt", "restored", kBaseTime + 7000);
         f.RestoreRecord("r.txt", "origin-hash", 4, 8, kBaseTime + 7000);
       },
       "r.txt", StatusWdModified_Size | StatusWdModified_Mtime | StatusWdRestored, false},
      {"staged as new", nothing,
       [](StatusFixture& f) {
         f.WriteWork("n.txt", "new", kBaseTime);
         f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("n.txt"), .Size = 3, .Mtime = kBaseTime});
       },
       "n.txt", StatusStageAdded, false},
      {"staged deletion of a missing file", file("d.txt", "gone"),
       [](StatusFixture& f) {
         f.Remove("d.txt");
         f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("d.txt"), .Deleted = true});
       },
       "d.txt", StatusStageDeleted, false},
      {"staged deletion of a file present again", file("d.txt", "gone"),
       [](StatusFixture& f) {
         f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("d.txt"), .Deleted = true});
       },
       "d.txt", StatusStageDeleted | StatusWdAdded, false},
      {"staged file missing from the workdir", nothing,
       [](StatusFixture& f) {
         f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("s.txt"), .Size = 3, .Mtime = kBaseTime});
       },
       "s.txt", StatusStageAdded | StatusWdDeleted, false},
  };
  // Whole, and in parts of one working file each.
  for (size_t perPart : {0, 1})
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name + (perPart ? " (in parts)" : ""));
    StatusFixture f;
    f.PathsPerPart = perPart;
    s.atVersion(f);
    f.MakeVersion();
    s.afterVersion(f);
    StatusItems items = f.Status();
    auto item = items.find(builtins::NewRelPath(s.path));
    ASSERT_NE(item, items.end());
    EXPECT_EQ(item->second.Status, s.status);
    EXPECT_EQ(f.CachedPaths().count(s.path), s.hashed ? 1u : 0u);
  }
}

TEST(Status, SidesCarryTheFactsOfStageAndWorkdir) {
  StatusFixture f;
  f.WriteWork("a.png", "four", kBaseTime);
  f.MakeVersion();
  f.WriteWork("a.png", "longer", kBaseTime + 1000);
  f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("a.png"), .Size = 6, .Mtime = kBaseTime + 1000});
  f.Link("missing-target", "l");
  StatusItems items = f.Status();
  const StatusItem& staged = items.at(builtins::NewRelPath("a.png"));
  EXPECT_EQ(staged.Status, StatusStageModified_Size | StatusStageModified_Mtime);
  EXPECT_EQ(staged.StatusDelta.HeadToStage.Type, "F");
  EXPECT_EQ(staged.StatusDelta.HeadToStage.Size, 6);
  EXPECT_EQ(StatusTimeToMillis(staged.StatusDelta.HeadToStage.Mtime), kBaseTime + 1000);
  EXPECT_FALSE(staged.StatusDelta.HeadToStage.Sys.has_value());
  EXPECT_EQ(staged.StatusDelta.StageToWorkdir.Size, 6);
  EXPECT_TRUE(staged.StatusDelta.StageToWorkdir.Sys.has_value());

  const StatusItem& link = items.at(builtins::NewRelPath("l"));
  EXPECT_EQ(link.Status, StatusWdAdded);
  EXPECT_EQ(link.StatusDelta.StageToWorkdir.Type, "L");
  EXPECT_EQ(link.StatusDelta.StageToWorkdir.Size, 0);
  EXPECT_EQ(link.StatusDelta.StageToWorkdir.Mode, FileModeSymlink);
  EXPECT_EQ(link.StatusDelta.StageToWorkdir.Symlink, "missing-target");
  EXPECT_EQ(link.StatusDelta.HeadToStage.Type, "");
  EXPECT_EQ(StatusTimeToMillis(link.StatusDelta.HeadToStage.Mtime), 0);
}

TEST(Status, ATouchedFileIsHashedOnceThenTheCacheAnswers) {
  StatusFixture f;
  f.WriteWork("a.txt", "four", kBaseTime);
  f.MakeVersion();
  f.WriteWork("a.txt", "four", kBaseTime + 5000);
  EXPECT_EQ(f.Status().at(builtins::NewRelPath("a.txt")).Status, StatusUntouched);
  ASSERT_EQ(f.CachedPaths().count("a.txt"), 1u);

  // Same size and time, other content: only a run that trusts the cache
  // misses the change, which shows that nothing was hashed again.
  f.WriteWork("a.txt", "FOUR", kBaseTime + 5000);
  EXPECT_EQ(f.Status().at(builtins::NewRelPath("a.txt")).Status, StatusUntouched);
}

TEST(Status, ACacheEntryNotOlderThanTheCacheCountsAsAbsent) {
  StatusFixture f;
  f.WriteWork("a.txt", "four", kBaseTime);
  f.MakeVersion();
  f.WriteWork("a.txt", "four", kBaseTime + 5000);
  EXPECT_EQ(f.Status().at(builtins::NewRelPath("a.txt")).Status, StatusUntouched);
  // The file is rewritten within the tick in which the cache was written.
  f.SetCacheTime(kBaseTime + 5000);
  f.WriteWork("a.txt", "FOUR", kBaseTime + 5000);
  EXPECT_EQ(f.Status().at(builtins::NewRelPath("a.txt")).Status, StatusWdModified_Mtime | StatusWdModified_Hash);
}

TEST(Status, AnUndecodableCacheIsRebuilt) {
  for (std::string corrupt : {std::string(""), std::string("garbage"), std::string("tavix-status-cache 1\n12\tzz\ta\n"),
                              std::string("tavix-status-cache 1\n12\t") + std::string(64, 'a')}) {
    SCOPED_TRACE(corrupt);
    StatusFixture f;
    f.WriteWork("a.txt", "four", kBaseTime);
    f.MakeVersion();
    f.WriteWork("a.txt", "four", kBaseTime + 5000);
    harness::WriteFile(f.CachePath(), corrupt);
    auto items = f.TryStatus();
    ASSERT_TRUE(items.ok()) << items.error().Message();
    EXPECT_EQ(items->at(builtins::NewRelPath("a.txt")).Status, StatusUntouched);
    EXPECT_EQ(f.CachedPaths().count("a.txt"), 1u);
  }
}

// A damaged binary cache counts as empty: the touched file is hashed again,
// the answer stays right and the cache is written whole again.
TEST(Status, ADamagedBinaryCacheIsRebuilt) {
  StatusFixture first;
  first.WriteWork("a.txt", "four", kBaseTime);
  first.WriteWork("b/c.txt", "more", kBaseTime);
  first.MakeVersion();
  first.WriteWork("a.txt", "four", kBaseTime + 5000);
  first.WriteWork("b/c.txt", "more", kBaseTime + 5000);
  first.Status();
  const std::string good = harness::ReadFile(first.CachePath());
  ASSERT_EQ(first.CachedPaths(), (std::set<std::string>{"a.txt", "b/c.txt"}));
  for (const harness::DamagedCopy& d : harness::DamagedCopies(good, 8, 33)) {
    SCOPED_TRACE(d.what);
    StatusFixture f;
    f.WriteWork("a.txt", "four", kBaseTime);
    f.WriteWork("b/c.txt", "more", kBaseTime);
    f.MakeVersion();
    f.WriteWork("a.txt", "FOUR", kBaseTime + 5000);  // other content: only a rehash sees it
    f.WriteWork("b/c.txt", "more", kBaseTime + 5000);
    harness::WriteFile(f.CachePath(), d.bytes);
    f.SetCacheTime(kBaseTime + 10000);
    StatusItems items = f.Status();
    EXPECT_EQ(items.at(builtins::NewRelPath("a.txt")).Status, StatusWdModified_Mtime | StatusWdModified_Hash);
    EXPECT_EQ(items.at(builtins::NewRelPath("b/c.txt")).Status, StatusUntouched);
    EXPECT_EQ(f.CachedPaths(), (std::set<std::string>{"a.txt", "b/c.txt"}));
  }
}

// A cache in the text form of earlier builds is still read: its entries
// spare the hashing, a later line of a path winning, and the next write
// replaces it with the binary form. A cache large enough to be read on a
// thread of its own answers as a small one read in line does.
TEST(Status, ATextCacheOfEarlierBuildsIsStillRead) {
  for (size_t size : {size_t(0), size_t(kReadBesideBytes)}) {
    SCOPED_TRACE(size);
    StatusFixture f;
    f.WriteWork("a.txt", "four", kBaseTime);
    f.WriteWork("b.txt", "more", kBaseTime);
    f.MakeVersion();
    AbsPath a = builtins::NewAbsPath(f.WorkPath("a.txt"));
    Result<fingerprint::FileHashes> hashed = fingerprint::HashRegularFiles(std::map<AbsPath, int64_t>{{a, 4}});
    ASSERT_TRUE(hashed.ok());
    const std::string four = hashed->at(a);
    f.WriteWork("a.txt", "FOUR", kBaseTime + 5000);
    f.WriteWork("b.txt", "more", kBaseTime + 5000);
    // Unsorted, as earlier builds wrote it, with an older line for a.txt first.
    const std::string mtime = std::to_string(kBaseTime + 5000);
    std::string cache = "tavix-status-cache 1\n" + mtime + "\t" + std::string(64, 'e') + "\ta.txt\n" + mtime + "\t" +
                        four + "\ta.txt\n";
    // Entries of files that are gone make it as large as asked.
    for (int i = 0; cache.size() < size; ++i) {
      cache += mtime + "\t" + std::string(64, 'e') + "\tgone/" + std::to_string(i) + "\n";
    }
    harness::WriteFile(f.CachePath(), cache);
    f.SetCacheTime(kBaseTime + 10000);
    StatusItems items = f.Status();
    // The cache says a.txt still holds "four": nothing was hashed.
    EXPECT_EQ(items.at(builtins::NewRelPath("a.txt")).Status, StatusUntouched);
    EXPECT_EQ(items.at(builtins::NewRelPath("b.txt")).Status, StatusUntouched);  // hashed in this run
    EXPECT_FALSE(harness::ReadFile(f.CachePath()).starts_with("tavix-status-cache 1\n"));
    std::set<std::string> cached = f.CachedPaths();
    std::erase_if(cached, [](const std::string& path) { return path.starts_with("gone/"); });
    EXPECT_EQ(cached, (std::set<std::string>{"a.txt", "b.txt"}));
  }
}

TEST(Status, DirectoriesRollUpTheStatusBelowThem) {
  StatusFixture f;
  f.WriteWork("art/hero/a.png", "four", kBaseTime);
  f.WriteWork("art/b.png", "four", kBaseTime);
  f.WriteWork("docs/readme", "text", kBaseTime);
  f.WriteWork("gone/x", "x", kBaseTime);
  f.MakeVersion();
  f.WriteWork("art/hero/new.png", "new", kBaseTime);
  f.Remove("gone/x");
  std::filesystem::remove(f.WorkPath("gone"));
  StatusItems items = f.Status(StatusFilterDirectories);
  const StatusItem& art = items.at(builtins::NewRelPath("art"));
  EXPECT_EQ(art.Status, StatusWdAdded);
  EXPECT_EQ(art.StatusDelta.HeadToStage.Type, "D");
  EXPECT_EQ(StatusTimeToMillis(art.StatusDelta.HeadToStage.Mtime), -62135596800000);
  EXPECT_EQ(art.StatusDelta.StageToWorkdir.Type, "D");
  EXPECT_TRUE(art.StatusDelta.StageToWorkdir.Mode & FileModeDir);
  EXPECT_EQ(items.at(builtins::NewRelPath("art/hero")).Status, StatusWdAdded);
  const StatusItem& docs = items.at(builtins::NewRelPath("docs"));
  EXPECT_EQ(docs.Status, StatusUntouched);
  EXPECT_EQ(docs.StatusDelta.HeadToStage.Type, "");
  EXPECT_EQ(items.count(builtins::NewRelPath("gone")), 0u);
  EXPECT_EQ(items.count(builtins::NewRelPath(".")), 0u);
  EXPECT_EQ(items.at(builtins::NewRelPath("gone/x")).Status, StatusWdDeleted);
  // Without the filter no folder is listed.
  EXPECT_EQ(f.Status().count(builtins::NewRelPath("art")), 0u);
}

TEST(Status, TheConfigurationFileCountsOnlyWhenTracked) {
  for (bool tracked : {false, true}) {
    StatusFixture f;
    f.SetFeatures({.TrackTavixConfig = tracked});
    f.WriteWork(".tavixconfig.yaml", "ignore:\n    items: []\n", kBaseTime);
    StatusItems items = f.Status();
    EXPECT_EQ(items.count(builtins::NewRelPath(".tavixconfig.yaml")), tracked ? 1u : 0u) << tracked;
  }
}

TEST(Status, ARepositoryWithoutVersions) {
  StatusFixture f;
  f.WriteWork("a.txt", "a", kBaseTime);
  f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("gone.txt"), .Deleted = true});
  f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("a.txt"), .Size = 1, .Mtime = kBaseTime});
  StatusItems items = f.Status();
  EXPECT_EQ(items.count(builtins::NewRelPath("gone.txt")), 0u);
  EXPECT_EQ(items.at(builtins::NewRelPath("a.txt")).Status, StatusStageAdded);
}

TEST(Status, BaseTargets) {
  StatusFixture f;
  f.WriteWork("a.txt", "four", kBaseTime);
  Hash first = f.MakeVersion();
  f.WriteWork("b.txt", "b", kBaseTime);
  f.MakeVersion();
  // Another version than HEAD is a base once the snapshot holds it.
  Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithTargets({"HEAD", first}, {});
  ASSERT_TRUE(snapshot.ok());
  Result<StatusItems> items = snapshot->Status(StatusFilterDefault, StatusOptions{first});
  ASSERT_TRUE(items.ok()) << items.error().Message();
  EXPECT_EQ(items->at(builtins::NewRelPath("b.txt")).Status, StatusWdAdded);

  Result<RepositorySnapshot> onlyHead = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(onlyHead.ok());
  Result<StatusItems> missing = onlyHead->Status(StatusFilterDefault, StatusOptions{first});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "version " + first + " does not exist");
}

TEST(Status, AWalkGivenByTheCallerIsUsed) {
  StatusFixture f;
  f.WriteWork("a.txt", "a", kBaseTime);
  DirItems walk;  // sees nothing
  Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok());
  Result<StatusItems> items = snapshot->Status(StatusFilterDefault, StatusOptions{"", &walk});
  ASSERT_TRUE(items.ok());
  EXPECT_TRUE(items->empty());
  WalkedItems inOrder;  // sees nothing either
  StatusOptions options;
  options.WalkCache = &inOrder;
  items = snapshot->Status(StatusFilterDefault, options);
  ASSERT_TRUE(items.ok());
  EXPECT_TRUE(items->empty());
}

// The command hands the status a walk in path order, restore a map of the
// walk: both give the same result, folders, the configuration file, links
// and files left out for their names included.
TEST(Status, AWalkInPathOrderAndAMapOfTheWalkAgree) {
  StatusFixture f;
  f.SetFeatures({.TrackTavixConfig = true});
  f.WriteWork("b/z.txt", "z", kBaseTime);
  f.WriteWork("b/a.txt", "a", kBaseTime);
  f.WriteWork("a.txt", "a", kBaseTime);
  f.WriteWork("b-c/d.txt", "d", kBaseTime);
  f.Link("a.txt", "b/link");
  f.MakeVersion();
  f.WriteWork("b/a.txt", "changed", kBaseTime + 5000);
  f.WriteWork("new/n.txt", "n", kBaseTime);
  f.WriteWork(".tavixconfig.yaml", "ignore:\n    items: []\n", kBaseTime);
  f.WriteWork("bad\xff.txt", "x", kBaseTime);
  f.Remove("b-c/d.txt");
  Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok());
  auto sameSide = [](const StatusDeltaInfo& a, const StatusDeltaInfo& b) {
    return a.Type == b.Type && a.Size == b.Size && a.Mode == b.Mode && a.Mtime == b.Mtime &&
           a.Sys.has_value() == b.Sys.has_value() && (!a.Sys || a.Sys->Ino == b.Sys->Ino) && a.Symlink == b.Symlink;
  };
  for (StatusFilter filter : {StatusFilterDefault, StatusFilterDirectories}) {
    ioutils::WalkOpts opts = ioutils::WalkOpts::Files;
    if (filter & StatusFilterDirectories) opts = opts | ioutils::WalkOpts::Dirs;
    Result<DirItems> map = ioutils::DirWalkR(f.repo.Workdir, opts, ioutils::SymlinkPolicy::Dont_FollowSymlinks);
    ASSERT_TRUE(map.ok());
    std::vector<RelPath> leftOutOfMap;
    StatusOptions fromMap{"", &*map};
    fromMap.UnstorablePaths = &leftOutOfMap;
    Result<StatusItems> viaMap = snapshot->Status(filter, fromMap);
    ASSERT_TRUE(viaMap.ok()) << viaMap.error().Message();
    std::vector<RelPath> leftOut;
    StatusOptions own;
    own.UnstorablePaths = &leftOut;
    Result<StatusItems> viaOrder = snapshot->Status(filter, own);
    ASSERT_TRUE(viaOrder.ok()) << viaOrder.error().Message();
    EXPECT_EQ(leftOut, leftOutOfMap);
    EXPECT_EQ(leftOut, std::vector<RelPath>{builtins::NewRelPath("bad\xff.txt")});
    ASSERT_EQ(viaOrder->size(), viaMap->size()) << filter;
    for (const auto& [path, item] : *viaMap) {
      auto other = viaOrder->find(path);
      ASSERT_NE(other, viaOrder->end()) << path.String();
      EXPECT_EQ(other->second.Status, item.Status) << path.String();
      EXPECT_TRUE(sameSide(other->second.StatusDelta.HeadToStage, item.StatusDelta.HeadToStage)) << path.String();
      EXPECT_TRUE(sameSide(other->second.StatusDelta.StageToWorkdir, item.StatusDelta.StageToWorkdir))
          << path.String();
    }
    EXPECT_TRUE(viaOrder->at(builtins::NewRelPath("b/a.txt")).Status & StatusWdModified_Size);
    EXPECT_EQ(viaOrder->at(builtins::NewRelPath("b/link")).StatusDelta.StageToWorkdir.Symlink, "a.txt");
    EXPECT_EQ(viaOrder->count(builtins::NewRelPath(".tavixconfig.yaml")), 1u);
    EXPECT_EQ(viaOrder->count(builtins::NewRelPath("new")), filter == StatusFilterDirectories ? 1u : 0u);
  }
}

// A result gives the same items at every visit, so a writer may go through
// it twice (once to measure), unless the records are read again from the
// files at each visit: the walk did not keep them, or could not keep an
// untouched file's.
TEST(Status, RepeatableUnlessRecordsAreReadAgain) {
  StatusFixture f;
  f.WriteWork("a.txt", "a", kBaseTime);
  f.WriteWork("far.txt", "far", kBaseTime);
  f.MakeVersion();
  f.WriteWork("new.txt", "new", kBaseTime);
  Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok());
  auto repeatable = [&](bool keepStat, bool withSys) {
    Result<WalkedItems> walk = WalkForStatus(f.repo.Workdir, StatusFilterDefault, keepStat);
    EXPECT_TRUE(walk.ok());
    StatusOptions options;
    options.WalkCache = &*walk;
    options.WithSys = withSys;
    Result<StatusResult> result = snapshot->StatusInPathOrder(StatusFilterDefault, options);
    EXPECT_TRUE(result.ok());
    return result.ok() && result->Repeatable();
  };
  EXPECT_TRUE(repeatable(false, false));
  EXPECT_FALSE(repeatable(false, true));
  EXPECT_TRUE(repeatable(true, true));
  // Read 136 years after it was written: the walk cannot keep its record.
  const timespec farTimes[2] = {{kBaseTime / 1000 + (time_t(1) << 32), 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.WorkPath("far.txt").c_str(), farTimes, 0), 0);
  EXPECT_FALSE(repeatable(true, true));
  EXPECT_TRUE(repeatable(true, false));
}

// The working side's platform record comes from the walk when it kept it,
// else is read from the file again when its item is made or visited: for
// kept and untouched files, links and folders it is the file's own stat
// record either way; a status told it is not wanted reads none; read again,
// a file replaced since the walk, or one whose folder has become a link
// since, gets the walk's facts alone (nothing read through the link).
TEST(Status, WorkingRecordsAreReadAgainOnlyWhenWanted) {
  StatusFixture f;
  f.WriteWork("same/a.txt", "a", kBaseTime);
  f.WriteWork("b.txt", "b", kBaseTime);
  f.MakeVersion();
  f.WriteWork("new.txt", "new", kBaseTime);
  f.Link("b.txt", "l");
  // Read 136 years after it was written: a walk keeping records cannot keep
  // this one, so it is read again.
  f.WriteWork("far.txt", "far", kBaseTime);
  const timespec farTimes[2] = {{kBaseTime / 1000 + (time_t(1) << 32), 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.WorkPath("far.txt").c_str(), farTimes, 0), 0);
  Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok());

  auto visitAll = [&](StatusFilter filter, const WalkedItems& walk, bool withSys,
                      const std::function<void(const StatusItem&)>& check) {
    StatusOptions options;
    options.WalkCache = &walk;
    options.WithSys = withSys;
    Result<StatusResult> result = snapshot->StatusInPathOrder(filter, options);
    ASSERT_TRUE(result.ok()) << result.error().Message();
    size_t seen = 0;
    ASSERT_FALSE(result->ForEach([&](const StatusItem& item) {
      SCOPED_TRACE(item.Path.String());
      if (!item.StatusDelta.StageToWorkdir.Type.empty()) ++seen;
      check(item);
      return Error();
    }));
    EXPECT_GE(seen, 4u);
  };
  // The same records whether the walk kept them or they are read again.
  for (auto [filter, keepStat] : {std::pair{StatusFilterDefault, false}, std::pair{StatusFilterDefault, true},
                                  std::pair{StatusFilterDirectories, false},
                                  std::pair{StatusFilterDirectories, true}}) {
    SCOPED_TRACE(testing::Message() << filter << (keepStat ? " kept by the walk" : " read again"));
    Result<WalkedItems> walk = WalkForStatus(f.repo.Workdir, filter, keepStat);
    ASSERT_TRUE(walk.ok());
    visitAll(filter, *walk, true, [&](const StatusItem& item) {
      const StatusDeltaInfo& side = item.StatusDelta.StageToWorkdir;
      if (side.Type.empty()) return;
      ASSERT_TRUE(side.Sys.has_value());
      struct stat st;
      ASSERT_EQ(lstat(f.WorkPath(item.Path.String()).c_str(), &st), 0);
      EXPECT_EQ(side.Sys->Dev, uint64_t(st.st_dev));
      EXPECT_EQ(side.Sys->Ino, uint64_t(st.st_ino));
      EXPECT_EQ(side.Sys->Nlink, uint64_t(st.st_nlink));
      EXPECT_EQ(side.Sys->Mode, st.st_mode);
      EXPECT_EQ(side.Sys->Uid, st.st_uid);
      EXPECT_EQ(side.Sys->Size, int64_t(st.st_size));
      EXPECT_EQ(side.Sys->Blocks, int64_t(st.st_blocks));
      EXPECT_EQ(side.Sys->Blksize, int64_t(st.st_blksize));
      EXPECT_EQ(side.Sys->Ctim.Sec, int64_t(st.st_ctim.tv_sec));
      EXPECT_EQ(side.Sys->Ctim.Nsec, int64_t(st.st_ctim.tv_nsec));
      EXPECT_EQ(side.Sys->Mtim.Nsec, int64_t(st.st_mtim.tv_nsec));
      EXPECT_EQ(side.Sys->Atim.Sec, int64_t(st.st_atim.tv_sec));
      EXPECT_EQ(side.Sys->Gid, st.st_gid);
    });
    visitAll(filter, *walk, false,
             [](const StatusItem& item) { EXPECT_FALSE(item.StatusDelta.StageToWorkdir.Sys.has_value()); });
  }

  Result<WalkedItems> walk = WalkForStatus(f.repo.Workdir, StatusFilterDefault);
  ASSERT_TRUE(walk.ok());
  Result<WalkedItems> keptWalk = WalkForStatus(f.repo.Workdir, StatusFilterDefault, true);
  ASSERT_TRUE(keptWalk.ok());
  struct stat before;
  ASSERT_EQ(lstat(f.WorkPath("b.txt").c_str(), &before), 0);
  // Made beside it first, so the new file cannot take the old one's node.
  f.WriteWork("b.txt.new", "b", kBaseTime);
  std::filesystem::rename(f.WorkPath("b.txt.new"), f.WorkPath("b.txt"));
  std::filesystem::rename(f.WorkPath("same"), f.WorkPath("moved"));
  f.Link("moved", "same");
  visitAll(StatusFilterDefault, *walk, true, [&](const StatusItem& item) {
    const std::string& path = item.Path.String();
    if (path != "b.txt" && path != "same/a.txt") return;
    const std::optional<SysStat>& sys = item.StatusDelta.StageToWorkdir.Sys;
    ASSERT_TRUE(sys.has_value());
    EXPECT_EQ(sys->Nlink, 0u) << "nothing read from another file";
    EXPECT_EQ(sys->Dev, 0u);
    EXPECT_EQ(sys->Size, 1);
    EXPECT_EQ(sys->Mtim.Sec, kBaseTime / 1000);
    if (path == "b.txt") {
      EXPECT_EQ(sys->Ino, uint64_t(before.st_ino));
    }
  });
  // A walk that kept the records gives them as the walk read them: nothing
  // is read again, so nothing from the file that replaced it.
  visitAll(StatusFilterDefault, *keptWalk, true, [&](const StatusItem& item) {
    if (item.Path.String() != "b.txt") return;
    const std::optional<SysStat>& sys = item.StatusDelta.StageToWorkdir.Sys;
    ASSERT_TRUE(sys.has_value());
    EXPECT_EQ(sys->Ino, uint64_t(before.st_ino));
    EXPECT_EQ(sys->Nlink, uint64_t(before.st_nlink));
    EXPECT_EQ(sys->Dev, uint64_t(before.st_dev));
    EXPECT_EQ(sys->Ctim.Sec, int64_t(before.st_ctim.tv_sec));
    EXPECT_EQ(sys->Ctim.Nsec, int64_t(before.st_ctim.tv_nsec));
  });
}

// A large workspace is compared in parts on several threads: wherever the
// parts begin and end (between a folder and its files, beside stage entries,
// base items missing from the working directory or files to hash), the result
// is that of one pass.
TEST(Status, PartsOfTheComparisonGiveTheResultOfOnePass) {
  StatusFixture f;
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 6; ++i) {
      f.WriteWork(fmt::format("d{}/f{}.txt", d, i), fmt::format("content {} {}", d, i), kBaseTime);
    }
  }
  f.WriteWork("d1.txt", "beside the folder", kBaseTime);
  f.WriteWork("d1-x/a.txt", "a", kBaseTime);
  f.Link("d0/f0.txt", "d2/link");
  f.MakeVersion();
  f.Remove("d0/f1.txt");                                               // deleted
  f.Remove("d1-x/a.txt");                                              // deleted with its folder
  f.WriteWork("d0/f2.txt", "CONTENT 0 2", kBaseTime + 5000);           // to hash, changed
  f.WriteWork("d2/f3.txt", "content 2 3", kBaseTime + 5000);           // to hash, unchanged
  f.WriteWork("d3/f5.txt", "content 3 5", kBaseTime + 5000);           // to hash, unchanged
  f.WriteWork("d1/f4.txt", "longer content now", kBaseTime + 5000);    // size changed
  f.WriteWork("d3/new.txt", "new", kBaseTime);                         // added
  f.WriteWork("e/staged.txt", "staged", kBaseTime);                    // staged as new
  f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("e/staged.txt"), .Size = 6, .Mtime = kBaseTime});
  f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("d1/f0.txt"), .Deleted = true});
  f.StageEntry({.Type = "F", .Path = builtins::NewRelPath("z/missing.txt"), .Size = 3, .Mtime = kBaseTime});
  f.WriteWork("bad\xff.txt", "x", kBaseTime);

  auto statusOf = [&](StatusFilter filter, size_t perPart, std::vector<RelPath>& leftOut) {
    std::filesystem::remove(f.CachePath());  // every run hashes the same files
    Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
    EXPECT_TRUE(snapshot.ok());
    StatusOptions options;
    options.PathsPerPart = perPart;
    options.UnstorablePaths = &leftOut;
    Result<StatusResult> result = snapshot->StatusInPathOrder(filter, options);
    EXPECT_TRUE(result.ok()) << result.error().Message();
    if (!result.ok()) return StatusItems();
    StatusFixture::ExpectPathOrder(*result);
    return std::move(*result).ToMap();
  };
  for (StatusFilter filter : {StatusFilterDefault, StatusFilterDirectories}) {
    std::vector<RelPath> wholeLeftOut;
    StatusItems whole = statusOf(filter, 0, wholeLeftOut);
    EXPECT_EQ(f.CachedPaths(), (std::set<std::string>{"d0/f2.txt", "d2/f3.txt", "d3/f5.txt"}));
    EXPECT_EQ(whole.at(builtins::NewRelPath("d2/f3.txt")).Status, StatusUntouched);
    EXPECT_TRUE(whole.at(builtins::NewRelPath("d0/f2.txt")).Status & StatusWdModified_Hash);
    for (size_t perPart : {1, 2, 3, 5, 7, 40}) {
      SCOPED_TRACE(fmt::format("filter {}, {} per part", filter, perPart));
      std::vector<RelPath> leftOut;
      StatusItems parts = statusOf(filter, perPart, leftOut);
      EXPECT_EQ(leftOut, wholeLeftOut);
      ASSERT_EQ(parts.size(), whole.size());
      for (const auto& [path, item] : whole) {
        auto other = parts.find(path);
        ASSERT_NE(other, parts.end()) << path.String();
        EXPECT_EQ(other->second.Status, item.Status) << path.String();
        EXPECT_EQ(other->second.StatusDelta.StageToWorkdir.Size, item.StatusDelta.StageToWorkdir.Size) << path.String();
        EXPECT_EQ(other->second.StatusDelta.StageToWorkdir.Symlink, item.StatusDelta.StageToWorkdir.Symlink);
        EXPECT_EQ(other->second.StatusDelta.HeadToStage.Type, item.StatusDelta.HeadToStage.Type) << path.String();
      }
    }
  }
}

// The runs a result is cut into follow one another in path order, whichever
// kind of item is the more numerous, so visiting them one after another
// visits what ForEach visits.
TEST(Status, RunsOfAResultFollowOneAnotherInPathOrder) {
  for (int added : {5, 15}) {
    SCOPED_TRACE(fmt::format("{} added", added));
    StatusFixture f;
    for (int i = 0; i < 10; ++i) f.WriteWork(fmt::format("d{}/kept{}.txt", i % 3, i), "same", kBaseTime);
    f.MakeVersion();
    for (int i = 0; i < added; ++i) f.WriteWork(fmt::format("d{}/new{}.txt", i % 4, i), "new", kBaseTime);
    Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
    ASSERT_TRUE(snapshot.ok());
    Result<StatusResult> result = snapshot->StatusInPathOrder(StatusFilterDefault, {});
    ASSERT_TRUE(result.ok()) << result.error().Message();
    std::vector<std::pair<std::string, StatusFlag>> whole;
    EXPECT_FALSE(result->ForEach([&](const StatusItem& item) {
      whole.emplace_back(item.Path.String(), item.Status);
      return Error();
    }));
    ASSERT_EQ(whole.size(), size_t(10 + added));
    for (size_t perRange : {1, 2, 3, 4, 7, 100}) {
      SCOPED_TRACE(fmt::format("{} per run", perRange));
      std::vector<StatusResult::Range> runs = result->Split(perRange);
      ASSERT_FALSE(runs.empty());
      std::vector<std::pair<std::string, StatusFlag>> joined;
      for (const StatusResult::Range& run : runs) {
        if (runs.size() > 1) {
          // Fewer than twice perRange of the more numerous kind, and those of
          // the other kind that fall between them.
          EXPECT_LT(run.size(), 2 * perRange + size_t(std::min(10, added)));
        }
        size_t before = joined.size();
        EXPECT_FALSE(result->ForEachIn(run, [&](const StatusItem& item) {
          joined.emplace_back(item.Path.String(), item.Status);
          return Error();
        }));
        EXPECT_EQ(joined.size() - before, run.size());
      }
      EXPECT_EQ(joined, whole);
    }
  }
}

}  // namespace
}  // namespace repo
