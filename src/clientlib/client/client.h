// One connection of the client library to the version server.
//
// A `Client` is the message layer's `Rpc` with the client's service table
// added: setting variables builds the next outgoing message, getting them
// reads the message being served. A command is one message "user-<name>";
// the server then calls client functions (the table in clientservice.h)
// until it sends "release". Several commands may be outstanding: they are
// served in the order sent.
//
// Invariants:
// - The ring `tags` holds the user objects of the outstanding commands from
//   `lowerTag` (the one being served) up to, not including, `upperTag`; once
//   `RunTag` returns at most ClientTags - 1 = 3 are outstanding.
// - The first command of a connection, and the first after the user or the
//   password changed, has ended before `RunTag` returns (`authenticated`).
// - `pBuf` (the last prompt answer) and `secretKey` (a password digest) live
//   only while the command that set them runs: they are wiped when any
//   command ends and whenever a failure is reported.
// - Nothing here writes the user's enviro file except the explicit
//   `Define*` setters.
// - Settings resolve lazily (clientsettings.cpp): a value set by the
//   program, else `Enviro`, else a default; the first answer is kept.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/rpc/rpc.h"
#include "clientlib/rpc/rpcservice.h"
#include "clientlib/support/error.h"
#include "clientlib/support/handlers.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/secretfiles.h"

class CharSetCvt;
class CharSetCvtCache;
class DirHandle;
class ClientScript;
class ClientUser;
class Enviro;
class Ignore;
class StrArray;
class StrBufDict;
enum class ClientScriptAction;

// Slots of the ring of outstanding commands.
constexpr int ClientTags = 4;

class Client : public Rpc {
 public:
  // The root of the file services: the workspace root as named, its real
  // path and an open descriptor of it. Resolved once, by the first service
  // that needs it, and kept while the name stays the same; every path the
  // server names is looked up beneath the descriptor (clientfile.cpp).
  struct ServiceRoot {
    std::string named, real;
    std::shared_ptr<DirHandle> dir;
    // The status of dir, taken when it was opened: a descriptor's identity
    // never changes.
    struct stat st {};
    // The names never open to the server, at any depth.
    std::vector<std::string> reserved;
    // The folders on the way to the client's own files that the services'
    // questions opened (SecretFiles::Held): each question takes them only
    // as its own lookups find them.
    std::shared_ptr<SecretFiles::Held> secretWays;
    // The client's own files as ClientSvc::Secrets made them last, and the
    // paths the settings named then.
    SecretFiles secrets;
    std::vector<std::string> secretsNamed;
    bool secretsMade = false;
  };
  ServiceRoot& GetServiceRoot() { return serviceRoot; }
  // A command that transfers no files has nothing to confine them to: with
  // this set, every file service ends it with an error.
  void SetFileServicesRefused(bool refused) { fileServicesRefused = refused; }
  bool FileServicesRefused() const { return fileServicesRefused; }

  // With a null enviro the connection makes (and owns) its own, loaded for
  // the working directory.
  explicit Client(Enviro* enviro = nullptr);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A value set untranslated is never shadowed by an older translated copy.
  void VSetVar(const StrPtr& var, const StrPtr& val) override;
  RpcType GetRpcType() override { return RPC_CLIENT; }

  // The command cycle.
  // Connects; TAVIX_NET_MAXWAIT (seconds) in the environment sets the
  // connection's longest wait for the server over net.maxwait.
  void Init(Error* e);
  void Run(const char* func, ClientUser* ui);
  void RunTag(const char* func, ClientUser* ui);
  // Serves commands until the one registered with ui has ended; with null
  // until none is outstanding.
  void WaitTag(ClientUser* ui = nullptr);
  // 1 when e holds an error or any error was counted since Init.
  int Final(Error* e);
  int GetErrors() const { return errors; }
  int GetFatals() const { return fatals; }
  int IsInitialized() const { return initialized; }
  int IsFinalized() const { return finalized; }

  void SetArgv(int argc, char* const* argv);
  const StrPtr* GetSendArgv(int i) const;
  int GetSendArgc() const;

  // Protocol variables of this connection (before its first command).
  void SetProtocol(const char* var, const char* value);
  // The name with an empty value, without the "api" rule.
  void SetProtocol(const char* var);
  void SetProtocolV(const char* text);
  // A value from the server's protocol reply; valid until the next call.
  const StrPtr* GetProtocol(const StrPtr& var);

