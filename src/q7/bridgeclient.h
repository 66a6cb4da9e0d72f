// One client object per server conversation: it owns the connection, the
// user object that collects the results of a run, and the settings sent
// with every command (program name and version, tagged output, streams and
// graph support, server limits).
//
// Toward the command program it answers with builtins::Error and Result
// values; the failures of a command that did run are not failures of Run
// but failed message items of its result list.
//
// Invariants:
// - At most one run is in progress (`depth` 0 or 1); a run asked for from
//   inside a callback of the running one is refused and changes nothing.
// - The bits of kResetMask are cleared at every connect and disconnect, so
//   the server's facts are learned again by the first command of each
//   connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientlib/client/clientapi.h"
#include "clientlib/support/clientstate.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/hostenv.h"
#include "core/builtins/error.h"
#include "q7/bridgeuser.h"

namespace q7 {

class Q7BridgeClientApi {
 public:
  using enum ClientState::Bits;

  Q7BridgeClientApi();
  ~Q7BridgeClientApi();
  Q7BridgeClientApi(const Q7BridgeClientApi&) = delete;
  Q7BridgeClientApi& operator=(const Q7BridgeClientApi&) = delete;

  // Opens the connection; a warning from the library counts as a failure
  // and the object stays disconnected.
  builtins::Error Connect();
  // The same, reporting into the library's error object.
  int Connect(Error* e);
  // 1 while connected and the connection has not dropped; a dropped one is
  // disconnected here.
  int Connected();
  // Ends the conversation; the library's last failure, if any.
  builtins::Error Disconnect();
  int Disconnect(Error* e);

  // Runs one command to its end; the result list of the run. Fails when not
  // connected or while a run is in progress.
  builtins::Result<Q7BridgeResults*> Run(const std::string& command, const std::vector<std::string>& args = {});
  // The flat form: null when refused.
  Q7BridgeResults* Run(const char* command, int argc, char* const* argv);

  // The server's facts; each runs "info" first when no command has run on
  // this connection.
  int GetServerLevel();
  int ServerCaseSensitive();
  int ServerUnicode();

  // Form text as spec data by the current definition of type; null, and
  // the reason in e, when there is none or the form does not parse.
  std::unique_ptr<Q7BridgeSpecData> ParseSpec(const char* type, const char* form, Error* e);
  // A dictionary as the form text of type; 0, and the reason in e, when
  // type has no definition or the values do not fit it.
  int FormatSpec(const char* type, StrDict* dict, StrBuf* form, Error* e);
  std::unique_ptr<StrBufDict> SpecFields(const char* type) { return specMgr.SpecFields(type); }
  Q7BridgeSpecMgr& SpecMgr() { return specMgr; }

  void ResetInput() { ui.ResetInput(); }
  void AppendInput(const char* text) { ui.AppendInput(text); }

  ClientApi& Connection() { return client; }
  Q7BridgeClientUser& User() { return ui; }
  Q7BridgeResults& Results() { return ui.Results(); }

  const std::string& GetProg() const { return prog; }
  void SetProg(const char* p) { prog = p ? p : ""; }
  const std::string& GetVersion() const { return version; }
  void SetVersion(const char* v) { version = v ? v : ""; }
  int GetApiLevel() const { return apiLevel; }
  void SetApiLevel(int level);
  int GetFlag(int bit) const { return (flags & bit) ? 1 : 0; }
  void SetFlag(int bit, int on) { flags = on ? (flags | bit) : (flags & ~bit); }
  // 0 and no change while connected.
  int SetTrack(int on);
  void SetMaxResults(int n) { maxResults = n; }
  void SetMaxScanRows(int n) { maxScanRows = n; }
  void SetMaxLockTime(int n) { maxLockTime = n; }
  int GetMaxResults() const { return maxResults; }
  int GetMaxScanRows() const { return maxScanRows; }
  int GetMaxLockTime() const { return maxLockTime; }
  void SetProgress(Q7BridgeProgress* p) { ui.SetProgress(p); }
  Q7BridgeProgress* GetProgress() const { return ui.GetProgress(); }
  void SetHandler(Q7BridgeHandler* h) { ui.SetHandler(h); }
  Q7BridgeHandler* GetHandler() const { return ui.GetHandler(); }
  // Installs the results' sink; `keep` holds what the sink's context points
  // to for as long as the sink stays installed.
  void SetResultSink(Q7BridgeResultSink sink, std::shared_ptr<void> keep) {
    ui.Results().SetSink(sink);
    sinkKeep = std::move(keep);
  }
  // Told of every regular file a run is about to put in place; an empty
  // sink detaches.
  void SetWrittenSink(Q7BridgeWrittenSink sink) { ui.SetWrittenSink(sink); }
  // The user object owns the adapter from then on.
  void SetSSOHandler(Q7BridgeSSOHandler* h) { ui.SetSSOHandler(h); }
  Q7BridgeSSOHandler* GetSSOHandler() { return static_cast<Q7BridgeSSOHandler*>(ui.GetSSOHandler()); }
  void SetResolveHandler(Q7BridgeResolveHandler* h) { ui.SetResolveHandler(h); }
  Q7BridgeResolveHandler* GetResolveHandler() const { return ui.GetResolveHandler(); }

