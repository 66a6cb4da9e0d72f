// A version creation stopped before any one of the files it writes leaves the
// repository either before the version (HEAD on the old version, the stage
// intact, so running the command again makes the version) or after it (HEAD
// on the new version with every object it needs), never broken.
#include <gtest/gtest.h>

#include <set>

#include "workspace.h"

namespace versions_test {
namespace {

using nlohmann::json;

constexpr int kCrashStatus = 86;  // the preloaded shim's exit status

// Holds a repository with v1 committed and a full stage on top of it. Attempts run in copies, so
// each crash starts from the same state and the fixture's own workspace stays as SetUp left it.
class CrashDuringCreateVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    w.Stage({{"keep.txt", "kept"}, {"change.txt", "before"}, {"gone.txt", "bye"}});
    v1 = w.Version("v1");
    // The file has to be gone from disk before its path is staged, so that the stage records a
    // removal. That is why contents has no gone.txt while oldContents does.
    fs::remove(w.Path("gone.txt"));
    // The two png files hold equal bytes and end up sharing one stored object, so the new version
    // also covers an object that two items need.
    w.Stage({{"change.txt", "after"}, {"art/a.png", "pixels"}, {"art/b.png", "pixels"}, {"art/c.bin", "pixels"}});
    w.Ok({"stage", "gone.txt"});
    oldContents = {{"keep.txt", "kept"}, {"change.txt", "before"}, {"gone.txt", "bye"}};
    contents = {{"keep.txt", "kept"},
                {"change.txt", "after"},
                {"art/a.png", "pixels"},
                {"art/b.png", "pixels"},
                {"art/c.bin", "pixels"}};
  }

  // A copy of the workspace as it stands, to run one attempt in.
  std::string copyWorkspace(const std::string& name) {
    // The copies go beside the workspace, not inside it, so a recursive copy does not pick up
    // earlier attempts.
    std::string dir = w.Path("../attempts/" + name);
    fs::create_directories(dir);
    fs::copy(w.Path(""), dir, fs::copy_options::recursive);
    return dir;
  }
  RunResult runIn(const std::string& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return w.Run(std::move(args), std::move(env), dir);
  }
  static std::string read(const std::string& dir, const std::string& relative) {
    return harness::ReadFile(dir + "/.tavix/" + relative);
  }

  // The items (path to hash) of the version HEAD reaches, after checking that
  // every listed version and every track can be read.
  std::map<std::string, std::string> checkRepository(const std::string& dir, std::string* headHash,
                                                     std::string* headParent) {
    // A line of parents.list is a 64-character hash, a colon and the parent, so the parent starts
    // at 65. The line of v1 ends right after the colon and gives an empty parent.
    std::map<std::string, std::string> parents;
    std::string list = read(dir, "parents.list");
    for (size_t pos = 0; pos < list.size();) {
      size_t end = list.find('\n', pos);
      std::string line = list.substr(pos, end - pos);
      parents[line.substr(0, 64)] = line.substr(65);
      EXPECT_TRUE(json::accept(read(dir, "versions/" + line.substr(0, 64)))) << line;
      pos = end + 1;
    }
    // A track written ahead of the version list would show here, as a hash that parents.list does
    // not hold.
    for (const auto& ref : fs::directory_iterator(dir + "/.tavix/refs")) {
      std::string hash = json::parse(harness::ReadFile(ref.path()))["hash"];
      EXPECT_EQ(parents.count(hash), 1u) << "track " << ref.path() << " points at an unlisted version";
    }
    // HEAD holds either the name of a track, which is resolved through its file in refs, or a bare
    // version hash, which is taken as it stands.
    std::string head = read(dir, "HEAD");
    *headHash =
        fs::exists(dir + "/.tavix/refs/" + head) ? std::string(json::parse(read(dir, "refs/" + head))["hash"]) : head;
    // The count has to come before the lookup below, because operator[] on a map adds the key it
    // does not find.
    EXPECT_EQ(parents.count(*headHash), 1u) << "HEAD reaches an unlisted version";
    *headParent = parents[*headHash];
    std::map<std::string, std::string> items;
    // With exceptions turned off an unreadable version gives a discarded value. The empty map
    // returned then fails the caller's comparison instead of ending the test program.
    json version = json::parse(read(dir, "versions/" + *headHash), nullptr, false);
    if (version.is_discarded()) return items;
    for (const json& item : version["items"]) {
      std::string path = item["path"], hash = item["hash"];
      items[path] = hash;
      // Objects are spread over two directory levels by hash: one starting with abcd lies at
      // objects/ab/cd/abcd and so on.
      std::string object = "objects/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash;
      // The version reached decides which contents apply, since change.txt is "before" in v1 and
      // "after" in the new version.
      const std::map<std::string, std::string>& wanted = *headHash == v1 ? oldContents : contents;
      auto content = wanted.find(path);
      EXPECT_NE(content, wanted.end()) << path;
      if (content != wanted.end()) {
        EXPECT_EQ(read(dir, object), content->second) << path;
      }
    }
    // Commands that read the repository must work in either state. While HEAD is still on v1,
    // HEAD*1 asks for a parent that v1 does not have, and the comparison must still end with
    // status 0.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"get", "versions", "--format", "json"},
                                               {"compare", "versions", "HEAD*1", "HEAD", "--format", "json"},
                                               {"status", "--format", "json"}}) {
      RunResult r = runIn(dir, args);
      EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.out;
    }
    return items;
  }

  // The version that a new run makes from what is left.
  std::map<std::string, std::string> createAgain(const std::string& dir) {
    // This run goes without the shim, so it reaches its end. Keeping just path and hash lets its
    // result be compared with the reference run, whatever else the two versions record.
    RunResult again = runIn(dir, {"create", "version", "-m", "again", "--format", "json"});
    EXPECT_EQ(again.status, 0) << again.out;
    std::map<std::string, std::string> items;
    json made = json::parse(again.out, nullptr, false);
    if (made.is_discarded()) return items;
    for (const auto& [path, item] : made["body"]["version"]["items"].items()) items[path] = item["hash"];
    return items;
  }

  Workspace w;
  std::string v1;
  std::map<std::string, std::string> oldContents, contents;  // of v1 and of the new version
};

