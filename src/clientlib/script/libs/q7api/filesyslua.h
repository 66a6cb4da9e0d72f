// Files whose operations are script functions.
//
// A script makes an object of the Lua class `FileSys`, assigns functions to
// its handler properties, and hands it to the client library (a ClientUser
// `File` callback returns it); every operation the library calls is then
// forwarded to the handler of that name, and failures come back through the
// library's `Error`.
//
// Rules:
// - A handler runs in protected mode: a Lua error inside it becomes the
//   script runtime error report in the caller's `Error` (or a result of 0
//   for `Stat` and `StatModTime`), never a jump through the library.
// - An operation without a handler does nothing and succeeds, except
//   `Write`: a file that cannot take the server's content must not pretend
//   it stored it.
// - `Read` copies at most the bytes the handler returned, and never more
//   than were asked for.
// - One property, `Truncate`, sets both truncate handlers; the whole-file
//   form calls it with (err), the sized form with (size, err).
// - While Lua owns the object its collector deletes it; once handed to the
//   library the library deletes it, and the Lua object stays usable (its
//   methods and handlers keep working) until then.
#pragma once

#include <string>

#include "clientlib/script/libs/q7api/luahandle.h"
#include "clientlib/sys/filesys.h"

class FileSysLua;

// The userdata behind a Lua `FileSys`.
struct FileSysLuaObject {
  ~FileSysLuaObject();
  FileSysLua* file = nullptr;
  bool luaOwns = true;
};

class FileSysLua : public FileSys {
 public:
  FileSysLua(const char* engineName, int apiVersion);
  ~FileSysLua() override;

  // A new object owned by the caller (the type is not applied).
  static FileSysLua* Make(FileSysType type, const char* engineName, int apiVersion);
  // Stores FileOpenMode and FileSys into the table at index ns.
  static void doBindings(lua_State* L, int ns, const char* engineName, int apiVersion);
  // The file of the Lua object at index i when it is one that Lua owns:
  // ownership passes to the caller, and the Lua object stays bound to the
  // file until the file is deleted. Null otherwise. Never raises.
  static FileSysLua* TakeOwnership(lua_State* L, int i);

  void Open(FileOpenMode mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  int Read(char* buf, int len, Error* e) override;
  int ReadLine(StrBuf* buf, Error* e) override;
  void Close(Error* e) override;
  int Stat() override;
  int64_t StatModTime() override;
  int64_t StatAccessTime() override { return 0; }
  void Truncate(Error* e) override;
  void Truncate(offL_t offset, Error* e) override;
  void Unlink(Error* e = nullptr) override;
  void Rename(FileSys* target, Error* e) override;
  void Chmod(FilePerm perms, Error* e) override;
  void ChmodTime(Error* e) override;

  const char* fPath() { return Path()->Text(); }

  q7api::Handle fOpen, fWrite, fRead, fReadLine, fClose, fStat, fStatModTime, fTruncate, fTruncate1, fUnlink,
      fRename, fChmod, fChmodTime;
  q7api::Handle data;
  // The Lua object while the library owns this file (keeps it alive).
  q7api::Handle luaSelf;
  FileSysLuaObject* box = nullptr;

 private:
  // The steps shared by the operations that take an Error: true when the
  // call succeeded; its results stay on call's stack.
  bool CallWithError(q7api::ScriptCall& call, std::vector<lua53::Value> args, int nresults, const char* label,
                     Error* e);
  int64_t CallStat(const q7api::Handle& h);

  const std::string impl;
  const int apiVersion;
};
