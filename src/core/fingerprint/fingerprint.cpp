#include "core/fingerprint/fingerprint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/builtins/throw.h"
#include "core/utils/utils.h"

namespace fingerprint {
namespace {

using builtins::Error;
using builtins::Throw;
using builtins::ThrowErr;
using builtins::Throwf;

using Digest = utils::Sha256::Digest;

// Blocks at least this long ask the kernel for a larger read-ahead window.
constexpr int64_t sequentialHintMinimum = int64_t(1) << 20;

// One block of one file. Its position in the task list of a call is its
// taskIndex, which is also the index of its digest slot.
struct HashBlockTask {
  const AbsPath* AbsStageFilePath = nullptr;
  int64_t fileSize = 0;
  blockInfo block;
  size_t fileIndex = 0;
};

// The tasks of one file are consecutive: [firstTask, firstTask + blockCount).
struct fileTasks {
  const AbsPath* path = nullptr;
  size_t firstTask = 0;
  size_t blockCount = 0;
};

struct hashPlan {
  std::vector<HashBlockTask> tasks;
  std::vector<fileTasks> files;
};

// Blocks of a file of `size` >= 0 bytes; an empty file has one empty block.
int64_t blockCount(int64_t size) { return size == 0 ? 1 : size / maxBlocksize + (size % maxBlocksize != 0); }

// Block digests indexed by taskIndex; a worker writes only the slots of the
// tasks it took, so they need no lock.
using HashTaskResults = std::vector<Digest>;

template <class Files>
Result<hashPlan> createHashTasks(const Files& files) {
  size_t taskCount = 0;
  for (const auto& [path, size] : files) {
    if (size < 0) return Throwf("cannot hash {}: invalid size {}", path.String(), size);
    taskCount += size_t(blockCount(size));
  }
  hashPlan plan;
  plan.tasks.reserve(taskCount);
  plan.files.reserve(files.size());
  for (const auto& [path, size] : files) {
    fileTasks file{&path, plan.tasks.size(), 0};
    for (const blockInfo& block : getBlocksFromFile(size)) {
      plan.tasks.push_back(HashBlockTask{&path, size, block, plan.files.size()});
    }
    file.blockCount = plan.tasks.size() - file.firstTask;
    plan.files.push_back(file);
  }
  return plan;
}

// A block is read and fed to the digest in pieces of this size: a piece still
// sits in the core's cache when the digest reads it, where a whole 8 MiB block
// would be written out to memory and read back (measured about 8% faster).
constexpr int64_t readPiece = int64_t(512) << 10;

// What one worker owns for its whole life. The buffer is allocated on first
// use and grows (in powers of two) to the largest piece the worker has read,
// so a call over many small files stays small.
class hashWorker {
 public:
  Error hashBlock(const HashBlockTask& task, Digest& out) {
    const std::string& path = task.AbsStageFilePath->String();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ThrowErr(Error::FromErrno(errno, "open", path));
    Error err = hashOpenBlock(fd, task, out);
    ::close(fd);
    return err;
  }

  // The file hash: SHA-256 over the hex texts of its block digests in block order.
  Hash mergeHashResults(const fileTasks& file, const HashTaskResults& slots) {
    for (size_t i = file.firstTask; i < file.firstTask + file.blockCount; ++i) {
      std::string blockHex = utils::HexEncode(slots[i].data(), slots[i].size());
      state_.Update(blockHex.data(), blockHex.size());
    }
    Digest fileDigest = state_.Final();
    return utils::HexEncode(fileDigest.data(), fileDigest.size());
  }

 private:
  Error hashOpenBlock(int fd, const HashBlockTask& task, Digest& out) {
    int64_t length = task.block.end - task.block.start;
    if (length >= sequentialHintMinimum) {
      (void)::posix_fadvise(fd, task.block.start, length, POSIX_FADV_SEQUENTIAL);
    }
    unsigned char* buffer = length > 0 ? reserve(size_t(std::min(length, readPiece))) : nullptr;
    for (int64_t offset = task.block.start; offset < task.block.end;) {
      size_t pieceLength = size_t(std::min(task.block.end - offset, readPiece));
      if (Error err = readFull(fd, buffer, pieceLength, offset, task); err) return err;
      state_.Update(buffer, pieceLength);
      offset += int64_t(pieceLength);
    }
    out = state_.Final();
    return {};
  }

