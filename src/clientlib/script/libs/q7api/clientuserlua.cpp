/*
 * Connects the library's user callbacks to functions a script has stored on its ClientUser object.
 * With no function stored, a callback hands over to built-in behaviour; otherwise it turns its
 * arguments into Lua values and runs the function through Call. Notify serves callbacks that
 * cannot report an error, Answer those that need a string back, while ErrorPause, Edit and File
 * handle the outcome themselves. doBindings has to run first, since it registers both the class
 * scripts create objects from and the StatFields type that OutputStat passes to them.
 */
#include "clientlib/script/libs/q7api/clientuserlua.h"

#include <map>
#include <memory>

#include "clientlib/script/libs/q7api/errorlua.h"
#include "clientlib/script/libs/q7api/filesyslua.h"
#include "clientlib/script/q7script.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"
#include "clientlib/sys/filesys.h"

namespace {

using lua53::Call;
using lua53::Value;

ClientUserLua& User(Call& c) { return c.Self<ClientUserLua>(1); }

// The handle is picked by a member pointer at compile time, so this one getter and the setter
// below serve every handler property in kUserProperties.
template <q7api::Handle ClientUserLua::*H>
void GetUserHandler(Call& c) {
  c.Return((User(c).*H).Get());
}

template <q7api::Handle ClientUserLua::*H>
void SetUserHandler(Call& c) {
  // Slot 3 holds the assigned value. Nil is accepted as a way to remove a handler; any other
  // non-function is refused before Set runs, so the earlier handler stays in place.
  if (!c.IsNoneOrNil(3)) c.CheckFunction(3);
  (User(c).*H).Set(c, 3);
}

void GetUserData(Call& c) { c.Return(User(c).data.Get()); }

void SetUserData(Call& c) {
  // Only a table or nil is accepted: u.data = 5 raises an error in the script and leaves the old
  // value.
  if (!c.IsNoneOrNil(3)) c.CheckTable(3);
  User(c).data.Set(c, 3);
}

void NewUser(Call& c) {
  q7script& host = q7api::HostOf(c.State());
  auto user = std::make_unique<ClientUserLua>(host.getImplName(), host.getAPIVersion());
  // The loop runs over a copy of the host's list, so a callback that changes that list cannot
  // invalidate the iteration. The user is still held by the unique_ptr here, so an exception from
  // a callback deletes it.
  for (const ClientUserBindCfg& cfg : std::vector<ClientUserBindCfg>(host.GetClientUserBindCfgs())) cfg(*user);
  ClientUserLua* obj = user.release();
  c.Return(Value::Object(obj, [obj](lua_State* L) { q7api::RememberSelf(L, obj); }));
}

constexpr lua53::Method kUserMethods[] = {{"new", NewUser}};

constexpr lua53::Property kUserProperties[] = {
    {"InputData", GetUserHandler<&ClientUserLua::fInputData>, SetUserHandler<&ClientUserLua::fInputData>},
    {"OutputText", GetUserHandler<&ClientUserLua::fOutputText>, SetUserHandler<&ClientUserLua::fOutputText>},
    {"OutputBinary", GetUserHandler<&ClientUserLua::fOutputBinary>, SetUserHandler<&ClientUserLua::fOutputBinary>},
    {"OutputInfo", GetUserHandler<&ClientUserLua::fOutputInfo>, SetUserHandler<&ClientUserLua::fOutputInfo>},
    {"OutputStat", GetUserHandler<&ClientUserLua::fOutputStat>, SetUserHandler<&ClientUserLua::fOutputStat>},
    {"HandleError", GetUserHandler<&ClientUserLua::fHandleError>, SetUserHandler<&ClientUserLua::fHandleError>},
    {"OutputError", GetUserHandler<&ClientUserLua::fOutputError>, SetUserHandler<&ClientUserLua::fOutputError>},
    {"Message", GetUserHandler<&ClientUserLua::fMessage>, SetUserHandler<&ClientUserLua::fMessage>},
    {"Edit", GetUserHandler<&ClientUserLua::fEdit>, SetUserHandler<&ClientUserLua::fEdit>},
    {"Prompt", GetUserHandler<&ClientUserLua::fPrompt>, SetUserHandler<&ClientUserLua::fPrompt>},
    {"ErrorPause", GetUserHandler<&ClientUserLua::fErrorPause>, SetUserHandler<&ClientUserLua::fErrorPause>},
    {"File", GetUserHandler<&ClientUserLua::fFile>, SetUserHandler<&ClientUserLua::fFile>},
    {"data", GetUserData, SetUserData},
};

// The tagged fields of OutputStat: a read-only container ordered by name.
struct StatFields {
  // The sorted order is what lets StatNext continue from nothing but the previous name.
  std::map<std::string, std::string> fields;
};

// A key that is not a string, or a name that is not present, returns no value, which Lua reads as
// nil. The type test comes first so that a number key is not looked up as text.
void StatIndex(Call& c) {
  auto& s = c.Self<StatFields>(1);
  if (c.Type(2) != LUA_TSTRING) return;
  auto it = s.fields.find(std::string(c.String(2)));
  if (it != s.fields.end()) c.Return(Value::String(it->second));
}

// Keeps no state between steps: upper_bound finds the first name strictly after the previous one.
// With fields "a" and "c", nil gives "a", "a" gives "c", and "c" gives no value, which ends the
// loop.
void StatNext(Call& c) {
  auto& s = c.Self<StatFields>(1);
  auto it = c.IsNoneOrNil(2) ? s.fields.begin() : s.fields.upper_bound(std::string(c.String(2)));
  if (it == s.fields.end()) return;
  c.Return(Value::String(it->first));
  c.Return(Value::String(it->second));
}

constexpr lua53::Method kStatNext[] = {{"next", StatNext}};

// Returns the three values a generic for loop expects: the step function, the container itself and
// nil as the starting key, which StatNext takes as a request for the first field.
void StatPairs(Call& c) {
  c.Self<StatFields>(1);
  c.Return(Value::Custom([](lua_State* L) { lua53::PushFunction(L, kStatNext); }));
  c.Return(Value::Slot(1));
  c.Return(Value::Nil());
}

void StatLength(Call& c) { c.Return(Value::Integer(static_cast<lua_Integer>(c.Self<StatFields>(1).fields.size()))); }

constexpr lua53::Method kStatMeta[] = {{"__index", StatIndex}, {"__pairs", StatPairs}, {"__len", StatLength}};

// The class table is popped at once, so scripts get no name for this type. The metamethods go into
// the metatable held in the registry, because Lua looks for __index, __pairs and __len there. Both
// pops keep the stack level for doBindings.
void RegisterStatFields(lua_State* L) {
  lua53::PushClass(L, lua53::ClassKey<StatFields>(), {"StatFields", {}, {}});
  lua_pop(L, 1);
  lua_rawgetp(L, LUA_REGISTRYINDEX, lua53::ClassKey<StatFields>());
  lua53::SetFunctions(L, -1, kStatMeta);
  lua_pop(L, 1);
}

// Null becomes nil and a negative length an empty string. The explicit length keeps zero bytes:
// "a\0b" with length 3 arrives as three bytes.
Value Bytes(const char* data, int length) {
  if (!data) return Value::Nil();
  return Value::String(std::string(data, length > 0 ? static_cast<size_t>(length) : 0));
}

}  // namespace

