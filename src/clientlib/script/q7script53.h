// The Lua 5.3 engine of the script host, and the environment scripts see.
//
// One Lua state per host, built with an allocator that counts every byte
// against the host's memory cap (small blocks come from a pool of its own,
// see smallblocks.h) and an instruction-count hook (every 32,768
// instructions) that folds time into the host's total and stops a script
// that runs over its time cap. A failure the host detects while Lua runs (a
// cap, the refused `os.exit`, a trace problem) is the pending error
// (`realError`), which replaces Lua's own message when the run fails.
//
// The environment, built once in this order: the standard libraries base,
// package, coroutine, string, os, math, table and io (no debug, no utf8);
// the preloaded modules cjson, cjson.safe, lsqlite3, lcurl and lcurl.safe
// (each also a global under its exact name); the searcher of the Lua modules
// compiled into the program (chunk names "@Internal/<name>"), consulted after
// the Lua path; the namespace `Orlith.Core.Q7API` filled by the binding
// steps the client layers register; the aliases `Tarnwell` at API level 1;
// the table `Q7`.
//
// Sandbox: chunks load as text only (bytecode is refused by `load`,
// `loadfile`, `dofile` and the runs alike); `io.popen`, `package.loadlib`
// and the searchers of native modules are absent; `os.execute` runs its
// command from an argument vector without a shell, in its own process
// group, without the secret variables (runcommand.h's SpawnChild), within
// the time cap (SIGTERM, SIGKILL 100 ms later, each to the child and to its
// group; the wait after it bounded), and returns the child's real status; `os.exit` and
// `os.setlocale` raise errors. What scripts open and read of the process
// (files, `os.getenv`) is scriptio.h's.
//
// Under a time cap the hook also sees every function call (Lua's or C's,
// also one made from C) and reads the clock every 4,096 of them.
//
// Bounded single calls: `string.rep` makes nothing for an empty result
// (Lua's own loops n times copying nothing) and checks the time cap as it
// copies; `table.move`, `table.insert` and `table.remove` check it every
// 4,096 steps of their shifts, which may call metamethods that are C
// functions (`rawequal`), or touch only absent entries of a table whose
// `__len` claims up to 2^63 of them, and so run no Lua instruction the
// count hook could see and allocate nothing.
//
// A trip is final: once the host is cancelled every bound function refuses
// at once with the trip's error (lua53::SetGate), and every call, also of
// a C function from C (`table.sort(t, pcall)` calls its comparator so),
// ends in the hook's error.
//
// From the first engine on, the process is not dumpable: a child of the
// same user (of `os.execute` or any other) cannot read its environment,
// memory or open files through `/proc`. A process of root reads them
// still (see docs/security.md).
//
// Caps hold in all of a script's code: Lua runs `__gc` metamethods with
// hooks off, so `setmetatable` keeps a script's finalizer from Lua and a
// sentinel object runs it, when its table is collected, in a coroutine of
// its own that has the engine's hook; `coroutine.resume` and
// `coroutine.wrap` note the coroutines they run, so that a cap stops each
// of them, and refuse to resume one once the host is cancelled; a
// finalizer's coroutine is noted likewise, so a memory trip it catches
// stops it too. A coroutine is given the engine's hook whenever it is
// resumed, so one made before a time cap was set is checked under it.
// `xpcall`'s message handler runs with the hook where Lua would run it
// without (after an error the hook raised), so it runs only while the host
// is not stopped: once a cap has tripped the message goes on as it is.
//
// Beside the checks, every entry under a time cap is watched from outside
// the interpreter (capbackstop.h): a step that never comes back to a check
// ends at the cap's grace. A host with a cap (time or memory) whose
// backstop cannot start runs no script code: it is stopped with that error
// at the entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "clientlib/script/capbackstop.h"
#include "clientlib/script/lua53.h"
#include "clientlib/script/q7script.h"
#include "clientlib/script/smallblocks.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/secretfiles.h"

class FileSys;

// The binding steps of the client-API classes and the Q7 object model,
// registered by the packages that define them (the engine stands without
// them). Each runs in protected mode with the target table at index `table`
// and follows the rules of lua53.h: it may raise, and holds no C++ object
// with a destructor while it calls into Lua.
struct LuaBindingSteps {
  using Step = void (*)(lua_State* L, int table, q7script& host);
  // Into the namespace Orlith.Core.Q7API, in this order.
  Step errorLua = nullptr;
  Step clientUserLua = nullptr;
  Step fileSysLua = nullptr;
  Step clientApiLua = nullptr;
  // Into the global table Q7, in this order.
  Step q7Lua = nullptr;
  Step q7MapMaker = nullptr;
  Step q7Error = nullptr;
};

