/*
 * Counts reserved bytes against a fixed total and lets callers wait on a condition variable for
 * room. A request is first clamped to a size that can be granted, then tested by fits under the
 * mutex; Acquire and Grow add to the count, Release subtracts and wakes the waiters. Callers must
 * hand back exactly the size they hold, because Release decides from it whether a large place is
 * freed.
 */
#include "vistaloom/osview/decode_budget.h"

#include <algorithm>
#include <thread>

namespace osview {

namespace {

thread_local int64_t refusedOnThisThread = 0;

}  // namespace

int64_t DecodeBudget::clamped(int64_t bytes) const {
  int64_t wanted = std::clamp<int64_t>(bytes, 1, total_);
  // With a total of 100, small up to 10 and a reserve of 30, a request for 1000 becomes 70. The
  // max keeps a large request above smallBytes, so clamping cannot turn it into a small one.
  if (large(wanted)) wanted = std::max(std::min(wanted, total_ - lanes_.smallReserve), lanes_.smallBytes + 1);
  return std::min(wanted, total_);
}

bool DecodeBudget::fits(int64_t held, int64_t wanted) const {
  // What the caller already holds is taken out, so growing needs room only for the difference.
  int64_t others = used_ - held;
  if (!large(wanted)) return others + wanted <= total_;
  // A holder that is already large is in largeHeld_ and may grow without a new place.
  if (!large(held) && lanes_.largeAtOnce > 0 && largeHeld_ >= lanes_.largeAtOnce) return false;
  return others + wanted <= total_ - lanes_.smallReserve || (others == 0 && wanted <= total_);
}

int64_t DecodeBudget::Acquire(int64_t bytes, std::chrono::milliseconds patience) {
  int64_t wanted = clamped(bytes);
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so a patience of zero is a plain try.
  if (!freed_.wait_for(lock, patience, [&] { return fits(0, wanted); })) {
    refusedOnThisThread = wanted;
    return 0;
  }
  used_ += wanted;
  if (large(wanted)) ++largeHeld_;
  return wanted;
}

bool DecodeBudget::Grow(int64_t* held, int64_t bytes, std::chrono::milliseconds patience) {
  int64_t wanted = clamped(bytes);
  // A reservation never shrinks here; a smaller request succeeds and changes nothing.
  if (wanted <= *held) return true;
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, patience, [&] { return fits(*held, wanted); })) {
    refusedOnThisThread = wanted;
    return false;
  }
  used_ += wanted - *held;
  // Only the step from small to large takes a place, or Release would count down too few.
  if (large(wanted) && !large(*held)) ++largeHeld_;
  *held = wanted;
  return true;
}

void DecodeBudget::Release(int64_t reserved) {
  {
    std::lock_guard lock(mutex_);
    used_ -= reserved;
    if (large(reserved)) --largeHeld_;
  }
  // Wakes all waiters, as the freed room may suit one and not another.
  freed_.notify_all();
}

int64_t DecodeBudget::InUse() {
  std::lock_guard lock(mutex_);
  return used_;
}

bool DecodeBudget::HasRoomFor(int64_t bytes) {
  int64_t wanted = clamped(bytes);
  std::lock_guard lock(mutex_);
  return fits(0, wanted);
}

int64_t DecodeBudget::RefusedOnThisThread() { return refusedOnThisThread; }

// hardware_concurrency may return 0, which the clamp makes 1; 6 processors give 3 and 16 give 4.
DecodeBudget& SharedDecodeBudget() {
  // Half as many large decodes as processors, at least one: the workers
  // that make answers are as many as the processors, so some are always
  // left for small requests.
  static DecodeBudget budget(
      kDecodeBudgetBytes,
      DecodeBudget::Lanes{kSmallDecodeBytes, kSmallDecodeReserve,
                          std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4)});
  return budget;
}

}  // namespace osview
