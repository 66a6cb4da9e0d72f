/*
 * Measures heap use and turns it into a memory budget shared by a command's connections. Count
 * adds up traffic and says when a measurement is worthwhile, Over then reads the allocator and
 * compares with the baseline, and PacedReading keeps those reads apart.
 */
#include "clientlib/support/heapuse.h"

#include <chrono>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIX_HEAP_FROM_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAVIX_HEAP_FROM_SANITIZER 1
#endif

#if defined(TAVIX_HEAP_FROM_SANITIZER)
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace heapuse {

int64_t InUse() {
#if defined(TAVIX_HEAP_FROM_SANITIZER)
  // Under the sanitizer glibc's malloc is not used at all; its own count
  // leaves out the quarantine of freed blocks.
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  // Blocks mapped on their own are missing from uordblks, so hblkhd is added.
  struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

std::shared_ptr<CommandBudget> CommandBudget::Join() {
  static std::mutex mutex;
  static std::weak_ptr<CommandBudget> inForce;
  std::lock_guard<std::mutex> lock(mutex);
  // Only a weak reference is kept, so the budget ends with its last holder. The lock stops two
  // first callers from creating separate budgets.
  std::shared_ptr<CommandBudget> budget = inForce.lock();
  if (budget) return budget;
  budget = std::make_shared<CommandBudget>(InUse());
  inForce = budget;
  return budget;
}

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool PacedReading::Due() const { return SteadyNs() >= quietUntilNs.load(std::memory_order_relaxed); }

int64_t PacedReading::Read() {
  int64_t start = SteadyNs();
  int64_t bytes = InUse();
  int64_t end = SteadyNs();
  // A read of 4 ms is followed by 128 ms of quiet.
  quietUntilNs.store(end + kPace * (end - start), std::memory_order_relaxed);
  return bytes;
}

bool CommandBudget::Count(int64_t newMessages, int64_t newBytes) {
  int64_t m = messages.fetch_add(newMessages, std::memory_order_relaxed);
  int64_t b = bytes.fetch_add(newBytes, std::memory_order_relaxed);
  // fetch_add returns the old total, so just one caller sees a mark crossed: 60 plus 10 messages
  // goes from 0 to 1.
  bool mark = (m + newMessages) / kMessagesPerMeasure != m / kMessagesPerMeasure ||
              (b + newBytes) / kBytesPerMeasure != b / kBytesPerMeasure;
  return mark && reads.Due();
}

bool CommandBudget::Over(int64_t limitBytes) {
  if (Spent()) return true;
  if (!limitBytes || reads.Read() - baseline <= limitBytes) return false;
  spent.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace heapuse
