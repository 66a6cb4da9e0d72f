/*
 * Forwards file operations to functions that a script stored on a Lua object, and builds the Lua
 * class that makes such objects. NewFile links a FileSysLua and its FileSysLuaObject by pointers
 * in both directions; whichever goes first deletes the other or clears the pointer to itself.
 * TakeOwnership moves the duty to delete from Lua to the caller and holds the Lua object through
 * luaSelf. Operations with an Error then run their handler through CallWithError, which merges
 * failures into the caller's Error; Stat and StatModTime use CallStat, which can report a failure
 * only as 0.
 */
#include "clientlib/script/libs/q7api/filesyslua.h"

#include <cstring>
#include <memory>

#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/libs/q7api/errorlua.h"
#include "clientlib/script/q7script.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/support/strbuf.h"

namespace {

using lua53::Call;
using lua53::Value;

// The Lua object can outlive its file, because ~FileSysLua clears obj.file. Going through this
// check turns a later use into a Lua error instead of a null dereference.
FileSysLua& File(Call& c) {
  FileSysLuaObject& obj = c.Self<FileSysLuaObject>(1);
  if (!obj.file) throw lua53::Error("the file object has been closed by the library");
  return *obj.file;
}

// Handler properties: reading gives the function (or nil), assigning a
// function or nil sets or empties it.
template <q7api::Handle FileSysLua::*H>
void GetFileHandler(Call& c) {
  c.Return((File(c).*H).Get());
}

template <q7api::Handle FileSysLua::*H>
void SetFileHandler(Call& c) {
  // The new value sits at index 3. It is checked before the handle is touched, so a wrong type
  // raises and the old handler stays in place.
  if (!c.IsNoneOrNil(3)) c.CheckFunction(3);
  (File(c).*H).Set(c, 3);
}

// Each handle takes its own reference to the same function. Setting them together is what lets the
// Truncate getter read fTruncate alone.
void SetTruncate(Call& c) {
  if (!c.IsNoneOrNil(3)) c.CheckFunction(3);
  FileSysLua& f = File(c);
  f.fTruncate.Set(c, 3);
  f.fTruncate1.Set(c, 3);
}

void GetFileData(Call& c) { c.Return(File(c).data.Get()); }

void SetFileData(Call& c) {
  if (!c.IsNoneOrNil(3)) c.CheckTable(3);
  File(c).data.Set(c, 3);
}

void PathMethod(Call& c) { c.Return(Value::String(File(c).fPath())); }

void NewFile(Call& c) {
  // FileSys.new(type [, data]) or FileSys:new(type [, data]).
  int first = c.Type(1) == LUA_TTABLE ? 2 : 1;
  // The type is read before anything is allocated, so a wrong argument raises with nothing to
  // release.
  lua_Integer type = c.Integer(first);
  q7script& host = q7api::HostOf(c.State());
  // The unique_ptr covers the steps up to release, since Set on the data handle can throw when
  // memory runs out.
  auto file = std::unique_ptr<FileSysLua>(
      FileSysLua::Make(static_cast<FileSysType>(type), host.getImplName(), host.getAPIVersion()));
  // The table counts as data only when it is the last argument: new(1, t) stores t, while new(1,
  // t, 3) leaves data nil.
  if (c.Count() == first + 1 && c.Type(first + 1) == LUA_TTABLE) file->data.Set(c, first + 1);
  auto* obj = new FileSysLuaObject;
  obj->file = file.release();
  obj->file->box = obj;
  FileSysLua* self = obj->file;
  // RememberSelf records the Lua object under the file's address, which is how SelfValue later
  // finds the object to pass as self.
  c.Return(Value::Object(obj, [self](lua_State* L) { q7api::RememberSelf(L, self); }));
}

constexpr lua53::Method kFileMethods[] = {{"new", NewFile}, {"Path", PathMethod, 1}};

// These names are what scripts write. Note that "StatModeTime" is bound to fStatModTime, and that
// Truncate needs its own setter because it fills two handles.
constexpr lua53::Property kFileProperties[] = {
    {"Open", GetFileHandler<&FileSysLua::fOpen>, SetFileHandler<&FileSysLua::fOpen>},
    {"Write", GetFileHandler<&FileSysLua::fWrite>, SetFileHandler<&FileSysLua::fWrite>},
    {"Read", GetFileHandler<&FileSysLua::fRead>, SetFileHandler<&FileSysLua::fRead>},
    {"ReadLine", GetFileHandler<&FileSysLua::fReadLine>, SetFileHandler<&FileSysLua::fReadLine>},
    {"Close", GetFileHandler<&FileSysLua::fClose>, SetFileHandler<&FileSysLua::fClose>},
    {"Stat", GetFileHandler<&FileSysLua::fStat>, SetFileHandler<&FileSysLua::fStat>},
    {"StatModeTime", GetFileHandler<&FileSysLua::fStatModTime>, SetFileHandler<&FileSysLua::fStatModTime>},
    {"Truncate", GetFileHandler<&FileSysLua::fTruncate>, SetTruncate},
    {"Unlink", GetFileHandler<&FileSysLua::fUnlink>, SetFileHandler<&FileSysLua::fUnlink>},
    {"Rename", GetFileHandler<&FileSysLua::fRename>, SetFileHandler<&FileSysLua::fRename>},
    {"Chmod", GetFileHandler<&FileSysLua::fChmod>, SetFileHandler<&FileSysLua::fChmod>},
    {"ChmodTime", GetFileHandler<&FileSysLua::fChmodTime>, SetFileHandler<&FileSysLua::fChmodTime>},
    {"data", GetFileData, SetFileData},
};

constexpr std::pair<const char*, lua_Integer> kOpenModes[] = {
    {"FOM_READ", FOM_READ}, {"FOM_WRITE", FOM_WRITE}, {"FOM_RW", FOM_RW}, {"FOM_UWRITE", FOM_UWRITE}};

}  // namespace

