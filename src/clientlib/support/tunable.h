// Tunables: every numeric limit, buffer size, time-out and switch of the
// client library, by name, with a default, bounds, a rounding step and a
// unit multiplier for the k and m suffixes; and three string tunables.
//
// Index space (GetIndex, GetTunable, GetString(int)): 0-416 the numeric
// rows in table order, of which 0-44 are the debug categories; 417 is no
// tunable; 418-420 the string rows.
//
// Settings are texts of comma-separated "name=value" items. Values are read
// in 64-bit: a value that does not fit a 32-bit tunable is refused (the
// tunable keeps its value) instead of wrapping; a value that fits is clamped
// to the row's bounds and rounded up to its step.
//
// The tables are process-wide and unlocked: they are set during start-up and
// configuration reading. A thread may override the debug categories for
// itself (`SetTLocal`); those levels are thread-local.
#pragma once

#include <atomic>

#include "clientlib/support/strbuf.h"

class Error;
struct ErrorId;

enum Q7DebugType {
  DT_DB,
  DT_DIFF,
  DT_DM,
  DT_DMC,
  DT_FTP,
  DT_HANDLE,
  DT_LBR,
  DT_MAP,
  DT_NET,
  DT_OPTIONS,
  DT_PEEK,
  DT_RCS,
  DT_RECORDS,
  DT_RPC,
  DT_SERVER,
  DT_SPEC,
  DT_TRACK,
  DT_OB,
  DT_VIEWGEN,
  DT_RPL,
  DT_SSL,
  DT_TIME,
  DT_CLUSTER,
  DT_ZK,
  DT_LDAP,
  DT_DVCS,
  DT_GRAPH,
  DT_CONNECTOR,  // kept for a connector product this program does not include
  DT_FOVR,
  DT_SCRIPT,
  DT_STG,
  DT_THREAD,
  DT_EXTS,
  DT_PROTECT,
  DT_HEARTBEAT,
  DT_SHELVE,
  DT_SQW,
  DT_STM,
  DT_PCHECK,
  DT_TOPOLOGY,
  DT_RESOURCE,
  DT_S3,
  DT_SUPTOOL,
  DT_ELOG,
  DT_DLTXFER,
  DT_LAST
};

class Q7Tunable {
 public:
  // Descriptive columns of a row for listings of tunables; nothing in the
  // library reads them.
  struct Listing {
    int sensitive;
    const ErrorId* description;
    const char* recVal;
    int svr;
    int restart;
    int support;
    int cat;
  };

  struct tunable {
    const char* name;
    int isSet;
    std::atomic<int> value;
    int minVal;
    int maxVal;
    int modVal;
    int k;
    int original;
    Listing listing;
  };

  struct stunable {
    const char* name;
    int isSet;
    const char* def;
    char* value;  // owned copy of the set text, or null
    Listing listing;
    const char* accepted;  // comma-separated accepted values, or null
  };

  enum { NumericCount = 417, StringBase = 418, StringCount = 3 };

  // Applies "name=value,name=value"; unknown names and refused values are
  // ignored.
  void Set(const char* set);
  // The same syntax, for debug categories only, for the calling thread.
  void SetTLocal(const char* set);
  // As Set, but items that only the command line, the environment or the
  // user's own enviro file may set (see IsSettableFromFile) are ignored:
  // for configuration files found up the directory tree.
  void SetFromConfigFile(const char* set);
  // Security-relevant names (ssl.*, filesys.restrictsymlinks, the debug
  // categories) are refused from such files.
  static int IsSettableFromFile(const char* name, int length);

  void Unset(const char* name);
  void UnsetAll();

  // The value of a numeric tunable (a debug category: the thread's level
  // when it has one); 0 for string tunables and unknown names.
  int GetLevel(const char* name) const;
  StrBuf GetString(const char* name) const;
  StrBuf GetString(int index) const;
  // 0-416 numeric, 418-420 string, -1 unknown.
  int GetIndex(const char* name) const;
  tunable* GetTunable(int i) const;
  stunable* GetStringTunable(int i) const;
  // 1 numeric, 2 string, 0 unknown.
  int IsKnown(const char* name) const;
  int IsSet(const char* name) const;
  // "-"? digits [kKmM]? within the 32-bit range.
  static int IsNumeric(const char* text);
  // Reports an unknown name or a value out of the row's bounds.
  int IsValid(const char* name, const char* value, Error* e) const;
  // Stores v without bounds and without marking the tunable set.
  void SetActive(int i, int v);
  static void Unbuffer();

  // The value of numeric row i (no thread override).
  static int Value(int i) { return list[i].value.load(std::memory_order_relaxed); }

 protected:
  // The thread's level of debug category i, or -1.
  static int ThreadLevel(int i);
  void Apply(const char* set, int mode);

  static tunable list[];
  static stunable slist[];
};

extern Q7Tunable q7tunable;

// A numeric tunable read often (on every send or receive): its row is
// found by name once, after which a read costs no lookup. Reads give what
// q7tunable.GetLevel(name) gives, a thread's debug level included.
class Q7TunableRef {
 public:
  explicit constexpr Q7TunableRef(const char* n) : name(n) {}
  int Get() const;

 private:
  const char* name;
  mutable std::atomic<int> index{kUnresolved};
  static constexpr int kUnresolved = -2;
};
