// Debug output of the client library.
//
// A line of category c is written when the category's level exceeds the
// threshold its caller names; the level is the global value, or the larger
// of the global value and the thread's own level when the thread set one.
// Lines go to standard error (standard output carries machine output), or,
// when the thread installed a `Q7DebugConfig`, to that configuration's
// hook or error log. Callers that print variables mask secret ones with
// `Q7Debug::Masked`: passwords, tickets, tokens and second factors are
// written as "***".
//
// `Tracker` is the threshold table that decides whether an RPC exchange is
// worth a usage report at a given tracking level.
#pragma once

#include "clientlib/support/strbuf.h"
#include "clientlib/support/tunable.h"

class Q7Debug : public Q7Tunable {
 public:
  // All 45 categories to n (no bounds, the set flags unchanged).
  void SetLevel(int n);
  // "name=value,..." goes to Set; any other text is a number for all
  // categories.
  void SetLevel(const char* set);
  int GetLevel(Q7DebugType t) const;
  using Q7Tunable::GetLevel;

  // printf-style; errno is the same after the call as before.
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The time-and-pid prefix, for timed events.
  void Event();
  // "name: value" lines of the set tunables (all with showAll).
  void ShowLevels(int showAll, StrBuf& buf);

  // Whether a variable's value must never appear in debug output.
  static bool IsSecret(const StrPtr& name);
  // The value, or "***" for a secret variable.
  static const StrPtr& Masked(const StrPtr& name, const StrPtr& value);
};

extern Q7Debug q7debug;

// Where an installed configuration writes finished lines when it has no
// hook. The error log of the host services implements it; support cannot
// depend on that package, which is built on this one.
class DebugLogSink {
 public:
  virtual ~DebugLogSink() = default;
  virtual void LogWrite(const StrPtr& text, int stdio) = 0;
  // An independent copy for another thread's configuration.
  virtual DebugLogSink* CloneSink() const = 0;
};

using DebugOutputHook = void (*)(void* context, const StrPtr* text);

// A thread's debug sink: collects text until a line ends, then sends the
// line to the hook, else to the error log, else to standard error.
class Q7DebugConfig {
 public:
  Q7DebugConfig() = default;
  Q7DebugConfig(const Q7DebugConfig&) = delete;
  Q7DebugConfig& operator=(const Q7DebugConfig&) = delete;
  virtual ~Q7DebugConfig();
  virtual void Output();
  virtual StrBuf* Buffer();
  // Room for the next text of at least s bytes.
  virtual int Alloc(int s);
  virtual Q7DebugConfig* Clone();

  // Makes this the calling thread's configuration.
  void Install();
  void SetErrorLog(DebugLogSink* log) { elog = log; }
  void SetOutputHook(void* ctx, DebugOutputHook h) {
    context = ctx;
    hook = h;
  }

  // A clone of the calling thread's configuration, or null.
  static Q7DebugConfig* ThreadClone();
  // "<local time with nanoseconds> pid <pid>: "
  static void TsPid2StrBuf(StrBuf& buf);

 protected:
  StrBuf* buf = nullptr;
  int msz = 0;
  DebugLogSink* elog = nullptr;
  DebugOutputHook hook = nullptr;
  void* context = nullptr;
  int cloned = 0;
};

// The calling thread's configuration, or null.
extern thread_local Q7DebugConfig* q7debughelp;

enum TrackerType {
  TT_SERVER_FATAL,
  TT_SERVER_AUTH,
  TT_SERVER_CLOCK,
  TT_SERVER_CPU,
  TT_SERVER_MEM,
  TT_SERVER_PAUSED,
  TT_DB_LOCKS,
  TT_DB_ROWS_IN,
  TT_DB_ROWS_OUT,
  TT_DB_PAGE_IN,
  TT_DB_PAGE_OUT,
  TT_DB_READ_WAIT,
  TT_DB_WRITE_WAIT,
  TT_DB_PEEK_WAIT,
  TT_DB_READ_HELD,
  TT_DB_WRITE_HELD,
  TT_DB_PEEK_HELD,
  TT_DB_WEDGED,
  TT_DB_REORG_CNT,
  TT_DB_SPLIT_CNT,
  TT_RPC_MSGS,
  TT_RPC_MBYTES,
  TT_RPC_ERRORS,
  TT_RMTDB_ROWS,
  TT_RMTDB_TIME,
  TT_TRIGGER_TIME,
  PX_SUB_ADDS,
  PX_SUB_FAILS,
  PX_FAULTS,
  PX_FAULTS_MB,
  PX_FAULTS_OTH,
  PX_FLUSHES,
  PX_DELIVERIES,
  PX_DELIVERIES_BYTES,
  PX_TOT_FAULTS,
  PX_TOT_FAULTS_BYTES,
  PX_DIRECT_COUNT,
  PX_DIRECT_BYTES,
  TT_LT_OPENS,
  TT_LT_CLOSES,
  TT_LT_CHECKINS,
  TT_LT_EXISTS,
  TT_LT_READS,
  TT_LT_READBYTES,
  TT_LT_WRITES,
  TT_LT_WRITEBYTES,
  TT_LT_DIGESTS,
  TT_LT_FILESIZES,
  TT_LT_MODTIMES,
  TT_LT_COPIES,
  TT_LT_DELETES,
  TT_LT_S3UPLOADS,
  TT_LT_S3DOWNLOADS,
  TT_LT_S3DELETES,
  TT_LT_S3STATS,
  TT_LT_S3RETRIES,
  TT_LAST
};

class Tracker {
 public:
  explicit Tracker(int l) : level(l) {}
  // Clamps the level into -1..5 and answers whether amount reaches the
  // threshold of row t at that level.
  int Over(TrackerType t, long long amount);
  static int UsersToLevel(int users);
  int Level() const { return level; }

 private:
  int level;
};
