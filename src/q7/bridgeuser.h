// The user object of every command the bridge runs.
//
// It turns everything the connection reports into items of the result list
// and never writes to standard output or error during a run: a failure the
// client side finds (a clobbered file, a digest mismatch, a path outside
// the workspace) becomes a message item at its own severity, informational
// output a message item, an address to open a message item. Prompts are answered
// from lines saved before the run, one line each, in order. A secret line
// (a password given before the run) answers only the server's login
// challenge, never a plain or scrambled prompt, nor a read of input data:
// those reach the server whole. A prompt no saved line answers is asked on
// the terminal, naming the server, when the command allows it; otherwise it
// fails (end-of-input, or that the password is kept for the challenge)
// instead of asking again. Lines a command did not use are dropped when it
// ends.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "clientlib/client/clientuser.h"
#include "clientlib/support/handlers.h"
#include "q7/bridgemerge.h"
#include "q7/bridgeresults.h"

namespace q7 {

// A progress adapter: plain function pointers, each given the record itself
// as its context.
struct Q7BridgeProgress {
  void (*cbInit)(Q7BridgeProgress* ctx, int type) = nullptr;
  void (*cbDesc)(Q7BridgeProgress* ctx, const char* text, int units) = nullptr;
  void (*cbTotal)(Q7BridgeProgress* ctx, int64_t total) = nullptr;
  void (*cbUpdate)(Q7BridgeProgress* ctx, int64_t position) = nullptr;
  void (*cbDone)(Q7BridgeProgress* ctx, int failed) = nullptr;
  void* context = nullptr;
};

// An output-handler adapter. Each callback answers 0 to keep the output as a
// result item, 1 when it handled the output, 2 to drop it and stop the
// command.
struct Q7BridgeHandler {
  int (*cbHandleBin)(Q7BridgeHandler* ctx, const char* bytes, int length) = nullptr;
  int (*cbHandleMsg)(Q7BridgeHandler* ctx, Error* err) = nullptr;
  int (*cbHandleStat)(Q7BridgeHandler* ctx, StrDict* dict) = nullptr;
  int (*cbHandleText)(Q7BridgeHandler* ctx, const char* text) = nullptr;
  int (*cbHandleTrack)(Q7BridgeHandler* ctx, const char* text) = nullptr;
  int (*cbHandleSpec)(Q7BridgeHandler* ctx, Q7BridgeSpecData* spec) = nullptr;
  void* context = nullptr;
};

// Told of every regular file a command is about to put in place
// (ClientUser::FileWritten): its place below the client path, device,
// inode and the MD5 of its bytes.
struct Q7BridgeWrittenSink {
  void (*written)(void* context, const char* path, uint64_t dev, uint64_t ino, const char* md5) = nullptr;
  void* context = nullptr;
};

enum Q7OutputAnswer { Q7OUTPUT_REPORT = 0, Q7OUTPUT_HANDLED = 1, Q7OUTPUT_CANCEL = 2 };

// The library's single sign-on answers, by their names here too.
using ::ClientSSOStatus;
using ::CSS_EXIT;
using ::CSS_FAIL;
using ::CSS_PASS;
using ::CSS_SKIP;
using ::CSS_UNSET;

// A single sign-on adapter; once installed it belongs to the user object.
class Q7BridgeSSOHandler : public ClientSSO {
 public:
  // The reply, made with malloc by the callee, is copied and released.
  ClientSSOStatus Authorize(StrDict& vars, int maxLength, StrBuf& result) override;

  int (*cbSSOAuthorize)(Q7BridgeSSOHandler* ctx, StrDict* vars, int maxLength, char** reply) = nullptr;
  void* context = nullptr;
};

// A resolve adapter; answers a MergeStatus.
struct Q7BridgeResolveHandler {
  int (*cbResolve)(Q7BridgeResolveHandler* ctx, Q7BridgeMergeData* data) = nullptr;
  void* context = nullptr;
};

// Relays the library's progress calls to an adapter; never asks the library
// to stop a transfer.
class Q7BridgeClientProgress : public ClientProgress {
 public:
  explicit Q7BridgeClientProgress(Q7BridgeProgress* p) : progress(p) {}
  void Description(const StrPtr* desc, int units) override;
  void Total(int64_t total) override;
  int Update(int64_t position) override;
  void Done(int fail) override;

 private:
  Q7BridgeProgress* progress;
};

class Q7BridgeClientUser : public ClientUser, public KeepAlive {
 public:
  explicit Q7BridgeClientUser(Q7BridgeSpecMgr* specs);

  using ClientUser::OutputBinary;
  using ClientUser::OutputError;
  using ClientUser::OutputInfo;
  using ClientUser::OutputText;
  using ClientUser::Prompt;
  using ClientUser::Edit;

