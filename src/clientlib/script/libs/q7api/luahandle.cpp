/*
 * Keeps Lua values reachable from C++ through registry references and calls script functions on
 * the Lua thread that is running. A Handle pairs its reference with the engine's state cell, so it
 * reads as empty once the engine is gone. ScriptCall asks ThreadFor for the thread, which finds a
 * coroutine only inside the scope of an ActiveThread, and keeps the results on that stack until it
 * is destroyed. The remaining functions tie connections and edits to the engine's limits and stop
 * requests.
 */
#include "clientlib/script/libs/q7api/luahandle.h"

#include "clientlib/client/clientapi.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/sys/enviro.h"

namespace q7api {

namespace {

thread_local lua_State* activeMain = nullptr;
thread_local lua_State* activeThread = nullptr;

const char kSelvesKey = 0;

// luaL_ref can raise when memory runs out, so Take runs it under lua53::Protected.
void TakeRef(lua_State* L, void* p) { *static_cast<int*>(p) = luaL_ref(L, LUA_REGISTRYINDEX); }

struct CallContext {
  const Handle* fn;
  std::vector<lua53::Value>* args;
  int nresults;
  int status;
};

void CallThunk(lua_State* L, void* p) {
  auto& c = *static_cast<CallContext*>(p);
  luaL_checkstack(L, static_cast<int>(c.args->size()) + 2, "too many arguments");
  c.fn->Push(L);
  for (lua53::Value& v : *c.args) v.Push(L);
  c.status = lua53::PCall(L, static_cast<int>(c.args->size()), c.nresults);
}

// For the waits no cap can cut short: true, with the error that stopped
// the script in e, when the script is stopped or has run past its cap.
bool RunningScriptStopped(impl53* engine, Error* e) {
  if (!engine || !engine->MustStop("editor wait scriptCancel block")) return false;
  e->Merge(engine->Host().CancelReason());
  return true;
}

}  // namespace

bool Handle::Empty() const { return ref == LUA_NOREF || ref == LUA_REFNIL || !State(); }

void Handle::Set(lua53::Call& c, int i) {
  if (!Take(c.State(), i)) throw lua53::Error("not enough memory");
}

// The old reference is dropped first, so after a failure the handle is empty and does not hold the
// earlier value. None and nil count as success and leave it empty.
bool Handle::Take(lua_State* L, int i) {
  Reset();
  if (lua_type(L, i) <= LUA_TNIL) return true;
  if (!lua_checkstack(L, 2)) return false;
  lua_pushvalue(L, i);
  int newRef = LUA_NOREF;
  if (lua53::Protected(L, TakeRef, &newRef, 0, 1) != LUA_OK) {
    lua_pop(L, 1);
    return false;
  }
  ref = newRef;
  cell = EngineOfState(L)->StateCell();
  return true;
}

void Handle::Reset() {
  if (ref != LUA_NOREF && ref != LUA_REFNIL && State()) luaL_unref(State(), LUA_REGISTRYINDEX, ref);
  ref = LUA_NOREF;
  cell.reset();
}

void Handle::Push(lua_State* L) const {
  if (Empty()) {
    lua_pushnil(L);
    return;
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
}

lua53::Value Handle::Get() const {
  if (Empty()) return lua53::Value::Nil();
  // The reference number is captured, not the value, so the result must be pushed before this
  // handle is reset.
  int r = ref;
  return lua53::Value::Custom([r](lua_State* L) { lua_rawgeti(L, LUA_REGISTRYINDEX, r); });
}

lua_State* MainThread(lua_State* L) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* main = lua_tothread(L, -1);
  lua_pop(L, 1);
  return main;
}

// A recorded thread of another Lua state is ignored, since values cannot be used across states.
lua_State* ThreadFor(lua_State* main) { return activeThread && activeMain == main ? activeThread : main; }

// Saving the previous pair lets scopes nest; they must end in reverse order.
ActiveThread::ActiveThread(lua_State* running) : savedMain(activeMain), savedThread(activeThread) {
  activeMain = MainThread(running);
  activeThread = running;
}

ActiveThread::~ActiveThread() {
  activeMain = savedMain;
  activeThread = savedThread;
}

// The handle must not be empty, because lua_gettop needs a state; callers test Empty first.
ScriptCall::ScriptCall(const Handle& f) : fn(f), L(ThreadFor(f.State())), base(lua_gettop(L)) {}

ScriptCall::~ScriptCall() { lua_settop(L, base); }

int ScriptCall::Run(std::vector<lua53::Value> args, int nresults) {
  lua_settop(L, base);
  CallContext context{&fn, &args, nresults, LUA_OK};
  int status = EnterEngine(L, CallThunk, &context, LUA_MULTRET);
  // A failure of the thunk itself, such as a stack that cannot grow, comes before the status of
  // the script function.
  return status != LUA_OK ? status : context.status;
}

bool ScriptCall::String(int i, std::string& out) const {
  // Checked first because lua_tolstring would accept a number and convert it in place.
  if (lua_type(L, Result(i)) != LUA_TSTRING) return false;
  size_t len = 0;
  const char* s = lua_tolstring(L, Result(i), &len);
  out.assign(s, len);
  return true;
}

bool ScriptCall::Integer(int i, lua_Integer& out) const {
  // A numeric string is refused; 3.0 passes as 3, 2.5 does not, and out is then left unchanged.
  if (lua_type(L, Result(i)) != LUA_TNUMBER) return false;
  int ok = 0;
  lua_Integer v = lua_tointegerx(L, Result(i), &ok);
  if (ok) out = v;
  return ok != 0;
}

// Expects the object on top of the stack and leaves it there. The table has weak values, so
// remembering an object does not keep it alive.
void RememberSelf(lua_State* L, const void* ptr) {
  luaL_checkstack(L, 4, "self");
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kSelvesKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kSelvesKey);
  }
  lua_pushvalue(L, -2);
  lua_rawsetp(L, -2, ptr);
  lua_pop(L, 1);
}

