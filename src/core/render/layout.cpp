#include <algorithm>
#include <optional>

#include "core/builtins/throw.h"
#include "core/render/graph.h"

namespace render {

using builtins::Throw;
using builtins::ThrowErr;
using builtins::ThrowMsg;

namespace {

constexpr std::string_view kMainTrack = "main";

// Track names in track order: main first, then the others by the date of the
// version they point at, oldest first. Equal dates keep name order.
std::vector<std::pair<std::string, Hash>> trackOrder(std::vector<std::pair<std::string, Hash>> refs,
                                                     const NodeMap& nodeMap) {
  auto mainIt = std::find_if(refs.begin(), refs.end(), [](const auto& ref) { return ref.first == kMainTrack; });
  std::optional<std::pair<std::string, Hash>> mainRef;
  if (mainIt != refs.end()) {
    mainRef = std::move(*mainIt);
    refs.erase(mainIt);
  }
  auto dateOf = [&nodeMap](const Hash& hash) {
    auto it = nodeMap.find(hash);
    return it == nodeMap.end() ? TimeMs::min() : it->second.Date;
  };
  std::stable_sort(refs.begin(), refs.end(),
                   [&dateOf](const auto& a, const auto& b) { return dateOf(a.second) < dateOf(b.second); });
  if (mainRef) refs.insert(refs.begin(), std::move(*mainRef));
  return refs;
}

}  // namespace

Result<TrackAssignment> sortAndAssignVersionsToRefs(std::vector<GraphNode> cached, HistorySource& source) {
  std::vector<std::pair<std::string, Hash>> refs = source.References();
  if (refs.empty()) return TrackAssignment{};

  TrackAssignment out;
  // How many track version sets hold each version; a walk stops at any held one.
  std::unordered_map<Hash, int> holders;
  out.NodeMap.reserve(cached.size() + 16);
  for (const GraphNode& node : cached) {
    out.NodeMap[node.Hash] = node;
    if (out.Sets[node.BranchName].insert(node.Hash).second) ++holders[node.Hash];
  }

  // Versions created since the last layout sit at the end of the parents list.
  const std::vector<Hash>& ordered = source.OrderedVersions();
  std::vector<GraphNode> added;
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    const Hash& hash = *it;
    if (out.NodeMap.count(hash)) break;
    Result<TimeMs> date = source.VersionDate(hash);
    if (!date.ok()) return ThrowErr(date.error());
    GraphNode node;
    node.Hash = hash;
    node.Parent = source.FirstParent(hash);
    node.Date = *date;
    out.NodeMap[hash] = node;
    added.push_back(std::move(node));
  }
  out.Nodes = std::move(added);
  out.Nodes.insert(out.Nodes.end(), std::make_move_iterator(cached.begin()), std::make_move_iterator(cached.end()));

  refs = trackOrder(std::move(refs), out.NodeMap);
  out.Branches.reserve(refs.size());
  for (const auto& [name, head] : refs) {
    out.Branches.push_back(name);
    std::unordered_set<Hash>& set = out.Sets[name];
    for (const Hash& hash : set) --holders[hash];
    set.clear();
    for (Hash hash = head; !hash.empty();) {
      auto held = holders.find(hash);
      if (held != holders.end() && held->second > 0) break;
      auto node = out.NodeMap.find(hash);
      // A version missing from the parents list ends the walk.
      if (node == out.NodeMap.end()) break;
      set.insert(hash);
      ++holders[hash];
      if (node->second.BranchName.empty()) node->second.BranchName = name;
      hash = node->second.Parent;
    }
  }

  for (GraphNode& node : out.Nodes) node = out.NodeMap[node.Hash];
  return out;
}

namespace {

// Position of the start version in the node list, which is newest first with
// descending dates: the first node not later than the start version, which
// counts only when its date is the same (an older twin loses to a newer one).
Result<size_t> findStart(const std::vector<GraphNode>& nodes, const NodeMap& nodeMap, const Hash& startHash) {
  auto start = nodeMap.find(startHash);
  if (start != nodeMap.end()) {
    TimeMs date = start->second.Date;
    auto pos = std::partition_point(nodes.begin(), nodes.end(),
                                    [date](const GraphNode& node) { return node.Date > date; });
    if (pos != nodes.end() && pos->Date == date) return static_cast<size_t>(pos - nodes.begin());
  }
  return Throw("error: given start hash cannot be found in loaded versions");
}

// The set that holds the version, in name order; nullptr when none does.
std::pair<const std::string*, std::unordered_set<Hash>*> findTrackSet(TrackVersionSets& sets, const Hash& hash) {
  for (auto& [name, set] : sets) {
    if (set.count(hash)) return {&name, &set};
  }
  return {nullptr, nullptr};
}

}  // namespace

