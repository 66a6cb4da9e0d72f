// The entry of tavix: one process serves one request. It prepares reporting,
// decides where the arguments come from, optionally profiles the run, runs the
// command tree once, and on the way out writes the execution-log line.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "core/builtins/color.h"
#include "core/builtins/log.h"
#include "core/builtins/throw.h"
#include "core/print/execlog.h"
#include "core/print/print.h"
#include "core/telemetry/telemetry.h"
#include "core/utils/utils.h"
#include "main/args.h"

namespace {

// The folder of the running executable, as the system reports it.
std::string executableDir(const char* argv0) {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string exe;
  if (n > 0) {
    exe.assign(buffer, size_t(n));
  } else {
    exe = argv0;
    if (exe.rfind("./", 0) == 0) exe = exe.substr(2);
    if (exe.empty() || exe[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd)) exe = std::string(cwd) + "/" + exe;
    }
  }
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::function<void()> startProcessProfile(cmd::ProfileType kind, const char* variable, const char* createFailure,
                                          const char* startFailure) {
  const char* name = std::getenv(variable);
  if (!name || !*name) return {};
  auto started = cmd::startProfile(kind, name);
  if (!started.ok()) {
    std::string message = started.error().Message();
    bool createFailed = message.rfind("open ", 0) == 0;
    builtins::Fatal(std::string(createFailed ? createFailure : startFailure) + message);
  }
  return *started;
}

// Parses the process flags; the exit status when they end the process (the
// usage asked for, or a flag it does not know).
std::optional<int> parseProcessFlags(const std::vector<std::string>& args, startup::ProcessFlags* flags) {
  std::string complaint;
  switch (startup::ParseProcessFlags(args, flags, &complaint)) {
    case startup::FlagOutcome::kHelp: {
      std::string usage = startup::ProcessFlagsUsage(args[0]);
      (void)!write(STDERR_FILENO, usage.data(), usage.size());
      return 0;
    }
    case startup::FlagOutcome::kBadFlag: {
      std::string text = complaint + "\n" + startup::ProcessFlagsUsage(args[0]);
      (void)!write(STDERR_FILENO, text.data(), text.size());
      return 2;
    }
    case startup::FlagOutcome::kRun:
      break;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Started again for a memory profile: the first process has already
  // resolved the arguments (standard input is read, the .env file loaded).
  const bool resolved = cmd::ResumeAfterHeapProfilerRestart();
  std::vector<std::string> args(argv, argv + argc);
  builtins::InitColor(argc, argv);

  telemetry::Configure();
  telemetry::StartTransaction();

  startup::ProcessFlags processFlags;
  if (!resolved) {
    if (std::optional<int> ended = parseProcessFlags(args, &processFlags)) return *ended;
  }

  if (processFlags.stdinArgs) {
    auto fromStdin = startup::parseArgsFromStdin();
    if (!fromStdin.ok()) builtins::Fatal("error:" + fromStdin.error().Message());
    args.resize(1);
    args.insert(args.end(), fromStdin->begin(), fromStdin->end());
    // The arguments from standard input get the same parse as a command
    // line (-h prints the usage, an unknown flag ends with status 2).
    startup::ProcessFlags again;
    if (std::optional<int> ended = parseProcessFlags(args, &again)) return *ended;
  }

  if (!resolved && utils::IsTrue(std::getenv("TAVIX_LOAD_ENV") ? std::getenv("TAVIX_LOAD_ENV") : "")) {
    startup::LoadDotenv(executableDir(argv[0]) + "/.env");
    // The report endpoint may come from the .env file.
    telemetry::RefreshEndpoint();
    if (const char* cmdArgs = std::getenv("TAVIX_CMDARGS")) {
      std::vector<std::string> fields = startup::ParseBlankSeparatedRecord(cmdArgs);
      args.resize(1);
      args.insert(args.end(), fields.begin(), fields.end());
    }
  }
  print::SetExecArgs(args);

  std::function<void()> stopCpu = startProcessProfile(cmd::ProfileTypeCpu, "TAVIX_CPU_PROFILE",
                                                      "could not create CPU profile: ", "could not start CPU profile: ");
  std::function<void()> closeHeap = startProcessProfile(
      cmd::ProfileTypeMemory, "TAVIX_MEMORY_PROFILE", "could not create memory profile: ", "could not write memory profile: ");

  // The run's outcome holds its result: left to the end of the process, as
  // freeing the maps of a large workspace node by node takes longer than the
  // whole rest of the way out. Static, so it stays reachable.
  static cmd::Outcome* outcome = nullptr;
  print::Output out;  // "human" until the root command reads --format
  std::exception_ptr failure;
  try {
    outcome = new cmd::Outcome(cmd::Execute(args, out));
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    switch (outcome->ending) {
      case cmd::Ending::Normal:
        break;
      case cmd::Ending::Failed:
        // A failed command skips the exit sequence: no profiles are closed
        // and no usage event is saved.
        std::fflush(nullptr);
        std::_Exit(print::ExecLog(outcome->status, out.IsMachine()));
      case cmd::Ending::Framework:
        std::_Exit(outcome->status);
      case cmd::Ending::Fatal:
        std::fflush(stdout);
        builtins::Fatal(outcome->fatalMessage);
    }
  }

  print::ExecLog(0, out.IsMachine());
  if (closeHeap) closeHeap();
  if (stopCpu) stopCpu();
  telemetry::FinishTransaction();
  if (failure) {
    telemetry::ReportCrash(failure);
    (void)out.PrintError(builtins::Throw("Unhandled error"));
    std::fflush(nullptr);
    std::_Exit(print::ExecLog(1, out.IsMachine()));
  }
  return outcome->status;
}
