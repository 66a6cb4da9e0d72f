/*
 * Checks repository queries at two levels: the text that a selection builds, compared character
 * for character, and the answers of whole queries over a small repository. The fixture writes two
 * versions, their parents, the revision list, two tracks and HEAD to disk, then reads them back as
 * a snapshot for each query. Tests parse the JSON answer and compare its parts with the values
 * written at the start, so the hashes, sizes and times set up here recur in the expectations.
 * Failing queries are compared by their exact message.
 */
#include "core/repo/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/repo/testrepo_test.h"
#include "core/utils/utils.h"

namespace repo {
namespace {

using utils::Json;

// Hashes of one repeated letter have the full length of 64 and are easy to recognise in a
// failure's output.
const Hash kFirst(64, 'a');
const Hash kSecond(64, 'b');

// Size and time derive from the revision, so an expectation can be worked out from it: revision 2
// gives size 200 and mtime 1600000000002.
JsonVersionItem fileItem(std::string path, std::string hash, int64_t revision) {
  JsonVersionItem item;
  item.Type = "F";
  item.Path = std::move(path);
  item.Hash = std::move(hash);
  item.Stats = VersionStats{100 * revision, 1600000000000 + revision};
  item.Revision = revision;
  return item;
}

// Two versions: the second, on the track main named by HEAD, has the first
// (track old) as parent. revs.list holds the latest revision of each path.
class RepoQuery : public ::testing::Test {
 protected:
  // The second version repeats a.txt unchanged at revision 1 and gives dir/d.txt the same hash as
  // a.txt. The tests of revisions and of the where argument depend on both.
  void SetUp() override {
    const Repository& repository = fixture.repo;
    RevisionMap revisions;
    writeVersion({kFirst, "first", 1700000000123, {fileItem("a.txt", "h1.txt", 1)}}, {}, revisions);
    writeVersion({kSecond,
                  "second <&>",
                  1700000000999,
                  {fileItem("a.txt", "h1.txt", 1), fileItem("b.png", "h2.png", 2), fileItem("dir/c.txt", "h3.txt", 3),
                   fileItem("dir/d.txt", "h1.txt", 4)}},
                 {kFirst}, revisions);
    // The list is written once, after both versions have added their paths to the map, and so
    // holds four entries. Written earlier, it would lack the second version's paths.
    ASSERT_FALSE(WriteRevisionList(revisions, repository));
    ASSERT_FALSE(WriteRef(Reference{"main", kSecond}, repository));
    ASSERT_FALSE(WriteRef(Reference{"old", kFirst}, repository));
    ASSERT_FALSE(WriteHeadFile("main", repository));
  }

  // Stores one version together with its parents, and records its items in the shared map by path,
  // where a later version's revision replaces an earlier one. An empty parents list is valid and
  // marks a first version.
  void writeVersion(JsonVersion version, const std::vector<Hash>& parents, RevisionMap& revisions) {
    for (const JsonVersionItem& item : version.Items) revisions[builtins::NewRelPath(item.Path)] = item.Revision;
    ASSERT_FALSE(WriteJsonVersionAndVersionRevsList(&revisions, fixture.repo, version));
    ASSERT_FALSE(WriteAppendParentsList(version.Hash, parents, fixture.repo));
  }

  // Reads the repository from disk anew on each call, so a test sees the files it changed just
  // before.
  RepositorySnapshot snapshot() {
    Result<RepositorySnapshot> taken = fixture.repo.TakeSnapshotAllVersions({});
    EXPECT_TRUE(taken.ok()) << taken.error().Message();
    // After a failed read the test goes on with an empty snapshot, and the expectation above has
    // already marked it as failed.
    return taken.ok() ? std::move(*taken) : RepositorySnapshot{};
  }

  // The data of a query that succeeds.
  Json query(const std::string& text) {
    // The snapshot is a local of its own because the graph inside Query refers to it while the
    // text is executed.
    RepositorySnapshot taken = snapshot();
    Result<std::string> result = fixture.repo.Query(taken, QueryRepoParams{.QueryParam = {text}});
    EXPECT_TRUE(result.ok()) << text << ": " << result.error().Message();
    if (!result.ok()) return Json();
    Json parsed = Json::parse(*result);
    // A successful answer has "data" as its single top-level key.
    EXPECT_EQ(parsed.size(), 1u) << *result;
    return parsed["data"]["repo"];
  }

