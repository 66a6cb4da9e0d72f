/*
 * Runs the readers and writers of HEAD, tracks and the list files against real files in a
 * TestRepo. A test either writes raw text and checks what a reader makes of it, or calls a writer
 * and compares the file byte for byte, so the file forms are pinned along with the results in
 * memory. Error messages are compared whole, so rewording one in the code under test breaks a case
 * here. Tables of malformed content drive the checks on line numbers.
 */
#include "core/repo/refs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/repo/testrepo_test.h"
#include "core/repo/version.h"

namespace repo {
namespace {

namespace fs = std::filesystem;

// 64 characters is the length of a SHA-256 hash in hex. The parentheses matter: braces would make
// a string of two characters.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

TEST(Head, ReadsTargetAndRestoreRecordsLaterRecordWins) {
  TestRepo t;
  // Five lines: the target, a record, a blank line that is skipped, a second record for the same
  // path with a sixth field that is ignored, and a record for y whose number fields are "z", "?"
  // and empty.
  t.Write("HEAD", "main\n" + kHashA + ":art/x.png:3:10:1000\n\n" + kHashB + ":art/x.png:4:11:2000:extra\r\n" +
                      kHashA + ":y:z:?:\n");
  Result<HeadFile> head = ReadHeadFile(t.repo);
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->Target, "main");
  ASSERT_EQ(head->RestoredItems.size(), 2u);
  const RestoredVersionItem& x = head->RestoredItems.at(builtins::NewRelPath("art/x.png"));
  EXPECT_EQ(x.Origin, kHashB);
  EXPECT_EQ(x.Revision, 4);
  EXPECT_EQ(x.Size, 11);
  EXPECT_EQ(x.Mtime, 2000);
  const RestoredVersionItem& y = head->RestoredItems.at(builtins::NewRelPath("y"));
  EXPECT_EQ(y.Revision, 0);  // fields that are no number read as 0
  EXPECT_EQ(y.Mtime, 0);
}

TEST(Head, WritingATargetDropsRestoreRecords) {
  TestRepo t;
  ASSERT_TRUE(WriteHeadFile("main", t.repo).ok());
  // The braces follow the struct's member order, so 2 is the revision and 5 the size; in the file
  // the path comes before the revision.
  ASSERT_TRUE(AppendRestoreRecordsToHead({{kHashA, 2, builtins::NewRelPath("a/b.txt"), 5, 1700000000123}}, t.repo).ok());
  EXPECT_EQ(t.Read("HEAD"), "main\n" + kHashA + ":a/b.txt:2:5:1700000000123");
  EXPECT_EQ(ReadHeadFile(t.repo)->RestoredItems.size(), 1u);

  // The second write replaces the whole file, so the record added above goes with the old target.
  ASSERT_TRUE(WriteHeadFile(kHashB, t.repo).ok());
  EXPECT_EQ(t.Read("HEAD"), kHashB);
  Result<HeadFile> head = ReadHeadFile(t.repo);
  EXPECT_EQ(head->Target, kHashB);
  EXPECT_TRUE(head->RestoredItems.empty());
}

TEST(Head, RefusesWhatItCannotHold) {
  TestRepo t;
  // The expected text holds a backslash and an "n", because {:?} prints the line break escaped.
  EXPECT_EQ(WriteHeadFile("a\nb", t.repo).Message(), "HEAD target \"a\\nb\" cannot be written: it holds a line break");
  EXPECT_EQ(AppendRestoreRecordsToHead({{kHashA, 1, builtins::NewRelPath("a:b"), 0, 0}}, t.repo).Message(),
            "path \"a:b\" cannot be stored in a repository list file: it holds \":\"");
  // Both refusals come before any write, so HEAD is still empty.
  EXPECT_EQ(t.Read("HEAD"), "");

  t.Write("HEAD", "main\n" + kHashA + ":a:1:2");
  EXPECT_EQ(ReadHeadFile(t.repo).error().Message(),
            "cannot read HEAD " + t.Path("HEAD") + ": line 2 has 4 fields, expected 5");
  t.Write("HEAD", "main\n" + kHashA + ":../../etc/passwd:1:2:3");
  EXPECT_EQ(ReadHeadFile(t.repo).error().Message(),
            "cannot read HEAD " + t.Path("HEAD") + ": line 2: item path \"../../etc/passwd\" leads out of the workspace");

  fs::remove(t.Path("HEAD"));
  EXPECT_TRUE(ReadHeadFile(t.repo).error().IsNotExist());
  // HEAD has to exist even when there is nothing to append: the read fails first, so the write
  // that would create it is not reached.
  EXPECT_TRUE(AppendRestoreRecordsToHead({}, t.repo).IsNotExist());
  EXPECT_FALSE(fs::exists(t.Path("HEAD")));
}

TEST(Refs, WriteOnlyTheHashAndTakeTheNameFromTheFile) {
  TestRepo t;
  ASSERT_TRUE(WriteRef({"main", kHashA}, t.repo).ok());
  EXPECT_EQ(t.Read("refs/main"), "{\"hash\":\"" + kHashA + "\"}");

  // The JSON claims another name and carries an unknown key; the file name wins and the key is
  // passed over.
  t.Write("refs/feature", "{\"hash\":\"x\",\"name\":\"other\",\"unknown\":1}");
  Result<Reference> feature = readRef(builtins::NewAbsPath(t.Path("refs/feature")));
  ASSERT_TRUE(feature.ok());
  EXPECT_EQ(feature->Name, "feature");
  EXPECT_EQ(feature->Hash, "x");

  t.Write("refs/.tmp-write-123", "half a fil");  // a whole-file write in progress
  // Neither the dot file nor this folder counts as a track, which leaves main and feature.
  fs::create_directories(t.Path("refs/folder"));
  Result<std::map<std::string, Reference>> refs = readRefs(std::nullopt, t.repo);
  ASSERT_TRUE(refs.ok()) << refs.error().Message();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ(refs->at("main").Hash, kHashA);
  EXPECT_EQ(refs->at("feature").Name, "feature");

  Result<std::map<std::string, Reference>> only = readRefs("main", t.repo);
  ASSERT_EQ(only->size(), 1u);
  // An absent track is an empty result, but a name that breaks the rules is an error.
  EXPECT_TRUE(readRefs("missing", t.repo)->empty());
  EXPECT_EQ(readRefs("../HEAD", t.repo).error().Message(), "invalid track name \"../HEAD\": it holds \"/\"");

  // One undecodable file fails the listing of all tracks, so it is written only after the
  // successful listings above.
  t.Write("refs/broken", "{not json");
  EXPECT_EQ(readRefs(std::nullopt, t.repo).error().Message(),
            "cannot decode track file " + t.Path("refs/broken") + ": not valid JSON");
  EXPECT_EQ(WriteRef({"../escape", kHashA}, t.repo).Message(), "invalid track name \"../escape\": it holds \"/\"");
}

TEST(Refs, CreateTrackRefusesBadNames) {
  TestRepo t;
  Version version;
  version.Hash = kHashA;
  struct Case {
    std::string name;
    std::string error;
  };
  const std::string hexRun = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The same 64 digits in capitals, which do not count as a hash and so make a usable name.
  std::string upperRun = hexRun;
  // toupper is undefined for negative values other than EOF, and a plain char can be negative,
  // hence the cast.
  for (char& c : upperRun) c = char(std::toupper(static_cast<unsigned char>(c)));
  // An empty error marks a name that must be accepted. The "x-" row shows that a hash inside a
  // longer name is refused too, and "heads" that the reserved word is matched whole.
  const Case cases[] = {
      {"feature", ""},
      {upperRun, ""},
      {"", "new track name cannot be empty"},
      {"True", "True is an invalid track name"},
      {"FALSE", "FALSE is an invalid track name"},
      {hexRun, hexRun + " is an invalid track name"},
      {"x-" + hexRun + "-y", "x-" + hexRun + "-y is an invalid track name"},
      {"../../escape", "invalid track name \"../../escape\": it holds \"/\""},
      {"-dash", "invalid track name \"-dash\": it begins with \"-\""},
      // Words and marks of target expressions: such a track could never be named.
      {"HEAD", "HEAD is an invalid track name: it is the word targets use for HEAD"},
      {"head", "head is an invalid track name: it is the word targets use for HEAD"},
      {"Head", "Head is an invalid track name: it is the word targets use for HEAD"},
      {"main*2", "main*2 is an invalid track name: \"*\" marks the steps to an ancestor in targets"},
      {"heads", ""},
  };
  for (const Case& c : cases) {
    // A success has an empty message, so this one comparison serves accepted and refused names
    // alike.
    EXPECT_EQ(t.repo.CreateTrack(c.name, version).Message(), c.error) << "name: " << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(t.Read("refs/" + c.name), "{\"hash\":\"" + kHashA + "\"}");
    }
  }
  // The first row of the table already created feature at kHashA, so the call below meets an
  // existing file.
  version.Hash = kHashB;
  ASSERT_TRUE(t.repo.CreateTrack("feature", version).ok());  // an existing track moves
  EXPECT_EQ(t.Read("refs/feature"), "{\"hash\":\"" + kHashB + "\"}");
}

