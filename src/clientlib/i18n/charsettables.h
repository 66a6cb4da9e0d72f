// The mapping tables of the character converters, expanded from the compact
// generated form (scripts/gen-charset-tables) on first use. Every table is
// sorted by its key and lives until the process ends; expansion is
// thread-safe.
#pragma once

#include <cstdint>

#include "clientlib/i18n/charset.h"

// One single-byte set: Unicode to byte for the defined characters (sorted
// by Unicode), and byte to Unicode from `fromOffset` up (U+FFFD where the
// set leaves a byte undefined).
struct SimpleCharSet {
  const CharSetCvt::MapEnt* toMap;
  int toMapSize;
  const uint16_t* fromMap;
  int fromOffset;
};

namespace i18n {

constexpr int SimpleSetCount = 15;
// Set n in the order the converter factory numbers them.
const SimpleCharSet& SimpleSet(int n);

enum MultiByteKind { MB_CP949, MB_CP936, MB_CP950, MB_SHIFTJIS, MB_EUCJP };

// A multibyte set: code to Unicode and Unicode to code, as sorted tables
// and as direct indexes of 65536 entries each (no character: 0xFFFF; no
// code: 0), which the converters use.
struct MultiByteTable {
  const CharSetCvt::MapEnt* toUcs;
  int toUcsSize;
  const CharSetCvt::MapEnt* fromUcs;
  int fromUcsSize;
  const uint16_t* toUcsIndex;
  const uint16_t* fromUcsIndex;
};
const MultiByteTable& MultiByte(MultiByteKind kind);

// Simple case folding: the Basic Multilingual Plane, and the low 16 bits of
// the characters U+10000 to U+1FFFF.
const CharSetCvt::MapEnt* CaseFold(int* count);
const CharSetCvt::MapEnt* ExtendedCaseFold(int* count);

}  // namespace i18n
