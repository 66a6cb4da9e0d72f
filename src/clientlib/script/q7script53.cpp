#include "clientlib/script/q7script53.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/luamodules.h"
#include "clientlib/script/scriptio.h"
#include "clientlib/script/strmatch.h"
#include "clientlib/support/debug.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/hostenv.h"
#include "clientlib/sys/runcommand.h"
#include "clientlib/sys/signaler.h"

namespace {

const LuaBindingSteps* bindingSteps = nullptr;

thread_local MemAccount* runningAccount = nullptr;

impl53* EngineOf(lua_State* L) { return EngineOfState(L); }

bool ScriptDebugAt(int level) { return q7debug.GetLevel(DT_SCRIPT) >= level; }

void debugHookShim(lua_State* L, lua_Debug* ar) {
  if (!EngineOf(L)->HookEvent(L, ar)) {
    lua_pushstring(L, "debugHook");
    lua_error(L);
  }
}

// --- The sandboxed loaders: the originals, with the mode forced to text.
// Plain C functions holding no C++ object, so Lua errors may cross them.

// loadfile: upvalue 1 is the original, upvalue 2 the position of its mode
// argument.
int SafeLoader(lua_State* L) {
  int modeArg = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
  int n = lua_gettop(L);
  if (n < modeArg) lua_settop(L, modeArg);
  lua_pushliteral(L, "t");
  lua_replace(L, modeArg);
  int args = n > modeArg ? n : modeArg;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, args, LUA_MULTRET);
  return lua_gettop(L);
}

int SafeDofile(lua_State* L) {
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushliteral(L, "t");
  lua_call(L, 2, 2);
  if (lua_isnil(L, -2)) return lua_error(L);
  lua_pop(L, 1);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// load, as Lua's own with the mode forced to text, reading its chunk in
// pieces of at most kLoadPiece bytes and asking before each whether the
// script must stop: reading and compiling a chunk of many MiB runs no
// instruction and may allocate nothing (a long comment), so no other check
// sees it.
constexpr size_t kLoadPiece = 64 << 10;
// Where Lua's own keeps the reader function's last piece alive.
constexpr int kLoadPieceSlot = 5;

struct LoadSource {
  const char* piece;  // what is left of the piece at hand
  size_t left;
  bool fromFunction;  // argument 1 is a reader function, called for pieces
};

const char* ReadLoadPiece(lua_State* L, void* ud, size_t* size) {
  auto& source = *static_cast<LoadSource*>(ud);
  *size = 0;
  if (source.left == 0) {
    if (!source.fromFunction) return nullptr;
    luaL_checkstack(L, 2, "too many nested functions");
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return nullptr;
    }
    if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
    lua_replace(L, kLoadPieceSlot);
    source.piece = lua_tolstring(L, kLoadPieceSlot, &source.left);
    // An empty piece ends the chunk.
    if (source.left == 0) return source.piece;
  }
  if (EngineOf(L)->MustStop("load scriptCancel block")) RaiseStopped(L);
  const char* at = source.piece;
  *size = source.left < kLoadPiece ? source.left : kLoadPiece;
  source.piece += *size;
  source.left -= *size;
  return at;
}

int SafeLoad(lua_State* L) {
  size_t len = 0;
  const char* text = lua_tolstring(L, 1, &len);
  int env = lua_isnone(L, 4) ? 0 : 4;
  LoadSource source{text, len, text == nullptr};
  const char* chunkName = nullptr;
  if (text) {
    chunkName = luaL_optstring(L, 2, text);
  } else {
    chunkName = luaL_optstring(L, 2, "=(load)");
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, kLoadPieceSlot);
  }
  if (lua_load(L, ReadLoadPiece, &source, chunkName, "t") != LUA_OK) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  if (env != 0) {
    lua_pushvalue(L, env);
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
  }
  return 1;
}

// The searcher of Lua files on package.path (upvalue 1 is the package
// table), loading text only: Lua's own passes no mode and would take a
// precompiled file.
int SearchLuaPath(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "path");
  if (lua_type(L, -1) != LUA_TSTRING) return luaL_error(L, "'package.path' must be a string");
  lua_getfield(L, lua_upvalueindex(1), "searchpath");
  lua_pushvalue(L, 1);
  lua_pushvalue(L, -3);
  lua_call(L, 2, 2);
  if (lua_isnil(L, -2)) return 1;  // the not-found message
  lua_pop(L, 1);
  const char* filename = lua_tostring(L, -1);
  if (LoadScriptFile(L, filename, "t") != LUA_OK) {
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, filename, lua_tostring(L, -1));
  }
  lua_pushvalue(L, -2);
  return 2;
}

void WrapLoader(lua_State* L, const char* name, int modeArg) {
  lua_getglobal(L, name);
  if (modeArg > 0) {
    lua_pushinteger(L, modeArg);
    lua_pushcclosure(L, SafeLoader, 2);
  } else {
    lua_pushcclosure(L, SafeDofile, 1);
  }
  lua_setglobal(L, name);
}

// --- Finalizers of scripts, run with the engine's hook.
//
// setmetatable with a metatable that has `__gc`: the table is not marked
// for finalization by Lua (which would call the finalizer with hooks off);
// instead a sentinel userdata, reachable only through an ephemeron table
// keyed by the table, is finalized when the table is collected and calls
// the `__gc` the table's metatable holds then, in a new coroutine.

// The registry key of the sentinels' metatable.
const char kSentinelKey = 0;

// A sentinel's block: whether it may still run the finalizer.
struct Sentinel {
  bool armed;
};

