#include "core/repo/versionindex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "core/ioutils/ioutils.h"
#include "core/repo/binfile.h"
#include "core/repo/refs.h"
#include "core/repo/testrepo_test.h"
#include "harness/damage.h"
#include "harness/ordinary_user.h"

namespace repo {
namespace {

// A version of three items (a file, a link, a folder item) with its files.
class VersionIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    version.Hash = std::string(64, 'a');
    version.Message = "art pass";
    version.Date = TimeMs(std::chrono::milliseconds(1700000000123));
    auto add = [&](const std::string& path, std::string type, std::string hash, int64_t size, std::string link) {
      RelPath rel = builtins::NewRelPath(path);
      version.Items[rel] = VersionItem{std::move(type), std::move(hash), rel, {size, 1700000000000 + size},
                                       int64_t(version.Items.size()) + 3, std::move(link)};
    };
    add("art/hero.png", "F", std::string(64, '1') + ".png", 4096, "");
    add("art/latest", "L", "art/latest | hero.png", 0, "hero.png");
    add("Content/Maps/level1.umap", "F", std::string(64, '2') + ".umap", 123456789, "");
    RevisionMap revisions;
    ASSERT_FALSE(WriteVersionAndVersionRevsList(version, revisions, t.repo));
  }

  static void ExpectSame(const Version& want, const Version& got) {
    EXPECT_EQ(got.Hash, want.Hash);
    EXPECT_EQ(got.Message, want.Message);
    EXPECT_EQ(got.Date, want.Date);
    ASSERT_EQ(got.Items.size(), want.Items.size());
    for (const auto& [path, item] : want.Items) {
      auto found = got.Items.find(path);
      ASSERT_NE(found, got.Items.end()) << path.String();
      EXPECT_EQ(found->second.Type, item.Type) << path.String();
      EXPECT_EQ(found->second.Hash, item.Hash) << path.String();
      EXPECT_EQ(found->second.Path, item.Path);
      EXPECT_EQ(found->second.Stats.Size, item.Stats.Size) << path.String();
      EXPECT_EQ(found->second.Stats.Mtime, item.Stats.Mtime) << path.String();
      EXPECT_EQ(found->second.Revision, item.Revision) << path.String();
      EXPECT_EQ(found->second.Symlink, item.Symlink) << path.String();
    }
  }

  Version Open() {
    Result<std::shared_ptr<const VersionIndex>> index = OpenVersionIndex(version.Hash, t.repo);
    EXPECT_TRUE(index.ok()) << index.error().Message();
    if (!index.ok()) return Version{};
    Result<Version> read = (*index)->ToVersion();
    EXPECT_TRUE(read.ok()) << read.error().Message();
    return read.ok() ? *read : Version{};
  }

  TestRepo t;
  Version version;
};

std::string indexPathOf(const Hash& hash, const Repository& repo) {
  Result<AbsPath> path = VersionIndexPath(hash, repo);
  EXPECT_TRUE(path.ok());
  return path.ok() ? path->String() : "";
}

// A link in place of the index folders is never written through: the index
// serves the run from memory and nothing appears where the link leads.
TEST_F(VersionIndexTest, LinkedIndexFoldersAreNotFollowed) {
  for (std::string linked : {"cache/version-index", "cache"}) {
    SCOPED_TRACE(linked);
    harness::TempDir elsewhere;
    std::filesystem::remove_all(t.Path("cache"));
    std::filesystem::create_directories(std::filesystem::path(t.Path(linked)).parent_path());
    std::filesystem::create_directory_symlink(elsewhere.path(), t.Path(linked));
    ExpectSame(version, Open());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    std::filesystem::remove(t.Path(linked));
  }
}

TEST_F(VersionIndexTest, MadeOnFirstReadThenMappedWithTheSameItems) {
  std::string file = indexPathOf(version.Hash, t.repo);
  EXPECT_FALSE(std::filesystem::exists(file));
  ExpectSame(version, Open());
  ASSERT_TRUE(std::filesystem::exists(file));
  auto madeAt = std::filesystem::last_write_time(file);
  ExpectSame(version, Open());
  EXPECT_EQ(std::filesystem::last_write_time(file), madeAt) << "a sound index is read, not made again";

  // Items come in byte order of their paths, as the status merge needs them.
  Result<std::shared_ptr<const VersionIndex>> index = OpenVersionIndex(version.Hash, t.repo);
  ASSERT_TRUE(index.ok());
  ASSERT_EQ((*index)->size(), 3u);
  EXPECT_EQ((*index)->at(0).Path, "Content/Maps/level1.umap");
  EXPECT_EQ((*index)->at(1).Path, "art/hero.png");
  EXPECT_EQ((*index)->at(2).Symlink, "hero.png");
  EXPECT_EQ((*index)->at(2).Type, "L");
}

