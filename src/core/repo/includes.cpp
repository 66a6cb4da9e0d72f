/*
 * Turns pathspecs into include or exclude records. Both Repository methods run one routine that
 * takes the writer lock, matches status items against the pathspecs, compares them with the stored
 * list and appends a record for each path whose state differs.
 */
#include "core/repo/includes.h"

#include "core/builtins/throw.h"
#include "core/repo/pathspec.h"
#include "core/repo/snapshot.h"
#include "core/repo/writelock.h"

namespace repo {

using builtins::Throw;
using builtins::ThrowErr;

Result<IncludeExcludeResult> HandleIncludeExclude(const Repository& repo, bool include,
                                                  const std::vector<std::string>& pathspecs) {
  if (!repo.Info.Features.RequireInclude) return Throw("repo does not require includes");
  // Taken before the list is read, since the append writes back what was read plus the new lines;
  // another writer's lines added in between would be lost.
  Result<WriterLock> lock = LockForWriting(repo);
  if (!lock.ok()) return ThrowErr(lock.error());
  Result<RepositorySnapshot> snapshot = repo.TakeSnapshotWithHead({});
  if (!snapshot.ok()) return ThrowErr(snapshot.error());
  Result<StatusItems> status = snapshot->Status(StatusFilterDefault, {});
  if (!status.ok()) return ThrowErr(status.error());
  Result<StatusItems> matched = FilterItemByPathspecs(*status, pathspecs, repo);
  if (!matched.ok()) return ThrowErr(matched.error());

  Result<IncludesFile> file = OpenAndReadIncludesWithFlags(repo, O_RDWR | O_CREAT);
  if (!file.ok()) return ThrowErr(file.error());
  IncludeExcludeResult result;
  result.Matched = std::move(*matched);
  // The copy has to come before the move on the next line, which empties the source.
  result.OldList = file->Includes;
  result.NewList = std::move(file->Includes);
  std::vector<IncludeItem> changed;
  for (const auto& [path, item] : result.Matched) {
    auto old = result.OldList.find(path);
    // A path with no entry yet is not skipped, even when excluding: an unlisted dir/b.txt still
    // gets its own record.
    if (old != result.OldList.end() && old->second.Included == include) continue;
    IncludeItem entry{include, builtins::NewPath(path.String())};
    result.NewList[path] = entry;
    changed.push_back(std::move(entry));
  }
  // With nothing changed, the list file is not rewritten.
  if (!changed.empty()) {
    if (Error err = AppendIncludes(file->File, changed)) return ThrowErr(err);
  }
  return result;
}

Result<IncludeExcludeResult> Repository::Include(const std::vector<std::string>& pathspecs) const {
  return HandleIncludeExclude(*this, true, pathspecs);
}

Result<IncludeExcludeResult> Repository::Exclude(const std::vector<std::string>& pathspecs) const {
  return HandleIncludeExclude(*this, false, pathspecs);
}

}  // namespace repo
