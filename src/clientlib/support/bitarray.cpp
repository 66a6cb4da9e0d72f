/*
 * Bit p lives in word p / 64 at position p % 64; changing a bit reports its old value.
 */
#include "clientlib/support/bitarray.h"

#include <cstddef>

BitArray::BitArray(int n) : w(new uint64_t[static_cast<size_t>(n / 64 + 1)]()) {}

int BitArray::tas(int p) {
  uint64_t mask = uint64_t{1} << (p % 64);
  int was = (w[p / 64] & mask) != 0;
  w[p / 64] |= mask;
  return was;
}

int BitArray::clear(int p) {
  uint64_t mask = uint64_t{1} << (p % 64);
  int was = (w[p / 64] & mask) != 0;
  w[p / 64] &= ~mask;
  return was;
}