ClientUserLua::ClientUserLua(const char* engineName, int api) : ClientUser(0, -1), impl(engineName), apiVersion(api) {}

ClientUserLua::~ClientUserLua() = default;

void ClientUserLua::doBindings(lua_State* L, int ns, const char*, int) {
  // A relative index would go stale as soon as something is pushed: after PushClass, -1 would mean
  // the new class and no longer the namespace table.
  ns = lua_absindex(L, ns);
  RegisterStatFields(L);
  lua53::PushClass(L, lua53::ClassKey<ClientUserLua>(), {"ClientUser", kUserMethods, kUserProperties});
  lua_setfield(L, ns, "ClientUser");
}

// With one argument x, the function receives (x) at API level 1 and (object, x) at any other
// level. The returned status has to go through solfnCheck, and results stay in the ScriptCall, so
// callers keep it alive until they have read them.
int ClientUserLua::Call(q7api::ScriptCall& call, std::vector<lua53::Value> args, int nresults) {
  std::vector<lua53::Value> full;
  if (apiVersion != 1) full.push_back(q7api::SelfValue(this));
  for (auto& a : args) full.push_back(std::move(a));
  return call.Run(std::move(full), nresults);
}

// The failure is written to a local Error that is then discarded, since these callbacks have no
// way to hand it to the library.
void ClientUserLua::Notify(const q7api::Handle& h, std::vector<lua53::Value> args, const char* place) {
  q7api::ScriptCall call(h);
  Error dropped;
  solfnCheck(call.State(), Call(call, std::move(args), 0), impl.c_str(), place, &dropped);
}

