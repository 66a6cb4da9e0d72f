// Each command is run once to the end and then again and again, stopped just
// before its first, second, third ... file-system step (a create, write,
// sync, rename, link, delete, mode or time change) until it runs to the end.
// After every stop the repository must open and give a status, every version
// that the repository names or holds must be whole (its file readable, every
// object it needs present and of the content its name says), every working
// item must hold its content from before or after the command, and what a user
// runs next (the command again, or the command that comes after it) must
// reach the same end as after a run that was never stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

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

// Files written whole land under ".<name>.<16 hex>.tmp" first; a stop before
// the rename leaves one behind, which nothing reads.
bool isTempName(const std::string& name) {
  static const std::regex temp(R"(\..+\.[0-9a-f]{16}\.tmp)");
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
    std::string relative = fs::relative(it->path(), workdir).string();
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
    harness::RunOptions options;
    options.args = std::move(args);
    options.env = {{"HOME", home()}, {"XDG_CONFIG_HOME", home() + "/.config"}};
    options.env.insert(env.begin(), env.end());
    options.unsetEnv = {"TAVIX_WORKDIR",
                        "TAVIX_LOAD_ENV",
                        "TAVIX_CMDARGS",
                        "TAVIX_EXEC_LOG",
                        "TAVIX_STABLEHASH",
                        "TAVIX_REPORT_ENDPOINT",
                        "TAVIX_CONFIG_IGNORE_ITEMS",
                        "TAVIX_CONFIG_IGNORE_PATTERN_MATCHING",
                        "KILLSHIM_AT",
                        "KILLSHIM_LOG"};
    options.cwd = workdir;
    return harness::RunProgram(harness::BuiltProgram("bin/tavix"), options);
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

  // A copy of the folder with its times and links as they are.
  void Copy(const std::string& from, const std::string& to) const {
    harness::RunOptions options;
    options.args = {"-a", from, to};
    RunResult r = harness::RunProgram("/bin/cp", options);
    ASSERT_EQ(r.status, 0) << r.err;
  }

 private:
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
};

// --- one command, stopped at every step ------------------------------------------

// A command run after the stopped one.
struct FollowUp {
  std::vector<std::string> args;
  // Whether it may be refused (create version with nothing staged); a wrong
  // refusal still shows in the result compared at the end.
  bool mayBeRefused = false;
};

struct Scenario {
  std::vector<std::string> stopped;  // the command stopped at every step
  // What a user runs next, in order; the end it reaches must be the one it
  // reaches after a run that was never stopped.
  std::vector<FollowUp> next;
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
      RunResult r = ws.Run(workdir, next.args);
      if (r.status != 0 && !next.mayBeRefused) {
        ADD_FAILURE() << testing::PrintToString(next.args) << " after the stop\n" << r.out << r.err;
        return false;
      }
    }
    return true;
  }

  // Stops the command at every step in a copy of the sample and checks what
  // each stop leaves, then what the follow-ups make of it.
  void StopAtEveryStep(const Scenario& scenario) {
    std::string reference = ws.path("reference");
    ws.Copy(sample, reference);
    RunResult whole = ws.Run(reference, scenario.stopped);
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    Tree before = readTree(sample);
    Tree after = readTree(reference);
    ASSERT_TRUE(runNext(reference, scenario));
    RepositoryCheck wanted(reference);
    std::map<std::string, std::string> wantedItems = wanted.Items(wanted.Run());
    Tree wantedTree = readTree(reference);

    int stops = 0;
    for (int step = 1;; ++step) {
      ASSERT_LE(step, kMaxSteps) << "the command never ran to the end";
      std::string attempt = ws.path("attempt");
      fs::remove_all(attempt);
      ws.Copy(sample, attempt);
      RunResult stopped =
          ws.Run(attempt, scenario.stopped, {{"LD_PRELOAD", KILLSHIM_PRELOAD}, {"KILLSHIM_AT", std::to_string(step)}});
      if (stopped.status == 0) break;
      ASSERT_EQ(stopped.status, kKilledStatus) << "step " << step << "\n" << stopped.out << stopped.err;
      ++stops;
      size_t named = stopped.err.rfind("killshim: ");
      std::string where = named == std::string::npos ? "step " + std::to_string(step) : stopped.err.substr(named);
      SCOPED_TRACE(where);
      // A sync changes nothing that a stopped process leaves behind, so a stop
      // just after it would repeat this one.
      if (where.find(" fsync ") != std::string::npos || where.find(" fdatasync ") != std::string::npos) ++step;

      RepositoryCheck(attempt).Run();
      RunResult status = ws.Run(attempt, {"status", "--format", "json"});
      EXPECT_EQ(status.status, 0) << "status\n" << status.out << status.err;
      for (const auto& [path, content] : readTree(attempt)) {
        bool known =
            (before.count(path) != 0 && before[path] == content) || (after.count(path) != 0 && after[path] == content);
        EXPECT_TRUE(known) << path << " holds neither its content from before nor from after the command";
      }

      if (runNext(attempt, scenario)) {
        RepositoryCheck ended(attempt);
        EXPECT_EQ(ended.Items(ended.Run()), wantedItems) << "HEAD's items after the follow-ups";
        EXPECT_EQ(readTree(attempt), wantedTree) << "working directory after the follow-ups";
      }
      if (HasFailure()) break;  // the first stop that fails tells the story
    }
    EXPECT_GT(stops, 0) << "the command was never stopped: is the shim preloaded?";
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

// Made again after a stop, unless the stop came after the version was made.
TEST_F(CrashTest, CreateVersion) {
  ws.Ok(sample, {"stage", "."});
  StopAtEveryStep({{"create", "version", "-m", "two"}, {{{"create", "version", "-m", "two"}, true}}});
}

// The items a stopped restore already brought back are local changes against
// HEAD, which the safe mode refuses to touch; the hard mode finishes the
// restore.
TEST_F(CrashTest, RestoreVersion) {
  ws.Ok(sample, {"stage", "."});
  ws.NewVersion(sample, "two");
  StopAtEveryStep({{"restore", "version", one}, {{{"restore", "version", one, "--mode", "hard"}}}});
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
