// The hooks a connection offers to client-side extensions.
//
// A connection asks its loader to run a named hook around each command
// ("preCommand", "postCommand") and at some server requests ("zeroSync").
// This loader knows where extensions would be found (`Q7EXTENSIONS`) but
// loads none: every hook passes, so a connection behaves as one without
// extensions. The scripting layer derives from it and fills the hooks.
#pragma once

#include "clientlib/support/strbuf.h"

class Client;
class ClientUser;
class Error;

enum class ClientScriptAction {
  UNKNOWN = 0,
  FAIL = 1,
  PASS = 2,
  REPLACE = 3,
  PRE_DEBUG = 4,
  ABORT = 5,
  EARLY_RETURN = 6,
};

class ClientScript {
 public:
  // Reads the search pattern from the connection's Q7EXTENSIONS.
  explicit ClientScript(Client* client);
  ClientScript(const ClientScript&) = delete;
  ClientScript& operator=(const ClientScript&) = delete;
  virtual ~ClientScript();

  void SetSearchPattern(const char* pattern) { searchPattern.Set(pattern); }
  const StrPtr& GetSearchPattern() const { return searchPattern; }
  // True when a search pattern is set.
  bool CanLoad() const { return searchPattern.Length() > 0; }
  // Scripting is always part of the library.
  static bool BuildCheck() { return true; }
  virtual void LoadScripts(bool firstLoad, Error* e);
  // Number of loaded extensions.
  virtual int GetExts() const { return 0; }

  // Runs hook in every loaded extension that defines it; `ran` receives the
  // number that did. PASS when none does.
  virtual ClientScriptAction Run(const char* hook, const char* name, ClientUser* ui, bool noReplace, Error* e,
                                 int* ran = nullptr);

 protected:
  Client* client;
  StrBuf searchPattern;
};
