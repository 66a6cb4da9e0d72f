/*
 * Binds connections to Lua: the functions in the method table find the connection in argument 1,
 * read the other arguments and forward to it. The exception is new, which makes a connection, lets
 * the host set it up and hands it to Lua. Init, Final and Run first check the running count, which
 * Run holds up while its command lasts, so callbacks of that command cannot call them. Settings
 * and getters skip that check. Init and SetPort put the port through the pipe check before they
 * use it.
 */
#include "clientlib/script/libs/q7api/clientapilua.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/script/libs/q7api/clientuserlua.h"
#include "clientlib/script/libs/q7api/errorlua.h"
#include "clientlib/script/libs/q7api/luahandle.h"
#include "clientlib/script/q7script.h"
#include "clientlib/support/strbuf.h"

namespace {

using lua53::Call;
using lua53::Value;

ClientApiLua& Api(Call& c) { return c.Self<ClientApiLua>(1); }

// The connection of a call that may change it: refused while a command of
// it runs (a callback of that command calling back into the object).
ClientApiLua& IdleApi(Call& c) {
  ClientApiLua& api = Api(c);
  if (api.running != 0) {
    throw lua53::Error(std::string("ClientApi:") + c.Name() + " cannot be called while a command of this connection runs");
  }
  return api;
}
std::string Arg(Call& c, int i) { return std::string(c.String(i)); }

void NewClientApi(Call& c) {
  q7script& host = q7api::HostOf(c.State());
  // The pointer owns the connection until setup is done, so an exception from setup frees it;
  // release hands it over only at the end.
  auto api = std::make_unique<ClientApiLua>();
  q7api::SetUpConnection(host, *api);
  c.Return(Value::Object(api.release()));
}

void Init(Call& c) {
  ClientApiLua& api = IdleApi(c);
  Error* e = ErrorLua::Arg(c, 2);
  // The port in use, whichever setting gave it.
  q7api::CheckPipePort(c.State(), api.GetPort(), "ClientApi:Init");
  // Ties the connection to the script's time cap for the length of the call, so that a silent
  // server cannot hold it longer.
  q7api::CapBreak capped(c.State(), api);
  api.Init(e);
  // The result is a number, and 0 counts as true in Lua, so scripts have to compare it with 0.
  c.Return(Value::Integer(e->Test() ? 1 : 0));
}

// The script passes no Error here: a nonzero result and an error in the local Error both come back
// as 1.
void Final(Call& c) {
  Error e;
  int failed = IdleApi(c).Final(&e);
  c.Return(Value::Integer(failed || e.Test() ? 1 : 0));
}

void Run(Call& c) {
  ClientApiLua& api = IdleApi(c);
  std::string func = Arg(c, 2);
  ClientUserLua& ui = c.Self<ClientUserLua>(3);
  // The callbacks of this command run on the script's own thread.
  q7api::ActiveThread active(c.State());
  // The destructor lowers the count even when Run leaves by an exception; otherwise the connection
  // would refuse Init, Final and Run from then on.
  struct Running {
    int& count;
    explicit Running(int& n) : count(++n) {}
    ~Running() { --count; }
  } running(api.running);
  q7api::CapBreak capped(c.State(), api);
  api.Run(func.c_str(), &ui);
}

// The setter is a template argument, so each instance is a plain function that fits the method
// table.
template <void (ClientApi::*Setter)(const char*)>
void SetString(Call& c) {
  ClientApiLua& api = Api(c);
  std::string value = Arg(c, 2);
  (api.*Setter)(value.c_str());
}

void SetVar(Call& c) {
  ClientApiLua& api = Api(c);
  std::string name = Arg(c, 2), value = Arg(c, 3);
  api.SetVar(StrRef(name.c_str()), StrRef(value.c_str()));
}

void SetProtocol(Call& c) {
  ClientApiLua& api = Api(c);
  std::string name = Arg(c, 2);
  // The object is argument 1, so three arguments mean that a value was given; SetProtocol('x')
  // sets an empty one.
  std::string value = c.Count() >= 3 ? Arg(c, 3) : "";
  api.fSetProtocol(name.c_str(), value.c_str());
}

void SetPort(Call& c) {
  ClientApiLua& api = Api(c);
  std::string port = Arg(c, 2);
  q7api::CheckPipePort(c.State(), StrRef(port.c_str()), "ClientApi:SetPort");
  api.SetPort(port.c_str());
}

void GetPort(Call& c) {
  const StrPtr& v = Api(c).GetPort();
  c.Return(Value::String(std::string(v.Text(), static_cast<size_t>(v.Length()))));
}

void GetUser(Call& c) {
  const StrPtr& v = Api(c).GetUser();
  c.Return(Value::String(std::string(v.Text(), static_cast<size_t>(v.Length()))));
}

void IsUnicode(Call& c) { c.Return(Value::Integer(Api(c).IsUnicode())); }

void SetTrans(Call& c) {
  ClientApiLua& api = Api(c);
  auto n = [&](int i) { return static_cast<int>(c.Integer(i)); };
  api.SetTrans(n(2), n(3), n(4), n(5));
}

void Null(Call& c) { c.Return(Value::String("")); }

// The numbers count the object too: Run has 3 for the connection, the command and its ClientUser.
constexpr lua53::Method kClientApiMethods[] = {
    {"new", NewClientApi},
    {"Init", Init, 2},
    {"Final", Final, 1},
    {"Run", Run, 3},
    {"SetClient", SetString<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetClient)>, 2},
    {"SetHost", SetString<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetHost)>, 2},
    {"SetUser", SetString<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetUser)>, 2},
    {"SetPort", SetPort, 2},
    {"SetVersion", SetString<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetVersion)>, 2},
    {"SetProg", SetString<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetProg)>, 2},
    // The script's own password: it may answer whichever server the script
    // names, as the user's may not.
    {"SetPassword", SetString<&ClientApi::SetScriptPassword>, 2},
    {"SetVar", SetVar, 3},
    {"SetProtocol", SetProtocol, 3},
    {"SetProtocol", SetProtocol, 2},
    {"GetPort", GetPort, 1},
    {"GetUser", GetUser, 1},
    {"IsUnicode", IsUnicode, 1},
    {"SetTrans", SetTrans, 5},
    {"Null", Null},
};

}  // namespace

void ClientApiLua::doBindings(lua_State* L, int ns) {
  // PushClass puts a value on the stack, after which a relative index would point to another slot.
  ns = lua_absindex(L, ns);
  lua53::PushClass(L, lua53::ClassKey<ClientApiLua>(), {"ClientApi", kClientApiMethods, {}});
  lua_setfield(L, ns, "ClientApi");
}

void ClientApiLua::fSetProtocol(const char* name, const char* value) {
  // With a cap of 90, "api" set to 95 or 90 becomes 90 and 80 stays; other names pass unchanged.
  // The cap acts when the value is set, so it must be in place before.
  if (apiMax != 0 && std::string(name) == "api" && std::atoi(value) >= apiMax) {
    SetProtocol(name, std::to_string(apiMax).c_str());
    return;
  }
  SetProtocol(name, value);
}
