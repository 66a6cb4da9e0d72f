/*
 * Moves descriptor ownership without closing twice, and repeats write(2) until the buffer is used
 * up.
 */
#include "core/builtins/fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace builtins {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or the object would keep a dead
  // number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Nothing was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", name);
    }
    // write(2) returns 0 only for an empty buffer; never spin on it.
    if (n == 0) return Error::FromErrno(EIO, "write", name);
    data.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace builtins