// Deleting the file makes ~FileSysLua write to this object through box. That works here because
// the members still exist while the destructor's body runs.
FileSysLuaObject::~FileSysLuaObject() {
  if (luaOwns) {
    delete file;
  } else if (file) {
    // The engine closes while the library still holds the file: the file
    // must not reach back into this object.
    file->box = nullptr;
  }
}

FileSysLua::FileSysLua(const char* engineName, int api) : impl(engineName), apiVersion(api) {}

FileSysLua::~FileSysLua() {
  if (box) box->file = nullptr;
  // The handles release their references; luaSelf last lets the Lua object
  // be collected.
}

FileSysLua* FileSysLua::Make(FileSysType, const char* engineName, int apiVersion) {
  return new FileSysLua(engineName, apiVersion);
}

void FileSysLua::doBindings(lua_State* L, int ns, const char*, int) {
  ns = lua_absindex(L, ns);
  lua53::PushEnumTable(L, kOpenModes);
  lua_setfield(L, ns, "FileOpenMode");
  lua53::PushClass(L, lua53::ClassKey<FileSysLuaObject>(), {"FileSys", kFileMethods, kFileProperties});
  lua_setfield(L, ns, "FileSys");
}

// A second call for the same object returns null because luaOwns is already false, so a file never
// gets two owners.
FileSysLua* FileSysLua::TakeOwnership(lua_State* L, int i) {
  void* p = lua53::TestObject(L, i, lua53::ClassKey<FileSysLuaObject>());
  auto* obj = static_cast<FileSysLuaObject*>(p);
  if (!obj || !obj->file || !obj->luaOwns) return nullptr;
  // The Lua object lives while the library holds the file, so that the
  // handlers still receive it.
  if (!obj->file->luaSelf.Take(L, i)) return nullptr;
  // Cleared only after luaSelf holds its reference: if Take fails, Lua still owns the file and
  // will delete it.
  obj->luaOwns = false;
  return obj->file;
}

// The handler receives self, then args, then a fresh Error; at API level 1 self is left out. Write
// with two arguments therefore passes four values at level 2 and three at level 1.
bool FileSysLua::CallWithError(q7api::ScriptCall& call, std::vector<lua53::Value> args, int nresults,
                               const char* label, Error* e) {
  auto err = std::make_shared<Error>();
  std::vector<lua53::Value> full;
  if (apiVersion != 1) full.push_back(q7api::SelfValue(this));
  for (auto& a : args) full.push_back(std::move(a));
  // The script gets a shared error of its own, not the caller's e, so a script that keeps the
  // object holds nothing that dies with the caller.
  full.push_back(ErrorLua::Share(err));
  int status = call.Run(std::move(full), nresults);
  // Merged before solfnCheck, so that e already carries the handler's own message when the outcome
  // is decided. Even a warning set by the handler makes Read return 0.
  if (err->Test()) e->Merge(*err);
  return !solfnCheck(call.State(), status, impl.c_str(), label, e);
}

void FileSysLua::Open(FileOpenMode m, Error* e) {
  // The mode is recorded even when there is no handler to tell.
  mode = m;
  if (fOpen.Empty()) return;
  q7api::ScriptCall call(fOpen);
  CallWithError(call, [&] {
    std::vector<lua53::Value> a;
    a.push_back(Value::Integer(m));
    return a;
  }(), 0, "FileSysLua::Open", e);
}

void FileSysLua::Write(const char* buf, int len, Error* e) {
  if (fWrite.Empty()) {
    std::string text = "FileSysLua::Write: the file object has no Write handler; the data of " +
                       std::string(fPath()) + " would be lost";
    e->Set(MsgScript::GenericFatal) << text.c_str();
    return;
  }
  q7api::ScriptCall call(fWrite);
  std::vector<lua53::Value> a;
  // The length is given explicitly, so zero bytes in the content survive; a length of zero or less
  // gives an empty string instead of a huge size.
  a.push_back(Value::String(std::string(buf, len > 0 ? static_cast<size_t>(len) : 0)));
  a.push_back(Value::Integer(len));
  CallWithError(call, std::move(a), 0, "FileSysLua::Write", e);
}

