// The connection against the scripted test server: "info" over TCP, TLS and
// a command pipe, the "discover" start, the ring of outstanding commands,
// what Final answers, a connection that drops mid-command and a service this
// client does not offer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clientlib/client/client_testutil.h"
#include "clientlib/client/clientapi.h"
#include "clientlib/client/clientscript.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgscript.h"
#include "clientlib/msgs/msgserver.h"
#include "clientlib/support/tunable.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

using nlohmann::json;
using q7server::FrameVar;
using q7server::ServerOptions;
using q7server::ServerProcess;
using q7server::Transport;
using namespace clienttest;

// The certificate set is shared by the whole test program, so the CA put in the trust setting
// below and the keys handed to the servers belong together.
const q7server::Certificates& Certs() { return q7server::SharedCertificates(); }

// The client's trust anchors are the test CA.
class TestCa : public ::testing::Environment {
 public:
  // The path goes in as one "name=value" string. SetUp runs before the first test, so each TLS
  // connection made here already finds the CA.
  void SetUp() override { q7tunable.Set(("ssl.client.ca.path=" + Certs().caCert).c_str()); }
};
// The variable exists only so that the call runs during static initialization, before the tests
// start. Googletest takes ownership of the environment and deletes it, so nothing here may.
const auto* const kTestCaEnv = ::testing::AddGlobalTestEnvironment(new TestCa);

// Reduces frames to their "func" values in order, so that a test can compare a whole conversation
// with one list. Each frame must have a "func" string, since indexing a const json object with an
// absent key is undefined.
std::vector<std::string> Funcs(const std::vector<json>& frames) {
  std::vector<std::string> f;
  for (const json& fr : frames) f.push_back(fr["func"]);
  return f;
}

