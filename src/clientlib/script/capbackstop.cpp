#include "clientlib/script/capbackstop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/q7script.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/signaler.h"

struct CapBackstop::Slot {
  bool listed = false;   // in the watchdog's list (a forked child's starts empty)
  bool watched = false;  // an entry is under way and due at `due`
  bool acting = false;   // the action is being taken on the entry under way
  std::chrono::steady_clock::time_point due{};
  int64_t capNs = 0;
  Error reason;  // a trip's error; empty: the time cap's
  // The cap's message as the default action writes it, one line each.
  std::string timeMessage;
  std::string tripMessage;
};

namespace {

using WatchClock = std::chrono::steady_clock;

std::atomic<CapOverrunAction> overrunAction{nullptr};

// The longest single sleep of the watchdog, so that no far-off moment is
// handed to the condition variable's clock arithmetic.
constexpr auto kLongestSleep = std::chrono::hours(1);

std::string MessageOf(const Error& e) {
  StrBuf text;
  e.Fmt(text, EF_NEWLINE);
  return std::string(text.Text(), static_cast<size_t>(text.Length()));
}

Error TimeCapError(int64_t capNs) {
  Error e;
  e.Set(MsgScript::ScriptMaxRunErr) << "time" << q7script::fmtDuration(capNs).c_str();
  e.Snap();
  return e;
}

[[noreturn]] void EndProcess(const char* message, size_t size);

class Watchdog {
 public:
  // Never destroyed: a host may outlive the statics.
  static Watchdog& Get() {
    static Watchdog* dog = new Watchdog;
    return *dog;
  }

  // 0, or the error number of the thread's start (nothing is watched then).
  // A trip comes with reason and its message; a time cap's message is
  // handed over when it changed.
  int Watch(CapBackstop::Slot* slot, WatchClock::time_point due, int64_t capNs, const Error* reason,
            std::string* message) {
    std::unique_lock<std::mutex> lock(mutex);
    Settle(slot, lock);
    if (int failed = Enlist(slot, lock)) return failed;
    if (reason) {
      // A trip keeps the earlier moment when one is due already.
      if (slot->watched && slot->due < due) due = slot->due;
      slot->reason = *reason;
      slot->reason.Snap();
      slot->tripMessage.swap(*message);
    } else {
      if (message) slot->timeMessage.swap(*message);
      slot->capNs = capNs;
      slot->reason.Clear();
      if (capNs == 0) {
        slot->watched = false;
        return 0;
      }
    }
    slot->watched = true;
    slot->due = due;
    if (due < sleepsUntil) wake.notify_one();
    return 0;
  }

  void Unwatch(CapBackstop::Slot* slot) {
    std::unique_lock<std::mutex> lock(mutex);
    Settle(slot, lock);
    slot->watched = false;
  }

  // Deletes slot; the last one gone ends the thread.
  void Forget(CapBackstop::Slot* slot) {
    std::unique_lock<std::mutex> lock(mutex);
    Settle(slot, lock);
    if (slot->listed) slots.erase(std::find(slots.begin(), slots.end(), slot));
    delete slot;
    if (!slots.empty() || !running || stopping) return;
    stopping = true;
    wake.notify_all();
    pthread_t ending = thread;
    lock.unlock();
    pthread_join(ending, nullptr);
    lock.lock();
    running = false;
    stopping = false;
    idle.notify_all();
  }

 private:
  Watchdog() { pthread_atfork(Prepare, Parent, Child); }

  static void Prepare() { Get().mutex.lock(); }
  static void Parent() { Get().mutex.unlock(); }
  // The thread stayed behind in the parent: a watched host of the child
  // starts the child's own. Waiters of the parent are not the child's.
  static void Child() {
    Watchdog& dog = Get();
    for (CapBackstop::Slot* slot : dog.slots) {
      slot->listed = false;
      slot->acting = false;
    }
    dog.slots.clear();
    dog.running = false;
    dog.stopping = false;
    dog.sleepsUntil = WatchClock::time_point::max();
    new (&dog.wake) std::condition_variable;
    new (&dog.idle) std::condition_variable;
    new (&dog.settled) std::condition_variable;
    dog.mutex.unlock();
  }

  // An action being taken on slot's entry is waited out: the entry is over
  // only once the action has returned.
  void Settle(CapBackstop::Slot* slot, std::unique_lock<std::mutex>& lock) {
    settled.wait(lock, [slot] { return !slot->acting; });
  }

  // 0 once slot is listed and the thread runs; otherwise the error number
  // of the thread's start.
  int Enlist(CapBackstop::Slot* slot, std::unique_lock<std::mutex>& lock) {
    if (!slot->listed) {
      // A thread being joined is waited out, so that at most one runs.
      idle.wait(lock, [this] { return !stopping; });
      slots.push_back(slot);
      slot->listed = true;
    }
    if (running) return 0;
    if (int failed = pthread_create(&thread, nullptr, Main, nullptr)) return failed;
    running = true;
    pthread_setname_np(thread, "script-backstop");
    return 0;
  }