// Appends an error object as the last argument and asks for one string result. The error is
// shared, not copied, so what the script sets on it can be read here after the call. buf is
// changed only on full success; every failure leaves its old content.
void ClientUserLua::Answer(const q7api::Handle& h, std::vector<lua53::Value> args, const char* place, StrBuf& buf,
                           Error* e) {
  auto err = std::make_shared<Error>();
  args.push_back(ErrorLua::Share(err));
  q7api::ScriptCall call(h);
  int status = Call(call, std::move(args), 1);
  // Merging comes before the check so that an error the script set itself counts as a failure: a
  // function that calls err:Set and still returns 'x' leaves buf untouched.
  if (err->Test()) e->Merge(*err);
  if (solfnCheck(call.State(), status, impl.c_str(), place, e)) return;
  std::string answer;
  if (!call.String(1, answer)) {
    solExcpESet(lua53::Error("the function must return a string"), impl.c_str(), place, e);
    return;
  }
  // The length is passed explicitly, so an answer such as 'in\0put' is stored with all six bytes.
  buf.Clear();
  buf.Append(answer.data(), static_cast<int>(answer.size()));
}

ClientTransferLua* ClientUserLua::DisableParallelTransfer() {
  auto* transfer = new ClientTransferLua;
  SetTransfer(transfer);
  return transfer;
}

void ClientUserLua::InputData(StrBuf* buf, Error* e) {
  if (fInputData.Empty()) return ClientUser::InputData(buf, e);
  Answer(fInputData, {}, "ClientUserLua::InputData", *buf, e);
}

void ClientUserLua::HandleError(Error* err) {
  if (fHandleError.Empty()) return ClientUser::HandleError(err);
  std::vector<lua53::Value> a;
  // The script gets its own copy, so it may keep or change the object without affecting the
  // library's error.
  a.push_back(ErrorLua::Copy(*err));
  Notify(fHandleError, std::move(a), "ClientUserLua::HandleError");
}

void ClientUserLua::Message(Error* err) {
  if (fMessage.Empty()) return ClientUser::Message(err);
  std::vector<lua53::Value> a;
  a.push_back(ErrorLua::Copy(*err));
  Notify(fMessage, std::move(a), "ClientUserLua::Message");
}

void ClientUserLua::OutputError(const char* errBuf) {
  if (fOutputError.Empty()) return ClientUser::OutputError(errBuf);
  std::vector<lua53::Value> a;
  // A null pointer becomes an empty string, because building a std::string from null is undefined.
  a.push_back(Value::String(errBuf ? errBuf : ""));
  Notify(fOutputError, std::move(a), "ClientUserLua::OutputError");
}

void ClientUserLua::OutputInfo(char level, const char* data) {
  if (fOutputInfo.Empty()) return ClientUser::OutputInfo(level, data);
  std::vector<lua53::Value> a;
  // The level goes over as a one-character string: '1' arrives as "1", not as the number 1.
  a.push_back(Value::String(std::string(1, level)));
  a.push_back(Value::String(data ? data : ""));
  Notify(fOutputInfo, std::move(a), "ClientUserLua::OutputInfo");
}

void ClientUserLua::OutputBinary(const char* data, int length) {
  if (fOutputBinary.Empty()) return ClientUser::OutputBinary(data, length);
  std::vector<lua53::Value> a;
  a.push_back(Bytes(data, length));
  // The length is passed on as received, even where Bytes adjusted it: a length of -1 gives an
  // empty string and -1.
  a.push_back(Value::Integer(length));
  Notify(fOutputBinary, std::move(a), "ClientUserLua::OutputBinary");
}

void ClientUserLua::OutputText(const char* data, int length) {
  if (fOutputText.Empty()) return ClientUser::OutputText(data, length);
  std::vector<lua53::Value> a;
  a.push_back(Bytes(data, length));
  a.push_back(Value::Integer(length));
  Notify(fOutputText, std::move(a), "ClientUserLua::OutputText");
}

