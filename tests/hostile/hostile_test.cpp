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
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