// Items whose pages were let go read the same afterwards, whatever the
// ranges, from a mapped index (pages read again from the file) and from one
// held in memory (where letting go must leave the memory alone).
TEST_F(VersionIndexTest, ReleasedItemsReadTheSameAgain) {
  for (int i = 0; i < 3000; ++i) {
    RelPath rel = builtins::NewRelPath("art/batch" + std::to_string(i % 13) + "/item" + std::to_string(i) + ".png");
    version.Items[rel] = VersionItem{"F", std::string(64, char('a' + i % 6)) + ".png", rel, {i, 1700000000000 + i},
                                     int64_t(i) + 1, ""};
  }
  RevisionMap revisions;
  ASSERT_FALSE(WriteVersionAndVersionRevsList(version, revisions, t.repo));
  ExpectSame(version, Open());  // made and saved
  Result<std::shared_ptr<const VersionIndex>> mapped = OpenVersionIndex(version.Hash, t.repo);
  ASSERT_TRUE(mapped.ok());
  Result<std::string> bytes = EncodeVersionIndex(version, {}, {});
  ASSERT_TRUE(bytes.ok());
  Result<VersionIndex> inMemory = VersionIndex::Decode(*bytes);
  ASSERT_TRUE(inMemory.ok()) << inMemory.error().Message();
  const VersionIndex* const indexes[] = {mapped->get(), &*inMemory};
  for (const VersionIndex* index : indexes) {
    const size_t n = index->size();
    ASSERT_EQ(n, version.Items.size());
    for (auto [begin, end] : {std::pair{size_t(0), size_t(1)}, std::pair{size_t(5), size_t(1500)},
                              std::pair{size_t(1500), n + 10}, std::pair{size_t(0), n}, std::pair{n, n + 1}}) {
      SCOPED_TRACE(testing::Message() << begin << ".." << end);
      index->Release(begin, end);
      Result<Version> read = index->ToVersion();
      ASSERT_TRUE(read.ok()) << read.error().Message();
      ExpectSame(version, *read);
    }
  }
}

// Every way an index can be unusable: each is made again from the files and
// the items read stay those of the files.
TEST_F(VersionIndexTest, UnusableIndexIsMadeAgainFromTheFiles) {
  std::string file = indexPathOf(version.Hash, t.repo);
  ExpectSame(version, Open());
  const std::string good = harness::ReadFile(file);

  Version other = version;
  other.Hash = std::string(64, 'b');
  other.Items.erase(other.Items.begin());
  RevisionMap revisions;
  ASSERT_FALSE(WriteVersionAndVersionRevsList(other, revisions, t.repo));
  ASSERT_TRUE(OpenVersionIndex(other.Hash, t.repo).ok());
  const std::string otherIndex = harness::ReadFile(indexPathOf(other.Hash, t.repo));

  std::vector<harness::DamagedCopy> cases = harness::DamagedCopies(good, 8, 33);
  cases.push_back({"another version's index", otherIndex});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    harness::WriteFile(file, c.bytes);
    ExpectSame(version, Open());
    EXPECT_EQ(harness::ReadFile(file), good) << "the index is saved again";
  }
}

// An index is never trusted over the files it was made from: a version file
// or revision list replaced since (the message changed, another revision)
// makes it again.
TEST_F(VersionIndexTest, ReplacedSourceFilesMakeTheIndexAgain) {
  ExpectSame(version, Open());
  Result<JsonVersion> stored = ReadJsonVersionByHash(version.Hash, t.repo);
  ASSERT_TRUE(stored.ok());
  stored->Message = "new words";
  ASSERT_FALSE(WriteJsonVersionAndVersionRevsList(nullptr, t.repo, *stored));
  version.Message = "new words";
  ExpectSame(version, Open());

  RevisionMap revisions;
  for (auto& [path, item] : version.Items) revisions[path] = 7;
  ASSERT_FALSE(writeRevisionList(builtins::NewAbsPath(t.Path("versions/" + version.Hash + "-revs.list")), revisions));
  for (auto& [path, item] : version.Items) item.Revision = 7;
  ExpectSame(version, Open());

  // A version file that is gone is an error, whatever index is left.
  std::filesystem::remove(t.Path("versions/" + version.Hash));
  EXPECT_FALSE(OpenVersionIndex(version.Hash, t.repo).ok());
}