// The sentinels' `__gc`: the script's finalizer of the table in the
// sentinel's user value, in a coroutine carrying the main thread's hook.
// A plain C function: Lua errors may cross it.
int RunFinalizer(lua_State* L) {
  auto* sentinel = static_cast<Sentinel*>(lua_touserdata(L, 1));
  if (!sentinel || !sentinel->armed) return 0;
  sentinel->armed = false;
  if (lua_getuservalue(L, 1) != LUA_TTABLE || !lua_getmetatable(L, 2)) return 0;
  lua_pushliteral(L, "__gc");
  if (lua_rawget(L, 3) == LUA_TNIL) return 0;
  lua_State* co = lua_newthread(L);
  impl53* engine = EngineOf(L);
  auto* main = static_cast<lua_State*>(engine->getState());
  lua_sethook(co, lua_gethook(main), lua_gethookmask(main), lua_gethookcount(main));
  lua_pushvalue(L, 4);
  lua_pushvalue(L, 2);
  lua_xmove(L, co, 2);
  // Noted as a running coroutine, so that a cap that trips inside the
  // finalizer (a memory trip it catches, say) stops it as well.
  if (!engine->BeginResume(co)) return luaL_error(L, "C stack overflow");
  int status = lua_resume(co, L, 1);
  engine->EndResume();
  if (status == LUA_OK || status == LUA_YIELD) return 0;
  lua_xmove(co, L, 1);
  return lua_error(L);
}

// setmetatable(t, mt); upvalue 1 is the ephemeron table of sentinels.
int SetMetatable(lua_State* L) {
  int type = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argcheck(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table expected");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  if (type == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    lua_pushvalue(L, 3);
    lua_rawget(L, 2);  // 3: "__gc", 4: the finalizer
  }
  if (type == LUA_TNIL || lua_isnil(L, 4)) {
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
  }
  // One armed sentinel per table; it is armed only once it is registered,
  // so a sentinel lost to a failed step never runs a finalizer.
  lua_pushvalue(L, 1);
  auto* sentinel = lua_rawget(L, lua_upvalueindex(1)) == LUA_TUSERDATA
                       ? static_cast<Sentinel*>(lua_touserdata(L, -1))
                       : nullptr;
  if (!sentinel || !sentinel->armed) {
    sentinel = static_cast<Sentinel*>(lua_newuserdata(L, sizeof(Sentinel)));
    sentinel->armed = false;
    lua_pushvalue(L, 1);
    lua_setuservalue(L, -2);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kSentinelKey);
    lua_setmetatable(L, -2);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, -2);
    lua_rawset(L, lua_upvalueindex(1));
    sentinel->armed = true;
  }
  lua_settop(L, 4);
  // Set without its __gc and put back at once: none of these calls
  // allocates or collects, so the metatable is whole again on every path.
  lua_pushvalue(L, 3);
  lua_pushnil(L);
  lua_rawset(L, 2);
  lua_pushvalue(L, 2);
  lua_setmetatable(L, 1);
  lua_pushvalue(L, 3);
  lua_pushvalue(L, 4);
  lua_rawset(L, 2);
  lua_settop(L, 1);
  return 1;
}

// --- Coroutines, stopped with the host.

// coroutine.resume; upvalue 1 is the original.
int TrackedResume(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argcheck(L, co, 1, "coroutine expected");
  impl53* engine = EngineOf(L);
  if (engine->Host().IsCancelled()) return luaL_error(L, "the script was stopped");
  if (!engine->BeginResume(co)) return luaL_error(L, "C stack overflow");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  engine->EndResume();
  if (status != LUA_OK) return lua_error(L);
  return lua_gettop(L);
}

// The function coroutine.wrap returns: upvalue 1 is the coroutine, 2 the
// tracked resume. Errors carry the caller's position, as Lua's own do.
int ResumeWrapped(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_insert(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 2);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  if (!lua_toboolean(L, 1)) {
    lua_settop(L, 2);
    if (lua_type(L, 2) == LUA_TSTRING) {
      luaL_where(L, 1);
      lua_insert(L, 2);
      lua_concat(L, 2);
    }
    return lua_error(L);
  }
  return lua_gettop(L) - 1;
}

// coroutine.wrap; upvalue 1 is coroutine.create, 2 the tracked resume.
int Wrap(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushcclosure(L, ResumeWrapped, 2);
  return 1;
}

// --- Message handlers, run under the caps.
//
// Lua calls the handler of an error raised inside the hook with the hook
// off: a handler that loops would never be stopped. The hook raises only
// once the host is stopped, and then the trip is final: the handler is not
// run, the message goes on as it is. Otherwise the handler runs as Lua's
// would, under the hook.

// Upvalue 1 is the script's handler.
int GuardedHandler(lua_State* L) {
  if (EngineOf(L)->Host().IsCancelled()) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int FinishXpcall(lua_State* L, int status, lua_KContext extra) {
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(extra);
}

// xpcall as Lua's, its handler wrapped.
int Xpcall(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, GuardedHandler, 1);
  lua_replace(L, 2);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);
  int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, FinishXpcall);
  return FinishXpcall(L, status, 2);
}

void GuardFinalizers(lua_State* L) {
  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, RunFinalizer);
  lua_setfield(L, -2, "__gc");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kSentinelKey);

  lua_newtable(L);  // sentinels by table
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushcclosure(L, SetMetatable, 1);
  lua_setglobal(L, "setmetatable");
}

void TrackCoroutines(lua_State* L) {
  lua_getglobal(L, LUA_COLIBNAME);
  int co = lua_gettop(L);
  lua_getfield(L, co, "resume");
  lua_pushcclosure(L, TrackedResume, 1);
  lua_pushvalue(L, -1);
  lua_setfield(L, co, "resume");
  lua_getfield(L, co, "create");
  lua_insert(L, -2);
  lua_pushcclosure(L, Wrap, 2);
  lua_setfield(L, co, "wrap");
  lua_settop(L, co - 1);
}

// --- Single calls with a bound. Plain C functions holding no C++ object,
// so Lua errors may cross them.

