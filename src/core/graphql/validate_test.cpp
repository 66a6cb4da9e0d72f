/*
 * Runs query texts through the parser and the validator against a schema built from a fixture
 * graph, then compares the errors. One table holds documents that must pass, another pairs a
 * faulty document with the message and locations of its first error. Two further tests pin down
 * the full list of errors in order and the depth limit on chains of fragments. The fixture
 * rebuilds graph and schema for each test, and the tables reuse that one schema for all their
 * documents.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graphql/fixture_test_util.h"
#include "core/graphql/graphql.h"

namespace graphql {
namespace {

// Members are destroyed in reverse order, so `calls_`, whose address goes to MakeGraph, outlives
// `graph_`, and both outlive the schema built from the graph.
class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph_ = fixture::MakeGraph(&calls_);
    Result<Schema> schema = BuildSchema("repo", graph_);
    // A fatal failure here leaves SetUp at once, and GoogleTest then skips the test body, so no
    // test runs with an unbuilt schema.
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    schema_ = std::move(schema.value());
  }

  // Takes query text to errors in one step. The parsed document lives only for this call, which is
  // long enough because the validator looks into it only while it runs.
  std::vector<QueryError> validate(const std::string& query) {
    ParseResult parsed = Parse(query);
    // EXPECT is used because the ASSERT macros return without a value and so need a void function.
    // The message after `<<` is built only on failure, so `parsed.error` is read only when it is
    // set.
    EXPECT_FALSE(parsed.error) << query << ": " << parsed.error->message;
    return Validate(schema_, parsed.document);
  }

  fixture::Calls calls_;
  fixture::Graph graph_;
  Schema schema_;
};

TEST_F(ValidateTest, AcceptsValidDocuments) {
  // Several entries sit on an edge: `revision: 3` gives an integer literal to a Float, `hash:
  // null` and `where: null` rely on inputs being nullable, and -2147483648 and 2147483647 are the
  // ends of the 32-bit range. Two named queries may share a document, and one response key may
  // repeat when field and arguments agree.
  const char* documents[] = {
      "{ repo { head { hash target isdetached } } }",
      "query Named { repo { __typename head { __typename } } }",
      "{ repo { parents versions { hash date items { path stats { size mtime } } } } }",
      "{ repo { versions { items(where: {path: \"b\", revision: 3, type: \"F\", hash: null}) { path } } } }",
      "{ repo { versions { items(where: {revision: 3.5}) { path } } } }",
      "{ repo { versions { items(where: null, type: \"F\", revision: 1) { path } } } }",
      "{ repo { config { ignore { items(skip: 1, limit: 2) } } } }",
      "{ repo { config { ignore { items(skip: -2147483648, limit: 2147483647) } } } }",
      "{ repo { head(hash: \"x\", isdetached: true) { hash } versions(message: \"m\", date: 1) { hash } } }",
      // The same field may be selected twice; its selections merge.
      "{ repo { head { hash } head { target } h: head { hash } h: head { hash } } }",
      "{ repo { config { ignore { i: items(skip: 1) i: items(skip: 1) } } } }",
      ("{ repo { ...F ... on Graph { head { ...H } } ... { parents } } } "
       "fragment F on Graph { head { hash } } fragment H on HeadInfo { target }"),
      "query A { repo { parents } } query B { repo { parents } }",
  };
  for (const char* document : documents) {
    std::vector<QueryError> errors = validate(document);
    // front() is evaluated only when the expectation fails, which means that there is an error to
    // show.
    EXPECT_TRUE(errors.empty()) << document << ": " << errors.front().message;
  }
}

// One faulty document with its expected first error. Locations are line and column counted from 1:
// in `{ repo { nope } }` the field starts at column 10. Where two places are involved, the earlier
// one comes first.
struct ErrorCase {
  std::string query;
  std::string message;
  std::vector<Location> locations;
};

TEST_F(ValidateTest, ReportsEachKindOfError) {
  // Only the first error of each document is compared, so an entry may produce more. Two anonymous
  // queries side by side give one error each, and the table names the one at column 1. Entries
  // that aim at a late pass, such as overlaps, must therefore be free of errors that earlier
  // passes report.
  const ErrorCase cases[] = {
      {"{ repo { nope } }", "Cannot query field \"nope\" on type \"Graph\".", {{1, 10}}},
      {"{ repo { userdata } }", "Cannot query field \"userdata\" on type \"Graph\".", {{1, 10}}},
      {"{ __schema { types { name } } }", "Cannot query field \"__schema\" on type \"RootQuery\".", {{1, 3}}},
      {"{ repo { head } }",
       "Field \"head\" of type \"HeadInfo\" must have a selection of subfields. Did you mean \"head { ... }\"?",
       {{1, 10}}},
      {"{ repo { versions } }",
       "Field \"versions\" of type \"[Version]\" must have a selection of subfields. Did you mean \"versions { ... "
       "}\"?",
       {{1, 10}}},
      {"{ repo { head { hash { x } } } }",
       "Field \"hash\" must not have a selection since type \"String\" has no subfields.",
       {{1, 17}}},
      {"{ repo { __typename { x } } }",
       "Field \"__typename\" must not have a selection since type \"String\" has no subfields.",
       {{1, 10}}},
      {"{ repo { versions { items(skip: 1) { path } } } }",
       "Unknown argument \"skip\" on field \"Version.items\".",
       {{1, 27}}},
      {"{ repo { head { hash(x: 1) } } }", "Unknown argument \"x\" on field \"HeadInfo.hash\".", {{1, 22}}},
      {"{ repo(x: 1) { parents } }", "Unknown argument \"x\" on field \"RootQuery.repo\".", {{1, 8}}},
      {"{ repo { parents(skip: 1) } }", "Unknown argument \"skip\" on field \"Graph.parents\".", {{1, 18}}},
      {"{ repo { config { ignore { items(skip: 1, skip: 2) } } } }",
       "There can be only one argument named \"skip\".",
       {{1, 34}, {1, 43}}},
      {"{ repo { config { ignore { items(skip: \"a\") } } } }",
       "Expected value of type \"Int\", found \"a\"; Int cannot represent non-integer value: \"a\"",
       {{1, 40}}},
      {"{ repo { config { ignore { items(limit: 1.5) } } } }",
       "Expected value of type \"Int\", found 1.5; Int cannot represent non-integer value: 1.5",
       {{1, 41}}},
      {"{ repo { config { ignore { items(skip: 99999999999999999999999) } } } }",
       "Expected value of type \"Int\", found 99999999999999999999999; Int cannot represent non 32-bit signed "
       "integer value: 99999999999999999999999",
       {{1, 40}}},
      {"{ repo { config { ignore { items(skip: 2147483648) } } } }",
       "Expected value of type \"Int\", found 2147483648; Int cannot represent non 32-bit signed integer value: "
       "2147483648",
       {{1, 40}}},
      {"{ repo { versions { items(where: {revision: 1e400}) { path } } } }",
       "Expected value of type \"Float\", found 1e400; Float cannot represent non numeric value: 1e400",
       {{1, 45}}},
      {"{ repo { versions { items(where: {revision: \"3\"}) { path } } } }",
       "Expected value of type \"Float\", found \"3\"; Float cannot represent non numeric value: \"3\"",
       {{1, 45}}},
      {"{ repo { versions { items(where: {path: 1}) { path } } } }",
       "Expected value of type \"String\", found 1; String cannot represent a non string value: 1",
       {{1, 41}}},
      {"{ repo { versions { items(where: {path: [\"a\"]}) { path } } } }",
       "Expected value of type \"String\", found [\"a\"]; String cannot represent a non string value: [\"a\"]",
       {{1, 41}}},
      {"{ repo { versions { items(where: {path: B}) { path } } } }",
       "Expected value of type \"String\", found B; String cannot represent a non string value: B",
       {{1, 41}}},
      {"{ repo { head(isdetached: \"yes\") { hash } } }",
       "Expected value of type \"Boolean\", found \"yes\"; Boolean cannot represent a non boolean value: \"yes\"",
       {{1, 27}}},
      {"{ repo { versions { items(where: 5) { path } } } }",
       "Expected value of type \"items\", found 5.",
       {{1, 34}}},
      {"{ repo { versions { items(where: {nope: 1}) { path } } } }",
       "Field \"nope\" is not defined by type \"items\".",
       {{1, 35}}},
      {"{ repo { versions { items(where: {stats: 1}) { path } } } }",
       "Field \"stats\" is not defined by type \"items\".",
       {{1, 35}}},
      {"{ repo { versions { items(where: {path: \"a\", path: \"b\"}) { path } } } }",
       "There can be only one input field named \"path\".",
       {{1, 35}, {1, 46}}},
      {"{ repo { x: head { hash } x: config { configpath } } }",
       "Fields \"x\" conflict because \"head\" and \"config\" are different fields. Use different aliases on the fields "
       "to fetch both if this was intentional.",
       {{1, 10}, {1, 27}}},
      {"{ repo { config { ignore { i: items(skip: 1) i: items(skip: 2) } } } }",
       "Fields \"i\" conflict because they have differing arguments. Use different aliases on the fields to fetch "
       "both if this was intentional.",
       {{1, 28}, {1, 46}}},
      {"{ repo { config { ignore { items(skip: 1) items } } } }",
       "Fields \"items\" conflict because they have differing arguments. Use different aliases on the fields to "
       "fetch both if this was intentional.",
       {{1, 28}, {1, 43}}},
      // Conflicts show once the selections of one key are merged, also
      // through fragments.
      {"{ repo { head { h: hash } head { h: target } } }",
       "Fields \"h\" conflict because \"hash\" and \"target\" are different fields. Use different aliases on the "
       "fields to fetch both if this was intentional.",
       {{1, 17}, {1, 34}}},
      {"{ repo { head { hash } ...F } } fragment F on Graph { head { hash: target } }",
       "Fields \"hash\" conflict because \"hash\" and \"target\" are different fields. Use different aliases on the "
       "fields to fetch both if this was intentional.",
       {{1, 17}, {1, 62}}},
      {"mutation { repo { parents } }", "The mutation operation is not supported by the schema.", {{1, 1}}},
      {"subscription S { repo { parents } }", "The subscription operation is not supported by the schema.", {{1, 1}}},
      {"{ repo { parents } } { repo { parents } }",
       "This anonymous operation must be the only defined operation.",
       {{1, 1}}},
      {"query A { repo { parents } } query A { repo { parents } }",
       "There can be only one operation named \"A\".",
       {{1, 7}, {1, 36}}},
      {"{ repo { ...F } }", "Unknown fragment \"F\".", {{1, 10}}},
      {"{ repo { parents } } fragment F on Graph { parents }", "Fragment \"F\" is never used.", {{1, 22}}},
      {"{ repo { ...F } } fragment F on Graph { parents } fragment F on Graph { head { hash } }",
       "There can be only one fragment named \"F\".",
       {{1, 28}, {1, 60}}},
      {"{ repo { ...F } } fragment F on Nope { parents }", "Unknown type \"Nope\".", {{1, 33}}},
      {"{ repo { ...F } } fragment F on String { parents }",
       "Fragment \"F\" cannot condition on non composite type \"String\".",
       {{1, 33}}},
      {"{ repo { ...F } } fragment F on HeadInfo { hash }",
       "Fragment \"F\" cannot be spread here as objects of type \"Graph\" can never be of type \"HeadInfo\".",
       {{1, 10}}},
      {"{ repo { ... on Nope { parents } } }", "Unknown type \"Nope\".", {{1, 17}}},
      {"{ repo { ... on Float { parents } } }",
       "Fragment cannot condition on non composite type \"Float\".",
       {{1, 17}}},
      {"{ repo { ... on HeadInfo { hash } } }",
       "Fragment cannot be spread here as objects of type \"Graph\" can never be of type \"HeadInfo\".",
       {{1, 10}}},
      {"{ repo { ...A } } fragment A on Graph { ...A }", "Cannot spread fragment \"A\" within itself.", {{1, 41}}},
      {"{ repo { ...A } } fragment A on Graph { ...B } fragment B on Graph { ...C } fragment C on Graph { ...A }",
       "Cannot spread fragment \"A\" within itself via \"B\", \"C\".",
       {{1, 41}, {1, 70}, {1, 99}}},
  };
  for (const ErrorCase& c : cases) {
    std::vector<QueryError> errors = validate(c.query);
    // ASSERT protects the front() calls below from an empty list. It also ends the whole test, so
    // entries after such a failure are not run.
    ASSERT_FALSE(errors.empty()) << c.query;
    EXPECT_EQ(errors.front().message, c.message) << c.query;
    // The position is printed because a mismatch is easier to correct with the actual line and
    // column at hand.
    EXPECT_EQ(errors.front().locations, c.locations) << c.query << "\n  first at " << errors.front().locations[0].line
                                                     << ":" << errors.front().locations[0].column;
  }
}

// Shows that checking goes on after an error: the missing field does not hide the bad argument on
// its sibling, and neither hides the unused fragment.
TEST_F(ValidateTest, ReportsEveryError) {
  // The first two errors come from walking the operation in document order, the third from the
  // later pass over unused fragments.
  std::vector<QueryError> errors = validate("{ repo { nope head { hash(x: 1) } } } fragment F on Graph { parents }");
  std::vector<std::string> messages;
  for (const QueryError& err : errors) messages.push_back(err.message);
  // Comparing whole vectors fixes the number and the order of the errors, so moving a pass in the
  // validator can break this test.
  EXPECT_EQ(messages, (std::vector<std::string>{"Cannot query field \"nope\" on type \"Graph\".",
                                                "Unknown argument \"x\" on field \"HeadInfo.hash\".",
                                                "Fragment \"F\" is never used."}));
}

// Fragments spread into each other nest deeper than any one definition; the
// bound applies to the whole, and long chains are walked without recursion.
TEST_F(ValidateTest, CapsNestingThroughFragments) {
  // Builds fragments F0 to F`length`, each spreading the next, with a plain field in the last. The
  // query takes levels 1 and 2 and F0's body is level 3, so the last body is at level 3 +
  // `length`.
  auto chain = [](int length) {
    std::string doc = "{ repo { ...F0 } }";
    for (int i = 0; i < length; ++i) doc += " fragment F" + std::to_string(i) + " on Graph { ...F" + std::to_string(i + 1) + " }";
    return doc + " fragment F" + std::to_string(length) + " on Graph { parents }";
  };
  // With a limit of 64 the chain length is 60 and the last body is at level 63, just inside the
  // bound.
  EXPECT_TRUE(validate(chain(kMaxDepth - 4)).empty());
  // A length of 64 reaches level 67, slightly too deep. The length of 10000 would strain the call
  // stack if the cycle check recursed once per fragment; the depth check gives up soon after the
  // limit.
  for (int length : {kMaxDepth, 10000}) {
    std::vector<QueryError> errors = validate(chain(length));
    // Exactly one error: the fragments are all used and form no cycle, and the overlap check is
    // skipped for an operation that is too deep.
    ASSERT_EQ(errors.size(), 1u) << length;
    // The limit is written out in the text, so changing kMaxDepth means changing this line as
    // well.
    EXPECT_EQ(errors[0].message, "Query is nested too deeply (more than 64 levels with its fragments).");
  }
}

}  // namespace
}  // namespace graphql
