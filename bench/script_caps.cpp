// How far past a time cap a script runs; see README.md.
//   script_caps [memory-cap-MiB]
// Single C calls run to their end: the cap is checked between Lua
// instructions and on allocations, not inside a library function's loop.
// The backstop acts on a call that outlives the cap by its grace: here it
// only notes when (the call goes on); the last rows end a process by the
// default action and time it.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "clientlib/script/capbackstop.h"
#include "clientlib/script/q7script.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/support/strbuf.h"

namespace {

// A table whose reads and writes call C functions and whose length is
// 2^31 - 2: library loops over it run no Lua instruction.
constexpr const char* kProxy =
    "t = setmetatable({}, {__index = rawequal, __newindex = rawequal, __len = function() return (1 << 31) - 2 end})";
constexpr const char* kLike = "db = lsqlite3.open_memory() s = string.rep('a', 16 << 20) st = db:prepare('select ? like ?')";
constexpr const char* kLike48 =
    "db = lsqlite3.open_memory() s = string.rep('a', 48 << 20) st = db:prepare('select ? like ?')";
constexpr const char* kGlob = "db = lsqlite3.open_memory() s = string.rep('a', 16 << 20) st = db:prepare('select glob(?2, ?1)')";
// A plain table that claims a length of 2^63 - 2 and holds nothing: a
// shift over it reads and writes absent entries, calling nothing.
constexpr const char* kClaimed = "t = setmetatable({}, {__len = function() return math.maxinteger - 1 end})";
constexpr const char* kSet = "set = '[' .. ('a'):rep(1 << 20) .. 'b]*c' s = ('b'):rep(100000)";
// A: 4 MiB of 'a'; N: 2 MiB of 'a' and a 'b'; S: 2 MiB of 'b' and an 'a'.
constexpr const char* kTexts =
    "db = lsqlite3.open_memory() db:exec('create temp table t(A, N, S)') "
    "local st = db:prepare('insert into t values (?, ?, ?)') "
    "st:bind_values(('a'):rep(1 << 22), ('a'):rep(1 << 21) .. 'b', ('b'):rep(1 << 21) .. 'a') st:step() st:finalize()";
constexpr const char* kInstr =
    "db = lsqlite3.open_memory() st = db:prepare('select instr(?, ?)') "
    "st:bind_values(string.rep('a', 1 << 22), string.rep('a', 1 << 21) .. 'b')";

struct Case {
  const char* name;
  const char* setup;  // Lua code before the call, stopped by the cap like any
  const char* call;   // one long call of a library function
  bool endless = false;  // runs for hours without a cap: measured only under it
};

const Case kCases[] = {
    {"endless Lua loop (for comparison)", "", "while true do end"},
    {"string.rep, 1 GiB", "", "local s = string.rep('x', 1 << 30)"},
    {"string.rep, 64 MiB", "", "local s = string.rep('x', 1 << 26)"},
    {"load of 64 MiB: one comment", "s = '--' .. string.rep('x', 1 << 26)", "local f = load(s)"},
    {"load of 64 MiB of code", "s = string.rep('x = 1 ', (1 << 26) // 6)", "local f = load(s)"},
    {"table.concat, 2^22 strings of 16 bytes (64 MiB)",
     "t = {} for i = 1, 1 << 22 do t[i] = 'abcdefghijklmnop' end", "local s = table.concat(t)"},
    {"plain find, 8 MiB subject, 4 KiB pattern",
     "s = string.rep('a', 8 << 20) p = string.rep('a', 4096) .. 'b'", "s:find(p, 1, true)"},
    {"table.sort, 2^20 numbers", "t = {} for i = 1, 1 << 20 do t[i] = (i * 7919) % 1000003 end", "table.sort(t)"},
    {"os.execute child ignoring SIGTERM", "", "os.execute(\"sh -c 'trap \\\"\\\" TERM; exec sleep 60'\")"},
    {"string.rep of an empty string, 2^63 - 1 times", "", "local s = string.rep('', math.maxinteger)"},
    {"table.move over C metamethods, 2^62 steps", kProxy, "table.move(t, 1, math.maxinteger - 1, 2)"},
    {"table.sort of 2^31 proxied values, C comparator", kProxy, "table.sort(t, rawequal)"},
    {"SQLite LIKE, 16 MiB subject, '%' and 63 bytes", kLike, "st:bind_values(s, '%' .. string.rep('a', 62) .. 'b') st:step()"},
    {"SQLite LIKE, 16 MiB subject, 32 times '%a'", kLike, "st:bind_values(s, string.rep('%a', 31) .. '%b') st:step()"},
    {"SQLite GLOB, 16 MiB subject, '*' and 63 bytes", kGlob, "st:bind_values(s, '*' .. string.rep('a', 62) .. 'b') st:step()"},
    {"SQLite LIKE, 48 MiB subject, '%' and 63 bytes", kLike48, "st:bind_values(s, '%' .. string.rep('a', 62) .. 'b') st:step()"},
    {"SQLite instr, 2 MiB needle in 4 MiB", kInstr, "st:step()"},
    {"a C function that does not come back", "", "sleep_until_the_backstop() while true do end"},
    {"table.insert at 1, a plain table claiming 2^63 - 2 entries", kClaimed, "table.insert(t, 1, true)", true},
    {"table.remove at 1, a plain table claiming 2^63 - 2 entries", kClaimed, "table.remove(t, 1)", true},
    {"find '%b()' in 4 MiB of '('", "s = ('('):rep(4 << 20)", "s:find('%b()')", true},
    {"find, a 1 MiB set with '*' over 100 KB", kSet, "s:find(set)", true},
    {"gsub, a 1 MiB set with '*' over 100 KB", kSet, "s:gsub(set, '')", true},
    {"SQLite replace, 2 MiB pattern in 4 MiB", kTexts, "for v in db:urows('select length(replace(A, N, 1)) from t') do end"},
    {"SQLite trim, a set of 2 MiB characters over 4 MiB", kTexts, "for v in db:urows('select length(trim(A, S)) from t') do end"},
    {"SQLite printf('%.*c', 2147483647, 'x')", "db = lsqlite3.open_memory()",
     "for v in db:urows(\"select printf('%.*c', 2147483647, 'x')\") do end"},
    {"SQLite printf('%.*c', 900000000, 'x')", "db = lsqlite3.open_memory()",
     "for v in db:urows(\"select length(printf('%.*c', 900000000, 'x'))\") do end"},
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// When the backstop last acted (the epoch: not since the run began).
std::atomic<Clock::rep> backstopActed{0};

void NoteOverrun(const Error&) { backstopActed = Clock::now().time_since_epoch().count(); }

// A step that never comes back to the engine's checks while the backstop
// has not acted (at most a minute).
int SleepUntilTheBackstop(lua_State*) {
  for (int i = 0; i < 600 && backstopActed == 0; ++i) poll(nullptr, 0, 100);
  return 0;
}

// A step that never comes back at all.
int SleepForEver(lua_State*) {
  for (;;) pause();
}

std::string BackstopSince(Clock::time_point start) {
  Clock::rep acted = backstopActed;
  if (acted == 0) return "-";
  double at = std::chrono::duration<double>(Clock::time_point(Clock::duration(acted)) - start).count();
  return std::to_string(at).substr(0, 4) + " s";
}

std::unique_ptr<q7script> NewHost(unsigned seconds, unsigned memCap) {
  Error e;
  auto host = std::make_unique<q7script>(Q7SCRIPT_LUA_53, 1, &e);
  host->SetMaxTime(seconds);
  host->SetMaxMem(memCap);
  auto* L = static_cast<lua_State*>(host->GetImpl()->getState());
  lua_register(L, "sleep_until_the_backstop", SleepUntilTheBackstop);
  lua_register(L, "sleep_for_ever", SleepForEver);
  return host;
}

// The default action on a step that never comes back, in a child process:
// when the process ended (from the run's start), how, and what it said.
void EndOfAProcess(unsigned seconds, unsigned memCap, const char* call) {
  int err[2];
  if (pipe(err) != 0) return;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    SetCapOverrunAction(nullptr);
    std::unique_ptr<q7script> host = NewHost(seconds, memCap);
    Error e;
    host->doStr(call, &e);
    _exit(100);
  }
  close(err[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double ended = Seconds(start);
  while (!said.empty() && said.back() == '\n') said.pop_back();
  std::printf("| `%s`, time cap %u s, memory cap %u MiB | status %d: %s | %.2f s |\n", call, seconds, memCap,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1, said.c_str(), ended);
}

std::string Outcome(const Error& e) {
  if (!e.Test()) return "success";
  StrBuf text;
  e.Fmt(text);
  std::string reported(text.Text(), static_cast<size_t>(text.Length()));
  while (!reported.empty() && reported.back() == '\n') reported.pop_back();
  return reported;
}

}  // namespace

// For each case: the time of the call alone (without a time cap: how far
// it runs past a cap that trips just as it starts), then setup and call
// under a one-second cap: what the run reported, when the backstop acted
// (it only notes the moment here) and when the run ended. Then the default
// action ends processes.
int main(int argc, char** argv) {
  unsigned memCap = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
  std::printf("memory cap: %u MiB (0: none); the backstop's grace: %d ms\n\n", memCap, kCapGraceMs);
  std::printf("| case | the call alone | under a 1 s cap: reported | backstop acted | ended after |\n"
              "|---|---|---|---|---|\n");
  SetCapOverrunAction(NoteOverrun);
  for (const Case& c : kCases) {
    double alone = -1;
    std::string call = c.call;
    // Without a cap these would run for hours: they are measured under it.
    if (call.find("while true") == std::string::npos && call.find("os.execute") == std::string::npos &&
        c.setup != kProxy && !c.endless) {
      Error e;
      q7script host(Q7SCRIPT_LUA_53, 1, &e);
      host.SetMaxMem(memCap);
      host.doStr(c.setup, &e);
      auto start = Clock::now();
      host.doStr(c.call, &e);
      alone = Seconds(start);
    }
    Error e;
    std::unique_ptr<q7script> host = NewHost(1, memCap);
    std::string code = std::string(c.setup) + "\n" + c.call;
    backstopActed = 0;
    auto start = Clock::now();
    host->doStr(code.c_str(), &e);
    double capped = Seconds(start);
    host.reset();
    std::string aloneText = alone < 0 ? "-" : std::to_string(alone).substr(0, 5) + " s";
    std::printf("| %s | %s | %s | %s | %.2f s |\n", c.name, aloneText.c_str(), Outcome(e).c_str(),
                BackstopSince(start).c_str(), capped);
  }
  std::printf("\n| the default action on | the process ended with | after |\n|---|---|---|\n");
  for (int i = 0; i < 3; ++i) EndOfAProcess(1, memCap, "sleep_for_ever()");
  return 0;
}
