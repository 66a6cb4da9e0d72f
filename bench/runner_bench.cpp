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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "interop/tavix/runner.h"

namespace {

// The spread of single calls beside the mean: one call that waits on the
// network (a dropped handshake is tried again after a second) moves the mean
// of a few hundred calls by milliseconds.
void SetSpreadCounters(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&micros](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p90_us"] = at(0.9);
  state.counters["max_us"] = micros.back();
}

void RunnerInfo(benchmark::State& state) {
  tavix::GlobalFlags flags;
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto results = tavix::RunQ7Command({"info"}, {}, flags);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!results.ok()) {
      state.SkipWithError(results.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(results->size());
  }
  SetSpreadCounters(state, micros);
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
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      state.SkipWithError("connect failed");
      return;
    }
    close(fd);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  SetSpreadCounters(state, micros);
}
BENCHMARK(RawConnect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
