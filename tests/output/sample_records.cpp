// Prints sample output the way a command does, for end-to-end tests of the
// machine formats before real commands exist.
//
//   sample_records [--trace] [--color] <format> <what> [count]
//
// what: "record" (a CmdGenericAction), "empty" (one with no message),
// "pointer" (a reference to a record), "list" (a list of records),
// "progress" (count progress reports, then the record), "error" (a
// TavixError), "plain-error" (an error built by Throw), "consolidated" (a sync
// error with ready-made human text).
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/color.h"
#include "core/builtins/log.h"
#include "core/builtins/throw.h"
#include "core/print/execlog.h"
#include "core/print/print.h"
#include "core/protoapi/protoapi.h"
#include "core/tavix_errors/tavix_errors.h"

namespace {

using tavix_errors::CmdGenericAction;

struct TransferProgress {
  static constexpr std::string_view kTypeName = "tavix.CmdProgressFileTransferCount";
  std::string CurrentFile;
  bool IsDeterminate = false;
  builtins::Int ProcessedFileCount = 0;
  float Progress = 0;
  builtins::Int TotalFileCount = 0;
  template <class V>
  void Fields(V& v) {
    v("CurrentFile", "currentFile", CurrentFile);
    v("IsDeterminate", "isDeterminate", IsDeterminate);
    v("ProcessedFileCount", "processedFileCount", ProcessedFileCount);
    v("Progress", "progress", Progress);
    v("TotalFileCount", "totalFileCount", TotalFileCount);
  }
};

// The end of a command: the envelope, then its own text or its message.
template <class T>
builtins::Error finish(const print::Output& out, const T& result, const CmdGenericAction& action) {
  if (builtins::Error err = out.PrintObject(result)) return err;
  if (out.format() == print::Format::Human) return out.Write(action.Message + "\n");
  if (out.format() == print::Format::Proto) return out.PrintProto(action.ToProto());
  return {};
}

// The way out of a failed command: the error, the execution-log line, status 1.
// An output that cannot be encoded ends with the fatal log line instead.
int fail(const print::Output& out, const builtins::Error& err) {
  if (print::IsFatal(err)) builtins::Fatal(err.Message());
  if (builtins::Error failed = out.PrintError(err)) builtins::Fatal(failed.Message());
  return print::ExecLog(1, out.IsMachine());
}

builtins::Error openRepository() { return builtins::Throw("cannot open repository /w: no .tavix folder"); }
builtins::Error loadStatus() { return builtins::ThrowErr(openRepository()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  print::SetExecArgs(args);
  size_t at = 1;
  builtins::SetColorEnabled(false);
  for (; at < args.size() && args[at].starts_with("--"); ++at) {
    if (args[at] == "--trace") builtins::SetTraceEnabled(true);
    if (args[at] == "--color") builtins::SetColorEnabled(true);
  }
  if (args.size() < at + 2) {
    std::fprintf(stderr, "usage: sample_records [--trace] [--color] <format> <what> [count]\n");
    return 2;
  }
  std::optional<print::Format> format = print::ParseFormat(args[at]);
  if (!format) {
    std::fprintf(stderr, "unknown format %s\n", args[at].c_str());
    return 2;
  }
  const print::Output out(*format);
  std::string_view what = args[at + 1];

  CmdGenericAction action{"track main created"};
  builtins::Error failure;
  if (what == "record") {
    failure = finish(out, action, action);
  } else if (what == "empty") {
    failure = finish(out, CmdGenericAction{}, CmdGenericAction{});
  } else if (what == "pointer") {
    failure = finish(out, std::make_shared<CmdGenericAction>(action), action);
  } else if (what == "list") {
    failure = finish(out, std::vector<CmdGenericAction>{action, CmdGenericAction{"second"}}, action);
  } else if (what == "progress") {
    int count = args.size() > at + 2 ? std::stoi(args[at + 2]) : 1;
    print::ExchangeProgress progress = print::CreateExchangeProgress(std::chrono::seconds(0));
    for (int i = 1; i <= count && !failure; ++i) {
      auto printed = progress.PrintThrottledProgress(
          out, TransferProgress{"f" + std::to_string(i) + ".psd", true, i, float(i) / float(count), count});
      if (!printed.ok()) failure = printed.error();
    }
    if (!failure) failure = finish(out, action, action);
  } else if (what == "error") {
    return fail(out, tavix_errors::BuildTavixError(tavix_errors::CategoryFiles, tavix_errors::ErrorCodeFiles_OutOfSync,
                                                   "out of sync", "//depot/a.psd is out of sync")
                         .ToError());
  } else if (what == "plain-error") {
    return fail(out, loadStatus());
  } else if (what == "consolidated") {
    tavix_errors::TavixError err = tavix_errors::BuildTavixError(
        tavix_errors::CategorySync, tavix_errors::ErrorCodeSync_FileOpen, "files open", "cannot sync");
    err.Payload = tavix_errors::TavixErrorPayload_FilesOpen{{"//depot/a.psd", "//depot/b.psd"}};
    err.HumanReadableOutput = tavix_errors::ConsolidateHumanReadableError(err);
    return fail(out, err.ToError());
  } else {
    std::fprintf(stderr, "unknown sample %s\n", args[at + 1].c_str());
    return 2;
  }
  if (failure) return fail(out, failure);
  return print::ExecLog(0, out.IsMachine());
}
