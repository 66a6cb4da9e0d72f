// Single sign-on at the server's request ("client-SSO"): a client-side
// extension named by Q7LOGINSSO answers it, or else the program that the
// setting names.
//
// Rules:
// - The setting comes only from the user's own settings (never from a
//   configuration file found up the tree), and the program word is the
//   user's text: the server's values fill only the arguments after it, each
//   staying one argument; no shell runs.
// - An extension whose loginSSO declines (returns false) fails the sign-on.
// - The answer is at most 131,072 bytes.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/clientscript.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/strops.h"
#include "clientlib/sys/runcommand.h"

namespace {

constexpr int kMaxAnswer = 131072;
constexpr int kMaxWords = 50;

void Answer(Client* client, const StrPtr& confirm, const char* status, const StrPtr& sso) {
  client->SetVar("status", status);
  StrBuf cut;
  cut.Set(sso.Text(), sso.Length() > kMaxAnswer ? kMaxAnswer : sso.Length());
  client->SetVar(StrRef("sso"), cut);
  client->Confirm(&confirm);
}

bool Skipped(const StrRef& name) {
  return name == "func" || name == "func2" || name == "state" || name == "confirm";
}

}  // namespace

void clientSingleSignon(Client* client, Error* e) {
  StrPtr* confirmVar = client->GetVar("confirm", e);
  if (!confirmVar) {
    if (e->Test() && !e->IsFatal()) client->OutputError(e);
    return;
  }
  StrBuf confirm(*confirmVar);

  StrBufDict vars;
  std::vector<std::pair<std::string, std::string>> extVars;
  StrRef var, val;
  for (int i = 0; client->GetVar(i, var, val); ++i) {
    if (Skipped(var)) continue;
    vars.SetVar(var, val);
    extVars.emplace_back(std::string(var.Text(), static_cast<size_t>(var.Length())),
                         std::string(val.Text(), static_cast<size_t>(val.Length())));
  }
  vars.SetVar(StrRef("Q7PORT"), client->GetPort());
  if (!vars.GetVar("ssoArgs")) vars.SetVar("ssoArgs", "");
  if (!vars.GetVar("data")) vars.SetVar("data", "");

  const StrPtr& setting = client->GetLoginSSO();
  if (setting == "unset") {
    Answer(client, confirm, "unset", StrRef::Null());
    return;
  }

  StrBuf wordBuf;
  char* words[kMaxWords];
  int count = StrOps::WordsQ(wordBuf, setting, words, kMaxWords, e);
  if (e->Test()) return;

  if (client->ExtensionsEnabled()) {
    if (count == 0) {
      Answer(client, confirm, "fail", StrRef("Bad Q7EXTENSION:  no words"));
      return;
    }
    std::unique_ptr<ClientScript> sso(ClientScript::Create(client));
    sso->SetSearchPattern(words[0]);
    sso->LoadScripts(false, e);
    if (e->Test()) return;
    std::vector<std::string> args(words + 1, words + count);
    StrBuf data(*vars.GetVar("data")), result;
    int answer = sso->LoginSSO(data, result, count, args, extVars, e);
    if (answer >= 0) {
      // A declined sign-on is a failed one, with or without a message.
      Answer(client, confirm, answer == 1 ? "pass" : "fail", result);
      if (e->Test()) client->OutputError(e);
      return;
    }
  }
  if (count == 0) {
    Answer(client, confirm, "fail", StrRef::Null());
    return;
  }

  // The request's data goes to the program's input unless the setting
  // names it as an argument.
  StrBufDict none, missed;
  StrBuf probe;
  StrOps::Expand(probe, setting, none, &missed);
  StrBuf input;
  if (!missed.GetVar("data")) {
    input.Set(*vars.GetVar("data"));
    vars.RemoveVar("data");
  }
  RunArgv argv;
  argv.AddArg(words[0]);
  for (int i = 1; i < count; ++i) {
    StrBuf expanded;
    StrOps::Expand(expanded, StrRef(words[i]), vars);
    argv.AddArg(expanded);
  }
  RunCommandIo child;
  StrBuf output;
  Error runError;
  int status = child.Run(argv, input, output, &runError);
  Answer(client, confirm, status != 0 || runError.Test() ? "fail" : "pass", output);
}
