// The framing transport against the scripted test server, which has its own
// codec: loopback TCP on both families, command pipes of both kinds, the
// compression switch, one byte per write, and malformed frames it sends.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/nettransport.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/rpc/rpc_testutil.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

using nlohmann::json;
using q7server::ServerOptions;
using q7server::ServerProcess;
using q7server::Transport;

using rpctest::CommandText;
using rpctest::ErrText;
using rpctest::WriteScript;

// One connection's message layer, as the connection drives it.
struct Conn {
  // A failed Create or Connect leaves rpc null, with any reason in e. Send and Read use rpc
  // unchecked, so a test asserts it first.
  explicit Conn(const std::string& port) {
    ep.reset(NetEndPoint::Create(port.c_str(), &e));
    if (!e.Test()) {
      NetTransport* t = ep->Connect(&e);
      if (t) rpc = std::make_unique<RpcTransport>(t);
    }
  }
  // Variables go out in the order given, with repeated and empty names kept. Each value carries
  // its own length, so it may hold a NUL, while a name ends at its first one. Failures collect in
  // re and se instead of being returned.
  void Send(const std::vector<std::pair<std::string, std::string>>& vars) {
    RpcSendBuffer b;
    for (const auto& [n, v] : vars) b.SetVar(StrRef(n.c_str()), StrRef(v.data(), static_cast<int>(v.size())));
    rpc->Send(b.GetBuffer(), &re, &se);
  }
  // The next message's func, "" at the end of the stream, "!" on a failure.
  std::string Read(RpcRecvBuffer& msg) {
    StrBuf payload;
    int r = rpc->Receive(&payload, &re, &se);
    // A zero result alone does not prove a clean end, so an error left by this or an earlier call
    // turns it into a failure.
    if (r == 0) return re.Test() || se.Test() ? "!" : "";
    if (r < 0) return "!";
    msg.CopyBuffer(&payload);
    msg.Parse(&re);
    if (re.Test()) return "!";
    StrPtr* f = msg.GetVar("func");
    // "?" marks a message that parsed but has no func, which keeps it apart from an end and from a
    // failure.
    return f ? f->Text() : "?";
  }
  std::string Read() {
    RpcRecvBuffer msg;
    return Read(msg);
  }
  // e holds endpoint and connect errors, re and se the receive and send sides. Conn does not clear
  // them between calls, so a check at the end of a test still sees an early failure.
  Error e, re, se;
  // Declared before rpc so that rpc is destroyed first and the endpoint outlives the transport
  // made from it.
  std::unique_ptr<NetEndPoint> ep;
  std::unique_ptr<RpcTransport> rpc;
};

// No step sends the server's own protocol message, yet PlayBasic reads one first; a script turns
// it off with send_protocol false.
json BasicScript() {
  return {{"steps",
           {"expect func=protocol", "expect func=user-info user=alice",
            json{{"op", "send"}, {"func", "client-Message"}, {"vars", {{"fmt0", "hello"}, {"", "arg"}}}},
            "send release"}}};
}

void PlayBasic(Conn& c) {
  c.Send({{"client", "97"}, {"func", "protocol"}});
  // The repeated user and the unnamed variable are there for CheckBasicLog, which expects all four
  // entries to arrive in this order.
  c.Send({{"user", "alice"}, {"user", "ignored"}, {"", "-s"}, {"func", "user-info"}});
  // Both messages may still sit in the send buffer. The server's expect steps need them before it
  // plays its sends, so reading without this flush could wait on both sides.
  c.rpc->Flush(&c.re, &c.se);
  RpcRecvBuffer msg;
  EXPECT_EQ(c.Read(msg), "protocol");
  EXPECT_EQ(c.Read(msg), "client-Message");
  EXPECT_EQ(std::string(msg.GetVar("fmt0")->Text()), "hello");
  // Only the unnamed variable counts as an argument; fmt0 does not. A failed ASSERT leaves just
  // this helper, and the calling test goes on.
  ASSERT_EQ(msg.GetArgc(), 1);
  EXPECT_EQ(c.Read(msg), "release");
  EXPECT_FALSE(c.re.Test()) << ErrText(c.re);
  EXPECT_FALSE(c.se.Test()) << ErrText(c.se);
}

