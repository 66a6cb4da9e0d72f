// The facade through which the rest of the program reaches a connection.
//
// `ClientApi` forwards to one `Client` (its own, or one the caller lends)
// and is itself a dictionary: variables set or read through it go through
// the connection's translating view, so they are converted between the
// local charset and UTF-8 when translation is on.
#pragma once

#include "clientlib/client/client.h"
#include "clientlib/support/strdict.h"

class ClientUser;
class Enviro;
class KeepAlive;

// Owns or borrows the connection according to ourClient, which is fixed at construction. Apart
// from that flag and ui it keeps no state of its own, so a setting made directly on
// GetConnection() is seen here too.
class ClientApi : public StrDict {
 public:
  ClientApi();
  explicit ClientApi(Enviro* enviro);
  // Stores the pointer for Run(func). The destructor does not delete it, so the ClientUser must
  // outlive such runs. With three pointer constructors, a literal nullptr argument is ambiguous.
  explicit ClientApi(ClientUser* ui);
  // Borrows the connection.
  explicit ClientApi(Client* client);
  // Deletes the connection only when this object created it. A borrowed Client stays with its
  // lender and has to remain valid for as long as this facade is used.
  ~ClientApi() override;
  // A copy would hold the same client pointer with ourClient set, and both destructors would
  // delete it.
  ClientApi(const ClientApi&) = delete;
  ClientApi& operator=(const ClientApi&) = delete;

  void SetUi(ClientUser* u) { ui = u; }
  // Hands out the pointer without giving up ownership: an owned connection is gone once this
  // object is destroyed.
  Client* GetConnection() { return client; }

  // Commands.
  void Init(Error* e) { client->Init(e); }
  // Passes the stored ui, which is null unless SetUi or the ClientUser constructor supplied one.
  // The overload that takes a ClientUser leaves the stored one unchanged.
  void Run(const char* func) { client->Run(func, ui); }
  void Run(const char* func, ClientUser* u) { client->Run(func, u); }
  void RunTag(const char* func, ClientUser* u) { client->RunTag(func, u); }
  void WaitTag(ClientUser* u = nullptr) { client->WaitTag(u); }
  int Final(Error* e) { return client->Final(e); }
  int Dropped() { return client->Dropped() ? 1 : 0; }
  int GetErrors() { return client->GetErrors(); }
  int GetFatals() { return client->GetFatals(); }
  void SetArgv(int argc, char* const* argv) { client->SetArgv(argc, argv); }
  void SetBreak(KeepAlive* k) { client->SetBreak(k); }
  KeepAlive* GetBreak() { return client->GetBreak(); }

  // Variables of the next message; "name=value" untranslated.
  void SetVarV(const char* text) { client->SetVarV(text); }
  const StrPtr* GetEVar(const char* var) { return client->GetEVar(StrRef(var)); }
  // clientCrypto reads these: "ipaddr" and "svrname" together switch it to the proxied answer,
  // "port" then replaces the peer address in the digest, and "password" serves as the service
  // ticket.
  void SetEVar(const char* var, const char* value) { client->SetEVar(StrRef(var), StrRef(value)); }

  // Protocol.
  void SetProtocol(const char* var, const char* value) { client->SetProtocol(var, value); }
  void SetProtocol(const char* var) { client->SetProtocol(var); }
  void SetProtocolV(const char* text) { client->SetProtocolV(text); }
  const StrPtr* GetProtocol(const char* var) { return client->GetProtocol(StrRef(var)); }

  // Settings.
  void SetCharset(const char* v) { client->SetCharset(v); }
  void SetCharset(const StrPtr* v) { client->SetCharset(v); }
  void SetClient(const char* v) { client->SetClient(v); }
  void SetClient(const StrPtr* v) { client->SetClient(v); }
  void SetCwd(const char* v) { client->SetCwd(v); }
  void SetCwd(const StrPtr* v) { client->SetCwd(v); }
  void SetCwdNoReload(const char* v) { client->SetCwdNoReload(v); }
  void SetCwdNoReload(const StrPtr* v) { client->SetCwdNoReload(v); }
  void SetExecutable(const StrPtr* v) { client->SetExecutable(v); }
  void SetHost(const char* v) { client->SetHost(v); }
  void SetHost(const StrPtr* v) { client->SetHost(v); }
  void SetIgnoreFile(const char* v) { client->SetIgnoreFile(v); }
  void SetIgnoreFile(const StrPtr* v) { client->SetIgnoreFile(v); }
  void SetLanguage(const char* v) { client->SetLanguage(v); }
  void SetLanguage(const StrPtr* v) { client->SetLanguage(v); }
  // On a confined connection a password set here before ConfineSecrets counts as the user's and is
  // withheld from another server; SetScriptPassword supplies the one that may answer there.
  void SetPassword(const char* v) { client->SetPassword(v); }
  void SetPassword(const StrPtr* v) { client->SetPassword(v); }
  // Once the connection is open this changes the setting alone: clientSetPassword files tickets
  // under GetConnectedPort(), so a later SetPort does not move them to another server's entry.
  void SetPort(const char* v) { client->SetPort(v); }
  void SetPort(const StrPtr* v) { client->SetPort(v); }
  void SetUser(const char* v) { client->SetUser(v); }
  void SetUser(const StrPtr* v) { client->SetUser(v); }
  void SetProg(const char* v) { client->SetProg(v); }
  void SetProg(const StrPtr* v) { client->SetProg(v); }
  void SetVersion(const char* v) { client->SetVersion(v); }
  void SetVersion(const StrPtr* v) { client->SetVersion(v); }
  // Names the file in which clientSetPassword writes an entry on login and removes it on logout,
  // so it has to be set before the server asks for either.
  void SetTicketFile(const char* v) { client->SetTicketFile(v); }
  void SetTicketFile(const StrPtr* v) { client->SetTicketFile(v); }
  void SetTrustFile(const char* v) { client->SetTrustFile(v); }
  void SetTrustFile(const StrPtr* v) { client->SetTrustFile(v); }
  void SetEnviroFile(const char* v) { client->SetEnviroFile(v); }
  void SetEnviroFile(const StrPtr* v) { client->SetEnviroFile(v); }

