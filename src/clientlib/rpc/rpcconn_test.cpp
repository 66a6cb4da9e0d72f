// The connection against the scripted test server, over TCP and over a
// command pipe: the protocol exchange, server callbacks, flow control,
// the compression switch both ways, malformed frames, a silent server and
// an interrupt while dispatching.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/rpc/rpc.h"
#include "clientlib/rpc/rpcservice.h"
#include "clientlib/support/error.h"
#include "clientlib/rpc/rpc_testutil.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

using nlohmann::json;
using q7server::FrameVar;
using q7server::ServerOptions;
using q7server::ServerProcess;
using q7server::Transport;

using rpctest::CommandText;
using rpctest::ErrText;
using rpctest::WriteScript;

// Adds a log to the connection: the callbacks get a plain Rpc pointer and note in seen what they
// were called with, so a test can compare the order of the calls after Dispatch returns.
class ClientRpc : public Rpc {
 public:
  using Rpc::Rpc;
  RpcType GetRpcType() override { return RPC_CLIENT; }
  std::vector<std::string> seen;
};

// Holds only for an Rpc made as a ClientRpc, as Client does; the static_cast checks nothing at run
// time.
ClientRpc* C(Rpc* r) { return static_cast<ClientRpc*>(r); }

void Tell(Rpc* r, Error*) {
  StrPtr* v = r->GetVar("value");
  C(r)->seen.push_back(v ? v->Text() : "-");
}

// Answers from inside the callback, while the Dispatch that called it is still running. It needs a
// value in the message. The answer is built in its own buffer before SetVar, so a value of q goes
// back as re:q.
void Ask(Rpc* r, Error*) {
  StrBuf answer("re:");
  answer.Append(r->GetVar("value"));
  r->SetVar("value", answer);
  r->Invoke("user-answer");
  C(r)->seen.push_back("ask");
}

// Answers a big message with a big one of its own.
void Echo(Rpc* r, Error*) {
  StrPtr* v = r->GetVar("data");
  // -1 tells a message without data from one with an empty value, which gives 0.
  C(r)->seen.push_back("data " + std::to_string(v ? v->Length() : -1));
  r->SetVar("data", std::string(150000, 'y').c_str());
  r->Invoke("user-more");
}

// Maps the func of a message from the server to its callback; the null pair marks the end, so new
// entries go before it.
const RpcDispatch connClientTable[] = {
    {"client-Tell", Tell}, {"client-Ask", Ask}, {"client-Data", Echo}, {nullptr, nullptr}};

// Connects in the constructor. An endpoint error and a connect error both end up in e, so a test
// checks e before it uses the connection; rpc exists even when no connection was tried. Being the
// last member, rpc is destroyed before the service it was given.
struct Client {
  explicit Client(const std::string& port) {
    service.SetEndpoint(port.c_str(), &e);
    service.SetProtocol("client", "97");
    service.Dispatcher(connClientTable);
    rpc = std::make_unique<ClientRpc>(&service);
    if (!e.Test()) rpc->Connect(&e);
  }
  Error e;
  RpcService service;
  std::unique_ptr<ClientRpc> rpc;
};

std::vector<std::string> Funcs(const std::vector<json>& frames) {
  std::vector<std::string> f;
  for (const json& fr : frames) f.push_back(fr["func"]);
  return f;
}

std::vector<std::string> Names(const json& frame) {
  std::vector<std::string> n;
  for (const json& v : frame["vars"]) n.push_back(v["name"]);
  return n;
}

// A test server, over TCP or started by a command port; afterwards the
// frames the client sent and the server's exit status.
class Served {
 public:
  // Writes the script, then over TCP starts the server at once. For Stdio it just turns the
  // command line into an rsh: port, so the server begins when the client connects; the server
  // pointer stays null then, and Finish goes by that.
  Served(Transport t, const json& script) : transport(t) {
    options = {.script = WriteScript(dir, script), .logDir = dir.path(), .transport = t};
    if (t == Transport::Stdio) {
      port = "rsh:" + CommandText(options);
    } else {
      server = std::make_unique<ServerProcess>(ServerProcess::Start(options));
      port = server->PortString();
    }
  }
  // Call after the client disconnected.
  void Finish(int wantStatus = 0) {
    // Over TCP the exit status comes from the process. Over a pipe no process is held here, so the
    // status is read from the last line of the log, which must not be empty for back(). Frames are
    // added to what in already holds, so call this once per test.
    std::vector<json> log;
    if (server) {
      EXPECT_EQ(server->Wait(), wantStatus);
      log = server->Log();
    } else {
      log = q7server::ReadLog(dir / "q7server.log");
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(), (json{{"event", "end"}, {"status", wantStatus}}));
    }
    for (const json& l : log) {
      if (wantStatus == 0) {
        EXPECT_NE(l.value("event", ""), "error") << l.dump();
      }
      // Directions are the server's: in marks what the client sent.
      if (l.contains("dir") && l["dir"] == "in") in.push_back(l);
      if (l.value("event", "") == "compress") compressEvents++;
    }
  }
  harness::TempDir dir;
  Transport transport;
  ServerOptions options;
  std::unique_ptr<ServerProcess> server;
  std::string port;
  std::vector<json> in;
  int compressEvents = 0;
};

