// 1 GiB of 64 KiB "data" values framed into messages and carried by the
// buffered stream over loopback TCP, beside a plain socket copy of the same
// bytes in 64 KiB writes, in the same run. See README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "clientlib/net/nettransport.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/error.h"

namespace {

constexpr int64_t kTotal = int64_t{1} << 30;
constexpr int kValue = 64 * 1024;
constexpr int kMessages = static_cast<int>(kTotal / kValue);

void RawSocketCopy(benchmark::State& state) {
  for (auto _ : state) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(lfd, 1);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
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

}  // namespace

BENCHMARK(RawSocketCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(FramedStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_MAIN();
