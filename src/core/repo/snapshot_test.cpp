/*
 * Checks snapshots, target resolution and the exchange lookups against real files in a
 * temporary-style TestRepo. Most tests start from the TwoVersions fixture, which writes a history
 * of two versions through the repository's own writers; a test then changes files or the snapshot
 * in memory and compares hashes, loaded versions or exact error texts. Files must be changed
 * before snapshot() is called, since a snapshot already taken does not follow them.
 */
#include "core/repo/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/repo/testrepo_test.h"

namespace repo {
namespace {

namespace fs = std::filesystem;

// Lower case matters: targets are lowered before the lookup, so hashes with capitals would not be
// found in Parents.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Appends to parents.list, so the order of calls becomes the order of OrderedVersions. ASSERT_TRUE
// leaves only this helper; the calling test goes on after a failure.
void writeVersion(const Repository& repo, const Hash& hash, const Hash& parent, const char* path) {
  Version version;
  version.Hash = hash;
  version.Message = "version " + hash.substr(0, 1);
  VersionItem item{"F", "h", builtins::NewRelPath(path), {1, 1}, 1, ""};
  version.Items[item.Path] = item;
  RevisionMap latest;
  ASSERT_TRUE(WriteVersionAndVersionRevsList(version, latest, repo).ok());
  ASSERT_TRUE(WriteAppendParentsList(hash, {parent}, repo).ok());
}

// Versions A then B on track main, HEAD on main.
class TwoVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    writeVersion(t.repo, kA, "", "a.txt");
    writeVersion(t.repo, kB, kA, "b.txt");
    ASSERT_TRUE(WriteRef({"main", kB}, t.repo).ok());
    ASSERT_TRUE(WriteHeadFile("main", t.repo).ok());
  }
  // Uses EXPECT_TRUE because the ASSERT macros need a function returning void. After a failed read
  // the test continues with an empty snapshot.
  RepositorySnapshot snapshot() {
    Result<RepositorySnapshot> taken = t.repo.TakeSnapshotOnlyMeta({});
    EXPECT_TRUE(taken.ok()) << taken.error().Message();
    return taken.ok() ? *taken : RepositorySnapshot{};
  }
  // gtest builds a new fixture object for each test, so files overwritten by one test do not carry
  // over through this member.
  TestRepo t;
};

// Loading HEAD succeeds although there is no version, as an empty hash is skipped. Only
// ResolveTarget turns it into an error, and the option switches that off.
TEST(Snapshot, ANewRepositoryHasNoVersionsAndGetsItsLists) {
  TestRepo t;
  Result<RepositorySnapshot> snapshot = t.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Message();
  EXPECT_EQ(snapshot->Head, "");
  EXPECT_TRUE(snapshot->Versions.empty());
  EXPECT_TRUE(snapshot->RestoredItems.empty());
  for (const char* list : {"parents.list", "revs.list", "exchange.list"}) {
    EXPECT_TRUE(fs::exists(t.Path(list))) << list;
    EXPECT_EQ(t.Read(list), "") << list;
  }
  EXPECT_EQ(ResolveTarget("HEAD", {}, *snapshot).error().Message(), "no versions found for target HEAD");
  ResolveTargetOptions allowEmpty;
  allowEmpty.EmptyHashIfRepoEmpty = true;
  EXPECT_EQ(*ResolveTarget("HEAD", allowEmpty, *snapshot), "");
  EXPECT_FALSE(snapshot->IsDetachedHead());
  EXPECT_EQ(snapshot->GetHeadVersionHash(), "");
}

