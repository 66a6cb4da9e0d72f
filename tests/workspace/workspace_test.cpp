// Creating workspaces, reading and writing their configuration, finding the
// repository from below and replaying saved reports, through the program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "core/builtins/color.h"
#include "core/config/config.h"
#include "core/config/document.h"
#include "core/protoapi/tavix.pb.h"
#include "harness/run.h"

namespace {

namespace fs = std::filesystem;
using harness::ReadFile;
using harness::RunResult;
using harness::WriteFile;

// The expected text is written out here, not taken from the program, so a change to the file's
// wording shows up as a failure.
const char kImportant[] =
    "Attention: Modifications to the content of this directory\n"
    "without the proper knowledge might result in data loss.\n"
    "Only proceed if you know exactly what you are doing!";

// Every test gets a temporary home of its own and runs the built program in it as a separate
// process. Expected texts are made in this process, partly with the program's own functions.
class Workspace : public ::testing::Test {
 protected:
  // The colour switch is global to this process. Resetting it here keeps a test that turned it on
  // from changing the expectations of the next one.
  void SetUp() override { builtins::SetColorEnabled(false); }

  // Runs tavix in a folder below the temporary home (the home itself for "").
  RunResult Run(std::vector<std::string> args, const std::string& cwd = "",
                std::map<std::string, std::string> env = {}) {
    // Path("") would end in a slash, so the home is taken as it is. The folder is created when
    // missing, which lets a test run in a place it has not prepared.
    std::string folder = cwd.empty() ? home_ : Path(cwd);
    fs::create_directories(folder);
    return harness::RunTavix(home_, std::move(args), env, folder);
  }
  std::string Path(const std::string& relative) const { return home_ + "/" + relative; }

  // The message of a json error envelope, or a note that there was none.
  static std::string ErrorMessage(const RunResult& r) {
    // The last argument turns off exceptions: text that is no JSON gives a discarded value.
    auto parsed = nlohmann::json::parse(r.out, nullptr, false);
    // The note carries the program's output, so a failed comparison shows what was printed in
    // place of the envelope.
    if (parsed.is_discarded() || parsed["header"]["type"] != "error") return "<no error envelope> " + r.out;
    return parsed["body"]["message"];
  }

