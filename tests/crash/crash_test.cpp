// Each command is run once to the end and then again and again, stopped just
// before its first, second, third ... file-system step (a create, write,
// sync, rename, link, delete, mode or time change) until it runs to the end.
// After every stop the repository's files must read as a whole repository
// (every version that it names or holds is whole: its file readable, every
// object it needs present and of the content its name says) and every
// working item must hold its content from before or after the command. Those
// checks run in this process and cost little. The checks that run the
// program again, that the repository gives a status and its versions, and
// that what a user runs next (the command again, or the command that comes
// after it) reaches the same end as after a run that was never stopped, are
// made at the stops that matter most: each stop just before a step that
// changes what a reader sees (a name that is not a temporary file's), the
// first and the last, and every few stops besides. TAVIX_CRASH_FULL=1 makes
// them at every stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "buildroot/buildroot.h"
#include "core/fingerprint/fingerprint.h"
#include "harness/run.h"

namespace crash_test {
namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using nlohmann::json;

constexpr int kKilledStatus = 99;  // the shim's exit status
// A bound on the steps of one command on the small workspace; a command that
// takes more has changed enough to be looked at again.
constexpr int kMaxSteps = 600;
// Between the stops chosen for what they precede, every this many stops is
// checked in full too, so a run of stops between two visible steps is never
// left to the cheap checks alone.
constexpr int kFullEvery = 8;

bool fullAtEveryStop() {
  const char* full = std::getenv("TAVIX_CRASH_FULL");
  return full != nullptr && std::string(full) == "1";
}

// Files written whole land under ".~tavix-<16 hex>.tmp" first (older builds:
// ".<name>.~tavix-<16 hex>.tmp"); a stop before the rename leaves one behind,
// which nothing reads.
bool isTempName(const std::string& name) {
  static const std::regex temp(R"((\..+)?\.~tavix-[0-9a-f]{16}\.tmp)");
  return std::regex_match(name, temp);
}

// Path (relative to the working directory, the repository left out) to
// "F:<content>" or "L:<link target>"; long contents are shortened to their
// size and a hash, so a failure prints readably.
using Tree = std::map<std::string, std::string>;

std::string describeContent(const std::string& content) {
  if (content.size() <= 32) return "F:" + content;
  return "F:" + content.substr(0, 8) + "... (" + std::to_string(content.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>()(content)) + ")";
}

Tree readTree(const std::string& workdir) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(workdir); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = it->path().lexically_relative(workdir).string();
    if (relative == ".tavix") {
      it.disable_recursion_pending();
      continue;
    }
    if (isTempName(it->path().filename().string())) continue;
    if (it->is_symlink()) {
      tree[relative] = "L:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      tree[relative] = describeContent(harness::ReadFile(it->path().string()));
    }
  }
  return tree;
}

class Workspace {
 public:
  Workspace() { fs::create_directories(home()); }

  std::string home() const { return root_ / "home"; }
  std::string path(const std::string& name) const { return root_ / name; }

  RunResult Run(const std::string& workdir, std::vector<std::string> args,
                std::map<std::string, std::string> env = {}) const {
    harness::RunOptions options = harness::CleanTavixOptions(home(), std::move(args), env, workdir);
    // Only the runs that are meant to stop carry the stopping point.
    options.unsetEnv.insert(options.unsetEnv.end(), {"KILLSHIM_AT", "KILLSHIM_LOG"});
    return harness::RunProgram(buildroot::Built(CRASH_PROGRAM), options);
  }
  std::string Ok(const std::string& workdir, const std::vector<std::string>& args) const {
    RunResult r = Run(workdir, args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
    return r.out;
  }
  std::string NewVersion(const std::string& workdir, const std::string& message) const {
    json made = json::parse(Ok(workdir, {"create", "version", "-m", message, "--format", "json"}), nullptr, false);
    if (made.is_discarded()) return "";
    return made["body"]["version"]["hash"];
  }

  // A copy of the folder with its modes, times and links as they are, so the
  // program sees the copy as it would see the folder itself.
  static void Copy(const std::string& from, const std::string& to) {
    copyEntry(from, to);
    std::vector<fs::path> folders{to};
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
      fs::path target = to / it->path().lexically_relative(from);
      copyEntry(it->path(), target);
      if (it->is_directory() && !it->is_symlink()) folders.push_back(target);
    }
    // A folder's time changes while it is filled; set last, deepest first.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      copyTimes(from / folder->lexically_relative(to), *folder);
    }
  }

 private:
  static void copyEntry(const fs::path& from, const fs::path& to) {
    fs::file_status status = fs::symlink_status(from);
    if (fs::is_symlink(status)) {
      fs::copy_symlink(from, to);
    } else if (fs::is_directory(status)) {
      fs::create_directory(to, from);
      return;  // its times are set once it is filled
    } else {
      fs::copy_file(from, to);
    }
    copyTimes(from, to);
  }

  static void copyTimes(const fs::path& from, const fs::path& to) {
    struct stat st;
    ASSERT_EQ(lstat(from.c_str(), &st), 0) << from;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << to;
  }

  harness::TempDir tempDir_;
  fs::path root_ = tempDir_.path();
};

