// Throughput of the block fingerprint on one large cached file and on many
// small files, beside sha256sum over the same data and OpenSSL's single-core
// SHA-256 rate. The data is written to a fresh folder under $TMPDIR (default
// /tmp) before the runs and removed after them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fingerprint/fingerprint.h"

extern char** environ;

namespace {

using builtins::AbsPath;
using builtins::NewAbsPath;

constexpr int64_t largeFileSize = int64_t(2) << 30;
constexpr int smallFileCount = 20000;
constexpr int64_t smallFileMaxSize = 16 << 10;

struct benchData {
  std::string dir;
  std::map<AbsPath, int64_t> largeFile;
  std::map<AbsPath, int64_t> smallFiles;
  int64_t smallBytes = 0;
  double singleCoreSha256 = 0;  // bytes per second
};
benchData data;

// Cheap incompressible bytes (xorshift64).
uint64_t nextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

void fillRandom(std::vector<unsigned char>& buffer, uint64_t& state) {
  for (size_t i = 0; i < buffer.size(); i += 8) {
    uint64_t word = nextRandom(state);
    std::memcpy(&buffer[i], &word, std::min<size_t>(8, buffer.size() - i));
  }
}

bool writeFile(const std::string& path, int64_t size, uint64_t& seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<unsigned char> chunk(size_t(std::min<int64_t>(size, 64 << 20)));
  for (int64_t written = 0; written < size;) {
    fillRandom(chunk, seed);
    size_t want = size_t(std::min<int64_t>(int64_t(chunk.size()), size - written));
    ssize_t n = ::write(fd, chunk.data(), want);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    written += n;
  }
  return ::close(fd) == 0;
}

// Reads the file once so the timed runs find it in the page cache.
void warmCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buffer(8 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

// SHA-256 of an 8 MiB buffer in memory on one core, through the same EVP
// interface the workers use: the rate the workers are measured against.
class memorySha256 {
 public:
  memorySha256() : buffer_(8 << 20), ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    uint64_t seed = 7;
    fillRandom(buffer_, seed);
  }
  int64_t size() const { return int64_t(buffer_.size()); }
  void hashOnce() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx_.get(), buffer_.data(), buffer_.size());
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    benchmark::DoNotOptimize(digest);
  }

 private:
  std::vector<unsigned char> buffer_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

double measureSingleCoreSha256() {
  memorySha256 sha;
  int64_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    sha.hashOnce();
    bytes += sha.size();
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed.count() < 2.0);
  return double(bytes) / elapsed.count();
}

bool setUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fingerprint-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) return false;
  data.dir = pattern;
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  std::string large = data.dir + "/large.bin";
  if (!writeFile(large, largeFileSize, seed)) return false;
  data.largeFile.emplace(NewAbsPath(large), largeFileSize);
  std::filesystem::create_directory(data.dir + "/small");
  for (int i = 0; i < smallFileCount; ++i) {
    std::string path = data.dir + "/small/" + std::to_string(i);
    int64_t size = int64_t(nextRandom(seed) % uint64_t(smallFileMaxSize + 1));
    if (!writeFile(path, size, seed)) return false;
    data.smallFiles.emplace(NewAbsPath(path), size);
    data.smallBytes += size;
  }
  // Flush the new files now, so write-back does not compete with the timed runs.
  int dirFd = ::open(data.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::syncfs(dirFd);
    ::close(dirFd);
  }
  warmCache(large);
  data.singleCoreSha256 = measureSingleCoreSha256();
  return true;
}

void tearDown() {
  std::error_code ignored;
  if (!data.dir.empty()) std::filesystem::remove_all(data.dir, ignored);
}

// Runs sha256sum over the files with its output discarded; false when it
// cannot be started or fails.
bool runSha256sum(const std::map<AbsPath, int64_t>& files) {
  std::vector<std::string> args = {"sha256sum"};
  for (const auto& [path, size] : files) args.push_back(path.String());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// CPU seconds this process (all its threads) has used.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Sets "of_cores", the rate against every processor hashing at the
// single-core rate, and "cpu_efficiency", the bytes hashed per CPU second
// against the single-core rate: under load from other programs the first
// falls, the second shows whether the hashing itself wastes work.
void setCoreCounters(benchmark::State& state, int64_t bytes, double wallSeconds, double cpuSeconds) {
  if (wallSeconds <= 0 || cpuSeconds <= 0) return;
  double total = double(bytes) * double(state.iterations());
  state.counters["of_cores"] =
      total / wallSeconds / (double(std::thread::hardware_concurrency()) * data.singleCoreSha256);
  state.counters["cpu_efficiency"] = total / cpuSeconds / data.singleCoreSha256;
}

void hashFiles(benchmark::State& state, const std::map<AbsPath, int64_t>& files, int64_t bytes) {
  auto start = std::chrono::steady_clock::now();
  double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    auto hashes = fingerprint::HashRegularFiles(files);
    if (!hashes.ok()) {
      state.SkipWithError(hashes.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(hashes);
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  setCoreCounters(state, bytes, elapsed.count(), processCpuSeconds() - cpuStart);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * int64_t(files.size()));
}

void sha256sumFiles(benchmark::State& state, const std::map<AbsPath, int64_t>& files, int64_t bytes) {
  for (auto _ : state) {
    if (!runSha256sum(files)) {
      state.SkipWithError("sha256sum failed or is missing");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * int64_t(files.size()));
}

void BM_Sha256SingleCoreInMemory(benchmark::State& state) {
  memorySha256 sha;
  for (auto _ : state) sha.hashOnce();
  state.SetBytesProcessed(state.iterations() * sha.size());
}

void BM_HashRegularFilesLarge(benchmark::State& state) { hashFiles(state, data.largeFile, largeFileSize); }

void BM_Sha256sumLarge(benchmark::State& state) { sha256sumFiles(state, data.largeFile, largeFileSize); }
void BM_HashRegularFilesSmall(benchmark::State& state) { hashFiles(state, data.smallFiles, data.smallBytes); }
void BM_Sha256sumSmall(benchmark::State& state) { sha256sumFiles(state, data.smallFiles, data.smallBytes); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!setUp()) {
    std::perror("cannot write the benchmark files");
    tearDown();
    return 1;
  }
  std::printf("single-core SHA-256 (EVP, 8 MiB buffer): %.0f MB/s x %u processors\n", data.singleCoreSha256 / 1e6,
              std::thread::hardware_concurrency());
  std::printf("small files: %d files, %.1f MB in all\n", smallFileCount, double(data.smallBytes) / 1e6);
  benchmark::RegisterBenchmark("Sha256SingleCoreInMemory", BM_Sha256SingleCoreInMemory)->MinTime(1.0);
  benchmark::RegisterBenchmark("HashRegularFiles/large_2GiB", BM_HashRegularFilesLarge)
      ->UseRealTime()
      ->MinTime(3.0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sha256sum/large_2GiB", BM_Sha256sumLarge)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("HashRegularFiles/small_20000", BM_HashRegularFilesSmall)
      ->UseRealTime()
      ->MinTime(2.0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sha256sum/small_20000", BM_Sha256sumSmall)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tearDown();
  return 0;
}
