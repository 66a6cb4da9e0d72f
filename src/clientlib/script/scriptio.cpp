#include "clientlib/script/scriptio.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "clientlib/script/q7script53.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/ignore.h"
#include "clientlib/sys/secretfiles.h"

extern char** environ;

namespace {

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The memory devices never wait: null, zero, full, random, urandom.
bool IsMemoryDevice(dev_t rdev) {
  if (major(rdev) != 1) return false;
  unsigned minor = minor(rdev);
  return minor == 3 || minor == 5 || minor == 7 || minor == 8 || minor == 9;
}

// Whether fd is a process's environment or memory file (of any process or
// thread): judged by the name the kernel gives the opened file, so every
// spelling of its path and every link to it is the same file. On procfs a
// file the kernel cannot name is refused as well.
bool IsProcessSecretFile(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return true;
  if (fs.f_type != PROC_SUPER_MAGIC) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = readlink(link, target, sizeof target);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return true;
  std::string_view name(target, static_cast<size_t>(n));
  name.remove_prefix(name.rfind('/') + 1);
  return name == "environ" || name == "mem";
}

constexpr const char* kSecretFile = "not open to scripts: a file holding the client's secrets";
constexpr const char* kNulName = "not open to scripts: a name holding a NUL";

bool MayWait(const struct stat& st) {
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !(S_ISCHR(st.st_mode) && IsMemoryDevice(st.st_rdev));
}

// Why a script may not use the opened file, or null when it may.
const char* Refusal(int fd, const SecretFiles* secrets) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "cannot inspect the opened file";
  if (MayWait(st)) return "not open to scripts: a FIFO, socket or device can wait without end";
  if (IsProcessSecretFile(fd)) return "not open to scripts: a process's environment or memory";
  if (secrets && secrets->Is(st)) return kSecretFile;
  return nullptr;
}

const SecretFiles* SecretsOf(lua_State* L) { return &EngineOfState(L)->Secrets(); }

// Lua's check of an io.open mode: [rwa]%+?b*
bool ValidMode(const char* mode) {
  if (*mode == '\0' || !std::strchr("rwa", *mode)) return false;
  ++mode;
  if (*mode == '+') ++mode;
  return std::strspn(mode, "b") == std::strlen(mode);
}

