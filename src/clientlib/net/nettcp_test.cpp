#include "clientlib/net/nettcp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netutils.h"
#include "clientlib/net/testtransport.h"
#include "clientlib/support/error.h"
#include "clientlib/support/errortext_test.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"

namespace {

using supporttest::ErrText;

// A listener on a loopback address with a port the system picks.
struct Listener {
  explicit Listener(const char* port) {
    ep.reset(NetEndPoint::Create(port, &e));
    ep->Listen(&e);
  }
  std::string ConnectString(const char* prefix) const {
    return std::string(prefix) + ep->GetListenAddress(2)->Text();
  }
  Error e;
  std::unique_ptr<NetEndPoint> ep;
};

class TcpLoopback : public ::testing::TestWithParam<const char*> {};

// A client connected to a listener of the given family, and the accepted end.
struct LoopbackPair {
  explicit LoopbackPair(const char* family) : l(family) {
    if (l.e.Test()) return;
    port = l.ConnectString(std::string(family).find("::1") != std::string::npos ? "tcp6:" : "");
    std::thread acceptor([&] {
      Error ae;
      server.reset(l.ep->Accept(nullptr, &ae));
    });
    cep.reset(NetEndPoint::Create(port.c_str(), &ce));
    client.reset(cep->Connect(&ce));
    if (!client) {
      // Wake the acceptor so that it can be joined.
      Error we;
      std::unique_ptr<NetEndPoint> wake(NetEndPoint::Create(port.c_str(), &we));
      delete wake->Connect(&we);
    }
    acceptor.join();
  }
  Listener l;
  std::string port;
  Error ce;
  std::unique_ptr<NetEndPoint> cep;
  std::unique_ptr<NetTransport> client, server;
};

TEST_P(TcpLoopback, ConnectAcceptExchangeAndClose) {
  LoopbackPair p(GetParam());
  ASSERT_FALSE(p.l.e.Test()) << ErrText(p.l.e);
  ASSERT_TRUE(p.client) << p.port << ": " << ErrText(p.ce);
  ASSERT_TRUE(p.server);
  auto& client = p.client;
  auto& server = p.server;
  EXPECT_TRUE(server->IsAccepted());
  EXPECT_FALSE(client->IsAccepted());
  EXPECT_EQ(std::string(server->GetAddress(2)->Text()), std::string(client->GetPeerAddress(2)->Text()));
  EXPECT_GT(client->GetPortNum(), 0);

  Error se;
  client->Send("hello", 5, &se);
  ASSERT_FALSE(se.Test());
  char buf[16];
  int got = 0;
  while (got < 5) {
    int n = server->Receive(buf + got, 5 - got, &se);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_TRUE(server->IsAlive());
  client->Close();
  // The peer's close reads as the end of the stream, never an error.
  EXPECT_EQ(server->Receive(buf, sizeof(buf), &se), 0);
  EXPECT_FALSE(se.Test());
  EXPECT_FALSE(server->IsAlive());
  // Writing on a closed transport is a failure, never a quiet success.
  Error ce2;
  client->Send("x", 1, &ce2);
  EXPECT_TRUE(ce2.CheckIds(MsgRpc::TcpSend));
}

// What the socket itself says its peer is, in the transport's text forms.
std::string SocketPeer(int fd, int flags) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "getpeername failed";
  StrBuf text;
  NetUtils::GetAddress(ss.ss_family, reinterpret_cast<sockaddr*>(&ss), flags, text);
  return text.Text();
}

TEST_P(TcpLoopback, BothEndsNameTheirPeerAsTheSocketDoesAndNeverBlock) {
  LoopbackPair p(GetParam());
  ASSERT_TRUE(p.client && p.server) << p.port << ": " << ErrText(p.l.e) << ErrText(p.ce);
  auto& client = p.client;
  auto& server = p.server;
  for (NetTransport* t : {client.get(), server.get()}) {
    // The address remembered from connect or accept, in every form asked
    // for, is the one the socket reports.
    for (int flags : {0, 2})
      EXPECT_EQ(std::string(t->GetPeerAddress(flags)->Text()), SocketPeer(t->GetFd(), flags)) << "flags " << flags;
    // Every wait goes through the poller: a read or write never blocks.
    EXPECT_TRUE(fcntl(t->GetFd(), F_GETFL) & O_NONBLOCK);
  }
  EXPECT_EQ(std::string(client->GetPeerAddress(2)->Text()), std::string(server->GetAddress(2)->Text()));
  EXPECT_EQ(std::string(server->GetPeerAddress(2)->Text()), std::string(client->GetAddress(2)->Text()));
  client->Close();
  // A closed transport has no peer, whatever it remembered.
  EXPECT_EQ(std::string(client->GetPeerAddress(2)->Text()), "unknown");
}

// Both buffer sizes asked at once are the sizes asked one by one, as the
// system gives them and as a program set them.
TEST_P(TcpLoopback, BufferSizesAtOnceMatchTheSizesOneByOne) {
  LoopbackPair p(GetParam());
  ASSERT_TRUE(p.client && p.server) << p.port << ": " << ErrText(p.l.e) << ErrText(p.ce);
  for (int set : {0, 8192, 300000}) {
    SCOPED_TRACE(set);
    for (NetTransport* t : {p.client.get(), p.server.get()}) {
      if (set) {
        ASSERT_EQ(setsockopt(t->GetFd(), SOL_SOCKET, SO_SNDBUF, &set, sizeof(set)), 0);
        ASSERT_EQ(setsockopt(t->GetFd(), SOL_SOCKET, SO_RCVBUF, &set, sizeof(set)), 0);
      }
      int send = -1, recv = -1;
      t->GetBuffering(send, recv);
      EXPECT_EQ(send, t->GetSendBuffering());
      EXPECT_EQ(recv, t->GetRecvBuffering());
      EXPECT_GT(send, 0);
      EXPECT_GT(recv, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, TcpLoopback, ::testing::Values("127.0.0.1:0", "tcp6:[::1]:0"));

TEST(TcpEndPoint, PortOutOfRangeFailsBeforeResolution) {
  Error e;
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("no-such-host.invalid:65536", &e));
  EXPECT_EQ(ep->Connect(&e), nullptr);
  EXPECT_TRUE(e.CheckId(MsgRpc::TcpPortInvalid));
  EXPECT_NE(ErrText(e).find("TCP port number 65536 is out of range."), std::string::npos);
}

TEST(TcpEndPoint, RefusedConnectNamesTheHost) {
  // Take a port, then free it: nothing listens there afterwards.
  std::string port;
  {
    Listener l("127.0.0.1:0");
    port = l.ConnectString("");
  }
  Error e;
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(port.c_str(), &e));
  EXPECT_EQ(ep->Connect(&e), nullptr);
  EXPECT_NE(ErrText(e).find("TCP connect to " + port + " failed."), std::string::npos) << ErrText(e);
}

TEST(TcpEndPoint, InvalidPortStringIsRefused) {
  Error e;
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("a,b:1666", &e));
  EXPECT_EQ(ep->Connect(&e), nullptr);
  EXPECT_TRUE(e.Test());
}

TEST(SslEndPoint, ParsesAsTcpAndRefusesTheListenCheck) {
  Error e;
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("ssl:127.0.0.1:1666", &e));
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(ep->IsSSL(), 1);
  EXPECT_EQ(std::string(ep->GetPortParser().Transport().Text()), "ssl4");
  ep->ListenCheck(&e);
  EXPECT_TRUE(e.CheckId(MsgRpc::SslInvalid));
  EXPECT_EQ(ErrText(e), "Invalid operation for SSL on ssl:127.0.0.1:1666.");
}

