// restore item and restore version through the program: every mode on a real
// workspace made with stage and create version, the paths that must never be
// written, and the result in human text, json and proto.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/protoapi/tavix.pb.h"
#include "harness/run.h"

namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using nlohmann::json;
using Tree = std::map<std::string, std::string>;

class Restore : public ::testing::Test {
 public:
  Restore() {
    RunResult made = run({"create", "workspace", wd()});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
  }

  std::string wd(const std::string& relative = "") const {
    return relative.empty() ? home_ / "w" : home_ / ("w/" + relative);
  }
  std::string common(const std::string& relative) const { return wd(".tavix/" + relative); }

  RunResult run(std::vector<std::string> args) const {
    return harness::RunTavix(home_.path(), std::move(args), {}, fs::exists(wd()) ? wd() : home_.path());
  }
  std::string ok(const std::vector<std::string>& args) const {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
    return r.out;
  }
  json asJson(std::vector<std::string> args) const {
    args.insert(args.end(), {"--format", "json"});
    RunResult r = run(args);
    json parsed = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.out << r.err;
    return parsed;
  }
  // The message of a failed run in json.
  std::string failure(std::vector<std::string> args) const {
    json out = asJson(std::move(args));
    EXPECT_EQ(out["header"]["type"], "error") << out.dump();
    return out["body"]["message"].is_string() ? out["body"]["message"].get<std::string>() : out.dump();
  }

  void put(const std::string& path, const std::string& content) const { harness::WriteFile(wd(path), content); }
  void link(const std::string& path, const std::string& target) const {
    fs::create_directories(fs::path(wd(path)).parent_path());
    fs::create_symlink(target, wd(path));
  }
  // Stages everything (deletions too) and records a version.
  std::string version(const std::string& message) const {
    ok({"stage", "."});
    json made = asJson({"create", "version", "-m", message});
    return made["body"]["version"]["hash"].get<std::string>();
  }

  // Every visible file and link ("-> target" for links).
  Tree tree() const {
    Tree files;
    for (auto it = fs::recursive_directory_iterator(wd()); it != fs::recursive_directory_iterator(); ++it) {
      std::string path = it->path().lexically_relative(wd()).string();
      if (path == ".tavix") {
        it.disable_recursion_pending();
      } else if (it->is_symlink()) {
        files[path] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        files[path] = harness::ReadFile(it->path().string());
      }
    }
    return files;
  }
  std::string head() const { return harness::ReadFile(common("HEAD")); }

  // v1 = {a.txt, b/c.txt, l -> a.txt}; v2 (HEAD, on red-track) changes a.txt,
  // deletes b/c.txt and adds d.txt.
  void twoVersions() {
    put("a.txt", "first a");
    put("b/c.txt", "first c");
    link("l", "a.txt");
    v1 = version("one");
    put("a.txt", "second a, longer");
    fs::remove(wd("b/c.txt"));
    put("d.txt", "new in two");
    v2 = version("two");
  }

  harness::TempDir home_;
  std::string v1, v2;
  const Tree first = {{"a.txt", "first a"}, {"b/c.txt", "first c"}, {"l", "-> a.txt"}};
  const Tree second = {{"a.txt", "second a, longer"}, {"d.txt", "new in two"}, {"l", "-> a.txt"}};
};

Tree with(Tree tree, const Tree& changes) {
  for (const auto& [path, content] : changes) {
    if (content.empty()) {
      tree.erase(path);
    } else {
      tree[path] = content;
    }
  }
  return tree;
}

// The body of a proto response: 4 length bytes, header, 4 length bytes, body.
std::string protoBody(const std::string& out) {
  auto length = [&out](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && at + i < out.size(); ++i) value |= uint32_t(uint8_t(out[at + i])) << (8 * i);
    return value;
  };
  size_t bodyAt = 4 + length(0);
  EXPECT_EQ(out.size(), bodyAt + 4 + length(bodyAt)) << "framing";
  return out.substr(std::min(out.size(), bodyAt + 4));
}

const char* const kLocalChanges = "Cannot restore, local changes exist. Run 'tavix status' to see the list of changes.";