int FileSysLua::Read(char* buf, int len, Error* e) {
  if (fRead.Empty()) return 0;
  q7api::ScriptCall call(fRead);
  std::vector<lua53::Value> a;
  a.push_back(Value::Integer(len));
  if (!CallWithError(call, std::move(a), 2, "FileSysLua::Read", e)) return 0;
  std::string bytes;
  lua_Integer count = 0;
  if (!call.String(1, bytes)) {
    solExcpESet(lua53::Error("the first result of Read must be a string"), impl.c_str(), "FileSysLua::Read", e);
    return 0;
  }
  if (!call.Integer(2, count)) {
    solExcpESet(lua53::Error("the second result of Read must be an integer"), impl.c_str(), "FileSysLua::Read", e);
    return 0;
  }
  // A count outside 0..len yields 0 bytes and no error: 6 bytes reported for a request of 4 copies
  // nothing, not the first 4.
  if (count < 0 || count > len) return 0;
  // Never more than the handler gave.
  size_t n = static_cast<size_t>(count) < bytes.size() ? static_cast<size_t>(count) : bytes.size();
  if (n) std::memcpy(buf, bytes.data(), n);
  return static_cast<int>(n);
}

int FileSysLua::ReadLine(StrBuf* buf, Error* e) {
  if (fReadLine.Empty()) return 0;
  q7api::ScriptCall call(fReadLine);
  if (!CallWithError(call, {}, 2, "FileSysLua::ReadLine", e)) return 0;
  lua_Integer result = 0;
  std::string line;
  // The order is the reverse of Read: the integer comes first, then the string.
  if (!call.Integer(1, result) || !call.String(2, line)) {
    solExcpESet(lua53::Error("ReadLine must return an integer and a string"), impl.c_str(), "FileSysLua::ReadLine",
                e);
    return 0;
  }
  // Passing a C string ends the line at its first zero byte, so 'ab\0cd' arrives as "ab".
  buf->Set(line.c_str());
  return static_cast<int>(result);
}

void FileSysLua::Close(Error* e) {
  if (fClose.Empty()) return;
  q7api::ScriptCall call(fClose);
  // The label is part of the reported text, and the tests look for this lower-case spelling.
  CallWithError(call, {}, 0, "FileSysLua::close", e);
}

// Self is passed at every API level here, unlike in CallWithError. A missing handler, a Lua error
// and a result that is no integer (2.5, say) all give 0.
int64_t FileSysLua::CallStat(const q7api::Handle& h) {
  if (h.Empty()) return 0;
  q7api::ScriptCall call(h);
  std::vector<lua53::Value> a;
  a.push_back(q7api::SelfValue(this));
  if (call.Run(std::move(a), 1) != LUA_OK) return 0;
  lua_Integer v = 0;
  return call.Integer(1, v) ? v : 0;
}

int FileSysLua::Stat() { return static_cast<int>(CallStat(fStat)); }

int64_t FileSysLua::StatModTime() { return CallStat(fStatModTime); }

void FileSysLua::Truncate(Error* e) {
  if (fTruncate.Empty()) return;
  q7api::ScriptCall call(fTruncate);
  CallWithError(call, {}, 0, "FileSysLua::Truncate", e);
}

void FileSysLua::Truncate(offL_t offset, Error* e) {
  if (fTruncate1.Empty()) return;
  q7api::ScriptCall call(fTruncate1);
  std::vector<lua53::Value> a;
  a.push_back(Value::Integer(offset));
  CallWithError(call, std::move(a), 0, "FileSysLua::Truncate1", e);
}

void FileSysLua::Unlink(Error* e) {
  if (fUnlink.Empty()) return;
  // Unlink may be called without an Error, but CallWithError needs one to merge into; the local
  // one takes the failure and drops it.
  Error local;
  q7api::ScriptCall call(fUnlink);
  CallWithError(call, {}, 0, "FileSysLua::Unlink", e ? e : &local);
}

void FileSysLua::Rename(FileSys* target, Error* e) {
  if (fRename.Empty()) return;
  q7api::ScriptCall call(fRename);
  std::vector<lua53::Value> a;
  // The handler gets a bare pointer: it has no methods of the Lua class and does not keep the
  // target alive.
  a.push_back(Value::Custom([target](lua_State* L) { lua_pushlightuserdata(L, target); }));
  CallWithError(call, std::move(a), 0, "FileSysLua::Rename", e);
}

void FileSysLua::Chmod(FilePerm p, Error* e) {
  if (fChmod.Empty()) return;
  q7api::ScriptCall call(fChmod);
  std::vector<lua53::Value> a;
  a.push_back(Value::Integer(p));
  CallWithError(call, std::move(a), 0, "FileSysLua::Chmod", e);
}

void FileSysLua::ChmodTime(Error* e) {
  if (fChmodTime.Empty()) return;
  q7api::ScriptCall call(fChmodTime);
  CallWithError(call, {}, 0, "FileSysLua::ChmodTime", e);
}
