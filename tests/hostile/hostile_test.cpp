// The repository under hostile content and concurrent commands, through the
// program: crafted repository files (fixtures/), two writers at once, files
// that change while they are staged, a read-only common folder and a full
// disk. Every run is checked for what it must never do: write outside the
// workspace, crash, store an object under another content's name, or lose
// what another command did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buildroot/buildroot.h"
#include "core/fingerprint/fingerprint.h"
#include "harness/run.h"
#include "versions/workspace.h"

namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using nlohmann::json;

const std::string kNulPathVersion(64, '1');
const std::string kDeepVersion(64, '2');
const std::string kLinkedVersion(64, '3');

// The object of stolen.txt in linked-object.version: its hash is "0a" 32 times.
std::string linkedObject() {
  std::string hash;
  for (int i = 0; i < 32; ++i) hash += "0a";
  return "objects/0a/0a/" + hash + ".txt";
}
std::string fixture(const std::string& name) {
  const char* source = std::getenv("TAVIX_SOURCE_DIR");
  std::string path = std::string(source ? source : ".") + "/tests/hostile/fixtures/" + name;
  EXPECT_TRUE(fs::is_regular_file(path)) << path << " (TAVIX_SOURCE_DIR names the source tree)";
  return harness::ReadFile(path);
}

