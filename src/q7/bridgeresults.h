// The result list of one run: every text, track line, tagged dictionary,
// message and spec form a command reported, in the order it arrived.
//
// Items own what they hold; the list owns its items and is emptied at the
// start of every run, unless a consumer has taken an item: then the list
// only marks it discarded and the consumer releases it. Binary output is kept byte for byte (NUL bytes
// included), and a dictionary item keeps the received variables in the
// order the server sent them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "clientlib/support/error.h"
#include "clientlib/support/heapuse.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"
#include "q7/bridgespec.h"

namespace q7 {

enum class Q7BridgeResultType { STRING = 0, TRACK = 1, DICT = 2, ERROR = 3, SPEC = 4 };

struct Q7BridgeResult {
  Q7BridgeResultType type = Q7BridgeResultType::STRING;
  // 0: the list's; 1: taken by a consumer; 2: taken and since discarded by
  // the list, so the consumer is the last holder.
  int taken = 0;
  std::unique_ptr<StrBuf> str;
  std::unique_ptr<StrBufDict> dict;
  std::unique_ptr<Error> err;
  std::unique_ptr<Q7BridgeSpecData> spec;
};

// A consumer offered every item as it arrives, before the list keeps it:
// `take` answers true when it has used the item up (printed it, say), and
// the list then neither keeps it nor counts it toward its limit. `index` is
// the item's place among everything the run reported, kept or taken. The
// item is valid only during the call. Track lines are never offered: a
// block of them may still turn out to be text.
struct Q7BridgeResultSink {
  bool (*take)(void* context, int index, const Q7BridgeResult& item) = nullptr;
  void* context = nullptr;
};

class Q7BridgeResults {
 public:
  Q7BridgeResults();
  ~Q7BridgeResults();
  Q7BridgeResults(const Q7BridgeResults&) = delete;
  Q7BridgeResults& operator=(const Q7BridgeResults&) = delete;

  // A message item unless the error is empty; counted by its severity.
  void AddOutput(const Error& err);
  // A text item of exactly length bytes.
  void AddOutput(const char* text, int length);
  // A dictionary item; takes the dictionary over.
  void AddOutput(std::unique_ptr<StrBufDict> dict);
  // A spec form item; takes the spec data over.
  void AddOutput(std::unique_ptr<Q7BridgeSpecData> spec);
  void AddTrack(const char* text, int length);
  // Drops the track items at the end of the list.
  void DeleteTrack();
  void Reset();
  // Stays installed across runs until replaced; none detaches it.
  void SetSink(Q7BridgeResultSink s) { sink = s; }

  int Count() const { return static_cast<int>(items.size()); }
  // Null for an index outside the list.
  const Q7BridgeResult* Get(int i) const;
  // The item at i, kept alive for the caller past a reset of the list until
  // it hands the item back with Release; null for an index outside the list.
  Q7BridgeResult* Take(int i);
  // Hands a taken item back: to the list while it still holds it, deleted
  // when the list has discarded it since.
  static void Release(Q7BridgeResult* item);

  // Whether the list reached the most a command may hold (cmd.memory.limit,
  // in MiB; 0 = no limit): what the allocator holds beyond what it held at
  // the last reset, measured (heapuse.h), so any shape of item counts at
  // its real cost. From then on it takes nothing more but the one
  // error that says so, and the command's connection is given up (the user
  // object is no longer alive): a server cannot fill memory with records
  // that a command collects.
  bool Overflowed() const { return overflowed; }
  int64_t HeldBytes() const { return heldBytes; }

  int ErrorCount() const { return errorCount; }
  int WarningCount() const { return warnCount; }
  // The error as plain text in a malloc'd copy (the caller frees it).
  static char* FmtMessage(const Error& err);
  // Empty, or "\n\t" and the label when the list holds items. The second
  // argument is not read.
  void Fmt(const char* label, const void* unused, StrBuf& out) const;
  // The errors and warnings are read as items; these leave out as it is.
  void FmtErrors(StrBuf&) const {}
  void FmtWarnings(StrBuf&) const {}

  int infoCount = 0;
  int warnCount = 0;
  int errorCount = 0;
  int trackCount = 0;
  int dictCount = 0;
  int specCount = 0;
  int stringCount = 0;
  int apiLevel = 97;

 private:
  // Releases the last item, or leaves it to the consumer that took it.
  void DiscardLast();
  // Counts an item of `bytes` about to be added; false (the item is
  // dropped) once the list is over its limit.
  bool Hold(int64_t bytes);
  // Offers the item to the sink, else keeps it when it fits; true when it
  // was reported either way.
  bool Report(std::unique_ptr<Q7BridgeResult> item, int64_t bytes);

  std::vector<std::unique_ptr<Q7BridgeResult>> items;
  static constexpr int kItemsPerMeasure = 256;
  int64_t heldBytes = 0;
  int64_t heapAtReset = 0;
  heapuse::PacedReading heapReads;
  int64_t heldAtMeasure = 0;
  int itemsUnmeasured = 0;
  bool overflowed = false;
  Q7BridgeResultSink sink;
  // Items the sink took in this run.
  int taken = 0;
};

}  // namespace q7
