/*
 * Checks how versions are written to a test repository, read back, merged and printed, and how
 * hashes, stages and staged copies turn into paths. Tests build Version records with fileItem,
 * write them, then compare either the raw text under versions/ or the records that readVersions
 * returns. Others put JSON there by hand, so the reader is seen on content the writer did not
 * make. Revisions can come from two places, the version file and the list beside it ending in
 * -revs.list, and several tests change or delete the list to show which one counts.
 */
#include "core/repo/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/repo/testrepo_test.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace repo {
namespace {

namespace fs = std::filesystem;

const std::string kHashV(64, 'c');

VersionItem fileItem(const char* path, const std::string& hash, int64_t size, int64_t mtime, int64_t revision = 0) {
  return VersionItem{std::string(ItemTypeFile), hash, rel(path), {size, mtime}, revision, ""};
}

// The files go in as b/x, a/y, a.txt, out of path order, so the expected output shows that order
// does not come from insertion. The angle brackets in the message exercise escaping, and the 123
// milliseconds in the date show whether precision survives.
Version sampleVersion() {
  Version version;
  version.Hash = kHashV;
  version.Message = "first <version>";
  version.Date = TimeMs(std::chrono::milliseconds(1700000000123));
  for (const VersionItem& item : {fileItem("b/x", "h1", 1, 10, 2), fileItem("a/y", "h2", 2, 20, 1),
                                  fileItem("a.txt", "h3.txt", 3, 30, 5)}) {
    version.Items[item.Path] = item;
  }
  VersionItem link{std::string(ItemTypeSymlink), "c/l | target", rel("c/l"), {0, 40}, 1, "target"};
  version.Items[link.Path] = link;
  return version;
}

TEST(VersionFile, IsCompactJsonWithItemsInPathOrder) {
  TestRepo t;
  // This path is not in the version, so its line other:9 in the list below shows that the list
  // covers the caller's map as well as the version's items.
  RevisionMap latest = {{rel("other"), 9}};
  ASSERT_TRUE(WriteVersionAndVersionRevsList(sampleVersion(), latest, t.repo).ok());
  // Path order is byte order: a.txt comes before a/y because the dot (0x2e) sorts below the slash
  // (0x2f). The symlink key appears just for the link, and the brackets of the message are written
  // as escapes.
  EXPECT_EQ(t.Read("versions/" + kHashV),
            "{\"hash\":\"" + kHashV + "\",\"message\":\"first \\u003cversion\\u003e\",\"date\":1700000000123,\"items\":["
            "{\"type\":\"F\",\"path\":\"a.txt\",\"hash\":\"h3.txt\",\"stats\":{\"size\":3,\"mtime\":30},\"Revision\":5},"
            "{\"type\":\"F\",\"path\":\"a/y\",\"hash\":\"h2\",\"stats\":{\"size\":2,\"mtime\":20},\"Revision\":1},"
            "{\"type\":\"F\",\"path\":\"b/x\",\"hash\":\"h1\",\"stats\":{\"size\":1,\"mtime\":10},\"Revision\":2},"
            "{\"type\":\"L\",\"path\":\"c/l\",\"hash\":\"c/l | target\",\"stats\":{\"size\":0,\"mtime\":40},"
            "\"symlink\":\"target\",\"Revision\":1}]}");
  // The caller's latest revisions now hold the version's items too, and the
  // version's revision list holds all of them.
  EXPECT_EQ(latest.size(), 5u);
  EXPECT_EQ(latest.at(rel("a.txt")), 5);
  EXPECT_EQ(t.Read("versions/" + kHashV + "-revs.list"), "a.txt:5\na/y:1\nb/x:2\nc/l:1\nother:9\n");
}

TEST(VersionFile, ReadsBackWithRevisionsFromItsList) {
  TestRepo t;
  RevisionMap latest;
  ASSERT_TRUE(WriteVersionAndVersionRevsList(sampleVersion(), latest, t.repo).ok());
  // The list now disagrees with the version file, which stores revision 5 for a.txt, so a result
  // of 8 can come from the list alone.
  t.Write("versions/" + kHashV + "-revs.list", "a.txt:8\n");

  Result<std::map<Hash, Version>> versions = readVersions({kHashV, "unrequested"}, kHashV, false, t.repo);
  ASSERT_TRUE(versions.ok()) << versions.error().Message();
  const Version& version = versions->at(kHashV);
  EXPECT_EQ(version.Message, "first <version>");
  EXPECT_EQ(version.Date.time_since_epoch().count(), 1700000000123);
  EXPECT_EQ(version.Items.size(), 4u);
  EXPECT_EQ(version.Items.at(rel("a.txt")).Revision, 8);
  // An existing list outranks the file even where it is silent: b/x is stored with revision 2 but
  // reads as 0.
  EXPECT_EQ(version.Items.at(rel("b/x")).Revision, 0);  // not in the list
  EXPECT_EQ(version.Items.at(rel("c/l")).Symlink, "target");

  // Without a list the stored revisions 5, 1, 2 and 1 are still not used: the items read as 0, and
  // the read itself puts a list file back.
  fs::remove(t.Path("versions/" + kHashV + "-revs.list"));
  versions = readVersions({kHashV}, std::nullopt, false, t.repo);
  ASSERT_TRUE(versions.ok());
  for (const auto& [path, item] : versions->at(kHashV).Items) EXPECT_EQ(item.Revision, 0) << path.String();
  EXPECT_TRUE(fs::exists(t.Path("versions/" + kHashV + "-revs.list")));
}

TEST(VersionFile, FromFileFormLaterItemsWin) {
  JsonVersion stored;
  stored.Hash = "h";
  stored.Date = 5;
  // Both entries name a/b. Items are keyed by path, so the second replaces the first whole, giving
  // one item with hash x2 and revision 4.
  stored.Items = {JsonVersionItem{"F", "a/b", "x1", {1, 1}, "", {}, 3, {}, {}},
                  JsonVersionItem{"F", "a/b", "x2", {2, 2}, "", {}, 4, {}, {}}};
  Result<Version> version = JsonVersionToVersion(nullptr, stored);
  ASSERT_TRUE(version.ok());
  ASSERT_EQ(version->Items.size(), 1u);
  EXPECT_EQ(version->Items.at(rel("a/b")).Hash, "x2");
  EXPECT_EQ(version->Items.at(rel("a/b")).Revision, 4);  // from the file without a revision list
  EXPECT_EQ(version->Items.at(rel("a/b")).Path.String(), "a/b");
}

TEST(VersionFile, ItemPathsLeavingTheWorkspaceAreRefused) {
  TestRepo t;
  // The second path shows that looking at the start is not enough: a/../../outside.txt enters a,
  // returns to the root and then climbs one above it.
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"../outside.txt", "item path \"../outside.txt\" leads out of the workspace"},
      {"a/../../outside.txt", "item path \"a/../../outside.txt\" leads out of the workspace"},
      {"/etc/passwd", "item path \"/etc/passwd\" is absolute"},
  };
  for (const auto& c : cases) {
    utils::Json item = {{"type", "F"}, {"path", c.path}, {"hash", "x"}, {"stats", {{"size", 1}, {"mtime", 1}}}};
    utils::Json file = {{"hash", kHashV}, {"message", ""}, {"date", 0}, {"items", {item}}};
    t.Write("versions/" + kHashV, file.dump());
    Result<std::map<Hash, Version>> versions = readVersions({kHashV}, std::nullopt, false, t.repo);
    EXPECT_EQ(versions.error().Message(), "version " + kHashV + ": " + c.error) << c.path;
  }
}

