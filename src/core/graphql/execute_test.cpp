/*
 * Checks query execution from text to JSON: selection order, aliases, merging, list arguments,
 * output format, errors and the schema derived from C++ records. Many tests query the graph from
 * MakeGraph, whose Calls counters show which functions ran. Tests that look at locations, paths or
 * partial data build a Schema and call executeQuery themselves, because ExecuteGraphQlQuery gives
 * either the full text or a single error. The later tests define small records of their own, whose
 * Fields templates feed the schema derivation.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/builtins/paths.h"
#include "core/graphql/fixture_test_util.h"
#include "core/graphql/graphql.h"

namespace graphql {
namespace {

using fixture::Calls;
using fixture::Graph;
using fixture::MakeGraph;

// The data of a successful query.
Json run(const Graph& graph, const std::string& query) {
  Result<std::string> text = ExecuteGraphQlQuery("repo", query, graph);
  EXPECT_TRUE(text.ok()) << query << ": " << text.error().Message();
  // EXPECT_TRUE records a failure but goes on, so this return keeps the failed result from being
  // dereferenced below.
  if (!text.ok()) return Json();
  Json parsed = Json::parse(*text);
  // A single key means that `data` stands alone, with no `errors` beside it.
  EXPECT_EQ(parsed.size(), 1u);
  return parsed["data"];
}

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(Execute, CallsOnlySelectedFunctions) {
  Calls calls;
  Graph graph = MakeGraph(&calls);
  Json data = run(graph, "{ repo { head { hash } config { configpath } } }");
  EXPECT_EQ(data["repo"]["head"]["hash"], "v2");
  // Head and Config are plain members of the graph, so reading them runs none of the counted
  // functions.
  EXPECT_EQ(calls.versions, 0);
  EXPECT_EQ(calls.status, 0);
  EXPECT_EQ(calls.parents, 0);

  run(graph, "{ repo { versions { hash } } }");
  EXPECT_EQ(calls.versions, 1);
  EXPECT_EQ(calls.status, 0);
  EXPECT_EQ(calls.parents, 0);

  // A document that does not validate runs nothing.
  Result<std::string> invalid = ExecuteGraphQlQuery("repo", "{ repo { statusitems { path } nope } }", graph);
  EXPECT_FALSE(invalid.ok());
  EXPECT_EQ(calls.status, 0);
}

TEST(Execute, SelectionsNestAndKeepTheirOrder) {
  Calls calls;
  Graph graph = MakeGraph(&calls);
  Json data = run(graph, "{ repo { versions { message hash items { stats { mtime size } path } } parents } }");
  const Json& repo = data["repo"];
  EXPECT_EQ(keysOf(repo), (std::vector<std::string>{"versions", "parents"}));
  ASSERT_EQ(repo["versions"].size(), 2u);
  EXPECT_EQ(keysOf(repo["versions"][1]), (std::vector<std::string>{"message", "hash", "items"}));
  // Item 2 is b at revision 3, for which MakeItem sets size 10 * 3 = 30 and mtime 1000 * 3 = 3000.
  // The keys follow the query: stats before path, mtime before size.
  EXPECT_EQ(repo["versions"][1]["items"][2], Json::parse(R"({"stats": {"mtime": 3000, "size": 30}, "path": "b"})"));
  EXPECT_EQ(repo["parents"], Json::parse(R"([["v1"], ["v1", "v2"]])"));
}

TEST(Execute, AliasesNameTheResponseKeys) {
  Calls calls;
  Graph graph = MakeGraph(&calls);
  Json data = run(graph,
                  "{ r: repo { first: head { h: hash } second: head { target } head { t: target } "
                  "v1: versions { hash } v2: versions { message } } }");
  const Json& repo = data["r"];
  // Three selections read the same Head member but stay apart, since grouping goes by response
  // key: two have aliases, and the third falls back to its field name.
  EXPECT_EQ(keysOf(repo), (std::vector<std::string>{"first", "second", "head", "v1", "v2"}));
  EXPECT_EQ(repo["first"], Json::parse(R"({"h": "v2"})"));
  EXPECT_EQ(repo["second"], Json::parse(R"({"target": "main"})"));
  EXPECT_EQ(repo["head"], Json::parse(R"({"t": "main"})"));
  EXPECT_EQ(repo["v2"][0], Json::parse(R"({"message": "first"})"));
  // Each selection of a function field calls it.
  EXPECT_EQ(calls.versions, 2);
}

TEST(Execute, MergesFieldsAndFragments) {
  Calls calls;
  Graph graph = MakeGraph(&calls);
  Json data = run(graph,
                  "query Q { repo { head { hash } ...Head ... on Graph { head { isdetached } } ... { __typename } } }\n"
                  "fragment Head on Graph { head { target __typename } ...Head2 }\n"
                  "fragment Head2 on Graph { head { hash } }");
  const Json& repo = data["repo"];
  EXPECT_EQ(keysOf(repo), (std::vector<std::string>{"head", "__typename"}));
  // Four selections of head merge into one object. In the order met they add hash, then target and
  // __typename from Head, hash again from Head2, and isdetached from the inline fragment. The
  // repeated hash keeps its first place.
  EXPECT_EQ(repo["head"], Json::parse(R"({"hash": "v2", "target": "main", "__typename": "HeadInfo", "isdetached": false})"));
  EXPECT_EQ(repo["__typename"], "Graph");
  EXPECT_EQ(run(graph, "{ __typename }"), Json::parse(R"({"__typename": "RootQuery"})"));
}

// One row of a table test. `arguments` is pasted straight after the field name, so it carries its
// own parentheses and is empty for a plain field; `expected` lists the elements that remain, in
// order.
struct ListCase {
  std::string arguments;
  std::vector<std::string> expected;
};

TEST(Execute, WhereKeepsTheFirstMatchingElement) {
  Calls calls;
  Graph graph = MakeGraph(&calls);
  // The rows separate three kinds of nothing: no `where` or a null one leaves the list whole,
  // while an empty object or one with only null fields matches no element. For `{path: "c", hash:
  // "h2"}` the result is b:h2, because it stands before c:h4 in the list.
  const ListCase cases[] = {
      {"", {"a:h1", "b:h2", "b:h3", "c:h4"}},
      {"(where: {path: \"b\"})", {"b:h2"}},
      {"(where: {hash: \"h3\"})", {"b:h3"}},
      {"(where: {revision: 3})", {"b:h3"}},
      {"(where: {revision: 3.0})", {"b:h3"}},
      {"(where: {revision: 3.5})", {}},
      // Either field may match; the first element that matches one wins.
      {"(where: {path: \"zzz\", revision: 4})", {"c:h4"}},
      {"(where: {path: \"c\", hash: \"h2\"})", {"b:h2"}},
      {"(where: {path: \"none\"})", {}},
      {"(where: {})", {}},
      {"(where: {path: null})", {}},
      {"(where: null)", {"a:h1", "b:h2", "b:h3", "c:h4"}},
      // The mirrored arguments are accepted and change nothing.
      {"(type: \"D\")", {"a:h1", "b:h2", "b:h3", "c:h4"}},
      {"(type: \"D\", where: {type: \"F\"})", {"a:h1"}},
  };
  for (const ListCase& c : cases) {
    Json data = run(graph, "{ repo { versions { items" + c.arguments + " { path hash } } } }");
    std::vector<std::string> got;
    // Index 1 is the second version, the one with four items; b occurs there twice, so a match on
    // path alone shows that only the first is kept.
    for (const Json& item : data["repo"]["versions"][1]["items"]) {
      got.push_back(item["path"].get<std::string>() + ":" + item["hash"].get<std::string>());
    }
    EXPECT_EQ(got, c.expected) << c.arguments;
  }
}

TEST(Execute, SkipAndLimitCutPlainLists) {
  Calls calls;
  Graph graph = MakeGraph(&calls);
  // The list has four elements. With `skip` 2147483647 the start is min(2147483647, 3) = 3; adding
  // the same `limit` in 64 bits gives 2147483650, which is not below 4, so the end stays 4 and
  // cache/ is left.
  const ListCase cases[] = {
      {"", {"*.tmp", "build/", "*.log", "cache/"}},
      {"(skip: 1, limit: 2)", {"build/", "*.log"}},
      {"(skip: 1)", {"build/", "*.log", "cache/"}},
      {"(limit: 3)", {"*.tmp", "build/", "*.log"}},
      {"(limit: 4)", {"*.tmp", "build/", "*.log", "cache/"}},
      {"(limit: 99)", {"*.tmp", "build/", "*.log", "cache/"}},
      {"(limit: 0)", {}},
      // Skipping to or past the end keeps the last element.
      {"(skip: 3)", {"cache/"}},
      {"(skip: 4)", {"cache/"}},
      {"(skip: 2147483647, limit: 2147483647)", {"cache/"}},
      {"(skip: -1)", {}},
      {"(limit: -1)", {}},
      {"(skip: null, limit: null)", {"*.tmp", "build/", "*.log", "cache/"}},
  };
  for (const ListCase& c : cases) {
    Json data = run(graph, "{ repo { config { ignore { items" + c.arguments + " } } } }");
    EXPECT_EQ(data["repo"]["config"]["ignore"]["items"], Json(c.expected)) << c.arguments;
  }
  // On an empty list the rule of keeping the last element has nothing to keep: size - 1 would be
  // -1, so the window must be settled before that step.
  graph.Config.Ignore.Items.clear();
  EXPECT_EQ(run(graph, "{ repo { config { ignore { items(skip: 1) } } } }")["repo"]["config"]["ignore"]["items"],
            Json::array());
}

TEST(Execute, WritesNumbersAndTextAsTheJsonWriterDoes) {
  Calls calls;
  Graph graph = MakeGraph(&calls);
  Result<std::string> text = ExecuteGraphQlQuery("repo", "{ repo { versions { date message } } }", graph);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "{\n"
            "  \"data\": {\n"
            "    \"repo\": {\n"
            "      \"versions\": [\n"
            "        {\n"
            "          \"date\": 1700000000123,\n"
            "          \"message\": \"first\"\n"
            "        },\n"
            "        {\n"
            "          \"date\": 1700000000999,\n"
            "          \"message\": \"second \\u003c\\u0026\\u003e\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(Execute, TheFirstErrorFailsTheWholeQuery) {
  Calls calls;
  Graph graph = MakeGraph(&calls, /*statusError=*/true);
  Result<std::string> text = ExecuteGraphQlQuery("repo", "{ repo { head { hash } statusitems { path } } }", graph);
  // The head field resolves, but its data is dropped: the text form returns the cause of the first
  // error in place of partial data.
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "cannot read status cache /w/.tavix/status.cache: truncated");

  Result<std::string> syntax = ExecuteGraphQlQuery("repo", "{ repo { head { hash } }", graph);
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().Message(), "Syntax Error: Expected Name, found <EOF>.");

  Result<std::string> unknown = ExecuteGraphQlQuery("repo", "{ repo { nope } }", graph);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "Cannot query field \"nope\" on type \"Graph\".");

  // Each operation is valid by itself, so the document passes validation and is refused only by
  // the count check before execution.
  Result<std::string> two = ExecuteGraphQlQuery("repo", "query A { repo { parents } } query B { repo { parents } }", graph);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), "Must provide operation name if query contains multiple operations.");

  // There is no operation here either, but validation runs first, so the unused fragment is what
  // gets reported.
  Result<std::string> none = ExecuteGraphQlQuery("repo", "fragment F on Graph { parents }", graph);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "Fragment \"F\" is never used.");
}