  // Extra variables of the embedding program.
  const StrPtr* GetEVar(const StrPtr& var);
  void SetEVar(const StrPtr& var, const StrPtr& val);

  // Extensions.
  void EnableExtensions(Error* e);
  void DisableExtensions() { extsEnabled = false; }
  bool ExtensionsEnabled() const { return extsEnabled; }
  void SetExtension(ClientScript* script, Error* e, bool callerOwns);
  ClientScript* GetExtensions() { return exts; }
  void EnableDebugHooks() { extsDebugHooksEnabled = true; }
  bool ExtensionsDebugHooksEnabled() const { return extsDebugHooksEnabled; }

  // What the service handlers use.
  // The user object of the command being served (never null: a command
  // run without one is served by the connection's console user).
  ClientUser* GetUi();
  Error* GetTransError() { return &transErr; }
  Enviro* GetEnviro() { return enviro; }
  Ignore* GetIgnore() { return ignore; }
  Handlers* GetHandlers() { return &handles; }
  StrDict* GetTranslated() { return translated; }
  StrDict* GetTransFname() { return transfname; }
  CharSetCvt* GetFromTransDialog() { return fromTransDialog; }
  CharSetCvt* GetToTransDialog() { return toTransDialog; }
  CharSetCvtCache* GetCvtCache() { return gCharSetCvtCache; }
  void SetSyncTime(int t) { syncTime = t; }
  int GetSyncTime() const { return syncTime; }
  void SetSecretKey(const StrPtr& k) { secretKey.Set(k); }
  void ClearSecretKey();
  const StrPtr& GetSecretKey() const { return secretKey; }
  void SetPBuf(const StrPtr& b) { pBuf.Set(b); }
  void ClearPBuf();
  const StrPtr& GetPBuf() const { return pBuf; }
  void SetTicketKey(const StrPtr& k) { ticketKey.Set(k); }
  // The tickets-file key the password in use came from; empty when it was
  // set or given as a setting.
  const StrPtr& GetTicketKey() const { return ticketKey; }
  void SetServerID(const StrPtr& id) { serverID.Set(id); }
  const StrPtr& GetServerID() const { return serverID; }
  void SetClosure(void* c) { closure = c; }
  void* GetClosure() const { return closure; }
  int IsUnicode() const { return is_unicode; }
  // The charset of incoming file content: the message's "charset", else
  // the connection's content charset.
  int ContentCharset();
  // The charset the process environment suggests; 0 when none.
  int GuessCharset();
  int GetOutputCharset() const { return output_charset; }

  // Empties the translators' caches so that a handler reads fresh values.
  void NewHandler();
  // Answers the server with a call of func, carrying back every received
  // variable.
  void Confirm(const StrPtr* func);
  // The record a server builds up with partial records: appended to until
  // a whole record or a user object takes it.
  void FstatPartialAppend(StrDict* d);
  void FstatPartialClear();
  StrDict* GetFstatPartial() { return fstatPartial; }
  // Bytes of names and values appended since the last clear.
  int64_t FstatPartialBytes() const { return fstatPartialBytes; }
  void ConditionalInvokeStats(Error* e);
  // The per-command variables.
  void GetEnv();
  // A failure a service handles itself: counted, shown to the user,
  // cleared; the login secrets are wiped.
  void OutputError(Error* e);
  void CountError() { ++errors; }
  void CountFatal() { ++fatals; }
  void AddSendStats(int files, int64_t bytes) {
    sendClientTotal += files;
    sendClientBytes += bytes;
  }
  void AddRecvStats(int files, int64_t bytes) {
    recvClientTotal += files;
    recvClientBytes += bytes;
  }

  // What the server's "protocol" reply said (set by its handler).
  int protocolXfiles = -1;
  int protocolNocase = 0;
  int protocolSecurity = 0;
  int protocolUnicode = 0;
  int protocolClientExts = 0;
  StrBuf statCallback;

