// Restore: writing version content back into the working directory, item by
// item (recorded in HEAD as restored on top of the HEAD version) or as a whole
// version (HEAD moves to it, or with stacking keeps its target and gains
// restore records).
//
// Every write stays inside the working directory: item paths that are
// absolute, hold "..", "." or empty elements, or lead into the repository's own
// folder are refused, and the folders above an item are opened one element at
// a time from the working directory without following links, so a restored
// link can never redirect a later item. Files are written to a temporary name
// and renamed into place (links likewise), so a restore stopped at any point
// leaves each path with either its old or its new content.
//
// A version restore that stops part-way, on a failure or killed, leaves a
// record of itself in the common folder (restore.pending). The next version
// restore takes what that one already wrote for the restore's own work, not
// for local changes, as long as HEAD has not moved since: every such item is
// the stored one of the version being brought back, so even the safe mode
// finishes (or undoes) the stopped restore. Whatever its target, that next
// restore also removes the temporary files the stopped one left in the
// folders of the version it was bringing back, and once done leaves no
// record of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/record.h"
#include "core/repo/repository.h"
#include "core/repo/snapshot.h"
#include "core/repo/version.h"
#include "core/repo/writelock.h"

namespace repo {

struct RestoreItemOptions {
  // The object store and the working directory share a volume that clones.
  bool PathsAreOnTheSameDrive = false;
  std::mutex EnsuredDirLock;
  // Working-directory-relative folders already made in this restore; without
  // a cache every file restore makes its folders afresh.
  std::optional<std::set<RelPath>> EnsuredDirCache;
  // Those of EnsuredDirCache that this restore made: empty when made, they
  // hold only what the restore puts there.
  std::set<RelPath> MadeDirs;
  // Items restored at the same time by a restore of many items: 0 for one
  // per processor (at most kMaxRestoreWorkers), 1 for one after the other.
  size_t Workers = 0;
  // Links make the folders they go into, as files do. A version restore sets
  // it: its plan checked beforehand that every folder can be made, and a
  // folder that holds only links has no file to make it. An item restore
  // keeps the link error for a missing folder.
  bool MakeLinkFolders = false;
  // The working directory and the objects folder, opened once for all the
  // items restored with these options (on first use; -1 where one could not
  // be opened, and each item then walks its own way there).
  std::once_flag FoldersOpened;
  int WorkdirFolder = -1;
  int ObjectsFolder = -1;
  // Folders (working-directory-relative, "." for its top) cleaned of the
  // temporary files a stopped restore left: each once, by the first item
  // written there, while every other item for that folder waits.
  std::mutex CleanedLock;
  std::map<std::string, std::once_flag> CleanedFolders;