lua53::Value SelfValue(const void* ptr) {
  return lua53::Value::Custom([ptr](lua_State* L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kSelvesKey) != LUA_TTABLE) {
      lua_pop(L, 1);
      lua_pushnil(L);
      return;
    }
    lua_rawgetp(L, -1, ptr);
    lua_remove(L, -2);
  });
}

q7script& HostOf(lua_State* L) { return EngineOfState(L)->Host(); }

// The qualified call runs ClientUser's own Edit even if ui overrides it. The stop check is
// repeated afterwards because a stop may arrive during the wait.
void EditOutsideTheCaps(ClientUser& ui, FileSys* f1, Error* e) {
  MemAccount* account = RunningAccount();
  impl53* engine = account ? account->engine : nullptr;
  if (RunningScriptStopped(engine, e)) return;
  if (engine) engine->PauseBackstop();
  ui.ClientUser::Edit(f1, e);
  if (engine) engine->ResumeBackstop();
  RunningScriptStopped(engine, e);
}

void CheckPipePort(lua_State* L, const StrPtr& port, const char* what) {
  if (!Enviro::IsCommandPipePort(port) || HostOf(L).UserPort() == port.Text()) return;
  throw lua53::Error(std::string(what) + ": " + port.Text() +
                     ": not open to scripts: a command-pipe port runs its text as a program");
}

void SetUpConnection(q7script& host, ClientApi& api) {
  // Iterates over a copy, so a callback that changes the host's list cannot disturb the loop.
  for (const ClientApiBindCfg& cfg : std::vector<ClientApiBindCfg>(host.GetClientApiBindCfgs())) cfg(api);
  api.ConfineSecrets(StrRef(host.UserPort().c_str()));
}

CapBreak::CapBreak(lua_State* L, ClientApi& a) : engine(*EngineOfState(L)), api(a), saved(a.GetBreak()) {
  api.SetBreak(this);
}

CapBreak::~CapBreak() { api.SetBreak(saved); }

int CapBreak::IsAlive() {
  // The engine's stop wins; otherwise the break that was installed before decides.
  if (engine.MustStop("command wait scriptCancel block")) return 0;
  return saved ? saved->IsAlive() : 1;
}

int CapBreak::PollMs() {
  constexpr int64_t kLongestMs = 500;
  int64_t left = engine.Host().RemainingMs();
  // With 120 ms left the result is 120; with 2000 left, or a negative value, it is 500.
  return static_cast<int>(left < 0 || left > kLongestMs ? kLongestMs : left);
}

}  // namespace q7api
