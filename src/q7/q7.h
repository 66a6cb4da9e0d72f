// The typed wrapper the command runner uses to drive one bridge client
// object through the flat interface: results as four kinds of values,
// library messages as Q7Message values, and progress listeners attached to
// the bridge's callbacks.
//
// Texts are copied at once: nothing returned points into the bridge's
// storage, so a result outlives the next run. Binary output keeps every
// byte, NUL bytes included; dictionaries are ordered by key so output built
// from them is the same on every run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/builtins/error.h"
#include "q7/bridgeflat.h"
#include "q7/progress.h"

namespace q7 {

enum Q7MessageSeverity : int {
  Q7MESSAGE_EMPTY = 0,
  Q7MESSAGE_INFO = 1,
  Q7MESSAGE_WARN = 2,
  Q7MESSAGE_FAILED = 3,
  Q7MESSAGE_FATAL = 4,
};
std::string SeverityString(int severity);

struct Q7MessageLine {
  int severity = 0;
  uint32_t code = 0;
  std::string fmt;
  const std::string& String() const { return fmt; }
};

struct Q7Message {
  int severity = Q7MESSAGE_EMPTY;
  std::vector<Q7MessageLine> lines;

  int Severity() const { return severity; }
  int Count() const { return static_cast<int>(lines.size()); }
  // Index below Count.
  const Q7MessageLine& GetLine(int i) const { return lines.at(static_cast<size_t>(i)); }
  uint32_t Id(int i) const { return GetLine(i).code; }
  int SubCode(int i) const { return static_cast<int>(Id(i) & 0x3ff); }
  int Subsystem(int i) const { return static_cast<int>((Id(i) >> 10) & 0x3f); }
  int UniqueCode(int i) const { return static_cast<int>(Id(i) & 0xffff); }
  int Generic(int i) const { return static_cast<int>((Id(i) >> 16) & 0xff); }
  int ArgCount(int i) const { return static_cast<int>((Id(i) >> 24) & 0x0f); }
  int LineSeverity(int i) const { return static_cast<int>(Id(i) >> 28); }
  // The lines' texts joined by line feeds.
  std::string String() const;
};

// A Q7Message as an error of the command program.
class Q7MessageError : public builtins::ErrorImpl {
 public:
  explicit Q7MessageError(Q7Message m) : message(std::move(m)) {}
  std::string Message() const override { return message.String(); }
  Q7Message message;
};

enum Q7ResultType : int {
  Q7RESULTTYPE_STRING = 0,
  Q7RESULTTYPE_TRACK = 1,
  Q7RESULTTYPE_DICT = 2,
  Q7RESULTTYPE_MESSAGE = 3,
  Q7RESULTTYPE_SPEC = 4,
};

struct Q7Data {
  std::string bytes;
};
struct Q7Track {
  std::string text;
};
using Dictionary = std::map<std::string, std::string>;
// A spec form arrives as a Dictionary too.
using Q7Result = std::variant<Q7Data, Q7Track, Dictionary, Q7Message>;
int ResultType(const Q7Result& r);

// Listeners of output, single sign-on and resolve; the command runner
// registers none of them, but a caller of the wrapper may.
enum Q7OutputHandlerResult : int {
  Q7OUTPUTHANDLER_REPORT = 0,
  Q7OUTPUTHANDLER_HANDLED = 1,
  Q7OUTPUTHANDLER_CANCEL = 2,
};

class Q7OutputHandler {
 public:
  virtual ~Q7OutputHandler() = default;
  virtual Q7OutputHandlerResult HandleBinary(const std::string& bytes) = 0;
  virtual Q7OutputHandlerResult HandleMessage(const Q7Message& message) = 0;
  virtual Q7OutputHandlerResult HandleSpec(const Dictionary& form) = 0;
  virtual Q7OutputHandlerResult HandleStat(const Dictionary& record) = 0;
  virtual Q7OutputHandlerResult HandleText(const std::string& text) = 0;
  virtual Q7OutputHandlerResult HandleTrack(const std::string& text) = 0;
};

enum Q7SSOResult : int { Q7SSO_PASS = 0, Q7SSO_FAIL = 1, Q7SSO_UNSET = 2, Q7SSO_EXIT = 3, Q7SSO_SKIP = 4 };

class Q7SSOHandler {
 public:
  virtual ~Q7SSOHandler() = default;
  virtual Q7SSOResult Authorize(const Dictionary& vars, int maxLength, std::string* reply) = 0;
};

enum Q7MergeStatus : int { Q7MD_QUIT = 0, Q7MD_SKIP = 1, Q7MD_MERGED = 2, Q7MD_EDIT = 3, Q7MD_THEIRS = 4, Q7MD_YOURS = 5 };

// One pending resolve; handle is valid only during the Resolve call.
struct Q7MergeData {
  Q7FlatMergeData* handle = nullptr;
  std::optional<Q7Message> actionType, yourAction, theirAction, mergeAction;
};

class Q7ResolveHandler {
 public:
  virtual ~Q7ResolveHandler() = default;
  virtual Q7MergeStatus Resolve(const Q7MergeData& data) = 0;
};

// "tavix/<version>", or "tavix/development build" without a version.
std::string ProgramName(const std::string& version);

class Q7 {
 public:
  static std::unique_ptr<Q7> New();
  ~Q7();
  Q7(const Q7&) = delete;
  Q7& operator=(const Q7&) = delete;

