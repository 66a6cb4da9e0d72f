#include "clientlib/support/heapuse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

namespace {

// Memory the allocator counts as in use, touched so no allocator keeps it
// aside unmapped.
std::unique_ptr<char[]> Hold(size_t bytes) {
  std::unique_ptr<char[]> held(new char[bytes]);
  memset(held.get(), 'x', bytes);
  return held;
}

// A connection that joins while a command's budget is in force measures
// from the baseline of the first: what the first already holds is not free
// to it, whichever thread it runs on. Once over, the budget stays spent for
// everyone; a command after it starts from a new baseline.
TEST(CommandBudget, EveryoneWhoJoinsWhileItIsInForceSharesOneBaseline) {
  constexpr int64_t kLimit = 4 << 20;
  std::shared_ptr<heapuse::CommandBudget> first = heapuse::CommandBudget::Join();
  std::unique_ptr<char[]> heldByFirst = Hold(8 << 20);
  bool same = false, over = false;
  std::thread later([&] {
    std::shared_ptr<heapuse::CommandBudget> joined = heapuse::CommandBudget::Join();
    same = joined.get() == first.get();
    over = joined->Over(kLimit);
  });
  later.join();
  EXPECT_TRUE(same);
  EXPECT_TRUE(over);
  EXPECT_TRUE(first->Spent());
  heldByFirst.reset();
  EXPECT_TRUE(first->Over(kLimit)) << "spent stays spent";
  first.reset();

  std::shared_ptr<heapuse::CommandBudget> next = heapuse::CommandBudget::Join();
  EXPECT_FALSE(next->Spent());
  EXPECT_FALSE(next->Over(kLimit));
  EXPECT_FALSE(next->Over(0)) << "no limit";
}

// The allocator is read at marks that all connections reach together:
// every 64 messages or every MiB, counted across threads.
TEST(CommandBudget, MeasuresAreDueAtSharedMarks) {
  std::shared_ptr<heapuse::CommandBudget> budget = heapuse::CommandBudget::Join();
  int due = 0;
  std::thread threads[4];
  std::atomic<int> dueAcross{0};
  for (std::thread& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < 64; ++i) dueAcross += budget->Count(1, 0);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(dueAcross.load(), 4);
  due += budget->Count(0, heapuse::CommandBudget::kBytesPerMeasure - 1);
  EXPECT_EQ(due, 0);
  due += budget->Count(0, 1);
  EXPECT_EQ(due, 1);
}

}  // namespace