TEST(RevisionList, RoundTripsAndCreatesAMissingList) {
  TestRepo t;
  // Reading alone creates the missing file, as the check on revs.list below shows.
  Result<RevisionMap> empty = ReadGlobalRevisionList(t.repo);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::exists(t.Path("revs.list")));

  // b/x is given first but written second, because the map sorts by path.
  RevisionMap revisions = {{builtins::NewRelPath("b/x"), 3}, {builtins::NewRelPath("a.txt"), 1}};
  ASSERT_TRUE(WriteRevisionList(revisions, t.repo).ok());
  EXPECT_EQ(t.Read("revs.list"), "a.txt:1\nb/x:3\n");
  EXPECT_EQ(*ReadGlobalRevisionList(t.repo), revisions);

  // The path a appears twice and its later value 7 wins; the "\r" before the line end does not
  // spoil the number.
  t.Write("revs.list", "a:1\na:7\r\nb/c:2\n");
  RevisionMap read = *ReadGlobalRevisionList(t.repo);
  // The outer parentheses keep the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ(read, (RevisionMap{{builtins::NewRelPath("a"), 7}, {builtins::NewRelPath("b/c"), 2}}));

  EXPECT_EQ(WriteRevisionList({{builtins::NewRelPath("a:b"), 1}}, t.repo).Message(),
            "path \"a:b\" cannot be stored in a repository list file: it holds \":\"");
  EXPECT_EQ(t.Read("revs.list"), "a:1\na:7\r\nb/c:2\n");  // nothing written
}

