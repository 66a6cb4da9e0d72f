// tavix sync against the test server's depot: the files arrive, are recorded
// as a version and tied to their changelist, and nothing is recorded when
// there is nothing to tie.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "serverflow/flow.h"

namespace {

using namespace serverflow;

class Sync : public DepotFixture {
 protected:
  // Starts the server with the depot's files and a workspace "ws" rooted at
  // ws(), and makes the tavix workspace there.
  void Start(Json files, std::string clientOptions = "", Json script = Json::object()) {
    fs::create_directories(ws());
    Json client{{"Client", "ws"}, {"Root", ws()}, {"View", {"//depot/... //ws/..."}}};
    if (!clientOptions.empty()) client["Options"] = clientOptions;
    StartServer(std::move(files), Json::array({client}), std::move(script));
  }

  std::string ws() const { return root("ws"); }
  // A script under which the first sync stops after its transfer: the
  // server drops the connection of the sync's first changelist query.
  static Json stopsAfterTheTransfer() {
    return Json{{"commands", {{{"command", "describe"}, {"times", 1}, {"steps", {"close"}}}}}};
  }
  // kFiles files of 1024 bytes in change 1: f<i>.bin holds the digits of i
  // over and over.
  static constexpr int kFiles = 30;
  static Json numberedFiles() {
    Json files = Json::array();
    for (int i = 0; i < kFiles; ++i) {
      files.push_back({{"depotFile", "//depot/f" + std::to_string(i) + ".bin"}, {"change", 1},
                       {"repeat", std::to_string(i)}, {"size", 1024}});
    }
    return files;
  }
  // Starts `tavix sync` in the workspace and returns once its first file
  // arrived (every message of a server started with the slow fault waits,
  // so the transfer takes seconds); the process is the caller's to stop
  // and wait for.
  pid_t StartSyncUntilAFileArrived() {
    harness::RunOptions options = harness::CleanTavixOptions(
        home_.path(), {"sync"},
        {{"Q7PORT", server_->PortString()}, {"Q7CLIENT", "ws"}, {"Q7USER", "alice"}, {"NO_COLOR", "1"}}, ws());
    pid_t pid = harness::StartProgram(harness::BuiltProgram("bin/tavix"), options);
    // A hang guard only: the first file comes within seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (pid > 0 && arrived().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
  }
  // The numbered files in the workspace now.
  std::vector<std::string> arrived() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ws())) {
      if (entry.is_regular_file() && entry.path().filename().string()[0] == 'f') names.push_back(entry.path());
    }
    return names;
  }
  static Json slowServer() { return Json{{"faults", {{"slow_ms", 60}}}}; }

  // The body of a JSON result: its last line, as progress envelopes may
  // come before it.
  static Json lastBody(const RunResult& r) {
    size_t last = r.out.rfind('\n', r.out.size() - 2);
    return Json::parse(last == std::string::npos ? r.out : r.out.substr(last + 1))["body"];
  }
};

Json threeFiles() {
  return Json{{{"depotFile", "//depot/a.txt"}, {"change", 1}, {"content", "alpha\n"}},
              {{"depotFile", "//depot/art/b.png"}, {"change", 1}, {"content", "bravo-bytes"}},
              {{"depotFile", "//depot/art/deep/c.bin"}, {"change", 1}, {"content", ""}}};
}

