// The three-way status: the base version (HEAD or another target), the stage
// "main" and the working directory, compared path by path.
//
// Content is hashed only when size and time leave the question open. The file
// stages/main/status.cache remembers, per path, the modification time and the
// content hash of the last hashing, so a touched but unchanged file is hashed
// once per change of its time. It is binary, mapped when read and met in path
// order beside the comparison (never made into a map):
//
//   header   magic "TVXSTCA\0", format 2, record size, entry count, text
//            size, checksum of the whole file
//   records  per path in ascending byte order: time (ms), offsets and
//            lengths of the path and the 64-character hash in the text area
//   text     the paths and hashes back to back
//
// The text form of earlier builds ("tavix-status-cache 1\n" and one
// "<mtime ms>\t<hash>\t<path>\n" line per path) is still read, and replaced by
// the binary form at the next write. The file is written whole and only read
// here. An entry whose time is not older than the cache file itself counts as
// absent: the file may have been rewritten within the same clock tick after
// it was hashed. A cache that cannot be decoded (cut short, wrong checksum,
// out of order) counts as empty and is rebuilt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/builtins/fd.h"
#include "core/builtins/paths.h"
#include "core/builtins/record.h"
#include "core/ioutils/ioutils.h"
#include "core/repo/version.h"

namespace repo {

// Bit set of the status of one path. The values are those of the message
// enumeration, so a status is carried to messages unchanged.
using StatusFlag = int32_t;
inline constexpr StatusFlag StatusWdOffset = 0;
inline constexpr StatusFlag StatusStageOffset = 10;
inline constexpr StatusFlag StatusMiscOffset = 20;

inline constexpr StatusFlag StatusUntouched = 0;
inline constexpr StatusFlag StatusWdIgnored = 1 << StatusWdOffset;
inline constexpr StatusFlag StatusWdExcluded = 2 << StatusWdOffset;
inline constexpr StatusFlag StatusWdRestored = 4 << StatusWdOffset;
inline constexpr StatusFlag StatusWdAdded = 8 << StatusWdOffset;
inline constexpr StatusFlag StatusWdDeleted = 16 << StatusWdOffset;
inline constexpr StatusFlag StatusWdModified_Type = 32 << StatusWdOffset;
inline constexpr StatusFlag StatusWdModified_Size = 64 << StatusWdOffset;
inline constexpr StatusFlag StatusWdModified_Mtime = 128 << StatusWdOffset;
inline constexpr StatusFlag StatusWdModified_Hash = 256 << StatusWdOffset;
inline constexpr StatusFlag StatusWdModified_Symlink = 512 << StatusWdOffset;
inline constexpr StatusFlag StatusWdModified = 0x3e0;

inline constexpr StatusFlag StatusStageAdded = 1 << StatusStageOffset;
inline constexpr StatusFlag StatusStageDeleted = 2 << StatusStageOffset;
inline constexpr StatusFlag StatusStageModified_Type = 4 << StatusStageOffset;
inline constexpr StatusFlag StatusStageModified_Size = 8 << StatusStageOffset;
inline constexpr StatusFlag StatusStageModified_Mtime = 16 << StatusStageOffset;
inline constexpr StatusFlag StatusStageModified_Hash = 32 << StatusStageOffset;
inline constexpr StatusFlag StatusStageModified_Symlink = 64 << StatusStageOffset;
inline constexpr StatusFlag StatusStageModified = 0x1f000;

inline constexpr StatusFlag StatusRemoteOutdated = 1 << StatusMiscOffset;

// What the status lists beyond the items of paths.
using StatusFilter = builtins::Int;
inline constexpr StatusFilter StatusFilterDefault = 0;
inline constexpr StatusFilter StatusFilterDirectories = 1;  // one rolled-up item per working folder
// "Default" and "Directories" with their values.
extern const std::map<std::string, StatusFilter> StatusFilterFlags;

// Bits of the 32-bit file mode of status sides: the type in the high bits,
// the permission bits (low 9 bits), set-user-ID, set-group-ID and sticky.
inline constexpr uint32_t FileModeDir = 1u << 31;
inline constexpr uint32_t FileModeAppend = 1u << 30;
inline constexpr uint32_t FileModeExclusive = 1u << 29;
inline constexpr uint32_t FileModeTemporary = 1u << 28;
inline constexpr uint32_t FileModeSymlink = 1u << 27;
inline constexpr uint32_t FileModeDevice = 1u << 26;
inline constexpr uint32_t FileModeNamedPipe = 1u << 25;
inline constexpr uint32_t FileModeSocket = 1u << 24;
inline constexpr uint32_t FileModeSetuid = 1u << 23;
inline constexpr uint32_t FileModeSetgid = 1u << 22;
inline constexpr uint32_t FileModeCharDevice = 1u << 21;
inline constexpr uint32_t FileModeSticky = 1u << 20;
inline constexpr uint32_t FileModeIrregular = 1u << 19;
inline constexpr uint32_t FileModePerm = 0777;

// The 32-bit file mode of a stat mode (st_mode).
uint32_t FileModeFromStat(uint32_t statMode);

// A point in time of a status side, to the nanosecond. The ticks are held in
// a long double, whose 64-bit mantissa keeps every nanosecond of the file
// times of this era exact and which also reaches the year 1, the zero point
// in time that marks an unset time. The default value is the Unix epoch.
using StatusTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<long double, std::nano>>;
// 0001-01-01T00:00:00 UTC.
inline constexpr StatusTime ZeroStatusTime{std::chrono::duration<long double, std::nano>(-62135596800.0L * 1e9L)};

StatusTime StatusTimeFromTimespec(const timespec& time);
StatusTime StatusTimeFromMillis(int64_t millis);
// Whole milliseconds since the Unix epoch, rounded toward earlier times.
int64_t StatusTimeToMillis(const StatusTime& time);

struct StatusTimespec {
  int64_t Sec = 0;
  int64_t Nsec = 0;
  template <class V>
  void Fields(V& v) {
    v("Sec", "Sec", Sec);
    v("Nsec", "Nsec", Nsec);
  }
};

// The platform's own file-status record of a working item (struct stat),
// field by field.
struct SysStat {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  uint64_t Nlink = 0;
  uint32_t Mode = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint64_t Rdev = 0;
  int64_t Size = 0;
  int64_t Blksize = 0;
  int64_t Blocks = 0;
  StatusTimespec Atim;
  StatusTimespec Mtim;
  StatusTimespec Ctim;
  template <class V>
  void Fields(V& v) {
    v("Dev", "Dev", Dev);
    v("Ino", "Ino", Ino);
    v("Nlink", "Nlink", Nlink);
    v("Mode", "Mode", Mode);
    v("Uid", "Uid", Uid);
    v("Gid", "Gid", Gid);
    v("Rdev", "Rdev", Rdev);
    v("Size", "Size", Size);
    v("Blksize", "Blksize", Blksize);
    v("Blocks", "Blocks", Blocks);
    v("Atim", "Atim", Atim);
    v("Mtim", "Mtim", Mtim);
    v("Ctim", "Ctim", Ctim);
  }
};

// The stat record of a working item as the machine formats carry it.
SysStat SysStatOf(const ioutils::FileInfo& info);

// One side of a comparison: the facts of a stage entry or of a working item.
// An empty side has empty or zero fields and the Unix epoch as its time.
struct StatusDeltaInfo {
  ItemType Type;  // "F", "L", "D" or empty
  int64_t Size = 0;
  uint32_t Mode = 0;  // FileMode* bits
  StatusTime Mtime{};
  std::optional<SysStat> Sys;
  uint64_t NodeId = 0;  // always 0 in status results
  std::string Symlink;
  template <class V>
  void Fields(V& v) {
    v("Type", "type", Type);
    v("Size", "size", Size);
    v("Mode", "mode", Mode);
    v("Mtime", "mtime", Mtime);
    v("Sys", "sys", Sys);
    v("NodeId", "nodeId", NodeId);
    v("Symlink", "symlink", Symlink);
  }
};

// The version a working file was restored from.
struct RestoreInfo {
  builtins::Hash Origin;
  int64_t Revision = 0;
  template <class V>
  void Fields(V& v) {
    v("Origin", "origin", Origin);
    v("Revision", "revision", Revision);
  }
};

struct StatusDelta {
  StatusDeltaInfo HeadToStage;     // the stage side
  StatusDeltaInfo StageToWorkdir;  // the working side
  repo::RestoreInfo RestoreInfo;
  template <class V>
  void Fields(V& v) {
    v("HeadToStage", "headToStage", HeadToStage);
    v("StageToWorkdir", "stageToWorkdir", StageToWorkdir);
    v("RestoreInfo", "restoreInfo", RestoreInfo);
  }
};

struct StatusItem {
  repo::StatusDelta StatusDelta;
  StatusFlag Status = StatusUntouched;
  builtins::RelPath Path;
  template <class V>
  void Fields(V& v) {
    v("StatusDelta", "statusDelta", StatusDelta);
    v("Status", "status", Status);
    v("Path", "path", Path);
  }
};

using StatusItems = std::map<RelPath, StatusItem>;

// The result of one status in path order, for consumers that go through it
// once. A working file found untouched is kept as a reference to its walk
// entry instead of an item: most files of a large workspace are untouched,
// and a consumer that lists only changes (the human output) never makes
// records for them. The references point into the walk, which the result
// keeps when the status made it, or the caller's walk cache.
struct WorkingStats;

class StatusResult {
 public:
  // Every item in path order, untouched files included: each is made on the
  // fly into one reused item, valid only during its call. The first error a
  // visit returns ends the walk and is returned.
  Error ForEach(const std::function<Error(const StatusItem&)>& visit) const;
  // The items that are not untouched files of the walk, in path order; the
  // rest have the status StatusUntouched.
  const std::vector<StatusItem>& Kept() const { return kept_; }
  // The number of items ForEach visits.
  size_t size() const { return kept_.size() + untouched_.size(); }

