// The read-only server commands, the removals and server discovery, run as
// the front end runs them: the built program against the scripted test
// server's depot, in human, json and proto.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildroot/buildroot.h"
#include "harness/proto.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace servercmds_test {
namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using json = nlohmann::json;

// Both wrappers work on a run's stdout: protoBody's result goes into protocDecode with the name of
// the expected message, so proto checks compare the decoded text field by field, not raw bytes.
std::string protoBody(const std::string& out) { return harness::ProtoBody(out); }
std::string protocDecode(const std::string& message, const std::string& body) {
  return harness::ProtocDecode(buildroot::Sourced(TAVIX_PROTO_DIR), message, body);
}

// A depot with a classic workspace "ws", a workspace "sws" on a development
// stream, streams of three types and two depots, served for every
// connection the test makes.
class ServerCommands : public ::testing::Test {
 protected:
  // The server is launched last, because Start is handed the paths of the fixture and the script.
  // Each file is written through a temporary ofstream, which closes at the end of its statement,
  // so both are complete on disk before the launch.
  void SetUp() override {
    // Only these two roots are made here. The roots of "vws" and "gone" stay absent, which is what
    // lets the listing with -e return 2 of the 4 clients.
    fs::create_directories(ws);
    fs::create_directories(sws);
    // Brace depth matters in these literals: nlohmann turns a list of pairs that start with a
    // string into an object, and one more level around it into an array. Several tests count on
    // the exact contents, such as 7 as the higher of the changes 3 and 7, four clients and one
    // depot of type stream, so a new entry can alter their expected numbers.
    json fixture{
        {"users", {{{"User", "alice"}}}},
        {"depots",
         {{{"Depot", "depot"}, {"Type", "local"}, {"Map", "depot/..."}},
          {{"Depot", "streams"}, {"Type", "stream"}, {"Map", "streams/..."}},
          {{"Depot", "Art"}, {"Type", "local"}, {"Map", "Art/..."}}}},
        {"streams",
         {{{"Stream", "//streams/main"}, {"Type", "mainline"}, {"Parent", "none"}, {"baseParent", "none"},
           {"Owner", "alice"}, {"Name", "main"}},
          {{"Stream", "//streams/dev"}, {"Type", "development"}, {"Parent", "//streams/main"},
           {"baseParent", "//streams/main"}, {"Owner", "bob"}, {"Name", "dev"}},
          {{"Stream", "//streams/virt"}, {"Type", "virtual"}, {"Parent", "none"}, {"baseParent", "none"},
           {"Owner", "alice"}, {"Name", "virt"}},
          {{"Stream", "//streams/rel"}, {"Type", "release"}, {"Parent", "//streams/main"},
           {"baseParent", "//streams/main"}, {"Owner", "alice"}, {"Name", "rel"}}}},
        {"clients",
         {{{"Client", "ws"}, {"Root", ws}, {"Owner", "alice"}, {"View", {"//depot/... //ws/..."}}},
          {{"Client", "sws"}, {"Root", sws}, {"Owner", "alice"}, {"Stream", "//streams/dev"}},
          {{"Client", "vws"}, {"Root", dir / "vws"}, {"Owner", "alice"}, {"Stream", "//streams/virt"}},
          {{"Client", "gone"}, {"Root", dir / "gone"}, {"Owner", "alice"}, {"Host", "elsewhere.example"}}}},
        {"files",
         {{{"depotFile", "//depot/a.txt"}, {"content", "hello\n"}, {"change", 3}},
          {{"depotFile", "//depot/b.txt"}, {"content", "world\n"}, {"change", 7}}}}};
    // Index 0 is the "ws" entry, so that client has to stay first in the list. The pairs become an
    // object that maps each depot path to 1.
    fixture["clients"][0]["have"] = {{"//depot/a.txt", 1}, {"//depot/b.txt", 1}};
    std::ofstream(dir / "fixture.json") << fixture.dump();
    std::ofstream(dir / "script.json") << R"({"limit_seconds": 280})";
    server.emplace(q7server::ServerProcess::Start({.script = dir / "script.json",
                                                   .logDir = dir.path(),
                                                   .depot = dir / "fixture.json",
                                                   .dumpState = dir / "state.json",
                                                   .accept = 0,
                                                   .extraArgs = {"--idle-seconds", "120"}}));
  }