// string.rep, as Lua's (whose results are at most INT_MAX bytes), but an
// empty result is made at once (Lua's loops n times copying nothing) and
// the copying checks the time cap every MiB.
int StringRep(lua_State* L) {
  size_t len = 0, seplen = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  lua_Integer n = luaL_checkinteger(L, 2);
  const char* sep = luaL_optlstring(L, 3, "", &seplen);
  if (n <= 0 || len + seplen == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  constexpr size_t kMaxSize = INT_MAX;
  if (len + seplen < len || len + seplen > kMaxSize / static_cast<size_t>(n))
    return luaL_error(L, "resulting string too large");
  size_t total = static_cast<size_t>(n) * len + static_cast<size_t>(n - 1) * seplen;
  impl53* engine = EngineOf(L);
  luaL_Buffer b;
  char* p = luaL_buffinitsize(L, &b, total);
  size_t sinceCheck = 0;
  while (n-- > 1) {
    std::memcpy(p, s, len);
    p += len;
    if (seplen > 0) {
      std::memcpy(p, sep, seplen);
      p += seplen;
    }
    sinceCheck += len + seplen;
    if (sinceCheck >= (1u << 20)) {
      sinceCheck = 0;
      if (engine->MustStop("string.rep scriptCancel block")) return RaiseStopped(L);
    }
  }
  std::memcpy(p, s, len);
  luaL_pushresultsize(&b, total);
  return 1;
}

// Whether the value at arg can be read (what) as a table: Lua's check.
void CheckTableLike(lua_State* L, int arg, const char* field) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  if (lua_getmetatable(L, arg)) {
    lua_pushstring(L, field);
    bool has = lua_rawget(L, -2) != LUA_TNIL;
    lua_pop(L, 2);
    if (has) return;
  }
  luaL_checktype(L, arg, LUA_TTABLE);
}

// Whether a library loop over a table stops at its step'th step: the time
// cap is checked every 4,096 steps, since a step may run no Lua instruction
// and allocate nothing (raw reads and writes of absent entries, or
// metamethods that are C functions).
bool ShiftMustStop(impl53* engine, lua_Integer step, const char* where) {
  return (step & 4095) == 4095 && engine->MustStop(where);
}

// table.move, as Lua's, checking the time cap as it shifts.
int TableMove(lua_State* L) {
  lua_Integer f = luaL_checkinteger(L, 2);
  lua_Integer e = luaL_checkinteger(L, 3);
  lua_Integer t = luaL_checkinteger(L, 4);
  int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
  CheckTableLike(L, 1, "__index");
  CheckTableLike(L, tt, "__newindex");
  if (e >= f) {
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
    lua_Integer n = e - f + 1;
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    impl53* engine = EngineOf(L);
    bool forward = t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ));
    for (lua_Integer step = 0; step < n; ++step) {
      lua_Integer i = forward ? step : n - 1 - step;
      if (ShiftMustStop(engine, step, "table.move scriptCancel block")) return RaiseStopped(L);
      lua_geti(L, 1, f + i);
      lua_seti(L, tt, t + i);
    }
  }
  lua_pushvalue(L, tt);
  return 1;
}

// The length of the table-like value at 1, read and written by a shift
// (Lua's check, then its __len).
lua_Integer ShiftedLength(lua_State* L) {
  for (const char* field : {"__index", "__newindex", "__len"}) CheckTableLike(L, 1, field);
  return luaL_len(L, 1);
}

// table.insert and table.remove, as Lua's, checking the time cap as they
// shift: the length they shift over is what __len answers, up to 2^63 for a
// table that holds nothing.
int TableInsert(lua_State* L) {
  // The first empty element; wraps as Lua's does for a length of 2^63 - 1.
  auto e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(ShiftedLength(L)) + 1u);
  lua_Integer pos = e;
  switch (lua_gettop(L)) {
    case 2:
      break;
    case 3: {
      pos = luaL_checkinteger(L, 2);
      luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2,
                    "position out of bounds");
      impl53* engine = EngineOf(L);
      for (lua_Integer i = e, step = 0; i > pos; --i, ++step) {
        if (ShiftMustStop(engine, step, "table.insert scriptCancel block")) return RaiseStopped(L);
        lua_geti(L, 1, i - 1);
        lua_seti(L, 1, i);
      }
      break;
    }
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_seti(L, 1, pos);
  return 0;
}

int TableRemove(lua_State* L) {
  lua_Integer size = ShiftedLength(L);
  lua_Integer pos = luaL_optinteger(L, 2, size);
  if (pos != size) {
    luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 1,
                  "position out of bounds");
  }
  impl53* engine = EngineOf(L);
  lua_geti(L, 1, pos);
  for (lua_Integer step = 0; pos < size; ++pos, ++step) {
    if (ShiftMustStop(engine, step, "table.remove scriptCancel block")) return RaiseStopped(L);
    lua_geti(L, 1, pos + 1);
    lua_seti(L, 1, pos);
  }
  lua_pushnil(L);
  lua_seti(L, 1, pos);
  return 1;
}

void BoundSingleCalls(lua_State* L) {
  lua_getglobal(L, LUA_STRLIBNAME);
  lua_pushcfunction(L, StringRep);
  lua_setfield(L, -2, "rep");
  lua_getglobal(L, LUA_TABLIBNAME);
  lua_pushcfunction(L, TableMove);
  lua_setfield(L, -2, "move");
  lua_pushcfunction(L, TableInsert);
  lua_setfield(L, -2, "insert");
  lua_pushcfunction(L, TableRemove);
  lua_setfield(L, -2, "remove");
  lua_pop(L, 2);
}

// Every bound function of a stopped script refuses at once.
bool RefuseStopped(lua_State* L, std::string& why) {
  impl53* engine = EngineOf(L);
  if (!engine || !engine->Host().IsCancelled()) return false;
  why = engine->StopText();
  return true;
}

