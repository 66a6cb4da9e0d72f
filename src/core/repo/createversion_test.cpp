/*
 * Builds stages by hand in a repository on disk, creates or combines versions from them, and
 * compares the files that result with their exact expected text. Stager writes what creation reads
 * from a stage: the copies, the stage list and the receipt. The fixture's create() takes a new
 * snapshot on each call, so it sees where the last version left HEAD. Nearly all state is in the
 * TestRepo's folder; Stager's list in memory is the exception and starts again once a version has
 * retired the stage. Tests that take the writer lock do so in a block of their own, which gives it
 * up before the next step.
 */
#include "core/repo/createversion.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "core/fingerprint/fingerprint.h"
#include "core/repo/testrepo_test.h"
#include "core/repo/writelock.h"
#include "core/utils/utils.h"

namespace repo {
namespace {

namespace fs = std::filesystem;

// The content hash staging gives the bytes.
std::string fingerprintOf(const std::string& content) {
  // The result has no extension. An object's name needs it appended, as in
  // fingerprintOf("unstaged") + ".txt".
  fingerprint::FileHasher hasher;
  hasher.Update(content.data(), content.size());
  return hasher.Final();
}

// Stages files the way staging leaves them: a copy named by the path's
// file-name hash, a stage list line and a receipt line with the content hash.
class Stager {
 public:
  // Keeps a reference only, so the TestRepo must outlive the Stager.
  explicit Stager(const TestRepo& t) : t_(t) {}

  // Returns the item hash (content hash and extension).
  std::string File(const std::string& path, const std::string& content, int64_t mtime = 1000) {
    // Must come before list_ changes: writeList() writes the whole list, so entries of a retired
    // stage would otherwise be staged again.
    resume();
    RelPath rel = builtins::NewRelPath(path);
    std::string filenameHash = *GetFilenameHash(rel);
    // The copy is named by its path, not its content: two paths with equal bytes have two copies
    // here, and only version creation brings them down to one object.
    t_.Write("stages/main/objects/" + utils::HashToRelPath(filenameHash)->String(), content);
    std::string contentHash = fingerprintOf(content);
    list_[rel] = StageItem{0, "F", rel, int64_t(content.size()), mtime, false, filenameHash, ""};
    writeList();
    // O_CREAT serves the first file of a stage, which has no receipt yet. Without O_TRUNC the
    // lines of files staged earlier stay.
    Result<StageHashesFile> receipt = OpenAndReadStageHashesWithFlags(t_.repo, "main", O_RDWR | O_CREAT);
    EXPECT_TRUE(receipt.ok()) << receipt.error().Message();
    StageHashItem line;
    line.Path = rel;
    line.FilenameHash = filenameHash;
    line.Hash = contentHash;
    line.Size = int64_t(content.size());
    line.Mtime = mtime;
    EXPECT_TRUE(AppendStageHashes(receipt->File, {line}).ok());
    // This is the value a version item's Hash holds. As the extension is part of it, equal bytes
    // in a .txt and a .bin file give two different hashes.
    return contentHash + rel.Ext().String();
  }
  void Link(const std::string& path, const std::string& target) {
    resume();
    RelPath rel = builtins::NewRelPath(path);
    // A link has neither copy nor receipt line; the target, the last value, is all that creation
    // needs to make its hash.
    list_[rel] = StageItem{0, "L", rel, 0, 1000, false, *GetFilenameHash(rel), target};
    writeList();
  }
  void Delete(const std::string& path) {
    resume();
    RelPath rel = builtins::NewRelPath(path);
    // The true marks the path as deleted. No copy and no receipt line go with it, so size and time
    // are 0.
    list_[rel] = StageItem{0, "F", rel, 0, 0, true, *GetFilenameHash(rel), ""};
    writeList();
  }
  // A stage list line without a receipt line.
  void Unhashed(const std::string& path) {
    resume();
    RelPath rel = builtins::NewRelPath(path);
    // The entry claims 3 bytes, but with no receipt line creation has no content hash to give the
    // item.
    list_[rel] = StageItem{0, "F", rel, 3, 1000, false, *GetFilenameHash(rel), ""};
    writeList();
  }

 private:
  // Version creation retires the stage; staging afterwards starts a new one.
  void resume() {
    // The stage folder itself can't tell whether the stage was retired, since its emptied objects/
    // folders may be kept. The missing stage.list can.
    if (!fs::exists(t_.Path("stages/main/stage.list"))) list_.clear();
  }
  void writeList() {
    // Link() and Delete() place no copy first, so the stage folder may not exist yet; for an
    // existing folder the call does nothing.
    fs::create_directories(t_.Path("stages/main"));
    // ASSERT_TRUE returns from this function alone: the caller goes on, with the test already
    // marked as failed.
    ASSERT_TRUE(WriteStageList(builtins::NewAbsPath(t_.Path("stages/main")), list_).ok());
  }
  const TestRepo& t_;
  StageList list_;
};

// GoogleTest builds a new fixture for each test, so each starts with its own TestRepo and an empty
// Stager list.
class CreateVersionTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process. Left set, the variable would change how later
  // tests in the same run get their version hashes.
  void TearDown() override { unsetenv(kStableHashEnv); }

