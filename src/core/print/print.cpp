#include "core/print/print.h"

#include <iterator>

#include "core/builtins/color.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/protoapi/protoapi.h"

namespace print {
namespace {

constexpr std::string_view kFormatNames[] = {FormatHuman,   FormatJson,    FormatJsonPretty, FormatYaml,
                                             FormatBson,    FormatMsgpack, FormatProto,      ""};

// The text of a fatal log line, carried to the one place that ends the run.
class fatalErrorImpl : public builtins::ErrorImpl {
 public:
  explicit fatalErrorImpl(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::optional<Format> ParseFormat(std::string_view name) {
  for (size_t i = 0; i < std::size(kFormatNames); ++i) {
    if (name == kFormatNames[i]) return static_cast<Format>(i);
  }
  return std::nullopt;
}

std::string_view FormatName(Format format) { return kFormatNames[static_cast<size_t>(format)]; }

bool IsValidFormat(std::string_view format) {
  std::optional<Format> parsed = ParseFormat(format);
  return parsed && *parsed != Format::None;
}

Error FatalError(std::string message) { return Error(std::make_shared<fatalErrorImpl>(std::move(message))); }

bool IsFatal(const Error& err) { return err.As<fatalErrorImpl>() != nullptr; }

Output::Output(Format format, Sink sink) : format_(format), sink_(std::move(sink)) {}

Error Output::Write(std::string_view bytes) const {
  Error err = sink_ ? sink_(bytes) : protoapi::WriteOut(bytes);
  if (err && !failure_) failure_ = err;
  return err;
}

Error Output::writeResult(std::string_view bytes) const {
  if (Error err = Write(bytes)) return failedOutput(err);
  return {};
}

Error Output::failedOutput(const Error& err) {
  // A result that cannot reach its reader is a failure, reported where it can
  // still be seen.
  return FatalError("cannot write the result to standard output: " + err.Message());
}

Error Output::writeEnvelope(Result<std::string> encoded) const {
  if (!encoded.ok()) return FatalError("error marshalling error: " + encoded.error().Message());
  std::string& bytes = encoded.value();
  bytes += '\n';
  return writeResult(bytes);
}

Error Output::PrintProto(const google::protobuf::Message& body) const {
  Result<std::string> framed = protoapi::FrameResponse(body);
  if (!framed.ok()) return framed.error();
  return writeResult(*framed);
}

Error Output::PrintEncodedProto(std::string_view body) const {
  Result<std::string> framed = protoapi::FrameEncodedResponse(body);
  if (!framed.ok()) return framed.error();
  return writeResult(*framed);
}

bool ExchangeProgress::due() {
  auto now = std::chrono::steady_clock::now();
  if (lastPrint != std::chrono::steady_clock::time_point{} && now - lastPrint < interval) return false;
  lastPrint = now;
  return true;
}

ExchangeProgress CreateExchangeProgress(std::chrono::steady_clock::duration interval) {
  ExchangeProgress progress;
  progress.interval = interval;
  return progress;
}

tavix_errors::TavixError errorBody(const Error& err) {
  tavix_errors::TavixError body;
  // Trace steps are looked through, so --trace adds the trace and changes
  // nothing else; an error wrapped by added context is not the program error.
  if (auto* own = dynamic_cast<const tavix_errors::TavixError*>(builtins::Untraced(err).Impl())) {
    body = *own;
  } else {
    body = tavix_errors::BuildTavixError(tavix_errors::CategoryUnknown, 0, "", err.Message());
  }
  if (builtins::TraceEnabled()) {
    if (auto* traced = err.As<builtins::TraceErrorImpl>()) body.Trace = traced->Trace();
  }
  return body;
}

// The trace is styled for a terminal when colour is on; programs read the
// machine formats, which never carry terminal escapes.
tavix_errors::TavixError machineErrorBody(const Error& err) {
  tavix_errors::TavixError body = errorBody(err);
  body.Trace = builtins::StripStyles(body.Trace);
  return body;
}

std::string humanErrorText(const Error& err) {
  tavix_errors::TavixError body = errorBody(err);
  std::string text;
  if (!body.HumanReadableOutput.empty()) {
    text = body.HumanReadableOutput;
  } else if (dynamic_cast<const tavix_errors::TavixError*>(builtins::Untraced(err).Impl())) {
    text = builtins::Red("(" + body.ShortDesc + ") " + builtins::TerminalText(body.Msg));
  } else {
    // An error's text often carries a server's message: shown, never
    // obeyed. Only colours pass, which the program's own usage texts use.
    text = builtins::Red(builtins::TerminalText(body.Msg));
  }
  text += '\n';
  if (!body.Trace.empty()) {
    text += '\n';
    text += builtins::Gray(body.Trace);
    text += '\n';
  }
  return text;
}

Error Output::PrintError(const Error& err) const {
  // Once standard output failed, nothing more can be written there.
  if (failure_) return failedOutput(failure_);
  if (format_ == Format::Human) {
    (void)Write(humanErrorText(err));
    return {};
  }
  if (format_ == Format::Proto) {
    protoapi::ProtoHeader header;
    header.set_exitcode(1);
    header.set_name("*tavix_errors.TavixError");
    header.set_type("error");
    Result<std::string> framed = protoapi::Frame(header, machineErrorBody(err).ToProto());
    if (!framed.ok()) return FatalError("error marshalling error: " + framed.error().Message());
    return writeResult(*framed);
  }
  tavix_errors::TavixError body = machineErrorBody(err);
  return writeEnvelope(
      marshalFormat(detail::envelopeOf(body, tavix_errors::TavixError::kTypeName, "error", 1), FormatName(format_)));
}

}  // namespace print