// A connected pair whose server side never writes.
struct SilentPair {
  SilentPair() : l("127.0.0.1:0") {
    std::thread acceptor([&] {
      Error ae;
      server.reset(l.ep->Accept(nullptr, &ae));
    });
    Error ce;
    cep.reset(NetEndPoint::Create(l.ConnectString("").c_str(), &ce));
    client.reset(cep->Connect(&ce));
    acceptor.join();
  }
  Listener l;
  std::unique_ptr<NetEndPoint> cep;
  std::unique_ptr<NetTransport> client, server;
};

TEST(TcpTransport, SilentPeerEndsInMaxWaitError) {
  SilentPair p;
  ASSERT_TRUE(p.client && p.server);
  char buf[8];
  Error e;
  q7tunable.Set("net.maxwait=1");
  int n = p.client->Receive(buf, sizeof(buf), &e);
  q7tunable.Unset("net.maxwait");
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(e.CheckId(MsgRpc::MaxWait));
  EXPECT_NE(ErrText(e).find("TCP receive exceeded maximum configured duration of 1 seconds."), std::string::npos);
}


TEST(TcpTransport, KeepAliveInterruptsAReceiveWait) {
  SilentPair p;
  ASSERT_TRUE(p.client && p.server);
  GivesUpSoon ka;
  p.client->SetBreak(&ka);
  char buf[8];
  Error e;
  EXPECT_EQ(p.client->Receive(buf, sizeof(buf), &e), -1);
  EXPECT_TRUE(e.CheckId(MsgRpc::Break));
  EXPECT_NE(ErrText(e).find("TCP receive interrupted by client."), std::string::npos);
}

