// File-system helpers the local repository rests on: copies (copy-on-write
// clones where the file system has them), a parallel folder walk, processing
// order of paths, parallel renames, whole-file writes and the item lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"

namespace ioutils {

using builtins::AbsPath;
using builtins::Error;
using builtins::RelPath;
using builtins::Result;

// The user-immutable bit of FileInfo::Flags (FS_IMMUTABLE_FL on this platform).
inline constexpr uint32_t UF_IMMUTABLE = 2;

// Receives a copy of every block a stream copy writes; an error ends the copy.
using ProgressSink = std::function<Error(std::string_view block)>;

struct CopyFileOptions {
  bool PathsAreOnTheSameDrive = false;   // clone instead of streaming
  bool PerformDestinationCheck = false;  // a link at dst is removed, a read-only dst made writable
  bool EnsureDir = false;                // create dst's folder first
  // The caller has just found nothing at dst: the checks of what stands there
  // are skipped (a file that appears meanwhile is replaced all the same).
  bool DestinationIsAbsent = false;
  ProgressSink Progress;                 // optional
};

// Bit set of what a walk lists.
enum class WalkOpts : uint32_t {
  None = 0,
  Dirs = 1,                  // folders
  Files = 2,                 // everything that is not a folder
  Hidden = 4,                // items whose names begin with "."
  AccessRepos = 8,           // enter and list ".tavix" and ".git"
  RequestUniqueNodeId = 16,  // fill DirItem::NodeId
  // DirWalkSorted keeps the rest of each listed item's stat record
  // (SortedWalk::StatOf) beside its facts, for callers that print it.
  KeepStat = 32,
};
constexpr WalkOpts operator|(WalkOpts a, WalkOpts b) {
  return static_cast<WalkOpts>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr WalkOpts operator&(WalkOpts a, WalkOpts b) {
  return static_cast<WalkOpts>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
constexpr bool HasOpt(WalkOpts set, WalkOpts bit) { return (set & bit) != WalkOpts::None; }

// Links are followed when bit 2 is set.
enum class SymlinkPolicy : uint32_t {
  Dont_FollowSymlinks = 1,
  FollowSymlinks = 2,
};

// The rest of the platform's stat record of an item: what FileInfo does not
// hold already (type and permissions, size and modification time). Kept
// compact because a walk holds one per file: 80 bytes instead of 144.
struct StatRecord {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  uint64_t Nlink = 0;
  uint64_t Rdev = 0;
  int64_t Blocks = 0;
  int64_t AtimeSec = 0;
  int64_t CtimeSec = 0;
  uint32_t AtimeNsec = 0;
  uint32_t CtimeNsec = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t Blksize = 0;
};
StatRecord StatRecordFromStat(const struct stat& st);

// Facts of one item, read without following links.
struct FileInfo {
  std::string Name;      // base name
  int64_t Size = 0;
  timespec ModTime{};    // modification time, nanosecond precision
  StatRecord Sys;        // valid when HasSys
  uint32_t Mode = 0;     // st_mode: type and permission bits
  // File flags (UF_IMMUTABLE); read only where a caller needs them, 0 otherwise.
  uint32_t Flags = 0;
  bool IsDir = false;
  bool HasSys = false;   // Sys holds the platform's stat record

  bool IsSymlink() const { return S_ISLNK(Mode); }
  bool IsRegular() const { return S_ISREG(Mode); }
  uint32_t Perm() const { return Mode & 07777; }
  int64_t ModTimeUnixMilli() const { return int64_t(ModTime.tv_sec) * 1000 + ModTime.tv_nsec / 1000000; }
};

// The facts of an item from its stat record.
FileInfo FileInfoFromStat(std::string name, const struct stat& st);

// One walk result.
struct DirItem {
  builtins::AbsPath AbsPath;    // the item
  builtins::AbsPath ParentDir;  // the folder it was listed in
  FileInfo Info;
  uint64_t NodeId = 0;  // inode number; 0 unless RequestUniqueNodeId
};

// One rename of RenameFiles. Src is never empty.
struct RenameTask {
  builtins::AbsPath Src;
  builtins::AbsPath Dst;
};

// Counter of pending background work that can be waited for.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(WaitGroup&& other) noexcept : pending_(other.pending_.load()) {}
  void Add(int64_t n);
  void Done() { Add(-1); }
  void Wait() const;

 private:
  std::atomic<int64_t> pending_{0};
};

// The lock taken around a shared repository file. On this platform it creates
// nothing on disk and excludes nobody; it exists so callers keep the
// take/release discipline around shared files.
class ItemLock {
 public:
  ItemLock() = default;
  ItemLock(ItemLock&& other) noexcept
      : item(std::move(other.item)),
        lockpath(std::move(other.lockpath)),
        wg(std::move(other.wg)),
        cancelled(other.cancelled.load()) {}

  // Releases the lock: cancelled goes to 0, then pending work is waited for.
  void UnlockItem();

  const builtins::AbsPath& Item() const { return item; }
  const builtins::AbsPath& LockPath() const { return lockpath; }
  int32_t Cancelled() const { return cancelled.load(); }

 private:
  friend ItemLock NewItemLock(const builtins::AbsPath& item);
  builtins::AbsPath item;
  builtins::AbsPath lockpath;
  WaitGroup wg;
  std::atomic<int32_t> cancelled{0};
};

// Copies src to dst (a link at src is followed). The bytes go to a temporary
// file beside dst that is renamed onto it, so a failure never leaves a partial
// dst and an existing dst stays as it was. A stream copy gives a new dst 0666
// less the umask and an existing one keeps its permissions; a clone carries
// src's permissions and times, never its immutable flag. Without
// PerformDestinationCheck a stream copy refuses a link at dst rather than
// write through it; a clone replaces the link.
Error CopyFile(const AbsPath& src, const AbsPath& dst, const CopyFileOptions& opts);
// As CopyFile, from a file the caller opened for reading (srcName names it in
// errors); the descriptor stays the caller's.
Error CopyFileFrom(int src, const AbsPath& srcName, const AbsPath& dst, const CopyFileOptions& opts);

// Options of CopyFileInto.
struct CopyIntoOptions {
  bool PathsAreOnTheSameDrive = false;  // clone instead of streaming
  // The caller has just found nothing at the name: what stands there is not
  // looked up (a file that appears meanwhile is replaced all the same).
  bool DestinationIsAbsent = false;
  // Given: the copy's access and modification time, set before the copy takes
  // its name, so the name never shows the copy with another time.
  std::optional<timespec> Time;
  // Given: the copy's permission bits exactly (no umask), whatever src's or
  // those of a file it replaces.
  std::optional<mode_t> Mode;
  // src does not change (a stored object): a regular src is copied to the size
  // fstat gave, without asking once more to be told its end.
  bool SourceIsFixed = false;
  // Given: every byte of the copy is handed to Check in order before the copy
  // takes its name (streamed through as it is copied; a clone, which shares
  // the blocks without reading them, is read back), then CheckEnd is called.
  // An error from either stops the copy: nothing takes the name.
  ProgressSink Check;
  std::function<Error()> CheckEnd;
};

// As CopyFileFrom with PerformDestinationCheck, for a destination named
// relative to an open folder: the copy is written under a temporary name in
// `folder` (TemporaryName) and renamed
// onto `name` there, every step relative to the folder, so no path is walked
// again and nothing is written through a link (a link at the name is
// replaced, never followed). src is open for reading and srcStat is its
// fstat. A stream copy
// keeps the permissions of a file it replaces (with the owner's write bit,
// as a read-only file is made writable first) and gives a new file 0666
// less the umask; a clone carries src's permissions and times, never its
// immutable flag. srcName and dstName name both in errors.
Error CopyFileInto(int src, const struct stat& srcStat, const AbsPath& srcName, int folder, const std::string& name,
                   const AbsPath& dstName, const CopyIntoOptions& opts);

// A fresh temporary name for writing the file `name` whole beside it:
// ".~tavix-" + 16 random lower-case hexadecimal digits + ".tmp", 28 bytes
// whatever the length of `name`.
std::string TemporaryName(std::string_view name);
// Whether name is that of the temporary file that writing a file whole (or
// CopyFileInto, or a restored link) leaves behind when it is stopped: the
// pattern of TemporaryName.
bool IsTemporaryName(std::string_view name);
// Whether a clone (FICLONE) or an in-kernel copy failed with err only because
// the file systems cannot do it, so that streaming the bytes is the way on.
bool IsCopyUnsupported(int err);
// Removes the files and links in the open folder whose names are temporary
// names (never folders, never other names); what cannot be listed or removed
// stays.
void RemoveTemporaryFiles(int folder);

// Opens root/relative for reading without following a symbolic link on the
// way or at the end: "it is a symbolic link" names the element that is one.
// The relative path must be plain (no empty, "." or ".." element). The file
// is opened without blocking (a FIFO does not wait for a writer); the caller
// owns the descriptor.
Result<int> OpenFileBelow(const AbsPath& root, const RelPath& relative);

// Opens `relative` below the open folder `dir` in one system call, refusing
// links anywhere on the way (the last element included) and any way out of
// `dir`; -1 with errno set when it cannot, also where the system lacks the
// call. Callers that fail here walk the path one element at a time, which
// tells what stands in the way.
int OpenBeneath(int dir, const std::string& relative, uint64_t flags);

// Walks root in parallel and returns every item below it (never root itself)
// that passes the options. The map carries no order. With FollowSymlinks a
// folder the walk is already inside (reached again through a link) is neither
// entered nor listed, so link cycles end; a link whose target cannot be read
// for another reason than absence (a loop of links) fails the walk, as does a
// folder that cannot be opened or read.
Result<std::unordered_map<AbsPath, DirItem>> DirWalk(const AbsPath& root, WalkOpts opts, SymlinkPolicy policy);
// As DirWalk, keyed by the path relative to root (root in clean form).
Result<std::unordered_map<RelPath, DirItem>> DirWalkR(const AbsPath& root, WalkOpts opts, SymlinkPolicy policy);

// The facts a sorted walk keeps of an item: what tells a change (type and
// permissions, size, modification time) and the node number, which tells
// the same item when the rest of its stat record is read again later. 40
// bytes instead of FileInfo's 168: a walk holds one per file.
struct WalkFacts {
  static constexpr uint32_t kNoStat = UINT32_MAX;

  int64_t Size = 0;
  timespec ModTime{};  // nanosecond precision
  uint64_t Ino = 0;
  uint32_t Mode = 0;  // st_mode: type and permission bits
  // Where the walk keeps the rest of the stat record (WalkStatTable), or
  // kNoStat. In the padding the other fields leave, so it costs no room.
  uint32_t Stat = kNoStat;

  bool IsDir() const { return S_ISDIR(Mode); }
  bool IsSymlink() const { return S_ISLNK(Mode); }
  bool IsRegular() const { return S_ISREG(Mode); }
  int64_t ModTimeUnixMilli() const { return int64_t(ModTime.tv_sec) * 1000 + ModTime.tv_nsec / 1000000; }
};
static_assert(sizeof(WalkFacts) == 40);
WalkFacts WalkFactsFromStat(const struct stat& st);

// The rest of the stat records of a sorted walk's items (WalkOpts::KeepStat),
// 24 bytes an item: the access and change times as seconds from the
// modification time (which the facts hold) and nanoseconds, the blocks, and
// an index into the few distinct sets of device, links, owner, group,
// special device and block size that a tree holds (nearly every file of a
// workspace has the same). A record that does not fit (times more than 68
// years from the modification time, 2 TiB of blocks) is not kept. Filled by
// the walk's workers; read once the walk has ended.
class WalkStatTable {
 public:
  struct Record {
    int32_t AtimeFromMtime = 0;  // seconds
    int32_t CtimeFromMtime = 0;
    uint32_t AtimeNsec = 0;
    uint32_t CtimeNsec = 0;
    uint32_t Blocks = 0;
    uint32_t Shared = 0;
  };
  struct Shared {
    uint64_t Dev = 0;
    uint64_t Nlink = 0;
    uint64_t Rdev = 0;
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    uint32_t Blksize = 0;
    auto operator<=>(const Shared&) const = default;
  };
  // One writer's room in the table and its last shared set (each of the
  // walk's workers has its own).
  struct Writer {
    Record* records = nullptr;
    uint32_t first = 0;  // the index of records[0]
    uint32_t used = 0;
    Shared lastShared;
    uint32_t lastSharedAt = UINT32_MAX;
  };
  static constexpr uint32_t kRecordsPerPage = 1024;

  WalkStatTable();
  ~WalkStatTable();
  WalkStatTable(const WalkStatTable&) = delete;
  WalkStatTable& operator=(const WalkStatTable&) = delete;

  // Keeps st's record and gives its index, or WalkFacts::kNoStat when the
  // table cannot (no memory, too many distinct shared sets, a record that
  // does not fit): the caller reads the record again then.
  uint32_t Add(const struct stat& st, Writer& writer);
  // The record of the item with these facts (made from the same st), when
  // the table keeps it.
  bool Find(const WalkFacts& facts, StatRecord& out) const;

 private:
  static constexpr size_t kMaxShared = size_t(1) << 16;
  static constexpr size_t kMaxPages = WalkFacts::kNoStat / kRecordsPerPage;

  uint32_t sharedAt(const Shared& shared, Writer& writer);

  struct state;
  std::unique_ptr<state> state_;
};

// One item of a sorted walk: its facts and its path relative to the walked
// folder. The path's bytes lie in the walk's own room, after their length,
// one block of them per worker, instead of a string each: 48 bytes an entry
// and the path's bytes, where a path of its own would cost 32 bytes more and
// an allocation.
struct WalkEntry {
  WalkFacts Info;
  const char* PathAt = nullptr;  // the path's bytes, after their length

  std::string_view Path() const {
    uint32_t size;
    std::memcpy(&size, PathAt - sizeof size, sizeof size);
    return {PathAt, size};
  }
  // The room a path takes where the entries keep their paths.
  static constexpr size_t PathRoom(size_t size) { return sizeof(uint32_t) + size; }
  // Writes the length of a path of size bytes at room, which holds
  // PathRoom(size) bytes, and gives where the path's bytes go: the PathAt of
  // its entry.
  static char* StartPath(char* room, size_t size) {
    uint32_t length = uint32_t(size);
    std::memcpy(room, &length, sizeof length);
    return room + sizeof length;
  }
};
static_assert(sizeof(WalkEntry) == 48);
// The items of a sorted walk in ascending byte order of their relative
// paths. The entries stay where the walk's workers made them, which this
// keeps, with their order: nothing is copied to hand them over.
class SortedWalk {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = WalkEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const WalkEntry*;
    using reference = const WalkEntry&;

    const_iterator() = default;
    explicit const_iterator(const WalkEntry* const* at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) = default;
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) = default;

   private:
    const WalkEntry* const* at_ = nullptr;
  };