class Hostile : public ::testing::Test {
 public:
  // The message of a run that must fail cleanly (status 1, not a signal).
  std::string failure(std::vector<std::string> args) const {
    args.insert(args.end(), {"--format", "json"});
    RunResult r = ws.Run(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args) << "\n" << r.out << r.err;
    json out = json::parse(r.out, nullptr, false);
    if (out.is_discarded() || !out["body"]["message"].is_string()) return r.out + r.err;
    return out["body"]["message"].get<std::string>();
  }
  // Stages everything and makes a version of it.
  std::string version(const std::string& message) const {
    ws.Ok({"stage", "."});
    return ws.Version(message);
  }
  // A crafted version file, known to the repository as a version without parents.
  void installVersion(const std::string& name, const std::string& hash) const {
    harness::WriteFile(ws.Common("versions/" + hash), fixture(name));
    std::string parents = fs::exists(ws.Common("parents.list")) ? harness::ReadFile(ws.Common("parents.list")) : "";
    harness::WriteFile(ws.Common("parents.list"), parents + hash + ":\n");
  }
  // Outside the workspace, beside it.
  std::string outside(const std::string& name) const { return ws.Path("../" + name); }
  // Every object is named after the hash of its bytes, and HEAD's version has
  // the object of every file it holds.
  void expectObjectsMatchTheirNames() const {
    std::map<builtins::AbsPath, int64_t> files;
    for (const auto& entry : fs::recursive_directory_iterator(ws.Common("objects"))) {
      if (entry.is_regular_file()) files[builtins::NewAbsPath(entry.path().string())] = int64_t(entry.file_size());
    }
    builtins::Result<fingerprint::FileHashes> hashes = fingerprint::HashRegularFiles(files);
    ASSERT_TRUE(hashes.ok()) << hashes.error().Message();
    for (const auto& [path, hash] : *hashes) {
      EXPECT_EQ(path.Base().substr(0, 64), hash) << path.String() << " holds other content than its name says";
    }
    std::string headText = ws.Head();
    std::string version = fs::exists(ws.Common("refs/" + headText)) ? ws.TrackHash(headText) : headText;
    if (version.empty()) return;
    json stored = json::parse(harness::ReadFile(ws.Common("versions/" + version)));
    for (const json& item : stored["items"]) {
      if (item["type"] != "F") continue;
      std::string hash = item["hash"];
      EXPECT_TRUE(fs::is_regular_file(ws.Common("objects/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash)))
          << item.dump();
    }
  }

  versions_test::Workspace ws;
};

TEST_F(Hostile, AnItemPathWithANulByteIsRefusedAndNothingOutsideTheWorkspaceChanges) {
  ws.File("a.txt", "a");
  version("one");
  harness::WriteFile(outside("victim.txt"), "precious");
  installVersion("nul-path.version", kNulPathVersion);

  for (std::string mode : {"safe", "hard"}) {
    SCOPED_TRACE(mode);
    std::string message = failure({"restore", "version", kNulPathVersion, "--mode", mode});
    EXPECT_NE(message.find("holds a control character"), std::string::npos) << message;
    EXPECT_FALSE(fs::is_symlink(outside("victim.txt")));
    EXPECT_EQ(harness::ReadFile(outside("victim.txt")), "precious");
  }
}

TEST_F(Hostile, DeeplyNestedRepositoryFilesAreRefusedWithAClearError) {
  ws.File("a.txt", "a");
  version("one");
  installVersion("deep-nesting.version", kDeepVersion);
  const std::vector<std::vector<std::string>> commands = {
      {"restore", "version", kDeepVersion},
      {"compare", "versions", kDeepVersion, "HEAD"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(testing::PrintToString(command));
    std::string message = failure(command);
    EXPECT_NE(message.find("nested deeper than 256 levels"), std::string::npos) << message;
    EXPECT_NE(message.find(kDeepVersion), std::string::npos) << message;
  }
  // The graph keeps its own short message for versions it cannot load.
  EXPECT_EQ(failure({"render", "graph", "--encode", "svg", "--path", outside("graph.svg")}),
            "error on sorting versions");
}

TEST_F(Hostile, ADeeplyNestedGraphCacheIsRebuilt) {
  ws.File("a.txt", "a");
  version("one");
  std::string crafted = fixture("deep-nesting.graph.cache");
  harness::WriteFile(ws.Common("cache/graph.cache"), crafted);
  ws.Ok({"render", "graph", "--encode", "svg", "--path", outside("graph.svg")});
  EXPECT_NE(harness::ReadFile(ws.Common("cache/graph.cache")), crafted);
}

TEST_F(Hostile, ListLinesLongerThanSixtyFourKiBAreReadWhole) {
  ws.File("a.txt", "a");
  version("one");
  // The second line is 70,000 bytes long; the line after it must still count.
  std::string revisions = fixture("long-line.revs.list");
  harness::WriteFile(ws.Common("revs.list"), revisions);
  ws.File("b.txt", "b");
  std::string two = version("two");
  json stored = json::parse(harness::ReadFile(ws.Common("versions/" + two)));
  int64_t revisionOfB = -1;
  for (const json& item : stored["items"]) {
    if (item["path"] == "b.txt") revisionOfB = item["Revision"].get<int64_t>();
  }
  EXPECT_EQ(revisionOfB, 42);
  EXPECT_NE(harness::ReadFile(ws.Common("revs.list")).find(std::string(70000, 'x') + ":1\n"), std::string::npos);

  // A HEAD whose only line is 70,000 bytes long names no known version; it
  // must not read as a repository without versions.
  harness::WriteFile(ws.Common("HEAD"), fixture("long-line.HEAD"));
  std::string message = failure({"status"});
  EXPECT_NE(message.find(std::string(70000, 't')), std::string::npos) << message.substr(0, 200);
}

TEST_F(Hostile, RestoreTakesOnlyRegularObjectsOfTheRecordedSizeWithoutFollowingLinks) {
  ws.File("a.txt", "a");
  version("one");
  harness::WriteFile(outside("secret.txt"), "secret!");  // the size stolen.txt records
  installVersion("linked-object.version", kLinkedVersion);
  std::string object = ws.Common(linkedObject());
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere", [&] { fs::create_symlink(outside("secret.txt"), object); },
       object + ": it is a symbolic link"},
      {"a linked folder on the way",
       [&] {
         harness::WriteFile(outside("store/0a/" + fs::path(object).filename().string()), "secret!");
         fs::remove_all(ws.Common("objects/0a"));
         fs::create_symlink(outside("store"), ws.Common("objects/0a"));
       },
       ws.Common("objects/0a") + ": it is a symbolic link"},
      {"a file of another size", [&] { harness::WriteFile(object, "not seven bytes"); },
       "holds 15 bytes, the version records 7"},
      {"a folder", [&] { fs::create_directories(object); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws.Common("objects/0a"));
    fs::create_directories(fs::path(object).parent_path());
    c.plant();
    std::string message = failure({"restore", "version", kLinkedVersion, "--mode", "hard"});
    EXPECT_NE(message.find("cannot restore stolen.txt"), std::string::npos) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(ws.Path("stolen.txt")));
  }
}

// The program under test with a file that changes the first time it is
// opened for reading: grows by `bytes`, or shrinks when `bytes` is negative.
RunResult runWhileAFileChanges(const versions_test::Workspace& ws, std::vector<std::string> args,
                               const std::string& file, long bytes) {
  const std::string after = GROWSHIM_AFTER;
  const std::string preload = (after.empty() ? "" : after + ":") + buildroot::Built(GROWSHIM);
  return ws.Run(std::move(args), {{"LD_PRELOAD", preload},
                                  {"GROWSHIM_FILE", ws.Path(file)},
                                  {"GROWSHIM_BYTES", std::to_string(bytes)}});
}

TEST_F(Hostile, AFileThatChangesSizeWhileItIsStagedIsRefusedByItsOwnName) {
  for (auto [file, bytes] : {std::pair{"grows.bin", 100000L}, std::pair{"shrinks.bin", -3L}}) {
    SCOPED_TRACE(file);
    ws.File(file, std::string(50000, 'x'));
    RunResult staged = runWhileAFileChanges(ws, {"stage", file, "--format", "json"}, file, bytes);
    EXPECT_EQ(staged.status, 1) << staged.out << staged.err;
    std::string message = json::parse(staged.out, nullptr, false)["body"]["message"].dump();
    EXPECT_NE(message.find("cannot stage " + ws.Path(file) + ": it changed size while it was copied"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find(".tavix"), std::string::npos) << message;
    // Once the file is still, it stages and becomes a version.
    ws.Ok({"stage", file});
    ws.Version(file);
  }
  expectObjectsMatchTheirNames();
}

// A stage run that fails on one file part-way leaves the stage as it was:
// list and receipt unchanged, every staged copy still what the receipt
// names. The version made next holds what was staged before; staging again
// once the file is still brings in the rest.
TEST_F(Hostile, AStageThatFailsPartWayLeavesTheStageAsItWas) {
  ws.File("a.txt", "first a");
  ws.File("b.txt", "first b");
  version("one");
  ws.File("a.txt", "staged a");
  ws.Ok({"stage", "a.txt"});
  const std::string list = harness::ReadFile(ws.Common("stages/main/stage.list"));
  const std::string receipt = harness::ReadFile(ws.Common("stages/main/stage.hashes"));
  ws.File("a.txt", "changed again a");
  ws.File("b.txt", "changed b");
  ws.File("grows.bin", std::string(50000, 'x'));
  RunResult staged = runWhileAFileChanges(ws, {"stage", ".", "--format", "json"}, "grows.bin", 100000);
  EXPECT_EQ(staged.status, 1) << staged.out << staged.err;
  EXPECT_EQ(harness::ReadFile(ws.Common("stages/main/stage.list")), list);
  EXPECT_EQ(harness::ReadFile(ws.Common("stages/main/stage.hashes")), receipt);
  EXPECT_TRUE(fs::is_empty(ws.Common("stages/main/tmp")) || !fs::exists(ws.Common("stages/main/tmp")));

  json status = json::parse(ws.Ok({"status", "--format", "json"}), nullptr, false);
  EXPECT_NE(status["body"]["statuses"]["a.txt"]["status"].get<int>() & 0x1f000, 0) << status.dump();
  EXPECT_EQ(status["body"]["statuses"]["b.txt"]["status"].get<int>() & 0x1f400, 0) << status.dump();
  std::string two = ws.Version("two");
  ws.Ok({"restore", "item", two, "a.txt"});
  EXPECT_EQ(harness::ReadFile(ws.Path("a.txt")), "staged a");
  ws.File("a.txt", "changed again a");
  ws.Ok({"stage", "."});
  ws.Version("three");
  expectObjectsMatchTheirNames();
}

TEST_F(Hostile, TheNextRestoreRemovesTheTemporaryFilesOfAKilledOneAndNothingElse) {
  ws.File("a.txt", "first a");
  ws.File("dir/b.txt", "first b");
  std::string one = version("one");
  ws.File("a.txt", "second a");
  ws.File("dir/b.txt", "second b");
  version("two");
  // What a restore stopped before its renames leaves, and names that only
  // look alike: the user's own files, the pattern of older builds among them.
  const std::vector<std::string> leftovers = {".a.txt.~tavix-0123456789abcdef.tmp",
                                              "dir/.b.txt.~tavix-fedcba9876543210.tmp",
                                              "dir/.old name.txt.~tavix-00000000000000ff.tmp"};
  const std::vector<std::string> kept = {".a.txt.tmp",
                                         ".a.txt.~tavix-0123456789ABCDEF.tmp",
                                         ".a.txt.~tavix-0123456789abcde.tmp",
                                         "a.txt.~tavix-0123456789abcdef.tmp",
                                         ".a.txt.~tavix-0123456789abcdef.tmp.keep",
                                         "dir/.notes.0123456789abcdef.txt",
                                         ".a.txt.0123456789abcdef.tmp",
                                         "dir/.b.txt.fedcba9876543210.tmp"};
  for (const std::string& path : leftovers) ws.File(path, "partial copy");
  for (const std::string& path : kept) ws.File(path, "the user's own");
  fs::create_symlink("a.txt", ws.Path("dir/.link.~tavix-0123456789abcdef.tmp"));
  fs::create_directories(ws.Path("dir/.folder.~tavix-0123456789abcdef.tmp"));

  ws.Ok({"restore", "version", one, "--mode", "keep-new"});
  for (const std::string& path : leftovers) EXPECT_FALSE(fs::exists(ws.Path(path))) << path;
  EXPECT_FALSE(fs::is_symlink(ws.Path("dir/.link.~tavix-0123456789abcdef.tmp")));
  for (const std::string& path : kept) EXPECT_EQ(ws.Read(path), "the user's own") << path;
  EXPECT_TRUE(fs::is_directory(ws.Path("dir/.folder.~tavix-0123456789abcdef.tmp")));
  EXPECT_EQ(ws.Read("a.txt"), "first a");
  EXPECT_EQ(ws.Read("dir/b.txt"), "first b");
}

TEST_F(Hostile, HumanOutputShowsControlCharactersOfNamesEscaped) {
  ws.File("a.txt", "a");
  version("one");
  ws.File("a\x1b[31mred\x07.txt", "new");
  ws.File("plain \"quoted\".txt", "new");
  RunResult r = ws.Run({"status"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a\\x1b[31mred\\a.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("plain \"quoted\".txt"), std::string::npos) << r.out;
  // The machine formats carry the name as it is.
  json machine = ws.Json({"status"});
  EXPECT_TRUE(machine["body"]["statuses"].contains("a\x1b[31mred\x07.txt")) << machine.dump();
}

TEST_F(Hostile, AnArgumentThatNamesAnotherCommandIsAnArgument) {
  // "ws" is also the short name of "create workspace".
  RunResult made = ws.Run({"create", "workspace", "ws"}, {}, ws.Path("../"));
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_TRUE(fs::is_directory(ws.Path("../ws/.tavix")));
  ws.File("a.txt", "a");
  version("one");
  for (std::string name : {"version", "workspace", "track"}) {
    ws.Ok({"create", "track", name});
    EXPECT_TRUE(fs::is_regular_file(ws.Common("refs/" + name))) << name;
  }
  // Flags after such an argument still count as flags.
  RunResult second = ws.Run({"create", "workspace", "version", "--feature-require-include"}, {}, ws.Path("../"));
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(harness::ReadFile(ws.Path("../version/.tavix/info.json")).find("requireInclude"), std::string::npos);
}

// Whether a process may become root of its own user and mount namespaces,
// where it can mount file systems and make mounts read-only without touching
// the machine's own.
bool canMountInANamespace() {
  harness::RunOptions probe;
  probe.args = {"-c", "d=$(mktemp -d) || exit 1; unshare -rm /bin/sh -c \"mount -t tmpfs -o size=64k tmpfs $d\"; "
                      "made=$?; rmdir \"$d\"; exit $made"};
  return harness::RunProgram("/bin/sh", probe).status == 0;
}

// Runs the shell script (with -e) in such namespaces; $TAVIX names the
// program, and HOME a folder of the test's own.
RunResult inAMountNamespace(const std::string& script, const std::string& home,
                            std::map<std::string, std::string> env = {}) {
  env["SCRIPT"] = script;
  env["TAVIX"] = harness::BuiltProgram("bin/tavix");
  return harness::RunProgram("/bin/sh",
                             harness::CleanTavixOptions(home, {"-c", "exec unshare -rm /bin/sh -ec \"$SCRIPT\""}, env));
}

// The status of every path in a status reply in json; empty when the reply
// is not one.
std::map<std::string, int64_t> statusBits(const std::string& out) {
  std::map<std::string, int64_t> bits;
  json reply = json::parse(out, nullptr, false);
  if (reply.is_discarded() || !reply["body"]["statuses"].is_object()) return bits;
  for (const auto& [path, item] : reply["body"]["statuses"].items()) bits[path] = item["status"].get<int64_t>();
  return bits;
}

// A FIFO in place of any repository file never holds a command: each read
// answers at once, with a clear error or (for a cache) by making it anew.
TEST_F(Hostile, AFifoInPlaceOfARepositoryFileNeverHoldsACommand) {
  ws.File("a.txt", "a");
  std::string one = version("one");
  ws.File("a.txt", "a, touched so the status hashes it");
  ws.Ok({"status"});
  ws.Ok({"stage", "a.txt"});
  struct Case {
    std::string file;  // below the common folder
    std::vector<std::string> command;
    std::string says;  // in the failure; empty: it succeeds (a cache, made anew)
  };
  const std::string kNotRegular = "is not a regular file";
  const std::vector<Case> cases = {
      {"HEAD", {"status"}, kNotRegular},
      {"info.json", {"status"}, kNotRegular},
      {"versions/" + one, {"status"}, kNotRegular},
      {"parents.list", {"get", "versions"}, kNotRegular},
      {"revs.list", {"create", "version", "-m", "two"}, kNotRegular},
      {"refs/red-track", {"status"}, kNotRegular},
      {"stages/main/stage.list", {"status"}, kNotRegular},
      {"stages/main/stage.hashes", {"status"}, kNotRegular},
      {"writer.lock", {"stage", "a.txt"}, kNotRegular},
      {"logs/HEAD", {"log", "head"}, kNotRegular},
      {"stages/main/status.cache", {"status"}, ""},
      {"cache/version-index/" + one, {"status"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = ws.Common(c.file);
    std::string saved = fs::exists(path) ? harness::ReadFile(path) : "";
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    harness::RunOptions options = harness::CleanTavixOptions(ws.Home(), c.command, {}, ws.Path(""));
    options.timeoutSeconds = 60;  // a guard only: the answer comes at once
    RunResult r = harness::RunProgram(harness::BuiltProgram("bin/tavix"), options);
    if (c.says.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out << r.err;
    }
    fs::remove(path);
    if (!saved.empty() || !c.says.empty()) harness::WriteFile(path, saved);
  }
}

TEST_F(Hostile, StatusAnswersWithAReadOnlyCommonFolder) {
  if (!canMountInANamespace()) GTEST_SKIP() << "this system does not let a test mount in a namespace of its own";
  ws.File("a.txt", "a");
  ws.File("b.txt", "b");
  version("one");
  // The status must hash a.txt again (its time moved) and would save that.
  ws.File("a.txt", "A");
  ws.File("new.txt", "new");
  fs::remove(ws.Common("exchange.list"));  // made by the first reader that can
  RunResult r = inAMountNamespace(
      "cd \"$WS\"; mount --bind .tavix .tavix; mount -o remount,bind,ro .tavix; "
      "\"$TAVIX\" status --format json",
      ws.Path("../"), {{"WS", ws.Path("")}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, int64_t> bits = statusBits(r.out);
  EXPECT_EQ(bits["a.txt"] & 0x100, 0x100) << r.out;  // modified, found by its hash
  EXPECT_EQ(bits["b.txt"], 0) << r.out;
  EXPECT_EQ(bits["new.txt"] & 0x8, 0x8) << r.out;
}

TEST_F(Hostile, StatusAnswersOnAFullDisk) {
  if (!canMountInANamespace()) GTEST_SKIP() << "this system does not let a test mount in a namespace of its own";
  // Everything happens on a small file system of the namespace's own.
  RunResult r = inAMountNamespace(
      "mount -t tmpfs -o size=4m tmpfs \"$DISK\"; cd \"$DISK\"; \"$TAVIX\" create workspace w >/dev/null; cd w; "
      "for n in 1 2 3 4 5 6 7 8; do echo \"file $n\" > $n.txt; done; "
      "\"$TAVIX\" stage . >/dev/null; \"$TAVIX\" create version -m one >/dev/null; "
      // Same content, new times: the status hashes every file and would save the cache.
      "for n in 1 2 3 4 5 6 7 8; do touch -d @1700000000 $n.txt; done; "
      "cat /dev/zero > \"$DISK/fill\" 2>/dev/null || true; "
      "\"$TAVIX\" status --format json",
      ws.Path("../"), {{"DISK", ws.Path("../")}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, int64_t> bits = statusBits(r.out);
  ASSERT_EQ(bits.size(), 8u) << r.out;
  for (const auto& [path, status] : bits) EXPECT_EQ(status & 0x100, 0) << path << ": " << status;
}

// Two writers at once: each either does all of its work or, after waiting
// for the other, fails saying the repository is busy; nothing of either is
// lost, and every stored object still holds the content it is named after.
class TwoWriters : public Hostile {
 public:
  // Runs both commands at once; `first` starts a moment before `second`.
  std::pair<RunResult, RunResult> together(const std::vector<std::string>& first,
                                           const std::vector<std::string>& second) const {
    RunResult one;
    std::thread started([&] { one = ws.Run(first); });
    RunResult two = ws.Run(second);
    started.join();
    return {one, two};
  }
  // Done, or refused because the other held the repository.
  bool doneOrBusy(const RunResult& r, const std::vector<std::string>& args) const {
    if (r.status == 0) return true;
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args) << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("is busy: another tavix command is changing it"), std::string::npos)
        << testing::PrintToString(args) << "\n" << r.out << r.err;
    return false;
  }
  // The status bits of every path.
  std::map<std::string, int64_t> status() const {
    std::map<std::string, int64_t> bits;
    json out = ws.Json({"status"});
    for (const auto& [path, item] : out["body"]["statuses"].items()) bits[path] = item["status"].get<int64_t>();
    return bits;
  }
  // Files prefix/0.txt .. prefix/5.txt, their content and size new in each round.
  std::vector<std::string> writeFiles(const std::string& prefix, int round) const {
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
      std::string path = prefix + "/" + std::to_string(i) + ".txt";
      ws.File(path, prefix + " file " + std::to_string(i) + " of round " + std::to_string(round) +
                        std::string(size_t(round * 1000 + i), '.'));
      paths.push_back(path);
    }
    return paths;
  }
  // Every path staged or in HEAD's version as it is in the working directory.
  void expectRecorded(const std::vector<std::string>& paths) const {
    std::map<std::string, int64_t> bits = status();
    for (const std::string& path : paths) {
      ASSERT_TRUE(bits.count(path)) << path;
      EXPECT_EQ(bits[path] & 0x3ff, 0) << path << " has working-directory changes: " << bits[path];
    }
  }
};

TEST_F(TwoWriters, TwoStageRunsAtOnceKeepEachOthersEntries) {
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> a = writeFiles("a", round);
    std::vector<std::string> b = writeFiles("b", round);
    // Both orders: a before b in odd rounds, b before a in even ones.
    std::vector<std::string> stageA = {"stage", "a"};
    std::vector<std::string> stageB = {"stage", "b"};
    bool aFirst = round % 2 == 1;
    auto [first, second] = aFirst ? together(stageA, stageB) : together(stageB, stageA);
    const RunResult& ranA = aFirst ? first : second;
    const RunResult& ranB = aFirst ? second : first;
    bool stagedA = doneOrBusy(ranA, stageA);
    bool stagedB = doneOrBusy(ranB, stageB);
    EXPECT_TRUE(stagedA || stagedB);
    if (stagedA) expectRecorded(a);
    if (stagedB) expectRecorded(b);
    if (round % 4 == 0) ws.Ok({"create", "version", "-m", "round " + std::to_string(round)});
  }
  expectObjectsMatchTheirNames();
}

TEST_F(TwoWriters, StagingWhileAVersionIsCreatedStoresEveryObjectUnderItsOwnHash) {
  writeFiles("a", 0);
  writeFiles("b", 0);
  version("start");
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // b is staged for the version; a changes and is staged while it is made.
    writeFiles("b", round);
    ws.Ok({"stage", "b"});
    std::vector<std::string> a = writeFiles("a", round);
    std::vector<std::string> create = {"create", "version", "-m", "round " + std::to_string(round)};
    std::vector<std::string> stage = {"stage", "a"};
    bool createFirst = round % 2 == 1;
    auto [first, second] = createFirst ? together(create, stage) : together(stage, create);
    bool staged = doneOrBusy(createFirst ? second : first, stage);
    doneOrBusy(createFirst ? first : second, create);
    if (staged) expectRecorded(a);
  }
  // Whatever is still staged becomes a version too.
  ws.Ok({"stage", "."});
  ws.Run({"create", "version", "-m", "end"});
  expectObjectsMatchTheirNames();
}

}  // namespace