int OpenFlags(const char* mode) {
  bool update = std::strchr(mode, '+') != nullptr;
  int flags = 0;
  switch (mode[0]) {
    case 'r':
      return flags | (update ? O_RDWR : O_RDONLY);
    case 'w':
      return flags | (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    default:
      return flags | (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
  }
}

// Closes a file opened here, as Lua's own close does.
int CloseFile(lua_State* L) {
  auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  int ok = std::fclose(stream->f) == 0;
  return luaL_fileresult(L, ok, nullptr);
}

// Pushes a new file of name opened in mode, or nil, a message and an error
// number (as io.open answers). Returns whether it opened.
bool PushOpened(lua_State* L, const char* name, size_t size, const char* mode) {
  auto* stream = static_cast<luaL_Stream*>(lua_newuserdata(L, sizeof(luaL_Stream)));
  stream->f = nullptr;
  stream->closef = nullptr;  // an incomplete file: its __gc does nothing
  luaL_setmetatable(L, LUA_FILEHANDLE);
  const char* why = nullptr;
  int fd = OpenForScript(SecretsOf(L), name, size, OpenFlags(mode), 0666, &why);
  if (fd < 0) {
    int err = errno;
    lua_pop(L, 1);
    if (why) {
      lua_pushnil(L);
      lua_pushfstring(L, "%s: %s", name, why);
      lua_pushinteger(L, err);
      return false;
    }
    errno = err;
    luaL_fileresult(L, 0, name);
    return false;
  }
  stream->f = fdopen(fd, mode);
  if (!stream->f) {
    int err = errno;
    close(fd);
    lua_pop(L, 1);
    errno = err;
    luaL_fileresult(L, 0, name);
    return false;
  }
  stream->closef = CloseFile;
  return true;
}

// Opens name or raises as Lua's io.lines and io.input do; leaves the file
// on top.
void OpenOrRaise(lua_State* L, int index, const char* mode) {
  size_t size = 0;
  const char* name = luaL_checklstring(L, index, &size);
  if (PushOpened(L, name, size, mode)) return;
  // The message is "name: why".
  const char* why = lua_tostring(L, -2) + std::strlen(name) + 2;
  luaL_error(L, "cannot open file '%s' (%s)", name, why);
}

int IoOpen(lua_State* L) {
  size_t size = 0;
  const char* name = luaL_checklstring(L, 1, &size);
  const char* mode = luaL_optstring(L, 2, "r");
  luaL_argcheck(L, ValidMode(mode), 2, "invalid mode");
  return PushOpened(L, name, size, mode) ? 1 : 3;
}

// The replaced function (upvalue 1) with the arguments as they stand now;
// its results.
int CallOriginal(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// io.input and io.output; upvalue 1 is the original, 2 the mode. A name is
// opened here and handed on as a file.
int IoDefaultFile(lua_State* L) {
  if (lua_type(L, 1) == LUA_TSTRING) {
    OpenOrRaise(L, 1, lua_tostring(L, lua_upvalueindex(2)));
    lua_replace(L, 1);
  }
  return CallOriginal(L);
}

// The iterator io.lines(name) returns: upvalue 1 is the file's own
// iterator, 2 the file, closed at the end of the lines as Lua's is.
int ReadLinesThenClose(lua_State* L) {
  lua_settop(L, 0);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_call(L, 0, LUA_MULTRET);
  if (lua_gettop(L) > 0 && lua_toboolean(L, 1)) return lua_gettop(L);
  lua_getfield(L, lua_upvalueindex(2), "close");
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_call(L, 1, 0);
  return 0;
}

// io.lines; upvalue 1 is the original.
int IoLines(lua_State* L) {
  if (lua_isnoneornil(L, 1)) return CallOriginal(L);
  OpenOrRaise(L, 1, "r");
  lua_replace(L, 1);
  // file:lines(formats...)
  lua_getfield(L, 1, "lines");
  lua_insert(L, 1);
  lua_pushvalue(L, 2);  // the file, kept below the call
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 2, 1);
  lua_pushvalue(L, 1);
  lua_pushcclosure(L, ReadLinesThenClose, 2);
  return 1;
}

// Lua chunks read from a file opened by the checked opener, as
// luaL_loadfilex reads them: a UTF-8 byte-order mark and a first line that
// starts with '#' are skipped (the line end stays, so line numbers hold).
struct ChunkFile {
  FILE* f;
  size_t pending;  // bytes of buf to hand over before reading on
  char buf[BUFSIZ];
};

const char* ReadChunk(lua_State*, void* ud, size_t* size) {
  auto* cf = static_cast<ChunkFile*>(ud);
  if (cf->pending > 0) {
    *size = cf->pending;
    cf->pending = 0;
    return cf->buf;
  }
  if (std::feof(cf->f) || std::ferror(cf->f)) return nullptr;
  *size = std::fread(cf->buf, 1, sizeof cf->buf, cf->f);
  return cf->buf;
}

// The first character after a byte-order mark; what matched of a partial
// mark stays pending.
int SkipByteOrderMark(ChunkFile& cf) {
  const char* mark = "\xEF\xBB\xBF";
  cf.pending = 0;
  for (;;) {
    int ch = std::getc(cf.f);
    if (ch == EOF || ch != static_cast<unsigned char>(*mark++)) return ch;
    cf.buf[cf.pending++] = static_cast<char>(ch);
    if (*mark == '\0') break;
  }
  cf.pending = 0;
  return std::getc(cf.f);
}

// os.getenv; upvalue 1 is the original.
int OsGetenv(lua_State* L) {
  size_t len = 0;
  const char* name = luaL_checklstring(L, 1, &len);
  if (IsSecretVariable(std::string_view(name, len))) {
    lua_pushnil(L);
    return 1;
  }
  return CallOriginal(L);
}

// os.rename and os.remove; upvalue 1 is the original. Neither takes a
// secret file's name (moved away, the file would no longer be found by its
// configured path), nor moves a folder holding one.
int OsMoveOrRemove(lua_State* L) {
  const SecretFiles* secrets = SecretsOf(L);
  int names = lua_isnoneornil(L, 2) ? 1 : 2;
  for (int i = 1; i <= names; ++i) {
    size_t size = 0;
    const char* name = luaL_checklstring(L, i, &size);
    bool refused = std::strlen(name) != size || secrets->NamesPath(std::string_view(name, size));
    if (!refused && i == 1) {
      int fd = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      refused = fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && secrets->Holds(fd);
      if (fd >= 0) close(fd);
    }
    if (refused) {
      lua_pushnil(L);
      lua_pushfstring(L, "%s: %s", name, kSecretFile);
      lua_pushinteger(L, EACCES);
      return 3;
    }
  }
  return CallOriginal(L);
}

// loadfile; upvalue 1 is the loader of the standard input (no name).
int LoadFile(lua_State* L) {
  if (lua_isnoneornil(L, 1)) return CallOriginal(L);
  size_t size = 0;
  const char* name = luaL_checklstring(L, 1, &size);
  bool hasEnv = !lua_isnone(L, 3);
  if (std::strlen(name) != size) {
    lua_pushnil(L);
    lua_pushfstring(L, "cannot open %s: %s", name, kNulName);
    return 2;
  }
  if (LoadScriptFile(L, name, "t") != LUA_OK) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  if (hasEnv) {
    lua_pushvalue(L, 3);
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
  }
  return 1;
}

// package.searchpath, whose test of each candidate opens it through the
// checked opener: a FIFO is no module file.
int SearchPath(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* path = luaL_checkstring(L, 2);
  const char* sep = luaL_optstring(L, 3, ".");
  const char* rep = luaL_optstring(L, 4, "/");
  if (*sep != '\0') name = luaL_gsub(L, name, sep, rep);
  luaL_Buffer tried;
  luaL_buffinit(L, &tried);
  for (const char* p = path; *p != '\0';) {
    while (*p == ';') ++p;
    if (*p == '\0') break;
    int base = lua_gettop(L);  // the buffer may have moved the top
    const char* end = std::strchr(p, ';');
    if (!end) end = p + std::strlen(p);
    lua_pushlstring(L, p, static_cast<size_t>(end - p));
    p = end;
    const char* candidate = luaL_gsub(L, lua_tostring(L, -1), "?", name);
    size_t size = 0;
    lua_tolstring(L, -1, &size);
    if (PushOpened(L, candidate, size, "r")) {
      lua_getfield(L, -1, "close");
      lua_insert(L, -2);
      lua_call(L, 1, 0);
      return 1;
    }
    lua_settop(L, base + 2);  // the template and the candidate
    lua_pushfstring(L, "\n\tno file '%s'", candidate);
    lua_remove(L, base + 1);
    lua_remove(L, base + 1);
    luaL_addvalue(&tried);
  }
  luaL_pushresult(&tried);
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

// The file methods become a table of their own; the metatable keeps the
// metamethods and is hidden.
void HideFileMetatable(lua_State* L) {
  luaL_getmetatable(L, LUA_FILEHANDLE);
  int meta = lua_gettop(L);
  lua_newtable(L);
  int methods = meta + 1;
  lua_pushnil(L);
  while (lua_next(L, meta)) {
    if (lua_type(L, -2) == LUA_TSTRING && std::strncmp(lua_tostring(L, -2), "__", 2) != 0) {
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, methods);
    } else {
      lua_pop(L, 1);
    }
  }
  lua_pushnil(L);
  while (lua_next(L, methods)) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_pushnil(L);
    lua_rawset(L, meta);
  }
  lua_pushvalue(L, methods);
  lua_setfield(L, meta, "__index");
  lua_pushboolean(L, 0);
  lua_setfield(L, meta, "__metatable");
  lua_settop(L, meta - 1);
}

void Replace(lua_State* L, int table, const char* name, lua_CFunction fn, const char* extra = nullptr) {
  lua_getfield(L, table, name);
  int upvalues = 1;
  if (extra) {
    lua_pushstring(L, extra);
    ++upvalues;
  }
  lua_pushcclosure(L, fn, upvalues);
  lua_setfield(L, table, name);
}

}  // namespace

