// Seeded random histories of a small workspace, checked against git: files
// that become folders and folders that become files, folders that hold only
// links, empty files, contents of one size, times that come back (touched
// files), whole and partial stages, versions, and restores with one worker or
// many. git sees the same working directory (its own folder is one the
// repository never looks at, and it leaves out the repository's), and after
// every step both must report the same changed paths; a version must hold
// what git's commit of the same stage holds, and a restore must leave both
// with nothing changed. Fixed seeds and a fixed number of steps keep it
// deterministic and cheap; a failure names its seed and step.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/repo/createversion.h"
#include "core/repo/restore.h"
#include "core/repo/stage.h"
#include "core/repo/status_fixture_test.h"
#include "harness/run.h"

namespace repo {
namespace {

namespace fs = std::filesystem;

// Seeds whose histories met the faults this test was written for within
// their steps (seed 3 a folder of only links that a restore could not make,
// seed 9 a version holding a file and an item below it); more seeds and
// steps find them too, at a cost the test run cannot afford.
constexpr unsigned kSeeds[] = {3, 9};
constexpr int kStepsPerSeed = 10;

// Few places, so that they collide often: a file and a folder of one name
// (a, b), a folder that holds only links (l), a link that may become a file
// (b), and contents of one size (the empty one among them).
const std::vector<std::string> kFiles = {"a", "a/x", "b", "b/y", "c"};
const std::vector<std::string> kLinks = {"l/1", "l/2/3", "b"};
const std::vector<std::string> kContents = {"", "x", "y"};

std::string findGit() {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/git";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class RandomHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = findGit();
    if (git_.empty()) GTEST_SKIP() << "git is not installed";
  }

  std::string wd(const std::string& relative) const { return f_->WorkPath(relative); }

  harness::RunResult git(std::vector<std::string> args) const {
    harness::RunOptions options;
    options.args = std::move(args);
    options.cwd = f_->repo.Workdir.String();
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
                   {"GIT_AUTHOR_NAME", "t"},     {"GIT_AUTHOR_EMAIL", "t@t"},
                   {"GIT_COMMITTER_NAME", "t"},  {"GIT_COMMITTER_EMAIL", "t@t"}};
    options.timeoutSeconds = 60;
    harness::RunResult r = harness::RunProgram(git_, options);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(options.args) << r.out << r.err;
    return r;
  }

