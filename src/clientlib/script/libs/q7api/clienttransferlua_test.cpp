// The one-connection transfer against the scripted server: however many
// peers the server asks for, one extra connection carries the transfer, on
// the calling thread, writing the same workspace; its failures reach the
// requesting user object and the server hears of them.
#include "clientlib/script/libs/q7api/clienttransferlua.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "clientlib/client/clientwrite_testutil.h"
#include "clientlib/script/libs/q7api/clientuserlua.h"

namespace {

using namespace clienttest;

// Notes the thread of every message it receives.
struct ThreadRecorder : Recorder {
  void Message(Error* err) override {
    threads.push_back(std::this_thread::get_id());
    Recorder::Message(err);
  }
  std::vector<std::thread::id> threads;
};

std::vector<json> Steps(std::vector<json> steps) {
  steps.insert(steps.begin(), "expect func=protocol");
  return steps;
}

struct OneTransfer {
  Workspace w;
  // Serves "sync" whose request asks for 8 peers; transmits are the
  // connections the server then accepts, each given by its steps.
  int Run(const std::vector<std::vector<json>>& transmits, const std::vector<json>& after, ClientUser* ui) {
    json request = Send("client-ReceiveFiles",
                        {{"token", "abc"}, {"peer", "8"}, {"blockCount", "8"}, {"confirm", "dm-TransferFailed"}});
    std::vector<json> main{"expect func=user-sync", request};
    main.insert(main.end(), after.begin(), after.end());
    main.push_back("send release");
    json conns = json::array();
    conns.push_back({{"steps", Steps(main)}});
    for (const auto& t : transmits) conns.push_back({{"steps", Steps(t)}});
    ServerProcess server = ServerProcess::Start(
        {.script = WriteScript(w.dir, {{"limit_seconds", 60}, {"connections", conns}}), .logDir = w.dir.path()});
    auto api = NewConnection(w.dir, server.PortString());
    api->GetEnviro()->Update("Q7CLIENTPATH", w.ws.c_str());
    Error e;
    api->Init(&e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    api->Run("sync", ui);
    api->Final(&e);
    int status = server.Wait();
    for (const auto& s : server.Errors()) ADD_FAILURE() << s;
    sent = server.Frames("in");
    return status;
  }
  std::vector<json> sent;
};

TEST(ClientTransferLua, EightPeersAskedOneConnectionOnTheCallingThread) {
  OneTransfer t;
  ThreadRecorder ui;
  ui.SetTransfer(new ClientTransferLua);
  std::vector<json> transmit{"expect func=user-transmit"};
  for (int i = 0; i < 3; ++i) {
    const std::string handle = "h" + std::to_string(i);
    transmit.push_back(Send("client-OpenFile", {{"handle", handle},
                                                {"path", t.w.ws + "/f" + std::to_string(i)},
                                                {"type", "0"},
                                                {"perms", "rw"}}));
    transmit.push_back(Send("client-WriteFile", {{"handle", handle}, {"data", "file " + std::to_string(i)}}));
    transmit.push_back(Send("client-CloseFile", {{"handle", handle}, {"commit", ""}}));
  }
  transmit.push_back(Send("client-Message", MessageVars(268435456, "all sent")));
  transmit.push_back("send release");
  EXPECT_EQ(t.Run({transmit}, {}, &ui), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(harness::ReadFile(t.w.ws + "/f" + std::to_string(i)), "file " + std::to_string(i)) << i;
  EXPECT_EQ(ui.infos, std::vector<std::string>{"all sent"});
  EXPECT_EQ(ui.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
  int transmitCalls = 0;
  for (const json& f : t.sent) {
    EXPECT_NE(f.value("func", ""), "dm-TransferFailed");
    if (f.value("func", "") == "user-transmit") ++transmitCalls;
  }
  EXPECT_EQ(transmitCalls, 1);
}

TEST(ClientTransferLua, AFailedShareReachesTheUserAndTheServer) {
  OneTransfer t;
  ThreadRecorder ui;
  ui.SetTransfer(new ClientTransferLua);
  EXPECT_EQ(t.Run({{"expect func=user-transmit", Send("client-Message", MessageVars(805306368, "share lost")),
                    "send release"}},
                  {"expect func=dm-TransferFailed"}, &ui),
            0);
  EXPECT_EQ(ui.errors, std::vector<std::string>{"share lost"});
}

TEST(ClientTransferLua, DisableParallelTransferInstallsANewOneEachTime) {
  ClientUserLua ui("Lua", 2);
  EXPECT_EQ(ui.GetTransfer(), nullptr);
  ClientTransferLua* first = ui.DisableParallelTransfer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ui.GetTransfer(), first);
  // The earlier one is deleted by the replacement (the sanitizers see a
  // leak or a double free).
  ClientTransferLua* second = ui.DisableParallelTransfer();
  EXPECT_EQ(ui.GetTransfer(), second);
}

}  // namespace
