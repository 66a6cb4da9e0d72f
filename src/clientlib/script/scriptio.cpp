#include "clientlib/script/scriptio.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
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
#include "clientlib/sys/ownedfd.h"
#include "clientlib/sys/secretfiles.h"

namespace {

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

// What an open file of a script holds outside Lua's memory (the stream and
// its buffer), charged to the script's memory cap while it is open, so
// that a script cannot hold more than the cap in open files.
constexpr scriptMem_t kOpenFileCharge = 8 * 1024;

// Closes a file opened here and refunds its charge; fclose's result.
int ReleaseFile(lua_State* L, luaL_Stream* stream) {
  int rc = std::fclose(stream->f);
  stream->closef = nullptr;
  EngineOfState(L)->RefundMem(kOpenFileCharge);
  return rc;
}

// Closes a file opened here, as Lua's own close does.
int CloseFile(lua_State* L) {
  auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  int ok = ReleaseFile(L, stream) == 0;
  return luaL_fileresult(L, ok, nullptr);
}

// Pushes an incomplete file, whose __gc does nothing.
luaL_Stream* PushIncompleteFile(lua_State* L) {
  auto* stream = static_cast<luaL_Stream*>(lua_newuserdata(L, sizeof(luaL_Stream)));
  stream->f = nullptr;
  stream->closef = nullptr;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  return stream;
}

// Charges a file about to be made for the incomplete file on top. Over
// the cap (which has then tripped) the file goes, and nil, "[name: ]not
// enough memory" and ENOMEM stand in its place.
bool ChargeFile(lua_State* L, const char* name) {
  if (EngineOfState(L)->ChargeMem(kOpenFileCharge)) return true;
  lua_pop(L, 1);
  lua_pushnil(L);
  if (name) {
    lua_pushfstring(L, "%s: not enough memory", name);
  } else {
    lua_pushliteral(L, "not enough memory");
  }
  lua_pushinteger(L, ENOMEM);
  return false;
}

// Pushes a new file of name opened in mode, or nil, a message and an error
// number (as io.open answers). Returns whether it opened.
bool PushOpened(lua_State* L, const char* name, size_t size, const char* mode) {
  luaL_Stream* stream = PushIncompleteFile(L);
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
  // Charged before the stream is made; over the cap the file is not
  // opened (and the cap has tripped).
  if (!ChargeFile(L, name)) {
    close(fd);
    return false;
  }
  stream->f = fdopen(fd, mode);
  if (!stream->f) {
    EngineOfState(L)->RefundMem(kOpenFileCharge);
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

// io.tmpfile, charged as io.open's files are.
int IoTmpfile(lua_State* L) {
  luaL_Stream* stream = PushIncompleteFile(L);
  if (!ChargeFile(L, nullptr)) return 3;
  stream->f = std::tmpfile();
  if (!stream->f) {
    int err = errno;
    EngineOfState(L)->RefundMem(kOpenFileCharge);
    errno = err;
    return luaL_fileresult(L, 0, nullptr);
  }
  stream->closef = CloseFile;
  return 1;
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

const char* ReadChunk(lua_State* L, void* ud, size_t* size) {
  auto* cf = static_cast<ChunkFile*>(ud);
  // Reading and compiling a long file runs no instruction: the caps are
  // asked between its pieces (a plain C function: the error may cross it).
  if (EngineOfState(L)->MustStop("loadfile scriptCancel block")) RaiseStopped(L);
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

// Where an act on a name happens: the folder its folder part resolves to
// now (opened, so the act is judged and done on that folder), and its last
// name. A name whose last part is "", "." or ".." has no place of its own
// (nothing is created or moved there).
struct Place {
  OwnedFd folder;
  std::string last;
  bool dirOnly = false;  // the name ended in '/'
};

// Opens the place of name, taken from the folder at base (AT_FDCWD: the
// working directory); false with errno set when the folder cannot be
// opened or the name has no place.
bool OpenPlace(int base, std::string name, Place& place) {
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
    place.dirOnly = true;
  }
  size_t slash = name.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  place.last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (place.last.empty() || place.last == "." || place.last == "..") {
    errno = EINVAL;
    return false;
  }
  place.folder.Reset(openat(base, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return place.folder.Get() >= 0;
}

// Whether the entry at place, as it stands (not followed), is a secret
// file's place or, for a folder, lies on the way to one: moving, removing
// or replacing it would take the file along or put another in its place.
bool PlaceIsSecret(const SecretFiles* secrets, const Place& place) {
  if (!secrets) return false;
  struct stat st {};
  bool exists = fstatat(place.folder.Get(), place.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (secrets->Names(place.folder.Get(), place.last, exists ? &st : nullptr)) return true;
  // A link to one names it too.
  struct stat followed {};
  if (exists && S_ISLNK(st.st_mode) && fstatat(place.folder.Get(), place.last.c_str(), &followed, 0) == 0 &&
      secrets->Is(followed))
    return true;
  if (!exists || !S_ISDIR(st.st_mode)) return false;
  OwnedFd dir(openat(place.folder.Get(), place.last.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir.Get() >= 0 && secrets->Holds(dir.Get());
}

// os.rename's act: -1 with errno, *refused when a side is a secret place.
int RenameForScript(const SecretFiles* secrets, const char* from, const char* to, bool* refused) {
  *refused = false;
  Place src, dst;
  if (!OpenPlace(AT_FDCWD, from, src) || !OpenPlace(AT_FDCWD, to, dst)) return -1;
  if (PlaceIsSecret(secrets, src) || PlaceIsSecret(secrets, dst)) {
    *refused = true;
    errno = EACCES;
    return -1;
  }
  struct stat st {};
  if ((src.dirOnly || dst.dirOnly) && fstatat(src.folder.Get(), src.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return renameat(src.folder.Get(), src.last.c_str(), dst.folder.Get(), dst.last.c_str());
}

// os.remove's act, as remove(3): a file, else an empty folder.
int RemoveForScript(const SecretFiles* secrets, const char* name, bool* refused) {
  *refused = false;
  Place place;
  if (!OpenPlace(AT_FDCWD, name, place)) return -1;
  if (PlaceIsSecret(secrets, place)) {
    *refused = true;
    errno = EACCES;
    return -1;
  }
  if (!place.dirOnly && unlinkat(place.folder.Get(), place.last.c_str(), 0) == 0) return 0;
  if (!place.dirOnly && errno != EISDIR) return -1;
  return unlinkat(place.folder.Get(), place.last.c_str(), AT_REMOVEDIR);
}

// A refused move or removal: nil, "name: why", EACCES.
int PushRefusedMove(lua_State* L, const char* name) {
  lua_pushnil(L);
  lua_pushfstring(L, "%s: %s", name, kSecretFile);
  lua_pushinteger(L, EACCES);
  return 3;
}

// os.rename: judged and done at the places its names resolve to now.
// Neither side may be a secret file's place or a folder on the way to one
// (moved away, the file would no longer be found by its configured path;
// moved there, another file would be).
int OsRename(lua_State* L) {
  size_t fromSize = 0, toSize = 0;
  const char* from = luaL_checklstring(L, 1, &fromSize);
  const char* to = luaL_checklstring(L, 2, &toSize);
  if (std::strlen(from) != fromSize) return PushRefusedMove(L, from);
  if (std::strlen(to) != toSize) return PushRefusedMove(L, to);
  bool refused = false;
  int rc = RenameForScript(SecretsOf(L), from, to, &refused);
  if (refused) return PushRefusedMove(L, from);
  return luaL_fileresult(L, rc == 0, nullptr);
}

// os.remove: judged and done at the place its name resolves to now.
int OsRemove(lua_State* L) {
  size_t size = 0;
  const char* name = luaL_checklstring(L, 1, &size);
  if (std::strlen(name) != size) return PushRefusedMove(L, name);
  bool refused = false;
  int rc = RemoveForScript(SecretsOf(L), name, &refused);
  if (refused) return PushRefusedMove(L, name);
  return luaL_fileresult(L, rc == 0, name);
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

// --- Writes to the process's standard output and error, which wait while
// their reader does not read. Under a time cap a script's write to one is
// made in pieces the stream takes without waiting (a pipe takes PIPE_BUF
// bytes once poll says it is writable), each waited for at most the time
// left under the cap. Plain C functions holding no C++ object, so Lua
// errors may cross them.

// The standard stream of the file at index i (a file of the io library),
// or null for any other file or value.
FILE* StandardStream(lua_State* L, int i) {
  auto* stream = static_cast<luaL_Stream*>(luaL_testudata(L, i, LUA_FILEHANDLE));
  if (!stream || !stream->closef || (stream->f != stdout && stream->f != stderr)) return nullptr;
  return stream->f;
}

bool Capped(lua_State* L) { return EngineOfState(L)->Host().GetMaxTime() != 0; }

enum class Written { Done, Failed, Stopped };

// Writes n bytes to f as above.
Written WriteBounded(lua_State* L, FILE* f, const char* s, size_t n) {
  impl53* engine = EngineOfState(L);
  if (std::fflush(f) != 0) return Written::Failed;
  while (n > 0) {
    int64_t left = engine->Host().RemainingMs();
    if (left == 0) return Written::Stopped;
    pollfd p{fileno(f), POLLOUT, 0};
    int ready = poll(&p, 1, left < 0 || left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (engine->MustStop("standard stream write scriptCancel block")) return Written::Stopped;
      continue;
    }
    size_t piece = n < PIPE_BUF ? n : PIPE_BUF;
    if (std::fwrite(s, 1, piece, f) != piece || std::fflush(f) != 0) return Written::Failed;
    s += piece;
    n -= piece;
  }
  return Written::Done;
}

// Writes the arguments from first on (strings or numbers, as file:write
// takes them) to f; returns the file at index file, or the failure as
// luaL_fileresult gives it.
int WriteArguments(lua_State* L, FILE* f, int file, int first) {
  for (int i = first, n = lua_gettop(L); i <= n; ++i) {
    size_t len = 0;
    const char* text = luaL_checklstring(L, i, &len);
    Written w = WriteBounded(L, f, text, len);
    if (w == Written::Stopped) return RaiseStopped(L);
    if (w == Written::Failed) return luaL_fileresult(L, 0, nullptr);
  }
  lua_pushvalue(L, file);
  return 1;
}

// file:write; upvalue 1 is the original.
int FileWrite(lua_State* L) {
  FILE* f = StandardStream(L, 1);
  if (!f || !Capped(L)) return CallOriginal(L);
  return WriteArguments(L, f, 1, 2);
}

// io.write; upvalue 1 is the original.
int IoWrite(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "_IO_output");
  FILE* f = StandardStream(L, -1);
  if (!f || !Capped(L)) {
    lua_pop(L, 1);
    return CallOriginal(L);
  }
  lua_insert(L, 1);
  return WriteArguments(L, f, 1, 2);
}

// print; upvalue 1 is the original.
int Print(lua_State* L) {
  if (!Capped(L)) return CallOriginal(L);
  int n = lua_gettop(L);
  lua_getglobal(L, "tostring");
  for (int i = 1; i <= n; ++i) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    if (!text) return luaL_error(L, "'tostring' must return a string to 'print'");
    if ((i > 1 && WriteBounded(L, stdout, "\t", 1) == Written::Stopped) ||
        WriteBounded(L, stdout, text, len) == Written::Stopped)
      return RaiseStopped(L);
    lua_pop(L, 1);
  }
  if (WriteBounded(L, stdout, "\n", 1) == Written::Stopped) return RaiseStopped(L);
  return 0;
}

void BoundStandardStreamWrites(lua_State* L) {
  luaL_getmetatable(L, LUA_FILEHANDLE);
  lua_getfield(L, -1, "__index");
  Replace(L, lua_gettop(L), "write", FileWrite);
  lua_pop(L, 2);
  lua_getglobal(L, LUA_IOLIBNAME);
  Replace(L, lua_gettop(L), "write", IoWrite);
  lua_pop(L, 1);
  lua_pushglobaltable(L);
  Replace(L, lua_gettop(L), "print", Print);
  lua_pop(L, 1);
}

// Links followed at most resolving a name to create, as the kernel's limit.
constexpr int kMaxLinks = 40;

// An open with O_CREAT, done where the name resolves to now: an existing
// file (links followed) is opened and judged by what was opened; an absent
// one is judged by its place (the folder it would be made in and its last
// name: creating a secret file where its configured path names it would
// decide whom the next command trusts) and made there exclusively, so the
// file made is the one judged. A link to nothing is followed here, one
// link at a time (only the user's own links), each target judged at its
// own place. Opens without
// waiting and leaves the emptying (O_TRUNC) to the caller; -1 with errno
// set and *why the refusal.
int CreateOrOpen(const SecretFiles* secrets, const char* name, int flags, mode_t mode, const char** why) {
  int common = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int openFlags = (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | common;
  OwnedFd base(AT_FDCWD);
  std::string path = name;
  for (int links = 0; links <= kMaxLinks; ++links) {
    Place place;
    if (!OpenPlace(base.Get(), path, place)) {
      // No place of its own ("dir/", "."): nothing can be made there.
      if (errno != EINVAL) return -1;
      return openat(base.Get(), path.c_str(), openFlags, mode);
    }
    int dir = place.folder.Get();
    const char* last = place.last.c_str();
    if (place.dirOnly) {
      errno = EISDIR;
      return -1;
    }
    if (!(flags & O_EXCL)) {
      int fd = openat(dir, last, openFlags, mode);
      if (fd >= 0 || errno != ENOENT) return fd;
    }
    struct stat st {};
    if (fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISLNK(st.st_mode) || (flags & (O_EXCL | O_NOFOLLOW))) {
        errno = S_ISLNK(st.st_mode) && !(flags & O_EXCL) ? ELOOP : EEXIST;
        return -1;
      }
      // Only the user's own links: one of another user (in /tmp, say) is
      // not followed to make a file, as the kernel's protected links rule has it.
      if (st.st_uid != geteuid()) {
        errno = EACCES;
        return -1;
      }
      char target[PATH_MAX];
      ssize_t n = readlinkat(dir, last, target, sizeof target - 1);
      if (n <= 0) return -1;
      target[n] = '\0';
      path.assign(target, static_cast<size_t>(n));
      base.Reset(place.folder.Release());
      continue;
    }
    if (secrets && secrets->Names(dir, place.last, nullptr)) {
      *why = kSecretFile;
      errno = EACCES;
      return -1;
    }
    int fd = openat(dir, last, openFlags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    // Made meanwhile by another: judged again as it is now.
    if (fd < 0 && errno == EEXIST && !(flags & O_EXCL)) continue;
    return fd;
  }
  errno = ELOOP;
  return -1;
}

}  // namespace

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
  int fd = (flags & O_CREAT) ? CreateOrOpen(secrets, name, flags, mode, why)
                             : open(name, (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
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
  ReleaseFile(L, stream);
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

void InstallScriptIo(lua_State* L) {
  HideFileMetatable(L);
  BoundStandardStreamWrites(L);
  lua_getglobal(L, LUA_IOLIBNAME);
  int io = lua_gettop(L);
  lua_pushcfunction(L, IoOpen);
  lua_setfield(L, io, "open");
  lua_pushcfunction(L, IoTmpfile);
  lua_setfield(L, io, "tmpfile");
  Replace(L, io, "lines", IoLines);
  Replace(L, io, "input", IoDefaultFile, "r");
  Replace(L, io, "output", IoDefaultFile, "w");
  lua_getglobal(L, LUA_OSLIBNAME);
  Replace(L, io + 1, "getenv", OsGetenv);
  lua_pushcfunction(L, OsRename);
  lua_setfield(L, io + 1, "rename");
  lua_pushcfunction(L, OsRemove);
  lua_setfield(L, io + 1, "remove");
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