// Each scenario: local changes on top of v2, then "restore version v1" with
// the flags; the tree afterwards, the operations reported and HEAD.
struct Scenario {
  std::string name;
  std::function<void(Restore&)> change;
  std::vector<std::string> flags;
  std::string error;           // empty: the restore succeeds
  Tree after;                  // when it succeeds
  std::map<std::string, int> ops;
  bool headMoves = true;
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class Modes : public Restore, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Modes, RestoreVersion) {
  const Scenario& s = GetParam();
  twoVersions();
  if (s.change) s.change(*this);
  Tree before = tree();
  std::vector<std::string> args = {"restore", "version", v1};
  args.insert(args.end(), s.flags.begin(), s.flags.end());

  if (!s.error.empty()) {
    EXPECT_EQ(failure(args), s.error);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(head(), "red-track");
    return;
  }
  json out = asJson(args);
  ASSERT_EQ(out["header"]["type"], "response") << out.dump();
  EXPECT_EQ(out["header"]["name"], "repo.CmdRestoreVersion");
  std::map<std::string, int> ops;
  for (const auto& [path, op] : out["body"]["ops"].items()) ops[path] = op["op"].get<int>();
  EXPECT_EQ(ops, s.ops);
  EXPECT_EQ(out["body"]["change"], "");
  EXPECT_EQ(out["body"]["flushed"], false);
  EXPECT_EQ(tree(), s.after);
  EXPECT_EQ(head(), s.headMoves ? v1 : "red-track");
}

const std::map<std::string, int> kCleanOps = {{"a.txt", 1}, {"b/c.txt", 1}, {"d.txt", 2}};
const Tree kFirst = {{"a.txt", "first a"}, {"b/c.txt", "first c"}, {"l", "-> a.txt"}};
const Tree kSecond = {{"a.txt", "second a, longer"}, {"d.txt", "new in two"}, {"l", "-> a.txt"}};

