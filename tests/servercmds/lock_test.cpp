// File locks as the front end runs them against the scripted test server's
// depot: create lock (optimistic and exclusive), remove lock, and the lock
// listing with its cache, in human, json and proto.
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

namespace serverlock_test {
namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using json = nlohmann::json;

// alice's workspace "ws" on //proj/main has a.txt, b.bin (binary) and
// c.txt (already exclusive) open for edit, and f.txt, which bob has open and
// locked in "other"; d.txt is not open; g.txt has a newer revision than ws
// has. carol holds a lock on the sibling stream //proj/main-old.
class Locks : public ::testing::Test {
 protected:
  // Builds the whole depot state as one JSON document before the server starts, so each test
  // begins from the same open files and locks and changes them only through the front end.
  void SetUp() override {
    fs::create_directories(ws);
    // In nlohmann's brace syntax, a list whose elements are all pairs starting with a string
    // becomes an object, and other lists become arrays. The extra brace level around each record
    // is therefore significant: dropping one can turn an array of records into a single object.
    json fixture{
        {"users", {{{"User", "alice"}}, {{"User", "bob"}}, {{"User", "carol"}}}},
        {"depots", {{{"Depot", "proj"}, {"Type", "stream"}, {"Map", "proj/..."}}}},
        {"streams",
         {{{"Stream", "//proj/main"}, {"Type", "mainline"}, {"Parent", "none"}, {"Owner", "alice"}, {"Name", "main"}},
          {{"Stream", "//proj/main-old"}, {"Type", "mainline"}, {"Parent", "none"}, {"Owner", "carol"},
           {"Name", "main-old"}}}},
        {"clients",
         {{{"Client", "ws"}, {"Root", ws}, {"Owner", "alice"}, {"Stream", "//proj/main"}},
          {{"Client", "other"}, {"Root", dir / "other"}, {"Owner", "bob"}, {"Stream", "//proj/main"}},
          {{"Client", "old"}, {"Root", dir / "old"}, {"Owner", "carol"}, {"Stream", "//proj/main-old"}}}},
        {"files",
         {{{"depotFile", "//proj/main/a.txt"}, {"content", "a\n"}, {"change", 1}},
          {{"depotFile", "//proj/main/b.bin"}, {"content", "b"}, {"change", 1}, {"type", "binary"}},
          {{"depotFile", "//proj/main/c.txt"}, {"content", "c\n"}, {"change", 1}, {"type", "text+l"}},
          {{"depotFile", "//proj/main/d.txt"}, {"content", "d\n"}, {"change", 1}},
          {{"depotFile", "//proj/main/f.txt"}, {"content", "f\n"}, {"change", 1}},
          {{"depotFile", "//proj/main/g.txt"}, {"content", "g1\n"}, {"change", 1}},
          {{"depotFile", "//proj/main/g.txt"}, {"content", "g2\n"}, {"change", 2}},
          {{"depotFile", "//proj/main-old/x.txt"}, {"content", "x\n"}, {"change", 1}}}},
        {"opened",
         {{{"client", "ws"}, {"user", "alice"}, {"depotFile", "//proj/main/a.txt"}, {"rev", 1}},
          {{"client", "ws"}, {"user", "alice"}, {"depotFile", "//proj/main/b.bin"}, {"rev", 1}, {"type", "binary"}},
          {{"client", "ws"}, {"user", "alice"}, {"depotFile", "//proj/main/c.txt"}, {"rev", 1}, {"type", "text+l"}},
          {{"client", "ws"}, {"user", "alice"}, {"depotFile", "//proj/main/f.txt"}, {"rev", 1}},
          {{"client", "ws"}, {"user", "alice"}, {"depotFile", "//proj/main/g.txt"}, {"rev", 1}},
          {{"client", "other"}, {"user", "bob"}, {"depotFile", "//proj/main/f.txt"}, {"rev", 1}, {"locked", true}},
          {{"client", "old"}, {"user", "carol"}, {"depotFile", "//proj/main-old/x.txt"}, {"rev", 1},
           {"locked", true}}}}};
    // The have list puts every file at revision 1. For g.txt the depot already holds a second
    // revision from change 2, which is what makes it behind. The list is attached to clients[0],
    // so "ws" must stay the first client in the fixture.
    json have = json::object();
    for (std::string name : {"a.txt", "b.bin", "c.txt", "d.txt", "f.txt", "g.txt"}) have["//proj/main/" + name] = 1;
    fixture["clients"][0]["have"] = have;
    // Each local file contains its own name, so b.bin holds "b.bin" while its depot content is
    // "b". A test can thus tell an untouched local copy from one rewritten out of the depot.
    for (std::string name : {"a.txt", "b.bin", "c.txt", "d.txt", "f.txt", "g.txt"}) {
      std::ofstream(ws + "/" + name) << name;
    }
    server.emplace(servercmds_support::StartDepotServer(dir, fixture));
  }