  // Paths git sees changed between its index (the version) and the files.
  std::set<std::string> gitChanged() const {
    std::set<std::string> paths;
    std::stringstream lines(git({"status", "--porcelain", "-uall", "--no-renames"}).out);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 3) paths.insert(line.substr(3));
    }
    return paths;
  }
  // Paths the status sees changed against HEAD (the stage is empty).
  std::set<std::string> ourChanged() const {
    Result<StatusItems> status = f_->TryStatus();
    EXPECT_TRUE(status.ok()) << status.error().Message();
    std::set<std::string> paths;
    if (!status.ok()) return paths;
    constexpr StatusFlag kWorkingChange = StatusWdAdded | StatusWdDeleted | StatusWdModified;
    for (const auto& [path, item] : *status) {
      if (item.Status & kWorkingChange) paths.insert(path.String());
    }
    return paths;
  }

  // Clears the way for an item at relative: a file or link above it, a
  // folder or anything else at it.
  void clearFor(const std::string& relative) const {
    std::error_code ignored;
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      std::string above = relative.substr(0, slash);
      if (isItem(above)) fs::remove(wd(above), ignored);
    }
    fs::remove_all(wd(relative), ignored);
    fs::create_directories(fs::path(wd(relative)).parent_path(), ignored);
  }
  // Removes whatever is at relative; nothing when something above it is no folder.
  void removeAt(const std::string& relative) const {
    std::error_code ignored;
    fs::remove_all(wd(relative), ignored);
  }

  bool isFile(const std::string& relative) const {
    struct stat st;
    return lstat(wd(relative).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool isItem(const std::string& relative) const {
    struct stat st;
    return lstat(wd(relative).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }

  // One change of the working directory.
  void mutate() {
    unsigned kind = rng_() % 10;
    if (kind < 3) {  // a file written, with a time no write used before
      std::string path = pick(kFiles);
      clearFor(path);
      int64_t time = nextTime();
      f_->WriteWork(path, pick(kContents), time);
      pathTimes_[path].push_back(time);
    } else if (kind < 5) {  // a link
      std::string path = pick(kLinks);
      clearFor(path);
      f_->Link(pick(std::vector<std::string>{"a", "../c", "nowhere"}), path);
    } else if (kind < 6) {  // an item removed
      removeAt(pick(rng_() % 2 ? kFiles : kLinks));
    } else if (kind < 7) {  // a whole folder removed
      removeAt(pick(std::vector<std::string>{"a", "b", "l"}));
    } else {  // a file touched back to a time it had before, its bytes kept
      std::string path = pick(kFiles);
      auto times = pathTimes_.find(path);
      if (!isFile(path) || times == pathTimes_.end()) return;
      // Not HEAD's time of the path: other bytes of the same size at the
      // time HEAD records cannot be told apart without reading every file,
      // by this status or by git's.
      int64_t time = pick(times->second);
      if (time != headTime(path)) f_->SetTime(wd(path), time);
    }
  }

  // The time HEAD's version records for the path, or -1.
  int64_t headTime(const std::string& path) const {
    Result<RepositorySnapshot> snapshot = f_->repo.TakeSnapshotWithHead({});
    EXPECT_TRUE(snapshot.ok()) << snapshot.error().Message();
    if (!snapshot.ok() || snapshot->Versions.empty()) return -1;
    const VersionItems& items = snapshot->Versions.begin()->second.Items;
    auto item = items.find(builtins::NewRelPath(path));
    return item == items.end() ? -1 : item->second.Stats.Mtime;
  }

  // Stages everything, or one existing item, in both; makes the version and
  // the commit; checks they hold the same paths.
  void makeVersion() {
    // A partial stage takes one item that changed (a file that replaced a
    // folder, say), as a user stages what they see changed.
    std::vector<std::string> pathspecs = {"."};
    std::vector<std::string> changed;
    for (const std::string& path : gitChanged()) {
      if (isItem(path)) changed.push_back(path);
    }
    if (!changed.empty() && rng_() % 2 == 0) pathspecs = {pick(changed)};
    Result<StageResult> staged = f_->repo.Stage("main", pathspecs, StageOptions{});
    ASSERT_TRUE(staged.ok()) << staged.error().Message();
    Result<RepositorySnapshot> snapshot = f_->repo.TakeSnapshotWithHead({});
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().Message();
    CreateVersionOptions options;
    options.AllowEmptyStage = true;
    Result<Version> made = f_->repo.CreateVersion(*snapshot, "v", "main", options);
    ASSERT_TRUE(made.ok()) << made.error().Message();

    std::vector<std::string> add = {"add", "-A", "--"};
    add.insert(add.end(), pathspecs.begin(), pathspecs.end());
    git(add);
    git({"commit", "-q", "--allow-empty", "--no-verify", "-m", "v"});
    std::string commit = git({"rev-parse", "HEAD"}).out;
    commit.pop_back();
    versions_.emplace_back(made->Hash, commit);

    std::set<std::string> ours;
    for (const auto& [path, item] : made->Items) ours.insert(path.String());
    std::set<std::string> theirs;
    std::stringstream lines(git({"ls-tree", "-r", "--name-only", "HEAD"}).out);
    for (std::string line; std::getline(lines, line);) theirs.insert(line);
    EXPECT_EQ(ours, theirs) << "the version and git's commit hold other paths";
  }

  // Restores an earlier version (safe when nothing changed, else hard) with
  // one worker or many; afterwards nothing is changed for either.
  void restore(bool clean) {
    const auto& [hash, commit] = pick(versions_);
    RestoreVersionOptions options;
    options.Mode = clean && rng_() % 2 ? "safe" : "hard";
    options.Workers = rng_() % 2 ? 1 : 8;
    Result<RestoredVersion> restored = f_->repo.RestoreVersion(hash, options);
    ASSERT_TRUE(restored.ok()) << options.Mode << " restore of " << hash << ": " << restored.error().Message();
    git({"reset", "-q", "--mixed", commit});
    EXPECT_EQ(gitChanged(), std::set<std::string>{}) << "git sees changes after the restore";
    EXPECT_EQ(ourChanged(), std::set<std::string>{}) << "the status sees changes after the restore";
  }

  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[rng_() % from.size()];
  }
  int64_t nextTime() {
    int64_t time = 1700000000000 + int64_t(times_.size() + 1) * 1000;
    times_.push_back(time);
    return time;
  }

  void run(unsigned seed) {
    rng_.seed(seed);
    git({"init", "-q"});
    harness::WriteFile(wd(".git/info/exclude"), "/.tavix\n");
    makeVersion();
    for (int step = 0; step < kStepsPerSeed && !HasFailure(); ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
      int changes = 1 + int(rng_() % 3);
      for (int i = 0; i < changes; ++i) mutate();
      std::set<std::string> theirs = gitChanged();
      EXPECT_EQ(ourChanged(), theirs) << "the status and git see other changes";
      unsigned next = rng_() % 5;
      if (next < 2) {
        makeVersion();
      } else if (next < 4) {
        restore(theirs.empty());
      }
    }
  }

  std::unique_ptr<StatusFixture> f_;
  std::string git_;
  std::mt19937 rng_;
  std::vector<int64_t> times_;
  std::map<std::string, std::vector<int64_t>> pathTimes_;  // the times each file was written with
  std::vector<std::pair<Hash, std::string>> versions_;  // version and git commit
};

TEST_F(RandomHistory, StatusStageVersionsAndRestoresAgreeWithGit) {
  for (unsigned seed : kSeeds) {
    if (HasFailure()) break;
    // Each seed starts from an empty workspace of its own.
    f_ = std::make_unique<StatusFixture>();
    times_.clear();
    pathTimes_.clear();
    versions_.clear();
    run(seed);
  }
}

}  // namespace
}  // namespace repo
