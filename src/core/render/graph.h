// The history graph: versions as rows (newest at the top) and tracks as lanes
// (columns), with an optional work-in-progress node above them when the
// working directory holds changes.
//
// Track assignment is made once and remembered in cache/graph.cache: a version
// keeps the track name it was first given, also after that track moves or is
// deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/builtins/record.h"

namespace render {

using builtins::AbsPath;
using builtins::Error;
using builtins::Hash;
using builtins::Result;

// A point in time with millisecond precision, as repository files keep times.
using TimeMs = std::chrono::sys_time<std::chrono::milliseconds>;

// One version of the history graph.
struct GraphNode {
  builtins::Hash Hash;
  builtins::Hash Parent;  // first parent; empty for the repository's first version
  TimeMs Date{};
  int32_t X = 0;  // lane, from 0 at the left
  int32_t Y = 0;  // row, from 0 at the top
  std::string BranchName;  // the track the version is assigned to, or empty
  int32_t RightMostX = 0;  // carried for the front end; the layout leaves it 0
  bool IsExchanged = false;  // synced from or submitted to the server
  // Working state of the layout, never printed: the version lies in the laid
  // out window; it is the newest shown version of a track whose head lies
  // above the window.
  bool IsInImage = false;
  bool HasChildOutsideImage = false;

  template <class V>
  void Fields(V& v) {
    v("Hash", "hash", Hash);
    v("Parent", "parent", Parent);
    v("Date", "date", Date);
    v("X", "x", X);
    v("Y", "y", Y);
    v("BranchName", "branchName", BranchName);
    v("RightMostX", "rightMostX", RightMostX);
    v("IsExchanged", "isExchanged", IsExchanged);
    v("IsInImage", "isInImage", IsInImage, builtins::kNever);
    v("HasChildOutsideImage", "hasChildOutsideImage", HasChildOutsideImage, builtins::kNever);
  }

};

// The laid-out graph; the result of "render graph".
struct GraphStructure {
  static constexpr std::string_view kTypeName = "render.GraphStructure";
  builtins::Hash StartNode;  // newest version of the window
  builtins::Hash EndNode;    // oldest version of the window
  builtins::Hash NextNode;   // the version right after the window, or empty
  std::vector<GraphNode> Nodes;       // the window, newest first
  std::vector<std::string> Branches;  // track names in track order
  builtins::Hash Head;                // the version HEAD stands on
  int32_t RightMostLane = 0;          // lane columns the picture needs
  std::string Encoding;               // how Graph is encoded
  std::string Graph;                  // the picture
  std::string Path;                   // the file the picture was written to

  template <class V>
  void Fields(V& v) {
    v("StartNode", "startNode", StartNode);
    v("EndNode", "endNode", EndNode);
    v("NextNode", "nextNode", NextNode);
    v("Nodes", "nodes", Nodes);
    v("Branches", "branches", Branches);
    v("Head", "head", Head);
    v("RightMostLane", "rightMostLane", RightMostLane);
    v("Encoding", "encoding", Encoding);
    v("Graph", "graph", Graph, builtins::kOmitEmpty);
    v("Path", "path", Path, builtins::kOmitEmpty);
  }

};

// The uncommitted changes of the working directory, drawn above the newest row.
struct WIPNode {
  bool Exists = false;      // the working directory has changes
  bool IsDetached = false;  // HEAD names no track
  builtins::Hash Parent;    // the version HEAD stands on
};

using NodeMap = std::unordered_map<builtins::Hash, GraphNode>;

// What the renderer reads: the printed structure, every node known to the
// layout (in the window or not) and the work-in-progress node.
struct GraphStructureInternal : GraphStructure {
  render::NodeMap NodeMap;
  render::WIPNode WIPNode;
};

struct GraphStructureOptions {
  bool HasStartHash = false;  // start the window at StartHash instead of the newest
  builtins::Hash StartHash;
  int MaxVersions = 1000;     // largest number of versions in the window, at least 1
};

// Free lane numbers. The layout inserts with the standard heap insertion but
// removes by taking the element at position 0 and advancing the start without
// re-ordering the rest, so after a removal position 0 need not hold the
// smallest lane. Lane numbers come out in exactly that order, which decides
// where tracks are drawn.
class IntMinHeap {
 public:
  IntMinHeap() = default;
  // Heapifies the given elements.
  explicit IntMinHeap(std::vector<int> elements);