void CheckBasicLog(const std::vector<json>& in) {
  // Asserted before the indexing below, which needs both frames to exist.
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0]["func"], "protocol");
  // With user sent twice, the lookup gives the first value, alice and not ignored.
  EXPECT_EQ(q7server::FrameVar(in[1], "user"), "alice");
  EXPECT_EQ(q7server::FrameVar(in[1], ""), "-s");
  // The entries are user, user, the unnamed one and func, so the duplicate survived and func sits
  // at index 3.
  EXPECT_EQ(in[1]["vars"].size(), 4u);
  EXPECT_EQ(in[1]["vars"][3]["name"], "func");
}

class OverTcp : public ::testing::TestWithParam<Transport> {};

TEST_P(OverTcp, MessagesBothWays) {
  harness::TempDir dir;
  ServerProcess server =
      ServerProcess::Start({.script = WriteScript(dir, BasicScript()), .logDir = dir.path(), .transport = GetParam()});
  std::string port = server.PortString();
  // The port string alone does not select the family, so the IPv6 run adds the prefix.
  if (GetParam() == Transport::Tcp6) port = "tcp6:" + port;
  Conn c(port);
  ASSERT_TRUE(c.rpc) << ErrText(c.e);
  PlayBasic(c);
  // The client end closes before the wait, so the server is not waited for with its connection
  // still open. The log is read only after it has exited.
  c.rpc->Close();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  CheckBasicLog(server.Frames("in"));
}

INSTANTIATE_TEST_SUITE_P(Families, OverTcp, ::testing::Values(Transport::Tcp, Transport::Tcp6));

class OverPipe : public ::testing::TestWithParam<const char*> {};

