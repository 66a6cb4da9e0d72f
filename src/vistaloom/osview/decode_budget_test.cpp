#include "vistaloom/osview/decode_budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace osview {
namespace {

using std::chrono::milliseconds;

TEST(DecodeBudget, ReservationsShareTheBudget) {
  DecodeBudget budget(100);
  {
    DecodeLease first(&budget, 60, milliseconds(0));
    EXPECT_TRUE(first);
    DecodeLease second(&budget, 50, milliseconds(0));
    EXPECT_FALSE(second) << "no room beside the first";
    DecodeLease third(&budget, 40, milliseconds(0));
    EXPECT_TRUE(third) << "what is left fits";
    EXPECT_EQ(budget.InUse(), 100);
  }
  EXPECT_EQ(budget.InUse(), 0) << "handed back when the leases end";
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
    EXPECT_TRUE(file.GrowTo(50, milliseconds(0))) << "it holds that much already";
    EXPECT_EQ(budget.InUse(), 100);
  }
  EXPECT_EQ(budget.InUse(), 0);
  DecodeLease other(&budget, 50, milliseconds(0));
  DecodeLease file(&budget, 30, milliseconds(0));
  EXPECT_FALSE(file.GrowTo(80, milliseconds(0))) << "no room beside the other";
  EXPECT_EQ(budget.InUse(), 80) << "a lease that cannot grow keeps what it held";
  EXPECT_TRUE(file.GrowTo(50, milliseconds(0))) << "what the other leaves";
  EXPECT_EQ(budget.InUse(), 100);
}

TEST(DecodeBudget, WaiterGetsRoomWhenItIsFreed) {
  DecodeBudget budget(100);
  auto held = std::make_unique<DecodeLease>(&budget, 100, milliseconds(0));
  ASSERT_TRUE(*held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(20));
    held.reset();
  });
  // The generous patience only guards against a hang.
  DecodeLease waiting(&budget, 70, milliseconds(60'000));
  releaser.join();
  EXPECT_TRUE(waiting);
}

}  // namespace
}  // namespace osview