  // The object's own settings lookup (Q7CONFIG files found from the working
  // directory up, the enviro file), apart from the connection's.
  const char* GetEnv(const char* name) { return enviro->Get(name); }
  // Written into the enviro file; 0 when the lookup refused it.
  int SetEnv(const char* name, const char* value);
  const StrPtr* GetEnviroFile() { return enviro->GetEnviroFile(); }
  void SetEnviroFile(const char* path);
  void SetCwd(const char* dir);
  // Computed on first read (the object's Q7TICKETS / Q7TRUST setting wins)
  // and kept until set.
  const std::string& GetTicketFile();
  const std::string& GetTrustFile();
  void SetTicketFile(const char* path);
  void SetTrustFile(const char* path);
  // Translation off for none, "" or "none"; otherwise output, file names
  // and dialogs in UTF-8 and file content in the named set. 0, with nothing
  // changed, for a set the library does not know.
  int SetCharset(const char* name);
  // The failure hook of operations whose failures reach the caller as
  // their own answers: at exception level 1 or more it builds
  // "[where] message", which those callers drop; at 0 nothing.
  std::string Except(const char* where, const char* message) const;
  int GetExceptionLevel() const { return exceptionLevel; }
  void SetExceptionLevel(int level) { exceptionLevel = level; }
  int GetDebug() const { return debug; }
  // The trace level of the object, its user object and spec manager, and the
  // library's rpc and ssl levels.
  void SetDebug(int level);
  int Flags() const { return flags; }

 private:
  int ConnectOrReconnect(Error* e);
  const std::string& KeptPath(std::string& kept, int (HostEnv::*find)(StrBuf&, Enviro*), const char* setting);
  void RunCmd(const char* command, int argc, char* const* argv);
  void Trace(const char* format, const char* text = "") const;
  void LearnServer();

  ClientApi client;
  // Before the user object, which is bound to it.
  Q7BridgeSpecMgr specMgr;
  Q7BridgeClientUser ui;
  std::unique_ptr<Enviro> enviro;
  std::string prog;
  std::string version;
  std::string ticketFile;
  std::string trustFile;
  int depth = 0;
  int debug = 0;
  int exceptionLevel = 2;
  int apiLevel = 97;
  int server2 = 0;
  int flags = S_INITIAL_STATE;
  int maxResults = 0;
  int maxScanRows = 0;
  int maxLockTime = 0;
  std::shared_ptr<void> sinkKeep;
};

// Silences the process's standard error from construction to destruction
// (on every way out, exceptions included). One at a time in the process:
// a second waits for the first to end.
class StderrMute {
 public:
  StderrMute();
  ~StderrMute();
  StderrMute(const StderrMute&) = delete;
  StderrMute& operator=(const StderrMute&) = delete;

 private:
  std::unique_lock<std::mutex> lock;
  int* saved;
};

}  // namespace q7

// The raw pair under StderrMute: a saved descriptor (null on any failure,
// descriptor 2 then unchanged), and its restore (null: nothing).
extern "C" int* mute_stderr();
extern "C" void restore_stderr(int* saved);