class OverBoth : public ::testing::TestWithParam<Transport> {};

TEST_P(OverBoth, ProtocolExchangeAndCallbacks) {
  json script = {{"server", {{"server", "57"}, {"server2", "58"}}},
                 {"steps",
                  {"expect func=protocol client=97 sndbuf? rcvbuf? autoTune=1", "expect func=user-info user=alice",
                   "send client-Tell value=a", "send client-Ask value=q", "expect func=user-answer value=re:q",
                   "send client-Tell value=b", "send release"}}};
  Served s(GetParam(), script);
  {
    Client c(s.port);
    ASSERT_FALSE(c.e.Test()) << ErrText(c.e);
    c.rpc->SetVar("user", "alice");
    c.rpc->Invoke("user-info");
    c.rpc->Dispatch();
    EXPECT_EQ(c.rpc->seen, (std::vector<std::string>{"a", "ask", "b"}));
    // Of the two numbers the script gives, server2 is the one reported.
    EXPECT_EQ(c.rpc->GetServerProtocol(), 58);
    EXPECT_FALSE(c.rpc->GetRecvError()->Test()) << ErrText(*c.rpc->GetRecvError());
    // Two commands sent (the protocol message is not counted); five received.
    EXPECT_EQ(c.rpc->GetSendCount(), 2);
    EXPECT_EQ(c.rpc->GetRecvCount(), 5);
    c.rpc->Disconnect();
  }
  s.Finish();
  ASSERT_EQ(Funcs(s.in), (std::vector<std::string>{"protocol", "user-info", "user-answer"}));
  EXPECT_EQ(Names(s.in[0]), (std::vector<std::string>{"client", "sndbuf", "rcvbuf", "autoTune", "func"}));
  // Invoke adds func itself, behind the variables set before it.
  EXPECT_EQ(Names(s.in[1]), (std::vector<std::string>{"user", "func"}));
}

TEST_P(OverBoth, FlowControlBlocksAndResumesUnderASmallHighMark) {
  const int n = 200;
  json steps = {"expect func=protocol"};
  // The server matches each note against a step of its own, so a lost or reordered one fails the
  // script.
  for (int i = 0; i < n; ++i) steps.push_back("expect func=user-note seq=" + std::to_string(i));
  steps.push_back("expect func=user-done");
  steps.push_back("send release");
  Served s(GetParam(), json{{"steps", steps}});
  {
    Client c(s.port);
    ASSERT_FALSE(c.e.Test()) << ErrText(c.e);
    // With this filler a note comes to about 1540 bytes, so one fits under a mark of 2000 and a
    // second goes past it: over 200 rounds the client has to stop and wait again and again.
    std::string filler(1500, 'f');
    for (int i = 0; i < n; ++i) {
      c.rpc->SetVar("seq", i);
      c.rpc->SetVar("filler", filler.c_str());
      c.rpc->InvokeDuplex("user-note");
      // Never further ahead than the high mark: the client waited for
      // acknowledgements and went on.
      EXPECT_LE(c.rpc->GetDuplexFrecv(), c.rpc->GetHiMarkFwd());
    }
    // Waits until what was sent is acknowledged, so the outstanding count is 0 after it.
    c.rpc->FlushDuplex();
    EXPECT_EQ(c.rpc->GetDuplexFrecv(), 0);
    c.rpc->Invoke("user-done");
    c.rpc->Dispatch();
    EXPECT_FALSE(c.rpc->GetRecvError()->Test()) << ErrText(*c.rpc->GetRecvError());
    c.rpc->Disconnect();
  }
  s.Finish();
  int notes = 0, flushes = 0;
  for (const json& f : s.in) {
    if (f["func"] == "user-note") {
      // The count so far doubles as the expected number, so this checks the order as well.
      EXPECT_EQ(FrameVar(f, "seq"), std::to_string(notes++));
    } else if (f["func"] == "flush1") {
      ++flushes;
      // Announced by duplex invokes: the high mark; by the last flush: 0.
      std::string himark = FrameVar(f, "himark");
      EXPECT_TRUE(himark == "2000" || himark == "0") << himark;
    }
  }
  EXPECT_EQ(notes, n);
  // More than one message per flush, but a flush at least every few.
  EXPECT_GT(flushes, n / 4);
  // With n = 200 the count must lie between 51 and 201, the upper end being one for each note and
  // one for the last flush.
  EXPECT_LT(flushes, n + 2);
}

