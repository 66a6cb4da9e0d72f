/*
 * Runs staging against a scratch repository and compares what it leaves on disk, the stage's list,
 * receipt and staged copies, with what the working files hold. The helpers in StageTest compute
 * those places themselves, so tests look at real files and not only at returned results. Two tests
 * call the copying step alone to reach failures a normal listing would not give. The later ones go
 * on to make versions from the stage, checking folder reuse, files that turn into folders and what
 * a status reads between the steps. Times are written as offsets from kBaseTime because a file's
 * size and time decide whether it is copied again.
 */
#include "core/repo/stage.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>

#include "core/repo/createversion.h"
#include "core/repo/status_fixture_test.h"
#include "core/repo/testrepo_test.h"

namespace repo {
namespace {

using builtins::NewRelPath;

// gtest builds a new StageTest, and with it a new f, for every test, so nothing staged in one test
// is seen by the next.
class StageTest : public ::testing::Test {
 protected:
  // Opens the repository again from its working directory on each call, so a run goes by what
  // earlier runs left on disk and not by state held in f.repo. A failed run is reported as a test
  // failure and gives an empty result whose counters are 0; tests that expect a failure therefore
  // call f.repo.Stage themselves.
  StageResult Stage(const std::vector<std::string>& pathspecs, const std::string& stage = "main") {
    Result<Repository> opened = Open(f.repo.Workdir);
    EXPECT_TRUE(opened.ok());
    Result<StageResult> result = opened->Stage(stage, pathspecs, StageOptions{});
    if (!result.ok()) {
      ADD_FAILURE() << result.error().Message();
      return {};
    }
    return std::move(*result);
  }
  // An absent file gives a marker text instead of an empty string, so a test can tell a list that
  // was never written from one that is there but empty.
  std::string StageFile(const std::string& name, const std::string& stage = "main") const {
    std::string path = f.Path("stages/" + stage + "/" + name);
    return std::filesystem::exists(path) ? harness::ReadFile(path) : "<missing>";
  }
  // Builds the place of a copy from its file-name hash: a name starting with abcd is looked for in
  // objects/ab/cd/ under its full name, extension included. Nothing is checked on disk, so the
  // same path also serves to show that a copy is absent.
  std::string StagedCopy(const std::string& relative, const std::string& stage = "main") const {
    std::string name = *GetFilenameHash(NewRelPath(relative));
    return f.Path("stages/" + stage + "/objects/" + name.substr(0, 2) + "/" + name.substr(2, 2) + "/" + name);
  }
  // Hashes the working file as it is at the time of the call, so it must be called before the file
  // is changed again. The result is the bare hash, while hashes read from a receipt end in the
  // path's extension; comparisons have to add that themselves.
  std::string ContentHash(const std::string& relative) const {
    std::map<AbsPath, int64_t> files = {
        {builtins::NewAbsPath(f.WorkPath(relative)), int64_t(std::filesystem::file_size(f.WorkPath(relative)))}};
    return fingerprint::HashRegularFiles(files)->begin()->second;
  }
  // Goes through the receipt parser, where a later line for a path replaces an earlier one.
  // Duplicate lines are invisible here; a test about them has to look at the raw text.
  StageHashes Receipt(const std::string& stage = "main") const { return *ReadOrCreateStageHashes(f.repo, stage); }
  // A new working file whose staged copy cannot be placed: a plain file
  // stands where the copy's folder goes. Returns that file's path.
  std::string BlockedFile(const std::string& relative) {
    f.WriteWork(relative, "blocked", kBaseTime);
    std::filesystem::path folder = std::filesystem::path(StagedCopy(relative)).parent_path();
    // Only the parent is made, which leaves the last folder's name free for the plain file: for a
    // hash starting with abcd, the file is objects/ab/cd. This needs a path whose folder no
    // earlier copy has created.
    std::filesystem::create_directories(folder.parent_path());
    harness::WriteFile(folder.string(), "in the way");
    return folder.string();
  }

