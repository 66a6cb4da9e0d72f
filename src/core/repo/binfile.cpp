/*
 * Turns a file into a read-only view of bytes, sums bytes into a checksum and packs texts into one
 * buffer. A file's checksum counts its own field as zero, so writing and checking give the same
 * number. Changing a constant, a rotation or the mixing order changes that number for files
 * already written.
 */
#include "core/repo/binfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

namespace repo {

namespace {

uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;

uint64_t mixWord(uint64_t acc, uint64_t word) { return rotl(acc + word * kP2, 31) * kP1; }

// Copies with memcpy because p need not be aligned; the word, and so the checksum, follows the
// machine's byte order.
uint64_t load64(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

}  // namespace

std::optional<MappedFile> MapReadOnly(const builtins::AbsPath& path) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the open.
  int fd = open(path.String().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    close(fd);
    return std::nullopt;
  }
  size_t size = size_t(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping outlives its descriptor, so this is right whether or not mmap succeeded.
  close(fd);
  if (mapped == MAP_FAILED) return std::nullopt;
  MappedFile file;
  file.bytes = std::string_view(static_cast<const char*>(mapped), size);
  file.mtimeMs = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  file.keep = std::shared_ptr<const void>(mapped, [size](const void* p) { munmap(const_cast<void*>(p), size); });
  return file;
}

void ReleaseMappedPages(const char* begin, const char* end) {
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, begin 5000 rounds up to 8192 and end 20000 down to 16384: two pages go,
  // the partly covered ones stay.
  uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
  // A failure only leaves the pages where they are.
  if (from < to) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

uint64_t Checksum64(std::string_view bytes) {
  // Four independent lanes keep the multipliers busy; each word is mixed in
  // with its lane and position, so changed, moved or missing bytes show.
  uint64_t lanes[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 32) {
    for (int i = 0; i < 4; ++i) lanes[i] = mixWord(lanes[i], load64(p + 8 * i));
    p += 32;
    n -= 32;
  }
  uint64_t acc = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
  // 45 bytes, for example, take one round of four lanes, then one 8-byte word, then 5 single
  // bytes.
  for (; n >= 8; p += 8, n -= 8) acc = mixWord(acc, load64(p));
  for (; n > 0; ++p, --n) acc = rotl(acc ^ (uint8_t(*p) * kP1), 11) * kP2;
  acc ^= bytes.size();
  acc ^= acc >> 33;
  acc *= kP2;
  acc ^= acc >> 29;
  return acc;
}

uint64_t ChecksumWithHole(std::string_view bytes, size_t head, size_t at) {
  std::string first(bytes.substr(0, head));
  if (at + 8 <= first.size()) std::memset(first.data() + at, 0, 8);
  // The rotation keeps equal sums of the two parts from cancelling out; min keeps substr from
  // throwing when the bytes are shorter than head.
  return Checksum64(first) ^ rotl(Checksum64(bytes.substr(std::min(head, bytes.size()))), 17);
}

// Adding "M", "abc", "M" gives {0,1}, {1,3}, {0,1}: only texts of up to two bytes are looked up
// before appending. Once tooLarge_ is set, offsets may be cut to 32 bits, so the caller has to ask
// TooLarge() before relying on them.
std::pair<uint32_t, uint32_t> TextArea::Add(std::string_view text) {
  if (text.size() <= 2) {
    for (const auto& [stored, at] : shortTexts_) {
      if (stored == text) return {at, uint32_t(text.size())};
    }
  }
  uint64_t at = bytes_.size();
  if (at + text.size() > std::numeric_limits<uint32_t>::max()) tooLarge_ = true;
  bytes_.append(text);
  if (text.size() <= 2) shortTexts_.emplace_back(std::string(text), uint32_t(at));
  return {uint32_t(at), uint32_t(text.size())};
}

}  // namespace repo