  // A run of consecutive items in path order: kept items and untouched files
  // by their places among their own kind.
  struct Range {
    size_t keptBegin = 0, keptEnd = 0;
    size_t untouchedBegin = 0, untouchedEnd = 0;
    size_t size() const { return keptEnd - keptBegin + untouchedEnd - untouchedBegin; }
  };
  // Every item cut into runs that follow one another in path order: each
  // holds at least itemsPerRange and fewer than twice that of the more
  // numerous kind (kept items or untouched files; all of them when there are
  // fewer), with the items of the other kind that fall between them. One
  // empty run for an empty result. The runs can be visited on several
  // threads at once.
  std::vector<Range> Split(size_t itemsPerRange) const;
  // Whether every visit gives the same items. Not so when the items carry
  // platform records that are read again from the files at each visit (a
  // walk that did not keep them): a file can change between two visits.
  bool Repeatable() const;
  // As ForEach, over the items of one run of Split.
  Error ForEachIn(const Range& range, const std::function<Error(const StatusItem&)>& visit) const;
  // Every item in one map; from a result that is going away the kept items
  // are moved there.
  StatusItems ToMap() const&;
  StatusItems ToMap() &&;

 private:
  friend class statusRun;
  struct untouchedFile {
    const ioutils::WalkEntry* walked;
  };
  std::vector<StatusItem> kept_;
  std::vector<untouchedFile> untouched_;
  std::shared_ptr<const ioutils::SortedWalk> ownWalk_;
  // Where the rest of the platform record of an untouched file comes from
  // when the items carry it: the walk's table, or the file read again.
  std::shared_ptr<const WorkingStats> workdir_;
};

// A directory walk (ioutils::DirWalkR of the working directory).
using DirItems = std::unordered_map<RelPath, ioutils::DirItem>;
// The same walk in path order (ioutils::DirWalkSorted), as the status makes it.
using WalkedItems = ioutils::SortedWalk;

struct StatusOptions {
  std::string BaseTarget;  // empty: "head"
  // A walk of the working directory made by the caller, used instead of a new
  // one; it must list folders when the filter asks for them. Not owned.
  const DirItems* DirItemsCache = nullptr;
  // Working files whose names are not valid UTF-8 are left out of the status.
  // When set, their paths (sorted) are put here; otherwise the status warns
  // about them on standard error. Not owned.
  std::vector<RelPath>* UnstorablePaths = nullptr;
  // A base version the snapshot does not hold is read by the status itself:
  // its index is mapped and met in path order (or, with indexes switched
  // off, its files are read). Unset, such a base is an error.
  bool ReadBase = false;
  // As DirItemsCache, the walk in path order (WalkForStatus); used when
  // DirItemsCache is unset. Not owned.
  const WalkedItems* WalkCache = nullptr;
  // As WalkCache, a walk the caller has started: the status asks for it only
  // when it compares, so reading the base version, the stage list and the
  // cache overlaps the walk. Used when neither cache is set; what it returns
  // must outlive the result.
  std::function<Result<const WalkedItems*>()> PendingWalk;
  // A workspace is compared in parts on several threads, each part at least
  // this many working files; 0 takes the default. The result is the same
  // whatever the parts (tests make them small).
  size_t PathsPerPart = 0;
  // The working side of every item carries the platform's stat record
  // (StatusDeltaInfo::Sys): from the walk when it kept them (WalkForStatus
  // with keepStat), else read again from the file when the item is made or
  // visited; an output that never shows it (the human one) turns it off.
  bool WithSys = true;
};

// The warning that names working files left out for their names.
std::string UnstorablePathsWarning(const std::vector<RelPath>& paths);

// The query form of a status item: times as milliseconds since the Unix
// epoch, no platform record and no node number.
struct JsonStatusDeltaInfo {
  ItemType Type;
  int64_t Size = 0;
  int64_t Mtime = 0;
  uint32_t Mode = 0;
  std::string Symlink;
  template <class V>
  void Fields(V& v) {
    v("Type", "type", Type);
    v("Size", "size", Size);
    v("Mtime", "mtime", Mtime);
    v("Mode", "mode", Mode);
    v("Symlink", "symlink", Symlink);
  }
};

struct JsonStatusDelta {
  JsonStatusDeltaInfo HeadToStage;
  JsonStatusDeltaInfo StageToWorkdir;
  repo::RestoreInfo RestoreInfo;
  template <class V>
  void Fields(V& v) {
    v("HeadToStage", "headtostage", HeadToStage);
    v("StageToWorkdir", "stagetoworkdir", StageToWorkdir);
    v("RestoreInfo", "restoreinfo", RestoreInfo);
  }
};

struct JsonStatusItem {
  JsonStatusDelta StatusDelta;
  StatusFlag Status = StatusUntouched;
  builtins::RelPath Path;
  template <class V>
  void Fields(V& v) {
    v("StatusDelta", "statusdelta", StatusDelta);
    v("Status", "status", Status);
    v("Path", "path", Path);
  }
};

JsonStatusItem StatusToJsonStatus(const StatusItem& item);

// The walk of the working directory a status with this filter makes: files,
// and folders for StatusFilterDirectories, links not followed. A caller that
// walks by itself (to overlap the walk with other work) passes the result as
// StatusOptions::WalkCache. With keepStat the walk keeps the rest of each
// file's stat record (for StatusOptions::WithSys), so that it is not read again.
Result<WalkedItems> WalkForStatus(const AbsPath& workdir, StatusFilter filter, bool keepStat = false);

// The paths the status cache file holds as a status reads it (entries not
// older than the file, in path order); none when it cannot be decoded.
std::vector<std::string> StatusCachePaths(const AbsPath& cacheFile);

// Drops the status cache's entries of these paths (sorted or not). A command
// that writes working files calls it before the first write: a file it
// writes may take the time an entry holds, and the entry's hash would then
// stand for the new content. When the cache cannot be rewritten it is
// removed; an error only when neither works.
Error ForgetCachedStatus(const Repository& repo, const std::vector<RelPath>& paths);

}  // namespace repo