  // The client name and the working directory are separate arguments so that a test can pair them
  // wrongly, as FetchInfoFailures does with client "ws" in the root of "sws". The port comes from
  // the running server, so SetUp must have filled `server` first.
  RunResult run(const std::string& client, const std::string& cwd, std::vector<std::string> args) {
    return harness::RunTavix(home.path(), std::move(args),
                             {{"Q7PORT", server->PortString()}, {"Q7USER", "alice"}, {"Q7CLIENT", client}}, cwd);
  }
  RunResult inWs(std::vector<std::string> args) { return run("ws", ws, std::move(args)); }
  RunResult inSws(std::vector<std::string> args) { return run("sws", sws, std::move(args)); }

  // Counts the "accepted" events in the server's log, each true comparison adding 1. Tests take
  // the count before and after a command to show whether that command reached the server or
  // answered from local files.
  int connections() const {
    int accepted = 0;
    for (const json& line : server->Log()) accepted += line.value("event", "") == "accepted";
    return accepted;
  }
  // The words of every command the server ran, in order.
  std::vector<std::vector<std::string>> commands() const {
    // Each entry starts with the command's name, or "" where the log line has none, so front() is
    // valid on every entry. Nothing is filtered out here, "discover" included, and back() is the
    // latest command logged, which is how tests check the exact arguments a front end command was
    // turned into.
    std::vector<std::vector<std::string>> all;
    for (const json& line : server->Log()) {
      if (line.value("event", "") != "command") continue;
      std::vector<std::string> words{line.value("name", "")};
      for (const json& arg : line.value("args", json::array())) words.push_back(arg.get<std::string>());
      all.push_back(words);
    }
    return all;
  }
  // The dump is read again on every call, so a result kept in a variable does not follow later
  // changes; call it after the command whose effect is being checked.
  json state() const { return json::parse(harness::ReadFile(dir / "state.json")); }
  // Parsing runs with exceptions off. Output that is not JSON records a failure together with the
  // text and yields null, and indexing that null gives null again, so the caller's checks fail
  // without the test being aborted by an exception.
  static json body(const RunResult& r) {
    json parsed = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.out;
    return parsed.is_discarded() ? json() : parsed.value("body", json());
  }

  harness::TempDir home;
  // The two paths below are initialised from `dir`, and members are built in order of declaration,
  // so `dir` has to stay above them.
  harness::TempDir dir;
  std::string ws = dir / "ws";
  std::string sws = dir / "sws";
  // Optional because the server can start only once SetUp has written its files. Declared last, it
  // is destroyed first, while the directory holding its log and state dump still exists.
  std::optional<q7server::ServerProcess> server;
};

// The workspace has to be created first: it gives the root its .tavix folder, and without a
// repository fetch info writes no cache, as FetchInfoResolvesTheStreamAndItsBase shows.
TEST_F(ServerCommands, FetchInfoCachesAndGetInfoReadsTheCacheWithoutConnecting) {
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  RunResult fetched = inWs({"fetch", "info", "--format", "json"});
  ASSERT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  json info = body(fetched);
  EXPECT_EQ(info["info"]["clientName"], "ws");
  // The same number appears in two JSON types: currentChange carries it as the string "7",
  // highestChange as the number 7. Consumers of the JSON depend on that difference.
  EXPECT_EQ(info["currentChange"]["change"], "7");
  EXPECT_EQ(info["highestChange"], 7);
  EXPECT_EQ(info["activeStream"]["stream"], "") << "a classic workspace has no stream";
  EXPECT_EQ(info["baseStream"]["stream"], "");
  for (const auto& words : commands()) EXPECT_NE(words.front(), "streams") << "no stream is looked up";

  json cached = json::parse(harness::ReadFile(ws + "/.tavix/cache/info.json"));
  EXPECT_EQ(cached["meta"]["ttw"], 1800000000000);
  // The cache wraps the fetched record: what the command prints as its body is found under "data",
  // beside a "meta" object.
  EXPECT_EQ(cached["data"]["info"]["clientName"], "ws");

  // Counted after the fetch, so an equal count after get info means that the get itself opened no
  // connection.
  int before = connections();
  RunResult got = inWs({"get", "info", "--format", "json"});
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(body(got)["info"], info["info"]);
  EXPECT_EQ(connections(), before) << "the cache answers";

  RunResult human = inWs({"get", "info"});
  EXPECT_NE(human.out.find("  --  INFO  --"), std::string::npos) << human.out;
  // The missing heading tells the two commands apart: fetch info prints an ACTIVE STREAM section
  // even for this classic workspace, while get info answering from the cache leaves it out.
  EXPECT_EQ(human.out.find("ACTIVE STREAM"), std::string::npos);
  EXPECT_EQ(human.out.find("outdated"), std::string::npos) << "fresh cache, no warning";

  RunResult proto = inWs({"get", "info", "--format", "proto"});
  ASSERT_EQ(proto.status, 0);
  EXPECT_NE(protocDecode("ProtoCmdGetInfo", protoBody(proto.out)).find("ClientName: \"ws\""), std::string::npos);
}