TEST(TcpTransport, AcceptSideNeverHalfClosesAndPeerCloseIsEndOfStream) {
  SilentPair p;
  ASSERT_TRUE(p.client && p.server);
  Error e;
  p.client->Shutdown(&e, &e);  // half-close: the server sees the end
  char c;
  EXPECT_EQ(p.server->Receive(&c, 1, &e), 0);
  // The server can still send after its peer half-closed.
  p.server->Send("x", 1, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(p.client->Receive(&c, 1, &e), 1);
  EXPECT_EQ(c, 'x');
}

// One exchange's regions: "xyz" to send, room for 8 bytes to receive.
struct XyzExchange {
  XyzExchange() {
    io.sendPtr = out;
    io.sendEnd = out + 3;
    io.recvPtr = in;
    io.recvEnd = in + sizeof(in);
  }
  std::string Received() const { return std::string(in, io.recvPtr - in); }
  char out[4] = "xyz";
  char in[8] = {};
  NetIoPtrs io;
};

TEST(TcpTransport, OneExchangeBothReadyReadsAndStillWrites) {
  // A side that keeps finding bytes to read must still get its own queued
  // bytes out in the same exchange, or a peer waiting for them stalls.
  SilentPair p;
  ASSERT_TRUE(p.client && p.server);
  Error e;
  p.server->Send("abc", 3, &e);
  pollfd pf{p.client->GetFd(), POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, -1), 1);

  XyzExchange x;
  Error se, re;
  EXPECT_EQ(p.client->SendOrReceive(x.io, &se, &re), 1);
  EXPECT_FALSE(se.Test() || re.Test());
  EXPECT_EQ(x.Received(), "abc");
  EXPECT_EQ(x.io.sendPtr, x.out + 3);
  char got[3];
  EXPECT_EQ(p.server->Receive(got, 3, &e), 3);
  EXPECT_EQ(std::string(got, 3), "xyz");
}