TEST(Execute, ResponseListsErrorsWithLocationsAndPaths) {
  Calls calls;
  Graph graph = MakeGraph(&calls, /*statusError=*/true);
  Result<Schema> schema = BuildSchema("repo", graph);
  ASSERT_TRUE(schema.ok());

  Response failed = executeQuery("{ repo {\n  head { hash }\n  s: statusitems { path }\n} }", schema.value());
  // The location is that of the alias `s`, after two spaces on the third line. The path also uses
  // the response key `s`, not the field name statusitems. The head data is kept beside the null.
  EXPECT_EQ(failed.ToJson(), Json::parse(R"({
    "errors": [{
      "message": "cannot read status cache /w/.tavix/status.cache: truncated",
      "locations": [{"line": 3, "column": 3}],
      "path": ["repo", "s"]
    }],
    "data": {"repo": {"head": {"hash": "v2"}, "s": null}}
  })"));
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_TRUE(failed.errors[0].cause);

  // The document is refused before it runs, so the response has no `data` key at all, not even a
  // null one. Column 17 is where `nope` starts.
  Response invalid = executeQuery("{ repo { head { nope } } }", schema.value());
  EXPECT_EQ(invalid.ToJson(), Json::parse(R"({
    "errors": [{"message": "Cannot query field \"nope\" on type \"HeadInfo\".", "locations": [{"line": 1, "column": 17}]}]
  })"));
}

