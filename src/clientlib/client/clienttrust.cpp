// The local "trust" command: the fingerprints of the TLS keys of servers
// the user accepted, kept in the trust file.
//
// Entries: user "**++**" holds the trusted fingerprint of an address, user
// "++++++" a replacement fingerprint installed ahead of a key change. The
// trust file is written only through `Ticket` (0600 from creation, locked,
// written whole).
#include <string>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/msgs/msgclientlocal.h"
#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/net/netsslcredentials.h"
#include "clientlib/support/error.h"
#include "clientlib/support/options.h"
#include "clientlib/support/ticket.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/errorlog.h"

namespace {

// Long option codes of the shared option table.
constexpr int kLongNo = 1177;
constexpr int kLongReplacement = 1179;
constexpr int kLongValue = 1174;

// Facts about the peer that clientTrust collects once, plus the output and update steps that use
// them. The order of filling matters: description and userKey are built from hostEntry, primary
// and the options, so they come last.
struct TrustRun {
  Client* client;
  ClientUser* ui;
  StrBuf fingerprint;
  StrBuf primary;    // numeric peer address and port
  StrBuf hostEntry;  // the host form, when the certificate names it
  StrBuf description;
  // Refers to a string literal, so it owns nothing and stays valid for the whole run.
  StrRef userKey;
  // With 0 only the primary address is stored, with 1 the host entry is stored beside it when
  // there is one, and with 2 only the host entry is.
  int nameMode = 1;

  void Output(const std::string& text) { ui->OutputText(text.data(), static_cast<int>(text.size())); }

  // Reads description and fingerprint, so both must be filled before the call.
  void ReportPeerKey() {
    Output("The fingerprint of the server of your Q7PORT setting\n" + std::string(description.Text()) +
           " is not known.\nThat fingerprint is " + fingerprint.Text() + "\n");
  }

  // Stores (or removes) value for the primary address and the host entry.
  void Update(const StrPtr& value, int remove, Error* e) {
    // One Ticket object serves one operation.
    if (nameMode != 2) Ticket(&client->GetTrustFile()).UpdateTicket(primary, userKey, value, remove, e);
    // The host entry is a second, separate operation on the file, tried only when the first left
    // no error.
    if (!e->Test() && hostEntry.Length())
      Ticket(&client->GetTrustFile()).UpdateTicket(hostEntry, userKey, value, remove, e);
  }
};

// Compares subsystem and subcode only, so severity and message arguments play no part. An error
// without any id gives false.
bool IsFirst(const Error& e, const ErrorId& id) {
  const ErrorId* first = e.GetId(0);
  return first && first->Subsystem() == id.Subsystem() && first->SubCode() == id.SubCode();
}

}  // namespace

