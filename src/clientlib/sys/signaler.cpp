#include "clientlib/sys/signaler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// The signals that end the process in order: an interrupt, and a request
// to end (SIGTERM) or a closed terminal (SIGHUP), which must not leave a
// temporary file behind either.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The handlers that were in force before ours, put back during clean-up so
// a second signal gets the old treatment (by default: end at once).
struct sigaction istat[kSignalCount];

// Ends the process after the clean-ups: status 255 for an interrupt, as
// before; the other signals end it by the signal itself, as its sender
// expects.
[[noreturn]] void EndBy(int sig) {
  if (sig != SIGINT) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  _exit(255);
}

// The self-pipe of the watcher and the process that owns the watcher. After
// fork the child sees the parent's pid here and starts its own.
std::atomic<int> watcherWriteFd{-1};
std::atomic<pid_t> watcherPid{0};

// Whether this process's watcher runs, so that the check made at every
// registration (each connection, each file) costs no system call. A forked
// child clears it: its copy says yes, but the watcher thread stayed behind.
std::atomic<bool> watcherRunning{false};
void ForgetWatcherInChild() { watcherRunning.store(false); }

void onintr(int sig) {
  int saved = errno;
  signaler.Intr();
  if (watcherPid.load() == getpid()) {
    char c = static_cast<char>(sig);
    ssize_t n;
    do {
      n = write(watcherWriteFd.load(), &c, 1);
    } while (n < 0 && errno == EINTR);
    errno = saved;
    return;
  }
  // No watcher in this process: nothing was registered here.
  EndBy(sig);
}

void watch(int readFd) {
  char c;
  for (;;) {
    ssize_t n = read(readFd, &c, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: never run the clean-ups by mistake
  }
  signaler.RunCleanups();
  EndBy(static_cast<unsigned char>(c));
}

}  // namespace

Signaler signaler;

Signaler::Signaler() { Install(); }

Signaler::~Signaler() = default;

void Signaler::Install() {
  struct sigaction ours {};
  ours.sa_handler = onintr;
  sigemptyset(&ours.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction previous {};
    if (sigaction(kSignals[i], &ours, &previous) != 0) continue;
    istat[i] = previous;
    bool ignored = previous.sa_handler == SIG_IGN;
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != onintr && (!ignored || kSignals[i] != SIGINT)) {
      // Another component's handler, or an end the process ignores (SIGHUP
      // under nohup): it stays. (An ignored interrupt is caught again:
      // Block and Catch switch it.)
      sigaction(kSignals[i], &previous, nullptr);
    }
    if (previous.sa_handler == onintr) {
      // Reinstalled after Block or twice: remember the default, not ourselves.
      istat[i].sa_handler = SIG_DFL;
    }
  }
}

void Signaler::Init() { StartWatcher(); }

void Signaler::StartWatcher() {
  if (watcherRunning.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(watcherMutex);
  static const bool forkHandled = pthread_atfork(nullptr, nullptr, ForgetWatcherInChild) == 0;
  if (watcherPid.load() == getpid()) {
    watcherRunning.store(forkHandled, std::memory_order_release);
    return;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  try {
    std::thread(watch, fds[0]).detach();
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  watcherWriteFd.store(fds[1]);
  watcherPid.store(getpid());
  watcherRunning.store(forkHandled, std::memory_order_release);
}

void Signaler::OnIntr(SignalFunc callback, void* ptr) {
  if (disable) return;
  StartWatcher();
  std::lock_guard<std::mutex> guard(mutex);
  list = new SignalMan{list, callback, ptr};
}

void Signaler::DeleteOnIntr(void* ptr) {
  // Removed even while disabled: a registration left behind would point at
  // a freed object when the signaler is enabled again.
  std::lock_guard<std::mutex> guard(mutex);
  for (SignalMan** p = &list; *p; p = &(*p)->next) {
    if ((*p)->ptr != ptr) continue;
    SignalMan* gone = *p;
    *p = gone->next;
    delete gone;
    return;
  }
}

bool Signaler::WhileNoCleanup(const std::function<void()>& change) {
  std::lock_guard<std::mutex> guard(mutex);
  if (cleaned) return false;
  change();
  return true;
}

void Signaler::Intr() { isIntr = true; }

void Signaler::RunCleanups() {
  isIntr = true;
  if (disable) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &istat[i], nullptr);
  std::lock_guard<std::mutex> guard(mutex);
  // Once, whichever asks first: an interrupt may come while another end of
  // the process (the backstop of a script's caps) runs them.
  if (cleaned) return;
  cleaned = true;
  for (SignalMan* m = list; m;) {
    // Read the next one first: a callback may free its own object.
    SignalMan* next = m->next;
    runCallback(m);
    m = next;
  }
}

void Signaler::Catch() { Install(); }

void Signaler::Block() { signal(SIGINT, SIG_IGN); }

void runCallback(SignalMan* m) { m->callback(m->ptr); }

// Timer

void Timer::Set(timer& t) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  t.sec = tv.tv_sec;
  t.usec = tv.tv_usec;
}

int64_t Timer::Time() {
  Set(stop);
  return (int64_t{stop.sec} - start.sec) * 1000 + (int64_t{stop.usec} - start.usec) / 1000;
}

const StrPtr& Timer::Fmt(StrBuf& buf) const {
  buf.Clear();
  buf << static_cast<long long>(int64_t{start.sec} * 1000000 + start.usec);
  return buf;
}

void Timer::Parse(const StrPtr& text) {
  int64_t v = text.Atoi64();
  start.sec = static_cast<long>(v / 1000000);
  start.usec = static_cast<long>(v % 1000000);
}

// StrMs

StrMs::StrMs(int64_t ms) {
  if (ms < 0) ms = 0;
  int64_t r = ms % 1000;
  int64_t s = ms / 1000;
  // The 1000 holds r at three digits behind a placeholder "1" that becomes
  // the decimal point.
  int64_t formed = s * 10000 + 1000 + r;
  int point = -1;
  if (ms < 1000) {
    point = 0;
  } else if (ms < 10000) {
    formed /= 10;
    point = 1;
  } else if (ms < 100000) {
    formed /= 100;
    point = 2;
  } else {
    formed /= 10000;
  }
  buffer = Itoa64(formed, buf + sizeof(buf));
  length = static_cast<uint32_t>(buf + sizeof(buf) - 1 - buffer);
  if (point >= 0) buffer[point] = '.';
}

// NoEcho

struct EchoContext {
  struct termios tio;
  struct termios tio2;
  bool saved = false;
};

namespace {

void noEchoCleanup(void* ptr) {
  NoEcho* n = static_cast<NoEcho*>(ptr);
  // The registration list is locked while clean-ups run: the destructor
  // must not deregister.
  n->SetCleanup(false);
  delete n;
}

}  // namespace

NoEcho::NoEcho() : context(new EchoContext) {
  if (tcgetattr(0, &context->tio2) == 0) {
    context->saved = true;
    context->tio = context->tio2;
    context->tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    tcsetattr(0, TCSANOW, &context->tio);
  }
  cleanup = true;
  signaler.OnIntr(noEchoCleanup, this);
}

NoEcho::~NoEcho() {
  if (context->saved) tcsetattr(0, TCSANOW, &context->tio2);
  ssize_t n;
  do {
    n = write(1, "\n", 1);
  } while (n < 0 && errno == EINTR);
  if (cleanup) {
    cleanup = false;
    signaler.DeleteOnIntr(this);
  }
  delete context;
}