constexpr lua53::Gate kStoppedGate{RefuseStopped};

// --- The replaced os entries.

void OsExit(lua53::Call& c) {
  Error e;
  e.Set(MsgScript::OsExitRealError);
  EngineOf(c.State())->Host().SetRealError(c.State(), &e);
  throw lua53::Error("The os_exit() function is unavailable.");
}

void OsSetlocale(lua53::Call&) { throw lua53::Error("The os_setlocale() function is unavailable."); }

void OsExecute(lua53::Call& c) { EngineOf(c.State())->Host().os_execute(&c); }

constexpr lua53::Method kOsEntries[] = {
    {"execute", OsExecute},
    {"exit", OsExit},
    {"setlocale", OsSetlocale},
};

// --- The searcher of the compiled-in modules.

void loadInlineLuaModule(lua53::Call& c) {
  std::string_view name = c.String(1);
  const std::string_view* source = InlineLuaModule(name);
  if (!source) {
    c.Return(lua53::Value::Slot(1));
    return;
  }
  std::string chunkName = "@Internal/" + std::string(name);
  lua_State* L = c.State();
  int status = luaL_loadbufferx(L, source->data(), source->size(), chunkName.c_str(), "t");
  if (status != LUA_OK) {
    throw lua53::Error("module loading error '" + std::string(name) + "' from file '" + chunkName + "':\n\t" +
                       lua53::ErrorText(L));
  }
  c.Return(lua53::Value::Slot(lua_gettop(L)));
  c.Return(lua53::Value::String(chunkName));
}

constexpr lua53::Method kSearcher[] = {{"loadInlineLuaModule", loadInlineLuaModule}};

// --- Building the environment (runs in protected mode).

void OpenLibraries(lua_State* L) {
  const luaL_Reg libs[] = {
      {"_G", luaopen_base},          {LUA_LOADLIBNAME, luaopen_package}, {LUA_COLIBNAME, luaopen_coroutine},
      {LUA_STRLIBNAME, luaopen_string}, {LUA_OSLIBNAME, luaopen_os},     {LUA_MATHLIBNAME, luaopen_math},
      {LUA_TABLIBNAME, luaopen_table},  {LUA_IOLIBNAME, luaopen_io},
  };
  for (const luaL_Reg& lib : libs) {
    luaL_requiref(L, lib.name, lib.func, 1);
    lua_pop(L, 1);
  }
}

void Sandbox(lua_State* L) {
  lua_register(L, "load", SafeLoad);
  WrapLoader(L, "loadfile", 2);
  WrapLoader(L, "dofile", 0);
  // dofile calls the safe loadfile.
  lua_getglobal(L, "dofile");
  lua_getglobal(L, "loadfile");
  lua_setupvalue(L, -2, 1);
  lua_pop(L, 1);

  lua_getglobal(L, LUA_IOLIBNAME);
  lua_pushnil(L);
  lua_setfield(L, -2, "popen");
  lua_pop(L, 1);
  InstallScriptIo(L);

  lua_getglobal(L, LUA_OSLIBNAME);
  lua53::SetFunctions(L, -1, kOsEntries);
  lua_pop(L, 1);

  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_pushnil(L);
  lua_setfield(L, -2, "loadlib");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "cpath");
  lua_getfield(L, -1, "searchers");
  // The preload searcher stays, the Lua-path one loads text only, the
  // native ones go, and the compiled-in modules come last.
  lua_pushvalue(L, -2);
  lua_pushcclosure(L, SearchLuaPath, 1);
  lua_rawseti(L, -2, 2);
  lua_pushnil(L);
  lua_rawseti(L, -2, 4);
  lua_pushnil(L);
  lua_rawseti(L, -2, 3);
  lua53::PushFunction(L, kSearcher);
  lua_rawseti(L, -2, 3);
  lua_pop(L, 2);
}

void PreloadModules(lua_State* L) {
  const luaL_Reg modules[] = {
      {"cjson", luaopen_cjson_limited}, {"cjson.safe", luaopen_cjson_safe_limited}, {"lsqlite3", luaopen_lsqlite3},
      {"lcurl", luaopen_lcurl}, {"lcurl.safe", luaopen_lcurl_safe},
  };
  for (const luaL_Reg& m : modules) {
    luaL_requiref(L, m.name, m.func, 1);
    lua_pop(L, 1);
  }
}

void RunStep(lua_State* L, LuaBindingSteps::Step step, int table, q7script& host) {
  if (step) step(L, table, host);
  lua_settop(L, table);
}

void BuildEnvironment(lua_State* L, void* p) {
  auto& engine = *static_cast<impl53*>(p);
  q7script& host = engine.Host();
  // Reference slot 0 exists from the start, so releasing a reference never
  // allocates.
  lua_pushinteger(L, 0);
  lua_rawseti(L, LUA_REGISTRYINDEX, 0);
  lua53::SetGate(L, &kStoppedGate);
  OpenLibraries(L);
  lua53::RegisterContainers(L);
  Sandbox(L);
  InstallStringMatching(L);
  BoundSingleCalls(L);
  GuardFinalizers(L);
  TrackCoroutines(L);
  lua_register(L, "xpcall", Xpcall);
  PreloadModules(L);

  lua_newtable(L);
  lua_newtable(L);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, "Q7API");
  lua_insert(L, -3);
  lua_setfield(L, -2, "Core");
  lua_setglobal(L, "Orlith");
  int ns = lua_gettop(L);  // Orlith.Core.Q7API
  const LuaBindingSteps steps = bindingSteps ? *bindingSteps : LuaBindingSteps{};
  RunStep(L, steps.errorLua, ns, host);
  RunStep(L, steps.clientUserLua, ns, host);
  RunStep(L, steps.fileSysLua, ns, host);
  RunStep(L, steps.clientApiLua, ns, host);

  if (host.getAPIVersion() == 1) {
    const char* aliases[][2] = {{"Error", "Error"},
                                {"ErrorSeverity", "ErrorSeverity"},
                                {"ClientApiLua", "ClientApi"},
                                {"ClientUserLua", "ClientUser"},
                                {"FileSysLua", "FileSys"}};
    lua_createtable(L, 0, 5);
    for (const auto& alias : aliases) {
      lua_getfield(L, ns, alias[1]);
      lua_setfield(L, -2, alias[0]);
    }
    lua_setglobal(L, "Tarnwell");
  }

  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setglobal(L, "Q7");
  int q7 = lua_gettop(L);
  RunStep(L, steps.q7Lua, q7, host);
  RunStep(L, steps.q7MapMaker, q7, host);
  RunStep(L, steps.q7Error, q7, host);
  lua_settop(L, 0);
}