  StatusFixture f;
};

TEST_F(StageTest, NewModifiedDeletedAndLinkItems) {
  f.WriteWork("a.txt", "four", kBaseTime);
  f.WriteWork("d.txt", "gone", kBaseTime);
  f.Link("one", "l");
  f.WriteWork("same.txt", "same", kBaseTime);
  f.MakeVersion();
  f.WriteWork("a.txt", "longer", kBaseTime + 1000);
  f.WriteWork("n.txt", "new", kBaseTime + 2000);
  f.Remove("d.txt");
  f.Remove("l");
  f.Link("two", "l");

  StageResult result = Stage({"."});
  EXPECT_EQ(result.StageItems.size(), 5u);  // same.txt matched too, with nothing to do
  EXPECT_EQ(result.CopiedFiles, 2);
  EXPECT_EQ(result.HashedFiles, 2);
  EXPECT_TRUE(result.OldStageList.empty());
  ASSERT_EQ(result.NewStageList.size(), 4u);

  std::string list = StageFile("stage.list");
  auto line = [&](const std::string& relative, const std::string& rest) {
    return *GetFilenameHash(NewRelPath(relative)) + ":" + relative + ":" + rest;
  };
  // The fields after the path are size 6, the time, a dash for an entry that is not a deletion,
  // and an empty link target, which is why the line ends in a colon.
  EXPECT_NE(list.find("F:" + line("a.txt", std::to_string(6) + ":" + std::to_string(kBaseTime + 1000) + ":-:\n")),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("F:" + line("n.txt", "3:" + std::to_string(kBaseTime + 2000) + ":-:\n")), std::string::npos);
  EXPECT_NE(list.find(":d.txt:0:0:deleted:\n"), std::string::npos) << list;
  // The link's line is matched in two pieces, its size of 0 and its target, leaving out the time
  // between them.
  EXPECT_NE(list.find(":l:0:"), std::string::npos);
  EXPECT_NE(list.find(":-:two\n"), std::string::npos) << list;

  EXPECT_EQ(harness::ReadFile(StagedCopy("a.txt")), "longer");
  EXPECT_EQ(harness::ReadFile(StagedCopy("n.txt")), "new");
  // A deletion and a link are held entirely by their list lines; neither has file content, so no
  // copy may appear in objects/.
  EXPECT_FALSE(std::filesystem::exists(StagedCopy("d.txt")));
  EXPECT_FALSE(std::filesystem::exists(StagedCopy("l")));
  struct stat st;
  ASSERT_EQ(stat(StagedCopy("a.txt").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so a copy carrying one of them
  // would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  StageHashes receipt = Receipt();
  ASSERT_EQ(receipt.size(), 2u);
  EXPECT_EQ(receipt.at(NewRelPath("a.txt")).Hash, ContentHash("a.txt") + ".txt");
  EXPECT_EQ(receipt.at(NewRelPath("a.txt")).Size, 6);
  EXPECT_EQ(receipt.at(NewRelPath("n.txt")).Mtime, kBaseTime + 2000);

  // The status now compares the working files with the stage.
  StatusItems status = f.Status();
  // Against the version, a.txt went from 4 bytes to 6, its time moved by 1000 and its content
  // differs, so all three flags are expected together.
  EXPECT_EQ(status.at(NewRelPath("a.txt")).Status, StatusStageModified_Size | StatusStageModified_Mtime |
                                                        StatusStageModified_Hash);
  EXPECT_EQ(status.at(NewRelPath("n.txt")).Status, StatusStageAdded);
  EXPECT_EQ(status.at(NewRelPath("d.txt")).Status, StatusStageDeleted);
  EXPECT_EQ(status.at(NewRelPath("l")).Status, StatusStageModified_Symlink);
}

// Copying is decided by the staged copy's size and time, hashing by the receipt line. Both already
// agree with the unchanged files, so the second run matches two items and does nothing for either;
// the receipt staying equal byte for byte shows that no line was added.
TEST_F(StageTest, RestagingUnchangedFilesCopiesAndHashesNothing) {
  f.WriteWork("a.txt", "four", kBaseTime);
  f.WriteWork("b.bin", "bbbb", kBaseTime);
  StageResult first = Stage({"."});
  EXPECT_EQ(first.CopiedFiles, 2);
  EXPECT_EQ(first.HashedFiles, 2);
  std::string receipt = StageFile("stage.hashes");

  StageResult again = Stage({"."});
  EXPECT_EQ(again.CopiedFiles, 0);
  EXPECT_EQ(again.HashedFiles, 0);
  EXPECT_EQ(again.StageItems.size(), 2u);
  EXPECT_EQ(StageFile("stage.hashes"), receipt);
}

TEST_F(StageTest, AChangedFileOverwritesItsCopyAndReplacesItsReceiptLine) {
  f.WriteWork("a.txt", "four", kBaseTime);
  f.WriteWork("b.txt", "kept", kBaseTime);
  Stage({"."});
  f.WriteWork("a.txt", "changed!", kBaseTime + 1000);
  StageResult again = Stage({"a.txt"});
  EXPECT_EQ(again.CopiedFiles, 1);
  EXPECT_EQ(again.HashedFiles, 1);
  EXPECT_EQ(harness::ReadFile(StagedCopy("a.txt")), "changed!");
  std::string receipt = StageFile("stage.hashes");
  // Counting raw lines is what proves the replacement: had the new line merely been added after
  // the old one, there would be three, and the parsed receipt would look the same.
  EXPECT_EQ(std::count(receipt.begin(), receipt.end(), '\n'), 2);
  EXPECT_EQ(Receipt().at(NewRelPath("a.txt")).Hash, ContentHash("a.txt") + ".txt");
  EXPECT_EQ(Receipt().at(NewRelPath("b.txt")).Hash, ContentHash("b.txt") + ".txt");
}

// A run that fails after a changed file's copy was replaced must not leave
// the old receipt line beside the new copy: a version would then store the
// new content under the old content's hash.
TEST_F(StageTest, NoReceiptLineOutlivesTheCopyItDescribes) {
  f.WriteWork("a.txt", "four", kBaseTime);
  Stage({"."});
  f.WriteWork("a.txt", "changed!", kBaseTime + 1000);
  std::string blocker = BlockedFile("blocked.txt");

  // f.repo is used directly because the Stage helper would turn the expected failure into a test
  // failure.
  Result<StageResult> failed = f.repo.Stage("main", {"."}, StageOptions{});
  ASSERT_FALSE(failed.ok());
  StageHashes receipt = Receipt();
  auto line = receipt.find(NewRelPath("a.txt"));
  // Two outcomes are right: no line, so that a later run hashes the copy, or a line that fits the
  // copy now in place. The staged copy is hashed and not the working file, since the failed run
  // may have left either content there.
  if (line != receipt.end()) {
    std::string copy = StagedCopy("a.txt");
    std::map<AbsPath, int64_t> files = {{builtins::NewAbsPath(copy), int64_t(std::filesystem::file_size(copy))}};
    EXPECT_EQ(line->second.Hash, fingerprint::HashRegularFiles(files)->begin()->second + ".txt");
  }
  // With the obstacle gone, an ordinary run has to finish the stage without any other repair.
  std::filesystem::remove(blocker);
  Stage({"."});
  EXPECT_EQ(Receipt().at(NewRelPath("a.txt")).Hash, ContentHash("a.txt") + ".txt");
}

TEST_F(StageTest, AContentChangeWithSizeAndTimeKeptIsCopiedAndHashedAgain) {
  f.WriteWork("a.txt", "FOUR", kBaseTime + 1000);
  Stage({"a.txt"});
  // Hashed once more by a status at another time, then rewritten with the
  // size and time it was staged with: only its content tells the change.
  f.WriteWork("a.txt", "four", kBaseTime + 3000);
  f.Status();
  f.WriteWork("a.txt", "Four", kBaseTime + 1000);
  EXPECT_EQ(f.Status().at(NewRelPath("a.txt")).Status, StatusStageAdded | StatusWdModified_Hash);
  // FOUR was staged at +1000 and Four now stands there with the same 4 bytes of size and the same
  // time. Judged by these alone the staged copy would pass as current, so the copy depends on the
  // hash flag the status has just shown.
  StageResult again = Stage({"a.txt"});
  EXPECT_EQ(again.CopiedFiles, 1);
  EXPECT_EQ(again.HashedFiles, 1);
  EXPECT_EQ(harness::ReadFile(StagedCopy("a.txt")), "Four");
  EXPECT_EQ(Receipt().at(NewRelPath("a.txt")).Hash, ContentHash("a.txt") + ".txt");
}

// An empty list of pathspecs selects nothing; it is the pathspec "." that selects everything. The
// entry staged before must stay in the list untouched.
TEST_F(StageTest, NoPathspecsStageNothing) {
  f.WriteWork("a.txt", "four", kBaseTime);
  Stage({"a.txt"});
  std::string list = StageFile("stage.list");
  StageResult result = Stage({});
  EXPECT_TRUE(result.StageItems.empty());
  EXPECT_EQ(result.CopiedFiles, 0);
  EXPECT_EQ(StageFile("stage.list"), list);
}

TEST_F(StageTest, AReadOnlySourceGivesAWritableCopy) {
  f.WriteWork("ro.txt", "read only", kBaseTime);
  ASSERT_EQ(chmod(f.WorkPath("ro.txt").c_str(), 0444), 0);
  Stage({"ro.txt"});
  struct stat st;
  ASSERT_EQ(stat(StagedCopy("ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The file is made writable for the rewrite and then read-only again, so the second run also
  // copies from a 0444 source, this time over a copy that already exists.
  ASSERT_EQ(chmod(f.WorkPath("ro.txt").c_str(), 0644), 0);
  f.WriteWork("ro.txt", "read only, changed", kBaseTime + 1000);
  ASSERT_EQ(chmod(f.WorkPath("ro.txt").c_str(), 0444), 0);
  EXPECT_EQ(Stage({"ro.txt"}).CopiedFiles, 1);
  EXPECT_EQ(harness::ReadFile(StagedCopy("ro.txt")), "read only, changed");
}

TEST_F(StageTest, AFileThatVanishesBeforeItsCopyFailsTheCopies) {
  // No Stage run comes first in this test, so the stage folder has to be made by hand before the
  // copies can be given to processCopyTasks.
  Result<AbsPath> stageDir = MkStageDir("main", f.repo);
  ASSERT_TRUE(stageDir.ok());
  f.WriteWork("here.txt", "here", kBaseTime);
  // The tasks are written by hand because a listing names only files it found. They leave size at
  // -1, which turns off the comparison with the listed size and time, so the failure comes from
  // the absent source itself.
  std::vector<copyTask> tasks = {
      {builtins::NewAbsPath(f.WorkPath("here.txt")), builtins::NewAbsPath(StagedCopy("here.txt"))},
      {builtins::NewAbsPath(f.WorkPath("vanished.txt")), builtins::NewAbsPath(StagedCopy("vanished.txt"))},
  };
  Result<copyRun> run = processCopyTasks(f.repo, *stageDir, tasks);
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().Message().find(f.WorkPath("vanished.txt")), std::string::npos) << run.error().Message();
  // here.txt may have reached tmp/ before the other copy failed, so an empty folder shows that
  // finished copies of a failed run are cleared away too. is_empty throws for a path that does not
  // exist, so tmp/ itself must still be there.
  EXPECT_TRUE(std::filesystem::is_empty(stageDir->Join("tmp").String()));
}

// A working file replaced by a pipe after the status saw it is refused, not
// waited on for a writer.
TEST_F(StageTest, ASourceThatIsNoLongerARegularFileFailsTheCopies) {
  Result<AbsPath> stageDir = MkStageDir("main", f.repo);
  ASSERT_TRUE(stageDir.ok());
  ASSERT_EQ(mkfifo(f.WorkPath("pipe.txt").c_str(), 0644), 0);
  // Again no size is given, so the task is refused for the kind of its source and not for a size
  // that differs.
  std::vector<copyTask> tasks = {
      {builtins::NewAbsPath(f.WorkPath("pipe.txt")), builtins::NewAbsPath(StagedCopy("pipe.txt")), NewRelPath("pipe.txt")},
  };
  Result<copyRun> run = processCopyTasks(f.repo, *stageDir, tasks);
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().Message().find(f.WorkPath("pipe.txt") + ": it is not a regular file"), std::string::npos)
      << run.error().Message();
  EXPECT_FALSE(std::filesystem::exists(StagedCopy("pipe.txt")));
}

// One item that cannot be placed holds back the whole run: b.txt could be staged by itself, yet
// neither list nor receipt may mention it. a.txt is unchanged here, so its receipt line has no
// reason to go, unlike in NoReceiptLineOutlivesTheCopyItDescribes.
TEST_F(StageTest, AFailedCopyLeavesListAndReceiptAsTheyWere) {
  f.WriteWork("a.txt", "four", kBaseTime);
  Stage({"."});
  std::string list = StageFile("stage.list");
  std::string receipt = StageFile("stage.hashes");
  std::string blocker = BlockedFile("blocked.txt");
  f.WriteWork("b.txt", "bbbb", kBaseTime);

  Result<StageResult> failed = f.repo.Stage("main", {"."}, StageOptions{});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("not a directory"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(StageFile("stage.list"), list);
  EXPECT_EQ(StageFile("stage.hashes"), receipt);
}

TEST_F(StageTest, PathsWithOtherCaseOrNoExtension) {
  // This needs a file system that tells hero.png from hero.PNG; on one that ignores case the
  // second write would land in the first file and only two copies would be made.
  f.WriteWork("Assets/hero.png", "lower", kBaseTime);
  f.WriteWork("Assets/hero.PNG", "upper", kBaseTime);
  f.WriteWork("docs/README", "readme", kBaseTime);
  StageResult result = Stage({"."});
  EXPECT_EQ(result.CopiedFiles, 3);
  EXPECT_EQ(harness::ReadFile(StagedCopy("Assets/hero.png")), "lower");
  EXPECT_EQ(harness::ReadFile(StagedCopy("Assets/hero.PNG")), "upper");
  std::string readme = *GetFilenameHash(NewRelPath("docs/README"));
  EXPECT_EQ(readme.size(), 64u);
  // The first 64 characters are the hash and the extension follows as it was written, so .PNG
  // keeps its upper case. docs/README has no extension and its name is the 64 characters alone.
  EXPECT_EQ(result.NewStageList.at(NewRelPath("Assets/hero.PNG")).FilenameHash.substr(64), ".PNG");
  EXPECT_EQ(Receipt().at(NewRelPath("docs/README")).Hash, ContentHash("docs/README"));
}

TEST_F(StageTest, UnstageRemovesTheLineButNotTheReceiptOrTheCopy) {
  f.WriteWork("a.txt", "four", kBaseTime);
  f.WriteWork("b.txt", "bbbb", kBaseTime);
  Stage({"."});
  std::string receipt = StageFile("stage.hashes");
  // nothing.here fits no list entry and is passed over without an error, so only a.txt is reported
  // as taken out.
  Result<UnstageResult> unstaged = f.repo.RemoveFromStage("main", {"a.txt", "nothing.here"}, UnstageOptions{});
  ASSERT_TRUE(unstaged.ok());
  EXPECT_EQ(unstaged->UnstagedItems, std::vector<RelPath>{NewRelPath("a.txt")});
  EXPECT_EQ(unstaged->OldStageList.size(), 2u);
  EXPECT_EQ(unstaged->NewStageList.size(), 1u);
  EXPECT_EQ(StageFile("stage.list").find(":a.txt:"), std::string::npos);
  EXPECT_EQ(StageFile("stage.hashes"), receipt);
  EXPECT_TRUE(std::filesystem::exists(StagedCopy("a.txt")));

  // A path outside the repository is an error, unlike one inside it that matches nothing.
  Result<UnstageResult> outside = f.repo.RemoveFromStage("main", {"/elsewhere/a.txt"}, UnstageOptions{});
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(), "Pathspec /elsewhere/a.txt is not within the repository");
}

// Copies are hashed as they are written: the receipt holds the hash of the
// working file's bytes, at sizes around the copy's pieces and the hash's
// blocks.
TEST_F(StageTest, CopiesHashAsTheirFilesAtEverySize) {
  constexpr int64_t kPiece = 256 << 10;
  constexpr int64_t kBlock = fingerprint::maxBlocksize;
  // Each boundary is tried one byte below, exactly on it and one byte above. 0 is the empty file,
  // and 2 * kBlock + 3 gives two full blocks with a tail of 3 bytes.
  std::vector<int64_t> sizes = {0, 1, kPiece - 1, kPiece, kPiece + 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 3};
  for (int64_t size : sizes) {
    std::string content(size_t(size), '\0');
    // The pattern repeats every 251 bytes, which does not divide a piece: 262144 leaves 100 over,
    // so each piece starts 100 bytes further into the pattern than the one before. Pieces that
    // were swapped or written twice would thus change the content. Adding the size shifts the
    // pattern from file to file.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 131 + size_t(size)) % 251);
    f.WriteWork("f" + std::to_string(size) + ".bin", content, kBaseTime);
  }
  StageResult result = Stage({"."});
  EXPECT_EQ(result.CopiedFiles, int64_t(sizes.size()));
  EXPECT_EQ(result.HashedFiles, int64_t(sizes.size()));
  for (int64_t size : sizes) {
    std::string name = "f" + std::to_string(size) + ".bin";
    EXPECT_EQ(Receipt().at(NewRelPath(name)).Hash, ContentHash(name) + ".bin") << name;
    // The hash was taken while the bytes were being written, so an equal hash alone does not show
    // what the file on disk holds; the bytes are compared as well.
    EXPECT_EQ(harness::ReadFile(StagedCopy(name)), harness::ReadFile(f.WorkPath(name))) << name;
  }
}

// A version keeps the folders of the stage's copies; the next stage places
// its copies in them and ends as a stage made from nothing does.
TEST_F(StageTest, AStageAfterAVersionReusesItsFolders) {
  f.WriteWork("a.txt", "four", kBaseTime);
  f.WriteWork("dir/b.txt", "same", kBaseTime);
  f.WriteWork("c.bin", "same", kBaseTime);
  Stage({"."});
  // The absence of tmp/ is what allows the version made below to empty the folders and keep them.
  EXPECT_FALSE(std::filesystem::exists(f.Path("stages/main/tmp")));
  Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(f.repo.CreateVersion(*snapshot, "first", "main", {}).ok());
  std::string folder = std::filesystem::path(StagedCopy("a.txt")).parent_path().string();
  struct stat kept;
  ASSERT_EQ(stat(folder.c_str(), &kept), 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  f.WriteWork("a.txt", "changed", kBaseTime + 1000);
  f.WriteWork("d.txt", "new", kBaseTime);
  StageResult again = Stage({"."});
  EXPECT_EQ(again.CopiedFiles, 2);
  struct stat reused;
  ASSERT_EQ(stat(folder.c_str(), &reused), 0);
  // A folder that was deleted and made again would normally get another inode number, so equal
  // numbers show that the old folder was used.
  EXPECT_EQ(reused.st_ino, kept.st_ino);
  EXPECT_EQ(harness::ReadFile(StagedCopy("a.txt")), "changed");
  EXPECT_EQ(Receipt().at(NewRelPath("a.txt")).Hash, ContentHash("a.txt") + ".txt");
  EXPECT_FALSE(std::filesystem::exists(f.Path("stages/main/tmp")));
  std::string list = StageFile("stage.list");
  std::string receipt = StageFile("stage.hashes");

  // The same working files are now staged with no earlier stage to build on. Equal text in both
  // files shows that kept folders leave no trace in the list or the receipt.
  std::filesystem::remove_all(f.Path("stages/main"));
  Stage({"."});
  EXPECT_EQ(StageFile("stage.list"), list);
  EXPECT_EQ(StageFile("stage.hashes"), receipt);
}

// A run that finds tmp/ (left by a run that stopped, or by a build that never
// removes it) clears it and leaves it, so the version deletes the stage
// whole; the stage after that makes its folders again.
TEST_F(StageTest, AStageAnUnfinishedRunLeftIsDeletedByTheVersion) {
  f.WriteWork("a.txt", "four", kBaseTime);
  Stage({"."});
  std::string tmp = f.Path("stages/main/tmp");
  // The finished run above has removed tmp/, so this brings it back with a leftover inside, the
  // state a stopped run leaves behind.
  harness::WriteFile(tmp + "/1-0-0.txt", "copy in flight");
  f.WriteWork("b.txt", "bbbb", kBaseTime);
  EXPECT_EQ(Stage({"."}).CopiedFiles, 1);
  EXPECT_TRUE(std::filesystem::is_directory(tmp));
  // The leftover is gone but the folder stays, because its presence tells version creation that
  // objects/ may hold copies no list names.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(f.repo.CreateVersion(*snapshot, "first", "main", {}).ok());
  EXPECT_FALSE(std::filesystem::exists(f.Path("stages/main/objects")));

  f.WriteWork("a.txt", "changed", kBaseTime + 1000);
  EXPECT_EQ(Stage({"."}).CopiedFiles, 1);
  EXPECT_EQ(Receipt().at(NewRelPath("a.txt")).Hash, ContentHash("a.txt") + ".txt");
  // The version deleted the stage, so this run made tmp/ itself and therefore removes it at its
  // end.
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(StageTest, NamedStagesAreSeparateAndNamesAreChecked) {
  f.WriteWork("a.txt", "four", kBaseTime);
  StageResult other = Stage({"."}, "other");
  EXPECT_EQ(other.CopiedFiles, 1);
  EXPECT_EQ(StageFile("stage.list"), "");
  EXPECT_NE(StageFile("stage.list", "other"), "<missing>");
  // The status reads only the stage "main".
  EXPECT_EQ(f.Status().at(NewRelPath("a.txt")).Status, StatusWdAdded);
  // A stage name becomes a folder name below stages/, and this one would lead out of it.
  EXPECT_FALSE(f.repo.Stage("../x", {"."}, StageOptions{}).ok());
}

}  // namespace
}  // namespace repo

namespace repo {
namespace {

// A file replaced by a folder of its name, or a folder by a file: whatever the
// pathspecs pick, the stage holds only the working directory's kind, so the
// version made from it can be restored.
struct KindChangeCase {
  // Used as the last part of the gtest name, so it must be unique among the cases and hold only
  // ASCII letters, digits or underscores.
  std::string name;
  std::vector<std::string> before;  // files of HEAD's version
  std::vector<std::string> after;   // files of the working directory
  std::vector<std::string> pathspecs;
  std::set<std::string> versionPaths;  // the new version's items
};

// gtest finds this function through the argument's namespace and prints the case by its name;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const KindChangeCase& c, std::ostream* out) { *out << c.name; }

// An unnamed namespace opened again in the same source file is the same namespace, so StageTest
// with its helpers and f can be used as a base here.
class KindChange : public StageTest, public ::testing::WithParamInterface<KindChangeCase> {};

TEST_P(KindChange, StagingTheNewKindReplacesTheOld) {
  const KindChangeCase& c = GetParam();
  for (const std::string& path : c.before) f.WriteWork(path, "before " + path, kBaseTime);
  f.MakeVersion();
  // The old P has to go first: a folder cannot be made where a file of that name stands, nor a
  // file written where a folder does.
  std::filesystem::remove_all(f.WorkPath("P"));
  for (const std::string& path : c.after) f.WriteWork(path, "after " + path, kBaseTime + 1000);
  Stage(c.pathspecs);
  Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok());
  Result<Version> made = f.repo.CreateVersion(*snapshot, "kinds", "main", {});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::set<std::string> paths;
  for (const auto& [path, item] : made->Items) paths.insert(path.String());
  // The set also holds what HEAD's version passes on. In the first case keep.txt is changed but
  // not picked, and still has to be among the new version's items.
  EXPECT_EQ(paths, c.versionPaths);
}

// P changes its kind in every case. Picking only P/inner.txt must still remove the file P, and
// picking only P must remove P/x and P/y/z. P.txt merely begins with the same letter and has to
// stay; in byte order it falls between P and P/x, as '.' is 46 and '/' is 47, so the paths below P
// do not follow directly after it.
INSTANTIATE_TEST_SUITE_P(
    Stage, KindChange,
    ::testing::Values(
        KindChangeCase{"FileBecomesFolderStagedBelow", {"P", "keep.txt"}, {"P/inner.txt", "keep.txt"},
                       {"P/inner.txt"}, {"P/inner.txt", "keep.txt"}},
        KindChangeCase{"FileBecomesDeepFolder", {"P"}, {"P/a/b.txt"}, {"P/a/b.txt"}, {"P/a/b.txt"}},
        KindChangeCase{"FolderBecomesFileStagedAsFile", {"P/x", "P/y/z", "P.txt"}, {"P", "P.txt"}, {"P"},
                       {"P", "P.txt"}},
        KindChangeCase{"EverythingStaged", {"P", "Q/q"}, {"P/inner.txt", "Q/q"}, {"."}, {"P/inner.txt", "Q/q"}}),
    [](const ::testing::TestParamInfo<KindChangeCase>& info) { return info.param.name; });

// Unstaging the deletion of the old kind would leave both kinds in the
// version: creating it is refused, and staging both again mends the stage.
TEST_F(StageTest, AVersionHoldingAPathAndAPathBelowItIsRefused) {
  f.WriteWork("P/x", "in a folder", kBaseTime);
  f.MakeVersion();
  std::filesystem::remove_all(f.WorkPath("P"));
  f.WriteWork("P", "now a file", kBaseTime + 1000);
  Stage({"."});
  // Staging listed P as added and P/x as deleted. Without the deletion, P/x comes back from HEAD's
  // version and meets the staged P.
  ASSERT_TRUE(f.repo.RemoveFromStage("main", {"P/x"}, UnstageOptions{}).ok());
  Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok());
  std::string headBefore = f.Read("HEAD");
  Result<Version> made = f.repo.CreateVersion(*snapshot, "both", "main", {});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(),
            "cannot create the version: it would hold both P and P/x below it, which no working directory can hold; "
            "stage both paths again so the working directory's kind replaces the other");
  // The refusal must come before HEAD is moved, so the repository still points at the earlier
  // version.
  EXPECT_EQ(f.Read("HEAD"), headBefore);

  // P/x no longer exists in the working directory, so naming it stages its deletion once more.
  Stage({"P", "P/x"});
  snapshot = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok());
  made = f.repo.CreateVersion(*snapshot, "one kind", "main", {});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->Items.count(NewRelPath("P/x")), 0u);
  EXPECT_EQ(made->Items.count(NewRelPath("P")), 1u);
}

// Readers take no lock: a status read while a version is made sees some of
// its steps. Whenever its snapshot was taken and whenever it reads the stage,
// it shows the staged changes as staged or the version as made, never a
// staged change as a change of the working file.
TEST_F(StageTest, AStatusReadsEveryStepOfMakingAVersionRight) {
  f.WriteWork("a.txt", "one", kBaseTime);
  f.WriteWork("b.txt", "gone later", kBaseTime);
  Stage({"."});
  Result<RepositorySnapshot> first = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(f.repo.CreateVersion(*first, "first", "main", {}).ok());
  // Gives the second version one change of each kind: a.txt modified, c.txt added and b.txt
  // deleted.
  f.WriteWork("a.txt", "two, longer", kBaseTime + 1000);
  f.WriteWork("c.txt", "new", kBaseTime);
  f.Remove("b.txt");
  Stage({"."});

  using Reading = std::map<std::string, StatusFlag>;  // the changed paths
  // Keeps only the paths that differ, so an empty Reading means that the working directory agrees
  // with the version, as it should once the second version is made.
  auto read = [&](const RepositorySnapshot& snapshot) {
    Reading reading;
    Result<StatusItems> status = snapshot.Status(StatusFilterDefault, StatusOptions{});
    EXPECT_TRUE(status.ok()) << status.error().Message();
    if (!status.ok()) return reading;
    for (const auto& [path, item] : *status) {
      if (item.Status != StatusUntouched) reading[path.String()] = item.Status;
    }
    return reading;
  };
  Result<RepositorySnapshot> before = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(before.ok());
  const Reading staged = read(*before);
  ASSERT_EQ(staged.size(), 3u) << testing::PrintToString(staged);
  // Clearing the StatusStageModified bits must leave 0: any flag for a change of the working file
  // would remain and fail the check.
  EXPECT_EQ(staged.at("a.txt") & ~StatusStageModified, 0);
  EXPECT_EQ(staged.at("b.txt"), StatusStageDeleted);
  EXPECT_EQ(staged.at("c.txt"), StatusStageAdded);
  // Snapshots taken at each step, each read at that step and every later one.
  std::vector<std::pair<std::string, RepositorySnapshot>> readers;
  // Takes one more snapshot and then reads all taken so far, so four steps give 1 + 2 + 3 + 4 = 10
  // readings. The lambda returns nothing because ASSERT_TRUE leaves its function with a plain
  // return.
  auto readAt = [&](std::string_view step) {
    Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
    ASSERT_TRUE(snapshot.ok());
    readers.emplace_back(std::string(step), std::move(*snapshot));
    for (const auto& [taken, snapshot] : readers) {
      Reading reading = read(snapshot);
      // The reading has to be one of the two as a whole; a mixture, such as b.txt deleted but
      // c.txt already settled, fails.
      EXPECT_TRUE(reading == staged || reading.empty())
          << "snapshot taken at " << taken << ", stage read at " << step << ": "
          << testing::PrintToString(reading);
    }
  };
  readAt("start");
  Result<RepositorySnapshot> snapshot = f.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok());
  CreateVersionOptions options;
  // The lambda captures by reference, so the copy stored in the options adds to the same readers
  // vector as the direct calls before and after.
  options.AfterPublishing = readAt;
  ASSERT_TRUE(f.repo.CreateVersion(*snapshot, "second", "main", options).ok());
  readAt("end");
  // At the end the older reading is no longer accepted: even the snapshot taken before the second
  // version existed must show no changes.
  EXPECT_EQ(read(readers.front().second), Reading{}) << "a snapshot from the start, read at the end";
}

}  // namespace
}  // namespace repo
