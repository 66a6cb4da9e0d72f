// The memory that picture decodes may hold at once, shared by every request.
//
// Each decode is capped on its own, but requests run side by side: many small
// files that each declare a large picture would together take gigabytes. A
// decode reserves what it will take (the file it reads whole and the pixels
// it makes) before reading the file; one that finds no room waits a little
// and then gives up, and its request is answered as busy.
//
// Small pictures never wait for large ones: the shared budget keeps a part
// that only small reservations may use, and only a few large ones are made
// at once, so a stream of large pictures leaves both memory and worker
// threads to the small requests.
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

// A reservation above this is a large one.
inline constexpr int64_t kSmallDecodeBytes = int64_t(16) << 20;
// The part of the shared budget that large reservations leave to small ones.
inline constexpr int64_t kSmallDecodeReserve = int64_t(64) << 20;

class DecodeBudget {
 public:
  // How a budget is shared between small and large reservations. By
  // default every reservation is small.
  struct Lanes {
    int64_t smallBytes = INT64_MAX;  // a reservation above this is large
    int64_t smallReserve = 0;        // what large reservations leave unused
    int largeAtOnce = 0;             // large reservations held at once; 0: no cap
  };

  explicit DecodeBudget(int64_t bytes) : DecodeBudget(bytes, Lanes{INT64_MAX, 0, 0}) {}
  DecodeBudget(int64_t bytes, Lanes lanes) : total_(bytes), lanes_(lanes) {}

  // Reserves `bytes` (at most the whole budget, or for a large reservation
  // what the small ones leave, so one large picture can still be made
  // alone), waiting up to `patience` for room. Returns what was reserved, to
  // be handed back to Release, or 0 when there was no room.
  int64_t Acquire(int64_t bytes, std::chrono::milliseconds patience);
  // Makes the reservation *held into one of `bytes` in all (at most the
  // whole budget, counting what it already holds), waiting up to `patience`
  // for the room it adds. False, with *held unchanged, when there was no room.
  bool Grow(int64_t* held, int64_t bytes, std::chrono::milliseconds patience);
  void Release(int64_t reserved);

  int64_t InUse();

  // True when a reservation of `bytes` would be made now.
  bool HasRoomFor(int64_t bytes);

  // The bytes of the last reservation (or growth to) that this thread was
  // refused, from any budget; 0 before any. A request answered busy learns
  // from it when trying again may succeed.
  static int64_t RefusedOnThisThread();

 private:
  bool large(int64_t reserved) const { return reserved > lanes_.smallBytes; }
  // What a reservation of `bytes` in all really takes.
  int64_t clamped(int64_t bytes) const;
  // True when `held` may become `wanted` now. Called with the mutex held.
  bool fits(int64_t held, int64_t wanted) const;

  const int64_t total_;
  const Lanes lanes_;
  int64_t used_ = 0;
  int largeHeld_ = 0;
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
