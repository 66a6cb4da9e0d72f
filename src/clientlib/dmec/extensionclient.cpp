/*
 * Connects a client extension's Lua script with the client in both directions. Bind installs
 * functions under Orlith.Core through which the script sends messages, prompts the user and reads
 * client values; each call finds its caller data again from the Lua state. The other way,
 * doBindings stores a loginSSO callback in that caller data, which passes the host's arguments to
 * the script's global function and checks what comes back. Both directions enter Lua through
 * EnterEngine, and the constructor sets them up once the base class has an engine without error.
 */
#include "clientlib/dmec/extensionclient.h"

#include <string>

#include "clientlib/client/client.h"
#include "clientlib/client/clientapi.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/libs/q7api/clientapilua.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/support/strbuf.h"

namespace {

using lua53::Call;
using lua53::Value;

// Goes from the Lua state to its host extension, since the bound functions carry no pointer of
// their own; any other kind of host ends in an exception.
ExtensionCallerDataC& Data(Call& c) {
  auto* ext = dynamic_cast<ExtensionClient*>(&EngineOfState(c.State())->Host());
  if (!ext || !ext->Data()) throw lua53::Error("not a client extension");
  return *ext->Data();
}

void ClientMsg(Call& c) {
  std::string message(c.String(1));
  ExtensionCallerDataC& d = Data(c);
  // Without a user interface the message is dropped silently and the script goes on.
  if (!d.ui) return;
  Error e;
  e.Set(MsgScript::ExtClientMsg) << d.sourcePath.c_str() << message.c_str();
  d.ui->Message(&e);
}

void ClientError(Call& c) {
  std::string message(c.String(1));
  ExtensionCallerDataC& d = Data(c);
  if (!d.ui) return;
  Error e;
  e.Set(MsgScript::ExtClientError) << d.sourcePath.c_str() << message.c_str();
  d.ui->HandleError(&e);
}

void ClientPrompt(Call& c) {
  std::string question(c.String(1));
  bool noEcho = c.Boolean(2);
  ExtensionCallerDataC& d = Data(c);
  if (!d.ui) {
    c.Return(Value::String(""));
    return;
  }
  Error msg, e;
  msg.Set(MsgScript::ExtClientPrompt) << d.sourcePath.c_str() << question.c_str();
  StrBuf answer;
  d.ui->Prompt(&msg, answer, noEcho ? 1 : 0, &e);
  // A failed prompt looks to the script like an empty answer, the same as having no user
  // interface.
  c.Return(Value::String(e.Test() ? "" : answer.Text()));
}

Value Text(const StrPtr& s) { return Value::String(std::string(s.Text(), static_cast<size_t>(s.Length()))); }

void GetVar(Call& c) {
  std::string name(c.String(1));
  ExtensionCallerDataC& d = Data(c);
  // These two come from the caller data alone, so they are answered before the client is required.
  if (name == "sourcePath") return c.Return(Value::String(d.sourcePath));
  if (name == "func") return c.Return(Value::String(d.func));
  Client* client = d.client;
  if (!client) return c.Return(Value::Nil());
  if (name == "client") return c.Return(Text(client->GetClient()));
  if (name == "cwd") return c.Return(Text(client->GetCwd()));
  if (name == "port") return c.Return(Text(client->GetPort()));
  if (name == "user") return c.Return(Text(client->GetUser()));
  if (name == "argc") return c.Return(Value::Integer(client->GetSendArgc()));
  if (name == "argv") {
    std::vector<std::string> args;
    for (int i = 0; const StrPtr* a = client->GetSendArgv(i); ++i) args.emplace_back(a->Text(), a->Length());
    return c.Return(lua53::StringSequence(std::move(args)));
  }
  if (name == "zerosync") {
    const StrPtr* v = client->GetVar("zerosync");
    return c.Return(v ? Text(*v) : Value::Nil());
  }
  // "ticket" and every other name: nil. The password or ticket in use is
  // never handed to an extension.
  c.Return(Value::Nil());
}

void EnableExtensions(Call& c) {
  ClientApiLua& api = c.Self<ClientApiLua>(1);
  Error e;
  api.EnableExtensions(&e);
  // The result is the error state: true means that enabling failed, false that it worked.
  c.Return(Value::Boolean(e.Test() != 0));
}

void DisableExtensions(Call& c) { c.Self<ClientApiLua>(1).DisableExtensions(); }

constexpr lua53::Method kFunctions[] = {
    {"ClientMsg", ClientMsg}, {"ClientError", ClientError}, {"ClientPrompt", ClientPrompt}, {"GetVar", GetVar}};
constexpr lua53::Method kEnable[] = {{"EnableExtensions", EnableExtensions, 1}};
constexpr lua53::Method kDisable[] = {{"DisableExtensions", DisableExtensions, 1}};

constexpr std::pair<const char*, lua_Integer> kActions[] = {
    {"FAIL", 1}, {"PASS", 2}, {"REPLACE", 3}, {"PRE_DEBUG", 4}, {"ABORT", 5}, {"EARLY_RETURN", 6}};

// Pushes Orlith.Core.Q7API.ClientApi (or nil).
void PushClientApiClass(lua_State* L) {
  // Each getfield runs only if the level above is a table, so a missing level ends in the nil
  // below. The tables passed on the way stay under the result; callers use only the top and then
  // clear the stack.
  lua_getglobal(L, "Orlith");
  if (lua_type(L, -1) == LUA_TTABLE && lua_getfield(L, -1, "Core") == LUA_TTABLE &&
      lua_getfield(L, -1, "Q7API") == LUA_TTABLE) {
    lua_getfield(L, -1, "ClientApi");
    return;
  }
  lua_pushnil(L);
}

// Raises Lua errors, so it must run inside EnterEngine. Action is set in the new table before that
// table becomes Core.Client, which makes it Orlith.Core.Client.Action.
void Bind(lua_State* L, void*) {
  lua_getglobal(L, "Orlith");
  if (lua_type(L, -1) != LUA_TTABLE) luaL_error(L, "the table Orlith is missing");
  if (lua_getfield(L, -1, "Core") != LUA_TTABLE) luaL_error(L, "the table Orlith.Core is missing");
  lua_newtable(L);
  lua53::PushEnumTable(L, kActions);
  lua_setfield(L, -2, "Action");
  lua53::SetFunctions(L, -1, kFunctions);
  lua_setfield(L, -2, "Client");
  lua_settop(L, 0);
  PushClientApiClass(L);
  // Unlike Orlith and Core, a missing ClientApi class is no error; the two methods are just not
  // added.
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua53::SetFunctions(L, -1, kEnable);
    lua53::SetFunctions(L, -1, kDisable);
  }
  lua_settop(L, 0);
}

