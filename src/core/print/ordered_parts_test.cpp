#include "core/print/ordered_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/builtins/throw.h"

namespace print {
namespace {

// Each number as "<index>:<number>;", so a text that lost, doubled or
// reordered an item, or numbered it wrongly, differs.
void encodeNumbers(const std::vector<int>& items, size_t index, std::string& out) {
  for (int item : items) out += std::to_string(index++) + ":" + std::to_string(item) + ";";
}

std::string expectedText(int count) {
  std::string text;
  encodeNumbers([count] {
    std::vector<int> all;
    for (int i = 0; i < count; ++i) all.push_back(i * 7);
    return all;
  }(), 0, text);
  return text;
}

// The written text is the items' text in order whatever the count of items
// beside the size of a batch: none, one, a batch short of full, full, one
// over, several batches; with batches made on the calling thread or on
// workers.
TEST(OrderedParts, WritesTheTextOfEveryItemInOrder) {
  for (size_t workers : {0, 1, 3}) {
    for (int count : {0, 1, 3, 4, 5, 9, 203}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, " << count << " items");
      std::string written;
      size_t writes = 0;
      OrderedParts<int> parts(
          encodeNumbers,
          [&](std::string_view text) -> builtins::Error {
            EXPECT_FALSE(text.empty());
            written += text;
            ++writes;
            return {};
          },
          {.batchItems = 4, .workers = workers});
      for (int i = 0; i < count; ++i) ASSERT_FALSE(parts.Add(i * 7));
      ASSERT_FALSE(parts.Finish());
      EXPECT_EQ(written, expectedText(count));
      EXPECT_EQ(writes, size_t(count + 3) / 4);
    }
  }
}

// A batch made on the calling thread is written as soon as it is full, not
// held to the end.
TEST(OrderedParts, WritesEachBatchOnceItIsMade) {
  std::vector<std::string> writes;
  OrderedParts<int> parts(
      encodeNumbers,
      [&](std::string_view text) -> builtins::Error {
        writes.emplace_back(text);
        return {};
      },
      {.batchItems = 2, .workers = 0});
  ASSERT_FALSE(parts.Add(1));
  EXPECT_TRUE(writes.empty());
  ASSERT_FALSE(parts.Add(2));
  EXPECT_EQ(writes, std::vector<std::string>{"0:1;1:2;"});
  ASSERT_FALSE(parts.Add(3));
  ASSERT_FALSE(parts.Finish());
  EXPECT_EQ(writes, (std::vector<std::string>{"0:1;1:2;", "2:3;"}));
}

// The first failed write ends the run: it is returned from then on and
// nothing more is written.
TEST(OrderedParts, AFailedWriteEndsTheRun) {
  for (size_t workers : {0, 2}) {
    for (size_t failing : {0, 1, 5}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, write " << failing << " fails");
      size_t writes = 0;
      OrderedParts<int> parts(
          encodeNumbers,
          [&](std::string_view) -> builtins::Error {
            if (writes++ == failing) return builtins::Throw("disk full");
            return {};
          },
          {.batchItems = 3, .workers = workers});
      builtins::Error failed;
      for (int i = 0; i < 100 && !failed; ++i) failed = parts.Add(i);
      if (!failed) failed = parts.Finish();
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed.Message(), "disk full");
      EXPECT_EQ(writes, failing + 1);
      EXPECT_EQ(parts.Add(1).Message(), "disk full");
      EXPECT_EQ(parts.Finish().Message(), "disk full");
      EXPECT_EQ(writes, failing + 1);
    }
  }
}

}  // namespace
}  // namespace print
