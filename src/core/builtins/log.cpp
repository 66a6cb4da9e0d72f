/*
 * Writes timestamped messages to standard error. One process-wide atomic threshold decides what
 * Logf lets through, while LogLine writes whatever it is given, so a direct caller has to check
 * LogEnabled first. Fatal ignores the threshold and ends the process.
 */
#include "core/builtins/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <string>

#include "core/builtins/fd.h"

namespace builtins {
namespace {
std::atomic<LogLevel> currentLevel{LogLevel::kInfo};

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic: return "panic";
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kError: return "error";
    case LogLevel::kWarn: return "warning";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kTrace: return "trace";
  }
  return "info";
}

// A log line that cannot be written has nowhere else to go.
void writeLine(const std::string& text) { (void)WriteAll(STDERR_FILENO, text, "standard error"); }
}  // namespace

bool ParseLogLevel(std::string_view text, LogLevel* level) {
  std::string lowered(text);
  // tolower is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, LogLevel> kNames[] = {
      {"panic", LogLevel::kPanic}, {"fatal", LogLevel::kFatal}, {"error", LogLevel::kError},
      {"warn", LogLevel::kWarn},   {"warning", LogLevel::kWarn}, {"info", LogLevel::kInfo},
      {"debug", LogLevel::kDebug}, {"trace", LogLevel::kTrace}};
  for (const auto& [name, value] : kNames) {
    if (lowered == name) {
      *level = value;
      return true;
    }
  }
  return false;
}

void SetLogLevel(LogLevel level) { currentLevel = level; }
LogLevel GetLogLevel() { return currentLevel.load(); }
// Levels run from most to least severe, so a smaller number passes: at kInfo (4), kWarn (3) is
// written and kDebug (5) is not.
bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= static_cast<int>(currentLevel.load()); }

void LogLine(LogLevel level, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // The ? format quotes and escapes the message, so a line feed inside it cannot start a second
  // log line.
  writeLine(fmt::format("time=\"{}\" level={} msg={:?}\n", stamp, levelName(level), message));
}

void Fatal(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  writeLine(fmt::format("{} {}\n", stamp, message));
  // _exit skips atexit handlers, static destructors and the flushing of stdio buffers.
  _exit(1);
}

}  // namespace builtins
