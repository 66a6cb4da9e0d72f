// A repository with a working directory that tests fill file by file, make
// versions of, stage into and ask for the status.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "core/config/config.h"
#include "core/fingerprint/fingerprint.h"
#include "core/repo/refs.h"
#include "core/repo/snapshot.h"
#include "core/repo/stagefiles.h"
#include "core/repo/status.h"
#include "core/repo/testrepo_test.h"
#include "core/utils/utils.h"

namespace repo {

// Puts a test repository into a chosen state and takes its status. Files, links, stage entries,
// includes and restore records are written to disk; MakeVersion then records the working files as
// a version and points HEAD at it, so what is written before that call forms the base and what is
// written after it shows up as a change. Status goes through TryStatus, which opens the repository
// afresh from disk and checks the order of the result before turning it into a map. Failures
// inside the helpers are reported through gtest, mostly without stopping the calling test.
class StatusFixture : public TestRepo {
 public:
  std::string WorkPath(const std::string& relative) const { return repo.Workdir.String() + "/" + relative; }

  // Pass AT_SYMLINK_NOFOLLOW in flags to set the time of a link itself; with 0 the link's target
  // is changed.
  static void SetTime(const std::string& path, int64_t mtimeMs, int flags = 0) {
    timespec times[2];
    // Leaves the access time as it is; tv_sec is ignored for this entry.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = mtimeMs / 1000;
    // The remainder goes to nanoseconds: 1700000005123 ms becomes 1700000005 s and 123000000 ns.
    times[1].tv_nsec = (mtimeMs % 1000) * 1000000;
    if (utimensat(AT_FDCWD, path.c_str(), times, flags) != 0) ADD_FAILURE() << "utimensat " << path;
  }

  void WriteWork(const std::string& relative, const std::string& content, int64_t mtimeMs) const {
    harness::WriteFile(WorkPath(relative), content);
    // Must follow the write, which would otherwise set the time to now.
    SetTime(WorkPath(relative), mtimeMs);
  }
  void Remove(const std::string& relative) const { std::filesystem::remove(WorkPath(relative)); }
  void Link(const std::string& target, const std::string& relative) const {
    std::filesystem::create_directories(std::filesystem::path(WorkPath(relative)).parent_path());
    // symlink never replaces an existing entry, so a test must call Remove on the path first.
    if (symlink(target.c_str(), WorkPath(relative).c_str()) != 0) ADD_FAILURE() << "symlink " << relative;
  }

  void SetFeatures(const Features& features) {
    Info info = repo.Info;
    info.Features = features;
    if (Error err = WriteInfo(repo.Commondir, info)) ADD_FAILURE() << err.Message();
    // Keeps the open repository in step with the file just written, for tests that take snapshots
    // from repo directly.
    repo.Info = info;
  }

  void Include(const std::string& relative) const {
    Result<IncludesFile> file = OpenAndReadIncludesWithFlags(repo, O_RDWR);
    ASSERT_TRUE(file.ok());
    ASSERT_FALSE(AppendIncludes(file->File, {IncludeItem{true, builtins::NewPath(relative)}}));
  }

  // Reads the whole list, sets one entry and writes it back, so calls add up and a second entry
  // for the same path replaces the first.
  void StageEntry(StageItem entry, const std::string& stage = "main") const {
    Result<AbsPath> dir = MkStageDir(stage, repo);
    ASSERT_TRUE(dir.ok());
    Result<StageList> list = ReadStageList(*dir);
    ASSERT_TRUE(list.ok());
    if (entry.FilenameHash.empty()) entry.FilenameHash = *GetFilenameHash(entry.Path);
    (*list)[entry.Path] = entry;
    ASSERT_FALSE(WriteStageList(*dir, *list));
  }

  void RestoreRecord(const std::string& relative, const Hash& origin, int64_t revision, int64_t size,
                     int64_t mtimeMs) const {
    RestoredVersionItem record{origin, revision, builtins::NewRelPath(relative), size, mtimeMs};
    ASSERT_FALSE(AppendRestoreRecordsToHead({record}, repo));
  }

