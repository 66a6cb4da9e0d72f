// The changelist cache as the front end runs it against the scripted test
// server's depot: fetch changelists fills the buckets, get changelists lists
// them without the server, and --pending asks the server, in human, json and
// proto.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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
  // A bucket covers 64 change numbers and is named after the last of them. Changes 3 and 64
  // therefore fall in cls_64, 65 opens cls_128 and 130 lies in cls_192, so the four numbers sit on
  // both sides of a bucket edge. The tests below depend on exactly these numbers.
  void SetUp() override {
    fs::create_directories(ws);
    json files = json::array();
    // Only 3 and 131 get an entry under "changes" further down. 64, 65 and 130 are known to the
    // depot through the files made here, and the tests still expect them as submitted changelists.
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
    // The server is held in an optional because it can only be started once the fixture above is
    // complete, which is after the test object has been constructed.
    server.emplace(servercmds_support::StartDepotServer(dir, fixture));
  }

  // Runs the front end inside the workspace folder as alice. It reads the port from the running
  // server, so it may be called only after SetUp has started one.
  RunResult inWs(std::vector<std::string> args) {
    return harness::RunTavix(home.path(), std::move(args),
                             {{"Q7PORT", server->PortString()}, {"Q7USER", "alice"}, {"Q7CLIENT", "ws"}}, ws);
  }
  std::vector<std::vector<std::string>> commands() const { return servercmds_support::CommandsRun(*server); }
  // Walks the log from its end, so commands the front end ran after the listing, such as describe,
  // are passed over. An empty result means no changes command ran at all, and a comparison with an
  // expected command then fails.
  std::vector<std::string> lastChangesCommand() const {
    auto all = commands();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->front() == "changes") return *it;
    }
    return {};
  }
  // json::parse throws on malformed text, so reading a bucket through this helper after it was
  // damaged also proves that it was written anew as valid JSON.
  json cacheFile(const std::string& name) const {
    return json::parse(harness::ReadFile(ws + "/.tavix/cache/" + name));
  }
  // Takes the number at the top of each entry, not the one inside its "changelist" object, which
  // is text. The order of the list is kept, so comparing the result also catches entries that are
  // unsorted or doubled.
  static std::vector<int64_t> changes(const json& list) {
    std::vector<int64_t> out;
    for (const json& entry : list) out.push_back(entry["change"].get<int64_t>());
    return out;
  }
  static json body(const RunResult& r) { return servercmds_support::Body(r); }

  harness::TempDir home;
  harness::TempDir dir;
  // Built from dir, so it has to be declared after it.
  std::string ws = dir / "ws";
  // Declared last and so destroyed first: the server is gone before the temporary folders it works
  // in are removed.
  std::optional<q7server::ServerProcess> server;
};