// Records of every field kind the derivation knows.
enum class Colour { Red = 1, Blue = 7 };

// The values are picked to reveal the conversion: 65535 is the largest uint16_t, Blue is 7
// although it is the second enumerator, and the NaN sits between two good elements so that its
// neighbours can be checked.
struct Kinds {
  bool Flag = true;
  int8_t Small = -8;
  uint16_t Unsigned = 65535;
  float Single = 0.5f;
  double Ratio = 2.5;
  Colour Tint = Colour::Blue;
  builtins::RelPath Rel = builtins::NewRelPath("Content/a.png");
  builtins::AbsPath Abs = builtins::NewAbsPath("/w/Content");
  std::chrono::sys_time<std::chrono::milliseconds> When{std::chrono::milliseconds(1714564800123)};
  std::array<int32_t, 3> Triple{1, 2, 3};
  std::vector<double> Values{1, std::numeric_limits<double>::quiet_NaN(), 3};
  std::optional<std::string> Maybe;
  std::map<std::string, int> Table;
  Lazy<std::string> Computed = [] { return Result<std::string>(std::string("computed")); };
  // Left without a function on purpose: the schema still lists the field, and selecting it yields
  // an error and null.
  Lazy<std::string> Unset;
  template <class V>
  void Fields(V& v) {
    v("Flag", "flag", Flag);
    v("Small", "small", Small);
    v("Unsigned", "unsigned", Unsigned);
    v("Single", "single", Single);
    v("Ratio", "ratio", Ratio);
    v("Tint", "tint", Tint);
    v("Rel", "rel", Rel);
    v("Abs", "abs", Abs);
    v("When", "when", When);
    v("Triple", "triple", Triple);
    v("Values", "values", Values);
    v("Maybe", "maybe", Maybe);
    v("Table", "table", Table);
    v("Computed", "computed", Computed);
    v("Unset", "unset", Unset);
  }
};

