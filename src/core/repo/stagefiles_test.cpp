/*
 * Checks the three line-based list files against real files in a temporary repository: the stage
 * list, the stage receipt and the include list. The tests work from both ends: they write through
 * the library and compare the raw bytes, or put raw bytes in place and compare what the reader
 * returns. Expected error messages are compared whole, so rewording one in the library breaks a
 * test here. Stage tests share a fixture that makes the stage folder first, while include tests
 * need only a repository.
 */
#include "core/repo/stagefiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/repo/testrepo_test.h"

namespace repo {
namespace {

namespace fs = std::filesystem;

// Sixty-four characters that are all lower-case hexadecimal digits, so the receipt accepts it as a
// content hash; another length or a letter past "f" would be refused on append.
const std::string kContent(64, 'e');

// One row of a table test: name labels a failed expectation, content is the raw file text, error
// the complete message. Rows whose bad value is built in memory leave content empty.
struct MalformedListCase {
  std::string name;
  std::string content;
  std::string error;
};

// GoogleTest builds a new fixture for each test, so no list file carries over. SetUp makes only
// the folder of "main", which lets tests observe list files being created; if that fails, the test
// body does not run.
class Stage : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<AbsPath> made = MkStageDir("main", t.repo);
    ASSERT_TRUE(made.ok());
    dir = *made;
  }
  TestRepo t;
  AbsPath dir;
};

TEST_F(Stage, AMissingStageListIsCreatedEmpty) {
  Result<StageList> list = ReadStageList(dir);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(fs::exists(t.Path("stages/main/stage.list")));
}

// The map sorts by path, which fixes the line order: art/hero.png, gone.txt, link. All three go in
// with Order 0, yet link reads back as 2, because reading numbers the lines from 0.
TEST_F(Stage, StageListRoundTrips) {
  StageList list;
  list[rel("art/hero.png")] = StageItem{0, "F", rel("art/hero.png"), 120, 1700000000123, false, "f1.png", ""};
  list[rel("gone.txt")] = StageItem{0, "F", rel("gone.txt"), 0, 0, true, "f2.txt", ""};
  list[rel("link")] = StageItem{0, "L", rel("link"), 0, 5, false, "f3", "../target dir/x"};
  ASSERT_TRUE(WriteStageList(dir, list).ok());
  // An entry without a link target still ends in ":", so each written line has seven fields.
  EXPECT_EQ(t.Read("stages/main/stage.list"),
            "F:f1.png:art/hero.png:120:1700000000123:-:\n"
            "F:f2.txt:gone.txt:0:0:deleted:\n"
            "L:f3:link:0:5:-:../target dir/x\n");

  Result<StageList> back = ReadStageList(dir);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->size(), 3u);
  const StageItem& hero = back->at(rel("art/hero.png"));
  EXPECT_EQ(hero.Order, 0);
  EXPECT_EQ(hero.Type, "F");
  EXPECT_EQ(hero.FilenameHash, "f1.png");
  EXPECT_EQ(hero.Size, 120);
  EXPECT_EQ(hero.Mtime, 1700000000123);
  EXPECT_FALSE(hero.Deleted);
  EXPECT_TRUE(back->at(rel("gone.txt")).Deleted);
  EXPECT_EQ(back->at(rel("link")).Symlink, "../target dir/x");
  EXPECT_EQ(back->at(rel("link")).Order, 2);
}

// Reading is lenient about values but not about structure. Three entries come back because a\b and
// a/b are different keys, and a/b gets Order 2 from standing on the third line.
TEST_F(Stage, StageListReadingRules) {
  t.Write("stages/main/stage.list",
          "F:f:a\\b:x:7:-:ignored target\n"  // a backslash is part of the name; a size that is no number reads 0
          "F:f:c:1:2:deleted\n"               // six fields suffice for a non-link
          "F:f:a/b:9:9:removed:\n");          // later line wins; only "deleted" marks a deletion
  Result<StageList> list = ReadStageList(dir);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->at(rel("a\\b")).Size, 0);
  const StageItem& ab = list->at(rel("a/b"));
  EXPECT_EQ(ab.Size, 9);
  EXPECT_EQ(ab.Order, 2);
  EXPECT_FALSE(ab.Deleted);
  EXPECT_TRUE(list->at(rel("c")).Deleted);
  EXPECT_EQ(list->at(rel("c")).Symlink, "");
}