  // Takes the snapshot without holding the writer lock, and hands back a snapshot error as its
  // own. Tests that expect a refusal use this and read the message.
  Result<Version> create(const std::string& message, CreateVersionOptions options = {}) {
    Result<RepositorySnapshot> snapshot = t.repo.TakeSnapshotWithHead({});
    if (!snapshot.ok()) return snapshot.error();
    return t.repo.CreateVersion(*snapshot, message, "main", options);
  }
  // Uses EXPECT, as the ASSERT macros can't be used in a function that returns a value. The text
  // after << is evaluated only on failure, so error() is not called on a good result. After a
  // failure the caller gets an empty Version, in which item() finds no path.
  Version mustCreate(const std::string& message, CreateVersionOptions options = {}) {
    Result<Version> made = create(message, options);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.ok() ? *made : Version{};
  }
  std::string head() { return t.Read("HEAD"); }
  std::string ref(const std::string& name) { return t.Read("refs/" + name); }
  // Counts on a newline after each line, the last included. For "a\nb\n" pos goes 0, 2, 4, and 4
  // is the size, which ends the loop.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::string text = t.Read("logs/HEAD");
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  // symlink_status doesn't follow links, so a link whose target is missing still counts as
  // existing.
  bool exists(const std::string& relative) { return fs::exists(fs::symlink_status(t.Path(relative))); }
  // The files (not folders) below the stage folder, relative to it.
  std::vector<std::string> stageFiles() {
    // The result is empty both when the stage folder is gone and when only empty folders are left,
    // so a check for no files accepts kept folders.
    std::vector<std::string> files;
    if (!exists("stages/main")) return files;
    for (const auto& entry : fs::recursive_directory_iterator(t.Path("stages/main"))) {
      if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), t.Path("stages/main")).string());
    }
    return files;
  }
  std::string object(const std::string& itemHash) { return "objects/" + utils::HashToRelPath(itemHash)->String(); }
  // The reference points into v, which must outlive it. A path that v lacks makes at() throw, so
  // absent paths are checked with Items.count().
  const VersionItem& item(const Version& v, const char* path) { return v.Items.at(builtins::NewRelPath(path)); }

  // Declared before stage, because members are built in this order and stage takes a reference to
  // t.
  TestRepo t;
  Stager stage{t};
};

// Three words must stand before "-track" and regex_match compares the whole name, so "red-track"
// doesn't match: a match also proves that the first track's name was not used.
const std::regex kRandomTrack("[a-z]+-[a-z]+-[a-z]+-track");

TEST_F(CreateVersionTest, FirstVersionStartsRedTrack) {
  std::string hash = stage.File("art/hero.png", "pixels");
  // Put there only so that its removal by the creation can be checked below.
  t.Write("includes.list", "1:art/hero.png\n");
  Version v = mustCreate("first");

  EXPECT_EQ(v.Message, "first");
  EXPECT_TRUE(utils::IsSha256String(v.Hash));
  ASSERT_EQ(v.Items.size(), 1u);
  const VersionItem& hero = item(v, "art/hero.png");
  EXPECT_EQ(hero.Type, "F");
  EXPECT_EQ(hero.Hash, hash);
  // Six bytes for "pixels"; the 1000 below is the default time of Stager::File.
  EXPECT_EQ(hero.Stats.Size, 6);
  EXPECT_EQ(hero.Stats.Mtime, 1000);
  EXPECT_EQ(hero.Revision, 1);

  // Nothing after the colon: a first version has no parent.
  EXPECT_EQ(t.Read("parents.list"), v.Hash + ":\n");
  EXPECT_EQ(head(), "red-track");
  EXPECT_EQ(ref("red-track"), "{\"hash\":\"" + v.Hash + "\"}");
  EXPECT_EQ(t.Read("revs.list"), "art/hero.png:1\n");
  EXPECT_EQ(t.Read(object(hash)), "pixels");
  EXPECT_TRUE(exists("versions/" + v.Hash));
  EXPECT_EQ(t.Read("versions/" + v.Hash + "-revs.list"), "art/hero.png:1\n");
  EXPECT_EQ(stageFiles(), std::vector<std::string>{});
  EXPECT_FALSE(exists("to-be-deleted"));
  EXPECT_FALSE(exists("includes.list"));
  std::vector<std::string> log = logLines();
  ASSERT_EQ(log.size(), 1u);
  // With no version before this one, the log line has 64 zeros as the old hash, then the new hash,
  // separated by tabs.
  EXPECT_NE(log[0].find("\t" + std::string(64, '0') + "\t" + v.Hash + "\t(create version) first"), std::string::npos)
      << log[0];
}