TEST(Execute, MapsEveryFieldKind) {
  Kinds kinds;
  Result<Schema> schema = BuildSchema("k", kinds);
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  const Type* type = schema->FindType("Kinds");
  ASSERT_NE(type, nullptr);
  std::vector<std::string> fields;
  for (const Field& field : type->fields) fields.push_back(field.name + ":" + field.type->ToString());
  // Two of the visited members have no field here: the optional Maybe and the map Table. The
  // integers, the enum and the time point all become Float, and the remaining fields keep the
  // order of the calls in Fields.
  EXPECT_EQ(fields, (std::vector<std::string>{"flag:Boolean", "small:Float", "unsigned:Float", "single:Float",
                                              "ratio:Float", "tint:Float", "rel:String", "abs:String", "when:Float",
                                              "triple:[Float]", "values:[Float]", "computed:String", "unset:String"}));

  // `values` is selected before `unset`, which fixes the order of the two errors checked below.
  // triple(skip: 1) starts at index 1 of 3 and leaves [2, 3].
  Response response = executeQuery(
      "{ k { flag small unsigned single ratio tint rel abs when triple(skip: 1) computed values unset } }",
      schema.value());
  EXPECT_EQ(response.data->at("k"), Json::parse(R"({
    "flag": true, "small": -8, "unsigned": 65535, "single": 0.5, "ratio": 2.5, "tint": 7,
    "rel": "Content/a.png", "abs": "/w/Content", "when": 1714564800123, "triple": [2, 3],
    "computed": "computed", "values": [1, null, 3], "unset": null
  })"));
  ASSERT_EQ(response.errors.size(), 2u);
  EXPECT_EQ(response.errors[0].message, "Float cannot represent non numeric value: NaN");
  // The path ends in the element's index, so only that element turns null and the rest of the list
  // is kept.
  EXPECT_EQ(response.errors[0].path, Json::parse(R"(["k", "values", 1])"));
  EXPECT_EQ(response.errors[1].message, "field unset has no function to compute it");
}

