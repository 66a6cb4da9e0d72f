#include "core/repo/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "core/builtins/log.h"
#include "core/builtins/quote.h"
#include "core/builtins/utf8.h"
#include "core/builtins/throw.h"
#include "core/config/config.h"
#include "core/fingerprint/fingerprint.h"
#include "core/repo/convert.h"
#include "core/repo/binfile.h"
#include "core/repo/listfile.h"
#include "core/repo/names.h"
#include "core/repo/refs.h"
#include "core/repo/snapshot.h"
#include "core/repo/stagefiles.h"
#include "core/repo/versionindex.h"
#include "core/utils/utils.h"

namespace repo {

using builtins::LogLevel;
using builtins::Logf;
using builtins::NewRelPath;
using builtins::Throwf;
using builtins::ThrowErr;

const std::map<std::string, StatusFilter> StatusFilterFlags = {
    {"Default", StatusFilterDefault},
    {"Directories", StatusFilterDirectories},
};

uint32_t FileModeFromStat(uint32_t statMode) {
  uint32_t mode = statMode & FileModePerm;
  switch (statMode & S_IFMT) {
    case S_IFBLK:
      mode |= FileModeDevice;
      break;
    case S_IFCHR:
      mode |= FileModeDevice | FileModeCharDevice;
      break;
    case S_IFDIR:
      mode |= FileModeDir;
      break;
    case S_IFIFO:
      mode |= FileModeNamedPipe;
      break;
    case S_IFLNK:
      mode |= FileModeSymlink;
      break;
    case S_IFREG:
      break;
    case S_IFSOCK:
      mode |= FileModeSocket;
      break;
    default:
      mode |= FileModeIrregular;
      break;
  }
  if (statMode & S_ISGID) mode |= FileModeSetgid;
  if (statMode & S_ISUID) mode |= FileModeSetuid;
  if (statMode & S_ISVTX) mode |= FileModeSticky;
  return mode;
}

StatusTime StatusTimeFromTimespec(const timespec& time) {
  long double ticks = static_cast<long double>(time.tv_sec) * 1e9L + static_cast<long double>(time.tv_nsec);
  return StatusTime(std::chrono::duration<long double, std::nano>(ticks));
}

StatusTime StatusTimeFromMillis(int64_t millis) {
  return StatusTime(std::chrono::duration<long double, std::nano>(static_cast<long double>(millis) * 1e6L));
}

int64_t StatusTimeToMillis(const StatusTime& time) {
  return static_cast<int64_t>(std::floor(time.time_since_epoch().count() / 1e6L));
}

SysStat SysStatOf(const ioutils::FileInfo& info) {
  SysStat sys;
  sys.Dev = info.Sys.Dev;
  sys.Ino = info.Sys.Ino;
  sys.Nlink = info.Sys.Nlink;
  sys.Mode = info.Mode;
  sys.Uid = info.Sys.Uid;
  sys.Gid = info.Sys.Gid;
  sys.Rdev = info.Sys.Rdev;
  sys.Size = info.Size;
  sys.Blksize = int64_t(info.Sys.Blksize);
  sys.Blocks = info.Sys.Blocks;
  sys.Atim = {info.Sys.AtimeSec, int64_t(info.Sys.AtimeNsec)};
  sys.Mtim = {int64_t(info.ModTime.tv_sec), int64_t(info.ModTime.tv_nsec)};
  sys.Ctim = {info.Sys.CtimeSec, int64_t(info.Sys.CtimeNsec)};
  return sys;
}

namespace {

// The stat record of a working item as the machine formats carry it: the
// walk's facts (type and permissions, size, modification time, node), and
// the rest from rest when it is the same item, else zero.
SysStat sysStatOf(const ioutils::WalkFacts& facts, const ioutils::StatRecord* rest) {
  SysStat sys;
  sys.Ino = facts.Ino;
  sys.Mode = facts.Mode;
  sys.Size = facts.Size;
  sys.Mtim = {int64_t(facts.ModTime.tv_sec), int64_t(facts.ModTime.tv_nsec)};
  if (!rest) return sys;
  sys.Dev = rest->Dev;
  sys.Nlink = rest->Nlink;
  sys.Uid = rest->Uid;
  sys.Gid = rest->Gid;
  sys.Rdev = rest->Rdev;
  sys.Blksize = int64_t(rest->Blksize);
  sys.Blocks = rest->Blocks;
  sys.Atim = {rest->AtimeSec, int64_t(rest->AtimeNsec)};
  sys.Ctim = {rest->CtimeSec, int64_t(rest->CtimeNsec)};
  return sys;
}

}  // namespace

// Where the rest of the stat records of working items comes from, for the
// outputs that carry it: the table of the walk that kept them, else the
// working directory, open, to read them again.
struct WorkingStats {
  builtins::Fd workdir;
  std::shared_ptr<const ioutils::WalkStatTable> kept;
};

namespace {

// Gives the rest of the stat record of working items. The walk's own read is
// used when it kept it; otherwise (a walk made by a caller without it, the
// configuration file) the item is read again. Items come in path order, so
// the folder of the last one stays open for the next and each read looks up
// one name. Folders are opened below the working directory without following
// a link; an item that cannot be read again, or is another item now (another
// node or type), gets the walk's facts alone.
class sysReader {
 public:
  explicit sysReader(const WorkingStats& stats) : workdir_(stats.workdir.get()), kept_(stats.kept.get()) {}

  SysStat Read(std::string_view path, const ioutils::WalkFacts& facts) {
    ioutils::StatRecord rest;
    if (kept_ && kept_->Find(facts, rest)) return sysStatOf(facts, &rest);
    size_t slash = path.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (!opened_ || folder != folderPath_) openFolder(folder);
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    struct stat st;
    int at = folder.empty() ? workdir_ : folder_.get();
    if (at < 0 || fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || uint64_t(st.st_ino) != facts.Ino ||
        (st.st_mode & S_IFMT) != (facts.Mode & S_IFMT)) {
      return sysStatOf(facts, nullptr);
    }
    rest = ioutils::StatRecordFromStat(st);
    return sysStatOf(facts, &rest);
  }