TEST(VersionFile, CorruptFilesAndUnsafeHashesFailClearly) {
  TestRepo t;
  // Text that breaks off after a key is reported as invalid JSON. The next case is valid JSON
  // whose size is a string, and its message leads through items and stats to the faulty field.
  t.Write("versions/" + kHashV, "{\"hash\":");
  EXPECT_EQ(readVersions({kHashV}, std::nullopt, false, t.repo).error().Message(),
            "cannot decode version file " + t.Path("versions/" + kHashV) + ": not valid JSON");
  t.Write("versions/" + kHashV, "{\"items\":[{\"stats\":{\"size\":\"big\"}}]}");
  EXPECT_EQ(readVersions({kHashV}, std::nullopt, false, t.repo).error().Message(),
            "cannot decode version file " + t.Path("versions/" + kHashV) + ": items: stats: size: expected a whole number");
  EXPECT_EQ(ReadJsonVersionByHash("../HEAD", t.repo).error().Message(),
            "invalid version hash \"../HEAD\": it holds \"/\"");
  JsonVersion escaping;
  escaping.Hash = "../../x";
  EXPECT_EQ(WriteJsonVersionAndVersionRevsList(nullptr, t.repo, escaping).Message(),
            "invalid version hash \"../../x\": it holds \"/\"");
}

TEST(VersionFile, ARevisionListPathWithAColonIsRefusedBeforeAnythingIsWritten) {
  TestRepo t;
  Version version = sampleVersion();
  // List lines have the form path:revision, so a path with a colon of its own would make the line
  // ambiguous.
  VersionItem odd = fileItem("a:b", "h", 1, 1);
  version.Items[odd.Path] = odd;
  RevisionMap latest;
  EXPECT_EQ(WriteVersionAndVersionRevsList(version, latest, t.repo).Message(),
            "path \"a:b\" cannot be stored in a repository list file: it holds \":\"");
  // The path is checked before the version file is written; in the other order a refused write
  // would leave a version behind without its list.
  EXPECT_FALSE(fs::exists(t.Path("versions/" + kHashV)));
}

