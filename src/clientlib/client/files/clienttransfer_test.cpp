// Parallel transfer against the scripted server: the extra connections
// run "transmit" with the request's arguments, write the same workspace,
// and their failures reach the requesting user object and the server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "clientlib/client/files/clienttransfer.h"
#include "clientlib/client/files/clienttransfer_testutil.h"
#include "clientlib/support/tunable.h"

namespace {

using namespace clienttest;

// The protocol exchange is missing from these steps because TransferSync adds it to every
// connection. Handle "t" can recur in each share, since each runs on a connection of its own.
std::vector<json> Transmit(const std::string &path, const std::string &data) {
  return {"expect func=user-transmit",
          Send("client-OpenFile", {{"handle", "t"}, {"path", path}, {"type", "0"}, {"perms", "rw"}}),
          Send("client-WriteFile", {{"handle", "t"}, {"data", data}}),
          Send("client-CloseFile", {{"handle", "t"}, {"commit", ""}}),
          "send release"};
}

// Which worker meets which script is not fixed, so the checks look at files, messages and frames
// as a whole and never tie a result to one worker. The peer count of 4 matches the three good
// scripts plus the failing one.
TEST(ParallelTransfer, FourConnectionsOneFailingTheOthersComplete) {
  TransferSync p;
  Recorder ui;
  std::vector<std::vector<json>> transmits;
  for (int i = 0; i < 3; ++i)
    transmits.push_back(Transmit(p.w.ws + "/f" + std::to_string(i), "file " + std::to_string(i)));
  // A share that fails: an error message (severity "failed").
  transmits.push_back({"expect func=user-transmit",
                       Send("client-Message", MessageVars(805306368, "share lost")), "send release"});
  // The token becomes "-tabc" and the block count "-b8" in the arguments checked below, while the
  // peer count, the app and the confirm function show up in none of them.
  json request = Send("client-ReceiveFiles", {{"token", "abc"},
                                              {"peer", "4"},
                                              {"blockCount", "8"},
                                              {"clientSend", ""},
                                              {"app", "tavix"},
                                              {"confirm", "dm-TransferFailed"}});
  // The main connection's script waits for the confirm function after the request, so the command
  // has to answer there although one share failed.
  EXPECT_EQ(p.Run(request, transmits, {"expect func=dm-TransferFailed"}, &ui), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(harness::ReadFile(p.w.ws + "/f" + std::to_string(i)), "file " + std::to_string(i)) << i;
  // Exact equality also shows that the failed share is reported once, with no second error added
  // for the transfer as a whole.
  EXPECT_EQ(ui.errors, std::vector<std::string>{"share lost"});
  int transmitCalls = 0;
  // The frames of all connections are gathered in sent, so other functions are skipped. Variables
  // with an empty name are the positional arguments, compared in order.
  for (const json &f : p.sent) {
    if (f.value("func", "") != "user-transmit") continue;
    ++transmitCalls;
    std::vector<std::string> args;
    for (const json &v : f["vars"])
      if (v["name"] == "") args.push_back(v.value("value", ""));
    EXPECT_EQ(args, (std::vector<std::string>{"-tabc", "-b8", "-r"}));
  }
  // Without this count the loop would pass even if no connection had sent "transmit".
  EXPECT_EQ(transmitCalls, 4);
}

// The requesting user object throws when a transfer connection relays a
// message to it: the exception ends that worker only; the other shares
// land and the command carries on to its end.
TEST(ParallelTransfer, AnExceptionInAWorkerEndsOnlyThatWorker) {
  // The message is recorded before the throw, so the test can still see that it arrived.
  struct Throwing : Recorder {
    void Message(Error *err) override {
      Recorder::Message(err);
      throw std::runtime_error("user object failed");
    }
  };
  TransferSync p;
  Throwing ui;
  std::vector<std::vector<json>> transmits;
  for (int i = 0; i < 2; ++i)
    transmits.push_back(Transmit(p.w.ws + "/f" + std::to_string(i), "file " + std::to_string(i)));
  transmits.push_back({"expect func=user-transmit", Send("client-Message", MessageVars(805306368, "share lost")),
                       "close"});
  // No confirm function is named here, so the main script goes straight on to the output step,
  // which shows that this connection still handles messages after a worker threw.
  json request = Send("client-ReceiveFiles", {{"token", "abc"}, {"peer", "3"}});
  std::vector<json> after = {Send("client-OutputInfo", {{"data", "after the transfer"}})};
  EXPECT_EQ(p.Run(request, transmits, after, &ui), 0);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(harness::ReadFile(p.w.ws + "/f" + std::to_string(i)), "file " + std::to_string(i)) << i;
  EXPECT_EQ(ui.errors, std::vector<std::string>{"share lost"});
  EXPECT_EQ(ui.infos, std::vector<std::string>{"0:after the transfer"});
}

TEST(ParallelTransfer, NoPeersRunNothingAndAnswerNothing) {
  TransferSync p;
  Recorder ui;
  EXPECT_EQ(p.Run(Send("client-ReceiveFiles", {{"token", "abc"}, {"peer", "0"}, {"confirm", "dm-TransferFailed"}}),
                  {}, {}, &ui),
            0);
  // The request names a confirm function, yet with zero peers it must not be called; the script
  // expects no such call, so the frames are searched for it.
  for (const json &f : p.sent) EXPECT_NE(f.value("func", ""), "dm-TransferFailed");
  EXPECT_EQ(ui.errors, std::vector<std::string>{});
}

// Counts calls; installed on the user, it replaces the threaded transfer.
struct CountingTransfer : ClientTransfer {
  int Transfer(ClientApi *, ClientUser *, const char *command, StrArray &args, StrDict &, int threads,
               Error *) override {
    // Holds only the latest call, as command, first argument and thread count, for example
    // "transmit -txyz 3". The argument list must not be empty.
    seen = std::string(command) + " " + args.Get(0)->Text() + " " + std::to_string(threads);
    return 0;
  }
  std::string seen;
};

TEST(ParallelTransfer, AnInstalledTransferIsUsedAndKept) {
  TransferSync p;
  Recorder ui;
  auto *transfer = new CountingTransfer;
  ui.SetTransfer(transfer);
  // No extra connections are scripted, because the installed object returns success without
  // opening any.
  EXPECT_EQ(p.Run(Send("client-ReceiveFiles", {{"token", "xyz"}, {"peer", "3"}}), {}, {}, &ui), 0);
  EXPECT_EQ(ui.GetTransfer(), transfer);
  EXPECT_EQ(transfer->seen, "transmit -txyz 3");
}

// With no setting the cap is 8, so 5000 gives 8 and 3 stays 3. A setting moves the cap but not
// beyond 64, so 100000 still gives 64. 2147483648 is one more than a 32-bit int holds and must end
// at the cap, not wrap to a negative number. Negative or non-numeric counts give 0.
TEST(ParallelTransfer, TheNumberOfConnectionsIsCappedByTheUsersSetting) {
  struct Case {
    const char *peer;
    const char *setting;  // net.parallel.max, or null for the default
    int threads;
  } cases[] = {
      {"3", nullptr, 3},      {"8", nullptr, 8},       {"5000", nullptr, 8},   {"2147483648", nullptr, 8},
      {"5000", "2", 2},       {"5000", "64", 64},      {"5000", "100000", 64}, {"-4", nullptr, 0},
      {"many", nullptr, 0},
  };
  for (const Case &c : cases) {
    if (c.setting) q7tunable.Set((std::string("net.parallel.max=") + c.setting).c_str());
    TransferSync p;
    Recorder ui;
    auto *transfer = new CountingTransfer;
    ui.SetTransfer(transfer);
    EXPECT_EQ(p.Run(Send("client-ReceiveFiles", {{"token", "t"}, {"peer", c.peer}}), {}, {}, &ui), 0) << c.peer;
    // A count of 0 still reaches the installed transfer, which then sees "transmit -tt 0".
    EXPECT_EQ(transfer->seen, "transmit -tt " + std::to_string(c.threads)) << c.peer << " with " << (c.setting ? c.setting : "the default");
    // The setting outlives the row's objects, so it is removed before a later row or test that
    // relies on the default.
    q7tunable.Unset("net.parallel.max");
  }
}

// A signal while every transfer connection holds a half-written file: the
// clean-ups run with the workers still going, no temporary file is left,
// and the process ends as an interrupt promises to.
TEST(ParallelTransfer, AnEndRequestOrAClosedTerminalMidTransferLeavesNoTemporaryFile) {
  constexpr int kShares = 3;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    Workspace w;
    json conns = json::array();
    // The main script goes silent after the request, as each share does after its write. No close
    // is ever sent, so the files stay half-written until the signal comes.
    conns.push_back({{"steps", TransferSteps({"expect func=user-sync",
                                              Send("client-ReceiveFiles", {{"token", "abc"},
                                                                           {"peer", std::to_string(kShares)},
                                                                           {"confirm", "dm-TransferFailed"}}),
                                              "silent"})}});
    for (int i = 0; i < kShares; ++i) {
      std::string name = "t" + std::to_string(i);
      conns.push_back(
          {{"steps", TransferSteps({"expect func=user-transmit",
                                    Send("client-OpenFile", {{"handle", name}, {"path", w.ws + "/f" + name}, {"type", "0"}}),
                                    Send("client-WriteFile", {{"handle", name}, {"data", "partial"}}), "silent"})}});
    }
    ServerProcess server = ServerProcess::Start(
        {.script = WriteScript(w.dir, {{"limit_seconds", 60}, {"connections", conns}}), .logDir = w.dir.path()});
    // The command runs in a child process because the signal is meant to end it.
    pid_t child = RunInChild(w.dir, server.PortString(), w.ws, &w.ui);
    // Every share's temporary file is there once its data arrived.
    for (int tries = 0; tries < 1200 && Tree(w.ws).size() < kShares; ++tries) usleep(50 * 1000);
    // The wait gives up after 1200 tries of 50 ms, about 60 seconds. A failure here does not stop
    // the test, so the child is still signalled and reaped.
    EXPECT_EQ(Tree(w.ws).size(), size_t{kShares});
    kill(child, sig);
    int status = 0;
    // The folder may be inspected only after the child has ended, when its clean-up can no longer
    // be under way.
    waitpid(child, &status, 0);
    EXPECT_EQ(Ending(status), EndingBy(sig));
    EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{}));
  }
}

}  // namespace
