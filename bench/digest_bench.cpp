// The client library's digesters on an in-memory buffer: MD5, SHA-1 and
// SHA-256 through OpenSSL's digest interface, BLAKE3 from its C sources.
// Compare with `openssl speed -evp <name> -bytes 16384` and with
// `b3sum --num-threads 1` on a file in the page cache (see README.md).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "clientlib/support/digest.h"

namespace {

const std::vector<char>& Buffer(size_t size) {
  static std::vector<char> buffer;
  if (buffer.size() != size) {
    buffer.resize(size);
    std::mt19937 rng(3);
    for (char& c : buffer) c = static_cast<char>(rng());
  }
  return buffer;
}

// Feeds the buffer in pieces of the given size, as a file is read.
template <typename Digester>
void Feed(benchmark::State& state) {
  const auto& buffer = Buffer(64 << 20);
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Digester d;
    for (size_t at = 0; at < buffer.size(); at += piece) d.Update(StrRef(buffer.data() + at, static_cast<int>(piece)));
    unsigned char out[64];
    d.Final(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}

// The same 16 KiB piece again and again: in cache, as openssl speed measures.
template <typename Digester>
void FeedHot(benchmark::State& state) {
  const auto& buffer = Buffer(64 << 20);
  constexpr int kPiece = 16384;
  constexpr int kPieces = 4096;
  for (auto _ : state) {
    Digester d;
    for (int i = 0; i < kPieces; ++i) d.Update(StrRef(buffer.data(), kPiece));
    unsigned char out[64];
    d.Final(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kPiece} * kPieces);
}

void BM_MD5Hot(benchmark::State& state) { FeedHot<MD5>(state); }
void BM_Sha1Hot(benchmark::State& state) { FeedHot<Sha1Digester>(state); }
void BM_Sha256Hot(benchmark::State& state) { FeedHot<Sha256Digester>(state); }
void BM_BLAKE3Hot(benchmark::State& state) { FeedHot<BLAKE3>(state); }
BENCHMARK(BM_MD5Hot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1Hot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Hot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BLAKE3Hot)->Unit(benchmark::kMillisecond);

void BM_MD5(benchmark::State& state) { Feed<MD5>(state); }
void BM_Sha1(benchmark::State& state) { Feed<Sha1Digester>(state); }
void BM_Sha256(benchmark::State& state) { Feed<Sha256Digester>(state); }
void BM_BLAKE3(benchmark::State& state) { Feed<BLAKE3>(state); }

BENCHMARK(BM_MD5)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BLAKE3)->Arg(16384)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