  void InputData(StrBuf* buf, Error* e) override;
  void HandleError(Error* err) override;
  void Message(Error* err) override;
  void OutputError(const char* errBuf) override;
  void OutputInfo(char level, const char* data) override;
  void OutputBinary(const char* data, int length) override;
  void OutputText(const char* data, int length) override;
  void OutputStat(StrDict* varList) override;
  void Prompt(const StrPtr& msg, StrBuf& rsp, int noEcho, int noOutput, Error* e) override;
  using ClientUser::Diff;
  void Diff(FileSys* f1, FileSys* f2, int doPage, char* diffFlags, Error* e) override;
  int Resolve(ClientMerge* m, Error* e) override;
  int Resolve(ClientResolveA* r, int preview, Error* e) override;
  void ErrorPause(char* errBuf, Error* e) override;
  void HandleUrl(const StrPtr* url) override;
  void Edit(FileSys* f1, Error* e) override;
  ClientProgress* CreateProgress(int type) override;
  ClientProgress* CreateProgress(int type, int64_t size) override;
  int ProgressIndicator() override { return progress ? 1 : 0; }
  void Finished() override;
  int WantsWrittenFiles() override { return writtenSink.written ? 1 : 0; }
  void FileWritten(const StrPtr& path, uint64_t dev, uint64_t ino, const StrPtr& md5) override;
  // Not alive once cancelled, or once the results hold all a command may.
  int IsAlive() override { return alive && !results.Overflowed(); }
  // Whether a handler cancelled the command (not the results' limit, whose
  // error must stay in the results).
  bool Cancelled() const { return !alive; }

  void ResetInput();
  void AppendInput(const char* text) { input.emplace_back(text); }
  void AppendSecret(const char* text) {
    secrets.emplace_back(text);
    hadSecret = true;
  }
  size_t InputLeft() const { return input.size() + secrets.size(); }
  void SetAskTerminal(bool on) { askTerminal = on; }
  void SetCmd(const char* c) { cmd = c; }
  void SetApiLevel(int level) {
    apiLevel = level;
    results.apiLevel = level;
  }
  void SetTrack(bool on) { track = on; }
  void Reset() {
    results.Reset();
    alive = 1;
  }
  void SetProgress(Q7BridgeProgress* p) {
    progress = p;
    alive = 1;
  }
  Q7BridgeProgress* GetProgress() const { return progress; }
  void SetHandler(Q7BridgeHandler* h) {
    handler = h;
    alive = 1;
  }
  Q7BridgeHandler* GetHandler() const { return handler; }
  void SetWrittenSink(Q7BridgeWrittenSink sink) { writtenSink = sink; }
  // The adapter becomes the user object's; one it replaces is deleted.
  // Installing none hands the current one back to its caller undeleted.
  void SetSSOHandler(ClientSSO* h) override {
    if (h)
      ClientUser::SetSSOHandler(h);
    else
      ssoHandler = nullptr;
    alive = 1;
  }
  // Does not make a cancelled command alive again.
  void SetResolveHandler(Q7BridgeResolveHandler* r) { resolveHandler = r; }
  Q7BridgeResolveHandler* GetResolveHandler() const { return resolveHandler; }
  void SetDebug(int level) { debug = level; }
  Q7BridgeResults& Results() { return results; }

 private:
  // A tagged form with its definition as a spec item; false when it is to
  // be kept as a dictionary instead.
  bool OutputSpec(StrDict* varList, const char* definition);
  // The answer of an output-handler callback: true when the output is not
  // to be kept; a cancel also stops the command.
  bool Handled(int answer);
  // Traces the call of an output-handler callback; always true.
  bool Calling(const char* kind);
  // A trace line on standard error when the trace level is at least level.
  // The output itself is never traced: it may hold a ticket.
  void Trace(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void OutputPlainText(const char* data, int length);
  // The person at the terminal answers a prompt no saved line answers.
  void AskTerminal(const StrPtr& msg, StrBuf& rsp, int noEcho, Error* e);
  void DiffText(FileSys* f1, FileSys* f2, char* diffFlags, Error* e);

  std::string cmd;
  Q7BridgeSpecMgr* specMgr;
  Q7BridgeResults results;
  std::deque<std::string> input;
  std::deque<std::string> secrets;
  Q7BridgeResolveHandler* resolveHandler = nullptr;
  Q7BridgeHandler* handler = nullptr;
  Q7BridgeProgress* progress = nullptr;
  Q7BridgeWrittenSink writtenSink;
  int debug = 0;
  int apiLevel = 97;
  int alive = 1;
  bool track = false;
  bool askTerminal = false;
  // The run was given a secret (used or not): a prompt left unanswered says
  // why the secret did not answer it.
  bool hadSecret = false;
};

}  // namespace q7