TEST_P(OverBoth, CompressionSwitchedByTheClient) {
  json script = {{"steps",
                  {"expect func=protocol", "expect func=compress1", "expect func=user-info",
                   json{{"op", "send"}, {"func", "client-Tell"}, {"vars", {{"value", {{"repeat", "ab"}, {"size", 100000}}}}}},
                   "send release"}}};
  Served s(GetParam(), script);
  {
    Client c(s.port);
    ASSERT_FALSE(c.e.Test()) << ErrText(c.e);
    Error e;
    // Comes before the first command, so the log has compress1 ahead of user-info and both large
    // values cross after the switch.
    c.rpc->StartCompression(&e);
    EXPECT_FALSE(e.Test());
    c.rpc->SetVar("data", std::string(200000, 'z').c_str());
    c.rpc->Invoke("user-info");
    c.rpc->Dispatch();
    ASSERT_EQ(c.rpc->seen.size(), 1u);
    EXPECT_EQ(c.rpc->seen[0].size(), 100000u);
    EXPECT_FALSE(c.rpc->GetRecvError()->Test()) << ErrText(*c.rpc->GetRecvError());
    c.rpc->Disconnect();
  }
  s.Finish();
  EXPECT_EQ(Funcs(s.in), (std::vector<std::string>{"protocol", "compress1", "user-info"}));
  EXPECT_EQ(FrameVar(s.in[2], "data"), std::string(200000, 'z'));
  EXPECT_EQ(s.compressEvents, 2);
}

// The switch comes between two messages of one dispatch. compress1 has no entry in
// connClientTable: the connection answers it with compress2 by itself, so seen shows no trace of
// it. Echo then sends 150000 bytes back, and the logged order, compress2 before user-more, shows
// that the answer to the switch went out first.
TEST_P(OverBoth, CompressionSwitchedByTheServerMidStream) {
  json script = {{"steps",
                  {"expect func=protocol", "expect func=user-info", "send client-Tell value=raw",
                   "send compress1",
                   json{{"op", "send"}, {"func", "client-Data"}, {"vars", {{"data", {{"repeat", "cd"}, {"size", 120000}}}}}},
                   "expect func=user-more", "send client-Tell value=packed", "send release"}}};
  Served s(GetParam(), script);
  {
    Client c(s.port);
    ASSERT_FALSE(c.e.Test()) << ErrText(c.e);
    c.rpc->Invoke("user-info");
    c.rpc->Dispatch();
    EXPECT_EQ(c.rpc->seen, (std::vector<std::string>{"raw", "data 120000", "packed"}));
    EXPECT_FALSE(c.rpc->GetRecvError()->Test()) << ErrText(*c.rpc->GetRecvError());
    c.rpc->Disconnect();
  }
  s.Finish();
  EXPECT_EQ(Funcs(s.in), (std::vector<std::string>{"protocol", "user-info", "compress2", "user-more"}));
  EXPECT_EQ(FrameVar(s.in[3], "data"), std::string(150000, 'y'));
  EXPECT_EQ(s.compressEvents, 2);
}

INSTANTIATE_TEST_SUITE_P(Transports, OverBoth, ::testing::Values(Transport::Tcp, Transport::Stdio));