// --- what a whole repository holds ----------------------------------------------

class RepositoryCheck {
 public:
  explicit RepositoryCheck(const std::string& workdir) : common_(workdir + "/.tavix") {}

  // Checks everything and returns the hash HEAD reaches ("" before the first
  // version).
  std::string Run() {
    checkObjects();
    std::string head = checkHead();
    checkRefs();
    checkParents();
    for (const auto& entry : fs::directory_iterator(common_ / "versions")) {
      std::string name = entry.path().filename().string();
      // A version file no list names yet is left by a stop before the version
      // was recorded: nothing reads it, but what it names must be stored.
      if (name.size() == 64) checkVersion(name, "held in versions/", false);
    }
    return head;
  }

  // How many versions the line of first parents from hash holds, hash
  // included; known after Run.
  int Depth(std::string hash) const {
    int depth = 0;
    for (std::set<std::string> seen; !hash.empty() && seen.insert(hash).second; ++depth) {
      auto parent = firstParents_.find(hash);
      hash = parent == firstParents_.end() ? "" : parent->second;
    }
    return depth;
  }

  // The items of a version: path to item hash.
  std::map<std::string, std::string> Items(const std::string& hash) const {
    std::map<std::string, std::string> items;
    json version = json::parse(harness::ReadFile(common_ / "versions" / hash), nullptr, false);
    if (version.is_discarded()) return items;
    for (const json& item : version["items"]) items[item["path"]] = item["hash"];
    return items;
  }

 private:
  // Every object holds the content its name says (the content hash, then the
  // extension of the path it was stored for).
  void checkObjects() {
    std::map<builtins::AbsPath, int64_t> files;
    for (const auto& entry : fs::recursive_directory_iterator(common_ / "objects")) {
      if (!entry.is_regular_file() || isTempName(entry.path().filename().string())) continue;
      files[builtins::NewAbsPath(entry.path().string())] = int64_t(entry.file_size());
      objects_.insert(entry.path().filename().string());
    }
    builtins::Result<fingerprint::FileHashes> hashes = fingerprint::HashRegularFiles(files);
    ASSERT_TRUE(hashes.ok()) << hashes.error().Message();
    for (const auto& [path, hash] : *hashes) {
      EXPECT_EQ(path.Base().substr(0, 64), hash) << "object " << path.String() << " does not hold its content";
    }
  }

  // HEAD names a track or a version, then one restore record per line whose
  // origin must be a whole version.
  std::string checkHead() {
    std::string text = harness::ReadFile(common_ / "HEAD");
    std::string target = text.substr(0, text.find('\n'));
    for (size_t at = text.find('\n'); at != std::string::npos;) {
      size_t end = text.find('\n', at + 1);
      std::string record = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      checkVersion(record.substr(0, record.find(':')), "origin of a HEAD restore record");
      at = end;
    }
    if (target.empty()) return "";
    std::string hash = target;
    if (fs::exists(common_ / "refs" / target)) hash = trackHash(common_ / "refs" / target);
    checkVersion(hash, "HEAD");
    return hash;
  }

  void checkRefs() {
    for (const auto& entry : fs::directory_iterator(common_ / "refs")) {
      std::string name = entry.path().filename().string();
      if (isTempName(name)) continue;
      checkVersion(trackHash(entry.path()), "track " + name);
    }
  }

