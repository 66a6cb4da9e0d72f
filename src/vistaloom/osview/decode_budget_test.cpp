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
