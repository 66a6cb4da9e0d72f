// Chunk cutting and chunk maps, and the gzip layer beside the gzip tool.
//
//   BM_Cut            the gear-hash cutter alone over 256 MiB in memory
//   BM_ChunkMapCreate a chunk map of a 256 MiB file in the page cache (cuts
//                     and BLAKE3 of every chunk; no MD5)
//   BM_GzipWrite      256 MiB (half text, half random) written through an
//                     FST_GZIP file at the default level; compare with
//                     `gzip -c` and `pigz -p1 -c` of the same file (README.md)
//   BM_GzipRead       the same file read back through FST_GZIP; compare
//                     with `gzip -dc`

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clientlib/sys/chunkmap.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/filesys.h"

namespace {

constexpr size_t kSize = 256u << 20;

const std::vector<char>& Data() {
  static std::vector<char> data;
  if (data.empty()) {
    data.resize(kSize);
    std::mt19937 rng(5);
    for (size_t i = 0; i < kSize; ++i) {
      unsigned r = rng();
      data[i] = (i >> 12) & 1 ? static_cast<char>(r) : static_cast<char>('a' + (r % 26));
    }
  }
  return data;
}

std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

const std::string& PlainFile() {
  static std::string path;
  if (path.empty()) {
    path = TempPath("chunkmap-bench");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(Data().data(), 1, kSize, f);
    std::fclose(f);
  }
  return path;
}

class Counter : public fastcdc::Chunker {
 public:
  Counter() : fastcdc::Chunker({ChunkMap::cdc_min_size, ChunkMap::cdc_avg_size, ChunkMap::cdc_max_size}) {}
  size_t chunks = 0;

 protected:
  void HandleOneChunk(const uint8_t*, size_t) override { ++chunks; }
};

void BM_Cut(benchmark::State& state) {
  const auto& data = Data();
  for (auto _ : state) {
    Counter c;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t at = 0; at < data.size(); at += 65536) c.Process(p + at, 65536);
    c.Finish();
    benchmark::DoNotOptimize(c.chunks);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_Cut)->Unit(benchmark::kMillisecond);

void BM_ChunkMapCreate(benchmark::State& state) {
  StrRef name(PlainFile().c_str());
  for (auto _ : state) {
    ChunkMap map;
    Error e;
    map.Create(&name, &e);
    if (e.Test()) state.SkipWithError("create failed");
    benchmark::DoNotOptimize(map.ChunkCount());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_ChunkMapCreate)->Unit(benchmark::kMillisecond);

void BM_GzipWrite(benchmark::State& state) {
  const auto& data = Data();
  std::string path = TempPath("gzip-bench.gz");
  for (auto _ : state) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_GZIP));
    f->Set(StrRef(path.c_str()));
    f->Perms(FPM_RW);
    Error e;
    f->Open(FOM_WRITE, &e);
    for (size_t at = 0; at < data.size() && !e.Test(); at += 65536) f->Write(data.data() + at, 65536, &e);
    f->Close(&e);
    if (e.Test()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_GzipWrite)->Unit(benchmark::kMillisecond);

void BM_GzipRead(benchmark::State& state) {
  std::string path = TempPath("gzip-bench.gz");
  std::vector<char> buf(65536);
  for (auto _ : state) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_GZIP));
    f->Set(StrRef(path.c_str()));
    Error e;
    f->Open(FOM_READ, &e);
    while (!e.Test() && f->Read(buf.data(), static_cast<int>(buf.size()), &e) > 0) {
    }
    f->Close(&e);
    if (e.Test()) state.SkipWithError("read failed (run BM_GzipWrite first)");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_GzipRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(PlainFile().c_str());
  std::remove(TempPath("gzip-bench.gz").c_str());
  return 0;
}
