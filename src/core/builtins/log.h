// The levelled logger: lines on standard error, filtered by --log-level.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace builtins {

enum class LogLevel { kPanic, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// Parses "panic", "fatal", "error", "warn"/"warning", "info", "debug",
// "trace" in any case; false for anything else.
bool ParseLogLevel(std::string_view text, LogLevel* level);
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
bool LogEnabled(LogLevel level);
void LogLine(LogLevel level, std::string_view message);

template <class... Args>
void Logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (LogEnabled(level)) LogLine(level, fmt::format(format, std::forward<Args>(args)...));
}

// A fatal log line: local date and time, a blank and the message on standard
// error; the process ends at once with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace builtins
