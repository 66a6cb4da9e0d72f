// One writer at a time per repository.
//
// Commands that change the repository (stage, unstage, version creation and
// combination, restores, tracks, include lists, exchange records) hold the
// writer lock of its common folder while they read what they change and write
// it back: two of them at once would otherwise lose each other's entries, or
// swap a staged copy after its hash was read. The lock is an advisory lock on
// the file "writer.lock" in the common folder; the system releases it when
// the process ends, however it ends, so a killed command never leaves the
// repository locked. Readers (status, queries, comparisons) never take it and
// never wait.
//
// The lock is taken once per process and common folder: taking it again
// while this process holds it (a writer that calls another writer) only
// counts, and the last release lets it go.
#pragma once

#include <chrono>
#include <string>

#include "core/builtins/error.h"
#include "core/repo/repository.h"

namespace repo {

// How long a second writer waits for the first before it gives up.
inline constexpr std::chrono::milliseconds kWriterLockWait{10000};

// The file in the common folder that the lock is held on.
inline constexpr std::string_view kWriterLockFile = "writer.lock";

// Holds the writer lock of one repository until destroyed or released.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(WriterLock&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() { Release(); }

  void Release();

 private:
  friend Result<WriterLock> LockForWriting(const Repository& repo, std::chrono::milliseconds wait);
  explicit WriterLock(std::string key) : key_(std::move(key)) {}
  std::string key_;  // the common folder; empty when nothing is held
};

// Takes the writer lock of the repository, waiting up to `wait` while another
// process holds it; then fails with "the repository <commondir> is busy:
// another tavix command is changing it; try again when it has finished".
Result<WriterLock> LockForWriting(const Repository& repo, std::chrono::milliseconds wait = kWriterLockWait);

// Whether this process holds the writer lock of the repository.
bool HoldsWriterLock(const Repository& repo);

}  // namespace repo