// Works in stages that each may end the command: options, help, the peer's key, the names to store
// it under, the list, a given value, and last the comparison with the trust file. Nothing is
// written before that comparison has been made.
void clientTrust(Client* client, Error* e) {
  AssertLog.SetTag("trust");
  std::vector<std::string> args;
  // A null argument array is treated as no options at all.
  if (const StrPtrArray* argv = client->GetArgv())
    for (int i = 0; i < argv->Count(); ++i) args.emplace_back(argv->Get(i)->Text());
  // The parser takes writable char pointers, so these point into the strings of args. Growing args
  // after this point could leave them dangling.
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argvp = ptrs.data();
  // Ends with 0. An option whose code is a letter is read through that letter alone, while the
  // kLong codes are looked up beside their short forms below.
  static const int longOpts[] = {'y', 'd', 'f', kLongNo, kLongReplacement, kLongValue, 0};
  Options opts;
  opts.ParseLong(argc, argvp, "hyndflri:", longOpts, Options::kNone, MsgClientLocal::trustUsage, e);
  if (e->Test()) return;

  bool yes = opts['y'], no = opts['n'] || opts[kLongNo], del = opts['d'], force = opts['f'];
  bool list = opts['l'], replacement = opts['r'] || opts[kLongReplacement], help = opts['h'];
  const StrPtr* value = opts['i'] ? opts['i'] : opts[kLongValue];
  // Force and replacement are left out because they modify another option. So "-f -y" counts 1 and
  // passes, "-y -n" counts 2 and is refused, and a value allows no counted option: "-i X -l"
  // counts 1 and is refused.
  int count = yes + no + del + list + help;
  if (value ? count != 0 : count > 1) {
    e->Set(MsgSupp::TooMany);
    e->Set(MsgClientLocal::trustUsage);
    return;
  }
  ClientUser* ui = client->GetUi();
  // Answered before the peer's key is looked at, so help does not depend on the connection having
  // one.
  if (help) {
    Error m;
    m.Set(MsgClientLocal::trustHelp);
    ui->Message(&m);
    return;
  }

  TrustRun run{client, ui};
  client->GetPeerFingerprint(run.fingerprint);
  NetSslCredentials* creds = client->GetPeerCredentials();
  if (run.fingerprint.Length() == 0 || !creds) {
    Error m;
    m.Set(MsgClientLocal::trustNotSSL);
    ui->Message(&m);
    return;
  }

  if (StrPtr* p = client->GetPeerAddress(2)) run.primary.Set(*p);
  run.nameMode = q7tunable.GetLevel("ssl.client.trust.name");
  if (run.nameMode != 0) {
    // The transport answers every form in one buffer: each is copied at once.
    StrBuf host, name, address;
    if (StrPtr* p = client->GetPeerAddress(6)) host.Set(*p);
    if (StrPtr* p = client->GetPeerAddress(4)) name.Set(*p);
    if (StrPtr* p = client->GetPeerAddress(0)) address.Set(*p);
    // Without a certificate that can vouch for a host name, hostEntry stays empty. Mode 1 goes on
    // with the numeric address, but mode 2 would have nothing to store and fails.
    if (creds->IsSelfSigned() || host.Length() == 0) {
      if (run.nameMode == 2) e->Set(MsgClientLocal::trustNoSelfSigned);
    } else {
      Error subject;
      creds->ValidateSubject(&name, &address, &subject);
      // A subject that draws a warning or worse does not name this host, so no host entry is made.
      if (subject.GetSeverity() < E_WARN) {
        run.hostEntry.Set(host);
        if (run.nameMode == 1 && subject.GetSeverity() != E_EMPTY) e->Merge(subject);
      }
    }
  }
  if (e->Test()) return;

  run.description << "'" << client->GetPort() << "' (" << (run.hostEntry.Length() ? run.hostEntry : run.primary)
                  << ")";
  // The replacement option thus switches listing, adding and deleting alike to the other set of
  // entries.
  run.userKey = StrRef(replacement ? "++++++" : "**++**");

  if (list) {
    StrBuf out;
    Ticket(&client->GetTrustFile()).ListUser(run.userKey, out);
    ui->OutputText(out.Text(), out.Length());
    return;
  }

  Error check;
  // An empty check means the key is already trusted. The two flags tell an unknown key from a
  // changed one.
  client->CheckKnownHost(&check, StrRef(client->GetTrustFile()));
  bool isNew = IsFirst(check, MsgRpc::HostKeyUnknown);
  bool mismatched = IsFirst(check, MsgRpc::HostKeyMismatch);
  std::string added = "Added trust for Q7PORT " + std::string(run.description.Text()) + "\n";
  std::string removed = "Removed trust for Q7PORT " + std::string(run.description.Text()) + "\n";

  // A given fingerprint is stored without a question and without force, even when the server's
  // present key mismatches; the state of that key is only shown.
  if (value) {
    if (isNew)
      run.ReportPeerKey();
    else if (check.Test())
      ui->Message(&check);
    run.Update(*value, 0, e);
    if (!e->Test()) run.Output(added);
    return;
  }

  // With the key already trusted only -d has work to do; -y, -n and -f end in the same notice.
  if (!check.Test()) {
    if (del) {
      run.Update(run.fingerprint, 1, e);
      if (!e->Test()) run.Output(removed);
    } else {
      run.Output("Trust already established.\n");
    }
    return;
  }

  if (isNew)
    run.ReportPeerKey();
  else
    ui->Message(&check);
  if (del) {
    run.Update(run.fingerprint, 1, e);
    if (!e->Test()) run.Output(removed);
  } else if (no) {
    // A refusal counts as an error, so a caller can tell that no trust was established.
    client->CountError();
  } else if (force || !mismatched) {
    // Force only lifts the bar on a changed key. It does not answer the question, so "-f" alone
    // still asks.
    if (!yes) {
      StrBuf answer;
      Error asked;
      ui->Prompt(StrRef("Are you sure you want to establish trust (yes/no)? "), answer, 0, 0, &asked);
      // The comparison is exact: "Yes", an empty answer and a failed prompt each refuse.
      if (asked.Test() || (answer != "y" && answer != "yes")) {
        client->CountError();
        return;
      }
    }
    run.Update(run.fingerprint, 0, e);
    if (e->Test()) {
      client->CountError();
      return;
    }
    run.Output(added);
  } else {
    run.Output("Can't trust mismatched Q7PORT key without the '-f' force option.\n");
    // The old entry is left as it was.
    client->CountError();
  }
}

// Needs no connection: it prints through a plain ClientUser of its own, then clears e, which drops
// any error the caller had in it.
void clientTrustHelp(Error* e) {
  ClientUser ui;
  Error m;
  m.Set(MsgClientLocal::trustHelp);
  ui.Message(&m);
  e->Clear();
}
