// The hooks a connection offers to client-side extensions, and where the
// extension files are found.
//
// A connection asks its loader to run a named hook around each command
// ("preCommand", "postCommand") and at some server requests ("zeroSync").
// This base class holds the search patterns (`Q7EXTENSIONS`) and finds the
// extension files, but loads none: every hook passes. The scripting layer
// derives from it, loads the files into script engines and runs the hooks;
// a program that offers extensions installs it with `SetFactory`, and every
// connection made afterwards gets one.
//
// Safety rules of the search (extensions are code that runs with the
// user's rights):
// - Only absolute patterns are searched; a relative one (it would pick up
//   files from whatever folder a command runs in, and its parents) is
//   ignored, with a debug line saying so.
// - A file is taken only when it is a regular file (not followed through a
//   link), owned by the user and writable by nobody else.
// - Blank or empty pieces of the pattern text add nothing: a trailing comma
//   does not add a pattern that matches every file.
// - `Q7EXTENSIONS` is taken from the command line, the environment or the
//   user's own enviro file, never from a configuration file found up the
//   directory tree.
#pragma once

#include <string>
#include <utility>
#include <vector>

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
  // Script versions of extension files.
  enum : unsigned { Q7SCRIPT_UNKNOWN = 0, Q7SCRIPT_LUA_53 = 1 };
  using Found = std::vector<std::pair<std::string, unsigned>>;
  using Factory = ClientScript* (*)(Client*);

  // Reads the search patterns from the connection's Q7EXTENSIONS.
  explicit ClientScript(Client* client);
  ClientScript(const ClientScript&) = delete;
  ClientScript& operator=(const ClientScript&) = delete;
  virtual ~ClientScript();

  // The loader for a new connection: the installed factory's, else this
  // base class.
  static ClientScript* Create(Client* client);
  static void SetFactory(Factory make);

  // Appends the patterns parsed from text after those held.
  void SetSearchPattern(const char* text);
  const std::vector<std::string>& GetPatterns() const { return patterns; }
  void SetSearchPath(const char* dir) { path.Set(dir); }
  void SetClient(Client* c) { client = c; }
  // True when a pattern is held.
  bool CanLoad() const { return !patterns.empty(); }
  // Scripting is always part of the library.
  static bool BuildCheck() { return true; }
  virtual void LoadScripts(bool search, Error* e);
  // Number of loaded extensions.
  virtual int GetExts() const { return 0; }

  // Runs hook in every loaded extension that defines it; `ran` receives the
  // number that did. PASS when none does.
  virtual ClientScriptAction Run(const char* hook, const char* name, ClientUser* ui, bool noReplace, Error* e,
                                 int* ran = nullptr);

  // Single sign-on through the first loaded extension's loginSSO: 1 with
  // result set, 0 when it declined or failed (e says which), -1 when no
  // extension is loaded.
  virtual int LoginSSO(StrBuf& data, StrBuf& result, int words, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& vars, Error* e);

  // Q7SCRIPT_LUA_53 for a name ending in ".53.lua" exactly, else unknown.
  static unsigned scrVerFromFileName(const char* file);
  // The extension files the patterns find from start (only absolute
  // patterns count, so start and search matter only to the record).
  Found FindLooseExts(const StrPtr& start, bool search, Error* e);

  // The text of an extension file, read from the descriptor that passed the
  // checks: the file is a regular file of this user's that nobody else may
  // write, in a folder owned by this user or root that nobody else may
  // write (so nobody else can put another file in its place). False with
  // the reason in why when it may not run.
  static bool ReadExtension(const std::string& file, std::string& code, std::string& why);

 protected:
  Client* client;
  std::vector<std::string> patterns;
  StrBuf path;
};