// Process-wide; set once at start-up, before any host is built. Null (the
// default) runs no step.
void SetLuaBindingSteps(const LuaBindingSteps* steps);
// Sets the non-null steps of steps and keeps those set before, so that each
// layer registers its own.
void AddLuaBindingSteps(const LuaBindingSteps& steps);

namespace lua53 {

// A Lua value kept alive in the registry: what `doScriptFn` returns. Copies
// share the reference; reading it after the engine is gone gives nil.
class Ref {
 public:
  Ref() = default;
  Ref(lua_State* L, int ref, std::shared_ptr<lua_State*> cell);
  int Type() const;
  bool IsNil() const { return Type() <= LUA_TNIL; }
  // The value when it has the type asked for: an integer (or a float of
  // integer value), a number, a boolean, a string; otherwise false.
  bool GetInteger(lua_Integer& out) const;
  bool GetBoolean(bool& out) const;
  bool GetString(std::string& out) const;
  // Pushes the value (nil when gone); needs one free stack slot.
  void Push(lua_State* L) const;

 private:
  struct Holder;
  std::shared_ptr<Holder> holder;
};

}  // namespace lua53

class impl53;

// The account of the memory a script holds outside Lua's allocator, kept
// by each block charged to it so that the block's release finds it after
// the engine is gone (engine is null then).
struct MemAccount {
  impl53* engine;
  std::atomic<long> refs{1};
  void Retain() { ++refs; }
  void Release();
};

class impl53 : public q7script::impl {
 public:
  // The trace state (see q7script53debug.cpp for the file's format).
  class Debug {
   public:
    Debug();
    ~Debug();
    void SetDebug(q7script::DEBUG type, const StrBuf* id, const StrBuf& dir, Error* e);
    // One hook event; false means the script must stop.
    bool TraceCB(lua_State* L, lua_Debug* ar, Error* e);
    q7script::DEBUG GetType() const { return type; }

   private:
    void LogHeader(StrBuf& out);
    const std::vector<std::string>* SourceLines(const std::string& path, Error* e);

    q7script::DEBUG type = q7script::DEBUG::NONE;
    StrBuf buf;
    const StrBuf pid;
    const StrBuf* id = nullptr;
    int64_t nowSeconds = 0;
    int nowNanos = 0;
    std::unique_ptr<FileSys> log;
    int level = 0;
    std::string lastFile;
    std::unordered_map<std::string, std::vector<std::string>> lines;
  };

  impl53(q7script& parent, Error* e);
  ~impl53() override;

  bool SupportsDebugType(q7script::DEBUG type) const override;
  void SetDebug(q7script::DEBUG type, const StrBuf* id, const StrBuf& dir, Error* e) override;
  bool doFile(const char* path, Error* e) override { return doCode(path, 0, nullptr, true, e); }
  bool doStr(const char* code, Error* e) override { return doCode(code, std::strlen(code), nullptr, false, e); }
  bool doBuffer(std::string_view code, const char* chunkName, Error* e) override {
    return doCode(code.data(), code.size(), chunkName, false, e);
  }
  q7_any doScriptFn(const char* name, Error* e) override;
  bool fnExists(const char* name) override;
  const char* getImplName() const override { return implName; }
  const char* getImplVersion() const override { return implVersion; }
  int os_execute(void* call) override;
  bool timeBreakCb(void*) override { return false; }
  void debugCb(void* state, void* hookRecord) override;
  void SetRealError(const Error* e) override;
  void* getState() override { return l; }
  void CapsChanged() override;
  void Close() override;

  q7script& Host() { return parent; }
  // Null once the state is closed: what handles kept by C++ objects test.
  const std::shared_ptr<lua_State*>& StateCell() const { return stateCell; }
  const Error& RealError() const { return realError; }