// The readers of versions give the same versions with and without indexes.
TEST_F(VersionIndexTest, ReadersGiveTheSameVersionsEitherWay) {
  Result<std::map<Hash, Version>> indexed = readVersions({version.Hash}, std::nullopt, true, t.repo);
  ASSERT_TRUE(indexed.ok()) << indexed.error().Message();
  setenv("TAVIX_VERSION_INDEX", "off", 1);
  Result<std::map<Hash, Version>> plain = readVersions({version.Hash}, std::nullopt, true, t.repo);
  unsetenv("TAVIX_VERSION_INDEX");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  ExpectSame(plain->at(version.Hash), indexed->at(version.Hash));
}

// The superuser writes anywhere, so as root this runs as an ordinary user.
TEST_F(VersionIndexTest, CommonFolderThatCannotBeWrittenStillReads) {
  std::filesystem::create_directories(t.Path("cache"));
  harness::AsOrdinaryUser(t.Folder(), [&] {
    ASSERT_EQ(chmod(t.Path("cache").c_str(), 0555), 0);
    ExpectSame(version, Open());
    ExpectSame(version, Open());
    ASSERT_EQ(chmod(t.Path("cache").c_str(), 0755), 0);
    EXPECT_FALSE(std::filesystem::exists(indexPathOf(version.Hash, t.repo)));
  });
}

// Versions of the fixture's items under other hashes, each read once so that
// its index is made; the indexes' marks of use are set one minute apart,
// the first hash the most recently used.
class PruneTest : public VersionIndexTest {
 protected:
  void MakeIndexes(const std::vector<Hash>& hashes) {
    for (size_t i = 0; i < hashes.size(); ++i) {
      Version other = version;
      other.Hash = hashes[i];
      RevisionMap revisions;
      ASSERT_FALSE(WriteVersionAndVersionRevsList(other, revisions, t.repo));
      ASSERT_TRUE(OpenVersionIndex(other.Hash, t.repo).ok());
      SetUsed(other.Hash, -60 * int64_t(i + 1));
    }
  }
  void SetUsed(const Hash& hash, int64_t secondsFromNow) {
    timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + secondsFromNow, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, indexPathOf(hash, t.repo).c_str(), times, 0), 0);
  }
  std::set<std::string> Left() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(t.Path("cache/version-index"))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  static Hash H(char c) { return Hash(64, c); }
};

