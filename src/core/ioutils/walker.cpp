// The parallel folder walk. Workers take folders from the browse queue, read
// them and queue the folders they find; queuedTasks counts folders queued or
// being read, and the read that brings it to 0 sends one end marker per worker.
// The walk reads the root on the calling thread and adds a worker for every
// folder queued, up to workerCount: a tree of a few folders starts no more
// threads than it has folders (an empty workspace none), a large one has them
// all after its first reads.
//
// The map walks hand each folder's items to the calling thread, which keys
// them while the workers go on. The sorted walk leaves the calling thread
// nothing to do but one pass at the end: each worker makes the final entries
// of the folder it reads, in name order, and notes where in that order the
// contents of each subfolder belong; the entries stay where they were made
// and their order is taken folder by folder, depth first, as one pointer each.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/builtins/throw.h"
#include "core/ioutils/internal.h"
#include "core/ioutils/ioutils.h"

namespace ioutils {

using builtins::NewAbsPath;
using builtins::ThrowErr;

struct WalkStatTable::state {
  std::mutex mu;
  std::vector<std::unique_ptr<Record[]>> pages;
  std::vector<Shared> shared;
  std::map<Shared, uint32_t> sharedIndex;
};

WalkStatTable::WalkStatTable() : state_(std::make_unique<state>()) {}
WalkStatTable::~WalkStatTable() = default;

uint32_t WalkStatTable::sharedAt(const Shared& shared, Writer& writer) {
  if (writer.lastSharedAt != UINT32_MAX && writer.lastShared == shared) return writer.lastSharedAt;
  std::lock_guard lock(state_->mu);
  auto [at, added] = state_->sharedIndex.try_emplace(shared, uint32_t(state_->shared.size()));
  if (added) {
    if (state_->shared.size() >= kMaxShared) {
      state_->sharedIndex.erase(at);
      return WalkFacts::kNoStat;
    }
    state_->shared.push_back(shared);
  }
  writer.lastShared = shared;
  writer.lastSharedAt = at->second;
  return at->second;
}

uint32_t WalkStatTable::Add(const struct stat& st, Writer& writer) {
  const StatRecord sys = StatRecordFromStat(st);
  uint32_t shared = sharedAt(Shared{sys.Dev, sys.Nlink, sys.Rdev, sys.Uid, sys.Gid, sys.Blksize}, writer);
  if (shared == WalkFacts::kNoStat) return WalkFacts::kNoStat;
  int64_t atime = sys.AtimeSec - int64_t(st.st_mtim.tv_sec);
  int64_t ctime = sys.CtimeSec - int64_t(st.st_mtim.tv_sec);
  auto fits = [](int64_t n) { return n >= INT32_MIN && n <= INT32_MAX; };
  if (!fits(atime) || !fits(ctime) || sys.Blocks < 0 || sys.Blocks > int64_t(UINT32_MAX)) return WalkFacts::kNoStat;
  if (!writer.records || writer.used == kRecordsPerPage) {
    std::lock_guard lock(state_->mu);
    if (state_->pages.size() >= kMaxPages) return WalkFacts::kNoStat;
    std::unique_ptr<Record[]> page(new (std::nothrow) Record[kRecordsPerPage]);
    if (!page) return WalkFacts::kNoStat;
    writer.records = page.get();
    writer.first = uint32_t(state_->pages.size() * kRecordsPerPage);
    writer.used = 0;
    state_->pages.push_back(std::move(page));
  }
  writer.records[writer.used] =
      Record{int32_t(atime), int32_t(ctime), sys.AtimeNsec, sys.CtimeNsec, uint32_t(sys.Blocks), shared};
  return writer.first + writer.used++;
}

bool WalkStatTable::Find(const WalkFacts& facts, StatRecord& out) const {
  size_t page = facts.Stat / kRecordsPerPage;
  if (facts.Stat == WalkFacts::kNoStat || page >= state_->pages.size()) return false;
  const Record& record = state_->pages[page][facts.Stat % kRecordsPerPage];
  const Shared& shared = state_->shared[record.Shared];
  int64_t mtime = int64_t(facts.ModTime.tv_sec);
  out = StatRecord{shared.Dev,
                   facts.Ino,
                   shared.Nlink,
                   shared.Rdev,
                   int64_t(record.Blocks),
                   mtime + record.AtimeFromMtime,
                   mtime + record.CtimeFromMtime,
                   record.AtimeNsec,
                   record.CtimeNsec,
                   shared.Uid,
                   shared.Gid,
                   shared.Blksize};
  return true;
}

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

// Room for the entries of the sorted walk and their paths, in blocks of
// about 192 KiB of entries (which the allocator maps from the system and
// gives back at once when freed) and 64 KiB of paths. Each worker fills
// blocks of its own. The entries stay where the workers made them: the result
// keeps the blocks and the entries' order, so nothing is copied.
class EntryBlocks {
 public:
  struct Block {
    WalkEntry* entries;
    size_t capacity;
    size_t used = 0;  // entries made, from the front
  };
  // Where a worker puts the next paths.
  struct PathRoom {
    char* at = nullptr;
    size_t left = 0;
  };