TEST(VersionFile, FolderItemsSumSizesAndTakeTheLatestTime) {
  TestRepo t;
  Version version;
  version.Hash = kHashV;
  for (const VersionItem& item : {fileItem("a/b/c.txt", "h1", 10, 5), fileItem("a/d.txt", "h2", 1, 9),
                                  fileItem("top.txt", "h3", 100, 100)}) {
    version.Items[item.Path] = item;
  }
  RevisionMap latest;
  ASSERT_TRUE(WriteVersionAndVersionRevsList(version, latest, t.repo).ok());
  // Passing true adds folder items computed from the files: three files plus a and a/b make the
  // five entries.
  Result<std::map<Hash, Version>> versions = readVersions({kHashV}, std::nullopt, true, t.repo);
  ASSERT_TRUE(versions.ok());
  const VersionItems& items = versions->at(kHashV).Items;
  EXPECT_EQ(items.size(), 5u);
  const VersionItem& ab = items.at(rel("a/b"));
  EXPECT_EQ(ab.Type, "D");
  EXPECT_EQ(ab.Hash, "");
  EXPECT_EQ(ab.Stats.Size, 10);
  EXPECT_EQ(ab.Stats.Mtime, 5);
  // Sums run through nested folders: a holds 10 from a/b/c.txt and 1 from a/d.txt, so 11, and its
  // time is the later of 5 and 9.
  EXPECT_EQ(items.at(rel("a")).Stats.Size, 11);
  EXPECT_EQ(items.at(rel("a")).Stats.Mtime, 9);
  EXPECT_EQ(items.count(rel(".")), 0u);
  EXPECT_EQ(items.count(rel("")), 0u);
}

TEST(Version, PrintsUnderItsKeysWithTheDateAsText) {
  // The printed date depends on the time zone, so it is fixed to UTC for the expected text to hold
  // on any machine.
  ZoneForTest zone("UTC");
  Version version;
  version.Hash = kHashV;
  version.Message = "m";
  version.Date = TimeMs(std::chrono::milliseconds(1700000000123));
  VersionItem item = fileItem("a/b.txt", "h.txt", 3, 30, 2);
  version.Items[item.Path] = item;
  // This printed form differs from the version file: items are an object keyed by path, revision
  // is lower case, an empty symlink is still written, and the date is text instead of a count of
  // milliseconds.
  EXPECT_EQ(*utils::JsonMarshal(utils::ToJson(version), false),
            "{\"hash\":\"" + kHashV + "\",\"message\":\"m\",\"date\":\"2023-11-14T22:13:20.123Z\",\"items\":{"
            "\"a/b.txt\":{\"type\":\"F\",\"hash\":\"h.txt\",\"path\":\"a/b.txt\",\"stats\":{\"size\":3,\"mtime\":30},"
            "\"revision\":2,\"symlink\":\"\"}}}");
  Version back;
  ASSERT_TRUE(utils::FromJson(utils::ToJson(version), back).ok());
  EXPECT_EQ(back.Date, version.Date);
  EXPECT_EQ(back.Items.at(item.Path).Path, item.Path);
}

TEST(Version, CombineKeepsTheReceiverOnTiesAndEmptiesTheArgument) {
  Version ours;
  Version theirs;
  struct Case {
    const char* path;
    VersionItem ours;
    VersionItem theirs;
    const char* winner;  // hash of the item kept
  };
  // With equal hashes either side gives the same winner here. Otherwise the later modification
  // time wins (5 beats 4), and a tie at 5 stays with the receiver.
  const Case cases[] = {
      {"same-hash", fileItem("same-hash", "h", 1, 1), fileItem("same-hash", "h", 2, 9), "h"},
      {"equal-time", fileItem("equal-time", "o", 1, 5), fileItem("equal-time", "t", 1, 5), "o"},
      {"ours-newer", fileItem("ours-newer", "o", 1, 6), fileItem("ours-newer", "t", 1, 5), "o"},
      {"theirs-newer", fileItem("theirs-newer", "o", 1, 4), fileItem("theirs-newer", "t", 1, 5), "t"},
  };
  for (const Case& c : cases) {
    ours.Items[rel(c.path)] = c.ours;
    theirs.Items[rel(c.path)] = c.theirs;
  }
  ours.Items[rel("only-ours")] = fileItem("only-ours", "o", 1, 1);
  theirs.Items[rel("only-theirs")] = fileItem("only-theirs", "t", 1, 1);

  // Combine changes its argument: the four shared paths leave theirs, so one item remains there,
  // while ours keeps its five. The result holds 4 shared + 2 single-sided = 6.
  VersionItems combined = ours.Combine(theirs);
  for (const Case& c : cases) EXPECT_EQ(combined.at(rel(c.path)).Hash, c.winner) << c.path;
  EXPECT_EQ(combined.at(rel("only-ours")).Hash, "o");
  EXPECT_EQ(combined.at(rel("only-theirs")).Hash, "t");
  EXPECT_EQ(combined.size(), 6u);
  EXPECT_EQ(theirs.Items.size(), 1u);  // shared paths were taken out of the argument
  EXPECT_EQ(ours.Items.size(), 5u);
  EXPECT_EQ(ours.GetItemsAsMap({}).size(), 5u);
}