// Runs the same command again and again, each time in a fresh copy and stopped one rename later,
// until a run gets through. If the command made 5 renames, attempts 1 to 5 would end with the
// shim's status and attempt 6 would end the loop.
TEST_F(CrashDuringCreateVersion, StopsBeforeEveryWrite) {
  std::map<std::string, std::string> expected = createAgain(copyWorkspace("reference"));
  ASSERT_EQ(expected.size(), 5u);

  int before = 0, after = 0;
  for (int crashAt = 1;; ++crashAt) {
    ASSERT_LT(crashAt, 200) << "the run never finished";
    std::string dir = copyWorkspace(std::to_string(crashAt));
    // The shim is loaded ahead of the AddressSanitizer runtime, which refuses that order unless
    // the check is turned off. Leak checking is off too, so that it cannot change the exit status.
    RunResult run = runIn(dir, {"create", "version", "-m", "crashed", "--format", "json"},
                          {{"LD_PRELOAD", CRASH_SHIM},
                           {"TAVIX_CRASH_AT", std::to_string(crashAt)},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
    if (run.status == 0) break;
    // Another status means that the command failed by itself rather than being stopped by the
    // shim.
    ASSERT_EQ(run.status, kCrashStatus) << run.out << run.err;
    SCOPED_TRACE("stopped before rename " + std::to_string(crashAt));

    std::string head, parent;
    std::map<std::string, std::string> items = checkRepository(dir, &head, &parent);
    if (head == v1) {
      ++before;
      // The stage has to outlive the stop, because the next line makes the version from it and
      // expects the same items as an undisturbed run.
      EXPECT_TRUE(fs::exists(dir + "/.tavix/stages/main/stage.list"));
      EXPECT_EQ(createAgain(dir), expected);
    } else {
      ++after;
      EXPECT_EQ(parent, v1);
      EXPECT_EQ(items, expected);
      // Past the switch the repository must take further work: a new file is staged and committed.
      // The check for to-be-deleted has to follow that commit, which is expected to clear what the
      // stopped run left.
      harness::WriteFile(dir + "/later.txt", "later");
      EXPECT_EQ(runIn(dir, {"stage", "later.txt"}).status, 0);
      EXPECT_EQ(createAgain(dir).count("later.txt"), 1u);
      EXPECT_FALSE(fs::exists(dir + "/.tavix/to-be-deleted"));
    }
  }
  // Both outcomes must have occurred, or the loop would have tested one side of the switch and
  // said nothing about the other.
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

}  // namespace
}  // namespace versions_test