  // Every entry into the engine's Lua code goes through here: a run, a
  // hook lookup (which may run `_G.__index`), reading a result (which may
  // collect, and so run finalizers), single sign-on, a callback from C++.
  // Runs fn(L, ctx) on L, a thread of this engine, in protected mode as
  // lua53::Protected does, with the engine marked as the one running on
  // the thread for the entry's length (SQLite's memory is charged to it and
  // its files opened through the script's opener) and its time counted
  // from the outermost entry on.
  int Enter(lua_State* L, void (*fn)(lua_State*, void*), void* ctx, int nresults = 0, int nargs = 0);
  // Records a reached time cap as the pending error and cancels the host.
  void TimeCapReached(const char* where);
  // Whether the script must stop now: the host is cancelled, or its time
  // cap is reached (which is then recorded at where).
  bool MustStop(const char* where);
  // The error that stopped the host as one line, for the calls refused
  // once it is stopped.
  std::string StopText() const;
  // Memory the script holds outside Lua's allocator (C++ objects it owns,
  // SQLite's memory) counts against the same cap: false, and the cap's
  // trip, when bytes more would exceed it.
  bool ChargeMem(scriptMem_t bytes);
  void RefundMem(scriptMem_t bytes) { parent.ReleaseMem(bytes); }
  MemAccount* Account() { return account; }
  // The client's secret files as the settings named them when the engine
  // was built: what no opener of the script reaches.
  const SecretFiles& Secrets() const { return secrets; }
  // Coroutine resumes around a run of the script's code: false when they
  // nest deeper than Lua's C stack allows anyway. co gets the hook the
  // engine's state has now, as every coroutine has whenever it runs (one
  // made before a time cap was set had none).
  bool BeginResume(lua_State* co);
  void EndResume() { --resumeDepth; }
  // A hook event: false when the script must stop (the shim raises then).
  bool HookEvent(lua_State* L, lua_Debug* ar);
  // Around a wait on the person at the terminal that no cap can cut short
  // (the user's editor): the backstop leaves the entry alone meanwhile, and
  // watches it again with the time left afterwards.
  void PauseBackstop() { backstop.Unwatch(); }
  void ResumeBackstop();

  static const uint32_t maxInsStep = 0x8000;

 private:
  static void* allocator(void* ud, void* ptr, size_t osize, size_t nsize);
  void doBindings(Error* e);
  // A file (text is its path) or a buffer of len bytes, named chunkName
  // (null: after its first characters).
  bool doCode(const char* text, size_t len, const char* chunkName, bool isFile, Error* e);
  // True when more bytes would exceed the memory cap, which then trips.
  bool OverMemCap(scriptMem_t more);
  void Stop(const Error& reason);
  // The entry under way watched by the backstop with the time the cap
  // leaves it (a stopped host runs no more script code: not watched). A
  // host with a cap whose backstop cannot start is stopped with that error.
  void WatchEntry();
  class Entry;

  Debug debug;
  SecretFiles secrets;
  Error realError;
  MemAccount* account;
  CapBackstop backstop;
  // Set when the state starts closing: no program is started then.
  bool closing = false;
  // The coroutines being resumed, outermost first: each runs or waits for
  // the one after it. A cancelled host stops them all (a suspended one is
  // never resumed again), whether or not they had a count hook.
  static constexpr int kMaxResumes = 256;
  lua_State* resuming[kMaxResumes] = {};
  int resumeDepth = 0;
  // Declared before the state, so it outlives lua_close.
  SmallBlocks blocks;
  lua_State* l = nullptr;
  uint32_t growths = 0;  // allocation requests that asked for more memory
  int entries = 0;       // entries into the engine under way, nested
  uint32_t calls = 0;    // function calls seen by the hook under a time cap
  static constexpr uint32_t kCallsPerCheck = 4096;
  // Cleared when the state closes, so references outliving it read nil.
  std::shared_ptr<lua_State*> stateCell;
  static constexpr const char* implName = "Lua";
  static constexpr const char* implVersion = "5.3.6";
};

// The account of the script running on this thread (null when none): what
// memory that other libraries allocate for the script is charged to.
MemAccount* RunningAccount();

// Error conversion for bindings that call script functions. solfnCheck is
// given the status of a protected call (its message on top of the stack
// when it failed) and returns true when the call failed or e already holds
// a failure; solExcpESet reports a caught binding error.
bool solfnCheck(lua_State* L, int status, const char* engineName, const char* place, Error* e);
void solExcpESet(const std::exception& ex, const char* engineName, const char* place, Error* e);

// A stopped script's refusal, for a library function that finds the script
// stopped: raises the hook's error, which the run replaces with the pending
// one.
int RaiseStopped(lua_State* L);

// The engine of a state (any of its threads).
impl53* EngineOfState(lua_State* L);

// impl53::Enter on the engine of L.
inline int EnterEngine(lua_State* L, void (*fn)(lua_State*, void*), void* ctx, int nresults = 0, int nargs = 0) {
  return EngineOfState(L)->Enter(L, fn, ctx, nresults, nargs);
}

// The compiled-in Lua modules: the source of name, or null.
const std::string_view* InlineLuaModule(std::string_view name);