  void DefineCharset(const char* v, Error* e) { client->DefineCharset(v, e); }
  void DefineClient(const char* v, Error* e) { client->DefineClient(v, e); }
  void DefineHost(const char* v, Error* e) { client->DefineHost(v, e); }
  void DefineLanguage(const char* v, Error* e) { client->DefineLanguage(v, e); }
  void DefinePassword(const char* v, Error* e) { client->DefinePassword(v, e); }
  void DefinePort(const char* v, Error* e) { client->DefinePort(v, e); }
  void DefineUser(const char* v, Error* e) { client->DefineUser(v, e); }

  const StrPtr& GetCharset() { return client->GetCharset(); }
  const StrPtr& GetClient() { return client->GetClient(); }
  const StrPtr& GetClientNoHost() { return client->GetClientNoHost(); }
  const StrPtr& GetCwd() { return client->GetCwd(); }
  const StrPtr& GetExecutable() { return client->GetExecutable(); }
  const StrPtr& GetHost() { return client->GetHost(); }
  const StrPtr& GetIgnoreFile() { return client->GetIgnoreFile(); }
  const StrPtr& GetLanguage() { return client->GetLanguage(); }
  const StrPtr& GetOs() { return client->GetOs(); }
  const StrPtr& GetPassword() { return client->GetPassword(); }
  const StrPtr& GetPort() { return client->GetPort(); }
  const StrPtr& GetProg() { return client->GetProg(); }
  const StrPtr& GetUser() { return client->GetUser(); }
  const StrPtr& GetConfig() { return client->GetConfig(); }
  const StrArray* GetConfigs() { return client->GetConfigs(); }
  const StrPtr& GetBuild() { return client->GetBuild(); }
  const StrPtr& GetVersion() { return client->GetVersion(); }
  // Returns a reference, so a caller can assign the value as well as read it.
  int& GetAPI() { return client->GetAPI(); }

  // Translation.
  void SetTrans(int output, int content = -2, int fnames = -2, int dialog = -2) {
    client->SetTrans(output, content, fnames, dialog);
  }
  int GetTrans() { return client->GetTrans(); }
  // Decides in ChallengeAnswer how a plain password is digested: a Unicode connection converts it
  // to UTF-8 and ignores the server's "truncate", while others cut it to 16 bytes when asked.
  int IsUnicode() { return client->IsUnicode(); }
  Error* GetTransError() { return client->GetTransError(); }

  Enviro* GetEnviro() { return client->GetEnviro(); }
  Ignore* GetIgnore() { return client->GetIgnore(); }
  void SetIgnorePassword() { client->SetIgnorePassword(); }
  // Connections of scripts and extensions (see Client::ConfineSecrets).
  void ConfineSecrets(const StrPtr& userServer) { client->ConfineSecrets(userServer); }
  void SetScriptPassword(const char* v) { client->SetScriptPassword(v); }

  // Extensions.
  void EnableExtensions(Error* e) { client->EnableExtensions(e); }
  void DisableExtensions() { client->DisableExtensions(); }
  // When true, and no handler on the user object has settled the sign-on, clientSingleSignon takes
  // the first word of the sign-on setting as a script search pattern before it tries the setting
  // as a program.
  bool ExtensionsEnabled() { return client->ExtensionsEnabled(); }
  void SetExtension(ClientScript* s, Error* e, bool callerOwns = false) { client->SetExtension(s, e, callerOwns); }
  void EnableDebugHooks() { client->EnableDebugHooks(); }

 public:
  StrPtr* VGetVar(const StrPtr& var) override;
  void VSetVar(const StrPtr& var, const StrPtr& val) override;
  int VGetCount() override;

 private:
  Client* client;
  ClientUser* ui = nullptr;
  // Nonzero when the destructor must delete client; the borrowing constructor alone clears it.
  int ourClient = 1;
};
