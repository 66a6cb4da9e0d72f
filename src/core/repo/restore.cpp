#include "core/repo/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/builtins/fd.h"
#include "core/builtins/throw.h"
#include "core/fingerprint/fingerprint.h"
#include "core/ioutils/ioutils.h"
#include "core/repo/listfile.h"
#include "core/repo/names.h"
#include "core/repo/pathspec.h"
#include "core/repo/refs.h"
#include "core/repo/status.h"
#include "core/repo/writelock.h"
#include "core/utils/utils.h"

namespace repo {

using builtins::AbsPath;
using builtins::Throw;
using builtins::Fd;
using builtins::ThrowErr;
using builtins::Throwf;

namespace {

// The name of the common folder when it lies in the working directory; also
// the name of the file that points at a common folder elsewhere.
constexpr std::string_view kCommonFolderName = ".tavix";

std::vector<std::string_view> pathElements(std::string_view path) {
  std::vector<std::string_view> elements;
  while (true) {
    size_t slash = path.find('/');
    elements.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return elements;
    path.remove_prefix(slash + 1);
  }
}

// Item paths come from version files, which anyone may hand over: a path must
// name something strictly inside the working directory and outside the
// repository's own folder.
Error checkItemPath(const Repository& repo, const RelPath& path) {
  const std::string& text = path.String();
  if (text.empty()) return Throw("item path is empty");
  // Written anyway (folder by folder) it would leave a tree that no later
  // command could read by its path.
  if (repo.Workdir.String().size() + 1 + text.size() >= PATH_MAX) {
    return Throwf("item path {:?}... is too long for a path in the workspace {}", text.substr(0, 64),
                  repo.Workdir.String());
  }
  if (text[0] == '/') return Throwf("item path {:?} is absolute", text);
  std::vector<std::string_view> elements = pathElements(text);
  for (std::string_view element : elements) {
    if (element == "..") return Throwf("item path {:?} leads out of the workspace", text);
    if (element.empty() || element == ".") return Throwf("item path {:?} is not a clean relative path", text);
  }
  if (elements.front() == kCommonFolderName || repo.InCommondir(text)) {
    return Throwf("item path {:?} lies in the repository folder", text);
  }
  return {};
}

// A version that holds a link and also items below that link's path would
// have the items written through the link; such items are refused before
// anything changes. (Links already in the working directory are caught when
// the folders are opened.)
Error checkNoItemBelowALink(const VersionItems& version, const std::vector<const VersionItem*>& items) {
  std::unordered_set<std::string_view> links;
  for (const auto& [path, item] : version) {
    if (item.Type == ItemTypeSymlink) links.insert(path.String());
  }
  if (links.empty()) return {};
  for (const VersionItem* item : items) {
    const std::string& path = item->Path.String();
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      auto above = links.find(std::string_view(path).substr(0, slash));
      if (above != links.end()) {
        return Throwf("cannot restore {}: the version holds a symbolic link at {}", path, *above);
      }
    }
  }
  return {};
}

// The folder that holds an item, open, and the item's name in it.
struct ItemPlace {
  Fd folder;
  std::string name;
};

// Opens the folders every item of a restore starts from, once.
void openRestoreFolders(const Repository& repo, RestoreItemOptions& options) {
  std::call_once(options.FoldersOpened, [&] {
    options.WorkdirFolder = open(repo.Workdir.String().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    Fd common(open(repo.Commondir.String().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (common.valid()) {
      options.ObjectsFolder = openat(common.get(), "objects", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  });
}

// Opens the folder holding `path` (checked with checkItemPath) by walking from
// the working directory one element at a time without following links, making
// missing folders (0777 before the umask) when `make` is set. A link or a
// non-folder on the way is refused, so nothing is ever written through a link.
// A missing folder without `make` gives a system error with ENOENT. With the
// working directory open as `start`, a folder that is not to be made is
// opened in one call under the same rules.
Result<ItemPlace> openItemFolder(const AbsPath& workdir, const RelPath& path, bool make, int start = -1,
                                 bool* madeLast = nullptr) {
  if (madeLast) *madeLast = false;
  if (!make && start >= 0) {
    const std::string& text = path.String();
    size_t slash = text.rfind('/');
    std::string folder = slash == std::string::npos ? "." : text.substr(0, slash);
    Fd opened(ioutils::OpenBeneath(start, folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.valid()) return ItemPlace{std::move(opened), text.substr(slash == std::string::npos ? 0 : slash + 1)};
  }
  Fd folder(open(workdir.String().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return ThrowErr(Error::FromErrno(errno, "open", workdir.String()));
  std::vector<std::string_view> elements = pathElements(path.String());
  std::string walked = workdir.String();
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    std::string element(elements[i]);
    walked += '/';
    walked += element;
    int next = openat(folder.get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      bool made = mkdirat(folder.get(), element.c_str(), 0777) == 0;
      if (!made && errno != EEXIST) return ThrowErr(Error::FromErrno(errno, "mkdir", walked));
      if (madeLast) *madeLast = made && i + 2 == elements.size();
      next = openat(folder.get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int openErrno = errno;
      struct stat st;
      if ((openErrno == ENOTDIR || openErrno == ELOOP) &&
          fstatat(folder.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        std::string_view what = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder";
        return Throwf("cannot restore {}: {} is {}", path.String(), walked, what);
      }
      return ThrowErr(Error::FromErrno(openErrno, "open", walked));
    }
    folder = Fd(next);
  }
  return ItemPlace{std::move(folder), std::string(elements.back())};
}

// Whether the item's folders must be made: always without a cache; with one,
// only the first time a folder is asked for in this restore.
bool folderNeedsMaking(RestoreItemOptions& options, const RelPath& path) {
  RelPath folder = path.Dir();
  if (folder.String() == ".") return false;
  if (!options.EnsuredDirCache) return true;
  return options.EnsuredDirCache->insert(folder).second;
}

timespec timespecFromMillis(int64_t millis) {
  int64_t seconds = millis / 1000;
  int64_t rest = millis % 1000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  return timespec{time_t(seconds), long(rest * 1000000)};
}

// Removes the folder `name` in `parent` when it holds nothing but folders;
// never follows a link and never removes anything that is not a folder.
Error removeEmptyFolders(int parent, const char* name, const AbsPath& path) {
  if (unlinkat(parent, name, AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return ThrowErr(Error::FromErrno(errno, "remove", path.String()));
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ThrowErr(Error::FromErrno(errno, "open", path.String()));
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int openErrno = errno;
    close(fd);
    return ThrowErr(Error::FromErrno(openErrno, "open", path.String()));
  }
  Error err;
  while (dirent* entry = readdir(dir)) {
    std::string_view child(entry->d_name);
    if (child == "." || child == "..") continue;
    AbsPath childPath = path.Join(std::string(child));
    struct stat st;
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = ThrowErr(Error::FromErrno(errno, "lstat", childPath.String()));
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      err = Throwf("cannot restore {}: the folder there holds {}", path.String(), childPath.String());
      break;
    }
    if ((err = removeEmptyFolders(fd, entry->d_name, childPath))) break;
  }
  closedir(dir);
  if (err) return err;
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0) return ThrowErr(Error::FromErrno(errno, "remove", path.String()));
  return {};
}

// A folder where an item is to go is removed when it holds only folders (ones
// that deletions left empty, say). The restore plan has made sure before any
// change that no file stays in such a folder. `absent`, when given, tells
// whether nothing at all was there.
Error removeFolderInTheWay(int folder, const char* name, const AbsPath& dst, bool* absent = nullptr) {
  struct stat st;
  if (absent) *absent = false;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return ThrowErr(Error::FromErrno(errno, "lstat", dst.String()));
    if (absent) *absent = true;
    return {};
  }
  if (S_ISDIR(st.st_mode)) return removeEmptyFolders(folder, name, dst);
  return {};
}

// The object of a file item, open for reading. A repository handed over from
// elsewhere is outside input: an object is opened without following links
// (one could name any readable file, which the restore would copy into the
// workspace) and must be a regular file of the size the version records.
Result<Fd> openObject(const Repository& repo, const RestoreItemOptions& options, const RelPath& object,
                      const VersionItem& item, struct stat& st) {
  AbsPath src = repo.Odb.Join(object.String());
  Fd fd(ioutils::OpenBeneath(options.ObjectsFolder, object.String(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    Result<int> opened = ioutils::OpenFileBelow(repo.Commondir, builtins::NewRelPath("objects/" + object.String()));
    if (!opened.ok()) return Throwf("cannot restore {}: {}", item.Path.String(), opened.error());
    fd = Fd(*opened);
  }
  if (fstat(fd.get(), &st) != 0) return ThrowErr(Error::FromErrno(errno, "stat", src.String()));
  if (!S_ISREG(st.st_mode)) {
    return Throwf("cannot restore {}: its object {} is not a regular file", item.Path.String(), src.String());
  }
  if (st.st_size != item.Stats.Size) {
    return Throwf("cannot restore {}: its object {} holds {} bytes, the version records {}", item.Path.String(),
                  src.String(), int64_t(st.st_size), item.Stats.Size);
  }
  return fd;
}

// The folder a thread last restored into, kept open for its next items (the
// items of one folder come together in a restore's list), and whether this
// restore made it: a folder made empty by the restore holds only the items the
// restore put there, so nothing stands in an item's place and no temporary
// file of an earlier restore is left in it.
struct OpenFolder {
  std::string path;  // relative to the working directory, "." for its top
  Fd fd;
  bool made = false;
};

// A restore that is killed leaves its temporary files beside the user's files,
// hidden from status. Every item is written only after its folder passed
// through here: the first item of a folder removes the files and links there
// that bear that pattern (never folders, never other names), and any other
// item of the folder that comes meanwhile, on another thread, waits until the
// scan ends. So the scan runs once per folder and restore, before anything of
// this restore is written there, and never removes a temporary file that one
// of its items is still writing. A folder this restore made holds nothing of
// an earlier one and is not scanned.
void cleanFolderOnce(RestoreItemOptions& options, const OpenFolder& folder) {
  std::once_flag* cleaned = nullptr;
  {
    std::lock_guard guard(options.CleanedLock);
    cleaned = &options.CleanedFolders[folder.path];
  }
  std::call_once(*cleaned, [&] {
    if (!folder.made) ioutils::RemoveTemporaryFiles(folder.fd.get());
  });
}

// The folder of the item, open and cleaned of leftovers: the one kept open
// when it is the same, else opened (and, with `mayMake`, made when missing)
// and kept.
Error openFolderOf(const Repository& repo, RestoreItemOptions& options, const RelPath& item, OpenFolder& open,
                   bool mayMake = true) {
  RelPath folder = item.Dir();
  if (open.fd.valid() && open.path == folder.String()) return {};
  open.fd.reset();
  // With a cache the lock is held while the folder is made, so no other
  // restoring thread finds the folder in the cache before it exists; a folder
  // already made is opened without it, so threads do not wait on each other.
  std::unique_lock<std::mutex> cacheLock(options.EnsuredDirLock, std::defer_lock);
  if (options.EnsuredDirCache) cacheLock.lock();
  bool make = mayMake && folderNeedsMaking(options, item);
  bool made = !make && options.MadeDirs.count(folder) != 0;
  if (!make && cacheLock.owns_lock()) cacheLock.unlock();
  Result<ItemPlace> place = openItemFolder(repo.Workdir, item, make, options.WorkdirFolder, make ? &made : nullptr);
  if (place.ok() && made && make && options.EnsuredDirCache) options.MadeDirs.insert(folder);
  if (cacheLock.owns_lock()) cacheLock.unlock();
  if (!place.ok()) return ThrowErr(place.error());
  open.path = folder.String();
  open.fd = std::move(place->folder);
  open.made = made;
  cleanFolderOnce(options, open);
  return {};
}

Error restoreFile(const Repository& repo, RestoreItemOptions& options, const VersionItem& item, const AbsPath& dst,
                  OpenFolder& folder) {
  Result<RelPath> object = utils::HashToRelPath(item.Hash);
  if (!object.ok()) return ThrowErr(object.error());
  AbsPath src = repo.Odb.Join(object->String());
  openRestoreFolders(repo, options);
  struct stat storedStat;
  Result<Fd> stored = openObject(repo, options, *object, item, storedStat);
  if (!stored.ok()) return stored.error();

  if (Error err = openFolderOf(repo, options, item.Path, folder)) return err;
  std::string name = item.Path.Base();
  bool absent = folder.made;
  if (!folder.made) {
    if (Error err = removeFolderInTheWay(folder.fd.get(), name.c_str(), dst, &absent)) return err;
  }

  ioutils::CopyIntoOptions copy;
  copy.PathsAreOnTheSameDrive = options.PathsAreOnTheSameDrive;
  copy.DestinationIsAbsent = absent;
  copy.Time = timespecFromMillis(item.Stats.Mtime);
  copy.SourceIsFixed = true;
  // Objects are named by their content: bytes that do not hash to the name
  // are a damaged object, and never take the item's name.
  fingerprint::FileHasher hasher;
  copy.Check = [&](std::string_view bytes) -> Error {
    hasher.Update(bytes.data(), bytes.size());
    return {};
  };
  copy.CheckEnd = [&]() -> Error {
    Hash content = hasher.Final();
    if (std::string_view(item.Hash).substr(0, content.size()) == content) return {};
    return Throwf("cannot restore {}: its object {} is damaged (its content hashes to {}, not to its name); "
                  "nothing was written",
                  item.Path.String(), src.String(), content);
  };
  return ThrowErr(ioutils::CopyFileInto(stored->get(), storedStat, src, folder.fd.get(), name, dst, copy));
}

// The link is made under a temporary name beside the destination and renamed
// onto it, so the path holds the old item or the new link at every moment.
Error restoreLink(const Repository& repo, RestoreItemOptions& options, const VersionItem& item, const AbsPath& dst,
                  OpenFolder& open) {
  auto linkError = [&](int errnum) {
    return ThrowErr(Error::FromErrno(errnum, "symlink", item.Symlink + " " + dst.String()));
  };
  openRestoreFolders(repo, options);
  if (Error err = openFolderOf(repo, options, item.Path, open, options.MakeLinkFolders)) {
    if (err.Errno() == ENOENT) return linkError(ENOENT);
    return err;
  }
  int folder = open.fd.get();
  std::string base = item.Path.Base();
  const char* name = base.c_str();

  if (Error err = removeFolderInTheWay(folder, name, dst)) return err;

  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = ioutils::TemporaryName(base);
    if (symlinkat(item.Symlink.c_str(), folder, temp.c_str()) == 0) break;
    if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
    return linkError(errno);
  }
  if (renameat(folder, temp.c_str(), folder, name) != 0) {
    int renameErrno = errno;
    unlinkat(folder, temp.c_str(), 0);
    return ThrowErr(Error::FromErrno(renameErrno, "rename", dst.Dir().Join(temp).String() + " " + dst.String()));
  }
  return {};
}

// Fewer items than this per thread are not worth a thread.
constexpr size_t kItemsPerWorker = 32;
// A worker takes the items of one folder at a time, this many at least when a
// folder holds more, and more when there are many items per worker.
constexpr size_t kItemsPerRun = 64;
constexpr size_t kRunsPerWorker = 4;

// What became of one item of a restore of many.
enum class ItemState : char { Pending, Restored, Failed, Skipped };

Error restoreOne(const RepositorySnapshot& snapshot, RestoreItemOptions& options, const VersionItem& item,
                 OpenFolder& folder) {
  if (item.Type != ItemTypeFile && item.Type != ItemTypeSymlink) return {};
  if (Error err = checkItemPath(snapshot.repo, item.Path)) return err;
  AbsPath dst = snapshot.repo.Workdir.Join(item.Path.String());
  if (item.Type == ItemTypeFile) return restoreFile(snapshot.repo, options, item, dst, folder);
  return restoreLink(snapshot.repo, options, item, dst, folder);
}

std::string_view folderOf(const RelPath& path) {
  std::string_view text = path.String();
  size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
}

// The list cut into runs [first, end) of neighbouring items, each within one
// folder and at most `most` long.
std::vector<std::pair<size_t, size_t>> runsOf(const std::vector<const VersionItem*>& items, size_t most) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t first = 0; first < items.size();) {
    std::string_view folder = folderOf(items[first]->Path);
    size_t end = first + 1;
    while (end < items.size() && end - first < most && folderOf(items[end]->Path) == folder) ++end;
    runs.emplace_back(first, end);
    first = end;
  }
  return runs;
}

}  // namespace

Error restoreItems(const RepositorySnapshot& snapshot, RestoreItemOptions& options,
                   const std::vector<const VersionItem*>& items, const std::function<bool(size_t)>& restored) {
  size_t workers = options.Workers;
  if (workers == 0) {
    workers = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), kMaxRestoreWorkers,
                                items.size() / kItemsPerWorker + 1});
  }
  workers = std::min(workers, items.size());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ItemState> states(items.size(), ItemState::Pending);
  std::vector<Error> errors(items.size());
  // Runs are handed out in the order of the list, so every item before one
  // that was handed out has been handed out too.
  const std::vector<std::pair<size_t, size_t>> runs =
      runsOf(items, std::max(kItemsPerRun, items.size() / (std::max<size_t>(workers, 1) * kRunsPerWorker)));
  size_t nextRun = 0;
  size_t taken = 0;  // items handed to a worker; the others stay Pending
  constexpr size_t kNone = SIZE_MAX;
  size_t firstFailed = kNone;  // the earliest item in the list that failed
  bool stopped = false;        // the receiver of restored items asked to stop
  size_t finished = 0;         // items [0, finished) are no longer Pending
  auto advance = [&] {
    while (finished < items.size() && states[finished] != ItemState::Pending) ++finished;
  };
  // A worker takes the items of one folder at a time and keeps that folder
  // open for them; threads that write into different folders do not queue on
  // the same folder's lock in the file system. After a failure no further item
  // is begun but those before it in the list, so the error returned is that
  // of the first item in the list that fails, with any number of threads.
  auto work = [&] {
    OpenFolder folder;
    while (true) {
      size_t first, end;
      {
        std::lock_guard lock(mutex);
        if (stopped || firstFailed != kNone || nextRun == runs.size()) return;
        std::tie(first, end) = runs[nextRun++];
        taken = end;
      }
      for (size_t index = first; index < end; ++index) {
        auto skipFrom = [&](size_t from) {
          std::fill(states.begin() + ptrdiff_t(from), states.begin() + ptrdiff_t(end), ItemState::Skipped);
          advance();
          changed.notify_all();
        };
        if (items[index]->Type == ItemTypeSymlink) {
          // A link makes no folder: the one it goes into is made by the files
          // before it in the list (one after the other, it comes after them),
          // so it waits for them.
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return finished >= index || stopped || firstFailed < index; });
          if (stopped || firstFailed < index) return skipFrom(index);
        }
        Error err = restoreOne(snapshot, options, *items[index], folder);
        std::lock_guard lock(mutex);
        states[index] = err ? ItemState::Failed : ItemState::Restored;
        if (err) {
          errors[index] = std::move(err);
          firstFailed = std::min(firstFailed, index);
        }
        if (stopped || index + 1 > firstFailed) return skipFrom(index + 1);
        advance();
        changed.notify_all();
      }
    }
  };

  std::vector<std::thread> threads;
  if (workers > 1) {
    threads.reserve(workers);
    try {
      for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads still restore every item.
    }
  }
  if (threads.empty()) {
    OpenFolder folder;
    for (size_t i = 0; i < items.size(); ++i) {
      if (Error err = restoreOne(snapshot, options, *items[i], folder)) return err;
      if (restored && !restored(i)) return {};
    }
    return {};
  }

  bool recording = bool(restored);
  for (size_t i = 0; i < items.size() && recording; ++i) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      return states[i] != ItemState::Pending || ((stopped || firstFailed != kNone) && i >= taken);
    });
    if (states[i] != ItemState::Restored) continue;
    lock.unlock();
    if (!restored(i)) {
      lock.lock();
      stopped = true;
      recording = false;
      changed.notify_all();
    }
  }
  for (std::thread& thread : threads) thread.join();
  for (Error& err : errors) {
    if (err) return err;
  }
  return {};
}

