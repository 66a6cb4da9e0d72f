#include "clientlib/net/netstdio.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/support/error.h"
#include "clientlib/support/errortext_test.h"
#include "harness/run.h"

namespace {

using supporttest::ErrText;

class StopsAfter : public KeepAlive {
 public:
  int IsAlive() override { return ++polls < 3; }
  int PollMs() override { return 20; }
  int polls = 0;
};

class PipeKinds : public ::testing::TestWithParam<const char*> {};

// cat echoes what it reads, over one socket (rsh) or two pipes (jsh).
TEST_P(PipeKinds, ChildEchoesAndEndsWithItsInput) {
  Error e;
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create((std::string(GetParam()) + ":cat").c_str(), &e));
  EXPECT_EQ(ep->IsSingle(), 1);
  std::unique_ptr<NetTransport> t(ep->Connect(&e));
  ASSERT_TRUE(t) << ErrText(e);
  EXPECT_EQ(std::string(t->GetPeerAddress(2)->Text()), "unknown");
  EXPECT_EQ(t->GetRecvBuffering(), 2048);
  std::string big(300000, 'q');  // more than a pipe holds: written in pieces
  std::thread reader([&] {
    std::string got;
    char buf[4096];
    Error re;
    while (got.size() < big.size()) {
      int n = t->Receive(buf, sizeof(buf), &re);
      if (n <= 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, big);
  });
  t->Send(big.data(), static_cast<int>(big.size()), &e);
  reader.join();
  EXPECT_FALSE(e.Test()) << ErrText(e);

  StopsAfter ka;
  t->SetBreak(&ka);
  char c;
  Error be;
  EXPECT_EQ(t->Receive(&c, 1, &be), 0);
  EXPECT_TRUE(be.CheckId(MsgRpc::Break));
  EXPECT_TRUE(t->IsAlive());
  t->Close();
}

// A command-pipe server that neither writes nor reads holds no wait for
// ever: a receive, and a send that fills the pipe, end at the longest wait.
TEST_P(PipeKinds, ASilentChildEndsEveryWaitAtTheLimit) {
  Error e;
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create((std::string(GetParam()) + ":sleep 20").c_str(), &e));
  std::unique_ptr<NetTransport> t(ep->Connect(&e));
  ASSERT_TRUE(t) << ErrText(e);
  t->SetMaxWait(200);
  char c;
  Error re;
  EXPECT_EQ(t->Receive(&c, 1, &re), 0);
  EXPECT_TRUE(re.CheckId(MsgRpc::MaxWait)) << ErrText(re);
  EXPECT_NE(ErrText(re).find("TCP receive"), std::string::npos) << ErrText(re);
  std::string big(16 << 20, 'q');  // far more than a pipe or socket holds
  Error se;
  t->Send(big.data(), static_cast<int>(big.size()), &se);
  EXPECT_TRUE(se.CheckId(MsgRpc::MaxWait)) << ErrText(se);
  EXPECT_NE(ErrText(se).find("TCP send"), std::string::npos) << ErrText(se);
  t->Close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PipeKinds, ::testing::Values("rsh", "jsh"));

TEST(PipeChild, ExitedChildIsEndOfStream) {
  Error e;
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("rsh:true", &e));
  std::unique_ptr<NetTransport> t(ep->Connect(&e));
  ASSERT_TRUE(t);
  char c;
  EXPECT_EQ(t->Receive(&c, 1, &e), 0);
  EXPECT_FALSE(e.Test());
  EXPECT_FALSE(t->IsAlive());
}

TEST(PipeChild, CommandWordsAreArgumentsNeverShellText) {
  // A shell would run the second command; as an argument vector the words
  // reach echo as they are.
  Error e;
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("jsh:echo one;touch /tmp/never $HOME", &e));
  std::unique_ptr<NetTransport> t(ep->Connect(&e));
  ASSERT_TRUE(t);
  std::string got;
  char buf[256];
  for (int n; (n = t->Receive(buf, sizeof(buf), &e)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "one;touch /tmp/never $HOME\n");
}

// A program that cannot run fails the connection itself, naming the
// command, rather than connecting and losing its partner later.
TEST(PipeChild, ProgramThatCannotRunFailsToConnect) {
  harness::TempDir dir;
  std::string notExecutable = dir / "not-executable";
  harness::WriteFile(notExecutable, "#!/bin/sh\n");
  chmod(notExecutable.c_str(), 0600);
  for (const std::string& command : {std::string("no-such-program-here --flag"), std::string("/no/such/dir/prog"),
                                    notExecutable}) {
    for (const char* kind : {"rsh", "jsh"}) {
      SCOPED_TRACE(std::string(kind) + ":" + command);
      Error e;
      std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create((std::string(kind) + ":" + command).c_str(), &e));
      ASSERT_FALSE(e.Test());
      std::unique_ptr<NetTransport> t(ep->Connect(&e));
      EXPECT_FALSE(t);
      StrBuf text;
      e.Fmt(text);
      EXPECT_EQ(std::string(text.Text()).rfind("Execution Failed: " + command + ": ", 0), 0u) << text.Text();
    }
  }
}

}  // namespace

namespace {

// A command-pipe port's child starts without the password, under any
// spelling of its name (it runs the port's text as a program).
TEST(PipeChild, TheChildGetsNoPassword) {
  const char* kSecret = "PIPE-PW-90c1";
  setenv("Q7PASSWD", kSecret, 1);
  setenv("Q7passwd", kSecret, 1);
  for (const char* kind : {"rsh", "jsh"}) {
    SCOPED_TRACE(kind);
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create((std::string(kind) + ":env").c_str(), &e));
    std::unique_ptr<NetTransport> t(ep->Connect(&e));
    ASSERT_TRUE(t) << ErrText(e);
    std::string got;
    char buf[4096];
    for (int n; (n = t->Receive(buf, sizeof(buf), &e)) > 0;) got.append(buf, n);
    EXPECT_NE(got.find("PATH="), std::string::npos) << got;
    EXPECT_EQ(got.find(kSecret), std::string::npos) << got;
  }
  unsetenv("Q7PASSWD");
  unsetenv("Q7passwd");
}

}  // namespace
