// The native modules offered to scripts, preloaded into every engine:
// `lsqlite3` (SQLite) and `lcurl` / `lcurl.safe` (libcurl). Both are bound
// through lua53.h and keep blocking calls within the host's time cap: SQLite
// through a progress handler, libcurl through its transfer timeout. `cjson`
// and `cjson.safe` are lua-cjson's, held to the C stack and the memory cap
// (cjsonlimits.cpp).
#pragma once

#include <lua.hpp>

int luaopen_lsqlite3(lua_State* L);
int luaopen_lcurl(lua_State* L);
int luaopen_lcurl_safe(lua_State* L);
int luaopen_cjson_limited(lua_State* L);
int luaopen_cjson_safe_limited(lua_State* L);