RestoreItemOptions::~RestoreItemOptions() {
  if (WorkdirFolder >= 0) close(WorkdirFolder);
  if (ObjectsFolder >= 0) close(ObjectsFolder);
}

Error RepositorySnapshot::RestoreItem(RestoreItemOptions* options, const VersionItem& item) const {
  if (!options) return Throw("RestoreItem() requires RestoreItemOptions");
  OpenFolder folder;
  return restoreOne(*this, *options, item, folder);
}

bool RestoreHandover::Send(const VersionItem& item) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !slot_ || stopped_; });
  if (stopped_) return false;
  slot_ = item;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !slot_ || stopped_; });
  if (slot_) {
    slot_.reset();
    return false;
  }
  return true;
}

std::optional<VersionItem> RestoreHandover::Receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return slot_ || closed_; });
  if (!slot_) return std::nullopt;
  std::optional<VersionItem> item = std::move(slot_);
  slot_.reset();
  changed_.notify_all();
  return item;
}

void RestoreHandover::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void RestoreHandover::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

namespace {

// HEAD exists and this process may write it (opening it to append changes
// nothing).
Error checkHeadIsWritable(const Repository& repo) {
  AbsPath head = repo.Commondir.Join("HEAD");
  Result<int> probe = openRegularFile(head, O_WRONLY | O_APPEND);
  if (!probe.ok()) return probe.error();
  close(*probe);
  return {};
}

}  // namespace

