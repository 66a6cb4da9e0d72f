// Version creation from the stage, combination of versions, and the rule that
// moves HEAD's track forward or names a new one.
//
// Creation writes in this order, so that a process killed at any point leaves
// HEAD either on the old version with the stage intact (a later run creates
// the version again) or on the new version with everything it refers to:
//   1. staged copies moved into objects/ (content-addressed, harmless)
//   2. versions/<hash> and versions/<hash>-revs.list (unreferenced until 4)
//   3. revs.list (a counter that only grows: a lost version leaves a gap)
//   4. the parents.list line, then stages/<stage>/spent-by naming the version
//   5. the track file, then HEAD: the first of them that makes HEAD reach the
//      new version is the moment the version exists, and the stage is spent
//      (a run stopped now leaves it for the next writer to retire)
//   6. stages/<stage> retired through to-be-deleted/ (the emptied folders of
//      its copies kept as stages/<stage>/objects/ for the next stage)
//   7. the logs/HEAD line, includes.list deleted
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/record.h"
#include "core/ioutils/ioutils.h"
#include "core/repo/refs.h"
#include "core/repo/repository.h"
#include "core/repo/snapshot.h"
#include "core/repo/stagefiles.h"
#include "core/repo/version.h"

namespace repo {

struct CreateVersionOptions {
  bool Autoname = false;         // a detached HEAD gets a randomly named track
  bool AllowEmptyStage = false;  // a stage list without entries is accepted
  // Called after each step that changes what readers, who take no lock, see:
  // "head" once HEAD reaches the new version (its stage still there), "stage"
  // once the stage is retired. Tests read the repository there; not among the
  // fields, as no request sets it.
  std::function<void(std::string_view step)> AfterPublishing;
  template <class V>
  void Fields(V& v) {
    v("Autoname", "autoname", Autoname);
    v("AllowEmptyStage", "allowEmptyStage", AllowEmptyStage);
  }
};

// Finishes what a stopped command left, for the command that has just taken
// the writer lock (writelock.h): a stage spent by the version HEAD reaches is
// retired, a stale kStageSpentFile removed, a retired stage left in
// to-be-deleted/ deleted, and the temporary files of files
// written whole in the common folder, refs/, logs/ and versions/ are removed
// (only names of ioutils::TemporaryName's pattern: no other command can be
// writing them while the lock is held).
Error FinishStoppedWrites(const Repository& repo);

// The name of the first track of a repository.
inline constexpr std::string_view kFirstTrackName = "red-track";
// The stage that version creation and combination consume.
inline constexpr std::string_view kMainStage = "main";
// When exactly "1", version hashes come from the items' hashes alone.
inline constexpr const char* kStableHashEnv = "TAVIX_STABLEHASH";

// What AdvanceOrCreateRef decided.
struct RefAdvance {
  std::string NewRef;  // the track written, or empty when none is
  Hash VersionHash;
  Reference OldRef;  // the track HEAD named before; empty when it named none
};

// Decides the track without writing: HEAD's track keeps its name; a detached
// HEAD (which must name a loaded version) gets no track, or a random one with
// Autoname; an empty HEAD gets "red-track", or a random name when that track
// exists.
Result<RefAdvance> decideRef(const RepositorySnapshot& snapshot, const Hash& newHash,
                             const CreateVersionOptions& options);
// decideRef, then writes the track file when a name was decided.
Result<RefAdvance> AdvanceOrCreateRef(const RepositorySnapshot& snapshot, const Hash& newHash,
                                      const CreateVersionOptions& options);

// One move per content not yet in the object store: every receipt entry (also
// entries unstaged since) whose object does not exist, the first entry of each
// content winning.
Result<std::vector<ioutils::RenameTask>> createRenameTasks(const Repository& repo, std::string_view stage,
                                                           const StageHashes& receipt);

// The version hash a stable-hash run gives: SHA-256 of the items' hashes
// sorted and joined. When that names a version the repository already has
// (an unchanged HEAD, or content equal to an older version), the hash is
// taken again with the parent hash appended, until it names none, so a
// version never replaces another or becomes its own parent.
Result<Hash> stableVersionHash(const VersionItems& items, const Hash& parent, const RepositorySnapshot& snapshot);

}  // namespace repo
