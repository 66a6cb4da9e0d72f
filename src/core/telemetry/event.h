// The report event model: what the report client sends to the report service
// and what the event file keeps, one event per line in its JSON form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/builtins/record.h"
#include "core/utils/utils.h"

namespace telemetry {

using builtins::kOmitEmpty;

// One call of a stack trace.
struct Frame {
  std::string Function;
  std::string Module;  // base name of the executable or shared object
  std::string Filename;
  builtins::Int Lineno = 0;
  std::string InstructionAddr;
  // Where the module is loaded: InstructionAddr - ImageAddr is the address
  // within the module, for symbolising frames that carry no function name.
  std::string ImageAddr;
  // The source text of the call, where known. The frame that hands a crash to
  // the report hub carries kHandOverCall here.
  std::string ContextLine;

  template <class V>
  void Fields(V& v) {
    v("Function", "function", Function, kOmitEmpty);
    v("Module", "module", Module, kOmitEmpty);
    v("Filename", "filename", Filename, kOmitEmpty);
    v("Lineno", "lineno", Lineno, kOmitEmpty);
    v("InstructionAddr", "instruction_addr", InstructionAddr, kOmitEmpty);
    v("ImageAddr", "image_addr", ImageAddr, kOmitEmpty);
    v("ContextLine", "context_line", ContextLine, kOmitEmpty);
  }
};

// Frames from the outermost call to the innermost.
struct Stacktrace {
  std::vector<Frame> Frames;

  template <class V>
  void Fields(V& v) {
    v("Frames", "frames", Frames);
  }
};

struct Exception {
  std::string Type;
  std::string Value;
  std::optional<telemetry::Stacktrace> Stacktrace;

  template <class V>
  void Fields(V& v) {
    v("Type", "type", Type, kOmitEmpty);
    v("Value", "value", Value, kOmitEmpty);
    v("Stacktrace", "stacktrace", Stacktrace, kOmitEmpty);
  }
};

struct User {
  std::string ID;
  std::string Email;
  std::string Username;

  template <class V>
  void Fields(V& v) {
    v("ID", "id", ID, kOmitEmpty);
    v("Email", "email", Email, kOmitEmpty);
    v("Username", "username", Username, kOmitEmpty);
  }
};

// The trace context of a transaction; Data holds the transaction's data
// entries, such as "settings.commondir".
struct TraceContext {
  std::string TraceID;
  std::string SpanID;
  std::string Op;
  std::string Description;
  std::string Status;
  std::map<std::string, utils::Json> Data;

  template <class V>
  void Fields(V& v) {
    v("TraceID", "trace_id", TraceID, kOmitEmpty);
    v("SpanID", "span_id", SpanID, kOmitEmpty);
    v("Op", "op", Op, kOmitEmpty);
    v("Description", "description", Description, kOmitEmpty);
    v("Status", "status", Status, kOmitEmpty);
    v("Data", "data", Data, kOmitEmpty);
  }
};

inline constexpr std::string_view kTransactionType = "transaction";
inline constexpr std::string_view kLevelFatal = "fatal";

struct Event {
  std::string EventID;
  std::string Type;  // kTransactionType for transactions, empty for other events
  std::string Level;
  std::string Timestamp;       // RFC 3339, UTC
  std::string StartTimestamp;  // transactions only
  std::string Platform;
  std::string ServerName;
  std::string Release;
  std::string Environment;
  std::string Message;
  std::string Transaction;  // the transaction's name
  std::map<std::string, std::string> Tags;
  std::map<std::string, utils::Json> Extra;
  std::optional<telemetry::User> User;
  std::optional<TraceContext> Trace;
  std::vector<telemetry::Exception> Exception;

  template <class V>
  void Fields(V& v) {
    v("EventID", "event_id", EventID, kOmitEmpty);
    v("Type", "type", Type, kOmitEmpty);
    v("Level", "level", Level, kOmitEmpty);
    v("Timestamp", "timestamp", Timestamp, kOmitEmpty);
    v("StartTimestamp", "start_timestamp", StartTimestamp, kOmitEmpty);
    v("Platform", "platform", Platform, kOmitEmpty);
    v("ServerName", "server_name", ServerName, kOmitEmpty);
    v("Release", "release", Release, kOmitEmpty);
    v("Environment", "environment", Environment, kOmitEmpty);
    v("Message", "message", Message, kOmitEmpty);
    v("Transaction", "transaction", Transaction, kOmitEmpty);
    v("Tags", "tags", Tags, kOmitEmpty);
    v("Extra", "extra", Extra, kOmitEmpty);
    v("User", "user", User, kOmitEmpty);
    v("Trace", "trace", Trace, kOmitEmpty);
    v("Exception", "exception", Exception, kOmitEmpty);
  }
};

// What the client knows about an event beyond the event itself.
struct EventHint {
  // The text of the failure a crash event was made from.
  std::string Recovered;
};

// An event's line in the event file and its body on the wire: compact JSON
// with "<", ">" and "&" escaped.
builtins::Result<std::string> EventJson(const Event& event);

}  // namespace telemetry