TEST_F(CreateVersionTest, SecondVersionMovesOnlyTheTrack) {
  stage.File("a.txt", "one");
  stage.File("gone.txt", "bye");
  Version first = mustCreate("first");
  // The first creation retired the stage, so this begins a new one. It stages only what changes;
  // other paths would come over from HEAD's version.
  std::string changed = stage.File("a.txt", "two");
  stage.File("b.txt", "new");
  stage.Delete("gone.txt");
  Version second = mustCreate("second");

  EXPECT_EQ(head(), "red-track");
  EXPECT_EQ(ref("red-track"), "{\"hash\":\"" + second.Hash + "\"}");
  EXPECT_EQ(t.Read("parents.list"), first.Hash + ":\n" + second.Hash + ":" + first.Hash + "\n");
  EXPECT_EQ(item(second, "a.txt").Hash, changed);
  EXPECT_EQ(item(second, "a.txt").Revision, 2);
  EXPECT_EQ(item(second, "b.txt").Revision, 1);
  EXPECT_EQ(second.Items.count(builtins::NewRelPath("gone.txt")), 0u);
  // a.txt was staged in both versions and counts 2. gone.txt keeps its 1 although the second
  // version no longer holds it.
  EXPECT_EQ(t.Read("revs.list"), "a.txt:2\nb.txt:1\ngone.txt:1\n");
  std::vector<std::string> log = logLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("\t" + first.Hash + "\t" + second.Hash + "\t(create version) second"), std::string::npos);
}

TEST_F(CreateVersionTest, EmptyHeadBesideRedTrackGetsARandomTrack) {
  stage.File("a.txt", "one");
  Version first = mustCreate("first");
  // Only HEAD is emptied; refs/red-track still names the first version. Taking that name again
  // would move the track away from it.
  ASSERT_TRUE(WriteHeadFile("", t.repo).ok());
  stage.File("b.txt", "two");
  Version second = mustCreate("second");
  EXPECT_TRUE(std::regex_match(head(), kRandomTrack)) << head();
  EXPECT_EQ(ref(head()), "{\"hash\":\"" + second.Hash + "\"}");
  EXPECT_EQ(ref("red-track"), "{\"hash\":\"" + first.Hash + "\"}");
  // An empty HEAD has no version: the new one starts from nothing.
  EXPECT_EQ(second.Items.size(), 1u);
  EXPECT_EQ(t.Read("parents.list"), first.Hash + ":\n" + second.Hash + ":\n");
}

TEST_F(CreateVersionTest, DetachedHead) {
  // Each round has its own repository, since a second round in the same one would find the tracks
  // and versions of the first.
  for (bool autoname : {true, false}) {
    TestRepo fresh;
    Stager freshStage(fresh);
    freshStage.File("a.txt", "one");
    Result<RepositorySnapshot> snapshot = fresh.repo.TakeSnapshotWithHead({});
    Result<Version> first = fresh.repo.CreateVersion(*snapshot, "first", "main", {});
    ASSERT_TRUE(first.ok());
    // A HEAD that holds a version hash instead of a track name is detached.
    ASSERT_TRUE(WriteHeadFile(first->Hash, fresh.repo).ok());
    freshStage.File("b.txt", "two");
    snapshot = fresh.repo.TakeSnapshotWithHead({});
    CreateVersionOptions options;
    options.Autoname = autoname;
    Result<Version> second = fresh.repo.CreateVersion(*snapshot, "second", "main", options);
    ASSERT_TRUE(second.ok()) << second.error().Message();
    // A detached HEAD still supplies its items: a.txt comes from the first version, b.txt from the
    // stage.
    EXPECT_EQ(second->Items.size(), 2u);
    std::string newHead = fresh.Read("HEAD");
    std::vector<std::string> tracks;
    for (const auto& entry : fs::directory_iterator(fresh.Path("refs"))) tracks.push_back(entry.path().filename());
    // With Autoname HEAD goes over to the new random track, which makes two tracks. Without it
    // HEAD holds the new hash itself and no track is added.
    if (autoname) {
      EXPECT_TRUE(std::regex_match(newHead, kRandomTrack)) << newHead;
      EXPECT_EQ(fresh.Read("refs/" + newHead), "{\"hash\":\"" + second->Hash + "\"}");
      EXPECT_EQ(tracks.size(), 2u);
    } else {
      EXPECT_EQ(newHead, second->Hash);
      EXPECT_EQ(tracks, std::vector<std::string>{"red-track"});
    }
    EXPECT_EQ(fresh.Read("refs/red-track"), "{\"hash\":\"" + first->Hash + "\"}");
    std::string log = fresh.Read("logs/HEAD");
    // The old hash is zeros although HEAD held the first version's hash: a detached HEAD names no
    // track.
    EXPECT_NE(log.find("\t" + std::string(64, '0') + "\t" + second->Hash + "\t(create version) second"),
              std::string::npos)
        << log;
  }
}