  // A failure carries the library's lines as a Q7MessageError.
  builtins::Error Connect();
  builtins::Error Disconnect();
  // Failures of the command are message results. Fails only when no run
  // could start (not connected, or a run already going on).
  builtins::Result<std::vector<Q7Result>> Run(const std::string& cmd, const std::vector<std::string>& args = {});

  std::string Cwd() const { return GetCwd(handle); }
  std::string Client() const { return GetClient(handle); }
  std::string Port() const { return GetPort(handle); }
  std::string User() const { return GetUser(handle); }
  std::string Password() const { return GetPassword(handle); }
  std::string TicketFile() const { return GetTicketFile(handle); }
  std::string GetQ7ConfigFile() const { return ::GetQ7ConfigFile(handle); }
  // A setting as the client environment resolves it; empty when unset.
  std::string Env(const std::string& name) const {
    const char* v = GetEnv(handle, name.c_str());
    return v ? v : "";
  }
  // Written into the enviro file; false when the setting was refused.
  bool SetEnv(const std::string& name, const std::string& value) {
    return ::SetEnv(handle, name.c_str(), value.c_str()) != 0;
  }
  void SetCwd(const std::string& v) { ::SetCwd(handle, v.c_str()); }
  void SetClient(const std::string& v) { ::SetClient(handle, v.c_str()); }
  void SetHost(const std::string& v) { ::SetHost(handle, v.c_str()); }
  void SetPort(const std::string& v) { ::SetPort(handle, v.c_str()); }
  void SetUser(const std::string& v) { ::SetUser(handle, v.c_str()); }
  void SetProg(const std::string& v) { ::SetProg(handle, v.c_str()); }
  void SetCharset(const std::string& v) { ::SetCharset(handle, v.c_str()); }
  void SetEnviroFile(const std::string& v) { ::SetEnviroFile(handle, v.c_str()); }
  void SetTicketFile(const std::string& v) { ::SetTicketFile(handle, v.c_str()); }
  void SetTrustFile(const std::string& v) { ::SetTrustFile(handle, v.c_str()); }
  // Confines the files the server names to this folder.
  void SetClientPath(const std::string& v) { ::SetClientPath(handle, v.c_str()); }
  // The next commands transfer no files: every file service is refused.
  void RefuseFileServices(bool refuse = true) { ::RefuseFileServices(handle, refuse ? 1 : 0); }
  // The form text of a spec type from its fields (list fields as tag and
  // line number: View0, View1, ...), by the definition the server sent with
  // the last form of that type, else the built-in one. The failure carries
  // the library's lines.
  builtins::Result<std::string> FormatSpec(const std::string& spec, const Dictionary& fields);
  // Form text of a spec type into its fields.
  builtins::Result<Dictionary> ParseSpec(const std::string& spec, const std::string& form);