  // The items of the second version that a versions query returns.
  std::vector<std::string> secondItems(const std::string& itemsField) {
    // The field is pasted in with its arguments and must not carry an alias, since the answer is
    // read under the key "items".
    Json versions = query("{ repo { versions { hash " + itemsField + " { path } } } }")["versions"];
    std::vector<std::string> paths;
    for (const Json& version : versions) {
      // The version is found by its hash, so the result does not depend on the order of the
      // versions. If it is absent the list stays empty.
      if (version["hash"] != kSecond) continue;
      for (const Json& item : version["items"]) paths.push_back(item["path"]);
    }
    return paths;
  }

  // GoogleTest makes a new fixture object for each test, so a changed HEAD or configuration does
  // not reach the next one.
  TestRepo fixture;
};

// Needs no repository, because the text depends on the flags alone.
TEST(BuildRepoQuery, SelectionsMakeTheQueryText) {
  // The long selections are spelled out again here, so a change to the wording in the builder has
  // to be repeated in this test.
  const std::string status =
      "statusitems { path status statusdelta { headtostage { type size mtime mode symlink } "
      "stagetoworkdir { type size mtime mode symlink } restoreinfo { origin revision } } } ";
  const std::string items =
      "items { type hash path revision stats { size mtime } storage { platform uri state downloadurl "
      "storagemetadata { headername headervalue } } } ";
  struct Case {
    QueryRepoParams params;
    std::string text;
  };
  // Spaces and the tab after "revisions" count in the comparison. The third case shows that
  // Outstanding, Info and User leave the text as it is with Head alone.
  const Case cases[] = {
      {{.StatusItems = true, .Versions = true, .Dir = true},
       "{ repo { " + status + "versions { date message hash } dir { workdir commondir } } } "},
      {{.Head = true}, "{ repo { head { target isdetached hash } } } "},
      {{.Head = true, .Outstanding = true, .Info = true, .User = true}, "{ repo { head { target isdetached hash } } } "},
      {{.Head = true, .Versions = true, .Revisions = true, .VersionItems = true, .Parents = true, .References = true},
       "{ repo { head { target isdetached hash } parents references { name hash } revisions\t{ path revision } "
       "versions { date message hash " +
           items + "} } } "},
      {{.Dir = true, .Config = true},
       "{ repo { dir { workdir commondir } config { ignore { patternmatching items } configpath } } } "},
  };
  for (const Case& c : cases) {
    Result<std::string> text = buildRepoQuery(c.params);
    ASSERT_TRUE(text.ok()) << c.text << ": " << text.error().Message();
    EXPECT_EQ(*text, c.text);
  }

  struct Refused {
    QueryRepoParams params;
    std::string message;
  };
  // The second case fixes the order of the checks: with both flags set and no versions, the
  // message is about revisions. The last two show that flags which add no text are refused just
  // like an empty selection.
  const Refused refused[] = {
      {{.Revisions = true}, "Cannot query revisions without versions"},
      {{.Revisions = true, .VersionItems = true}, "Cannot query revisions without versions"},
      {{.Head = true, .VersionItems = true}, "Cannot query version items without versions"},
      {{}, "Cannot query outstanding items or user information: the repository graph has neither"},
      {{.Outstanding = true, .Info = true, .User = true},
       "Cannot query outstanding items or user information: the repository graph has neither"},
  };
  for (const Refused& r : refused) {
    Result<std::string> text = buildRepoQuery(r.params);
    ASSERT_FALSE(text.ok()) << r.message;
    EXPECT_EQ(text.error().Message(), r.message);
  }
}

// Runs the whole path from flags to JSON, without a query text of the caller's.
TEST_F(RepoQuery, BuiltQueryReadsTheSnapshot) {
  RepositorySnapshot taken = snapshot();
  Result<std::string> text = fixture.repo.Query(
      taken, QueryRepoParams{.Head = true, .Versions = true, .Dir = true, .Revisions = true, .Parents = true,
                             .References = true});
  ASSERT_TRUE(text.ok()) << text.error().Message();
  Json repo = Json::parse(*text)["data"]["repo"];

  EXPECT_EQ(repo["head"], Json({{"target", "main"}, {"isdetached", false}, {"hash", kSecond}}));
  // A first version's parent list holds one empty hash, as parents.list reads.
  EXPECT_EQ(repo["parents"], Json::array({Json::array({"", kFirst}), Json::array({kFirst, kSecond})}));
  // The expected text is parsed rather than built from nested braces, so it is plainly an array of
  // two objects.
  EXPECT_EQ(repo["references"],
            Json::parse(R"([{"name": "main", "hash": ")" + kSecond + R"("}, {"name": "old", "hash": ")" + kFirst +
                        R"("}])"));
  // Though a.txt is in both versions, it appears once, since the list has one entry per path.
  EXPECT_EQ(repo["revisions"], Json::parse(R"([{"path": "a.txt", "revision": 1}, {"path": "b.png", "revision": 2},
      {"path": "dir/c.txt", "revision": 3}, {"path": "dir/d.txt", "revision": 4}])"));
  ASSERT_EQ(repo["versions"].size(), 2u);
  // Items are missing from the expected object because the VersionItems flag was not set.
  EXPECT_EQ(repo["versions"][1], Json({{"date", 1700000000999}, {"message", "second <&>"}, {"hash", kSecond}}));
  EXPECT_EQ(repo["dir"], Json({{"workdir", fixture.repo.Workdir.String()}, {"commondir", fixture.repo.Commondir.String()}}));
  // Dates are whole milliseconds, and texts go through the system's writer.
  EXPECT_NE(text->find("\"date\": 1700000000123,"), std::string::npos) << *text;
  // Parsing turns the escapes back into "<&>", so the comparison of the parsed message above
  // cannot show them; the raw text has to be searched.
  EXPECT_NE(text->find("second \\u003c\\u0026\\u003e"), std::string::npos) << *text;
}

