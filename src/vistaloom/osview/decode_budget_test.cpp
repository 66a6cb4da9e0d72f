/*
 * Checks the budget's arithmetic with small totals, mostly through DecodeLease, whose end hands
 * the bytes back. Most requests use a patience of zero, so they are answered at once and the order
 * of the statements alone decides what is held. The last test lets a second thread free the room
 * that a waiting lease needs.
 */
#include "vistaloom/osview/decode_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace osview {
namespace {

using std::chrono::milliseconds;

TEST(DecodeBudget, ReservationsShareTheBudget) {
  DecodeBudget budget(100);
  {
    // The inner scope ends these leases before InUse is read again.
    DecodeLease first(&budget, 60, milliseconds(0));
    EXPECT_TRUE(first);
    DecodeLease second(&budget, 50, milliseconds(0));
    EXPECT_FALSE(second) << "no room beside the first";
    DecodeLease third(&budget, 40, milliseconds(0));
    EXPECT_TRUE(third) << "what is left fits";
    EXPECT_EQ(budget.InUse(), 100);
  }
  EXPECT_EQ(budget.InUse(), 0) << "handed back when the leases end";
  // The request is clamped to 100, the whole total, instead of being refused.
  DecodeLease huge(&budget, 1'000'000, milliseconds(0));
  EXPECT_TRUE(huge) << "more than the whole budget takes all of it";
  EXPECT_EQ(budget.InUse(), 100);
}

// A reservation that grows counts what it holds: alone it may grow to the
// whole budget, beside others only into the room they leave.
TEST(DecodeBudget, GrowingCountsWhatTheLeaseHolds) {
  DecodeBudget budget(100);
  {
    DecodeLease file(&budget, 30, milliseconds(0));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file.GrowTo(1'000'000, milliseconds(0))) << "alone it grows to the whole budget";
    EXPECT_EQ(budget.InUse(), 100);
    // The lease keeps its 100 bytes: growing to less than it holds is a success without effect.
    EXPECT_TRUE(file.GrowTo(50, milliseconds(0))) << "it holds that much already";
    EXPECT_EQ(budget.InUse(), 100);
  }
  EXPECT_EQ(budget.InUse(), 0);
  DecodeLease other(&budget, 50, milliseconds(0));
  DecodeLease file(&budget, 30, milliseconds(0));
  // The other lease holds 50, and 50 + 80 passes the total of 100.
  EXPECT_FALSE(file.GrowTo(80, milliseconds(0))) << "no room beside the other";
  EXPECT_EQ(budget.InUse(), 80) << "a lease that cannot grow keeps what it held";
  EXPECT_TRUE(file.GrowTo(50, milliseconds(0))) << "what the other leaves";
  EXPECT_EQ(budget.InUse(), 100);
}

// Large reservations leave a part of the budget to small ones and only a
// few are held at once: however many large pictures are made, a small one
// finds room.
TEST(DecodeBudget, LargeReservationsLeaveRoomToSmallOnes) {
  // Above 10 is large, 30 is kept for small ones, and two large ones may be held at once. Large
  // reservations can therefore use 70 in all.
  DecodeBudget budget(100, DecodeBudget::Lanes{10, 30, 2});
  DecodeLease first(&budget, 30, milliseconds(0));
  DecodeLease second(&budget, 30, milliseconds(0));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Two rules refuse it: both large places are taken, and 60 + 11 = 71 is more than the 70 open to
  // large ones.
  EXPECT_FALSE(DecodeLease(&budget, 11, milliseconds(0))) << "two large ones at once at most";
  EXPECT_FALSE(budget.HasRoomFor(11));
  // HasRoomFor records no refusal; the 11 comes from the lease tried before it.
  EXPECT_EQ(DecodeBudget::RefusedOnThisThread(), 11);
  // 5 is small, so it fits although both large places are taken.
  DecodeLease growing(&budget, 5, milliseconds(0));
  ASSERT_TRUE(growing);
  EXPECT_FALSE(growing.GrowTo(12, milliseconds(0))) << "growing into a third large one";
  EXPECT_EQ(DecodeBudget::RefusedOnThisThread(), 12);
  std::vector<DecodeLease> small;
  for (int i = 0; i < 3; ++i) {
    small.emplace_back(&budget, 10, milliseconds(0));
    EXPECT_TRUE(small.back()) << "small " << i << ": into the part the large ones leave";
  }
  // 30 + 30 + 5 + 3 * 10 = 95, which leaves 5 for a small one.
  EXPECT_EQ(budget.InUse(), 95);
  EXPECT_TRUE(budget.HasRoomFor(5));
  EXPECT_FALSE(budget.HasRoomFor(6));
  small.clear();
  // Move assignment swaps, so the old reservation goes to the temporary and is released at the end
  // of this statement.
  growing = DecodeLease();
  second = DecodeLease();
  // 1000 is clamped to 70, and beside the 30 still held that makes 100, past the 70 open to large
  // ones.
  DecodeLease huge(&budget, 1000, milliseconds(0));
  EXPECT_FALSE(huge) << "beside a large one, no room for what the small ones leave";
  first = DecodeLease();
  huge = DecodeLease(&budget, 1000, milliseconds(0));
  EXPECT_TRUE(huge) << "alone, a huge one takes what the small ones leave";
  // The 70 taken leaves exactly the three small reservations of 10 made next.
  EXPECT_EQ(budget.InUse(), 70);
  for (int i = 0; i < 3; ++i) {
    small.emplace_back(&budget, 10, milliseconds(0));
    EXPECT_TRUE(small.back()) << "small " << i << ": the small ones still have theirs";
  }
}

TEST(DecodeBudget, WaiterGetsRoomWhenItIsFreed) {
  DecodeBudget budget(100);
  // Held through a pointer so that the other thread can end the lease with reset.
  auto held = std::make_unique<DecodeLease>(&budget, 100, milliseconds(0));
  ASSERT_TRUE(*held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(20));
    held.reset();
  });
  // The generous patience only guards against a hang.
  DecodeLease waiting(&budget, 70, milliseconds(60'000));
  // The join comes before held goes out of scope, since the thread works on it by reference.
  releaser.join();
  EXPECT_TRUE(waiting);
}

}  // namespace
}  // namespace osview
