// The one-connection transfer against the scripted server: however many
// peers the server asks for, one extra connection carries the transfer, on
// the calling thread, writing the same workspace; its failures reach the
// requesting user object and the server hears of them.
#include "clientlib/script/libs/q7api/clienttransferlua.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "clientlib/client/files/clienttransfer_testutil.h"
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

// A sync whose request asks for 8 peers.
struct OneTransfer : TransferSync {
  int Run(const std::vector<std::vector<json>>& transmits, const std::vector<json>& after, ClientUser* ui) {
    json request = Send("client-ReceiveFiles",
                        {{"token", "abc"}, {"peer", "8"}, {"blockCount", "8"}, {"confirm", "dm-TransferFailed"}});
    return TransferSync::Run(request, transmits, after, ui);
  }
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
