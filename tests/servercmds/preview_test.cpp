// The sync preview and the exchange listing as the front end runs them
// against the scripted test server's depot, in human, json and proto.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/run.h"
#include "q7server/launcher.h"
#include "servercmds_support.h"

namespace serverpreview_test {
namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using json = nlohmann::json;

// A workspace "ws" on //proj/main that has none of the stream's files yet.
class Preview : public ::testing::Test {
 protected:
  // Called by each test instead of SetUp because the number of files decides how the preview
  // behaves. Every file is two bytes and comes from change 7, so n files give a total of 2n bytes
  // at changelist 7. The client has no have list, which leaves all of them to be synced.
  void Start(int fileCount) {
    fs::create_directories(ws);
    json files = json::array();
    for (int i = 0; i < fileCount; ++i) {
      files.push_back({{"depotFile", "//proj/main/p" + std::to_string(i) + ".txt"}, {"content", "x\n"}, {"change", 7}});
    }
    json fixture{
        {"users", {{{"User", "alice"}}}},
        {"depots", {{{"Depot", "proj"}, {"Type", "stream"}, {"Map", "proj/..."}}}},
        {"streams",
         {{{"Stream", "//proj/main"}, {"Type", "mainline"}, {"Parent", "none"}, {"Owner", "alice"}, {"Name", "main"}}}},
        {"clients", {{{"Client", "ws"}, {"Root", ws}, {"Owner", "alice"}, {"Stream", "//proj/main"}}}},
        {"changes",
         {{{"change", 9}, {"client", "ws"}, {"user", "alice"}, {"desc", "reconciled\n"}, {"status", "pending"}},
          {{"change", 10}, {"client", "ws"}, {"user", "alice"}, {"desc", "empty\n"}, {"status", "pending"}}}},
        {"files", files}};
    // The port is known only from here on, so Start must come before any inWs call.
    server.emplace(servercmds_support::StartDepotServer(dir, fixture));
  }

  RunResult inWs(std::vector<std::string> args) {
    return harness::RunTavix(home.path(), std::move(args),
                             {{"Q7PORT", server->PortString()}, {"Q7USER", "alice"}, {"Q7CLIENT", "ws"}}, ws);
  }
  // Keeps the sync commands in the order they were sent and drops the rest, so other queries the
  // front end makes do not disturb the comparison.
  std::vector<std::vector<std::string>> syncCommands() const {
    std::vector<std::vector<std::string>> syncs;
    for (const auto& words : servercmds_support::CommandsRun(*server)) {
      if (words.front() == "sync") syncs.push_back(words);
    }
    return syncs;
  }

