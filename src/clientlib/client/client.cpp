/*
 * Drives a connection to the server: opens it, sends commands, serves their replies and closes it.
 * Init comes before RunTag, and after Final commands are refused until another Init. RunTag sends
 * a command and keeps its ClientUser in tags, a ring running from lowerTag (oldest) to upperTag
 * (next free); ServeOldest dispatches for the oldest and EndCommand frees its slot. Failures add
 * to errors, which helps decide what Final returns. Variables pass through translated and
 * transfname, which start out pointing at the client itself, meaning no translation.
 */
#include "clientlib/client/client.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clienthelpers.h"
#include "clientlib/client/clientscript.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/i18n/transdict.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgscript.h"
#include "clientlib/msgs/msgserver.h"
#include "clientlib/net/netutils.h"
#include "clientlib/net/sslapi.h"
#include "clientlib/support/datetime.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/hostenv.h"
#include "clientlib/sys/ignore.h"
#include "clientlib/sys/signaler.h"

namespace {

// The library's identification with its 4-character marker in front.
const char kBuildId[] = "@(#)Q7API/MACOSX12U/2024.2/2726408";

}  // namespace

// An argument of a message the client makes (a path the server named, a
// reason the system gave) is shown whole on the message's own line: every
// control character in it is escaped, line feeds and carriage returns
// too, so no server text can forge a line of the program's.
void EscapeArguments(Error* e) {
  StrDict* args = e ? e->GetDict() : nullptr;
  if (!args) return;
  // Replacements are collected first and applied after the loop, so the walk by index never runs
  // over a dictionary that is being changed.
  std::vector<std::pair<std::string, std::string>> escaped;
  StrRef var, val;
  for (int i = 0; args->GetVar(i, var, val); ++i) {
    std::string value(val.Text(), static_cast<size_t>(val.Length()));
    if (std::none_of(value.begin(), value.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        }))
      continue;
    std::string out;
    for (char c : value) {
      // Unsigned, so bytes from 0x80 up, as in UTF-8 text, do not compare as negative and pass
      // through unchanged.
      unsigned char u = static_cast<unsigned char>(c);
      static const char named[] = "abtnvfr";
      // Codes 7 to 13 have letter escapes in this order: a line feed is 10, so named[3] gives \n.
      if (u >= 7 && u <= 13) {
        out += '\\';
        out += named[u - 7];
      } else if (u < 0x20 || u == 0x7f) {
        // Other control characters become two hex digits: 0x1b gives 1 and b, written \x1b.
        static const char hex[] = "0123456789abcdef";
        out += "\\x";
        out += hex[u >> 4];
        out += hex[u & 15];
      } else {
        out += c;
      }
    }
    escaped.emplace_back(std::string(var.Text(), static_cast<size_t>(var.Length())), out);
  }
  for (const auto& [name, value] : escaped) args->ReplaceVar(StrRef(name.c_str()), StrRef(value.c_str()));
}

Client::Client(Enviro* env) : Rpc(&service) {
  // Other methods compare these two pointers with this to learn whether a separate translating
  // dictionary is in use.
  translated = this;
  transfname = this;
  gCharSetCvtCache = new CharSetCvtCache;
  ignore = new Ignore;
  if (env) {
    // A caller's Enviro is borrowed and must outlive the client; only one made here is marked for
    // deletion in the destructor.
    enviro = env;
  } else {
    enviro = new Enviro;
    ownEnviro = 1;
    enviro->Config(GetCwd());
  }
  service.Dispatcher(clientDispatch);
  service.SetProtocol("cmpfile");
  service.SetProtocol("altSync");
  service.SetProtocol("client", "97");
  // Skips the four marker characters "@(#)", so buildInfo starts at "Q7API/".
  buildInfo.Set(kBuildId + 4);
  argv = new StrArray;
  exts = ClientScript::Create(this);
  consoleUi = new ClientUser;
}

Client::~Client() {
  // Translation is taken down while the charset cache and enviro still exist; an owned enviro goes
  // last.
  CleanupTrans();
  delete gCharSetCvtCache;
  FstatPartialClear();
  delete ignore;
  delete extraVars;
  delete argv;
  if (ownExts) delete exts;
  delete consoleUi;
  Wipe(pBuf);
  Wipe(secretKey);
  Wipe(password);
  Wipe(password2);
  if (ownEnviro) delete enviro;
}

