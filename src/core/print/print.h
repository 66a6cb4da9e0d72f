// Machine output: every result, progress report and error leaves through here
// in the print format chosen with --format.
//
// Text formats ("json", "json-pretty", "yaml", "bson", "msgpack") write one
// OutputEnvelope per output, encoded in memory and written to standard output
// with one write call, followed by one newline byte:
//
//   {"header": {"name": <type name of the body>, "type": "response" | "progress"
//    | "error", "exitCode": 0 | 1}, "body": <the record>}
//
// MessagePack uses the field names instead: {"Header": {"Name", "Type",
// "ExitCode"}, "Body": ...}. "human" and "proto" write no envelope: a command
// prints its own human text, or converts its result to a message and writes it
// with protoapi::MarshalProto.
//
// A command ends like this:
//
//   std::string format = print::PrintObject(result);
//   if (format == print::FormatHuman) printHuman(result);
//   if (format == print::FormatProto) {
//     if (Error err = protoapi::MarshalProto(result.ToProto())) print::PrintErrorAndExit(err);
//   }
//
// and every failure through print::PrintErrorAndExit(err).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/builtins/error.h"
#include "core/builtins/record.h"
#include "core/print/marshal.h"
#include "core/tavix_errors/tavix_errors.h"

namespace print {

using builtins::Error;

// The print format of the process, "human" until the root command sets it.
void SetFormat(std::string_view format);
const std::string& GetFormat();
// Exactly one of the seven format names (case-sensitive).
bool IsValidFormat(std::string_view format);
// True exactly when the print format is "json".
bool PrintJsonFlag();
// True when standard output carries machine output (any format but "human"):
// diagnostic text then belongs on standard error.
bool IsMachineFormat();

// The header of every text envelope.
struct Header {
  std::string Name;
  std::string Type;
  builtins::Int ExitCode = 0;
  template <class V>
  void Fields(V& v) {
    v("Name", "name", Name);
    v("Type", "type", Type);
    v("ExitCode", "exitCode", ExitCode);
  }
};

// The text envelope; it refers to the body, which it does not own.
template <class T>
struct OutputEnvelope {
  print::Header Header;
  const T* Body = nullptr;
  template <class V>
  void Fields(V& v) {
    v("Header", "header", Header);
    v("Body", "body", *Body);
  }
};

namespace detail {
template <class T>
struct Pointee {
  using type = void;
};
template <class T>
struct Pointee<T*> {
  using type = std::remove_const_t<T>;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
  using type = std::remove_const_t<T>;
};
template <class T>
struct Pointee<std::unique_ptr<T>> {
  using type = std::remove_const_t<T>;
};
template <class T>
inline constexpr bool kIsPointer = !std::is_void_v<typename Pointee<T>::type>;

template <class T>
inline constexpr bool kUnnamedBody = false;
}  // namespace detail

// The name that labels a body in its envelope: the record's kTypeName
// ("repo.CmdCreateTrack"), "*" before it for a pointer to a record, "[]" for a
// list, "map[string]" for a map. A record without kTypeName has no name of its
// own: pass one to PrintObject.
template <class T>
std::string TypeName() {
  if constexpr (builtins::NamedRecord<T>) {
    return std::string(T::kTypeName);
  } else if constexpr (detail::kIsPointer<T>) {
    return "*" + TypeName<typename detail::Pointee<T>::type>();
  } else if constexpr (utils::detail::IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (utils::detail::IsMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, builtins::Int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, utils::Json>) {
    return "interface {}";
  } else {
    static_assert(detail::kUnnamedBody<T>, "the body has no type name: give it kTypeName or pass a name");
  }
}

// The bytes of a value in the print format (see marshal.h).
template <class T>
Result<std::string> marshal(const T& value) {
  return marshalFormat(value, GetFormat());
}

namespace detail {
// Appends the newline and writes the envelope; an encoding failure ends the
// process with the fatal log line "error marshalling error: <cause>".
void writeEnvelope(Result<std::string> encoded);

template <class T>
std::string printEnvelope(const T& body, std::string_view name, std::string_view type) {
  const std::string& format = GetFormat();
  if (format == FormatHuman || format == FormatProto) return format;
  OutputEnvelope<T> envelope{print::Header{std::string(name), std::string(type), 0}, &body};
  writeEnvelope(marshalFormat(envelope, format));
  return format;
}

template <class T>
std::string printBody(const T& value, std::string_view name, std::string_view type) {
  if constexpr (kIsPointer<T>) {
    if (!value) return printEnvelope(std::optional<typename Pointee<T>::type>(), name, type);
    return printEnvelope(*value, name, type);
  } else {
    return printEnvelope(value, name, type);
  }
}
}  // namespace detail

// Writes a result as a "response" envelope in the text formats; nothing in
// "human" and "proto". Returns the print format.
template <class T>
std::string PrintObject(const T& value, std::string_view typeName) {
  return detail::printBody(value, typeName, "response");
}
template <class T>
std::string PrintObject(const T& value) {
  return PrintObject(value, TypeName<T>());
}

// Writes a "progress" envelope in the text formats; nothing in "human" and
// "proto". Returns the print format.
template <class T>
std::string PrintProgress(const T& value) {
  return detail::printBody(value, TypeName<T>(), "progress");
}

// Throttle state of progress output. A zero lastPrint means nothing has been
// printed yet.
struct ExchangeProgress {
  std::chrono::steady_clock::duration interval{};
  std::chrono::steady_clock::time_point lastPrint{};

  // "human" and "proto": returns the print format at once and prints nothing.
  // Otherwise prints nothing and returns "" when less than interval has passed
  // since lastPrint; else sets lastPrint to now and returns what PrintProgress
  // returns.
  template <class T>
  std::string PrintThrottledProgress(const T& value) {
    const std::string& format = GetFormat();
    if (format == FormatHuman || format == FormatProto) return format;
    if (!due()) return {};
    return PrintProgress(value);
  }

 private:
  bool due();
};

// A throttle that prints at most once per interval (every report for 0).
ExchangeProgress CreateExchangeProgress(std::chrono::steady_clock::duration interval);

// Prints the error in the print format, appends the execution-log line with
// exit code 1 and ends the process with the status ExecLog returns (1).
//
// A TavixError at the top of the error is printed whole; any other error
// (a traced one wrapping a TavixError included) as category "unknown", code 0
// and its text. With --trace the trace of a traced error on the error's chain
// fills Trace. "human" writes, all on standard output, the ready-made human
// text, else "(short description) message" in red (only the message for
// errors that are not TavixError), then an empty line and the trace in gray.
[[noreturn]] void PrintErrorAndExit(const Error& err);

// The body PrintErrorAndExit prints for an error.
tavix_errors::TavixError errorBody(const Error& err);
// The "human" text PrintErrorAndExit writes for an error.
std::string humanErrorText(const Error& err);

// Writes the value alone as JSON (indented for "json-pretty"), with no
// envelope and no newline. An encoding failure ends the process with the
// fatal log line "error marshalling object: <cause>".
template <class T>
void PrintJson(const T& value);

// The fatal log line: "YYYY/MM/DD HH:MM:SS <message>" (local time) on standard
// error, then the process ends with status 1 at once, skipping the exit
// sequence and the execution log.
[[noreturn]] void Fatal(std::string_view message);

namespace detail {
void writeJson(Result<std::string> encoded);
}

template <class T>
void PrintJson(const T& value) {
  detail::writeJson(utils::JsonMarshal(utils::ToJson(value), GetFormat() == FormatJsonPretty));
}

}  // namespace print
