#include "clientlib/script/smallblocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills a block with a pattern that names its size, so a copy that lost or
// mixed bytes shows.
void Fill(void* block, size_t size) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + size);
}

bool Holds(const void* block, size_t size, size_t written) {
  auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<unsigned char>(i * 7 + written)) return false;
  }
  return true;
}

TEST(SmallBlocks, ResizingKeepsTheContentAcrossPoolAndHeap) {
  struct Case {
    size_t from, to;
  };
  const Case cases[] = {
      {1, 16},     // same class: the block stays
      {17, 32},    // same class, upper edge
      {16, 17},    // next class
      {200, 24},   // smaller class
      {256, 257},  // pool to heap
      {257, 256},  // heap to pool
      {4000, 8},   // heap to the smallest class
      {8, 4000},   // and back
      {300, 5000}, // heap to heap
  };
  SmallBlocks blocks;
  for (int round = 0; round < 2; ++round) {  // the second round reuses freed blocks
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
      void* block = blocks.Resize(nullptr, 0, c.from);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
      Fill(block, c.from);
      void* resized = blocks.Resize(block, c.from, c.to);
      ASSERT_NE(resized, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(resized) % 16, 0u);
      EXPECT_TRUE(Holds(resized, std::min(c.from, c.to), c.from));
      // The whole new size is usable.
      std::memset(resized, 0xab, c.to);
      EXPECT_EQ(blocks.Resize(resized, c.to, 0), nullptr);
    }
  }
}

TEST(SmallBlocks, AFreedBlockServesTheNextRequestOfItsClassOnly) {
  SmallBlocks blocks;
  void* a = blocks.Allocate(40);
  void* b = blocks.Allocate(40);
  ASSERT_NE(a, b);
  blocks.Release(a, 40);
  void* other = blocks.Allocate(100);
  EXPECT_NE(other, a);
  EXPECT_EQ(blocks.Allocate(33), a);  // 33 to 48 bytes share the class of 40
  blocks.Release(b, 40);
  blocks.Release(a, 40);
  blocks.Release(other, 100);
}

TEST(SmallBlocks, ManyBlocksSpanChunksWithoutOverlapping) {
  SmallBlocks blocks;
  struct Live {
    void* block;
    size_t size;
  };
  std::vector<Live> live;
  // Sizes of every class, enough to fill many chunks (past the pool size
  // from which chunks are huge pages), with every other block freed and
  // asked for again on the way.
  for (size_t i = 0; i < 80000; ++i) {
    size_t size = 1 + (i * 37) % SmallBlocks::kMaxSize;
    void* block = blocks.Allocate(size);
    ASSERT_NE(block, nullptr);
    Fill(block, size);
    live.push_back({block, size});
    if (i % 2 == 1) {
      Live gone = live[live.size() - 2];
      blocks.Release(gone.block, gone.size);
      live.erase(live.end() - 2);
    }
  }
  for (const Live& l : live) EXPECT_TRUE(Holds(l.block, l.size, l.size));
  for (const Live& l : live) blocks.Release(l.block, l.size);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer still sees a write past the bytes asked for, though the
// class has room, and a read of a freed block.
TEST(SmallBlocksDeathTest, TheSanitizerSeesOverflowsAndFreedBlocks) {
  SmallBlocks blocks;
  auto* block = static_cast<volatile char*>(blocks.Allocate(20));
  block[19] = 1;
  EXPECT_DEATH(block[20] = 1, "use-after-poison");
  blocks.Release(const_cast<char*>(block), 20);
  EXPECT_DEATH((void)block[10], "use-after-poison");
}
#endif