TEST(Version, UpdateMessageKeepsItemsRevisionsAndLabels) {
  TestRepo t;
  // Storage, labels and Revision have values here so that losing one of them while the message is
  // rewritten shows up when the whole item is compared below.
  utils::Json item = {{"type", "F"},       {"path", "a.txt"}, {"hash", "h.txt"},
                      {"stats", {{"size", 1}, {"mtime", 2}}},
                      {"storage", {{{"platform", "p"}, {"uri", "u"}, {"state", "s"}}}},
                      {"Revision", 7},     {"labels", {{"k", "v"}}}};
  utils::Json file = {{"hash", kHashV}, {"message", "old"}, {"date", 1}, {"items", {item}}, {"userdata", {{"u", "d"}}}};
  t.Write("versions/" + kHashV, file.dump());
  t.Write("parents.list", kHashV + ":\n");
  ASSERT_TRUE(WriteHeadFile(kHashV, t.repo).ok());

  // The stored date counts whole milliseconds, so the lower bound is floored to the same unit
  // before the two are compared.
  int64_t before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  ASSERT_TRUE(UpdateVersionMessage("", std::string(200, 'm'), t.repo).ok());
  utils::Json updated = utils::Json::parse(t.Read("versions/" + kHashV));
  EXPECT_EQ(updated["message"], std::string(200, 'm'));
  EXPECT_GE(updated["date"].get<int64_t>(), before);
  EXPECT_EQ(updated["items"], utils::Json::array({item}));
  EXPECT_EQ(updated["userdata"], file["userdata"]);
  EXPECT_FALSE(fs::exists(t.Path("versions/" + kHashV + "-revs.list")));

  EXPECT_EQ(UpdateVersionMessage("nope", "m", t.repo).Message(), "target nope not found");
}

TEST(Paths, StagedCopyNamesAndObjectPaths) {
  EXPECT_EQ(*GetFilenameHash(rel("art/hero.png")),
            "ad5298b5d431c196270cf5696aa93dc5c0df163f84574d3475d73b6d8209e21c.png");
  // The dot in the folder name dir.d is no extension of the file, so the name is the 64 characters
  // of the path's hash alone.
  std::string makefile = *GetFilenameHash(rel("dir.d/Makefile"));
  EXPECT_EQ(makefile.size(), 64u);
  EXPECT_EQ(makefile, *utils::StringToHash("dir.d/Makefile"));
  EXPECT_NE(*GetFilenameHash(rel("Assets/hero.png")), *GetFilenameHash(rel("Assets/hero.PNG")));

  EXPECT_EQ(utils::HashToRelPath("abcdef.png")->String(), "ab/cd/abcdef.png");
  // A hash needs enough characters for two folder names of two characters, and neither may be a
  // step upwards: ab..cd would give ab/../ab..cd.
  const char* refused[] = {"abc", "../../etc", "ab/..x", "....", "ab..cd"};
  for (const char* hash : refused) EXPECT_FALSE(utils::HashToRelPath(hash).ok()) << hash;
}

TEST(Paths, StageFoldersNeedSafeNames) {
  TestRepo t;
  Result<AbsPath> made = MkStageDir("main", t.repo);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->String(), t.Path("stages/main"));
  EXPECT_TRUE(fs::is_directory(t.Path("stages/main")));
  EXPECT_TRUE(MkStageDir("main", t.repo).ok());  // an existing folder is fine
  EXPECT_EQ(GetStageOdbDir("main", t.repo)->String(), t.Path("stages/main/objects"));
  EXPECT_EQ(MkStageDir("../../outside", t.repo).error().Message(),
            "invalid stage name \"../../outside\": it holds \"/\"");
  EXPECT_FALSE(GetStageOdbDir(".hidden", t.repo).ok());
}

}  // namespace
}  // namespace repo
