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
#include <map>
#include <memory>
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
  // The form text of a spec type from its fields (list fields as tag and
  // line number: View0, View1, ...), by the definition the server sent with
  // the last form of that type, else the built-in one. The failure carries
  // the library's lines.
  builtins::Result<std::string> FormatSpec(const std::string& spec, const Dictionary& fields);
  // Form text of a spec type into its fields.
  builtins::Result<Dictionary> ParseSpec(const std::string& spec, const std::string& form);

  // The saved answers of the next run's prompts, in order.
  void SetInput(const std::vector<std::string>& lines);
  // Null detaches the listener. The listener must outlive the runs.
  void SetProgress(Q7Progress* listener);
  Q7FlatApi* Handle() { return handle; }

 private:
  Q7() = default;
  Q7FlatApi* handle = nullptr;
  Q7FlatProgress* progresshandle = nullptr;
};

// A library error read into a message (null: an empty message).
Q7Message ReadMessage(Q7FlatError* e);

}  // namespace q7