const char* StatusName(int status) {
  switch (status) {
    case LUA_ERRSYNTAX:
      return "syntax";
    case LUA_ERRMEM:
      return "memory";
    case LUA_ERRERR:
      return "message handler";
    case LUA_ERRFILE:
      return "file";
    default:
      return "runtime";
  }
}

struct ChunkRun {
  const char* text;
  size_t len;
  const char* chunkName;
  bool isFile;
  int status;
};

void RunChunk(lua_State* L, void* p) {
  auto& run = *static_cast<ChunkRun*>(p);
  if (run.isFile) {
    run.status = luaL_loadfilex(L, run.text, "t");
  } else if (run.chunkName) {
    run.status = luaL_loadbufferx(L, run.text, run.len, run.chunkName, "t");
  } else {
    // Named after its first characters, as Lua shows a string chunk.
    char name[65];
    size_t n = run.len < 64 ? run.len : 64;
    std::memcpy(name, run.text, n);
    name[n] = 0;
    run.status = luaL_loadbufferx(L, run.text, run.len, name, "t");
  }
  if (run.status != LUA_OK) lua_error(L);
  run.status = lua53::PCall(L, 0, 0);
  if (run.status != LUA_OK) lua_error(L);
}

struct FnRun {
  const char* name;
  int ref;
};

