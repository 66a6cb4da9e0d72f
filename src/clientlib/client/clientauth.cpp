// The services through which the server authenticates the user: the login
// challenge, storing a new password or ticket, and single sign-on.
//
// Neither the password nor a ticket ever leaves the client in the clear:
// the challenge is answered with MD5 digests, and only with the password or
// ticket of the server the user connected to: a connection a script or an
// extension makes answers any other server only with the script's own
// password (Client::ConfineSecrets), and signs on to none. Over a plain TCP
// port those digests are all an eavesdropper sees, which is what the
// protocol offers; TLS ports protect the exchange as a whole. No secret is
// written to a log, debug output or human output, except the ticket a user
// explicitly asks to see ("output").
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/files/clientcheck.h"
#include "clientlib/client/clienthelpers.h"
#include "clientlib/client/clientscript.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/mangle.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/ticket.h"
#include "clientlib/sys/runcommand.h"

namespace {

// The most a sign-on answer may carry back to the server.
constexpr int kMaxSSOAnswer = 131072;

// A password typed in the user's character set is digested as the server
// holds it, in UTF-8. What cannot be converted is digested as it stands;
// the converted copy is wiped like every other copy of the secret.
void ToServerCharset(Client* client, StrBuf& candidate) {
  CharSetCvt* cvt = client->GetToTransDialog();
  if (!cvt) return;
  cvt->ResetErr();
  int length = 0;
  char* converted = cvt->CvtBuffer(candidate.Text(), candidate.Length(), &length);
  if (!converted) return;
  Wipe(candidate);
  candidate.Set(StrRef(converted, length));
  std::memset(converted, 0, static_cast<size_t>(length));
  delete[] converted;
}

// One answer to the challenge from a password or ticket.
void ChallengeAnswer(Client* client, StrBuf candidate, const StrPtr& token, bool truncate,
                     const StrPtr* address, StrBuf& out) {
  if (!StrOps::IsDigest(candidate)) {
    if (client->IsUnicode())
      ToServerCharset(client, candidate);
    else if (truncate && candidate.Length() > 16)
      candidate.SetLength(16);
    StrBuf digest;
    Md5Of({&candidate}, digest);
    Wipe(candidate);
    candidate.Set(digest);
  }
  Md5Of({&token, &candidate}, out);
  Wipe(candidate);
  if (address && client->GetServerProtocol() >= 29) {
    StrBuf withAddress;
    Md5Of({&out, address}, withAddress);
    out.Set(withAddress);
  }
}

const StrPtr* EVar(Client* client, const char* name) { return client->GetEVar(StrRef(name)); }

// Tells the user why a server that is not the user's own gets no answer
// made from the user's secrets.
void ReportWithheld(Client* client) {
  Error withheld;
  withheld.Set(MsgClient::UserSecretsWithheld) << client->GetConnectedPort() << client->GetUserServer();
  client->OutputError(&withheld);
}

}  // namespace

