// The script host: the facade through which the client library runs scripts.
//
// A host picks its engine by script version (only Lua 5.3 exists), keeps the
// optional caps on the memory and run time its scripts may use with the
// running totals, keeps the configuration callbacks that script bindings
// apply to the client objects a script creates, and runs files, strings and
// global functions.
//
// Invariants:
// - `curMem` counts the bytes the engine's allocator has granted and not yet
//   got back, and the memory charged to the script outside Lua (SQLite's,
//   the lines of its maps), in 64 bits; a refused request is not counted,
//   and with a memory cap `curMem` never exceeds it, before or after a trip.
// - `curTime` totals the time spent inside the engine over the host's life.
// - Once a cap (or a trace failure, or a child that ran over time) has
//   cancelled the host, the running script is stopped even where it catches
//   the error, and the host refuses every later run with the error that
//   cancelled it: a cancelled host never runs a script without its caps.
// - A step of the script that does not come back to the engine's checks
//   ends at the time cap's grace all the same (capbackstop.h): by default
//   the process ends, with the cap's message. A host with a cap whose
//   backstop cannot be started runs no script code: it is cancelled with
//   that error at the first entry.
// - The configuration lists live as long as the host; bindings hold their
//   address, so a callback registered after the engine was built applies to
//   objects created afterwards.
//
// A host and its engine belong to the thread that created them.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clientlib/support/error.h"

class ClientApi;
class ClientUserLua;
class StrBuf;

enum SCR_VERSION : unsigned { Q7SCRIPT_UNKNOWN = 0, Q7SCRIPT_LUA_53 = 1 };
enum SCR_BINDING_LIBNAME : unsigned { Q7SCRIPT_CLIENTAPI = 0, Q7SCRIPT_CLIENTUSER = 1, Q7SCRIPT_LUA53 = 2 };
enum class SCR_BINDING_LUA_OPTS : int { OS_EXIT = 0 };

using scriptMem_t = uint64_t;
using scriptTime_t = int64_t;  // nanoseconds
using scriptTimeInc_t = std::chrono::steady_clock::time_point;
using q7_any = std::any;

using ClientApiBindCfg = std::function<void(ClientApi&)>;
using ClientUserBindCfg = std::function<void(ClientUserLua&)>;
using LuaBindCfg = std::function<bool(SCR_BINDING_LUA_OPTS)>;

class q7script {
 public:
  enum class DEBUG : int { NONE = 0, TRACING = 1, CRYSTAL_BALL = 2 };

  // The engine behind the host.
  class impl {
   public:
    explicit impl(q7script& p) : parent(p) {}
    virtual ~impl() = default;
    virtual bool SupportsDebugType(DEBUG type) const = 0;
    virtual void SetDebug(DEBUG type, const StrBuf* id, const StrBuf& dir, Error* e) = 0;
    virtual bool doFile(const char*, Error*) { return false; }
    virtual bool doStr(const char*, Error*) { return false; }
    virtual bool doBuffer(std::string_view, const char*, Error*) { return false; }
    virtual q7_any doScriptFn(const char* name, Error* e) = 0;
    virtual bool fnExists(const char* name) = 0;
    virtual const char* getImplName() const { return "no scripting engine"; }
    virtual const char* getImplVersion() const { return "no scripting engine version"; }
    virtual int os_execute(void* call) = 0;
    virtual bool timeBreakCb(void* state) = 0;
    virtual void debugCb(void* state, void* hookRecord) = 0;
    virtual void SetRealError(const Error* e) = 0;
    virtual void* getState() = 0;
    // The caps were changed (the engine adjusts its checks).
    virtual void CapsChanged() {}
    // Closes the engine's state: the script's finalizers run, under the
    // caps. Later runs find no state.
    virtual void Close() {}

   protected:
    q7script& parent;
  };

  q7script(SCR_VERSION v, int apiVersion, Error* e);
  q7script(const q7script&) = delete;
  q7script& operator=(const q7script&) = delete;
  virtual ~q7script();

  // 0 removes the cap. It may be set or changed at any time: it holds from
  // then on in every coroutine, also in one made before.
  void SetMaxTime(unsigned seconds);
  void SetMaxMem(unsigned mebibytes);

  // Appends the callable that value holds to the list named by lib.
  void ConfigBinding(SCR_BINDING_LIBNAME lib, const q7_any& value, Error* e);

