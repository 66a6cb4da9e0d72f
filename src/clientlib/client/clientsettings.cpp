// The connection's settings: each getter answers the value the program set,
// else the setting through Enviro, else a default, and keeps its answer.
#include <cstring>

#include "clientlib/client/client.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/i18n/transdict.h"
#include "clientlib/support/charstep.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/ticket.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/hostenv.h"
#include "clientlib/sys/pathsys.h"

// Setting a member from its own text, as in SetUser(GetUser().Text()), changes nothing; without
// the test the buffer would be its own source while being rewritten. Null stores an empty value,
// which makes the getter look the setting up again.
void Client::Store(StrBuf& member, const char* v) {
  if (v != member.Text()) member.Set(v ? v : "");
}

// The same guard for string objects: neither the member itself nor another object over its text is
// copied onto it. Null clears.
void Client::Store(StrBuf& member, const StrPtr* v) {
  if (v && v != &member && v->Text() != member.Text()) member.Set(*v);
  if (!v) member.Clear();
}

const char* Client::Setting(const char* name) { return enviro->Get(name); }

// A value that comes from a config file is treated as not set, so such a file cannot choose the
// single sign-on program or the sync triggers read through here.
const char* Client::ProgramSetting(const char* name) {
  if (enviro->GetType(name) == Enviro::CONFIG) return nullptr;
  return enviro->Get(name);
}

// An empty value means "not known yet", here and in the other getters, so a lookup that finds
// nothing is tried again on the next call.
const StrPtr& Client::GetPort() {
  if (!port.Length()) HostEnv().GetPort(port, enviro);
  return port;
}

// Tries Q7USER, then the host environment, then settles on "nouser".
const StrPtr& Client::GetUser() {
  if (!user.Length()) {
    if (const char* v = Setting("Q7USER")) {
      user.Set(v);
    } else if (!HostEnv().GetUser(user, enviro) || !user.Length()) {
      user.Set("nouser");
    }
  }
  // Runs on every call, so a name given through SetUser is covered too: "ann lee" becomes
  // "ann_lee".
  for (int i = 0; i < user.Length(); ++i)
    if (user[i] == ' ') user[i] = '_';
  return user;
}

const StrPtr& Client::GetClient() {
  if (client.Length()) return client;
  if (const char* v = Setting("Q7CLIENT")) {
    client.Set(v);
    return client;
  }
  // Without a setting the client is named after the host up to its first dot, so "box.lan" gives
  // "box".
  const StrPtr& h = GetHost();
  const char* dot = std::strchr(h.Text(), '.');
  client.Set(h.Text(), dot ? static_cast<int>(dot - h.Text()) : h.Length());
  return client;
}

// Leaves the name empty when nothing is set, where GetClient would fall back on the host and keep
// that.
const StrPtr& Client::GetClientNoHost() {
  if (!client.Length())
    if (const char* v = Setting("Q7CLIENT")) client.Set(v);
  return client;
}

const StrPtr& Client::GetHost() {
  if (host.Length()) return host;
  if (const char* v = Setting("Q7HOST")) {
    host.Set(v);
  } else if (HostEnv().GetHost(host) && host.Length()) {
    // the machine's name
  } else if (StrPtr* local = GetAddress(0)) {
    host.Set(*local);
  } else {
    host.Set("nohost");
  }
  return host;
}

const StrPtr& Client::GetCharset() {
  if (charset.Length()) return charset;
  if (const char* v = Setting("Q7CHARSET")) {
    charset.Set(v);
    return charset;
  }
  // Without Q7CHARSET the setting for this port is tried. An '=' would end a variable's name, so
  // it is replaced: the port "a=b:1" is looked up as "Q7_a@b:1_CHARSET". If that is missing too,
  // the result stays empty.
  StrBuf portName(GetPort());
  for (int i = 0; i < portName.Length(); ++i)
    if (portName[i] == '=') portName[i] = '@';
  charsetVar.Set("Q7_");
  charsetVar.Append(portName);
  charsetVar.Append("_CHARSET");
  if (const char* v = Setting(charsetVar.Text())) charset.Set(v);
  return charset;
}

const StrPtr& Client::GetLanguage() {
  if (!language.Length())
    if (const char* v = Setting("Q7LANGUAGE")) language.Set(v);
  return language;
}

const StrPtr& Client::GetLocale() {
  if (locale.Length()) return locale;
  // A failed lookup is not the caller's concern: the error stays local and the default locale is
  // used.
  Error e;
  enviro->GetLocale(locale, &e);
  if (e.Test() || !locale.Length()) locale.Set("en_US.UTF-8");
  return locale;
}