// Assigning nil removes a key from a Lua table; the functions under Core.Client stay.
void Unbind(lua_State* L, void*) {
  PushClientApiClass(L);
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua_pushnil(L);
    lua_setfield(L, -2, "EnableExtensions");
    lua_pushnil(L);
    lua_setfield(L, -2, "DisableExtensions");
  }
  lua_settop(L, 0);
}

// Carries the arguments through the void pointer of EnterEngine and the script's status back. The
// pointers are borrowed and need to last only for the call.
struct SsoCall {
  int words;
  const std::vector<std::string>* args;
  const std::unordered_map<std::string, std::string>* vars;
  const StrBuf* data;
  int status;
};

void CallLoginSSO(lua_State* L, void* p) {
  auto& s = *static_cast<SsoCall*>(p);
  luaL_checkstack(L, 8, "loginSSO");
  lua_getglobal(L, "loginSSO");
  lua_pushinteger(L, s.words);
  lua_createtable(L, static_cast<int>(s.args->size()), 0);
  for (size_t i = 0; i < s.args->size(); ++i) {
    lua_pushlstring(L, (*s.args)[i].data(), (*s.args)[i].size());
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_createtable(L, 0, static_cast<int>(s.vars->size()));
  for (const auto& [k, v] : *s.vars) {
    lua_pushlstring(L, v.data(), v.size());
    lua_setfield(L, -2, k.c_str());
  }
  lua_pushlstring(L, s.data->Text(), static_cast<size_t>(s.data->Length()));
  // Two results are asked for, so a script returning only false still fills the second place, with
  // nil. The status is kept apart from that of EnterEngine, which covers building the arguments.
  s.status = lua53::PCall(L, 4, 2);
}

}  // namespace