TEST_F(Changelists, FetchFillsTheBucketsAndTheSummaryNeverGoesDown) {
  // The cache lies under the workspace's .tavix folder, so the workspace is created before the
  // first fetch.
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  RunResult first = inWs({"fetch", "cls"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Successfully fetched changelists to cache."), std::string::npos) << first.out;
  // With nothing cached yet there is no starting change, so the command has no -e. It takes the
  // default limit of 128 and is confined to the stream of the client.
  EXPECT_EQ(lastChangesCommand(),
            (std::vector<std::string>{"changes", "-m", "128", "-r", "-s", "submitted", "//proj/main/..."}));
  // The upper end belongs to the bucket: 64 is still in cls_64, and 65 is the first number of
  // cls_128.
  EXPECT_EQ(changes(cacheFile("cls_64.json")["data"]), (std::vector<int64_t>{3, 64}));
  EXPECT_EQ(changes(cacheFile("cls_128.json")["data"]), (std::vector<int64_t>{65}));
  EXPECT_EQ(changes(cacheFile("cls_192.json")["data"]), (std::vector<int64_t>{130}));
  json summary = cacheFile("cl-summary.json");
  EXPECT_EQ(summary["data"]["latestChange"], 130);
  EXPECT_EQ(summary["meta"]["ttw"], 3600000000000);
  // An entry carries both the description and the files of the change, which is what later lets a
  // listing show them without asking for them again.
  json first3 = cacheFile("cls_64.json")["data"][0];
  EXPECT_EQ(first3["changelist"]["desc"], "first\n");
  EXPECT_EQ(first3["files"][0]["depotFile"], "//proj/main/f3.txt");

  RunResult again = inWs({"fetch", "changelists", "--format", "json"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // The second fetch starts from the latestChange kept in the summary, and -e takes the place of
  // the -m limit. The start is inclusive, so 130 is delivered a second time and has to replace the
  // entry already in cls_192 instead of being appended.
  EXPECT_EQ(lastChangesCommand()[1], "-e");
  EXPECT_EQ(lastChangesCommand()[2], "130");
  EXPECT_EQ(changes(cacheFile("cls_192.json")["data"]), (std::vector<int64_t>{130})) << "no entry twice";

  // Each flag changes one part of the command: --from 3 overrides the 130 of the summary, --max 0
  // means no limit and drops -m, and --all-streams drops the path.
  RunResult older = inWs({"fetch", "cls", "--from", "3", "--max", "0", "--all-streams"});
  ASSERT_EQ(older.status, 0) << older.out << older.err;
  EXPECT_EQ(lastChangesCommand(), (std::vector<std::string>{"changes", "-e", "3", "-r", "-s", "submitted"}));
  EXPECT_EQ(cacheFile("cl-summary.json")["data"]["latestChange"], 130) << "a fetch of older changes keeps the newest";

  std::ofstream(ws + "/.tavix/cache/cls_128.json") << "{not json";
  // Starting from 1 makes the range of this fetch include 65, the one change that the damaged
  // bucket held.
  ASSERT_EQ(inWs({"fetch", "cls", "--from", "1"}).status, 0);
  EXPECT_EQ(changes(cacheFile("cls_128.json")["data"]), (std::vector<int64_t>{65})) << "an undecodable bucket is rebuilt";
}

// A damaged bucket that a fetch touches is reported, and the whole range it
// covers is fetched again: the changelists it held are not dropped.
TEST_F(Changelists, ADamagedBucketIsReportedAndFetchedWhole) {
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  // The cases fail at different points: text that never parses, a write that stopped in the middle
  // of an entry, valid JSON whose "data" has the wrong shape, and a file with no bytes at all.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not JSON", "{not json"},
      {"cut short", R"({"meta":{"ttl":0,"ttw":0},"data":[{"change":3,"exch)"},
      {"an object for the list", R"({"meta":{"ttl":0,"ttw":0},"data":{"change":3}})"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round fills the cache here. In later rounds the summary already says 130, so this
    // fetch asks only from there on, and the check after it relies on the repair of cls_64 made by
    // the round before.
    ASSERT_EQ(inWs({"fetch", "cls"}).status, 0);
    ASSERT_EQ(changes(cacheFile("cls_64.json")["data"]), (std::vector<int64_t>{3, 64}));
    // The temporary stream is closed at the end of this statement, so the damaged bytes are on
    // disk before the next command starts.
    std::ofstream(ws + "/.tavix/cache/cls_64.json", std::ios::trunc) << c.bytes;

    // The fetch from 64 brings 64 itself, not 3.
    RunResult human = inWs({"fetch", "cls", "--from", "64"});
    ASSERT_EQ(human.status, 0) << human.out << human.err;
    EXPECT_NE(human.out.find("The cache file cls_64.json could not be read"), std::string::npos) << human.out;
    // Change 3 lies before the requested start, so it can be here only if the fetch was widened to
    // the whole bucket.
    EXPECT_EQ(changes(cacheFile("cls_64.json")["data"]), (std::vector<int64_t>{3, 64}));
    EXPECT_EQ(cacheFile("cls_64.json")["data"][0]["changelist"]["desc"], "first\n");
    // The last listing is the repair. It runs from 0 up to @64, the end of the bucket, and has no
    // -m, so no limit can cut off part of the range.
    EXPECT_EQ(lastChangesCommand(),
              (std::vector<std::string>{"changes", "-e", "0", "-r", "-s", "submitted", "//proj/main/...@64"}));
    EXPECT_EQ(changes(cacheFile("cls_128.json")["data"]), (std::vector<int64_t>{65})) << "other buckets as they were";
  }
  // In the machine formats the notice goes to standard error.
  std::ofstream(ws + "/.tavix/cache/cls_64.json", std::ios::trunc) << "{not json";
  // Standard output has to stay a single JSON document here, which a notice printed in front of it
  // would spoil.
  RunResult machine = inWs({"fetch", "cls", "--from", "64", "--format", "json"});
  ASSERT_EQ(machine.status, 0) << machine.out << machine.err;
  EXPECT_NE(machine.err.find("cls_64.json"), std::string::npos) << machine.err;
  EXPECT_EQ(changes(cacheFile("cls_64.json")["data"]), (std::vector<int64_t>{3, 64}));
}

TEST_F(Changelists, ListingSelectsFromTheCacheWithoutTheServer) {
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  // Listing before any fetch is not an error: the command succeeds, hints that there is no cache
  // and says that the list is empty.
  RunResult none = inWs({"get", "cls"});
  ASSERT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_NE(none.out.find("No cache has been initialized."), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("No changelists to show."), std::string::npos) << none.out;
  RunResult noneJson = inWs({"get", "cls", "--format", "json"});
  ASSERT_EQ(noneJson.status, 0) << noneJson.out << noneJson.err;
  EXPECT_EQ(noneJson.out.find("No cache"), std::string::npos) << "hints are for people only";

  ASSERT_EQ(inWs({"fetch", "cls"}).status, 0);
  // The log only grows, so everything from this index on comes from the listings below and not
  // from the fetch.
  size_t before = commands().size();
  struct Case {
    std::vector<std::string> flags;
    std::vector<int64_t> want;
  };
  // Both bounds are inclusive, and a count takes the newest entries that remain after the bounds.
  // With --upper-bound 64 the candidates are 3 and 64, so --count 2 gives those and not 65 and
  // 130. --count 0 gives nothing, unlike --max 0 of a fetch, which means no limit. The range 100
  // to 110 falls in cls_128, whose only entry is 65, and so matches nothing.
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
  // Only changes is ruled out. Other commands may appear, because the workspace is still checked
  // with the server while the listing is made.
  auto all = commands();
  for (size_t i = before; i < all.size(); ++i) EXPECT_NE(all[i].front(), "changes") << "the listing reads only the cache";

  RunResult human = inWs({"get", "cls", "--count", "1"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_NE(human.out.find("#"), std::string::npos);
  EXPECT_NE(human.out.find("130"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("//proj/main/f130.txt"), std::string::npos) << human.out;

  // Protobuf stores strings as plain bytes, so a path can be searched for in the binary output
  // without decoding the message.
  RunResult proto = inWs({"get", "cls", "--format", "proto"});
  ASSERT_EQ(proto.status, 0);
  EXPECT_NE(proto.out.find("//proj/main/f65.txt"), std::string::npos);

  // The cases above pair --count with one bound and the two bounds with each other. It is the
  // combination of all three that is refused.
  RunResult refused = inWs({"get", "cls", "--count", "1", "--lower-bound", "1", "--upper-bound", "2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("Cannot set --upper-bound, --lower-bound, and --count."), std::string::npos);
}

TEST_F(Changelists, PendingListsTheDefaultChangelistFirst) {
  // This test neither creates a workspace nor fetches first, since the pending changelists come
  // from the server and not from the buckets.
  RunResult r = inWs({"get", "cls", "--pending", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json list = body(r)["changelists"];
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["changelist"]["change"], "default");
  EXPECT_EQ(list[0]["changelist"]["client"], "ws");
  // The opened file in the fixture names no changelist, which places it in the default one.
  EXPECT_EQ(list[0]["files"][0]["depotFile"], "//proj/main/f3.txt");
  EXPECT_EQ(list[1]["changelist"]["change"], "131");
  // The number at the top of a pending entry is 0 even where the changelist has one. The real
  // identifier is the text inside "changelist", so the changes helper is of no use for this list.
  EXPECT_EQ(list[1]["change"], 0);

  RunResult human = inWs({"get", "cls", "--pending"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_NE(human.out.find("(ws)"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("work in progress"), std::string::npos) << human.out;
}

// A listing of many buckets is made bucket by bucket on a few threads; it is
// byte for byte the listing made from all the entries in one list (what a
// count reaching past the oldest change makes), in colour and in json, with
// the exchanges of the repository. A failed workspace check, or a time that
// cannot be shown, fails the human listing before any of it is written.
TEST(ChangelistListing, ALongListingIsTheSameWrittenBucketByBucket) {
  harness::TempDir home, dir;
  std::string ws = dir / "ws";
  fs::create_directories(ws);
  json changes = json::array(), files = json::array();
  std::vector<int64_t> numbers;
  // A step of 7 gives 200 changes, from 1 to 1394, and puts at least nine in each of the 22
  // buckets.
  for (int change = 1; change <= 1400; change += 7) {  // every bucket up to 1408 holds some
    numbers.push_back(change);
    // Every third change, starting with 15, gets the difficult description: a word too long for
    // one line, quotes that JSON must escape, a character of several bytes, and a second
    // paragraph.
    std::string desc = change % 3 ? "change " + std::to_string(change) + "\n"
                                   : std::string(100, 'w') + " wrapped \"quoted\" \u00e9\n\nsecond paragraph\n";
    changes.push_back({{"change", change}, {"client", "ws"}, {"user", "alice"}, {"desc", desc},
                       {"time", 1700000000 + change * 60}});
    // Multiples of five, such as 15 and 50, get no file, so entries with an empty file list are
    // compared too.
    if (change % 5) {
      files.push_back({{"depotFile", "//depot/f" + std::to_string(change) + ".bin"}, {"content", "x"},
                       {"change", change}, {"type", change % 2 ? "binary" : "text"}});
    }
  }
  json fixture{{"users", {{{"User", "alice"}}}},
               {"clients", {{{"Client", "ws"}, {"Root", ws}, {"Owner", "alice"}, {"View", {"//depot/... //ws/..."}}}}},
               {"changes", changes},
               {"files", files}};
  auto server = servercmds_support::StartDepotServer(dir, fixture);
  // map::insert leaves a key that is already present alone, so a Q7PORT passed in by the caller
  // wins over the real one. The failing workspace check below depends on this.
  auto inWs = [&](std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.insert({{"Q7PORT", server.PortString()}, {"Q7USER", "alice"}, {"Q7CLIENT", "ws"}});
    return harness::RunTavix(home.path(), std::move(args), env, ws);
  };
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  // The default limit of 128 would leave out part of the 200 changes.
  RunResult fetched = inWs({"fetch", "cls", "--max", "0", "--all-streams"});
  ASSERT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  std::string hash(64, 'a');
  // Appended, so that whatever the new workspace already keeps in this file stays. Both lines
  // refer to change 701, which is one of the listed numbers (1 + 7 * 100).
  std::ofstream(ws + "/.tavix/exchange.list", std::ios::app) << "0:" << hash << ":701\n1:" << hash << ":701\n";

  // The output is captured and not shown on a terminal, so colour has to be forced. The searches
  // for escape sequences below would find nothing without it.
  const std::map<std::string, std::string> colour{{"FORCE_COLOR", "1"}};
  struct Case {
    std::vector<std::string> streamed, gathered;
  };
  // A count of 100000 is far beyond the 200 changes, so both commands of a pair select the same
  // entries and differ only in how the listing is put together.
  const std::vector<Case> cases = {
      {{"get", "cls"}, {"get", "cls", "--count", "100000"}},
      {{"get", "cls", "--format", "json"}, {"get", "cls", "--format", "json", "--count", "100000"}},
  };
  for (const Case& c : cases) {
    RunResult streamed = inWs(c.streamed, colour), gathered = inWs(c.gathered, colour);
    ASSERT_EQ(streamed.status, 0) << streamed.out << streamed.err;
    ASSERT_EQ(gathered.status, 0) << gathered.out << gathered.err;
    // The comparison is made inside EXPECT_TRUE so that a failure prints the first 2000 bytes of
    // each listing and not two complete ones.
    EXPECT_TRUE(streamed.out == gathered.out) << testing::PrintToString(c.streamed) << "\n"
                                              << streamed.out.substr(0, 2000) << "\n---\n"
                                              << gathered.out.substr(0, 2000);
  }
  RunResult human = inWs({"get", "cls"}, colour);
  // Between two bounds: the entries of 302 to 897 as the whole listing has them.
  RunResult between = inWs({"get", "cls", "--lower-bound", "300", "--upper-bound", "900"}, colour);
  // The numbers follow from the step: 302 is the first change at or above 300, and 904 the first
  // above 900. Both bounds cut through a bucket: 300 falls inside 257 to 320, and 900 inside 897
  // to 960, of which only 897 itself is kept.
  size_t from = human.out.find("#\x1b[1m302\x1b[0m"), to = human.out.find("#\x1b[1m904\x1b[0m");
  ASSERT_NE(to, std::string::npos);
  EXPECT_TRUE(between.out == human.out.substr(from, to - from)) << between.out.substr(0, 2000);
  EXPECT_NE(human.out.find("\x1b[1m701\x1b[0m"), std::string::npos);
  EXPECT_NE(human.out.find("[\u2B06\uFE0F aaaa"), std::string::npos) << "the exchanges of change 701 are shown";
  EXPECT_NE(human.out.find("second paragraph"), std::string::npos);
  json listed = servercmds_support::Body(inWs({"get", "cls", "--format", "json"}))["changelists"];
  std::vector<int64_t> all;
  for (const json& entry : listed) all.push_back(entry["change"].get<int64_t>());
  EXPECT_EQ(all, numbers);

  // The listing is made while the workspace check runs (the whole listing
  // on this thread, a page or another format on a thread of its own); when
  // the check fails, its failure is the answer and nothing of the listing is
  // shown.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"get", "cls"}, {"get", "cls", "--count", "5"}, {"get", "cls", "--format", "yaml"}}) {
    std::string shown = args.back() == "yaml" ? "changelists:" : "[submitted]";
    // Shows that the marker does appear when the check succeeds. Without this, its absence below
    // would prove nothing.
    ASSERT_NE(inWs(args).out.find(shown), std::string::npos) << args.back();
    RunResult unchecked = inWs(args, {{"Q7PORT", "127.0.0.1:1"}});
    EXPECT_EQ(unchecked.status, 1) << args.back() << unchecked.out << unchecked.err;
    EXPECT_EQ(unchecked.out.find(shown), std::string::npos) << args.back() << unchecked.out;
    EXPECT_NE((unchecked.out + unchecked.err).find("127.0.0.1:1"), std::string::npos)
        << args.back() << unchecked.out << unchecked.err;
  }

  // Change 1303 ends up in a bucket with a time past the year 9999.
  std::string bucket = ws + "/.tavix/cache/cls_1344.json";
  std::string text = harness::ReadFile(bucket);
  // Rebuilds the time as the bucket stores it, a quoted number: 1700000000 + 1303 * 60 is
  // 1700078180.
  std::string time = "\"time\":\"" + std::to_string(1700000000 + 1303 * 60) + "\"";
  ASSERT_NE(text.find(time), std::string::npos);
  text.replace(text.find(time), time.size(), "\"time\":\"99999999999999999\"");
  std::ofstream(bucket, std::ios::trunc) << text;
  RunResult refused = inWs({"get", "cls"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE((refused.out + refused.err).find("invalid changelist time \"99999999999999999\""), std::string::npos)
      << refused.out << refused.err;
  // The bucket of 1303 is the 21st of 22, so the twenty before it could have been shown. None of
  // them may be, because the failure has to be known before the first byte goes out.
  EXPECT_EQ(refused.out.find("[submitted]"), std::string::npos) << "nothing of the listing is written";
  RunResult machine = inWs({"get", "cls", "--format", "json"});
  EXPECT_EQ(machine.status, 0) << "json shows the time as it is stored";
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
  // The numbers have no gaps, so the buckets are full except the last, which gets 193 to 200.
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
  // Counts the connections the server has taken so far. Log lines without an "event" field fall
  // back to the empty string and add nothing.
  auto accepted = [&] {
    size_t n = 0;
    for (const json& line : server.Log()) n += line.value("event", "") == "accepted";
    return n;
  };
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  // Runs before the counts are taken, so the connections and commands it needs are not charged to
  // the fetch.
  RunResult info = inWs({"fetch", "info"});
  ASSERT_EQ(info.status, 0) << info.out << info.err;
  size_t connectionsBefore = accepted();
  size_t commandsBefore = servercmds_support::CommandsRun(server).size();

  RunResult fetched = inWs({"fetch", "cls", "--max", std::to_string(kChanges)});
  ASSERT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  // Four describe calls, one per bucket, plus the workspace check and the listing.
  EXPECT_EQ(accepted() - connectionsBefore, 4u + 2u);
  auto all = servercmds_support::CommandsRun(server);
  std::vector<size_t> described;
  for (size_t i = commandsBefore; i < all.size(); ++i) {
    // What follows the command word is the list of change numbers, so the size less one is how
    // many changes a single call described.
    if (all[i].front() == "describe") described.push_back(all[i].size() - 1);
  }
  EXPECT_EQ(described, (std::vector<size_t>{64, 64, 64, 8}));

  for (int bucket : {64, 128, 192}) {
    json data = json::parse(harness::ReadFile(ws + "/.tavix/cache/cls_" + std::to_string(bucket) + ".json"))["data"];
    ASSERT_EQ(data.size(), 64u) << bucket;
    // The first number of a bucket is its name less 63: 1, 65 and 129.
    EXPECT_EQ(data.front()["change"], bucket - 63);
    // The answers arrive over separate connections. Matching the description "c64" to change 64
    // shows that none was stored under the number of another.
    EXPECT_EQ(data.back()["changelist"]["desc"], "c" + std::to_string(bucket)) << "each answer with its own change";
  }
  json last = json::parse(harness::ReadFile(ws + "/.tavix/cache/cls_256.json"))["data"];
  ASSERT_EQ(last.size(), 8u);
  EXPECT_EQ(last.back()["change"], kChanges);
}

}  // namespace
}  // namespace serverchangelist_test