  static void* Main(void*) {
    Get().Loop();
    return nullptr;
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      CapBackstop::Slot* next = nullptr;
      for (CapBackstop::Slot* slot : slots) {
        if (slot->watched && (!next || slot->due < next->due)) next = slot;
      }
      WatchClock::time_point now = WatchClock::now();
      if (!next || now < next->due) {
        WatchClock::time_point until = now + kLongestSleep;
        if (next && next->due < until) until = next->due;
        sleepsUntil = until;
        wake.wait_until(lock, until);
        continue;
      }
      // Still under way, as this hold of the lock shows: from here its end
      // waits for the action.
      next->watched = false;
      next->acting = true;
      sleepsUntil = WatchClock::time_point::min();
      CapOverrunAction action = overrunAction.load();
      if (!action) {
        const std::string& message = next->reason.Test() ? next->tripMessage : next->timeMessage;
        lock.unlock();
        EndProcess(message.data(), message.size());
      }
      Error capError = next->reason.Test() ? next->reason : TimeCapError(next->capNs);
      lock.unlock();
      action(capError);
      lock.lock();
      next->acting = false;
      settled.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;     // a watch due earlier, or the end
  std::condition_variable idle;     // the thread was joined
  std::condition_variable settled;  // an action returned
  std::vector<CapBackstop::Slot*> slots;
  pthread_t thread{};
  bool running = false;
  bool stopping = false;
  // What the thread sleeps until: a watch due earlier wakes it.
  WatchClock::time_point sleepsUntil = WatchClock::time_point::max();
};

// Writes text to fd, giving up at until. Only calls a signal handler may
// make, and no lock: the stuck step may hold any. A pipe is written once it
// has room, a piece it takes at once at a time, so that a reader that reads
// nothing costs the wait, not the process.
void WriteUntil(int fd, const char* text, size_t size, WatchClock::time_point until) {
  for (size_t done = 0; done < size;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - WatchClock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return;
    ssize_t n = write(fd, text + done, std::min<size_t>(size - done, PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The interrupt's clean-ups; the descriptor in arg is written when they
// are done.
void* CleanUp(void* arg) {
  signaler.RunCleanups();
  int done = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  char x = 'x';
  while (write(done, &x, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// The message first, then the clean-ups on a thread of their own, so that
// one that hangs (a flush to a server that reads nothing) cannot keep the
// process alive: both within kCapCleanupBoundMs.
void EndProcess(const char* message, size_t size) {
  auto until = WatchClock::now() + std::chrono::milliseconds(kCapCleanupBoundMs);
  WriteUntil(STDERR_FILENO, message, size, until);
  int done[2];
  pthread_t cleaner;
  if (pipe2(done, O_CLOEXEC) != 0) {
    signaler.RunCleanups();
    _exit(kCapOverrunStatus);
  }
  if (pthread_create(&cleaner, nullptr, CleanUp, reinterpret_cast<void*>(static_cast<intptr_t>(done[1]))) != 0) {
    // No thread to bound them with: they run here, unbounded.
    signaler.RunCleanups();
    _exit(kCapOverrunStatus);
  }
  pthread_detach(cleaner);
  pollfd p{done[0], POLLIN, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - WatchClock::now()).count();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) >= 0 || errno != EINTR) break;
  }
  _exit(kCapOverrunStatus);
}

}  // namespace

void SetCapOverrunAction(CapOverrunAction action) { overrunAction.store(action); }

void EndProcessAtCapOverrun(const Error& capError) {
  std::string message = MessageOf(capError);
  EndProcess(message.data(), message.size());
}

CapBackstop::~CapBackstop() {
  if (slot) Watchdog::Get().Forget(slot);
}

int CapBackstop::Watch(int64_t leftNs, int64_t capNs) {
  if (!slot) slot = new Slot;
  // Made here, on the script's thread, once for each cap: the default
  // action only writes it.
  std::string message;
  bool prepared = capNs != 0 && capNs != preparedCapNs;
  if (prepared) message = MessageOf(TimeCapError(capNs));
  auto left = std::chrono::nanoseconds(std::max<int64_t>(leftNs, 0));
  int failed = Watchdog::Get().Watch(slot, WatchClock::now() + left + std::chrono::milliseconds(kCapGraceMs), capNs,
                                     nullptr, prepared ? &message : nullptr);
  if (prepared && failed == 0) preparedCapNs = capNs;
  return failed;
}

void CapBackstop::Tripped(const Error& reason) {
  if (!slot) slot = new Slot;
  std::string message = MessageOf(reason);
  Watchdog::Get().Watch(slot, WatchClock::now() + std::chrono::milliseconds(kCapGraceMs), 0, &reason, &message);
}

void CapBackstop::Unwatch() {
  if (slot) Watchdog::Get().Unwatch(slot);
}
