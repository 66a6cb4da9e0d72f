// The changelist cache as the front end runs it against the scripted test
// server's depot: fetch changelists fills the buckets, get changelists lists
// them without the server, and --pending asks the server, in human, json and
// proto.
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

namespace serverchangelist_test {
namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using json = nlohmann::json;

// A workspace "ws" on //proj/main with submitted changes 3, 64, 65 and 130
// (three buckets), and a pending changelist 131 of alice's.
class Changelists : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws);
    json files = json::array();
    for (int change : {3, 64, 65, 130}) {
      files.push_back({{"depotFile", "//proj/main/f" + std::to_string(change) + ".txt"},
                       {"content", "x\n"},
                       {"change", change}});
    }
    json fixture{
        {"users", {{{"User", "alice"}}}},
        {"depots", {{{"Depot", "proj"}, {"Type", "stream"}, {"Map", "proj/..."}}}},
        {"streams",
         {{{"Stream", "//proj/main"}, {"Type", "mainline"}, {"Parent", "none"}, {"Owner", "alice"}, {"Name", "main"}}}},
        {"clients", {{{"Client", "ws"}, {"Root", ws}, {"Owner", "alice"}, {"Stream", "//proj/main"}}}},
        {"changes",
         {{{"change", 3}, {"client", "ws"}, {"user", "alice"}, {"desc", "first\n"}, {"time", 1700000000}},
          {{"change", 131}, {"client", "ws"}, {"user", "alice"}, {"desc", "work in progress\n"}, {"status", "pending"}}}},
        {"files", files},
        {"opened", {{{"client", "ws"}, {"user", "alice"}, {"depotFile", "//proj/main/f3.txt"}, {"rev", 1}}}}};
    server.emplace(servercmds_support::StartDepotServer(dir, fixture));
  }

  RunResult inWs(std::vector<std::string> args) {
    return harness::RunTavix(home.path(), std::move(args),
                             {{"Q7PORT", server->PortString()}, {"Q7USER", "alice"}, {"Q7CLIENT", "ws"}}, ws);
  }
  std::vector<std::vector<std::string>> commands() const { return servercmds_support::CommandsRun(*server); }
  std::vector<std::string> lastChangesCommand() const {
    auto all = commands();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->front() == "changes") return *it;
    }
    return {};
  }
  json cacheFile(const std::string& name) const {
    return json::parse(harness::ReadFile(ws + "/.tavix/cache/" + name));
  }
  static std::vector<int64_t> changes(const json& list) {
    std::vector<int64_t> out;
    for (const json& entry : list) out.push_back(entry["change"].get<int64_t>());
    return out;
  }
  static json body(const RunResult& r) { return servercmds_support::Body(r); }

  harness::TempDir home;
  harness::TempDir dir;
  std::string ws = dir / "ws";
  std::optional<q7server::ServerProcess> server;
};

