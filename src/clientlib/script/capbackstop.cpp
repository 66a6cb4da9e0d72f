#include "clientlib/script/capbackstop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/q7script.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/signaler.h"

struct CapBackstop::Slot {
  bool listed = false;   // in the watchdog's list (a forked child's starts empty)
  bool watched = false;  // an entry is under way and due at `due`
  std::chrono::steady_clock::time_point due{};
  int64_t capNs = 0;
  Error reason;  // a trip's error; empty: the time cap's
};

namespace {

using WatchClock = std::chrono::steady_clock;

std::atomic<CapOverrunAction> overrunAction{nullptr};

// The longest single sleep of the watchdog, so that no far-off moment is
// handed to the condition variable's clock arithmetic.
constexpr auto kLongestSleep = std::chrono::hours(1);

class Watchdog {
 public:
  // Never destroyed: a host may outlive the statics.
  static Watchdog& Get() {
    static Watchdog* dog = new Watchdog;
    return *dog;
  }

  void Watch(CapBackstop::Slot* slot, WatchClock::time_point due, int64_t capNs, const Error* reason) {
    std::unique_lock<std::mutex> lock(mutex);
    Enlist(slot, lock);
    if (reason) {
      // A trip keeps the earlier moment when one is due already.
      if (slot->watched && slot->due < due) due = slot->due;
      slot->reason = *reason;
      slot->reason.Snap();
    } else {
      slot->capNs = capNs;
      slot->reason.Clear();
    }
    slot->watched = true;
    slot->due = due;
    if (due < sleepsUntil) wake.notify_one();
  }

  void Unwatch(CapBackstop::Slot* slot) {
    std::lock_guard<std::mutex> lock(mutex);
    slot->watched = false;
  }

  // Deletes slot; the last one gone ends the thread.
  void Forget(CapBackstop::Slot* slot) {
    std::unique_lock<std::mutex> lock(mutex);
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
    for (CapBackstop::Slot* slot : dog.slots) slot->listed = false;
    dog.slots.clear();
    dog.running = false;
    dog.stopping = false;
    dog.sleepsUntil = WatchClock::time_point::max();
    new (&dog.wake) std::condition_variable;
    new (&dog.idle) std::condition_variable;
    dog.mutex.unlock();
  }

  void Enlist(CapBackstop::Slot* slot, std::unique_lock<std::mutex>& lock) {
    if (!slot->listed) {
      // A thread being joined is waited out, so that at most one runs.
      idle.wait(lock, [this] { return !stopping; });
      slots.push_back(slot);
      slot->listed = true;
    }
    if (running || pthread_create(&thread, nullptr, Main, nullptr) != 0) return;
    running = true;
    pthread_setname_np(thread, "script-backstop");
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
      next->watched = false;
      Error capError = CapError(*next);
      sleepsUntil = WatchClock::time_point::min();
      lock.unlock();
      CapOverrunAction action = overrunAction.load();
      (action ? action : EndProcessAtCapOverrun)(capError);
      lock.lock();
    }
  }

  static Error CapError(const CapBackstop::Slot& slot) {
    if (slot.reason.Test()) return slot.reason;
    Error e;
    e.Set(MsgScript::ScriptMaxRunErr) << "time" << q7script::fmtDuration(slot.capNs).c_str();
    e.Snap();
    return e;
  }

  std::mutex mutex;
  std::condition_variable wake;  // a watch due earlier, or the end
  std::condition_variable idle;  // the thread was joined
  std::vector<CapBackstop::Slot*> slots;
  pthread_t thread{};
  bool running = false;
  bool stopping = false;
  // What the thread sleeps until: a watch due earlier wakes it.
  WatchClock::time_point sleepsUntil = WatchClock::time_point::max();
};

void WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The interrupt's clean-ups, then the message; done is written when both are.
void CleanUpAndSay(const std::string& message, int done) {
  signaler.RunCleanups();
  WriteAll(STDERR_FILENO, message);
  if (done >= 0) WriteAll(done, "x");
}

}  // namespace

void SetCapOverrunAction(CapOverrunAction action) { overrunAction.store(action); }

void EndProcessAtCapOverrun(const Error& capError) {
  StrBuf text;
  capError.Fmt(text, EF_NEWLINE);
  std::string message(text.Text(), static_cast<size_t>(text.Length()));
  // On a thread of their own, so that a clean-up that hangs (a flush to a
  // server that reads nothing) cannot keep the process alive.
  int done[2];
  bool waited = false;
  if (pipe2(done, O_CLOEXEC) == 0) {
    try {
      std::thread(CleanUpAndSay, message, done[1]).detach();
      waited = true;
      pollfd p{done[0], POLLIN, 0};
      auto until = WatchClock::now() + std::chrono::milliseconds(kCapCleanupBoundMs);
      for (auto left = std::chrono::milliseconds(kCapCleanupBoundMs); left.count() > 0;
           left = std::chrono::duration_cast<std::chrono::milliseconds>(until - WatchClock::now())) {
        if (poll(&p, 1, static_cast<int>(left.count())) >= 0 || errno != EINTR) break;
      }
    } catch (...) {
    }
  }
  if (!waited) CleanUpAndSay(message, -1);
  _exit(kCapOverrunStatus);
}

CapBackstop::~CapBackstop() {
  if (slot) Watchdog::Get().Forget(slot);
}

void CapBackstop::Watch(int64_t leftNs, int64_t capNs) {
  if (capNs == 0) {
    Unwatch();
    return;
  }
  if (!slot) slot = new Slot;
  auto left = std::chrono::nanoseconds(std::max<int64_t>(leftNs, 0));
  Watchdog::Get().Watch(slot, WatchClock::now() + left + std::chrono::milliseconds(kCapGraceMs), capNs, nullptr);
}

void CapBackstop::Tripped(const Error& reason) {
  if (!slot) slot = new Slot;
  Watchdog::Get().Watch(slot, WatchClock::now() + std::chrono::milliseconds(kCapGraceMs), 0, &reason);
}

void CapBackstop::Unwatch() {
  if (slot) Watchdog::Get().Unwatch(slot);
}
