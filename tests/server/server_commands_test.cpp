// checkout and restore version's server step through the program, against
// the scripted test server's depot: human text, json, and proto decoded with
// protoc.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildroot/buildroot.h"
#include "harness/proto.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using json = nlohmann::json;

// The body of a proto output as protoc prints it.
std::string decodeBody(const std::string& out, const std::string& type) {
  // The type passed in names the body's message, such as ProtoCmdCheckout, because the output is
  // cut down to its body before protoc sees it.
  return harness::ProtocDecode(buildroot::Sourced(PROTO_DIR), type, harness::ProtoBody(out));
}

// A workspace "ws" rooted at home/w (or elsewhere), a depot with a.txt and a
// file of exclusive type that bob has open in another workspace.
class ServerCommands : public ::testing::Test {
 protected:
  // `synced`: the workspace has every depot file.
  void startServer(const std::string& clientRoot, bool synced = true) {
    // The nested braces rely on nlohmann's list rule: a list of pairs that each start with a
    // string becomes an object, and other lists become arrays. So "have" is an object from path to
    // revision, and the unsynced case spells out json::object() to get an empty object rather than
    // null.
    json fixture{
        {"users", {{{"User", "alice"}}, {{"User", "bob"}}}},
        {"clients",
         {{{"Client", "ws"},
           {"Root", clientRoot},
           {"View", {"//depot/... //ws/..."}},
           {"have", synced ? json{{"//depot/a.txt", 1}, {"//depot/lock.bin", 1}} : json::object()}},
          {{"Client", "ws2"}, {"Root", home / "other"}, {"View", {"//depot/... //ws2/..."}}}}},
        {"files",
         {{{"depotFile", "//depot/a.txt"}, {"content", "hello\n"}},
          {{"depotFile", "//depot/lock.bin"}, {"content", "x"}, {"type", "binary+l"}}}},
        {"opened",
         {{{"client", "ws2"}, {"depotFile", "//depot/lock.bin"}, {"action", "edit"}, {"type", "binary+l"},
           {"user", "bob"}, {"rev", 1}, {"locked", true}}}}};
    // Both files must be on disk before Start, which is given their paths.
    harness::WriteFile(home / "fixture.json", fixture.dump());
    // The whole run may take minutes on a busy machine: the server stays for it.
    harness::WriteFile(home / "script.json", R"({"limit_seconds": 900})");
    server.emplace(q7server::ServerProcess::Start(
        {.script = home / "script.json", .logDir = home.path(), .depot = home / "fixture.json", .accept = 0,
         // Served until the test ends (the destructor stops it), however
         // long the local steps between two commands take.
         .extraArgs = {"--idle-seconds", "120"}}));
    // From here run() reaches this server. A test that never calls startServer keeps the default
    // port and so runs without one.
    port = server->PortString();
  }
  RunResult run(std::vector<std::string> args) const {
    // A tavix workspace, unless the command makes one: without it, no
    // command lets the server touch a file (checkout makes files writable
    // through it).
    fs::create_directories(wd());
    // The first argument decides. "create workspace" must find no .tavix, while a later "create
    // version" still works because the workspace made by then already has one.
    if (args.empty() || args.front() != "create") fs::create_directories(wd() + "/.tavix");
    // The workspace holds what the depot fixture says it has.
    if (!fs::exists(wd() + "/a.txt")) harness::WriteFile(wd() + "/a.txt", "hello\n");
    // The client name matches the fixture's "ws", and alice is not the user who holds lock.bin, so
    // that file counts as open by someone else.
    return harness::RunTavix(home.path(), std::move(args), {{"Q7PORT", port}, {"Q7CLIENT", "ws"}, {"Q7USER", "alice"}},
                             wd());
  }
  json asJson(std::vector<std::string> args) const {
    // The exit status is not checked here, so the same helper serves commands that are expected to
    // fail and print an error as json.
    args.insert(args.end(), {"--format", "json"});
    RunResult r = run(args);
    // With exceptions off, bad output gives a discarded value, and the check below can then print
    // what the program really wrote.
    json parsed = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.out << r.err;
    return parsed;
  }
  std::string wd() const { return home / "w"; }
  // The commands the server ran, each as its name and arguments.
  std::vector<std::vector<std::string>> commands() const {
    // Without a server the list is empty. Otherwise the order is that of the log, across all runs
    // of the test so far, and an entry looks like {"flush", "@1"}.
    std::vector<std::vector<std::string>> ran;
    if (!server) return ran;
    for (const json& line : server->Log()) {
      // The library's own discovery is not one of the command's calls.
      if (line.value("event", "") != "command" || line.value("name", "") == "discover") continue;
      std::vector<std::string> words{line.value("name", "")};
      for (const json& arg : line.value("args", json::array())) words.push_back(arg.get<std::string>());
      ran.push_back(words);
    }
    return ran;
  }

