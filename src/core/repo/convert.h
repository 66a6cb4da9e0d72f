// The words of status bits, one status side from file facts, the records of
// exchanges and progress, and the name tables of the package. Their messages
// of the "proto" output format are made in core/messages.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/record.h"
#include "core/ioutils/ioutils.h"
#include "core/repo/refs.h"
#include "core/repo/restore.h"
#include "core/repo/status.h"
#include "core/repo/version.h"

namespace repo {

// The word of a status for people, by the first bit group that matches:
// "added" (0x408), "modified" (0x1f3e0), "deleted" (0x810), "excluded" (2),
// "ignored" (1). A status without a word (0, restored or remote bits alone)
// has the empty word.
std::string StatusFlagToString(StatusFlag status);
// The same test: false for a status without a word.
bool statusFlagWord(StatusFlag status, std::string* word);

// One status side from the facts of a working item: type "D", "L" or "F"; the
// size (0 for a link); of the mode only the link bit; the time; the platform
// record; no node number and no link target (the status run adds those).
StatusDeltaInfo FsFileInfoToStatusItemInfo(const ioutils::FileInfo& info);
// The same from the facts a walk keeps, without the platform record.
StatusDeltaInfo FsFileInfoToStatusItemInfo(const ioutils::WalkFacts& info);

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
};

// The restore operations by name: "None", "Restored", "Deleted".
extern const std::map<std::string, RestoreOperation> RestoreOperations;

}  // namespace repo
