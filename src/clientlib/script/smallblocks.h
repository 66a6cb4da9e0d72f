// Small blocks for a Lua state. A script allocates and frees a great many
// small objects (strings, tables, closures) and the collector frees them in
// bulk; the general heap spends more time on those than the script does.
//
// Blocks up to kMaxSize bytes are carved from chunks in size classes of 16
// bytes and kept on one free list per class once released. No block carries
// a header: Lua tells the size of every block it frees or resizes, and that
// size names the class. Freed blocks serve later requests of their class and
// go back to the heap with the chunks, when the pool is destroyed.
//
// Under the address sanitizer only the bytes asked for are addressable, and
// a freed block stays poisoned until it is handed out again.
#pragma once

#include <cstddef>

class SmallBlocks {
 public:
  static constexpr size_t kMaxSize = 256;

  SmallBlocks() = default;
  SmallBlocks(const SmallBlocks&) = delete;
  SmallBlocks& operator=(const SmallBlocks&) = delete;
  ~SmallBlocks();

  // Whether a block of this size comes from the pool.
  static bool Pooled(size_t size) { return size != 0 && size <= kMaxSize; }

  // A block of size bytes (1 to kMaxSize), 16-byte aligned; null when no
  // chunk can be had.
  void* Allocate(size_t size);
  // A block that Allocate gave for this size (or a larger one) is free again.
  void Release(void* block, size_t size);

  // Lua's allocation contract over the pool and the heap: ptr of osize
  // bytes (ptr null: a new block) becomes a block of nsize bytes (0: freed,
  // null returned). Null when a request for more memory cannot be met;
  // shrinking never fails.
  void* Resize(void* ptr, size_t osize, size_t nsize);

 private:
  static constexpr size_t kGrain = 16;
  static constexpr size_t kClasses = kMaxSize / kGrain;
  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kCacheLine = 64;
  static constexpr size_t kHugeChunkSize = 2 * 1024 * 1024;
  static constexpr size_t kHugeChunkAfter = 4 * 1024 * 1024;
  static size_t ClassOf(size_t size) { return (size - 1) / kGrain; }
  static size_t ClassBytes(size_t size) { return (ClassOf(size) + 1) * kGrain; }

  struct FreeBlock {
    FreeBlock* next;
  };
  // Chunks are chained through a header at their start, so growing the
  // pool needs no other allocation.
  struct alignas(16) Chunk {
    Chunk* next;
    size_t size;
  };
  bool AddChunk();

  FreeBlock* freeLists[kClasses] = {};
  Chunk* chunks = nullptr;
  char* cursor = nullptr;  // the unused rest of the newest chunk
  char* limit = nullptr;
  size_t pooledBytes = 0;  // in all chunks
};