  struct freeMemory {
    void operator()(void* memory) const { ::operator delete(memory); }
  };

  EntryBlocks() = default;
  EntryBlocks(const EntryBlocks&) = delete;
  EntryBlocks& operator=(const EntryBlocks&) = delete;
  static_assert(std::is_trivially_destructible_v<WalkEntry>);

  // A new block with room for at least count entries; null when the system
  // gives no memory. Called by any worker.
  Block* Add(size_t count) {
    size_t capacity = std::max(count, kEntriesPerBlock);
    // Raw memory: the pages of a block's unused end are never touched.
    std::unique_ptr<void, freeMemory> entries(::operator new(capacity * sizeof(WalkEntry), std::nothrow));
    if (!entries) return nullptr;
    auto block = std::make_unique<Block>(Block{static_cast<WalkEntry*>(entries.get()), capacity});
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entries));
    blocks_.push_back(std::move(block));
    return blocks_.back().get();
  }

  // Room for size bytes of paths from room, a new block of them when room
  // has too few left; null when the system gives no memory.
  char* TakePathRoom(PathRoom& room, size_t size) {
    if (room.left < size) {
      size_t capacity = std::max(size, kPathBytesPerBlock);
      std::unique_ptr<char[]> bytes(new (std::nothrow) char[capacity]);
      if (!bytes) return nullptr;
      room = PathRoom{bytes.get(), capacity};
      std::lock_guard lock(mu_);
      paths_.push_back(std::move(bytes));
    }
    char* taken = room.at;
    room.at += size;
    room.left -= size;
    return taken;
  }

 private:
  // About 192 KiB: a few tens of blocks for 100,000 items.
  static constexpr size_t kEntriesPerBlock = 4096;
  static constexpr size_t kPathBytesPerBlock = 64 * 1024;
  std::mutex mu_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<std::unique_ptr<void, freeMemory>> entries_;
  std::vector<std::unique_ptr<char[]>> paths_;
};

// What one folder holds, for the sorted walk, as the worker that read it
// leaves it: its listed items as final entries in name order, and the
// folders read below it, each at the place in that order where its own
// contents come. A folder's contents sort as its name followed by "/", so
// "a" < "a.b" < "a/x" < "a0".
struct SortedFolder {
  struct Subfolder {
    size_t at;  // the contents come before entries[at]
    std::unique_ptr<SortedFolder> folder;
  };
  WalkEntry* entries = nullptr;
  size_t count = 0;
  std::vector<Subfolder> subfolders;
};