  SortedWalk() = default;
  // The entries in order, and what keeps them alive (made by DirWalkSorted,
  // or by a caller that holds its entries elsewhere).
  SortedWalk(std::shared_ptr<const void> storage, std::vector<const WalkEntry*> order,
             std::shared_ptr<const WalkStatTable> stats = nullptr)
      : storage_(std::move(storage)), order_(std::move(order)), stats_(std::move(stats)) {}

  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  const WalkEntry& operator[](size_t i) const { return *order_[i]; }
  const_iterator begin() const { return const_iterator(order_.data()); }
  const_iterator end() const { return const_iterator(order_.data() + order_.size()); }
  // The rest of the stat records, when the walk kept them (WalkOpts::KeepStat).
  const std::shared_ptr<const WalkStatTable>& Stats() const { return stats_; }

 private:
  std::shared_ptr<const void> storage_;
  std::vector<const WalkEntry*> order_;
  std::shared_ptr<const WalkStatTable> stats_;
};

// As DirWalkR, in ascending byte order of the relative paths. Smaller than
// the map (no absolute paths, no hash table) for callers that go through the
// items in path order.
Result<SortedWalk> DirWalkSorted(const AbsPath& root, WalkOpts opts, SymlinkPolicy policy);

// Natural order: digit runs compare as numbers. -1, 0 or 1.
int NaturalCompare(std::string_view a, std::string_view b);
// Deepest first (most "/"), then NaturalCompare ascending.
void SortPathsByDepthDescThenNaturalAsc(std::vector<RelPath>& paths);