  int Len() const { return static_cast<int>(items_.size() - start_); }
  bool Less(int i, int j) const { return at(i) < at(j); }
  void Swap(int i, int j) { std::swap(at(i), at(j)); }
  // Appends without re-ordering.
  void Push(int value) { items_.push_back(value); }
  // Both take the element at position 0 and drop it by advancing the start.
  int Pop() { return PopSmallestInt(); }
  int PopSmallestInt();

  // Appends, then swaps with the parent while smaller.
  void Insert(int value);
  // The elements from position 0 on.
  std::vector<int> Elements() const { return {items_.begin() + start_, items_.end()}; }

 private:
  int& at(int i) { return items_[start_ + static_cast<size_t>(i)]; }
  const int& at(int i) const { return items_[start_ + static_cast<size_t>(i)]; }
  std::vector<int> items_;
  size_t start_ = 0;
};

// Track name -> the versions that belong to the track and are still below the
// current row. The empty name is a key like any other.
using TrackVersionSets = std::map<std::string, std::unordered_set<builtins::Hash>>;

// What the layout reads of a repository: HEAD, the tracks, the parents list,
// the exchange records, version dates and whether the workspace has changes.
class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // HEAD's text: a track name, a version hash or empty.
  virtual const std::string& Head() const = 0;
  // Every track as (name, head version hash), in name order.
  virtual std::vector<std::pair<std::string, builtins::Hash>> References() const = 0;
  // The versions in the order of the parents list, oldest first.
  virtual const std::vector<builtins::Hash>& OrderedVersions() const = 0;
  // The first entry of the version's parents list, or empty.
  virtual builtins::Hash FirstParent(const builtins::Hash& hash) const = 0;
  // The version's date, loading the version when it is not loaded yet.
  virtual Result<TimeMs> VersionDate(const builtins::Hash& hash) = 0;
  virtual bool IsExchanged(const builtins::Hash& hash) const = 0;
  // Whether the working directory holds changes that are more than ignored
  // items; a failure to tell counts as no changes.
  virtual bool HasChanges() = 0;
};

struct TrackAssignment {
  std::vector<GraphNode> Nodes;  // every known version, newest first
  render::NodeMap NodeMap;
  std::vector<std::string> Branches;  // track names in track order
  TrackVersionSets Sets;
};

// Assigns every version to a track: cached nodes keep their names, versions
// created since are added in front (newest first), and each track in track
// order (main first, then by the date of the head, oldest first) claims its
// first-parent chain up to the first version claimed before.
Result<TrackAssignment> sortAndAssignVersionsToRefs(std::vector<GraphNode> cached, HistorySource& source);

// Lays out the window of versions given by the options. cacheFile is the node
// cache, read (a missing or undecodable one counts as empty) and rewritten
// whole.
Result<GraphStructureInternal> BuildGraphStructure(const GraphStructureOptions& options, HistorySource& source,
                                                   const AbsPath& cacheFile);

// The node cache: the whole node list after track assignment, as a
// self-describing binary encoding (MessagePack: a list of maps keyed by the
// field names, dates as milliseconds since 1970-01-01 UTC).
Result<std::vector<GraphNode>> readNodeCache(const AbsPath& cacheFile);
Error writeNodeCache(const std::vector<GraphNode>& nodes, const AbsPath& cacheFile);
std::string encodeNodeCache(const std::vector<GraphNode>& nodes);
Result<std::vector<GraphNode>> decodeNodeCache(std::string_view bytes);

}  // namespace render