auto modify = [](Restore& r) { r.put("a.txt", "changed locally"); };
auto addNew = [](Restore& r) { r.put("new.txt", "mine"); };
auto addWhatTheTargetHolds = [](Restore& r) { r.put("b/c.txt", "mine, not the version's"); };
auto retargetLink = [](Restore& r) {
  fs::remove(r.wd("l"));
  r.link("l", "d.txt");
};

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Modes,
    ::testing::Values(
        Scenario{"CleanTreeSafe", nullptr, {}, "", kFirst, kCleanOps},
        Scenario{"CleanTreeKeepNew", nullptr, {"--mode", "keep-new"}, "", kFirst, kCleanOps},
        Scenario{"CleanTreeHard", nullptr, {"--mode=hard"}, "", kFirst, kCleanOps},
        Scenario{"LocalModificationSafeRefused", modify, {}, kLocalChanges},
        Scenario{"LocalModificationKeepNewRefused", modify, {"--mode", "keep-new"}, kLocalChanges},
        Scenario{"HardOverwrites", modify, {"--mode", "hard"}, "", kFirst, kCleanOps},
        Scenario{"NewFileSafeRefused", addNew, {}, kLocalChanges},
        Scenario{"KeepNewKeeps", addNew, {"--mode", "keep-new"}, "", with(kFirst, {{"new.txt", "mine"}}), kCleanOps},
        Scenario{"HardDeletesUntracked", addNew, {"--mode", "hard"}, "", kFirst,
                 {{"a.txt", 1}, {"b/c.txt", 1}, {"d.txt", 2}, {"new.txt", 2}}},
        Scenario{"KeepNewNeverOverwritesANewFile", addWhatTheTargetHolds, {"--mode", "keep-new"},
                 "Cannot restore, the target version would overwrite new files: b/c.txt"},
        // A kept new item where the target needs the other kind (file or
        // folder) stops the restore before anything changed.
        Scenario{"KeepNewFileWhereTheTargetHasAFolder",
                 [](Restore& r) {
                   fs::remove(r.wd("b"));  // left empty by version two
                   r.put("b", "mine");
                 },
                 {"--mode", "keep-new"},
                 "Cannot restore, b/c.txt would need a folder where the working directory has the file b"},
        Scenario{"KeepNewFolderWhereTheTargetHasAFile", [](Restore& r) { r.put("b/c.txt/mine", "mine"); },
                 {"--mode", "keep-new"},
                 "Cannot restore, b/c.txt would replace a folder of the working directory that holds b/c.txt/mine"},
        Scenario{"LinkRetargetedHard", retargetLink, {"--mode", "hard"}, "", kFirst,
                 {{"a.txt", 1}, {"b/c.txt", 1}, {"d.txt", 2}, {"l", 1}}},
        Scenario{"DryRunChangesNothing", modify, {"--mode", "hard", "--dry-run"}, "",
                 with(kSecond, {{"a.txt", "changed locally"}}), kCleanOps, false},
        Scenario{"EmptyModeRefused", nullptr, {"--mode", ""}, "invalid restore mode '', must be 'hard' or 'keep-new'"},
        Scenario{"EmptyModeWithEqualsRefused", nullptr, {"--mode="},
                 "invalid restore mode '', must be 'hard' or 'keep-new'"}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Every visible file and link, large contents by size and a hash, so a
// failure prints readably.
Tree summary(const Tree& tree) {
  Tree summed;
  for (const auto& [path, content] : tree) {
    summed[path] = content.size() <= 64 ? content
                                        : std::to_string(content.size()) + " bytes, hash " +
                                              std::to_string(std::hash<std::string>()(content));
  }
  return summed;
}

// A new folder whose items are split in path order by those of its
// sub-folders, with a link among them and large files after it: its runs go
// to different workers, and the link is written while the large files are.
// Restored into a working directory without the folder, on any number of
// workers, it comes back whole every time.
TEST_F(Restore, FolderSplitAcrossWorkersIsRestoredWholeEveryTime) {
  put("one.txt", "one");
  v1 = version("one");
  for (int i = 0; i < 60; ++i) put("X/f" + std::to_string(10 + i) + ".txt", "small " + std::to_string(i));
  put("X/d/inner.txt", "first sub-folder");
  link("X/ln", "f10.txt");
  put("X/m/inner.txt", "second sub-folder");
  for (int i = 0; i < 6; ++i) put("X/n" + std::to_string(i) + ".bin", std::string(8 << 20, char('a' + i)));
  v2 = version("two");
  const Tree wanted = summary(tree());
  for (std::string workers : {"2", "3", "4", "8", "16"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(workers + " workers, round " + std::to_string(round));
      std::map<std::string, std::string> env = {{"TAVIX_RESTORE_WORKERS", workers}};
      RunResult back = harness::RunTavix(home_.path(), {"restore", "version", v1, "--mode", "hard"}, env, wd());
      ASSERT_EQ(back.status, 0) << back.out << back.err;
      fs::remove_all(wd("X"));
      RunResult restored = harness::RunTavix(home_.path(), {"restore", "version", v2, "--mode", "hard"}, env, wd());
      ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
      EXPECT_EQ(summary(tree()), wanted);
      EXPECT_EQ(head(), v2);
      EXPECT_EQ(std::distance(fs::directory_iterator(wd("X")), fs::directory_iterator()), 69)
          << "the items and sub-folders only, no temporary file";
    }
  }
}

// A restore stopped by a failure (an object gone from the store) leaves what
// it wrote; that is no local change to the restore that follows, so the safe
// mode finishes it once the object is back.
TEST_F(Restore, StoppedRestoreIsFinishedInSafeMode) {
  twoVersions();
  json version = json::parse(harness::ReadFile(common("versions/" + v1)));
  std::string hash;
  for (const json& item : version["items"]) {
    if (item["path"] == "b/c.txt") hash = item["hash"];
  }
  ASSERT_FALSE(hash.empty());
  std::string object = common("objects/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash);
  fs::rename(object, object + ".aside");
  std::string stopped = failure({"restore", "version", v1, "--mode", "hard"});
  EXPECT_NE(stopped.find("b/c.txt"), std::string::npos) << stopped;
  EXPECT_EQ(tree(), with(first, {{"b/c.txt", ""}})) << "a.txt written, d.txt deleted, then the stop";
  EXPECT_EQ(head(), "red-track");
  // Without the object the safe mode meets the same failure, not local changes.
  stopped = failure({"restore", "version", v1});
  EXPECT_NE(stopped.find("b/c.txt"), std::string::npos) << stopped;
  fs::rename(object + ".aside", object);
  ok({"restore", "version", v1});
  EXPECT_EQ(tree(), first);
  EXPECT_EQ(head(), v1);
  EXPECT_FALSE(fs::exists(common("restore.pending")));
  EXPECT_EQ(ok({"restore", "version", v2}), "restored/deleted 3 items\n    a.txt\n    b/c.txt\n    d.txt\n");
  EXPECT_EQ(tree(), second);
}

TEST_F(Restore, HumanOutputListsPathsInByteOrder) {
  put("b", "b");
  put("a/x", "x");
  put("B", "upper");
  std::string empty = version("files");
  fs::remove(wd("b"));
  fs::remove_all(wd("a"));
  put("b/a", "later");
  version("moved");
  // b/a goes (its folder stays, empty, and gives way to the file b), a/x, b
  // and the locally deleted B come back; upper case sorts first.
  fs::remove(wd("B"));
  EXPECT_EQ(ok({"restore", "version", empty, "--mode", "hard"}),
            "restored/deleted 4 items\n    B\n    a/x\n    b\n    b/a\n");
  EXPECT_EQ(ok({"restore", "version", empty}), "no items restored/deleted\n");
  EXPECT_EQ(ok({"restore", "version", "HEAD", "--no-color"}), "no items restored/deleted\n");
}

TEST_F(Restore, TrackTargetKeepsHeadOnTheTrackAndLogsOldAndNew) {
  twoVersions();
  ok({"restore", "version", "red-track*1"});
  EXPECT_EQ(head(), v1);
  EXPECT_EQ(tree(), first);
  ok({"restore", "version", "red-track"});
  EXPECT_EQ(head(), "red-track");
  EXPECT_EQ(tree(), second);
  std::string log = harness::ReadFile(common("logs/HEAD"));
  EXPECT_NE(log.find("\t" + v2 + "\t" + v1 + "\t(restore) one\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + v1 + "\t" + v2 + "\t(restore) two\n"), std::string::npos) << log;
}

TEST_F(Restore, StackKeepsHeadAndMarksItemsRestored) {
  twoVersions();
  EXPECT_EQ(ok({"restore", "version", v1, "--stack"}), "restored/deleted 3 items\n    a.txt\n    b/c.txt\n    d.txt\n");
  EXPECT_EQ(tree(), first);
  std::string records = head();
  ASSERT_EQ(records.rfind("red-track\n", 0), 0u) << records;
  EXPECT_NE(records.find("\n" + v1 + ":a.txt:1:7:"), std::string::npos) << records;
  EXPECT_NE(records.find("\n" + v1 + ":b/c.txt:1:7:"), std::string::npos) << records;
  EXPECT_EQ(records.find("d.txt"), std::string::npos) << records;
  json status = asJson({"status"});
  EXPECT_NE(status.dump().find(v1), std::string::npos) << "the status names the origin of restored items";

  // Stacking HEAD's own version restores without records.
  put("d.txt", "back");
  ok({"restore", "version", "red-track", "--stack", "--mode", "hard"});
  EXPECT_EQ(head(), records);
  EXPECT_EQ(tree(), second);
}

TEST_F(Restore, ItemsByPathspecAreRestoredAndRecorded) {
  put("tex/a.png", "a1");
  put("tex/sub/b.png", "b1");
  put("data.png", "d1");
  put("notes.txt", "n1");
  std::string one = version("one");
  put("tex/a.png", "a2");
  fs::remove(wd("tex/sub/b.png"));
  put("notes.txt", "n2");
  version("two");

  // A folder, then a file name that also ends other paths.
  EXPECT_EQ(ok({"restore", "item", one, "tex"}), "restored 2 items:\n    tex/a.png\n    tex/sub/b.png\n");
  EXPECT_EQ(harness::ReadFile(wd("tex/a.png")), "a1");
  EXPECT_EQ(harness::ReadFile(wd("tex/sub/b.png")), "b1");
  // A name matches whole path elements: data.png is no a.png, and its local
  // edit stays.
  put("tex/a.png", "a3");
  put("data.png", "d2, edited");
  EXPECT_EQ(ok({"restore", "item", one, "a.png"}), "restored 1 items:\n    tex/a.png\n");
  EXPECT_EQ(harness::ReadFile(wd("tex/a.png")), "a1");
  EXPECT_EQ(harness::ReadFile(wd("data.png")), "d2, edited");
  EXPECT_EQ(harness::ReadFile(wd("notes.txt")), "n2");

  // Patterns, absolute pathspecs and an --args-input file add up.
  harness::WriteFile(home_ / "args.txt", wd("notes.txt") + "\n");
  json out = asJson({"restore", "item", one, "*.none", "--args-input", home_ / "args.txt"});
  EXPECT_EQ(out["header"]["name"], "repo.CmdRestoreItem");
  ASSERT_EQ(out["body"]["restoredItems"].size(), 1u) << out.dump();
  const json& notes = out["body"]["restoredItems"]["notes.txt"];
  EXPECT_EQ(notes["path"], "notes.txt");
  EXPECT_EQ(notes["type"], "F");
  EXPECT_EQ(notes["stats"]["size"], 2);
  EXPECT_EQ(notes["revision"], 1);
  EXPECT_EQ(harness::ReadFile(wd("notes.txt")), "n1");

  // HEAD kept its track and gained one record per restored item.
  std::string records = head();
  EXPECT_EQ(records.rfind("red-track\n", 0), 0u);
  EXPECT_NE(records.find(one + ":notes.txt:1:2:"), std::string::npos) << records;
  EXPECT_NE(records.find(one + ":tex/sub/b.png:1:2:"), std::string::npos) << records;

  EXPECT_EQ(ok({"restore", "item", one, "nothing-matches"}), "no file restored\n");
  EXPECT_EQ(failure({"restore", "item", one, "/elsewhere/x"}), "Pathspec /elsewhere/x is not within the repository");
}

// With require-include a new file stays excluded until it is included; it is
// the user's own all the same, and only the hard mode overwrites it.
TEST_F(Restore, NewFilesNotYetIncludedAreNeverOverwritten) {
  fs::remove_all(wd());
  ok({"create", "workspace", wd(), "--feature-require-include"});
  put("a.txt", "a");
  put("p.txt", "the version's");
  ok({"include", "."});
  std::string one = version("one");
  fs::remove(wd("p.txt"));
  version("two");
  put("p.txt", "mine, never included");
  EXPECT_NE(asJson({"status"}).dump().find("p.txt"), std::string::npos);

  for (std::string mode : {"safe", "keep-new"}) {
    EXPECT_EQ(failure({"restore", "version", one, "--mode", mode}),
              "Cannot restore, the target version would overwrite new files: p.txt")
        << mode;
    EXPECT_EQ(harness::ReadFile(wd("p.txt")), "mine, never included") << mode;
    EXPECT_EQ(head(), "red-track") << mode;
  }
  ok({"restore", "version", one, "--mode", "hard"});
  EXPECT_EQ(harness::ReadFile(wd("p.txt")), "the version's");
}

// Deletions can leave folders holding only empty folders where the target
// has a file; they give way. A folder that still holds a file stops the
// restore before anything changed, in every mode.
TEST_F(Restore, FoldersInTheWayOfFiles) {
  put("x", "file x");
  put("y", "file y");
  std::string one = version("one");
  fs::remove(wd("x"));
  fs::remove(wd("y"));
  put("x/deep/er/a.txt", "a");
  put("y/b.txt", "b");
  version("two");
  put("y/.hidden", "not in any version");
  Tree before = tree();
  EXPECT_EQ(failure({"restore", "version", one, "--mode", "hard"}),
            "Cannot restore, y would replace a folder of the working directory that holds y/.hidden");
  EXPECT_EQ(tree(), before);
  fs::remove(wd("y/.hidden"));
  ok({"restore", "version", one, "--mode", "hard"});
  EXPECT_EQ(tree(), (Tree{{"x", "file x"}, {"y", "file y"}}));
}

TEST_F(Restore, RestoredFileCarriesTheItemsTime) {
  put("a.txt", "content");
  struct stat st;
  ASSERT_EQ(stat(wd("a.txt").c_str(), &st), 0);
  int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  std::string one = version("one");
  fs::remove(wd("a.txt"));
  ok({"restore", "item", one, "a.txt"});
  ASSERT_EQ(stat(wd("a.txt").c_str(), &st), 0);
  EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, mtime);
}

TEST_F(Restore, TargetsThatNameNothingAndMissingArguments) {
  EXPECT_EQ(failure({"restore", "item", "HEAD", "a"}), "version not found");
  EXPECT_EQ(failure({"restore", "version", "HEAD"}), "no versions found for target HEAD");
  put("a.txt", "a");
  version("one");
  EXPECT_EQ(failure({"restore", "item", "nosuch", "a"}), "target nosuch not found");
  harness::WriteFile(home_ / "args.txt", "HEAD\na.txt\n");
  for (std::string command : {"item", "version"}) {
    RunResult r = run({"restore", command, "--args-input", home_ / "args.txt"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("requires at least 1 arg(s), only received 0"), std::string::npos) << r.err;
  }
}

// Version files come from anywhere; none of them may write outside the
// working directory or into the repository's own folder.
TEST_F(Restore, VersionFilesCannotWriteOutside) {
  put("keep.txt", "k");
  std::string one = version("one");
  harness::TempDir outside;
  std::string object = std::string(64, '1') + ".txt";
  harness::WriteFile(common("objects/11/11/" + object), "escaped");
  auto craft = [&](char fill, const std::string& items) {
    std::string hash(64, fill);
    harness::WriteFile(common("versions/" + hash),
                       "{\"hash\":\"" + hash + "\",\"message\":\"crafted\",\"date\":1,\"items\":[" + items + "]}");
    std::string parents = harness::ReadFile(common("parents.list"));
    harness::WriteFile(common("parents.list"), parents + hash + ":" + one + "\n");
    return hash;
  };
  auto file = [&](const std::string& path) {
    return "{\"type\":\"F\",\"path\":\"" + path + "\",\"hash\":\"" + object +
           "\",\"stats\":{\"size\":7,\"mtime\":1},\"Revision\":1}";
  };
  std::string linkThenItem =
      craft('e', "{\"type\":\"L\",\"path\":\"a\",\"hash\":\"a | x\",\"stats\":{\"size\":0,\"mtime\":1},\"symlink\":\"" +
                     outside.path() + "\",\"Revision\":1}," + file("a/x"));
  // Refused before anything changes.
  EXPECT_EQ(failure({"restore", "version", linkThenItem, "--mode", "hard"}),
            "cannot restore a/x: the version holds a symbolic link at a");
  EXPECT_EQ(failure({"restore", "item", linkThenItem, "."}), "cannot restore a/x: the version holds a symbolic link at a");
  // A link made by hand in the working directory is caught when the folders
  // are opened.
  std::string itemOnly = craft('b', file("a/x"));
  fs::create_symlink(outside.path(), wd("a"));
  EXPECT_EQ(failure({"restore", "item", itemOnly, "a/x"}), "cannot restore a/x: " + wd("a") + " is a symbolic link");
  EXPECT_FALSE(fs::exists(outside / "x"));
  fs::remove(wd("a"));

  struct Case {
    char fill;
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {'f', "../escape.txt", "leads out of the workspace"},
           {'c', "/tmp/absolute.txt", "is absolute"},
           {'d', ".tavix/HEAD", "lies in the repository folder"},
       }) {
    std::string hash = craft(c.fill, file(c.path));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"restore", "version", hash, "--mode", "hard"},
                                                  std::vector<std::string>{"restore", "item", hash, "."}}) {
      std::string message = failure(args);
      EXPECT_NE(message.find(c.message), std::string::npos) << c.path << ": " << message;
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(wd()).parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/absolute.txt"));
  EXPECT_EQ(head(), "red-track");
  EXPECT_EQ(tree(), (Tree{{"keep.txt", "k"}}));
}

TEST_F(Restore, ProtoResults) {
  twoVersions();
  RunResult r = run({"restore", "version", v1, "--format", "proto"});
  ASSERT_EQ(r.status, 0) << r.out;
  protoapi::ProtoCmdRestoreVersion restored;
  ASSERT_TRUE(restored.ParseFromString(protoBody(r.out)));
  EXPECT_EQ(restored.change(), "");
  EXPECT_FALSE(restored.flushed());
  ASSERT_EQ(restored.ops_size(), 3);
  EXPECT_EQ(restored.ops().at("a.txt").op(), protoapi::RestoreOperation_Restored);
  EXPECT_EQ(restored.ops().at("d.txt").op(), protoapi::RestoreOperation_Deleted);

  ok({"restore", "version", "red-track"});
  r = run({"restore", "item", v1, "c.txt", "l", "--format", "proto"});
  ASSERT_EQ(r.status, 0) << r.out;
  protoapi::ProtoCmdRestoreItem items;
  ASSERT_TRUE(items.ParseFromString(protoBody(r.out)));
  ASSERT_EQ(items.restoreditems_size(), 2);
  const protoapi::ProtoVersionItem& c = items.restoreditems().at("b/c.txt");
  EXPECT_EQ(c.path(), "b/c.txt");
  EXPECT_EQ(c.type(), "F");
  EXPECT_EQ(c.stats().size(), 7);
  EXPECT_EQ(c.revision(), 1);
  EXPECT_EQ(c.hash().size(), 64u + 4u);
  const protoapi::ProtoVersionItem& l = items.restoreditems().at("l");
  EXPECT_EQ(l.type(), "L");
  EXPECT_EQ(l.symlink(), "a.txt");

  // The text formats carry the same record.
  RunResult yaml = run({"restore", "version", "red-track", "--format", "yaml"});
  EXPECT_EQ(yaml.status, 0);
  EXPECT_NE(yaml.out.find("name: repo.CmdRestoreVersion"), std::string::npos) << yaml.out;
}

// The stored file (object or staged copy) below `folder` that holds exactly
// `content`, with one byte of it flipped in place: a failing disk.
std::string flipAByteOfTheFileHolding(const std::string& folder, const std::string& content) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || harness::ReadFile(entry.path().string()) != content) continue;
    std::string damaged = content;
    damaged[damaged.size() / 2] ^= 0x20;
    harness::WriteFile(entry.path().string(), damaged);
    return entry.path().string();
  }
  ADD_FAILURE() << "no file under " << folder << " holds " << content;
  return "";
}

