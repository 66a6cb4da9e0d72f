// Interrupts, timers and terminal echo.
//
// `Signaler` turns SIGINT, SIGTERM and SIGHUP into an orderly end: objects
// that hold something to undo (a temporary file, a connection, a terminal
// with echo off) register a clean-up, and on any of them every registered
// clean-up runs once, newest first, before the process ends: with exit
// status 255 after an interrupt, by the signal itself after the others.
//
// The signal handler itself only records the interrupt and wakes a watcher
// thread through a self-pipe; the clean-ups run on that watcher thread, where
// they may take locks, free memory and call any library function. The
// watcher is started on the first registration (or by `Init`) in each
// process, so a forked child gets its own. An interrupt in a process that
// has no watcher has nothing registered to clean up and ends at once with
// status 255.
//
// `Timer` measures wall-clock milliseconds; `StrMs` prints milliseconds as
// compact seconds; `NoEcho` turns terminal echo off while a password is
// typed and restores it, also when the user interrupts.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "clientlib/support/strbuf.h"

using SignalFunc = void (*)(void* ptr);

struct SignalMan {
  SignalMan* next;
  SignalFunc callback;
  void* ptr;
};

class Signaler {
 public:
  Signaler();
  ~Signaler();
  Signaler(const Signaler&) = delete;
  Signaler& operator=(const Signaler&) = delete;

  // Prepares the clean-up machinery (starts the watcher of this process).
  void Init();
  std::mutex& GetMutex() { return mutex; }

  // Registers callback(ptr) to run on an interrupt; ignored while disabled.
  void OnIntr(SignalFunc callback, void* ptr);
  // Removes the newest registration keyed by ptr (also while disabled, so
  // no registration outlives its object).
  void DeleteOnIntr(void* ptr);

  // Runs change with the registrations locked, so that no clean-up runs
  // meanwhile: a clean-up sees all of what change did or none of it (a file
  // created and recorded for removal, say). Once the clean-ups have run the
  // process is ending: change is not run, and the answer is false.
  bool WhileNoCleanup(const std::function<void()>& change);

  // Records the interrupt; the only thing the signal handler does.
  void Intr();
  // Runs the clean-ups, newest first, unless disabled; the watcher calls it
  // before it ends the process, as does any other end of the process that
  // wants them (they run once, whichever asks first). Clean-ups must not
  // register or deregister.
  // They run on the watcher thread while the command's threads (the
  // connections of a parallel transfer among them) go on: a clean-up reads
  // only what its object changes under WhileNoCleanup, and never closes a
  // descriptor another thread may be using.
  void RunCleanups();
  // Installs the handler again (after Block), keeping another component's.
  void Catch();
  // Makes the process ignore SIGINT.
  void Block();

  void Disable() { disable = 1; }
  void Enable() { disable = 0; }
  bool GetState() const { return disable != 0; }
  bool IsIntr() const { return isIntr; }

 private:
  void Install();
  void StartWatcher();

  SignalMan* list = nullptr;
  volatile int disable = 0;
  volatile bool isIntr = false;
  bool cleaned = false;  // the clean-ups have run; under mutex
  std::mutex mutex;
  std::mutex watcherMutex;
};

// The process-wide signaler, built before the program starts.
extern Signaler signaler;

// Calls m's callback with m's key.
void runCallback(SignalMan* m);

class Timer {
 public:
  struct timer {
    long sec = 0;
    long usec = 0;
  };

  void Start() { Set(start); }
  void Restart() { start = stop; }
  // Milliseconds from start to now. 64-bit, so runs of weeks do not wrap.
  int64_t Time();
  // start as decimal microseconds since the epoch; Parse is the inverse.
  const StrPtr& Fmt(StrBuf& buf) const;
  void Parse(const StrPtr& text);
  static void Set(timer& t);

  timer start;
  timer stop;
};

// Milliseconds as compact seconds: ".005", "1.23", "12.3", "123".
class StrMs : public StrPtr {
 public:
  explicit StrMs(int64_t ms);
  StrMs(const StrMs&) = delete;
  StrMs& operator=(const StrMs&) = delete;

 private:
  char buf[24];
};

struct EchoContext;

// Terminal echo off for the object's lifetime. Create it with new: an
// interrupt restores the terminal and frees the object.
class NoEcho {
 public:
  NoEcho();
  ~NoEcho();
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  void SetCleanup(bool c) { cleanup = c; }

 private:
  EchoContext* context;
  bool cleanup = false;
};