const StrPtr& Client::GetOs() {
  if (!os.Length()) os.Set(PathSys::GetOS());
  return os;
}

const StrPtr& Client::GetCwd() {
  if (!cwd.Length()) HostEnv().GetCwd(cwd, enviro);
  return cwd;
}

const StrPtr& Client::GetInitRoot() {
  if (!initRoot.Length())
    if (const char* v = Setting("Q7INITROOT")) initRoot.Set(v);
  return initRoot;
}

// The file services are refused while this is empty. The init root stands in for a missing setting
// just with servers above level 38, so a call made before the level is known keeps nothing and a
// later one can still find it.
const StrPtr& Client::GetClientPath() {
  if (clientPath.Length()) return clientPath;
  if (const char* v = Setting("Q7CLIENTPATH"))
    clientPath.Set(v);
  else if (GetServerProtocol() > 38)
    clientPath.Set(GetInitRoot());
  return clientPath;
}

const StrPtr& Client::GetTempPath() {
  if (tempPath.Length()) return tempPath;
  // TEMP goes before TMP.
  const char* v = Setting("TEMP");
  if (!v) v = Setting("TMP");
  tempPath.Set(v ? v : "/tmp");
  return tempPath;
}

const StrPtr& Client::GetTicketFile() {
  if (!ticketfile.Length()) HostEnv().GetTicketFile(ticketfile, enviro);
  return ticketfile;
}

const StrPtr& Client::GetTrustFile() {
  if (!trustfile.Length()) HostEnv().GetTrustFile(trustfile, enviro);
  return trustfile;
}

const StrPtr& Client::GetIgnoreFile() {
  if (ignorefile.Length()) return ignorefile;
  if (const char* v = Setting("Q7IGNORE")) {
    ignorefile.Set(v);
    return ignorefile;
  }
  StrBuf home;
  enviro->GetHome(home);
  // With the home folder "/h" the list becomes
  // ".q7ignore;q7ignore.txt;/h/.q7ignore;/h/q7ignore.txt".
  StrOps::Replace(ignorefile, StrRef(".q7ignore;q7ignore.txt;$home/.q7ignore;$home/q7ignore.txt"), StrRef("$home"),
                  home);
  return ignorefile;
}

const StrPtr& Client::GetLoginSSO() {
  if (!loginSSO.Length()) {
    const char* v = ProgramSetting("Q7LOGINSSO");
    // The word is stored rather than left empty, so a missing setting is looked up once; callers
    // must compare with "unset", not test the length. The two triggers below work the same way.
    loginSSO.Set(v ? v : "unset");
  }
  return loginSSO;
}

const StrPtr& Client::GetSyncTrigger() {
  if (!syncTrigger.Length()) {
    const char* v = ProgramSetting("Q7ZEROSYNC");
    syncTrigger.Set(v ? v : "unset");
  }
  return syncTrigger;
}

const StrPtr& Client::GetAltSyncTrigger() {
  if (!altSyncTrigger.Length()) {
    const char* v = ProgramSetting("Q7ALTSYNC");
    altSyncTrigger.Set(v ? v : "unset");
  }
  return altSyncTrigger;
}

const StrPtr& Client::GetProg() {
  if (!programName.Length()) programName.Set(buildInfo);
  return programName;
}

const StrPtr& Client::GetConfig() { return enviro->GetConfig(); }
const StrArray* Client::GetConfigs() { return enviro->GetConfigs(); }
const StrPtr* Client::GetEnviroFile() { return enviro->GetEnviroFile(); }