void Client::VSetVar(const StrPtr& var, const StrPtr& val) {
  // Drops a translated value of the same name, so that the two dictionaries do not hold different
  // values for one variable.
  if (translated != this) translated->RemoveVar(var);
  Rpc::VSetVar(var, val);
}

ClientUser* Client::GetUi() {
  // The oldest outstanding command is the one being served, so its slot names the user interface;
  // a null slot falls back to the console.
  ClientUser* ui = tags[lowerTag];
  return ui ? ui : consoleUi;
}

void Client::ClearSecretKey() { Wipe(secretKey); }
void Client::ClearPBuf() { Wipe(pBuf); }

// Init

void Client::WaitFromEnvironment() {
  // Seconds, like net.maxwait, which it overrides for this connection.
  const char* text = std::getenv("TAVIX_NET_MAXWAIT");
  // Unset, unreadable or negative text leaves the wait as it was, while 0 is accepted. The cap is
  // applied before converting to milliseconds: 2147483 * 1000 = 2147483000 still fits a 32-bit
  // int, and "30" gives 30000.
  int64_t seconds = -1;
  if (!text || !StrPtr::Atoi64(text, &seconds) || seconds < 0) return;
  SetMaxWait(static_cast<int>(std::min<int64_t>(seconds, 2147483) * 1000));
}

// Connects, shakes hands and, when the charset is unknown or client scripts can be loaded, runs a
// "discover" command to learn what the server supports. A failure in that last stage closes the
// connection again and leaves the client finalized.
void Client::Init(Error* e) {
  finalized = false;
  errors = 0;
  fatals = 0;
  hostprotoset = 0;

  SetupUnicode(e);

  const StrPtr* ipaddr = GetEVar(StrRef("ipaddr"));
  // The address is announced only when svrname was given along with it.
  if (ipaddr && GetEVar(StrRef("svrname"))) SetProtocolDynamic("ipaddr", StrRef(*ipaddr));

  if (q7tunable.GetLevel("net.delta.transfer.minsize") != 0) service.SetProtocol("chunking");

  // The server of this connection until it is opened again, whatever the
  // port setting says meanwhile.
  connectedPort.Set(GetPort());
  if (!e->Test()) service.SetEndpoint(connectedPort.Text(), e);
  if (!e->Test()) Connect(e);
  if (e->Test()) {
    e->Set(MsgClient::Connect);
    return;
  }
  WaitFromEnvironment();

  // Must be set before the "discover" run below, because RunTag refuses to work on a client that
  // is not initialized.
  initialized = true;
  DoHandshake(e);
  if (e->Test()) return;

  if (!unknownUnicode && !(extsEnabled && exts->CanLoad())) return;

  // "prog" goes with the command as with every other (RunTag).
  ClientUserNULL discoverUi(e);
  // Serving "discover" sets authenticated to 1. Restoring the old value keeps the first real
  // command waiting for its reply inside RunTag, and switching extensions off keeps the command
  // hooks from running for this internal command.
  int savedAuth = authenticated;
  bool savedExts = extsEnabled;
  authenticated = 0;
  extsEnabled = false;
  Run("discover", &discoverUi);
  authenticated = savedAuth;
  extsEnabled = savedExts;

  if (e->CheckIds(MsgServer::BadCommand)) {
    // A server that does not know the command.
    e->Clear();
    // The error count goes back to zero too, or Final would return 1 for a command the user never
    // gave. Control then goes on to the charset setup below.
    errors = 0;
  } else if (e->CheckIds(MsgRpc::HostKeyMismatch) || e->CheckIds(MsgRpc::HostKeyUnknown) ||
             e->CheckIds(MsgRpc::SslCertBad) || e->CheckIds(MsgRpc::SslCertBadChain)) {
    // The first real command reports the trust problem.
    e->Clear();
    errors = 0;
    return;
  }
  if (!e->Test()) {
    if (extsEnabled && protocolClientExts) exts->LoadScripts(true, e);
    if (!e->Test() && unknownUnicode) LearnUnicode(e);
  }
  if (e->Test()) {
    finalized = true;
    initialized = false;
    ReleaseFinal();
    Disconnect();
  }
}

void Client::SetupUnicode(Error* e) {
  // With no charset configured, unknownUnicode stays set, which makes Init ask the server through
  // "discover".
  if (!unknownUnicode || GetCharset().Length() == 0) return;
  LateUnicodeSetup(GetCharset().Text(), e);
}

