/*
 * Collects debug output into lines and decides how much of it to report. Levels live in the
 * process-wide q7debug, and a thread may raise them for itself. printf adds each piece to the
 * buffer of the config installed on the calling thread and, once a piece ends in a newline, hands
 * the line to that config's hook, log or stderr; a thread without a config writes straight to
 * stderr. Tracker stands apart: it weighs an amount against a table of thresholds by type and
 * level.
 */
#include "clientlib/support/debug.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clientlib/support/datetime.h"

Q7Debug q7debug;
// Each thread has its own pointer, null until Install runs there. It doesn't own the config.
thread_local Q7DebugConfig* q7debughelp = nullptr;

namespace {

bool ContainsFolded(const StrPtr& s, const char* needle) {
  int n = static_cast<int>(std::strlen(needle));
  // The bound keeps the comparison inside the text; a needle longer than the text gives no pass
  // and so false.
  for (int i = 0; i + n <= s.Length(); ++i)
    if (StrPtr::CCompareN(s.Text() + i, needle, n) == 0) return true;
  return false;
}

}  // namespace

void Q7Debug::SetLevel(int n) {
  for (int i = 0; i < DT_LAST; ++i) SetActive(i, n);
  Unbuffer();
}

void Q7Debug::SetLevel(const char* set) {
  if (!set) return;
  // An equals sign marks named settings. Anything else is one number for all types, and text that
  // doesn't start with a number counts as 0.
  if (std::strchr(set, '='))
    Set(set);
  else
    SetLevel(std::atoi(set));
}

int Q7Debug::GetLevel(Q7DebugType t) const {
  int global = Value(t);
  int own = ThreadLevel(t);
  // -1 means the thread has no level of its own. A thread can only raise the level: with a global
  // 2, its own 4 gives 4, but its own 1 still gives 2.
  return own != -1 && own > global ? own : global;
}

void Q7Debug::printf(const char* fmt, ...) {
  // Debug calls may stand between a failed system call and the code that reads errno, so the value
  // is put back on both ways out.
  int savedErrno = errno;
  va_list ap;
  va_start(ap, fmt);
  Q7DebugConfig* config = q7debughelp;
  if (!config) {
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    errno = savedErrno;
    return;
  }
  StrBuf* line = config->Buffer();
  int before = line->Length();
  int room = config->Alloc(80);
  va_list again;
  // The first vsnprintf uses up ap, so a second attempt needs its own copy, taken beforehand.
  va_copy(again, ap);
  int n = std::vsnprintf(line->Alloc(room), static_cast<size_t>(room), fmt, ap);
  // n leaves out the closing NUL: with room for 80 bytes, a text of 80 is already cut short and
  // needs 81. The line then goes back to its old length and the piece is formatted again.
  if (n >= room) {
    line->SetLength(before);
    room = config->Alloc(n + 1);
    std::vsnprintf(line->Alloc(room), static_cast<size_t>(room), fmt, again);
  }
  va_end(again);
  va_end(ap);
  // Drops the unused room after the text. A failed format gives a negative n and adds nothing,
  // while earlier pieces stay.
  line->SetLength(before + (n > 0 ? n : 0));
  line->Terminate();
  // Only a newline at the very end sends the line; one in the middle waits along with the rest.
  // Output leaves the buffer filled, so it is cleared here.
  if (line->Length() > 0 && (*line)[line->Length() - 1] == '\n') {
    config->Output();
    line->Clear();
  }
  errno = savedErrno;
}

// Writes no newline, so with a config installed the prefix waits in the buffer and the next printf
// continues the same line.
void Q7Debug::Event() {
  StrBuf prefix;
  Q7DebugConfig::TsPid2StrBuf(prefix);
  printf("%s", prefix.Text());
}

void Q7Debug::ShowLevels(int showAll, StrBuf& buf) {
  for (int i = 0; i < NumericCount; ++i) {
    // The values shown are the global ones; a thread's own higher level doesn't appear.
    tunable* t = GetTunable(i);
    if (showAll || t->isSet) buf << t->name << ": " << Value(i) << "\n";
  }
  for (int s = 0; s < StringCount; ++s) {
    // String tunables are fetched by an index from 0, but their values by a number counted on from
    // StringBase.
    stunable* t = GetStringTunable(s);
    if (showAll || t->isSet) buf << t->name << ": " << GetString(StringBase + s) << "\n";
  }
}

bool Q7Debug::IsSecret(const StrPtr& name) {
  // Matched anywhere in the name and in any letter case, so "passw" covers both "password" and
  // "passwd".
  static const char* const kParts[] = {"passw", "ticket", "token", "secret", "secondfactor", "mangle"};
  for (const char* part : kParts)
    if (ContainsFolded(name, part)) return true;
  // These must match the whole name, because such short texts turn up inside harmless ones:
  // "hotpath" contains "otp".
  static const char* const kNames[] = {"otp", "2fa"};
  for (const char* exact : kNames)
    if (StrPtr::CCompare(name.Text(), exact) == 0) return true;
  return false;
}