  RestoreItemOptions() = default;
  RestoreItemOptions(const RestoreItemOptions&) = delete;
  RestoreItemOptions& operator=(const RestoreItemOptions&) = delete;
  ~RestoreItemOptions();
};

inline constexpr size_t kMaxRestoreWorkers = 16;

// Modes of a version restore: which local changes it refuses.
inline constexpr std::string_view RestoreModeSafe = "safe";        // any local change
inline constexpr std::string_view RestoreModeKeepNew = "keep-new";  // changes to known files; new files stay
inline constexpr std::string_view RestoreModeHard = "hard";        // nothing: local changes are overwritten

// An error for any mode but the three above.
Error CheckRestoreMode(std::string_view mode);

struct RestoreVersionOptions {
  bool DryRun = false;
  bool Stack = false;  // keep HEAD's target and record the restored items in HEAD
  std::string Mode;
  // Items restored at the same time (RestoreItemOptions::Workers); not part of
  // the request a caller sends, so not among the fields.
  size_t Workers = 0;
  template <class V>
  void Fields(V& v) {
    v("DryRun", "dryRun", DryRun);
    v("Stack", "stack", Stack);
    v("Mode", "mode", Mode);
  }
};

// What a version restore did to one path.
enum RestoreOperation : int32_t {
  RestoreOperation_None = 0,
  RestoreOperation_Restored = 1,
  RestoreOperation_Deleted = 2,
};

struct RestoreVersionResult {
  RestoreOperation Op = RestoreOperation_None;
  template <class V>
  void Fields(V& v) {
    v("Op", "op", Op);
  }
};

using RestoreVersionOps = std::map<RelPath, RestoreVersionResult>;

// A version restore decided but not yet done: everything RestoreVersion checks
// before it changes anything. It holds the repository's writer lock, so the
// repository stays as planned until the plan is applied (or dropped).
struct RestoreVersionPlan {
  builtins::Hash Target;         // the resolved target
  std::string Base;              // what HEAD names afterwards: the track, or the hash
  builtins::Hash OldHead;
  Version TargetVersion;
  std::vector<RelPath> Deletions;  // working files to delete
  std::vector<RelPath> Restores;   // items of TargetVersion to restore
  RepositorySnapshot Snapshot;
  WriterLock Lock;
};

// The outcome of Repository::RestoreVersion.
struct RestoredVersion {
  builtins::Hash Hash;  // the resolved target
  RestoreVersionOps Ops;
};

// Result of "restore item".
struct CmdRestoreItem {
  static constexpr std::string_view kTypeName = "repo.CmdRestoreItem";
  VersionItems RestoredItems;
  template <class V>
  void Fields(V& v) {
    v("RestoredItems", "restoredItems", RestoredItems);
  }
};

// Result of "restore version". Change and Flushed describe the server flush
// of an exchanged version; empty and false when none ran.
struct CmdRestoreVersion {
  static constexpr std::string_view kTypeName = "repo.CmdRestoreVersion";
  std::string Change;
  bool Flushed = false;
  RestoreVersionOps Ops;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("Flushed", "flushed", Flushed);
    v("Ops", "ops", Ops);
  }
};

// An unbuffered hand-over of restored items from the restoring loop to the
// task that records them in HEAD: Send returns only once the receiver took the
// item, so a record never runs ahead of its restore.
class RestoreHandover {
 public:
  // False (the item not taken) when the receiver has stopped.
  bool Send(const VersionItem& item);
  // The next item; nothing once the sender closed the hand-over.
  std::optional<VersionItem> Receive();
  // Sender side: no more items.
  void Close();
  // Receiver side: takes no more items; a waiting Send returns false.
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<VersionItem> slot_;
  bool closed_ = false;
  bool stopped_ = false;
};

// Restores the items (RepositorySnapshot::RestoreItem) on several threads,
// one per processor up to kMaxRestoreWorkers when there are enough of them
// (options.Workers overrides): restoring many small files is mostly waiting in
// the file system, which threads overlap. Each file is still written whole
// under a temporary name and renamed into place, so items do not depend on one
// another. restored, when given, runs on the calling thread for each item in
// place, in the order of the list (items that were not restored skipped), so
// whatever records them does so in the same order with any number of threads
// and never ahead of the file; false from it stops the restore. Each thread
// takes the items of one folder at a time and keeps the folder open for them.
// Once an item fails no item after it in the list is begun, those before it
// are still restored, and the error of the first item in the list that fails
// is returned, with any number of threads.
Error restoreItems(const RepositorySnapshot& snapshot, RestoreItemOptions& options,
                   const std::vector<const VersionItem*>& items, const std::function<bool(size_t)>& restored);

// The body of the task that records restored items: for each item received,
// one restore record with the origin's hash is appended to HEAD, which must
// exist and be writable (checked before the first item is taken). Records are
// written in growing batches, each rewriting HEAD whole, and the last batch
// when the hand-over closes. On failure the hand-over is stopped and the error
// returned.
Error AppendRestoreInfoToHead(const Version& origin, RestoreHandover& handover, const Repository& repo);

}  // namespace repo