// Covers both ways the cache can fail to answer: first there is no file at all, then there is one
// that does not parse. In both cases get info falls back to fetching and leaves a valid cache
// behind.
TEST_F(ServerCommands, GetInfoFetchesWhenTheCacheIsMissingOrUndecodable) {
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  RunResult first = inWs({"get", "info"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("ACTIVE STREAM"), std::string::npos) << "fetch info's own output";
  EXPECT_TRUE(fs::exists(ws + "/.tavix/cache/info.json"));
  // Replaces the good cache written by the first run, so the second run finds a file that exists
  // but cannot be decoded.
  std::ofstream(ws + "/.tavix/cache/info.json") << "{not json";
  int before = connections();
  RunResult again = inWs({"get", "info", "--format", "json"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // Only growth is checked, because the number of connections one fetch opens is not part of what
  // this test fixes.
  EXPECT_GT(connections(), before);
  EXPECT_TRUE(json::accept(harness::ReadFile(ws + "/.tavix/cache/info.json")));
}

// "sws" sits on //streams/dev, a development stream whose parent is the mainline //streams/main,
// so the base is one step up. No workspace is created here, which is why no .tavix folder may
// appear.
TEST_F(ServerCommands, FetchInfoResolvesTheStreamAndItsBase) {
  RunResult fetched = inSws({"fetch", "info", "--format", "json"});
  ASSERT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  json info = body(fetched);
  EXPECT_EQ(info["activeStream"]["stream"], "//streams/dev");
  EXPECT_EQ(info["baseStream"]["stream"], "//streams/main");
  EXPECT_FALSE(fs::exists(sws + "/.tavix")) << "outside a repository nothing is cached";
  RunResult human = inSws({"fetch", "info"});
  EXPECT_NE(human.out.find("  --  BASE STREAM  --"), std::string::npos) << human.out;
}

TEST_F(ServerCommands, FetchInfoFailures) {
  // SetUp leaves this root out, and the command needs it as its working directory. The client's
  // stream is virtual and has the parent "none", so the search for a base has nowhere to go.
  fs::create_directories(dir / "vws");
  RunResult virt = run("vws", dir / "vws", {"fetch", "info", "--format", "json"});
  EXPECT_EQ(virt.status, 1);
  EXPECT_NE(virt.out.find("Could not find a non-virtual parent of stream //streams/virt."), std::string::npos)
      << virt.out;
  // Client "ws" is run from the root of "sws", a directory outside its own root.
  RunResult elsewhere = run("ws", sws, {"fetch", "info"});
  EXPECT_EQ(elsewhere.status, 1) << "the workspace is checked first";
  // This directory is the parent of both roots and holds no repository, so get info has no cache
  // place to use and points the user to fetch info.
  RunResult outside = run("ws", dir.path(), {"get", "info"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.out.find("Use `tavix fetch info` instead."), std::string::npos) << outside.out;
}

// The settings as the environment has them and as the client resolves them
// for the workspace (a configuration file up the tree names the client); no
// server is asked, and the password is only ever "set" or "not set".
TEST_F(ServerCommands, GetEnvsShowsSettingsAndTheirResolvedValues) {
  // inWs also sets Q7CLIENT to "ws" in the environment, so the resolved value "fromconfig" proves
  // that the configuration file wins over the environment.
  std::ofstream(fs::path(ws) / ".q7config") << "Q7CLIENT=fromconfig\n";
  RunResult envs = inWs({"get", "envs", "--format", "json"});
  ASSERT_EQ(envs.status, 0) << envs.out << envs.err;
  json record = body(envs);
  EXPECT_EQ(record["cwd"], ws);
  EXPECT_EQ(record["q7clientRuntime"], "fromconfig");
  EXPECT_EQ(record["q7configRuntime"], (fs::path(ws) / ".q7config").string());
  EXPECT_EQ(record["q7portEnv"], server->PortString());
  EXPECT_EQ(record["q7userRuntime"], "alice");
  EXPECT_EQ(record["q7passRuntime"], false);
  EXPECT_EQ(connections(), 0);

  // Calls the harness directly because run() has a fixed set of variables and cannot add Q7PASSWD.
  RunResult withPassword = harness::RunTavix(
      home.path(), {"get", "envs", "--format", "proto"},
      {{"Q7PORT", server->PortString()}, {"Q7USER", "alice"}, {"Q7PASSWD", "s3cret-word"}}, ws);
  ASSERT_EQ(withPassword.status, 0) << withPassword.err;
  std::string decoded = protocDecode("ProtoCmdGetEnvs", protoBody(withPassword.out));
  EXPECT_NE(decoded.find("Q7PASS_RUNTIME: true"), std::string::npos) << decoded;
  // Searches the raw output, not the decoded message, so the password would be noticed wherever it
  // was printed.
  EXPECT_EQ(withPassword.out.find("s3cret-word"), std::string::npos);
  RunResult human = inWs({"get", "envs"});
  EXPECT_NE(human.out.find("fromconfig"), std::string::npos) << human.out;
}

TEST_F(ServerCommands, GetClientAndPing) {
  RunResult client = inWs({"get", "client", "--format", "json"});
  ASSERT_EQ(client.status, 0) << client.out << client.err;
  EXPECT_EQ(body(client)["client"], "ws");
  RunResult proto = inWs({"get", "client", "--format", "proto"});
  EXPECT_NE(protocDecode("ProtoQ7ClientsResponse", protoBody(proto.out)).find("\"ws\""), std::string::npos);

  RunResult ping = inWs({"ping"});
  EXPECT_EQ(ping.status, 0);
  EXPECT_EQ(ping.out, "Successfully connected to Tarnwell.\n");
  RunResult pingJson = inWs({"ping", "--format", "json"});
  EXPECT_EQ(body(pingJson)["message"], "Successfully connected to Tarnwell.");
  RunResult pingProto = inWs({"ping", "--format", "proto"});
  EXPECT_EQ(protocDecode("ProtoCmdGenericAction", protoBody(pingProto.out)),
            "Message: \"Successfully connected to Tarnwell.\"\n");

  // The --port flag has to win over the Q7PORT that run() sets to the live server, otherwise this
  // ping would succeed. The failure is reported on stdout as JSON, under the name "connection".
  RunResult closed = inWs({"ping", "--port", "127.0.0.1:1", "--format", "json"});
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.out.find("\"connection\""), std::string::npos) << closed.out;
  EXPECT_NE(closed.out.find("could not connect"), std::string::npos) << closed.out;
}

TEST_F(ServerCommands, StreamLookups) {
  // `found` decides which checks run: when it is set, the first stream's type must equal it; when
  // it is empty, the command must exit with 1 and print `message`, which is otherwise unused.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string found;  // empty: the lookup fails
    std::string message;
  };
  // A virtual stream is a valid result here, although fetch info refuses to work on one. A full
  // name that is unknown and a pattern that matches nothing give different messages.
  for (const Case& c : std::vector<Case>{
           {"mainline", {"//streams/main"}, "mainline", ""},
           {"development", {"//streams/dev"}, "development", ""},
           {"virtual", {"//streams/virt"}, "virtual", ""},
           {"unknown", {"//streams/nope"}, "", "Stream '//streams/nope' doesn't exist."},
           {"no match", {"//streams/zz*"}, "", "Could not find a streams for given arguments."},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"get", "stream"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--format", "json"});
    RunResult r = inWs(args);
    if (c.found.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find("\"streams\""), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r)["streams"][0]["type"], c.found);
  }
  RunResult none = inWs({"get", "stream"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("No stream was provided."), std::string::npos) << none.out;
}

TEST_F(ServerCommands, StreamListings) {
  // The whole text is compared, so indentation and order count. "dev" and "rel" are indented below
  // their parent "main", siblings go by name, and "virt" has the parent "none" and therefore
  // stands at the top level.
  RunResult tree = inWs({"get", "streams"});
  ASSERT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(tree.out,
            "\nStreams ordered alphabetically and by hierarchy:\n\n"
            "  //streams/main [mainline] (alice)\n"
            "    //streams/dev [development] (bob)\n"
            "    //streams/rel [release] (alice)\n"
            "  //streams/virt [virtual] (alice)\n\n");

  // Repeated filters must all match: alice owns main, virt and rel, and of these only rel is a
  // release stream.
  RunResult filtered = inWs({"get", "streams", "--filter", "Owner=alice", "--filter", "Type=release", "--format",
                             "json"});
  ASSERT_EQ(filtered.status, 0);
  ASSERT_EQ(body(filtered)["streams"].size(), 1u) << filtered.out;
  EXPECT_EQ(body(filtered)["streams"][0]["stream"], "//streams/rel");
  // Both filters follow a single -F as separate words, and a limit of 100 is sent when no --max is
  // given.
  EXPECT_EQ(commands().back(), (std::vector<std::string>{"streams", "-F", "Owner=alice", "Type=release", "-m", "100"}));

  RunResult capped = inWs({"get", "streams", "--max", "2", "--format", "json"});
  EXPECT_EQ(body(capped)["streams"].size(), 2u);

  // The fixture has no stream of type task. An empty result is a sentence for a human reader but
  // an empty array in JSON, not null.
  RunResult empty = inWs({"get", "streams", "--filter", "Type=task"});
  EXPECT_EQ(empty.out, "No streams available.\n");
  RunResult emptyJson = inWs({"get", "streams", "--filter", "Type=task", "--format", "json"});
  EXPECT_EQ(body(emptyJson)["streams"], json::array());

  RunResult proto = inWs({"get", "streams", "--filter", "Type=mainline", "--format", "proto"});
  ASSERT_EQ(proto.status, 0);
  EXPECT_NE(protocDecode("ProtoCmdGetStreams", protoBody(proto.out)).find("Stream: \"//streams/main\""),
            std::string::npos);
}

TEST_F(ServerCommands, RemovalsChangeTheServer) {
  // Looks in the server's dumped state and not in the command's output, so a removal counts only
  // if the server carried it out. A kind missing from the dump reads as null, which loops zero
  // times and gives false.
  auto has = [this](const char* kind, const std::string& key, const std::string& name) {
    json dumped = state();
    for (const json& entry : dumped[kind]) {
      if (entry.value(key, "") == name) return true;
    }
    return false;
  };
  RunResult client = inWs({"remove", "client", "gone", "--format", "json"});
  ASSERT_EQ(client.status, 0) << client.out;
  EXPECT_EQ(body(client)["message"], "Successfully deleted Tarnwell client.");
  EXPECT_FALSE(has("clients", "Client", "gone"));

  RunResult depot = inWs({"remove", "depot", "Art", "--force"});
  ASSERT_EQ(depot.status, 0) << depot.out;
  EXPECT_EQ(depot.out, "Depot Art deleted.\n\n");
  // The --force flag becomes -f and is placed before the depot's name.
  EXPECT_EQ(commands().back(), (std::vector<std::string>{"depot", "-d", "-f", "Art"}));
  EXPECT_FALSE(has("depots", "Depot", "Art"));

  // A bare stream name does not say which depot it is in. "rel" with --depot streams addresses
  // //streams/rel, while the full path //streams/virt further down needs no --depot.
  RunResult refused = inWs({"remove", "stream", "rel"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("A depotname is required to delete a stream."), std::string::npos);
  RunResult stream = inWs({"remove", "stream", "rel", "--depot", "streams", "--format", "proto"});
  EXPECT_EQ(stream.status, 0);
  EXPECT_EQ(stream.out, "") << "no protobuf message";
  EXPECT_FALSE(has("streams", "Stream", "//streams/rel"));
  RunResult full = inWs({"remove", "stream", "//streams/virt", "--format", "json"});
  ASSERT_EQ(full.status, 0);
  EXPECT_TRUE(body(full).is_array()) << full.out;
  EXPECT_FALSE(has("streams", "Stream", "//streams/virt"));

  RunResult usage = inWs({"remove", "client"});
  EXPECT_EQ(usage.status, 1);
  // A missing argument is reported on stderr, unlike the refusal above, which is read from stdout.
  EXPECT_NE(usage.err.find("requires at least 1 arg(s), only received 0"), std::string::npos) << usage.err;
}

TEST_F(ServerCommands, Listings) {
  RunResult clients = inWs({"get", "clients", "--format", "json"});
  ASSERT_EQ(clients.status, 0) << clients.out;
  EXPECT_EQ(body(clients)["clients"].size(), 4u);
  RunResult existing = inWs({"get", "clients", "-e", "--format", "json"});
  EXPECT_EQ(body(existing)["clients"].size(), 2u) << "only ws and sws have their roots";
  RunResult onHost = inWs({"get", "clients", "--hostname", "--format", "json"});
  EXPECT_EQ(body(onHost)["clients"].size(), 3u) << "gone belongs to another host";
  RunResult byUser = inWs({"get", "clients", "--user", "alice", "--filter", "S*", "--format", "json"});
  // The words are in the front end's own order, the name filter before the user, although the
  // flags were given the other way round. The pattern "S*" still finds the lower-case "sws", so
  // case is ignored in the match.
  EXPECT_EQ(commands().back(), (std::vector<std::string>{"clients", "-E", "S*", "-u", "alice"}));
  EXPECT_EQ(body(byUser)["clients"].size(), 1u);

  RunResult depots = inWs({"get", "depots", "--type", "stream", "--format", "json"});
  ASSERT_EQ(depots.status, 0);
  // One of the three depots, "streams", has the type stream.
  ASSERT_EQ(body(depots)["depots"].size(), 1u);
  EXPECT_EQ(commands().back(), (std::vector<std::string>{"depots", "-t", "stream"}));
  RunResult depotsProto = inWs({"get", "depots", "--format", "proto"});
  EXPECT_NE(protocDecode("ProtoCmdGetDepots", protoBody(depotsProto.out)).find("\"Art\""), std::string::npos);

  RunResult noneOpen = inWs({"get", "opened"});
  EXPECT_EQ(noneOpen.status, 0) << noneOpen.out;
  EXPECT_EQ(noneOpen.out, "No open files.\n");
  RunResult openedJson = inWs({"get", "opened", "--format", "json"});
  EXPECT_TRUE(body(openedJson).is_array()) << openedJson.out;

  // Without a file argument the command prints a plain sentence; the next run names a file and
  // gets its record.
  RunResult fstatNone = inWs({"get", "q7fstat"});
  EXPECT_EQ(fstatNone.out, "No matching files found.\n");
  RunResult fstat = inWs({"get", "q7fstat", "//depot/a.txt", "--format", "json"});
  ASSERT_EQ(fstat.status, 0) << fstat.out;
  EXPECT_EQ(body(fstat)["fstats"][0]["depotFile"], "//depot/a.txt");

  RunResult conflicts = inWs({"get", "conflicts"});
  EXPECT_EQ(conflicts.status, 0) << conflicts.out;
  EXPECT_EQ(conflicts.out, "No file collisions detected.\n");
}

// Discovery reads only local files; no server is needed.
class Discovery : public ::testing::Test {
 protected:
  // The parent folders are made first because an ofstream does not create them, and the map lies
  // several levels below the home. An existing file is overwritten.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((fs::path(home.path()) / relative).parent_path());
    std::ofstream(home / relative) << text;
  }
  RunResult servers(const std::string& format = "json") {
    return harness::RunTavix(home.path(), {"get", "q7servers", "--format", format});
  }
  // User and port go into the XML unescaped on purpose of the table below, whose cases pass
  // entities, CDATA and nested elements through here. The extra Other element checks that unknown
  // children are skipped.
  static std::string map(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string xml = "<?xml version=\"1.0\"?>\n<ConnectionMapList>\n";
    for (const auto& [port, user] : entries) {
      xml += "  <ConnectionMap><User>" + user + "</User><Q7Port>" + port + "</Q7Port><Other>x</Other></ConnectionMap>\n";
    }
    return xml + "</ConnectionMapList>\n";
  }
  std::string mapPath = ".config/com.tarnwell.q7v/connectionmap.xml";
  harness::TempDir home;
};

TEST_F(Discovery, MapThenEnviroWithoutDuplicatesOrCollisions) {
  struct Case {
    std::string name;
    std::string xml;  // empty: no file
    std::string enviro;
    json expected;
  };
  // In the enviro case the carriage return after b:2 is dropped, "x=y" is passed over because of
  // its second '=', and " dora " is trimmed and replaces carl, giving b:2 with dora after the
  // map's entry. In the last case both pairs join to "abc", so duplicates must be judged on port
  // and user separately.
  for (const Case& c : std::vector<Case>{
           {"nothing", "", "", json::array()},
           {"duplicates and an empty user",
            map({{"ssl:a:1666", "alice"}, {"ssl:a:1666", "alice"}, {"b:1", ""}}),
            "",
            {{{"port", "ssl:a:1666"}, {"user", "alice"}}}},
           {"enviro known already, then new",
            map({{"a:1", "alice"}}),
            "Q7PORT = a:1\nQ7USER=alice\n",
            {{{"port", "a:1"}, {"user", "alice"}}}},
           {"enviro last; two '=' ignored; last user wins",
            map({{"a:1", "alice"}}),
            "Q7PORT=b:2\r\nQ7PORT=x=y\nQ7USER=carl\nQ7USER= dora \n",
            {{{"port", "a:1"}, {"user", "alice"}}, {{"port", "b:2"}, {"user", "dora"}}}},
           {"enviro without a user", "", "Q7PORT=b:2\n", json::array()},
           {"entities, CDATA and nested elements in a text",
            map({{"<i>ssl:</i>x:<b><c>1</c></b>", "al&amp;<![CDATA[<ice>]]>"}}),
            "",
            {{{"port", "ssl:x:1"}, {"user", "al&<ice>"}}}},
           {"texts that run together stay apart",
            map({{"ab", "c"}, {"a", "bc"}}),
            "",
            {{{"port", "ab"}, {"user", "c"}}, {{"port", "a"}, {"user", "bc"}}}},
       }) {
    SCOPED_TRACE(c.name);
    // All cases share one home, so files left by the case before must go or they would add servers
    // to this one. Removing a file that does not exist is not an error.
    fs::remove(home / mapPath);
    fs::remove(home / ".q7enviro");
    if (!c.xml.empty()) write(mapPath, c.xml);
    if (!c.enviro.empty()) write(".q7enviro", c.enviro);
    RunResult r = servers();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(json::parse(r.out)["body"]["q7Servers"], c.expected);
  }
  // Runs on the files the last case left behind, so the expected text depends on that case staying
  // last in the table.
  RunResult proto = servers("proto");
  EXPECT_EQ(protocDecode("ProtoCmdQ7Servers", protoBody(proto.out)),
            "Q7Servers {\n  Port: \"ab\"\n  User: \"c\"\n}\nQ7Servers {\n  Port: \"a\"\n  User: \"bc\"\n}\n");
}

TEST_F(Discovery, AMalformedOrHostileMapIsAClearError) {
  // Three ways to be unreadable: elements that are never closed, a wrong root element, and a
  // document type that declares an entity pointing at a local file. Each write replaces the map
  // before it.
  for (const std::string& xml : {
           std::string("<ConnectionMapList><ConnectionMap>"),
           std::string("<Other/>"),
           std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE ConnectionMapList [<!ENTITY secret SYSTEM "
                       "\"file:///etc/passwd\">]>\n<ConnectionMapList><ConnectionMap><User>&secret;</User>"
                       "<Q7Port>a:1</Q7Port></ConnectionMap></ConnectionMapList>"),
       }) {
    write(mapPath, xml);
    RunResult r = servers();
    EXPECT_EQ(r.status, 1) << xml;
    EXPECT_NE(r.out.find("cannot read the connection map"), std::string::npos) << r.out;
    // Entries in /etc/passwd normally include one starting with "root:", so finding that text
    // would mean the entity had been expanded into the output.
    EXPECT_EQ(r.out.find("root:"), std::string::npos);
  }
}

}  // namespace
}  // namespace servercmds_test
