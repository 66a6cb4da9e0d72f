// The parallel folder walk. Workers take folders from the browse queue, read
// them and queue the folders they find; queuedTasks counts folders queued or
// being read, and the read that brings it to 0 sends one end marker per worker.
// The walk reads the root on the calling thread and adds a worker for every
// folder queued, up to workerCount: a tree of a few folders starts no more
// threads than it has folders (an empty workspace none), a large one has them
// all after its first reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/builtins/throw.h"
#include "core/ioutils/internal.h"
#include "core/ioutils/ioutils.h"

namespace ioutils {

using builtins::NewAbsPath;
using builtins::ThrowErr;

namespace {

// Bytes of folder entries read per getdents64 call (a few hundred entries).
constexpr size_t kReadDirBufferSize = 32 * 1024;

// The folders from the root down to one folder, as device and inode. Kept
// only when links are followed, to notice a link that leads back to a folder
// the walk is already inside.
struct Ancestry {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestry> parent;

  bool Contains(dev_t d, ino_t i) const {
    for (const Ancestry* a = this; a; a = a->parent.get()) {
      if (a->dev == d && a->ino == i) return true;
    }
    return false;
  }
};

// A folder to read; an empty path is the end marker.
struct BrowseTask {
  std::string path;
  std::shared_ptr<const Ancestry> ancestry;
};

class BrowseQueue {
 public:
  void Put(BrowseTask task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }
  void PutEndMarkers(int count) {
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < count; ++i) tasks_.push_back(BrowseTask{});
    }
    ready_.notify_all();
  }
  BrowseTask Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !tasks_.empty(); });
    BrowseTask task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<BrowseTask> tasks_;
};

// Items found, one batch per folder read. The caller drains it while the
// workers run; Take reports the end once every worker has ended and nothing
// is left.
class ResultQueue {
 public:
  void Put(std::vector<DirItem> batch) {
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(batch));
    }
    ready_.notify_one();
  }
  void WorkerStarting() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void WorkerEnded() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    ready_.notify_one();
  }
  // Moves every batch there is into out, waiting for one while workers run.
  bool Take(std::vector<std::vector<DirItem>>& out) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !batches_.empty() || running_ == 0; });
    out.swap(batches_);
    return !out.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::vector<DirItem>> batches_;
  int running_ = 0;
};

struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

class walker {
 public:
  walker(const AbsPath& root, WalkOpts opts, SymlinkPolicy policy)
      : rootDir(root),
        opts_(opts),
        follow_((static_cast<uint32_t>(policy) & 2) != 0),
        accessRepos(HasOpt(opts, WalkOpts::AccessRepos)),
        requestNodeId(HasOpt(opts, WalkOpts::RequestUniqueNodeId)),
        workerCount(2 * detail::usableCpuCount()) {}

  // Walks and returns the listed items keyed by keyOf(item).
  template <class Key, class KeyOf>
  Result<std::unordered_map<Key, DirItem>> walk(const KeyOf& keyOf) {
    std::unordered_map<Key, DirItem> items;
    Error err = collect([&](DirItem& item) {
      Key key = keyOf(item);
      items.emplace(std::move(key), std::move(item));
    });
    if (err) return err;
    return items;
  }

  // Walks and hands every listed item to take, on the calling thread, while
  // the workers read folders, which hides most of the caller's cost behind
  // theirs.
  template <class Take>
  Error collect(const Take& take) {
    // The root is read on this thread: a folder without subfolders (an empty
    // workspace) starts no worker at all, and each folder it queues adds one
    // while the rest of the root is read.
    queuedTasks.fetch_add(1);
    if (Error err = browseDir(BrowseTask{rootDir.String(), nullptr})) {
      std::lock_guard lock(errorMu);
      walkError = std::move(err);
    }
    // Fewer workers still finish the walk; none at all cannot go on with the
    // folders the root holds.
    if (startedWorkers.load() == 0 && queuedTasks.load() > 0) {
      std::lock_guard lock(workersMu);
      return ThrowErr(Error::New("cannot start walk workers: " + workerFailure));
    }
    std::vector<std::vector<DirItem>> batches;
    while (results.Take(batches)) {
      for (auto& batch : batches) {
        for (DirItem& item : batch) take(item);
      }
      batches.clear();
    }
    {
      // Every worker has ended its work (none is left to add another): the
      // threads are joined here.
      std::lock_guard lock(workersMu);
      workers.clear();
    }
    return walkError;
  }