void RunFunction(lua_State* L, void* p) {
  auto& run = *static_cast<FnRun*>(p);
  lua_getglobal(L, run.name);
  if (lua53::PCall(L, 0, 1) != LUA_OK) lua_error(L);
  run.ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

void IsFunction(lua_State* L, void* p) {
  lua_getglobal(L, static_cast<const char*>(*static_cast<const char**>(p)));
  *static_cast<const char**>(p) = lua_type(L, -1) == LUA_TFUNCTION ? "" : nullptr;
}

// Splits a command into words: blanks separate, quotes group (single quotes
// literally, double quotes with backslash escapes), a backslash outside
// quotes takes the next character. Nothing is expanded.
std::vector<std::string> SplitWords(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char ch = command[i];
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (ch == '\'') {
      size_t end = command.find('\'', i + 1);
      if (end == std::string::npos) end = command.size();
      word.append(command, i + 1, end - i - 1);
      i = end;
    } else if (ch == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        if (command[i] == '\\' && i + 1 < command.size() &&
            (command[i + 1] == '"' || command[i + 1] == '\\')) {
          ++i;
        }
        word += command[i];
      }
    } else if (ch == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else {
      word += ch;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

void SleepMs(int ms) { poll(nullptr, 0, ms); }

enum class ChildState { Running, Ended, Lost };

// Whether the child has ended, leaving it unreaped: while it is a zombie
// neither its number nor its group's can be given to another process.
// Lost: it cannot be waited for (errno says why).
ChildState StateOf(pid_t pid) {
  siginfo_t info{};
  int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (r == 0 && info.si_pid == pid) return ChildState::Ended;
  return r < 0 && errno != EINTR ? ChildState::Lost : ChildState::Running;
}

// Ends a child and everything it started: SIGTERM to the child and its
// process group, SIGKILL to both 100 ms later (even when the child ignores
// SIGTERM or has left its group). The child is not reaped.
void EndChild(pid_t pid) {
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  for (int waited = 0; waited < 100 && StateOf(pid) == ChildState::Running; waited += 10) SleepMs(10);
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

// Stops a child that ran over time (within one 150 ms cycle of the wait),
// then reaps it. A killed child ends at once unless the kernel holds it in
// an uninterruptible wait: the wait for it ends after a second all the
// same, and such a child is left to end (and stay a zombie) on its own.
void StopChild(pid_t pid) {
  EndChild(pid);
  for (int waited = 0; waited < 1000; waited += 10) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    SleepMs(10);
  }
}

// A child of os.execute while it runs: the interrupt's clean-ups (and the
// backstop's) end it and its process group, which the terminal's interrupt
// does not reach. Released before the child is reaped.
class RunningChild {
 public:
  explicit RunningChild(pid_t p) : pid(p) { signaler.OnIntr(End, this); }
  ~RunningChild() { Release(); }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  void Release() {
    if (registered) signaler.DeleteOnIntr(this);
    registered = false;
  }

 private:
  static void End(void* self) { EndChild(static_cast<RunningChild*>(self)->pid); }

  pid_t pid;
  bool registered = true;
};

}  // namespace

int RaiseStopped(lua_State* L) {
  lua_pushstring(L, "debugHook");
  return lua_error(L);
}

impl53* EngineOfState(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<impl53*>(ud);
}

void SetLuaBindingSteps(const LuaBindingSteps* steps) { bindingSteps = steps; }

void AddLuaBindingSteps(const LuaBindingSteps& steps) {
  static LuaBindingSteps merged;
  // What is registered now is the base: a reset (null) starts afresh.
  if (bindingSteps != &merged) merged = bindingSteps ? *bindingSteps : LuaBindingSteps{};
  for (auto field : {&LuaBindingSteps::errorLua, &LuaBindingSteps::clientUserLua, &LuaBindingSteps::fileSysLua,
                     &LuaBindingSteps::clientApiLua, &LuaBindingSteps::q7Lua, &LuaBindingSteps::q7MapMaker,
                     &LuaBindingSteps::q7Error}) {
    if (steps.*field) merged.*field = steps.*field;
  }
  bindingSteps = &merged;
}

// --- References.

namespace lua53 {

struct Ref::Holder {
  Holder(int r, std::shared_ptr<lua_State*> c) : ref(r), cell(std::move(c)) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  int ref;
  std::shared_ptr<lua_State*> cell;
  ~Holder() {
    if (*cell) luaL_unref(*cell, LUA_REGISTRYINDEX, ref);
  }
};

Ref::Ref(lua_State*, int ref, std::shared_ptr<lua_State*> cell)
    : holder(std::make_shared<Holder>(ref, std::move(cell))) {}

void Ref::Push(lua_State* L) const {
  if (!holder || !*holder->cell) {
    lua_pushnil(L);
    return;
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, holder->ref);
}

int Ref::Type() const {
  if (!holder || !*holder->cell) return LUA_TNIL;
  lua_State* L = *holder->cell;
  if (!lua_checkstack(L, 1)) return LUA_TNONE;
  Push(L);
  int t = lua_type(L, -1);
  lua_pop(L, 1);
  return t;
}

bool Ref::GetInteger(lua_Integer& out) const {
  if (Type() != LUA_TNUMBER) return false;
  lua_State* L = *holder->cell;
  Push(L);
  int ok = 0;
  lua_Integer v = lua_tointegerx(L, -1, &ok);
  lua_pop(L, 1);
  if (ok) out = v;
  return ok != 0;
}

bool Ref::GetBoolean(bool& out) const {
  if (Type() != LUA_TBOOLEAN) return false;
  lua_State* L = *holder->cell;
  Push(L);
  out = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return true;
}

bool Ref::GetString(std::string& out) const {
  if (Type() != LUA_TSTRING) return false;
  lua_State* L = *holder->cell;
  Push(L);
  size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  out.assign(s, len);
  lua_pop(L, 1);
  return true;
}

}  // namespace lua53

// --- The engine.

MemAccount* RunningAccount() { return runningAccount; }

// One entry into the engine: marks its account as the running one on the
// thread, and counts the time from the outermost entry on.
class impl53::Entry {
 public:
  explicit Entry(impl53& e) : engine(e), saved(runningAccount) {
    if (engine.entries++ == 0) {
      engine.parent.beginTime();
      engine.WatchEntry();
    }
    runningAccount = engine.account;
  }
  ~Entry() {
    runningAccount = saved;
    if (--engine.entries == 0) {
      engine.parent.addTime();
      engine.backstop.Unwatch();
    }
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  impl53& engine;
  MemAccount* saved;
};

int impl53::Enter(lua_State* L, void (*fn)(lua_State*, void*), void* ctx, int nresults, int nargs) {
  Entry entry(*this);
  return lua53::Protected(L, fn, ctx, nresults, nargs);
}

bool impl53::MustStop(const char* where) {
  if (parent.IsCancelled()) return true;
  if (parent.GetMaxTime() == 0 || !parent.checkTime()) return false;
  TimeCapReached(where);
  return true;
}

std::string impl53::StopText() const {
  StrBuf text;
  parent.CancelReason().Fmt(text);
  std::string out(text.Text(), static_cast<size_t>(text.Length()));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "the script was stopped" : out;
}

void MemAccount::Release() {
  if (--refs == 0) delete this;
}

impl53::impl53(q7script& p, Error* e) : impl(p), account(new MemAccount{this}) {
  if (e->Test()) e->Set(MsgScript::DoNotBlameTheScript);
  // The password may be in the process's environment block: a process of
  // the same user reads it through /proc/<pid>/environ unless the process
  // is not dumpable. Kept for the life of the process: a script's child
  // may outlive the engine.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  {
    Enviro enviro;
    HostEnv hostEnv;
    StrBuf cwd;
    if (hostEnv.GetCwd(cwd, &enviro) && cwd.Length()) enviro.Config(cwd);
    secrets = SecretFiles::FromSettings(&enviro);
  }
  StrBuf userPort;
  HostEnv().GetPort(userPort, nullptr);
  parent.SetUserPort(userPort.Text());
  parent.beginTime();
  l = lua_newstate(allocator, this);
  stateCell = std::make_shared<lua_State*>(l);
  if (!l) {
    e->Set(MsgScript::GenericFatal) << "cannot create the Lua state";
    return;
  }
  CapsChanged();
  doBindings(e);
}

impl53::~impl53() {
  Close();
  // Memory freed from now on (SQLite's of a connection the program keeps,
  // say) belongs to no script.
  account->engine = nullptr;
  account->Release();
}

void impl53::Close() {
  if (!l) return;
  *stateCell = nullptr;
  closing = true;
  // The finalizers that run now count against the time cap like any other
  // code of the script.
  lua53::MarkClosing(l);
  {
    Entry entry(*this);
    lua_close(l);
  }
  l = nullptr;
}

bool impl53::BeginResume(lua_State* co) {
  if (resumeDepth == kMaxResumes) return false;
  if (lua_gethook(co) != lua_gethook(l) || lua_gethookmask(co) != lua_gethookmask(l) ||
      lua_gethookcount(co) != lua_gethookcount(l)) {
    lua_sethook(co, lua_gethook(l), lua_gethookmask(l), lua_gethookcount(l));
  }
  resuming[resumeDepth++] = co;
  return true;
}

void impl53::doBindings(Error* e) {
  if (lua53::Protected(l, BuildEnvironment, this) != LUA_OK) {
    e->Set(MsgScript::ScriptRuntimeError) << implName << lua53::ErrorText(l).c_str();
    lua_settop(l, 0);
  }
}

void* impl53::allocator(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* self = static_cast<impl53*>(ud);
  q7script& host = self->parent;
  size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    self->blocks.Resize(ptr, osize, 0);
    host.ReleaseMem(old);
    return nullptr;
  }
  if (nsize > old) {
    // The clock is read on every 64th growth: the count hook covers Lua
    // code, and this covers long library calls that allocate.
    if (!host.IsCancelled() && host.GetMaxTime() != 0 && (++self->growths & 63) == 0 && host.checkTime()) {
      self->TimeCapReached("q7script::impl53::allocator scriptCancel block");
      return nullptr;
    }
    // The memory cap holds after a trip too: Lua retries a refused request
    // after a full collection, which must not get past the cap.
    if (self->OverMemCap(nsize - old)) return nullptr;
  }
  void* block = self->blocks.Resize(ptr, osize, nsize);
  if (!block) return nullptr;
  if (nsize > old) {
    host.GrantMem(nsize - old);
  } else {
    host.ReleaseMem(old - nsize);
  }
  return block;
}

// Lua 5.3 calls into its hook code before every instruction while a count
// hook is set, whatever the count: the hook is set only while a time cap or
// tracing needs it.
void impl53::CapsChanged() {
  if (!l) return;
  int mask = debug.GetType() == q7script::DEBUG::TRACING ? LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE : 0;
  if (parent.GetMaxTime() != 0 || debug.GetType() == q7script::DEBUG::TRACING) mask |= LUA_MASKCOUNT;
  // Under a time cap calls are counted as well: a library function that
  // calls functions in a loop (table.sort with a C comparator, metamethods
  // that are C functions) runs no Lua instruction the count could see.
  if (parent.GetMaxTime() != 0) mask |= LUA_MASKCALL;
  if (parent.IsCancelled()) {
    lua_sethook(l, debugHookShim, mask | LUA_MASKCOUNT | LUA_MASKCALL, 1);
    return;
  }
  lua_sethook(l, mask ? debugHookShim : nullptr, mask, maxInsStep);
  // A cap set or changed during an entry (by a callback of the program)
  // holds for the rest of it.
  ResumeBackstop();
}

void impl53::WatchEntry() {
  if (parent.IsCancelled()) return;
  if (parent.GetMaxTime() == 0 && parent.GetMaxMem() == 0) {
    backstop.Unwatch();
    return;
  }
  int failed = backstop.Watch(parent.GetMaxTime() - parent.GetCurTime(), parent.GetMaxTime());
  if (failed == 0) return;
  // Fails closed: the checks in the engine alone do not hold a cap.
  realError.Set(MsgScript::GenericFatal) << ("a script with a time or memory cap does not run without the caps' "
                                             "backstop, whose thread cannot be started (" +
                                             std::string(std::strerror(failed)) + ")")
                                                .c_str();
  Stop(realError);
}

void impl53::ResumeBackstop() {
  if (entries == 0) return;
  parent.addTime();
  WatchEntry();
}

bool impl53::OverMemCap(scriptMem_t more) {
  q7script& host = parent;
  if (host.GetMaxMem() == 0 || host.GetCurMem() + more <= host.GetMaxMem()) return false;
  if (!host.IsCancelled() && !realError.Test()) {
    realError.Set(MsgScript::ScriptMaxRunErr) << "memory" << host.fmtMem(host.GetMaxMem()).c_str() << "bytes";
    if (ScriptDebugAt(4)) q7debug.printf("SCRIPT q7script::impl53::allocator checkMem block\n");
    Stop(realError);
  }
  return true;
}

bool impl53::ChargeMem(scriptMem_t bytes) {
  if (OverMemCap(bytes)) return false;
  parent.GrantMem(bytes);
  return true;
}

void impl53::Stop(const Error& reason) {
  parent.Cancel(reason);
  // From now on every instruction ends in the hook's error, so a script
  // that catches the error cannot go on, in whichever coroutine it runs.
  // lua_sethook only stores fields: safe even inside the allocator.
  CapsChanged();
  for (int i = 0; i < resumeDepth; ++i) {
    lua_sethook(resuming[i], debugHookShim, lua_gethookmask(resuming[i]) | LUA_MASKCOUNT | LUA_MASKCALL, 1);
  }
  // And from outside: the entry under way ends within the grace, whatever
  // step it is in.
  if (entries > 0) backstop.Tripped(parent.CancelReason());
}

void impl53::TimeCapReached(const char* where) {
  realError.Set(MsgScript::ScriptMaxRunErr) << "time" << parent.fmtDuration(parent.GetMaxTime()).c_str();
  if (ScriptDebugAt(4)) q7debug.printf("SCRIPT %s\n", where);
  Stop(realError);
}

bool impl53::HookEvent(lua_State* L, lua_Debug* ar) {
  if (parent.IsCancelled()) {
    if (L != l) lua_sethook(L, debugHookShim, lua_gethookmask(L) | LUA_MASKCOUNT | LUA_MASKCALL, 1);
    return false;
  }
  if (ar->event == LUA_HOOKCOUNT) {
    if (parent.checkTime()) {
      TimeCapReached("q7script::impl53::debugHook scriptCancelMsg block");
      return false;
    }
    return true;
  }
  if ((ar->event == LUA_HOOKCALL || ar->event == LUA_HOOKTAILCALL) && parent.GetMaxTime() != 0 &&
      (++calls & (kCallsPerCheck - 1)) == 0 && parent.checkTime()) {
    TimeCapReached("q7script::impl53::debugHook call scriptCancelMsg block");
    return false;
  }
  if (debug.GetType() != q7script::DEBUG::TRACING) return true;
  if (debug.TraceCB(L, ar, &realError)) return true;
  Stop(realError);
  return false;
}

void impl53::debugCb(void* state, void* hookRecord) {
  auto* L = static_cast<lua_State*>(state);
  if (!HookEvent(L, static_cast<lua_Debug*>(hookRecord))) {
    lua_pushstring(L, "debugHook");
    lua_error(L);
  }
}

bool impl53::SupportsDebugType(q7script::DEBUG type) const {
  return type == q7script::DEBUG::NONE || type == q7script::DEBUG::TRACING;
}

void impl53::SetDebug(q7script::DEBUG type, const StrBuf* id, const StrBuf& dir, Error* e) {
  if (type != q7script::DEBUG::TRACING) return;
  debug.SetDebug(type, id, dir, e);
  CapsChanged();
}

void impl53::SetRealError(const Error* e) {
  if (realError.Test() && realError.CheckId(MsgScript::OsExitRealError)) {
    for (const LuaBindCfg& cfg : parent.GetLuaBindCfgs()) {
      if (!cfg(SCR_BINDING_LUA_OPTS::OS_EXIT)) return;
    }
  }
  realError.Clear();
  realError = *e;
  realError.Snap();
}

bool impl53::doCode(const char* text, size_t len, const char* chunkName, bool isFile, Error* e) {
  if (e->Test()) {
    e->Set(MsgScript::DoNotBlameTheScript);
    return false;
  }
  if (!l) return false;
  ChunkRun run{text, len, chunkName, isFile, LUA_OK};
  int top = lua_gettop(l);
  bool ok = Enter(l, RunChunk, &run) == LUA_OK;
  if (!ok) {
    if (!realError.Test()) {
      std::string message = std::string(StatusName(run.status)) + " error: " + lua53::ErrorText(l);
      e->Set(MsgScript::ScriptRuntimeError) << implName << message.c_str();
    } else if (!realError.CheckId(MsgScript::OsExitRealError)) {
      *e = realError;
    }
    realError.Clear();
  }
  lua_settop(l, top);
  return ok;
}

q7_any impl53::doScriptFn(const char* name, Error* e) {
  if (q7debug.GetLevel(DT_EXTS) >= 3) q7debug.printf("Executing script function '%s'.\n", name);
  if (e->Test()) {
    e->Set(MsgScript::DoNotBlameTheScript);
    return {};
  }
  if (!l) return {};
  FnRun run{name, LUA_NOREF};
  int top = lua_gettop(l);
  if (Enter(l, RunFunction, &run) == LUA_OK) {
    lua_settop(l, top);
    return lua53::Ref(l, run.ref, stateCell);
  }
  if (realError.Test()) {
    *e = realError;
    realError.Clear();
  } else {
    e->Set(MsgScript::ScriptRuntimeError) << implName << lua53::ErrorText(l).c_str();
  }
  lua_settop(l, top);
  return {};
}

bool impl53::fnExists(const char* name) {
  if (!l) return false;
  // A stopped engine has every function: the run that follows is refused
  // with the trip's error, where a function reported missing would be
  // skipped as if the script had nothing to say.
  if (parent.IsCancelled()) return true;
  const char* probe = name;
  int top = lua_gettop(l);
  bool found = Enter(l, IsFunction, &probe) == LUA_OK && probe != nullptr;
  if (parent.IsCancelled()) found = true;
  lua_settop(l, top);
  return found;
}

int impl53::os_execute(void* p) {
  auto& c = *static_cast<lua53::Call*>(p);
  if (closing) throw lua53::Error("os.execute: no program is started while the script engine closes");
  std::string command(c.OptString(1, ""));
  size_t first = command.find_first_not_of(" \t\r\n");
  command = first == std::string::npos ? "" : command.substr(first, command.find_last_not_of(" \t\r\n") - first + 1);
  std::vector<std::string> words = SplitWords(command);
  if (words.empty()) {
    c.Return(lua53::Value::Boolean(false));
    return 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) throw lua53::Error("q7/os_execute: pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group, so a child that runs over time is stopped with
  // everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = SpawnChild(&pid, argv[0], argv.data(), &actions, &attr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(input[0]);
  if (rc != 0) {
    close(input[1]);
    throw lua53::Error("q7/os_execute: Execution Failed: " + command + ": " + std::strerror(rc) + "\n");
  }

  RunningChild running(pid);
  for (ChildState state; (state = StateOf(pid)) != ChildState::Ended;) {
    if (state == ChildState::Lost) {
      close(input[1]);
      throw lua53::Error("q7/os_execute: wait: " + std::string(std::strerror(errno)));
    }
    if (MustStop("q7/os_execute scriptCancelMsg block")) {
      running.Release();
      StopChild(pid);
      close(input[1]);
      throw lua53::ExactError(StopText());
    }
    SleepMs(50);
  }
  running.Release();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(input[1]);
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    c.Return(code == 0 ? lua53::Value::Boolean(true) : lua53::Value::Nil());
    c.Return(lua53::Value::String("exit"));
    c.Return(lua53::Value::Integer(code));
  } else {
    c.Return(lua53::Value::Nil());
    c.Return(lua53::Value::String("signal"));
    c.Return(lua53::Value::Integer(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  }
  return 3;
}

bool solfnCheck(lua_State* L, int status, const char* engineName, const char* place, Error* e) {
  if (status == LUA_OK || status == LUA_YIELD) return e->Test();
  std::string text = std::string(place) + ": " + lua53::ErrorText(L);
  e->Set(MsgScript::ScriptRuntimeError) << engineName << text.c_str();
  return true;
}

void solExcpESet(const std::exception& ex, const char* engineName, const char* place, Error* e) {
  std::string text = std::string(place) + ": " + ex.what();
  e->Set(MsgScript::ScriptRuntimeError) << engineName << text.c_str();
}
