/*
 * Runs the layout on a small repository written to disk and checks nodes, cache file and
 * work-in-progress node. The fixture builds the repository anew for each test, and its layout
 * helper takes a fresh snapshot on each call, so a second layout in a test can profit from the
 * first through the cache file. Several tests delete or overwrite files to see what the layout
 * depends on.
 */
#include "core/render/repohistory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/repo/refs.h"
#include "core/repo/version.h"
#include "harness/run.h"

namespace render {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// A repository with versions A <- B <- C on main, B exchanged, HEAD on main.
class RepoHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables point into a temporary folder so that settings of the user running the tests
    // do not affect the result.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    Result<repo::Repository> made = repo::Create({builtins::NewAbsPath(dir / "w"), {}}, {});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    repository = *made;
    // Each later version names the one before as its parent, and the dates rise by a second: 1000,
    // 2000 and 3000 ms.
    writeVersion(kA, "", 1000);
    writeVersion(kB, kA, 2000);
    writeVersion(kC, kB, 3000);
    ASSERT_FALSE(repo::WriteRef({"main", kC}, repository));
    ASSERT_FALSE(repo::WriteHeadFile("main", repository));
    ASSERT_FALSE(repo::WriteAppendExchangeList({kB, "17", repo::ExchangeType_Submit}, repository));
  }

  // Writes a version with no revisions; the first version passes an empty parent, which the layout
  // later shows as an empty Parent.
  void writeVersion(const Hash& hash, const Hash& parent, int64_t dateMs) {
    repo::Version version;
    version.Hash = hash;
    version.Date = TimeMs(std::chrono::milliseconds(dateMs));
    repo::RevisionMap latest;
    ASSERT_FALSE(repo::WriteVersionAndVersionRevsList(version, latest, repository));
    ASSERT_FALSE(repo::WriteAppendParentsList(hash, {parent}, repository));
  }

  Result<GraphStructureInternal> layOut(GraphStructureOptions options = {}) {
    Result<repo::RepositorySnapshot> snapshot = repository.TakeSnapshotWithHead({});
    if (!snapshot.ok()) return snapshot.error();
    return BuildTavixGraphStructure(options, *snapshot);
  }

  std::string cacheFile() const { return nodeCachePath(repository).String(); }

  harness::TempDir home;
  harness::TempDir dir;
  repo::Repository repository;
};

TEST_F(RepoHistoryTest, LaysOutTheRepositoryHistory) {
  Result<GraphStructureInternal> graph = layOut();
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  ASSERT_EQ(graph->Nodes.size(), 3u);
  // Newest first: C, B, A, so index 1 is the exchanged version B.
  EXPECT_EQ(graph->Nodes[0].Hash, kC);
  EXPECT_EQ(graph->Nodes[0].Parent, kB);
  EXPECT_EQ(graph->Nodes[1].Date, TimeMs(std::chrono::milliseconds(2000)));
  EXPECT_TRUE(graph->Nodes[1].IsExchanged);
  EXPECT_FALSE(graph->Nodes[0].IsExchanged);
  EXPECT_EQ(graph->Nodes[2].Parent, "");
  EXPECT_EQ(graph->Head, kC);
  EXPECT_EQ(graph->Branches, std::vector<std::string>{"main"});
  EXPECT_EQ(graph->StartNode, kC);
  EXPECT_EQ(graph->EndNode, kA);

  struct stat info;
  ASSERT_EQ(stat(cacheFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(RepoHistoryTest, LaidOutVersionsComeFromTheCache) {
  // The first layout writes the cache; a second one without it would need A's file and fail, as in
  // MissingVersionFailsTheLayout.
  ASSERT_TRUE(layOut().ok());
  // Versions in the cache are not read again.
  ASSERT_EQ(unlink((repository.Commondir.String() + "/versions/" + kA).c_str()), 0);
  Result<GraphStructureInternal> graph = layOut();
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  EXPECT_EQ(graph->Nodes.size(), 3u);
  EXPECT_EQ(graph->Nodes[2].Date, TimeMs(std::chrono::milliseconds(1000)));
}

TEST_F(RepoHistoryTest, CorruptCacheIsRebuilt) {
  ASSERT_TRUE(layOut().ok());
  // 0x92 announces a list of two and 0xa1 a one-byte string, and then the data ends, so decoding
  // fails.
  harness::WriteFile(cacheFile(), "\x92\xa1");
  Result<GraphStructureInternal> graph = layOut();
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  EXPECT_EQ(graph->Nodes.size(), 3u);
  // Reading three nodes here shows that the layout also replaced the broken file.
  Result<std::vector<GraphNode>> cached = readNodeCache(repository);
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  EXPECT_EQ(cached->size(), 3u);
}

TEST_F(RepoHistoryTest, MissingVersionFailsTheLayout) {
  // No layout has run yet, so there is no cache to supply A's date.
  ASSERT_EQ(unlink((repository.Commondir.String() + "/versions/" + kA).c_str()), 0);
  Result<GraphStructureInternal> graph = layOut();
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error().Message(), "error on sorting versions");
}

TEST_F(RepoHistoryTest, DetachedHeadNamesItsVersion) {
  ASSERT_FALSE(repo::WriteHeadFile(kB, repository));
  Result<GraphStructureInternal> graph = layOut({true, kB, 1});
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  EXPECT_EQ(graph->Head, kB);
  EXPECT_EQ(graph->StartNode, kB);
  EXPECT_EQ(graph->NextNode, kA);
  // C is a child of B but lies outside the window, which starts at B.
  EXPECT_TRUE(graph->Nodes[0].HasChildOutsideImage);
}

TEST_F(RepoHistoryTest, CleanWorkdirHasNoWorkInProgressNode) {
  Result<GraphStructureInternal> graph = layOut();
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  EXPECT_FALSE(graph->WIPNode.Exists);
  // With no work-in-progress node above it, C keeps row 0; a changed workdir moves it to row 1.
  EXPECT_EQ(graph->Nodes[0].Y, 0);
}

TEST_F(RepoHistoryTest, WorkdirChangesAddAWorkInProgressNode) {
  harness::WriteFile(dir / "w/new.txt", "new");
  Result<GraphStructureInternal> graph = layOut();
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  EXPECT_TRUE(graph->WIPNode.Exists);
  EXPECT_FALSE(graph->WIPNode.IsDetached);
  EXPECT_EQ(graph->WIPNode.Parent, kC);
  EXPECT_EQ(graph->Nodes[0].Y, 1);
}

TEST_F(RepoHistoryTest, StatusFailureCountsAsNoChanges) {
  harness::WriteFile(dir / "w/new.txt", "new");
  // This stage line makes the status fail; without it new.txt alone would add the node, as in the
  // test above.
  harness::WriteFile(repository.Commondir.String() + "/stages/main/stage.list", "not:a:stage:line\n");
  Result<GraphStructureInternal> graph = layOut();
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  EXPECT_FALSE(graph->WIPNode.Exists);
}

}  // namespace
}  // namespace render
