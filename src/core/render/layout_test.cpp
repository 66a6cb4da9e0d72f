/*
 * Checks the graph layout from end to end: a TestHistory supplies versions, tracks and HEAD,
 * BuildGraphStructure lays them out, and the resulting rows are compared as short strings. The
 * layout reads and rewrites a node cache on disk, so the cache path is part of the input of a
 * test. Tests that lay out twice with the same path check what is carried from one run to the
 * next, while the table tests give each case its own folder. One test works on the free-lane heap
 * alone, because its removal order decides where tracks are drawn.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/render/graph.h"
#include "core/render/testhistory.h"
#include "harness/run.h"

namespace render {
namespace {

using testing::TestHistory;
using testing::TestVersion;

// "hash lane,row track", with " ^" when a newer version of the track lies
// above the window.
std::vector<std::string> describe(const GraphStructureInternal& graph) {
  std::vector<std::string> rows;
  for (const GraphNode& node : graph.Nodes) {
    // The space before the track name is printed even when the name is empty, so a version on no
    // track reads "c 0,0 " with a trailing space.
    rows.push_back(fmt::format("{} {},{} {}{}", node.Hash, node.X, node.Y, node.BranchName,
                               node.HasChildOutsideImage ? " ^" : ""));
  }
  return rows;
}

class LayoutTest : public ::testing::Test {
 protected:
  harness::TempDir dir;
  // GoogleTest creates a new fixture object for each test, so a test starts without a cache, while
  // repeated builds inside one test share this file.
  AbsPath cacheFile = builtins::NewAbsPath(dir / "common/cache/graph.cache");

  // A failed layout is recorded as a test failure and an empty structure is returned, because a
  // fatal assertion can't be used in a function that returns a value.
  GraphStructureInternal build(TestHistory& history, GraphStructureOptions options = {}) {
    Result<GraphStructureInternal> graph = BuildGraphStructure(options, history, cacheFile);
    EXPECT_TRUE(graph.ok()) << graph.error().Message();
    return graph.ok() ? std::move(graph).value() : GraphStructureInternal{};
  }
};

// One history with its expected picture. Rows are listed newest first; rightMostLane is a number
// of columns, not the highest lane index, so a single track in lane 0 gives 1.
struct LaneCase {
  std::string name;
  std::vector<TestVersion> versions;
  std::map<std::string, std::string> refs;
  std::string head;
  bool changes;
  std::vector<std::string> rows;
  std::vector<std::string> branches;
  int rightMostLane;
};

// A lane is freed only after the row of the parent version has taken its own. With feature's b
// above main's a, b takes lane 0 and a must open lane 1. In the freed lane case x1 takes lane 1,
// its parent m3 gives it back, and y1 takes 1 again, so two columns are enough. With a detached
// HEAD and changes, main starts in lane 1, the next new lane becomes 2, and one more column is
// added, which gives 3.
TEST_F(LayoutTest, LanesAndRows) {
  std::vector<LaneCase> cases = {
      {"linear history",
       {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}},
       {{"main", "c"}},
       "main",
       false,
       {"c 0,0 main", "b 0,1 main", "a 0,2 main"},
       {"main"},
       1},
      {"main behind a track: the track's lane is free below its last version",
       {{"a", {}}, {"b", {"a"}}},
       {{"main", "a"}, {"feature", "b"}},
       "main",
       false,
       {"b 0,0 feature", "a 1,1 main"},
       {"main", "feature"},
       2},
      {"branches",
       {{"r", {}}, {"a", {"r"}}, {"f1", {"a"}}, {"m1", {"a"}}, {"f2", {"f1"}}},
       {{"main", "m1"}, {"feature", "f2"}},
       "main",
       false,
       {"f2 0,0 feature", "m1 1,1 main", "f1 0,2 feature", "a 1,3 main", "r 1,4 main"},
       {"main", "feature"},
       2},
      {"a merge is laid out by its first parent",
       {{"r", {}}, {"a", {"r"}}, {"f", {"r"}}, {"m", {"a", "f"}}},
       {{"main", "m"}, {"feature", "f"}},
       "main",
       false,
       {"m 0,0 main", "f 1,1 feature", "a 0,2 main", "r 0,3 main"},
       {"main", "feature"},
       2},
      {"a freed lane is taken again by the next track",
       {{"m0", {}}, {"m1", {"m0"}}, {"y1", {"m1"}}, {"m2", {"m1"}}, {"m3", {"m2"}}, {"x1", {"m3"}}, {"m4", {"m3"}}},
       {{"main", "m4"}, {"x", "x1"}, {"y", "y1"}},
       "main",
       false,
       {"m4 0,0 main", "x1 1,1 x", "m3 0,2 main", "m2 0,3 main", "y1 1,4 y", "m1 0,5 main", "m0 0,6 main"},
       {"main", "y", "x"},
       2},
      {"many tracks, one lane each",
       {{"r", {}}, {"t0", {"r"}}, {"t1", {"r"}}, {"t2", {"r"}}, {"t3", {"r"}}, {"t4", {"r"}}, {"t5", {"r"}}},
       {{"main", "r"}, {"t0", "t0"}, {"t1", "t1"}, {"t2", "t2"}, {"t3", "t3"}, {"t4", "t4"}, {"t5", "t5"}},
       "main",
       false,
       {"t5 0,0 t5", "t4 1,1 t4", "t3 2,2 t3", "t2 3,3 t2", "t1 4,4 t1", "t0 5,5 t0", "r 6,6 main"},
       {"main", "t0", "t1", "t2", "t3", "t4", "t5"},
       7},
      {"two tracks on one version: the first in track order claims it",
       {{"a", {}}, {"b", {"a"}}},
       {{"main", "b"}, {"copy", "b"}},
       "main",
       false,
       {"b 0,0 main", "a 0,1 main"},
       {"main", "copy"},
       1},
      {"attached HEAD with changes: row 0 is the work in progress",
       {{"a", {}}, {"b", {"a"}}},
       {{"main", "b"}},
       "main",
       true,
       {"b 0,1 main", "a 0,2 main"},
       {"main"},
       1},
      {"detached HEAD with changes: lane 0 is the work in progress",
       {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}},
       {{"main", "c"}},
       "b",
       true,
       {"c 1,1 main", "b 1,2 main", "a 1,3 main"},
       {"main"},
       3},
      {"versions on no track keep lane 0 and no name",
       {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}},
       {{"main", "a"}},
       "main",
       false,
       {"c 0,0 ", "b 0,1 ", "a 0,2 main"},
       {"main"},
       1},
  };
  for (LaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse hashes such as "a" and "b". With a shared cache, a later case would pick up
    // the parents, dates and track names of an earlier one.
    harness::TempDir caseDir;
    TestHistory history(c.versions, c.refs, c.head);
    history.changes_ = c.changes;
    Result<GraphStructureInternal> graph =
        BuildGraphStructure({}, history, builtins::NewAbsPath(caseDir / "cache/graph.cache"));
    ASSERT_TRUE(graph.ok()) << graph.error().Message();
    EXPECT_EQ(describe(*graph), c.rows);
    EXPECT_EQ(graph->Branches, c.branches);
    EXPECT_EQ(graph->RightMostLane, c.rightMostLane);
    // The start node must be the newest row; its hash is the text before the first space.
    EXPECT_EQ(graph->StartNode, c.rows.front().substr(0, c.rows.front().find(' ')));
  }
}

// A HEAD that names a track is resolved to that track's head version, so "main" becomes "b". Other
// text is kept as it stands and counts as detached, as with "a" here, even though that version
// belongs to main.
TEST_F(LayoutTest, HeadAndWorkInProgressNode) {
  TestHistory history({{"a", {}}, {"b", {"a"}}}, {{"main", "b"}}, "a");
  history.changes_ = true;
  GraphStructureInternal graph = build(history);
  EXPECT_EQ(graph.Head, "a");
  EXPECT_TRUE(graph.WIPNode.Exists);
  EXPECT_TRUE(graph.WIPNode.IsDetached);
  EXPECT_EQ(graph.WIPNode.Parent, "a");

  TestHistory attached({{"a", {}}, {"b", {"a"}}}, {{"main", "b"}}, "main");
  GraphStructureInternal clean = build(attached);
  EXPECT_EQ(clean.Head, "b");
  EXPECT_FALSE(clean.WIPNode.Exists);
  EXPECT_FALSE(clean.WIPNode.IsDetached);
}

TEST_F(LayoutTest, FreeLanesComeOutInHeapArrayOrder) {
  // Lanes 0 and 1 released while lane 3 was the next new lane.
  IntMinHeap lanes({3});
  // Inserting 0 into {3} swaps it to the front, giving {0, 3}; 1 is then appended and stays put
  // because its parent is 0.
  lanes.Insert(0);
  lanes.Insert(1);
  EXPECT_EQ(lanes.Elements(), (std::vector<int>{0, 3, 1}));
  int nextNewLane = 3;
  std::vector<int> taken;
  for (int track = 0; track < 3; ++track) {
    int lane = lanes.PopSmallestInt();
    // Same step as in the layout: taking the next new lane puts its successor into the heap. After
    // 0 is removed, position 0 holds 3, so 3 comes out before the smaller 1. Inserting 4 behind
    // the remaining 1 moves nothing.
    if (lane == nextNewLane) lanes.Insert(++nextNewLane);
    taken.push_back(lane);
  }
  EXPECT_EQ(taken, (std::vector<int>{0, 3, 1}));
  EXPECT_EQ(nextNewLane, 4);

  // Sifting down 4 and then 5 gives {1, 3, 5, 4}: the constructor does order its elements, unlike
  // a removal.
  IntMinHeap heapified({5, 4, 1, 3});
  EXPECT_EQ(heapified.Elements().front(), 1);
  EXPECT_EQ(heapified.Len(), 4);
}

// Versions are indexed newest first, from e at 0 to a at 4. Starting at c with two versions covers
// indexes 2 and 3, so the window ends at b and the next version is a. When the window reaches the
// oldest version, the next hash is empty.
TEST_F(LayoutTest, Window) {
  std::vector<TestVersion> chain = {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {"c"}}, {"e", {"d"}}};
  struct WindowCase {
    std::string name;
    GraphStructureOptions options;
    std::string start, end, next;
    std::string firstRow;
  };
  std::vector<WindowCase> cases = {
      {"whole history", {false, "", 1000}, "e", "a", "", "e 0,0 main"},
      {"two versions", {false, "", 2}, "e", "d", "c", "e 0,0 main"},
      {"from a start version: the track's head lies above", {true, "c", 2}, "c", "b", "a", "c 0,0 main ^"},
      {"from a start version to the end", {true, "b", 10}, "b", "a", "", "b 0,0 main ^"},
      {"less than one version counts as one", {false, "", 0}, "e", "e", "d", "e 0,0 main"},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir caseDir;
    TestHistory history(chain, {{"main", "e"}}, "main");
    Result<GraphStructureInternal> graph =
        BuildGraphStructure(c.options, history, builtins::NewAbsPath(caseDir / "graph.cache"));
    ASSERT_TRUE(graph.ok()) << graph.error().Message();
    EXPECT_EQ(graph->StartNode, c.start);
    EXPECT_EQ(graph->EndNode, c.end);
    EXPECT_EQ(graph->NextNode, c.next);
    EXPECT_EQ(describe(*graph).front(), c.firstRow);
    // The node map also holds the versions outside the window; the in-image flag is what tells
    // them apart.
    for (const auto& [hash, node] : graph->NodeMap) {
      bool inWindow = std::any_of(graph->Nodes.begin(), graph->Nodes.end(),
                                  [&](const GraphNode& shown) { return shown.Hash == hash; });
      EXPECT_EQ(node.IsInImage, inWindow) << hash;
    }
  }
}

// The start is searched by date in the order c, b, a. The first node not later than 2000 is c, so
// asking for b begins one row higher.
TEST_F(LayoutTest, StartVersionSharingItsDateWithANewerOneStartsAtTheNewer) {
  TestHistory history({}, {{"main", "c"}}, "main");
  history.Add({"a", {}}, 1000);
  history.Add({"b", {"a"}}, 2000);
  history.Add({"c", {"b"}}, 2000);
  GraphStructureInternal graph = build(history, {true, "b", 10});
  EXPECT_EQ(graph.StartNode, "c");
}

// This error passes through with its own text, whereas sorting and cache failures are reported
// under a general message.
TEST_F(LayoutTest, UnknownStartVersionFails) {
  TestHistory history({{"a", {}}}, {{"main", "a"}}, "main");
  Result<GraphStructureInternal> graph = BuildGraphStructure({true, "nope", 10}, history, cacheFile);
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error().Message(), "error: given start hash cannot be found in loaded versions");
}

// Without tracks the layout returns before it looks at the cache or at the working directory, so
// the pending changes don't produce a work-in-progress node.
TEST_F(LayoutTest, NoTracksGivesTheEmptyStructureAndNoCache) {
  TestHistory history({{"a", {}}}, {}, "");
  history.changes_ = true;
  GraphStructureInternal graph = build(history);
  EXPECT_TRUE(graph.Nodes.empty());
  EXPECT_TRUE(graph.StartNode.empty());
  EXPECT_FALSE(graph.WIPNode.Exists);
  struct stat info;
  EXPECT_NE(stat(cacheFile.String().c_str(), &info), 0);

  // Here a track exists but there are no versions. The structure is still returned empty, so even
  // the track name is absent from Branches.
  TestHistory noVersions({}, {{"main", "x"}}, "main");
  GraphStructureInternal empty = build(noVersions);
  EXPECT_TRUE(empty.Nodes.empty());
  EXPECT_TRUE(empty.Branches.empty());
}

TEST_F(LayoutTest, CacheSparesLoadingVersionsLaidOutBefore) {
  TestHistory history({{"a", {}}, {"b", {"a"}}}, {{"main", "b"}}, "main");
  build(history);
  EXPECT_EQ(history.loaded_, (std::vector<std::string>{"b", "a"}));

  // Cleared so that the next check sees just the loads of the second layout. That run walks from
  // the newest version down and stops at b, the first one found in the cache.
  history.loaded_.clear();
  history.Add({"c", {"b"}}, 5000);
  history.Add({"d", {"c"}}, 6000);
  history.refs_["main"] = "d";
  GraphStructureInternal graph = build(history);
  EXPECT_EQ(history.loaded_, (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(describe(graph), (std::vector<std::string>{"d 0,0 main", "c 0,1 main", "b 0,2 main", "a 0,3 main"}));

  Result<std::vector<GraphNode>> cached = readNodeCache(cacheFile);
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  ASSERT_EQ(cached->size(), 4u);
  EXPECT_EQ((*cached)[0].Hash, "d");
  EXPECT_EQ((*cached)[0].Parent, "c");
  EXPECT_EQ((*cached)[0].Date, TimeMs(std::chrono::milliseconds(6000)));
  EXPECT_EQ((*cached)[0].BranchName, "main");
  // The cache is written after track assignment but before lanes and rows are worked out, so
  // positions and window flags still have their defaults.
  for (const GraphNode& node : *cached) {
    EXPECT_FALSE(node.IsInImage);
    EXPECT_EQ(node.X, 0);
    EXPECT_EQ(node.Y, 0);
  }
}

TEST_F(LayoutTest, VersionsKeepTheTrackTheyWereFirstGiven) {
  TestHistory history({{"r", {}}, {"o1", {"r"}}}, {{"main", "r"}, {"old", "o1"}}, "main");
  build(history);

  // The track is deleted: its version keeps the name, and with no track of
  // that name its lane's first node runs off the top.
  history.refs_.erase("old");
  GraphStructureInternal graph = build(history);
  EXPECT_EQ(describe(graph), (std::vector<std::string>{"o1 0,0 old ^", "r 1,1 main"}));
  EXPECT_EQ(graph.Branches, std::vector<std::string>{"main"});

  // Moving main onto o1 renames nothing: main's walk stops at once at the
  // version the deleted track still holds.
  history.refs_["main"] = "o1";
  // Main's set was emptied before its walk and gained nothing, so r is now in no set. It keeps its
  // cached name but gets the default lane 0 instead of the lane 1 it had before.
  graph = build(history);
  EXPECT_EQ(describe(graph), (std::vector<std::string>{"o1 0,0 old ^", "r 0,1 main"}));
}

TEST_F(LayoutTest, CorruptCacheIsRebuilt) {
  // The length is passed explicitly because the zero byte would otherwise end the string after its
  // first character.
  harness::WriteFile(cacheFile.String(), std::string("\xc1\x00garbage", 9));
  TestHistory history({{"a", {}}, {"b", {"a"}}}, {{"main", "b"}}, "main");
  GraphStructureInternal graph = build(history);
  EXPECT_EQ(describe(graph), (std::vector<std::string>{"b 0,0 main", "a 0,1 main"}));
  // Nothing could be taken from the cache, so both versions are loaded again, and the rewritten
  // file must then be readable.
  EXPECT_EQ(history.loaded_, (std::vector<std::string>{"b", "a"}));
  Result<std::vector<GraphNode>> cached = readNodeCache(cacheFile);
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  EXPECT_EQ(cached->size(), 2u);
}

// The date of b loads first and a then fails; one failed date is enough to stop the layout before
// the cache is written.
TEST_F(LayoutTest, UnloadableVersionFailsTheLayout) {
  TestHistory history({{"a", {}}, {"b", {"a"}}}, {{"main", "b"}}, "main");
  history.unloadable_.insert("a");
  Result<GraphStructureInternal> graph = BuildGraphStructure({}, history, cacheFile);
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error().Message(), "error on sorting versions");
}

// The cache can't be read here either, but that counts as an empty cache, so the layout gets as
// far as the write before it fails.
TEST_F(LayoutTest, UnwritableCacheFailsTheLayout) {
  // A file where the cache folder belongs.
  harness::WriteFile(dir / "blocked", "");
  TestHistory history({{"a", {}}}, {{"main", "a"}}, "main");
  Result<GraphStructureInternal> graph =
      BuildGraphStructure({}, history, builtins::NewAbsPath(dir / "blocked/cache/graph.cache"));
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error().Message(), "error on writing graph cache to disk");
}

TEST_F(LayoutTest, ExchangedVersionsAreMarked) {
  TestHistory history({{"a", {}}, {"b", {"a"}}}, {{"main", "b"}}, "main");
  history.exchanged_.insert("a");
  GraphStructureInternal graph = build(history);
  // Nodes are newest first, so index 0 is b and index 1 is a, the one marked as exchanged.
  EXPECT_FALSE(graph.Nodes[0].IsExchanged);
  EXPECT_TRUE(graph.Nodes[1].IsExchanged);
}

}  // namespace
}  // namespace render