  void checkParents() {
    std::string list = harness::ReadFile(common_ / "parents.list");
    for (size_t at = 0; at < list.size();) {
      size_t end = list.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "parents.list ends in a cut line";
      std::string line = list.substr(at, end - at);
      size_t colon = line.find(':');
      checkVersion(line.substr(0, colon), "parents.list");
      std::string parents = colon == std::string::npos ? "" : line.substr(colon + 1);
      firstParents_[line.substr(0, colon)] = parents.substr(0, parents.find(','));
      for (size_t p = 0; p < parents.size();) {
        size_t comma = std::min(parents.find(',', p), parents.size());
        if (comma > p) checkVersion(parents.substr(p, comma - p), "parent in parents.list");
        p = comma + 1;
      }
      at = end + 1;
    }
  }

  std::string trackHash(const fs::path& ref) {
    json parsed = json::parse(harness::ReadFile(ref), nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed["hash"].is_string()) << "track " << ref << " cannot be read";
    return parsed.is_object() && parsed["hash"].is_string() ? parsed["hash"].get<std::string>() : "";
  }

  // A named version is whole: its file and revision list can be read and
  // every file item's object is stored.
  void checkVersion(const std::string& hash, const std::string& namedBy, bool named = true) {
    if (!checked_.insert(hash).second) return;
    fs::path file = common_ / "versions" / hash;
    if (!fs::exists(file)) {
      ADD_FAILURE() << "version " << hash << " (" << namedBy << ") is missing";
      return;
    }
    EXPECT_TRUE(!named || fs::exists(common_ / "versions" / (hash + "-revs.list")))
        << "version " << hash << " (" << namedBy << ") has no revision list";
    json version = json::parse(harness::ReadFile(file), nullptr, false);
    if (version.is_discarded() || !version["items"].is_array()) {
      ADD_FAILURE() << "version " << hash << " (" << namedBy << ") cannot be read";
      return;
    }
    for (const json& item : version["items"]) {
      if (item["type"] != "F") continue;
      EXPECT_EQ(objects_.count(item["hash"]), 1u)
          << "version " << hash << " (" << namedBy << "): object of " << item["path"] << " is missing";
    }
  }

  fs::path common_;
  std::set<std::string> objects_;
  std::set<std::string> checked_;
  std::map<std::string, std::string> firstParents_;
};

// --- one command, stopped at every step ------------------------------------------

// A command run after the stopped one.
struct FollowUp {
  std::vector<std::string> args;
  // Whether it may be refused (create version with nothing staged); a wrong
  // refusal still shows in the result compared at the end.
  bool mayBeRefused = false;
  // A working file written (path, content) before the command runs.
  std::pair<std::string, std::string> write;
};

struct Scenario {
  std::vector<std::string> stopped;  // the command stopped at every step
  // What a user runs next, in order; the end it reaches must be the one it
  // reaches after a run that was never stopped.
  std::vector<FollowUp> next;
};

// Where a run of the command stopped, as the shim names it on standard error:
// "killshim: stopped before step N call path[ -> path]".
struct Stop {
  std::string line;
  std::string call;
  std::vector<std::string> paths;

  explicit Stop(const std::string& err) {
    size_t named = err.rfind("killshim: ");
    if (named == std::string::npos) return;
    line = err.substr(named, err.find('\n', named) - named);
    std::istringstream words(line.substr(std::string("killshim: stopped before step ").size()));
    std::string number, rest;
    words >> number >> call;
    std::getline(words >> std::ws, rest);
    size_t arrow = rest.find(" -> ");
    paths.push_back(rest.substr(0, arrow));
    if (arrow != std::string::npos) paths.push_back(rest.substr(arrow + 4));
  }

  bool isSync() const { return call == "fsync" || call == "fdatasync"; }

  // Whether the step changes what a reader of the repository or the working
  // folder can see: anything but a sync or a change to a temporary file only.
  // The stops before such a step are the last of a run of stops that leave
  // the same readable state with more or less temporary junk beside it.
  bool precedesVisibleChange() const {
    if (isSync()) return false;
    for (const std::string& path : paths) {
      if (!isTempName(fs::path(path).filename().string())) return true;
    }
    return false;
  }
};

