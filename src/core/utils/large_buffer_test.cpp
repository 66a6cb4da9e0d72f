#include "core/utils/large_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace utils {
namespace {

// Appended pieces read back whole across growths (each moving the written
// pages to a new mapping), and the buffer moves with its bytes.
TEST(LargeBuffer, KeepsEveryAppendedByteAcrossGrowthAndMoves) {
  LargeBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.View(), "");
  buffer.Append("");
  EXPECT_TRUE(buffer.empty());

  std::string expected;
  for (size_t i = 0; expected.size() < (size_t(9) << 20); ++i) {
    // Pieces of uneven sizes, one larger than a whole 2 MiB span.
    std::string piece(i == 40 ? (size_t(5) << 19) : 1 + (i * 7919) % 70000, static_cast<char>('a' + i % 26));
    buffer.Append(piece);
    expected += piece;
    ASSERT_EQ(buffer.size(), expected.size()) << i;
  }
  EXPECT_TRUE(buffer.View() == expected);

  LargeBuffer moved(std::move(buffer));
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(moved.View() == expected);
  LargeBuffer assigned;
  assigned.Append("replaced");
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.View() == expected);
  assigned.Append("end");
  EXPECT_EQ(assigned.View().substr(expected.size()), "end");
}

}  // namespace
}  // namespace utils