// Copies the variables into a container of its own, so the script's object does not depend on
// varList after the callback. The three names tested in the loop are withheld from the script, and
// if a name occurs twice the later value replaces the earlier.
void ClientUserLua::OutputStat(StrDict* varList) {
  if (fOutputStat.Empty()) return ClientUser::OutputStat(varList);
  auto* fields = new StatFields;
  StrRef var, val;
  for (int i = 0; varList->GetVar(i, var, val); ++i) {
    std::string name(var.Text(), static_cast<size_t>(var.Length()));
    if (name == "func" || name == "specFormatted" || name == "altArg") continue;
    fields->fields[name] = std::string(val.Text(), static_cast<size_t>(val.Length()));
  }
  std::vector<lua53::Value> a;
  a.push_back(Value::Object(fields));
  Notify(fOutputStat, std::move(a), "ClientUserLua::OutputStat");
}

// rsp is both input and output: its present text is copied into the arguments before Answer can
// overwrite it. With "old" in rsp and noEcho 1, the function gets the message, "old", 1 and the
// error object.
void ClientUserLua::Prompt(Error* msg, StrBuf& rsp, int noEcho, Error* e) {
  if (fPrompt.Empty()) return ClientUser::Prompt(msg, rsp, noEcho, e);
  std::vector<lua53::Value> a;
  a.push_back(ErrorLua::Copy(*msg));
  a.push_back(Value::String(std::string(rsp.Text(), static_cast<size_t>(rsp.Length()))));
  a.push_back(Value::Integer(noEcho));
  Answer(fPrompt, std::move(a), "ClientUserLua::Prompt", rsp, e);
}

void ClientUserLua::ErrorPause(char* errBuf, Error* e) {
  if (fErrorPause.Empty()) return ClientUser::ErrorPause(errBuf, e);
  auto err = std::make_shared<Error>();
  std::vector<lua53::Value> a;
  a.push_back(Value::String(errBuf ? errBuf : ""));
  a.push_back(ErrorLua::Share(err));
  q7api::ScriptCall call(fErrorPause);
  int status = Call(call, std::move(a), 0);
  // Errors the script set are merged first, then a failed call is added from the status, so either
  // way of failing reaches e.
  if (err->Test()) e->Merge(*err);
  solfnCheck(call.State(), status, impl.c_str(), "ClientUserLua::ErrorPause", e);
}

void ClientUserLua::Edit(FileSys* f1, Error* e) {
  if (fEdit.Empty()) {
    // This fallback does not call the base class directly. A script that passes its time limit
    // while the editor is open gets the limit's error in e, and one already stopped opens no
    // editor.
    q7api::EditOutsideTheCaps(*this, f1, e);
    return;
  }
  auto err = std::make_shared<Error>();
  std::vector<lua53::Value> a;
  // The function receives only the path, not the file object; a missing file gives an empty path.
  a.push_back(Value::String(f1 ? f1->Path()->Text() : ""));
  a.push_back(ErrorLua::Share(err));
  q7api::ScriptCall call(fEdit);
  int status = Call(call, std::move(a), 0);
  if (err->Test()) e->Merge(*err);
  solfnCheck(call.State(), status, impl.c_str(), "ClientUserLua::Edit", e);
}

// The library uses the file at once and has no case for a missing one: a
// failed function, or one that returns anything but a script file that Lua
// still owns, gives a script file without handlers, whose first Write
// fails, so the transfer stops in order and nothing is lost silently.
FileSys* ClientUserLua::File(FileSysType type) {
  if (fFile.Empty()) return ClientUser::File(type);
  q7api::ScriptCall call(fFile);
  std::vector<lua53::Value> a;
  a.push_back(Value::Integer(type));
  int status = Call(call, std::move(a), 1);
  Error dropped;
  FileSys* file = nullptr;
  if (!solfnCheck(call.State(), status, impl.c_str(), "ClientUserLua::File", &dropped)) {
    // Reached only when the call succeeded. The result is taken while call still exists; a result
    // such as 5 yields null and so leads to the substitute file below.
    file = FileSysLua::TakeOwnership(call.State(), call.Result(1));
  }
  return file ? file : FileSysLua::Make(type, impl.c_str(), apiVersion);
}