void Client::LateUnicodeSetup(const char* name, Error* e) {
  // Cleared before the lookup, so the charset counts as settled even when its name turns out to be
  // unknown.
  unknownUnicode = 0;
  CharSetApi::CharSet cs = CharSetApi::Lookup(name, enviro);
  if (cs == CharSetApi::CSLOOKUP_ERROR) {
    e->Set(MsgClient::UnknownCharset) << name;
    return;
  }
  SetTrans(cs, -2, -2, -2);
}

void Client::LearnUnicode(Error* e) {
  // The learned charset is kept for this connection only: writing it to
  // the user's enviro file would change settings merely by connecting.
  charset.Set(protocolUnicode ? "auto" : "none");
  e->Clear();
  errors = 0;
  LateUnicodeSetup(charset.Text(), e);
}

// RunTag, WaitTag, Run, Final

void Client::ReportMisuse(ClientUser* ui, const char* what) {
  // Reports a call made in the wrong order to the given interface, or to the console when there is
  // none, and counts it so that Final returns 1.
  Error e;
  e.Set(MsgClient::DevErr) << what;
  (ui ? ui : consoleUi)->HandleError(&e);
  ++errors;
}

void Client::RunHook(const char* hook, const char* func, ClientUser* ui, bool noReplace, ClientScriptAction* action) {
  // Runs a script hook and folds both kinds of failure, an error and a FAIL action, into FAIL, so
  // callers need to test only the action. A FAIL without error text is counted but shows no
  // message.
  Error e;
  *action = exts->Run(hook, func, ui, noReplace, &e);
  if (!e.Test() && *action != ClientScriptAction::FAIL) return;
  ++errors;
  ++fatals;
  if (ui && e.GetSeverity() != E_EMPTY) ui->Message(&e);
  *action = ClientScriptAction::FAIL;
}

// Sends one command and queues its interface without waiting for the reply, except before
// authentication or when the ring is full. Exits before Invoke empty the slot again and leave
// upperTag in place, so WaitTag never waits for a command that was not sent.
void Client::RunTag(const char* func, ClientUser* ui) {
  if (finalized || !initialized) {
    ReportMisuse(ui, finalized ? "RunTag() after Final()" : "RunTag() before Init()");
    return;
  }
  // Sent once per connection, with the first command; Init resets the flag. The host is left out
  // when an init root is set, as in GetEnv.
  if (!hostprotoset) {
    hostprotoset = 1;
    if (GetInitRoot().Length() == 0) SetProtocolDynamic("host", StrRef(GetHost()));
    SetProtocolDynamic("port", StrRef(GetPort()));
  }

  // Filled before GetEnv runs: with nothing else outstanding, lowerTag equals upperTag and GetUi
  // already finds this interface.
  tags[upperTag] = ui;
  if (ui) {
    ui->SetVarList(this);
    ui->SetEnviro(enviro);
    if (output_charset) ui->SetOutputCharset(output_charset);
  }

  // Handled ahead of the known-host check, so it can still run when that check would refuse every
  // other command.
  if (func && !std::strcmp(func, "trust")) {
    Error e;
    Loopback(&e);
    if (!e.Test()) clientTrust(this, &e);
    if (e.GetSeverity() != E_EMPTY && ui) ui->Message(&e);
    tags[upperTag] = nullptr;
    return;
  }

  // A passed check is remembered; a failed one is not, so the next command checks again.
  if (!pubKeyChecked) {
    Error e;
    CheckKnownHost(&e, StrRef(GetTrustFile()));
    if (e.Test()) {
      if (ui) {
        e << "q7 trust";
        ui->Message(&e);
      }
      ++errors;
      VClear();
      tags[upperTag] = nullptr;
      return;
    }
    pubKeyChecked = 1;
  }

  SetVar("prog", GetProg());
  StrBuf name("user-");
  // A null func asks for help: "user-help" is invoked, where "discover" would give
  // "user-discover".
  name.Append(func ? func : "help");
  GetEnv();

  if (extsEnabled) {
    ClientScriptAction action;
    RunHook("preCommand", func, ui, false, &action);
    // On REPLACE the hook has stood in for the command, so nothing is sent, and no error is
    // counted as it is for FAIL.
    if (action == ClientScriptAction::FAIL || action == ClientScriptAction::REPLACE) {
      VClear();
      tags[upperTag] = nullptr;
      return;
    }
  }

  Invoke(name.Text());

  // Equal indices mean an empty ring, so one slot must stay free. With four slots, lowerTag 0 and
  // upperTag 3, next wraps to 0, and slot 0 has to be served before upperTag may move there.
  int next = (upperTag + 1) % ClientTags;
  // A fourth outstanding command: the oldest ends first.
  if (next == lowerTag) ServeOldest();
  upperTag = next;
  // Until a first command has been served, commands are not overlapped: each is waited for here.
  if (!authenticated) WaitTag(nullptr);

  if (extsEnabled) {
    // The command has been sent but its reply may still be outstanding. The resulting action is
    // not used; a failing hook still raises errors.
    ClientScriptAction action;
    RunHook("postCommand", func, ui, true, &action);
  }
}