  // Settings (clientsettings.cpp). Getters resolve and keep the value.
  const StrPtr& GetCharset();
  const StrPtr& GetClient();
  const StrPtr& GetClientNoHost();
  const StrPtr& GetCwd();
  const StrPtr& GetHost();
  const StrPtr& GetLanguage();
  const StrPtr& GetLocale();
  const StrPtr& GetOs();
  const StrPtr& GetClientPath();
  const StrPtr& GetInitRoot();
  const StrPtr& GetTempPath();
  const StrPtr& GetTicketFile();
  const StrPtr& GetTrustFile();
  const StrPtr& GetIgnoreFile();
  const StrPtr& GetLoginSSO();
  const StrPtr& GetSyncTrigger();
  const StrPtr& GetAltSyncTrigger();
  const StrPtr& GetProg();
  const StrPtr& GetVersion() const { return programVersion; }
  const StrPtr& GetExecutable() const { return exeName; }
  // The password or ticket that may answer the server this connection
  // talks to (empty when none may: see ConfineSecrets).
  const StrPtr& GetPassword() { return GetPassword(nullptr, 0); }
  const StrPtr& GetPassword(const StrPtr* user, int forceTickets);
  const StrPtr& GetPassword2();
  const StrPtr& GetPort();
  // The port of the server this connection talks to: the one it was last
  // opened to (Init), else the port setting. Tickets are read and written
  // under it, and a question of the server names it.
  const StrPtr& GetConnectedPort();
  const StrPtr& GetUser();
  const StrPtr& GetConfig();
  const StrArray* GetConfigs();
  const StrPtr* GetEnviroFile();
  const StrPtr& GetBuild() const { return buildInfo; }
  int& GetAPI() { return apiVer; }

  void SetCharset(const char* v) { Store(charset, v); }
  void SetCharset(const StrPtr* v) { Store(charset, v); }
  void SetClient(const char* v) { Store(client, v); }
  void SetClient(const StrPtr* v) { Store(client, v); }
  void SetCwd(const char* v);
  void SetCwd(const StrPtr* v);
  void SetCwdNoReload(const char* v) { Store(cwd, v); }
  void SetCwdNoReload(const StrPtr* v) { Store(cwd, v); }
  void SetExecutable(const StrPtr* v) { Store(exeName, v); }
  void SetHost(const char* v) { Store(host, v); }
  void SetHost(const StrPtr* v) { Store(host, v); }
  void SetIgnoreFile(const char* v) { Store(ignorefile, v); }
  void SetIgnoreFile(const StrPtr* v) { Store(ignorefile, v); }
  void SetLanguage(const char* v) { Store(language, v); }
  void SetLanguage(const StrPtr* v) { Store(language, v); }
  void SetPassword(const char* v);
  // Also the second candidate.
  void SetPassword(const StrPtr* v);
  void SetPort(const char* v) { Store(port, v); }
  void SetPort(const StrPtr* v) { Store(port, v); }
  void SetUser(const char* v);
  void SetUser(const StrPtr* v);
  void SetProg(const char* v) { Store(programName, v); }
  void SetProg(const StrPtr* v) { Store(programName, v); }
  // Also sends "version" with the next message.
  void SetVersion(const char* v);
  void SetVersion(const StrPtr* v);
  void SetTicketFile(const char* v) { Store(ticketfile, v); }
  void SetTicketFile(const StrPtr* v) { Store(ticketfile, v); }
  void SetTrustFile(const char* v) { Store(trustfile, v); }
  void SetTrustFile(const StrPtr* v) { Store(trustfile, v); }
  void SetEnviroFile(const char* v);
  void SetEnviroFile(const StrPtr* v);
  void SetIgnorePassword() { ignoreList |= 8; }

  // A connection that a script or an extension makes is confined: the
  // user's secrets (the password setting, tickets, a password the program
  // or a server gave it, the user's single sign-on) answer only the server
  // at userServer, the port the user configured. A server at any other
  // port gets only a password the script set itself (SetScriptPassword)
  // or one that server gave the connection; without one, the challenge
  // is answered empty and the user is told why.
  void ConfineSecrets(const StrPtr& userServer);
  // Whether the user's secrets may answer the server this connection talks
  // to: always, unless the connection is confined to another.
  bool UserSecretsAnswerHere();
  const StrPtr& GetUserServer() const { return userServer; }
  // A password the script gives its own connection: it answers whichever
  // server the connection talks to.
  void SetScriptPassword(const char* v);
  // Sets up extra, an extra connection of this one's command (a parallel
  // transfer's), to talk to the server this one talks to, with what may
  // answer that server here, and confined as this one is.
  void LendServerTo(Client& extra);

