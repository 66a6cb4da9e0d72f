// Round trips of the command "info" through the client connection on
// loopback, beside a raw connect + one request/reply of the same bytes, in
// the same run. See README.md ("Client connection: info round trips").
//
// An in-process server thread answers each "user-info" with its protocol
// message (first command of a connection only), one tagged record and
// "release", as a server answering "info" does; the new-connection cases are
// served by a thread that replays those reply bytes, as cheap a server as
// the raw cases get. The raw baselines send the
// very byte counts the connection sent and received for one command:
// plain sockets for TCP, this library's TLS transport for TLS (a TLS
// connection costs its handshake whoever makes it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "clientlib/client/clientapi.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/net/netssl.h"
#include "clientlib/net/nettransport.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

namespace {

std::string Dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/client_bench_XXXXXX";
    std::string d = mkdtemp(tmpl);
    chmod(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

// TLS credentials of the server, made once; the client trusts their key.
std::string TlsFingerprint() {
  static std::string fingerprint = [] {
    Error e;
    NetSslCredentials gen(false);
    StrBuf d(Dir().c_str());
    gen.SetSslDir(&d);
    gen.GenerateCredentials(&e);
    setenv("Q7SSLDIR", Dir().c_str(), 1);
    NetSslCredentials read(false);
    read.SetSslDir(&d);
    read.ReadCredentials(&e);
    return std::string(read.GetFingerprint()->Text());
  }();
  return fingerprint;
}

// Bytes of one command as the connection exchanged them (frames with their
// headers): the client's protocol and "user-info", the server's protocol,
// record and release.
std::atomic<int64_t> requestBytes{0}, replyBytes{0};

// The reply frames of the first command exactly as they went on the wire,
// kept by the first exchange for the replaying server.
std::string replyWire;

void SendFrame(RpcTransport& t, std::initializer_list<std::pair<const char*, const char*>> vars, int64_t* count,
               Error* re, Error* se) {
  RpcSendBuffer msg;
  for (const auto& [n, v] : vars) msg.SetVar(n, StrRef(v));
  t.Send(msg.GetBuffer(), re, se);
  *count += msg.GetBufferSize() + 5;
  if (!replyBytes) {
    const StrPtr* body = msg.GetBuffer();
    auto n = static_cast<uint32_t>(body->Length());
    char h[5] = {0, static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                 static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    h[0] = static_cast<char>(h[1] ^ h[2] ^ h[3] ^ h[4]);
    replyWire.append(h, 5);
    replyWire.append(body->Text(), body->Length());
  }
}

// Serves one connection as a server answering "info" does; the buffered
// stream owns the transport.
void ServeInfo(NetTransport* transport) {
  RpcTransport t(transport);
  Error re, se;
  RpcRecvBuffer msg;
  bool protocolSent = false;
  int64_t received = 0;
  for (;;) {
    msg.GetBuffer()->Clear();
    if (t.Receive(msg.GetBuffer(), &re, &se) != 1) break;
    received += msg.GetBuffer()->Length() + 5;
    msg.Parse(&re);
    StrPtr* func = msg.GetVar("func");
    if (!func || *func == "release2") break;
    if (*func != "user-info") continue;
    int64_t sent = 0;
    if (!protocolSent) {
      SendFrame(t, {{"server2", "59"}, {"func", "protocol"}}, &sent, &re, &se);
      protocolSent = true;
    }
    SendFrame(t,
              {{"userName", "alice"}, {"clientName", "ws"}, {"clientRoot", "/home/alice/ws"},
               {"serverAddress", "localhost:1666"}, {"serverVersion", "Q7D/LINUX26X86_64/2024.2/2726408"},
               {"func", "client-FstatInfo"}},
              &sent, &re, &se);
    SendFrame(t, {{"func", "release"}}, &sent, &re, &se);
    t.Flush(&re, &se);
    if (!replyBytes) {
      requestBytes = received;
      replyBytes = sent;
    }
    received = 0;
  }
  t.Close();
}

// Reads the request's bytes (the count the first exchange measured).
void ReadRequest(NetTransport* transport, Error* e) {
  std::string buf(static_cast<size_t>(requestBytes), '\0');
  for (int64_t got = 0; got < requestBytes;) {
    int n = transport->Receive(buf.data() + got, static_cast<int>(requestBytes - got), e);
    if (n <= 0) break;
    got += n;
  }
}

// Answers the first command of a new connection as ServeInfo did, by
// replaying its recorded reply frames: reads the request's bytes, writes the
// reply's, then reads the client's "release2" and closes. Its work is the
// raw server's, so the new-connection cases differ from the raw ones only in
// what the client does.
void ServeInfoReplay(NetTransport* transport) {
  Error e;
  ReadRequest(transport, &e);
  transport->Send(replyWire.data(), static_cast<int>(replyWire.size()), &e);
  // "release2" is one 23-byte frame; a server closes on reading it.
  char rest[64];
  for (int in = 0, n; in < 23 && (n = transport->Receive(rest, sizeof rest, &e)) > 0;) in += n;
  transport->Close();
  delete transport;
}

// Answers a raw request: reads the request's bytes, writes the reply's and
// closes (a TLS end that waited for its peer to close first would wait for
// the close limit).
void ServeRaw(NetTransport* transport) {
  Error e;
  ReadRequest(transport, &e);
  std::string reply(static_cast<size_t>(replyBytes), 'r');
  transport->Send(reply.data(), static_cast<int>(reply.size()), &e);
  transport->Close();
  delete transport;
}

// A listener on a free loopback port with one accepting thread.
class Server {
 public:
  Server(bool tls, void (*serve)(NetTransport*)) {
    Error e;
    if (tls) TlsFingerprint();
    listener.reset(NetEndPoint::Create(tls ? "ssl:127.0.0.1:0" : "127.0.0.1:0", &e));
    listener->Listen(&e);
    port = std::string(tls ? "ssl:" : "") + listener->GetListenAddress(2)->Text();
    thread = std::thread([this, serve] {
      while (!stop) {
        Error ae;
        NetTransport* t = listener->Accept(nullptr, &ae);
        if (!t) continue;
        if (stop) {
          delete t;
          break;
        }
        serve(t);
      }
    });
  }
  ~Server() {
    stop = true;
    Error e;
    std::unique_ptr<NetEndPoint> wake(NetEndPoint::Create(port.c_str(), &e));
    delete wake->Connect(&e);
    thread.join();
  }
  std::string port;

 private:
  std::unique_ptr<NetEndPoint> listener;
  std::thread thread;
  std::atomic<bool> stop{false};
};

std::unique_ptr<ClientApi> Connection(const std::string& port) {
  auto api = std::make_unique<ClientApi>();
  api->SetEnviroFile((Dir() + "/enviro").c_str());
  api->SetTicketFile((Dir() + "/tickets").c_str());
  api->SetTrustFile((Dir() + "/trust").c_str());
  api->SetPort(port.c_str());
  api->SetUser("alice");
  api->SetClient("ws");
  api->SetHost("benchhost");
  api->SetCharset("none");
  return api;
}

void WriteTrust(const std::string& port) {
  std::string address = port.substr(port.find(':') + 1);
  std::ofstream(Dir() + "/trust") << address << "=**++**:" << TlsFingerprint() << "\n";
}

// One "info" on a connection made for it, so that the byte counts are known.
void Measure() {
  if (replyBytes) return;
  Server server(false, ServeInfo);
  auto api = Connection(server.port);
  Error e;
  api->Init(&e);
  ClientUserNULL ui(&e);
  api->Run("info", &ui);
  api->Final(&e);
}

void InfoNewConnection(benchmark::State& state, bool tls) {
  Measure();
  Server server(tls, ServeInfoReplay);
  if (tls) WriteTrust(server.port);
  for (auto _ : state) {
    auto api = Connection(server.port);
    Error e;
    api->Init(&e);
    ClientUserNULL ui(&e);
    api->Run("info", &ui);
    if (api->Final(&e) || e.Test()) state.SkipWithError("info failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void ClientInfoNewConnectionTcp(benchmark::State& state) { InfoNewConnection(state, false); }

// The same, with the time of each step as counters (microseconds per
// command): making the connection object with its settings, Init (connect),
// Run, and Final (release2, then the close).
void ClientInfoNewConnectionTcpSteps(benchmark::State& state) {
  Measure();
  Server server(false, ServeInfoReplay);
  using Clock = std::chrono::steady_clock;
  double make = 0, init = 0, run = 0, final = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto api = Connection(server.port);
    auto t1 = Clock::now();
    Error e;
    api->Init(&e);
    auto t2 = Clock::now();
    ClientUserNULL ui(&e);
    api->Run("info", &ui);
    auto t3 = Clock::now();
    if (api->Final(&e) || e.Test()) state.SkipWithError("info failed");
    auto t4 = Clock::now();
    make += std::chrono::duration<double, std::micro>(t1 - t0).count();
    init += std::chrono::duration<double, std::micro>(t2 - t1).count();
    run += std::chrono::duration<double, std::micro>(t3 - t2).count();
    final += std::chrono::duration<double, std::micro>(t4 - t3).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["make_us"] = make / n;
  state.counters["init_us"] = init / n;
  state.counters["run_us"] = run / n;
  state.counters["final_us"] = final / n;
}
void ClientInfoNewConnectionTls(benchmark::State& state) { InfoNewConnection(state, true); }

void ClientInfoReusedConnection(benchmark::State& state) {
  Server server(false, ServeInfo);
  auto api = Connection(server.port);
  Error e;
  api->Init(&e);
  ClientUserNULL ui(&e);
  for (auto _ : state) {
    api->Run("info", &ui);
    if (e.Test()) state.SkipWithError("info failed");
  }
  api->Final(&e);
  state.SetItemsProcessed(state.iterations());
}

// Plain sockets: connect, write the request's bytes, read the reply's.
void RawTcpRoundTrip(benchmark::State& state) {
  Measure();
  Server server(false, ServeRaw);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(server.port.substr(server.port.rfind(':') + 1))));
  std::string request(static_cast<size_t>(requestBytes), 'q');
  std::string reply(static_cast<size_t>(replyBytes), '\0');
  for (auto _ : state) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) state.SkipWithError("connect");
    if (write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) state.SkipWithError("write");
    size_t got = 0;
    for (ssize_t n; got < reply.size() && (n = read(s, reply.data() + got, reply.size() - got)) > 0;)
      got += static_cast<size_t>(n);
    close(s);
    if (got != reply.size()) state.SkipWithError("short reply");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["request_bytes"] = static_cast<double>(requestBytes);
  state.counters["reply_bytes"] = static_cast<double>(replyBytes);
}

// The same over this library's TLS transport, handshake included.
void RawTlsRoundTrip(benchmark::State& state) {
  Measure();
  Server server(true, ServeRaw);
  std::string request(static_cast<size_t>(requestBytes), 'q');
  std::string reply(static_cast<size_t>(replyBytes), '\0');
  for (auto _ : state) {
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(server.port.c_str(), &e));
    std::unique_ptr<NetTransport> t(ep->Connect(&e));
    if (!t) {
      state.SkipWithError("connect");
      break;
    }
    t->DoHandshake(&e);
    t->Send(request.data(), static_cast<int>(request.size()), &e);
    int got = 0;
    while (got < static_cast<int>(reply.size())) {
      int n = t->Receive(reply.data() + got, static_cast<int>(reply.size()) - got, &e);
      if (n <= 0) break;
      got += n;
    }
    t->Close();
    if (got != static_cast<int>(reply.size()) || e.Test()) state.SkipWithError("short reply");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(RawTcpRoundTrip)->UseRealTime();
BENCHMARK(ClientInfoNewConnectionTcp)->UseRealTime();
BENCHMARK(ClientInfoNewConnectionTcpSteps)->UseRealTime();
BENCHMARK(ClientInfoReusedConnection)->UseRealTime();
BENCHMARK(RawTlsRoundTrip)->UseRealTime();
BENCHMARK(ClientInfoNewConnectionTls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