TEST_F(CreateVersionTest, EmptyStage) {
  stage.File("a.txt", "one");
  Version first = mustCreate("first");
  // The first creation used up the stage and nothing was staged since.
  Result<Version> refused = create("nothing");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "stage is empty");

  CreateVersionOptions allowEmpty;
  allowEmpty.AllowEmptyStage = true;
  Version same = mustCreate("same items", allowEmpty);
  // Equal items don't mean an equal hash here, so the new version doesn't fall on its parent.
  EXPECT_NE(same.Hash, first.Hash);
  EXPECT_EQ(item(same, "a.txt").Hash, item(first, "a.txt").Hash);
  // A path that was not staged keeps its revision, so revs.list stays as it was too.
  EXPECT_EQ(item(same, "a.txt").Revision, 1);
  EXPECT_EQ(t.Read("revs.list"), "a.txt:1\n");
}

TEST_F(CreateVersionTest, DeletingAPathHeadLacksChangesNothing) {
  stage.File("a.txt", "one");
  mustCreate("first");
  // The deletion is itself a stage entry, so the stage isn't empty and a version is made without
  // AllowEmptyStage.
  stage.Delete("never.txt");
  Version v = mustCreate("second");
  EXPECT_EQ(v.Items.size(), 1u);
  EXPECT_EQ(v.Items.count(builtins::NewRelPath("never.txt")), 0u);
}

TEST_F(CreateVersionTest, EqualContentIsStoredOncePerExtension) {
  std::string a = stage.File("a.txt", "same");
  std::string b = stage.File("dir/b.txt", "same");
  std::string c = stage.File("c.bin", "same");
  Version v = mustCreate("dedup");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(item(v, "a.txt").Hash, item(v, "dir/b.txt").Hash);
  EXPECT_EQ(t.Read(object(a)), "same");
  EXPECT_EQ(t.Read(object(c)), "same");
  // Three files make two objects: a.txt and dir/b.txt share one, c.bin has its own. Each regular
  // file adds 1, each folder 0.
  size_t objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(t.Path("objects"))) objects += entry.is_regular_file();
  EXPECT_EQ(objects, 2u);
}

TEST_F(CreateVersionTest, AStoredObjectIsNeverReplaced) {
  std::string hash = stage.File("a.txt", "content");
  t.Write(object(hash), "content");
  Result<RepositorySnapshot> snapshot = t.repo.TakeSnapshotWithHead({});
  // Asks for the planned moves directly, which writes nothing. The stored bytes equal the staged
  // ones, so the empty list is what shows that no move is planned over the object.
  Result<std::vector<ioutils::RenameTask>> tasks =
      createRenameTasks(t.repo, "main", *ReadOrCreateStageHashes(t.repo, "main"));
  ASSERT_TRUE(tasks.ok());
  EXPECT_TRUE(tasks->empty());
  mustCreate("reuses the object");
  EXPECT_EQ(t.Read(object(hash)), "content");
}

// A tidy stage (every copy named by its list or receipt) keeps the folders of
// its copies for the next stage, emptied of the copies the version did not
// move: a second path of stored content, content stored before, a path
// unstaged after it was hashed. Anything else of the stage goes.
TEST_F(CreateVersionTest, ATidyStageKeepsItsEmptiedFolders) {
  // Its object is stored beforehand, so the copy in the stage is not needed and has to be deleted,
  // not moved.
  std::string stored = stage.File("stored.txt", "stored before");
  t.Write(object(stored), "stored before");
  stage.File("a.txt", "same");
  stage.File("dir/b.txt", "same");
  stage.File("unstaged.txt", "unstaged");
  stage.Link("link", "a.txt");
  stage.Delete("deleted.txt");
  StageList list = *ReadStageList(builtins::NewAbsPath(t.Path("stages/main")));
  // Leaves the list but stays in the receipt. That still names the copy, so the stage counts as
  // tidy and the content is stored, although no version item refers to it.
  list.erase(builtins::NewRelPath("unstaged.txt"));
  ASSERT_TRUE(WriteStageList(builtins::NewAbsPath(t.Path("stages/main")), list).ok());
  // Stands for the files of a stage that are not copies: it must go even though the folders stay.
  t.Write("stages/main/status.cache", "cache");
  // A set, as the copies of two paths may lie in the same folder.
  std::set<std::string> folders;
  for (const char* path : {"stored.txt", "a.txt", "dir/b.txt", "unstaged.txt"}) {
    std::string copy = utils::HashToRelPath(*GetFilenameHash(builtins::NewRelPath(path)))->String();
    folders.insert(fs::path(copy).parent_path().string());
  }

  Version v = mustCreate("first");
  // stored.txt, a.txt, dir/b.txt and link. unstaged.txt left the list, and deleted.txt was never
  // in HEAD.
  EXPECT_EQ(v.Items.size(), 4u);
  EXPECT_EQ(stageFiles(), std::vector<std::string>{});
  for (const std::string& folder : folders) EXPECT_TRUE(fs::is_directory(t.Path("stages/main/objects/" + folder))) << folder;
  EXPECT_FALSE(exists("to-be-deleted"));
  EXPECT_EQ(t.Read(object(stored)), "stored before");
  EXPECT_EQ(t.Read(object(fingerprintOf("unstaged") + ".txt")), "unstaged");

  // The next stage places its copies in the kept folders and is made a
  // version as a stage in new folders is.
  std::string again = stage.File("a.txt", "changed");
  Version second = mustCreate("second");
  EXPECT_EQ(item(second, "a.txt").Hash, again);
  EXPECT_EQ(t.Read(object(again)), "changed");
  EXPECT_EQ(stageFiles(), std::vector<std::string>{});
}