// Joins the words with single spaces and adds no quotes, so the word boundaries survive only while
// no word contains a space itself.
std::string CommandText(const ServerOptions& o) {
  std::string text;
  for (const std::string& w : q7server::CommandLine(o)) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The frames the client sent, from the log of a server it started itself.
std::vector<json> InFrames(const std::string& logPath) {
  std::vector<json> in;
  // The contains test must come first: l is const, and its operator[] may only be used with a key
  // that exists.
  for (const json& l : q7server::ReadLog(logPath))
    if (l.contains("dir") && l["dir"] == "in") in.push_back(l);
  return in;
}

// The parameter also decides who starts the server: the test does for Tcp and Tls, the client does
// for Stdio.
class Transports : public ::testing::TestWithParam<Transport> {};

TEST_P(Transports, InfoAnswersATaggedRecord) {
  harness::TempDir dir;
  json script = Script({Serve("info", {InfoRecord("ws")})});
  ServerOptions o{.script = WriteScript(dir, script), .logDir = dir.path(), .transport = GetParam()};
  // Stays null for Stdio, and the later code uses that to choose where the client's frames are
  // read from.
  std::unique_ptr<ServerProcess> server;
  std::string port;
  if (GetParam() == Transport::Stdio) {
    // Here the port is itself a command line. The client runs it and talks to the server through
    // the pipe, so no ServerProcess is started.
    port = "rsh:" + CommandText(o);
  } else {
    // The key and certificate have to be in the options before Start, which receives them.
    if (GetParam() == Transport::Tls) {
      o.cert = Certs().signedCert;
      o.key = Certs().signedKey;
    }
    server = std::make_unique<ServerProcess>(ServerProcess::Start(o));
    port = server->PortString();
    // The trust entry is keyed by address and port, so it can only be written once the server runs
    // and its port is known. It must be in place before the command, because that is when an
    // unknown key is refused.
    if (GetParam() == Transport::Tls)
      harness::WriteFile(dir / "trust", "127.0.0.1:" + std::to_string(server->port()) + "=**++**:" +
                                            Certs().signedFingerprint + "\n");
  }
  auto api = NewConnection(dir, port);
  Error e;
  api->Init(&e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  Recorder ui;
  api->Run("info", &ui);
  EXPECT_EQ(api->Final(&e), 0) << ErrText(e);
  EXPECT_EQ(ui.errors, std::vector<std::string>{});
  ASSERT_EQ(ui.stats.size(), 1u);
  EXPECT_EQ(ui.Stat(0, "clientName"), "ws");
  EXPECT_EQ(ui.Stat(0, "userName"), "alice");
  EXPECT_EQ(ui.finished, 1);

  std::vector<json> in;
  // The frames are read after Wait, when the conversation is over, so that the closing release2 is
  // among them.
  if (server) {
    EXPECT_EQ(server->Wait(), 0);
    EXPECT_EQ(server->Errors(), std::vector<std::string>{});
    in = server->Frames("in");
  } else {
    api.reset();  // waits for the server it started
    in = InFrames(dir / "q7server.log");
  }
  // This is an ASSERT because the next checks index in[0] and in[1], which would be undefined on a
  // shorter vector.
  ASSERT_GE(in.size(), 2u);
  EXPECT_EQ(in[0]["func"], "protocol");
  // The variable "client" has two meanings: in the protocol frame it is a number, in the command
  // frame below it is the client name "ws".
  EXPECT_EQ(FrameVar(in[0], "client"), "97");
  EXPECT_EQ(FrameVar(in[0], "host"), "testhost");
  // The client reports the port just as it was given. For Stdio that is the whole "rsh:" command
  // line.
  EXPECT_EQ(FrameVar(in[0], "port"), port);
  const json& cmd = in[1];
  EXPECT_EQ(cmd["func"], "user-info");
  // The complete string is compared, so a change to any part of it has to be made here too, and
  // shows up under all three transports.
  EXPECT_EQ(FrameVar(cmd, "prog"), "Q7API/MACOSX12U/2024.2/2726408");
  EXPECT_EQ(FrameVar(cmd, "client"), "ws");
  EXPECT_EQ(FrameVar(cmd, "user"), "alice");
  EXPECT_EQ(FrameVar(cmd, "os"), "UNIX");
  EXPECT_EQ(FrameVar(cmd, "host"), "testhost");
  EXPECT_EQ(FrameVar(cmd, "utf8bom"), "1");
  // Computed at run time, so the expectation follows the case handling this client is using.
  EXPECT_EQ(FrameVar(cmd, "clientCase"), std::to_string(StrPtr::CaseUsage()));
  EXPECT_EQ(in.back()["func"], "release2");
}

INSTANTIATE_TEST_SUITE_P(Kinds, Transports, ::testing::Values(Transport::Tcp, Transport::Tls, Transport::Stdio),
                         [](const auto& info) {
                           // Googletest needs a distinct name for each parameter. Anything that is
                           // neither Tcp nor Tls is called "Pipe", so a fourth transport needs its
                           // own branch or its name would clash.
                           return std::string(info.param == Transport::Tcp ? "Tcp"
                                              : info.param == Transport::Tls ? "Tls"
                                                                             : "Pipe");
                         });

// A self-signed key that the trust file does not hold.
TEST(Trust, UnknownServerKeyStopsTheCommandBeforeItIsSent) {
  harness::TempDir dir;
  json script = Script({Serve("info", {InfoRecord("ws")})}, 20);
  // Replaces the steps Script built: the server now expects the protocol frame and no command,
  // since "info" must not get that far.
  script["steps"] = json::array({"expect func=protocol"});
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script),
                                               .logDir = dir.path(),
                                               .transport = Transport::Tls,
                                               .cert = Certs().selfCert,
                                               .key = Certs().selfKey});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  // Init succeeds although the key is unknown. The refusal comes at Run, and goes to the user
  // object instead of e.
  ASSERT_FALSE(e.Test()) << ErrText(e);
  Recorder first, second;
  api->Run("info", &first);
  api->Run("info", &second);
  ASSERT_EQ(first.errors.size(), 1u);
  EXPECT_NE(first.errors[0].find("q7 trust"), std::string::npos) << first.errors[0];
  EXPECT_EQ(second.errors.size(), 1u) << "the key is checked again";
  // Each refused Run counts as an error of its own, so two runs give 2, while Final still answers
  // just 1.
  EXPECT_EQ(api->GetErrors(), 2);
  EXPECT_EQ(api->Final(&e), 1);
  server.Wait();
  // This rules out that a command got through. It also passes on an empty list, so it does not
  // prove that the protocol frame arrived.
  for (const json& f : server.Frames("in")) EXPECT_NE(f["func"], "user-info");
}

