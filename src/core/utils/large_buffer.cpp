#include "core/utils/large_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "core/utils/utils.h"

namespace utils {
namespace {

constexpr size_t kSpan = size_t(2) << 20;

// A fresh mapping of `size` bytes (a whole number of spans) that starts on
// a span boundary, offered huge pages.
char* mapSpans(size_t size) {
  void* raw = mmap(nullptr, size + kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto begin = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (begin + kSpan - 1) & ~uintptr_t(kSpan - 1);
  if (aligned > begin) munmap(raw, aligned - begin);
  size_t tail = (begin + size + kSpan) - (aligned + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  AdviseHugePages(reinterpret_cast<void*>(aligned), size);
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

LargeBuffer::~LargeBuffer() {
  if (data_) munmap(data_, capacity_);
}

void LargeBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) grow(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void LargeBuffer::grow(size_t atLeast) {
  if (atLeast > SIZE_MAX / 2 - kSpan) throw std::bad_alloc();
  size_t capacity = std::max(capacity_ * 2, (atLeast + kSpan - 1) & ~(kSpan - 1));
  char* data = mapSpans(capacity);
  if (data_) {
    // The pages written so far move to the start of the new mapping, span
    // boundary to span boundary, so huge pages stay whole.
    void* moved = mremap(data_, capacity_, capacity_, MREMAP_MAYMOVE | MREMAP_FIXED, data);
    if (moved == MAP_FAILED) {
      std::memcpy(data, data_, size_);
      munmap(data_, capacity_);
    }
  }
  data_ = data;
  capacity_ = capacity;
}

}  // namespace utils