// Whether anything (a dangling link included) exists at path.
Result<bool> ItemExists(const AbsPath& path);
// Creates dir and its missing parents (0777 less umask); an existing folder is fine.
Error EnsureDir(const AbsPath& dir);
bool IsImmutable(const FileInfo& info);
// Adds owner write to the file, or to every file below the folder; returns the
// files handled.
Result<std::vector<AbsPath>> RemoveReadOnly(const AbsPath& path);
// True when path1 lies on a file system that clones (btrfs, xfs) and both paths
// share its mount point.
Result<bool> PathsAreOnTheSameDrive(const AbsPath& path1, const AbsPath& path2);
Result<uint64_t> GetNodeId(const AbsPath& path);

// Creates every destination folder once, then renames, both on several
// threads. A folder that cannot be made stops before any rename; otherwise all
// tasks are tried and the failure stored last is returned.
Error RenameFiles(const std::vector<RenameTask>& tasks);
// Removes dir and everything in it, links never followed; a missing dir is
// fine. The parts below it are removed on several threads: removing a folder
// costs a wait on the disk on some file systems (those that return freed
// blocks to the device at once), which threads overlap. Every part is tried;
// the first failure met is returned ("cannot delete <path>: <reason>").
Error RemoveTree(const AbsPath& dir);
// rename(2): an existing file at dst is replaced.
Error AtomicRename(const AbsPath& src, const AbsPath& dst);

// Writes the file whole: a temporary file with a unique name in the same
// folder, optional fsync, then rename onto path. The temporary file is removed
// on failure. mode is applied before the umask (use 0600 for secrets).
Error WriteFileAtomic(const AbsPath& path, std::string_view data, bool fsync, mode_t mode = 0644);

// The file that writing path whole should replace: when path is a symbolic
// link, the file it leads to (replacing the link would cut it from that
// file, a shared one say); otherwise, or when the link leads nowhere, path.
AbsPath WriteTargetOf(const AbsPath& path);

ItemLock NewItemLock(const AbsPath& item);

}  // namespace ioutils