void clientCrypto(Client* client, Error* e) {
  StrPtr* confirm = client->GetVar("confirm", e);
  StrPtr* token = client->GetVar("token", e);
  if (e->Test()) return;
  StrPtr* truncate = client->GetVar("truncate");
  StrPtr* serverAddress = client->GetVar("serverAddress");
  StrPtr* userVar = client->GetVar("user");
  const StrPtr* ipaddr = EVar(client, "ipaddr");
  const StrPtr* svrname = EVar(client, "svrname");
  const StrPtr* proxyPort = EVar(client, "port");

  StrBuf user(userVar ? *userVar : StrRef(""));
  StrBuf svrnameCopy(svrname ? *svrname : StrRef(""));
  if (client->protocolNocase) {
    StrOps::Lower(user);
    StrOps::Lower(svrnameCopy);
  }
  client->SetServerID(serverAddress ? *serverAddress : StrRef(""));

  bool proxied = ipaddr && svrname;
  StrBuf address;
  if (proxied && proxyPort) {
    address.Set(*proxyPort);
  } else if (StrPtr* peer = client->GetPeerAddress(2)) {
    address.Set(*peer);
  }
  if (address.Length()) client->SetVar("daddr", address);

  StrBuf password(client->GetPassword(userVar ? &user : nullptr, 0));
  StrBuf password2(client->GetPassword2());
  if (proxied) client->SetVar("caddr", *ipaddr);
  if (!password.Length() && !client->UserSecretsAnswerHere()) ReportWithheld(client);
  if (client->GetTicketKey().Length() && client->GetServerProtocol() < 29) {
    // Below level 29 the answer is not bound to the server's address: a
    // server could pass on another server's challenge and replay the answer
    // there. A ticket is not risked that way; a password setting may still
    // answer.
    bool alsoTheTicket = password2 == password;
    Wipe(password);
    if (!alsoTheTicket) password.Set(password2);
    Wipe(password2);
    if (!password.Length()) {
      Error refused;
      refused.Set(MsgClient::TicketNeedsNewerServer) << client->GetConnectedPort() << client->GetServerProtocol();
      client->OutputError(&refused);
    }
  }

  StrBuf tokenValue(*token);
  StrBuf confirmFunc(*confirm);
  if (password.Length() == 0) {
    client->SetVar("token", "");
  } else {
    const StrPtr* addr = address.Length() ? &address : nullptr;
    StrBuf answer;
    ChallengeAnswer(client, password, tokenValue, truncate != nullptr, addr, answer);
    client->SetVar("token", answer);
    if (password2.Length() && password2 != password) {
      ChallengeAnswer(client, password2, tokenValue, truncate != nullptr, addr, answer);
      client->SetVar("token2", answer);
    }
  }
  Wipe(password);
  Wipe(password2);

  if (proxied) {
    StrBuf serviceTicket;
    // The program's service ticket is withheld as the user's password is.
    const StrPtr* given = client->UserSecretsAnswerHere() ? EVar(client, "password") : nullptr;
    if (given)
      serviceTicket.Set(*given);
    else
      serviceTicket.Set(client->GetPassword(&svrnameCopy, 1));
    if (StrPtr* peer = client->GetPeerAddress(2)) {
      StrBuf peerAddress(*peer);
      if (svrname->Length()) client->SetVar("svrname0", *svrname);
      StrBuf hash;
      Md5Of({svrname, &serviceTicket, &tokenValue, &peerAddress}, hash);
      client->SetVar("daddr0", peerAddress);
      client->SetVar("dhash0", hash);
    }
    Wipe(serviceTicket);
  }
  client->Confirm(&confirmFunc);
}

void clientSetPassword(Client* client, Error* e) {
  client->NewHandler();
  StrPtr* data = client->GetVar("data", e);
  if (e->Test()) return;
  StrPtr* noprompt = client->GetVar("noprompt");
  StrPtr* userVar = client->GetVar("user");
  bool ownUser = !userVar || userVar->CCompare(client->GetUser()) == 0 || client->GetVar("userChanged");

  StrBuf value(*data);
  if (StrPtr* digest = client->GetVar("digest")) {
    StrBuf key;
    if (ownUser && client->GetSecretKey().Length()) {
      key.Set(client->GetSecretKey());
    } else {
      StrBuf current(client->GetPassword());
      if (StrOps::IsDigest(current))
        key.Set(current);
      else
        Md5Of({&current}, key);
      Wipe(current);
    }
    StrBuf mask;
    Mangle mangle;
    mangle.DoIt(*digest, key, mask, 0, 1, e);
    if (!e->Test()) mangle.XOR(value, mask, e);
    Wipe(key);
    Wipe(mask);
    if (e->Test()) {
      Wipe(value);
      return;
    }
  }

  client->ClearSecretKey();
  if (noprompt) client->ClearPBuf();

  if (client->GetVar("output")) {
    Error shown;
    shown.Set(MsgClient::LoginPrintTicket) << value;
    client->GetUi()->Message(&shown);
    Wipe(value);
    return;
  }
  if (ownUser) client->SetPassword(value.Text());

  StrBuf ticketUser(userVar ? *userVar : StrRef("******"));
  if (userVar && client->protocolNocase) StrOps::Lower(ticketUser);

  // Only the entry of the server the connection talks to is written or
  // removed: the name a server gives itself ("serverAddress") could be
  // another server's, whose ticket it would replace or drop, and so could
  // the port setting, changed since the connection was opened.
  StrPtr* data2 = client->GetVar("data2");
  if (data2 && *data2 == "login") {
    StrBuf serverKey(client->GetConnectedPort());
    Ticket tickets(&client->GetTicketFile());
    tickets.UpdateTicket(serverKey, ticketUser, value, 0, e);
    client->SetTicketKey(serverKey);
  } else if (data2 && *data2 == "logout") {
    Ticket(&client->GetTicketFile()).UpdateTicket(client->GetConnectedPort(), ticketUser, value, 1, e);
  } else {
    client->DefinePassword(value.Text(), e);
    e->Clear();
  }
  Wipe(value);
}