  // Runs the front end inside ws as alice. The server must be running already, since its port goes
  // into the environment.
  RunResult inWs(std::vector<std::string> args) {
    return harness::RunTavix(home.path(), std::move(args),
                             {{"Q7PORT", server->PortString()}, {"Q7USER", "alice"}, {"Q7CLIENT", "ws"}}, ws);
  }
  std::vector<std::vector<std::string>> commands() const { return servercmds_support::CommandsRun(*server); }
  // Compares only the command word, and exactly, over everything the server has logged so far in
  // this test. A command sent by an earlier run in the same test therefore counts too.
  bool ran(const std::string& name) const {
    for (const auto& words : commands()) {
      if (words.front() == name) return true;
    }
    return false;
  }
  // Reads the file again on every call, so a value saved before a command does not follow later
  // changes.
  json state() const { return json::parse(harness::ReadFile(dir / "state.json")); }
  // Matches on the client as well as the path because f.txt is open twice, in "ws" and in "other".
  // Returns null when ws does not have the file open; asking that null for "locked" as a bool
  // throws, so the lock checks also prove that the file is still open.
  json ownOpened(const std::string& depotFile) const {
    // The parsed state needs a name here: looping directly over state()["opened"] would leave the
    // loop with a reference into a destroyed temporary.
    json all = state();
    for (const json& o : all["opened"]) {
      if (o["client"] == "ws" && o["depotFile"] == depotFile) return o;
    }
    return nullptr;
  }
  static json body(const RunResult& r) { return servercmds_support::Body(r); }

