#include "core/repo/stage.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/builtins/fd.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/fingerprint/fingerprint.h"
#include "core/ioutils/ioutils.h"
#include "core/repo/names.h"
#include "core/repo/pathspec.h"
#include "core/repo/snapshot.h"
#include "core/repo/writelock.h"
#include "core/utils/utils.h"

namespace repo {

using builtins::Throwf;
using builtins::ThrowErr;

namespace {

constexpr StatusFlag kCopiedBits = StatusWdAdded | StatusWdModified;                  // 0x3e8
constexpr StatusFlag kListedBits = StatusWdAdded | StatusWdDeleted | StatusWdModified;  // 0x3f8
constexpr mode_t kStagedCopyMode = 0644;

bool isLink(const StatusDeltaInfo& side) { return (side.Mode & FileModeSymlink) != 0; }

// Whether an existing staged copy can stand for the working file: the stage
// side has its size and millisecond time, and no content change was seen.
bool stagedCopyIsCurrent(const StatusItem& item) {
  const StatusDeltaInfo& staged = item.StatusDelta.HeadToStage;
  const StatusDeltaInfo& working = item.StatusDelta.StageToWorkdir;
  return staged.Size == working.Size && StatusTimeToMillis(staged.Mtime) == StatusTimeToMillis(working.Mtime) &&
         !(item.Status & StatusWdModified_Hash);
}

Result<AbsPath> stagedCopyPath(const AbsPath& objects, const builtins::FilenameHash& filenameHash) {
  Result<RelPath> relative = utils::HashToRelPath(filenameHash);
  if (!relative.ok()) return ThrowErr(relative.error());
  return objects.Join(relative->String());
}

// A copy is read and written in pieces of this size, each hashed while it
// still sits in the processor's cache.
constexpr size_t kCopyPiece = size_t(256) << 10;

// The copy workers: they share the task list and the first error. Each copy
// is written under a temporary name in tmp/ and, once every copy is made,
// renamed into its folder of objects/, both named relative to folders opened
// once.
class copyPipeline {
 public:
  copyPipeline(const std::vector<copyTask>& tasks, AbsPath objects, AbsPath tmpDir, int objectsFd, int tmpFd,
               bool sameDrive)
      : tasks_(tasks),
        objects_(std::move(objects)),
        tmpDir_(std::move(tmpDir)),
        objectsFd_(objectsFd),
        tmpFd_(tmpFd),
        cloneTried_(sameDrive),
        pid_(getpid()),
        copies_(tasks.size()) {}

  Result<std::vector<copiedFile>> Run() {
    {
      std::vector<std::jthread> workers;
      for (int n = 0; n < workerCount; ++n) {
        try {
          workers.emplace_back([this, n] { work(n); });
        } catch (const std::system_error& e) {
          if (workers.empty()) return Throwf("cannot start copy workers: {}", e.what());
          break;
        }
      }
    }
    std::lock_guard lock(mu_);
    if (error_) {
      RemoveUnplaced();
      return error_;
    }
    return copies_;
  }

 private:
  void work(int worker) {
    std::unique_ptr<char[]> buffer;
    for (int64_t copied = 0;; ++copied) {
      if (failed_.load()) return;
      size_t next = next_.fetch_add(1);
      if (next >= tasks_.size()) return;
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kCopyPiece);
      Result<copiedFile> copy = copyOne(tasks_[next], worker, copied, buffer.get());
      if (!copy.ok()) {
        std::lock_guard lock(mu_);
        if (!error_) error_ = copy.error();
        failed_.store(true);
        return;
      }
      copies_[next] = std::move(*copy);
    }
  }

