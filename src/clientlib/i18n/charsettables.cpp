/*
 * Expands the compiled-in mapping data into the sorted tables and direct indexes that the
 * converters read. Each accessor holds a function-local static, so its data is built on the first
 * call, exactly once even with several threads, and the returned references and pointers stay
 * valid afterwards. Single-byte sets are inverted from their byte-to-Unicode arrays; multibyte
 * sets are unpacked from a delta-coded string and then inverted.
 */
#include "clientlib/i18n/charsettables.h"

#include <algorithm>
#include <array>
#include <vector>

namespace i18n {
namespace {

using MapEnt = CharSetCvt::MapEnt;

struct MapPair {
  uint16_t from;
  uint16_t to;
};

// `fromMap[0]` belongs to byte `fromOffset`, so the array needs 256 - `fromOffset` entries.
struct SimpleSource {
  const uint16_t* fromMap;
  int fromOffset;
};

// A packed table: `count` (code step, zigzag character step) varints, five
// bits per character of `ALPHABET`, 32 meaning more follow. The reverse
// table is the inverse less the codes in `revSkip`, plus `revExtra`.
struct MultiByteSource {
  const char* packed;
  int count;
  const uint16_t* revSkip;
  int skipCount;
  const MapPair* revExtra;
  int extraCount;
};

#include "clientlib/i18n/charsettables.inc"

constexpr std::array<int8_t, 256> DigitValues() {
  std::array<int8_t, 256> v{};
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 256; ++i) v[i] = -1;
  for (int i = 0; alphabet[i]; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return v;
}

// Reads one number, lowest five bits first, and leaves p just after it. For example "hB" has
// digits 33 and 1: 33 gives 1 and says more follow, then 1 adds 1 << 5, making 33. Nothing marks
// the end of the string; the entry count in the source is what stops the reading.
unsigned ReadVarint(const char*& p) {
  static constexpr std::array<int8_t, 256> digits = DigitValues();
  unsigned value = 0;
  for (int shift = 0;; shift += 5) {
    int d = digits[static_cast<unsigned char>(*p++)];
    value |= static_cast<unsigned>(d & 31) << shift;
    if (!(d & 32)) return value;
  }
}

// Owns the storage that `view` points into, so the vectors must not change once the view is set.
struct Expanded {
  std::vector<MapEnt> toUcs;
  std::vector<MapEnt> fromUcs;
  std::vector<uint16_t> toUcsIndex;
  std::vector<uint16_t> fromUcsIndex;
  MultiByteTable view;
};

Expanded Expand(const MultiByteSource& src) {
  Expanded e;
  const char* p = src.packed;
  int key = 0, value = 0;
  for (int i = 0; i < src.count; ++i) {
    // Code steps are unsigned, so `toUcs` comes out in code order without a sort.
    key += static_cast<int>(ReadVarint(p));
    unsigned z = ReadVarint(p);
    // Odd values are negative steps and even ones positive: 3 gives -2 and 4 gives 2. Characters
    // need both directions because they do not rise along with the codes.
    value += (z & 1) ? -static_cast<int>((z + 1) / 2) : static_cast<int>(z / 2);
    e.toUcs.push_back({static_cast<uint16_t>(key), static_cast<uint16_t>(value)});
  }
  const uint16_t* skipEnd = src.revSkip + src.skipCount;
  // The binary search needs `revSkip` in ascending order. A skipped code still converts to
  // Unicode, but this loop gives it no way back.
  for (const MapEnt& m : e.toUcs)
    if (!std::binary_search(src.revSkip, skipEnd, m.cfrom)) e.fromUcs.push_back({m.cto, m.cfrom});
  for (int i = 0; i < src.extraCount; ++i) e.fromUcs.push_back({src.revExtra[i].from, src.revExtra[i].to});
  // Inverting leaves the entries in code order with the extras at the end, so they must be sorted
  // again by character.
  std::sort(e.fromUcs.begin(), e.fromUcs.end(), [](const MapEnt& a, const MapEnt& b) { return a.cfrom < b.cfrom; });
  // 65536 entries cover every 16-bit key, so a lookup needs no range check.
  e.toUcsIndex.assign(65536, 0xFFFF);
  for (const MapEnt& m : e.toUcs) e.toUcsIndex[m.cfrom] = m.cto;
  e.fromUcsIndex.assign(65536, 0);
  for (const MapEnt& m : e.fromUcs) e.fromUcsIndex[m.cfrom] = m.cto;
  return e;
}

struct SimpleExpanded {
  std::vector<MapEnt> toMap;
  SimpleCharSet set;
};

std::vector<MapEnt> FromPairs(const MapPair* pairs, size_t n) {
  std::vector<MapEnt> v;
  for (size_t i = 0; i < n; ++i) v.push_back({pairs[i].from, pairs[i].to});
  return v;
}

}  // namespace

// The first call builds all the sets. n must be from 0 to `SimpleSetCount` - 1; it is not checked.
const SimpleCharSet& SimpleSet(int n) {
  static const std::vector<SimpleExpanded> sets = [] {
    std::vector<SimpleExpanded> all(SimpleSetCount);
    for (int i = 0; i < SimpleSetCount; ++i) {
      const SimpleSource& src = simpleSources[i];
      SimpleExpanded& s = all[i];
      for (int b = src.fromOffset; b < 256; ++b) {
        uint16_t u = src.fromMap[b - src.fromOffset];
        // U+FFFD marks an undefined byte. Leaving it out keeps such bytes from becoming the
        // encoding of U+FFFD itself.
        if (u != 0xFFFD) s.toMap.push_back({u, static_cast<uint16_t>(b)});
      }
      std::sort(s.toMap.begin(), s.toMap.end(), [](const MapEnt& a, const MapEnt& b) { return a.cfrom < b.cfrom; });
      // Taken after the last insertion, since a growing vector would move the data this pointer
      // refers to.
      s.set = {s.toMap.data(), static_cast<int>(s.toMap.size()), src.fromMap, src.fromOffset};
    }
    return all;
  }();
  return sets[n].set;
}

const MultiByteTable& MultiByte(MultiByteKind kind) {
  static const std::vector<Expanded> tables = [] {
    std::vector<Expanded> all;
    // This order must match `MultiByteKind`, whose values index the result.
    for (const MultiByteSource* src : {&cp949, &cp936, &cp950, &shiftjis, &eucjp}) all.push_back(Expand(*src));
    // The views are set only after the last `push_back`, when the elements have reached their
    // final place.
    for (Expanded& e : all)
      e.view = {e.toUcs.data(),  static_cast<int>(e.toUcs.size()), e.fromUcs.data(),
                static_cast<int>(e.fromUcs.size()), e.toUcsIndex.data(), e.fromUcsIndex.data()};
    return all;
  }();
  return tables[kind].view;
}

const CharSetCvt::MapEnt* CaseFold(int* count) {
  // The pairs are copied in their given order, so the generated data must already be sorted.
  static const std::vector<MapEnt> table = FromPairs(caseFoldPairs, std::size(caseFoldPairs));
  *count = static_cast<int>(table.size());
  return table.data();
}

const CharSetCvt::MapEnt* ExtendedCaseFold(int* count) {
  static const std::vector<MapEnt> table = FromPairs(extendedCaseFoldPairs, std::size(extendedCaseFoldPairs));
  *count = static_cast<int>(table.size());
  return table.data();
}

}  // namespace i18n