Error AppendRestoreInfoToHead(const Version& origin, RestoreHandover& handover, const Repository& repo) {
  auto fail = [&](Error err) {
    handover.Stop();
    return ThrowErr(err);
  };
  if (Error err = checkHeadIsWritable(repo)) return fail(err);
  // HEAD is rewritten whole for every batch; batches double so a long restore
  // rewrites it a logarithmic number of times and still records most of its
  // items if it is stopped.
  size_t batchSize = 64;
  std::vector<RestoredVersionItem> pending;
  while (std::optional<VersionItem> item = handover.Receive()) {
    pending.push_back(RestoredVersionItem{origin.Hash, item->Revision, item->Path, item->Stats.Size, item->Stats.Mtime});
    if (pending.size() < batchSize) continue;
    if (Error err = AppendRestoreRecordsToHead(pending, repo)) return fail(err);
    pending.clear();
    batchSize *= 2;
  }
  if (pending.empty()) return {};
  if (Error err = AppendRestoreRecordsToHead(pending, repo)) return fail(err);
  return {};
}

Result<VersionItems> RepositorySnapshot::RestoreItemAndAppendToHead(const Version& version,
                                                                   const std::vector<std::string>& pathspecs,
                                                                   RestoreItemOptions* options) const {
  if (!options) return Throw("RestoreItemAndUpdateHead() requires RestoreItemOptions");
  Result<WriterLock> lock = LockForWriting(repo);
  if (!lock.ok()) return ThrowErr(lock.error());
  Result<VersionItems> selected = FilterItemByPathspecs(version.Items, pathspecs, repo);
  if (!selected.ok()) return ThrowErr(selected.error());
  std::vector<const VersionItem*> toRestore;
  toRestore.reserve(selected->size());
  for (const auto& [path, item] : *selected) toRestore.push_back(&item);
  if (Error err = checkNoItemBelowALink(version.Items, toRestore)) return err;
  if (Error err = RestoreItemsAndAppendToHead(version, toRestore, options)) return err;
  return selected;
}

