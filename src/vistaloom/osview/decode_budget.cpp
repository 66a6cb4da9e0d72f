#include "vistaloom/osview/decode_budget.h"

#include <algorithm>

namespace osview {

int64_t DecodeBudget::Acquire(int64_t bytes, std::chrono::milliseconds patience) {
  int64_t wanted = std::clamp<int64_t>(bytes, 1, total_);
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, patience, [&] { return total_ - used_ >= wanted; })) return 0;
  used_ += wanted;
  return wanted;
}

bool DecodeBudget::Grow(int64_t* held, int64_t bytes, std::chrono::milliseconds patience) {
  int64_t wanted = std::clamp<int64_t>(bytes, 1, total_);
  if (wanted <= *held) return true;
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, patience, [&] { return total_ - used_ >= wanted - *held; })) return false;
  used_ += wanted - *held;
  *held = wanted;
  return true;
}

void DecodeBudget::Release(int64_t reserved) {
  {
    std::lock_guard lock(mutex_);
    used_ -= reserved;
  }
  freed_.notify_all();
}

int64_t DecodeBudget::InUse() {
  std::lock_guard lock(mutex_);
  return used_;
}

DecodeBudget& SharedDecodeBudget() {
  static DecodeBudget budget(kDecodeBudgetBytes);
  return budget;
}

}  // namespace osview
