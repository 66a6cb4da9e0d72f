// Pieces shared by the program's binary cache files (version indexes, the
// status cache): mapping a file read-only, a checksum of its bytes, and the
// text area that records point into by offset and length.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/builtins/paths.h"

namespace repo {

// A whole file mapped read-only. Cache files are replaced by rename, never
// changed in place, so a mapping keeps the content it was checked with.
struct MappedFile {
  std::string_view bytes;
  int64_t mtimeMs = 0;  // the file's modification time
  std::shared_ptr<const void> keep;  // unmaps when the last holder lets go
};

// The file mapped, or nothing when it is missing, unreadable, empty or not a
// regular file.
std::optional<MappedFile> MapReadOnly(const builtins::AbsPath& path);

// Lets the pages wholly inside [begin, end) of a MapReadOnly mapping leave
// the process's memory; a later read brings them back from the file (clean
// pages of a file that is never changed in place, so what is read again is
// what was checked). For memory that is read once in order: a large cache
// file then never counts whole in the process's memory. Never for memory
// that is not such a mapping.
void ReleaseMappedPages(const char* begin, const char* end);

// A 64-bit checksum of bytes, several words at a time.
uint64_t Checksum64(std::string_view bytes);

// The checksum of a file whose own checksum is stored in it at `at` (8
// bytes, inside the first `head` bytes): those 8 bytes count as zero.
uint64_t ChecksumWithHole(std::string_view bytes, size_t head, size_t at);

// The bytes of a cache file: header, records, text, with the checksum of the
// whole (ChecksumWithHole) written into the header at checksumAt.
template <class Header, class Record>
std::string AssembleCacheFile(const Header& header, const std::vector<Record>& records, const std::string& text,
                              size_t checksumAt) {
  std::string bytes;
  bytes.reserve(sizeof header + records.size() * sizeof(Record) + text.size());
  bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Record));
  bytes.append(text);
  uint64_t checksum = ChecksumWithHole(bytes, sizeof header, checksumAt);
  std::memcpy(bytes.data() + checksumAt, &checksum, sizeof checksum);
  return bytes;
}

// Texts back to back; each added text is named by its offset and length.
class TextArea {
 public:
  // The same short text (an item type, say) is stored once.
  std::pair<uint32_t, uint32_t> Add(std::string_view text);
  const std::string& Bytes() const { return bytes_; }
  // True once the texts passed what 32-bit offsets reach.
  bool TooLarge() const { return tooLarge_; }

 private:
  std::string bytes_;
  std::vector<std::pair<std::string, uint32_t>> shortTexts_;
  bool tooLarge_ = false;
};

}  // namespace repo
