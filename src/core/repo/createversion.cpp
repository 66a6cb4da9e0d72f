#include "core/repo/createversion.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "core/builtins/fd.h"
#include "core/builtins/throw.h"
#include "core/fingerprint/fingerprint.h"
#include "core/repo/listfile.h"
#include "core/repo/names.h"
#include "core/repo/stage.h"
#include "core/repo/writelock.h"
#include "core/utils/utils.h"

namespace repo {

using builtins::Throw;
using builtins::ThrowErr;
using builtins::Throwf;

namespace {

constexpr std::string_view kToBeDeleted = "to-be-deleted";

TimeMs now() { return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

bool stableHashWanted() {
  const char* value = std::getenv(kStableHashEnv);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Removes a folder with everything in it; a missing folder is fine. A
// retired stage holds a folder for every few staged files, and on file systems
// that hand freed blocks back to the device at once each one waits on the
// disk, so the parts are removed on several threads.
Error removeTree(const AbsPath& dir) { return ThrowErr(ioutils::RemoveTree(dir)); }

Result<bool> versionExists(const Hash& hash, const RepositorySnapshot& snapshot) {
  if (snapshot.Parents.count(hash) != 0) return true;
  Result<AbsPath> path = snapshot.repo.GetVersionFilePath(hash);
  if (!path.ok()) return path.error();
  return ioutils::ItemExists(*path);
}

// The version HEAD resolves to; its items are where the new version starts.
Result<VersionItems> headItems(const RepositorySnapshot& snapshot) {
  if (snapshot.Versions.size() > 1) {
    return Throwf("expected snapshot with HEAD version loaded, got {} versions", snapshot.Versions.size());
  }
  if (snapshot.Versions.empty()) return VersionItems();
  Hash head = snapshot.GetHeadVersionHash();
  auto found = snapshot.Versions.find(head);
  if (found == snapshot.Versions.end()) return Throwf("HEAD version {} does not exist", head);
  return found->second.Items;
}

// A version is numbered and recorded from the snapshot's latest revisions:
// numbering from a snapshot that never read them would start every path's
// revisions again and overwrite revs.list with them.
Error needRevisions(const RepositorySnapshot& snapshot) {
  if (snapshot.RevisionsRead) return {};
  return Throw("cannot create a version from a snapshot read without revisions");
}

// Applies the stage list to the items. Each path that stays gets its next
// revision, recorded in the snapshot's latest revisions.
Error applyStage(const StageList& stageList, const StageHashes& receipt, VersionItems& items,
                 RepositorySnapshot& snapshot) {
  if (Error err = needRevisions(snapshot)) return err;
  for (const auto& [path, entry] : stageList) {
    if (entry.Deleted) {
      items.erase(path);
      continue;
    }
    VersionItem item;
    item.Path = path;
    item.Stats = VersionStats{entry.Size, entry.Mtime};
    item.Symlink = entry.Symlink;
    if (entry.Type == ItemTypeSymlink) {
      item.Type = std::string(ItemTypeSymlink);
      item.Hash = fmt::format("{} | {}", path.String(), entry.Symlink);
    } else {
      auto hashed = receipt.find(path);
      if (hashed == receipt.end()) return Throwf("{} not found in stage hashes", path.String());
      item.Type = std::string(ItemTypeFile);
      item.Hash = hashed->second.Hash;
    }
    item.Revision = ++snapshot.LatestRevisions[path];
    items[path] = std::move(item);
  }
  return {};
}

// A version never holds a path and a path below it: no working directory can
// hold a file and a folder of one name, so such a version could never be
// restored. A stage that would make one (a deletion of the other kind
// unstaged, say) is refused before anything is written.
Error checkNoItemBelowAnother(const VersionItems& items, std::string_view making) {
  for (const auto& [path, item] : items) {
    std::string folder = path.String() + "/";
    auto below = items.lower_bound(builtins::NewRelPath(folder));
    if (below == items.end() || !below->first.String().starts_with(folder)) continue;
    return Throwf("cannot {}: it would hold both {} and {} below it, which no working directory can hold; stage "
                  "both paths again so the working directory's kind replaces the other",
                  making, path.String(), below->first.String());
  }
  return {};
}

// The staged copies that the moves leave in the stage (contents already
// stored, a second path of the same content), relative to its objects/.
Result<std::vector<RelPath>> unmovedCopies(const Repository& repo, std::string_view stage, const StageList& list,
                                           const StageHashes& receipt, const std::vector<ioutils::RenameTask>& moves) {
  Result<AbsPath> stageOdb = GetStageOdbDir(stage, repo);
  if (!stageOdb.ok()) return stageOdb.error();
  std::set<AbsPath> moved;
  for (const ioutils::RenameTask& move : moves) moved.insert(move.Src);
  std::set<RelPath> left;
  auto keep = [&](const builtins::FilenameHash& filenameHash) -> Error {
    Result<RelPath> copyPath = utils::HashToRelPath(filenameHash);
    if (!copyPath.ok()) return ThrowErr(copyPath.error());
    if (moved.count(stageOdb->Join(copyPath->String())) == 0) left.insert(*copyPath);
    return {};
  };
  for (const auto& [path, entry] : list) {
    if (entry.Deleted || entry.Type == ItemTypeSymlink) continue;
    if (Error err = keep(entry.FilenameHash)) return err;
  }
  for (const auto& [path, entry] : receipt) {
    if (Error err = keep(entry.FilenameHash)) return err;
  }
  return std::vector<RelPath>(left.begin(), left.end());
}

// Gives a retired stage's folders of copies back to a new stages/<stage>, if
// the stage is tidy (stage.h): the copies the moves left are removed first.
// Anything that goes wrong leaves the folders to be deleted with the rest.
void keepStageFolders(const AbsPath& retired, const AbsPath& stageDir, const std::vector<RelPath>& unmoved) {
  struct stat st;
  if (lstat(retired.Join("tmp").String().c_str(), &st) == 0 || errno != ENOENT) return;
  AbsPath folders = retired.Join("objects");
  builtins::Fd objects(open(folders.String().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!objects.valid()) return;
  for (const RelPath& copy : unmoved) {
    if (unlinkat(objects.get(), copy.String().c_str(), 0) != 0 && errno != ENOENT) return;
  }
  if (ioutils::EnsureDir(stageDir)) return;
  (void)renameat2(AT_FDCWD, folders.String().c_str(), AT_FDCWD, stageDir.Join("objects").String().c_str(),
                  RENAME_NOREPLACE);
}

// Moves stages/<stage> into to-be-deleted/, where the end of the version
// deletes it. A folder left there by an interrupted run is deleted first, so
// it cannot block the rename. The folders of a tidy stage's copies come back
// for the next stage: on file systems that hand freed blocks back to the
// device at once, deleting each folder waits on the disk, and a stage of many
// files holds a folder for nearly every file. Without the list of copies the
// moves left (a stage retired by a later command) nothing comes back.
Error retireStage(const Repository& repo, std::string_view stage, const std::optional<std::vector<RelPath>>& unmoved) {
  Result<AbsPath> stageDir = GetStageDir(stage, repo);
  if (!stageDir.ok()) return stageDir.error();
  AbsPath bin = repo.Commondir.Join(kToBeDeleted);
  AbsPath retired = bin.Join(stage);
  if (Error err = removeTree(retired)) return err;
  if (Error err = ioutils::EnsureDir(bin)) return ThrowErr(err);
  if (Error err = ioutils::AtomicRename(*stageDir, retired)) return ThrowErr(err);
  if (unmoved) keepStageFolders(retired, *stageDir, *unmoved);
  return {};
}

// The include list is forgotten with every new version; failing to delete it
// is not worth failing a version that is already written.
void deleteIncludeList(const Repository& repo) {
  AbsPath path = repo.Commondir.Join("includes.list");
  ioutils::ItemLock lock = ioutils::NewItemLock(path);
  (void)unlink(path.String().c_str());
  lock.UnlockItem();
}

// Writes the track, then HEAD when its text changes. Whichever write makes
// HEAD reach the new version commits it.
Error moveHead(const RepositorySnapshot& snapshot, const RefAdvance& advance, const Repository& repo) {
  if (!advance.NewRef.empty()) {
    if (Error err = WriteRef(Reference{advance.NewRef, advance.VersionHash}, repo)) return ThrowErr(err);
  }
  const std::string& newHead = advance.NewRef.empty() ? advance.VersionHash : advance.NewRef;
  if (snapshot.Head == newHead) return {};
  return ThrowErr(WriteHeadFile(newHead, repo));
}

// Names the version about to be made of the stage, before HEAD moves to it
// (see kStageSpentFile).
Error markStageSpent(const AbsPath& stageDir, const Hash& version) {
  return ThrowErr(writeWholeFile(stageDir.Join(kStageSpentFile), version, true));
}

// The version HEAD reaches now, read from the files: through its track when
// it names one.
Result<Hash> headReachesNow(const Repository& repo) {
  Result<HeadFile> head = ReadHeadFile(repo);
  if (!head.ok()) return ThrowErr(head.error());
  if (head->Target.empty() || CheckTrackName(head->Target)) return head->Target;
  Result<std::map<std::string, Reference>> tracks = readRefs(head->Target, repo);
  if (!tracks.ok()) return ThrowErr(tracks.error());
  auto track = tracks->find(head->Target);
  return track != tracks->end() ? track->second.Hash : head->Target;
}

// The folders whose files are written whole beside them, where a stopped
// command leaves its temporary files.
constexpr std::string_view kFoldersWrittenWhole[] = {"", "refs", "logs", "versions"};

void removeLeftoverTemporaries(const Repository& repo) {
  for (std::string_view folder : kFoldersWrittenWhole) {
    AbsPath path = folder.empty() ? repo.Commondir : repo.Commondir.Join(folder);
    builtins::Fd fd(open(path.String().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) ioutils::RemoveTemporaryFiles(fd.get());
  }
}

// Whether the store already holds an object for the content: a regular file of
// the content's size. Anything else at its path (a link, a file of another
// size left by an older fault) is replaced by the staged copy, which the rename
// does without following links.
Result<bool> objectIsStored(const AbsPath& object, int64_t size) {
  struct stat st;
  if (lstat(object.String().c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return ThrowErr(Error::FromErrno(errno, "lstat", object.String()));
  }
  if (S_ISDIR(st.st_mode)) return Throwf("object {} is a folder", object.String());
  return S_ISREG(st.st_mode) && st.st_size == size;
}

// Every staged copy about to enter the object store holds the content its
// receipt line names: the store names objects by their content, and a copy
// damaged since it was staged would otherwise be stored, and later restored,
// under the name of content it does not hold. A copy that fails is removed
// and its path taken out of the stage, so that the status shows the working
// file as a change again and staging it copies it afresh.
Error checkStagedCopies(const Repository& repo, std::string_view stage, const AbsPath& stageDir, StageList& list,
                        const StageHashes& receipt, const std::vector<ioutils::RenameTask>& moves) {
  if (moves.empty()) return {};
  Result<AbsPath> stageOdb = GetStageOdbDir(stage, repo);
  if (!stageOdb.ok()) return stageOdb.error();
  std::map<AbsPath, const StageHashItem*> byCopy;
  for (const auto& [path, entry] : receipt) {
    Result<RelPath> copyPath = utils::HashToRelPath(entry.FilenameHash);
    if (!copyPath.ok()) return ThrowErr(copyPath.error());
    byCopy.emplace(stageOdb->Join(copyPath->String()), &entry);
  }
  auto damaged = [&](const AbsPath& copy, const StageHashItem& entry, std::string_view found) -> Error {
    if (unlink(copy.String().c_str()) != 0 && errno != ENOENT) {
      return ThrowErr(Error::FromErrno(errno, "remove", copy.String()));
    }
    if (Error err = DropStageHashes(repo, stage, {entry.Path})) return ThrowErr(err);
    if (list.erase(entry.Path) != 0) {
      if (Error err = WriteStageList(stageDir, list)) return ThrowErr(err);
    }
    return Throwf("cannot create the version: the staged copy {} of {} does not hold the content its stage receipt "
                  "names ({}, {}); it was taken out of the stage: stage {} again",
                  copy.String(), entry.Path.String(), entry.Hash, found, entry.Path.String());
  };
  std::map<AbsPath, int64_t> files;
  for (const ioutils::RenameTask& move : moves) {
    auto entry = byCopy.find(move.Src);
    if (entry == byCopy.end()) continue;
    struct stat st;
    if (lstat(move.Src.String().c_str(), &st) != 0) {
      return ThrowErr(Error::FromErrno(errno, "stat", move.Src.String()));
    }
    if (!S_ISREG(st.st_mode) || st.st_size != entry->second->Size) {
      return damaged(move.Src, *entry->second, fmt::format("it holds {} bytes, not {}", int64_t(st.st_size),
                                                           entry->second->Size));
    }
    files[move.Src] = entry->second->Size;
  }
  Result<fingerprint::FileHashes> hashes = fingerprint::HashRegularFiles(files);
  if (!hashes.ok()) return ThrowErr(hashes.error());
  for (const auto& [copy, content] : *hashes) {
    const StageHashItem& entry = *byCopy.at(copy);
    if (std::string_view(entry.Hash).substr(0, content.size()) != content) {
      return damaged(copy, entry, "its content hashes to " + content);
    }
  }
  return {};
}

// A stage run stopped after its list and before its receipt lines leaves
// entries that have no hash yet: they are hashed now, as the next stage run
// would. One whose staged copy does not hold what it lists stays without a
// hash, and the version is refused naming it (applyStage); staging the path
// again mends it.
Error finishStageHashing(const Repository& repo, std::string_view stage, StageList& list) {
  Result<stageHashing> hashed = HashAndWriteStageItems(repo, stage, list, {}, false);
  if (!hashed.ok()) return ThrowErr(hashed.error());
  return {};
}

// A snapshot read before the writer lock was taken may miss what another
// command wrote since: HEAD and the tracks, the latest revisions, the parents.
// The repository files are read again; HEAD's version is kept when HEAD still
// names it, else read again too.
Error refreshForWriting(RepositorySnapshot& snapshot) {
  if (snapshot.TakenByWriter) return {};
  Result<RepositorySnapshot> current = readSnapshot(snapshot.repo);
  if (!current.ok()) return ThrowErr(current.error());
  if (current->Head == snapshot.Head && current->GetHeadVersionHash() == snapshot.GetHeadVersionHash()) {
    current->Versions = std::move(snapshot.Versions);
  } else {
    Result<std::map<Hash, Version>> loaded = LoadVersions({"HEAD"}, TakeSnapshotOptions{}, *current);
    if (!loaded.ok()) return ThrowErr(loaded.error());
  }
  snapshot = std::move(*current);
  return {};
}

}  // namespace

Error FinishStoppedWrites(const Repository& repo) {
  removeLeftoverTemporaries(repo);
  // A retired stage whose deletion was stopped.
  if (Error err = removeTree(repo.Commondir.Join(kToBeDeleted))) return err;
  AbsPath stages = repo.Commondir.Join("stages");
  std::error_code listed;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(stages.String(), listed)) {
    std::error_code kind;
    if (entry.is_directory(kind) && !entry.is_symlink(kind)) names.push_back(entry.path().filename().string());
  }
  for (const std::string& stage : names) {
    if (CheckStageName(stage)) continue;
    AbsPath stageDir = stages.Join(stage);
    Result<std::string> spentBy = ReadStageSpentBy(stageDir);
    if (!spentBy.ok()) return ThrowErr(spentBy.error());
    if (spentBy->empty()) continue;
    Result<Hash> reached = headReachesNow(repo);
    if (!reached.ok()) return ThrowErr(reached.error());
    if (*reached != *spentBy) {
      // Stopped before HEAD moved: the stage is still the user's.
      if (unlink(stageDir.Join(kStageSpentFile).String().c_str()) != 0 && errno != ENOENT) {
        return ThrowErr(Error::FromErrno(errno, "remove", stageDir.Join(kStageSpentFile).String()));
      }
      continue;
    }
    // Stopped after HEAD moved: the version holds the stage; retire it as the
    // run would have.
    if (Error err = retireStage(repo, stage, std::nullopt)) return err;
    if (Error err = removeTree(repo.Commondir.Join(kToBeDeleted))) return err;
    if (stage == kMainStage) deleteIncludeList(repo);
  }
  return {};
}

Result<RefAdvance> decideRef(const RepositorySnapshot& snapshot, const Hash& newHash,
                             const CreateVersionOptions& options) {
  RefAdvance advance;
  advance.VersionHash = newHash;
  const std::string& head = snapshot.Head;
  if (auto track = snapshot.References.find(head); !head.empty() && track != snapshot.References.end()) {
    advance.NewRef = head;
    advance.OldRef = track->second;
    return advance;
  }
  if (!head.empty()) {
    if (snapshot.Versions.count(head) == 0) return Throwf("{} is an unknown ref and version hash", head);
    if (options.Autoname) advance.NewRef = utils::GetRandomWord();
    return advance;
  }
  bool firstNameTaken = snapshot.References.count(std::string(kFirstTrackName)) != 0;
  advance.NewRef = firstNameTaken ? utils::GetRandomWord() : std::string(kFirstTrackName);
  return advance;
}

Result<RefAdvance> AdvanceOrCreateRef(const RepositorySnapshot& snapshot, const Hash& newHash,
                                      const CreateVersionOptions& options) {
  Result<RefAdvance> advance = decideRef(snapshot, newHash, options);
  if (!advance.ok()) return advance;
  if (!advance->NewRef.empty()) {
    if (Error err = WriteRef(Reference{advance->NewRef, newHash}, snapshot.repo)) return ThrowErr(err);
  }
  return advance;
}

Result<std::vector<ioutils::RenameTask>> createRenameTasks(const Repository& repo, std::string_view stage,
                                                           const StageHashes& receipt) {
  Result<AbsPath> stageOdb = GetStageOdbDir(stage, repo);
  if (!stageOdb.ok()) return stageOdb.error();
  std::vector<ioutils::RenameTask> tasks;
  std::set<Hash> planned;
  for (const auto& [path, entry] : receipt) {
    if (planned.count(entry.Hash) != 0) continue;
    Result<RelPath> objectPath = utils::HashToRelPath(entry.Hash);
    if (!objectPath.ok()) return ThrowErr(objectPath.error());
    AbsPath dst = repo.Odb.Join(objectPath->String());
    Result<bool> stored = objectIsStored(dst, entry.Size);
    if (!stored.ok()) return ThrowErr(stored.error());
    if (*stored) continue;
    Result<RelPath> copyPath = utils::HashToRelPath(entry.FilenameHash);
    if (!copyPath.ok()) return ThrowErr(copyPath.error());
    planned.insert(entry.Hash);
    tasks.push_back(ioutils::RenameTask{stageOdb->Join(copyPath->String()), std::move(dst)});
  }
  return tasks;
}

Result<Hash> stableVersionHash(const VersionItems& items, const Hash& parent, const RepositorySnapshot& snapshot) {
  std::vector<std::string_view> hashes;
  hashes.reserve(items.size());
  for (const auto& [path, item] : items) hashes.push_back(item.Hash);
  std::sort(hashes.begin(), hashes.end());
  std::string joined;
  for (std::string_view hash : hashes) joined += hash;
  Result<std::string> hash = utils::StringToHash(joined);
  while (hash.ok()) {
    Result<bool> taken = versionExists(*hash, snapshot);
    if (!taken.ok()) return ThrowErr(taken.error());
    if (!*taken) return hash;
    hash = utils::StringToHash(*hash + parent);
  }
  return ThrowErr(hash.error());
}

Result<Version> Repository::CreateVersion(RepositorySnapshot& snapshot, std::string_view message,
                                          std::string_view stage, const CreateVersionOptions& options) const {
  Result<WriterLock> lock = LockForWriting(*this);
  if (!lock.ok()) return ThrowErr(lock.error());
  if (Error err = refreshForWriting(snapshot)) return err;
  Result<VersionItems> items = headItems(snapshot);
  if (!items.ok()) return items.error();

  Result<AbsPath> stageDir = MkStageDir(stage, *this);
  if (!stageDir.ok()) return ThrowErr(stageDir.error());
  Result<StageList> stageList = ReadStageList(*stageDir);
  if (!stageList.ok()) return ThrowErr(stageList.error());
  if (Error err = finishStageHashing(*this, stage, *stageList)) return err;
  Result<StageHashes> receipt = ReadOrCreateStageHashes(*this, stage);
  if (!receipt.ok()) return ThrowErr(receipt.error());
  if (stageList->empty() && !options.AllowEmptyStage) return Throw("stage is empty");

  // Everything that can fail without touching the disk comes first, so a bad
  // stage or HEAD leaves the repository as it was.
  if (Error err = applyStage(*stageList, *receipt, *items, snapshot)) return err;
  if (Error err = checkNoItemBelowAnother(*items, "create the version")) return err;
  ResolveTargetOptions allowEmpty;
  allowEmpty.EmptyHashIfRepoEmpty = true;
  // "HEAD" stands for HEAD's text exactly as stored, empty for a new repository.
  Result<Hash> parent = ResolveTarget("HEAD", allowEmpty, snapshot);
  if (!parent.ok()) return ThrowErr(parent.error());
  Result<Hash> hash = stableHashWanted() ? stableVersionHash(*items, *parent, snapshot) : utils::GetUniqueHash();
  if (!hash.ok()) return ThrowErr(hash.error());
  Result<RefAdvance> advance = decideRef(snapshot, *hash, options);
  if (!advance.ok()) return advance.error();

  Result<std::vector<ioutils::RenameTask>> moves = createRenameTasks(*this, stage, *receipt);
  if (!moves.ok()) return moves.error();
  Result<std::vector<RelPath>> unmoved = unmovedCopies(*this, stage, *stageList, *receipt, *moves);
  if (!unmoved.ok()) return unmoved.error();
  if (Error err = checkStagedCopies(*this, stage, *stageDir, *stageList, *receipt, *moves)) return err;
  if (Error err = ioutils::RenameFiles(*moves)) return ThrowErr(err);

  Version version;
  version.Hash = *hash;
  version.Message = std::string(message);
  version.Date = now();
  version.Items = std::move(*items);
  if (Error err = WriteVersionAndVersionRevsList(version, snapshot.LatestRevisions, *this)) return ThrowErr(err);
  if (Error err = WriteRevisionList(snapshot.LatestRevisions, *this)) return ThrowErr(err);
  if (Error err = WriteAppendParentsList(version.Hash, {*parent}, *this)) return ThrowErr(err);
  if (Error err = markStageSpent(*stageDir, version.Hash)) return err;
  if (Error err = moveHead(snapshot, *advance, *this)) return err;
  if (options.AfterPublishing) options.AfterPublishing("head");

  if (Error err = retireStage(*this, stage, *unmoved)) return err;
  if (options.AfterPublishing) options.AfterPublishing("stage");
  if (Error err = LogHeadUpdate("create version", advance->OldRef.Hash, version.Hash, version.Message, *this)) {
    return ThrowErr(err);
  }
  if (Error err = removeTree(Commondir.Join(kToBeDeleted))) return err;
  deleteIncludeList(*this);
  return version;
}

Result<Hash> Repository::CombineVersions(RepositorySnapshot* snapshot, std::string_view message,
                                         const std::vector<Hash>& hashes,
                                         const std::function<Error()>& beforeWriting) const {
  Result<WriterLock> lock = LockForWriting(*this);
  if (!lock.ok()) return ThrowErr(lock.error());
  // A snapshot read before the lock may be out of date; read a new one.
  if (snapshot && !snapshot->TakenByWriter) snapshot = nullptr;
  if (hasStage(*this, kMainStage)) {
    Result<StageHashes> receipt = ReadOrCreateStageHashes(*this, kMainStage);
    if (!receipt.ok()) return ThrowErr(receipt.error());
    if (!receipt->empty()) return Throw("please commit staged items before combining versions");
  }
  RepositorySnapshot taken;
  if (snapshot == nullptr) {
    Result<RepositorySnapshot> loaded = TakeSnapshotWithTargets({hashes.begin(), hashes.end()}, {});
    if (!loaded.ok()) return ThrowErr(loaded.error());
    taken = std::move(*loaded);
    snapshot = &taken;
  }
  if (Error err = needRevisions(*snapshot)) return err;
  if (hashes.size() < 2) return Throw("insufficient version hashes provided");

  std::vector<Version> versions;
  versions.reserve(hashes.size());
  for (const Hash& hash : hashes) {
    auto found = snapshot->Versions.find(hash);
    if (found == snapshot->Versions.end()) return Throwf("version hash {} not found during combine", hash);
    versions.push_back(found->second);
  }
  for (size_t i = versions.size() - 1; i-- > 0;) versions[i].Items = versions[i].Combine(versions[i + 1]);
  if (Error err = checkNoItemBelowAnother(versions.front().Items, "combine the versions")) return err;

  Result<Hash> hash = utils::GetUniqueHash();
  if (!hash.ok()) return ThrowErr(hash.error());
  ResolveTargetOptions allowEmpty;
  allowEmpty.EmptyHashIfRepoEmpty = true;
  Result<Hash> parent = ResolveTarget("HEAD", allowEmpty, *snapshot);
  if (!parent.ok()) return ThrowErr(parent.error());
  // A HEAD that names no track must name a loaded version; find that out
  // before anything is written.
  CreateVersionOptions autoname;
  autoname.Autoname = true;
  Result<RefAdvance> advance = decideRef(*snapshot, *hash, autoname);
  if (!advance.ok()) return advance.error();
  if (beforeWriting) {
    if (Error err = beforeWriting()) return err;
  }

  Version combined;
  combined.Hash = *hash;
  combined.Message = std::string(message);
  combined.Date = now();
  combined.Items = std::move(versions.front().Items);
  if (Error err = WriteVersionAndVersionRevsList(combined, snapshot->LatestRevisions, *this)) return ThrowErr(err);
  if (Error err = WriteAppendParentsList(combined.Hash, {*parent}, *this)) return ThrowErr(err);
  if (!advance->NewRef.empty()) {
    if (Error err = WriteRef(Reference{advance->NewRef, combined.Hash}, *this)) return ThrowErr(err);
  }
  if (Error err = LogHeadUpdate("combine version", advance->OldRef.Hash, combined.Hash, combined.Message, *this)) {
    return ThrowErr(err);
  }
  return combined.Hash;
}

}  // namespace repo
