#include "core/repo/writelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "core/builtins/throw.h"
#include "core/repo/createversion.h"
#include "core/repo/listfile.h"

namespace repo {

using builtins::Throwf;
using builtins::ThrowErr;

namespace {

// Between two tries of a lock that another process holds.
constexpr std::chrono::milliseconds kRetryPause{20};

struct heldLock {
  int fd = -1;
  int count = 0;
};

// The locks this process holds, by common folder. Threads of one process
// work for one command, so they share its lock.
std::mutex& heldMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, heldLock>& heldLocks() {
  static auto* locks = new std::map<std::string, heldLock>;
  return *locks;
}

// Opens the lock file (made when missing) and waits for the lock on it.
Result<int> acquire(const AbsPath& commondir, std::chrono::milliseconds wait) {
  AbsPath path = commondir.Join(std::string(kWriterLockFile));
  Result<int> opened = openRegularFile(path, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (!opened.ok()) return Throwf("cannot lock the repository {} for writing: {}", commondir.String(), opened.error());
  int fd = *opened;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int lockErrno = errno;
    if (lockErrno == EINTR) continue;
    if (lockErrno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      if (lockErrno != EWOULDBLOCK) {
        Error cause = Error::FromErrno(lockErrno, "lock", path.String());
        return Throwf("cannot lock the repository {} for writing: {}", commondir.String(), cause);
      }
      return Throwf("the repository {} is busy: another tavix command is changing it; try again when it has finished",
                    commondir.String());
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    Release();
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

void WriterLock::Release() {
  if (key_.empty()) return;
  std::lock_guard guard(heldMutex());
  auto held = heldLocks().find(key_);
  key_.clear();
  if (held == heldLocks().end() || --held->second.count > 0) return;
  // Closing the only descriptor of the lock file releases the lock.
  close(held->second.fd);
  heldLocks().erase(held);
}

Result<WriterLock> LockForWriting(const Repository& repo, std::chrono::milliseconds wait) {
  const std::string& key = repo.Commondir.String();
  {
    // Held while waiting, so two threads of this process never both open the
    // lock file (the second would wait for the first's lock in vain).
    std::lock_guard guard(heldMutex());
    auto held = heldLocks().find(key);
    if (held != heldLocks().end()) {
      ++held->second.count;
      return WriterLock(key);
    }
    Result<int> fd = acquire(repo.Commondir, wait);
    if (!fd.ok()) return ThrowErr(fd.error());
    heldLocks()[key] = heldLock{*fd, 1};
  }
  // The first holder after a stopped writer finishes what it left, before
  // anything reads the repository to change it.
  WriterLock lock(key);
  if (Error err = FinishStoppedWrites(repo)) return ThrowErr(err);
  return lock;
}

bool HoldsWriterLock(const Repository& repo) {
  std::lock_guard guard(heldMutex());
  return heldLocks().count(repo.Commondir.String()) != 0;
}

}  // namespace repo