// Tickets are looked up only under the port of the server the connection
// talks to. The name a server gives itself ("serverAddress", kept in
// serverID) is the server's word: it could name another server, whose
// ticket must never be used to answer this one.
const StrPtr& Client::GetPassword(const StrPtr* forUser, int forceTickets) {
  // On a confined connection that talks to another server than the user's, the tickets and
  // Q7PASSWD are out of reach; just a password bound to this server, or one set by a script, is
  // given out.
  if (!UserSecretsAnswerHere()) return PasswordAnswersHere() ? password : StrRef::Null();
  // With forceTickets a held password does not end the call. It is still kept, and the ticket
  // lookup is skipped, but Q7PASSWD may yet fill password2.
  if (!forceTickets && password.Length()) return password;

  StrBuf name(forUser ? *forUser : user);
  // The ticket is looked up under the UTF-8 form of the name. Without a converter, or if the
  // conversion fails, the name is used as it is.
  if (output_charset) {
    if (CharSetCvt* cvt = CharSetCvt::FindCvt(static_cast<CharSetApi::CharSet>(output_charset), CharSetApi::UTF_8)) {
      int len = 0;
      if (const char* converted = cvt->FastCvt(name.Text(), name.Length(), &len)) name.Set(converted, len);
      delete cvt;
    }
  }
  // When the server ignores case, "Ann" and "ann" must find the same ticket.
  if (protocolNocase) StrOps::Lower(name);

  if (!password.Length()) {
    const StrPtr& server = GetConnectedPort();
    Ticket tickets(&GetTicketFile());
    if (const char* t = tickets.GetTicket(server, name)) {
      // Records that the password is a ticket and for which port; SetPassword clears this mark
      // again.
      ticketKey.Set(server);
      password.Set(t);
      HeldForThisServer();
    }
  }
  if (!(ignoreList & 8)) {
    const char* v = Setting("Q7PASSWD");
    // From security level 2 on, a password kept in the registry is not accepted, while one from
    // another source still is.
    if (v && (protocolSecurity < 2 || !enviro->FromRegistry("Q7PASSWD"))) {
      // A ticket found above keeps first place and the setting becomes the second password, unless
      // one is there already.
      if (password.Length()) {
        if (!password2.Length()) password2.Set(v);
      } else {
        password.Set(v);
        HeldForThisServer();
      }
    }
  }
  return password;
}

const StrPtr& Client::GetPassword2() { return UserSecretsAnswerHere() ? password2 : StrRef::Null(); }

// Before a connection has recorded its port, the configured one stands in for it.
const StrPtr& Client::GetConnectedPort() { return connectedPort.Length() ? connectedPort : GetPort(); }

// From this call on, the user's secrets answer just the server given here. The password already
// held is bound to it as well, even if a script had set it.
void Client::ConfineSecrets(const StrPtr& server) {
  secretsConfined = true;
  userServer.Set(server);
  // What the program gave the connection before is the user's.
  scriptPassword = false;
  passwordServer.Set(server);
}

// An unconfined connection passes for any server; a confined one has to be connected to the
// user's.
bool Client::UserSecretsAnswerHere() { return !secretsConfined || GetConnectedPort() == userServer; }

bool Client::PasswordAnswersHere() {
  return password.Length() && (scriptPassword || passwordServer == GetConnectedPort());
}

// A new password is not a ticket and has not been accepted by the server yet, so both marks are
// reset before it is bound to the current server.
void Client::SetPassword(const char* v) {
  Store(password, v);
  ticketKey.Clear();
  authenticated = 0;
  HeldForThisServer();
}

// Unlike the overload above, this one fills the second password too.
void Client::SetPassword(const StrPtr* v) {
  Store(password, v);
  Store(password2, v);
  ticketKey.Clear();
  authenticated = 0;
  HeldForThisServer();
}

// Not bound to a server: with scriptPassword set, PasswordAnswersHere accepts it wherever the
// connection goes, until another password replaces it or the secrets are confined.
void Client::SetScriptPassword(const char* v) {
  Store(password, v);
  ticketKey.Clear();
  authenticated = 0;
  scriptPassword = true;
}

// The order matters. The port comes first because SetPassword binds the password to the port extra
// then has. ConfineSecrets must precede SetPassword, as it would otherwise rebind the lent
// password to the user's server. The ticket mark comes last because SetPassword clears it.
void Client::LendServerTo(Client& extra) {
  extra.SetPort(&GetConnectedPort());
  if (secretsConfined) extra.ConfineSecrets(userServer);
  const StrPtr& held = GetPassword();
  if (!held.Length()) return;
  extra.SetPassword(&held);
  // A ticket stays known as one: it answers only what a ticket may.
  extra.ticketKey.Set(ticketKey);
}

// The password now held belongs to the server the connection talks to: a
// ticket or setting looked up for it, or a login's ticket or a new password
// it sent (the program's own settings come before a connection is
// confined). On a confined connection it answers no other server.
void Client::HeldForThisServer() {
  scriptPassword = false;
  if (secretsConfined) passwordServer.Set(GetConnectedPort());
}

// A login belongs to one user, so changing the name drops it.
void Client::SetUser(const char* v) {
  Store(user, v);
  authenticated = 0;
}

void Client::SetUser(const StrPtr* v) {
  Store(user, v);
  authenticated = 0;
}

// Null becomes an empty folder here, whereas the other overload ignores null.
void Client::SetCwd(const char* v) {
  StrRef dir(v ? v : "");
  SetCwd(&dir);
}

void Client::SetCwd(const StrPtr* v) {
  if (!v) return;
  Store(cwd, v);
  // Marks the folder as chosen by the program, so SetTrans does not replace it with the process's
  // own. The config files are then read again for the new folder.
  ownCwd = 0;
  enviro->Config(cwd);
}