void Client::EndCommand(ClientUser* ui) {
  // Whatever the command left behind dies with it: its handles, partial
  // records and login secrets.
  handles.Release();
  FstatPartialClear();
  Wipe(pBuf);
  Wipe(secretKey);
  // Called before the slot is emptied, so GetUi still returns this command's interface during
  // Finished().
  ui->Finished();
  tags[lowerTag] = nullptr;
  lowerTag = (lowerTag + 1) % ClientTags;
}

ClientUser* Client::ServeOldest() {
  StartCommandBounds();
  Dispatch();
  EndCommandBounds();
  authenticated = 1;
  // The slot's own pointer is returned, null included, so that WaitTag can compare it with the
  // interface it was given; the console stands in only for reporting.
  ClientUser* slotUi = tags[lowerTag];
  ClientUser* current = slotUi ? slotUi : consoleUi;
  const Error* failure = nullptr;
  // A send error takes precedence over a receive error, but counts only when GetDuplexRrecv() is
  // 0. A Break is not reported at all.
  if (GetSendError()->Test() && GetDuplexRrecv() == 0) failure = GetSendError();
  if (!failure && GetRecvError()->Test()) failure = GetRecvError();
  if (failure && !SameMessage(*failure, MsgRpc::Break)) {
    // The interface gets a copy, which leaves the connection's own error as it was for Final to
    // return.
    Error report(*failure);
    current->Message(&report);
    ++errors;
  }
  EndCommand(current);
  return slotUi;
}

void Client::WaitTag(ClientUser* ui) {
  if (finalized) {
    ReportMisuse(ui, "WaitTag() after Final()");
    return;
  }
  // Commands are served strictly oldest first, so waiting for one also finishes those sent before
  // it. A null ui, or one that is not queued, empties the whole ring.
  while (lowerTag != upperTag) {
    ClientUser* served = ServeOldest();
    if (ui && served == ui) break;
  }
}

void Client::Run(const char* func, ClientUser* ui) {
  if (finalized) {
    ReportMisuse(ui, "Run() after Final()");
    return;
  }
  RunTag(func, ui);
  // Null rather than ui: every outstanding command is finished before Run returns, not just this
  // one.
  WaitTag(nullptr);
}

// Does not serve commands still outstanding; callers use WaitTag first. An error already in e is
// kept, otherwise a send error is preferred to a receive error. Returns 1 for an error or any
// counted failure.
int Client::Final(Error* e) {
  finalized = true;
  initialized = false;
  ReleaseFinal();
  Disconnect();
  if (!e->Test()) {
    if (GetSendError()->Test())
      *e = *GetSendError();
    else if (GetRecvError()->Test())
      *e = *GetRecvError();
  }
  return e->Test() || errors > 0 ? 1 : 0;
}

// Per-command variables

namespace {

// Sets var through dict; when that fails to translate and a second
// dictionary is given, sets it through that one instead.
void SetThrough(StrDict* dict, StrDict* retry, Error* transErr, const char* var, const StrPtr& value) {
  transErr->Clear();
  dict->SetVar(var, value);
  if (retry && transErr->Test()) {
    transErr->Clear();
    retry->SetVar(var, value);
  }
}

}  // namespace