class CrashTest : public ::testing::Test {
 protected:
  // The sample: a version "one" of a few files, folders and a link, and a
  // working directory changed in every way an item can change.
  void SetUp() override {
    ws.Ok(ws.home(), {"create", "workspace", sample});
    write("a.txt", "alpha");
    write("art/b.png", "pixels");
    write("art/c.png", "pixels");  // the same object as b.png
    write("sub/deep/d.bin", std::string(20000, 'd'));
    fs::create_symlink("a.txt", sample + "/link");
    ws.Ok(sample, {"stage", "."});
    one = ws.NewVersion(sample, "one");

    write("a.txt", "alpha, changed");
    fs::remove(sample + "/art/b.png");
    write("n.txt", "new");
    write("empty.txt", "");
    write("sub/deep/d.bin", std::string(20000, 'e'));
    fs::remove(sample + "/link");
    fs::create_symlink("sub/deep/d.bin", sample + "/link");
  }

  void write(const std::string& relative, const std::string& content) {
    harness::WriteFile(sample + "/" + relative, content);
  }

  // Runs the follow-ups; returns false after a refusal that is not allowed.
  bool runNext(const std::string& workdir, const Scenario& scenario) {
    for (const FollowUp& next : scenario.next) {
      if (!next.write.first.empty()) harness::WriteFile(workdir + "/" + next.write.first, next.write.second);
      RunResult r = ws.Run(workdir, next.args);
      if (r.status != 0 && !next.mayBeRefused) {
        ADD_FAILURE() << testing::PrintToString(next.args) << " after the stop\n" << r.out << r.err;
        return false;
      }
    }
    return true;
  }

  // The version HEAD reaches, told apart from others of the same items by
  // the number of versions on its line: a stopped run leaves HEAD where the
  // command found it or where a whole run leaves it, never a version beside
  // or beyond.
  struct Head {
    std::map<std::string, std::string> items;
    int depth = 0;
    bool operator==(const Head&) const = default;
  };

  static Head headOf(RepositoryCheck& check) {
    std::string head = check.Run();
    return {check.Items(head), check.Depth(head)};
  }

  // Where the repository and the working folder end after the follow-ups.
  // How many versions it took to get there may differ: a stop before a stage
  // leaves what was staged earlier to be made a version of its own.
  struct End {
    std::map<std::string, std::string> items;  // of the version HEAD reaches
    Tree tree;                                 // the working folder
    bool leftovers = false;                    // an unfinished removal is left
    // Temporary files in the working folder (the repository left out), which
    // the tree does not show.
    std::set<std::string> temporaries;
    bool restorePending = false;  // the record of an unfinished restore is left
  };