  bool doFile(const char* path, Error* e);
  bool doStr(const char* code, Error* e);
  // Runs code under the chunk name chunkName ("@path" names a file in
  // messages as a file run by doFile would be).
  bool doBuffer(std::string_view code, const char* chunkName, Error* e);
  // Calls the global function with no arguments; the holder carries its
  // first result (a `lua53::Ref` for the Lua engine), or nothing on failure.
  q7_any doScriptFn(const char* name, Error* e);
  bool fnExists(const char* name);
  // Closes the engine now, as the destructor would: the finalizers of the
  // script's objects run, under the caps. e gets the error that stopped the
  // script when one did (during the close or before it); later runs are
  // refused.
  void Close(Error* e);

  std::string getElapsedTime() const { return fmtDuration(curTime); }
  int getAPIVersion() const { return apiVersion; }
  const char* getImplName() const;
  const char* getImplVersion() const;
  impl* GetImpl() { return pimpl.get(); }
  SCR_VERSION GetScriptType() const { return scriptType; }

  bool SupportsDebugType(DEBUG type) const;
  // The engine keeps id by address: it must outlive the host.
  void SetDebug(DEBUG type, const StrBuf* id, const StrBuf& dir, Error* e);
  static bool DebugStrToEnum(const char* text, DEBUG& out);
  static bool DebugEnumToStr(DEBUG type, std::string& out);

  // For the engine.
  void beginTime() { startTime = Now(); }
  void addTime();
  // Folds the elapsed time in; true when the time cap is reached.
  bool checkTime();
  // True when the memory cap is reached.
  bool checkMem() const { return maxMem != 0 && curMem >= maxMem; }
  static scriptTimeInc_t Now() { return std::chrono::steady_clock::now(); }
  // hours:minutes:seconds, each at least two digits.
  static std::string fmtDuration(scriptTime_t ns);
  std::string fmtMem(scriptMem_t bytes) const { return std::to_string(bytes); }
  // Milliseconds left under the time cap (at least 1), -1 without a cap,
  // 0 once cancelled.
  int64_t RemainingMs();

  int os_execute(void* call);
  bool timeBreakCb(void* state);
  void debugCb(void* state, void* hookRecord);
  void SetRealError(void* state, const Error* e);

  // Cancels the host for good; reason is what later runs are refused with.
  void Cancel(const Error& reason);
  bool IsCancelled() const { return scriptCancelled; }
  const Error& CancelReason() const { return cancelReason; }

  scriptMem_t GetCurMem() const { return curMem; }
  scriptMem_t GetMaxMem() const { return maxMem; }
  scriptTime_t GetCurTime() const { return curTime; }
  scriptTime_t GetMaxTime() const { return maxTime; }

  // The engine's allocator keeps the count.
  void GrantMem(scriptMem_t bytes) { curMem += bytes; }
  void ReleaseMem(scriptMem_t bytes) { curMem -= bytes < curMem ? bytes : curMem; }

  // The server the user configured: the port of the user's own settings
  // (the environment or the enviro file, never a configuration file found
  // up the tree; the default when neither names one) when the engine was
  // built, or the one the program names instead (its command line's, or
  // the connection an extension serves). Connections of the scripts answer
  // only it with the user's password, tickets or sign-on, and only it may
  // be a command-pipe port.
  void SetUserPort(std::string port) { userPort = std::move(port); }
  const std::string& UserPort() const { return userPort; }

  std::vector<ClientApiBindCfg>& GetClientApiBindCfgs() { return ClientApiBindCfgs; }
  std::vector<ClientUserBindCfg>& GetClientUserBindCfgs() { return ClientUserBindCfgs; }
  std::vector<LuaBindCfg>& GetLuaBindCfgs() { return LuaBindCfgs; }

 private:
  // Refuses a run before it starts; true when refused.
  bool Refused(Error* e);

  std::unique_ptr<impl> pimpl;
  const int apiVersion;
  scriptMem_t curMem = 0;
  scriptMem_t maxMem = 0;
  scriptTime_t curTime = 0;
  scriptTime_t maxTime = 0;
  scriptTimeInc_t startTime{};
  bool scriptCancelled = false;
  bool closed = false;
  Error cancelReason;
  const SCR_VERSION scriptType;
  std::string userPort;
  std::vector<ClientApiBindCfg> ClientApiBindCfgs;
  std::vector<ClientUserBindCfg> ClientUserBindCfgs;
  std::vector<LuaBindCfg> LuaBindCfgs;
};