TEST_F(Changelists, FetchFillsTheBucketsAndTheSummaryNeverGoesDown) {
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  RunResult first = inWs({"fetch", "cls"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Successfully fetched changelists to cache."), std::string::npos) << first.out;
  EXPECT_EQ(lastChangesCommand(),
            (std::vector<std::string>{"changes", "-m", "128", "-r", "-s", "submitted", "//proj/main/..."}));
  EXPECT_EQ(changes(cacheFile("cls_64.json")["data"]), (std::vector<int64_t>{3, 64}));
  EXPECT_EQ(changes(cacheFile("cls_128.json")["data"]), (std::vector<int64_t>{65}));
  EXPECT_EQ(changes(cacheFile("cls_192.json")["data"]), (std::vector<int64_t>{130}));
  json summary = cacheFile("cl-summary.json");
  EXPECT_EQ(summary["data"]["latestChange"], 130);
  EXPECT_EQ(summary["meta"]["ttw"], 3600000000000);
  json first3 = cacheFile("cls_64.json")["data"][0];
  EXPECT_EQ(first3["changelist"]["desc"], "first\n");
  EXPECT_EQ(first3["files"][0]["depotFile"], "//proj/main/f3.txt");

  RunResult again = inWs({"fetch", "changelists", "--format", "json"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(lastChangesCommand()[1], "-e");
  EXPECT_EQ(lastChangesCommand()[2], "130");
  EXPECT_EQ(changes(cacheFile("cls_192.json")["data"]), (std::vector<int64_t>{130})) << "no entry twice";

  RunResult older = inWs({"fetch", "cls", "--from", "3", "--max", "0", "--all-streams"});
  ASSERT_EQ(older.status, 0) << older.out << older.err;
  EXPECT_EQ(lastChangesCommand(), (std::vector<std::string>{"changes", "-e", "3", "-r", "-s", "submitted"}));
  EXPECT_EQ(cacheFile("cl-summary.json")["data"]["latestChange"], 130) << "a fetch of older changes keeps the newest";

  std::ofstream(ws + "/.tavix/cache/cls_128.json") << "{not json";
  ASSERT_EQ(inWs({"fetch", "cls", "--from", "1"}).status, 0);
  EXPECT_EQ(changes(cacheFile("cls_128.json")["data"]), (std::vector<int64_t>{65})) << "an undecodable bucket is rebuilt";
}

TEST_F(Changelists, ListingSelectsFromTheCacheWithoutTheServer) {
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  RunResult none = inWs({"get", "cls"});
  ASSERT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_NE(none.out.find("No cache has been initialized."), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("No changelists to show."), std::string::npos) << none.out;
  RunResult noneJson = inWs({"get", "cls", "--format", "json"});
  ASSERT_EQ(noneJson.status, 0) << noneJson.out << noneJson.err;
  EXPECT_EQ(noneJson.out.find("No cache"), std::string::npos) << "hints are for people only";

  ASSERT_EQ(inWs({"fetch", "cls"}).status, 0);
  size_t before = commands().size();
  struct Case {
    std::vector<std::string> flags;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {{}, {3, 64, 65, 130}},
      {{"--lower-bound", "64"}, {64, 65, 130}},
      {{"--count", "2"}, {65, 130}},
      {{"--count", "2", "--upper-bound", "64"}, {3, 64}},
      {{"--count", "0"}, {}},
      {{"--lower-bound", "100", "--upper-bound", "110"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"get", "changelists", "--format", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = inWs(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(changes(body(r)["changelists"]), c.want) << testing::PrintToString(c.flags);
  }
  auto all = commands();
  for (size_t i = before; i < all.size(); ++i) EXPECT_NE(all[i].front(), "changes") << "the listing reads only the cache";

  RunResult human = inWs({"get", "cls", "--count", "1"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_NE(human.out.find("#"), std::string::npos);
  EXPECT_NE(human.out.find("130"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("//proj/main/f130.txt"), std::string::npos) << human.out;

  RunResult proto = inWs({"get", "cls", "--format", "proto"});
  ASSERT_EQ(proto.status, 0);
  EXPECT_NE(proto.out.find("//proj/main/f65.txt"), std::string::npos);

  RunResult refused = inWs({"get", "cls", "--count", "1", "--lower-bound", "1", "--upper-bound", "2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("Cannot set --upper-bound, --lower-bound, and --count."), std::string::npos);
}

TEST_F(Changelists, PendingListsTheDefaultChangelistFirst) {
  RunResult r = inWs({"get", "cls", "--pending", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json list = body(r)["changelists"];
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["changelist"]["change"], "default");
  EXPECT_EQ(list[0]["changelist"]["client"], "ws");
  EXPECT_EQ(list[0]["files"][0]["depotFile"], "//proj/main/f3.txt");
  EXPECT_EQ(list[1]["changelist"]["change"], "131");
  EXPECT_EQ(list[1]["change"], 0);

  RunResult human = inWs({"get", "cls", "--pending"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_NE(human.out.find("(ws)"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("work in progress"), std::string::npos) << human.out;
}

// A fetch of many changes describes them a bucket's worth at a time: the
// workspace check, the listing and one call per bucket, each on its own
// connection.
TEST(ChangelistFetch, DescribesABucketsWorthOfChangesPerConnection) {
  harness::TempDir home, dir;
  std::string ws = dir / "ws";
  fs::create_directories(ws);
  constexpr int kChanges = 200;  // four buckets: up to 64, 128, 192 and 256
  json changes = json::array();
  for (int change = 1; change <= kChanges; ++change) {
    changes.push_back({{"change", change}, {"client", "ws"}, {"user", "alice"}, {"desc", "c" + std::to_string(change)}});
  }
  json fixture{{"users", {{{"User", "alice"}}}},
               {"clients", {{{"Client", "ws"}, {"Root", ws}, {"Owner", "alice"}, {"View", {"//depot/... //ws/..."}}}}},
               {"changes", changes}};
  auto server = servercmds_support::StartDepotServer(dir, fixture);
  auto inWs = [&](std::vector<std::string> args) {
    return harness::RunTavix(home.path(), std::move(args),
                             {{"Q7PORT", server.PortString()}, {"Q7USER", "alice"}, {"Q7CLIENT", "ws"}}, ws);
  };
  auto accepted = [&] {
    size_t n = 0;
    for (const json& line : server.Log()) n += line.value("event", "") == "accepted";
    return n;
  };
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  RunResult info = inWs({"fetch", "info"});
  ASSERT_EQ(info.status, 0) << info.out << info.err;
  size_t connectionsBefore = accepted();
  size_t commandsBefore = servercmds_support::CommandsRun(server).size();

  RunResult fetched = inWs({"fetch", "cls", "--max", std::to_string(kChanges)});
  ASSERT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  EXPECT_EQ(accepted() - connectionsBefore, 4u + 2u);
  auto all = servercmds_support::CommandsRun(server);
  std::vector<size_t> described;
  for (size_t i = commandsBefore; i < all.size(); ++i) {
    if (all[i].front() == "describe") described.push_back(all[i].size() - 1);
  }
  EXPECT_EQ(described, (std::vector<size_t>{64, 64, 64, 8}));

  for (int bucket : {64, 128, 192}) {
    json data = json::parse(harness::ReadFile(ws + "/.tavix/cache/cls_" + std::to_string(bucket) + ".json"))["data"];
    ASSERT_EQ(data.size(), 64u) << bucket;
    EXPECT_EQ(data.front()["change"], bucket - 63);
    EXPECT_EQ(data.back()["changelist"]["desc"], "c" + std::to_string(bucket)) << "each answer with its own change";
  }
  json last = json::parse(harness::ReadFile(ws + "/.tavix/cache/cls_256.json"))["data"];
  ASSERT_EQ(last.size(), 8u);
  EXPECT_EQ(last.back()["change"], kChanges);
}

}  // namespace
}  // namespace serverchangelist_test
