// What the allocator holds for the program: the one figure that the memory
// limit of a server command (cmd.memory.limit) is measured against. A
// command takes it when it begins and compares as it receives, so whatever
// shape a server's answers take (records, variables sent in parts, chunk
// maps), their real cost is what counts, the allocator's own overhead per
// block included where the allocator reports it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace heapuse {

// Bytes of the heap in use now: the sanitizer allocator's count in a
// sanitized build, glibc's blocks in use (small and mapped) otherwise.
int64_t InUse();

// Reads of InUse spaced so that they take at most about 1/(kPace + 1) of
// the time: never sooner after the last read than kPace times what it
// took. Reading glibc's count walks its free lists (about 4 ms at 20,000
// free blocks, tens of ms at 200,000), so on a heap left fragmented by
// earlier work, reads at a fixed count of messages or items could become
// most of a command's time.
class PacedReading {
 public:
  static constexpr int64_t kPace = 32;
  PacedReading() = default;
  PacedReading(const PacedReading& other) : quietUntilNs(other.quietUntilNs.load()) {}
  PacedReading& operator=(const PacedReading& other) {
    quietUntilNs.store(other.quietUntilNs.load());
    return *this;
  }
  // Whether a read now keeps the pace.
  bool Due() const;
  // InUse(), timed to set when the next read is due.
  int64_t Read();

 private:
  // Steady-clock nanoseconds before which no read is due.
  std::atomic<int64_t> quietUntilNs{0};
};

// The memory bound of the server command in force, one for the whole
// process: its baseline is the heap in use when the first connection that
// works for the command began, and every connection or thread that joins
// while it is in force (the extra connections of a parallel transfer)
// measures from that same baseline, so what the others already hold is
// never free to a connection that started later. The measures are shared
// too: one read of the allocator every kMessagesPerMeasure messages or
// kBytesPerMeasure bytes that any of them received, whichever thread
// crossed the mark, and paced (PacedReading): on a fragmented heap the
// process may grow between reads for kPace times a read's time. Once the
// process is found over the limit the budget stays spent, so every
// connection of the command ends at its next message.
class CommandBudget {
 public:
  static constexpr int64_t kMessagesPerMeasure = 64;
  static constexpr int64_t kBytesPerMeasure = 1 << 20;

  // The budget in force, or a new one whose baseline is taken now. It stays
  // in force while anyone holds it.
  static std::shared_ptr<CommandBudget> Join();

  // Counts messages and bytes received; true when they crossed a mark, the
  // pace allows, and the allocator should be read (Over).
  bool Count(int64_t messages, int64_t bytes);
  // Whether the process holds more than limitBytes beyond the baseline
  // (0 = no limit), read now; true from then on once it was.
  bool Over(int64_t limitBytes);
  bool Spent() const { return spent.load(std::memory_order_relaxed); }
  int64_t Baseline() const { return baseline; }

  explicit CommandBudget(int64_t baselineBytes) : baseline(baselineBytes) {}

 private:
  const int64_t baseline;
  std::atomic<int64_t> messages{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> spent{false};
  PacedReading reads;
};

}  // namespace heapuse