// A byte flipped in a stored object is found while the restore writes it:
// the command fails naming the item and the object, and the working file
// keeps what it held.
TEST_F(Restore, ADamagedObjectIsNeverRestored) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the target version
  };
  for (const Case& c : std::vector<Case>{{"restore item", {"restore", "item", "<v1>", "a.txt"}},
                                         {"restore version --mode hard", {"restore", "version", "<v1>", "--mode", "hard"}}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(wd());
    ok({"create", "workspace", wd()});
    twoVersions();
    std::string object = flipAByteOfTheFileHolding(common("objects"), "first a");
    std::vector<std::string> args = c.args;
    args[2] = v1;
    std::string headBefore = head();
    std::string message = failure(args);
    EXPECT_NE(message.find("cannot restore a.txt: its object " + object + " is damaged"), std::string::npos)
        << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(harness::ReadFile(wd("a.txt")), "second a, longer");
    EXPECT_EQ(head(), headBefore);
  }
}

// A byte flipped in a staged copy after it was staged is found when the copy
// would enter the object store: no version is made, nothing is stored for
// it, and staging the file again mends the stage.
TEST_F(Restore, ADamagedStagedCopyNeverBecomesAnObject) {
  twoVersions();
  put("d.txt", "changed in three");
  ok({"stage", "d.txt"});
  std::string headBefore = head();
  std::string copy = flipAByteOfTheFileHolding(common("stages/main/objects"), "changed in three");
  std::string message = failure({"create", "version", "-m", "three"});
  EXPECT_NE(message.find("the staged copy " + copy + " of d.txt does not hold the content its stage receipt names"),
            std::string::npos)
      << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(head(), headBefore);
  for (const auto& entry : fs::recursive_directory_iterator(common("objects"))) {
    if (entry.is_regular_file()) EXPECT_NE(harness::ReadFile(entry.path().string()), "changed In three") << entry.path();
  }
  ok({"stage", "d.txt"});
  std::string three = version("three");
  put("d.txt", "edited after three");
  ok({"restore", "item", three, "d.txt"});
  EXPECT_EQ(harness::ReadFile(wd("d.txt")), "changed in three");
}

// Names up to the file system's limit of 255 bytes stage, become versions
// and come back by item and by version.
TEST_F(Restore, NamesAtTheFileSystemsLimitComeBack) {
  std::vector<std::string> names;
  for (size_t length : {250, 251, 254, 255}) names.push_back(std::string(length - 4, char('a' + length % 26)) + ".txt");
  names.push_back("deep/" + std::string(255, 'z'));
  for (const std::string& name : names) put(name, "first " + name.substr(0, 3));
  std::string one = version("one");
  for (const std::string& name : names) put(name, "second");
  std::string two = version("two");
  for (const std::string& name : names) {
    ok({"restore", "item", one, name});
    EXPECT_EQ(harness::ReadFile(wd(name)), "first " + name.substr(0, 3)) << name.size();
  }
  ok({"restore", "version", two, "--mode", "hard"});
  for (const std::string& name : names) fs::remove(wd(name));
  ok({"restore", "version", one, "--mode", "hard"});
  for (const std::string& name : names) EXPECT_EQ(harness::ReadFile(wd(name)), "first " + name.substr(0, 3)) << name;
  EXPECT_EQ(run({"status", "--format", "json"}).out.find(".~tavix-"), std::string::npos);
}

}  // namespace
