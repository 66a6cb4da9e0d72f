// Lua's pattern matching for scripts, stopped by the script's time cap:
// `string.find`, `string.match`, `string.gmatch` and `string.gsub` with
// Lua 5.3's results and errors, whose searches count their steps and end
// with the cap's error when the script runs out of time.
#pragma once

#include <lua.hpp>

// Replaces the four functions of the string table; runs in protected mode
// while the engine's environment is built (it may raise).
void InstallStringMatching(lua_State* L);
