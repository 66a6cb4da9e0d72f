// Copy and digest of a 1 GiB file through FileSys beside cp and sha256sum.
//
// Writes a file of random bytes under $TMPDIR (default /tmp), reads it once
// so every case runs on a warm page cache, and removes it at the end. The
// copies go to the same file system; each copy's target is removed before
// the next.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clientlib/support/error.h"
#include "clientlib/sys/filesys.h"

namespace {

// 64-bit on purpose: the cases multiply it by the iteration count, and two iterations already make
// 2^31, one past the largest 32-bit int.
constexpr int64_t kSize = int64_t{1} << 30;

// Both paths are empty until MakeSource fills them, so it has to run before any case does.
std::string root;
std::string source;

void MakeSource() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/filesys-bench.XXXXXX";
  // mkdtemp overwrites the X's in place, so it gets a writable copy ending in a null byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) std::abort();
  root = buf.data();
  source = root + "/source.bin";
  // The fixed seed gives the same bytes on every run.
  std::mt19937_64 gen(42);
  // 2^17 words of 8 bytes make 2^20 bytes, the step of the loop below, so the file takes 1,024
  // writes.
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (int64_t done = 0; done < kSize; done += 1 << 20) {
    for (auto& w : block) w = gen();
    if (write(fd, block.data(), 1 << 20) != 1 << 20) std::abort();
  }
  close(fd);
  // Warm the page cache.
  std::string warm = "cat '" + source + "' > /dev/null";
  if (std::system(warm.c_str()) != 0) std::abort();
}

// Each iteration starts a shell through std::system, so the measured time includes starting the
// processes as well as their work.
void Run(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_FileSysCopy(benchmark::State& state) {
  std::string target = root + "/copy.bin";
  for (auto _ : state) {
    // Removed inside the timed loop, just as BM_Cp's command runs rm, so both cases pay for it.
    unlink(target.c_str());
    std::unique_ptr<FileSys> from(FileSys::Create(FST_BINARY));
    std::unique_ptr<FileSys> to(FileSys::Create(FST_BINARY));
    from->Set(StrRef(source.c_str()));
    to->Set(StrRef(target.c_str()));
    Error e;
    from->Copy(to.get(), FPM_RW, &e);
    if (e.Test()) state.SkipWithError("copy failed");
  }
  // The last iteration leaves its copy behind; removing it gives back 1 GiB before the next case.
  unlink(target.c_str());
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Cp(benchmark::State& state) {
  std::string target = root + "/cp.bin";
  // rm -f succeeds even when the target is missing, so the first iteration still reaches cp.
  Run(state, "rm -f '" + target + "' && cp '" + source + "' '" + target + "'");
  unlink(target.c_str());
}

void Digest(benchmark::State& state, FileDigestType kind) {
  for (auto _ : state) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(StrRef(source.c_str()));
    StrBuf out;
    Error e;
    f->ComputeDigest(kind, &out, &e);
    // An empty digest counts as a failure even when no error was set.
    if (e.Test() || out.Length() == 0) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(out.Text());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_FileSysSha256(benchmark::State& state) { Digest(state, FS_DIGEST_SHA256); }
void BM_Sha256sum(benchmark::State& state) { Run(state, "sha256sum '" + source + "' > /dev/null"); }
void BM_FileSysMd5(benchmark::State& state) { Digest(state, FS_DIGEST_MD5); }
void BM_Md5sum(benchmark::State& state) { Run(state, "md5sum '" + source + "' > /dev/null"); }

// Real time is needed because the command cases work in child processes, whose CPU time is not
// counted as this process's own.
BENCHMARK(BM_FileSysCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_FileSysSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_FileSysMd5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MakeSource();
  benchmark::RunSpecifiedBenchmarks();
  std::string cleanup = "rm -rf '" + root + "'";
  int rc = std::system(cleanup.c_str());
  benchmark::Shutdown();
  return rc == 0 ? 0 : 1;
}