// One bad line fails the whole read, even after a good one. Messages count lines from 1, unlike
// Order, and say "expected 7" although six fields pass for a non-link. An empty line splits into
// one empty field, hence "1 fields".
TEST_F(Stage, MalformedStageListLinesFailClearly) {
  const std::string path = t.Path("stages/main/stage.list");
  const MalformedListCase cases[] = {
      {"five fields", "F:f:a:1:2:-:\nF:f:b:1:2\n", "cannot read stage list " + path + ": line 2 has 5 fields, expected 7"},
      {"link without target", "L:f:a:1:2:-\n", "cannot read stage list " + path + ": line 1 has 6 fields, expected 7"},
      {"target with a colon", "L:f:a:1:2:-:c:/x\n", "cannot read stage list " + path + ": line 1 has 8 fields, expected 7"},
      {"empty line", "\n", "cannot read stage list " + path + ": line 1 has 1 fields, expected 7"},
      {"path leaves workspace", "F:f:../../x:1:2:-:\n",
       "cannot read stage list " + path + ": line 1: item path \"../../x\" leads out of the workspace"},
  };
  for (const MalformedListCase& c : cases) {
    t.Write("stages/main/stage.list", c.content);
    EXPECT_EQ(ReadStageList(dir).error().Message(), c.error) << c.name;
  }
}

TEST_F(Stage, StageListRefusesWhatItCannotHold) {
  const MalformedListCase cases[] = {
      {"colon in path", "", "path \"a:b\" cannot be stored in a repository list file: it holds \":\""},
      {"line break in path", "", "path \"a\\nb\" cannot be stored in a repository list file: it holds a line break"},
      {"colon in target", "", "link target \"c:/x\" cannot be stored in a repository list file: it holds \":\""},
  };
  // Paired with cases by index, so both arrays must keep the same order and length.
  StageItem items[] = {{0, "F", rel("a:b"), 0, 0, false, "f", ""},
                       {0, "F", rel("a\nb"), 0, 0, false, "f", ""},
                       {0, "L", rel("l"), 0, 0, false, "f", "c:/x"}};
  // A valid list is already in place, so the last expectation can show that a refused write leaves
  // the old file untouched instead of truncating it.
  t.Write("stages/main/stage.list", "F:f:kept:1:2:-:\n");
  for (size_t i = 0; i < std::size(cases); ++i) {
    StageList list{{items[i].Path, items[i]}};
    EXPECT_EQ(WriteStageList(dir, list).Message(), cases[i].error) << cases[i].name;
  }
  EXPECT_EQ(t.Read("stages/main/stage.list"), "F:f:kept:1:2:-:\n");
}

TEST_F(Stage, ReceiptAppendsAndTheLastLineWins) {
  // O_CREAT is needed here: the fixture makes the folder but no receipt.
  Result<StageHashesFile> file = OpenAndReadStageHashesWithFlags(t.repo, "main", O_RDWR | O_APPEND | O_CREAT);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_TRUE(file->Hashes.empty());
  StageHashItem first;
  first.FilenameHash = "f1.png";
  first.Path = rel("art/hero.png");
  first.Hash = std::string(64, '1');
  first.Size = 10;
  first.Mtime = 100;
  StageHashItem second = first;
  second.Hash = kContent;
  second.Size = 11;
  ASSERT_TRUE(AppendStageHashes(file->File, {first}).ok());
  ASSERT_TRUE(AppendStageHashes(file->File, {second}).ok());
  EXPECT_EQ(t.Read("stages/main/stage.hashes"), "f1.png:art/hero.png:" + std::string(64, '1') +
                                                    ":10:100\nf1.png:art/hero.png:" + kContent + ":11:100\n");

  Result<StageHashes> hashes = ReadOrCreateStageHashes(t.repo, "main");
  ASSERT_TRUE(hashes.ok());
  ASSERT_EQ(hashes->size(), 1u);
  const StageHashItem& hero = hashes->at(rel("art/hero.png"));
  // 64 characters plus ".png" gives 68. Such a hash cannot be appended again as it stands, since
  // appending takes the bare 64.
  EXPECT_EQ(hero.Hash, kContent + ".png");  // in memory the hash carries the extension
  EXPECT_EQ(hero.FilenameHash, "f1.png");
  EXPECT_EQ(hero.Size, 11);
  EXPECT_EQ(hero.Mtime, 100);
}

