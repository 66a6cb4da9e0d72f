// query app graphql, query repo (and query repo graphql) and query workdirs,
// run as the front end runs them over repositories built with the repository
// library. jq reads the JSON the commands print.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/protoapi/tavix.pb.h"
#include "core/repo/refs.h"
#include "core/repo/repository.h"
#include "core/repo/version.h"
#include "harness/run.h"

namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using Json = nlohmann::ordered_json;

// The letters sort in the order the versions are made, and the dates rise the same way, so tests
// can index versions[1] to mean the second version. The hashes also serve as file names under
// .tavix/versions and as keys in the JSON and proto answers.
const std::string kFirst(64, 'a');
const std::string kSecond(64, 'b');

// Size and time are derived from the revision, so expected values can be worked out by hand:
// revision 3 gives size 30 and time 1600000000003. The sizes 10, 20 and 30 in the graph tests come
// from here, so changing the formula breaks those expectations.
repo::JsonVersionItem fileItem(std::string path, std::string hash, int64_t revision) {
  repo::JsonVersionItem item;
  item.Type = "F";
  item.Path = std::move(path);
  item.Hash = std::move(hash);
  item.Stats = repo::VersionStats{10 * revision, 1600000000000 + revision};
  item.Revision = revision;
  return item;
}

// gtest builds a new fixture for each test, so each one starts with its own temporary home. A test
// that needs a repository calls MakeRepository first, then Run starts the built program in the
// workdir, and Jq or ErrorMessage reduces the output to one string to compare.
class Query : public ::testing::Test {
 protected:
  void SetUp() override {
    // home_ is already set here, because members are constructed before SetUp runs. The last
    // argument 1 replaces values inherited from the environment that started the tests.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  }

  RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    harness::RunOptions options = harness::CleanTavixOptions(home_, std::move(args), {}, workdir());
    options.input = input;
    // The working directory has to exist before the program starts in it. Workdirs never calls
    // MakeRepository, so nothing else would have created it there.
    fs::create_directories(options.cwd);
    return harness::RunProgram(harness::BuiltProgram("bin/tavix"), options);
  }