TEST_P(OverPipe, CommandPortStartsTheServer) {
  harness::TempDir dir;
  ServerOptions o{.script = WriteScript(dir, BasicScript()), .logDir = dir.path(), .transport = Transport::Stdio};
  // The port is the kind, a colon and the command line that runs the server, so no ServerProcess
  // exists here and connecting is what starts the child.
  Conn c(std::string(GetParam()) + ":" + CommandText(o));
  ASSERT_TRUE(c.rpc) << ErrText(c.e);
  // A pipe has no network peer to name.
  EXPECT_EQ(std::string(c.rpc->GetPeerAddress(0)->Text()), "unknown");
  EXPECT_EQ(c.rpc->GetSendBuffering(), 2048);
  PlayBasic(c);
  c.rpc->Close();
  c.ep.reset();  // waits for the child
  // Read from the file directly, and only after the endpoint is gone; earlier, the closing end
  // event might not be there yet.
  auto log = q7server::ReadLog(dir / "q7server.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), (json{{"event", "end"}, {"status", 0}}));
  std::vector<json> in;
  // Entries such as the end event have no dir, and indexing a const json needs the key to exist,
  // so contains is tested first.
  for (const json& l : log)
    if (l.contains("dir") && l["dir"] == "in") in.push_back(l);
  CheckBasicLog(in);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OverPipe, ::testing::Values("rsh", "jsh"));

// A command port with nothing after the colon fails while the endpoint is made or connected, so no
// transport exists.
TEST(OverPipeFailure, MissingCommandIsReported) {
  Conn c("rsh:");
  EXPECT_FALSE(c.rpc);
  EXPECT_NE(ErrText(c.e).find("Missing command!"), std::string::npos);
}

TEST(Compression, SwitchAtAFrameBoundaryBothWays) {
  harness::TempDir dir;
  json script = {{"steps",
                  {"expect func=protocol", "expect func=compress1", "expect func=user-info user=alice",
                   json{{"op", "send"}, {"func", "client-Message"}, {"vars", {{"data", {{"repeat", "ab"}, {"size", 300000}}}}}},
                   "send release"}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  Conn c(server.PortString());
  ASSERT_TRUE(c.rpc);
  c.Send({{"client", "97"}, {"func", "protocol"}});
  c.Send({{"func", "compress1"}});
  // compress1 itself must travel uncompressed, because it tells the server that what follows is
  // compressed. Switching before it was queued would make it unreadable to a peer still reading
  // plain frames.
  c.rpc->SendCompression(&c.se);
  std::string big(200000, 'z');
  c.Send({{"user", "alice"}, {"data", big}, {"func", "user-info"}});
  c.rpc->Flush(&c.re, &c.se);
  EXPECT_EQ(c.Read(), "protocol");
  // compress2 is the server's last plain message. Receiving must switch after it is read and
  // before the next read, or the compressed bytes would be taken for a frame header.
  EXPECT_EQ(c.Read(), "compress2");
  c.rpc->RecvCompression(&c.re);
  RpcRecvBuffer msg;
  EXPECT_EQ(c.Read(msg), "client-Message");
  // The script repeats "ab" up to 300000 bytes, so the full length shows that decompression lost
  // nothing across many reads.
  EXPECT_EQ(msg.GetVar("data")->Length(), 300000);
  EXPECT_EQ(c.Read(), "release");
  c.rpc->Close();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  auto in = server.Frames("in");
  // protocol, compress1 and user-info make three frames, so the large value is looked up at index
  // 2.
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(q7server::FrameVar(in[2], "data"), big);
}

// Reads can return a single byte here, so the transport has to gather both header and payload
// piece by piece before it hands over a message.
TEST(Dribble, OneBytePerWriteStillMakesWholeMessages) {
  harness::TempDir dir;
  json script = {{"steps", {"expect func=protocol", "dribble",
                            json{{"op", "send"}, {"func", "client-Message"}, {"vars", {{"fmt0", "slow"}}}},
                            "send release"}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  Conn c(server.PortString());
  ASSERT_TRUE(c.rpc);
  c.Send({{"func", "protocol"}});
  c.rpc->Flush(&c.re, &c.se);
  RpcRecvBuffer msg;
  EXPECT_EQ(c.Read(msg), "protocol");
  EXPECT_EQ(c.Read(msg), "client-Message");
  EXPECT_EQ(std::string(msg.GetVar("fmt0")->Text()), "slow");
  EXPECT_EQ(c.Read(), "release");
  c.rpc->Close();
  EXPECT_EQ(server.Wait(), 0);
}

struct Fault {
  const char* what;
  json step;
  const ErrorId* error;  // null: the stream just ends
};

TEST(Faults, MalformedFramesFromThePeer) {
  // check, length and cut alter an otherwise normal send, while the sendraw rows supply the whole
  // frame. Where the stream stops matters: after 3 bytes, inside the header, it counts as a plain
  // end, but after 12 bytes, inside the payload, it is a Read error.
  Fault faults[] = {
      {"bad check byte", {{"op", "send"}, {"func", "x"}, {"check", 0}}, &MsgRpc::NotQ7},
      {"length 10", {{"op", "send"}, {"func", "x"}, {"length", 10}}, &MsgRpc::NotQ7},
      {"length 536870911", {{"op", "send"}, {"func", "x"}, {"length", 536870911}}, &MsgRpc::NotQ7},
      {"cut in header", {{"op", "send"}, {"func", "x"}, {"cut", 3}}, nullptr},
      {"cut in payload", {{"op", "send"}, {"func", "client-Message"}, {"cut", 12}}, &MsgRpc::Read},
      {"negative value length", {{"op", "sendraw"}, {"hex", "0b0b0000006100000000807878787800"}}, &MsgRpc::NotQ7},
      {"missing NUL", {{"op", "sendraw"}, {"hex", "0b0b00000061000100000062ff000000"}}, &MsgRpc::NotQ7},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    harness::TempDir dir;
    // With send_protocol off, the faulty frame is the first thing the client reads.
    json script = {{"send_protocol", false}, {"steps", {"expect func=protocol", f.step, "close"}}};
    ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
    Conn c(server.PortString());
    ASSERT_TRUE(c.rpc);
    c.Send({{"func", "protocol"}});
    c.rpc->Flush(&c.re, &c.se);
    std::string got = c.Read();
    if (f.error) {
      // Read gives "!" for a transport failure and for a parse failure alike, so the error id
      // below tells which rule was broken.
      EXPECT_EQ(got, "!");
      EXPECT_TRUE(c.re.CheckId(*f.error)) << ErrText(c.re);
    } else {
      EXPECT_EQ(got, "");
      EXPECT_FALSE(c.re.Test()) << ErrText(c.re);
    }
    c.rpc->Close();
    // Each row has its own server, which is waited for before the next row starts another.
    server.Wait();
  }
}

TEST(Faults, SilentServerEndsInMaxWait) {
  harness::TempDir dir;
  json script = {{"limit_seconds", 20}, {"steps", {"expect func=protocol", "silent"}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  // The limit is read when the connection first waits.
  q7tunable.Set("net.maxwait=1");
  Conn c(server.PortString());
  ASSERT_TRUE(c.rpc);
  c.Send({{"func", "protocol"}});
  c.rpc->Flush(&c.re, &c.se);
  std::string got = c.Read();
  // The setting is process-wide, so it is dropped before the checks and later tests do not inherit
  // the one-second limit.
  q7tunable.Unset("net.maxwait");
  EXPECT_EQ(got, "!");
  EXPECT_TRUE(c.re.CheckId(MsgRpc::MaxWait)) << ErrText(c.re);
}

}  // namespace
