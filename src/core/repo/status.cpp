#include "core/repo/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "core/builtins/log.h"
#include "core/builtins/quote.h"
#include "core/builtins/utf8.h"
#include "core/builtins/throw.h"
#include "core/config/config.h"
#include "core/fingerprint/fingerprint.h"
#include "core/repo/convert.h"
#include "core/repo/listfile.h"
#include "core/repo/snapshot.h"
#include "core/repo/stagefiles.h"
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

SysStat SysStatFromStat(const struct stat& st) {
  SysStat sys;
  sys.Dev = uint64_t(st.st_dev);
  sys.Ino = uint64_t(st.st_ino);
  sys.Nlink = uint64_t(st.st_nlink);
  sys.Mode = uint32_t(st.st_mode);
  sys.Uid = uint32_t(st.st_uid);
  sys.Gid = uint32_t(st.st_gid);
  sys.Rdev = uint64_t(st.st_rdev);
  sys.Size = int64_t(st.st_size);
  sys.Blksize = int64_t(st.st_blksize);
  sys.Blocks = int64_t(st.st_blocks);
  sys.Atim = {int64_t(st.st_atim.tv_sec), int64_t(st.st_atim.tv_nsec)};
  sys.Mtim = {int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
  sys.Ctim = {int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec)};
  return sys;
}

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

// One path of the cache: the working file's time when it was hashed, and its
// content hash (without extension).
struct cachedStatusItem {
  int64_t Mtime = 0;
  builtins::Hash Hash;
};
using StatusCache = std::unordered_map<RelPath, cachedStatusItem>;

struct statusCacheFile {
  StatusCache entries;
  bool undecodable = false;  // replaced at the next write even when nothing new was hashed
};

int64_t timespecMillis(const timespec& time) { return int64_t(time.tv_sec) * 1000 + time.tv_nsec / 1000000; }

bool isContentHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Entries whose time is not older than writtenAt are left out: the file may
// have changed again within the tick in which it was hashed.
Error decodeStatusCache(std::string_view content, int64_t writtenAt, StatusCache& entries) {
  if (content.substr(0, kStatusCacheHeader.size()) != kStatusCacheHeader) return Error::New("unknown header");
  content.remove_prefix(kStatusCacheHeader.size());
  entries.reserve(content.size() / 96);  // a line holds about 64 + 14 + 2 bytes and a path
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
    entries.insert_or_assign(NewRelPath(path), cachedStatusItem{mtime, std::string(hash)});
  }
  return {};
}

// A cache that is missing, unreadable or undecodable counts as empty; none of
// these fails the status.
statusCacheFile readStatusCache(const AbsPath& path) {
  statusCacheFile cache;
  int fd = open(path.String().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int saved = errno;
    if (saved == ENOENT) {
      Logf(LogLevel::kDebug, "No cached status items found in {}", path.String());
    } else {
      Logf(LogLevel::kDebug, "Error reading cached status items from {}: {}", path.String(),
           Error::FromErrno(saved, "open", path.String()).Message());
    }
    return cache;
  }
  struct stat st;
  Result<std::string> content =
      fstat(fd, &st) != 0 ? Result<std::string>(Error::FromErrno(errno, "fstat", path.String()))
                          : utils::ReadFd(fd, path.String());
  close(fd);
  if (!content.ok()) {
    Logf(LogLevel::kDebug, "Error reading cached status items from {}: {}", path.String(), content.error().Message());
    return cache;
  }
  if (Error err = decodeStatusCache(*content, timespecMillis(st.st_mtim), cache.entries)) {
    Logf(LogLevel::kDebug, "Cannot decode cached status items in {}: {}; the cache is rebuilt", path.String(),
         err.Message());
    cache.entries.clear();
    cache.undecodable = true;
    return cache;
  }
  Logf(LogLevel::kDebug, "Read {} cached status items from {}", cache.entries.size(), path.String());
  return cache;
}

Error writeMtimeCache(const AbsPath& path, const StatusCache& entries) {
  fmt::memory_buffer out;
  out.append(kStatusCacheHeader);
  for (const auto& [relPath, entry] : entries) {
    // A line break cannot be stored; such a path is hashed again next time.
    if (relPath.String().find('\n') != std::string::npos) continue;
    fmt::format_to(std::back_inserter(out), "{}\t{}\t{}\n", entry.Mtime, entry.Hash, relPath.String());
  }
  if (Error err = ioutils::WriteFileAtomic(path, std::string_view(out.data(), out.size()), false, 0666)) {
    return ThrowErr(err);
  }
  Logf(LogLevel::kDebug, "Cached {} status items to {}", entries.size(), path.String());
  return {};
}

