// File descriptors: one owner that closes them, and one routine that writes a
// whole buffer however the system splits or interrupts the writes.
#pragma once

#include <string_view>

#include "core/builtins/error.h"

namespace builtins {

// A file descriptor closed when it goes out of scope; -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the descriptor stays open and is the caller's.
  int release();
  // Closes what is held (if anything) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of data to fd: a write cut short or interrupted by a signal
// continues where it stopped. A failure is "write <name>: <reason>", its errno
// kept.
Error WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace builtins
