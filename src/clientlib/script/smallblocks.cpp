#include "clientlib/script/smallblocks.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

SmallBlocks::~SmallBlocks() {
  while (chunks) {
    Chunk* next = chunks->next;
    ASAN_UNPOISON_MEMORY_REGION(chunks, chunks->size);
    std::free(chunks);
    chunks = next;
  }
}

void* SmallBlocks::Allocate(size_t size) {
  size_t cls = ClassOf(size);
  if (FreeBlock* block = freeLists[cls]) {
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock));
    // Freed blocks are mostly out of the cache by the time they are used
    // again; fetching the whole of the next one now hides that wait behind
    // the work that comes before the next request.
    FreeBlock* next = block->next;
    freeLists[cls] = next;
    if (next) {
      const char* first = reinterpret_cast<const char*>(next);
      const char* last = first + ClassBytes(size) - 1;
      for (const char* line = first; line <= last; line += kCacheLine) __builtin_prefetch(line, 1);
      __builtin_prefetch(last, 1);
    }
    ASAN_POISON_MEMORY_REGION(block, ClassBytes(size));
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    return block;
  }
  size_t bytes = ClassBytes(size);
  if (static_cast<size_t>(limit - cursor) < bytes) {
    // What is left of the old chunk goes to the free list of its size, and
    // is no longer carved from, whether or not a new chunk can be had.
    size_t rest = static_cast<size_t>(limit - cursor);
    if (rest >= kGrain) Release(cursor, rest);
    cursor = limit;
    if (!AddChunk()) return nullptr;
  }
  void* block = cursor;
  cursor += bytes;
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  return block;
}

bool SmallBlocks::AddChunk() {
  // A script that keeps many objects gets chunks of one huge page each:
  // the collector visits every object on each cycle, and with small pages
  // most of those visits would also miss the address cache.
  size_t size = kChunkSize;
  void* memory = nullptr;
  if (pooledBytes >= kHugeChunkAfter) {
    size = kHugeChunkSize;
    memory = std::aligned_alloc(kHugeChunkSize, kHugeChunkSize);
    if (memory) madvise(memory, kHugeChunkSize, MADV_HUGEPAGE);
  }
  if (!memory) {
    size = kChunkSize;
    memory = std::malloc(kChunkSize);
  }
  if (!memory) return false;
  auto* chunk = static_cast<Chunk*>(memory);
  chunk->next = chunks;
  chunk->size = size;
  chunks = chunk;
  pooledBytes += size;
  cursor = static_cast<char*>(memory) + sizeof(Chunk);
  limit = static_cast<char*>(memory) + size;
  ASAN_POISON_MEMORY_REGION(cursor, static_cast<size_t>(limit - cursor));
  return true;
}

void SmallBlocks::Release(void* block, size_t size) {
  ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock));
  auto* freed = static_cast<FreeBlock*>(block);
  size_t cls = ClassOf(size);
  freed->next = freeLists[cls];
  freeLists[cls] = freed;
  ASAN_POISON_MEMORY_REGION(block, ClassBytes(size));
}

void* SmallBlocks::Resize(void* ptr, size_t osize, size_t nsize) {
  size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    if (Pooled(old)) {
      Release(ptr, old);
    } else {
      std::free(ptr);
    }
    return nullptr;
  }
  if (Pooled(old) && Pooled(nsize) && ClassOf(old) == ClassOf(nsize)) {
    ASAN_POISON_MEMORY_REGION(ptr, ClassBytes(old));
    ASAN_UNPOISON_MEMORY_REGION(ptr, nsize);
    return ptr;
  }
  if (!Pooled(old) && !Pooled(nsize)) return std::realloc(ptr, nsize);
  void* block = Pooled(nsize) ? Allocate(nsize) : std::malloc(nsize);
  if (!block) {
    // A smaller size keeps the block it has: it stays large enough for
    // every later use, and a block from the heap that ends up on a free
    // list is then only kept until the process ends.
    return nsize < old ? ptr : nullptr;
  }
  if (ptr) {
    std::memcpy(block, ptr, std::min(old, nsize));
    if (Pooled(old)) {
      Release(ptr, old);
    } else {
      std::free(ptr);
    }
  }
  return block;
}
