// What one command of a Lua Q7 object reports, collected for the script.
//
// `ClientUserQ7Lua` is the user object handed to every command: text and
// binary output, tagged records (forms become spec tables), messages and
// local diffs are collected in a `Q7Result`, and input the script queued
// answers the command's prompts and form requests. The result is plain C++
// data while the command runs; it becomes Lua values only when a binding
// hands it to the script. A result stays readable until the next command
// or reset; the input queue is emptied at the end of every command, so
// input left over never reaches a later one.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/client/clientuser.h"
#include "clientlib/script/libs/q7-lua/luatable.h"
#include "clientlib/script/libs/q7api/clienttransferlua.h"
#include "clientlib/support/error.h"
#include "clientlib/support/handlers.h"
#include "clientlib/support/strbuf.h"

struct lua_State;

namespace Q7Lua {

class SpecMgrQ7Lua;

// A message of a command as scripts see it (`Q7.Message`): a copy, so it
// stays valid after the result is reset.
class Q7Error {
 public:
  explicit Q7Error(const Error& e) : error(e) {}

  int MsgId() const;
  std::string Inspect() const;
  std::string ToS() const;

  static void doBindings(lua_State* L, int table);

  Error error;
  int debug = 0;
};

class Q7Result {
 public:
  void Reset();
  void AddOutput(std::string text) { output.push_back(LuaNode::String(std::move(text))); }
  void AddOutput(LuaNode table) { output.push_back(std::move(table)); }
  void AddMessage(const Error& e);
  void AddTrack(std::string line) { track.push_back(std::move(line)); }
  void DeleteTrack() { track.clear(); }
  int ErrorCount() const { return static_cast<int>(errors.size()); }
  int WarningCount() const { return static_cast<int>(warnings.size()); }

  // New Lua arrays (keys 1..n, in stored order).
  lua53::Value GetOutput() const;
  lua53::Value GetErrors() const;
  lua53::Value GetWarnings() const;
  lua53::Value GetMessages() const;
  lua53::Value GetTrack() const;

  std::vector<LuaNode> output;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::vector<Error> messages;
  std::vector<std::string> track;
  int apiLevel = 97;
};

// One entry of the input queue: a line of text or a form table; anything
// else a script queued is skipped when input is asked for.
struct InputEntry {
  enum class Kind { Text, Table, Other } kind = Kind::Other;
  std::string text;
  LuaNode table;
};

// The transfer of every Q7 object's commands: one extra connection on the
// script's thread, so the collected result is only ever touched from there.
class ClientTransferQ7Lua : public ClientTransferLua {};

class ClientUserQ7Lua : public ClientUser, public KeepAlive {
 public:
  explicit ClientUserQ7Lua(SpecMgrQ7Lua* specs);
  ~ClientUserQ7Lua() override = default;

  // Empties the result and sets the alive flag.
  void Reset();
  void SetInput(InputEntry entry);
  void SetApiLevel(int level) {
    apiLevel = level;
    results->apiLevel = level;
  }

  using ClientUser::OutputBinary;
  using ClientUser::OutputText;
  using ClientUser::Prompt;
  using ClientUser::Diff;
  using ClientUser::Resolve;
  using ClientUser::CreateProgress;
  void InputData(StrBuf* buf, Error* e) override;
  void HandleError(Error* err) override;
  void Message(Error* err) override;
  void OutputBinary(const char* data, int length) override;
  void OutputText(const char* data, int length) override;
  void OutputStat(StrDict* varList) override;
  void Prompt(const StrPtr& msg, StrBuf& rsp, int noEcho, int noOutput, Error* e) override;
  void Diff(FileSys* f1, FileSys* f2, int doPage, char* diffFlags, Error* e) override;
  // The user's editor, refused once the script is stopped; a run past the
  // time cap while it was open fails the command.
  void Edit(FileSys* f1, Error* e) override;
  int Resolve(ClientMerge* m, Error* e) override;
  int Resolve(ClientResolveA* r, int preview, Error* e) override;
  ClientProgress* CreateProgress(int type) override;
  int ProgressIndicator() override;
  void Finished() override { input.clear(); }
  int IsAlive() override { return alive; }

  // Set when the client reported its fatal error: the owner finishes the
  // connection once the command has returned.
  bool TakeFatal() {
    bool was = fatal;
    fatal = false;
    return was;
  }

  StrBuf cmd;
  SpecMgrQ7Lua* specMgr;
  std::unique_ptr<Q7Result> results;
  std::deque<InputEntry> input;
  int debug = 0;
  int apiLevel = 97;
  int alive = 0;
  bool track = false;

 private:
  bool fatal = false;
};

}  // namespace Q7Lua
