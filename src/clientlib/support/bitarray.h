#pragma once

#include <cstdint>

// A fixed set of bits with test-and-set. The table of 64-bit words doubles
// as a descriptor set for waiting on sockets (same bit order).
class BitArray {
 public:
  explicit BitArray(int n);
  BitArray(const BitArray&) = delete;
  BitArray& operator=(const BitArray&) = delete;
  ~BitArray() { delete[] w; }

  int operator[](int p) const { return static_cast<int>((w[p / 64] >> (p % 64)) & 1); }
  // The previous value; the bit is set afterwards.
  int tas(int p);
  // The previous value; the bit is clear afterwards.
  int clear(int p);
  void* fdset() { return w; }

 private:
  uint64_t* w;
};