TEST_F(Sync, FilesBecomeAVersionTiedToTheChangelist) {
  Start(threeFiles());
  Json synced = RunJson({"sync"});
  EXPECT_EQ(synced["change"], "1");
  EXPECT_EQ(synced["description"], "first files");
  EXPECT_EQ(synced["totalFileCount"], "3");
  EXPECT_EQ(synced["restoredFromLocal"], false);
  ASSERT_EQ(synced["files"].size(), 3u);
  std::string hash = synced["hash"];
  ASSERT_FALSE(hash.empty());
  EXPECT_EQ(readFile(ws() + "/a.txt"), "alpha\n");
  EXPECT_EQ(readFile(ws() + "/art/b.png"), "bravo-bytes");
  EXPECT_EQ(exchangeList(), "1:" + hash + ":1\n");

  // The workspace is clean afterwards, and a second sync finds nothing to do
  // and records nothing.
  RunResult status = Run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  RunResult again = Run({"sync"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("up-to-date"), std::string::npos) << again.out;
  EXPECT_EQ(exchangeList(), "1:" + hash + ":1\n");
  Json empty = RunJson({"sync"});
  EXPECT_EQ(empty["change"], "");
  EXPECT_EQ(empty["hash"], "");
  EXPECT_EQ(empty["files"], Json::array());
}

TEST_F(Sync, TheFileListIsCappedButEveryFileIsStaged) {
  Start(threeFiles());
  // Four raw results (the summary and three files) are not below 4.
  Json synced = RunJson({"sync", "--max-file-output", "4"});
  EXPECT_EQ(synced["files"], Json::array());
  EXPECT_EQ(synced["totalFileCount"], "3");
  Json status = RunJson({"status"});
  ASSERT_EQ(status["statuses"].size(), 3u) << status.dump();
  for (const auto& [path, item] : status["statuses"].items()) EXPECT_EQ(item["status"], 0) << path;
}

TEST_F(Sync, HumanOutputNamesTheChangelistFilesAndVersion) {
  Start(threeFiles());
  RunResult r = Run({"sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Sync to Tarnwell Changelist #1 downloaded 17 B across 3 files:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[added] //depot/a.txt (6 B)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Created version "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  first files"), std::string::npos) << r.out;
}

TEST_F(Sync, RefusedBeforeAnyServerCall) {
  Start(threeFiles());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {"two arguments", {"sync", "1", "2"}, "Unknown command arguments. Use as the command as 'tavix sync [cl]'."},
      {"not digits", {"sync", "#1a"}, "is not a changelist number"},
      {"only a prefix", {"sync", "@"}, "is not a changelist number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  // A local change refuses the sync; an ignored file does not count.
  std::ofstream(ws() + "/local.txt") << "mine";
  RunResult r = Run({"sync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("You have unstaged or uncommitted changes."), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(ws() + "/a.txt"));
  EXPECT_EQ(exchangeList(), "");
}

}  // namespace

namespace {

TEST(TestProgress, ProgressThenTheSampleResultInEachFormat) {
  harness::TempDir home;
  RunResult json = harness::RunTavix(home.path(), {"testprogress", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Progress envelopes come first; the result envelope is the last line.
  std::string last = json.out.substr(json.out.rfind('\n', json.out.size() - 2) + 1);
  Json result = Json::parse(last, nullptr, false);
  ASSERT_TRUE(result.is_object()) << json.out;
  EXPECT_EQ(result["body"]["change"], "testCl");
  EXPECT_EQ(result["body"]["hash"], "testHash");
  EXPECT_EQ(result["body"]["totalFileSize"], "29948");
  EXPECT_EQ(result["body"]["files"], Json::array());
  EXPECT_NE(json.out.find("\"progress\""), std::string::npos) << json.out;

  RunResult human = harness::RunTavix(home.path(), {"testprogress"}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.out.find("\nSync to Changelist #testCl downloaded 29.25 KB across 12 files:\n"), std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("\nCreated version testHash:\n\n  This was a test to check the sync progressbar.\n"),
            std::string::npos)
      << human.out;
}

}  // namespace

namespace {

// Byte progress only above 100 files or 1,048,576 bytes. Progress output is
// throttled, so a fast loopback transfer above the bounds may print none:
// only its absence at the bounds is certain.
TEST_F(Sync, ProgressOnlyForLargeTransfers) {
  struct Case {
    const char* name;
    int files;
    int64_t size;  // of each file
    bool progress;
  } cases[] = {
      {"100 files", 100, 1, false},
      {"101 files", 101, 1, true},
      {"1,048,576 bytes", 1, 1048576, false},
      {"1,048,577 bytes", 1, 1048577, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    fs::remove_all(ws());
    Json files = Json::array();
    for (int i = 0; i < c.files; ++i) {
      files.push_back({{"depotFile", "//depot/f" + std::to_string(i)}, {"change", 1}, {"repeat", "x"}, {"size", c.size}});
    }
    Start(files);
    RunResult r = Run({"sync", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"change\":\"1\""), std::string::npos) << r.out.substr(0, 400);
    if (!c.progress) {
      EXPECT_EQ(r.out.find("\"progress\""), std::string::npos) << r.out.substr(0, 400);
    }
  }
}

}  // namespace

namespace {

// A sync killed with SIGKILL once the first files have arrived: the next
// sync finishes the same changelist, and the workspace and the repository
// end whole, as if the first had never stopped.
TEST_F(Sync, KilledMidTransferThenSyncedAgainEndsWhole) {
  Start(numberedFiles(), "", slowServer());
  pid_t pid = StartSyncUntilAFileArrived();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  int waited = 0;
  waitpid(pid, &waited, 0);
  ASSERT_TRUE(WIFSIGNALED(waited)) << "the sync ended before it was stopped";
  size_t before = arrived().size();
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, static_cast<size_t>(kFiles)) << "the sync was stopped after its transfer";
  EXPECT_EQ(exchangeList(), "");

  // A file of the user's own (writable) is still a local change.
  std::ofstream(ws() + "/mine.txt") << "mine";
  RunResult refused = Run({"sync"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE((refused.out + refused.err).find("You have unstaged or uncommitted changes."), std::string::npos)
      << refused.out << refused.err;
  fs::remove(ws() + "/mine.txt");

  Json synced = RunJson({"sync"});
  EXPECT_EQ(synced["change"], "1");
  std::string hash = synced["hash"];
  ASSERT_FALSE(hash.empty());
  EXPECT_EQ(exchangeList(), "1:" + hash + ":1\n");
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes = readFile(ws() + "/f" + std::to_string(i) + ".bin");
    EXPECT_EQ(bytes.size(), 1024u) << i;
  }
  Json status = RunJson({"status"});
  ASSERT_EQ(status["statuses"].size(), static_cast<size_t>(kFiles)) << status.dump().substr(0, 400);
  for (const auto& [path, item] : status["statuses"].items()) EXPECT_EQ(item["status"], 0) << path;
  Json versions = RunJson({"get", "versions"});
  EXPECT_NE(versions.dump().find(hash), std::string::npos);

  // Nothing is left to take over afterwards.
  Json again = RunJson({"sync"});
  EXPECT_EQ(again["hash"], "");
}

}  // namespace

namespace {

// A noclobber workspace (the default of a new client) where the user made a
// synced file writable without changing it: the server's next sync refuses
// to overwrite it, the rest lands, and the refused file is fetched again
// with force, so the sync ends whole and the next one finds nothing to do.
// The same in both forms a server may send its messages in.
TEST_F(Sync, AWritableFileIsFetchedAgainInANoclobberWorkspace) {
  for (const char* form : {"dictionary", "packed"}) {
    SCOPED_TRACE(form);
    server_.reset();
    fs::remove_all(ws());
    Json files{{{"depotFile", "//depot/a.txt"}, {"change", 1}, {"content", "alpha\n"}},
               {{"depotFile", "//depot/b.txt"}, {"change", 1}, {"content", "bravo\n"}},
               {{"depotFile", "//depot/a.txt"}, {"change", 2}, {"content", "alpha two\n"}},
               {{"depotFile", "//depot/b.txt"}, {"change", 2}, {"content", "bravo two\n"}}};
    Start(files, "noallwrite noclobber nocompress unlocked nomodtime normdir", Json{{"message_form", form}});
    ASSERT_EQ(RunJson({"sync", "1"})["change"], "1");
    fs::permissions(ws() + "/a.txt", fs::perms::owner_write, fs::perm_options::add);

    RunResult human = Run({"sync"});
    ASSERT_EQ(human.status, 0) << human.out << human.err;
    EXPECT_NE(human.out.find("Force downloading the following files:"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("//depot/a.txt#2"), std::string::npos) << human.out;
    EXPECT_EQ(readFile(ws() + "/a.txt"), "alpha two\n");
    EXPECT_EQ(readFile(ws() + "/b.txt"), "bravo two\n");
    std::string exchanges = exchangeList();
    EXPECT_NE(exchanges.find(":2\n"), std::string::npos) << exchanges;
    Json status = RunJson({"status"});
    for (const auto& [path, item] : status["statuses"].items()) EXPECT_EQ(item["status"], 0) << path;

    // Up to date now: the server's notice is no failure, whatever its form.
    RunResult again = Run({"sync"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("up-to-date"), std::string::npos) << again.out;
    EXPECT_EQ(exchangeList(), exchanges);
  }
}

}  // namespace

namespace {

// A sync stopped after its transfer (the files are there, read-only, and
// the server counts them as synced) is finished by the next one even though
// nothing is left to transfer: a version, the exchange line, totals of 0.
TEST_F(Sync, AResumedSyncWithNothingLeftToTransferSucceeds) {
  for (const char* format : {"json", "human"}) {
    SCOPED_TRACE(format);
    server_.reset();
    fs::remove_all(ws());
    Start(threeFiles(), "", stopsAfterTheTransfer());
    RunResult stopped = Run({"sync"});
    ASSERT_EQ(stopped.status, 1) << stopped.out << stopped.err;
    ASSERT_EQ(readFile(ws() + "/a.txt"), "alpha\n");
    ASSERT_EQ(exchangeList(), "");

    RunResult resumed = Run({"sync", "--format", format});
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    std::string exchanges = exchangeList();
    ASSERT_EQ(exchanges.rfind("1:", 0), 0u) << exchanges;
    EXPECT_TRUE(exchanges.ends_with(":1\n")) << exchanges;
    EXPECT_EQ(exchanges.find("::"), std::string::npos) << "no empty hash: " << exchanges;
    if (std::string(format) == "json") {
      Json body = lastBody(resumed);
      EXPECT_EQ(body["change"], "1");
      EXPECT_EQ(body["totalFileCount"], "0");
      EXPECT_EQ(body["totalFileSize"], "0");
    } else {
      EXPECT_NE(resumed.out.find("Sync to Tarnwell Changelist #1 updated 0 files:"), std::string::npos) << resumed.out;
      EXPECT_NE(resumed.out.find("Created version "), std::string::npos) << resumed.out;
    }
    Json status = RunJson({"status"});
    for (const auto& [path, item] : status["statuses"].items()) EXPECT_EQ(item["status"], 0) << path;
  }
}

}  // namespace

namespace {

// The server killed while a sync's files arrive, then back (its depot as
// before, no have-list moved): whatever the workspace's options, the files
// arrive as they say (writable under allwrite), the next sync takes the
// stopped one over and ends whole, and a file of the stopped sync that the
// user edited since is a local change, refused and left as the user made
// it, until it holds again exactly what the sync wrote.
TEST_F(Sync, AServerKilledMidSyncIsTakenOverWhateverTheWorkspaceOptions) {
  struct Case {
    const char* options;
    bool writable;
  } cases[] = {
      {"allwrite noclobber nocompress unlocked nomodtime normdir", true},
      {"noallwrite noclobber nocompress unlocked nomodtime normdir", false},
      {"allwrite clobber nocompress unlocked nomodtime normdir", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    server_.reset();
    fs::remove_all(ws());
    Start(numberedFiles(), c.options, slowServer());
    pid_t pid = StartSyncUntilAFileArrived();
    ASSERT_GT(pid, 0);
    server_.reset();
    int waited = 0;
    waitpid(pid, &waited, 0);
    ASSERT_TRUE(WIFEXITED(waited));
    EXPECT_EQ(WEXITSTATUS(waited), 1);
    std::vector<std::string> before = arrived();
    ASSERT_GT(before.size(), 0u);
    ASSERT_LT(before.size(), static_cast<size_t>(kFiles)) << "the server was stopped after the transfer";
    EXPECT_EQ(exchangeList(), "");
    for (const std::string& path : before) {
      bool writable = (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
      EXPECT_EQ(writable, c.writable) << path;
    }
    RestartServer();

    const std::string& edited = before.front();
    std::string wrote = readFile(edited);
    fs::permissions(edited, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(edited, std::ios::binary | std::ios::app) << "mine";
    RunResult refused = Run({"sync"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE((refused.out + refused.err).find("You have unstaged or uncommitted changes."), std::string::npos)
        << refused.out << refused.err;
    EXPECT_EQ(readFile(edited), wrote + "mine") << "the user's edit is kept";
    EXPECT_EQ(exchangeList(), "");
    // The same file holding the same bytes again: the stopped sync's.
    std::ofstream(edited, std::ios::binary | std::ios::trunc) << wrote;

    Json synced = RunJson({"sync"});
    EXPECT_EQ(synced["change"], "1") << synced.dump();
    std::string hash = synced.value("hash", "");
    ASSERT_FALSE(hash.empty()) << synced.dump();
    EXPECT_EQ(exchangeList(), "1:" + hash + ":1\n");
    for (int i = 0; i < kFiles; ++i) {
      std::string want;
      while (want.size() < 1024) want += std::to_string(i);
      want.resize(1024);
      EXPECT_EQ(readFile(ws() + "/f" + std::to_string(i) + ".bin"), want) << i;
    }
    Json status = RunJson({"status"});
    ASSERT_EQ(status["statuses"].size(), static_cast<size_t>(kFiles)) << status.dump().substr(0, 400);
    for (const auto& [path, item] : status["statuses"].items()) EXPECT_EQ(item["status"], 0) << path;
    EXPECT_FALSE(fs::exists(ws() + "/.tavix/actions/sync_written")) << "nothing is left to take over";
  }
}

}  // namespace

namespace {

// A Unicode server, and a client character set that cannot hold one of the
// names: that file is reported in every format, nothing claims it arrived,
// and the sync ends as a partial sync does (status 1, no version). With a
// character set that holds the name the next sync completes.
TEST_F(Sync, AFileWhoseNameCannotBeWrittenIsReportedAndNotCounted) {
  const std::string name = "\xe6\x97\xa5\xe6\x9c\xac.txt";  // 日本.txt
  env_["Q7CHARSET"] = "iso8859-1";
  Start(Json{{{"depotFile", "//depot/" + name}, {"change", 1}, {"content", "nihon\n"}},
             {{"depotFile", "//depot/plain.txt"}, {"change", 1}, {"content", "plain\n"}}},
        "", Json{{"server", {{"server2", "59"}, {"xfiles", "7"}, {"unicode", "1"}}}});
  for (const char* format : {"human", "json", "yaml", "proto"}) {
    SCOPED_TRACE(format);
    RunResult r = Run({"sync", "--format", format});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (std::string(format) != "proto") {
      EXPECT_NE(r.out.find("these files were not written"), std::string::npos) << r.out << r.err;
      EXPECT_NE(r.out.find(name), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(r.out.find("\"totalFileCount\""), std::string::npos) << "nothing is counted: " << r.out;
    EXPECT_FALSE(fs::exists(ws() + "/" + name));
    EXPECT_EQ(readFile(ws() + "/plain.txt"), "plain\n");
    EXPECT_EQ(exchangeList(), "") << "no version claims the missing file";
  }

  env_["Q7CHARSET"] = "utf8";
  Json synced = RunJson({"sync"});
  EXPECT_EQ(synced["change"], "1") << synced.dump();
  EXPECT_EQ(readFile(ws() + "/" + name), "nihon\n");
  EXPECT_TRUE(exchangeList().ends_with(":1\n")) << exchangeList();
  Json status = RunJson({"status"});
  for (const auto& [path, item] : status["statuses"].items()) EXPECT_EQ(item["status"], 0) << path;
}

// A depot file under a name kept from the server (git's folder in another
// case, the settings file's name) is not written, and the sync says which
// name and why instead of only failing.
TEST_F(Sync, AFileUnderAReservedNameIsRefusedSayingWhichNameAndWhy) {
  Start(Json{{{"depotFile", "//depot/d/.GIT"}, {"change", 1}, {"content", "g\n"}},
             {{"depotFile", "//depot/docs/.q7config"}, {"change", 1}, {"content", "Q7PORT=evil:1\n"}},
             {{"depotFile", "//depot/plain.txt"}, {"change", 1}, {"content", "plain\n"}}},
        "", Json::object());
  RunResult r = Run({"sync"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const char* says : {"the name '.GIT' is kept from every server (git's folder",
                           "the name '.q7config' is kept from every server (the name of a settings file"})
    EXPECT_NE((r.out + r.err).find(says), std::string::npos) << says << "\n" << r.out << r.err;
  EXPECT_FALSE(fs::exists(ws() + "/d/.GIT"));
  EXPECT_FALSE(fs::exists(ws() + "/docs/.q7config"));
  EXPECT_EQ(readFile(ws() + "/plain.txt"), "plain\n");
}

}  // namespace

namespace {

// A sync to #1 that stopped part way, then a plain sync once #2 is in: the
// plain sync takes the stopped one's files over and still ends at the latest
// change, in one run.
TEST_F(Sync, APlainSyncAfterAStoppedOneEndsAtTheLatestChange) {
  for (const char* format : {"json", "human"}) {
    SCOPED_TRACE(format);
    server_.reset();
    fs::remove_all(ws());
    Start(Json{{{"depotFile", "//depot/a.txt"}, {"change", 1}, {"content", "one\n"}},
               {{"depotFile", "//depot/b.txt"}, {"change", 1}, {"content", "bee\n"}},
               {{"depotFile", "//depot/a.txt"}, {"change", 2}, {"content", "two\n"}},
               {{"depotFile", "//depot/c.txt"}, {"change", 2}, {"content", "sea\n"}}},
          "", stopsAfterTheTransfer());
    // What the stopped sync left: its target, and its files.
    RunResult stopped = Run({"sync", "1"});
    ASSERT_EQ(stopped.status, 1) << stopped.out << stopped.err;
    ASSERT_EQ(readFile(ws() + "/a.txt"), "one\n");
    ASSERT_EQ(exchangeList(), "");

    RunResult synced = Run({"sync", "--format", format});
    ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
    if (std::string(format) == "json") {
      EXPECT_EQ(lastBody(synced)["change"], "2") << synced.out;
    } else {
      EXPECT_NE(synced.out.find("Sync to Tarnwell Changelist #2 "), std::string::npos) << synced.out;
    }
    EXPECT_EQ(readFile(ws() + "/a.txt"), "two\n");
    EXPECT_EQ(readFile(ws() + "/b.txt"), "bee\n");
    EXPECT_EQ(readFile(ws() + "/c.txt"), "sea\n");
    std::string exchanges = exchangeList();
    EXPECT_TRUE(exchanges.ends_with(":2\n")) << exchanges;
    EXPECT_EQ(exchanges.find(":1\n"), std::string::npos) << "the stopped target is not recorded: " << exchanges;
    Json status = RunJson({"status"});
    for (const auto& [path, item] : status["statuses"].items()) EXPECT_EQ(item["status"], 0) << path;

    // Nothing is left to take over, and nothing newer to fetch.
    Json again = RunJson({"sync"});
    EXPECT_EQ(again["hash"], "") << again.dump();
  }
}

}  // namespace

namespace {

// The version of a sync is described by the synced change itself, whole:
// not by a later changelist of anyone (a pending one included), and not cut
// to a listing's short form.
TEST_F(Sync, TheVersionTakesTheSyncedChangesOwnDescriptionWhole) {
  fs::create_directories(ws());
  Json client{{"Client", "ws"}, {"Root", ws()}, {"View", {"//depot/... //ws/..."}}};
  const std::string harbour = "Textures for the harbour level, second pass\nwith the lighting notes\n";
  Json changes{{{"change", 2}, {"user", "alice"}, {"client", "ws"}, {"status", "submitted"}, {"desc", harbour}, {"time", 0}},
               {{"change", 3}, {"user", "bob"}, {"client", "ws2"}, {"status", "pending"},
                {"desc", "bob's unfinished work"}, {"time", 0}}};
  Json files{{{"depotFile", "//depot/a.txt"}, {"change", 1}, {"content", "alpha\n"}},
             {{"depotFile", "//depot/b.txt"}, {"change", 2}, {"content", "bravo\n"}}};
  StartServer(files, Json::array({client}), Json::object(), changes);

  struct Case {
    std::vector<std::string> args;
    const char* change;
    std::string description;
  } cases[] = {
      {{"sync", "1"}, "1", "first files"},
      {{"sync"}, "2", harbour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Json synced = RunJson(c.args);
    EXPECT_EQ(synced["change"], c.change);
    EXPECT_EQ(synced["description"], c.description);
  }
}

}  // namespace

namespace {

// --force downloads every file of the target once, also into a workspace
// that is up to date, and records the result: a new version when anything
// differs, else the same version, whose tie to the change is not written
// twice.
TEST_F(Sync, ForceDownloadsEveryFileOnce) {
  Json files{{{"depotFile", "//depot/a.txt"}, {"change", 1}, {"content", "alpha\n"}},
             {{"depotFile", "//depot/b.txt"}, {"change", 1}, {"content", "bravo\n"}},
             {{"depotFile", "//depot/c.txt"}, {"change", 1}, {"content", "charlie\n"}},
             {{"depotFile", "//depot/a.txt"}, {"change", 2}, {"content", "alpha two\n"}}};
  Start(files);
  auto sent = [&] {
    size_t count = 0;
    for (const Json& line : server_->Log()) count += line.value("func", "") == "client-OpenFile";
    return count;
  };
  Json first = RunJson({"sync", "1"});
  std::string firstHash = first["hash"];

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* change;
    bool newVersion;
  } cases[] = {
      {"behind: to the latest", {"sync", "--force"}, "2", true},
      {"up to date", {"sync", "--force"}, "2", false},
      {"up to date, naming the change", {"sync", "--force", "2"}, "2", false},
  };
  std::string hash = firstHash;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = sent();
    std::string exchanges = exchangeList();
    Json synced = RunJson(c.args);
    EXPECT_EQ(synced["change"], c.change);
    EXPECT_EQ(synced["totalFileCount"], "3");
    EXPECT_EQ(sent() - before, 3u) << "every file once";
    EXPECT_EQ(readFile(ws() + "/a.txt"), "alpha two\n");
    if (c.newVersion) {
      EXPECT_NE(synced["hash"], hash);
      EXPECT_EQ(exchangeList(), exchanges + "1:" + synced["hash"].get<std::string>() + ":" + c.change + "\n");
    } else {
      EXPECT_EQ(synced["hash"], hash);
      EXPECT_EQ(exchangeList(), exchanges) << "the same tie once";
    }
    hash = synced["hash"];
  }
}

}  // namespace

namespace {

// --- syncs over extra transfer connections ---

Json SendStep(const std::string& func, Json vars) { return Json{{"op", "send"}, {"func", func}, {"vars", std::move(vars)}}; }

// One file written on a transfer connection, then the acknowledgement the
// client sends back.
std::vector<Json> WriteOne(const std::string& path, const std::string& data) {
  return {SendStep("client-OpenFile", {{"handle", "x"}, {"path", path}, {"type", "0"}, {"perms", "rw"}}),
          SendStep("client-WriteFile", {{"handle", "x"}, {"data", data}}),
          SendStep("client-CloseFile", {{"handle", "x"}, {"commit", ""}}),
          SendStep("client-Ack", {{"handle", "x"}, {"confirm", "dm-Wrote"}, {"decline", "dm-NotWritten"}})};
}

// Every file below root, links as "-> target": path -> content.
std::map<std::string, std::string> everything(const std::string& root) {
  std::map<std::string, std::string> all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string path = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      all[path] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      all[path] = readFile(it->path().string());
    }
  }
  return all;
}

TEST_F(Sync, FilesComeOverTheExtraConnectionsTheServerAsksFor) {
  Json files = threeFiles();
  for (int i = 0; i < 7; ++i)
    files.push_back({{"depotFile", "//depot/more/f" + std::to_string(i)}, {"change", 1}, {"content", std::string(i * 100, 'x')}});
  Start(files, "", Json{{"parallel_sync", 3}});
  Json synced = RunJson({"sync"});
  EXPECT_EQ(synced["change"], "1");
  EXPECT_EQ(synced["totalFileCount"], "10");
  EXPECT_EQ(readFile(ws() + "/a.txt"), "alpha\n");
  EXPECT_EQ(readFile(ws() + "/art/b.png"), "bravo-bytes");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(readFile(ws() + "/more/f" + std::to_string(i)), std::string(i * 100, 'x'));
  EXPECT_EQ(exchangeList(), "1:" + synced["hash"].get<std::string>() + ":1\n");
  // Every file went over a transfer connection, and the server counts each
  // one as synced.
  size_t transmits = 0;
  for (const Json& line : q7server::ReadLog(dir_.path() + "/q7server.log"))
    if (line.value("event", "") == "command" && line.value("name", "") == "transmit") ++transmits;
  EXPECT_EQ(transmits, 3u);
  EXPECT_EQ(state()["clients"][0]["have"].size(), 10u) << state()["clients"][0].dump();
  RunResult again = Run({"sync"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("up-to-date"), std::string::npos) << again.out;
}

// A hostile server swaps a folder for a link that leads out of the workspace
// on one transfer connection while the other has just written into that
// folder: the second write must not go through the link.
TEST_F(Sync, AFolderSwappedForALinkBetweenTwoConnectionsIsNeverWrittenThrough) {
  const std::string home = home_.path();
  std::ofstream(home + "/.bashrc") << "the user's own";
  fs::create_directories(ws() + "/d");
  // Each connection waits for the other's step, however busy the machine.
  std::vector<Json> writer = WriteOne(ws() + "/d/a", "first");
  writer.insert(writer.end(), {"expect func=dm-Wrote", "mark written", "await swapped"});
  for (const Json& step : WriteOne(ws() + "/d/.bashrc", "overwritten")) writer.push_back(step);
  std::vector<Json> swapper{"await written",
                            SendStep("client-OpenFile", {{"handle", "l"}, {"path", ws() + "/x/l"}, {"type", "4"}}),
                            // A link that stays inside wherever it is moved
                            // (one that would lead out is not made or moved).
                            SendStep("client-WriteFile", {{"handle", "l"}, {"data", "y\n"}}),
                            SendStep("client-CloseFile", {{"handle", "l"}, {"commit", ""}})};
  for (const auto& [from, to] : {std::pair{ws() + "/d", ws() + "/old"}, std::pair{ws() + "/x/l", ws() + "/d"}}) {
    swapper.push_back(SendStep("client-MoveFile", {{"path", from}, {"path2", to}, {"type", "0"}, {"confirm", "dm-Moved"}}));
    swapper.push_back("expect func=dm-Moved");
  }
  swapper.push_back("mark swapped");
  Json script{{"parallel_sync", 2},
              {"commands", {{{"command", "transmit"}, {"times", 1}, {"steps", writer}},
                            {{"command", "transmit"}, {"times", 1}, {"steps", swapper}}}}};
  Start(Json{{{"depotFile", "//depot/f.txt"}, {"change", 1}, {"content", "f\n"}}}, "", script);
  // Everything beside the workspace, as it was.
  auto outside = [&] {
    std::map<std::string, std::string> all = everything(home);
    for (auto it = all.begin(); it != all.end();) it = it->first.rfind("ws/", 0) == 0 ? all.erase(it) : std::next(it);
    return all;
  };
  std::map<std::string, std::string> before = outside();

  RunResult r = Run({"sync"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("is not inside permitted filesystem path"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(readFile(home + "/.bashrc"), "the user's own");
  EXPECT_EQ(outside(), before);
  EXPECT_EQ(readFile(ws() + "/old/a"), "first") << "the first write landed, and moved with its folder";
  EXPECT_TRUE(fs::is_symlink(ws() + "/d")) << "the swap happened";
  EXPECT_FALSE(fs::exists(ws() + "/y/.bashrc")) << "nothing written through the link";
}

}  // namespace

namespace {

// The files of a command run from a folder inside a workspace are confined
// to the workspace's root, not to that folder: a sync passed through from
// a sub-folder writes the whole workspace.
TEST_F(Sync, APassedThroughSyncFromASubFolderWritesTheWholeWorkspace) {
  Start(threeFiles());
  fs::create_directories(ws() + "/art");
  RunResult r = harness::RunTavix(
      home_.path(), {"q7", "sync"},
      {{"Q7PORT", server_->PortString()}, {"Q7CLIENT", "ws"}, {"Q7USER", "alice"}, {"NO_COLOR", "1"}}, ws() + "/art");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(ws() + "/a.txt"), "alpha\n");
  EXPECT_EQ(readFile(ws() + "/art/b.png"), "bravo-bytes");
}

}  // namespace

namespace {

// A passed-through sync that fails part-way: the server lists two files,
// writes the first and drops the connection. The human form has shown each
// record as it arrived, and then the failure on standard output, where
// every error of the human form goes; every machine format carries the
// records with its error.
TEST_F(Sync, APassedThroughSyncThatFailsPartWayStillReportsWhatItReceived) {
  std::vector<Json> steps;
  for (const char* name : {"a.txt", "b.txt"}) {
    steps.push_back(SendStep("client-FstatInfo", {{"depotFile", std::string("//depot/") + name},
                                                  {"clientFile", ws() + "/" + name},
                                                  {"rev", "1"},
                                                  {"action", "added"},
                                                  {"fileSize", "6"}}));
  }
  steps.push_back(SendStep("client-OpenFile", {{"handle", "sync"}, {"path", ws() + "/a.txt"}, {"type", "0"}}));
  steps.push_back(SendStep("client-WriteFile", {{"handle", "sync"}, {"data", "alpha\n"}}));
  steps.push_back(SendStep("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}));
  steps.push_back("close");
  Start(threeFiles(), "", Json{{"commands", {{{"command", "sync"}, {"steps", steps}}}}});

  struct Case {
    const char* format;
  } cases[] = {{"human"}, {"json"}, {"yaml"}, {"msgpack"}, {"proto"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    fs::remove(ws() + "/a.txt");
    RunResult r = Run({"q7", "--format", c.format, "sync"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(readFile(ws() + "/a.txt"), "alpha\n");
    for (const char* depotFile : {"//depot/a.txt", "//depot/b.txt"}) {
      EXPECT_NE(r.out.find(depotFile), std::string::npos) << depotFile << "\n" << r.out;
    }
    if (std::string(c.format) == "human") {
      size_t failure = r.out.find("Partner exited unexpectedly");
      if (failure == std::string::npos) failure = r.out.find("TCP receive failed");
      ASSERT_NE(failure, std::string::npos) << r.out << r.err;
      EXPECT_GT(failure, r.out.find("//depot/b.txt")) << "the failure follows what was shown";
      EXPECT_EQ(r.err, "");
    }
    if (std::string(c.format) == "json") {
      Json envelope = Json::parse(r.out, nullptr, false);
      ASSERT_TRUE(envelope.is_object()) << r.out;
      EXPECT_EQ(envelope["header"]["type"], "error");
      Json received = envelope["body"]["payload"]["dictionaries"];
      ASSERT_EQ(received.size(), 2u) << r.out;
      EXPECT_EQ(received[0]["depotFile"], "//depot/a.txt");
      EXPECT_EQ(received[1]["clientFile"], ws() + "/b.txt");
    }
  }
}

}  // namespace