Error RepositorySnapshot::RestoreItemsAndAppendToHead(const Version& version,
                                                      const std::vector<const VersionItem*>& items,
                                                      RestoreItemOptions* options) const {
  bool recordInHead = GetHeadVersionHash() != version.Hash;
  if (recordInHead) {
    // A record that HEAD cannot hold is refused before any file changes.
    if (Error err = CheckListField("version hash", version.Hash)) return ThrowErr(err);
    for (const VersionItem* item : items) {
      if (Error err = CheckListPath(item->Path.String())) return ThrowErr(err);
    }
    // Items are restored ahead of their records, several at a time: a HEAD
    // that cannot take the records stops the restore before the first item.
    if (Error err = checkHeadIsWritable(repo)) return ThrowErr(err);
  }

  std::vector<RelPath> written;
  written.reserve(items.size());
  for (const VersionItem* item : items) written.push_back(item->Path);
  if (Error err = ForgetCachedStatus(repo, written)) return ThrowErr(err);

  RestoreHandover handover;
  Error taskErr;
  std::thread task;
  if (recordInHead) {
    try {
      task = std::thread([&] { taskErr = AppendRestoreInfoToHead(version, handover, repo); });
    } catch (const std::system_error& e) {
      return Throwf("cannot start the task that records restored items in HEAD: {}", e.what());
    }
  }
  std::function<bool(size_t)> record;
  if (recordInHead) record = [&](size_t i) { return handover.Send(*items[i]); };
  Error restoreErr = restoreItems(*this, *options, items, record);
  handover.Close();
  if (task.joinable()) task.join();
  if (restoreErr) return ThrowErr(restoreErr);
  return ThrowErr(taskErr);
}