  static std::set<std::string> temporariesIn(const std::string& workdir) {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(workdir); it != fs::recursive_directory_iterator(); ++it) {
      std::string relative = it->path().lexically_relative(workdir).string();
      if (relative == ".tavix") {
        it.disable_recursion_pending();
        continue;
      }
      if (isTempName(it->path().filename().string())) found.insert(relative);
    }
    return found;
  }

  End endOf(const std::string& workdir) {
    RepositoryCheck check(workdir);
    return {headOf(check).items, readTree(workdir), fs::exists(workdir + "/.tavix/to-be-deleted"),
            temporariesIn(workdir), fs::exists(workdir + "/.tavix/restore.pending")};
  }

  // The checks that run the program again: the repository gives a status and
  // its versions, and the follow-ups reach the end of an uninterrupted run.
  void checkInFull(const std::string& attempt, const Scenario& scenario, const End& wanted) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status", "--format", "json"}, {"get", "versions", "--format", "json"}}) {
      RunResult r = ws.Run(attempt, args);
      EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
    }
    if (!runNext(attempt, scenario)) return;
    End ended = endOf(attempt);
    EXPECT_EQ(ended.items, wanted.items) << "HEAD's items after the follow-ups";
    EXPECT_EQ(ended.tree, wanted.tree) << "working directory after the follow-ups";
    EXPECT_EQ(ended.leftovers, wanted.leftovers) << "to-be-deleted after the follow-ups";
    EXPECT_EQ(ended.temporaries, wanted.temporaries) << "temporary files after the follow-ups";
    EXPECT_EQ(ended.restorePending, wanted.restorePending) << "restore.pending after the follow-ups";
  }

  // Stops the command at every step in a copy of the sample and checks what
  // each stop leaves, then what the follow-ups make of it.
  void StopAtEveryStep(const Scenario& scenario) {
    std::string reference = ws.path("reference");
    Workspace::Copy(sample, reference);
    RunResult whole = ws.Run(reference, scenario.stopped);
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    Tree before = readTree(sample);
    Tree after = readTree(reference);
    RepositoryCheck beforeCheck(sample), afterCheck(reference);
    Head headBefore = headOf(beforeCheck), headAfter = headOf(afterCheck);
    ASSERT_TRUE(runNext(reference, scenario));
    End wanted = endOf(reference);

    const bool everyStop = fullAtEveryStop();
    int stops = 0, inFull = 0, sinceFull = 0;
    // Two folders in turn, so the stop before a run that ends is still there
    // to be checked in full: the last stop is known only then.
    std::string attempts[2] = {ws.path("attempt-1"), ws.path("attempt-2")};
    std::string unchecked, uncheckedStop;
    for (int step = 1;; ++step) {
      ASSERT_LE(step, kMaxSteps) << "the command never ran to the end";
      std::string attempt = attempts[stops % 2];
      fs::remove_all(attempt);
      Workspace::Copy(sample, attempt);
      RunResult stopped =
          ws.Run(attempt, scenario.stopped, {{"LD_PRELOAD", buildroot::Built(KILLSHIM_PRELOAD)}, {"KILLSHIM_AT", std::to_string(step)}});
      if (stopped.status == 0) {
        if (!unchecked.empty()) {
          SCOPED_TRACE(uncheckedStop + " (the last stop)");
          checkInFull(unchecked, scenario, wanted);
          ++inFull;
        }
        break;
      }
      ASSERT_EQ(stopped.status, kKilledStatus) << "step " << step << "\n" << stopped.out << stopped.err;
      ++stops;
      Stop stop(stopped.err);
      SCOPED_TRACE(stop.line.empty() ? "step " + std::to_string(step) : stop.line);
      // A sync changes nothing that a stopped process leaves behind, so a stop
      // just after it would repeat this one.
      if (stop.isSync()) ++step;

      // What every stop must hold.
      RepositoryCheck check(attempt);
      Head head = headOf(check);
      EXPECT_TRUE(head == headBefore || head == headAfter)
          << "HEAD reaches neither the version from before nor the one from after the command (" << head.depth
          << " versions on its line, " << head.items.size() << " items)";
      for (const auto& [path, content] : readTree(attempt)) {
        bool known =
            (before.count(path) != 0 && before[path] == content) || (after.count(path) != 0 && after[path] == content);
        EXPECT_TRUE(known) << path << " holds neither its content from before nor from after the command";
      }

      bool full = everyStop || stops == 1 || stop.precedesVisibleChange() || ++sinceFull >= kFullEvery;
      if (full) {
        checkInFull(attempt, scenario, wanted);
        ++inFull;
        sinceFull = 0;
        unchecked.clear();
      } else {
        unchecked = attempt;
        uncheckedStop = stop.line;
      }
      if (HasFailure()) break;  // the first stop that fails tells the story
    }
    EXPECT_GT(stops, 0) << "the command was never stopped: is the shim preloaded?";
    std::cout << stops << " stops, " << inFull << " of them checked in full\n";
  }

  Workspace ws;
  std::string sample = ws.path("sample");
  std::string one;
};

// a.txt is staged once and changed again, so the stopped run replaces its
// staged copy. A version made right after the stop must hold what it names;
// staging again and making a version must give the version of a whole run.
TEST_F(CrashTest, Stage) {
  ws.Ok(sample, {"stage", "a.txt"});
  write("a.txt", "alpha, changed twice");
  FollowUp version{{"create", "version", "-m", "next"}, true};
  StopAtEveryStep({{"stage", "."}, {version, {{"stage", "."}}, version}});
}

