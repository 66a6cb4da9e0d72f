// The `cjson` and `cjson.safe` modules (lua-cjson), held to the host's
// limits. lua-cjson recurses on the C stack once per nesting level, and its
// text buffer lives outside Lua's allocator: on an allocation failure it
// prints "Out of memory" and ends the process. So:
//
// - the nesting depths a script sets are clamped to kMaxDepth, which the C
//   stack holds (deeper documents and tables are lua-cjson's own error);
// - before an encode, the largest text it can make is bounded by a walk
//   over the value (the rules lua-cjson follows for arrays, sparse arrays,
//   keys and escapes); a text that would not fit under the memory cap
//   (its buffer, up to twice the text, and the resulting string) trips the
//   cap, and without a cap none above kMaxEncodedBytes is made. The buffer
//   is charged to the cap while the encode runs, and is not kept afterwards;
// - a decode charges its working copy of the text while it runs.
//
// Instances made with `new` get the same wrappers. The wrappers are plain C
// functions: they hold no C++ object while they call into Lua.
#include <cmath>
#include <cstdint>

#include "clientlib/script/luamodules.h"
#include "clientlib/script/q7script53.h"

extern "C" {
int luaopen_cjson(lua_State* L);
int luaopen_cjson_safe(lua_State* L);
}

namespace {

constexpr lua_Integer kMaxDepth = 1000;
constexpr uint64_t kMaxEncodedBytes = uint64_t{256} << 20;

// The wrapped functions of an instance; each wrapper has the table of the
// originals as upvalue 1 and whether the instance is the safe one as
// upvalue 2.
constexpr const char* kOriginals[] = {"encode", "decode", "encode_max_depth", "decode_max_depth",
                                      "encode_keep_buffer", "encode_sparse_array", "new"};

bool IsSafe(lua_State* L) { return lua_toboolean(L, lua_upvalueindex(2)) != 0; }

void PushOriginal(lua_State* L, const char* name) { lua_getfield(L, lua_upvalueindex(1), name); }

// Calls the original config function name without arguments, leaving
// nresults results.
void ReadSetting(lua_State* L, const char* name, int nresults) {
  PushOriginal(L, name);
  lua_call(L, 0, nresults);
}

lua_Integer IntegerAt(lua_State* L, int i) {
  int ok = 0;
  lua_Integer v = lua_tointegerx(L, i, &ok);
  return ok ? v : 0;
}

// The wrapped function (upvalue 3 names it) with every argument, its
// results returned.
int Forward(lua_State* L) {
  int n = lua_gettop(L);
  PushOriginal(L, lua_tostring(L, lua_upvalueindex(3)));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  return lua_gettop(L);
}

// encode_max_depth and decode_max_depth: a depth above kMaxDepth sets
// kMaxDepth (the result is the depth in force, as always).
int ClampedDepth(lua_State* L) {
  int isNumber = 0;
  lua_Number depth = lua_gettop(L) >= 1 ? lua_tonumberx(L, 1, &isNumber) : 0;
  if (isNumber && depth > static_cast<lua_Number>(kMaxDepth)) {
    lua_pushinteger(L, kMaxDepth);
    lua_replace(L, 1);
  }
  return Forward(L);
}

// --- The bound of an encoded text.

struct Walk {
  uint64_t limit;
  uint64_t total = 0;
  lua_Integer maxDepth;
  bool sparseConvert;
  lua_Integer sparseRatio;
  lua_Integer sparseSafe;

  // False once the total is above the limit: the walk stops there.
  bool Add(uint64_t bytes) {
    total += bytes;
    return total <= limit;
  }
};

// A string with its quotes, each byte at its longest escape.
uint64_t StringBytes(lua_State* L, int i) {
  size_t n = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(lua_tolstring(L, i, &n));
  uint64_t bytes = 2;
  for (size_t k = 0; k < n; ++k) {
    unsigned char c = s[k];
    bytes += c < 0x20 || c == 0x7f ? 6 : c == '"' || c == '\\' || c == '/' ? 2 : 1;
  }
  return bytes;
}

// A number (as a value or a key) in lua-cjson's formats, quotes included.
constexpr uint64_t kNumberBytes = 34;

bool AddValue(lua_State* L, int i, lua_Integer depth, Walk& w);

// A table at nesting level depth. Values lua-cjson refuses (a function, a
// key of another type, too deep a level) end its encode with an error: the
// walk counts nothing for them.
bool AddTable(lua_State* L, int t, lua_Integer depth, Walk& w) {
  if (depth > w.maxDepth || !lua_checkstack(L, 3)) return true;
  t = lua_absindex(L, t);
  bool array = true;
  double maxIndex = 0;
  uint64_t items = 0;
  uint64_t keyBytes = 0;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    int keyType = lua_type(L, -2);
    if (keyType == LUA_TNUMBER) {
      double k = lua_tonumber(L, -2);
      if (std::floor(k) == k && k >= 1) {
        if (k > maxIndex) maxIndex = k;
      } else {
        array = false;
      }
      keyBytes += kNumberBytes;
    } else if (keyType == LUA_TSTRING) {
      array = false;
      keyBytes += StringBytes(L, -2);
    } else {
      array = false;
    }
    ++items;
    // The key and its colon, or the comma, are added below.
    if (!AddValue(L, lua_gettop(L), depth, w) || !w.Add(2)) {
      lua_pop(L, 2);
      return false;
    }
    lua_pop(L, 1);
  }
  if (array && w.sparseRatio > 0 && maxIndex > static_cast<double>(items) * w.sparseRatio &&
      maxIndex > static_cast<double>(w.sparseSafe)) {
    if (!w.sparseConvert) return true;
    array = false;
  }
  if (!array) return w.Add(2 + keyBytes);
  // Missing indices are written as null, with their commas.
  double missing = maxIndex - static_cast<double>(items);
  if (missing * 5 > static_cast<double>(w.limit)) return w.Add(w.limit + 1);
  return w.Add(2 + static_cast<uint64_t>(missing) * 5);
}