  // Members are destroyed in reverse order, so the server, which has its script, depot and logs in
  // this directory, stops before the directory object goes.
  harness::TempDir home;
  std::optional<q7server::ServerProcess> server;
  std::string port = "127.0.0.1:1";
};

using Words = std::vector<std::vector<std::string>>;

// No server is started, yet the status is 0: with no paths, checkout finishes without needing a
// connection.
TEST_F(ServerCommands, CheckoutOfNothingAsksNothing) {
  RunResult human = run({"checkout"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "No files were opened.\n");
  json out = asJson({"checkout"});
  EXPECT_EQ(out["body"], json::parse(R"({"openedForAdd":[],"openedForEdit":[]})"));
}

TEST_F(ServerCommands, CheckoutOpensNewFilesForAddAndKnownOnesForEdit) {
  startServer(wd());
  RunResult added = run({"checkout", "//depot/new.txt", "--no-color"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "//depot/new.txt was opened for add.\n");

  RunResult edited = run({"checkout", "//depot/a.txt", "--no-color"});
  EXPECT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.out, "//depot/a.txt was opened for edit.\n");

  // Neither path is in the depot, so both go to the add list. The edit list must still be present
  // as an empty array, not null or missing.
  json out = asJson({"checkout", "//depot/b.txt", "//depot/c.txt"});
  ASSERT_EQ(out["body"]["openedForAdd"].size(), 2u) << out.dump();
  EXPECT_EQ(out["body"]["openedForAdd"][0]["depotFile"], "//depot/b.txt");
  EXPECT_EQ(out["body"]["openedForAdd"][0]["action"], "add");
  EXPECT_EQ(out["body"]["openedForEdit"], json::array());

  Words ran = commands();
  // At least three, since the json checkout above logs further commands. Only the first three are
  // pinned down: one add for the new file, then an add and an edit for the file the depot already
  // has.
  ASSERT_GE(ran.size(), 3u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"add", "//depot/new.txt"}));
  EXPECT_EQ(ran[1], (std::vector<std::string>{"add", "//depot/a.txt"}));
  EXPECT_EQ(ran[2][0], "edit") << "the refused add is opened for edit";
}