  // jq's compact answer to a filter over the text.
  static std::string Jq(const std::string& filter, const std::string& text) {
    // With -c each result takes one line and object keys keep their input order, so comparing the
    // returned string also checks key order. Filters that use keys instead of keys_unsorted get
    // sorted names.
    harness::RunOptions options;
    options.args = {"-c", filter};
    options.input = text;
    RunResult r = harness::RunProgram("/usr/bin/jq", options);
    EXPECT_EQ(r.status, 0) << filter << "\n" << r.err << "\n" << text;
    // Just the final line break goes. A filter that yields several results would still return them
    // separated by line breaks, which is why the tests gather lists inside [ ].
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  static std::string ErrorMessage(const RunResult& r) {
    // The false argument makes a parse failure return a discarded value instead of throwing. That
    // has to be tested before the header is indexed, since indexing a discarded value throws. The
    // fallback text carries the raw output, so a failed comparison shows what was printed.
    auto parsed = nlohmann::json::parse(r.out, nullptr, false);
    if (parsed.is_discarded() || parsed["header"]["type"] != "error") return "<no error envelope> " + r.out;
    return parsed["body"]["message"];
  }

  std::string workdir() const { return home_ + "/w"; }
  // The working and common folders as compact JSON.
  std::string folders() const {
    // An ordered_json keeps workdir before commondir, matching the order in the program's answer.
    // The plain json type sorts its keys and would put commondir first, so the string comparison
    // would fail.
    return Json{{"workdir", workdir()}, {"commondir", workdir() + "/.tavix"}}.dump();
  }

  // Two versions; the second, on the track main that HEAD names, has the
  // first as parent. One file of the workdir is left as it was.
  repo::Repository MakeRepository() {
    auto made = repo::Create(repo::RepoInit{builtins::NewAbsPath(workdir()), {}}, {});
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a Repository.
    EXPECT_TRUE(made.ok()) << made.error().Message();
    // One map collects path to revision over both versions and is written once after them. It ends
    // as a.txt 1, b.png 2 and dir/c.txt 3, the list the --revisions case expects.
    repo::RevisionMap revisions;
    writeVersion(*made, {kFirst, "first", 1700000000123, {fileItem("a.txt", "h1.txt", 1)}}, {}, revisions);
    writeVersion(*made,
                 {kSecond,
                  "second",
                  1700000000999,
                  {fileItem("a.txt", "h1.txt", 1), fileItem("b.png", "h2.png", 2), fileItem("dir/c.txt", "h3.txt", 3)}},
                 {kFirst}, revisions);
    EXPECT_FALSE(repo::WriteRevisionList(revisions, *made));
    EXPECT_FALSE(repo::WriteRef(repo::Reference{"main", kSecond}, *made));
    EXPECT_FALSE(repo::WriteHeadFile("main", *made));
    // The ten bytes equal the size recorded for a.txt, 10 * 1, so its size does not count as a
    // change in the status test. b.png and dir/c.txt are never created on disk.
    harness::WriteFile(workdir() + "/a.txt", "0123456789");
    return *made;
  }

  static void writeVersion(const repo::Repository& repository, const repo::JsonVersion& version,
                           const std::vector<std::string>& parents, repo::RevisionMap& revisions) {
    // The map is filled before the version is written, because the write below receives it. A path
    // that occurs in both versions is simply assigned again, as a.txt is with revision 1.
    for (const auto& item : version.Items) revisions[builtins::NewRelPath(item.Path)] = item.Revision;
    EXPECT_FALSE(repo::WriteJsonVersionAndVersionRevsList(&revisions, repository, version));
    // An empty parents list is passed for the first version, and the program later reports it as a
    // single empty parent, [""].
    EXPECT_FALSE(repo::WriteAppendParentsList(version.Hash, parents, repository));
  }

  // Must stay declared before home_: members are initialised in declaration order, and
  // fs::canonical throws when the path does not exist yet.
  harness::TempDir tmp_;
  // Canonical, because the program reports the folders it finds itself.
  std::string home_ = fs::canonical(tmp_.path()).string();
};

TEST_F(Query, AppGraphqlPrintsJsonTextInEveryFormat) {
  for (const char* format : {"human", "json", "proto", "yaml"}) {
    RunResult r = Run({"query", "app", "graphql", "--format", format});
    ASSERT_EQ(r.status, 0) << format << ": " << r.out << r.err;
    EXPECT_EQ(Jq(".data.app | keys_unsorted", r.out), R"(["version","fullversion","buildsettings","name"])") << format;
    EXPECT_EQ(Jq(".data.app.name", r.out), "\"tavix\"");
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test
    // for the two-space indentation.
    EXPECT_EQ(r.out.rfind("{\n  \"data\": {\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '}') << "no line break after the text";
  }

  // The alias n replaces name in the answer, and the other default fields disappear, so a given
  // query replaces the default one entirely.
  RunResult custom = Run({"query", "app", "graphql", "-q", "{ app { n: name } }"});
  ASSERT_EQ(custom.status, 0) << custom.out;
  EXPECT_EQ(Jq(".", custom.out), R"({"data":{"app":{"n":"tavix"}}})");

  RunResult invalid = Run({"query", "app", "graphql", "--query", "{ app { nope } }", "--format", "json"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(ErrorMessage(invalid), "Cannot query field \"nope\" on type \"appInfo\".");
}

TEST_F(Query, RepoWithoutFlagsIsEmptyButTakesTheSnapshot) {
  MakeRepository();
  // No -s and no -d: the body keeps its full shape, with each part present but empty.
  RunResult r = Run({"query", "repo", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Jq(".header.name", r.out), "\"repo.CmdGet\"");
  EXPECT_EQ(Jq(".body", r.out),
            R"({"dirInfo":{"workdir":"","commondir":""},"versions":{},)"
            R"("head":{"hash":"","target":"","isDetached":false},"references":{},"parents":{}})");

  // Every version is read, even when none is asked for.
  harness::WriteFile(workdir() + "/.tavix/versions/" + kFirst, "{not json");
  RunResult broken = Run({"query", "repo", "--format", "json"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(ErrorMessage(broken).find(kFirst), std::string::npos) << broken.out;
}

TEST_F(Query, RepoSnapshotPartsSelectTheResult) {
  MakeRepository();
  // The name unknown is passed over without an error, and the order of the names does not matter,
  // as items,versions further down shows.
  RunResult headAndVersions = Run({"query", "repo", "-s", "versions,head,unknown", "--format", "json"});
  ASSERT_EQ(headAndVersions.status, 0) << headAndVersions.out;
  const std::string& out = headAndVersions.out;
  EXPECT_EQ(Jq(".body.head", out), R"({"hash":")" + kSecond + R"(","target":"main","isDetached":false})");
  EXPECT_EQ(Jq(".body.versions | keys", out), "[\"" + kFirst + "\",\"" + kSecond + "\"]");
  // Without the items part both versions still appear, but hold no items. jq gives length 0 for
  // null as well as for an empty object, so this check accepts either.
  EXPECT_EQ(Jq("[.body.versions[].items | length]", out), "[0,0]");
  EXPECT_EQ(Jq(".body.versions[\"" + kSecond + "\"] | [.message, .hash]", out), "[\"second\",\"" + kSecond + "\"]");
  EXPECT_EQ(Jq(".body | [.references, .parents, .dirInfo.workdir]", out), R"([{},{},""])");

  // The snapshot reads versions with their folder items.
  RunResult withItems = Run({"query", "repo", "--snapshot", "items,versions", "--format", "json"});
  ASSERT_EQ(withItems.status, 0) << withItems.out;
  // dir was never stored by MakeRepository. The folder entry is added when the version is read,
  // derived from the path dir/c.txt.
  EXPECT_EQ(Jq(".body.versions[\"" + kSecond + "\"].items | keys", withItems.out),
            R"(["a.txt","b.png","dir","dir/c.txt"])");
  EXPECT_EQ(Jq(".body.versions[\"" + kSecond + "\"].items[\"b.png\"] | [.hash, .revision]", withItems.out),
            R"(["h2.png",2])");

  // The folders come from -d and not from a name in -s. Versions were not asked for, so they come
  // back as an empty object.
  RunResult others = Run({"query", "repo", "-d", "-s", "references,parents", "--format", "json-pretty"});
  ASSERT_EQ(others.status, 0) << others.out;
  EXPECT_EQ(Jq(".body.dirInfo", others.out), folders());
  EXPECT_EQ(Jq(".body.references", others.out), R"({"main":{"name":"main","hash":")" + kSecond + R"("}})");
  EXPECT_EQ(Jq(".body.parents", others.out),
            R"({")" + kFirst + R"(":{"parents":[""]},")" + kSecond + R"(":{"parents":[")" + kFirst + R"("]}})");
  EXPECT_EQ(Jq(".body.versions", others.out), "{}");
}

TEST_F(Query, RepoInHumanAndProto) {
  MakeRepository();
  RunResult human = Run({"query", "repo", "-d", "-s", "head"});
  ASSERT_EQ(human.status, 0) << human.out;
  EXPECT_NE(human.out.find("DirInfo     {" + workdir() + " " + workdir() + "/.tavix}\n"), std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("Head        {" + kSecond + " main false}\n"), std::string::npos) << human.out;

  RunResult proto = Run({"query", "repo", "-s", "versions,items,head,references,parents", "--format", "proto"});
  ASSERT_EQ(proto.status, 0) << proto.err;
  size_t at = 0;
  // Reads one frame: a four-byte length, lowest byte first, then that many bytes. For the length
  // bytes 05 01 00 00 the loop starts at the highest byte and ends with 1 * 256 + 5 = 261, and at
  // moves on by 265. Each call continues where the last one stopped, so the header must be read
  // before the body.
  auto frame = [&proto, &at] {
    uint32_t length = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise extend its sign and set the upper bits of the length. at() throws if the output is
    // too short.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(proto.out.at(at + size_t(i)));
    std::string bytes = proto.out.substr(at + 4, length);
    at += 4 + length;
    return bytes;
  };
  protoapi::ProtoHeader header;
  ASSERT_TRUE(header.ParseFromString(frame()));
  EXPECT_EQ(header.type(), "response");
  protoapi::ProtoCmdGet body;
  ASSERT_TRUE(body.ParseFromString(frame()));
  // Reaching the exact end shows that the output is two frames with nothing after them.
  EXPECT_EQ(at, proto.out.size());
  // The message is present although -d was not given; its fields are just empty.
  EXPECT_TRUE(body.has_dirinfo());
  EXPECT_EQ(body.dirinfo().workdir(), "");
  EXPECT_EQ(body.head().hash(), kSecond);
  EXPECT_EQ(body.head().target(), "main");
  ASSERT_EQ(body.versions().count(kSecond), 1u);
  const protoapi::ProtoVersion& second = body.versions().at(kSecond);
  EXPECT_EQ(second.date(), 1700000000999);
  ASSERT_EQ(second.items().count("dir/c.txt"), 1u);
  EXPECT_EQ(second.items().at("dir/c.txt").revision(), 3);
  EXPECT_EQ(body.references().at("main").hash(), kSecond);
  ASSERT_EQ(body.parents().at(kSecond).parents_size(), 1);
  EXPECT_EQ(body.parents().at(kSecond).parents(0), kFirst);
}

TEST_F(Query, RepoGraphqlDefaultSelection) {
  MakeRepository();
  for (const char* format : {"human", "json", "proto"}) {
    RunResult r = Run({"query", "repo", "graphql", "--format", format});
    ASSERT_EQ(r.status, 0) << format << ": " << r.out << r.err;
    // The repository graph ends its text with a line break, unlike query app graphql, which ends
    // at the closing brace.
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(Jq(".data.repo | keys_unsorted", r.out), R"(["statusitems","versions","dir"])") << format;
  }
  // a.txt has the size of its version item but other content: its time and
  // content differ; the other two are missing.
  RunResult r = Run({"query", "repo", "graphql"});
  // 384 is 256 + 128, two flags set together for the time and the content, while 16 stands alone
  // for a missing file.
  EXPECT_EQ(Jq("[.data.repo.statusitems[] | [.path, .status]]", r.out),
            R"([["a.txt",384],["b.png",16],["dir/c.txt",16]])");
  EXPECT_EQ(Jq(".data.repo.statusitems[0].statusdelta.stagetoworkdir | [.type, .size]", r.out), R"(["F",10])");
  EXPECT_EQ(Jq("[.data.repo.versions[] | [.hash, .date, .message]]", r.out),
            "[[\"" + kFirst + "\",1700000000123,\"first\"],[\"" + kSecond + "\",1700000000999,\"second\"]]");
  EXPECT_EQ(Jq(".data.repo.dir", r.out), folders());
}

TEST_F(Query, RepoGraphqlFlagsSelectParts) {
  MakeRepository();
  // One run of the command: its flags, the jq filter applied to the answer, and the compact JSON
  // expected from it.
  struct Case {
    std::vector<std::string> flags;
    std::string filter;
    std::string expected;
  };
  // The folder row has revision 0 and size 30, the size of the one file in it. Parents are pairs
  // of parent and child, with an empty parent for the first version. The answer lists revisions
  // before versions even though the flags come the other way round. --user and --outstanding add
  // nothing when --dir is there to select something; on their own they are refused, as
  // RepoGraphqlRefusals shows.
  const Case cases[] = {
      {{"--head"}, ".data.repo", R"({"head":{"target":"main","isdetached":false,"hash":")" + kSecond + R"("}})"},
      {{"--versions", "--items"},
       "[.data.repo.versions[1].items[] | [.path, .type, .revision, .stats.size]]",
       R"([["a.txt","F",1,10],["b.png","F",2,20],["dir","D",0,30],["dir/c.txt","F",3,30]])"},
      {{"--versions", "--revisions"}, ".data.repo | keys_unsorted", R"(["revisions","versions"])"},
      {{"--versions", "--revisions"}, "[.data.repo.revisions[] | [.path, .revision]]",
       R"([["a.txt",1],["b.png",2],["dir/c.txt",3]])"},
      {{"--parents", "--references"}, ".data.repo",
       Json{{"parents", Json::array({Json::array({"", kFirst}), Json::array({kFirst, kSecond})})},
            {"references", Json::array({Json{{"name", "main"}, {"hash", kSecond}}})}}
           .dump()},
      {{"--user", "--outstanding", "--dir"}, ".data.repo | keys", R"(["dir"])"},
      {{"--versions", "--config"},
       ".data.repo.config",
       R"({"ignore":{"patternmatching":"","items":[]},"configpath":""})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"query", "repo", "graphql"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(c.flags) << r.out << r.err;
    EXPECT_EQ(Jq(c.filter, r.out), c.expected) << testing::PrintToString(c.flags);
  }
}

// The command's own --config is a switch, not the configuration path: the
// order of its flags never changes the answer, and the ignore rules stay.
TEST_F(Query, RepoGraphqlFlagOrderDoesNotMatter) {
  MakeRepository();
  harness::WriteFile(workdir() + "/.tavixconfig.yaml",
                     "ignore:\n    pattern_matching: glob\n    items:\n        - \"*.tmp\"\n");
  RunResult configFirst = Run({"query", "repo", "graphql", "--config", "--status", "--format", "json"});
  RunResult statusFirst = Run({"query", "repo", "graphql", "--status", "--config", "--format", "json"});
  ASSERT_EQ(configFirst.status, 0) << configFirst.out << configFirst.err;
  ASSERT_EQ(statusFirst.status, 0) << statusFirst.out << statusFirst.err;
  // Checking the rule itself first keeps the comparison below from passing on two configurations
  // that are equal because both are empty.
  EXPECT_EQ(Jq(".data.repo.config.ignore.items", configFirst.out), R"(["*.tmp"])");
  EXPECT_EQ(Jq(".data.repo.config", configFirst.out), Jq(".data.repo.config", statusFirst.out));
}

TEST_F(Query, RepoGraphqlHeadReadsOnlyTheHeadVersion) {
  MakeRepository();
  // Damages the version HEAD does not name, after MakeRepository has written it. --head still
  // succeeds because it needs just the second version, while --versions runs into the broken file.
  harness::WriteFile(workdir() + "/.tavix/versions/" + kFirst, "{not json");
  RunResult head = Run({"query", "repo", "graphql", "--head"});
  EXPECT_EQ(head.status, 0) << head.out;
  RunResult versions = Run({"query", "repo", "graphql", "--versions", "--format", "json"});
  EXPECT_EQ(versions.status, 1) << versions.out;
}

TEST_F(Query, RepoGraphqlRefusals) {
  MakeRepository();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // --head does not satisfy --items; the message asks for --versions. The last two rows are errors
  // from checking the query text against the schema, so they name the field and its type.
  const Case cases[] = {
      {{"--items"}, "Cannot list version items without --versions"},
      {{"--items", "--head"}, "Cannot list version items without --versions"},
      {{"--revisions"}, "Cannot query revisions without versions"},
      {{"--user", "--outstanding"},
       "Cannot query outstanding items or user information: the repository graph has neither"},
      {{"-q", "{ repo { versions { items(skip: 1) { path } } } }"},
       "Unknown argument \"skip\" on field \"JsonVersion.items\"."},
      {{"--query", "{ repo { nope } }"}, "Cannot query field \"nope\" on type \"repoGraph\"."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"query", "repo", "graphql", "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(ErrorMessage(r), c.message) << testing::PrintToString(c.args);
  }

  // Outside a repository the open fails first.
  fs::remove_all(workdir() + "/.tavix");
  RunResult outside = Run({"query", "repo", "graphql", "--items", "--format", "json"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(ErrorMessage(outside), "Cannot list version items without --versions");
}

TEST_F(Query, RepoGraphqlCustomQuery) {
  MakeRepository();
  // The conditions inside where are alternatives: no path is called nothing, yet revision 3 still
  // finds dir/c.txt. The type argument X filters nothing out, so all has the four entries a.txt,
  // b.png, dir and dir/c.txt.
  const std::string query =
      "{ repo { versions { hash first: items(where: {path: \"b.png\"}) { path revision } "
      "either: items(where: {path: \"nothing\", revision: 3}) { path } all: items(type: \"X\") { path } } "
      "config { ignore { items(skip: 1, limit: 2) } } } }";
  // --head has no effect beside -q: the answer holds just the parts named in the query, in the
  // order of the query.
  RunResult r = Run({"query", "repo", "graphql", "-q", query, "--head"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Jq(".data.repo | keys_unsorted", r.out), R"(["versions","config"])");
  EXPECT_EQ(Jq(".data.repo.versions[1] | [.first, .either]", r.out),
            R"([[{"path":"b.png","revision":2}],[{"path":"dir/c.txt"}]])");
  EXPECT_EQ(Jq(".data.repo.versions[1].all | length", r.out), "4");

  // The front end passes its arguments as a JSON array on standard input, so a
  // query text kept in a file arrives whole, line breaks and quotes included.
  const std::string fromFile = "{\n  repo {\n    head { target }\n    # a comment\n  }\n}\n";
  RunResult piped = Run({"-stdin"}, Json::array({"query", "repo", "graphql", "--query", fromFile}).dump());
  ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
  EXPECT_EQ(Jq(".", piped.out), R"({"data":{"repo":{"head":{"target":"main"}}}})");
}

TEST_F(Query, Workdirs) {
  // Works without a repository and without a registry file, and gives an empty object. The proto
  // format still prints JSON text.
  RunResult none = Run({"query", "workdirs", "--format", "proto"});
  ASSERT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_EQ(none.out, "{\n    \"data\": {}\n}");

  const std::string registry = home_ + "/.config/Tarnwell Tavix/workdirs.yaml";
  // The names are out of order and the values hold <, & and >, so the expected text shows sorted
  // keys and escaped characters. It is compared directly, because jq would decode the escapes. The
  // key other lies outside mappings and is left out.
  harness::WriteFile(registry, "mappings:\n  zeta: /z\n  alpha: /a<&>\n  \"2024\": /y\nother: 1\n");
  RunResult some = Run({"query", "workdirs", "--format", "json"});
  ASSERT_EQ(some.status, 0) << some.out << some.err;
  EXPECT_EQ(some.out,
            "{\n"
            "    \"data\": {\n"
            "        \"2024\": \"/y\",\n"
            "        \"alpha\": \"/a\\u003c\\u0026\\u003e\",\n"
            "        \"zeta\": \"/z\"\n"
            "    }\n"
            "}");

  // Valid YAML without mappings gives null and status 0, distinct from the empty object for a
  // missing file.
  harness::WriteFile(registry, "other: 1\n");
  RunResult unusable = Run({"query", "workdirs"});
  ASSERT_EQ(unusable.status, 0) << unusable.out << unusable.err;
  EXPECT_EQ(unusable.out, "{\n    \"data\": null\n}");

  // The unclosed list is a YAML syntax error, which does fail the command, with a message that
  // names the registry file.
  harness::WriteFile(registry, "mappings: [unclosed\n");
  RunResult corrupt = Run({"query", "workdirs", "--format", "json"});
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_NE(ErrorMessage(corrupt).find("workdirs.yaml"), std::string::npos) << corrupt.out;
}

}  // namespace