// readStatusCache on a task of its own; where no task can be started, read
// here.
std::future<statusCacheFile> startCacheRead(const AbsPath& path) {
  try {
    return std::async(std::launch::async, readStatusCache, path);
  } catch (const std::system_error&) {
    std::promise<statusCacheFile> read;
    read.set_value(readStatusCache(path));
    return read.get_future();
  }
}

// A comparison base: a version item, or a stage entry with the content hash
// that the stage receipt holds for it (empty when it holds none).
class ItemLike {
 public:
  ItemLike() = default;
  explicit ItemLike(const VersionItem* item) : version_(item) {}
  ItemLike(const StageItem* item, const Hash* receiptHash) : stage_(item), stageHash_(receiptHash) {}

  explicit operator bool() const { return version_ || stage_; }
  const Hash& getHash() const { return version_ ? version_->Hash : *stageHash_; }
  const ItemType& getItemType() const { return version_ ? version_->Type : stage_->Type; }
  int64_t getMtime() const { return version_ ? version_->Stats.Mtime : stage_->Mtime; }
  const RelPath& getPath() const { return version_ ? version_->Path : stage_->Path; }
  int64_t getSize() const { return version_ ? version_->Stats.Size : stage_->Size; }
  const std::string& getSymlink() const { return version_ ? version_->Symlink : stage_->Symlink; }

 private:
  const VersionItem* version_ = nullptr;
  const StageItem* stage_ = nullptr;
  const Hash* stageHash_ = nullptr;
};