void Client::GetEnv() {
  translated->SetVar("client", GetClient());
  // A second attempt makes sense only through a different dictionary, so there is none when both
  // pointers are the same.
  StrDict* retry = translated != transfname ? translated : nullptr;
  SetThrough(transfname, retry, &transErr, "cwd", GetCwd());
  if (GetInitRoot().Length())
    SetThrough(transfname, retry, &transErr, "initroot", GetInitRoot());
  else
    SetVar("host", GetHost());
  if (GetLanguage().Length()) translated->SetVar("language", GetLanguage());
  SetVar("os", GetOs());
  SetVar("locale", GetLocale());
  translated->SetVar("user", GetUser());
  if (is_unicode) {
    SetVar("unicode");
    SetVar("charset", content_charset);
  } else if (int guessed = GuessCharset()) {
    // A guess of 0 means none was found, and then no charset is sent.
    SetVar("charset", guessed);
  }
  SetVar("utf8bom", q7tunable.GetLevel("filesys.utf8bom"));
  SetVar("clientCase", static_cast<int>(StrPtr::CaseUsage()));
  if (int progress = GetUi()->ProgressIndicator()) SetVar("progress", progress);
}

void Client::SetArgv(int argc, char* const* args) {
  argv->Clear();
  // Two lists are kept: argv, read back through GetSendArgv, and the arguments set on the
  // dictionary. Without translation both take the text as given.
  if (translated == this) {
    for (int i = 0; i < argc; ++i) argv->Put()->Set(args[i]);
    StrDict::SetArgv(argc, args);
    return;
  }
  auto* trans = static_cast<TransDict*>(translated);
  for (int i = 0; i < argc; ++i) {
    CharSetCvt* cvt = trans->ToCvt();
    // Clears the failure of an earlier argument, so each conversion is judged by itself. One that
    // fails becomes "?", which keeps later positions right: three arguments with a bad second one
    // still give three entries.
    cvt->ResetErr();
    int len = 0;
    const char* converted = cvt->FastCvt(args[i], static_cast<int>(std::strlen(args[i])), &len);
    if (converted)
      argv->Put()->Set(converted, len);
    else
      argv->Put()->Set("?");
  }
  trans->SetArgv(argc, const_cast<char**>(args));
}

const StrPtr* Client::GetSendArgv(int i) const { return i >= 0 && i < argv->Count() ? argv->Get(i) : nullptr; }
int Client::GetSendArgc() const { return argv->Count(); }

// Protocol

void Client::SetProtocol(const char* var, const char* value) {
  // The first "api" value fixes apiVer; later ones are still passed to the service but do not
  // change it.
  if (!apiSet && !std::strcmp(var, "api")) {
    apiVer = StrPtr::Atoi(value);
    apiSet = 1;
  }
  service.SetProtocol(var, value);
}

void Client::SetProtocol(const char* var) { service.SetProtocol(var); }

void Client::SetProtocolV(const char* text) {
  const char* eq = std::strchr(text, '=');
  // Exactly "api" must stand before the equals sign: "api=97" sets apiVer to 97, while "apix=97"
  // or a bare "api" does not.
  if (!apiSet && eq && eq - text == 3 && !std::strncmp(text, "api", 3)) {
    apiVer = StrPtr::Atoi(eq + 1);
    apiSet = 1;
  }
  service.SetProtocolV(text);
}

// Every answer is written to the same buffer, so a returned pointer shows the new value after the
// next successful call. Unknown names, and "nocase" when it is off, give null.
const StrPtr* Client::GetProtocol(const StrPtr& var) {
  if (var == "server2" || var == "server") {
    protocolBuf.Set(GetServerProtocol());
  } else if (var == "nocase") {
    if (!protocolNocase) return nullptr;
    protocolBuf.Set(1);
  } else if (var == "security") {
    protocolBuf.Set(protocolSecurity);
  } else if (var == "unicode") {
    protocolBuf.Set(protocolUnicode);
  } else if (var == "extensionsEnabled") {
    protocolBuf.Set(protocolClientExts);
  } else {
    return nullptr;
  }
  return &protocolBuf;
}

const StrPtr* Client::GetEVar(const StrPtr& var) { return extraVars ? extraVars->GetVar(var) : nullptr; }

void Client::SetEVar(const StrPtr& var, const StrPtr& val) {
  if (!extraVars) extraVars = new StrBufDict;
  extraVars->SetVar(var, val);
}

// Extensions

void Client::EnableExtensions(Error* e) {
  if (!ClientScript::BuildCheck()) {
    e->Set(MsgScript::ExtScriptNotInBuild);
    return;
  }
  extsEnabled = true;
}

// When extensions are not in the build, the script is not taken over and the current one stays.
// Otherwise the current one is deleted if owned, and the new one becomes the client's unless
// callerOwns is set.
void Client::SetExtension(ClientScript* script, Error* e, bool callerOwns) {
  EnableExtensions(e);
  if (e->Test()) return;
  if (ownExts) delete exts;
  exts = script;
  ownExts = !callerOwns;
}