TEST_F(ServerCommands, CheckoutListsBothBlocksAndDecodesAsProto) {
  startServer(wd());
  RunResult both = run({"checkout", "//depot/n1.txt", "//depot/a.txt", "--no-color"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out,
            "Opened the following files for add:\n\n"
            "  [T] [add] //depot/n1.txt\n"
            "Opened the following files for edit:\n\n"
            "  [T] [edit] //depot/a.txt\n");
  // A fresh path is needed, as n1.txt is already open from the run above and would not be opened
  // again.
  RunResult proto = run({"checkout", "//depot/n2.txt", "--format", "proto"});
  EXPECT_EQ(proto.status, 0) << proto.err;
  std::string decoded = decodeBody(proto.out, "ProtoCmdCheckout");
  EXPECT_NE(decoded.find("OpenedForAdd {"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("DepotFile: \"//depot/n2.txt\""), std::string::npos) << decoded;
}

TEST_F(ServerCommands, CheckoutOfAnOpenOrUnmappedFileOpensNothing) {
  startServer(wd());
  // The server outlives each run, so this edit is still open when the loop asks for the same file.
  // The second path lies outside the client's view of //depot/... and is no error either.
  EXPECT_EQ(run({"checkout", "//depot/a.txt"}).status, 0);
  for (const char* path : {"//depot/a.txt", "//elsewhere/x.txt"}) {
    RunResult again = run({"checkout", path, "--no-color"});
    EXPECT_EQ(again.status, 0) << path << again.err;
    EXPECT_EQ(again.out, "No files were opened.\n") << path;
  }
}

TEST_F(ServerCommands, CheckoutOfAnExclusiveFileOpenElsewhereFails) {
  startServer(wd());
  json out = asJson({"checkout", "//depot/lock.bin"});
  EXPECT_EQ(out["header"]["type"], "error") << out.dump();
  EXPECT_EQ(out["body"]["category"], "files");
  EXPECT_EQ(out["body"]["code"], 4);
  EXPECT_EQ(out["body"]["shortDesc"], "exclusive lock claimed");
  std::string message = out["body"]["message"];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(message.rfind("The file //depot/lock.bin", 0), 0u) << message;
  EXPECT_NE(message.find("tavix get q7fstat \"//depot/lock.bin"), std::string::npos) << message;
  // Run again for the exit status, which asJson does not look at.
  RunResult human = run({"checkout", "//depot/lock.bin"});
  EXPECT_EQ(human.status, 1);
}

TEST_F(ServerCommands, CheckoutWithoutAServerIsTheConnectionError) {
  json out = asJson({"checkout", "a.txt", "-p", "127.0.0.1:1"});
  EXPECT_EQ(out["header"]["type"], "error");
  EXPECT_EQ(out["body"]["category"], "connection");
  // Code 0 does not mean success here. The header type and the category are what mark the failure.
  EXPECT_EQ(out["body"]["code"], 0);
}

// --- restore version ---------------------------------------------------------

class RestoreFlush : public ServerCommands {
 protected:
  // A version recorded as synced from changelist 1.
  std::string mappedVersion() {
    // The order matters: the workspace must exist before anything is staged, and the hash is known
    // only once the version is made.
    EXPECT_EQ(run({"create", "workspace", wd()}).status, 0);
    harness::WriteFile(wd() + "/a.txt", "hello\n");
    EXPECT_EQ(run({"stage", "."}).status, 0);
    json made = asJson({"create", "version", "-m", "first"});
    std::string hash = made["body"]["version"]["hash"];
    // For a hash abc the line is "1:abc:1". Tests that want an unmapped version overwrite this
    // file afterwards.
    harness::WriteFile(wd() + "/.tavix/exchange.list", "1:" + hash + ":1\n");
    return hash;
  }
};

TEST_F(RestoreFlush, AMappedVersionFlushesTheMatchingWorkspace) {
  // Nothing is recorded as synced, which leaves the flush something to do.
  startServer(wd(), false);
  std::string hash = mappedVersion();
  json out = asJson({"restore", "version", hash});
  EXPECT_EQ(out["body"]["change"], "1") << out.dump();
  EXPECT_EQ(out["body"]["flushed"], true);
  Words ran = commands();
  // Exactly two, so creating the workspace, staging and creating the version sent the server
  // nothing. The client spec is read before the flush.
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"client", "-o"}));
  EXPECT_EQ(ran[1], (std::vector<std::string>{"flush", "@1"}));

  // Flushed once, the workspace has nothing left to flush: the step runs,
  // and reports no flush.
  json again = asJson({"restore", "version", hash});
  EXPECT_EQ(again["body"]["change"], "1") << again.dump();
  // The change stays "1" here, which tells a flush with no work apart from a skipped step, where
  // the change is empty.
  EXPECT_EQ(again["body"]["flushed"], false);
}

TEST_F(RestoreFlush, HumanOutputShowsTheFlush) {
  startServer(wd(), false);
  std::string hash = mappedVersion();
  RunResult human = run({"restore", "version", hash, "--no-color"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "no items restored/deleted\n\nSynced Tarnwell client to change @1\n\n");
}

TEST_F(RestoreFlush, AWorkspaceRootedElsewhereSkipsTheStepSilently) {
  // The client's root is not the directory the command runs in. That is learned from the client
  // spec, so one command is logged and no flush follows.
  startServer(home / "elsewhere");
  std::string hash = mappedVersion();
  RunResult r = run({"restore", "version", hash, "--format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  json out = json::parse(r.out);
  EXPECT_EQ(out["body"]["change"], "");
  EXPECT_EQ(out["body"]["flushed"], false);
  EXPECT_EQ(commands(), (Words{{"client", "-o"}}));
}

TEST_F(RestoreFlush, NoServerSkipsTheStep) {
  // The port stays at its default. Unlike checkout, restore treats the failed connection as a
  // skipped step and still exits with 0.
  std::string hash = mappedVersion();
  RunResult r = run({"restore", "version", hash, "--format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  json out = json::parse(r.out);
  EXPECT_EQ(out["body"]["change"], "");
  EXPECT_EQ(out["body"]["flushed"], false);
}

TEST_F(RestoreFlush, AnUnmappedVersionNeverAsksTheServer) {
  startServer(wd());
  std::string hash = mappedVersion();
  // Server and root both match here, so the missing mapping alone must stop the step, before even
  // the client spec is read.
  harness::WriteFile(wd() + "/.tavix/exchange.list", "");
  RunResult r = run({"restore", "version", hash, "--no-color"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Synced"), std::string::npos);
  EXPECT_EQ(commands(), Words{});
}

}  // namespace