// Each fault sits between a good call and release. The good call must still reach its callback,
// and the fault must end Dispatch with its own text, whatever the server sends behind it.
TEST(RpcServerFaults, MalformedFramesEndTheDispatchWithTheirError) {
  struct Fault {
    const char* name;
    json step;
    const char* text;
  } faults[] = {
      {"bad check byte", {{"op", "send"}, {"func", "x"}, {"check", 0}}, "partner is not a Tarnwell client/server."},
      {"length below the least", {{"op", "send"}, {"func", "x"}, {"length", 10}}, "partner is not a Tarnwell"},
      {"length above the most", {{"op", "send"}, {"func", "x"}, {"length", 536870911}}, "partner is not a Tarnwell"},
      {"cut in header", {{"op", "send"}, {"func", "x"}, {"cut", 3}}, "Partner exited unexpectedly."},
      {"cut in payload", {{"op", "send"}, {"func", "client-Tell"}, {"cut", 12}}, "RpcTransport: partial message read"},
      {"negative value length", {{"op", "sendraw"}, {"hex", "0b0b0000006100000000807878787800"}}, "partner is not a Tarnwell"},
      {"no func", {{"op", "sendraw"}, {"hex", "0c0c000000616200040000006364656600"}}, "Required parameter 'func' not set!"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    json script = {{"steps", {"expect func=protocol", "expect func=user-info", "send client-Tell value=before", f.step,
                              "send release"}}};
    Served s(Transport::Tcp, script);
    Client c(s.port);
    ASSERT_FALSE(c.e.Test()) << ErrText(c.e);
    c.rpc->Invoke("user-info");
    c.rpc->Dispatch();
    EXPECT_EQ(c.rpc->seen, (std::vector<std::string>{"before"}));
    EXPECT_NE(ErrText(*c.rpc->GetRecvError()).find(f.text), std::string::npos) << ErrText(*c.rpc->GetRecvError());
    EXPECT_TRUE(c.rpc->Dropped());
    // Nothing more goes out on a broken connection.
    EXPECT_EQ(c.rpc->InvokeOne("user-again"), 0);
    c.rpc->Disconnect();
    // Wait and not Finish, as Finish would check an exit status and the log's error entries, which
    // these cases leave open.
    s.server->Wait();
  }
}

TEST(RpcServerFaults, SilentServerHitsTheWaitLimit) {
  json script = {{"steps", {"expect func=protocol", "expect func=user-info", "silent 5000"}}};
  Served s(Transport::Tcp, script);
  {
    Client c(s.port);
    ASSERT_FALSE(c.e.Test()) << ErrText(c.e);
    // Set after the connection is made, so it bounds the wait in Dispatch: 300 ms against a
    // silence of 5000.
    c.rpc->SetMaxWait(300);
    c.rpc->Invoke("user-info");
    c.rpc->Dispatch();
    EXPECT_TRUE(c.rpc->GetRecvError()->CheckIds(MsgRpc::MaxWait)) << ErrText(*c.rpc->GetRecvError());
    EXPECT_TRUE(c.rpc->seen.empty());
    c.rpc->Disconnect();
  }
  s.Finish();
  EXPECT_EQ(Funcs(s.in), (std::vector<std::string>{"protocol", "user-info"}));
}

// The client runs in a child process, which an interrupt ends while it
// waits in dispatch: its clean-up flushes and half-closes the stream, and
// the process exits with 255.
TEST(RpcInterrupt, InterruptDuringDispatchFlushesAndEnds) {
  json script = {{"steps", {"expect func=protocol", "expect func=user-info", "send client-Ask value=q",
                            "expect func=user-answer", "expect func=user-last"}}};
  Served s(Transport::Tcp, script);
  // The server belongs to the parent. The child makes just its own client and leaves by _exit, so
  // the destructors of Served and its directory do not run there.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Client c(s.port);
    // The exit codes tell the ends apart: 3 for no connection, 4 for an interrupt that did not end
    // the process, 255 for the clean-up.
    if (c.e.Test()) _exit(3);
    c.rpc->Invoke("user-info");
    // Waits for the release that never comes; the interrupt ends it.
    c.rpc->Dispatch();
    // The half-close ends the server, which ends this dispatch too: leave
    // the exit to the interrupt's clean-up.
    for (int i = 0; i < 120; ++i) sleep(1);
    _exit(4);
  }
  // Wait until the server has the answer to its question: the child is
  // then in dispatch.
  bool answered = false;
  // Gives up after 600 tries 50 ms apart, about 30 s.
  for (int i = 0; i < 600 && !answered; ++i) {
    for (const json& f : s.server->Frames("in"))
      if (f["func"] == "user-answer") answered = true;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Must come before the ASSERT, which returns from the test and would leave the child running.
  if (!answered) kill(pid, SIGKILL);
  ASSERT_TRUE(answered);
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by the signal itself would fail here: the clean-up has to end it by a normal
  // exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  s.Finish(1);  // the script's last expectation was never met
  bool eof = false;
  for (const json& l : s.server->Log()) eof = eof || l.value("event", "") == "eof";
  EXPECT_TRUE(eof);
}

}  // namespace