// Helpers of the service handlers

void Client::NewHandler() {
  if (translated != this) translated->Clear();
  // Cleared only when it is a dictionary of its own: not the client, whose variables must stay,
  // and not the one just cleared.
  if (transfname != this && transfname != translated) transfname->Clear();
}

void Client::Confirm(const StrPtr* func) {
  // For server protocol 5 and below the environment variables are set again before the reply.
  if (GetServerProtocol() <= 5) GetEnv();
  CopyVars();
  Invoke(func->Text());
}

void Client::FstatPartialAppend(StrDict* d) {
  if (!fstatPartial) fstatPartial = new StrBufTreeIdx;
  StrRef var, val;
  for (int i = 0; d->GetVar(i, var, val); ++i) {
    fstatPartial->SetVar(var, val);
    // Counts the bytes of everything appended, adding again for a name that was already there.
    fstatPartialBytes += var.Length() + val.Length();
  }
}

void Client::FstatPartialClear() {
  delete fstatPartial;
  fstatPartial = nullptr;
  fstatPartialBytes = 0;
}

void Client::ConditionalInvokeStats(Error*) {
  // Without a callback the totals are kept and go on growing. With one they are sent if any is
  // nonzero, then reset, so each call reports only what came since the last.
  if (!statCallback.Length()) return;
  if (sendClientTotal > 0) SetVar("sendFileCount", sendClientTotal);
  if (recvClientTotal > 0) SetVar("recvFileCount", recvClientTotal);
  if (sendClientBytes > 0) SetVar("sendFileBytes", static_cast<long long>(sendClientBytes));
  if (recvClientBytes > 0) SetVar("recvFileBytes", static_cast<long long>(recvClientBytes));
  if (sendClientTotal || recvClientTotal || sendClientBytes || recvClientBytes) Invoke(statCallback.Text());
  sendClientTotal = recvClientTotal = 0;
  sendClientBytes = recvClientBytes = 0;
}

void Client::OutputError(Error* e) {
  ++errors;
  // Must come before HandleError, which would otherwise show raw control characters from the
  // arguments.
  EscapeArguments(e);
  GetUi()->HandleError(e);
  e->Clear();
  Wipe(secretKey);
  Wipe(pBuf);
}

int Client::ContentCharset() {
  // A charset variable in the current message overrides the connection's content charset.
  StrPtr* cs = GetVar("charset");
  return cs ? cs->Atoi() : content_charset;
}

int Client::GuessCharset() {
  CharSetApi::CharSet cs = CharSetApi::Discover(enviro);
  return cs == CharSetApi::CSLOOKUP_ERROR ? 0 : cs;
}

// Library start-up

void Q7Libraries::Initialize(int libraries, Error* e) {
  // The argument is a bit mask: 1 selects time, signals and network, 8 selects TLS, so 9 starts
  // both. Shutdown takes the same bits.
  if (libraries & 1) {
    DateTime::Centralize(0);
    signaler.Init();
    NetUtils::InitNetwork();
    BLAKE3 warm;
    warm.Update(StrRef("abc"));
    StrBuf discard;
    warm.Final(discard);
  }
  if (libraries & 8) {
    const SslApi* lib = SslApi::Load("the TLS library", e);
    if (lib && lib->OPENSSL_init_ssl(0, nullptr) != 1)
      e->Set(MsgClient::DevErr) << "CRYPTO_set_mem_functions(): Could not set OpenSSL allocation functions.";
  }
}

// A program that never set up TLS has no library to release.
void Q7Libraries::Shutdown(int libraries, Error*) {
  if (libraries & 1) {
    signaler.Disable();
    NetUtils::CleanupNetwork();
  }
  if ((libraries & 8) && SslApi::Loaded()) SslApi::Get().OPENSSL_thread_stop();
}

void Q7Libraries::ShutdownThread(int libraries, Error*) {
  // OpenSSL keeps state per thread and this call frees only the calling thread's, so it has to run
  // on the thread that is ending.
  if ((libraries & 8) && SslApi::Loaded()) SslApi::Get().OPENSSL_thread_stop();
}

void Q7Libraries::DisableFileSysCreateOnIntr() { Q7FileSysCreateOnIntr = false; }
void Q7Libraries::EnableFileSysCreateOnIntr() { Q7FileSysCreateOnIntr = true; }
