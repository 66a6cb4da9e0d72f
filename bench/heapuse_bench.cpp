// What measuring a command's memory costs a flood of small messages: one
// read of the allocator's count (heapuse::InUse) with a heap left holding
// many free blocks, and the same flood of framed records received, parsed
// and kept, with and without the command budget's paced reads. See
// README.md ("Measuring a command's memory").
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/net/testtransport.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/error.h"
#include "clientlib/support/heapuse.h"

namespace {

// Leaves `count` free blocks of mixed small sizes that cannot merge: every
// other block of a run is freed, the rest kept until the returned holder
// goes.
std::vector<std::unique_ptr<char[]>> Fragment(int count) {
  std::vector<std::unique_ptr<char[]>> kept;
  std::vector<std::unique_ptr<char[]>> freed;
  kept.reserve(count);
  freed.reserve(count);
  for (int i = 0; i < count; ++i) {
    size_t size = 200 + (i % 13) * 48;
    freed.emplace_back(new char[size]);
    kept.emplace_back(new char[size]);
    memset(kept.back().get(), 1, size);
  }
  return kept;
}

std::string Var(const std::string& name, const std::string& value) {
  std::string v = name + std::string(1, '\0');
  uint32_t n = static_cast<uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) v += static_cast<char>((n >> (8 * i)) & 0xFF);
  return v + value + std::string(1, '\0');
}

std::string Frame(const std::string& payload) {
  std::string h;
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) h += static_cast<char>((n >> (8 * i)) & 0xFF);
  return std::string(1, static_cast<char>(h[0] ^ h[1] ^ h[2] ^ h[3])) + h + payload;
}

void HeapInUse(benchmark::State& state) {
  auto kept = Fragment(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(heapuse::InUse());
}

// 400,000 records of three short fields (about 60 bytes each) received
// from memory, parsed and kept, as a record never finished keeps them;
// range(1) = 1 with the budget's reads as a command makes them.
void FloodOfRecords(benchmark::State& state) {
  auto kept = Fragment(static_cast<int>(state.range(0)));
  bool measured = state.range(1) != 0;
  constexpr int kRecords = 400000;
  std::string one = Frame(Var("depotFile", "//depot/a/file") + Var("headRev", "1") + Var("func", "client-FstatPartial"));
  std::string stream;
  stream.reserve(one.size() * kRecords);
  for (int i = 0; i < kRecords; ++i) stream += one;
  int64_t over = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RpcTransport transport(new TestBytesTransport(stream));
    auto budget = measured ? heapuse::CommandBudget::Join() : nullptr;
    auto held = std::make_unique<std::vector<std::string>>();
    RpcRecvBuffer message;
    state.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      Error re, se;
      transport.Receive(message.GetBuffer(), &re, &se);
      message.Parse(&re);
      StrRef var, val;
      for (int v = 0; message.GetVar(v, var, val); ++v) {
        held->emplace_back(var.Text(), var.Length());
        held->emplace_back(val.Text(), val.Length());
      }
      if (budget && budget->Count(1, message.GetBuffer()->Length()) && budget->Over(int64_t{1} << 40)) ++over;
    }
    state.PauseTiming();
    held.reset();
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(over);
  state.counters["ns/record"] =
      benchmark::Counter(static_cast<double>(kRecords) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(HeapInUse)->Arg(0)->Arg(20000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(FloodOfRecords)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({200000, 0})
    ->Args({200000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
