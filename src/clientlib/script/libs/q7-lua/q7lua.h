// The Q7 object of Lua scripts (`Q7.Q7`): one connection to the server, its
// options, commands run with string arguments, their results, queued input
// and spec forms as tables.
//
// Failures raise Lua errors or answer false by the object's exception
// level (0: nothing raises; 1: errors raise; 2, the default: warnings raise
// too). The raised texts are fixed; they are never used as format strings.
// A command's results stay readable until the next run or reset, also
// after a raise. One run per object at a time: a nested run answers false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/script/libs/q7-lua/clientuserq7lua.h"
#include "clientlib/script/libs/q7-lua/specmgrq7lua.h"
#include "clientlib/support/clientstate.h"
#include "clientlib/support/strbuf.h"

class ClientApi;
class Enviro;
class q7script;
struct LuaBindingSteps;
struct lua_State;

namespace Q7Lua {

// Sets the binding steps of this package (Q7, Map, Message) into steps,
// leaving the others as they are.
void FillBindingSteps(LuaBindingSteps& steps);
// Registers this package's steps with the script engine, beside those
// other layers registered (in any order); call at start-up before building
// hosts.
void InstallBindingSteps();

class Q7Lua {
 public:
  using enum ClientState::Bits;

  // What a failure does at the object's exception level.
  enum class Outcome { Ok, False, Raise };

  explicit Q7Lua(q7script* host);
  ~Q7Lua();
  Q7Lua(const Q7Lua&) = delete;
  Q7Lua& operator=(const Q7Lua&) = delete;

  // Each of these answers what the script sees; a text in `raise` means
  // the binding raises it.
  bool Connect(std::string& raise);
  bool Disconnect(std::string& raise);
  bool Connected();
  // False with an empty `raise`: the run answers false.
  bool Run(const std::string& cmd, const std::vector<std::string>& args, std::string& raise);
  void RunCmd(const std::string& cmd, const std::vector<std::string>& args);
  void Reset() { ui->Reset(); }
  void SetInput(InputEntry entry) { ui->SetInput(std::move(entry)); }
  // False when the name is not a known character set.
  bool SetCharset(const char* name);
  // Spec forms; false with a text in `raise` or without (level 0).
  bool ParseSpec(const std::string& type, const std::string& form, LuaNode& out, std::string& raise);
  bool FormatSpec(const std::string& type, const LuaNode& table, std::string& out, std::string& raise);
  // Server facts; a text in `raise` when they cannot be given.
  bool ServerFacts(const char* property, std::string& raise);
  void SetDebug(int level);
  void SetApiLevel(int level);
  bool SetTrack(bool on, std::string& raise);
  bool IsIgnored(const std::string& path);

  ClientUserQ7Lua* ui;
  ClientApi* client;
  SpecMgrQ7Lua* specMgr;
  Enviro* enviro;
  StrBuf prog;
  StrBuf version;
  StrBuf ticketFile;
  StrBuf trustFile;
  // The files the settings named when the object was made: a script may
  // name its own tickets, trust and enviro files again, and no other
  // secret file.
  StrBuf ownTicketFile;
  StrBuf ownTrustFile;
  StrBuf ownEnviroFile;
  // The password as the script wrote it: the only one it can read back.
  StrBuf scriptPassword;
  int depth = 0;
  int debug = 0;
  int exceptionLevel = 2;
  int apiLevel = 97;
  int server2 = 0;
  int flags = S_INITIAL_STATE;
  int64_t maxResults = 0;
  int64_t maxScanRows = 0;
  int64_t maxLockTime = 0;

  static void doBindings(lua_State* L, int table, q7script& host);

 private:
  void FinishAfterFatal();
};

}  // namespace Q7Lua