bool AddValue(lua_State* L, int i, lua_Integer depth, Walk& w) {
  switch (lua_type(L, i)) {
    case LUA_TSTRING:
      return w.Add(StringBytes(L, i));
    case LUA_TNUMBER:
      return w.Add(kNumberBytes);
    case LUA_TTABLE:
      return AddTable(L, i, depth + 1, w);
    case LUA_TBOOLEAN:
    case LUA_TNIL:
    case LUA_TLIGHTUSERDATA:
      return w.Add(5);
    default:
      return true;
  }
}

// The room under the memory cap for an encode's buffer and its result.
uint64_t EncodeLimit(q7script& host) {
  uint64_t limit = kMaxEncodedBytes;
  if (host.GetMaxMem() == 0) return limit;
  uint64_t room = host.GetMaxMem() > host.GetCurMem() ? host.GetMaxMem() - host.GetCurMem() : 0;
  return room / 3 < limit ? room / 3 : limit;
}

// Space for lua-cjson's buffer of a text of up to bytes: it doubles from
// about a kibibyte.
uint64_t BufferBytes(uint64_t bytes) { return 2 * bytes + 2048; }

int Refuse(lua_State* L, const char* message) {
  if (!IsSafe(L)) return luaL_error(L, "%s", message);
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
}

int Encode(lua_State* L) {
  if (lua_gettop(L) != 1) return Forward(L);
  impl53* engine = EngineOfState(L);
  q7script& host = engine->Host();
  ReadSetting(L, "encode_max_depth", 1);
  ReadSetting(L, "encode_sparse_array", 3);
  Walk w{EncodeLimit(host), 0, IntegerAt(L, 2), lua_toboolean(L, 3) != 0, IntegerAt(L, 4), IntegerAt(L, 5)};
  lua_settop(L, 1);
  if (!AddValue(L, 1, 0, w)) {
    // Beyond the room under the cap: the cap trips as for any allocation.
    uint64_t wanted = BufferBytes(w.total) + w.total;
    if (host.GetMaxMem() != 0 && w.limit < kMaxEncodedBytes) {
      if (!engine->ChargeMem(wanted)) return luaL_error(L, "not enough memory");
      engine->RefundMem(wanted);
    }
    return Refuse(L, "cjson: the encoded text would be too long");
  }
  // The buffer is made for this call alone: a kept one would hold the
  // largest text ever made outside the cap.
  ReadSetting(L, "encode_keep_buffer", 1);
  bool keep = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  if (keep) {
    PushOriginal(L, "encode_keep_buffer");
    lua_pushboolean(L, 0);
    lua_call(L, 1, 0);
  }
  uint64_t charged = BufferBytes(w.total);
  if (!engine->ChargeMem(charged)) return luaL_error(L, "not enough memory");
  PushOriginal(L, "encode");
  lua_insert(L, 1);
  int status = lua_pcall(L, 1, LUA_MULTRET, 0);
  engine->RefundMem(charged);
  if (keep) {
    int top = lua_gettop(L);
    PushOriginal(L, "encode_keep_buffer");
    lua_pushboolean(L, 1);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_settop(L, top);
  }
  if (status != LUA_OK) return lua_error(L);
  return lua_gettop(L);
}

// lua-cjson copies the text it decodes into a buffer of its own.
int Decode(lua_State* L) {
  impl53* engine = EngineOfState(L);
  uint64_t charged = lua_type(L, 1) == LUA_TSTRING ? lua_rawlen(L, 1) + 1 : 0;
  if (!engine->ChargeMem(charged)) return luaL_error(L, "not enough memory");
  int n = lua_gettop(L);
  PushOriginal(L, "decode");
  lua_insert(L, 1);
  int status = lua_pcall(L, n, LUA_MULTRET, 0);
  engine->RefundMem(charged);
  if (status != LUA_OK) return lua_error(L);
  return lua_gettop(L);
}

void Guard(lua_State* L, int module, bool safe);

int New(lua_State* L) {
  Forward(L);
  Guard(L, 1, IsSafe(L));
  lua_settop(L, 1);
  return 1;
}

// Replaces the functions of the module table at index module.
void Guard(lua_State* L, int module, bool safe) {
  luaL_checkstack(L, 6, "cjson");
  module = lua_absindex(L, module);
  lua_createtable(L, 0, 8);
  int originals = lua_gettop(L);
  for (const char* name : kOriginals) {
    lua_getfield(L, module, name);
    lua_setfield(L, originals, name);
  }
  const struct {
    const char* name;
    lua_CFunction fn;
  } wrappers[] = {{"encode", Encode},
                  {"decode", Decode},
                  {"encode_max_depth", ClampedDepth},
                  {"decode_max_depth", ClampedDepth},
                  {"new", New}};
  for (const auto& wrapper : wrappers) {
    lua_pushvalue(L, originals);
    lua_pushboolean(L, safe);
    lua_pushstring(L, wrapper.name);
    lua_pushcclosure(L, wrapper.fn, 3);
    lua_setfield(L, module, wrapper.name);
  }
  lua_settop(L, originals - 1);
}

}  // namespace

int luaopen_cjson_limited(lua_State* L) {
  luaopen_cjson(L);
  Guard(L, -1, false);
  return 1;
}

int luaopen_cjson_safe_limited(lua_State* L) {
  luaopen_cjson_safe(L);
  Guard(L, -1, true);
  return 1;
}