  Result<copiedFile> copyOne(const copyTask& task, int worker, int64_t copied, char* buffer) {
    const std::string& dst = task.dst.String();
    const std::string& objects = objects_.String();
    if (dst.size() <= objects.size() + 1 || dst.compare(0, objects.size(), objects) != 0 || dst[objects.size()] != '/') {
      return Throwf("cannot stage {}: its copy {} is not below {}", task.src.String(), dst, objects);
    }
    std::string placed = dst.substr(objects.size() + 1);
    // Unique per process, worker and copy; the pid keeps two processes apart.
    // Nothing of the file's own name goes in, so the name stays short
    // however long the file's is.
    std::string temp = fmt::format("{}-{}-{}", pid_, worker, copied);
    std::string tempPath = tmpDir_.Join(temp).String();

    builtins::Fd in(open(task.src.String().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return ThrowErr(Error::FromErrno(errno, "open", task.src.String()));
    struct stat st;
    if (fstat(in.get(), &st) != 0) return ThrowErr(Error::FromErrno(errno, "stat", task.src.String()));
    if (!S_ISREG(st.st_mode)) return Throwf("cannot stage {}: it is not a regular file", task.src.String());
    if (st.st_size >= int64_t(kCopyPiece) * 4) (void)posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    builtins::Fd out(openat(tmpFd_, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return ThrowErr(Error::FromErrno(errno, "open", tempPath));
    // Until the rename, a failure removes the temporary file.
    auto fail = [&](const Error& err) -> Error {
      out.reset();
      unlinkat(tmpFd_, temp.c_str(), 0);
      return ThrowErr(err);
    };
    Result<copiedFile> copy = cloneAndHash(in.get(), out.get(), task, tempPath, buffer);
    if (!copy.ok()) return fail(copy.error());
    // A file written while it was copied leaves a copy of no one state of it,
    // and never one of the size and time the list gives it.
    if (task.size >= 0) {
      struct stat now;
      if (fstat(in.get(), &now) != 0) return fail(Error::FromErrno(errno, "stat", task.src.String()));
      int64_t nowMs = int64_t(now.st_mtim.tv_sec) * 1000 + now.st_mtim.tv_nsec / 1000000;
      if (copy->size != task.size || int64_t(now.st_size) != task.size || nowMs != task.mtimeMs) {
        return fail(changedWhileCopied(task, copy->size));
      }
    }
    if (fchmod(out.get(), kStagedCopyMode) != 0) return fail(Error::FromErrno(errno, "chmod", tempPath));
    if (close(out.release()) != 0) return fail(Error::FromErrno(errno, "close", tempPath));
    copy->temp = std::move(temp);
    return copy;
  }

  static Error changedWhileCopied(const copyTask& task, int64_t copied) {
    if (copied != task.size) {
      return Throwf("cannot stage {}: it changed size while it was copied ({} bytes when listed, {} bytes copied); "
                    "stage it again",
                    task.src.String(), task.size, copied);
    }
    return Throwf("cannot stage {}: it changed while it was copied; stage it again", task.src.String());
  }

 public:
  // Renames every copy made to its place in objects/; on a failure the
  // copies not yet placed are removed.
  Error PlaceAll() {
    const std::string& objects = objects_.String();
    for (size_t i = 0; i < tasks_.size(); ++i) {
      const std::string& dst = tasks_[i].dst.String();
      if (Error err = place(copies_[i].temp, dst.substr(objects.size() + 1), tasks_[i].dst)) {
        RemoveUnplaced(i);
        return err;
      }
      copies_[i].temp.clear();
    }
    return {};
  }

  void RemoveUnplaced(size_t from = 0) {
    for (size_t i = from; i < copies_.size(); ++i) {
      if (!copies_[i].temp.empty()) unlinkat(tmpFd_, copies_[i].temp.c_str(), 0);
      copies_[i].temp.clear();
    }
  }

 private:

  // A clone shares the working file's blocks where the file system can; its
  // bytes are then read back to be hashed. Elsewhere the bytes are streamed
  // through the buffer and hashed on the way.
  Result<copiedFile> cloneAndHash(int in, int out, const copyTask& task, const std::string& tempPath, char* buffer) {
    if (cloneTried_.load(std::memory_order_relaxed)) {
      if (ioctl(out, FICLONE, in) == 0) return hashPieces(out, -1, tempPath, "", buffer);
      if (!ioutils::IsCopyUnsupported(errno)) {
        return ThrowErr(Error::FromErrno(errno, "clone", task.src.String() + " " + task.dst.String()));
      }
      cloneTried_.store(false, std::memory_order_relaxed);
    }
    return hashPieces(in, out, task.src.String(), tempPath, buffer);
  }

  // Reads in from where it stands to its end in pieces through the buffer,
  // hashing each and, unless out is -1, writing it to out.
  static Result<copiedFile> hashPieces(int in, int out, const std::string& inName, const std::string& outName,
                                       char* buffer) {
    fingerprint::FileHasher hasher;
    int64_t size = 0;
    while (true) {
      ssize_t n = read(in, buffer, kCopyPiece);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ThrowErr(Error::FromErrno(errno, "read", inName));
      }
      if (n == 0) break;
      hasher.Update(buffer, size_t(n));
      if (out != -1) {
        if (Error err = builtins::WriteAll(out, std::string_view(buffer, size_t(n)), outName)) return ThrowErr(err);
      }
      size += n;
    }
    return copiedFile{hasher.Final(), size};
  }

  // Renames the copy to objects/<placed>. Its two folders are made when the
  // rename finds them missing (a stage kept from an earlier version already
  // has most of them).
  Error place(const std::string& temp, const std::string& placed, const AbsPath& dst) {
    if (renameat(tmpFd_, temp.c_str(), objectsFd_, placed.c_str()) == 0) return {};
    if (errno != ENOENT && errno != ENOTDIR) {
      return ThrowErr(Error::FromErrno(errno, "rename", tmpDir_.Join(temp).String() + " " + dst.String()));
    }
    makeFolders(placed.substr(0, placed.rfind('/')));
    if (renameat(tmpFd_, temp.c_str(), objectsFd_, placed.c_str()) == 0) return {};
    Error renameErr = Error::FromErrno(errno, "rename", tmpDir_.Join(temp).String() + " " + dst.String());
    // What stands in the way of a folder is told as making the folders tells it.
    if (Error err = ioutils::EnsureDir(dst.Dir())) return ThrowErr(err);
    return ThrowErr(renameErr);
  }

  // Makes objects/<folder> and what it lacks above it; what stands in the way
  // is left for the rename to find.
  void makeFolders(const std::string& folder) {
    if (mkdirat(objectsFd_, folder.c_str(), 0777) == 0 || errno != ENOENT) return;
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return;
    makeFolders(folder.substr(0, slash));
    (void)mkdirat(objectsFd_, folder.c_str(), 0777);
  }

  const std::vector<copyTask>& tasks_;
  const AbsPath objects_;
  const AbsPath tmpDir_;
  const int objectsFd_;
  const int tmpFd_;
  std::atomic<bool> cloneTried_;  // cleared once the file system refuses a clone
  const pid_t pid_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  Error error_;
  std::vector<copiedFile> copies_;  // by task; each slot written by the worker that took it
};

// A working file whose name the repository cannot store exactly is never
// stored altered: staging it is refused, before anything is written.
Error refuseUnstorable(const Repository& repo, const std::vector<RelPath>& unstorable,
                       const std::vector<std::string>& pathspecs) {
  if (unstorable.empty()) return {};
  std::vector<builtins::Path> paths;
  paths.reserve(unstorable.size());
  for (const RelPath& path : unstorable) paths.push_back(builtins::NewPath(path.String()));
  Result<std::vector<RelPath>> matched = FilterPathsByPathspecs(paths, pathspecs, repo);
  if (!matched.ok()) return ThrowErr(matched.error());
  if (matched->empty()) return {};
  std::string more = matched->size() > 1 ? fmt::format(" (and {} more such files)", matched->size() - 1) : "";
  return Throwf("cannot stage {}{}: the name is not valid UTF-8 and cannot be stored exactly; rename it or add an "
                "ignore rule",
                builtins::Quote(matched->front().String()), more);
}

// The staged copy must hold what the list says was staged: a file that grew
// or shrank while it was copied would be hashed only in part, or not at all,
// and stored under a name that is not the hash of its bytes. Such a copy is
// removed, so the next stage run copies the file again.
Error refuseResizedCopy(const Repository& repo, const StageItem& entry, const AbsPath& copy, int64_t copied) {
  (void)unlink(copy.String().c_str());
  return Throwf("cannot stage {}: it changed size while it was copied ({} bytes when listed, {} bytes copied); "
                "stage it again",
                repo.Workdir.Join(entry.Path.String()).String(), entry.Size, copied);
}

// Whether a staged copy made by an earlier run holds what its entry lists,
// before it is hashed. One that does not (missing, or of another size: a
// stage run stopped between its copies and its list) is removed when
// `remove` is set.
Result<bool> stagedCopyIsWhole(const StageItem& entry, const AbsPath& copy, bool remove) {
  struct stat st;
  if (lstat(copy.String().c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return ThrowErr(Error::FromErrno(errno, "stat", copy.String()));
  }
  if (S_ISREG(st.st_mode) && st.st_size == entry.Size) return true;
  if (!remove) return false;
  if (unlink(copy.String().c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
    return ThrowErr(Error::FromErrno(errno, "remove", copy.String()));
  }
  return false;
}

// A path and a path below it can never both be items: a working file that
// replaced a folder of that name (or a folder that replaced a file) is staged
// as the new kind, and what the stage or HEAD's version holds of the old kind
// above or below it is staged as deleted (dropped where only the stage had it).
void replaceTheOtherKind(StageList& list, const VersionItems& head, const StatusItems& matched) {
  auto retire = [&](const RelPath& path) {
    auto inHead = head.find(path);
    if (inHead == head.end()) {
      list.erase(path);
      return;
    }
    StageItem& entry = list[path];
    entry = StageItem{};
    entry.Type = inHead->second.Type;
    entry.Path = path;
    entry.Deleted = true;
    Result<builtins::FilenameHash> filenameHash = GetFilenameHash(path);
    if (filenameHash.ok()) entry.FilenameHash = std::move(*filenameHash);
  };
  auto live = [&](const RelPath& path) {
    auto entry = list.find(path);
    if (entry != list.end()) return !entry->second.Deleted;
    return head.count(path) != 0;
  };
  // Folders above staged paths already seen: each is looked up once.
  std::unordered_set<std::string> folders;
  for (const auto& [path, item] : matched) {
    auto staged = list.find(path);
    if (staged == list.end() || staged->second.Deleted) continue;
    const std::string& text = path.String();
    for (size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', slash + 1)) {
      if (!folders.insert(text.substr(0, slash)).second) continue;
      RelPath above = builtins::NewRelPath(text.substr(0, slash));
      if (live(above)) retire(above);
    }
    std::string folder = text + "/";
    std::vector<RelPath> below;
    for (auto it = head.lower_bound(builtins::NewRelPath(folder));
         it != head.end() && it->first.String().starts_with(folder); ++it) {
      below.push_back(it->first);
    }
    for (auto it = list.lower_bound(builtins::NewRelPath(folder));
         it != list.end() && it->first.String().starts_with(folder); ++it) {
      below.push_back(it->first);
    }
    for (const RelPath& other : below) {
      if (live(other)) retire(other);
    }
  }
}

}  // namespace

Result<copyPlan> createCopyTasksAndNewStageList(const Repository& repo, std::string_view stage,
                                                const StageList& oldStageList, const StatusItems& items) {
  Result<AbsPath> objects = GetStageOdbDir(stage, repo);
  if (!objects.ok()) return ThrowErr(objects.error());
  copyPlan plan;
  plan.newStageList = oldStageList;
  for (const auto& [path, item] : items) {
    if (!(item.Status & kListedBits)) continue;
    const StatusDeltaInfo& working = item.StatusDelta.StageToWorkdir;
    Result<builtins::FilenameHash> filenameHash = GetFilenameHash(path);
    if (!filenameHash.ok()) return ThrowErr(filenameHash.error());

    if ((item.Status & kCopiedBits) && !isLink(working)) {
      Result<AbsPath> dst = stagedCopyPath(*objects, *filenameHash);
      if (!dst.ok()) return dst.error();
      bool current = stagedCopyIsCurrent(item);
      if (current) {
        Result<bool> exists = ioutils::ItemExists(*dst);
        if (!exists.ok()) return ThrowErr(exists.error());
        current = *exists;
      }
      if (!current) {
        plan.tasks.push_back(
            copyTask{repo.Workdir.Join(path.String()), *dst, path, working.Size, StatusTimeToMillis(working.Mtime)});
        plan.copiedPaths.insert(path);
      }
    }

    StageItem entry;
    entry.Type = working.Type;
    entry.Path = path;
    entry.Size = working.Size;
    entry.Mtime = StatusTimeToMillis(working.Mtime);
    entry.Deleted = (item.Status & StatusWdDeleted) != 0;
    entry.FilenameHash = std::move(*filenameHash);
    entry.Symlink = working.Symlink;
    plan.newStageList[path] = std::move(entry);
  }
  return plan;
}

Result<copyRun> processCopyTasks(const Repository& repo, const AbsPath& stageDir, const std::vector<copyTask>& tasks,
                                 const std::function<Error()>& beforePlacing) {
  copyRun run;
  if (tasks.empty()) {
    if (beforePlacing) {
      if (Error err = beforePlacing()) return err;
    }
    return run;
  }
  AbsPath tmpDir = stageDir.Join("tmp");
  AbsPath objects = stageDir.Join("objects");
  // Copies in flight of a stage run that was killed; the writer lock keeps
  // every other run out, so whatever is here is left over.
  struct stat st;
  run.madeTmp = lstat(tmpDir.String().c_str(), &st) != 0 && errno == ENOENT;
  std::error_code ignored;
  if (!run.madeTmp) std::filesystem::remove_all(tmpDir.String(), ignored);
  if (Error err = ioutils::EnsureDir(repo.Odb)) return ThrowErr(err);
  if (Error err = ioutils::EnsureDir(tmpDir)) return ThrowErr(err);
  if (Error err = ioutils::EnsureDir(objects)) return ThrowErr(err);
  builtins::Fd tmpFd(open(tmpDir.String().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tmpFd.valid()) return ThrowErr(Error::FromErrno(errno, "open", tmpDir.String()));
  builtins::Fd objectsFd(open(objects.String().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!objectsFd.valid()) return ThrowErr(Error::FromErrno(errno, "open", objects.String()));
  Result<bool> sameDrive = ioutils::PathsAreOnTheSameDrive(repo.Odb, repo.Workdir);
  if (!sameDrive.ok()) return ThrowErr(sameDrive.error());
  copyPipeline pipeline(tasks, objects, tmpDir, objectsFd.get(), tmpFd.get(), *sameDrive);
  Result<std::vector<copiedFile>> copies = pipeline.Run();
  if (!copies.ok()) return ThrowErr(copies.error());
  if (beforePlacing) {
    if (Error err = beforePlacing()) {
      pipeline.RemoveUnplaced();
      return err;
    }
  }
  if (Error err = pipeline.PlaceAll()) return err;
  run.copies = std::move(*copies);
  return run;
}

Result<stageHashing> HashAndWriteStageItems(const Repository& repo, std::string_view stage, StageList& list,
                                            const std::map<RelPath, copiedFile>& copied, bool dropIncomplete) {
  stageHashing done;
  Result<StageHashesFile> receipt = OpenAndReadStageHashesWithFlags(repo, stage, O_RDWR | O_CREAT | O_APPEND);
  if (!receipt.ok()) return ThrowErr(receipt.error());
  Result<AbsPath> objects = GetStageOdbDir(stage, repo);
  if (!objects.ok()) return ThrowErr(objects.error());

  // Each line's hash: known for the copies of this run, else that of the
  // staged copy, hashed below.
  std::vector<std::pair<const StageItem*, AbsPath>> selected;
  std::vector<Hash> known;
  std::map<AbsPath, int64_t> files;
  for (const auto& [path, entry] : list) {
    if (entry.Deleted || !entry.Symlink.empty()) continue;
    auto made = copied.find(path);
    auto receipted = receipt->Hashes.find(path);
    bool current = made == copied.end() && receipted != receipt->Hashes.end() &&
                   receipted->second.Mtime == entry.Mtime && receipted->second.Size == entry.Size;
    if (current) continue;
    Result<AbsPath> copy = stagedCopyPath(*objects, entry.FilenameHash);
    if (!copy.ok()) return copy.error();
    if (made != copied.end()) {
      if (made->second.size != entry.Size) return refuseResizedCopy(repo, entry, *copy, made->second.size);
      known.push_back(made->second.hash);
    } else {
      Result<bool> whole = stagedCopyIsWhole(entry, *copy, dropIncomplete);
      if (!whole.ok()) return whole.error();
      if (!*whole) {
        if (dropIncomplete) done.dropped.push_back(path);
        continue;
      }
      files[*copy] = entry.Size;
      known.emplace_back();
    }
    selected.emplace_back(&entry, std::move(*copy));
  }
  if (selected.empty()) {
    for (const RelPath& path : done.dropped) list.erase(path);
    return done;
  }

  Result<fingerprint::FileHashes> hashes = fingerprint::HashRegularFiles(files);
  if (!hashes.ok()) return ThrowErr(hashes.error());
  std::vector<StageHashItem> lines;
  lines.reserve(selected.size());
  for (size_t i = 0; i < selected.size(); ++i) {
    const auto& [entry, copy] = selected[i];
    Hash hash = known[i];
    if (hash.empty()) {
      auto hashed = hashes->find(copy);
      if (hashed != hashes->end()) hash = hashed->second;
    }
    if (entry->FilenameHash.empty() || hash.empty()) return Throwf("no hash found for {}", copy.String());
    StageHashItem line;
    line.Path = entry->Path;
    line.FilenameHash = entry->FilenameHash;
    line.Hash = std::move(hash);
    line.Size = entry->Size;
    line.Mtime = entry->Mtime;
    lines.push_back(std::move(line));
  }
  if (Error err = AppendStageHashes(receipt->File, lines)) return ThrowErr(err);
  done.lines = int64_t(lines.size());
  for (const RelPath& path : done.dropped) list.erase(path);
  return done;
}

Result<StageResult> Repository::Stage(std::string_view stage, const std::vector<std::string>& pathspecs,
                                      const StageOptions&) const {
  Result<WriterLock> lock = LockForWriting(*this);
  if (!lock.ok()) return ThrowErr(lock.error());
  Result<AbsPath> stageDir = MkStageDir(stage, *this);
  if (!stageDir.ok()) return ThrowErr(stageDir.error());
  Result<RepositorySnapshot> snapshot = TakeSnapshotWithHead(TakeSnapshotOptions{});
  if (!snapshot.ok()) return ThrowErr(snapshot.error());
  std::vector<RelPath> unstorable;
  StatusOptions statusOptions;
  statusOptions.UnstorablePaths = &unstorable;
  Result<StatusItems> status = snapshot->Status(StatusFilterDefault, statusOptions);
  if (!status.ok()) return ThrowErr(status.error());
  Result<StatusItems> matched = FilterItemByPathspecs(*status, pathspecs, *this);
  if (!matched.ok()) return ThrowErr(matched.error());
  if (Error err = refuseUnstorable(*this, unstorable, pathspecs)) return err;
  Result<StageList> oldList = ReadStageList(*stageDir);
  if (!oldList.ok()) return ThrowErr(oldList.error());

  Result<copyPlan> plan = createCopyTasksAndNewStageList(*this, stage, *oldList, *matched);
  if (!plan.ok()) return ThrowErr(plan.error());
  static const VersionItems kNoItems;
  auto headVersion = snapshot->Versions.find(snapshot->GetHeadVersionHash());
  replaceTheOtherKind(plan->newStageList,
                      headVersion == snapshot->Versions.end() ? kNoItems : headVersion->second.Items, *matched);
  // What the stage list cannot hold is refused before anything is written.
  for (const auto& [path, entry] : plan->newStageList) {
    if (Error err = CheckListPath(path.String())) return ThrowErr(err);
    if (Error err = CheckListField("link target", entry.Symlink)) return ThrowErr(err);
  }
  // The receipt lines of the paths copied go before their copies are
  // replaced, and only once every copy is made: a failed copy leaves the
  // stage as it was, and a run stopped between the two leaves entries
  // without receipt lines, which the next run hashes or, where the copy no
  // longer matches the entry, takes out (HashAndWriteStageItems).
  Result<copyRun> copies = processCopyTasks(*this, *stageDir, plan->tasks, [&]() -> Error {
    return ThrowErr(DropStageHashes(*this, stage, plan->copiedPaths));
  });
  if (!copies.ok()) return ThrowErr(copies.error());
  std::map<RelPath, copiedFile> copied;
  for (size_t i = 0; i < plan->tasks.size(); ++i) copied[plan->tasks[i].path] = std::move(copies->copies[i]);
  if (Error err = WriteStageList(*stageDir, plan->newStageList)) return ThrowErr(err);
  Result<stageHashing> hashed = HashAndWriteStageItems(*this, stage, plan->newStageList, copied);
  if (!hashed.ok()) return ThrowErr(hashed.error());
  if (!hashed->dropped.empty()) {
    if (Error err = WriteStageList(*stageDir, plan->newStageList)) return ThrowErr(err);
  }
  // Every copy is named by the list and the receipt now (see stage.h).
  if (copies->madeTmp) (void)rmdir(stageDir->Join("tmp").String().c_str());

  StageResult result;
  result.StageItems = std::move(*matched);
  result.NewStageList = std::move(plan->newStageList);
  result.OldStageList = std::move(*oldList);
  result.CopiedFiles = int64_t(plan->tasks.size());
  result.HashedFiles = hashed->lines;
  return result;
}

Result<UnstageResult> Repository::RemoveFromStage(std::string_view stage, const std::vector<std::string>& pathspecs,
                                                  const UnstageOptions&) const {
  Result<WriterLock> lock = LockForWriting(*this);
  if (!lock.ok()) return ThrowErr(lock.error());
  Result<AbsPath> stageDir = MkStageDir(stage, *this);
  if (!stageDir.ok()) return ThrowErr(stageDir.error());
  Result<StageList> oldList = ReadStageList(*stageDir);
  if (!oldList.ok()) return ThrowErr(oldList.error());
  std::vector<builtins::Path> paths;
  paths.reserve(oldList->size());
  for (const auto& [path, entry] : *oldList) paths.push_back(builtins::NewPath(path.String()));
  Result<std::vector<RelPath>> matched = FilterPathsByPathspecs(paths, pathspecs, *this);
  if (!matched.ok()) return ThrowErr(matched.error());

  UnstageResult result;
  result.NewStageList = *oldList;
  for (const RelPath& path : *matched) result.NewStageList.erase(path);
  if (Error err = WriteStageList(*stageDir, result.NewStageList)) return ThrowErr(err);
  result.UnstagedItems = std::move(*matched);
  result.OldStageList = std::move(*oldList);
  return result;
}

}  // namespace repo
