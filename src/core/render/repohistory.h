// The history graph of a repository: the layout read from a snapshot, with the
// node cache at cache/graph.cache in the common folder.
#pragma once

#include <vector>

#include "core/render/graph.h"
#include "core/repo/snapshot.h"

namespace render {

// A snapshot taken with HEAD, seen by the layout. Versions the snapshot has
// not loaded are loaded into it one by one, without folder items.
class SnapshotHistory : public HistorySource {
 public:
  explicit SnapshotHistory(repo::RepositorySnapshot& snapshot) : snapshot_(snapshot) {}

  const std::string& Head() const override { return snapshot_.Head; }
  std::vector<std::pair<std::string, builtins::Hash>> References() const override;
  const std::vector<builtins::Hash>& OrderedVersions() const override { return snapshot_.OrderedVersions; }
  builtins::Hash FirstParent(const builtins::Hash& hash) const override;
  Result<TimeMs> VersionDate(const builtins::Hash& hash) override;
  bool IsExchanged(const builtins::Hash& hash) const override;
  bool HasChanges() override;

 private:
  repo::RepositorySnapshot& snapshot_;
};

// cache/graph.cache in the repository's common folder.
AbsPath nodeCachePath(const repo::Repository& repo);

Result<std::vector<GraphNode>> readNodeCache(const repo::Repository& repo);
Error writeNodeCache(const std::vector<GraphNode>& nodes, const repo::Repository& repo);
Result<TrackAssignment> sortAndAssignVersionsToRefs(std::vector<GraphNode> cached, repo::RepositorySnapshot& snapshot);

// Lays out the window of versions given by the options.
Result<GraphStructureInternal> BuildTavixGraphStructure(const GraphStructureOptions& options,
                                                        repo::RepositorySnapshot& snapshot);

}  // namespace render
