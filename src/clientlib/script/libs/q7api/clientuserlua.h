// The user object of a script's own connections: each callback calls the
// script function stored in the property of its name, and falls back to
// the plain `ClientUser` behaviour when the property holds no function.
//
// Rules:
// - Script functions run in protected mode. Where the callback has an
//   error channel (InputData, Prompt, ErrorPause, Edit) a failing function
//   becomes a script runtime error in it; elsewhere it is silent.
// - Output reaches the script whole: binary and text data keep every byte,
//   a zero byte included.
// - At API level 1 a function receives only the callback's arguments; at
//   any other level the object comes first.
#pragma once

#include <string>

#include "clientlib/client/clientuser.h"
#include "clientlib/script/libs/q7api/clienttransferlua.h"
#include "clientlib/script/libs/q7api/luahandle.h"
#include "clientlib/support/handlers.h"

class ClientUserLua : public ClientUser, public KeepAlive {
 public:
  ClientUserLua(const char* engineName, int apiVersion);
  ~ClientUserLua() override;

  // Stores the class ClientUser into the table at index ns.
  static void doBindings(lua_State* L, int ns, const char* engineName, int apiVersion);

  void InputData(StrBuf* buf, Error* e) override;
  void HandleError(Error* err) override;
  void Message(Error* err) override;
  void OutputError(const char* errBuf) override;
  void OutputInfo(char level, const char* data) override;
  void OutputBinary(const char* data, int length) override;
  void OutputText(const char* data, int length) override;
  void OutputStat(StrDict* varList) override;
  void Prompt(Error* msg, StrBuf& rsp, int noEcho, Error* e) override;
  void ErrorPause(char* errBuf, Error* e) override;
  void Edit(FileSys* f1, Error* e) override;
  FileSys* File(FileSysType type) override;
  int IsAlive() override { return 1; }

  // Replaces the object's transfer with a new one-connection transfer and
  // returns it (the object owns it). Not reachable from scripts: for
  // programs that must keep every callback on the script's thread.
  ClientTransferLua* DisableParallelTransfer();

  using ClientUser::OutputBinary;
  using ClientUser::OutputError;
  using ClientUser::OutputInfo;
  using ClientUser::OutputText;
  using ClientUser::Prompt;

  q7api::Handle fInputData, fOutputText, fOutputBinary, fOutputInfo, fOutputStat, fHandleError, fOutputError,
      fMessage, fEdit, fPrompt, fErrorPause, fFile;
  q7api::Handle data;

 private:
  // Calls h with args (the object first unless at API level 1); the status.
  int Call(q7api::ScriptCall& call, std::vector<lua53::Value> args, int nresults);
  // A callback without an error channel.
  void Notify(const q7api::Handle& h, std::vector<lua53::Value> args, const char* place);
  // The string result of InputData and Prompt into buf.
  void Answer(const q7api::Handle& h, std::vector<lua53::Value> args, const char* place, StrBuf& buf,
              Error* e);

  const std::string impl;
  const int apiVersion;
};