// A row for the three list formats: content becomes the entire list file, error is the full
// expected message, and name only labels a failed check.
struct MalformedCase {
  std::string name;
  std::string content;
  std::string error;
};

TEST(RevisionList, MalformedLinesNameTheLine) {
  TestRepo t;
  const MalformedCase cases[] = {
      {"no colon", "a:1\nb:2\nc\n", "invalid item in revision list in line 3"},
      {"empty line", "a:1\n\nb:2\n", "invalid item in revision list in line 2"},
      {"three fields", "a:1:2\n", "invalid item in revision list in line 1"},
      {"not a number", "a:one\n", "invalid item in revision list in line 1"},
      {"path leaves workspace", "a:1\n../x:2\n",
       "invalid item in revision list in line 2: item path \"../x\" leads out of the workspace"},
      {"absolute path", "/etc/passwd:2\n", "invalid item in revision list in line 1: item path \"/etc/passwd\" is absolute"},
  };
  for (const MalformedCase& c : cases) {
    t.Write("revs.list", c.content);
    EXPECT_EQ(ReadGlobalRevisionList(t.repo).error().Message(), c.error) << c.name;
  }
  // The per-version list goes through the same parser and gives the same message.
  t.Write("versions/" + kHashA + "-revs.list", "x\n");
  EXPECT_EQ(ReadVersionRevisionList(kHashA, t.repo).error().Message(), "invalid item in revision list in line 1");
  // The hash is refused before it becomes part of a file name.
  EXPECT_EQ(ReadVersionRevisionList("../refs/main", t.repo).error().Message(),
            "invalid version hash \"../refs/main\": it holds \"/\"");
}

TEST(ParentsList, KeepsOrderAndTheFirstVersionsEmptyParent) {
  TestRepo t;
  // The one empty parent leaves nothing after the colon, and it must come back as {""} below.
  ASSERT_TRUE(WriteAppendParentsList(kHashA, {""}, t.repo).ok());
  ASSERT_TRUE(WriteAppendParentsList(kHashB, {kHashA}, t.repo).ok());
  // The list does not insist on 64-digit hashes; it refuses only what would break its form.
  ASSERT_TRUE(WriteAppendParentsList("c", {kHashA, kHashB}, t.repo).ok());
  EXPECT_EQ(t.Read("parents.list"), kHashA + ":\n" + kHashB + ":" + kHashA + "\nc:" + kHashA + "," + kHashB + "\n");

  Result<ParentsList> parents = ReadParentsList(t.repo);
  ASSERT_TRUE(parents.ok());
  EXPECT_EQ(parents->Ordered, (std::vector<Hash>{kHashA, kHashB, "c"}));
  EXPECT_EQ(parents->Parents.at(kHashA), std::vector<Hash>{""});
  EXPECT_EQ(parents->Parents.at("c"), (std::vector<Hash>{kHashA, kHashB}));

  // A colon would add a field to the line, and a comma inside a parent would split it in two.
  EXPECT_EQ(WriteAppendParentsList("x:y", {}, t.repo).Message(),
            "version hash \"x:y\" cannot be stored in a repository list file: it holds \":\"");
  EXPECT_EQ(WriteAppendParentsList("x", {"a,b"}, t.repo).Message(),
            "parent hash \"a,b\" cannot be stored in the parents list: it holds \",\"");
}