// Returns a reference, not a copy: the mask is static and stays valid, but an unmasked value lasts
// only as long as the caller's own.
const StrPtr& Q7Debug::Masked(const StrPtr& name, const StrPtr& value) {
  static const StrRef kMask("***");
  return IsSecret(name) ? kMask : value;
}

Q7DebugConfig::~Q7DebugConfig() {
  // Clears the pointer of the calling thread only, so a config should be destroyed on the thread
  // that installed it.
  if (q7debughelp == this) q7debughelp = nullptr;
  delete buf;
  // A log is owned only when Clone made it; one set from outside belongs to someone else.
  if (cloned) delete elog;
}

void Q7DebugConfig::Install() { q7debughelp = this; }

StrBuf* Q7DebugConfig::Buffer() {
  if (!buf) buf = new StrBuf;
  return buf;
}

// Returns the room left after the present text, at least s. The total msz only grows: with 30
// bytes in use, asking for 80 raises it to 110 if it was less, and an empty buffer is later
// offered all 110.
int Q7DebugConfig::Alloc(int s) {
  int l = Buffer()->Length();
  if (msz < l + s) msz = l + s;
  return msz - l;
}

void Q7DebugConfig::Output() {
  if (!buf) return;
  // A hook gets the buffer itself, without a time stamp, and takes the place of both the log and
  // stderr.
  if (hook) {
    hook(context, buf);
    return;
  }
  // Built as a separate line, so the stamp doesn't end up in the buffer.
  StrBuf line;
  if (q7debug.GetLevel(DT_TIME) > 0) TsPid2StrBuf(line);
  line.Append(buf);
  if (elog)
    elog->LogWrite(line, 0);
  else
    std::fwrite(line.Text(), 1, static_cast<size_t>(line.Length()), stderr);
}

// The new config gets its own copy of the log but no hook and no pending text; without a log it
// writes to stderr. The caller owns it.
Q7DebugConfig* Q7DebugConfig::Clone() {
  Q7DebugConfig* c = new Q7DebugConfig;
  if (elog) {
    c->elog = elog->CloneSink();
    c->cloned = 1;
  }
  return c;
}

// Only makes the copy. The new thread must call Install itself, because the pointer it sets is per
// thread.
Q7DebugConfig* Q7DebugConfig::ThreadClone() { return q7debughelp ? q7debughelp->Clone() : nullptr; }

void Q7DebugConfig::TsPid2StrBuf(StrBuf& buf) {
  char stamp[64];
  DateTimeHighPrecision::Now().Fmt(stamp);
  // Whatever the buffer held is dropped, so the stamp has to be written before the line's text.
  buf.Clear();
  buf << stamp << " pid " << static_cast<int>(getpid()) << ": ";
}