TEST(Discover, AnUnknownCommandIsTheAnswerOfAnOlderServer) {
  harness::TempDir dir;
  // The older server's answer to "discover" is an ordinary error message. Init has to absorb it: e
  // stays clear and the error count stays 0.
  json unknown = Send("client-Message", MessageVars(MsgServer::BadCommand.code, MsgServer::BadCommand.fmt));
  json script = Script({Serve("discover", {unknown}), Serve("info", {InfoRecord("ws")})});
  // The variables this server announces. The "unicode" entry is what the IsUnicode check below
  // depends on.
  script["server"] = {{"server2", "59"}, {"unicode", ""}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  // With false as the last argument, Init sends user-discover itself. It is then the second frame
  // and the first real command the third, where other tests find their command second.
  auto api = NewConnection(dir, server.PortString(), false);
  Error e;
  api->Init(&e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  EXPECT_EQ(api->GetErrors(), 0);
  // A Unicode server: the charset is learned for this connection only.
  EXPECT_EQ(std::string(api->GetCharset().Text()), "auto");
  EXPECT_EQ(api->IsUnicode(), 1);
  Recorder ui;
  api->Run("info", &ui);
  EXPECT_EQ(ui.stats.size(), 1u);
  EXPECT_EQ(api->Final(&e), 0) << ErrText(e);
  EXPECT_EQ(server.Wait(), 0);
  auto in = server.Frames("in");
  ASSERT_GE(in.size(), 3u);
  EXPECT_EQ(in[1]["func"], "user-discover");
  EXPECT_EQ(FrameVar(in[2], "unicode"), "");
  // Looks for the key in the frame's text, so the variable has to be present whatever its value.
  EXPECT_TRUE(in[2].dump().find("\"unicode\"") != std::string::npos);
  // Connecting writes nothing to the user's enviro file.
  struct stat st;
  // stat returns 0 when the file exists, so a nonzero result means that no enviro file was
  // created.
  EXPECT_NE(stat((dir / "enviro").c_str(), &st), 0);
}

TEST(Discover, AnyOtherFailureFinalizesTheConnection) {
  harness::TempDir dir;
  json failure = Send("client-Message", MessageVars(MsgClient::DataOutOfBounds.code, MsgClient::DataOutOfBounds.fmt));
  json script = Script({Serve("discover", {failure})}, 20);
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString(), false);
  Error e;
  api->Init(&e);
  // A "discover" failure other than the unknown command does reach the caller through Init's
  // Error.
  EXPECT_TRUE(e.Test());
  EXPECT_NE(ErrText(e).find("Data received out of boundaries."), std::string::npos) << ErrText(e);
  Recorder ui;
  api->Run("info", &ui);
  ASSERT_EQ(ui.errors.size(), 1u);
  // The test never calls Final itself, so this text shows that the failed Init has already closed
  // the connection. The later Run reports to its user object and leaves e alone.
  EXPECT_NE(ui.errors[0].find("Run() after Final()"), std::string::npos) << ui.errors[0];
  server.Wait();
}

TEST(Init, UnknownCharsetIsReportedWithTheConnectFailureAndNothingConnects) {
  harness::TempDir dir;
  // No server is started for this test; the address only has to be one that Init cannot connect
  // to.
  auto api = NewConnection(dir, "127.0.0.1:1");
  api->SetCharset("klingon");
  Error e;
  api->Init(&e);
  std::string text = ErrText(e);
  // Both messages must be in the one Error: the charset failure is kept when the connect failure
  // is added.
  EXPECT_NE(text.find("Unknown Q7CHARSET klingon."), std::string::npos) << text;
  EXPECT_NE(text.find("Connect to server failed; check $Q7PORT."), std::string::npos) << text;
  Recorder ui;
  api->Run("info", &ui);
  ASSERT_EQ(ui.errors.size(), 1u);
  // After this failure the connection counts as never initialized, whereas a failed "discover"
  // leaves it finalized, with "Run() after Final()" as the answer.
  EXPECT_NE(ui.errors[0].find("RunTag() before Init()"), std::string::npos) << ui.errors[0];
}

// Marks, in a shared log, when each command's user object finished.
class Tagged : public Recorder {
 public:
  // The log is borrowed and must outlive the object. In the initializer, the name being moved is
  // the parameter, not the field.
  Tagged(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  // Replaces Recorder's own Finished without calling it, so tests with Tagged users look at the
  // shared log for completion.
  void Finished() override { log->push_back(name); }
  std::vector<std::string>* log;
  std::string name;
};

TEST(Ring, AtMostThreeCommandsAreOutstanding) {
  harness::TempDir dir;
  // The server answers command 2 only after it has read command 4: a
  // client that waited for any of 2, 3 or 4 before sending the next would
  // never get its answer.
  json steps = json::array({"expect func=protocol", "expect func=user-info", InfoRecord("1"), "send release",
                            "expect func=user-info", "expect func=user-info", "expect func=user-info",
                            InfoRecord("2"), "send release", "expect func=user-info", InfoRecord("3"),
                            "send release", InfoRecord("4"), "send release", InfoRecord("5"), "send release"});
  ServerProcess server = ServerProcess::Start(
      {.script = WriteScript(dir, {{"limit_seconds", 60}, {"steps", steps}}), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  std::vector<std::string> finished;
  // Users are held by pointer because a command may still be outstanding when the next is added.
  // Growing a vector of plain Tagged objects would move them and leave the connection with
  // dangling pointers.
  std::vector<std::unique_ptr<Tagged>> users;
  std::vector<std::vector<std::string>> seenAfterRunTag;
  for (int i = 1; i <= 5; ++i) {
    users.push_back(std::make_unique<Tagged>(&finished, std::to_string(i)));
    api->RunTag("info", users.back().get());
    // Copies the log after every RunTag, as the final log alone could not show which call had to
    // wait.
    seenAfterRunTag.push_back(finished);
  }
  EXPECT_EQ(seenAfterRunTag[0], std::vector<std::string>{"1"}) << "the first command runs to its end";
  EXPECT_EQ(seenAfterRunTag[3], std::vector<std::string>{"1"}) << "2, 3 and 4 return right after sending";
  // With 2, 3 and 4 outstanding all three places are taken. RunTag for 5 therefore waits for the
  // oldest, 2, and returns with 3, 4 and 5 outstanding.
  EXPECT_EQ(seenAfterRunTag[4], (std::vector<std::string>{"1", "2"})) << "the fifth waits for the second";
  api->WaitTag();
  EXPECT_EQ(finished, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Checks that each record went to the user of its own command: users[0] must hold "1" and
  // users[4] must hold "5".
  for (int i = 0; i < 5; ++i) EXPECT_EQ(users[i]->Stat(0, "clientName"), std::to_string(i + 1));
  EXPECT_EQ(api->Final(&e), 0) << ErrText(e);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  EXPECT_EQ(Funcs(server.Frames("in")), (std::vector<std::string>{"protocol", "user-info", "user-info", "user-info",
                                                                   "user-info", "user-info", "release2"}));
}

TEST(Ring, CommandsWithoutAUserObjectWaitOnlyForTheOldest) {
  harness::TempDir dir;
  // Command 4 is answered only after command 6 arrived: a client that
  // waited for more than the oldest command when the ring is full would
  // never send command 6.
  json steps = json::array({"expect func=protocol", "expect func=user-info", "send release",
                            "expect func=user-info", "expect func=user-info", "expect func=user-info",
                            "send release", "expect func=user-info", "send release", "expect func=user-info",
                            InfoRecord("4"), "send release", InfoRecord("5"), "send release", InfoRecord("6"),
                            "send release"});
  ServerProcess server = ServerProcess::Start(
      {.script = WriteScript(dir, {{"limit_seconds", 30}, {"steps", steps}}), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  // Without a user object the results go to standard output, so descriptor 1 has to be captured
  // before the first command is run.
  CaptureFd out(1);
  for (int i = 1; i <= 6; ++i) api->RunTag("info", nullptr);
  api->WaitTag();
  // Commands 1 to 3 were released without a record and print nothing. The other three appear in
  // the order they were sent, each closed by an empty line.
  EXPECT_EQ(out.Take(), "... clientName 4\n... serverAddress here:1666\n... userName alice\n\n"
                        "... clientName 5\n... serverAddress here:1666\n... userName alice\n\n"
                        "... clientName 6\n... serverAddress here:1666\n... userName alice\n\n");
  EXPECT_EQ(api->Final(&e), 0) << ErrText(e);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Ring, WaitTagStopsAtTheCommandOfItsUser) {
  harness::TempDir dir;
  json script = Script({Serve("info", {InfoRecord("1")}), Serve("info", {InfoRecord("2")}),
                        Serve("info", {InfoRecord("3")})});
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  std::vector<std::string> finished;
  Tagged a(&finished, "a"), b(&finished, "b"), c(&finished, "c");
  api->RunTag("info", &a);
  api->RunTag("info", &b);
  api->RunTag("info", &c);
  // Finishes commands in order up to and including b's. The answer for c may already have arrived,
  // but c must not be finished until the next WaitTag.
  api->WaitTag(&b);
  EXPECT_EQ(finished, (std::vector<std::string>{"a", "b"}));
  api->WaitTag();
  EXPECT_EQ(finished, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(api->Final(&e), 0);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Commands, ANullCommandNameAsksForHelp) {
  harness::TempDir dir;
  ServerProcess server =
      ServerProcess::Start({.script = WriteScript(dir, Script({Serve("help")})), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  Recorder ui;
  // The script serves nothing but "help", so the server's exit status of 0 is the check that the
  // null name became that command.
  api->Run(nullptr, &ui);
  EXPECT_EQ(api->Final(&e), 0);
  EXPECT_EQ(server.Wait(), 0);
}

// One reply to "info" and what Final must make of it: its return value and the text left in its
// Error.
struct FinalCase {
  const char* name;
  json reply;
  int result;
  const char* error;  // in Final's Error; "" for none
};

TEST(Final, ReturnsOneWhenACommandFailedEvenAfterACleanClose) {
  // Final's Error is empty in each case, even where the result is 1: a command's failure has
  // already been shown to its user object. The two client-OutputError rows differ by the "warning"
  // variable, which turns the result from 1 into 0.
  const FinalCase cases[] = {
      {"nothing failed", InfoRecord("ws"), 0, ""},
      {"an information message", Send("client-Message", MessageVars(MsgClient::GotoUrl.code, "hi")), 0, ""},
      {"a failed message", Send("client-Message", MessageVars(MsgServer::ErrorInSpec.code, "bad %domain%", {{"domain", "x"}})), 1, ""},
      {"an error text", Send("client-OutputError", {{"data", "boom"}}), 1, ""},
      {"a warning text", Send("client-OutputError", {{"data", "careful"}, {"warning", ""}}), 0, ""},
  };
  // Each case gets its own server and connection, because Final's answer covers everything that
  // happened on the connection and an earlier failure would carry over.
  for (const FinalCase& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    ServerProcess server =
        ServerProcess::Start({.script = WriteScript(dir, Script({Serve("info", {c.reply})})), .logDir = dir.path()});
    auto api = NewConnection(dir, server.PortString());
    Error e;
    api->Init(&e);
    Recorder ui;
    api->Run("info", &ui);
    EXPECT_EQ(api->Final(&e), c.result);
    EXPECT_EQ(ErrText(e), c.error);
    EXPECT_EQ(server.Wait(), 0);
  }
}

TEST(Final, KeepsAnErrorTheCallerAlreadyHas) {
  harness::TempDir dir;
  // The server reads the command and closes without answering, so Final has a connection failure
  // of its own to report.
  json script = Script({{"expect func=user-info", "close"}}, 20);
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  Recorder ui;
  api->Run("info", &ui);
  Error mine;
  // Set before Final on purpose: the lost connection must not replace or extend this text. With an
  // empty Error, Final would fill in "Partner exited unexpectedly.", as the Dropped test shows.
  mine.Set(MsgClient::NoMerger);
  EXPECT_EQ(api->Final(&mine), 1);
  EXPECT_EQ(ErrText(mine), "No merge program specified with $Q7MERGE or $MERGE.");
  server.Wait();
}

TEST(Dropped, AConnectionLostMidCommandIsAnErrorNotAHang) {
  harness::TempDir dir;
  // The first command of a connection runs to its end; the two pipelined
  // after it are outstanding when the connection drops.
  json script = Script({Serve("info", {InfoRecord("a")}),
                        {"expect func=user-info", "expect func=user-info",
                         Send("client-OutputInfo", {{"data", "half"}}), "close"}},
                       20);
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  std::vector<std::string> finished;
  Tagged a(&finished, "a"), b(&finished, "b"), c(&finished, "c");
  api->RunTag("info", &a);
  api->RunTag("info", &b);
  api->RunTag("info", &c);
  api->WaitTag();
  EXPECT_EQ(finished, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(a.errors, std::vector<std::string>{});
  // The partial output belongs to b, the oldest outstanding command. It is delivered before the
  // error, while c, which never got an answer, receives only the error.
  EXPECT_EQ(b.infos, std::vector<std::string>{"0:half"});
  EXPECT_EQ(b.errors, std::vector<std::string>{"Partner exited unexpectedly."});
  EXPECT_EQ(c.errors, std::vector<std::string>{"Partner exited unexpectedly."});
  EXPECT_EQ(api->Dropped(), 1);
  EXPECT_EQ(api->Final(&e), 1);
  EXPECT_EQ(ErrText(e), "Partner exited unexpectedly.");
  server.Wait();
}

TEST(ServiceTable, AFunctionThisClientDoesNotOfferEndsTheCommandWithAMessage) {
  harness::TempDir dir;
  // The server answers "sync" by calling a client function that does not exist.
  json script = Script({Serve("sync", {Send("client-NoSuchService", {{"path", "/tmp/x"}})})}, 20);
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  Recorder ui;
  api->Run("sync", &ui);
  // Both texts checked below must arrive in a single report, not as two errors.
  ASSERT_EQ(ui.errors.size(), 1u);
  EXPECT_NE(ui.errors[0].find("Internal function 'client-NoSuchService' unregistered!"),
            std::string::npos)
      << ui.errors[0];
  EXPECT_NE(ui.errors[0].find("Fatal client error; disconnecting!"), std::string::npos) << ui.errors[0];
  EXPECT_EQ(api->GetFatals(), 1);
  EXPECT_EQ(api->Final(&e), 1);
  server.Wait();
}

}  // namespace

namespace {

// Extension hooks that answer with a fixed action.
class FixedHooks : public ClientScript {
 public:
  // The action applies to preCommand alone; any other hook is recorded and passed.
  FixedHooks(Client* c, ClientScriptAction pre) : ClientScript(c), pre(pre) {}
  ClientScriptAction Run(const char* hook, const char* name, ClientUser*, bool, Error* e, int* ran) override {
    // Recorded before any decision, so rejected and replaced commands show up as well. A null name
    // is written as "-".
    hooks.push_back(std::string(hook) + " " + (name ? name : "-"));
    // The caller may pass null when it does not need to know whether a hook ran.
    if (ran) *ran = 1;
    if (std::string(hook) != "preCommand") return ClientScriptAction::PASS;
    // FAIL has to come with an Error. The two values fill the message's places in order, giving
    // "Command rejected in 'preCommand' by client Extension (test)."
    if (pre == ClientScriptAction::FAIL) e->Set(MsgScript::ExtClientCmdRejected) << "preCommand" << "test";
    return pre;
  }
  // Public so that the test can change the answer between commands on the same connection.
  ClientScriptAction pre;
  std::vector<std::string> hooks;
};

TEST(Extensions, APreCommandHookCanReplaceOrRejectTheCommand) {
  harness::TempDir dir;
  // Only the third command reaches the server.
  ServerProcess server = ServerProcess::Start(
      {.script = WriteScript(dir, Script({Serve("info", {InfoRecord("ws")})})), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  Client* client = api->GetConnection();
  auto hooks = std::make_unique<FixedHooks>(client, ClientScriptAction::REPLACE);
  FixedHooks* h = hooks.get();
  // release gives up the test's ownership, so h is only a borrowed pointer from here on. It is
  // used until the end of the test and relies on the connection keeping the hooks alive.
  api->SetExtension(hooks.release(), &e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  Recorder replaced, rejected, passed;
  api->Run("info", &replaced);
  // A replaced command counts as handled: nothing is sent, and no error is reported.
  EXPECT_EQ(replaced.errors, std::vector<std::string>{});
  EXPECT_EQ(api->GetErrors(), 0);
  h->pre = ClientScriptAction::FAIL;
  api->Run("info", &rejected);
  ASSERT_EQ(rejected.errors.size(), 1u);
  EXPECT_EQ(rejected.errors[0], "Command rejected in 'preCommand' by client Extension (test).");
  EXPECT_EQ(api->GetErrors(), 1);
  // The rejection counts both as an error and as fatal, yet the connection stays usable, as the
  // next Run shows.
  EXPECT_EQ(api->GetFatals(), 1);
  h->pre = ClientScriptAction::PASS;
  api->Run("info", &passed);
  EXPECT_EQ(passed.stats.size(), 1u);
  // Three commands give three preCommand calls but a single postCommand, since a replaced or
  // rejected command never gets that far.
  EXPECT_EQ(h->hooks, (std::vector<std::string>{"preCommand info", "preCommand info", "preCommand info",
                                                "postCommand info"}));
  // The last command succeeded and the close was clean, but the earlier rejection still makes the
  // result 1.
  EXPECT_EQ(api->Final(&e), 1);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(Funcs(server.Frames("in")), (std::vector<std::string>{"protocol", "user-info", "release2"}));
}

TEST(Trust, TheLocalTrustCommandSendsNothing) {
  harness::TempDir dir;
  ServerProcess server =
      ServerProcess::Start({.script = WriteScript(dir, Script({Serve("info")})), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  Recorder trust, info;
  // A writable array, because SetArgv takes char pointers and a string literal does not convert to
  // one.
  char arg[] = "-l";
  char* argv[] = {arg};
  api->SetArgv(1, argv);
  api->Run("trust", &trust);
  EXPECT_EQ(api->GetErrors(), 0);
  // The local command reports through the user object but does not call its Finished.
  EXPECT_EQ(trust.finished, 0);
  EXPECT_EQ(trust.errors, std::vector<std::string>{});
  EXPECT_EQ(trust.infos, std::vector<std::string>{"Only SSL connections require trust"});
  // Run without a new SetArgv, so an "-l" left over from the trust command would travel with this
  // one.
  api->Run("info", &info);
  EXPECT_EQ(api->Final(&e), 0) << ErrText(e);
  EXPECT_EQ(server.Wait(), 0);
  auto in = server.Frames("in");
  // Protocol, user-info and release2 make three; a trust command that reached the server would add
  // a fourth.
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(FrameVar(in[1], ""), "") << "the trust command's arguments never left";
}

TEST(Translation, ALocalCharsetConvertsWhatTheUserSeesAndSends) {
  harness::TempDir dir;
  // The server side speaks UTF-8, where the last letter takes two bytes; the captured output below
  // must hold it as the single byte e9.
  json script = Script({Serve("info", {Send("client-OutputInfo", {{"data", "caf\u00e9"}})})});
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  // Both the charset and the client name are set before Init, and the name is given in the local
  // charset.
  api->SetCharset("iso8859-1");
  api->SetClient("w\xe9");  // Latin-1 on this side
  Error e;
  api->Init(&e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  // A real console user in place of a Recorder, so the test sees the converted bytes as printed.
  // It is also what makes the client send "progress".
  ClientUserProgress ui;
  CaptureFd out(1);
  api->Run("info", &ui);
  EXPECT_EQ(out.Take(), "caf\xe9\n");
  EXPECT_EQ(api->Final(&e), 0) << ErrText(e);
  EXPECT_EQ(server.Wait(), 0);
  auto in = server.Frames("in");
  ASSERT_GE(in.size(), 2u);
  // The one-byte name set above must arrive as UTF-8, so conversion works on what is sent as well
  // as on what is shown.
  EXPECT_EQ(FrameVar(in[1], "client"), "w\u00e9");
  EXPECT_EQ(FrameVar(in[1], "unicode"), "");
  EXPECT_EQ(FrameVar(in[1], "charset"), std::to_string(CharSetApi::ISO8859_1));
  EXPECT_EQ(FrameVar(in[1], "progress"), "1") << "a user with a progress display says so";
}

}  // namespace
