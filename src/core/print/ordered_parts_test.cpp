#include "core/print/ordered_parts.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "core/builtins/throw.h"

namespace print {
namespace {

// Each item as "<index>:<item>;", so a text that lost, doubled or reordered
// an item, or numbered it wrongly, differs.
void encodeNumbers(std::span<const std::string> items, size_t index, std::string& out) {
  for (const std::string& item : items) out += std::to_string(index++) + ":" + item + ";";
}

// Items of changing lengths: a batch's slots are reused for later items.
std::string item(int i) { return std::string(size_t(i % 5) * 9, '-') + std::to_string(i * 7); }

std::string expectedText(int count) {
  std::vector<std::string> all;
  for (int i = 0; i < count; ++i) all.push_back(item(i));
  std::string text;
  encodeNumbers(all, 0, text);
  return text;
}

// The written text is the items' text in order whatever the count of items
// beside the size of a batch: none, one, a batch short of full, full, one
// over, several batches; with batches made on the calling thread or on
// workers.
TEST(OrderedParts, WritesTheTextOfEveryItemInOrder) {
  for (size_t workers : {0, 1, 3}) {
    for (int count : {0, 1, 3, 4, 5, 9, 203}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, " << count << " items");
      std::string written;
      size_t writes = 0;
      OrderedParts<std::string> parts(
          encodeNumbers,
          [&](std::string_view text) -> builtins::Error {
            EXPECT_FALSE(text.empty());
            written += text;
            ++writes;
            return {};
          },
          {.batchItems = 4, .workers = workers});
      for (int i = 0; i < count; ++i) ASSERT_FALSE(parts.Add(item(i)));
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
  OrderedParts<std::string> parts(
      encodeNumbers,
      [&](std::string_view text) -> builtins::Error {
        writes.emplace_back(text);
        return {};
      },
      {.batchItems = 2, .workers = 0});
  ASSERT_FALSE(parts.Add("a"));
  EXPECT_TRUE(writes.empty());
  ASSERT_FALSE(parts.Add("b"));
  EXPECT_EQ(writes, std::vector<std::string>{"0:a;1:b;"});
  ASSERT_FALSE(parts.Add("c"));
  ASSERT_FALSE(parts.Finish());
  EXPECT_EQ(writes, (std::vector<std::string>{"0:a;1:b;", "2:c;"}));
}

// The first failed write ends the run: it is returned from then on and
// nothing more is written.
TEST(OrderedParts, AFailedWriteEndsTheRun) {
  for (size_t workers : {0, 2}) {
    for (size_t failing : {0, 1, 5}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, write " << failing << " fails");
      size_t writes = 0;
      OrderedParts<std::string> parts(
          encodeNumbers,
          [&](std::string_view) -> builtins::Error {
            if (writes++ == failing) return builtins::Throw("disk full");
            return {};
          },
          {.batchItems = 3, .workers = workers});
      builtins::Error failed;
      for (int i = 0; i < 100 && !failed; ++i) failed = parts.Add(item(i));
      if (!failed) failed = parts.Finish();
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed.Message(), "disk full");
      EXPECT_EQ(writes, failing + 1);
      EXPECT_EQ(parts.Add("x").Message(), "disk full");
      EXPECT_EQ(parts.Finish().Message(), "disk full");
      EXPECT_EQ(writes, failing + 1);
    }
  }
}

}  // namespace
}  // namespace print