 private:
  void openFolder(std::string_view folder) {
    opened_ = true;
    folderPath_.assign(folder);
    folder_.reset();
    if (folder.empty()) return;
    folder_.reset(ioutils::OpenBeneath(workdir_, folderPath_, O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Without the one call, the node check after the read stands in for
    // the refusal of links on the way.
    if (!folder_.valid() && errno == ENOSYS) {
      folder_.reset(openat(workdir_, folderPath_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
  }

  int workdir_;
  const ioutils::WalkStatTable* kept_;
  bool opened_ = false;
  std::string folderPath_;
  builtins::Fd folder_;
};

}  // namespace

JsonStatusItem StatusToJsonStatus(const StatusItem& item) {
  auto side = [](const StatusDeltaInfo& info) {
    return JsonStatusDeltaInfo{info.Type, info.Size, StatusTimeToMillis(info.Mtime), info.Mode, info.Symlink};
  };
  JsonStatusItem out;
  out.Status = item.Status;
  out.Path = item.Path;
  out.StatusDelta.HeadToStage = side(item.StatusDelta.HeadToStage);
  out.StatusDelta.StageToWorkdir = side(item.StatusDelta.StageToWorkdir);
  out.StatusDelta.RestoreInfo = item.StatusDelta.RestoreInfo;
  return out;
}

namespace {

constexpr std::string_view kMainStage = "main";
constexpr std::string_view kStatusCacheHeader = "tavix-status-cache 1\n";
constexpr std::string_view kConfigFileName = ".tavixconfig.yaml";

// Bit groups the comparison works with.
constexpr StatusFlag kStageChangeBits = 0x1f400;     // StageAdded and the stage modifications
constexpr StatusFlag kWdChangeBits = 0x3e8;          // WdAdded and the working modifications
constexpr StatusFlag kStageBitsButMtime = 0x1bc00;   // every stage bit but StageModified_Mtime
constexpr StatusFlag kWdBitsButMtime = 0x37a;        // Excluded, Added, Deleted, Type, Size, Hash, Symlink
constexpr StatusFlag kMtimeBits = StatusWdModified_Mtime | StatusStageModified_Mtime;
constexpr StatusFlag kDirectoryStageSideBits = 0x1fffe;

// A workspace is compared in parts of at least this many working files
// (StatusOptions::PathsPerPart), on up to kMaxCompareParts threads: below it
// a thread costs more than it saves.
constexpr size_t kPathsPerComparePart = 8192;
constexpr size_t kMaxCompareParts = 8;
// Entries of the status cache a part passes before their pages are let go.
constexpr size_t kReleaseCacheEvery = 4096;

// One path of the cache: the working file's time when it was hashed, and its
// content hash (without extension); views into the cache's memory.
struct cachedStatusItem {
  std::string_view Path;
  int64_t Mtime = 0;
  std::string_view Hash;
};

struct statusCacheFile {
  std::vector<cachedStatusItem> entries;  // ascending byte order of the paths
  std::shared_ptr<const void> keep;       // the memory the entries point into
  bool undecodable = false;  // replaced at the next write even when nothing new was hashed
};

// The binary form: header, fixed-size records in path order, then the texts.
constexpr char kCacheMagic[8] = {'T', 'V', 'X', 'S', 'T', 'C', 'A', '\0'};
constexpr uint32_t kCacheFormat = 2;  // 1 was the text form, still read

struct cacheHeader {
  char magic[8];
  uint32_t format;
  uint32_t recordSize;
  uint64_t count;
  uint64_t textSize;
  uint64_t checksum;  // of the whole file with this field zero
};
static_assert(sizeof(cacheHeader) == 40);

struct cacheRecord {
  int64_t mtime;
  uint32_t pathOff, pathLen, hashOff, hashLen;
};
static_assert(sizeof(cacheRecord) == 24);

constexpr size_t kCacheChecksumAt = offsetof(cacheHeader, checksum);

bool isContentHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Entries whose time is not older than writtenAt are left out: the file may
// have changed again within the tick in which it was hashed.
Error decodeBinaryStatusCache(std::string_view bytes, int64_t writtenAt, std::vector<cachedStatusItem>& entries) {
  if (bytes.size() < sizeof(cacheHeader)) return Error::New("cut short");
  cacheHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.magic, kCacheMagic, sizeof kCacheMagic) != 0) return Error::New("unknown header");
  if (header.format != kCacheFormat || header.recordSize != sizeof(cacheRecord)) {
    return Error::New(fmt::format("format {} is not {}", header.format, kCacheFormat));
  }
  uint64_t body = bytes.size() - sizeof header;
  if (header.count > body / sizeof(cacheRecord) || header.textSize != body - header.count * sizeof(cacheRecord)) {
    return Error::New("the size does not match the entries");
  }
  if (ChecksumWithHole(bytes, sizeof header, kCacheChecksumAt) != header.checksum) {
    return Error::New("the checksum does not match");
  }
  const char* records = bytes.data() + sizeof header;
  const char* text = records + header.count * sizeof(cacheRecord);
  entries.reserve(size_t(header.count));
  std::string_view previous;
  for (uint64_t i = 0; i < header.count; ++i) {
    cacheRecord record;
    std::memcpy(&record, records + i * sizeof(cacheRecord), sizeof record);
    if (uint64_t(record.pathOff) + record.pathLen > header.textSize ||
        uint64_t(record.hashOff) + record.hashLen > header.textSize || record.hashLen != 64) {
      return Error::New(fmt::format("entry {} is malformed", i));
    }
    std::string_view path(text + record.pathOff, record.pathLen);
    if (path.empty() || (i > 0 && path <= previous)) return Error::New(fmt::format("entry {} is out of order", i));
    previous = path;
    if (record.mtime >= writtenAt) continue;
    entries.push_back({path, record.mtime, std::string_view(text + record.hashOff, record.hashLen)});
  }
  return {};
}

// The text form written by earlier builds:
//   tavix-status-cache 1\n
//   <mtime ms>\t<content hash>\t<path>\n ...
Error decodeTextStatusCache(std::string_view content, int64_t writtenAt, std::vector<cachedStatusItem>& entries) {
  if (content.substr(0, kStatusCacheHeader.size()) != kStatusCacheHeader) return Error::New("unknown header");
  content.remove_prefix(kStatusCacheHeader.size());
  for (size_t line = 2; !content.empty(); ++line) {
    size_t end = content.find('\n');
    if (end == std::string_view::npos) return Error::New(fmt::format("line {} has no line end", line));
    std::string_view text = content.substr(0, end);
    content.remove_prefix(end + 1);
    size_t firstTab = text.find('\t');
    size_t secondTab = firstTab == std::string_view::npos ? firstTab : text.find('\t', firstTab + 1);
    if (secondTab == std::string_view::npos) return Error::New(fmt::format("line {} has fewer than 3 fields", line));
    int64_t mtime = 0;
    std::string_view hash = text.substr(firstTab + 1, secondTab - firstTab - 1);
    std::string_view path = text.substr(secondTab + 1);
    if (!parseDecimal(text.substr(0, firstTab), &mtime) || !isContentHash(hash) || path.empty()) {
      return Error::New(fmt::format("line {} is malformed", line));
    }
    if (mtime >= writtenAt) continue;
    entries.push_back({path, mtime, hash});
  }
  // A later line of a path wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const cachedStatusItem& a, const cachedStatusItem& b) { return a.Path < b.Path; });
  std::vector<cachedStatusItem> unique;
  unique.reserve(entries.size());
  for (const cachedStatusItem& entry : entries) {
    if (!unique.empty() && unique.back().Path == entry.Path) {
      unique.back() = entry;
    } else {
      unique.push_back(entry);
    }
  }
  entries = std::move(unique);
  return {};
}

// A cache that is missing, unreadable or undecodable counts as empty; none of
// these fails the status.
statusCacheFile readStatusCache(const AbsPath& path) {
  statusCacheFile cache;
  std::optional<MappedFile> mapped = MapReadOnly(path);
  if (!mapped) {
    struct stat st;
    if (stat(path.String().c_str(), &st) != 0 && errno == ENOENT) {
      Logf(LogLevel::kDebug, "No cached status items found in {}", path.String());
      return cache;
    }
    // Present but empty or unreadable: replaced at the next write.
    Logf(LogLevel::kDebug, "Cannot read cached status items from {}; the cache is rebuilt", path.String());
    cache.undecodable = true;
    return cache;
  }
  Error err;
  if (mapped->bytes.starts_with(kStatusCacheHeader)) {
    err = decodeTextStatusCache(mapped->bytes, mapped->mtimeMs, cache.entries);
  } else {
    err = decodeBinaryStatusCache(mapped->bytes, mapped->mtimeMs, cache.entries);
  }
  if (err) {
    Logf(LogLevel::kDebug, "Cannot decode cached status items in {}: {}; the cache is rebuilt", path.String(),
         err.Message());
    cache.entries.clear();
    cache.undecodable = true;
    return cache;
  }
  // The decoding read every page; the comparison brings back those it reaches.
  ReleaseMappedPages(mapped->bytes.data(), mapped->bytes.data() + mapped->bytes.size());
  cache.keep = std::move(mapped->keep);
  Logf(LogLevel::kDebug, "Read {} cached status items from {}", cache.entries.size(), path.String());
  return cache;
}

// Writes the entries (in path order) whole in the binary form.
Error writeStatusCache(const AbsPath& path, const std::vector<cachedStatusItem>& entries) {
  TextArea text;
  std::vector<cacheRecord> records;
  records.reserve(entries.size());
  for (const cachedStatusItem& entry : entries) {
    cacheRecord record{};
    record.mtime = entry.Mtime;
    std::tie(record.pathOff, record.pathLen) = text.Add(entry.Path);
    std::tie(record.hashOff, record.hashLen) = text.Add(entry.Hash);
    records.push_back(record);
  }
  if (text.TooLarge()) return builtins::Throwf("{} status items are too many for one cache", entries.size());
  cacheHeader header{};
  std::memcpy(header.magic, kCacheMagic, sizeof kCacheMagic);
  header.format = kCacheFormat;
  header.recordSize = sizeof(cacheRecord);
  header.count = records.size();
  header.textSize = text.Bytes().size();
  std::string bytes = AssembleCacheFile(header, records, text.Bytes(), kCacheChecksumAt);
  if (Error err = ioutils::WriteFileAtomic(path, bytes, false, 0666)) return ThrowErr(err);
  Logf(LogLevel::kDebug, "Cached {} status items to {}", entries.size(), path.String());
  return {};
}

// readStatusCache on a task of its own when the cache is large enough to be
// worth one; a small or missing cache, or one where no task can be started,
// is read here.
std::future<statusCacheFile> startCacheRead(const AbsPath& path) {
  struct stat st;
  if (stat(path.String().c_str(), &st) == 0 && st.st_size >= kReadBesideBytes) {
    try {
      return std::async(std::launch::async, readStatusCache, path);
    } catch (const std::system_error&) {
    }
  }
  std::promise<statusCacheFile> read;
  read.set_value(readStatusCache(path));
  return read.get_future();
}

// An item of the base version, from the version's map or its index; the
// views live as long as the run.
struct baseItem {
  std::string_view Type;
  std::string_view Hash;
  std::string_view Symlink;
  int64_t Size = 0;
  int64_t Mtime = 0;
};

baseItem baseOf(const VersionItem& item) {
  return {item.Type, item.Hash, item.Symlink, item.Stats.Size, item.Stats.Mtime};
}
baseItem baseOf(const IndexedItem& item) { return {item.Type, item.Hash, item.Symlink, item.Size, item.Mtime}; }

// The base items in path order from the first not before `from`, from
// whichever source the run has.
class baseCursor {
 public:
  baseCursor(const VersionItems* items, const VersionIndex* index, std::string_view from)
      : items_(items), index_(index) {
    if (items_) {
      at_ = from.empty() ? items_->begin() : items_->lower_bound(builtins::NewRelPath(from));
    } else if (index_ && !from.empty()) {
      size_t low = 0, high = index_->size();
      while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (index_->at(mid).Path < from) {
          low = mid + 1;
        } else {
          high = mid;
        }
      }
      pos_ = low;
    }
    releasedFrom_ = pos_;
    load();
  }
  bool done() const { return done_; }
  std::string_view path() const { return path_; }
  const baseItem& item() const { return item_; }
  // The path as a map key: the map's own for a map, else made from the view.
  RelPath relPath() const { return items_ ? at_->first : builtins::NewRelPath(path_); }
  void next() {
    if (items_) {
      ++at_;
    } else if (++pos_ - releasedFrom_ >= kReleaseEvery) {
      // The items passed are not read again: a mapped index's pages of them
      // leave memory, so the index never counts whole in the process's.
      index_->Release(releasedFrom_, pos_);
      releasedFrom_ = pos_;
    }
    load();
  }

 private:
  void load() {
    if (items_) {
      done_ = at_ == items_->end();
      if (!done_) {
        path_ = at_->first.String();
        item_ = baseOf(at_->second);
      }
      return;
    }
    done_ = !index_ || pos_ >= index_->size();
    if (done_) return;
    IndexedItem indexed = index_->at(pos_);
    path_ = indexed.Path;
    item_ = baseOf(indexed);
  }

  static constexpr size_t kReleaseEvery = 4096;

  const VersionItems* items_;
  const VersionIndex* index_;
  VersionItems::const_iterator at_;
  size_t pos_ = 0;
  size_t releasedFrom_ = 0;
  bool done_ = true;
  std::string_view path_;
  baseItem item_;
};

// A comparison base: a base item, or a stage entry with the content hash
// that the stage receipt holds for it (empty when it holds none).
class ItemLike {
 public:
  ItemLike() = default;
  explicit ItemLike(const baseItem& item) : base_(item), isBase_(true) {}
  ItemLike(const StageItem* item, const Hash* receiptHash) : stage_(item), stageHash_(receiptHash) {}

  explicit operator bool() const { return isBase_ || stage_; }
  std::string_view getHash() const { return isBase_ ? base_.Hash : std::string_view(*stageHash_); }
  std::string_view getItemType() const { return isBase_ ? base_.Type : std::string_view(stage_->Type); }
  int64_t getMtime() const { return isBase_ ? base_.Mtime : stage_->Mtime; }
  int64_t getSize() const { return isBase_ ? base_.Size : stage_->Size; }
  std::string_view getSymlink() const { return isBase_ ? base_.Symlink : std::string_view(stage_->Symlink); }

 private:
  baseItem base_;
  bool isBase_ = false;
  const StageItem* stage_ = nullptr;
  const Hash* stageHash_ = nullptr;
};

// A path whose content may have to be compared.
struct hashCandidate {
  const ioutils::WalkFacts* wdInfo = nullptr;  // absent for stage entries
  ItemLike baseForWdComparison;
  const Hash* hashed = nullptr;  // the hash made in this run
  const cachedStatusItem* cached = nullptr;  // the cache entry of the path
};

StatusDeltaInfo stageSide(const StageItem& entry) {
  StatusDeltaInfo side;
  side.Type = entry.Type;
  side.Size = entry.Size;
  side.Mode = entry.Symlink.empty() ? 0 : FileModeSymlink;
  side.Mtime = StatusTimeFromMillis(entry.Mtime);
  side.Symlink = entry.Symlink;
  return side;
}

Result<std::string> readLinkTarget(const AbsPath& path) {
  std::string target(256, '\0');
  while (true) {
    ssize_t n = readlink(path.String().c_str(), target.data(), target.size());
    if (n < 0) return ThrowErr(Error::FromErrno(errno, "readlink", path.String()));
    if (size_t(n) < target.size()) {
      target.resize(size_t(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}


// What the run has found for one path so far. The path and the working side
// are put into the item only when it is kept.
struct pathState {
  StatusItem item;
  bool exists = false;
  bool isCandidate = false;
  hashCandidate candidate;
  const ioutils::WalkFacts* working = nullptr;  // the working file, when compared
};

// A walk map in path order, as the comparison meets working files.
WalkedItems sortedWalkOf(const DirItems& items) {
  struct storage {
    std::unique_ptr<char[]> paths;
    std::vector<ioutils::WalkEntry> entries;
  };
  auto made = std::make_shared<storage>();
  size_t room = 0;
  for (const auto& [path, item] : items) room += ioutils::WalkEntry::PathRoom(path.String().size());
  made->paths = std::make_unique<char[]>(room);
  made->entries.reserve(items.size());
  char* at = made->paths.get();
  for (const auto& [path, item] : items) {
    const std::string& text = path.String();
    char* bytes = ioutils::WalkEntry::StartPath(at, text.size());
    std::copy(text.begin(), text.end(), bytes);
    at += ioutils::WalkEntry::PathRoom(text.size());
    const ioutils::FileInfo& info = item.Info;
    made->entries.push_back({ioutils::WalkFacts{info.Size, info.ModTime, info.Sys.Ino, info.Mode}, bytes});
  }
  std::sort(made->entries.begin(), made->entries.end(),
            [](const ioutils::WalkEntry& a, const ioutils::WalkEntry& b) { return a.Path() < b.Path(); });
  std::vector<const ioutils::WalkEntry*> order;
  order.reserve(made->entries.size());
  for (const ioutils::WalkEntry& entry : made->entries) order.push_back(&entry);
  return WalkedItems(std::move(made), std::move(order));
}

}  // namespace

// How often HEAD may move while the status reads the stage before it gives
// up: each move is a whole version made meanwhile.
constexpr int kMaxHeadMovesWhileReading = 16;

class statusRun {
 public:
  statusRun(const RepositorySnapshot& snapshot, StatusFilter filter, const StatusOptions& options)
      : snapshot_(snapshot), repo_(snapshot.repo), filter_(filter), options_(options) {
    std::string inside = repo_.CommondirInsideWorkdir();
    if (!inside.empty()) commonInside_ = inside + "/";
  }

  Result<StatusResult> Run() {
    if (options_.WithSys) {
      // Without it every record holds the walk's facts alone.
      workdirFd_ = std::make_shared<WorkingStats>();
      workdirFd_->workdir.reset(open(repo_.Workdir.String().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    Result<AbsPath> stageDir = MkStageDir(kMainStage, repo_);
    if (!stageDir.ok()) {
      // A status needs no write access: a stage folder that cannot be made
      // holds nothing, so the stage reads as empty.
      Logf(LogLevel::kDebug, "Reading the stage without its folder: {}", stageDir.error().Message());
      stageDir = GetStageDir(kMainStage, repo_);
      if (!stageDir.ok()) return ThrowErr(stageDir.error());
    }
    stageDir_ = *stageDir;
    cachePath_ = stageDir_.Join("status.cache");
    // Only the content check needs the cache; it is read beside the comparison.
    std::future<statusCacheFile> cacheRead = startCacheRead(cachePath_);
    if (Error err = readStageWithHead()) return err;
    if (Error err = loadBase()) return err;
    if (Error err = loadWorkingFiles()) return err;
    if (workdirFd_) workdirFd_->kept = walk_->Stats();
    if (repo_.Info.Features.RequireInclude) {
      Result<IncludeList> includes = ReadIncludes(repo_);
      if (!includes.ok()) return ThrowErr(includes.error());
      includes_ = std::move(*includes);
    }
    // The comparison settles each path as it meets it, so it needs the cache.
    cache_ = cacheRead.get();
    if (Error err = comparePaths()) return err;
    if (Error err = contentCheck()) return err;
    if (filter_ & StatusFilterDirectories) addDirectories();
    reportUnstorable();
    if (walk_ == &ownWalk_) result_.ownWalk_ = std::make_shared<const WalkedItems>(std::move(ownWalk_));
    result_.workdir_ = workdirFd_;
    return std::move(result_);
  }

 private:
  // The stage list, with its receipt when it has entries: the receipt is read
  // beside the list it goes with, not later, when the stage may have moved on.
  Error readStage() {
    Result<std::string> spentBy = ReadStageSpentBy(stageDir_);
    if (!spentBy.ok()) return ThrowErr(spentBy.error());
    stageSpentBy_ = std::move(*spentBy);
    Result<StageList> stageList = ReadStageList(stageDir_);
    if (!stageList.ok()) return ThrowErr(stageList.error());
    stageList_ = std::move(*stageList);
    receipt_.reset();
    if (stageList_.empty()) return {};
    Result<const StageHashes*> receipt = this->receipt();
    if (!receipt.ok()) return ThrowErr(receipt.error());
    return {};
  }

  // The version a HEAD whose first line is `target` reaches, read now.
  Result<Hash> headVersionHash(const std::string& target) const {
    if (target.empty() || CheckTrackName(target)) return target;
    Result<std::map<std::string, Reference>> tracks = readRefs(target, repo_);
    if (!tracks.ok()) return ThrowErr(tracks.error());
    auto track = tracks->find(target);
    return track != tracks->end() ? track->second.Hash : target;
  }

  // Readers take no lock, and the snapshot read HEAD before the stage is
  // read here. Creating a version makes HEAD reach the new version before it
  // retires the stage the version was made of (createversion.h), so a stage
  // read while HEAD stays put belongs with that HEAD: it is either the stage
  // the version was made of, whose entries equal HEAD's items and so read as
  // unchanged, or the one begun after it. So HEAD is read again after the
  // stage; where it has moved, the stage is read again and HEAD after it,
  // until HEAD stays put across one reading of the stage. A base other than
  // HEAD does not move.
  Error readStageWithHead() {
    std::string base = options_.BaseTarget;
    std::transform(base.begin(), base.end(), base.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (!base.empty() && base != "head") {
      if (Error err = readStage()) return err;
      dropSpentStage(snapshot_.GetHeadVersionHash());
      return {};
    }
    std::string target = snapshot_.Head;
    Hash reached = snapshot_.GetHeadVersionHash();
    for (int reading = 0; reading < kMaxHeadMovesWhileReading; ++reading) {
      if (Error err = readStage()) return err;
      Result<HeadFile> head = ReadHeadFile(repo_);
      if (!head.ok()) return ThrowErr(head.error());
      Result<Hash> now = headVersionHash(head->Target);
      if (!now.ok()) return ThrowErr(now.error());
      dropSpentStage(*now);
      if (head->Target == target && *now == reached) return {};
      target = head->Target;
      reached = *now;
      movedHead_ = std::move(*head);
      movedHeadVersion_ = reached;
    }
    return Throwf("HEAD moved {} times while the status read the stage; run the status again",
                  kMaxHeadMovesWhileReading);
  }

  // A stage whose version HEAD reaches was made into that version by a run
  // stopped before it retired the stage (createversion.h): it holds nothing.
  void dropSpentStage(const Hash& headReaches) {
    if (stageSpentBy_.empty() || stageSpentBy_ != headReaches) return;
    stageList_.clear();
    receipt_.emplace();
  }

  // The restore records of the HEAD the status is taken against.
  const RestoredItems& restoredItems() const {
    return movedHead_ ? movedHead_->RestoredItems : snapshot_.RestoredItems;
  }

  Error loadBase() {
    std::string target = options_.BaseTarget.empty() ? "head" : options_.BaseTarget;
    Result<Hash> hash = movedHead_ ? Result<Hash>(movedHeadVersion_)
                                   : ResolveTarget(target, ResolveTargetOptions{.EmptyHashIfRepoEmpty = true}, snapshot_);
    if (!hash.ok()) return ThrowErr(hash.error());
    if (hash->empty()) return {};
    auto version = snapshot_.Versions.find(*hash);
    if (version != snapshot_.Versions.end()) {
      base_ = &version->second.Items;
      return {};
    }
    // The version HEAD moved to is read as any other base is.
    if (!options_.ReadBase && !movedHead_) return Throwf("version {} does not exist", target);
    // A version the snapshot does not hold is read here: through its index,
    // which is mapped and merged in place, or from its files.
    if (VersionIndexEnabled()) {
      Result<std::shared_ptr<const VersionIndex>> index = OpenVersionIndex(*hash, repo_);
      if (!index.ok()) return ThrowErr(index.error());
      index_ = std::move(*index);
      return {};
    }
    Result<Version> read = ReadVersionFiles(*hash, repo_);
    if (!read.ok()) return ThrowErr(read.error());
    ownBase_ = std::move(read->Items);
    base_ = &ownBase_;
    return {};
  }

  void reportUnstorable() {
    if (options_.UnstorablePaths) {
      *options_.UnstorablePaths = std::move(unstorable_);
      return;
    }
    if (unstorable_.empty()) return;
    builtins::Logf(builtins::LogLevel::kWarn, "{}", UnstorablePathsWarning(unstorable_));
  }

  Error loadWorkingFiles() {
    if (options_.DirItemsCache) {
      ownWalk_ = sortedWalkOf(*options_.DirItemsCache);
      walk_ = &ownWalk_;
    } else if (options_.WalkCache) {
      walk_ = options_.WalkCache;
    } else if (options_.PendingWalk) {
      Result<const WalkedItems*> walked = options_.PendingWalk();
      if (!walked.ok()) return ThrowErr(walked.error());
      walk_ = *walked;
    } else {
      Result<WalkedItems> walked = WalkForStatus(repo_.Workdir, filter_);
      if (!walked.ok()) return ThrowErr(walked.error());
      ownWalk_ = std::move(*walked);
      walk_ = &ownWalk_;
    }
    if (!repo_.Info.Features.TrackTavixConfig) return {};
    // The walk leaves out names beginning with a dot.
    AbsPath configPath = repo_.Workdir.Join(kConfigFileName);
    struct stat st;
    if (stat(configPath.String().c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return ThrowErr(Error::FromErrno(errno, "stat", configPath.String()));
    }
    configPath_ = NewRelPath(kConfigFileName);
    const std::string& path = configPath_.String();
    configRoom_.resize(ioutils::WalkEntry::PathRoom(path.size()));
    char* bytes = ioutils::WalkEntry::StartPath(configRoom_.data(), path.size());
    std::copy(path.begin(), path.end(), bytes);
    configFile_ = ioutils::WalkEntry{ioutils::WalkFactsFromStat(st), bytes};
    return {};
  }

  // What one part of the comparison covers and finds: the paths from `from`
  // (the start when empty) up to `to` (the end when unset). The parts'
  // findings are put together in path order.
  struct comparePart {
    std::string_view from;
    std::optional<std::string_view> to;
    size_t walkBegin = 0, walkEnd = 0;  // the part's entries of walk_
    // The working files in path order: the walk's, and the configuration
    // file where it is tracked.
    std::vector<const ioutils::WalkEntry*> working;
    std::vector<StatusItem> kept;
    std::vector<StatusResult::untouchedFile> untouched;
    std::vector<std::pair<size_t, hashCandidate>> toHash;  // by index into kept
    std::vector<RelPath> unstorable;
    size_t cacheAt = 0;  // where the part's look-ups in the cache stand
    size_t cacheReleased = 0;  // the entries before it have left memory
    std::optional<sysReader> sys;  // for the records of kept items
    bool anyCandidate = false;
    Error err;

    bool covers(std::string_view path) const { return path >= from && (!to || path < *to); }
  };

  // Adds a working file to the part's files. A name that is not valid UTF-8
  // cannot be stored exactly, nor shown in machine output: such a file is
  // left out and reported, unless an ignore rule covers it.
  void addWorkingFile(const ioutils::WalkEntry& walked, comparePart& part) const {
    std::string_view path = walked.Path();
    if (walked.Info.IsDir() || (configFile_ && path == configPath_.String())) return;
    // The repository's own files, where its common folder lies visibly in
    // the working directory, are never workspace files.
    if (!commonInside_.empty() && path.starts_with(commonInside_)) return;
    if (!builtins::IsValidUtf8(path)) {
      RelPath unstorable = builtins::AdoptRelPath(std::string(path));
      if (!config_.IsIgnored(unstorable)) part.unstorable.push_back(std::move(unstorable));
      return;
    }
    part.working.push_back(&walked);
  }


  bool isConfigFile(const ioutils::WalkEntry* file) const { return configFile_ && file == &*configFile_; }

  void addConfigFile(comparePart& part) const {
    if (!configFile_ || !part.covers(configPath_.String())) return;
    const ioutils::WalkEntry* config = &*configFile_;
    auto byPath = [](const ioutils::WalkEntry* a, const ioutils::WalkEntry* b) { return a->Path() < b->Path(); };
    part.working.insert(std::lower_bound(part.working.begin(), part.working.end(), config, byPath), config);
  }

  // Splits the comparison into parts of about the same number of working
  // files: by the walk's entries, each part picking its working files itself.
  std::vector<comparePart> splitIntoParts() {
    size_t count = walk_->size();
    size_t perPart = options_.PathsPerPart > 0 ? options_.PathsPerPart : kPathsPerComparePart;
    size_t parts = 1;
    if (count >= 2 * perPart) {
      parts = std::min(count / perPart, kMaxCompareParts);
      // Parts asked for by size are made whatever the processors, so the
      // split is the same on every machine.
      if (options_.PathsPerPart == 0) {
        parts = std::min<size_t>(parts, std::max(1u, std::thread::hardware_concurrency()));
      }
    }
    std::vector<comparePart> split(parts);
    for (size_t i = 0; i < parts; ++i) {
      split[i].walkBegin = count * i / parts;
      split[i].walkEnd = count * (i + 1) / parts;
      if (i > 0) split[i].from = (*walk_)[split[i].walkBegin].Path();
      if (i + 1 < parts) split[i].to = (*walk_)[split[i].walkEnd].Path();
    }
    return split;
  }

  // The stage receipt of "main", read once on first need.
  Result<const StageHashes*> receipt() {
    std::lock_guard lock(receiptMu_);
    if (!receipt_) {
      Result<StageHashes> read = ReadOrCreateStageHashes(repo_, kMainStage);
      if (!read.ok()) return ThrowErr(read.error());
      receipt_ = std::move(*read);
    }
    return &*receipt_;
  }

  // Every step of a path looks only at that path, so a large workspace is
  // compared in parts on several threads, each over its own range of paths;
  // the parts' findings are then joined in path order.
  Error comparePaths() {
    std::vector<comparePart> parts = splitIntoParts();
    if (parts.size() == 1) {
      parts[0].err = compareInPart(parts[0]);
    } else {
      std::vector<std::jthread> threads;
      std::vector<comparePart*> here{&parts[0]};
      for (size_t i = 1; i < parts.size(); ++i) {
        try {
          threads.emplace_back([this, part = &parts[i]] { part->err = compareInPart(*part); });
        } catch (const std::system_error&) {
          here.push_back(&parts[i]);  // compared on this thread instead
        }
      }
      for (comparePart* part : here) part->err = compareInPart(*part);
    }
    for (comparePart& part : parts) {
      if (part.err) return part.err;
    }
    size_t kept = 0, untouched = 0;
    for (const comparePart& part : parts) {
      kept += part.kept.size();
      untouched += part.untouched.size();
    }
    result_.kept_.reserve(kept);
    result_.untouched_.reserve(untouched);
    for (comparePart& part : parts) {
      size_t offset = result_.kept_.size();
      std::move(part.kept.begin(), part.kept.end(), std::back_inserter(result_.kept_));
      result_.untouched_.insert(result_.untouched_.end(), part.untouched.begin(), part.untouched.end());
      for (auto& [index, candidate] : part.toHash) toHash_.emplace_back(index + offset, candidate);
      std::move(part.unstorable.begin(), part.unstorable.end(), std::back_inserter(unstorable_));
      anyCandidate_ = anyCandidate_ || part.anyCandidate;
      // Each part's lists go as soon as they are joined, so the joined result
      // and every part's copy of it are never held at once.
      std::vector<StatusItem>().swap(part.kept);
      std::vector<StatusResult::untouchedFile>().swap(part.untouched);
    }
    return {};
  }

  // Stage entries, base items and working files are each sorted by path, so
  // one merge visits every path of the part once, in order.
  Error compareInPart(comparePart& part) {
    part.working.reserve(part.walkEnd - part.walkBegin + 1);
    for (size_t i = part.walkBegin; i < part.walkEnd; ++i) addWorkingFile((*walk_)[i], part);
    addConfigFile(part);
    const std::vector<const ioutils::WalkEntry*>& working = part.working;
    auto staged = part.from.empty() ? stageList_.begin() : stageList_.lower_bound(NewRelPath(part.from));
    auto stagedIn = [&] { return staged != stageList_.end() && part.covers(staged->first.String()); };
    baseCursor based(base_, index_.get(), part.from);
    auto basedIn = [&] { return !based.done() && part.covers(based.path()); };
    const std::vector<cachedStatusItem>& cacheEntries = cache_.entries;
    part.cacheAt = size_t(std::lower_bound(cacheEntries.begin(), cacheEntries.end(), part.from,
                                           [](const cachedStatusItem& entry, std::string_view path) {
                                             return entry.Path < path;
                                           }) -
                          cacheEntries.begin());
    part.cacheReleased = part.cacheAt;
    size_t next = 0;
    RelPath basePath;
    RelPath workingPath;  // a working file's path, made when no stage entry gives it
    while (stagedIn() || basedIn() || next < working.size()) {
      std::string_view key;
      bool found = false;
      auto consider = [&](std::string_view candidate) {
        if (!found || candidate < key) key = candidate;
        found = true;
      };
      if (stagedIn()) consider(staged->first.String());
      if (basedIn()) consider(based.path());
      if (next < working.size()) consider(working[next]->Path());
      const RelPath* path = nullptr;
      const StageItem* entry = nullptr;
      if (stagedIn() && staged->first.String() == key) {
        path = &staged->first;
        entry = &(staged++)->second;
      }
      const ioutils::WalkEntry* file = nullptr;
      if (next < working.size() && working[next]->Path() == key) {
        file = working[next++];
        if (isConfigFile(file)) {
          path = &configPath_;
        } else if (!path) {
          workingPath = builtins::AdoptRelPath(std::string(key));
          path = &workingPath;
        }
      }
      std::optional<baseItem> base;
      if (basedIn() && based.path() == key) {
        base = based.item();
        if (!path) {
          basePath = based.relPath();
          path = &basePath;
        }
        based.next();
      }
      const baseItem* baseAt = base ? &*base : nullptr;

      pathState state;
      if (entry) {
        if (Error err = stageStep(*path, *entry, baseAt, file != nullptr, state)) return err;
      }
      if (base && base->Type != ItemTypeDir && !file) baseStep(state);
      if (file) {
        if (Error err = workingStep(*path, file->Info, baseAt, state)) return err;
      }
      if (!state.exists) continue;
      part.anyCandidate = part.anyCandidate || state.isCandidate;
      bool pending = state.isCandidate && needsHashing(*path, state.candidate, part);
      if (pending) {
        part.toHash.emplace_back(part.kept.size(), state.candidate);
      } else if (state.isCandidate) {
        settle(state.item, *path, state.candidate);
      }
      bool referable = !pending && file && !entry && !isConfigFile(file);
      keep(*path, referable ? file : nullptr, state, part);
    }
    // What was kept points into the walk, not into this list: its memory
    // goes back before the parts are joined.
    std::vector<const ioutils::WalkEntry*>().swap(part.working);
    return {};
  }

  // Puts a compared path into the result: an untouched working file that
  // nothing but its walk entry describes (referable, when given: no stage
  // entry, no hashing pending) as a reference to that entry, anything else
  // as an item.
  void keep(const RelPath& path, const ioutils::WalkEntry* referable, pathState& state, comparePart& part) const {
    StatusItem& item = state.item;
    if (referable && item.Status == StatusUntouched && state.working == &referable->Info &&
        !state.working->IsSymlink() && !(filter_ & StatusFilterDirectories)) {
      part.untouched.push_back({referable});
      return;
    }
    item.Path = path;
    if (state.working) {
      std::string symlink = std::move(item.StatusDelta.StageToWorkdir.Symlink);
      item.StatusDelta.StageToWorkdir = FsFileInfoToStatusItemInfo(*state.working);
      item.StatusDelta.StageToWorkdir.Symlink = std::move(symlink);
      if (workdirFd_) {
        if (!part.sys) part.sys.emplace(*workdirFd_);
        item.StatusDelta.StageToWorkdir.Sys = part.sys->Read(path.String(), *state.working);
      }
    }
    part.kept.push_back(std::move(item));
  }

  Error stageStep(const RelPath& path, const StageItem& entry, const baseItem* base, bool inWorkdir,
                  pathState& state) {
    StatusFlag bits = 0;
    if (base) {
      if (entry.Type == ItemTypeSymlink) {
        if (entry.Symlink != base->Symlink) bits = StatusStageModified_Symlink;
      } else if (!entry.Deleted) {
        if (entry.Size != base->Size) bits |= StatusStageModified_Size;
        if (entry.Mtime != base->Mtime) {
          bits |= StatusStageModified_Mtime;
          state.isCandidate = true;  // without file information and base
        }
        Result<const StageHashes*> hashes = receipt();
        if (!hashes.ok()) return ThrowErr(hashes.error());
        auto receipted = (*hashes)->find(path);
        if (receipted != (*hashes)->end()) {
          if (receipted->second.Hash != base->Hash) bits |= StatusStageModified_Hash;
          if (receipted->second.Mtime != base->Mtime) bits |= StatusStageModified_Mtime;
        }
      }
      if (entry.Type != base->Type) bits |= StatusStageModified_Type;
    } else {
      if (entry.Deleted) return {};
      bits = StatusStageAdded;
    }
    StatusItem& item = state.item;
    state.exists = true;
    item.Status = bits;
    if (bits & kStageChangeBits) item.StatusDelta.HeadToStage = stageSide(entry);
    if (entry.Deleted) {
      item.Status &= ~kStageChangeBits;
      if (base) item.Status |= StatusStageDeleted;
    } else if (!inWorkdir) {
      item.Status |= StatusWdDeleted;
    }
    return {};
  }

  // A base item missing from the working directory.
  void baseStep(pathState& state) {
    if (state.exists) {
      if (!(state.item.Status & StatusStageDeleted)) state.item.Status |= StatusWdDeleted;
      return;
    }
    state.exists = true;
    state.item.Status = StatusWdDeleted;
    state.item.StatusDelta.StageToWorkdir.Type = ItemTypeFile;
  }

  void makeCandidate(pathState& state, const ioutils::WalkFacts* wdInfo, ItemLike base) {
    state.isCandidate = true;
    state.candidate.wdInfo = wdInfo;
    state.candidate.baseForWdComparison = base;
  }

  Error workingStep(const RelPath& path, const ioutils::WalkFacts& wd, const baseItem* base, pathState& state) {
    // Pipes, sockets and devices are no content to keep: opening one can
    // block forever or fail, so they count as ignored and are never opened.
    bool special = !wd.IsRegular() && !wd.IsSymlink() && !wd.IsDir();
    if (special && (base || state.exists)) {
      // One where the base or the stage holds a file or link is a change of
      // kind: a version can hold no such thing, and a restore replaces it.
      state.exists = true;
      state.item.Status |= StatusWdModified_Type;
      state.item.StatusDelta.StageToWorkdir.Type = ItemTypeFile;
      return {};
    }
    if (special || config_.IsIgnored(path)) {
      state = pathState{};
      state.exists = true;
      state.item.Status = StatusWdIgnored;
      return {};
    }
    bool created = !state.exists;
    StatusItem& item = state.item;
    state.exists = true;
    state.working = &wd;
    bool stageDeleted = (item.Status & StatusStageDeleted) != 0;

    ItemLike compareWith = base ? ItemLike(*base) : ItemLike();
    if (!created && !stageDeleted) {
      auto staged = stageList_.find(path);
      if (staged != stageList_.end()) {
        Result<const StageHashes*> hashes = receipt();
        if (!hashes.ok()) return ThrowErr(hashes.error());
        auto receipted = (*hashes)->find(path);
        compareWith = ItemLike(&staged->second, receipted == (*hashes)->end() ? &emptyHash_ : &receipted->second.Hash);
      }
    }

    bool isLink = wd.IsSymlink();
    // The rest of the working side is filled in when the item is kept.
    StatusDeltaInfo& side = item.StatusDelta.StageToWorkdir;
    if (isLink) {
      Result<std::string> target = readLinkTarget(repo_.Workdir.Join(path.String()));
      if (!target.ok()) return ThrowErr(target.error());
      side.Symlink = std::move(*target);
    }

    int64_t wdMtime = wd.ModTimeUnixMilli();
    if (!compareWith || stageDeleted) {
      if (repo_.Info.Features.RequireInclude) {
        auto include = includes_.find(path);
        item.Status |= include != includes_.end() && include->second.Included ? StatusWdAdded : StatusWdExcluded;
      } else {
        item.Status |= StatusWdAdded;
      }
    } else {
      if (isLink) {
        if (side.Symlink != compareWith.getSymlink()) item.Status |= StatusWdModified_Symlink;
      } else {
        int64_t size = wd.Size;
        if (size != compareWith.getSize()) item.Status |= StatusWdModified_Size;
        if ((size > 0 || compareWith.getSize() > 0) && wdMtime != compareWith.getMtime()) {
          item.Status |= StatusWdModified_Mtime;
          makeCandidate(state, &wd, compareWith);
        }
        if (!compareWith.getHash().empty()) {
          if (!(item.Status & StatusWdModified_Mtime) && !state.isCandidate) makeCandidate(state, &wd, compareWith);
        } else if (created && base && !state.isCandidate) {
          makeCandidate(state, &wd, compareWith);
        }
      }
      if ((compareWith.getItemType() == ItemTypeSymlink) != isLink) item.Status |= StatusWdModified_Type;
    }

    if (item.Status & kWdChangeBits) {
      auto restored = restoredItems().find(path);
      if (restored != restoredItems().end() && restored->second.Mtime == wdMtime &&
          restored->second.Size == wd.Size) {
        item.Status |= StatusWdRestored;
        item.StatusDelta.RestoreInfo = {restored->second.Origin, restored->second.Revision};
      }
    }
    return {};
  }

  // The cache entry of a path, or nullptr. Paths are asked for in ascending
  // order, so the cache is met in one pass beside them; the mapped texts of
  // the entries passed leave memory as it goes (read again if needed).
  const cachedStatusItem* cached(std::string_view path, comparePart& part) const {
    const std::vector<cachedStatusItem>& entries = cache_.entries;
    size_t& at = part.cacheAt;
    while (at < entries.size() && entries[at].Path < path) ++at;
    if (at - part.cacheReleased >= kReleaseCacheEvery && at < entries.size()) {
      const char* from = entries[part.cacheReleased].Path.data();
      const char* to = entries[at].Path.data();
      if (from < to) ReleaseMappedPages(from, to);
      part.cacheReleased = at;
    }
    return at < entries.size() && entries[at].Path == path ? &entries[at] : nullptr;
  }

  // Whether a candidate's content must be hashed to settle it: its size
  // matches and its time is neither the one of its cache entry nor, without
  // one, the one of its base. Looks up the cache entry; paths come in
  // ascending order.
  bool needsHashing(const RelPath& path, hashCandidate& candidate, comparePart& part) const {
    const ioutils::WalkFacts* wd = candidate.wdInfo;
    if (!wd || !wd->IsRegular()) return false;
    candidate.cached = cached(path.String(), part);
    int64_t size = wd->Size;
    if (size <= 0 || size != candidate.baseForWdComparison.getSize()) return false;
    int64_t seen = candidate.cached ? candidate.cached->Mtime : candidate.baseForWdComparison.getMtime();
    return wd->ModTimeUnixMilli() != seen;
  }

  // The status of a candidate once its working hash, if any, is known: from
  // this run's hashing or the cache.
  static void settle(StatusItem& item, const RelPath& path, const hashCandidate& candidate) {
    const ioutils::WalkFacts* wd = candidate.wdInfo;
    if (candidate.baseForWdComparison && wd && wd->IsRegular()) {
      std::optional<std::string_view> workingHash;
      if (candidate.hashed) {
        workingHash = *candidate.hashed;
      } else if (candidate.cached) {
        workingHash = candidate.cached->Hash;
      }
      // Two empty files hold the same bytes whatever a cache says.
      if (wd->Size == 0 && candidate.baseForWdComparison.getSize() == 0) workingHash.reset();
      if (workingHash) {
        // The base hash is the content hash followed by the path's extension.
        std::string_view base = candidate.baseForWdComparison.getHash();
        std::string ext = path.Ext().String();
        if (base.size() == workingHash->size() + ext.size() && base.starts_with(*workingHash) &&
            base.ends_with(ext)) {
          item.Status &= ~(StatusWdModified_Mtime | StatusWdModified_Hash);
        } else {
          item.Status |= StatusWdModified_Hash;
        }
      }
    }
    if (!(item.Status & kStageBitsButMtime) && !(item.Status & kWdBitsButMtime)) item.Status &= ~kMtimeBits;
  }

  // Hashes the files that needsHashing picked, settles them and puts their
  // hashes into the cache.
  Error contentCheck() {
    if (!anyCandidate_) return {};
    std::unordered_map<AbsPath, int64_t> files;
    std::vector<AbsPath> absPaths;
    absPaths.reserve(toHash_.size());
    for (const auto& [index, candidate] : toHash_) {
      AbsPath absPath = repo_.Workdir.Join(result_.kept_[index].Path.String());
      files.emplace(absPath, candidate.wdInfo->Size);
      absPaths.push_back(std::move(absPath));
    }

    Logf(LogLevel::kDebug, "Hashing {} files to check for changes.", files.size());
    if (builtins::LogEnabled(LogLevel::kDebug)) {
      for (const auto& [absPath, size] : files) {
        Logf(LogLevel::kDebug, "  Hashing: '{}' (Size: {})", absPath.String(), size);
      }
    }
    fingerprint::FileHashes hashes;
    if (!files.empty()) {
      Result<fingerprint::FileHashes> made = fingerprint::HashRegularFiles(files);
      if (!made.ok()) return ThrowErr(made.error());
      hashes = std::move(*made);
    }
    Logf(LogLevel::kDebug, "Hashed {} files to check for changes.", hashes.size());
    if (builtins::LogEnabled(LogLevel::kDebug)) {
      for (const auto& [absPath, hash] : hashes) {
        Logf(LogLevel::kDebug, "  Hashed: '{}' (Hash: {})", absPath.String(), hash);
      }
    }

    size_t stored = 0;
    for (size_t i = 0; i < toHash_.size(); ++i) {
      auto hash = hashes.find(absPaths[i]);
      if (hash == hashes.end()) continue;
      toHash_[i].second.hashed = &hash->second;
      ++stored;
    }
    // An unchanged cache is not rewritten: its content would be the same, and
    // its own time is what makes entries hashed in the same tick count as absent.
    // A cache that cannot be saved (a full disk, a read-only common folder)
    // costs the next status the same hashing again; this one still answers.
    if (stored > 0 || cache_.undecodable) {
      if (Error err = writeStatusCache(cachePath_, mergedCache())) {
        Logf(LogLevel::kWarn, "The status cache cannot be saved, so the next status hashes these files again: {}",
             err.Message());
      }
    }
    for (const auto& [index, candidate] : toHash_) {
      StatusItem& item = result_.kept_[index];
      settle(item, item.Path, candidate);
    }
    return {};
  }

  // The cache as read with the hashes of this run put in, in path order.
  std::vector<cachedStatusItem> mergedCache() const {
    const std::vector<cachedStatusItem>& old = cache_.entries;
    std::vector<cachedStatusItem> merged;
    merged.reserve(old.size() + toHash_.size());
    size_t next = 0;
    for (const auto& [index, candidate] : toHash_) {
      if (!candidate.hashed) continue;
      std::string_view path = result_.kept_[index].Path.String();
      while (next < old.size() && old[next].Path < path) merged.push_back(old[next++]);
      if (next < old.size() && old[next].Path == path) ++next;
      merged.push_back({path, candidate.wdInfo->ModTimeUnixMilli(), *candidate.hashed});
    }
    merged.insert(merged.end(), old.begin() + std::ptrdiff_t(next), old.end());
    return merged;
  }

  // With this filter every path is kept as an item (keep).
  void addDirectories() {
    StatusItems items;
    for (StatusItem& item : result_.kept_) items.emplace_hint(items.end(), item.Path, std::move(item));
    result_.kept_.clear();
    // Every ancestor folder of an item gets the OR of the statuses below it;
    // the workspace root gets none.
    std::unordered_map<std::string_view, StatusFlag> rolledUp;
    for (const auto& [path, item] : items) {
      std::string_view dir = path.String();
      for (size_t slash = dir.rfind('/'); slash != std::string_view::npos && slash > 0; slash = dir.rfind('/')) {
        dir = dir.substr(0, slash);
        rolledUp[dir] |= item.Status;
      }
    }
    for (const auto& [dir, status] : rolledUp) {
      auto walked = std::lower_bound(walk_->begin(), walk_->end(), dir, [](const ioutils::WalkEntry& entry,
                                                                           std::string_view key) {
        return entry.Path() < key;
      });
      if (walked == walk_->end() || walked->Path() != dir || !walked->Info.IsDir()) continue;
      const ioutils::WalkFacts* folder = &walked->Info;
      const RelPath path = builtins::AdoptRelPath(std::string(dir));
      StatusItem item;
      item.Path = path;
      item.Status = status;
      if (status & kDirectoryStageSideBits) {
        item.StatusDelta.HeadToStage.Type = ItemTypeDir;
        item.StatusDelta.HeadToStage.Mtime = ZeroStatusTime;
      }
      StatusDeltaInfo& side = item.StatusDelta.StageToWorkdir;
      side.Type = ItemTypeDir;
      side.Size = folder->Size;
      side.Mode = FileModeFromStat(folder->Mode);
      side.Mtime = StatusTimeFromTimespec(folder->ModTime);
      if (workdirFd_) side.Sys = sysReader(*workdirFd_).Read(path.String(), *folder);
      items[path] = std::move(item);
    }
    result_.kept_.reserve(items.size());
    for (auto& [path, item] : items) result_.kept_.push_back(std::move(item));
  }

  const RepositorySnapshot& snapshot_;
  std::string stageSpentBy_;  // the stage's kStageSpentFile, read with the list
  const Repository& repo_;
  std::string commonInside_;  // "<common folder>/" when it lies in the working directory
  const StatusFilter filter_;
  const StatusOptions& options_;
  const config::Configuration& config_ = repo_.Config;

  AbsPath stageDir_;
  AbsPath cachePath_;
  statusCacheFile cache_;
  // HEAD as read after the stage, where it has moved since the snapshot.
  std::optional<HeadFile> movedHead_;
  Hash movedHeadVersion_;
  const VersionItems* base_ = nullptr;
  std::shared_ptr<const VersionIndex> index_;
  VersionItems ownBase_;
  StageList stageList_;
  std::mutex receiptMu_;  // parts of the comparison ask for the receipt
  std::optional<StageHashes> receipt_;
  IncludeList includes_;
  WalkedItems ownWalk_;
  std::vector<RelPath> unstorable_;
  const WalkedItems* walk_ = nullptr;
  // Where the rest of the platform record comes from, when items carry it.
  std::shared_ptr<WorkingStats> workdirFd_;
  // The configuration file as a working file, where it is tracked.
  std::optional<ioutils::WalkEntry> configFile_;
  std::string configRoom_;  // its path as the entry keeps it
  RelPath configPath_;
  const Hash emptyHash_;

  StatusResult result_;
  // The kept items whose content is hashed after the comparison, by index.
  std::vector<std::pair<size_t, hashCandidate>> toHash_;
  bool anyCandidate_ = false;
};

std::string UnstorablePathsWarning(const std::vector<RelPath>& paths) {
  constexpr size_t kNamed = 10;
  std::string names;
  for (size_t i = 0; i < paths.size() && i < kNamed; ++i) {
    if (i > 0) names += ", ";
    names += builtins::Quote(paths[i].String());
  }
  if (paths.size() > kNamed) names += fmt::format(" and {} more", paths.size() - kNamed);
  return fmt::format(
      "{} {} left out: the name is not valid UTF-8 and cannot be stored exactly ({}); rename {} or add an ignore rule",
      paths.size(), paths.size() == 1 ? "file is" : "files are", names, paths.size() == 1 ? "it" : "them");
}

Result<WalkedItems> WalkForStatus(const AbsPath& workdir, StatusFilter filter, bool keepStat) {
  ioutils::WalkOpts opts = ioutils::WalkOpts::Files;
  if (filter & StatusFilterDirectories) opts = opts | ioutils::WalkOpts::Dirs;
  if (keepStat) opts = opts | ioutils::WalkOpts::KeepStat;
  return ioutils::DirWalkSorted(workdir, opts, ioutils::SymlinkPolicy::Dont_FollowSymlinks);
}

std::vector<std::string> StatusCachePaths(const AbsPath& cacheFile) {
  std::vector<std::string> paths;
  for (const cachedStatusItem& entry : readStatusCache(cacheFile).entries) paths.emplace_back(entry.Path);
  return paths;
}

Error ForgetCachedStatus(const Repository& repo, const std::vector<RelPath>& paths) {
  if (paths.empty()) return {};
  Result<AbsPath> stageDir = GetStageDir(kMainStage, repo);
  if (!stageDir.ok()) return ThrowErr(stageDir.error());
  AbsPath cachePath = stageDir->Join("status.cache");
  statusCacheFile cache = readStatusCache(cachePath);
  if (cache.entries.empty() && !cache.undecodable) return {};
  std::unordered_set<std::string_view> forgotten;
  for (const RelPath& path : paths) forgotten.insert(path.String());
  std::vector<cachedStatusItem> kept;
  kept.reserve(cache.entries.size());
  for (const cachedStatusItem& entry : cache.entries) {
    if (!forgotten.count(entry.Path)) kept.push_back(entry);
  }
  if (kept.size() == cache.entries.size() && !cache.undecodable) return {};
  Error written = writeStatusCache(cachePath, kept);
  if (!written) return {};
  if (unlink(cachePath.String().c_str()) == 0 || errno == ENOENT) return {};
  return Throwf("cannot update the status cache {} before writing working files: {}", cachePath.String(),
                written.Message());
}

namespace {

// Visits the kept items and the untouched files merged in path order, each
// untouched file made into one item reused from visit to visit, with the
// rest of its platform record when workdir is given (from the walk, or read
// again; where neither can be had the records hold the walk's facts); the
// first error a visit returns ends the walk. Kept is the kept items' vector,
// const or not, as the visit reads or takes them.
template <class Kept, class Untouched, class Visit>
Error visitInPathOrder(Kept&& kept, const Untouched& untouched, const WorkingStats* workdir, Visit visit) {
  // Whether the visit may take the items it is given (move from them).
  constexpr bool taken = !std::is_const_v<std::remove_reference_t<decltype(*kept.begin())>>;
  StatusItem made;
  std::optional<sysReader> sys;
  if (workdir) sys.emplace(*workdir);
  auto next = kept.begin();
  for (const auto& file : untouched) {
    std::string_view path = file.walked->Path();
    const ioutils::WalkFacts& info = file.walked->Info;
    for (; next != kept.end() && std::string_view(next->Path.String()) < path; ++next) {
      if (Error err = visit(*next)) return err;
    }
    // Only the path and the working side differ from one untouched file to
    // the next, so a visit that only reads leaves the rest as it was and the
    // path's buffer is reused; after one that takes the item it is made anew.
    if constexpr (taken) made = StatusItem{};
    made.Path = builtins::AdoptRelPath(std::string(path));
    made.StatusDelta.StageToWorkdir = FsFileInfoToStatusItemInfo(info);
    if (sys) made.StatusDelta.StageToWorkdir.Sys = sys->Read(path, info);
    if (Error err = visit(made)) return err;
  }
  for (; next != kept.end(); ++next) {
    if (Error err = visit(*next)) return err;
  }
  return {};
}

}  // namespace

Error StatusResult::ForEach(const std::function<Error(const StatusItem&)>& visit) const {
  return visitInPathOrder(kept_, untouched_, workdir_.get(), visit);
}

std::vector<StatusResult::Range> StatusResult::Split(size_t itemsPerRange) const {
  itemsPerRange = std::max<size_t>(itemsPerRange, 1);
  // The runs are cut by the more numerous kind; the items of the other kind
  // go to the run where path order puts them.
  const bool byUntouched = untouched_.size() >= kept_.size();
  const size_t cutCount = byUntouched ? untouched_.size() : kept_.size();
  const size_t runs = std::max<size_t>(1, cutCount / itemsPerRange);
  std::vector<Range> split(runs);
  for (size_t i = 1; i < runs; ++i) {
    size_t cut = cutCount * i / runs;
    size_t other;
    if (byUntouched) {
      std::string_view at = untouched_[cut].walked->Path();
      other = size_t(std::lower_bound(kept_.begin(), kept_.end(), at,
                                      [](const StatusItem& item, std::string_view path) {
                                        return std::string_view(item.Path.String()) < path;
                                      }) -
                     kept_.begin());
      split[i].untouchedBegin = cut;
      split[i].keptBegin = other;
    } else {
      std::string_view at = kept_[cut].Path.String();
      other = size_t(std::lower_bound(untouched_.begin(), untouched_.end(), at,
                                      [](const untouchedFile& file, std::string_view path) {
                                        return file.walked->Path() < path;
                                      }) -
                     untouched_.begin());
      split[i].keptBegin = cut;
      split[i].untouchedBegin = other;
    }
    split[i - 1].keptEnd = split[i].keptBegin;
    split[i - 1].untouchedEnd = split[i].untouchedBegin;
  }
  split.back().keptEnd = kept_.size();
  split.back().untouchedEnd = untouched_.size();
  return split;
}

bool StatusResult::Repeatable() const {
  if (!workdir_) return true;
  const ioutils::WalkStatTable* kept = workdir_->kept.get();
  ioutils::StatRecord record;
  return std::all_of(untouched_.begin(), untouched_.end(),
                     [kept, &record](const untouchedFile& file) {
                       return kept && kept->Find(file.walked->Info, record);
                     });
}

Error StatusResult::ForEachIn(const Range& range, const std::function<Error(const StatusItem&)>& visit) const {
  return visitInPathOrder(std::span(kept_).subspan(range.keptBegin, range.keptEnd - range.keptBegin),
                          std::span(untouched_).subspan(range.untouchedBegin, range.untouchedEnd - range.untouchedBegin),
                          workdir_.get(), visit);
}

StatusItems StatusResult::ToMap() const& {
  StatusItems items;
  // The visit never fails.
  (void)ForEach([&items](const StatusItem& item) {
    items.emplace_hint(items.end(), item.Path, item);
    return Error();
  });
  return items;
}

StatusItems StatusResult::ToMap() && {
  StatusItems items;
  // The visit never fails; the item made for an untouched file is made
  // anew before the next (the visit takes it), so it may be moved from too.
  (void)visitInPathOrder(kept_, untouched_, workdir_.get(), [&items](StatusItem& item) {
    items.emplace_hint(items.end(), item.Path, std::move(item));
    return Error();
  });
  return items;
}

Result<StatusResult> RepositorySnapshot::StatusInPathOrder(StatusFilter filter, const StatusOptions& options) const {
  statusRun run(*this, filter, options);
  Result<StatusResult> result = run.Run();
  if (!result.ok()) return ThrowErr(result.error());
  return result;
}

Result<StatusItems> RepositorySnapshot::Status(StatusFilter filter, const StatusOptions& options) const {
  Result<StatusResult> result = StatusInPathOrder(filter, options);
  if (!result.ok()) return ThrowErr(result.error());
  return std::move(*result).ToMap();
}

}  // namespace repo