// Whether a status reads the snapshot beside its walk rests on this: a new
// repository's files are small, and any one list reaching the limit, or the
// lists together, make them large.
TEST(Snapshot, TellsLargeFilesFromTheirSizes) {
  // Two files of 32768 bytes add up to exactly 65536, the limit, which already counts as large.
  const size_t half = kReadBesideBytes / 2;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, size_t>> sizes;
    bool large;
  };
  // The case just under the limit holds 65535 bytes in revs.list alone, so it also needs the other
  // three files to be empty or missing: one more byte would make the sum large.
  const std::vector<Case> cases = {
      {"new repository", {}, false},
      {"revision list just under the limit", {{"revs.list", kReadBesideBytes - 1}}, false},
      {"revision list at the limit", {{"revs.list", kReadBesideBytes}}, true},
      {"HEAD and parents list together", {{"HEAD", half}, {"parents.list", half}}, true},
      {"exchange list", {{"exchange.list", kReadBesideBytes}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo t;
    // The filler is no valid list, which does not matter because only sizes are looked at.
    for (const auto& [name, size] : c.sizes) t.Write(name, std::string(size, 'x'));
    EXPECT_EQ(SnapshotFilesAreLarge(t.repo), c.large);
  }
}

TEST_F(TwoVersions, ResolvesTargets) {
  RepositorySnapshot s = snapshot();
  std::string upperB(64, 'B');
  struct Case {
    std::string target;
    std::string hash;
    // Empty when the target must resolve; an empty hash is then an expected result, not a missing
    // one.
    std::string error;
  };
  // HEAD is at b, so "HEAD*1" gives a and "HEAD*2" the empty parent of a. "HEAD*3" then looks up
  // the empty hash, and its message " not found" starts with that empty name. "HEAD*-1" takes no
  // step, like "HEAD*0".
  const Case cases[] = {
      {"HEAD", kB, ""},
      {"head", kB, ""},
      {"main", kB, ""},
      {kA, kA, ""},
      {upperB, kB, ""},
      {"HEAD*1", kA, ""},
      {"main*1", kA, ""},
      {"HEAD*1*ignored", kA, ""},
      {"HEAD*0", kB, ""},
      {"HEAD*-1", kB, ""},
      {"HEAD*+1", kA, ""},
      {"HEAD*2", "", ""},
      {"", "", ""},
      {"*3", "", ""},
      {"/elsewhere/versions/" + upperB, kB, ""},
      {"/elsewhere/versions/" + upperB + "*1", kA, ""},
      {"HEAD*3", "", " not found"},
      {"HEAD*x", "", "invalid target suffix x"},
      {"HEAD*", "", "invalid target suffix "},
      {"nope", "", "target nope not found"},
      {"Nope*1", "", "target nope not found"},
      {kA.substr(0, 8), "", "target " + kA.substr(0, 8) + " not found"},  // no prefix matching
  };
  for (const Case& c : cases) {
    Result<std::vector<Hash>> hashes = ResolveTargets({c.target}, s);
    if (c.error.empty()) {
      ASSERT_TRUE(hashes.ok()) << c.target << ": " << hashes.error().Message();
      EXPECT_EQ(hashes->at(0), c.hash) << c.target;
    } else {
      EXPECT_EQ(hashes.error().Message(), c.error) << c.target;
    }
  }
  // An empty target keeps its place in the result, so hashes can be matched to targets by
  // position.
  Result<std::vector<Hash>> several = ResolveTargets({"HEAD", "", "main*1"}, s);
  ASSERT_TRUE(several.ok());
  EXPECT_EQ(*several, (std::vector<Hash>{kB, "", kA}));
  // The message quotes the target as given, with its suffix.
  EXPECT_EQ(ResolveTarget("HEAD*2", {}, s).error().Message(), "no versions found for target HEAD*2");
}

TEST_F(TwoVersions, TrackNamesWithCapitalsAreReachedOnlyThroughHead) {
  // With this track still there, "Main" would be lowered to "main" and resolve to b instead of
  // failing.
  fs::remove(t.Path("refs/main"));
  ASSERT_TRUE(WriteRef({"Main", kA}, t.repo).ok());
  ASSERT_TRUE(WriteHeadFile("Main", t.repo).ok());
  RepositorySnapshot s = snapshot();
  // The message shows the lowered name, while "HEAD" below works because the name stored in HEAD
  // is looked up unchanged.
  EXPECT_EQ(ResolveTargets({"Main"}, s).error().Message(), "target main not found");
  EXPECT_EQ(ResolveTargets({"HEAD"}, s)->at(0), kA);
  EXPECT_FALSE(s.IsDetachedHead());
  EXPECT_EQ(s.GetHeadVersionHash(), kA);
}

TEST_F(TwoVersions, DetachedHead) {
  struct Case {
    std::string head;
    bool withTracks;
    bool detached;
    std::string headHash;
  };
  // An empty HEAD is detached only while tracks exist, as none of them has an empty name. A hash
  // in HEAD is detached with or without tracks and is its own head hash.
  const Case cases[] = {
      {"main", true, false, kB},
      {kA, true, true, kA},
      {"", true, true, ""},
      {"", false, false, ""},
      {kA, false, true, kA},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, since clearing References would otherwise carry over into the next
    // one. The files stay as SetUp wrote them.
    RepositorySnapshot s = snapshot();
    s.Head = c.head;
    if (!c.withTracks) s.References.clear();
    EXPECT_EQ(s.IsDetachedHead(), c.detached) << "head " << c.head << " tracks " << c.withTracks;
    EXPECT_EQ(s.GetHeadVersionHash(), c.headHash) << "head " << c.head;
  }
}

TEST_F(TwoVersions, TakesSnapshotsWithTheVersionsAsked) {
  Result<RepositorySnapshot> withHead = t.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(withHead.ok()) << withHead.error().Message();
  EXPECT_EQ(withHead->Versions.size(), 1u);
  EXPECT_EQ(withHead->Versions.at(kB).Message, "version b");
  EXPECT_EQ(withHead->OrderedVersions, (std::vector<Hash>{kA, kB}));
  EXPECT_EQ(withHead->References.at("main").Hash, kB);
  // Revisions are read with default options, so the empty map means that writing the versions
  // added nothing to revs.list.
  EXPECT_EQ(withHead->LatestRevisions, RevisionMap{});

  // The true sets IncludeVersionItemDirs, the first member. "HEAD*2" resolves to the empty hash
  // and loads nothing, which leaves two versions for three targets.
  Result<RepositorySnapshot> targets = t.repo.TakeSnapshotWithTargets({"HEAD*1", "main", "HEAD*2"}, {true});
  ASSERT_TRUE(targets.ok());
  EXPECT_EQ(targets->Versions.size(), 2u);
  EXPECT_EQ(targets->Versions.at(kA).Items.size(), 1u);  // a.txt has no folder to add

  EXPECT_EQ(t.repo.TakeSnapshotAllVersions({})->Versions.size(), 2u);
  EXPECT_EQ(t.repo.TakeSnapshotWithTargets({"missing"}, {}).error().Message(), "target missing not found");
}

TEST_F(TwoVersions, LoadsAVersionFileByPathUnderTheHashInside) {
  // The name is no hash, so finding the version under a below proves that the key comes from the
  // file's content.
  std::string elsewhere = t.repo.Workdir.String() + "/exported.json";
  fs::copy_file(t.Path("versions/" + kA), elsewhere);
  RepositorySnapshot s = snapshot();
  Result<std::map<Hash, Version>> loaded = LoadVersions({elsewhere, "main"}, {}, s);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->size(), 1u);  // the result holds the versions read by hash
  EXPECT_EQ(loaded->count(kB), 1u);
  EXPECT_EQ(s.Versions.size(), 2u);
  EXPECT_EQ(s.Versions.at(kA).Items.at(builtins::NewRelPath("a.txt")).Revision, 1);  // from the file itself

  EXPECT_FALSE(LoadVersions({t.repo.Workdir.String() + "/missing.json"}, {}, s).ok());
}