namespace {

constexpr int kNever = 1000000000;

// Rows by TrackerType, columns by level -1 to 5. The rows of the database
// locks and pages report at level -1 already; everything reports at levels
// 0 and 1; from level 2 on only what is large is worth a report.
struct TrackerRow {
  // The slot is the level plus one, so level -1 reads slot 0.
  int threshold[7];
};

// Levels 0 and 1 share the threshold 1, so any amount but zero reports there. Row(100, 500, 1000,
// 5000) becomes 1000000000, 1, 1, 100, 500, 1000, 5000.
constexpr TrackerRow Row(int l2, int l3, int l4, int l5, int minus1 = kNever) {
  return {{minus1, 1, 1, l2, l3, l4, l5}};
}

// Rows are found by position, so their order must follow TrackerType. A row left out at the end
// would be filled with zeros, and even an amount of 0 would then report.
constexpr TrackerRow kGrid[TT_LAST] = {
    Row(1, 1, 1, 1),                                  // TT_SERVER_FATAL
    Row(1, 1, 1, 1),                                  // TT_SERVER_AUTH
    Row(10000, 100000, 1000000, 10000000),            // TT_SERVER_CLOCK
    Row(10000, 100000, 1000000, 10000000),            // TT_SERVER_CPU
    Row(100, 500, 1000, 5000),                        // TT_SERVER_MEM
    Row(1000, 10000, 100000, 1000000),                // TT_SERVER_PAUSED
    Row(1, 1, 1, 1, 1),                               // TT_DB_LOCKS
    Row(10000, 100000, 1000000, 10000000, 1),         // TT_DB_ROWS_IN
    Row(10000, 100000, 1000000, 10000000, 1),         // TT_DB_ROWS_OUT
    Row(10000, 100000, 1000000, 10000000, 1),         // TT_DB_PAGE_IN
    Row(10000, 100000, 1000000, 10000000, 1),         // TT_DB_PAGE_OUT
    Row(1000, 10000, 100000, 1000000),                // TT_DB_READ_WAIT
    Row(1000, 10000, 100000, 1000000),                // TT_DB_WRITE_WAIT
    Row(1000, 10000, 100000, 1000000),                // TT_DB_PEEK_WAIT
    Row(1000, 10000, 100000, 1000000),                // TT_DB_READ_HELD
    Row(1000, 10000, 100000, 1000000),                // TT_DB_WRITE_HELD
    Row(1000, 10000, 100000, 1000000),                // TT_DB_PEEK_HELD
    Row(1, 1, 1, 1),                                  // TT_DB_WEDGED
    Row(100, 1000, 10000, 100000),                    // TT_DB_REORG_CNT
    Row(100, 1000, 10000, 100000),                    // TT_DB_SPLIT_CNT
    Row(10000, 10000, 10000, 10000),                  // TT_RPC_MSGS
    Row(10, 100, 100, 100),                           // TT_RPC_MBYTES
    Row(1, 1, 1, 1),                                  // TT_RPC_ERRORS
    Row(10000, 100000, 1000000, 10000000),            // TT_RMTDB_ROWS
    Row(1000, 10000, 100000, 1000000),                // TT_RMTDB_TIME
    Row(1000, 10000, 100000, 1000000),                // TT_TRIGGER_TIME
    Row(1000, 10000, 100000, 1000000),                // PX_SUB_ADDS
    Row(1, 1, 1, 1),                                  // PX_SUB_FAILS
    Row(1000, 10000, 100000, 1000000),                // PX_FAULTS
    Row(100, 1000, 10000, 100000),                    // PX_FAULTS_MB
    Row(1000, 10000, 100000, 1000000),                // PX_FAULTS_OTH
    Row(1000, 10000, 100000, 1000000),                // PX_FLUSHES
    Row(1000, 10000, 100000, 1000000),                // PX_DELIVERIES
    Row(1000000, 10000000, 100000000, 1000000000),    // PX_DELIVERIES_BYTES
    Row(1000, 10000, 100000, 1000000),                // PX_TOT_FAULTS
    Row(1000000, 10000000, 100000000, 1000000000),    // PX_TOT_FAULTS_BYTES
    Row(1000, 10000, 100000, 1000000),                // PX_DIRECT_COUNT
    Row(1000000, 10000000, 100000000, 1000000000),    // PX_DIRECT_BYTES
    Row(1000, 10000, 100000, 1000000),                // TT_LT_OPENS
    Row(1000, 10000, 100000, 1000000),                // TT_LT_CLOSES
    Row(1000, 10000, 100000, 1000000),                // TT_LT_CHECKINS
    Row(1000, 10000, 100000, 1000000),                // TT_LT_EXISTS
    Row(1000, 10000, 100000, 1000000),                // TT_LT_READS
    Row(1000000, 10000000, 100000000, 1000000000),    // TT_LT_READBYTES
    Row(1000, 10000, 100000, 1000000),                // TT_LT_WRITES
    Row(1000000, 10000000, 100000000, 1000000000),    // TT_LT_WRITEBYTES
    Row(1000, 10000, 100000, 1000000),                // TT_LT_DIGESTS
    Row(1000, 10000, 100000, 1000000),                // TT_LT_FILESIZES
    Row(1000, 10000, 100000, 1000000),                // TT_LT_MODTIMES
    Row(1000, 10000, 100000, 1000000),                // TT_LT_COPIES
    Row(1000, 10000, 100000, 1000000),                // TT_LT_DELETES
    Row(1000, 10000, 100000, 1000000),                // TT_LT_S3UPLOADS
    Row(1000, 10000, 100000, 1000000),                // TT_LT_S3DOWNLOADS
    Row(1000, 10000, 100000, 1000000),                // TT_LT_S3DELETES
    Row(1000, 10000, 100000, 1000000),                // TT_LT_S3STATS
    Row(1, 10, 100, 1000),                            // TT_LT_S3RETRIES
};

}  // namespace

int Tracker::Over(TrackerType t, long long amount) {
  // The clamped level is stored back in the tracker and keeps the table index between 0 and 6.
  if (level < -1) level = -1;
  if (level > 5) level = 5;
  if (t < 0 || t >= TT_LAST) return 0;
  // Reaching the threshold is enough: at level 3, TT_SERVER_MEM reports 500 but not 499.
  return amount >= kGrid[t].threshold[level + 1];
}

// More users give a higher level and so fewer reports: 4 users give 2, 5 give 3, 100 give 4 and
// 1000 give 5. A database read wait then has to reach 1000 at level 2 but 1000000 at level 5.
int Tracker::UsersToLevel(int users) {
  if (users < 5) return 2;
  if (users < 100) return 3;
  if (users < 1000) return 4;
  return 5;
}
