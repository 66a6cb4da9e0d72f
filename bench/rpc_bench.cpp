// 1 GiB of 64 KiB "data" values framed into messages and carried by the
// buffered stream over loopback TCP, beside a plain socket copy of the same
// bytes in 64 KiB writes, in the same run. See README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "clientlib/net/nettransport.h"
#include "clientlib/rpc/rpc.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/error.h"

namespace {

constexpr int64_t kTotal = int64_t{1} << 30;
constexpr int kValue = 64 * 1024;
constexpr int kMessages = static_cast<int>(kTotal / kValue);

// A listening socket on a free loopback port; a receives its address.
int ListenOnLoopback(sockaddr_in& a) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(lfd, 1);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  return lfd;
}

void RawSocketCopy(benchmark::State& state) {
  for (auto _ : state) {
    sockaddr_in a{};
    int lfd = ListenOnLoopback(a);
    std::thread sender([&] {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      std::string chunk(kValue, 'd');
      for (int i = 0; i < kMessages; ++i) {
        for (int off = 0; off < kValue;) {
          ssize_t n = write(s, chunk.data() + off, kValue - off);
          if (n <= 0) break;
          off += static_cast<int>(n);
        }
      }
      close(s);
    });
    int c = accept(lfd, nullptr, nullptr);
    std::string buf(kValue, '\0');
    int64_t got = 0;
    for (ssize_t n; (n = read(c, buf.data(), kValue)) > 0;) got += n;
    sender.join();
    close(c);
    close(lfd);
    if (got != kTotal) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void FramedStream(benchmark::State& state) {
  for (auto _ : state) {
    Error e;
    std::unique_ptr<NetEndPoint> listener(NetEndPoint::Create("127.0.0.1:0", &e));
    listener->Listen(&e);
    std::string port = listener->GetListenAddress(2)->Text();
    std::thread sender([&] {
      Error ce, re, se;
      std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(port.c_str(), &ce));
      RpcTransport rpc(ep->Connect(&ce));
      std::string value(kValue, 'd');
      RpcSendBuffer msg;
      for (int i = 0; i < kMessages && !se.Test(); ++i) {
        msg.Clear();
        msg.SetVar("data", StrRef(value.data(), kValue));
        msg.SetVar("func", StrRef("client-WriteFile"));
        rpc.Send(msg.GetBuffer(), &re, &se);
      }
      rpc.Flush(&re, &se);
      rpc.Close();
    });
    RpcTransport rpc(listener->Accept(nullptr, &e));
    Error re, se;
    int64_t got = 0;
    RpcRecvBuffer msg;
    for (;;) {
      // Received straight into the message: the values are parsed in place.
      msg.GetBuffer()->Clear();
      if (rpc.Receive(msg.GetBuffer(), &re, &se) != 1) break;
      msg.Parse(&re);
      StrPtr* data = msg.GetVar("data");
      if (!data) break;
      got += data->Length();
    }
    sender.join();
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// The connection itself: duplex invokes of 64 KiB "data" values with the
// flow control's flushes and acknowledgements, and small round trips
// (invoke, then dispatch until the peer's release), beside a raw socket
// ping-pong of the same small size.
struct RpcLink {
  static void Note(Rpc* r, Error*) {
    StrPtr* d = r->GetVar("data");
    static_cast<RpcLink*>(r->GetForwarder())->got += d ? d->Length() : 0;
  }
  // Ends the client's dispatch; the server goes on receiving.
  static void Answer(Rpc* r, Error*) {
    r->Release();
    r->FlushTransport();
  }
  static constexpr RpcDispatch table[] = {
      {"user-data", Note}, {"user-done", Answer}, {"user-ping", Answer}, {nullptr, nullptr}};

  RpcLink() {
    Error e;
    serverService.SetEndpoint("127.0.0.1:0", &e);
    serverService.Listen(&e);
    serverService.Dispatcher(table);
    std::string port = serverService.GetListenAddress(2)->Text();
    server = std::make_unique<Rpc>(&serverService);
    server->SetForwarder(this);
    std::thread accept([&] {
      Error ae;
      server->Connect(&ae);
    });
    clientService.SetEndpoint(port.c_str(), &e);
    client = std::make_unique<Rpc>(&clientService);
    client->Connect(&e);
    accept.join();
    // As a client connection does once the peer's protocol message told
    // its socket buffering.
    client->SetHiMark(server->GetTransport()->GetSendBuffering(), server->GetRecvBuffering());
    server->SetHiMark(client->GetTransport()->GetSendBuffering(), client->GetRecvBuffering());
  }
  RpcService serverService, clientService;
  std::unique_ptr<Rpc> server, client;
  int64_t got = 0;
};

void RpcDuplexData(benchmark::State& state) {
  constexpr int kCount = 4096;  // 256 MiB per iteration
  std::string value(kValue, 'd');
  for (auto _ : state) {
    // Only the transfer is timed: connecting, and closing (where each side
    // may wait up to net.maxclosewait for the other to close first), are not.
    state.PauseTiming();
    RpcLink link;
    // The server's dispatch ends when the client disconnects.
    std::thread serverSide([&] { link.server->Dispatch(); });
    state.ResumeTiming();
    for (int i = 0; i < kCount; ++i) {
      link.client->SetVar("data", StrRef(value.data(), kValue));
      link.client->InvokeDuplex("user-data");
    }
    link.client->FlushDuplex();
    link.client->Invoke("user-done");
    link.client->Dispatch();
    state.PauseTiming();
    link.client->Disconnect();
    serverSide.join();
    if (link.got != int64_t{kCount} * kValue) state.SkipWithError("short transfer");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kCount} * kValue);
}

void RpcRoundTrip(benchmark::State& state) {
  RpcLink link;
  std::thread serverSide([&] {
    // Each ping is answered by a release; the client's disconnect ends it.
    link.server->Dispatch();
  });
  for (auto _ : state) {
    link.client->SetVar("n", "1");
    link.client->Invoke("user-ping");
    link.client->Dispatch();
  }
  link.client->Disconnect();
  serverSide.join();
  state.SetItemsProcessed(state.iterations());
}

void RawPingPong(benchmark::State& state) {
  int sv[2];
  {
    sockaddr_in a{};
    int lfd = ListenOnLoopback(a);
    sv[0] = socket(AF_INET, SOCK_STREAM, 0);
    connect(sv[0], reinterpret_cast<sockaddr*>(&a), sizeof(a));
    sv[1] = accept(lfd, nullptr, nullptr);
    close(lfd);
    int one = 1;
    setsockopt(sv[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(sv[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  std::thread echo([&] {
    char b[64];
    for (ssize_t n; (n = read(sv[1], b, 32)) > 0;)
      if (write(sv[1], b, n) != n) break;
  });
  char b[32] = {};
  for (auto _ : state) {
    if (write(sv[0], b, sizeof(b)) != sizeof(b)) state.SkipWithError("write");
    for (size_t got = 0; got < sizeof(b);) {
      ssize_t n = read(sv[0], b + got, sizeof(b) - got);
      if (n <= 0) break;
      got += n;
    }
  }
  shutdown(sv[0], SHUT_WR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(RpcDuplexData)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(RpcRoundTrip)->UseRealTime()->MinTime(2);
BENCHMARK(RawPingPong)->UseRealTime()->MinTime(2);
BENCHMARK(RawSocketCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(FramedStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_MAIN();