// A where argument narrows the items to one at most, even when several match.
TEST_F(RepoQuery, WhereKeepsTheFirstMatchingItem) {
  struct Case {
    std::string field;
    std::vector<std::string> paths;
  };
  // The hash h1.txt belongs to both a.txt and dir/d.txt, and the earlier of the two is returned.
  // In the case with two fields, b.png matches by revision 2 and comes before dir/d.txt, which
  // matches by path.
  const Case cases[] = {
      {"items", {"a.txt", "b.png", "dir/c.txt", "dir/d.txt"}},
      {"items(where: {path: \"dir/c.txt\"})", {"dir/c.txt"}},
      {"items(where: {hash: \"h1.txt\"})", {"a.txt"}},
      {"items(where: {revision: 4})", {"dir/d.txt"}},
      // Either field may match; the first item matching one of them wins.
      {"items(where: {path: \"dir/d.txt\", revision: 2})", {"b.png"}},
      {"items(where: {path: \"missing\"})", {}},
      // The mirrored arguments are accepted and select nothing.
      {"items(type: \"D\")", {"a.txt", "b.png", "dir/c.txt", "dir/d.txt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(secondItems(c.field), c.paths) << c.field;
}

// An alias replaces the field's name as the key in the answer, at the top level as well as inside
// a version, and works together with arguments.
TEST_F(RepoQuery, AliasesAndNestedSelections) {
  Json repo = query(
      "{ repo { current: head { h: hash } versions { hash only: items(where: {path: \"b.png\"}) { "
      "path stats { size mtime } storage { uri } } } first: references { name } } }");
  EXPECT_EQ(repo["current"], Json({{"h", kSecond}}));
  EXPECT_EQ(repo["first"], Json::parse(R"([{"name": "main"}, {"name": "old"}])"));
  const Json& second = repo["versions"][1];
  EXPECT_EQ(second["hash"], kSecond);
  // Size and time follow from revision 2. The item was written without storage, which reads as an
  // empty list and not as null.
  EXPECT_EQ(second["only"], Json::parse(R"([{"path": "b.png", "stats": {"size": 200, "mtime": 1600000000002},
      "storage": []}])"));
}

TEST_F(RepoQuery, InfoAndConfiguration) {
  // The path climbs one level because the file has to land directly in the working folder, where
  // the configuration is looked up.
  fixture.Write("../.tavixconfig.yaml", "ignore:\n  pattern_matching: glob\n  items: [\"*.tmp\", \"a\", \"b\", \"c\"]\n");
  auto configuration = config::ReadConfig(config::ConfigPath(fixture.repo.Workdir, {}));
  ASSERT_TRUE(configuration.ok());
  // The graph copies the configuration from the repository object when a query starts, so it has
  // to be set before the query.
  fixture.repo.Config = *configuration;
  Json repo = query(
      "{ repo { info { creator { name } features { requireinclude tracktavixconfig } } "
      "config { configpath ignore { patternmatching all: items some: items(skip: 1, limit: 2) "
      "last: items(skip: 9) } } } }");
  // Info can be reached only through a given text like this one; the flag of that name adds
  // nothing to a built text.
  EXPECT_EQ(repo["info"],
            Json({{"creator", {{"name", std::string(kCreatorName)}}},
                  {"features", {{"requireinclude", false}, {"tracktavixconfig", false}}}}));
  EXPECT_EQ(repo["config"]["configpath"], fixture.repo.Workdir.Join(".tavixconfig.yaml").String());
  const Json& ignore = repo["config"]["ignore"];
  EXPECT_EQ(ignore["patternmatching"], "glob");
  EXPECT_EQ(ignore["all"], Json({"*.tmp", "a", "b", "c"}));
  // Of the four items, skip 1 passes over "*.tmp" and limit 2 then takes "a" and "b".
  EXPECT_EQ(ignore["some"], Json({"a", "b"}));
  // A skip beyond the end still leaves the last item: 9 over four items gives "c", not an empty
  // list.
  EXPECT_EQ(ignore["last"], Json({"c"}));
}

TEST_F(RepoQuery, FailuresReturnNoText) {
  struct Case {
    std::string query;
    std::string message;
  };
  // The first two texts are well formed but ask for an argument or a field that the graph does not
  // have. The third opens three braces and closes two, so it fails while being parsed.
  const Case cases[] = {
      {"{ repo { versions { items(skip: 1) { path } } } }", "Unknown argument \"skip\" on field \"JsonVersion.items\"."},
      {"{ repo { nope } }", "Cannot query field \"nope\" on type \"repoGraph\"."},
      {"{ repo { head { hash } }", "Syntax Error: Expected Name, found <EOF>."},
  };
  for (const Case& c : cases) {
    RepositorySnapshot taken = snapshot();
    Result<std::string> text = fixture.repo.Query(taken, QueryRepoParams{.QueryParam = {c.query}});
    ASSERT_FALSE(text.ok()) << c.query;
    EXPECT_EQ(text.error().Message(), c.message);
  }

  // A HEAD that names nothing fails before any query runs.
  ASSERT_FALSE(WriteHeadFile("gone", fixture.repo));
  Result<RepositorySnapshot> taken = readSnapshot(fixture.repo);
  // Reading the snapshot still succeeds with such a HEAD, which places the failure below in Query
  // itself.
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  // Only the folders are selected, and they do not depend on HEAD, yet the query fails because
  // HEAD is resolved first for every query.
  Result<std::string> text = fixture.repo.Query(*taken, QueryRepoParams{.Dir = true});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "target gone not found");
}

TEST_F(RepoQuery, StatusItemsAreComputedOnlyWhenSelected) {
  fixture.Write("../new.txt", "new\n");
  Json status = query("{ repo { statusitems { path status statusdelta { stagetoworkdir { type size } } } } }");
  Json expected = Json::array();
  // The fixture records these four files in the version but puts none of them in the working
  // folder, so each is reported as gone, with size 0.
  for (const char* gone : {"a.txt", "b.png", "dir/c.txt", "dir/d.txt"}) {
    expected.push_back({{"path", gone}, {"status", 16}, {"statusdelta", {{"stagetoworkdir", {{"type", "F"}, {"size", 0}}}}}});
  }
  // Size 4 is the three letters of "new" and the line break.
  expected.push_back({{"path", "new.txt"}, {"status", 8}, {"statusdelta", {{"stagetoworkdir", {{"type", "F"}, {"size", 4}}}}}});
  EXPECT_EQ(status["statusitems"], expected);

  // Without the HEAD version the status fails, which fails only the queries
  // that select it.
  Result<RepositorySnapshot> withoutVersions = readSnapshot(fixture.repo);
  ASSERT_TRUE(withoutVersions.ok()) << withoutVersions.error().Message();
  // Succeeds because the status function is not called when its field is not selected.
  Result<std::string> head = fixture.repo.Query(*withoutVersions, QueryRepoParams{.Head = true});
  EXPECT_TRUE(head.ok()) << head.error().Message();
  // The same snapshot with one more flag: now the status runs, and its error replaces the whole
  // answer, head included.
  Result<std::string> failed = fixture.repo.Query(*withoutVersions, QueryRepoParams{.Head = true, .StatusItems = true});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "version head does not exist");
}

TEST_F(RepoQuery, HeadOfADetachedAndOfAnEmptyRepository) {
  // HEAD now holds a hash instead of a track's name, so target and hash are equal and the head
  // counts as detached.
  ASSERT_FALSE(WriteHeadFile(kFirst, fixture.repo));
  EXPECT_EQ(query("{ repo { head { hash target isdetached } } }")["head"],
            Json({{"hash", kFirst}, {"target", kFirst}, {"isdetached", true}}));

  // A second repository is needed here, since the fixture's own already has versions and tracks.
  TestRepo empty;
  Result<RepositorySnapshot> taken = empty.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  // HEAD has nothing to resolve to, so the query relies on the empty hash being accepted. Parents
  // and versions come back as empty lists, not as null.
  Result<std::string> text = empty.repo.Query(*taken, QueryRepoParams{.Head = true, .Versions = true, .Parents = true});
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // An empty HEAD without tracks is not detached.
  EXPECT_EQ(Json::parse(*text), Json::parse(R"({"data": {"repo": {"head": {"target": "", "isdetached": false, "hash": ""},
      "parents": [], "versions": []}}})"));
}

}  // namespace
}  // namespace repo
