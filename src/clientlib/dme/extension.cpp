/*
 * Loads script text into an engine and calls its global functions by name, handing the first
 * result back as a typed C++ value. The engine-specific part sits behind rhePimpl, which the
 * constructor fills for Lua 5.3 only; without it, binding does nothing and a callback yields an
 * empty value. A callback runs through doScriptFn, and the Lua reference it gives is then
 * converted by its type, a table through ReadMap inside EnterEngine.
 */
#include "clientlib/dme/extension.h"

#include "clientlib/msgs/msgdm.h"
#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/q7script53.h"

namespace {

using TextMap = std::unordered_map<std::string, std::string>;

struct MapRead {
  const lua53::Ref* ref;
  TextMap* out;
};

// Copies the string-convertible entries of the table (copies are converted,
// never the keys lua_next walks).
void ReadMap(lua_State* L, void* p) {
  auto& m = *static_cast<MapRead*>(p);
  luaL_checkstack(L, 6, "map");
  m.ref->Push(L);
  int t = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, t)) {
    lua_pushvalue(L, -2);
    size_t klen = 0, vlen = 0;
    const char* k = lua_tolstring(L, -1, &klen);
    const char* v = lua_tolstring(L, -2, &vlen);
    // Numbers have become text here, so the keys 1 and "1" share one entry and the one visited
    // last wins; a boolean or table gives null and is skipped.
    if (k && v) (*m.out)[std::string(k, klen)] = std::string(v, vlen);
    lua_pop(L, 2);
  }
  lua_pop(L, 1);
}

}  // namespace

Extension::Extension(SCR_VERSION v, int apiVersion, std::unique_ptr<ExtensionCallerData> data, Error* e)
    : q7script(v, apiVersion, e), ecd(std::move(data)) {
  if (v == Q7SCRIPT_LUA_53) {
    rhePimpl = std::make_unique<extImpl53>(*this);
    return;
  }
  e->Set(MsgScript::DevErr) << "Extension::Extension() bad case!";
}

Extension::~Extension() {
  ecd.reset();
  rhePimpl.reset();
}

void Extension::doBindings(Error* e) {
  if (rhePimpl) rhePimpl->doBindings(e);
}

bool Extension::LoadCode(std::string code, const std::string& path, Error* e) {
  // Goes first, because the '#' test looks at byte 0, which the mark would otherwise occupy.
  if (code.rfind("\xEF\xBB\xBF", 0) == 0) code.erase(0, 3);
  // The line stays, empty, so that line numbers hold.
  if (!code.empty() && code[0] == '#') code.erase(0, code.find('\n') == std::string::npos ? code.size() : code.find('\n'));
  std::string chunkName = "@" + path;
  return doBuffer(code, chunkName.c_str(), e);
}

q7_any Extension::RunCallBack(const char* name, Error* e) { return rhePimpl ? rhePimpl->RunCallBack(name, e) : q7_any(); }

q7_any Extension::extImpl53::RunCallBack(const char* name, Error* e) {
  q7_any result = parent.doScriptFn(name, e);
  if (e->Test()) {
    // The error stays in e for the caller; the host is told through its own callback as well.
    if (parent.GetECD()) parent.GetECD()->SetExtExecError();
    return {};
  }
  if (!result.has_value()) return {};
  const auto* ref = std::any_cast<lua53::Ref>(&result);
  if (!ref) {
    e->Set(MsgDm::DevErr) << "Extension::extImpl53::RunCallBack: the result is not a Lua value";
    return {};
  }
  switch (ref->Type()) {
    case LUA_TTABLE: {
      TextMap map;
      MapRead read{ref, &map};
      auto* L = static_cast<lua_State*>(parent.GetImpl()->getState());
      int top = lua_gettop(L);
      // A failure part way drops the entries read so far, so the caller gets a whole map or an
      // empty one.
      if (EnterEngine(L, ReadMap, &read) != LUA_OK) map.clear();
      lua_settop(L, top);
      return map;
    }
    case LUA_TBOOLEAN: {
      bool b = false;
      ref->GetBoolean(b);
      return b;
    }
    case LUA_TNUMBER: {
      auto* L = static_cast<lua_State*>(parent.GetImpl()->getState());
      ref->Push(L);
      bool isInteger = lua_isinteger(L, -1);
      lua_Integer v = lua_tointeger(L, -1);
      lua_pop(L, 1);
      if (!isInteger) return {};
      return static_cast<int64_t>(v);
    }
    case LUA_TSTRING: {
      std::string s;
      ref->GetString(s);
      return s;
    }
    default:
      return {};
  }
}
