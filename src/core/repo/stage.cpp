#include "core/repo/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>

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

// The copy workers: they share the task list, the first error and the set of
// destination folders made so far.
class copyPipeline {
 public:
  copyPipeline(const std::vector<copyTask>& tasks, AbsPath tmpDir, bool sameDrive)
      : tasks_(tasks), tmpDir_(std::move(tmpDir)), sameDrive_(sameDrive) {}

  Error Run() {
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
    return error_;
  }

 private:
  void work(int worker) {
    for (int64_t copied = 0;; ++copied) {
      if (failed_.load()) return;
      size_t next = next_.fetch_add(1);
      if (next >= tasks_.size()) return;
      if (Error err = copyOne(tasks_[next], worker, copied)) {
        std::lock_guard lock(mu_);
        error_ = std::move(err);
        failed_.store(true);
        return;
      }
    }
  }

  Error copyOne(const copyTask& task, int worker, int64_t copied) {
    // Unique per process, worker and copy; the pid keeps two processes apart.
    AbsPath temp = tmpDir_.Join(fmt::format("{}-{}-{}{}", getpid(), worker, copied, task.dst.Ext().String()));
    ioutils::CopyFileOptions options;
    options.PathsAreOnTheSameDrive = sameDrive_;
    if (Error err = ioutils::CopyFile(task.src, temp, options)) return ThrowErr(err);
    Error err = placeCopy(temp, task.dst);
    if (err) unlink(temp.String().c_str());
    return err;
  }

  Error placeCopy(const AbsPath& temp, const AbsPath& dst) {
    // A clone carries the working file's permissions; staged copies are 0644.
    if (chmod(temp.String().c_str(), kStagedCopyMode) != 0) {
      return ThrowErr(Error::FromErrno(errno, "chmod", temp.String()));
    }
    AbsPath folder = dst.Dir();
    {
      std::lock_guard lock(mu_);
      if (!madeFolders_.count(folder)) {
        if (Error err = ioutils::EnsureDir(folder)) return ThrowErr(err);
        madeFolders_.insert(folder);
      }
    }
    return ThrowErr(ioutils::AtomicRename(temp, dst));
  }

  const std::vector<copyTask>& tasks_;
  const AbsPath tmpDir_;
  const bool sameDrive_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  Error error_;
  std::unordered_set<AbsPath> madeFolders_;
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
Error checkStagedCopy(const Repository& repo, const StageItem& entry, const AbsPath& copy) {
  AbsPath working = repo.Workdir.Join(entry.Path.String());
  struct stat st;
  if (lstat(copy.String().c_str(), &st) != 0) {
    Error cause = Error::FromErrno(errno, "stat", copy.String());
    return Throwf("cannot stage {}: its staged copy cannot be read: {}", working.String(), cause);
  }
  if (S_ISREG(st.st_mode) && st.st_size == entry.Size) return {};
  (void)unlink(copy.String().c_str());
  if (!S_ISREG(st.st_mode)) return Throwf("cannot stage {}: its staged copy is not a regular file", working.String());
  return Throwf("cannot stage {}: it changed size while it was copied ({} bytes when listed, {} bytes copied); "
                "stage it again",
                working.String(), entry.Size, int64_t(st.st_size));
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
        plan.tasks.push_back(copyTask{repo.Workdir.Join(path.String()), *dst});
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

Error processCopyTasks(const Repository& repo, const AbsPath& stageDir, const std::vector<copyTask>& tasks) {
  if (tasks.empty()) return {};
  AbsPath tmpDir = stageDir.Join("tmp");
  // Copies in flight of a stage run that was killed; the writer lock keeps
  // every other run out, so whatever is here is left over.
  std::error_code ignored;
  std::filesystem::remove_all(tmpDir.String(), ignored);
  if (Error err = ioutils::EnsureDir(repo.Odb)) return ThrowErr(err);
  if (Error err = ioutils::EnsureDir(tmpDir)) return ThrowErr(err);
  Result<bool> sameDrive = ioutils::PathsAreOnTheSameDrive(repo.Odb, repo.Workdir);
  if (!sameDrive.ok()) return ThrowErr(sameDrive.error());
  copyPipeline pipeline(tasks, tmpDir, *sameDrive);
  return ThrowErr(pipeline.Run());
}

Result<int64_t> HashAndWriteStageItems(const Repository& repo, std::string_view stage, const StageList& list,
                                       const std::set<RelPath>& copiedPaths) {
  Result<StageHashesFile> receipt = OpenAndReadStageHashesWithFlags(repo, stage, O_RDWR | O_CREAT | O_APPEND);
  if (!receipt.ok()) return ThrowErr(receipt.error());
  Result<AbsPath> objects = GetStageOdbDir(stage, repo);
  if (!objects.ok()) return ThrowErr(objects.error());

  std::vector<std::pair<const StageItem*, AbsPath>> selected;
  std::map<AbsPath, int64_t> files;
  for (const auto& [path, entry] : list) {
    if (entry.Deleted || !entry.Symlink.empty()) continue;
    auto receipted = receipt->Hashes.find(path);
    bool current = receipted != receipt->Hashes.end() && receipted->second.Mtime == entry.Mtime &&
                   receipted->second.Size == entry.Size && !copiedPaths.count(path);
    if (current) continue;
    Result<AbsPath> copy = stagedCopyPath(*objects, entry.FilenameHash);
    if (!copy.ok()) return copy.error();
    if (Error err = checkStagedCopy(repo, entry, *copy)) return err;
    files[*copy] = entry.Size;
    selected.emplace_back(&entry, std::move(*copy));
  }
  if (selected.empty()) return int64_t(0);

  Result<fingerprint::FileHashes> hashes = fingerprint::HashRegularFiles(files);
  if (!hashes.ok()) return ThrowErr(hashes.error());
  std::vector<StageHashItem> lines;
  lines.reserve(selected.size());
  for (const auto& [entry, copy] : selected) {
    auto hash = hashes->find(copy);
    if (entry->FilenameHash.empty() || hash == hashes->end()) return Throwf("no hash found for {}", copy.String());
    StageHashItem line;
    line.Path = entry->Path;
    line.FilenameHash = entry->FilenameHash;
    line.Hash = hash->second;
    line.Size = entry->Size;
    line.Mtime = entry->Mtime;
    lines.push_back(std::move(line));
  }
  if (Error err = AppendStageHashes(receipt->File, lines)) return ThrowErr(err);
  return int64_t(lines.size());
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
  // What the stage list cannot hold is refused before anything is written.
  for (const auto& [path, entry] : plan->newStageList) {
    if (Error err = CheckListPath(path.String())) return ThrowErr(err);
    if (Error err = CheckListField("link target", entry.Symlink)) return ThrowErr(err);
  }
  if (Error err = DropStageHashes(*this, stage, plan->copiedPaths)) return ThrowErr(err);
  if (Error err = processCopyTasks(*this, *stageDir, plan->tasks)) return ThrowErr(err);
  if (Error err = WriteStageList(*stageDir, plan->newStageList)) return ThrowErr(err);
  Result<int64_t> hashed = HashAndWriteStageItems(*this, stage, plan->newStageList, plan->copiedPaths);
  if (!hashed.ok()) return ThrowErr(hashed.error());

  StageResult result;
  result.StageItems = std::move(*matched);
  result.NewStageList = std::move(plan->newStageList);
  result.OldStageList = std::move(*oldList);
  result.CopiedFiles = int64_t(plan->tasks.size());
  result.HashedFiles = *hashed;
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
