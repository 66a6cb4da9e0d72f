/*
 * Turns status bits into a word and the facts of a working file into one side of a status delta,
 * through one helper shared by both kinds of file facts.
 */
#include "core/repo/convert.h"


namespace repo {

const std::map<std::string, RestoreOperation> RestoreOperations = {
    {"None", RestoreOperation_None},
    {"Restored", RestoreOperation_Restored},
    {"Deleted", RestoreOperation_Deleted},
};

bool statusFlagWord(StatusFlag status, std::string* word) {
  // The order decides when several groups are set: added together with deleted gives "added".
  if (status & (StatusWdAdded | StatusStageAdded)) {
    *word = "added";
  } else if (status & (StatusWdModified | StatusStageModified)) {
    *word = "modified";
  } else if (status & (StatusWdDeleted | StatusStageDeleted)) {
    *word = "deleted";
  } else if (status & StatusWdExcluded) {
    *word = "excluded";
  } else if (status & StatusWdIgnored) {
    *word = "ignored";
  } else {
    return false;
  }
  return true;
}

std::string StatusFlagToString(StatusFlag status) {
  std::string word;
  // The result can be ignored because a false return leaves the word untouched, hence empty.
  statusFlagWord(status, &word);
  return word;
}

namespace {

StatusDeltaInfo workingSide(bool isDir, uint32_t statMode, int64_t size, const timespec& time) {
  StatusDeltaInfo side;
  uint32_t mode = FileModeFromStat(statMode);
  // The folder flag is tested before the link bit, so it wins if both are set.
  if (isDir) {
    side.Type = ItemTypeDir;
  } else if (mode & FileModeSymlink) {
    side.Type = ItemTypeSymlink;
  } else {
    side.Type = ItemTypeFile;
  }
  side.Size = side.Type == ItemTypeSymlink ? 0 : size;
  // Permission bits are dropped: regular files with 0644 and 0755 both get mode 0.
  side.Mode = mode & FileModeSymlink;
  side.Mtime = StatusTimeFromTimespec(time);
  return side;
}

}  // namespace

StatusDeltaInfo FsFileInfoToStatusItemInfo(const ioutils::FileInfo& info) {
  StatusDeltaInfo side = workingSide(info.IsDir, info.Mode, info.Size, info.ModTime);
  if (info.HasSys) side.Sys = SysStatOf(info);
  return side;
}

StatusDeltaInfo FsFileInfoToStatusItemInfo(const ioutils::WalkFacts& info) {
  return workingSide(info.IsDir(), info.Mode, info.Size, info.ModTime);
}

}  // namespace repo