  // Declaration order matters. ws is computed from dir, so dir must come first, and the server
  // comes last so that it is destroyed before the directory it was started on.
  harness::TempDir home;
  harness::TempDir dir;
  std::string ws = dir / "ws";
  // Optional because the process can only be started once SetUp has assembled the fixture.
  std::optional<q7server::ServerProcess> server;
};

// Every case must fail before any lock command goes out, even when some of the named files could
// be locked.
TEST_F(Locks, UnfitFilesLockNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string category;
    int code;
    std::string text;
  };
  // The third case mixes a.txt, which could be locked, with d.txt, which is not open, so it shows
  // that one unfit file stops the whole command. The last uses --exclusive on a file whose have
  // revision 1 trails head revision 2.
  const std::vector<Case> cases = {
      {{"lock"}, "invocation", 0, "Missing file paths in command."},
      {{"lock", "nothing.txt"}, "files", 0, "does not exist or has not been added"},
      {{"lock", "a.txt", "d.txt"}, "files", 1, "File //proj/main/d.txt cannot be locked as it is not open"},
      {{"lock", "c.txt"}, "files", 3, "The file //proj/main/c.txt is of type text+l and cannot be locked"},
      {{"lock", "--exclusive", "g.txt"}, "files", 2, "//proj/main/g.txt revision 1 is behind the latest head revision 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    RunResult r = inWs(args);
    EXPECT_EQ(r.status, 1) << r.out;
    // With exceptions turned off, unparsable output gives a discarded value, so the next assertion
    // can print what the command really wrote instead of ending in a parse error.
    json error = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(error.is_discarded()) << r.out;
    // Searching the re-serialized error makes the check independent of its field layout. The
    // quotes around the category in the next check demand a complete JSON string, not a word
    // inside the message.
    EXPECT_NE(error.dump().find(c.text), std::string::npos) << r.out;
    EXPECT_NE(error.dump().find("\"" + c.category + "\""), std::string::npos) << r.out;
  }
  // The log covers all the runs above, so this one check after the loop holds for each case.
  EXPECT_FALSE(ran("lock")) << "no lock is attempted while any named file is unfit";
  EXPECT_FALSE(ownOpened("//proj/main/a.txt")["locked"].get<bool>());
}

// f.txt is open in ws too, so it passes the checks that stop unfit files, and the refusal comes
// from bob's existing lock. Such a refusal leaves the exit status at 0 and appears in failedLocks,
// while a.txt from the same command stays locked.
TEST_F(Locks, OptimisticLockReportsTheFileSomebodyElseHolds) {
  RunResult r = inWs({"lock", "a.txt", "f.txt", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json result = body(r);
  ASSERT_EQ(result["createdLocks"].size(), 1u) << result;
  EXPECT_EQ(result["createdLocks"][0]["depotFile"], "//proj/main/a.txt");
  ASSERT_EQ(result["failedLocks"].size(), 1u) << "a refused file is reported, never left out";
  EXPECT_EQ(result["failedLocks"][0]["file"]["depotFile"], "//proj/main/f.txt");
  EXPECT_EQ(result["failedLocks"][0]["reason"], 5);
  EXPECT_TRUE(ownOpened("//proj/main/a.txt")["locked"].get<bool>());
  EXPECT_FALSE(ownOpened("//proj/main/f.txt")["locked"].get<bool>());

  // The holder named is the one who holds the lock, not the caller.
  EXPECT_EQ(result["failedLocks"][0]["file"]["user"], "bob");
  EXPECT_EQ(result["failedLocks"][0]["file"]["client"], "other");

  // a.txt is still locked from the first run, so this also shows that locking a file one already
  // holds succeeds again.
  RunResult human = inWs({"create", "lock", "a.txt"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_NE(human.out.find("Locked //proj/main/a.txt"), std::string::npos) << human.out;
  // Without colour codes the sentence can be searched for as one unbroken string.
  RunResult refused = inWs({"create", "lock", "f.txt", "--no-color"});
  EXPECT_NE(refused.out.find("as bob locked it in client other."), std::string::npos) << refused.out << refused.err;
  EXPECT_EQ(refused.out.find("alice"), std::string::npos) << refused.out;

  // Protobuf stores string fields as plain bytes, so the path can be found without decoding the
  // message.
  RunResult proto = inWs({"lock", "a.txt", "--format", "proto"});
  ASSERT_EQ(proto.status, 0);
  EXPECT_NE(proto.out.find("//proj/main/a.txt"), std::string::npos);
}

// An exclusive lock reopens the file with +l added to its type, here binary to binary+l, in a new
// pending changelist. c.txt already has +l and is reported as a failed lock with status 0, whereas
// a lock without --exclusive rejects the same file as an error.
TEST_F(Locks, ExclusiveLockSubmitsNothingAndLeavesNoEmptyChangelist) {
  // A baseline rather than a fixed number, since the fixture itself lists no changes and the count
  // depends on what the server records.
  size_t changesBefore = state()["changes"].size();
  RunResult r = inWs({"lock", "--exclusive", "b.bin", "c.txt", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json result = body(r);
  ASSERT_EQ(result["createdLocks"].size(), 1u) << result;
  EXPECT_EQ(result["createdLocks"][0]["depotFile"], "//proj/main/b.bin");
  ASSERT_EQ(result["failedLocks"].size(), 1u) << result;
  EXPECT_EQ(result["failedLocks"][0]["reason"], 4);
  EXPECT_EQ(result["failedLocks"][0]["file"]["depotFile"], "//proj/main/c.txt");
  EXPECT_FALSE(ran("submit")) << "the user's content is not submitted";
  json b = ownOpened("//proj/main/b.bin");
  EXPECT_EQ(b["type"], "binary+l");
  EXPECT_TRUE(b["locked"].get<bool>());
  json changes = state()["changes"];
  ASSERT_EQ(changes.size(), changesBefore + 1);
  EXPECT_EQ(changes.back()["status"], "pending");
  EXPECT_EQ(b["change"], changes.back()["change"]) << "the file waits in the new changelist";
  // A submit would have stored b.bin as a depot revision of type binary+l. The new type may appear
  // only on the open file.
  json after = state();
  for (const json& f : after["files"]) EXPECT_NE(f["type"], "binary+l") << "no new revision";

  // With c.txt as the only file there is nothing to move, so the count must stay at the one
  // changelist made by the first run.
  RunResult human = inWs({"lock", "--exclusive", "c.txt"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_NE(human.out.find("Failed to lock //proj/main/c.txt as it is already locked."), std::string::npos)
      << human.out;
  EXPECT_EQ(state()["changes"].size(), changesBefore + 1) << "no changelist was made for nothing";
}

TEST_F(Locks, RemoveLockWithAndWithoutClose) {
  ASSERT_EQ(inWs({"lock", "a.txt", "b.bin"}).status, 0);
  // A plain unlock releases the lock but keeps the file open; the lookup below would yield null
  // otherwise.
  RunResult one = inWs({"unlock", "a.txt"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_NE(one.out.find("Unlocked //proj/main/a.txt"), std::string::npos) << one.out;
  EXPECT_FALSE(ownOpened("//proj/main/a.txt")["locked"].get<bool>());

  RunResult closed = inWs({"remove", "lock", "--close", "b.bin", "--format", "json"});
  ASSERT_EQ(closed.status, 0) << closed.out << closed.err;
  // The revert is the last command sent, with no unlock after it, and the path is passed on as
  // typed rather than in depot form.
  EXPECT_EQ(commands().back(), (std::vector<std::string>{"revert", "-k", "b.bin"}));
  EXPECT_TRUE(ownOpened("//proj/main/b.bin").is_null()) << "closed on the server";
  // Had the revert restored the depot revision, the file would now read "b".
  EXPECT_EQ(harness::ReadFile(ws + "/b.bin"), "b.bin") << "the local copy keeps its content";

  RunResult none = inWs({"unlock"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("Missing paths to unlock."), std::string::npos);
}

TEST_F(Locks, FetchLocksListsTheStreamWithoutItsSiblingAndCachesTheAnswer) {
  // Turns ws into a repository, which provides the place for the cache and limits the query to the
  // workspace's stream.
  ASSERT_EQ(inWs({"create", "workspace", ws}).status, 0);
  RunResult fetched = inWs({"fetch", "locks", "--format", "json"});
  ASSERT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  // The slash before the dots is what keeps the sibling out: //proj/main-old/x.txt starts with
  // //proj/main but not with //proj/main/.
  EXPECT_EQ(commands().back(), (std::vector<std::string>{"opened", "-a", "//proj/main/..."}));
  json locks = body(fetched)["locks"];
  EXPECT_FALSE(servercmds_support::FindIn(locks, "depotFile", "//proj/main/f.txt").is_null()) << locks;
  EXPECT_TRUE(servercmds_support::FindIn(locks, "depotFile", "//proj/main-old/x.txt").is_null()) << "a sibling stream is not ours";
  json f = servercmds_support::FindIn(locks, "depotFile", "//proj/main/f.txt");
  EXPECT_EQ(f["user"], "bob");
  EXPECT_FALSE(f["ourLock"].get<bool>());
  EXPECT_EQ(f["relPath"], "f.txt");

  json cached = json::parse(harness::ReadFile(ws + "/.tavix/cache/locks.json"));
  EXPECT_EQ(cached["meta"]["ttw"], 900000000000);
  EXPECT_EQ(cached["data"]["locks"], locks);

  // Counted after the fetch, so the difference below belongs to the cached read alone. A second
  // query for open files would raise it by more than one.
  size_t before = commands().size();
  RunResult got = inWs({"get", "locks", "--format", "json"});
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(body(got)["locks"], locks);
  EXPECT_EQ(commands().size(), before + 1) << "only the workspace check reaches the server";

  RunResult human = inWs({"get", "locks"});
  EXPECT_NE(human.out.find("//proj/main/f.txt"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("outdated"), std::string::npos);

  // The temporary stream closes at the end of the statement, so the damaged file is complete on
  // disk before the next run reads it.
  std::ofstream(ws + "/.tavix/cache/locks.json") << "{broken";
  RunResult rebuilt = inWs({"get", "locks", "--format", "json"});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  EXPECT_EQ(commands().back().front(), "opened") << "an undecodable cache is fetched anew";
  // Parsing throws on invalid JSON, so this shows that the damaged cache was replaced and not
  // merely bypassed.
  EXPECT_NO_THROW(json::parse(harness::ReadFile(ws + "/.tavix/cache/locks.json"))["data"]);
}

// No workspace is created here, so there is no cache to read and get is refused. Fetch still
// works, but with no stream to narrow it the query carries no path, and it must not create a
// .tavix directory as a side effect.
TEST_F(Locks, GetLocksOutsideARepositoryIsRefused) {
  RunResult r = inWs({"get", "locks"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Use `tavix fetch locks` instead."), std::string::npos) << r.out;
  RunResult fetched = inWs({"fetch", "locks", "--format", "json"});
  ASSERT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  EXPECT_EQ(commands().back(), (std::vector<std::string>{"opened", "-a"}));
  EXPECT_FALSE(fs::exists(ws + "/.tavix"));
}

}  // namespace
}  // namespace serverlock_test
