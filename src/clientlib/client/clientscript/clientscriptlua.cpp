#include "clientlib/client/clientscript/clientscriptlua.h"

#include <any>
#include <climits>
#include <string>
#include <unordered_map>

#include "clientlib/client/client.h"
#include "clientlib/client/clientapi.h"
#include "clientlib/dmec/extensionclient.h"
#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/libs/q7-lua/q7lua.h"
#include "clientlib/script/libs/q7api/q7api.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/strbuf.h"

namespace {

ClientScript* Make(Client* c) { return new ClientScriptLua(c); }

std::string Str(const StrPtr& s) { return std::string(s.Text(), static_cast<size_t>(s.Length())); }

std::string Formatted(const Error& e) {
  StrBuf buf;
  e.Fmt(buf, EF_NEWLINE);
  return Str(buf);
}

const char* KindOf(const q7_any& v) {
  if (v.type() == typeid(bool)) return "a boolean";
  if (v.type() == typeid(std::string)) return "a string";
  return "a table";
}

}  // namespace

ClientScriptLua::ClientScriptLua(Client* c) : ClientScript(c) {}

ClientScriptLua::~ClientScriptLua() {
  // The last loaded first.
  while (!exts.empty()) exts.pop_back();
}

void ClientScriptLua::Install() {
  // Extensions see the whole environment of scripts: the client classes
  // and the Q7 object model.
  q7api::Register();
  Q7Lua::InstallBindingSteps();
  ClientScript::SetFactory(Make);
}

void ClientScriptLua::LoadScripts(bool search, Error* e) {
  if (!patterns.empty()) e->Clear();
  StrBuf start;
  start.Set(path.Length() ? path : client->GetCwd());
  Found found = FindLooseExts(start, search, e);
  if (e->Test()) return;
  for (const auto& [file, scriptVersion] : found) {
    (void)scriptVersion;
    // Read from the descriptor that passed the checks, so the file that runs
    // is the one checked, whatever happened to its name since it was found.
    std::string code, why;
    if (!ClientScript::ReadExtension(file, code, why)) {
      if (q7debug.GetLevel(DT_EXTS) >= 1) q7debug.printf("Extension %s ignored: %s.\n", file.c_str(), why.c_str());
      continue;
    }
    auto data = std::make_unique<ExtensionCallerDataC>();
    data->sourcePath = file;
    data->client = client;
    auto ext = std::make_unique<ExtensionClient>(::Q7SCRIPT_LUA_53, kExtensionApiVersion, std::move(data), e);
    if (e->Test()) return;
    // What the extension's own connections inherit; the password, the
    // ticket and the current directory are not passed on.
    std::string port = Str(client->GetConnectedPort()), language = Str(client->GetLanguage()),
                host = Str(client->GetHost()), user = Str(client->GetUser()), version = Str(client->GetVersion()),
                charset = Str(client->GetCharset()), workspace = Str(client->GetClient());
    ClientApiBindCfg copy = [=](ClientApi& api) {
      api.SetPort(port.c_str());
      api.SetLanguage(language.c_str());
      api.SetHost(host.c_str());
      api.SetUser(user.c_str());
      api.SetVersion(version.c_str());
      api.SetCharset(charset.c_str());
      api.SetClient(workspace.c_str());
    };
    // The server the user connected to through this connection is the one
    // the extension's connections may answer with the user's secrets.
    ext->SetUserPort(port);
    Error ignored;
    ext->ConfigBinding(Q7SCRIPT_CLIENTAPI, q7_any(copy), &ignored);
    ext->DisableExtensionBinding();
    if (q7debug.GetLevel(DT_EXTS) >= 2) q7debug.printf("Loading extension %s.\n", file.c_str());
    ext->LoadCode(std::move(code), file, e);
    if (e->Test()) return;
    exts.push_back(std::move(ext));
  }
}

ClientScriptAction ClientScriptLua::Run(const char* hook, const char* name, ClientUser* ui, bool noReplace, Error* e,
                                        int* ran) {
  int count = 0;
  auto answer = [&](ClientScriptAction a) {
    if (ran) *ran = count;
    return a;
  };
  for (auto& ext : exts) {
    if (!ext->fnExists(hook)) continue;
    ++count;
    ExtensionCallerDataC& data = *ext->Data();
    data.ui = ui;
    if (name) data.func = name;
    q7_any value = ext->RunCallBack(hook, e);
    data.ui = nullptr;
    const char* source = data.sourcePath.c_str();
    if (e->Test() || !value.has_value()) {
      std::string text = e->Test() ? Formatted(*e) : "no return from callback";
      e->Set(MsgScript::ExtClientRuntimeFail) << source << text.c_str();
      return answer(ClientScriptAction::FAIL);
    }
    const int64_t* result = std::any_cast<int64_t>(&value);
    if (!result) {
      std::string text = std::string("Callback returned bad data: cb: '") + hook + "', err: the result is " +
                         KindOf(value) + ", not an integer";
      e->Set(MsgScript::ExtCodingErr) << source << "0" << text.c_str();
      return answer(ClientScriptAction::FAIL);
    }
    // A number past the actions is an answer like the debug actions: it
    // stops the run and the command goes on. One that int cannot hold is
    // UNKNOWN, never cut to 32 bits, where 2^32 + 1 would read as FAIL.
    if (*result < INT_MIN || *result > INT_MAX) return answer(ClientScriptAction::UNKNOWN);
    const int action = static_cast<int>(*result);
    switch (action) {
      case static_cast<int>(ClientScriptAction::FAIL):
        e->Set(MsgScript::ExtClientCmdRejected) << hook << source;
        return answer(ClientScriptAction::FAIL);
      case static_cast<int>(ClientScriptAction::PASS):
        continue;
      case static_cast<int>(ClientScriptAction::REPLACE):
        if (noReplace) {
          std::string text = std::string("Client Extension can't return REPLACE for the ") + hook + " hook";
          e->Set(MsgScript::ExtCodingErr) << source << "0" << text.c_str();
          return answer(ClientScriptAction::FAIL);
        }
        return answer(ClientScriptAction::REPLACE);
      default:
        if (action >= 4 && !client->ExtensionsDebugHooksEnabled()) return answer(ClientScriptAction::UNKNOWN);
        return answer(static_cast<ClientScriptAction>(action));
    }
  }
  return answer(ClientScriptAction::PASS);
}

int ClientScriptLua::LoginSSO(StrBuf& data, StrBuf& result, int words, const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& vars, Error* e) {
  if (exts.empty()) return -1;
  ExtensionCallerDataC* d = exts.front()->Data();
  if (!d || !d->loginSSO) return -1;
  std::unordered_map<std::string, std::string> map(vars.begin(), vars.end());
  return d->loginSSO(data, result, words, args, map, e);
}
