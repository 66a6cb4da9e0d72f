// Snapshots: one in-memory picture of the repository files (HEAD, tracks,
// parents, latest revisions, restore records, exchanges) plus the versions a
// command needs, and the resolution of target expressions against it.
//
// Target expressions: "HEAD" (any case), a track name, a whole version hash, or
// an absolute path of a version file, each optionally followed by "*N" to step
// N times to the first parent ("HEAD*1" is HEAD's parent).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/record.h"
#include "core/repo/refs.h"
#include "core/repo/repository.h"
#include "core/repo/status.h"
#include "core/repo/version.h"

namespace repo {

struct RestoreItemOptions;

struct TakeSnapshotOptions {
  bool IncludeVersionItemDirs = false;  // versions read by hash get "D" items
  // revs.list is not read (LatestRevisions stays empty): for commands that
  // only read and never look at revisions, such as status. Such a snapshot
  // cannot make a version.
  bool WithoutRevisions = false;
};

struct ResolveTargetOptions {
  bool EmptyHashIfRepoEmpty = false;
  bool LookupFetchedRemotes = false;  // not consulted
};

// HEAD as command results describe it.
struct Head {
  builtins::Hash Hash;
  std::string Target;
  bool IsDetached = false;
  template <class V>
  void Fields(V& v) {
    v("Hash", "hash", Hash);
    v("Target", "target", Target);
    v("IsDetached", "isDetached", IsDetached);
  }
};

// Lives for one command. Operations that load versions add to Versions;
// version creation updates LatestRevisions in place.
struct RepositorySnapshot {
  Repository repo;
  std::string Head;  // first line of HEAD: a track name, a version hash or empty
  std::map<Hash, Version> Versions;
  std::map<std::string, Reference> References;
  RevisionMap LatestRevisions;
  repo::RestoredItems RestoredItems;
  std::map<Hash, std::vector<Hash>> Parents;
  std::map<Hash, std::vector<Hash>> AppendedParents;
  std::vector<Hash> OrderedAppendedParents;
  std::vector<Hash> OrderedVersions;  // parents.list order
  std::vector<VersionExchange> ExchangesOrdered;
  std::map<Hash, std::vector<VersionExchange>> ExchangesByVersion;
  std::map<std::string, std::vector<VersionExchange>> ExchangesByChangelist;
  std::vector<std::string> RequestedTargets;
  // Read while this process held the writer lock (writelock.h), so no other
  // command can have changed the files since.
  bool TakenByWriter = false;
  // Whether LatestRevisions was read (TakeSnapshotOptions::WithoutRevisions).
  bool RevisionsRead = false;

  // The hash of the track HEAD names, else HEAD itself.
  Hash GetHeadVersionHash() const;
  // False for an empty HEAD without tracks; otherwise true unless a track's
  // Name equals HEAD.
  bool IsDetachedHead() const;

  // The three-way status of the base target, the stage "main" and the
  // working directory (status.h); the map has one item per path.
  Result<StatusItems> Status(StatusFilter filter, const StatusOptions& options) const;
  // The same status handed over in path order, with untouched working files
  // as references to the walk (StatusResult): for callers that go through it
  // once, such as the status output.
  Result<StatusResult> StatusInPathOrder(StatusFilter filter, const StatusOptions& options) const;

  // Restore of items into the working directory (restore.h).
  Error RestoreItem(RestoreItemOptions* options, const VersionItem& item) const;
  Result<VersionItems> RestoreItemAndAppendToHead(const Version& version, const std::vector<std::string>& pathspecs,
                                                  RestoreItemOptions* options) const;
  // Restores exactly these items of the version, recording each in HEAD as
  // RestoreItemAndAppendToHead does.
  Error RestoreItemsAndAppendToHead(const Version& version, const std::vector<const VersionItem*>& items,
                                    RestoreItemOptions* options) const;
};

// Reads HEAD, the tracks, parents.list, revs.list (unless readRevisions is
// false) and exchange.list, in this order; the lists are created empty when
// missing.
Result<RepositorySnapshot> readSnapshot(const Repository& repo, bool readRevisions = true);

// Files of fewer bytes than this are read on the calling thread even where
// the reading could overlap other work: decoding them costs less than
// handing work to another thread and waiting for it, which on a busy machine
// means waiting for a processor.
inline constexpr int64_t kReadBesideBytes = 64 * 1024;

// Whether the files readSnapshot reads hold kReadBesideBytes or more in all,
// from their sizes alone.
bool SnapshotFilesAreLarge(const Repository& repo);

// Loads the versions of the targets into the snapshot and returns those read
// by hash (version files given by path are added to the snapshot only).
Result<std::map<Hash, Version>> LoadVersions(const std::vector<std::string>& targets,
                                             const TakeSnapshotOptions& options, RepositorySnapshot& snapshot);

// One hash per target, in order; a hash may be empty (an empty HEAD, or
// stepping past the first version).
Result<std::vector<Hash>> ResolveTargets(const std::vector<std::string>& targets, const RepositorySnapshot& snapshot);
// An empty result fails with "no versions found for target %s" unless
// EmptyHashIfRepoEmpty is set.
Result<Hash> ResolveTarget(std::string_view target, const ResolveTargetOptions& options,
                           const RepositorySnapshot& snapshot);

// The exchanges of a version or changelist in file order; nullptr when none.
const std::vector<VersionExchange>* GetExchangesByVersion(const RepositorySnapshot& snapshot, const Hash& hash);
const std::vector<VersionExchange>* GetExchangesByChangelist(const RepositorySnapshot& snapshot,
                                                             const std::string& change);
// The most recently appended exchange of a version.
std::optional<VersionExchange> GetLatestExchangeByVersion(const RepositorySnapshot& snapshot, const Hash& hash);

}  // namespace repo