  harness::TempDir home;
  harness::TempDir dir;
  std::string ws = dir / "ws";
  std::optional<q7server::ServerProcess> server;
};

// The preview first asks for 64 files and, depending on the total, asks again with 512 or gives up
// listing names. The totals must be right in either case.
TEST_F(Preview, FileListsUpToTheLimit) {
  struct Case {
    int files;
    std::vector<std::vector<std::string>> previews;
    size_t listed;
    std::string size;
  };
  // 10 files fit in the first request. 100 exceed 64, so a second request with 512 lists them all.
  // 600 exceed 512 as well, so no second request is sent and no file is listed, but the size is
  // still reported: 1200 bytes / 1024 = 1.17 KB.
  const std::vector<Case> cases = {
      {10, {{"sync", "-n", "-m", "64"}}, 10, "20 B"},
      {100, {{"sync", "-n", "-m", "64"}, {"sync", "-n", "-m", "512"}}, 100, "200 B"},
      {600, {{"sync", "-n", "-m", "64"}}, 0, "1.17 KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    // The old server goes before its workspace is deleted, and Start then brings up a new one with
    // the next file count.
    server.reset();
    fs::remove_all(ws);
    Start(c.files);
    RunResult r = inWs({"fetch", "sync", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Must be checked before the human and proto runs below, which send sync commands of their
    // own.
    EXPECT_EQ(syncCommands(), c.previews);
    json preview = servercmds_support::Body(r);
    EXPECT_EQ(preview["hasChanges"], true);
    EXPECT_EQ(preview["change"], "7");
    // Both totals are JSON strings, not numbers, and count every file even when the list is empty:
    // "600" and "1200" in the last case.
    EXPECT_EQ(preview["totalFileCount"], std::to_string(c.files));
    EXPECT_EQ(preview["totalFileSize"], std::to_string(2 * c.files));
    EXPECT_EQ(preview["files"].size(), c.listed) << "no empty record among the files";
    for (const json& file : preview["files"]) EXPECT_NE(file["depotFile"], "");

    RunResult human = inWs({"fetch", "sync"});
    ASSERT_EQ(human.status, 0) << human.out << human.err;
    // The heading ends in a colon when a list follows and in a full stop when none does.
    std::string heading = "Sync to Changelist #7 will download " + c.size + " across " +
                          std::to_string(c.files) + (c.listed ? " files:" : " files.");
    EXPECT_NE(human.out.find(heading), std::string::npos) << human.out.substr(0, 300);
    EXPECT_EQ(human.out.find("//proj/main/p0.txt") != std::string::npos, c.listed != 0);

    RunResult proto = inWs({"fetch", "sync", "--format", "proto"});
    ASSERT_EQ(proto.status, 0);
    EXPECT_EQ(proto.out.find("//proj/main/p0.txt") != std::string::npos, c.listed != 0);
  }
}

TEST_F(Preview, TheChangelistArgumentAndAnUpToDateWorkspace) {
  Start(3);
  // All three spellings reach the server in the same form, as the revision specifier @7.
  for (std::string argument : {"7", "#7", "@7"}) {
    ASSERT_EQ(inWs({"fetch", "sync", argument}).status, 0) << argument;
    EXPECT_EQ(syncCommands().back(), (std::vector<std::string>{"sync", "-n", "-m", "64", "@7"})) << argument;
  }
  EXPECT_EQ(inWs({"fetch", "sync", "7;rm"}).status, 1) << "a changelist is digits only";
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  // This sync brings the workspace up to date, so the previews after it have nothing left to
  // report.
  RunResult synced = inWs({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  RunResult none = inWs({"fetch", "sync", "--format", "json"});
  ASSERT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_EQ(servercmds_support::Body(none)["hasChanges"], false);
  EXPECT_EQ(inWs({"fetch", "sync"}).out, "All files up to date.\n");
  RunResult capped = inWs({"fetch", "sync", "--max-files", "0", "--format", "json"});
  EXPECT_EQ(capped.status, 0);
}

// Two sources feed the listing: syncs done in this workspace, and pending changelists on the
// server that have a matching record under .tavix/actions.
TEST_F(Preview, ExchangesOfSyncsAndReconciledPendingChangelists) {
  Start(2);
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  // Changelists 9 and 10 are already pending on the server, yet nothing is listed, because neither
  // has an action record.
  RunResult empty = inWs({"get", "exchanges"});
  ASSERT_EQ(empty.status, 0) << empty.out << empty.err;
  EXPECT_EQ(empty.out, "No versions exchanged.\n");

  RunResult synced = inWs({"sync", "--format", "json"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  std::string hash = "0123456789abcdef0123456789abcdef";
  fs::create_directories(ws + "/.tavix/actions");
  // Writes the record for changelist 9 by hand, with the number in both the file name and the
  // content. Changelist 10 is left without one, so it must stay out of the result.
  std::ofstream(ws + "/.tavix/actions/pending_cl9") << json{{"change", "9"}, {"hash", hash}, {"fileCount", 1}}.dump();

  RunResult listed = inWs({"get", "exchanges", "--format", "json"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  json result = servercmds_support::Body(listed);
  ASSERT_EQ(result["exchanges"].size(), 1u) << result;
  EXPECT_EQ(result["exchanges"][0]["change"], "7");
  ASSERT_EQ(result["pending"].size(), 1u) << "changelist 10 has no action record";
  EXPECT_EQ(result["pending"][0]["change"], "9");
  EXPECT_EQ(result["pending"][0]["exchangeType"], 2);

  RunResult human = inWs({"get", "exchanges"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  // The trailing spaces check that the shorter word is padded to keep the columns aligned with
  // "Reconciled".
  EXPECT_NE(human.out.find("Synced   "), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("Reconciled"), std::string::npos) << human.out;
  // The human listing shortens the hash to its first and last six characters; the proto output
  // below must contain it in full.
  EXPECT_NE(human.out.find("012345...abcdef"), std::string::npos) << human.out;

  RunResult proto = inWs({"get", "exchanges", "--format", "proto"});
  ASSERT_EQ(proto.status, 0);
  EXPECT_NE(proto.out.find(hash), std::string::npos);

  // Runs from the parent of ws, where there is no .tavix directory, and without any server
  // settings, so the refusal cannot depend on reaching the server.
  RunResult outside = harness::RunTavix(home.path(), {"get", "exchanges"}, {}, dir.path());
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.out.find("can only be called from within a tavix repository."), std::string::npos);
}

}  // namespace
}  // namespace serverpreview_test