// A path whose content may have to be compared.
struct hashCandidate {
  const ioutils::DirItem* wdInfo = nullptr;  // absent for stage entries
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

ioutils::FileInfo fileInfoOf(std::string name, const struct stat& st) {
  ioutils::FileInfo info;
  info.Name = std::move(name);
  info.Size = int64_t(st.st_size);
  info.Mode = st.st_mode;
  info.ModTime = st.st_mtim;
  info.IsDir = S_ISDIR(st.st_mode);
  info.HasSys = true;
  info.Sys = st;
  return info;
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

// A working file of the run: a file of the walk or the configuration file.
struct workingFile {
  std::string_view key;  // the path's text, compared without going through the path
  const RelPath* path;
  const ioutils::DirItem* info;
};

// What the run has found for one path so far.
struct pathState {
  StatusItem item;
  bool exists = false;
  bool isCandidate = false;
  hashCandidate candidate;
};

class statusRun {
 public:
  statusRun(const RepositorySnapshot& snapshot, StatusFilter filter, const StatusOptions& options)
      : snapshot_(snapshot), repo_(snapshot.repo), filter_(filter), options_(options) {}

  Result<StatusItems> Run() {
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
    if (Error err = loadBase()) return err;
    Result<StageList> stageList = ReadStageList(stageDir_);
    if (!stageList.ok()) return ThrowErr(stageList.error());
    stageList_ = std::move(*stageList);
    if (Error err = loadWorkingFiles()) return err;
    if (repo_.Info.Features.RequireInclude) {
      Result<IncludeList> includes = ReadIncludes(repo_);
      if (!includes.ok()) return ThrowErr(includes.error());
      includes_ = std::move(*includes);
    }
    if (Error err = comparePaths()) return err;
    cache_ = cacheRead.get();
    if (Error err = contentCheck()) return err;
    if (filter_ & StatusFilterDirectories) addDirectories();
    reportUnstorable();
    return std::move(items_);
  }

 private:
  Error loadBase() {
    std::string target = options_.BaseTarget.empty() ? "head" : options_.BaseTarget;
    Result<Hash> hash = ResolveTarget(target, ResolveTargetOptions{.EmptyHashIfRepoEmpty = true}, snapshot_);
    if (!hash.ok()) return ThrowErr(hash.error());
    if (hash->empty()) return {};
    auto version = snapshot_.Versions.find(*hash);
    if (version == snapshot_.Versions.end()) return Throwf("version {} does not exist", target);
    base_ = &version->second.Items;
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
      walk_ = options_.DirItemsCache;
    } else {
      Result<DirItems> walked = WalkForStatus(repo_.Workdir, filter_);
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
    configFile_ = ioutils::DirItem{configPath, repo_.Workdir, fileInfoOf(std::string(kConfigFileName), st), 0};
    configPath_ = NewRelPath(kConfigFileName);
    return {};
  }

  // The working files in the order of the result map. A name that is not
  // valid UTF-8 cannot be stored exactly, nor shown in machine output: such a
  // file is left out and reported, unless an ignore rule covers it.
  std::vector<workingFile> sortedWorkingFiles() {
    std::vector<workingFile> files;
    files.reserve(walk_->size() + 1);
    for (const auto& [path, info] : *walk_) {
      if (info.Info.IsDir || (configFile_ && path == configPath_)) continue;
      if (!builtins::IsValidUtf8(path.String())) {
        if (!config_.IsIgnored(path)) unstorable_.push_back(path);
        continue;
      }
      files.push_back({path.String(), &path, &info});
    }
    std::sort(unstorable_.begin(), unstorable_.end());
    if (configFile_) files.push_back({configPath_.String(), &configPath_, &*configFile_});
    std::sort(files.begin(), files.end(), [](const workingFile& a, const workingFile& b) { return a.key < b.key; });
    return files;
  }

  // The stage receipt of "main", read once on first need.
  Result<const StageHashes*> receipt() {
    if (!receipt_) {
      Result<StageHashes> read = ReadOrCreateStageHashes(repo_, kMainStage);
      if (!read.ok()) return ThrowErr(read.error());
      receipt_ = std::move(*read);
    }
    return &*receipt_;
  }

  // Stage entries, base items and working files are each sorted by path, so
  // one merge visits every path once and fills the result map in order. Every
  // step of a path looks only at that path.
  Error comparePaths() {
    static const VersionItems kNoBase;
    const VersionItems& base = base_ ? *base_ : kNoBase;
    std::vector<workingFile> working = sortedWorkingFiles();
    auto staged = stageList_.begin();
    auto based = base.begin();
    size_t next = 0;
    while (staged != stageList_.end() || based != base.end() || next < working.size()) {
      const RelPath* path = nullptr;
      if (staged != stageList_.end()) path = &staged->first;
      if (based != base.end() && (!path || based->first < *path)) path = &based->first;
      if (next < working.size() && (!path || *working[next].path < *path)) path = working[next].path;
      const StageItem* entry = staged != stageList_.end() && staged->first == *path ? &(staged++)->second : nullptr;
      const VersionItem* baseItem = based != base.end() && based->first == *path ? &(based++)->second : nullptr;
      const workingFile* file = next < working.size() && *working[next].path == *path ? &working[next++] : nullptr;

      pathState state;
      if (entry) {
        if (Error err = stageStep(*path, *entry, baseItem, file != nullptr, state)) return err;
      }
      if (baseItem && baseItem->Type != ItemTypeDir && !file) baseStep(*path, state);
      if (file) {
        if (Error err = workingStep(*path, *file->info, baseItem, state)) return err;
      }
      if (!state.exists) continue;
      auto stored = items_.emplace_hint(items_.end(), *path, std::move(state.item));
      if (state.isCandidate) candidates_.emplace_back(&stored->second, state.candidate);
    }
    return {};
  }

  Error stageStep(const RelPath& path, const StageItem& entry, const VersionItem* base, bool inWorkdir,
                  pathState& state) {
    StatusFlag bits = 0;
    if (base) {
      if (entry.Type == ItemTypeSymlink) {
        if (entry.Symlink != base->Symlink) bits = StatusStageModified_Symlink;
      } else if (!entry.Deleted) {
        if (entry.Size != base->Stats.Size) bits |= StatusStageModified_Size;
        if (entry.Mtime != base->Stats.Mtime) {
          bits |= StatusStageModified_Mtime;
          state.isCandidate = true;  // without file information and base
        }
        Result<const StageHashes*> hashes = receipt();
        if (!hashes.ok()) return ThrowErr(hashes.error());
        auto receipted = (*hashes)->find(path);
        if (receipted != (*hashes)->end()) {
          if (receipted->second.Hash != base->Hash) bits |= StatusStageModified_Hash;
          if (receipted->second.Mtime != base->Stats.Mtime) bits |= StatusStageModified_Mtime;
        }
      }
      if (entry.Type != base->Type) bits |= StatusStageModified_Type;
    } else {
      if (entry.Deleted) return {};
      bits = StatusStageAdded;
    }
    StatusItem& item = state.item;
    state.exists = true;
    item.Path = path;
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
  void baseStep(const RelPath& path, pathState& state) {
    if (state.exists) {
      if (!(state.item.Status & StatusStageDeleted)) state.item.Status |= StatusWdDeleted;
      return;
    }
    state.exists = true;
    state.item.Path = path;
    state.item.Status = StatusWdDeleted;
    state.item.StatusDelta.StageToWorkdir.Type = ItemTypeFile;
  }

  void makeCandidate(pathState& state, const ioutils::DirItem* wdInfo, ItemLike base) {
    state.isCandidate = true;
    state.candidate.wdInfo = wdInfo;
    state.candidate.baseForWdComparison = base;
  }

  Error workingStep(const RelPath& path, const ioutils::DirItem& wd, const VersionItem* base, pathState& state) {
    // Pipes, sockets and devices are no content to keep: opening one can
    // block forever or fail, so they count as ignored and are never opened.
    bool special = !wd.Info.IsRegular() && !wd.Info.IsSymlink() && !wd.Info.IsDir;
    if (special || config_.IsIgnored(path)) {
      state = pathState{};
      state.exists = true;
      state.item.Path = path;
      state.item.Status = StatusWdIgnored;
      return {};
    }
    bool created = !state.exists;
    StatusItem& item = state.item;
    if (created) {
      state.exists = true;
      item.Path = path;
    }
    bool stageDeleted = (item.Status & StatusStageDeleted) != 0;

    ItemLike compareWith = base ? ItemLike(base) : ItemLike();
    if (!created && !stageDeleted) {
      auto staged = stageList_.find(path);
      if (staged != stageList_.end()) {
        Result<const StageHashes*> hashes = receipt();
        if (!hashes.ok()) return ThrowErr(hashes.error());
        auto receipted = (*hashes)->find(path);
        compareWith = ItemLike(&staged->second, receipted == (*hashes)->end() ? &emptyHash_ : &receipted->second.Hash);
      }
    }

    bool isLink = wd.Info.IsSymlink();
    StatusDeltaInfo& side = item.StatusDelta.StageToWorkdir;
    side = FsFileInfoToStatusItemInfo(wd.Info);
    if (isLink) {
      Result<std::string> target = readLinkTarget(wd.AbsPath);
      if (!target.ok()) return ThrowErr(target.error());
      side.Symlink = std::move(*target);
    }

    int64_t wdMtime = wd.Info.ModTimeUnixMilli();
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
        int64_t size = wd.Info.Size;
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
      auto restored = snapshot_.RestoredItems.find(path);
      if (restored != snapshot_.RestoredItems.end() && restored->second.Mtime == wdMtime &&
          restored->second.Size == wd.Info.Size) {
        item.Status |= StatusWdRestored;
        item.StatusDelta.RestoreInfo = {restored->second.Origin, restored->second.Revision};
      }
    }
    return {};
  }

  // The cache entry of a path, or nullptr.
  const cachedStatusItem* cached(const RelPath& path) const {
    if (cache_.entries.empty()) return nullptr;
    auto found = cache_.entries.find(path);
    return found == cache_.entries.end() ? nullptr : &found->second;
  }

  Error contentCheck() {
    if (candidates_.empty()) return {};
    std::unordered_map<AbsPath, int64_t> files;
    std::vector<std::pair<hashCandidate*, AbsPath>> toHash;
    for (auto& [item, candidate] : candidates_) {
      const ioutils::DirItem* wd = candidate.wdInfo;
      if (!wd || wd->Info.IsSymlink()) continue;
      candidate.cached = cached(item->Path);
      int64_t size = wd->Info.Size;
      if (size <= 0 || size != candidate.baseForWdComparison.getSize()) continue;
      int64_t wdMtime = wd->Info.ModTimeUnixMilli();
      int64_t seen = candidate.cached ? candidate.cached->Mtime : candidate.baseForWdComparison.getMtime();
      if (wdMtime == seen) continue;
      AbsPath absPath = repo_.Workdir.Join(item->Path.String());
      files.emplace(absPath, size);
      toHash.emplace_back(&candidate, std::move(absPath));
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
    for (auto& [candidate, absPath] : toHash) {
      auto hash = hashes.find(absPath);
      if (hash == hashes.end()) continue;
      candidate->hashed = &hash->second;
      ++stored;
    }
    for (auto& [item, candidate] : candidates_) {
      if (!candidate.hashed) continue;
      cache_.entries[item->Path] = cachedStatusItem{candidate.wdInfo->Info.ModTimeUnixMilli(), *candidate.hashed};
    }
    // An unchanged cache is not rewritten: its content would be the same, and
    // its own time is what makes entries hashed in the same tick count as absent.
    // A cache that cannot be saved (a full disk, a read-only common folder)
    // costs the next status the same hashing again; this one still answers.
    if (stored > 0 || cache_.undecodable) {
      if (Error err = writeMtimeCache(cachePath_, cache_.entries)) {
        Logf(LogLevel::kWarn, "The status cache cannot be saved, so the next status hashes these files again: {}",
             err.Message());
      }
    }

    for (auto& [item, candidate] : candidates_) {
      const ioutils::DirItem* wd = candidate.wdInfo;
      if (candidate.baseForWdComparison && wd && !wd->Info.IsSymlink()) {
        const Hash* workingHash = candidate.hashed;
        if (!workingHash && candidate.cached) workingHash = &candidate.cached->Hash;
        if (workingHash) {
          if (*workingHash + item->Path.Ext().String() == candidate.baseForWdComparison.getHash()) {
            item->Status &= ~(StatusWdModified_Mtime | StatusWdModified_Hash);
          } else {
            item->Status |= StatusWdModified_Hash;
          }
        }
      }
      if (!(item->Status & kStageBitsButMtime) && !(item->Status & kWdBitsButMtime)) item->Status &= ~kMtimeBits;
    }
    return {};
  }

  void addDirectories() {
    // Every ancestor folder of an item gets the OR of the statuses below it;
    // the workspace root gets none.
    std::unordered_map<std::string_view, StatusFlag> rolledUp;
    for (const auto& [path, item] : items_) {
      std::string_view dir = path.String();
      for (size_t slash = dir.rfind('/'); slash != std::string_view::npos && slash > 0; slash = dir.rfind('/')) {
        dir = dir.substr(0, slash);
        rolledUp[dir] |= item.Status;
      }
    }
    for (const auto& [dir, status] : rolledUp) {
      auto walked = walk_->find(NewRelPath(dir));
      if (walked == walk_->end() || !walked->second.Info.IsDir) continue;
      const RelPath& path = walked->first;
      const ioutils::DirItem* folder = &walked->second;
      StatusItem item;
      item.Path = path;
      item.Status = status;
      if (status & kDirectoryStageSideBits) {
        item.StatusDelta.HeadToStage.Type = ItemTypeDir;
        item.StatusDelta.HeadToStage.Mtime = ZeroStatusTime;
      }
      StatusDeltaInfo& side = item.StatusDelta.StageToWorkdir;
      side.Type = ItemTypeDir;
      side.Size = folder->Info.Size;
      side.Mode = FileModeFromStat(folder->Info.Mode);
      side.Mtime = StatusTimeFromTimespec(folder->Info.ModTime);
      if (folder->Info.HasSys) side.Sys = SysStatFromStat(folder->Info.Sys);
      items_[path] = std::move(item);
    }
  }

  const RepositorySnapshot& snapshot_;
  const Repository& repo_;
  const StatusFilter filter_;
  const StatusOptions& options_;
  const config::Configuration& config_ = repo_.Config;

  AbsPath stageDir_;
  AbsPath cachePath_;
  statusCacheFile cache_;
  const VersionItems* base_ = nullptr;
  StageList stageList_;
  std::optional<StageHashes> receipt_;
  IncludeList includes_;
  DirItems ownWalk_;
  std::vector<RelPath> unstorable_;
  const DirItems* walk_ = nullptr;
  std::optional<ioutils::DirItem> configFile_;
  RelPath configPath_;
  const Hash emptyHash_;

  StatusItems items_;
  // Items never move inside their map, so candidates point at them.
  std::vector<std::pair<StatusItem*, hashCandidate>> candidates_;
};

}  // namespace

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

Result<DirItems> WalkForStatus(const AbsPath& workdir, StatusFilter filter) {
  ioutils::WalkOpts opts = ioutils::WalkOpts::Files;
  if (filter & StatusFilterDirectories) opts = opts | ioutils::WalkOpts::Dirs;
  return ioutils::DirWalkR(workdir, opts, ioutils::SymlinkPolicy::Dont_FollowSymlinks);
}

Result<StatusItems> RepositorySnapshot::Status(StatusFilter filter, const StatusOptions& options) const {
  statusRun run(*this, filter, options);
  Result<StatusItems> items = run.Run();
  if (!items.ok()) return ThrowErr(items.error());
  return items;
}

}  // namespace repo
