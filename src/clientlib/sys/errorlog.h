// The error log: where the client library writes an error that has no
// caller to take it (a failure inside a server-invoked function, a broken
// form definition, a key-log failure) and, through `DebugLogSink`, the
// finished lines of the debug output.
//
// A log has one sink (standard error by default, standard output, the
// system log, or a file), a tag written in front of tagged reports, and an
// optional hook that receives each hooked report as the error itself.
//
// Invariants:
// - A log file, once set, receives every report, whatever console sink is
//   chosen later; the console sinks only decide where console text goes.
// - Console writes hold an exclusive advisory lock on the stream's
//   descriptor for one write and flush, so that reports of several
//   processes sharing a terminal or file do not interleave.
// - Arguments of an error whose names mark them as secret (passwords,
//   tickets, tokens, second factors) are written as "***"; the hook still
//   receives the error as it was.
// - Failures to write the log file are reported on standard error and never
//   stop the program; `Abort` is the only operation that ends the process.
#pragma once

#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/filesys.h"

using StructuredLogHook = void (*)(void* context, const Error* e);

// Bits of the report flags.
enum ErrorLogFlags {
  EL_TAGGED = 1,  // a header line "<tag> <severity>:" and tab-indented messages
  EL_HOOK = 2,    // call the hook after writing
  EL_STDIO = 4,   // also to the console when a log file is set
};

class ErrorLog : public DebugLogSink {
 public:
  enum LogType { LT_FILE = 0, LT_STDOUT = 1, LT_STDERR = 2, LT_SYSLOG = 3 };

  ErrorLog() { init(); }
  // The tag and sink of from; a file sink gets its own file object for the
  // same path. Hook and context start empty.
  explicit ErrorLog(const ErrorLog* from);
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;
  ~ErrorLog() override;

  // Standard error, tag "Error", no file.
  void init();

  void Report(const Error* e, int flags);
  // Tagged, hooked and on the console.
  void ReportAbort(const Error* e);
  // For a warning or worse: ReportAbort, then exit status 255. Otherwise
  // returns.
  void Abort(const Error* e);

  void LogWrite(const StrPtr& s, int stdio) override;
  DebugLogSink* CloneSink() const override { return new ErrorLog(this); }
  // s to standard error (err nonzero) or standard output, locked and
  // flushed.
  static void StdioWrite(const StrPtr& s, int err);

  // "syslog", "stdout", "stderr" or the path of a log file.
  void SetLog(const char* name);
  void SetTag(const char* tag) { errorTag = tag; }
  // The tag, or null when it is unset or "Error".
  const char* GetTag() const;
  void SetStructuredLogHook(void* ctx, StructuredLogHook h) {
    context = ctx;
    hook = h;
  }

  int GetLogType() const { return logType; }
  // Size of the log file; 0 without one or when it cannot be read.
  offL_t Size();
  // Path of the log file, or null.
  const char* Name() const;
  // Moves the log file to path; later reports go there.
  void Rename(const char* path, Error* e);

  // Nothing on this platform.
  void SysLog(const Error*, int, const char*, const char*) {}
  void EnableCritSec() {}

 private:
  const char* errorTag = nullptr;
  int logType = LT_STDERR;
  FileSys* errorFsys = nullptr;
  StructuredLogHook hook = nullptr;
  void* context = nullptr;
  void* vp_critsec = nullptr;
};

// The process's log of last resort: standard error, tag "Error".
extern ErrorLog AssertLog;
// Filled by code about to abort and handed to AssertLog.
extern Error AssertError;
