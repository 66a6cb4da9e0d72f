// The connection and its dispatch tables without a server: two connections
// talking over a socket pair (one on a thread of its own), and the tables'
// search order.
#include "clientlib/rpc/rpc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netstdio.h"
#include "clientlib/net/testtransport.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/rpc/rpcservice.h"
#include "clientlib/rpc/rpc_testutil.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

namespace {

using rpctest::ErrText;

// One end of a socket pair as an endpoint.
class PairEndPoint : public NetEndPoint {
 public:
  // Owns f until Take hands it over. The destructor then finds -1 and closes nothing, so a
  // descriptor that was never taken is closed here and a taken one is left to its transport.
  explicit PairEndPoint(int f) : fd(f) {}
  ~PairEndPoint() override {
    if (fd >= 0) close(fd);
  }
  StrPtr* GetListenAddress(int) override { return nullptr; }
  StrPtr* GetHost() override { return nullptr; }
  void Listen(Error*) override {}
  void ListenCheck(Error*) override {}
  void Unlisten() override {}
  NetTransport* Connect(Error*) override { return Take(false); }
  NetTransport* Accept(KeepAlive*, Error*) override { return Take(true); }
  int IsSingle() override { return 1; }

 private:
  // Gives the same descriptor to the transport for reading and for writing, since one end of a
  // socket pair carries both directions. Setting fd to -1 first makes this a single-use step: a
  // second Connect or Accept would build a transport on -1.
  NetTransport* Take(bool accepted) {
    int f = fd;
    fd = -1;
    return new NetStdioTransport(f, f, accepted);
  }
  int fd;
};

class PairService : public RpcService {
 public:
  // Sets the endpoint directly, so no address is parsed and no port is opened. Only the listening
  // side changes openFlag; the other keeps what RpcService gave it.
  PairService(int fd, bool listen) {
    endPoint = new PairEndPoint(fd);
    if (listen) openFlag = RPC_LISTEN;
  }
};

// A connection that records what its handlers saw.
class TestRpc : public Rpc {
 public:
  using Rpc::Rpc;
  RpcType GetRpcType() override { return RPC_CLIENT; }
  std::vector<std::string> seen;
  int duplexPeak = 0;
};

// The cast is unchecked. It holds because the connections these tests dispatch on are built as
// TestRpc; a handler that uses T must not be run on a plain Rpc.
TestRpc* T(Rpc* r) { return static_cast<TestRpc*>(r); }

// Pushes "-" when the message has no "value", so a missing variable can be told from an empty one.
void Record(Rpc* r, Error*) {
  StrPtr* v = r->GetVar("value");
  T(r)->seen.push_back(v ? v->Text() : "-");
}

// Reads "value" from the received message and sets "value" in the outgoing one; the two do not
// collide, because gets and sets work on different buffers. An ask carrying "q" goes back as
// "re:q".
void AnswerAsk(Rpc* r, Error*) {
  StrBuf answer("re:");
  answer.Append(r->GetVar("value"));
  r->SetVar("value", answer);
  r->Invoke("user-answer");
  T(r)->seen.push_back("ask");
}

// Global because handlers are plain functions. The test that reads it dispatches the server on its
// own thread, so there it needs no lock.
std::vector<std::string> protocolVars;

// Walks the received variables by index until GetVar reports no more, which keeps the order in
// which they arrived. Clearing first drops what an earlier connection in the same process left
// behind.
void ServeProtocol(Rpc* r, Error*) {
  protocolVars.clear();
  StrRef var, val;
  for (int i = 0; r->GetVar(i, var, val); ++i) protocolVars.push_back(std::string(var.Text()) + "=" + val.Text());
  T(r)->seen.push_back("protocol");
}

// The order of the sends is the point: two messages go out plain, then compression starts, then a
// large one follows compressed. The answer to client-Ask is not awaited here. It reaches the
// server's dispatch loop as a message of its own after this handler has returned. The release at
// the end lets the client's Dispatch return.
void ServeRun(Rpc* r, Error* e) {
  T(r)->seen.push_back("run");
  r->SetVar("value", "a");
  r->Invoke("client-Tell");
  r->SetVar("value", "q");
  r->Invoke("client-Ask");
  r->StartCompression(e);
  r->SetVar("value", std::string(200000, 'z').c_str());
  r->Invoke("client-Tell");
  r->Release();
}

// Ends both loops: the release stops the peer's Dispatch and SetEndDispatch stops this one.
// Without the second call the server would go on waiting for another message.
void ServeDone(Rpc* r, Error*) {
  T(r)->seen.push_back("done");
  r->Release();
  r->SetEndDispatch();
}

// Fails by setting e. The dispatch loop reports that error and carries on, and the failure test
// looks for this message's text in stderr.
void Fatal(Rpc*, Error* e) { e->Set(MsgRpc::Reconn); }

// A failure the peer sends as a message to show: "message:" and its error.
void RecordMessage(Rpc* r, Error*) {
  // Rebuilds the error from the message's own variables, with the connection serving as the
  // dictionary it is read from.
  Error e;
  e.UnMarshall1(*r);
  T(r)->seen.push_back("message:" + ErrText(e));
}

// The server side's table.
const RpcDispatch serverTable[] = {{"user-note", Record},      {"user-done", ServeDone}, {"user-fail", Fatal},
                                   {"user-answer", Record},    {"user-run", ServeRun},   {"protocol", ServeProtocol},
                                   {"client-Message", RecordMessage}, {nullptr, nullptr}};
// The client side's table.
const RpcDispatch clientTable[] = {{"client-Tell", Record}, {"client-Ask", AnswerAsk}, {nullptr, nullptr}};

// Connects both ends one after the other on the calling thread, which works because neither
// Connect waits for the other side. The protocol variables are set on the services before the
// connections are made, but they travel only with the first message sent.
struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    clientService = std::make_unique<PairService>(sv[0], false);
    serverService = std::make_unique<PairService>(sv[1], true);
    clientService->Dispatcher(clientTable);
    serverService->Dispatcher(serverTable);
    clientService->SetProtocol("client", "97");
    serverService->SetProtocol("server2", "59");
    client = std::make_unique<TestRpc>(clientService.get());
    server = std::make_unique<TestRpc>(serverService.get());
    Error e;
    client->Connect(&e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    server->Connect(&e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
  }
  // The services are declared before the connections, so they are destroyed after them. Each Rpc
  // keeps a plain pointer to its service, so swapping these two lines would leave that pointer
  // dangling during teardown.
  std::unique_ptr<PairService> clientService, serverService;
  std::unique_ptr<TestRpc> client, server;
};

// The server needs a thread of its own here, because the client stops inside InvokeDuplex to
// receive acknowledgements once it passes its high mark, and something must be there to send them.
TEST(RpcPair, DuplexStreamIsAcknowledgedAndArrivesInOrder) {
  Pair p;
  std::thread serverSide([&] {
    p.server->Dispatch();
    p.server->FlushTransport();
  });
  // 300 messages of 900 filler bytes make 270,000 bytes, far above the high mark of 2000 that
  // other tests here see on a fresh connection, so the sender has to stop for acknowledgements
  // many times.
  const int n = 300;
  std::string filler(900, 'x');
  for (int i = 0; i < n; ++i) {
    p.client->SetVar("value", std::to_string(i).c_str());
    p.client->SetVar("filler", filler.c_str());
    p.client->InvokeDuplex("user-note");
    // The sender never runs further ahead than its high mark.
    EXPECT_LE(p.client->GetDuplexFrecv(), p.client->GetHiMarkFwd());
  }
  // Must come before user-done. That message ends the server's dispatch loop, after which no
  // flush1 would be answered and the count could not fall to 0.
  p.client->FlushDuplex();
  EXPECT_EQ(p.client->GetDuplexFrecv(), 0);
  p.client->Invoke("user-done");
  p.client->Dispatch();
  serverSide.join();

  // The protocol message, 300 notes and user-done make 302 entries. The flow control messages go
  // to built-in handlers and leave no entry.
  ASSERT_EQ(p.server->seen.size(), static_cast<size_t>(n + 2));
  EXPECT_EQ(p.server->seen[0], "protocol");
  for (int i = 0; i < n; ++i) EXPECT_EQ(p.server->seen[i + 1], std::to_string(i));
  EXPECT_EQ(p.server->seen.back(), "done");
  // The client's protocol message announces "client" and not "server2", so the server's level
  // stays at its initial 0. In the next test the client reads 59 from the server's "server2".
  EXPECT_EQ(p.server->GetServerProtocol(), 0);
  EXPECT_FALSE(p.client->GetRecvError()->Test()) << ErrText(*p.client->GetRecvError());
  EXPECT_FALSE(p.client->GetSendError()->Test());
  // user-note messages and user-done, but neither protocol nor flush1 count.
  EXPECT_GT(p.client->GetSendCount(), n);
  // The received count does include the protocol message, so 300 notes, user-done and protocol
  // make at least 302.
  EXPECT_GT(p.server->GetRecvCount(), n + 1);
}

// One server Dispatch spans both client Dispatch calls: the first returns at the release sent by
// ServeRun, the second at the one sent by ServeDone.
TEST(RpcPair, CallbacksAnswerAndCompressionSwitchesMidStream) {
  Pair p;
  std::thread serverSide([&] {
    p.server->Dispatch();
    p.server->FlushTransport();
  });
  p.client->Invoke("user-run");
  p.client->Dispatch();  // until the server's release
  p.client->Invoke("user-done");
  p.client->Dispatch();
  serverSide.join();

  std::string big(200000, 'z');
  EXPECT_EQ(p.client->seen, (std::vector<std::string>{"a", "ask", big}));
  // "re:q" comes after "run" because the client's answer is dispatched as a separate message once
  // ServeRun has returned.
  EXPECT_EQ(p.server->seen, (std::vector<std::string>{"protocol", "run", "re:q", "done"}));
  EXPECT_EQ(p.client->GetServerProtocol(), 59);
  EXPECT_FALSE(p.client->GetRecvError()->Test()) << ErrText(*p.client->GetRecvError());
  EXPECT_FALSE(p.server->GetRecvError()->Test()) << ErrText(*p.server->GetRecvError());
}

TEST(RpcPair, ProtocolMessageComesFirstWithItsVariablesInOrder) {
  for (int autotune : {1, 0}) {
    SCOPED_TRACE(autotune);
    // Tunables are shared by the whole process, so this is set before the connection is built and
    // unset after the dispatch, to keep it out of later tests.
    if (!autotune) q7tunable.Set("net.autotune=0");
    Pair p;
    // These are set after Connect and still arrive, because the protocol message is built only
    // when the first Invoke needs it.
    p.clientService->SetProtocolV("tag=");
    p.clientService->SetProtocolV("bare");
    // Split at the first "=" only, giving the name "k" and the value "a=b". The entry "bare" has
    // no "=" and arrives with an empty value; the "=" in "bare=" is added by ServeProtocol.
    p.clientService->SetProtocolV("k=a=b");
    p.clientService->SetProtocol("n", 42);
    p.client->SetProtocolDynamic("host", StrRef("ws1"));
    // Replaces the value set on the line before, so one "host" is sent and not two.
    p.client->SetProtocolDynamic("host", StrRef("ws2"));
    p.client->SetVar("value", "n");
    p.client->Invoke("user-note");
    p.client->Invoke("user-done");
    // Pushes the buffered messages into the socket, so that the server can then dispatch on this
    // same thread. This works only while the messages fit in the socket's buffer, as nobody is
    // reading yet.
    p.client->FlushTransport();
    p.server->Dispatch();
    q7tunable.Unset("net.autotune");
    std::vector<std::string> want = {"client=97", "tag=", "bare=", "k=a=b", "n=42", "host=ws2", "sndbuf=2048", "rcvbuf=2048"};
    if (autotune) want.push_back("autoTune=1");
    want.push_back("func=protocol");
    EXPECT_EQ(p.server->seen, (std::vector<std::string>{"protocol", "n", "done"}));
    EXPECT_EQ(protocolVars, want);
  }
}

TEST(RpcPair, HandlerFailuresAreReportedAndDispatchGoesOn) {
  Pair p;
  p.client->Invoke("user-nobody");
  p.client->Invoke("user-fail");
  p.client->SetVar("value", "after");
  p.client->Invoke("user-note");
  p.client->Invoke("user-done");
  p.client->FlushTransport();
  // Handler failures are printed to stderr during Dispatch, so the capture has to surround that
  // call.
  testing::internal::CaptureStderr();
  p.server->Dispatch();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Internal function 'user-nobody' unregistered!"), std::string::npos) << err;
  EXPECT_NE(err.find("Operation 'user-fail' failed."), std::string::npos) << err;
  EXPECT_NE(err.find("Can't connect an existing connection!"), std::string::npos) << err;
  // Neither failing message leaves an entry, and "after" shows that the loop went on past both.
  EXPECT_EQ(p.server->seen, (std::vector<std::string>{"protocol", "after", "done"}));
  // The last handler run (user-done) succeeded.
  EXPECT_FALSE(p.server->GetLastError()->Test());
}

// The frame of one message holding the variables given, as a peer writes it.
std::string FrameOf(const std::vector<std::pair<const char*, const char*>>& vars) {
  RpcSendBuffer b;
  for (const auto& [name, value] : vars) b.SetVar(name, StrRef(value));
  auto* t = new TestBytesTransport("");
  RpcTransport rt(t);
  Error re, se;
  rt.Send(b.GetBuffer(), &re, &se);
  // Send may leave the frame in the transport's buffer; the flush makes sure t->out holds all of
  // it before it is copied out.
  rt.Flush(&re, &se);
  return t->out;
}

// Window bits of -15 select raw deflate, without the zlib header and checksum. Z_FINISH closes the
// stream, so bytes appended to the result lie beyond its end. The 1024 spare bytes let one deflate
// call suffice for short input.
std::string RawDeflateFinished(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(data.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // avail_out is the space left unused, so the subtraction leaves just the compressed length.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Counts processor time of the calling thread alone, so it must be called on the thread being
// measured. Time spent blocked on a socket adds nothing, which tells a spin from a wait.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// After the switch to compression, input that cannot be decoded ends the
// connection with the decoder's failure; the dispatch loop never spins on
// the same bytes. A wait limit turns a stall into a failure, and the
// processor-time guard, far above the real cost, catches a spin.
TEST(RpcPair, UndecodableCompressedInputEndsTheConnection) {
  const std::string note = FrameOf({{"value", "packed"}, {"func", "client-Tell"}});
  const struct {
    const char* name;
    std::string compressed;
    std::vector<std::string> seen;
  } cases[] = {
      {"bytes raw inflate rejects", std::string(64, '\xff'), {}},
      {"bytes after the end of the stream", RawDeflateFinished(note) + std::string(64, '\xff'), {"packed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    PairService service(sv[0], false);
    service.Dispatcher(clientTable);
    service.SetProtocol("client", "97");
    TestRpc client(&service);
    Error e;
    client.Connect(&e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    // The compress1 frame is plain and switches the receiver to decompression; what follows is
    // read as compressed. A byte of 0xff opens a block of the reserved type 3, which inflate
    // rejects at once, so the first case sees no message. In the second the note decodes first and
    // "packed" is recorded before the failure.
    std::string peer = FrameOf({{"func", "compress1"}}) + c.compressed;
    ASSERT_EQ(write(sv[1], peer.data(), peer.size()), static_cast<ssize_t>(peer.size()));
    // A spin never returns: past a generous limit the process ends with
    // the failure rather than hanging the run.
    std::promise<double> dispatched;
    std::future<double> done = dispatched.get_future();
    // Both clock readings are taken inside this thread, around Dispatch, while the main thread
    // stays free to give up waiting.
    std::thread dispatcher([&] {
      double cpuBefore = ThreadCpuSeconds();
      client.Dispatch();
      dispatched.set_value(ThreadCpuSeconds() - cpuBefore);
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      fprintf(stderr, "%s: Dispatch did not return within 60 s\n", c.name);
      std::abort();
    }
    dispatcher.join();
    double cpu = done.get();
    EXPECT_EQ(client.seen, c.seen);
    EXPECT_NE(ErrText(*client.GetRecvError()).find("Inflate failed!"), std::string::npos)
        << ErrText(*client.GetRecvError());
    EXPECT_TRUE(client.Dropped());
    EXPECT_LT(cpu, 8.0);
    client.Disconnect();
    // Closed only after the checks. An earlier close would let the dispatch end on a closed
    // connection in place of the decoder's failure.
    close(sv[1]);
  }
}

TEST(RpcPair, PeerClosingEndsDispatchWithItsError) {
  Pair p;
  p.client->SetVar("value", "last");
  p.client->Invoke("user-note");
  // No FlushTransport comes before this, so the test also relies on Disconnect delivering the
  // messages still buffered; the server must see "last" before it finds the connection closed.
  p.client->Disconnect();
  p.server->Dispatch();
  EXPECT_EQ(p.server->seen, (std::vector<std::string>{"protocol", "last"}));
  EXPECT_EQ(ErrText(*p.server->GetRecvError()), "Partner exited unexpectedly.");
  EXPECT_TRUE(p.server->Dropped());
  // A broken connection sends nothing more.
  EXPECT_EQ(p.server->InvokeOne("client-Tell"), 0);
}

TEST(RpcPair, TrackingSeesTheExchangeAndTheBrokenConnection) {
  Pair p;
  p.client->SetVar("value", "one");
  p.client->Invoke("user-note");
  p.client->SetVar("value", "two");
  p.client->Invoke("user-note");
  p.client->Disconnect();
  p.server->Dispatch();

  RpcTrack t;
  p.server->GetTrack(1, &t);
  EXPECT_EQ(t.trackable, 1);
  EXPECT_EQ(t.recvCount, 3);  // the protocol message and both notes
  EXPECT_EQ(t.recvBytes, p.server->GetRecvBytes());
  EXPECT_TRUE(t.recvError.CheckId(MsgRpc::Closed));
  StrBuf report;
  p.server->TrackReport(1, report);
  std::string text = report.Text();
  // Only the start is compared, since the send and receive times that follow vary from run to run.
  // "3+0" is three messages in and none out, and their few bytes show as 0mb.
  EXPECT_EQ(text.rfind("--- rpc msgs/size in+out 3+0/0mb+0mb himarks 2000/2000 snd/rcv ", 0), 0u) << text;
  EXPECT_NE(text.find("\n--- filetotals (svr) send/recv files+bytes 0+0mb/0+0mb\n"
                      "--- rpc receive errors, duplexing F/R 0/0\n"),
            std::string::npos)
      << text;

  // The sender's figures add to the same record; a fresh start clears them.
  p.client->AddTrack(&t);
  // The server sent nothing, so the sum is the client's two notes; its protocol message is not in
  // the send count.
  EXPECT_EQ(t.sendCount, 2);
  p.server->TrackStart();
  EXPECT_EQ(p.server->GetRecvCount(), 0);
}

TEST(RpcPair, FlushAcknowledgementIsBoundedByWhatWasSent) {
  Pair p;
  // Sent by hand: a flush2 claiming far more than was ever sent.
  p.server->SetVar("value", "x");
  p.server->InvokeOne("client-Tell");
  // One claim is too large for a 32-bit int and the other is negative. The server's Dispatch never
  // runs here, so this hand-made flush2 is the only acknowledgement the client gets.
  p.server->SetVar("fseq", "999999999999");
  p.server->SetVar("rseq", "-5");
  p.server->InvokeOne("flush2");
  p.server->Release();
  p.server->FlushTransport();
  p.client->SetVar("value", "1");
  p.client->InvokeDuplexRev("user-note");
  int before = p.client->GetDuplexFrecv();
  EXPECT_GT(before, 0);
  p.client->Dispatch();
  // The oversized claim takes the forward count down to 0 and not below it, and the negative one
  // still leaves a reverse count of 1.
  EXPECT_EQ(p.client->GetDuplexFrecv(), 0);
  EXPECT_EQ(p.client->GetDuplexRrecv(), 1);
}

TEST(RpcPair, MessageOverTheLimitIsReplacedByItsError) {
  Pair p;
  p.client->GetTransport()->LimitPayload(1000);
  p.client->SetVar("value", "fits");
  p.client->Invoke("user-note");
  int sentBefore = static_cast<int>(p.client->GetSendBytes());

  // 1200 bytes of value alone pass the limit of 1000 set above, whatever the names and framing
  // add.
  p.client->SetVar("value", std::string(1200, 'v').c_str());
  testing::internal::CaptureStderr();
  int n = p.client->InvokeOne("user-note");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Rpc buffer too big to send!"), std::string::npos) << log;
  // The replacement went out in its place; the connection is still usable.
  EXPECT_FALSE(p.client->GetSendError()->Test()) << ErrText(*p.client->GetSendError());
  EXPECT_GT(n, 5);
  EXPECT_LT(n, 1000);
  // n is the size of the replacement, so the bytes of the message that was refused are not counted
  // as sent.
  EXPECT_EQ(p.client->GetSendBytes(), sentBefore + n);

  p.client->Invoke("user-done");
  p.client->FlushTransport();
  p.server->Dispatch();
  EXPECT_EQ(p.server->seen,
            (std::vector<std::string>{"protocol", "fits", "message:Rpc buffer too big to send!", "done"}));
  EXPECT_FALSE(p.server->GetRecvError()->Test()) << ErrText(*p.server->GetRecvError());
}

TEST(RpcPair, DelayIsAnnouncedBeforeEachSendAndReceive) {
  Pair p;
  // Set after the Pair is connected but before the first Invoke, so the delayed sends include the
  // protocol message.
  q7tunable.Set("rpc.delay=1");
  testing::internal::CaptureStderr();
  p.client->SetVar("value", "late");
  p.client->Invoke("user-note");  // the protocol message, then the note
  p.client->Invoke("user-done");
  p.client->FlushTransport();
  p.server->Dispatch();
  std::string log = testing::internal::GetCapturedStderr();
  q7tunable.Unset("rpc.delay");
  auto count = [&](const std::string& line) {
    int k = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++k;
    return k;
  };
  // Every message each side sent (its protocol message too) and every one
  // the server received.
  int sends = static_cast<int>(p.client->GetSendCount() + p.server->GetSendCount()) + 2;
  // The client's note and done and the server's release make 3. The send counts leave out the
  // protocol message of each side, hence the 2 added: 5 lines.
  EXPECT_EQ(count("Delaying RPC send by 1ms configured with 'rpc.delay'\n"), sends) << log;
  EXPECT_EQ(count("Delaying RPC receive by 1ms configured with 'rpc.delay'\n"), p.server->GetRecvCount()) << log;
  EXPECT_EQ(p.server->seen, (std::vector<std::string>{"protocol", "late", "done"}));
}

TEST(RpcPair, ConnectTwiceIsRefused) {
  Pair p;
  Error e;
  p.client->Connect(&e);
  EXPECT_EQ(ErrText(e), "Can't connect an existing connection!");
  // A service that was given no endpoint, so Connect fails before there is a transport, and
  // InvokeOne then returns 0 for nothing sent.
  RpcService none;
  Rpc unopened(&none);
  Error e2;
  unopened.Connect(&e2);
  EXPECT_EQ(ErrText(e2), "Connection attempt on unopened rpc!");
  EXPECT_EQ(unopened.InvokeOne("user-note"), 0);
}

// The three tables overlap on purpose: "shared" is in A and B, "one" in A and C. Find returns the
// address of the entry, so the checks can tell which table matched.
const RpcDispatch tableA[] = {{"one", Record}, {"shared", Record}, {nullptr, nullptr}};
const RpcDispatch tableB[] = {{"two", Record}, {"shared", AnswerAsk}, {nullptr, nullptr}};
const RpcDispatch tableC[] = {{"three", Record}, {"one", ServeDone}, {nullptr, nullptr}};

TEST(RpcDispatcher, NewestTableWinsWithAndWithoutTheTrie) {
  RpcDispatcher d;
  EXPECT_EQ(d.Find("one"), nullptr);
  d.Add(tableA);
  d.Add(tableB);
  // The first pass searches the tables linearly, the second through the trie built from them, and
  // both must give the same answers.
  for (int withTrie : {0, 1}) {
    SCOPED_TRACE(withTrie);
    if (withTrie) d.AddAltDispatcher();
    EXPECT_EQ(d.Find("shared"), &tableB[1]);
    EXPECT_EQ(d.Find("one"), &tableA[0]);
    EXPECT_EQ(d.Find("two"), &tableB[0]);
    EXPECT_EQ(d.Find("nothing"), nullptr);
    // "on" is only a prefix of "one", so a walk through the trie that stops partway must not count
    // as a match.
    EXPECT_EQ(d.Find("on"), nullptr);
    EXPECT_EQ(d.Find(""), nullptr);
  }
  // Added after the trie: searched first, linearly.
  d.Add(tableC);
  EXPECT_EQ(d.Find("one"), &tableC[1]);
  EXPECT_EQ(d.Find("three"), &tableC[0]);
  EXPECT_EQ(d.Find("shared"), &tableB[1]);
  EXPECT_EQ(d.Find("nothing"), nullptr);
  // Dropping the trie must not drop the tables it was built from: "two" is still found by the
  // linear search.
  d.ClearAltDispatcher();
  EXPECT_EQ(d.Find("two"), &tableB[0]);
}

TEST(RpcService, HostOfAPortAndAServiceWithoutEndpoint) {
  RpcService s;
  StrBuf host;
  Error e;
  StrRef port("127.0.0.1:1666");
  RpcService::GetHost(&port, host, &e);
  EXPECT_EQ(std::string(host.Text()), "127.0.0.1");
  StrBuf spec;
  Error qe;
  s.GetMyQualifiedQ7Port(spec, qe);
  EXPECT_EQ(ErrText(qe), "Q7PORT for this server is not valid: no endpoint.");
  EXPECT_EQ(s.IsSingle(), 0);
  EXPECT_EQ(s.GetListenAddress(0), nullptr);
}

TEST(Rpc, LoopbackAndPositionalArguments) {
  RpcService s;
  Rpc r(&s);
  r.SetVar("name", "v");
  r.SetVar("", "first");
  r.SetVar("", "second");
  Error e;
  // Turns the message just built into the received one without a transport, so the gets below can
  // read what the sets above wrote.
  r.Loopback(&e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(std::string(r.GetVar("name")->Text()), "v");
  EXPECT_EQ(r.GetArgc(), 2);
  // Positional arguments count from 0 in the order they were set, so 1 is the second and 2 is past
  // the end. Asking for that one with an Error sets it and returns null.
  EXPECT_EQ(std::string(r.GetArgi(1)->Text()), "second");
  EXPECT_EQ(r.GetArgi(2, &e), nullptr);
  EXPECT_EQ(ErrText(e), "Required positional parameter missing.");
}

TEST(Rpc, HighMarkFollowsThePeerWithinBounds) {
  // A peer's 100000 gives 99300, which is 700 less. Zero and the large negative value both end at
  // 2000, and the largest int is capped at the 1000000 set below.
  struct Case {
    int rcvbuf;
    int wantRev;
  } cases[] = {{100000, 100000 - 700}, {0, 2000}, {-2147483647, 2000}, {2147483647, 1000000}};
  // A peer's claim never makes the buffers larger than a receive buffer may
  // grow to.
  q7tunable.Set("net.rcvbufmaxsize=1000000");
  for (const Case& c : cases) {
    // A new pair for each case, so that a mark raised by one does not carry over into the next.
    Pair p;
    p.client->SetHiMark(0, c.rcvbuf);
    EXPECT_EQ(p.client->GetHiMarkRev(), c.wantRev) << c.rcvbuf;
    EXPECT_EQ(p.client->GetHiMarkFwd(), 2000);
  }
  q7tunable.Unset("net.rcvbufmaxsize");
  q7tunable.Set("rpc.himark=3000");
  Pair p;
  p.client->SetHiMark(0, 100000);
  // With rpc.himark set, the peer's 100000 gives 3000 and not the 99300 of the first case.
  EXPECT_EQ(p.client->GetHiMarkRev(), 3000);
  q7tunable.Unset("rpc.himark");
}

}  // namespace