void Client::SetVersion(const char* v) {
  Store(programVersion, v);
  SetVar("version", programVersion);
}

void Client::SetVersion(const StrPtr* v) {
  Store(programVersion, v);
  SetVar("version", programVersion);
}

void Client::SetEnviroFile(const char* v) {
  if (!v) return;
  // Reads the new file in place of the old one's values; the other
  // settings stand.
  enviro->SetEnviroFile(v);
}

void Client::SetEnviroFile(const StrPtr* v) {
  if (v) SetEnviroFile(v->Text());
}

// Stores the setting through enviro and then puts it on this connection as well, as the getter
// would otherwise go on returning the value it already keeps. The other Define functions that
// store a setting follow the same two steps.
void Client::DefineCharset(const char* v, Error* e) {
  enviro->Set("Q7CHARSET", v, e);
  SetCharset(v);
}

void Client::DefineClient(const char* v, Error* e) {
  enviro->Set("Q7CLIENT", v, e);
  SetClient(v);
}

void Client::DefineHost(const char* v, Error* e) {
  enviro->Set("Q7HOST", v, e);
  SetHost(v);
}

void Client::DefineIgnoreFile(const char* v, Error* e) {
  enviro->Set("Q7IGNORE", v, e);
  SetIgnoreFile(v);
}

void Client::DefineLanguage(const char* v, Error* e) {
  enviro->Set("Q7LANGUAGE", v, e);
  SetLanguage(v);
}

void Client::DefinePassword(const char* v, Error*) {
  // Passwords are never stored in the enviro file.
  SetPassword(v);
}

void Client::DefinePort(const char* v, Error* e) {
  enviro->Set("Q7PORT", v, e);
  SetPort(v);
}

void Client::DefineUser(const char* v, Error* e) {
  enviro->Set("Q7USER", v, e);
  SetUser(v);
}

// Translation

void Client::CleanupTrans() {
  if (!is_unicode) return;
  // transfname may be the connection itself or the same object as translated, and must not be
  // deleted in either case here. It goes first, while translated still holds the pointer to
  // compare with. Afterwards both point back at the connection, which means no translation.
  if (transfname != this && transfname != translated) delete transfname;
  if (translated != this) delete translated;
  translated = this;
  transfname = this;
  delete fromTransDialog;
  delete toTransDialog;
  fromTransDialog = nullptr;
  toTransDialog = nullptr;
  is_unicode = 0;
  content_charset = 0;
  output_charset = 0;
  enviro->SetCharSet(0);
}

void Client::SetTrans(int output, int content, int fnames, int dialog) {
  unknownUnicode = 0;
  // -2 means "as another one": content and dialog follow output, and file names follow content, so
  // content has to be settled first. SetTrans(5, 0, -2, -2) gives content 0, file names 0 and
  // dialog 5.
  if (content == -2) content = output;
  if (dialog == -2) dialog = output;
  if (fnames == -2) fnames = content;

  // The old translators must go before new ones are stored over their pointers.
  CleanupTrans();

  if (!output && !content && !fnames && !dialog) {
    content_charset = 0;
    GlobalCharSet::Set(0);
    return;
  }
  is_unicode = 1;
  enviro->SetCharSet(fnames);
  GlobalCharSet::Set(fnames);
  content_charset = content;
  output_charset = output;
  // The folder's name depends on the file-name character set just changed, so it is read again,
  // unless the program set it.
  if (ownCwd) {
    cwd.Clear();
    enviro->Config(GetCwd());
  }

  // When file names use the output character set, both pointers share one dictionary. With no
  // converter for the set, translated stays the connection itself and the text passes unchanged.
  if (output) {
    if (CharSetCvt* cvt = CharSetCvt::FindCvt(CharSetApi::UTF_8, static_cast<CharSetApi::CharSet>(output))) {
      translated = new TransDict(this, cvt, &transErr);
      if (fnames == output) transfname = translated;
    }
  }
  if (fnames && fnames != output) {
    if (CharSetCvt* cvt = CharSetCvt::FindCvt(CharSetApi::UTF_8, static_cast<CharSetApi::CharSet>(fnames)))
      transfname = new TransDict(this, cvt, &transErr);
  }
  if (dialog) {
    fromTransDialog = CharSetCvt::FindCvt(CharSetApi::UTF_8, static_cast<CharSetApi::CharSet>(dialog));
    // The opposite direction is derived from the first converter, so the two are either both set
    // up from the same pair of character sets or not attempted.
    if (fromTransDialog) toTransDialog = fromTransDialog->ReverseCvt();
  }
}
