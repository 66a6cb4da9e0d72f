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
#include "core/builtins/paths.h"
#include "core/builtins/throw.h"
#include "core/print/print.h"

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
void reportLogError(const builtins::Error& cause, int exitCode) {
  std::FILE* out = IsMachineFormat() ? stderr : stdout;
  fmt::print(out, "Error with TAVIX_EXEC_LOG: {} (exitcode: {})", cause, exitCode);
  std::fflush(out);
}

bool needsQuotes(std::string_view arg) {
  return arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Characters outside ASCII that are not shown as they are: controls, format
// characters, separators other than the ASCII blank, private use and
// non-characters.
bool isUnprintable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x80) return false;
  if (cp <= 0xA0 || cp == 0xAD) return true;
  if (cp == 0x1680 || cp == 0x180E) return true;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return true;
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return true;
  if (cp >= 0xF0000) return true;
  return false;
}

void appendQuoted(std::string& out, std::string_view arg) {
  out += '"';
  for (size_t i = 0; i < arg.size();) {
    auto [cp, len] = decodeRune(arg, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(arg[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (!isUnprintable(cp)) {
      out.append(arg.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) {
            out += fmt::format("\\x{:02x}", cp);
          } else if (cp <= 0xFFFF) {
            out += fmt::format("\\u{:04x}", cp);
          } else {
            out += fmt::format("\\U{:08x}", cp);
          }
      }
    }
    i += len;
  }
  out += '"';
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
      appendQuoted(out, args[i]);
    } else {
      out += args[i];
    }
  }
  return out;
}

int ExecLog(int exitCode) {
  const char* env = std::getenv("TAVIX_EXEC_LOG");
  if (!env || !*env) return exitCode;

  std::string path;
  if (auto expanded = expandHome(env); expanded.ok()) {
    path = std::move(*expanded);
  } else {
    reportLogError(expanded.error(), exitCode);
  }

  // Concurrent runs are not coordinated: each appends its line with a single
  // write on a descriptor opened with O_APPEND. The arguments may hold
  // secrets, so the file is readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    reportLogError(builtins::ThrowErr(builtins::Error::FromErrno(errno, "open", path)), exitCode);
    return exitCode;
  }
  std::string line = fmt::format("{} (exitcode =>{})\n", joinArgs(maskSecretArgs(execArgs())), exitCode);
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    reportLogError(builtins::ThrowErr(builtins::Error::FromErrno(errno, "write", path)), exitCode);
  }
  ::close(fd);
  return exitCode;
}

}  // namespace print
