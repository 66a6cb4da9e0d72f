#include "core/print/print.h"

#include <cstdio>
#include <cstdlib>

#include "core/builtins/color.h"
#include "core/builtins/log.h"
#include "core/builtins/throw.h"
#include "core/print/execlog.h"
#include "core/protoapi/protoapi.h"

namespace print {
namespace {

// Set once by the root command before any output; read by every output.
std::string& formatSetting() {
  static std::string format(FormatHuman);
  return format;
}

[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void SetFormat(std::string_view format) { formatSetting() = format; }

const std::string& GetFormat() { return formatSetting(); }

bool IsValidFormat(std::string_view format) {
  for (std::string_view name : {FormatHuman, FormatJson, FormatJsonPretty, FormatYaml, FormatBson, FormatMsgpack,
                                FormatProto}) {
    if (format == name) return true;
  }
  return false;
}

bool PrintJsonFlag() { return GetFormat() == FormatJson; }

bool IsMachineFormat() { return GetFormat() != FormatHuman; }

void Fatal(std::string_view message) {
  // What stdio still holds for standard output was written before the failure
  // and stays; the fatal line itself ends the process without flushing.
  std::fflush(stdout);
  builtins::Fatal(message);
}

namespace {

// A result that cannot reach its reader is a failure, reported where it can
// still be seen.
[[noreturn]] void failedOutput(const Error& err) {
  Fatal("cannot write the result to standard output: " + err.Message());
}

}  // namespace

namespace detail {

void writeEnvelope(Result<std::string> encoded) {
  if (!encoded.ok()) Fatal("error marshalling error: " + encoded.error().Message());
  std::string& bytes = encoded.value();
  bytes += '\n';
  if (Error err = protoapi::WriteOut(bytes)) failedOutput(err);
}

void writeJson(Result<std::string> encoded) {
  if (!encoded.ok()) Fatal("error marshalling object: " + encoded.error().Message());
  if (Error err = protoapi::WriteOut(encoded.value())) failedOutput(err);
}

}  // namespace detail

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
  if (auto* own = dynamic_cast<const tavix_errors::TavixError*>(err.Impl())) {
    body = *own;
  } else {
    body = tavix_errors::BuildTavixError(tavix_errors::CategoryUnknown, 0, "", err.Message());
  }
  if (builtins::TraceEnabled()) {
    if (auto* traced = err.As<builtins::TraceErrorImpl>()) body.Trace = traced->Trace();
  }
  return body;
}

std::string humanErrorText(const Error& err) {
  tavix_errors::TavixError body = errorBody(err);
  std::string text;
  if (!body.HumanReadableOutput.empty()) {
    text = body.HumanReadableOutput;
  } else if (dynamic_cast<const tavix_errors::TavixError*>(err.Impl())) {
    text = builtins::Red("(" + body.ShortDesc + ") " + body.Msg);
  } else {
    text = builtins::Red(body.Msg);
  }
  text += '\n';
  if (!body.Trace.empty()) {
    text += '\n';
    text += builtins::Gray(body.Trace);
    text += '\n';
  }
  return text;
}

void PrintErrorAndExit(const Error& err) {
  // Once standard output failed, nothing more can be written there.
  if (const Error& failed = protoapi::OutputFailure()) failedOutput(failed);
  const std::string& format = GetFormat();
  if (format == FormatHuman) {
    (void)protoapi::WriteOut(humanErrorText(err));
  } else if (format == FormatProto) {
    protoapi::ProtoHeader header;
    header.set_exitcode(1);
    header.set_name("*tavix_errors.TavixError");
    header.set_type("error");
    if (Error failed = protoapi::WriteFramed(header, errorBody(err).ToProto())) {
      if (const Error& output = protoapi::OutputFailure()) failedOutput(output);
      Fatal("error marshalling error: " + failed.Message());
    }
  } else {
    tavix_errors::TavixError body = errorBody(err);
    OutputEnvelope<tavix_errors::TavixError> envelope{
        print::Header{std::string(tavix_errors::TavixError::kTypeName), "error", 1}, &body};
    detail::writeEnvelope(marshalFormat(envelope, format));
  }
  exitNow(ExecLog(1));
}

}  // namespace print
