#include "core/print/execlog.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/builtins/error.h"
#include "core/builtins/fd.h"
#include "core/builtins/paths.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"

namespace print {

namespace {

std::vector<std::string>& execArgs() {
  static std::vector<std::string> args;
  return args;
}

// Flags whose value is a password, ticket or token. Their values never reach
// the log in the clear.
constexpr std::array<std::string_view, 5> kSecretFlags = {"--password", "--new-password", "--passwd", "--ticket",
                                                          "--token"};
constexpr std::string_view kMask = "***";

bool isSecretFlag(std::string_view arg) {
  for (std::string_view flag : kSecretFlags) {
    if (arg == flag) return true;
  }
  return false;
}

builtins::Result<std::string> homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return builtins::Throw("cannot expand user-specific home dir: no home folder known");
}

// "~" alone or followed by "/" or "\" becomes the home folder joined with the
// rest; "~name" is refused.
builtins::Result<std::string> expandHome(const std::string& value) {
  if (value.empty() || value[0] != '~') return value;
  if (value.size() > 1 && value[1] != '/' && value[1] != '\\') {
    return builtins::Throw("cannot expand user-specific home dir");
  }
  auto home = homeFolder();
  if (!home.ok()) return builtins::ThrowErr(home.error());
  return builtins::NewAbsPath(*home).Join(std::string_view(value).substr(1)).String();
}

// In the machine formats standard output must stay decodable, so the
// complaint goes to standard error there.
void reportLogError(const builtins::Error& cause, int exitCode, bool machineOutput) {
  std::FILE* out = machineOutput ? stderr : stdout;
  fmt::print(out, "Error with TAVIX_EXEC_LOG: {} (exitcode: {})", cause, exitCode);
  std::fflush(out);
}

bool needsQuotes(std::string_view arg) {
  return arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

void SetExecArgs(std::vector<std::string> args) { execArgs() = std::move(args); }

const std::vector<std::string>& ExecArgs() { return execArgs(); }

std::vector<std::string> maskSecretArgs(std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& arg = args[i];
    size_t eq = arg.find('=');
    if (eq != std::string::npos && isSecretFlag(std::string_view(arg).substr(0, eq))) {
      arg.replace(eq + 1, std::string::npos, kMask);
    } else if (isSecretFlag(arg) && i + 1 < args.size()) {
      args[++i] = kMask;
    }
  }
  return args;
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    if (needsQuotes(args[i])) {
      out += builtins::Quote(args[i]);
    } else {
      out += args[i];
    }
  }
  return out;
}

int ExecLog(int exitCode, bool machineOutput) {
  const char* env = std::getenv("TAVIX_EXEC_LOG");
  if (!env || !*env) return exitCode;

  std::string path;
  if (auto expanded = expandHome(env); expanded.ok()) {
    path = std::move(*expanded);
  } else {
    reportLogError(expanded.error(), exitCode, machineOutput);
  }

  // Concurrent runs are not coordinated: each appends its line with a single
  // write on a descriptor opened with O_APPEND. The arguments may hold
  // secrets, so the file is readable by its owner only.
  builtins::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    reportLogError(builtins::ThrowErr(builtins::Error::FromErrno(errno, "open", path)), exitCode, machineOutput);
    return exitCode;
  }
  std::string line = fmt::format("{} (exitcode =>{})\n", joinArgs(maskSecretArgs(execArgs())), exitCode);
  if (builtins::Error err = builtins::WriteAll(fd.get(), line, path)) {
    reportLogError(builtins::ThrowErr(err), exitCode, machineOutput);
  }
  return exitCode;
}

}  // namespace print
