// The backstop of a script's caps: a watchdog outside the interpreter.
//
// The engine stops a script at a cap through checks the script comes back
// to: the count hook, the checks in the loops of library functions, the
// waits of `os.execute`, of transfers and of commands. A step that does not
// come back to them (a library call that neither calls a function nor
// allocates, a wait inside C code) would outlive the cap. The backstop does
// not depend on the script: each entry of a host with a time cap into its
// engine is watched from its start with the time the cap leaves it, and a
// trip of either cap during an entry is watched from the moment it
// happened. When the cap's time and then the grace have passed (or the
// grace after a trip) and the same entry is still under way, the overrun
// action runs with the cap's error.
//
// The grace is longer than the slowest stop the engine makes by itself (an
// `os.execute` child that ignores SIGTERM gets SIGKILL 100 ms later, and
// the wait for a killed child ends after a second): a script that comes
// back to its checks ends with the cap's error as a failed run, and the
// backstop acts only on a step that does not.
//
// One thread per process at most: started when the first host with a cap
// enters its engine, ended and joined when the last such host is gone,
// asleep until the earliest moment due (no polling). A forked child starts
// its own. When the thread cannot be started (a process at its thread
// limit), Watch says so and the engine runs no capped script: a cap
// without its backstop would not hold.
//
// Whether an entry is still under way is decided, and the action taken on,
// in one hold of the watchdog's lock: an entry that ends after that waits
// until the action has returned (the default action never does), so no
// action is taken on an entry that is over.
#pragma once

#include <cstdint>

class Error;

// The grace after a cap's time (or a trip) before the backstop acts.
inline constexpr int kCapGraceMs = 2000;
// The exit status of a process the default action ends: a failed command's.
inline constexpr int kCapOverrunStatus = 1;
// How long the default action waits for the interrupt's clean-ups.
inline constexpr int kCapCleanupBoundMs = 5000;

// What happens when a step has outlived its cap by the grace: the one
// setting of a program that embeds the library, set at start-up (null
// restores the default).
//
// The default, EndProcessAtCapOverrun, ends the process as `tavix` ends a
// failed command: the cap's message goes to standard error as one line,
// first (written as it was prepared when the entry was watched, taking no
// lock, so that neither a clean-up that hangs nor a step that holds a lock
// of the clean-ups can keep it back), then the interrupt's clean-ups run
// (temporary files removed, connections shut, `os.execute` children ended,
// the terminal's echo put back), and the process exits with
// kCapOverrunStatus. The message and the clean-ups get at most
// kCapCleanupBoundMs together; the process ends then whatever they do.
//
// A program's own action runs on the backstop's thread while the step goes
// on. It may end the process its own way, or return: the step then runs to
// its end, and the run fails with the cap's error (the host is stopped by
// its next check). The entry's end waits for the action to return, so the
// action must not wait for the step, nor destroy a host.
using CapOverrunAction = void (*)(const Error& capError);
void SetCapOverrunAction(CapOverrunAction action);

[[noreturn]] void EndProcessAtCapOverrun(const Error& capError);

// The watch of one host, kept by its engine and changed only on the thread
// that runs the engine.
class CapBackstop {
 public:
  CapBackstop() = default;
  ~CapBackstop();
  CapBackstop(const CapBackstop&) = delete;
  CapBackstop& operator=(const CapBackstop&) = delete;

  // An entry into the engine is under way from now, leftNs under a time cap
  // of capNs (at or below 0: the cap is reached); with a cap of 0 the entry
  // is not watched, but a trip during it will be (a host with a memory cap
  // alone). 0 when the backstop's thread runs; otherwise the error number
  // of its start, and nothing is watched.
  int Watch(int64_t leftNs, int64_t capNs);
  // A cap tripped during the entry under way, for reason: the entry must end
  // within the grace from now.
  void Tripped(const Error& reason);
  // The entry ended, or waits on the person at the terminal (the editor of
  // an edit request): no longer watched.
  void Unwatch();

  struct Slot;

 private:
  Slot* slot = nullptr;
  // The time cap the slot's prepared message is for (0: none prepared).
  int64_t preparedCapNs = 0;
};