 private:
  void work() {
    struct Ended {
      ResultQueue& results;
      ~Ended() { results.WorkerEnded(); }
    } ended{results};
    while (true) {
      BrowseTask task = browseQueue.Take();
      if (task.path.empty()) return;
      if (Error err = browseDir(task)) {
        std::lock_guard lock(errorMu);
        walkError = std::move(err);
        return;
      }
    }
  }

  // Whether an item with this name and folder-ness is listed.
  bool listed(std::string_view name, bool isDir) const {
    if (name[0] == '.' && !HasOpt(opts_, WalkOpts::Hidden) && !(accessRepos && isRepoName(name))) return false;
    return HasOpt(opts_, isDir ? WalkOpts::Dirs : WalkOpts::Files);
  }

  static bool isRepoName(std::string_view name) { return name == ".tavix" || name == ".git"; }

  std::string childPath(const std::string& dir, std::string_view name) const {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
  }

  Error browseDir(const BrowseTask& task) {
    struct Done {
      walker* w;
      ~Done() {
        if (w->queuedTasks.fetch_sub(1) == 1) w->browseQueue.PutEndMarkers(w->workerCount);
      }
    } done{this};

    detail::Fd dir(open(task.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return ThrowErr(Error::FromErrno(errno, "open", task.path));
    std::shared_ptr<const Ancestry> ancestry;
    if (follow_) {
      struct stat self;
      if (fstat(dir.get(), &self) != 0) return ThrowErr(Error::FromErrno(errno, "stat", task.path));
      ancestry = std::make_shared<const Ancestry>(Ancestry{self.st_dev, self.st_ino, task.ancestry});
    }
    const AbsPath parentDir = NewAbsPath(task.path);
    std::vector<DirItem> found;

    std::unique_ptr<char[]> buffer(new char[kReadDirBufferSize]);
    while (true) {
      long n = syscall(SYS_getdents64, dir.get(), buffer.get(), kReadDirBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A listing that fails part-way is reported, not taken for the end.
        return ThrowErr(Error::FromErrno(errno, "readdir", task.path));
      }
      if (n == 0) break;
      for (long offset = 0; offset < n;) {
        auto* entry = reinterpret_cast<linux_dirent64*>(buffer.get() + offset);
        offset += entry->d_reclen;
        if (Error err = browseEntry(dir.get(), task.path, parentDir, entry, ancestry, found)) return err;
      }
    }
    if (!found.empty()) results.Put(std::move(found));
    return {};
  }

  Error browseEntry(int dirFd, const std::string& dirPath, const AbsPath& parentDir, const linux_dirent64* entry,
                    const std::shared_ptr<const Ancestry>& ancestry, std::vector<DirItem>& found) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") return {};
    if (!accessRepos && isRepoName(name)) return {};

    // The facts are read only when the item is listed or its type is unknown.
    struct stat st;
    bool haveFacts = false;
    unsigned char type = entry->d_type;
    auto readFacts = [&]() -> Error {
      if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::FromErrno(errno, "lstat", childPath(dirPath, name));
      }
      haveFacts = true;
      type = IFTODT(st.st_mode);
      return {};
    };
    if (type == DT_UNKNOWN || listed(name, type == DT_DIR)) {
      if (Error err = readFacts()) {
        if (err.IsNotExist()) return {};  // removed since it was listed
        return ThrowErr(err);
      }
    }

    bool isDir = type == DT_DIR;
    dev_t targetDev = 0;
    ino_t targetIno = 0;
    if (isDir && follow_) {
      if (!haveFacts) {
        if (Error err = readFacts()) return err.IsNotExist() ? Error() : ThrowErr(err);
      }
      targetDev = st.st_dev;
      targetIno = st.st_ino;
    }
    if (type == DT_LNK && follow_) {
      struct stat target;
      if (fstatat(dirFd, entry->d_name, &target, 0) != 0) {
        if (errno != ENOENT) return ThrowErr(Error::FromErrno(errno, "stat", childPath(dirPath, name)));
      } else if (S_ISDIR(target.st_mode)) {
        isDir = true;
        targetDev = target.st_dev;
        targetIno = target.st_ino;
      }
    }
    // A folder the walk is already inside would be read again and again: it
    // is neither entered nor listed, and the walk goes on.
    if (isDir && follow_ && ancestry->Contains(targetDev, targetIno)) return {};

    std::string path = childPath(dirPath, name);
    if (isDir) {
      queuedTasks.fetch_add(1);
      browseQueue.Put(BrowseTask{path, ancestry});
      (void)addWorker();  // a worker that cannot start leaves the folder to the others
    }
    if (!haveFacts || !listed(name, S_ISDIR(st.st_mode))) return {};
    DirItem item;
    item.AbsPath = NewAbsPath(path);
    item.ParentDir = parentDir;
    item.Info = detail::fileInfoFromStat(std::string(name), st);
    if (requestNodeId) item.NodeId = uint64_t(st.st_ino);
    found.push_back(std::move(item));
    return {};
  }

