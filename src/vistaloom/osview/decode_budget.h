// The memory that picture decodes may hold at once, shared by every request.
//
// Each decode is capped on its own, but requests run side by side: many small
// files that each declare a large picture would together take gigabytes. A
// decode reserves what it will take (the file it reads whole and the pixels
// it makes) before reading the file; one that finds no room waits a little
// and then gives up, and its request is answered as busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace osview {

// The shared budget of the service: room for the largest picture allowed.
inline constexpr int64_t kDecodeBudgetBytes = int64_t(256) << 20;

// How long a decode waits for room in the shared budget before its request
// is answered as busy.
inline constexpr std::chrono::milliseconds kDecodePatience{5000};

class DecodeBudget {
 public:
  explicit DecodeBudget(int64_t bytes) : total_(bytes) {}

  // Reserves `bytes` (at most the whole budget, so one large picture can
  // still be made alone), waiting up to `patience` for room. Returns what was
  // reserved, to be handed back to Release, or 0 when there was no room.
  int64_t Acquire(int64_t bytes, std::chrono::milliseconds patience);
  // Makes the reservation *held into one of `bytes` in all (at most the
  // whole budget, counting what it already holds), waiting up to `patience`
  // for the room it adds. False, with *held unchanged, when there was no room.
  bool Grow(int64_t* held, int64_t bytes, std::chrono::milliseconds patience);
  void Release(int64_t reserved);

  int64_t InUse();

 private:
  const int64_t total_;
  int64_t used_ = 0;
  std::mutex mutex_;
  std::condition_variable freed_;
};

DecodeBudget& SharedDecodeBudget();

// A reservation that is handed back when it goes out of scope.
class DecodeLease {
 public:
  DecodeLease() = default;
  DecodeLease(DecodeBudget* budget, int64_t bytes, std::chrono::milliseconds patience)
      : budget_(budget), reserved_(budget->Acquire(bytes, patience)) {}
  DecodeLease(DecodeLease&& other) noexcept : budget_(other.budget_), reserved_(other.reserved_) { other.reserved_ = 0; }
  DecodeLease& operator=(DecodeLease&& other) noexcept {
    std::swap(budget_, other.budget_);
    std::swap(reserved_, other.reserved_);
    return *this;
  }
  ~DecodeLease() {
    if (reserved_ > 0) budget_->Release(reserved_);
  }
  explicit operator bool() const { return reserved_ > 0; }
  // Makes this lease hold `bytes` in all (DecodeBudget::Grow); false, with
  // the lease as it was, when there was no room.
  bool GrowTo(int64_t bytes, std::chrono::milliseconds patience) {
    return budget_ && budget_->Grow(&reserved_, bytes, patience);
  }

 private:
  DecodeBudget* budget_ = nullptr;
  int64_t reserved_ = 0;
};

}  // namespace osview