namespace {

// Local changes that block a restore, tested on the status against HEAD.
constexpr StatusFlag kWorkdirChangeBits = StatusWdDeleted | StatusWdModified;       // 0x3f0
constexpr StatusFlag kStageChangeBits = StatusStageDeleted | StatusStageModified;  // 0x1f800
constexpr StatusFlag kNewItemBits = StatusWdAdded | StatusStageAdded;

// `ownWrites` are paths whose working item an unfinished restore put there:
// only a change to their stage entry counts.
bool hasForbiddenChange(const StatusItems& headStatus, bool newItemsCount,
                        const std::unordered_set<RelPath>& ownWrites) {
  StatusFlag forbidden = kWorkdirChangeBits | kStageChangeBits | (newItemsCount ? kNewItemBits : 0);
  for (const auto& [path, item] : headStatus) {
    if ((item.Status & StatusWdRestored) != 0) continue;
    StatusFlag change = item.Status & forbidden;
    if (ownWrites.count(path) != 0) change &= kStageChangeBits | StatusStageAdded;
    if (change != 0) return true;
  }
  return false;
}

// A version restore under way: written before it changes the first working
// item and removed once HEAD holds its outcome, so a restore that stopped
// part-way (on a failure, or killed) is known to the restore that follows.
// Two lines: the version HEAD reached when it began (empty in a repository
// without versions) and the version it was bringing back.
constexpr std::string_view kUnfinishedRestoreFile = "restore.pending";

struct UnfinishedRestore {
  Hash from;
  Hash to;
};

Error writeUnfinishedRestore(const Repository& repo, const Hash& from, const Hash& to) {
  return writeWholeFile(repo.Commondir.Join(std::string(kUnfinishedRestoreFile)), from + "\n" + to + "\n", false);
}

// Best effort: a record left behind names a start that HEAD no longer
// reaches once it moved, and after a stacked restore it explains only items
// that hold what the version it names holds, every byte of which is stored.
void removeUnfinishedRestore(const Repository& repo) {
  (void)unlink(repo.Commondir.Join(std::string(kUnfinishedRestoreFile)).String().c_str());
}

// The record, when there is a readable one. Anything else in its place
// explains no change, so the restore that follows is as strict as ever.
std::optional<UnfinishedRestore> readUnfinishedRestore(const Repository& repo) {
  Result<std::string> content = readFileWithFlags(repo.Commondir.Join(std::string(kUnfinishedRestoreFile)), O_RDONLY);
  if (!content.ok()) return std::nullopt;
  std::vector<std::string_view> lines = splitListLines(*content);
  if (lines.size() != 2 || lines[1].empty()) return std::nullopt;
  UnfinishedRestore unfinished{std::string(lines[0]), std::string(lines[1])};
  for (const Hash& hash : {unfinished.from, unfinished.to}) {
    if (!hash.empty() && !repo.GetVersionFilePath(hash).ok()) return std::nullopt;
  }
  return unfinished;
}

// A restore killed part-way leaves, beside what it brought back, the
// temporary file of each item it was writing: in a folder of the version it
// was bringing back, and hidden from status. Any restore that follows, even
// one with nothing to write there (such as one back to HEAD's version),
// removes them before it records itself in place of the unfinished restore,
// so a restore killed meanwhile still finds them named. Each folder is opened
// from the working directory without following links; a folder that is gone
// held nothing. Folders of the repository's own files are never visited.
void removeUnfinishedRestoreTemporaries(const Repository& repo) {
  std::optional<UnfinishedRestore> unfinished = readUnfinishedRestore(repo);
  if (!unfinished) return;
  Result<Version> version = ReadVersionFiles(unfinished->to, repo);
  if (!version.ok()) return;
  std::set<std::string> folders;
  for (const auto& [path, item] : version->Items) {
    if (checkItemPath(repo, path) || !folders.insert(path.Dir().String()).second) continue;
    Result<ItemPlace> place = openItemFolder(repo.Workdir, path, false);
    if (place.ok()) ioutils::RemoveTemporaryFiles(place->folder.get());
  }
}

bool hasUnfinishedRestore(const Repository& repo) {
  struct stat st;
  return lstat(repo.Commondir.Join(std::string(kUnfinishedRestoreFile)).String().c_str(), &st) == 0;
}

// The paths whose local change against HEAD an unfinished restore made: HEAD
// still reaches the version that restore started from, and the working item
// is the one of the version it was bringing back (or is missing where that
// version has none). Overwriting such an item loses nothing, as every byte of
// it is stored; so a restore stopped part-way can be finished, or undone, by a
// restore that refuses local changes. `targetStatus` is the status against
// `target`, over `walk`.
std::unordered_set<RelPath> unfinishedRestoreWrites(const RepositorySnapshot& snapshot, const Hash& head,
                                                    const Hash& target, const StatusItems& targetStatus,
                                                    const StatusItems& headStatus, const DirItems& walk) {
  std::unordered_set<RelPath> own;
  std::optional<UnfinishedRestore> unfinished = readUnfinishedRestore(snapshot.repo);
  if (!unfinished || unfinished->from != head || unfinished->to == head) return own;
  const StatusItems* against = &targetStatus;
  StatusItems other;
  if (unfinished->to != target) {
    // Files left out for their names were reported by the first run.
    std::vector<RelPath> reported;
    StatusOptions options{unfinished->to, &walk};
    options.UnstorablePaths = &reported;
    options.ReadBase = true;
    Result<StatusItems> status = snapshot.Status(StatusFilterDefault, options);
    if (!status.ok()) return own;  // a version that cannot be read explains nothing
    other = std::move(*status);
    against = &other;
  }
  for (const auto& [path, item] : headStatus) {
    if ((item.Status & (kWorkdirChangeBits | StatusWdAdded)) == 0) continue;
    auto found = against->find(path);
    if (found == against->end() || (found->second.Status & (kWorkdirChangeBits | StatusWdAdded)) == 0) {
      own.insert(path);
    }
  }
  return own;
}

bool isNewToHead(const StatusItems& headStatus, const RelPath& path) {
  auto found = headStatus.find(path);
  return found != headStatus.end() && (found->second.Status & (StatusWdAdded | StatusStageAdded)) != 0;
}

// The status compares a working file with its stage entry where it has one,
// so a staged change that the working file still holds shows only in the
// stage bits: the working file differs from the target all the same. Such an
// item gets the working-directory bit of what it is against the target: a
// file the target lacks is added, one the target holds is modified or, gone
// from the working directory, deleted.
StatusFlag againstTheTarget(const StatusItem& item) {
  StatusFlag status = item.Status;
  if ((status & (kWorkdirChangeBits | StatusWdAdded)) != 0) return status;
  bool inWorkdir = !item.StatusDelta.StageToWorkdir.Type.empty();
  if ((status & StatusStageAdded) != 0) return inWorkdir ? status | StatusWdAdded : status;
  if ((status & kStageChangeBits) != 0) return status | (inWorkdir ? StatusWdModified_Hash : StatusWdDeleted);
  return status;
}

// What lies at a working path, links not followed.
enum class Occupant { Nothing, Folder, Other };

Result<Occupant> occupantOf(const AbsPath& path) {
  struct stat st;
  if (lstat(path.String().c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Occupant::Nothing;
    return ThrowErr(Error::FromErrno(errno, "lstat", path.String()));
  }
  return S_ISDIR(st.st_mode) ? Occupant::Folder : Occupant::Other;
}

// The first item below the folder `folder` that the restore leaves in place
// (one not among the deletions), or nothing.
Result<std::optional<RelPath>> firstItemThatStays(const AbsPath& workdir, const RelPath& folder,
                                                  const std::unordered_set<RelPath>& deletions) {
  AbsPath root = workdir.Join(folder.String());
  std::vector<RelPath> pending{folder};
  while (!pending.empty()) {
    RelPath current = std::move(pending.back());
    pending.pop_back();
    AbsPath abs = workdir.Join(current.String());
    DIR* dir = opendir(abs.String().c_str());
    if (!dir) return ThrowErr(Error::FromErrno(errno, "open", abs.String()));
    std::optional<RelPath> found;
    Error err;
    while (dirent* entry = readdir(dir)) {
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      RelPath child = current.Join(std::string(name));
      Result<Occupant> occupant = occupantOf(workdir.Join(child.String()));
      if (!occupant.ok()) {
        err = occupant.error();
        break;
      }
      if (*occupant == Occupant::Folder) {
        pending.push_back(std::move(child));
      } else if (*occupant == Occupant::Other && !deletions.count(child)) {
        found = std::move(child);
        break;
      }
    }
    closedir(dir);
    if (err) return ThrowErr(err);
    if (found) return found;
  }
  return std::optional<RelPath>();
}

// Every item to restore must have its place: no file or link that stays may
// stand where the item needs a folder, and no folder that keeps anything may
// stand where the item goes. Checked for all items before the first change,
// so a restore that cannot finish changes nothing.
Error checkPlacesAreFree(const AbsPath& workdir, const std::vector<const VersionItem*>& restores,
                         const std::unordered_set<RelPath>& deletions) {
  // Folders above items, looked up once each: true where a folder stands.
  // Below a folder that is missing (or a file that is deleted) every place is
  // free, and nothing there is looked up.
  std::unordered_map<std::string, bool> folderThere;
  for (const VersionItem* item : restores) {
    const std::string& path = item->Path.String();
    bool parentsMissing = false;
    for (size_t slash = path.find('/'); slash != std::string::npos && !parentsMissing;
         slash = path.find('/', slash + 1)) {
      std::string above = path.substr(0, slash);
      auto known = folderThere.find(above);
      if (known != folderThere.end()) {
        parentsMissing = !known->second;
        continue;
      }
      Result<Occupant> occupant = occupantOf(workdir.Join(above));
      if (!occupant.ok()) return ThrowErr(occupant.error());
      if (*occupant == Occupant::Other && !deletions.count(builtins::NewRelPath(above))) {
        return Throwf("Cannot restore, {} would need a folder where the working directory has the file {}", path,
                      above);
      }
      folderThere.emplace(above, *occupant == Occupant::Folder);
      parentsMissing = *occupant != Occupant::Folder;
    }
    if (parentsMissing) continue;
    Result<Occupant> here = occupantOf(workdir.Join(path));
    if (!here.ok()) return ThrowErr(here.error());
    if (*here != Occupant::Folder) continue;
    Result<std::optional<RelPath>> stays = firstItemThatStays(workdir, item->Path, deletions);
    if (!stays.ok()) return ThrowErr(stays.error());
    if (*stays) {
      return Throwf("Cannot restore, {} would replace a folder of the working directory that holds {}", path,
                    (*stays)->String());
    }
  }
  return {};
}

// The target version and HEAD's version among the loaded versions: with one
// loaded both are it, with none both are empty.
struct RestorePair {
  Version target;
  Version head;
};

Result<RestorePair> pickVersions(const RepositorySnapshot& snapshot, const Hash& resolved) {
  RestorePair pair;
  switch (snapshot.Versions.size()) {
    case 0:
      return pair;
    case 1:
      pair.target = snapshot.Versions.begin()->second;
      pair.head = pair.target;
      return pair;
    case 2: {
      const Version& first = snapshot.Versions.begin()->second;
      const Version& second = std::next(snapshot.Versions.begin())->second;
      bool firstIsTarget = first.Hash == resolved;
      pair.target = firstIsTarget ? first : second;
      pair.head = firstIsTarget ? second : first;
      return pair;
    }
    default:
      return Throw("rs returned more than 2 versions");
  }
}

Error deleteWorkingFile(const Repository& repo, const RelPath& path) {
  AbsPath abs = repo.Workdir.Join(path.String());
  Result<ItemPlace> place = openItemFolder(repo.Workdir, path, false);
  if (!place.ok()) return ThrowErr(place.error());
  if (unlinkat(place->folder.get(), place->name.c_str(), 0) != 0) {
    return ThrowErr(Error::FromErrno(errno, "remove", abs.String()));
  }
  return {};
}

}  // namespace

Result<RestoredVersion> Repository::RestoreVersion(std::string_view target, const RestoreVersionOptions& options) const {
  Result<RestoreVersionPlan> plan = PlanRestoreVersion(target, options);
  if (!plan.ok()) return ThrowErr(plan.error());
  return ApplyRestoreVersion(*plan, options);
}

Error CheckRestoreMode(std::string_view mode) {
  if (mode == RestoreModeSafe || mode == RestoreModeKeepNew || mode == RestoreModeHard) return {};
  return Throwf("invalid restore mode '{}', must be 'hard' or 'keep-new'", mode);
}

Result<RestoreVersionPlan> Repository::PlanRestoreVersion(std::string_view target,
                                                          const RestoreVersionOptions& options) const {
  // The mode is checked before any work.
  if (Error err = CheckRestoreMode(options.Mode)) return err;
  Result<WriterLock> lock = LockForWriting(*this);
  if (!lock.ok()) return ThrowErr(lock.error());
  std::string targetText(target);
  Result<RepositorySnapshot> snapshot = TakeSnapshotWithTargets({"HEAD", targetText}, TakeSnapshotOptions{});
  if (!snapshot.ok()) return ThrowErr(snapshot.error());
  Result<Hash> resolved = ResolveTarget(target, ResolveTargetOptions{}, *snapshot);
  if (!resolved.ok()) return ThrowErr(resolved.error());
  bool targetIsTrack = snapshot->References.count(targetText) != 0;
  Result<RestorePair> versions = pickVersions(*snapshot, *resolved);
  if (!versions.ok()) return ThrowErr(versions.error());
  const Version& targetVersion = versions->target;
  Hash oldHead = snapshot->GetHeadVersionHash();

  // One walk serves both status runs.
  Result<DirItems> walk = ioutils::DirWalkR(Workdir, ioutils::WalkOpts::Files, ioutils::SymlinkPolicy::Dont_FollowSymlinks);
  if (!walk.ok()) return ThrowErr(walk.error());
  std::string base = targetIsTrack ? targetText : *resolved;
  Result<StatusItems> targetStatus = snapshot->Status(StatusFilterDefault, StatusOptions{base, &*walk});
  if (!targetStatus.ok()) return ThrowErr(targetStatus.error());

  StatusItems headStatus;
  std::unordered_set<RelPath> ownWrites;
  if (options.Mode == RestoreModeSafe || options.Mode == RestoreModeKeepNew) {
    if (targetVersion.Hash == versions->head.Hash) {
      headStatus = *targetStatus;
    } else {
      // Files left out for their names were reported by the first run.
      std::vector<RelPath> reported;
      StatusOptions headOptions{"", &*walk};
      headOptions.UnstorablePaths = &reported;
      Result<StatusItems> status = snapshot->Status(StatusFilterDefault, headOptions);
      if (!status.ok()) return ThrowErr(status.error());
      headStatus = std::move(*status);
    }
    ownWrites = unfinishedRestoreWrites(*snapshot, oldHead, *resolved, *targetStatus, headStatus, *walk);
    if (hasForbiddenChange(headStatus, options.Mode == RestoreModeSafe, ownWrites)) {
      return Throw("Cannot restore, local changes exist. Run 'tavix status' to see the list of changes.");
    }
  }
  bool keepNew = options.Mode == RestoreModeKeepNew;
  bool hard = options.Mode == RestoreModeHard;

  std::vector<RelPath> deletions;
  std::vector<const VersionItem*> restores;
  std::string newFilesInTheWay;
  for (const auto& [path, item] : *targetStatus) {
    const StatusFlag status = againstTheTarget(item);
    if ((status & StatusWdAdded) != 0) {
      // Files new to HEAD stay in keep-new; files HEAD had are still deleted,
      // and so are those an unfinished restore wrote.
      if (keepNew && isNewToHead(headStatus, path) && ownWrites.count(path) == 0) continue;
      // The repository's own files are never workspace files to delete, even
      // when its common folder lies visibly inside the working directory.
      if (checkItemPath(*this, path)) continue;
      deletions.push_back(path);
      continue;
    }
    if ((status & kWorkdirChangeBits) == 0) continue;
    auto found = targetVersion.Items.find(path);
    if (found == targetVersion.Items.end()) return Throwf("unable to find '{}' during restore", path.String());
    if (Error err = checkItemPath(*this, path)) return ThrowErr(err);
    // A working file that HEAD does not hold is the user's own, whether it
    // is included, excluded or only staged: safe and keep-new never
    // overwrite it.
    bool inWorkdir = (status & StatusWdDeleted) == 0;
    if (!hard && inWorkdir && versions->head.Items.count(path) == 0 && ownWrites.count(path) == 0) {
      if (!newFilesInTheWay.empty()) newFilesInTheWay += ", ";
      newFilesInTheWay += path.String();
    }
    restores.push_back(&found->second);
  }
  // A new file the target would overwrite stops the restore before anything
  // changed.
  if (!newFilesInTheWay.empty()) {
    return Throwf("Cannot restore, the target version would overwrite new files: {}", newFilesInTheWay);
  }
  if (Error err = checkNoItemBelowALink(targetVersion.Items, restores)) return err;
  if (!restores.empty()) {
    std::unordered_set<RelPath> deleted(deletions.begin(), deletions.end());
    if (Error err = checkPlacesAreFree(Workdir, restores, deleted)) return err;
  }

  RestoreVersionPlan plan;
  plan.Target = *resolved;
  plan.Base = std::move(base);
  plan.OldHead = std::move(oldHead);
  plan.Deletions = std::move(deletions);
  for (const VersionItem* item : restores) plan.Restores.push_back(item->Path);
  plan.TargetVersion = std::move(versions->target);
  plan.Snapshot = std::move(*snapshot);
  plan.Lock = std::move(*lock);
  return plan;
}

Result<RestoredVersion> Repository::ApplyRestoreVersion(RestoreVersionPlan& plan,
                                                        const RestoreVersionOptions& options) const {
  const Version& targetVersion = plan.TargetVersion;
  const std::vector<RelPath>& deletions = plan.Deletions;
  std::vector<const VersionItem*> restores;
  restores.reserve(plan.Restores.size());
  for (const RelPath& path : plan.Restores) restores.push_back(&targetVersion.Items.at(path));
  RepositorySnapshot* snapshot = &plan.Snapshot;

  RestoredVersion result;
  result.Hash = plan.Target;
  if (!options.DryRun) {
    Result<bool> sameDrive = ioutils::PathsAreOnTheSameDrive(Odb, Workdir);
    if (!sameDrive.ok()) return ThrowErr(sameDrive.error());
    RestoreItemOptions itemOptions;
    itemOptions.PathsAreOnTheSameDrive = *sameDrive;
    itemOptions.Workers = options.Workers;
    itemOptions.EnsuredDirCache.emplace();
    itemOptions.MakeLinkFolders = true;

    std::vector<RelPath> written(deletions);
    written.insert(written.end(), plan.Restores.begin(), plan.Restores.end());
    if (Error err = ForgetCachedStatus(*this, written)) return ThrowErr(err);
    // This restore finishes, or undoes, one that was stopped: done, it leaves
    // no record of that one.
    bool finishesAnother = hasUnfinishedRestore(*this);
    if (finishesAnother) removeUnfinishedRestoreTemporaries(*this);
    if (!written.empty()) {
      if (Error err = writeUnfinishedRestore(*this, plan.OldHead, plan.Target)) return ThrowErr(err);
    }
    for (const RelPath& path : deletions) {
      if (Error err = deleteWorkingFile(*this, path)) return err;
    }
    if (options.Stack) {
      // Exactly the planned items: matching their paths as pathspecs would
      // also pick other items whose paths end in them, unchecked.
      if (Error err = snapshot->RestoreItemsAndAppendToHead(targetVersion, restores, &itemOptions)) return err;
    } else {
      if (Error err = restoreItems(*snapshot, itemOptions, restores, nullptr)) return err;
      if (Error err = WriteHeadFile(plan.Base, *this)) return ThrowErr(err);
    }
    if (!written.empty() || finishesAnother) removeUnfinishedRestore(*this);
  }
  for (const RelPath& path : deletions) result.Ops[path] = RestoreVersionResult{RestoreOperation_Deleted};
  for (const VersionItem* item : restores) result.Ops[item->Path] = RestoreVersionResult{RestoreOperation_Restored};

  if (Error err = LogHeadUpdate("restore", plan.OldHead, targetVersion.Hash, targetVersion.Message, *this)) {
    return ThrowErr(err);
  }
  plan.Lock.Release();
  return result;
}

}  // namespace repo