  // Reads `length` bytes at `offset`; a file that ends before them is a failure.
  static Error readFull(int fd, unsigned char* buffer, size_t length, int64_t offset, const HashBlockTask& task) {
    for (size_t got = 0; got < length;) {
      ssize_t n = ::pread(fd, buffer + got, length - got, offset + int64_t(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ThrowErr(Error::FromErrno(errno, "read", task.AbsStageFilePath->String()));
      }
      if (n == 0) {
        return Throwf("read {}: file is shorter than its listed size of {} bytes (no data at offset {})",
                      task.AbsStageFilePath->String(), task.fileSize, offset + int64_t(got));
      }
      got += size_t(n);
    }
    return {};
  }

  unsigned char* reserve(size_t length) {
    if (length > capacity_) {
      size_t grown = std::min(std::bit_ceil(length), size_t(readPiece));
      buffer_ = std::make_unique_for_overwrite<unsigned char[]>(grown);
      capacity_ = grown;
    }
    return buffer_.get();
  }

  utils::Sha256 state_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t capacity_ = 0;
};

// The state the workers of one call share: the next task to take, the blocks
// each file still waits for, and the first error met. The worker that hashes
// the last outstanding block of a file also makes the file hash, so merging
// runs in parallel too. After a failure the workers end before their next task.
class hashRun {
 public:
  explicit hashRun(const hashPlan& plan)
      : plan_(plan),
        slots_(plan.tasks.size()),
        outstandingBlocks_(plan.files.size()),
        fileHashes_(plan.files.size()) {
    for (size_t i = 0; i < plan.files.size(); ++i) {
      outstandingBlocks_[i].store(plan.files[i].blockCount, std::memory_order_relaxed);
    }
  }

  void processHashTasks() {
    hashWorker worker;
    while (!failed_.load(std::memory_order_relaxed)) {
      size_t taskIndex = next_.fetch_add(1, std::memory_order_relaxed);
      if (taskIndex >= plan_.tasks.size()) return;
      const HashBlockTask& task = plan_.tasks[taskIndex];
      if (Error err = worker.hashBlock(task, slots_[taskIndex]); err) return fail(std::move(err));
      // acq_rel: the last worker of a file sees the digests the others stored.
      if (outstandingBlocks_[task.fileIndex].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      fileHashes_[task.fileIndex] = worker.mergeHashResults(plan_.files[task.fileIndex], slots_);
    }
  }

  void fail(Error err) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
    failed_.store(true, std::memory_order_relaxed);
  }

  // Both read after every worker has been joined.
  const Error& error() const { return err_; }
  std::vector<Hash>& fileHashes() { return fileHashes_; }

 private:
  const hashPlan& plan_;
  HashTaskResults slots_;
  std::vector<std::atomic<size_t>> outstandingBlocks_;
  std::vector<Hash> fileHashes_;  // by file index
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  Error err_;
};

Error runWorkers(hashRun& run, size_t taskCount) {
  size_t count = std::min(size_t(workerCount), taskCount);
  std::vector<std::thread> workers;
  workers.reserve(count);
  try {
    for (size_t i = 0; i < count; ++i) workers.emplace_back([&run] { run.processHashTasks(); });
  } catch (const std::system_error& e) {
    run.fail(Throwf("cannot start a hashing worker: {}", e.what()));
  }
  for (std::thread& worker : workers) worker.join();
  return run.error();
}

template <class Files>
Result<FileHashes> hashRegularFiles(const Files& files) {
  if (files.empty()) return FileHashes{};
  Result<hashPlan> plan = createHashTasks(files);
  if (!plan.ok()) return ThrowErr(plan);
  hashRun run(*plan);
  if (Error err = runWorkers(run, plan->tasks.size()); err) return ThrowErr(err);
  FileHashes hashes;
  hashes.reserve(plan->files.size());
  for (size_t i = 0; i < plan->files.size(); ++i) hashes.emplace(*plan->files[i].path, std::move(run.fileHashes()[i]));
  return hashes;
}

}  // namespace

std::vector<blockInfo> getBlocksFromFile(int64_t size) {
  if (size < 0) return {};
  if (size == 0) return {blockInfo{0, 0}};
  int64_t count = blockCount(size);
  std::vector<blockInfo> blocks;
  blocks.reserve(size_t(count));
  for (int64_t i = 0; i < count; ++i) {
    int64_t start = i * maxBlocksize;
    blocks.push_back(blockInfo{start, size - start > maxBlocksize ? start + maxBlocksize : size});
  }
  return blocks;
}

void FileHasher::Update(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    size_t piece = size_t(std::min(int64_t(size), maxBlocksize - inBlock_));
    block_.Update(bytes, piece);
    inBlock_ += int64_t(piece);
    bytes += piece;
    size -= piece;
    if (inBlock_ == maxBlocksize) endBlock();
  }
}

void FileHasher::endBlock() {
  utils::Sha256::Digest digest = block_.Final();
  std::string blockHex = utils::HexEncode(digest.data(), digest.size());
  file_.Update(blockHex.data(), blockHex.size());
  inBlock_ = 0;
  anyBlock_ = true;
}

Hash FileHasher::Final() {
  // A file that ends on a block boundary has no empty last block; an empty
  // file has one.
  if (inBlock_ > 0 || !anyBlock_) endBlock();
  utils::Sha256::Digest digest = file_.Final();
  anyBlock_ = false;
  return utils::HexEncode(digest.data(), digest.size());
}

Result<FileHashes> HashRegularFiles(const std::map<AbsPath, int64_t>& files) { return hashRegularFiles(files); }

Result<FileHashes> HashRegularFiles(const std::unordered_map<AbsPath, int64_t>& files) {
  return hashRegularFiles(files);
}

}  // namespace fingerprint