  const AbsPath rootDir;
  BrowseQueue browseQueue;
  ResultQueue results;
  std::atomic<int64_t> queuedTasks{0};
  const WalkOpts opts_;
  const bool follow_;
  const bool accessRepos;
  const bool requestNodeId;
  const int workerCount;
  std::mutex errorMu;
  Error walkError;
  std::mutex workersMu;
  std::vector<std::jthread> workers;
  std::atomic<int> startedWorkers{0};
  std::string workerFailure;  // why the system last refused a worker

  // Starts one more worker unless workerCount are started; the reason when
  // the system refused the thread, else empty. Called for every folder
  // queued, by the walk's own thread while it reads the root (before it
  // waits for results) and by workers, which are counted as running, so the
  // count of running workers cannot reach 0 while one is being added.
  std::string addWorker() {
    if (startedWorkers.load(std::memory_order_relaxed) >= workerCount) return {};
    std::lock_guard lock(workersMu);
    if (startedWorkers.load(std::memory_order_relaxed) >= workerCount) return {};
    results.WorkerStarting();
    try {
      workers.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      results.WorkerEnded();
      workerFailure = e.what();
      return workerFailure;
    }
    startedWorkers.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
};

AbsPath cleanRoot(const AbsPath& root) { return NewAbsPath(builtins::CleanPath(root.String())); }

}  // namespace

Result<std::unordered_map<AbsPath, DirItem>> DirWalk(const AbsPath& root, WalkOpts opts, SymlinkPolicy policy) {
  walker w(cleanRoot(root), opts, policy);
  auto items = w.walk<AbsPath>([](const DirItem& item) { return item.AbsPath; });
  if (!items.ok()) return ThrowErr(items.error());
  return items;
}

Result<std::unordered_map<RelPath, DirItem>> DirWalkR(const AbsPath& root, WalkOpts opts, SymlinkPolicy policy) {
  AbsPath base = cleanRoot(root);
  walker w(base, opts, policy);
  auto items = w.walk<RelPath>([&base](const DirItem& item) { return item.AbsPath.Rel(base); });
  if (!items.ok()) return ThrowErr(items.error());
  return items;
}

Result<std::vector<WalkEntry>> DirWalkSorted(const AbsPath& root, WalkOpts opts, SymlinkPolicy policy) {
  AbsPath base = cleanRoot(root);
  walker w(base, opts, policy);
  std::vector<WalkEntry> found;
  Error err = w.collect([&](DirItem& item) { found.push_back({item.AbsPath.Rel(base), std::move(item.Info)}); });
  if (err) return ThrowErr(err);
  // The entries are large (the stat record): their order is found on small
  // keys, then they are put in place along the cycles of that permutation,
  // each moved once, without a second vector of them.
  std::vector<std::pair<std::string_view, uint32_t>> keys;
  keys.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) keys.emplace_back(found[i].Path.String(), uint32_t(i));
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> source;  // source[i]: where the entry that belongs at i is now
  source.reserve(found.size());
  for (const auto& [path, at] : keys) source.push_back(at);
  keys = {};
  for (uint32_t start = 0; start < source.size(); ++start) {
    if (source[start] == start) continue;
    WalkEntry held = std::move(found[start]);
    uint32_t at = start;
    while (source[at] != start) {
      uint32_t from = source[at];
      found[at] = std::move(found[from]);
      source[at] = at;
      at = from;
    }
    found[at] = std::move(held);
    source[at] = at;
  }
  return found;
}

}  // namespace ioutils