// An exchange whose receive room is there only in case the write blocks
// writes without waiting for the poller and leaves what arrived for the
// next exchange; a write that would block still reads what the peer sent,
// so two sides that both write cannot stall each other.
TEST(TcpTransport, WriteFirstExchangeReadsOnlyWhenTheWriteWouldBlock) {
  struct Case {
    const char* name;
    bool fillSendBuffer;
    bool expectRead;
  };
  for (const Case& c : {Case{"room to write", false, false}, Case{"send buffer full", true, true}}) {
    SCOPED_TRACE(c.name);
    SilentPair p;
    ASSERT_TRUE(p.client && p.server);
    int fd = p.client->GetFd();
    Error e;
    p.server->Send("abc", 3, &e);
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1);
    if (c.fillSendBuffer) {
      // The server reads nothing: the client's writes fill both buffers,
      // down to the last byte, until the acknowledgements in flight free no
      // more room.
      std::string filler(64 * 1024, 'f');
      auto fill = [&](size_t size) {
        while (write(fd, filler.data(), size) > 0) {
        }
        return errno == EAGAIN;
      };
      pollfd writable{fd, POLLOUT, 0};
      do {
        ASSERT_TRUE(fill(filler.size()) && fill(1));
      } while (poll(&writable, 1, 200) == 1);
      // A window probe may have let a few bytes more in meanwhile.
      ASSERT_TRUE(fill(1));
    }

    XyzExchange x;
    x.io.writeFirst = true;
    Error se, re;
    EXPECT_EQ(p.client->SendOrReceive(x.io, &se, &re), 1);
    EXPECT_FALSE(se.Test() || re.Test());
    EXPECT_EQ(x.Received(), c.expectRead ? "abc" : "");
    EXPECT_EQ(x.io.sendPtr, c.fillSendBuffer ? x.out : x.out + 3);
    if (!c.expectRead) {
      // What arrived waits for the next exchange.
      x.io.writeFirst = false;
      EXPECT_EQ(p.client->SendOrReceive(x.io, &se, &re), 1);
      EXPECT_EQ(x.Received(), "abc");
      char got[3];
      EXPECT_EQ(p.server->Receive(got, 3, &e), 3);
      EXPECT_EQ(std::string(got, 3), "xyz");
    }
  }
}

// Closing a client transport ends the connection for the peer, whether or
// not a child made by a fork still holds the socket (then only a half-close
// tells the peer).
TEST(TcpTransport, CloseEndsTheStreamEvenWhileAForkedChildHoldsTheSocket) {
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "a child holds the socket" : "no fork");
    SilentPair p;
    ASSERT_TRUE(p.client && p.server);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = -1;
    if (forked) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Keeps every inherited descriptor until the parent closes its end
        // of the pipe.
        close(hold[1]);
        char c;
        (void)read(hold[0], &c, 1);
        _exit(0);
      }
    }
    close(hold[0]);
    p.client->Close();
    pollfd pf{p.server->GetFd(), POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 10000), 1);  // a hang guard only
    char c;
    Error e;
    EXPECT_EQ(p.server->Receive(&c, 1, &e), 0);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    close(hold[1]);
    if (child > 0) waitpid(child, nullptr, 0);
  }
}

TEST(TcpEndPoint, AcceptHonoursItsKeepAlive) {
  Listener l("127.0.0.1:0");
  GivesUpSoon ka;
  Error e;
  EXPECT_EQ(l.ep->Accept(&ka, &e), nullptr);
  EXPECT_TRUE(e.CheckId(MsgRpc::Break));
}

TEST(TcpEndPoint, LocalHostAndPrintableHost) {
  Error e;
  NetTcpEndPoint ep(&e);
  EXPECT_TRUE(ep.IsLocalHost("", AT_CONNECT));
  EXPECT_TRUE(ep.IsLocalHost("1666", AT_CONNECT));
  EXPECT_TRUE(ep.IsLocalHost("rsh:cmd", AT_CONNECT));
  EXPECT_TRUE(ep.IsLocalHost("127.0.0.1:1666", AT_CONNECT));
  EXPECT_TRUE(ep.IsLocalHost("localhost:1666", AT_CONNECT));
  EXPECT_FALSE(ep.IsLocalHost("192.0.2.1:1666", AT_CONNECT));
  std::unique_ptr<NetEndPoint> six(NetEndPoint::Create("tcp6:::1:1666", &e));
  EXPECT_EQ(std::string(six->GetPrintableHost().Text()), "[::1]");
}

TEST(TcpEndPoint, UnixSocketWithoutPathIsRefused) {
  Error e;
  EXPECT_EQ(NetTcpEndPoint::OpenUnixSocket(StrBuf(), e), -1);
  EXPECT_NE(ErrText(e).find("Fail to setup Unix-domain socket during open with error: invalid filename."),
            std::string::npos);
}

}  // namespace

