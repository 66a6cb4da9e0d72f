// Machine output: every result, progress report and error of a run leaves
// through its Output, in the print format chosen with --format.
//
// Text formats ("json", "json-pretty", "yaml", "bson", "msgpack") write one
// OutputEnvelope per output, encoded in memory and written with one write
// call, followed by one newline byte:
//
//   {"header": {"name": <type name of the body>, "type": "response" | "progress"
//    | "error", "exitCode": 0 | 1}, "body": <the record>}
//
// MessagePack uses the field names instead: {"Header": {"Name", "Type",
// "ExitCode"}, "Body": ...}. "human" and "proto" write no envelope: a command
// gives its own human text, or converts its result to a message written with
// Output::PrintProto.
//
// Nothing here ends the process. An output that cannot be encoded is an
// error of the kind IsFatal: the run then ends with the fatal log line that
// the error's text holds, and nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/message.h>

#include "core/builtins/error.h"
#include "core/builtins/record.h"
#include "core/print/marshal.h"
#include "core/tavix_errors/tavix_errors.h"

namespace print {

using builtins::Error;

// The print formats by name; None is the empty --format, which validation
// lets through and which no output can be encoded in.
enum class Format { Human, Json, JsonPretty, Yaml, Bson, Msgpack, Proto, None };

// The format of a --format value: one of the seven names (case-sensitive) or
// the empty text; nothing for any other text.
std::optional<Format> ParseFormat(std::string_view name);
std::string_view FormatName(Format format);
// Exactly one of the seven format names (case-sensitive).
bool IsValidFormat(std::string_view format);

// An error that ends the run with a fatal log line holding its text (standard
// error, status 1, no execution-log line): what an output that cannot be
// encoded gives.
Error FatalError(std::string message);
bool IsFatal(const Error& err);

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

namespace detail {
template <class T>
OutputEnvelope<T> envelopeOf(const T& body, std::string_view name, std::string_view type, builtins::Int exitCode) {
  return OutputEnvelope<T>{print::Header{std::string(name), std::string(type), exitCode}, &body};
}
}  // namespace detail

// Where one run's results go: its print format and its standard output. Every
// Print function writes one output with one write (both "proto" frames
// together) and returns the error of an output that cannot be encoded
// (IsFatal for text envelopes) or written (IsFatal: "cannot write the result
// to standard output: <cause>").
class Output {
 public:
  // Receives each output's bytes whole.
  using Sink = std::function<Error(std::string_view bytes)>;

  // Without a sink the bytes go to standard output (after what stdio holds
  // for it, so earlier buffered text keeps its place).
  explicit Output(Format format = Format::Human, Sink sink = {});

  Format format() const { return format_; }
  std::string_view FormatText() const { return FormatName(format_); }
  void SetFormat(Format format) { format_ = format; }
  // True when standard output carries machine output (any format but
  // "human"): diagnostic text then belongs on standard error.
  bool IsMachine() const { return format_ != Format::Human; }
  // True exactly when the print format is "json".
  bool IsJson() const { return format_ == Format::Json; }

  // Writes bytes as they are. The first failed write is remembered: once
  // standard output failed, PrintError writes nothing more.
  Error Write(std::string_view bytes) const;

  // A result as a "response" envelope in the text formats; nothing in
  // "human" and "proto".
  template <class T>
  Error PrintObject(const T& value, std::string_view typeName) const {
    return printBody(value, typeName, "response");
  }
  template <class T>
  Error PrintObject(const T& value) const {
    return PrintObject(value, TypeName<T>());
  }
  // A "progress" envelope in the text formats; nothing in "human" and "proto".
  template <class T>
  Error PrintProgress(const T& value) const {
    return printBody(value, TypeName<T>(), "progress");
  }
  // A result message in the "proto" framing, under the response header.
  Error PrintProto(const google::protobuf::Message& body) const;
  // The same for a message already encoded.
  Error PrintEncodedProto(std::string_view body) const;
  // A result a command encoded by itself in the output's format, written as
  // PrintObject writes its envelope (bytes and newline in one write).
  Error PrintEncodedEnvelope(std::string bytes) const { return writeEnvelope(std::move(bytes)); }
  // One part of a machine result too large to be held whole, written as
  // soon as it is made; the parts in order are the result. A failed write
  // is fatal as for the Print functions.
  Error WriteResultPart(std::string_view bytes) const { return writeResult(bytes); }
  // The value alone as JSON (indented for "json-pretty"), with no envelope
  // and no newline; fatal "error marshalling object: <cause>" when it cannot
  // be encoded.
  template <class T>
  Error PrintJson(const T& value) const {
    Result<std::string> text = utils::JsonMarshal(utils::ToJson(value), format_ == Format::JsonPretty);
    if (!text.ok()) return FatalError("error marshalling object: " + text.error().Message());
    return writeResult(*text);
  }

  // An error in the print format. A TavixError at the top of the error,
  // below any trace steps, is printed whole; any other error (one that wraps
  // a TavixError in added context included) as category "unknown", code 0
  // and its text. With --trace the trace of a traced error on the error's
  // chain fills Trace. "human" writes the ready-made human text, else
  // "(short description) message" in red (only the message for errors that
  // are not TavixError), then an empty line and the trace in gray.
  Error PrintError(const Error& err) const;

 private:
  // Appends the newline and writes an encoded envelope.
  Error writeEnvelope(Result<std::string> encoded) const;
  // Writes a machine result; a failed write is fatal.
  Error writeResult(std::string_view bytes) const;
  static Error failedOutput(const Error& err);

  template <class T>
  Error printEnvelope(const T& body, std::string_view name, std::string_view type) const {
    if (format_ == Format::Human || format_ == Format::Proto) return {};
    return writeEnvelope(marshalFormat(detail::envelopeOf(body, name, type, 0), FormatName(format_)));
  }
  template <class T>
  Error printBody(const T& value, std::string_view name, std::string_view type) const {
    if constexpr (detail::kIsPointer<T>) {
      if (!value) return printEnvelope(std::optional<typename detail::Pointee<T>::type>(), name, type);
      return printEnvelope(*value, name, type);
    } else {
      return printEnvelope(value, name, type);
    }
  }

  Format format_;
  Sink sink_;
  mutable Error failure_;
};

// Throttle state of progress output. A zero lastPrint means nothing has been
// printed yet.
struct ExchangeProgress {
  std::chrono::steady_clock::duration interval{};
  std::chrono::steady_clock::time_point lastPrint{};

  // "human" and "proto": returns the print format at once and prints nothing.
  // Otherwise prints nothing and returns "" when less than interval has passed
  // since lastPrint; else sets lastPrint to now, prints the progress envelope
  // and returns the print format.
  template <class T>
  Result<std::string> PrintThrottledProgress(const Output& out, const T& value) {
    std::string format(out.FormatText());
    if (out.format() == Format::Human || out.format() == Format::Proto) return format;
    if (!due()) return std::string();
    if (Error err = out.PrintProgress(value)) return err;
    return format;
  }

 private:
  bool due();
};

// A throttle that prints at most once per interval (every report for 0).
ExchangeProgress CreateExchangeProgress(std::chrono::steady_clock::duration interval);

// The body Output::PrintError prints for an error.
tavix_errors::TavixError errorBody(const Error& err);
// The "human" text Output::PrintError writes for an error.
std::string humanErrorText(const Error& err);

}  // namespace print