// HEAD's version, every track's and the origin of a restored item stay
// whatever their age; of the rest the most recently used stay up to the
// count and the bytes, and the rest go.
TEST_F(PruneTest, KeepsHeadTracksAndTheMostRecentlyUsedWithinTheBound) {
  MakeIndexes({H('1'), H('2'), H('3'), H('4'), H('5'), H('6'), H('7')});
  SetUsed(H('5'), -86400);
  SetUsed(H('6'), -86400);
  SetUsed(H('7'), -86400);
  ASSERT_FALSE(WriteHeadFile(H('5'), t.repo));
  ASSERT_FALSE(AppendRestoreRecordsToHead({{H('7'), 1, builtins::NewRelPath("art/hero.png"), 4096, 0}}, t.repo));
  ASSERT_FALSE(WriteRef(Reference{"main", H('6')}, t.repo));
  const uint64_t indexBytes = std::filesystem::file_size(indexPathOf(H('1'), t.repo));

  struct Case {
    const char* what;
    VersionIndexBound bound;
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {"count", {2, uint64_t(1) << 30}, {H('1'), H('2'), H('5'), H('6'), H('7')}},
      {"bytes", {8, indexBytes}, {H('1'), H('5'), H('6'), H('7')}},
      {"nothing but the pinned", {0, 0}, {H('5'), H('6'), H('7')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeIndexes({H('1'), H('2'), H('3'), H('4')});
    Result<size_t> removed = PruneVersionIndexes(t.repo, c.bound);
    ASSERT_TRUE(removed.ok()) << removed.error().Message();
    EXPECT_EQ(Left(), c.left);
    EXPECT_EQ(*removed, 4 - (c.left.size() - 3));
  }
}

// Making an index prunes the folder, and keeps the index just made even
// when it is the oldest by its mark.
TEST_F(PruneTest, SavingAnIndexPrunesTheFolder) {
  std::vector<Hash> hashes;
  for (char c : std::string("123456789AB")) hashes.push_back(H(c));
  MakeIndexes(hashes);
  EXPECT_EQ(Left().size(), VersionIndexBound{}.Count + 1) << "the bound and the one just made";
  EXPECT_TRUE(Left().count(hashes.back()));
  EXPECT_TRUE(Left().count(hashes.front()));
}

// A run that maps an index marked long ago marks it as used now, so an
// index read often outlives ones made later but not read since.
TEST_F(PruneTest, MappingAnIndexMarksItUsed) {
  MakeIndexes({H('1'), H('2'), H('3')});
  SetUsed(H('3'), -7200);
  ASSERT_TRUE(OpenVersionIndex(H('3'), t.repo).ok());
  ASSERT_TRUE(PruneVersionIndexes(t.repo, {1, uint64_t(1) << 30}).ok());
  EXPECT_EQ(Left(), std::set<std::string>{H('3')});
}

// A reader holding an index mapped keeps reading it after the file is
// removed; the next reader makes it again.
TEST_F(PruneTest, ReaderHoldingARemovedIndexKeepsWorking) {
  MakeIndexes({H('1')});
  Result<std::shared_ptr<const VersionIndex>> held = OpenVersionIndex(H('1'), t.repo);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(PruneVersionIndexes(t.repo, {0, 0}).ok());
  EXPECT_FALSE(std::filesystem::exists(indexPathOf(H('1'), t.repo)));
  Result<Version> read = (*held)->ToVersion();
  ASSERT_TRUE(read.ok()) << read.error().Message();
  version.Hash = H('1');
  ExpectSame(version, *read);
  ExpectSame(version, [&] {
    Result<std::shared_ptr<const VersionIndex>> again = OpenVersionIndex(H('1'), t.repo);
    EXPECT_TRUE(again.ok());
    return again.ok() ? *(*again)->ToVersion() : Version{};
  }());
  EXPECT_TRUE(std::filesystem::exists(indexPathOf(H('1'), t.repo)));
}

// Temporary files of interrupted writes go once they are a day old (a fresh
// one may be a write in progress); other names are never touched.
TEST_F(PruneTest, StaleTemporariesGoOtherNamesStay) {
  MakeIndexes({H('1')});
  const std::string folder = t.Path("cache/version-index/");
  const std::string stale = ioutils::TemporaryName(H('2'));
  const std::string fresh = ioutils::TemporaryName(H('3'));
  harness::WriteFile(folder + stale, "cut");
  harness::WriteFile(folder + fresh, "cut");
  harness::WriteFile(folder + ".notes", "mine");
  std::filesystem::create_directory(folder + H('4'));
  timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (folder + stale).c_str(), old, 0), 0);
  ASSERT_TRUE(PruneVersionIndexes(t.repo, {0, 0}).ok());
  EXPECT_EQ(Left(), (std::set<std::string>{fresh, ".notes", H('4')}));
}

// Without a readable HEAD nothing is known to be safe to remove.
TEST_F(PruneTest, NothingGoesWhenHeadCannotBeRead) {
  MakeIndexes({H('1'), H('2')});
  std::filesystem::remove(t.Path("HEAD"));
  EXPECT_FALSE(PruneVersionIndexes(t.repo, {0, 0}).ok());
  EXPECT_EQ(Left().size(), 2u);
}

TEST(Checksum64, SeesEveryByteAndItsPlace) {
  std::string bytes(1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  uint64_t base = Checksum64(bytes);
  for (size_t at : {size_t(0), size_t(31), size_t(32), size_t(500), size_t(993), size_t(999)}) {
    std::string changed = bytes;
    changed[at] ^= 1;
    EXPECT_NE(Checksum64(changed), base) << at;
  }
  EXPECT_NE(Checksum64(bytes.substr(0, 999)), base);
  std::string swapped = bytes;
  std::swap(swapped[0], swapped[8]);
  EXPECT_NE(Checksum64(swapped), base);
}

}  // namespace
}  // namespace repo