// Made again after a stop, unless the stop came after the version was made;
// either way the next change is staged and made a version on top of it, with
// nothing of the stopped run in the way.
TEST_F(CrashTest, CreateVersion) {
  ws.Ok(sample, {"stage", "."});
  StopAtEveryStep({{"create", "version", "-m", "two"},
                   {{{"create", "version", "-m", "two"}, true},
                    {{"stage", "later.txt"}, false, {"later.txt", "later"}},
                    {{"create", "version", "-m", "three"}}}});
}

// Stopped at any step, version creation leaves HEAD on the old version with
// its stage, or on the new one with the stage spent: the hard restore of the
// version before then brings back its bytes and its deleted files, and
// removes the files it lacks, as after a run that was never stopped.
TEST_F(CrashTest, CreateVersionThenRestoreThePreviousVersion) {
  ws.Ok(sample, {"stage", "."});
  StopAtEveryStep({{"create", "version", "-m", "two"}, {{{"restore", "version", one, "--mode", "hard"}}}});
}

// The status makes the index of HEAD's version and writes its own cache (a
// file of the sample has new content of the same size, so it is hashed).
// Stopped at any of those steps, nothing half-written is read as an index or
// a cache: the next status, stage and version reach the end of a run that was
// never stopped.
TEST_F(CrashTest, StatusWritesTheVersionIndexAndItsCacheWhole) {
  fs::remove_all(sample + "/.tavix/cache");
  fs::remove(sample + "/.tavix/stages/main/status.cache");
  StopAtEveryStep({{"status", "--format", "json"},
                   {{{"status", "--format", "json"}}, {{"stage", "."}}, {{"create", "version", "-m", "two"}}}});
}

// What a stopped restore already brought back is its own work, not a local
// change: the safe mode that was stopped finishes the restore when run again.
TEST_F(CrashTest, RestoreVersion) {
  ws.Ok(sample, {"stage", "."});
  ws.NewVersion(sample, "two");
  StopAtEveryStep({{"restore", "version", one}, {{{"restore", "version", one}}}});
}

// A restore stopped while it writes into a folder only its target has, then
// undone by a restore back to HEAD's version, which has nothing to write
// there: the undoing removes the temporary file the stopped one left and its
// record, at every stop.
TEST_F(CrashTest, RestoreVersionUndone) {
  write("only-two/big.bin", std::string(3 << 20, 'b'));
  write("only-two/small.txt", "small");
  ws.Ok(sample, {"stage", "."});
  std::string two = ws.NewVersion(sample, "two");
  ws.Ok(sample, {"restore", "version", one, "--mode", "hard"});
  StopAtEveryStep({{"restore", "version", two}, {{{"restore", "version", one}}}});
}

TEST_F(CrashTest, RestoreItem) {
  ws.Ok(sample, {"stage", "."});
  ws.NewVersion(sample, "two");
  std::vector<std::string> restore = {"restore", "item", one, "a.txt", "art/b.png", "link"};
  StopAtEveryStep({restore, {{restore}}});
}

// A pathspec matches whole names: notc.png is no c.png, and its local edit
// stays at every stop.
TEST_F(CrashTest, RestoreItemLeavesOtherNamesAlone) {
  write("notc.png", "two");
  ws.Ok(sample, {"stage", "."});
  ws.NewVersion(sample, "two");
  write("notc.png", "edited, never restored");
  write("art/c.png", "changed");
  std::vector<std::string> restore = {"restore", "item", one, "c.png"};
  StopAtEveryStep({restore, {{restore}}});
  ws.Ok(sample, restore);
  EXPECT_EQ(harness::ReadFile(sample + "/notc.png"), "edited, never restored");
  EXPECT_EQ(harness::ReadFile(sample + "/art/c.png"), "pixels");
}

// keep-new keeps a file that is new to HEAD at every stop, and deletions may
// leave a folder of empty folders where the target has a file.
TEST_F(CrashTest, RestoreVersionKeepNew) {
  ws.Ok(sample, {"stage", "."});
  ws.NewVersion(sample, "two");
  write("mine.txt", "new, kept");
  std::vector<std::string> restore = {"restore", "version", one, "--mode", "keep-new"};
  StopAtEveryStep({restore, {{{"restore", "version", one, "--mode", "hard"}}}});
  ws.Ok(sample, restore);
  EXPECT_EQ(harness::ReadFile(sample + "/mine.txt"), "new, kept");
}

}  // namespace
}  // namespace crash_test
