/*
 * Converts between LuaNode trees and Lua values. ToValue turns a finished tree into a
 * lua53::Value, while ReadTable and ReadValue call each other to copy a Lua table into a tree,
 * with a falling depth that also ends tables containing themselves.
 */
#include "clientlib/script/libs/q7-lua/luatable.h"

namespace Q7Lua {

lua53::Value LuaNode::ToValue() const {
  if (!isTable) return lua53::Value::String(text);
  lua53::Fields entries;
  entries.reserve(fields.size() + items.size());
  for (const auto& [index, node] : items) entries.emplace_back(lua53::Value::Integer(index), node.ToValue());
  for (const auto& [name, node] : fields) entries.emplace_back(lua53::Value::String(name), node.ToValue());
  return lua53::Value::Table(std::move(entries));
}

namespace {

// Numbers, booleans and tables below the depth limit come back with usable false. With depth 2,
// two levels of nested tables are read and a third is left out.
LuaNode ReadValue(lua_State* L, int i, int depth, bool& usable) {
  usable = true;
  if (lua_type(L, i) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, i, &len);
    return LuaNode::String(std::string(s, len));
  }
  if (lua_type(L, i) == LUA_TTABLE && depth > 0) return ReadTable(L, i, depth - 1);
  usable = false;
  return {};
}

}  // namespace

LuaNode ReadTable(lua_State* L, int i, int depth) {
  LuaNode node = LuaNode::Table();
  if (lua_type(L, i) != LUA_TTABLE || !lua_checkstack(L, 3)) return node;
  // The pushes below would shift a relative index, so it is made absolute first.
  i = lua_absindex(L, i);
  // The first unusable value ends the run, not just nil: {"a", 5, "b"} keeps only entry 1.
  for (lua_Integer n = 1;; ++n) {
    lua_rawgeti(L, i, n);
    bool usable = false;
    LuaNode item = ReadValue(L, lua_gettop(L), depth, usable);
    lua_pop(L, 1);
    if (!usable) break;
    node.items.emplace(n, std::move(item));
  }
  lua_pushnil(L);
  while (lua_next(L, i) != 0) {
    // The type is tested before lua_tolstring, which would turn a number key into a string in
    // place and confuse lua_next.
    if (lua_type(L, -2) == LUA_TSTRING) {
      size_t len = 0;
      const char* key = lua_tolstring(L, -2, &len);
      bool usable = false;
      LuaNode value = ReadValue(L, lua_gettop(L), depth, usable);
      if (usable) node.fields.emplace(std::string(key, len), std::move(value));
    }
    lua_pop(L, 1);
  }
  return node;
}

}  // namespace Q7Lua
