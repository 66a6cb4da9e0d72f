// Damaged copies of a binary cache file, for tests that show such a file is
// made again from its sources instead of being trusted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace harness {

struct DamagedCopy {
  std::string what;
  std::string bytes;
};

// Every common way a file of `good`'s form can be unusable: empty, cut short,
// one byte missing or added, an older format number (the byte at formatAt
// lowered by one), a changed checksum (byte checksumAt), a changed last byte,
// and bytes of no such file at all.
inline std::vector<DamagedCopy> DamagedCopies(const std::string& good, size_t formatAt, size_t checksumAt) {
  auto changed = [&good](size_t at, char by) {
    std::string bytes = good;
    bytes.at(at) = char(bytes.at(at) - by);
    return bytes;
  };
  return {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"one byte missing", good.substr(0, good.size() - 1)},
      {"one byte more", good + "x"},
      {"an older format", changed(formatAt, 1)},
      {"a wrong checksum", changed(checksumAt, 1)},
      {"a changed last byte", changed(good.size() - 1, 1)},
      {"not such a file", std::string(200, 'x')},
  };
}

}  // namespace harness