// Whether key a sorts before key b, where a key is a name followed by "/"
// when it stands for a folder's contents. Names hold no "/": only a name that
// is a prefix of the other one meets the slash.
bool keyLess(std::string_view a, bool aSlash, std::string_view b, bool bSlash) {
  size_t common = std::min(a.size(), b.size());
  if (int order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
  if (a.size() == b.size()) return !aSlash && bSlash;
  if (a.size() < b.size()) return !aSlash || '/' < static_cast<unsigned char>(b[common]);
  return bSlash && static_cast<unsigned char>(a[common]) < '/';
}

// A reader's room for the sorted walk of one folder, kept from folder to
// folder so that its buffers grow once per thread, not once per folder.
struct SortScratch {
  struct Key {
    uint32_t nameAt;
    uint32_t nameSize;
    bool contents;  // the subfolder's contents, not a listed item
    uint32_t ref;   // its facts, or its subfolder in the order found
  };
  std::string names;
  std::vector<struct stat> facts;
  std::vector<Key> keys;
  EntryBlocks::Block* block = nullptr;  // where the next entries go
  EntryBlocks::PathRoom paths;          // where their paths go
  WalkStatTable::Writer stats;          // where the next stat records go

  std::string_view name(const Key& key) const { return std::string_view(names).substr(key.nameAt, key.nameSize); }
  void add(std::string_view name, bool contents, uint32_t ref) {
    keys.push_back(Key{uint32_t(names.size()), uint32_t(name.size()), contents, ref});
    names.append(name);
  }
  void clear() {
    names.clear();
    facts.clear();
    keys.clear();
  }
};

// A folder to read; an empty path is the end marker.
struct BrowseTask {
  std::string path;
  std::shared_ptr<const Ancestry> ancestry;
  SortedFolder* into = nullptr;  // what the sorted walk makes of the folder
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
  walker(const AbsPath& root, WalkOpts opts, SymlinkPolicy policy, bool sorted = false)
      : rootDir(root),
        opts_(opts),
        follow_((static_cast<uint32_t>(policy) & 2) != 0),
        accessRepos(HasOpt(opts, WalkOpts::AccessRepos)),
        requestNodeId(HasOpt(opts, WalkOpts::RequestUniqueNodeId)),
        sorted_(sorted),
        statTable(sorted && HasOpt(opts, WalkOpts::KeepStat) ? std::make_shared<WalkStatTable>() : nullptr),
        relativeFrom(root.String().size() + (root.String().ends_with('/') ? 0 : 1)),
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

  // Walks (a walker made sorted) and returns the listed items in ascending
  // byte order of their paths relative to the root.
  Result<SortedWalk> walkSorted() {
    if (Error err = collect([](DirItem&) {})) return err;
    std::vector<const WalkEntry*> order;
    order.reserve(sortedCount.load());
    // Depth first: a folder's entries up to the place of its next subfolder,
    // then that subfolder's contents, and so on.
    struct Visit {
      SortedFolder* folder;
      size_t done;  // entries put in order
      size_t next;  // subfolder to visit
    };
    std::vector<Visit> path{{&rootFolder, 0, 0}};
    while (!path.empty()) {
      Visit& visit = path.back();
      SortedFolder* folder = visit.folder;
      bool more = visit.next < folder->subfolders.size();
      size_t upTo = more ? folder->subfolders[visit.next].at : folder->count;
      for (size_t i = visit.done; i < upTo; ++i) order.push_back(folder->entries + i);
      visit.done = upTo;
      if (more) {
        path.push_back(Visit{folder->subfolders[visit.next++].folder.get(), 0, 0});
        continue;
      }
      path.pop_back();
    }
    return SortedWalk(std::move(entryBlocks), std::move(order), std::move(statTable));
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
    {
      SortScratch scratch;
      if (Error err = browseDir(BrowseTask{rootDir.String(), nullptr, &rootFolder}, scratch)) {
        std::lock_guard lock(errorMu);
        walkError = std::move(err);
      }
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
    SortScratch scratch;
    while (true) {
      BrowseTask task = browseQueue.Take();
      if (task.path.empty()) return;
      if (Error err = browseDir(task, scratch)) {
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

  // What the read of a folder does with one of its names.
  struct Verdict {
    bool enter = false;  // a folder to read
    bool list = false;   // a listed item, whose facts are read
  };

  Error browseDir(const BrowseTask& task, SortScratch& scratch) {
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
    AbsPath parentDir;
    if (!sorted_) parentDir = NewAbsPath(task.path);
    std::vector<DirItem> found;
    scratch.clear();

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
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (!accessRepos && isRepoName(name)) continue;
        struct stat st;
        Verdict verdict;
        if (Error err = judge(dir.get(), task.path, entry, ancestry.get(), st, verdict)) return err;
        if (sorted_) {
          if (verdict.enter) {
            // Held by the folder from now on: the task may be read, and the
            // node filled, before this folder's read ends or fails.
            std::vector<SortedFolder::Subfolder>& subfolders = task.into->subfolders;
            scratch.add(name, true, uint32_t(subfolders.size()));
            subfolders.push_back({0, std::make_unique<SortedFolder>()});
            enter(childPath(task.path, name), ancestry, subfolders.back().folder.get());
          }
          if (verdict.list) {
            scratch.add(name, false, uint32_t(scratch.facts.size()));
            scratch.facts.push_back(st);
          }
          continue;
        }
        if (!verdict.enter && !verdict.list) continue;
        std::string path = childPath(task.path, name);
        if (verdict.enter) enter(path, ancestry, nullptr);
        if (!verdict.list) continue;
        DirItem item;
        item.AbsPath = NewAbsPath(path);
        item.ParentDir = parentDir;
        item.Info = FileInfoFromStat(std::string(name), st);
        if (requestNodeId) item.NodeId = uint64_t(st.st_ino);
        found.push_back(std::move(item));
      }
    }
    if (sorted_) return putSorted(task, scratch);
    if (!found.empty()) results.Put(std::move(found));
    return {};
  }

  // Decides what the read of a folder does with one of its names (not "."
  // nor ".."); st holds the item's own facts when it is listed.
  Error judge(int dirFd, const std::string& dirPath, const linux_dirent64* entry, const Ancestry* ancestry,
              struct stat& st, Verdict& verdict) const {
    std::string_view name(entry->d_name);
    // The facts are read only when the item is listed or its type is unknown.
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

    verdict.enter = isDir;
    verdict.list = haveFacts && listed(name, S_ISDIR(st.st_mode));
    return {};
  }

  // Queues a folder to read.
  void enter(std::string path, const std::shared_ptr<const Ancestry>& ancestry, SortedFolder* into) {
    queuedTasks.fetch_add(1);
    browseQueue.Put(BrowseTask{std::move(path), ancestry, into});
    (void)addWorker();  // a worker that cannot start leaves the folder to the others
  }

  // Puts what the sorted walk found in a folder into task.into: the entries
  // in name order, each subfolder where its contents come among them.
  Error putSorted(const BrowseTask& task, SortScratch& scratch) {
    std::sort(scratch.keys.begin(), scratch.keys.end(), [&](const SortScratch::Key& a, const SortScratch::Key& b) {
      return keyLess(scratch.name(a), a.contents, scratch.name(b), b.contents);
    });
    SortedFolder& into = *task.into;
    std::vector<SortedFolder::Subfolder> found = std::exchange(into.subfolders, {});  // in the order found
    into.subfolders.reserve(found.size());
    size_t count = scratch.facts.size();
    if (count > 0) {
      EntryBlocks::Block*& block = scratch.block;
      if (!block || block->capacity - block->used < count) block = entryBlocks->Add(count);
      if (!block) return ThrowErr(Error::FromErrno(ENOMEM, "walk", task.path));
      into.entries = block->entries + block->used;
    }
    // The folder's path relative to the root, and "/" when it is not the root.
    std::string_view folder = std::string_view(task.path).substr(std::min(relativeFrom, task.path.size()));
    for (const SortScratch::Key& key : scratch.keys) {
      if (key.contents) {
        into.subfolders.push_back({into.count, std::move(found[key.ref].folder)});
        continue;
      }
      std::string_view name = scratch.name(key);
      size_t size = folder.size() + (folder.empty() ? 0 : 1) + name.size();
      char* room = entryBlocks->TakePathRoom(scratch.paths, WalkEntry::PathRoom(size));
      if (!room) return ThrowErr(Error::FromErrno(ENOMEM, "walk", task.path));
      char* bytes = WalkEntry::StartPath(room, size);
      std::memcpy(bytes, folder.data(), folder.size());
      if (!folder.empty()) bytes[folder.size()] = '/';
      std::memcpy(bytes + size - name.size(), name.data(), name.size());
      const struct stat& st = scratch.facts[key.ref];
      WalkEntry* entry = new (into.entries + into.count) WalkEntry{WalkFactsFromStat(st), bytes};
      if (statTable) entry->Info.Stat = statTable->Add(st, scratch.stats);
      ++into.count;
    }
    if (count > 0) scratch.block->used += count;
    sortedCount.fetch_add(count, std::memory_order_relaxed);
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
  const bool sorted_;
  // The rest of the listed items' stat records, when the caller keeps them.
  std::shared_ptr<WalkStatTable> statTable;
  // Where the path relative to the root begins in the path of an item.
  const size_t relativeFrom;
  const int workerCount;
  std::mutex errorMu;
  Error walkError;
  // What the sorted walk finds; the folders are reached from the root's.
  std::shared_ptr<EntryBlocks> entryBlocks = std::make_shared<EntryBlocks>();
  SortedFolder rootFolder;
  std::atomic<size_t> sortedCount{0};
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

Result<SortedWalk> DirWalkSorted(const AbsPath& root, WalkOpts opts, SymlinkPolicy policy) {
  walker w(cleanRoot(root), opts, policy, true);
  auto entries = w.walkSorted();
  if (!entries.ok()) return ThrowErr(entries.error());
  return entries;
}

}  // namespace ioutils