TEST(ParentsList, MalformedLinesNameTheLine) {
  TestRepo t;
  const MalformedCase cases[] = {
      {"no colon", "a:\nb\n", "invalid item in parents list in line 2"},
      {"empty line", "a:\n\n", "invalid item in parents list in line 2"},
      {"three fields", "a:b:c\n", "invalid item in parents list in line 1"},
  };
  for (const MalformedCase& c : cases) {
    t.Write("parents.list", c.content);
    EXPECT_EQ(ReadParentsList(t.repo).error().Message(), c.error) << c.name;
  }
}

TEST(ExchangeList, RoundTripsWithViewsInFileOrder) {
  TestRepo t;
  // The braces give hash, changelist and type, while the file line puts the type first.
  ASSERT_TRUE(WriteAppendExchangeList({kHashA, "100", ExchangeType_Submit}, t.repo).ok());
  ASSERT_TRUE(WriteAppendExchangeList({kHashA, "101", ExchangeType_Shelved}, t.repo).ok());
  ASSERT_TRUE(WriteAppendExchangeList({kHashB, "100", ExchangeType_Pending}, t.repo).ok());
  EXPECT_EQ(t.Read("exchange.list"), "0:" + kHashA + ":100\n3:" + kHashA + ":101\n2:" + kHashB + ":100\n");

  // Adds a blank line, which is skipped, and a type that has no name in ExchangeTypeFlags; three
  // old records and this one make four.
  t.Write("exchange.list", t.Read("exchange.list") + "\n7:" + kHashB + ":102\n");
  Result<ExchangeList> list = ReadExchangeList(t.repo);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->Ordered.size(), 4u);
  EXPECT_EQ(list->Ordered[3].ExchangeType, 7);  // any value is accepted
  ASSERT_EQ(list->ByVersion.at(kHashA).size(), 2u);
  EXPECT_EQ(list->ByVersion.at(kHashA)[1].Change, "101");
  // Changelist 100 was recorded for kHashA and then for kHashB, so index 1 holds kHashB.
  ASSERT_EQ(list->ByChangelist.at("100").size(), 2u);
  EXPECT_EQ(list->ByChangelist.at("100")[1].Hash, kHashB);
  EXPECT_EQ(ExchangeTypeFlags.at("ExchangeType_Shelved"), 3);

  // A line break would split the record in two, so the field is refused before the append.
  EXPECT_EQ(WriteAppendExchangeList({kHashA, "1\n2", 0}, t.repo).Message(),
            "changelist \"1\\n2\" cannot be stored in a repository list file: it holds a line break");
}

TEST(ExchangeList, MalformedLinesCountOnlyNonEmptyLines) {
  TestRepo t;
  // In the first row "0:b" is the third line of the text but the second that is not empty, so the
  // message says 2. The last row's two leading blank lines are not counted either.
  const MalformedCase cases[] = {
      {"two fields", "0:a:1\n\n0:b\n", "invalid item in exchange list in line 2"},
      {"four fields", "0:a:1:2\n", "invalid item in exchange list in line 1"},
      {"letter type", "x:a:1\n", "could not read exchange type in exchange list in line 1"},
      {"empty type", "\n\n:a:1\n", "could not read exchange type in exchange list in line 1"},
  };
  for (const MalformedCase& c : cases) {
    t.Write("exchange.list", c.content);
    EXPECT_EQ(ReadExchangeList(t.repo).error().Message(), c.error) << c.name;
  }
}

// Reading needs no write access: a read-only list, or a missing one that
// cannot be created, still reads.
TEST(Lists, AReadOnlyListIsRead) {
  TestRepo t;
  t.Write("parents.list", "a:\n");
  // Mode 0444 removes write permission for ordinary users; root can still write to the file.
  chmod(t.Path("parents.list").c_str(), 0444);
  Result<ParentsList> parents = ReadParentsList(t.repo);
  ASSERT_TRUE(parents.ok()) << parents.error().Message();
  EXPECT_EQ(parents->Ordered, std::vector<Hash>{"a"});
}

TEST(Lists, AMissingListReadsAsEmptyAndIsCreatedWhereItCanBe) {
  TestRepo t;
  // The reader creates the missing file as a side effect, which the next check looks for.
  Result<ExchangeList> made = ReadExchangeList(t.repo);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE(std::filesystem::exists(t.Path("exchange.list")));
  // A revision list whose folder is gone cannot be created; it reads as empty.
  Result<RevisionMap> revisions = ReadVersionRevisionList(std::string(64, 'a'), Repository{t.repo.Workdir,
      builtins::NewAbsPath(t.Path("gone")), t.repo.Odb, t.repo.Info});
  // Failing to create the list must not turn into an error: the caller gets an empty map.
  ASSERT_TRUE(revisions.ok()) << revisions.error().Message();
  EXPECT_TRUE(revisions->empty());
}

}  // namespace
}  // namespace repo