bool IsSecretVariable(std::string_view name) {
  if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return true;
  return SameFolded(name, "Q7PASSWD");
}

const SecretFiles* RunningScriptSecrets() {
  MemAccount* account = RunningAccount();
  return account && account->engine ? &account->engine->Secrets() : nullptr;
}

int OpenForScript(const SecretFiles* secrets, const char* name, size_t size, int flags, mode_t mode,
                  const char** why) {
  *why = nullptr;
  if (std::strlen(name) != size) {
    *why = kNulName;
    errno = EINVAL;
    return -1;
  }
  // A file not there yet is judged by the place its name gives: creating
  // the trust file would decide whom the next command trusts.
  if ((flags & O_CREAT) && secrets && secrets->NamesPath(std::string_view(name, size))) {
    *why = kSecretFile;
    errno = EACCES;
    return -1;
  }
  // Opened without waiting (a FIFO's open waits for its other end) and
  // emptied only once judged: a refused file is left as it was.
  int fd = open(name, (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return -1;
  if (const char* refusal = Refusal(fd, secrets)) {
    close(fd);
    *why = refusal;
    errno = EACCES;
    return -1;
  }
  struct stat st {};
  if ((flags & O_TRUNC) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  // Reads and writes wait as a plain file's do.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

const char* SettingPathRefusal(const SecretFiles* secrets, const char* path, size_t size, std::string_view own) {
  if (std::strlen(path) != size) return kNulName;
  if (size == 0) return nullptr;
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (MayWait(st) || S_ISDIR(st.st_mode)) return "not open to scripts: not a regular file";
    struct statfs fs {};
    if (statfs(path, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return "not open to scripts: a procfs file";
  }
  if (!secrets || !secrets->NamesPath(std::string_view(path, size))) return nullptr;
  SecretFiles ownFile;
  ownFile.Add(own);
  return ownFile.NamesPath(std::string_view(path, size)) ? nullptr : kSecretFile;
}

const char* IgnoreNamesRefusal(const SecretFiles* secrets, const char* names, size_t size) {
  if (std::strlen(names) != size) return kNulName;
  // Split as the client splits the setting when it looks for the files.
  StrArray files;
  Ignore::GetIgnoreFiles(StrRef(names, static_cast<int>(size)), 1, 1, files);
  for (int i = 0; i < files.Count(); ++i) {
    std::string_view name(files.Get(i)->Text(), static_cast<size_t>(files.Get(i)->Length()));
    if (name.find('/') != std::string_view::npos) {
      std::string path(name);
      if (const char* why = SettingPathRefusal(secrets, path.c_str(), path.size(), {})) return why;
      continue;
    }
    if (secrets && secrets->IsLastName(name)) return kSecretFile;
  }
  return nullptr;
}

int LoadScriptFile(lua_State* L, const char* name, const char* mode) {
  lua_pushfstring(L, "@%s", name);
  if (!PushOpened(L, name, std::strlen(name), "r")) {
    // nil, "name: why", errno
    lua_pushfstring(L, "cannot open %s", lua_tostring(L, -2));
    lua_replace(L, -5);
    lua_pop(L, 3);
    return LUA_ERRFILE;
  }
  auto* stream = static_cast<luaL_Stream*>(lua_touserdata(L, -1));
  ChunkFile cf{stream->f, 0, {}};
  int ch = SkipByteOrderMark(cf);
  if (ch == '#') {
    do {
      ch = std::getc(cf.f);
    } while (ch != EOF && ch != '\n');
    ch = std::getc(cf.f);
    cf.buf[cf.pending++] = '\n';
  }
  if (ch != EOF) cf.buf[cf.pending++] = static_cast<char>(ch);
  int status = lua_load(L, ReadChunk, &cf, lua_tostring(L, -2), mode);
  bool readFailed = std::ferror(cf.f) != 0;
  // Closed at once, not when the collector finds the file.
  std::fclose(stream->f);
  stream->closef = nullptr;
  if (readFailed) {
    lua_pushfstring(L, "cannot read %s", name);
    status = LUA_ERRFILE;
    lua_replace(L, -2);
  }
  // The chunk name and the file go; the chunk or the message stays.
  lua_replace(L, -3);
  lua_pop(L, 1);
  return status;
}

std::vector<std::string> ScriptChildEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (IsSecretVariable(entry.substr(0, entry.find('=')))) continue;
    entries.emplace_back(entry);
  }
  return entries;
}

void InstallScriptIo(lua_State* L) {
  HideFileMetatable(L);
  lua_getglobal(L, LUA_IOLIBNAME);
  int io = lua_gettop(L);
  lua_pushcfunction(L, IoOpen);
  lua_setfield(L, io, "open");
  Replace(L, io, "lines", IoLines);
  Replace(L, io, "input", IoDefaultFile, "r");
  Replace(L, io, "output", IoDefaultFile, "w");
  lua_getglobal(L, LUA_OSLIBNAME);
  Replace(L, io + 1, "getenv", OsGetenv);
  Replace(L, io + 1, "rename", OsMoveOrRemove);
  Replace(L, io + 1, "remove", OsMoveOrRemove);
  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_pushcfunction(L, SearchPath);
  lua_setfield(L, io + 2, "searchpath");
  // dofile loads through the loadfile it holds.
  lua_getglobal(L, "loadfile");
  lua_pushcclosure(L, LoadFile, 1);
  lua_pushvalue(L, -1);
  lua_setglobal(L, "loadfile");
  lua_getglobal(L, "dofile");
  lua_insert(L, -2);
  lua_setupvalue(L, -2, 1);
  lua_settop(L, io - 1);
}
