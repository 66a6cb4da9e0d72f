/*
 * Answers the layout's questions about history from a repository snapshot, and ties the layout and
 * the node cache to the repository's own cache path. The adapter holds only a reference, so the
 * snapshot has to outlive it; here it is made on the stack for one call at a time.
 */
#include "core/render/repohistory.h"

#include "core/builtins/throw.h"
#include "core/repo/status.h"

namespace render {

using builtins::ThrowErr;

std::vector<std::pair<std::string, Hash>> SnapshotHistory::References() const {
  std::vector<std::pair<std::string, Hash>> refs;
  refs.reserve(snapshot_.References.size());
  for (const auto& [name, ref] : snapshot_.References) refs.emplace_back(name, ref.Hash);
  return refs;
}

Hash SnapshotHistory::FirstParent(const Hash& hash) const {
  auto parents = snapshot_.Parents.find(hash);
  // A version without a recorded parent gives an empty hash, whether its entry is missing or its
  // list is empty.
  if (parents == snapshot_.Parents.end() || parents->second.empty()) return {};
  return parents->second.front();
}

Result<TimeMs> SnapshotHistory::VersionDate(const Hash& hash) {
  // Versions already loaded answer at once; otherwise a list with this one hash is loaded.
  auto loaded = snapshot_.Versions.find(hash);
  if (loaded != snapshot_.Versions.end()) return loaded->second.Date;
  Result<std::map<Hash, repo::Version>> read = repo::LoadVersions({hash}, repo::TakeSnapshotOptions{}, snapshot_);
  if (!read.ok()) return ThrowErr(read.error());
  auto version = read->find(hash);
  if (version == read->end()) return builtins::Throwf("version {} was not loaded", hash);
  return version->second.Date;
}

bool SnapshotHistory::IsExchanged(const Hash& hash) const {
  const std::vector<repo::VersionExchange>* exchanges = repo::GetExchangesByVersion(snapshot_, hash);
  // Null and an empty list both mean no exchange.
  return exchanges && !exchanges->empty();
}

bool SnapshotHistory::HasChanges() {
  Result<repo::StatusItems> items = snapshot_.Status(repo::StatusFilterDefault, repo::StatusOptions{});
  // A failed status counts as no changes, so the layout carries on without a work-in-progress
  // node.
  if (!items.ok()) return false;
  for (const auto& [path, item] : *items) {
    // One item is enough; ignored files do not count.
    if (item.Status != repo::StatusUntouched && item.Status != repo::StatusWdIgnored) return true;
  }
  return false;
}

AbsPath nodeCachePath(const repo::Repository& repo) { return repo.Commondir.Join("cache", "graph.cache"); }

Result<std::vector<GraphNode>> readNodeCache(const repo::Repository& repo) { return readNodeCache(nodeCachePath(repo)); }

Error writeNodeCache(const std::vector<GraphNode>& nodes, const repo::Repository& repo) {
  return writeNodeCache(nodes, nodeCachePath(repo));
}

Result<TrackAssignment> sortAndAssignVersionsToRefs(std::vector<GraphNode> cached, repo::RepositorySnapshot& snapshot) {
  SnapshotHistory history(snapshot);
  return sortAndAssignVersionsToRefs(std::move(cached), history);
}

Result<GraphStructureInternal> BuildTavixGraphStructure(const GraphStructureOptions& options,
                                                        repo::RepositorySnapshot& snapshot) {
  SnapshotHistory history(snapshot);
  return BuildGraphStructure(options, history, nodeCachePath(snapshot.repo));
}

}  // namespace render
