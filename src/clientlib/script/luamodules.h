// The native modules offered to scripts, preloaded into every engine:
// `lsqlite3` (SQLite) and `lcurl` / `lcurl.safe` (libcurl). Both are bound
// through lua53.h and keep blocking calls within the host's time cap: SQLite
// through a progress handler, libcurl through its transfer timeout.
#pragma once

#include <lua.hpp>

int luaopen_lsqlite3(lua_State* L);
int luaopen_lcurl(lua_State* L);
int luaopen_lcurl_safe(lua_State* L);