// A stage that a run left unfinished (its tmp/ folder is there), or that a
// build without kept folders began, may hold copies its lists do not name:
// the version deletes it whole.
TEST_F(CreateVersionTest, AStageLeftUnfinishedIsDeletedWhole) {
  stage.File("a.txt", "one");
  // A copy under the name of gone.txt, which neither the list nor the receipt mentions, so
  // emptying by those two would leave it behind.
  std::string surplus = "stages/main/objects/" + utils::HashToRelPath(*GetFilenameHash(builtins::NewRelPath("gone.txt")))->String();
  t.Write(surplus, "copied by a run that stopped before its list");
  fs::create_directories(t.Path("stages/main/tmp"));
  mustCreate("first");
  // Unlike after a tidy stage, not even the objects/ folders remain.
  EXPECT_FALSE(exists("stages/main"));
  EXPECT_FALSE(exists("to-be-deleted"));
}

// A run stopped between HEAD's move and the stage's retirement: the common
// folder as it stood at that moment is put back after the run. The stage is
// spent: the status shows nothing staged, the next writer retires it, and
// the next version finds the stage empty. A stage whose mark names a version
// HEAD does not reach (a run stopped before HEAD moved) stays the user's.
TEST_F(CreateVersionTest, AStageSpentByAStoppedRunIsRetiredAndAStaleMarkIsDropped) {
  stage.File("a.txt", "one");
  mustCreate("first");
  stage.File("a.txt", "two");
  stage.File("b.txt", "new");
  // Has to lie outside the common folder, which is copied here whole and later removed before this
  // copy takes its place.
  const std::string stopped = t.Folder() + "/stopped";
  CreateVersionOptions options;
  options.AfterPublishing = [&](std::string_view step) {
    // At "head" the new version is reachable and its stage is still in place, which is the state a
    // stopped run would leave. The later "stage" call is ignored.
    if (step == "head") fs::copy(t.repo.Commondir.String(), stopped, fs::copy_options::recursive);
  };
  Version second = mustCreate("second", options);
  fs::remove_all(t.repo.Commondir.String());
  fs::rename(stopped, t.repo.Commondir.String());
  // Without the mark in the copy, the checks below would not be about a spent stage.
  ASSERT_TRUE(exists("stages/main/" + std::string(kStageSpentFile)));

  // Lists the paths that the status shows as staged, from a new snapshot each time. A failure also
  // returns an empty list, but has then already failed the test.
  auto staged = [&] {
    std::vector<std::string> paths;
    Result<RepositorySnapshot> snapshot = t.repo.TakeSnapshotWithHead({});
    EXPECT_TRUE(snapshot.ok());
    if (!snapshot.ok()) return paths;
    Result<StatusItems> status = snapshot->Status(StatusFilterDefault, StatusOptions{});
    EXPECT_TRUE(status.ok()) << status.error().Message();
    if (!status.ok()) return paths;
    for (const auto& [path, item] : *status) {
      // Status holds several flags at once, so it is masked, not compared.
      if (item.Status & (StatusStageAdded | StatusStageDeleted | StatusStageModified)) paths.push_back(path.String());
    }
    return paths;
  };
  // No writer has run since the folder was put back: the status has to pass over the spent stage
  // by itself, before anything retires it.
  EXPECT_EQ(staged(), std::vector<std::string>{});
  {
    // Taking the lock is enough to finish what the stopped run left. The block ends at once, so
    // that create() below runs without it.
    Result<WriterLock> lock = LockForWriting(t.repo);
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
  }
  EXPECT_FALSE(exists("stages/main/stage.list"));
  EXPECT_FALSE(exists("to-be-deleted"));
  Result<Version> again = create("again");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "stage is empty");

  // A mark that names a version HEAD does not reach, on a stage begun anew.
  Stager anew{t};
  anew.File("c.txt", "three");
  // 64 characters long like a real hash, but the name of no version here, so HEAD can't reach it.
  t.Write("stages/main/" + std::string(kStageSpentFile), std::string(64, 'f'));
  EXPECT_EQ(staged(), std::vector<std::string>{"c.txt"});
  {
    Result<WriterLock> lock = LockForWriting(t.repo);
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
  }
  // Only the mark is dropped. c.txt is still staged, and the third version adds it to the a.txt
  // and b.txt of the second.
  EXPECT_FALSE(exists("stages/main/" + std::string(kStageSpentFile)));
  Version third = mustCreate("third");
  EXPECT_EQ(third.Items.size(), 3u);
  EXPECT_EQ(item(third, "a.txt").Hash, item(second, "a.txt").Hash);
}

