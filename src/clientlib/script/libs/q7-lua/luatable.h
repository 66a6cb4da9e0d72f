// Lua values built and read on the C++ side: a string or a table of named
// and numbered entries. Results of commands and forms are collected in this
// shape while a command runs, with no call into Lua, and become Lua tables
// only when a binding hands them to the script (lua53::Value), so no Lua
// error can jump over the client library's frames.
#pragma once

#include <lua.hpp>

#include <map>
#include <string>

#include "clientlib/script/lua53.h"

namespace Q7Lua {

struct LuaNode {
  bool isTable = false;
  std::string text;
  std::map<std::string, LuaNode> fields;
  std::map<lua_Integer, LuaNode> items;

  static LuaNode String(std::string s) {
    LuaNode n;
    n.text = std::move(s);
    return n;
  }
  static LuaNode Table() {
    LuaNode n;
    n.isTable = true;
    return n;
  }
  // The named entry, or null.
  const LuaNode* Field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }

  lua53::Value ToValue() const;
};

// A snapshot of the Lua table at index i: string keys whose values are
// strings or tables, and numbered entries from 1 up to the first gap,
// nested tables to depth levels. Reads only (no allocation in Lua), so it
// may run inside a binding body.
LuaNode ReadTable(lua_State* L, int i, int depth = 2);

}  // namespace Q7Lua