TEST_F(TwoVersions, ACycleInTheParentsListEndsTheWalk) {
  // Makes each version the parent of the other, so no walk ever reaches an empty parent.
  t.Write("parents.list", kA + ":" + kB + "\n" + kB + ":" + kA + "\n");
  ASSERT_TRUE(WriteHeadFile(kA, t.repo).ok());
  RepositorySnapshot s = snapshot();
  // Two steps are allowed with two versions: a to b, then b back to a.
  EXPECT_EQ(ResolveTargets({"HEAD*2"}, s)->at(0), kA);
  // The suffix is the largest int64_t, so it parses, and the cycle check has to end the walk. The
  // third step finds i at 2, not below the two versions, while standing at a.
  EXPECT_EQ(ResolveTargets({"HEAD*9223372036854775807"}, s).error().Message(),
            "parents list has a cycle at version " + kA);
}

TEST_F(TwoVersions, AnyBadRepositoryFileFailsTheSnapshot) {
  t.Write("exchange.list", "x:" + kA + ":1\n");
  EXPECT_EQ(t.repo.TakeSnapshotOnlyMeta({}).error().Message(),
            "could not read exchange type in exchange list in line 1");
  // Removes the first fault, so the next failure can come only from the broken track. A missing
  // list is no error, as it is created empty.
  fs::remove(t.Path("exchange.list"));
  t.Write("refs/broken", "[");
  EXPECT_FALSE(t.repo.TakeSnapshotWithHead({}).ok());
}

TEST_F(TwoVersions, ExchangeViews) {
  ASSERT_TRUE(WriteAppendExchangeList({kA, "10", ExchangeType_Submit}, t.repo).ok());
  ASSERT_TRUE(WriteAppendExchangeList({kA, "11", ExchangeType_Sync}, t.repo).ok());
  RepositorySnapshot s = snapshot();
  const std::vector<VersionExchange>* byVersion = GetExchangesByVersion(s, kA);
  ASSERT_NE(byVersion, nullptr);
  EXPECT_EQ(byVersion->size(), 2u);
  // A version without exchanges has no map entry, so the answer is nullptr and not an empty list.
  EXPECT_EQ(GetExchangesByVersion(s, kB), nullptr);
  ASSERT_NE(GetExchangesByChangelist(s, "11"), nullptr);
  EXPECT_EQ(GetExchangesByChangelist(s, "12"), nullptr);
  // Both exchanges belong to a; "11" was appended last and is therefore the latest.
  EXPECT_EQ(GetLatestExchangeByVersion(s, kA)->Change, "11");
  EXPECT_FALSE(GetLatestExchangeByVersion(s, kB).has_value());
}

}  // namespace
}  // namespace repo