  harness::TempDir tmp_;
  // Canonical, because the program reports the folders it finds itself.
  std::string home_ = fs::canonical(tmp_.path()).string();
};

// The expected info.json byte for byte, with an indentation of three spaces and no line end after
// the last brace. The features come in as finished JSON text, already indented for their place.
std::string infoJson(const std::string& version, const std::string& features) {
  return "{\n   \"creator\": {\n      \"name\": \"tavix-cli (C++)\",\n      \"version\": \"" + version +
         "\"\n   },\n   \"features\": " + features + "\n}";
}

TEST_F(Workspace, CreateWritesTheCommonFolder) {
  RunResult r = Run({"create", "workspace", "proj"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Initialized Tavix repository in " + Path("proj") + " 🚀\n");
  EXPECT_EQ(r.err, "");

  const std::string common = Path("proj/.tavix");
  EXPECT_EQ(ReadFile(common + "/IMPORTANT.txt"), kImportant);
  // Guards the constant itself: 166 bytes without the terminating zero, so an accidental edit of
  // the text above is noticed.
  EXPECT_EQ(sizeof kImportant - 1, 166u);
  EXPECT_EQ(ReadFile(common + "/info.json"), infoJson(app::Version(), "{}"));
  EXPECT_TRUE(fs::is_regular_file(common + "/HEAD"));
  // HEAD has to exist but hold nothing in a new repository.
  EXPECT_EQ(fs::file_size(common + "/HEAD"), 0u);
  for (const char* folder : {"objects", "versions", "refs", "stages", "logs"}) {
    EXPECT_TRUE(fs::is_directory(common + "/" + folder)) << folder;
  }
}

TEST_F(Workspace, FeatureFlagsLandInInfo) {
  const std::string version = app::Version();
  struct Case {
    std::vector<std::string> flags;
    std::string features;
  };
  // Two rules show here. The flag for a detached head is accepted but leaves no entry, and the
  // entries keep one order even when the flags come in another.
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{"--feature-allow-detached-head"}, "{}"},
      {{"--feature-require-include"}, "{\n      \"requireInclude\": true\n   }"},
      {{"--feature-track-tavixconfig"}, "{\n      \"trackTavixConfig\": true\n   }"},
      {{"--feature-require-include", "--feature-track-tavixconfig", "--feature-allow-detached-head"},
       "{\n      \"requireInclude\": true,\n      \"trackTavixConfig\": true\n   }"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case creates its own workspace, w0, w1 and so on, because create refuses a folder that
    // already holds a repository.
    std::vector<std::string> args = {"create", "workspace", "w" + std::to_string(i)};
    args.insert(args.end(), cases[i].flags.begin(), cases[i].flags.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(cases[i].flags) << r.out;
    EXPECT_EQ(ReadFile(Path("w" + std::to_string(i) + "/.tavix/info.json")), infoJson(version, cases[i].features))
        << testing::PrintToString(cases[i].flags);
  }
}

TEST_F(Workspace, AliasCommandHasNoFeatureFlags) {
  // The short name "ws" does not know the flags that "workspace" takes. The command is refused
  // before it touches the disk, and the complaint goes to standard error.
  RunResult refused = Run({"create", "ws", "--feature-require-include", "p"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("unknown flag: --feature-require-include"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(Path("p")));

  RunResult r = Run({"create", "ws", "p"}, "", {{"FORCE_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.out;
  // Switched on after the run and for this process alone, so that Green returns the coloured text.
  // The program was told through FORCE_COLOR.
  builtins::SetColorEnabled(true);
  EXPECT_EQ(r.out, builtins::Green("Initialized Tavix repository in " + Path("p") + " 🚀") + "\n");
  EXPECT_EQ(ReadFile(Path("p/.tavix/info.json")), infoJson(app::Version(), "{}"));
}

TEST_F(Workspace, CreateNeedsAPath) {
  for (const char* name : {"workspace", "ws"}) {
    RunResult r = Run({"create", name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_NE(r.err.find("requires at least 1 arg(s), only received 0"), std::string::npos) << name << r.err;
  }
  // "~" is the caller's own home; a name behind it asks for another user's, which the program does
  // not look up.
  RunResult unexpandable = Run({"create", "workspace", "~bob/w", "--format", "json"});
  EXPECT_EQ(unexpandable.status, 1);
  EXPECT_EQ(ErrorMessage(unexpandable), "cannot expand user-specific home dir");
  // A directory iterator equals the end iterator when the folder is empty, so none of the failed
  // commands left anything behind.
  EXPECT_EQ(fs::directory_iterator(home_), fs::directory_iterator());
}

TEST_F(Workspace, WorkspaceAndCommonFolderPaths) {
  struct Case {
    std::vector<std::string> args;  // run in <home>/sub
    std::string workdir;            // below home
    std::string commondir;          // as reported, below home
    std::string marker;             // content of the workdir's .tavix file; "" when it is the folder
  };
  // The commands run in "sub", so plain names land below it, while "~" is the home itself.
  // "rel/../plain" is resolved as text, as "rel" is not there. The backslash belongs to the name
  // and separates nothing. A second argument names the common folder; a third is ignored.
  const std::vector<Case> cases = {
      {{"~/tilde"}, "tilde", "tilde/.tavix", ""},
      {{"~"}, "", ".tavix", ""},
      {{"rel/../plain"}, "sub/plain", "sub/plain/.tavix", ""},
      {{"back\\slash"}, "sub/back\\slash", "sub/back\\slash/.tavix", ""},  // one name
      // A relative common folder is stored as the absolute path it names.
      {{"sep", "../common"}, "sub/sep", "common", "<home>/common"},
      {{"homed", "~/hc"}, "sub/homed", "hc", "<home>/hc"},
      {{"three", "c3", "extra"}, "sub/three", "sub/three/.tavix", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create", "workspace", "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args, "sub");
    ASSERT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.out;
    auto body = nlohmann::json::parse(r.out)["body"];
    // An empty workdir stands for the home, which is reported without a slash at the end.
    std::string workdir = c.workdir.empty() ? home_ : Path(c.workdir);
    std::string commondir = Path(c.commondir);
    EXPECT_EQ(body["workdir"], workdir) << testing::PrintToString(c.args);
    EXPECT_EQ(body["commondir"], commondir) << testing::PrintToString(c.args);
    // With the common folder in its usual place .tavix is a folder; with one elsewhere it is a
    // file that holds the path.
    if (c.marker.empty()) {
      EXPECT_TRUE(fs::is_directory(workdir + "/.tavix")) << testing::PrintToString(c.args);
    } else {
      // "<home>/" has 7 characters. The table uses it because the real path is known only when the
      // test runs.
      std::string marker = c.marker.starts_with("<home>/") ? Path(c.marker.substr(7)) : c.marker;
      EXPECT_EQ(ReadFile(workdir + "/.tavix"), marker) << testing::PrintToString(c.args);
    }
  }
  // The relative common folder was made relative to where the command ran,
  // and the workspace works from anywhere.
  EXPECT_TRUE(fs::is_regular_file(Path("common/info.json")));
  WriteFile(Path("sub/sep/a.txt"), "a");
  // Run from the workspace whose common folder lies beside it: the stage has to be written through
  // the stored path, and so lands in "common" and not below "sub/sep".
  RunResult staged = Run({"stage", "a.txt"}, "sub/sep");
  EXPECT_EQ(staged.status, 0) << staged.out << staged.err;
  EXPECT_TRUE(fs::exists(Path("common/stages/main/stage.list")));
  EXPECT_TRUE(fs::is_directory(Path("hc/objects")));
}

// The common folder inside the workspace under a visible name is never part
// of the workspace: status and stage leave its files out, versions never
// hold them, and restores of those versions work.
TEST_F(Workspace, ACommonFolderInsideTheWorkspaceIsNeverAWorkspaceItem) {
  // The second path is relative to the home, where the command runs, and so puts the common folder
  // at "meta" inside the workspace.
  ASSERT_EQ(Run({"create", "workspace", "ws", "ws/meta"}).status, 0);
  WriteFile(Path("ws/a.txt"), "a");
  // The name starts with "meta" too. Leaving out everything with that prefix, and not the folder
  // itself, would lose this file.
  WriteFile(Path("ws/metadata.txt"), "a neighbour with a longer name");
  RunResult status = Run({"status", "--format", "json"}, "ws");
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  auto statuses = nlohmann::json::parse(status.out)["body"]["statuses"];
  std::vector<std::string> shown;
  // The JSON library keeps object keys sorted, so the names come in alphabetical order and can be
  // compared as a list.
  for (const auto& [path, item] : statuses.items()) shown.push_back(path);
  EXPECT_EQ(shown, (std::vector<std::string>{"a.txt", "metadata.txt"})) << status.out;

  ASSERT_EQ(Run({"stage", "."}, "ws").status, 0);
  RunResult made = Run({"create", "version", "-m", "one", "--format", "json"}, "ws");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  auto items = nlohmann::json::parse(made.out)["body"]["version"]["items"];
  // The two files and nothing from "meta", though "." staged the whole workspace.
  EXPECT_EQ(items.size(), 2u) << made.out;
  std::string first = nlohmann::json::parse(made.out)["body"]["version"]["hash"];
  WriteFile(Path("ws/b.txt"), "b");
  ASSERT_EQ(Run({"stage", "."}, "ws").status, 0);
  ASSERT_EQ(Run({"create", "version", "-m", "two"}, "ws").status, 0);
  RunResult restored = Run({"restore", "version", first}, "ws");
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  // b.txt came with the second version, so going back to the first has to remove it.
  EXPECT_FALSE(fs::exists(Path("ws/b.txt")));
  // A restore removes what the version does not hold; the common folder must not be taken for such
  // a leftover.
  EXPECT_TRUE(fs::is_regular_file(Path("ws/meta/info.json")));
}

TEST_F(Workspace, ResultInEveryFormat) {
  const std::string workdir = Path("w");
  const std::string commondir = workdir + "/.tavix";

  RunResult json = Run({"create", "workspace", "w", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.out;
  // Compared as text, which fixes the order of the keys and the single line end, and not just the
  // values.
  EXPECT_EQ(json.out,
            R"({"header":{"name":"repo.CmdCreateWorkspace","type":"response","exitCode":0},"body":{"workdir":")" +
                workdir + R"(","commondir":")" + commondir + "\"}}\n");

  RunResult pretty = Run({"create", "ws", "w2", "--format", "json-pretty"});
  ASSERT_EQ(pretty.status, 0) << pretty.out;
  auto parsed = nlohmann::json::parse(pretty.out);
  EXPECT_EQ(parsed["body"]["workdir"], Path("w2"));
  // Two spaces before the key show that the output is indented; the values themselves were checked
  // through the parser.
  EXPECT_NE(pretty.out.find("\n  \"header\": {"), std::string::npos) << pretty.out;

  RunResult yaml = Run({"create", "ws", "w3", "--format", "yaml"});
  ASSERT_EQ(yaml.status, 0) << yaml.out;
  EXPECT_NE(yaml.out.find("workdir: " + Path("w3") + "\n"), std::string::npos) << yaml.out;
  EXPECT_NE(yaml.out.find("commondir: " + Path("w3/.tavix") + "\n"), std::string::npos) << yaml.out;

  RunResult proto = Run({"create", "workspace", "w4", "--format", "proto"});
  ASSERT_EQ(proto.status, 0) << proto.out;
  // Takes one message from the output: four length bytes, lowest first, then that many bytes of
  // content. The loop goes from the last length byte to the first, so 05 01 00 00 gives 1 * 256 +
  // 5 = 261. The call moves the position past the frame, and at() throws if the output is too
  // short.
  auto frame = [&proto](size_t& at) {
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(proto.out.at(at + size_t(i)));
    std::string bytes = proto.out.substr(at + 4, length);
    at += 4 + length;
    return bytes;
  };
  size_t at = 0;
  protoapi::ProtoHeader header;
  // The header comes first and the body second, so the two calls must stay in this order.
  ASSERT_TRUE(header.ParseFromString(frame(at)));
  EXPECT_EQ(header.type(), "response");
  EXPECT_EQ(header.exitcode(), 0);
  protoapi::ProtoCmdCreateWorkspace body;
  ASSERT_TRUE(body.ParseFromString(frame(at)));
  // Nothing may follow the second frame.
  EXPECT_EQ(at, proto.out.size());
  EXPECT_EQ(body.workdir(), Path("w4"));
  EXPECT_EQ(body.commondir(), Path("w4/.tavix"));
}

TEST_F(Workspace, CreateRefusesAnExistingRepository) {
  ASSERT_EQ(Run({"create", "workspace", "proj"}).status, 0);
  // Kept so that the refused second attempt, which asks for another feature, can be shown to have
  // changed nothing.
  const std::string before = ReadFile(Path("proj/.tavix/info.json"));

  RunResult again = Run({"create", "workspace", "proj", "--feature-require-include", "--format", "json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(ErrorMessage(again), "repo already exists at: " + Path("proj/.tavix"));
  EXPECT_EQ(ReadFile(Path("proj/.tavix/info.json")), before);

  RunResult human = Run({"create", "ws", "proj"});
  EXPECT_EQ(human.status, 1);
  // Without a format the message stands alone on standard output, with no envelope.
  EXPECT_EQ(human.out, "repo already exists at: " + Path("proj/.tavix") + "\n");

  // A common folder elsewhere does not get round the refusal. The workspace's own .tavix is in the
  // way, and the message differs from the one above.
  RunResult separate = Run({"create", "workspace", "proj", Path("elsewhere"), "--format", "json"});
  EXPECT_EQ(separate.status, 1);
  EXPECT_EQ(ErrorMessage(separate), "repo already contains a .tavix directory: " + Path("proj/.tavix"));
}

// submit reports opens the repository and leaves the event file in the common
// folder it found, which shows where Open looked.
TEST_F(Workspace, OpenSearchesUpwardAndFollowsTheRedirectFile) {
  ASSERT_EQ(Run({"create", "workspace", "plain"}).status, 0);
  // Here .tavix is a file that names "common", so a search from below has to find that file and
  // then follow it.
  ASSERT_EQ(Run({"create", "workspace", "redirected", Path("common")}).status, 0);
  fs::create_directories(Path("plain/a/b/c"));
  fs::create_directories(Path("redirected/x/y"));

  struct Case {
    std::string cwd;
    std::vector<std::string> extra;
    std::string eventFile;
  };
  // The event file shows which repository was opened: from its top, from folders below, through
  // the redirect, and with --workdir in place of the current folder. The formats are varied as
  // well, since a success prints nothing in any of those used.
  const std::vector<Case> cases = {
      {"plain", {}, "plain/.tavix/telemetryEvents.json"},
      {"plain/a/b/c", {}, "plain/.tavix/telemetryEvents.json"},
      {"plain/a/b", {"--format", "json"}, "plain/.tavix/telemetryEvents.json"},
      {"plain/a", {"--format", "proto"}, "plain/.tavix/telemetryEvents.json"},
      {"redirected/x/y", {}, "common/telemetryEvents.json"},
      {"", {"--workdir", Path("redirected/x")}, "common/telemetryEvents.json"},
  };
  for (const Case& c : cases) {
    // Removed first, so that its presence afterwards comes from this run and not from the case
    // before.
    fs::remove(Path(c.eventFile));
    std::vector<std::string> args = {"submit", "reports"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Run(args, c.cwd);
    EXPECT_EQ(r.status, 0) << c.cwd << r.out;
    EXPECT_EQ(r.out, "") << c.cwd;
    EXPECT_TRUE(fs::exists(Path(c.eventFile))) << c.cwd;
    // The replay's own run is not saved.
    EXPECT_EQ(fs::file_size(Path(c.eventFile)), 0u) << c.cwd;
  }

  // The configuration read and written from below is the repository's own.
  ASSERT_EQ(Run({"config", "ignore.pattern_matching", "glob"}, "redirected/x/y").status, 0);
  // No second configuration appears in the folder where the command ran; the value went to the top
  // of the workspace.
  EXPECT_FALSE(fs::exists(Path("redirected/x/y/.tavixconfig.yaml")));
  EXPECT_TRUE(fs::exists(Path("redirected/.tavixconfig.yaml")));
  // Read from another folder than it was written from, so both must have found the same file.
  EXPECT_EQ(Run({"config", "ignore.pattern_matching"}, "redirected/x").out, "glob\n");
}

TEST_F(Workspace, BrokenRedirectFilesAndNoRepository) {
  WriteFile(Path("afile"), "not a folder");
  fs::create_directories(Path("existing"));
  struct Case {
    std::string marker;  // content of <home>/w/.tavix; "" for no repository at all
    std::string message;
  };
  // The first entry names an existing folder but ends with a line end, and it still counts as
  // missing: the content is taken as the path exactly as it stands. The entry with no marker has
  // to stay last, because the plain-text check after the loop uses the state it leaves.
  const std::vector<Case> cases = {
      {Path("existing") + "\n", "commondir in .tavix doesn't exist"},
      {Path("missing"), "commondir in .tavix doesn't exist"},
      {Path("afile"), "commondir is a file"},
      {"", "no repo found at " + Path("w/inner")},
  };
  for (const Case& c : cases) {
    // Each case starts with a new "w", without the marker of the one before.
    fs::remove_all(Path("w"));
    fs::create_directories(Path("w/inner"));
    if (!c.marker.empty()) WriteFile(Path("w/.tavix"), c.marker);
    // Run one level below the marker, so the message comes after a search upwards.
    RunResult r = Run({"submit", "reports", "--format", "json"}, "w/inner");
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(ErrorMessage(r), c.message);
  }
  RunResult human = Run({"submit", "reports"}, "w/inner");
  EXPECT_EQ(human.status, 1);
  EXPECT_EQ(human.out, "no repo found at " + Path("w/inner") + "\n");
}

// A receiver of report deliveries on 127.0.0.1 that answers 200 and counts
// requests.
class ReportReceiver {
 public:
  ReportReceiver() {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0 for the system to choose and read back by getsockname. Listening
    // starts before the thread does, so a client may connect as soon as the constructor has
    // returned.
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket_, 8) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // One thread takes the connections one after another; further ones wait in the backlog of 8.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{socket_, POLLIN, 0};
        // The short limit is what lets the thread notice stop_: without a connection it looks
        // again after 20 ms at the latest.
        if (poll(&waiting, 1, 20) <= 0) continue;
        int connection = accept(socket_, nullptr, nullptr);
        if (connection < 0) continue;
        answer(connection);
        close(connection);
      }
    });
  }
  ~ReportReceiver() {
    // The order matters: ask the thread to stop, wait until it has, and only then close the socket
    // it was using.
    stop_ = true;
    thread_.join();
    close(socket_);
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/1/events"; }
  int Requests() const { return requests_; }

 private:
  // Reads the head and the announced body, then answers.
  void answer(int connection) {
    // A client that sends nothing for two seconds is given up. Otherwise a single stalled
    // connection would hold the thread, and the destructor would wait for it.
    timeval limit{2, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[4096];
    while (true) {
      size_t head = request.find("\r\n\r\n");
      if (head != std::string::npos) {
        // A lower-cased copy is used because header names may come in any case; the request itself
        // is left alone.
        std::string lower = request.substr(0, head);
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        size_t field = lower.find("content-length:");
        // "content-length:" has 15 characters, and stoul skips the space behind it. Without the
        // field the body counts as empty.
        size_t body = field == std::string::npos ? 0 : std::stoul(lower.substr(field + 15));
        // With the blank line at position 100 and a body of 20 bytes, the request is complete at
        // 100 + 4 + 20 = 124 bytes.
        if (request.size() >= head + 4 + body) break;
      }
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      // A request that breaks off is neither counted nor answered.
      if (n <= 0) return;
      request.append(buffer, size_t(n));
    }
    // Counted before the answer goes out, so a client that has its 200 is sure to be in the count
    // already.
    ++requests_;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!send(connection, ok.data(), ok.size(), MSG_NOSIGNAL);
  }

  int socket_ = -1;
  int port_ = 0;
  // Written by one thread and read by the other, as is the counter below, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST_F(Workspace, SubmitReportsSendsTheSavedEvents) {
  ASSERT_EQ(Run({"create", "workspace", "w"}).status, 0);
  // Runs that open the repository save one usage event each.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"config", "k", "v"}, {"config", "k"}}) {
    RunResult r = Run(args, "w");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  const std::string events = Path("w/.tavix/telemetryEvents.json");
  std::string saved = ReadFile(events);
  // One event is one line. Two lines after three runs show that creating the workspace saved none.
  ASSERT_EQ(std::count(saved.begin(), saved.end(), '\n'), 2) << saved;

  ReportReceiver receiver;
  // The TLS library keeps per-thread state of the delivery thread until the
  // process ends, which the leak checker of sanitizer builds reports.
  RunResult r = Run({"submit", "reports"}, "w",
                    {{"TAVIX_REPORT_ENDPOINT", receiver.Endpoint()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // Each saved event is delivered in a request of its own.
  EXPECT_EQ(receiver.Requests(), 2);
  // Emptied after delivery, and the submitting run did not add an event of its own.
  EXPECT_EQ(ReadFile(events), "");
}

// Saved events leave the file only once delivered: with no endpoint set (the
// default) nothing is, and the file stays. An endpoint set in the .env file
// beside the program is the one used.
TEST_F(Workspace, SubmitReportsKeepsEventsUntilDelivered) {
  ASSERT_EQ(Run({"create", "workspace", "w"}).status, 0);
  ASSERT_EQ(Run({"config", "k", "v"}, "w").status, 0);
  const std::string events = Path("w/.tavix/telemetryEvents.json");
  std::string saved = ReadFile(events);
  // One line, from the config command; the rest of the test follows this event until it is
  // delivered.
  ASSERT_EQ(std::count(saved.begin(), saved.end(), '\n'), 1) << saved;

  RunResult refused = Run({"submit", "reports", "--format", "json"}, "w");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(ErrorMessage(refused),
            "cannot submit reports: no report endpoint is set (TAVIX_REPORT_ENDPOINT); the saved events stay in "
            "telemetryEvents.json");
  // The same bytes as before: the refused attempt neither dropped the event nor added one.
  EXPECT_EQ(ReadFile(events), saved);
  EXPECT_FALSE(fs::exists(Path("w/.tavix/errTelemetryEvents.json")));

  // A copy of the program with its own .env file.
  ReportReceiver receiver;
  fs::create_directories(Path("app"));
  // The program has to be copied, because the .env file is looked for beside the program and the
  // build folder should not get one.
  fs::copy_file(harness::BuiltProgram("bin/tavix"), Path("app/tavix"));
  WriteFile(Path("app/.env"), "TAVIX_REPORT_ENDPOINT=" + receiver.Endpoint() + "\n");
  // The endpoint comes from the .env file beside the program, not from here.
  RunResult sent = harness::RunProgram(
      Path("app/tavix"), harness::CleanTavixOptions(home_, {"submit", "reports"},
                                                    {{"TAVIX_LOAD_ENV", "true"}, {"ASAN_OPTIONS", "detect_leaks=0"}},
                                                    Path("w")));
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  // The event that the refused run left behind is the one delivered now.
  EXPECT_EQ(receiver.Requests(), 1);
  EXPECT_EQ(ReadFile(events), "");
}

TEST_F(Workspace, ConfigReadsAndEditsTheDocument) {
  ASSERT_EQ(Run({"create", "workspace", "w"}).status, 0);
  const std::string file = Path("w/.tavixconfig.yaml");
  // The list "fl" holds floats that differ in size, sign and special values, so one read shows how
  // each is printed. The nested list does the same for mixed types.
  WriteFile(file,
            "keep:\n  deep: [1, 2.5, null, true]\nlst: [a, b]\ntext: hello\n"
            "fl: [1.5, 1000000.0, 123456.0, 100.25, 1.0, 0.0001, 0.00001, 1e21, -0.0, .inf, -.inf, .nan]\n");
  struct Step {
    std::vector<std::string> args;  // after "config"
    int status;
    std::string out;
  };
  // The steps share one file and depend on their order: a.b.leaf is written, read, then deleted,
  // after which "a" still prints an empty "b". The attempts to write below "lst" and "text" must
  // fail, since turning a list or a text into a section would lose its content.
  const std::vector<Step> steps = {
      {{}, 1, "Missing args. Use the command as 'tavix config key'\n"},
      {{"text"}, 0, "hello\n"},
      {{"--format", "json", "text"}, 0, "hello\n"},
      {{"keep"}, 0, "map[deep:[1 2.5 <nil> true]]\n"},
      {{"lst"}, 0, "[a b]\n"},
      {{"fl"}, 0, "[1.5 1e+06 123456 100.25 1 0.0001 1e-05 1e+21 -0 +Inf -Inf NaN]\n"},
      {{"nope"}, 1, "key 'nope' not found\n"},
      {{"keep.nope"}, 1, "key 'keep.nope' not found\n"},
      {{"a.b.leaf", "x"}, 0, ""},
      {{"a.b.leaf"}, 0, "x\n"},
      {{"a"}, 0, "map[b:map[leaf:x]]\n"},
      {{"lst.x", "y"}, 1, "key 'lst' is not a section\n"},
      {{"text.x", "y"}, 1, "key 'text' is not a section\n"},
      {{"--delete", "text", "v"}, 1, "cannot delete and write to the same key\n"},
      {{"--delete", "zz"}, 1, "key 'zz' not found\n"},
      {{"--delete", "a.b.zz"}, 1, "key 'a.b.zz' not found\n"},
      {{"--delete", "a.b.leaf"}, 0, ""},
      {{"a"}, 0, "map[b:map[]]\n"},
      {{"n", "42"}, 0, ""},
      {{"neg", "-7"}, 0, ""},
      {{"plus", "+7"}, 0, ""},
      {{"t", "TRUE"}, 0, ""},
      {{"f", "False"}, 0, ""},
      {{"dec", "4.2"}, 0, ""},
      {{"big", "99999999999999999999"}, 0, ""},
      {{"signs", "+-7"}, 0, ""},
      {{"keep.deep", "replaced", "ignored"}, 0, ""},
  };
  for (const Step& step : steps) {
    // Taken anew for each step, as the successful ones change the file.
    std::string before = ReadFile(file);
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    RunResult r = Run(args, "w");
    EXPECT_EQ(r.status, step.status) << testing::PrintToString(step.args);
    EXPECT_EQ(r.out, step.out) << testing::PrintToString(step.args);
    if (step.status != 0) {
      // A failed command must leave the file byte for byte as it was, not merely with the same
      // values.
      EXPECT_EQ(ReadFile(file), before) << testing::PrintToString(step.args);
    }
  }

  // The printed form does not tell the number 42 from the text "42", so the types are checked on
  // the parsed document.
  auto document = config::ReadDocument(builtins::NewAbsPath(file));
  ASSERT_TRUE(document.ok()) << document.error().Message();
  config::Section& d = *document;
  EXPECT_EQ(d["n"], config::Value(int64_t{42}));
  EXPECT_EQ(d["neg"], config::Value(int64_t{-7}));
  // The sign is accepted and not kept: "+7" is stored as the number 7.
  EXPECT_EQ(d["plus"], config::Value(int64_t{7}));
  EXPECT_EQ(d["t"], config::Value(true));
  EXPECT_EQ(d["f"], config::Value(false));
  // Fractions are not turned into numbers; they stay text.
  EXPECT_EQ(d["dec"], config::Value("4.2"));
  // Twenty digits are more than 64 bits can hold, so the value stays text and no digit is lost.
  EXPECT_EQ(d["big"], config::Value("99999999999999999999"));
  EXPECT_EQ(d["signs"], config::Value("+-7"));
  // The whole list was replaced by the second argument, and the third one left no trace.
  EXPECT_EQ(d["keep"], config::Value(config::Section{{"deep", "replaced"}}));
  // Deleting the last key of a section keeps the section, now empty.
  EXPECT_EQ(d["a"], config::Value(config::Section{{"b", config::Section{}}}));
  EXPECT_EQ(d["lst"], config::Value(config::Value::List{"a", "b"}));
  // Keys that no step changed have to survive all the rewriting of the file.
  EXPECT_EQ(d.count("text"), 1u);
  EXPECT_EQ(d.count("fl"), 1u);
}

TEST_F(Workspace, ConfigWorksOutsideARepository) {
  // No workspace was created here, so the file goes into the folder where the command runs.
  RunResult first = Run({"config", "ignore.items", "x"}, "plain");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string file = Path("plain/.tavixconfig.yaml");
  EXPECT_EQ(ReadFile(file), "ignore:\n    items: x\n");
  // Mode 0644: the owner may write, everybody may read.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(Run({"config", "ignore"}, "plain").out, "map[items:x]\n");

  // --config names the file to read and write, also one that is not there yet.
  ASSERT_EQ(Run({"config", "--config", "./team.yaml", "owner", "me"}, "plain").status, 0);
  EXPECT_EQ(ReadFile(Path("plain/team.yaml")), "owner: me\n");
  // The short option works as well, and also behind the key.
  EXPECT_EQ(Run({"config", "owner", "-c", "./team.yaml"}, "plain").out, "me\n");
  // Writing to the named file must not touch the default one beside it.
  EXPECT_EQ(ReadFile(file), "ignore:\n    items: x\n");
}

// A file that does not parse is reported and kept, never replaced by the one
// key being written.
TEST_F(Workspace, ConfigKeepsAFileItCannotParse) {
  ASSERT_EQ(Run({"create", "workspace", "w"}).status, 0);
  // The list is never closed, so the file as a whole cannot be parsed, although its second line
  // looks like a valid entry.
  const std::string broken = "ignore: [unclosed\nother: 1\n";
  WriteFile(Path("w/.tavixconfig.yaml"), broken);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"config", "k", "v"}, {"config", "--delete", "other"}, {"config", "other"}}) {
    RunResult r = Run(args, "w");
    // Writing, deleting and reading all fail. Even "other", which can be seen in the text, is not
    // reported from a half-understood file.
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_NE(r.out, "") << testing::PrintToString(args);
    EXPECT_EQ(ReadFile(Path("w/.tavixconfig.yaml")), broken) << testing::PrintToString(args);
  }
}

TEST_F(Workspace, CreateConfigPrintsTheExample) {
  const std::string plain = config::GetExampleConfig(app::Version());
  // The same function gives both forms depending on the switch, which is turned off again at once
  // because the runs below are compared with the plain one.
  builtins::SetColorEnabled(true);
  const std::string coloured = config::GetExampleConfig(app::Version());
  builtins::SetColorEnabled(false);
  // If the two were equal, the last check could not tell whether colour had been used.
  ASSERT_NE(plain, coloured);

  EXPECT_EQ(Run({"create", "config"}).out, "\n" + plain + "\n");
  // The format option does not wrap the example in an envelope; the output stays the same.
  EXPECT_EQ(Run({"create", "config", "--format", "json"}).out, "\n" + plain + "\n");
  // An empty path counts as no path, so the example is printed and no file is written.
  RunResult colour = Run({"create", "config", "-f", ""}, "", {{"FORCE_COLOR", "1"}});
  EXPECT_EQ(colour.status, 0);
  EXPECT_EQ(colour.out, "\n" + coloured + "\n");
}

TEST_F(Workspace, CreateConfigWritesTheExampleFile) {
  const std::string example = config::GetExampleConfig(app::Version());
  const std::string file = Path("deep/dir/c.yaml");
  // The mask can be read only by setting it, so it is put back at once. The program inherits it,
  // and the expected permissions below follow from it.
  mode_t mask = umask(0);
  umask(mask);

  RunResult created = Run({"create", "config", "-f", "deep/dir/c.yaml"}, "", {{"FORCE_COLOR", "1"}});
  ASSERT_EQ(created.status, 0) << created.out;
  builtins::SetColorEnabled(true);
  // The message repeats the path as it was given, not the absolute one.
  EXPECT_EQ(created.out, builtins::Green("Created an example config file at deep/dir/c.yaml") + "\n");
  builtins::SetColorEnabled(false);
  // Compared with the plain example: colour was forced for the run, but it must reach the message
  // alone and never the file.
  EXPECT_EQ(ReadFile(file), example);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // With a mask of 022 this is 0644; the program itself takes no permission away.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Content that is plainly not the example, so that a refused and a performed overwrite can be
  // told apart.
  WriteFile(file, "mine\n");
  RunResult refused = Run({"create", "config", "--filepath", "deep/dir/c.yaml", "--format", "json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(ErrorMessage(refused),
            "A file exists at the given path. Either provide a different path or run the command with the flag "
            "--overwrite.");
  EXPECT_EQ(ReadFile(file), "mine\n");

  // The same path again, this time with the flag that the refusal names.
  RunResult replaced = Run({"create", "config", "--filepath", "deep/dir/c.yaml", "--overwrite"});
  EXPECT_EQ(replaced.status, 0) << replaced.out;
  EXPECT_EQ(replaced.out, "Created an example config file at deep/dir/c.yaml\n");
  EXPECT_EQ(ReadFile(file), example);
}

TEST_F(Workspace, CreateConfigReportsWhatItCannotDo) {
  WriteFile(Path("afile"), "x");
  // A folder with something in it, which a plain removal cannot delete.
  WriteFile(Path("full/inside"), "x");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first path goes through a file as if it were a folder. That error differs from "not
  // there", so it is reported and the path is not taken as free. In the second, --overwrite
  // permits deleting what is there, but not a whole folder with its content.
  const std::vector<Case> cases = {
      {{"-f", "afile/c.yaml"}, "Error while checking path afile/c.yaml\n  lstat afile/c.yaml: Not a directory"},
      {{"-f", "full", "--overwrite"}, "Error deleting the file at full\n  remove full: Directory not empty"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create", "config", "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(ErrorMessage(r), c.message);
  }
  // The failed deletion must not have taken the folder's content with it.
  EXPECT_EQ(ReadFile(Path("full/inside")), "x");
}

}  // namespace
