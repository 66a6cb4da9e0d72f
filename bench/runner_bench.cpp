// The runner's cost per server call: every call makes a fresh connection,
// connects, runs one command with standard error silenced, classifies the
// messages and disconnects. Run against the test server by bench/runner-info,
// which starts it and sets Q7PORT; compare with client_bench's new-connection
// case (README.md, "client_bench").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "interop/tavix/runner.h"

namespace {

void RunnerInfo(benchmark::State& state) {
  tavix::GlobalFlags flags;
  for (auto _ : state) {
    auto results = tavix::RunQ7Command({"info"}, {}, flags);
    if (!results.ok()) {
      state.SkipWithError(results.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(results->size());
  }
}
// The test server serves at most 1024 connections in one run: the two cases
// together stay below that.
BENCHMARK(RunnerInfo)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(600);

// A connect and close of a plain socket to the same server: the floor under
// any new connection.
void RawConnect(benchmark::State& state) {
  std::string port = std::getenv("Q7PORT") ? std::getenv("Q7PORT") : "";
  size_t colon = port.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str() + colon + 1)));
  inet_pton(AF_INET, port.substr(0, colon).c_str(), &addr.sin_addr);
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      state.SkipWithError("connect failed");
      return;
    }
    close(fd);
  }
}
BENCHMARK(RawConnect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