// Temporary files that stopped commands left in the folders written whole
// are removed by the next writer; other names stay.
TEST_F(CreateVersionTest, TheNextWriterRemovesLeftoverTemporaryFiles) {
  stage.File("a.txt", "one");
  mustCreate("first");
  // One name for each folder that is cleaned: the common folder, refs/, logs/ and versions/. The
  // one in logs/ has a file name before the common part.
  const std::vector<std::string> leftovers = {".~tavix-0123456789abcdef.tmp", "refs/.~tavix-0123456789abcdef.tmp",
                                              "logs/.HEAD.~tavix-0123456789abcdef.tmp",
                                              "versions/.~tavix-fedcba9876543210.tmp"};
  // Two near misses: the first lacks the part with the hexadecimal digits, the second the dot in
  // front. Both must survive.
  const std::vector<std::string> kept = {"versions/.kept.tmp", "refs/~tavix-0123456789abcdef.tmp"};
  for (const std::string& name : leftovers) t.Write(name, "left");
  for (const std::string& name : kept) t.Write(name, "mine");
  {
    Result<WriterLock> lock = LockForWriting(t.repo);
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
  }
  for (const std::string& name : leftovers) EXPECT_FALSE(exists(name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(exists(name)) << name;
}

TEST_F(CreateVersionTest, SymbolicLinksGetPathAndTargetAsHash) {
  stage.Link("docs/latest", "v2/index.html");
  Version v = mustCreate("link");
  const VersionItem& link = item(v, "docs/latest");
  EXPECT_EQ(link.Type, "L");
  EXPECT_EQ(link.Hash, "docs/latest | v2/index.html");
  EXPECT_EQ(link.Symlink, "v2/index.html");
  // Objects lie in a folder named by the first two characters of their hash. Had the link been
  // stored under "docs/latest | ...", this folder would exist.
  EXPECT_FALSE(exists("objects/do"));
}

TEST_F(CreateVersionTest, AnEntryWithoutReceiptFailsBeforeAnythingIsWritten) {
  // A complete entry beside the broken one: its copy must not have been moved either, which the
  // check on objects/ below shows.
  stage.File("a.txt", "one");
  stage.Unhashed("b.txt");
  Result<Version> refused = create("broken stage");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "b.txt not found in stage hashes");
  EXPECT_EQ(t.Read("parents.list"), "");
  EXPECT_EQ(head(), "");
  EXPECT_FALSE(exists("objects/" + fingerprintOf("one").substr(0, 2)));
  EXPECT_TRUE(fs::is_empty(t.Path("versions")));
}

TEST_F(CreateVersionTest, AGarbageHeadFailsBeforeAnythingIsWritten) {
  stage.File("a.txt", "one");
  mustCreate("first");
  std::string parents = t.Read("parents.list");
  stage.File("b.txt", "two");
  ASSERT_TRUE(WriteHeadFile("nosuchtrack", t.repo).ok());
  // Calls CreateVersion directly instead of through create(), so that the refusal comes from the
  // creation and not from taking the snapshot with HEAD.
  RepositorySnapshot snapshot = *t.repo.TakeSnapshotOnlyMeta({});
  Result<Version> refused = t.repo.CreateVersion(snapshot, "second", "main", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(t.Read("parents.list"), parents);
  EXPECT_TRUE(exists("stages/main/stage.list"));
}

TEST_F(CreateVersionTest, TheSnapshotMustHoldTheHeadVersion) {
  stage.File("a.txt", "one");
  Version first = mustCreate("first");
  stage.File("b.txt", "two");
  Version second = mustCreate("second");
  // Keeps the stage filled, so that the refusals below are about the snapshot and not about an
  // empty stage.
  stage.File("c.txt", "three");

  RepositorySnapshot both = *t.repo.TakeSnapshotWithTargets({first.Hash, second.Hash}, {});
  EXPECT_EQ(t.repo.CreateVersion(both, "m", "main", {}).error().Message(),
            "expected snapshot with HEAD version loaded, got 2 versions");
  // One loaded version is the right number, but it is the first while HEAD's track is at the
  // second: creation checks which version it is, not just how many.
  RepositorySnapshot other = *t.repo.TakeSnapshotWithTargets({first.Hash}, {});
  EXPECT_EQ(t.repo.CreateVersion(other, "m", "main", {}).error().Message(),
            "HEAD version " + second.Hash + " does not exist");
}

// A snapshot read without revisions, as a status reads one, never numbers
// a version: taken outside the writer lock it is read again whole; taken
// under it, the version is refused before anything is written.
TEST_F(CreateVersionTest, ASnapshotReadWithoutRevisionsNeverNumbersAVersion) {
  stage.File("a.txt", "one");
  mustCreate("first");
  stage.File("a.txt", "two");
  RepositorySnapshot light = *t.repo.TakeSnapshotWithHead({.WithoutRevisions = true});
  EXPECT_FALSE(light.RevisionsRead);
  EXPECT_TRUE(light.LatestRevisions.empty());
  Result<Version> second = t.repo.CreateVersion(light, "second", "main", {});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // The light snapshot knows no revisions, and numbering from it would start a.txt at 1 again. The
  // 2 shows that they were read anew.
  EXPECT_EQ(item(*second, "a.txt").Revision, 2);
  EXPECT_EQ(t.Read("revs.list"), "a.txt:2\n");

  stage.File("a.txt", "three");
  const std::string parents = t.Read("parents.list");
  {
    Result<WriterLock> lock = LockForWriting(t.repo);
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
    // Taken while the lock is held, so the snapshot counts as the writer's own and is used as it
    // is, not read again.
    RepositorySnapshot held = *t.repo.TakeSnapshotWithHead({.WithoutRevisions = true});
    ASSERT_TRUE(held.TakenByWriter);
    Result<Version> refused = t.repo.CreateVersion(held, "third", "main", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "cannot create a version from a snapshot read without revisions");
  }
  EXPECT_EQ(t.Read("revs.list"), "a.txt:2\n");
  EXPECT_EQ(t.Read("parents.list"), parents);
  EXPECT_TRUE(exists("stages/main/stage.list"));
}

TEST_F(CreateVersionTest, ALeftoverRetiredStageDoesNotBlockLaterVersions) {
  // Left under the same name as the stage about to be retired. Two creations follow, so the second
  // also shows that the first left nothing in the way.
  t.Write("to-be-deleted/main/stage.list", "left over by an interrupted run\n");
  stage.File("a.txt", "one");
  mustCreate("first");
  stage.File("b.txt", "two");
  mustCreate("second");
  EXPECT_FALSE(exists("to-be-deleted"));
}

TEST_F(CreateVersionTest, StableHashDependsOnlyOnItemHashes) {
  // Must be exactly "1"; TearDown() unsets it again.
  setenv(kStableHashEnv, "1", 1);
  std::string a = stage.File("a.txt", "one");
  std::string b = stage.File("b.txt", "two");
  Version v = mustCreate("first");
  std::vector<std::string> sorted = {a, b};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(v.Hash, *utils::StringToHash(sorted[0] + sorted[1]));

  TestRepo other;
  Stager otherStage(other);
  // The same two contents as above, but with paths, times and message changed. The extension has
  // to stay .txt, as it is part of the item hash.
  otherStage.File("elsewhere/x.txt", "two", 5);
  otherStage.File("y.txt", "one", 7);
  RepositorySnapshot snapshot = *other.repo.TakeSnapshotWithHead({});
  Result<Version> same = other.repo.CreateVersion(snapshot, "other message", "main", {});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->Hash, v.Hash);
}

TEST_F(CreateVersionTest, StableHashOnAnUnchangedHeadMakesANewVersion) {
  setenv(kStableHashEnv, "1", 1);
  stage.File("a.txt", "one");
  Version first = mustCreate("first");
  std::string firstFile = t.Read("versions/" + first.Hash);
  CreateVersionOptions allowEmpty;
  allowEmpty.AllowEmptyStage = true;
  Version again = mustCreate("again", allowEmpty);
  Version third = mustCreate("and again", allowEmpty);

  EXPECT_NE(again.Hash, first.Hash);
  EXPECT_NE(third.Hash, again.Hash);
  EXPECT_NE(third.Hash, first.Hash);
  // The items alone hash to first.Hash, which is taken, so the parent's hash is appended and
  // hashed again; the parent is first as well, hence the hash twice. For the third version the
  // parent is again, which gives another value.
  EXPECT_EQ(again.Hash, *utils::StringToHash(first.Hash + first.Hash));
  EXPECT_EQ(t.Read("versions/" + first.Hash), firstFile);
  EXPECT_EQ(t.Read("parents.list"),
            first.Hash + ":\n" + again.Hash + ":" + first.Hash + "\n" + third.Hash + ":" + again.Hash + "\n");
}

// Combination.

class CombineTest : public CreateVersionTest {
 protected:
  // Leaves HEAD's track at second. first holds shared.txt (time 100) and a.txt; second holds
  // shared.txt (time 200), the same a.txt, and b.txt. The two times decide which shared.txt a
  // combination takes.
  void SetUp() override {
    stage.File("shared.txt", "base", 100);
    stage.File("a.txt", "a");
    first = mustCreate("first");
    stage.File("shared.txt", "changed", 200);
    stage.File("b.txt", "b");
    second = mustCreate("second");
  }
  Version first, second;
};

TEST_F(CombineTest, CombinesOnHeadsTrack) {
  std::string headBefore = head();
  Result<Hash> combined = t.repo.CombineVersions(nullptr, "combined", {first.Hash, second.Hash});
  ASSERT_TRUE(combined.ok()) << combined.error().Message();
  EXPECT_EQ(head(), headBefore);
  EXPECT_EQ(ref("red-track"), "{\"hash\":\"" + *combined + "\"}");

  RepositorySnapshot snapshot = *t.repo.TakeSnapshotWithHead({});
  const Version& v = snapshot.Versions.at(*combined);
  EXPECT_EQ(v.Items.size(), 3u);
  // The newer modification time wins where both hold a path.
  EXPECT_EQ(item(v, "shared.txt").Hash, item(second, "shared.txt").Hash);
  // Combining brings no new content, so the item keeps the revision of the version it came from
  // and revs.list doesn't grow.
  EXPECT_EQ(item(v, "shared.txt").Revision, 2);
  // HEAD's version is the only parent, although two versions were combined; first is reached
  // through second.
  EXPECT_EQ(snapshot.Parents.at(*combined), std::vector<Hash>{second.Hash});
  EXPECT_EQ(t.Read("revs.list"), "a.txt:1\nb.txt:1\nshared.txt:2\n");
  std::vector<std::string> log = logLines();
  EXPECT_NE(log.back().find("\t" + second.Hash + "\t" + *combined + "\t(combine version) combined"), std::string::npos);
}

TEST_F(CombineTest, Refusals) {
  EXPECT_EQ(t.repo.CombineVersions(nullptr, "m", {first.Hash}).error().Message(),
            "insufficient version hashes provided");
  // A track's name is not accepted in place of a hash, even when the track exists.
  EXPECT_EQ(t.repo.CombineVersions(nullptr, "m", {first.Hash, "red-track"}).error().Message(),
            "version hash red-track not found during combine");
  // Staged only now, as a pending entry could hide the two refusals above.
  stage.File("pending.txt", "p");
  // The staged entry is found before any version is read.
  EXPECT_EQ(t.repo.CombineVersions(nullptr, "m", {"x", "y"}).error().Message(),
            "please commit staged items before combining versions");
}

TEST_F(CombineTest, DetachedHeadOutsideTheCombinationFailsBeforeWriting) {
  // Moves the track to a third version. HEAD is then detached there, on a version that is not
  // among the two combined below.
  stage.File("c.txt", "c");
  Version third = mustCreate("third");
  ASSERT_TRUE(WriteHeadFile(third.Hash, t.repo).ok());
  std::string parents = t.Read("parents.list");
  std::string log = t.Read("logs/HEAD");
  // Counted before and after, so that even a version file which nothing refers to would show.
  size_t versions = std::distance(fs::directory_iterator(t.Path("versions")), fs::directory_iterator());

  Result<Hash> refused = t.repo.CombineVersions(nullptr, "m", {first.Hash, second.Hash});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), third.Hash + " is an unknown ref and version hash");
  EXPECT_EQ(t.Read("parents.list"), parents);
  EXPECT_EQ(t.Read("logs/HEAD"), log);
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(t.Path("versions")), fs::directory_iterator())), versions);
}

TEST_F(CombineTest, DetachedHeadInsideTheCombinationGetsANewTrack) {
  ASSERT_TRUE(WriteHeadFile(first.Hash, t.repo).ok());
  Result<Hash> combined = t.repo.CombineVersions(nullptr, "m", {first.Hash, second.Hash});
  ASSERT_TRUE(combined.ok()) << combined.error().Message();
  // HEAD stays where it was even though a track is made, unlike a creation with Autoname, which
  // moves HEAD to the new track.
  EXPECT_EQ(head(), first.Hash);
  size_t tracksAtCombined = 0;
  for (const auto& entry : fs::directory_iterator(t.Path("refs"))) {
    // red-track still names second and isn't counted, so the 1 expected below is the new random
    // track.
    if (harness::ReadFile(entry.path()) == "{\"hash\":\"" + *combined + "\"}") {
      ++tracksAtCombined;
      EXPECT_TRUE(std::regex_match(entry.path().filename().string(), kRandomTrack));
    }
  }
  EXPECT_EQ(tracksAtCombined, 1u);
}

}  // namespace
}  // namespace repo
