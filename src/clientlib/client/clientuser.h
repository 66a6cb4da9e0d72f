// The user object of a command: every line of output, error, prompt, form
// edit, diff, merge and progress display of a command goes through one of
// its virtual operations.
//
// The base class is a complete console user: output to standard output,
// errors to standard error, answers from standard input, and the user's
// editor, diff, merge and pager programs. The embedding program derives
// from it and overrides what it shows differently.
//
// Programs the user names in settings run as `sh -c '<setting> "$@"' sh
// <arguments>`: only the user's own setting is read by the shell, every
// argument (a path, a charset name) reaches the program as it is. A
// setting that names a program is never taken from a configuration file
// found up the directory tree. The desktop opener is `xdg-open` with one
// http or https address.
//
// `ClientUserNULL` shows nothing and keeps the last error; the connection
// serves its own "discover" command with one. `ClientUserProgress` adds the
// text progress display `ClientProgressText`, of which one exists at a time.
#pragma once

#include <cstdint>
#include <mutex>

#include "clientlib/support/strbuf.h"
#include "clientlib/sys/filesys.h"

class ClientApi;
class ClientMerge;
class ClientResolveA;
class ClientUser;
class Enviro;
class Error;
class StrArray;
class StrDict;

// A parallel-transfer object installed on a user (owned by it).
class ClientTransfer {
 public:
  virtual ~ClientTransfer() = default;
  // Runs command with args on threads extra connections to the server of
  // api, relaying what they report to ui; the number of connections that
  // failed, or -1 with the failure in e.
  virtual int Transfer(ClientApi* api, ClientUser* ui, const char* command, StrArray& args,
                       StrDict& protocolVars, int threads, Error* e) = 0;
};

enum ClientSSOStatus { CSS_PASS = 0, CSS_FAIL = 1, CSS_UNSET = 2, CSS_EXIT = 3, CSS_SKIP = 4 };

// A single sign-on handler installed on a user (owned by it).
class ClientSSO {
 public:
  virtual ~ClientSSO() = default;
  // The token for the server (CSS_PASS), or the reason it failed
  // (CSS_FAIL), in result; at most maxLength bytes of it are sent. The
  // default does no sign-on.
  virtual ClientSSOStatus Authorize(StrDict&, int, StrBuf&) { return CSS_UNSET; }
};

// A progress indicator; the caller deletes it after Done.
class ClientProgress {
 public:
  virtual ~ClientProgress() = default;
  virtual void Description(const StrPtr* desc, int units) = 0;
  virtual void Total(int64_t total) = 0;
  // 0 to go on.
  virtual int Update(int64_t position) = 0;
  // 2: the work failed.
  virtual void Done(int fail) = 0;
};

class ClientUser {
 public:
  // apiVersion -1 declares the library's own level (97).
  explicit ClientUser(int autoLoginPrompt = 0, int apiVersion = -1);
  ClientUser(const ClientUser&) = delete;
  ClientUser& operator=(const ClientUser&) = delete;
  virtual ~ClientUser();

  // Reads standard input to its end.
  virtual void InputData(StrBuf* buf, Error* e);
  virtual void HandleError(Error* err);
  virtual void Message(Error* err);
  virtual void OutputError(const char* errBuf);
  virtual void OutputInfo(char level, const char* data);
  virtual void OutputBinary(const char* data, int length);
  virtual void OutputText(const char* data, int length);
  virtual void OutputStat(StrDict* varList);
  // 0: the caller keeps accumulating the partial record.
  virtual int OutputStatPartial(StrDict* varList);
  virtual void Prompt(Error* msg, StrBuf& rsp, int noEcho, Error* e);
  virtual void Prompt(Error* msg, StrBuf& rsp, int noEcho, int noOutput, Error* e);
  virtual void Prompt(const StrPtr& msg, StrBuf& rsp, int noEcho, Error* e);
  // One line of at most 2047 characters (the rest stays in the input);
  // echo off on a terminal with noEcho. End of input is MsgClient::Eof.
  virtual void Prompt(const StrPtr& msg, StrBuf& rsp, int noEcho, int noOutput, Error* e);
  virtual void ErrorPause(char* errBuf, Error* e);
  // Shows the address, then opens it with xdg-open (http and https only)
  // unless Q7USEBROWSER is "false" or "no".
  virtual void HandleUrl(const StrPtr* url);
  virtual void Edit(FileSys* f1, Error* e);
  virtual void Diff(FileSys* f1, FileSys* f2, int doPage, char* diffFlags, Error* e);
  virtual void Diff(FileSys* f1, FileSys* f2, FileSys* fout, int doPage, char* diffFlags, Error* e);
  virtual void Merge(FileSys* base, FileSys* leg1, FileSys* leg2, FileSys* result, Error* e);
  virtual int Resolve(ClientMerge* m, Error* e);
  virtual int Resolve(ClientResolveA* r, int preview, Error* e);
  virtual void Help(const char* const* help);
  virtual FileSys* File(FileSysType type);
  // Null for sizes below 1024.
  virtual ClientProgress* CreateProgress(int type, int64_t size);
  virtual ClientProgress* CreateProgress(int type);
  virtual int ProgressIndicator() { return 0; }
  virtual int CanParallelProgress() { return 0; }
  // After each command has ended.
  virtual void Finished() {}
  // Whether FileWritten is wanted: only then is a received file's digest
  // taken for it.
  virtual int WantsWrittenFiles() { return 0; }
  // A regular file received from the server, whole and proven, is about to
  // be put in place: path is its place below the client path (components
  // joined by "/"), dev and ino what it keeps there, md5 the digest of its
  // bytes as written (hex). Called before the file replaces anything under
  // its name, with no lock held.
  virtual void FileWritten(const StrPtr& /*path*/, uint64_t /*dev*/, uint64_t /*ino*/, const StrPtr& /*md5*/) {}
  virtual void SetOutputCharset(int charset) { outputCharset = charset; }
  // Temporary files survive an interrupt.
  virtual void DisableTmpCleanup();
  virtual void SetQuiet() { quiet = 1; }
  virtual int CanAutoLoginPrompt();
  virtual int IsOutputTaggedWithErrorLevel() { return outputTaggedWithErrorLevel; }
  virtual void SetTransfer(ClientTransfer* t);
  virtual ClientTransfer* GetTransfer() { return transfer; }
  virtual void SetSSOHandler(ClientSSO* h);
  virtual ClientSSO* GetSSOHandler() { return ssoHandler; }
  // The forms the service handlers call: an override of the plain forms
  // above also catches their output.
  virtual int OutputError(char* errBuf);
  virtual int OutputInfo(char level, char* data);
  virtual int OutputBinary(char* data, int length);
  virtual int OutputText(char* data, int length);
  virtual int Help(char* const* help);

