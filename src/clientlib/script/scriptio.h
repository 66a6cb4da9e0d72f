// What a script reaches of the process it runs in: its files and its
// environment.
//
// - Secret variables (`IsSecretVariable`: the password) read as unset
//   through `os.getenv` and `Q7:env`, and the children of `os.execute` are
//   started without them.
// - `io.open`, and `io.lines`, `io.input` and `io.output` given a name,
//   `loadfile`, `dofile`, `require`'s search of the Lua path and
//   `package.searchpath` open through one opener that judges the file it opened, not the name it
//   was given (a name can be spelled many ways, or be a link): it opens
//   without blocking, then refuses what `fstat` shows to be a FIFO, a
//   socket, a block device or a character device other than the memory
//   devices (null, zero, full, random, urandom), whose reads and writes may
//   wait without end beyond every cap, and a process's environment or
//   memory file on procfs, which holds the secrets the process was started
//   with. A refusal answers as a failed `io.open` does: nil, a message and
//   an error number.
// - The metatable of files is hidden (`getmetatable` answers false) and
//   their methods are a table of their own, so no script reaches the native
//   `__gc` of files or adds one of its own, which Lua would run with the
//   hook off.
#pragma once

#include <lua.hpp>

#include <string>
#include <string_view>
#include <vector>

// Whether the variable holds a secret no script may read (ASCII
// case-insensitive, as the settings are).
bool IsSecretVariable(std::string_view name);

// The process's environment without the secret variables, as "NAME=value"
// entries: what a script's child process gets.
std::vector<std::string> ScriptChildEnvironment();

// luaL_loadfilex through the checked opener: pushes the chunk of the file
// and returns LUA_OK, or pushes a message and returns an error status.
int LoadScriptFile(lua_State* L, const char* name, const char* mode);

// Installs the checked openers, os.getenv and the hidden file metatable;
// runs in protected mode while the engine's environment is built, after
// the libraries are open and loadfile and dofile are the text-only ones
// (it may raise).
void InstallScriptIo(lua_State* L);
