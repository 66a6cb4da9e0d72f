// What a script reaches of the process it runs in: its files and its
// environment.
//
// - Secret variables (`IsSecretVariable`: the password) read as unset
//   through `os.getenv`, `Q7:env` and the enviro file, and the children of
//   `os.execute` are started without them (as every child is, runcommand.h). A name the environment cannot
//   hold (one with a NUL or a '=') is no variable's name: every lookup of
//   it reads as unset, since the lookup would stop at the NUL and find the
//   name before it.
// - The client's secret files (secretfiles.h: the tickets, trust, enviro
//   and settings files, by their configured paths and by device and inode)
//   are refused to every opener a script has: the io library, the loaders,
//   SQLite's opens (main databases, ATTACH, VACUUM INTO, URIs, journals,
//   through the one open call of SQLite's file layer), curl's CA file,
//   `os.rename` and `os.remove`, and the Q7 settings that name files.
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
// - Every file a script opens or makes (`io.open` and the openers above,
//   `io.tmpfile`) is charged to its memory cap while it is open: the
//   stream and its buffer are memory Lua's allocator does not see.
// - Under a time cap a script's writes to the process's standard output and
//   error (`print`, `io.write`, their files' `write`) are made in pieces
//   the stream takes without waiting, each waited for at most the time
//   left: a reader that does not read cannot hold the script past its cap.
// - The metatable of files is hidden (`getmetatable` answers false) and
//   their methods are a table of their own, so no script reaches the native
//   `__gc` of files or adds one of its own, which Lua would run with the
//   hook off.
#pragma once

#include <lua.hpp>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// IsSecretVariable: what no script reads and no child gets.
#include "clientlib/sys/runcommand.h"

// luaL_loadfilex through the checked opener: pushes the chunk of the file
// and returns LUA_OK, or pushes a message and returns an error status.
int LoadScriptFile(lua_State* L, const char* name, const char* mode);

class SecretFiles;

// The secret files of the script running on this thread (null when none
// runs): the set its engine was built with.
const SecretFiles* RunningScriptSecrets();

// Opens name (size bytes, which may hold a NUL) as a script may, with the
// flags of open(2) (O_TRUNC applies only once the file is judged): returns
// the descriptor, blocking as a plain file's does, or -1 with errno set
// and *why the refusal (null for the system's own failure). secrets may be
// null.
int OpenForScript(const SecretFiles* secrets, const char* name, size_t size, int flags, mode_t mode,
                  const char** why);

// Why a script may not give path (size bytes) to a setting that the client
// opens later (the enviro, ignore, tickets or trust file), or null: a NUL,
// a file that is not a regular one (or a memory device), procfs, or a
// secret file other than own (the file the setting names by default, which
// it may name again; empty for none).
const char* SettingPathRefusal(const SecretFiles* secrets, const char* path, size_t size, std::string_view own);

// Why a script may not set the ignore file names to names (size bytes), or
// null: a list split at ';' and ':' (backslashes are slashes), where a
// name with a slash is a path (judged as SettingPathRefusal judges one
// without an own file) and a bare name is looked for in every folder up
// the tree, so it may not be the last name of any secret file.
const char* IgnoreNamesRefusal(const SecretFiles* secrets, const char* names, size_t size);

// Installs the checked openers, os.getenv and the hidden file metatable;
// runs in protected mode while the engine's environment is built, after
// the libraries are open and loadfile and dofile are the text-only ones
// (it may raise).
void InstallScriptIo(lua_State* L);