// A record may hold a list of itself; its mirrored arguments are read once the
// record is complete.
struct Node {
  std::string Name;
  int32_t Weight = 0;
  // std::vector accepts an element type that is still incomplete here, which is what lets a Node
  // contain Nodes by value.
  std::vector<Node> Children;
  template <class V>
  void Fields(V& v) {
    v("Name", "name", Name);
    v("Weight", "weight", Weight);
    v("Children", "children", Children);
  }
};

TEST(Execute, DerivesRecursiveRecordsOnce) {
  // `where: {weight: 2}` picks b, whose weight is 2; the separate `weight: 9` filters nothing, or
  // the list would be empty. The alias `all` reads the same member again without arguments, and b,
  // having no children, gives an empty list.
  Node root{"root", 0, {Node{"a", 1, {Node{"a1", 5, {}}}}, Node{"b", 2, {}}}};
  Result<std::string> text = ExecuteGraphQlQuery(
      "tree", "{ tree { name children(weight: 9, where: {weight: 2}) { name } all: children { children { name } } } }",
      root);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(Json::parse(*text)["data"]["tree"], Json::parse(R"({
    "name": "root", "children": [{"name": "b"}], "all": [{"children": [{"name": "a1"}]}, {"children": []}]
  })"));
}

namespace one {
struct Same {
  std::string A;
  template <class V>
  void Fields(V& v) {
    v("A", "a", A);
  }
};
}  // namespace one
namespace two {
struct Same {
  std::string B;
  template <class V>
  void Fields(V& v) {
    v("B", "b", B);
  }
};
}  // namespace two

// Both members have a struct called Same, from different namespaces. The namespace is not part of
// the GraphQL type name, so the two collide.
struct TwoSames {
  one::Same First;
  two::Same Second;
  template <class V>
  void Fields(V& v) {
    v("First", "first", First);
    v("Second", "second", Second);
  }
};

// The two names differ only in the case of the first letter, and both turn into `revision` once
// lowered.
struct Clash {
  std::string Revision;
  int64_t revision = 0;
  template <class V>
  void Fields(V& v) {
    v("Revision", "Revision", Revision);
    v("revision", "revision", revision);
  }
};

// Its only member is a map, which yields no field, so the derived type would be empty.
struct OnlyMaps {
  std::map<std::string, std::string> Labels;
  template <class V>
  void Fields(V& v) {
    v("Labels", "labels", Labels);
  }
};

// Places the empty type one level down, to show that the check also covers types below the root.
struct HoldsOnlyMaps {
  OnlyMaps Inner;
  template <class V>
  void Fields(V& v) {
    v("Inner", "inner", Inner);
  }
};

struct BadName {
  std::string Value;
  template <class V>
  void Fields(V& v) {
    // The error below names "odd-name": the GraphQL name comes from the first argument in lower
    // case, not from the second, which would have been valid.
    v("Odd-Name", "odd", Value);
  }
};

TEST(Execute, RefusesSchemasThatCannotBeBuilt) {
  auto schemaError = [](const auto& record, std::string_view root = "root") {
    Result<Schema> schema = BuildSchema(root, record);
    // A schema that builds unexpectedly gives the text "built", so the comparison fails with a
    // readable message instead of reading an error that is not there.
    return schema.ok() ? std::string("built") : schema.error().Message();
  };
  EXPECT_EQ(schemaError(TwoSames{}),
            "Schema must contain uniquely named types but contains multiple types named \"Same\".");
  EXPECT_EQ(schemaError(Clash{}), "Type \"Clash\" has more than one field named \"revision\".");
  EXPECT_EQ(schemaError(HoldsOnlyMaps{}), "Type \"OnlyMaps\" must define one or more fields.");
  EXPECT_EQ(schemaError(BadName{}), "Names must only contain [_a-zA-Z0-9] but \"odd-name\" does not.");
  // The root name becomes a field of the query type and must follow the same naming rule; the
  // record itself is fine.
  EXPECT_EQ(schemaError(one::Same{}, "1st"), "Names must start with [_a-zA-Z] but \"1st\" does not.");

  // The query asks for `labels`, which has no field, yet the message is about the type: building
  // the schema comes before looking at the query.
  Result<std::string> text = ExecuteGraphQlQuery("root", "{ root { inner { labels } } }", HoldsOnlyMaps{});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "Type \"OnlyMaps\" must define one or more fields.");
}

}  // namespace
}  // namespace graphql
