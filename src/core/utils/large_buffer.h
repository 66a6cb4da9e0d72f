// A byte buffer for texts of megabytes, made by appending.
#pragma once

#include <cstddef>
#include <string_view>

namespace utils {

// The buffer lies in a mapping of its own, aligned to 2 MiB, which the system
// is asked to back with huge pages: writing it then takes a page fault for
// every 2 MiB instead of every 4 KiB, and on a virtual machine each fault is
// dear. It grows by moving its pages to a larger mapping, never by copying
// them. Where the system keeps huge pages off it is an ordinary buffer. A
// mapping that cannot be made throws std::bad_alloc, as a string's growth
// does.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer();

  void Append(std::string_view bytes);
  std::string_view View() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void grow(size_t atLeast);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace utils