  void SetVarList(StrDict* l);
  void SetEnviro(Enviro* env);
  StrDict* GetVarList() const { return varList; }
  Enviro* GetEnviro() const { return enviro; }
  int GetApiVersion() const { return apiVer; }
  const StrPtr& GetEditFile() const { return editFile; }

  // What the answer to the prompt being asked becomes on the wire. Only a
  // login challenge (a prompt with a one-time token) turns it into a digest
  // the server cannot reuse elsewhere; a scrambled answer can be unscrambled
  // by the server, and a plain one reaches it whole (its bare digest too,
  // which a server accepts as the password itself). A secret given before
  // the command therefore answers only a challenge.
  enum PromptUse { PROMPT_PLAIN, PROMPT_CHALLENGE, PROMPT_SCRAMBLED };
  // Set by the connection around each Prompt call: the use of the answer and
  // the port of the server that asks.
  void SetPromptContext(PromptUse use, const StrPtr& server) {
    promptUse = use;
    promptServer.Set(server);
  }
  PromptUse GetPromptUse() const { return promptUse; }
  const StrPtr& GetPromptServer() const { return promptServer; }

  // Edits f with the editor of the settings: Q7EDITOR, VISUAL, EDITOR, vi.
  static void Edit(FileSys* f1, Enviro* env, Error* e);
  // Runs the user's program setting with the arguments (nulls skipped);
  // with a pager, the program's output is paged. Interrupts are ignored
  // while it runs; its exit status is not examined.
  static void RunCmd(const char* command, const char* arg1, const char* arg2, const char* arg3, const char* arg4,
                     const char* arg5, const char* pager, Error* e);

 protected:
  // The value of a setting naming a program: the user's enviro file, the
  // environment or a forced value, never a configuration file.
  static const char* ProgramSetting(Enviro* env, const char* name);
  void ForgetEditFile(bool keep);

  StrDict* varList = nullptr;
  Enviro* enviro = nullptr;
  PromptUse promptUse = PROMPT_PLAIN;
  StrBuf promptServer;
  int binaryStdout = 0;
  int quiet = 0;
  int autoLogin = 0;
  std::mutex setterGuard;
  int outputCharset = 0;
  StrBuf editFile;
  int outputTaggedWithErrorLevel = 0;
  int apiVer = 97;
  ClientTransfer* transfer = nullptr;
  ClientSSO* ssoHandler = nullptr;
};

// Shows nothing; errors land in the given error object.
class ClientUserNULL : public ClientUser {
 public:
  explicit ClientUserNULL(Error* e) : return_error(e) {}

  void HandleError(Error* err) override;
  using ClientUser::OutputError;
  using ClientUser::OutputInfo;
  using ClientUser::OutputText;
  void OutputError(const char*) override {}
  void OutputInfo(char, const char*) override {}
  void OutputText(const char*, int) override {}
  void OutputTag(const char*, const char*, int) {}

 private:
  Error* return_error;
};

// A console user with a text progress display.
class ClientUserProgress : public ClientUser {
 public:
  explicit ClientUserProgress(int autoLoginPrompt = 0, int apiVersion = -1)
      : ClientUser(autoLoginPrompt, apiVersion) {}
  using ClientUser::CreateProgress;
  ClientProgress* CreateProgress(int type) override;
  int ProgressIndicator() override { return 1; }
};

// A description, then a percentage (or a count) and a spinner, redrawn in
// place on standard output.
class ClientProgressText : public ClientProgress {
 public:
  explicit ClientProgressText(int type);
  ~ClientProgressText() override;

  void Description(const StrPtr* desc, int units) override;
  void Total(int64_t total) override;
  int Update(int64_t position) override;
  void Done(int fail) override;
  int GetProgressType() const { return typeOfProgress; }

  // One display at a time in the process.
  static bool InUse();

 private:
  int cnt = 0;
  int64_t total = 0;
  int typeOfProgress;
  int backup = 0;
  StrBuf desc;
  bool done = false;
  int units = 0;
};
