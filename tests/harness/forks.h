// Streams of the two-fork file format for tests: the magic, the version,
// 16 filler bytes, the entry count, then per entry its id, offset and
// length (all big-endian), then the entries' data right after the index,
// in index order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace harness {

constexpr uint32_t kAppleSingle = 0x00051600;
constexpr uint32_t kAppleDouble = 0x00051607;

inline std::string ForkStream(uint32_t magic, const std::vector<std::pair<uint32_t, std::string>>& entries) {
  auto be32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  std::string out;
  be32(out, magic);
  be32(out, 0x00020000);
  out.append(16, '\0');
  out += static_cast<char>(entries.size() >> 8);
  out += static_cast<char>(entries.size() & 0xff);
  uint32_t at = static_cast<uint32_t>(26 + 12 * entries.size());
  for (const auto& [id, bytes] : entries) {
    be32(out, id);
    be32(out, at);
    be32(out, static_cast<uint32_t>(bytes.size()));
    at += static_cast<uint32_t>(bytes.size());
  }
  for (const auto& entry : entries) out += entry.second;
  return out;
}

}  // namespace harness