Result<GraphStructureInternal> BuildGraphStructure(const GraphStructureOptions& options, HistorySource& source,
                                                   const AbsPath& cacheFile) {
  std::vector<std::pair<std::string, Hash>> refs = source.References();
  if (refs.empty()) return GraphStructureInternal{};

  Result<std::vector<GraphNode>> cached = readNodeCache(cacheFile);
  std::vector<GraphNode> cachedNodes = cached.ok() ? std::move(cached).value() : std::vector<GraphNode>{};

  Result<TrackAssignment> assigned = sortAndAssignVersionsToRefs(std::move(cachedNodes), source);
  if (!assigned.ok()) return ThrowMsg(assigned.error(), "error on sorting versions");
  TrackAssignment& tracks = assigned.value();
  if (tracks.Nodes.empty()) return GraphStructureInternal{};
  if (Error err = writeNodeCache(tracks.Nodes, cacheFile)) return ThrowMsg(err, "error on writing graph cache to disk");

  std::map<std::string, Hash> refHashes(refs.begin(), refs.end());
  GraphStructureInternal graph;
  graph.Head = source.Head();
  auto headRef = refHashes.find(graph.Head);
  if (headRef != refHashes.end()) graph.Head = headRef->second;

  if (source.HasChanges()) {
    graph.WIPNode.Exists = true;
    graph.WIPNode.IsDetached = headRef == refHashes.end();
    graph.WIPNode.Parent = graph.Head;
  }

  const std::vector<GraphNode>& nodes = tracks.Nodes;
  size_t start = 0;
  if (options.HasStartHash) {
    Result<size_t> found = findStart(nodes, tracks.NodeMap, options.StartHash);
    if (!found.ok()) return ThrowErr(found.error());
    start = *found;
  }
  // A window holds at least one version, so its bounds always name one.
  size_t maxVersions = static_cast<size_t>(std::max(options.MaxVersions, 1));
  size_t end = std::min(start + maxVersions, nodes.size());
  graph.StartNode = nodes[start].Hash;
  graph.EndNode = nodes[end - 1].Hash;
  if (end < nodes.size()) graph.NextNode = nodes[end].Hash;

  // Lane 0 belongs to a detached work-in-progress node. The heap always holds
  // the next new lane, so a lane can always be taken.
  bool wipDetached = graph.WIPNode.Exists && graph.WIPNode.IsDetached;
  int nextNewLane = wipDetached ? 1 : 0;
  IntMinHeap freeLanes({nextNewLane});
  std::map<std::string, int> trackLanes;
  // Lanes to free once the row of the keyed version has taken its own lane.
  std::unordered_map<Hash, std::vector<int>> releases;
  int32_t rowOffset = graph.WIPNode.Exists ? 1 : 0;

  graph.Nodes.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    GraphNode node = nodes[i];
    node.Y = static_cast<int32_t>(i - start) + rowOffset;
    node.IsInImage = true;
    node.IsExchanged = source.IsExchanged(node.Hash);

    auto [track, set] = findTrackSet(tracks.Sets, node.Hash);
    if (track) {
      auto lane = trackLanes.find(*track);
      if (lane != trackLanes.end()) {
        node.X = lane->second;
      } else {
        int taken = freeLanes.PopSmallestInt();
        trackLanes[*track] = taken;
        node.X = taken;
        if (taken == nextNewLane) freeLanes.Insert(++nextNewLane);
        auto ref = refHashes.find(*track);
        if (ref == refHashes.end() || ref->second != node.Hash) node.HasChildOutsideImage = true;
      }
      // The track's oldest remaining version: its lane is free below it.
      if (set->size() == 1) releases[node.Parent].push_back(node.X);
      set->erase(node.Hash);
    }

    auto released = releases.find(node.Hash);
    if (released != releases.end()) {
      for (int lane : released->second) freeLanes.Insert(lane);
      releases.erase(released);
    }
    tracks.NodeMap[node.Hash] = node;
    graph.Nodes.push_back(std::move(node));
  }

  graph.Branches = std::move(tracks.Branches);
  graph.RightMostLane = nextNewLane + (wipDetached ? 1 : 0);
  graph.NodeMap = std::move(tracks.NodeMap);
  return graph;
}

}  // namespace render