ExtensionClient::ExtensionClient(SCR_VERSION v, int apiVersion, std::unique_ptr<ExtensionCallerData> data, Error* e)
    : Extension(v, apiVersion, std::move(data), e) {
  if (v != Q7SCRIPT_LUA_53 || e->Test()) return;
  // Replaces the plain implementation that the base constructor made.
  rhePimpl = std::make_unique<extImpl53client>(*this);
  rhePimpl->doBindings(e);
}

void ExtensionClient::DisableExtensionBinding() {
  // The cast gives null when the constructor returned early, and nothing happens.
  if (auto* impl = dynamic_cast<extImpl53client*>(rhePimpl.get())) impl->DisableExtensionBinding();
}

void ExtensionClient::extImpl53client::doBindings(Error* e) {
  auto* L = static_cast<lua_State*>(parent.GetImpl() ? parent.GetImpl()->getState() : nullptr);
  if (!L) return;
  if (EnterEngine(L, Bind, nullptr) != LUA_OK) {
    // The text is taken before the stack is cleared, because the error value lies on it.
    std::string text = lua53::ErrorText(L);
    lua_settop(L, 0);
    e->Set(MsgScript::ScriptRuntimeError) << parent.getImplName() << text.c_str();
    return;
  }
  auto* data = dynamic_cast<ExtensionCallerDataC*>(parent.GetECD());
  if (!data) {
    e->Set(MsgScript::DevErr) << "ExtensionClient without caller data";
    return;
  }
  Extension& ext = parent;
  // Captures the extension by reference, so a copy of this function must not be called after the
  // extension is gone.
  data->loginSSO = [&ext](StrBuf& request, StrBuf& result, int words, const std::vector<std::string>& args,
                          const std::unordered_map<std::string, std::string>& vars, Error* err) -> int {
    auto* state = static_cast<lua_State*>(ext.GetImpl()->getState());
    // The stack may already hold values, so results are read relative to this height and only what
    // lies above it is removed.
    int top = lua_gettop(state);
    SsoCall call{words, &args, &vars, &request, LUA_OK};
    int status = EnterEngine(state, CallLoginSSO, &call, LUA_MULTRET);
    if (status == LUA_OK) status = call.status;
    std::string failure;
    if (status != LUA_OK) {
      failure = lua53::ErrorText(state);
    } else if (lua_type(state, top + 1) != LUA_TBOOLEAN) {
      failure = std::string("bad result #1 (boolean expected, got ") + luaL_typename(state, top + 1) + ")";
    } else if (lua_toboolean(state, top + 1) && lua_type(state, top + 2) != LUA_TSTRING) {
      failure = std::string("bad result #2 (string expected, got ") + luaL_typename(state, top + 2) + ")";
    }
    int answer = 0;
    if (failure.empty() && lua_toboolean(state, top + 1)) {
      result.Set(lua_tostring(state, top + 2));
      answer = 1;
    }
    // Comes after the result and error text are taken, since Lua may free a string once it leaves
    // the stack.
    lua_settop(state, top);
    if (!failure.empty()) {
      std::string text = "loginSSO: " + failure;
      err->Set(MsgScript::ScriptRuntimeError) << ext.getImplName() << text.c_str();
    }
    return answer;
  };
}

void ExtensionClient::extImpl53client::DisableExtensionBinding() {
  auto* L = static_cast<lua_State*>(parent.GetImpl() ? parent.GetImpl()->getState() : nullptr);
  if (!L) return;
  EnterEngine(L, Unbind, nullptr);
  // Also removes an error value if Unbind failed.
  lua_settop(L, 0);
}