  // Persistent setters: the only writes to the user's enviro file. The
  // value is used for this connection even when the file cannot be written.
  void DefineCharset(const char* v, Error* e);
  void DefineClient(const char* v, Error* e);
  void DefineHost(const char* v, Error* e);
  void DefineIgnoreFile(const char* v, Error* e);
  void DefineLanguage(const char* v, Error* e);
  // Never written to the file.
  void DefinePassword(const char* v, Error* e);
  void DefinePort(const char* v, Error* e);
  void DefineUser(const char* v, Error* e);

  // Character-set translation; -2 stands for the output charset (content,
  // dialog) or the content charset (file names).
  void SetTrans(int output, int content = -2, int fnames = -2, int dialog = -2);
  int GetTrans() const { return output_charset; }
  void CleanupTrans();
  void SetupUnicode(Error* e);
  void LateUnicodeSetup(const char* charsetName, Error* e);
  void LearnUnicode(Error* e);

 private:
  ServiceRoot serviceRoot;
  bool fileServicesRefused = false;
  void WaitFromEnvironment();
  void Store(StrBuf& member, const char* v);
  void Store(StrBuf& member, const StrPtr* v);
  // A setting read through Enviro, or null when unset.
  const char* Setting(const char* name);
  // Whether the password held may answer the server talked to now.
  bool PasswordAnswersHere();
  void HeldForThisServer();
  // A setting that names a program the client runs: never taken from a
  // configuration file found up the directory tree.
  const char* ProgramSetting(const char* name);
  void ReportMisuse(ClientUser* ui, const char* what);
  // Serves the oldest outstanding command to its end; its user object.
  ClientUser* ServeOldest();
  // Ends the bookkeeping of the command in slot lowerTag.
  void EndCommand(ClientUser* ui);
  void RunHook(const char* hook, const char* func, ClientUser* ui, bool noReplace, ClientScriptAction* action);

  RpcService service;
  Handlers handles;
  CharSetCvt* fromTransDialog = nullptr;
  CharSetCvt* toTransDialog = nullptr;
  CharSetCvtCache* gCharSetCvtCache;
  StrDict* translated;
  StrDict* transfname;
  StrDict* fstatPartial = nullptr;
  int64_t fstatPartialBytes = 0;
  int unknownUnicode = 1;
  int content_charset = 0;
  int output_charset = 0;
  int sendClientTotal = 0;
  int recvClientTotal = 0;
  int64_t sendClientBytes = 0;
  int64_t recvClientBytes = 0;
  void* closure = nullptr;
  ClientUser* tags[ClientTags] = {};
  int lowerTag = 0;
  int upperTag = 0;
  int authenticated = 0;
  int pubKeyChecked = 0;
  int errors = 0;
  int fatals = 0;
  Error transErr;
  StrArray* argv;
  StrBuf charset, locale, client, clientPath, tempPath, cwd, host, os, programName, programVersion, port, serverID,
      user, password, password2, ticketKey, language, ticketfile, trustfile, secretKey, pBuf, loginSSO, syncTrigger,
      altSyncTrigger, ignorefile, exeName, charsetVar, initRoot;
  StrRef buildInfo;
  // See ConfineSecrets. passwordServer is the port whose server the held
  // password belongs to (the user's, or the one that gave it); a script's
  // own password belongs to every server.
  bool secretsConfined = false;
  bool scriptPassword = false;
  StrBuf userServer, passwordServer, connectedPort;
  int apiVer = 97;
  int apiSet = 0;
  Enviro* enviro;
  Ignore* ignore;
  StrBufDict* extraVars = nullptr;
  int ignoreList = 0;
  int is_unicode = 0;
  int hostprotoset = 0;
  int syncTime = 0;
  int ownEnviro = 0;
  int ownCwd = 1;
  StrNum protocolBuf;
  bool finalized = false;
  bool initialized = false;
  bool extsEnabled = false;
  bool extsDebugHooksEnabled = false;
  ClientScript* exts;
  bool ownExts = true;
  // Serves commands run without a user object.
  ClientUser* consoleUi;
};

// Process-wide set-up for a program that embeds the library. Bits: 1 the
// library's own services, 2 the embedded database, 4 the HTTP library, 8 the
// TLS library.
class Q7Libraries {
 public:
  static void Initialize(int libraries, Error* e);
  static void Shutdown(int libraries, Error* e);
  static void InitializeThread(int, Error*) {}
  static void ShutdownThread(int libraries, Error* e);
  static void DisableZlibOptimization() {}
  static void DisableFileSysCreateOnIntr();
  static void EnableFileSysCreateOnIntr();
};
