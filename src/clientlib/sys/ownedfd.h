// A file descriptor with one owner, closed when the owner goes. A negative
// value holds nothing to close: -1, or AT_FDCWD standing for the working
// directory.
#pragma once

#include <unistd.h>

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd(other.Release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int Get() const { return fd; }
  // Closes what is held and holds next instead.
  void Reset(int next = -1) {
    if (fd >= 0) close(fd);
    fd = next;
  }
  // Gives the descriptor up unclosed: it is the caller's now.
  int Release() {
    int out = fd;
    fd = -1;
    return out;
  }

 private:
  int fd;
};