  // A version of every working file, made HEAD.
  Hash MakeVersion() {
    Result<DirItems> walk =
        ioutils::DirWalkR(repo.Workdir, ioutils::WalkOpts::Files, ioutils::SymlinkPolicy::Dont_FollowSymlinks);
    EXPECT_TRUE(walk.ok());
    std::map<AbsPath, int64_t> files;
    for (const auto& [path, item] : *walk) {
      // Links are left out of hashing; their Hash is built from path and target below.
      if (item.Info.IsRegular()) files[item.AbsPath] = item.Info.Size;
    }
    Result<fingerprint::FileHashes> hashes = fingerprint::HashRegularFiles(files);
    EXPECT_TRUE(hashes.ok());
    Version version;
    version.Hash = *utils::GetUniqueHash();
    version.Message = "test";
    version.Date = TimeMs(std::chrono::milliseconds(1700000000000));
    for (const auto& [path, item] : *walk) {
      VersionItem versionItem;
      versionItem.Path = path;
      versionItem.Stats = {item.Info.Size, item.Info.ModTimeUnixMilli()};
      if (item.Info.IsSymlink()) {
        versionItem.Type = "L";
        versionItem.Symlink = std::filesystem::read_symlink(item.AbsPath.String()).string();
        // Replaces the size the walk reported, since a link counts as size 0 in a status.
        versionItem.Stats.Size = 0;
        // A link "l" to "one" gets "l | one".
        versionItem.Hash = path.String() + " | " + versionItem.Symlink;
      } else {
        versionItem.Type = "F";
        versionItem.Hash = hashes->at(item.AbsPath) + path.Ext().String();
      }
      version.Items[path] = versionItem;
    }
    RevisionMap revisions;
    EXPECT_FALSE(WriteVersionAndVersionRevsList(version, revisions, repo));
    std::vector<Hash> parents;
    // The first version has no parent; each later one has the version made before it.
    if (!head_.empty()) parents.push_back(head_);
    EXPECT_FALSE(WriteAppendParentsList(version.Hash, parents, repo));
    EXPECT_FALSE(WriteHeadFile(version.Hash, repo));
    head_ = version.Hash;
    return version.Hash;
  }

  Result<StatusItems> TryStatus(StatusFilter filter = StatusFilterDefault) const {
    Result<Repository> opened = Open(repo.Workdir);  // loads the workspace configuration
    if (!opened.ok()) return opened.error();
    Result<RepositorySnapshot> snapshot = opened->TakeSnapshotWithHead({});
    if (!snapshot.ok()) return snapshot.error();
    StatusOptions options;
    options.PathsPerPart = PathsPerPart;
    Result<StatusResult> result = snapshot->StatusInPathOrder(filter, options);
    if (!result.ok()) return result.error();
    // Comes before ToMap, which consumes the result.
    ExpectPathOrder(*result);
    return std::move(*result).ToMap();
  }
  // A result in path order visits each path once, in ascending byte order,
  // and keeps as items everything that is not untouched.
  static void ExpectPathOrder(const StatusResult& result) {
    std::vector<std::string> visited;
    std::vector<std::string> changed;
    EXPECT_FALSE(result.ForEach([&](const StatusItem& item) {
      visited.push_back(item.Path.String());
      if (item.Status != StatusUntouched) changed.push_back(item.Path.String());
      return Error();
    }));
    EXPECT_EQ(visited.size(), result.size());
    EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
    // Equal paths are neighbours once sorted, so finding no equal pair proves that none repeats.
    EXPECT_EQ(std::adjacent_find(visited.begin(), visited.end()), visited.end());
    std::vector<std::string> kept;
    for (const StatusItem& item : result.Kept()) {
      // Kept may hold untouched items too; they are skipped so that both lists compare only
      // changes.
      if (item.Status != StatusUntouched) kept.push_back(item.Path.String());
    }
    EXPECT_EQ(kept, changed);
    EXPECT_EQ(result.ToMap().size(), result.size());
  }
  StatusItems Status(StatusFilter filter = StatusFilterDefault) const {
    Result<StatusItems> items = TryStatus(filter);
    if (!items.ok()) {
      ADD_FAILURE() << items.error().Message();
      return {};
    }
    return *items;
  }

  // StatusOptions::PathsPerPart of the statuses the fixture takes.
  size_t PathsPerPart = 0;

  std::string CachePath() const { return Path("stages/main/status.cache"); }
  // Decides whether cache entries are believed: a file at kBaseTime + 5000 is answered from a
  // cache dated kBaseTime + 10000, but hashed again when the cache is dated kBaseTime + 5000 too.
  void SetCacheTime(int64_t mtimeMs) const { SetTime(CachePath(), mtimeMs); }
  // The paths the status cache holds.
  std::set<std::string> CachedPaths() const {
    std::vector<std::string> paths = StatusCachePaths(builtins::NewAbsPath(CachePath()));
    return std::set<std::string>(paths.begin(), paths.end());
  }

 private:
  // The version made last, empty until MakeVersion first runs.
  Hash head_;
};

}  // namespace repo