namespace {

void SSOAnswer(Client* client, const char* status, const StrPtr& answer, const StrPtr& confirm) {
  if (status) client->SetVar("status", status);
  StrRef sent(answer.Text(), std::min(answer.Length(), kMaxSSOAnswer));
  client->SetVar("sso", sent);
  client->Confirm(&confirm);
}

// Runs the sign-on program of the user's setting (see SettingArgv).
const char* RunSSOProgram(const StrPtr& setting, StrBufDict& vars, StrBuf& output, Error* e) {
  StrBufDict none, missed;
  StrBuf probe;
  StrOps::Expand(probe, setting, none, &missed);
  StrBuf input;
  if (!missed.GetVar("data")) {
    if (StrPtr* data = vars.GetVar("data")) input.Set(*data);
    vars.RemoveVar("data");
  }
  RunArgv argv;
  if (SettingArgv(setting, vars, 50, argv, e) == 0) return "fail";
  RunCommandIo run;
  int status = run.Run(argv, input, output, e);
  Wipe(input);
  return status != 0 || e->Test() ? "fail" : "pass";
}

}  // namespace

void clientSingleSignon(Client* client, Error* e) {
  StrPtr* confirmVar = client->GetVar("confirm", e);
  if (e->Test()) {
    if (!e->IsFatal()) client->OutputError(e);
    return;
  }
  StrBuf confirm(*confirmVar);
  if (!client->UserSecretsAnswerHere()) {
    // The user's sign-on proves the user as a password does.
    ReportWithheld(client);
    SSOAnswer(client, "unset", StrRef(""), confirm);
    return;
  }

  StrBufDict vars;
  // What an extension's loginSSO sees: the server's variables only.
  std::vector<std::pair<std::string, std::string>> extVars;
  StrRef var, val;
  for (int i = 0; client->GetVar(i, var, val); ++i) {
    if (var == "func" || var == "func2" || var == "state" || var == "confirm") continue;
    vars.SetVar(var, val);
    extVars.emplace_back(std::string(var.Text(), static_cast<size_t>(var.Length())),
                         std::string(val.Text(), static_cast<size_t>(val.Length())));
  }
  vars.SetVar("Q7PORT", client->GetPort());
  if (!vars.GetVar("ssoArgs")) vars.SetVar("ssoArgs", "");
  if (!vars.GetVar("data")) vars.SetVar("data", "");

  if (ClientSSO* handler = client->GetUi()->GetSSOHandler()) {
    StrBuf answer;
    ClientSSOStatus status = handler->Authorize(vars, kMaxSSOAnswer, answer);
    if (status == CSS_EXIT && client->GetServerProtocol() <= 45) {
      status = CSS_FAIL;
      answer.Set("Client aborted SSO");
    }
    switch (status) {
      case CSS_PASS:
      case CSS_FAIL:
        SSOAnswer(client, status == CSS_PASS ? "pass" : "fail", answer, confirm);
        Wipe(answer);
        return;
      case CSS_UNSET:
      case CSS_EXIT:
        SSOAnswer(client, status == CSS_UNSET ? "unset" : "exit", StrRef(""), confirm);
        return;
      case CSS_SKIP:
        Wipe(answer);
        break;
      default:
        // A status outside the known ones is refused rather than guessed.
        SSOAnswer(client, "fail", StrRef(""), confirm);
        return;
    }
  }

  StrBuf setting(client->GetLoginSSO());
  if (setting == "unset") {
    SSOAnswer(client, "unset", StrRef(""), confirm);
    return;
  }

  if (client->ExtensionsEnabled()) {
    StrBuf words;
    std::vector<char*> vec(50);
    int n = StrOps::WordsQ(words, setting, vec.data(), static_cast<int>(vec.size()), e);
    if (n == 0) {
      e->Clear();
      SSOAnswer(client, "fail", StrRef("Bad Q7EXTENSION:  no words"), confirm);
      return;
    }
    std::unique_ptr<ClientScript> sso(ClientScript::Create(client));
    sso->SetSearchPattern(vec[0]);
    sso->LoadScripts(false, e);
    if (e->Test()) return;
    std::vector<std::string> args(vec.begin() + 1, vec.begin() + n);
    StrBuf data(*vars.GetVar("data")), result;
    int answer = sso->LoginSSO(data, result, n, args, extVars, e);
    if (answer >= 0) {
      // A declined sign-on is a failed one, with or without a message; a
      // failure of the script is shown to the user.
      SSOAnswer(client, answer == 1 ? "pass" : "fail", result, confirm);
      Wipe(result);
      if (e->Test()) client->OutputError(e);
      return;
    }
  }

  StrBuf output;
  const char* status = RunSSOProgram(setting, vars, output, e);
  e->Clear();
  SSOAnswer(client, status, output, confirm);
  Wipe(output);
}