  // The saved answers of the next run's prompts, in order. The secrets (a
  // password given for the run) answer only the server's login challenge.
  void SetInput(const std::vector<std::string>& lines, const std::vector<std::string>& secrets = {});
  // Whether a prompt no saved line answers is asked on the terminal.
  void SetAskTerminal(bool on) { SetPromptTerminal(handle, on ? 1 : 0); }
  // Null detaches the listener. The listener must outlive the runs.
  void SetProgress(Q7Progress* listener);
  void SetOutputHandler(Q7OutputHandler* listener);
  void SetSSOHandler(Q7SSOHandler* listener);
  void SetResolveHandler(Q7ResolveHandler* listener);
  // Offered every result of the next runs as it arrives, with its place
  // among all of the run's results: answering true uses it up, so Run does
  // not return it and it costs no memory of the command's; false leaves it
  // to Run. Track lines are always left to Run. An empty function detaches.
  using ResultSink = std::function<bool(size_t index, const Q7Result& result)>;
  void SetResultSink(ResultSink listener);
  // Told of every regular file the next runs are about to put in place,
  // before it replaces anything under its name (path: below the client
  // path). An empty function detaches.
  struct WrittenFile {
    std::string Path;
    uint64_t Dev = 0;
    uint64_t Ino = 0;
    std::string Md5;
  };
  using WrittenSink = std::function<void(const WrittenFile& file)>;
  void SetWrittenSink(WrittenSink listener);
  Q7FlatApi* Handle() { return handle; }

 private:
  Q7() = default;
  Q7FlatApi* handle = nullptr;
  Q7FlatProgress* progresshandle = nullptr;
  Q7FlatHandler* outputhandle = nullptr;
  Q7FlatSSOHandler* ssohandle = nullptr;
  Q7FlatResolveHandler* resolvehandle = nullptr;
  ResultSink sink;
  WrittenSink written;
};

// A library error read into a message (null: an empty message).
Q7Message ReadMessage(Q7FlatError* e);

}  // namespace q7

// What the bridge's adapters call; ctx is the adapter, whose context is the
// listener. Without a listener: nothing, or the neutral answer (report,
// skip, quit).
extern "C" {
void bridgeCallProgressInitFunction(Q7FlatProgress* ctx, int type);
void bridgeCallProgressDescFunction(Q7FlatProgress* ctx, const char* text, int units);
void bridgeCallProgressTotalFunction(Q7FlatProgress* ctx, int64_t total);
void bridgeCallProgressUpdateFunction(Q7FlatProgress* ctx, int64_t position);
void bridgeCallProgressDoneFunction(Q7FlatProgress* ctx, int failed);
int bridgeCallHandleBinaryFunction(Q7FlatHandler* ctx, const char* bytes, int length);
int bridgeCallHandleMessageFunction(Q7FlatHandler* ctx, Q7FlatError* e);
int bridgeCallHandleStatFunction(Q7FlatHandler* ctx, Q7FlatStrDict* dict);
int bridgeCallHandleSpecFunction(Q7FlatHandler* ctx, Q7FlatSpecData* spec);
int bridgeCallHandleTextFunction(Q7FlatHandler* ctx, const char* text);
int bridgeCallHandleTrackFunction(Q7FlatHandler* ctx, const char* text);
int bridgeCallSSOAuthorizeFunction(Q7FlatSSOHandler* ctx, Q7FlatStrDict* vars, int maxLength, char** reply);
int bridgeCallResolveFunction(Q7FlatResolveHandler* ctx, Q7FlatMergeData* data);
}