// A wrong field count gives a fixed message without file or line, while a bad path names both.
// Numbers that do not parse are no error: size "x" reads as 0.
TEST_F(Stage, ReceiptRefusesBadLinesAndBadHashes) {
  const MalformedListCase cases[] = {
      {"four fields", "f:a:" + kContent + ":1\n", "invalid key value hash pair"},
      {"six fields", "f:a:" + kContent + ":1:2:3\n", "invalid key value hash pair"},
      {"empty line", "\n", "invalid key value hash pair"},
      {"path leaves workspace", "f:/abs:" + kContent + ":1:2\n",
       "cannot read stage receipt " + t.Path("stages/main/stage.hashes") + ": line 1: item path \"/abs\" is absolute"},
  };
  for (const MalformedListCase& c : cases) {
    t.Write("stages/main/stage.hashes", c.content);
    EXPECT_EQ(ReadOrCreateStageHashes(t.repo, "main").error().Message(), c.error) << c.name;
  }
  t.Write("stages/main/stage.hashes", "f:a:" + kContent + ":x:y\n");
  EXPECT_EQ(ReadOrCreateStageHashes(t.repo, "main")->at(rel("a")).Size, 0);

  Result<StageHashesFile> readOnly = OpenAndReadStageHashesWithFlags(t.repo, "main", O_RDONLY);
  ASSERT_TRUE(readOnly.ok());
  // The item is valid in every field, so the failed append comes from the read-only opening and
  // not from a refused value.
  StageHashItem item;
  item.Path = rel("b");
  item.FilenameHash = "f";
  item.Hash = kContent;
  EXPECT_FALSE(AppendStageHashes(readOnly->File, {item}).ok());

  Result<StageHashesFile> file = OpenAndReadStageHashesWithFlags(t.repo, "main", O_RDWR | O_APPEND);
  ASSERT_TRUE(file.ok());
  item.Hash = kContent + ".png";
  EXPECT_EQ(AppendStageHashes(file->File, {item}).Message(),
            "content hash \"" + kContent + ".png\" of b is not 64 lower-case hexadecimal characters");
  item.Hash = kContent;
  item.Path = rel("a:b");
  EXPECT_EQ(AppendStageHashes(file->File, {item}).Message(),
            "path \"a:b\" cannot be stored in a repository list file: it holds \":\"");
}

// The folder alone does not make a stage; the receipt must exist. An invalid name is simply "no"
// for hasStage but an error when opening, and opening without O_CREAT reports a missing receipt as
// not existing.
TEST_F(Stage, HasStageAndStageNames) {
  EXPECT_FALSE(hasStage(t.repo, "main"));
  ASSERT_TRUE(ReadOrCreateStageHashes(t.repo, "main").ok());
  EXPECT_TRUE(hasStage(t.repo, "main"));
  EXPECT_FALSE(hasStage(t.repo, "../main"));
  EXPECT_FALSE(hasStage(t.repo, "other"));
  EXPECT_TRUE(OpenAndReadStageHashesWithFlags(t.repo, "other", O_RDONLY).error().IsNotExist());
  EXPECT_EQ(ReadOrCreateStageHashes(t.repo, "../../x").error().Message(), "invalid stage name \"../../x\": it holds \"/\"");
}

TEST(Includes, AppendAndTheLastLineWins) {
  TestRepo t;
  Result<IncludeList> empty = ReadIncludes(t.repo);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::exists(t.Path("includes.list")));

  Result<IncludesFile> file = OpenAndReadIncludesWithFlags(t.repo, O_WRONLY | O_APPEND);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(AppendIncludes(file->File, {{true, builtins::NewPath("a/b.txt")}, {false, builtins::NewPath("c")}}).ok());
  ASSERT_TRUE(AppendIncludes(file->File, {{false, builtins::NewPath("a/b.txt")}}).ok());
  EXPECT_EQ(t.Read("includes.list"), "1:a/b.txt\n0:c\n0:a/b.txt\n");

  // The first field is not validated: "2" and "yes" are read as excluded rather than rejected. For
  // a/b.txt the third line (0) overrides the first (1).
  t.Write("includes.list", t.Read("includes.list") + "2:two\nyes:word\n1:win\\dows\n");  // one name
  Result<IncludeList> list = ReadIncludes(t.repo);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_FALSE(list->at(rel("a/b.txt")).Included);
  EXPECT_FALSE(list->at(rel("two")).Included);  // only "1" includes
  EXPECT_FALSE(list->at(rel("word")).Included);
  EXPECT_TRUE(list->at(rel("win\\dows")).Included);
  EXPECT_EQ(list->at(rel("win\\dows")).Path.String(), "win\\dows");

  Result<IncludesFile> readOnly = OpenAndReadIncludesWithFlags(t.repo, O_RDONLY);
  EXPECT_FALSE(AppendIncludes(readOnly->File, {{true, builtins::NewPath("x")}}).ok());
  EXPECT_EQ(AppendIncludes(file->File, {{true, builtins::NewPath("x:y")}}).Message(),
            "path \"x:y\" cannot be stored in a repository list file: it holds \":\"");
}

// Unlike the stage list, a wrong field count here quotes the offending line instead of its number,
// so an empty line leaves nothing after the colon and space. An absolute Windows-style path fails
// this way too, as its own colon makes a third field.
TEST(Includes, MalformedLinesFailClearly) {
  TestRepo t;
  const MalformedListCase cases[] = {
      {"one field", "1:a\nb\n", "invalid include line: b"},
      {"three fields", "1:c:/x\n", "invalid include line: 1:c:/x"},
      {"empty line", "1:a\n\n", "invalid include line: "},
      {"path leaves workspace", "1:../x\n",
       "cannot read include list " + t.Path("includes.list") + ": line 1: item path \"../x\" leads out of the workspace"},
  };
  for (const MalformedListCase& c : cases) {
    t.Write("includes.list", c.content);
    EXPECT_EQ(ReadIncludes(t.repo).error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace repo
