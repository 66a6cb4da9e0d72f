// Repository records as messages of the "proto" output format, the words of
// status bits, one status side from file facts, and the name tables of the
// package. Every conversion makes a new message and copies values; points in
// time become whole milliseconds since the Unix epoch, rounded toward earlier
// times (the zero point in time, an unset time, becomes -62135596800000).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/record.h"
#include "core/ioutils/ioutils.h"
#include "core/protoapi/tavix.pb.h"
#include "core/repo/refs.h"
#include "core/repo/restore.h"
#include "core/repo/status.h"
#include "core/repo/version.h"

namespace repo {

protoapi::ProtoStatusItem StatusItemToProtoStatusItem(const StatusItem& item);
// The side of a status item; the node number is not carried.
protoapi::ProtoStatusDeltaInfo StatusDeltaInfoToProto(const StatusDeltaInfo& info);
protoapi::ProtoVersion VersionToProtoVersion(const Version& version);
protoapi::ProtoCmdStatus StatusItemsToProtoCmdStatus(const StatusItems& items);

// The word of a status for people, by the first bit group that matches:
// "added" (0x408), "modified" (0x1f3e0), "deleted" (0x810), "excluded" (2),
// "ignored" (1). A status without a word (0, restored or remote bits alone)
// ends the process with the log line "illegal status flag: %d".
std::string StatusFlagToString(StatusFlag status);
// The same test without ending the process: false for a status without a word.
bool statusFlagWord(StatusFlag status, std::string* word);

// One status side from the facts of a working item: type "D", "L" or "F"; the
// size (0 for a link); of the mode only the link bit; the time; the platform
// record; no node number and no link target (the status run adds those).
StatusDeltaInfo FsFileInfoToStatusItemInfo(const ioutils::FileInfo& info);

// The result of "get exchanges".
struct CmdGetExchanges {
  static constexpr std::string_view kTypeName = "repo.CmdGetExchanges";
  std::vector<VersionExchange> Exchanges;
  std::vector<VersionExchange> Pending;
  template <class V>
  void Fields(V& v) {
    v("Exchanges", "exchanges", Exchanges);
    v("Pending", "pending", Pending);
  }
  protoapi::ProtoCmdGetExchanges ToProto() const;
};

// Progress of a long operation: determinate ones carry a fraction from 0 to 1.
struct GenericProgress {
  static constexpr std::string_view kTypeName = "repo.GenericProgress";
  bool IsDeterminate = false;
  float Progress = 0;
  std::string Label;
  template <class V>
  void Fields(V& v) {
    v("IsDeterminate", "isDeterminate", IsDeterminate);
    v("Progress", "progress", Progress);
    v("Label", "label", Label);
  }
  protoapi::ProtoGenericProgress ToProto() const;
};

// The restore operations by name: "None", "Restored", "Deleted".
extern const std::map<std::string, RestoreOperation> RestoreOperations;

}  // namespace repo