namespace {

// Families: a listener on 127.0.0.1 alone, reached through "localhost",
// which resolves to ::1 as well as 127.0.0.1 here.
struct V4OnlyListener : Listener {
  V4OnlyListener() : Listener("tcp4:127.0.0.1:0") {
    std::string a = ep->GetListenAddress(2)->Text();
    port = a.substr(a.rfind(':') + 1);
  }
  bool ConnectsAs(const std::string& prefix) {
    std::unique_ptr<NetTransport> server;
    Error ce;
    std::unique_ptr<NetEndPoint> cep(NetEndPoint::Create((prefix + "localhost:" + port).c_str(), &ce));
    std::unique_ptr<NetTransport> client(cep->Connect(&ce));
    if (!client) {
      lastError = ErrText(ce);
      return false;
    }
    Error ae;
    server.reset(ep->Accept(nullptr, &ae));
    return server != nullptr;
  }
  std::string port, lastError;
};

bool LocalhostHasIpv6() {
  StrArray out;
  NetUtils::GetAddressesFromFQDN(StrRef("localhost:1"), out);
  for (int i = 0; i < out.Count(); ++i)
    if (strchr(out.Get(i)->Text(), ':')) return true;
  return false;
}

TEST(TcpFamilies, PrefixesChooseAndFallBack) {
  V4OnlyListener l;
  ASSERT_FALSE(l.e.Test()) << ErrText(l.e);
  EXPECT_TRUE(l.ConnectsAs(""));       // IPv4 only by default
  EXPECT_TRUE(l.ConnectsAs("tcp4:"));
  EXPECT_TRUE(l.ConnectsAs("tcp46:"));
  EXPECT_FALSE(l.ConnectsAs("tcp6:"));
}

TEST(TcpFamilies, Ipv6PreferredFallsBackToIpv4) {
  // Container hosts files (CI's among them) often name localhost for
  // 127.0.0.1 alone, even with ::1 on the loopback.
  if (!LocalhostHasIpv6())
    GTEST_SKIP() << "localhost resolves to no IPv6 address here (the hosts file names it for 127.0.0.1 alone), so "
                    "there is no ::1 to be refused before 127.0.0.1";
  V4OnlyListener l;
  EXPECT_TRUE(l.ConnectsAs("tcp64:"));  // ::1 refuses, then 127.0.0.1
  EXPECT_FALSE(l.ConnectsAs("tcp6:"));
  EXPECT_NE(l.lastError.find("TCP connect to localhost:" + l.port + " failed."), std::string::npos) << l.lastError;
  q7tunable.Set("net.rfc3484=1");
  bool viaResolverOrder = l.ConnectsAs("");
  q7tunable.Unset("net.rfc3484");
  EXPECT_TRUE(viaResolverOrder);
}

TEST(TcpTransport, TlsHelloOnACleartextPortIsRefused) {
  SilentPair p;
  ASSERT_TRUE(p.client && p.server);
  Error e;
  p.client->Send("\x16\x03\x01\x02\x00", 5, &e);
  Error m;
  p.server->ClientMismatch(&m);
  EXPECT_TRUE(m.CheckIds(MsgRpc::TcpPeerSsl)) << ErrText(m);
  EXPECT_EQ(p.server->GetFd(), -1);
}

TEST(TcpTransport, CleartextClientPassesTheCheck) {
  SilentPair p;
  ASSERT_TRUE(p.client && p.server);
  Error e;
  p.client->Send("\x11\x11\x00\x00\x00", 5, &e);
  Error m;
  p.server->ClientMismatch(&m);
  EXPECT_FALSE(m.Test());
  EXPECT_EQ(p.server->CheckForHandshake(p.server->GetFd()), NetTransport::PeekCleartext);
}

TEST(TcpEndPoint, UnixSocketWaitsForItsListener) {
  char dir[] = "/tmp/netunixXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/sock";
  std::thread late([&] {
    // The listener appears a little after the first attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(s, 1);
    int c = accept(s, nullptr, nullptr);
    close(c);
    close(s);
  });
  Error e;
  int fd = NetTcpEndPoint::OpenUnixSocket(StrBuf(path.c_str()), e);
  late.join();
  EXPECT_GE(fd, 0) << ErrText(e);
  if (fd >= 0) close(fd);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
