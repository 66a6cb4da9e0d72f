/*
 * Exercises Parse from several sides: documents it must accept, the tree it builds, string
 * decoding, exact error texts with positions, the nesting cap and randomly damaged input. Several
 * tests are tables whose loop hands one document at a time to Parse and then looks at result.error
 * or result.document. Where a test goes on to read the tree or the error, an ASSERT comes first,
 * because it leaves the test before a missing value is touched. The last test goes past parsing
 * and sends damaged queries through executeQuery, against a schema built over a fixture graph.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/graphql/ast.h"
#include "core/graphql/fixture_test_util.h"
#include "core/graphql/graphql.h"

namespace graphql {
namespace {

// Only syntax counts here. The very long integer and 1e999 must parse although they fit no
// ordinary number type, since Parse is given no type to measure them against. Repeated commas act
// as blank space, and a leading UTF-8 byte order mark is skipped.
TEST(Parse, AcceptsTheQueryLanguage) {
  const char* documents[] = {
      "{ a }",
      "query { a }",
      "query Named { a }",
      "{ alias: a }",
      "{ a(x: 1, y: \"s\") { b } }",
      "{ a(x: [1, 2.5, \"s\", true, false, null, ENUM, {k: [1]}, []]) }",
      "{ a(x: {}) }",
      "{ ...F } fragment F on T { a }",
      "{ ... on T { a } ... { b } }",
      "# comment\n{ a } # trailing",
      "{ a, b,, c }",
      "\xEF\xBB\xBF{ a }",
      "{ a(x: \"\"\"\n  block\n    string\n\"\"\") }",
      "mutation { a }",
      "subscription S { a }",
      "{ a(x: -0, y: 1e10, z: 1.5E-3, w: -12.0e+2) }",
      "{a{b{c}}}",
      "{ a(x: 99999999999999999999999999999, y: 1e999) }",
  };
  for (const char* document : documents) {
    ParseResult result = Parse(document);
    // The streamed text is evaluated only when the expectation fails, so result.error is
    // dereferenced only when it holds an error.
    EXPECT_FALSE(result.error) << document << ": " << result.error->message;
  }
}

TEST(Parse, BuildsTheTree) {
  ParseResult result = Parse(
      "query Q { first: a(x: 1, y: [\"s\", {k: true}]) { b ...F ... on T { c } } }\n"
      "fragment F on T { d }");
  ASSERT_FALSE(result.error) << result.error->message;
  const ast::Document& doc = result.document;
  ASSERT_EQ(doc.operations.size(), 1u);
  EXPECT_EQ(doc.operations[0].type, "query");
  EXPECT_EQ(doc.operations[0].name, "Q");
  const ast::Selection& field = doc.operations[0].selections.at(0);
  EXPECT_EQ(field.alias, "first");
  EXPECT_EQ(field.name, "a");
  EXPECT_EQ(field.ResponseKey(), "first");
  // The field's location is where its alias starts, not its name: "query Q { " takes ten columns,
  // so "first" begins at column 11.
  EXPECT_EQ(field.loc, (Location{1, 11}));
  ASSERT_EQ(field.arguments.size(), 2u);
  EXPECT_EQ(PrintValue(field.arguments[0].value), "1");
  // Arguments are compared in printed form, which covers the nested list and object in one check.
  EXPECT_EQ(PrintValue(field.arguments[1].value), "[\"s\", {k: true}]");
  ASSERT_EQ(field.selections.size(), 3u);
  EXPECT_EQ(field.selections[1].kind, ast::Selection::Kind::FragmentSpread);
  EXPECT_EQ(field.selections[1].name, "F");
  EXPECT_EQ(field.selections[2].kind, ast::Selection::Kind::InlineFragment);
  EXPECT_EQ(field.selections[2].typeCondition, "T");
  ASSERT_EQ(doc.fragments.size(), 1u);
  EXPECT_EQ(doc.fragments[0].typeCondition, "T");
  EXPECT_EQ(doc.fragments[0].loc, (Location{2, 1}));
}

TEST(Parse, DecodesStrings) {
  struct Case {
    const char* literal;
    std::string value;
  };
  // The two escapes D83D and DE00 form one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, the same character as the braced escape, hence the same four UTF-8 bytes. The
  // indented block string loses its blank first and last lines and the common indent of four, so
  // "second", indented by six, keeps two spaces.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("q\" b\\ s\/ \b\f\n\r\t")", "q\" b\\ s/ \b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u{1F600}")", "\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"\"\"\"\n    first\n      second\n\n  \"\"\"", "first\n  second"},
      {"\"\"\"say \\\"\"\" and \"quote\" here\"\"\"", "say \"\"\" and \"quote\" here"},
      {"\"\"\"\"\"\"", ""},
  };
  for (const Case& c : cases) {
    ParseResult result = Parse(std::string("{ a(x: ") + c.literal + ") }");
    ASSERT_FALSE(result.error) << c.literal << ": " << result.error->message;
    EXPECT_EQ(result.document.operations[0].selections[0].arguments[0].value.text, c.value) << c.literal;
  }
}

// One rejected document with the complete message and the one-based line and column expected for
// it.
struct SyntaxCase {
  std::string document;
  std::string message;
  Location location;
};

TEST(Parse, ReportsSyntaxErrorsWithTheirLocation) {
  // The position depends on the kind of error. An unterminated string is reported at its opening
  // quote (column 8), a bad escape at its backslash (column 9), and a bad number at the character
  // that breaks it: in "{ a(x: 1.5.2) }" the number starts at column 8 but the second point is at
  // 11. End of input lies one column past the last character. A carriage return with its line feed
  // counts as one line break, while a lone carriage return counts as one by itself.
  const SyntaxCase cases[] = {
      {"", "Syntax Error: Unexpected <EOF>.", {1, 1}},
      {"  # only a comment", "Syntax Error: Unexpected <EOF>.", {1, 19}},
      {"{", "Syntax Error: Expected Name, found <EOF>.", {1, 2}},
      {"{ }", "Syntax Error: Expected Name, found \"}\".", {1, 3}},
      {"{ a", "Syntax Error: Expected Name, found <EOF>.", {1, 4}},
      {"{ a } }", "Syntax Error: Unexpected \"}\".", {1, 7}},
      {"{ a() }", "Syntax Error: Expected Name, found \")\".", {1, 5}},
      {"{ a(x: ) }", "Syntax Error: Unexpected \")\".", {1, 8}},
      {"{ a(x 1) }", "Syntax Error: Expected \":\", found Int \"1\".", {1, 7}},
      {"{ a(x: {k 1}) }", "Syntax Error: Expected \":\", found Int \"1\".", {1, 11}},
      {"{ a: }", "Syntax Error: Expected Name, found \"}\".", {1, 6}},
      {"type Foo { a }", "Syntax Error: Unexpected Name \"type\".", {1, 1}},
      {"\"doc\" { a }", "Syntax Error: Unexpected String \"doc\".", {1, 1}},
      {"fragment on on T { a }", "Syntax Error: Unexpected Name \"on\".", {1, 10}},
      {"fragment F T { a }", "Syntax Error: Expected \"on\", found Name \"T\".", {1, 12}},
      {"fragment F on T", "Syntax Error: Expected \"{\", found <EOF>.", {1, 16}},
      {"{ a(x: \"abc) }", "Syntax Error: Unterminated string.", {1, 8}},
      {"{ a(x: \"ab\ncd\") }", "Syntax Error: Unterminated string.", {1, 8}},
      {"{ a(x: \"ab\\", "Syntax Error: Unterminated string.", {1, 8}},
      {"{ a(x: \"\"\"abc\n\n) }", "Syntax Error: Unterminated string.", {1, 8}},
      {"{ a(x: \"\\q\") }", "Syntax Error: Invalid character escape sequence: \"\\q\".", {1, 9}},
      {"{ a(x: \"\\uD800\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\uD800\".", {1, 9}},
      {"{ a(x: \"\\uDE00\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\uDE00\".", {1, 9}},
      {"{ a(x: \"\\u12G4\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\u12G4\".", {1, 9}},
      {"{ a(x: \"\\u{110000}\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\u{110000}\".", {1, 9}},
      {"{ a(x: \"\\u{1234", "Syntax Error: Invalid Unicode escape sequence: \"\\u{1234\".", {1, 9}},
      {"{ a(x: 01) }", "Syntax Error: Invalid number, unexpected digit after 0: \"1\".", {1, 9}},
      {"{ a(x: 1.) }", "Syntax Error: Invalid number, expected digit but got: \")\".", {1, 10}},
      {"{ a(x: 1x) }", "Syntax Error: Invalid number, expected digit but got: \"x\".", {1, 9}},
      {"{ a(x: 1.5.2) }", "Syntax Error: Invalid number, expected digit but got: \".\".", {1, 11}},
      {"{ a(x: 1e) }", "Syntax Error: Invalid number, expected digit but got: \")\".", {1, 10}},
      {"{ a(x: -", "Syntax Error: Invalid number, expected digit but got: <EOF>.", {1, 9}},
      {"{ a(x: $v) }", "Variables are not supported.", {1, 8}},
      {"query Q($v: Int) { a }", "Variables are not supported.", {1, 8}},
      {"{ a @include(if: true) }", "Directives are not supported.", {1, 5}},
      {"{ ...F @skip(if: true) }", "Directives are not supported.", {1, 8}},
      {"{ a \x01 }", "Syntax Error: Unexpected character: U+0001.", {1, 5}},
      {"{ a ? }", "Syntax Error: Unexpected character: \"?\".", {1, 5}},
      {"{ a .. }", "Syntax Error: Unexpected character: \".\".", {1, 5}},
      {"{ a(x: \"\xFF\") }", "Syntax Error: Invalid UTF-8 sequence (byte 0xFF).", {1, 9}},
      {"{ a(x: \"\xC3\x28\") }", "Syntax Error: Invalid UTF-8 sequence (byte 0xC3).", {1, 9}},
      {"{ a(x: \"\xC0\xAF\") }", "Syntax Error: Invalid UTF-8 sequence (byte 0xC0).", {1, 9}},   // overlong
      {"{ a(x: \"\xED\xA0\x80\") }", "Syntax Error: Invalid UTF-8 sequence (byte 0xED).", {1, 9}},  // surrogate
      {"{ a(x: \"\xE2\x82", "Syntax Error: Invalid UTF-8 sequence (byte 0xE2).", {1, 9}},  // cut short
      {"# \xC3\x28\n{ a }", "Syntax Error: Invalid UTF-8 sequence (byte 0xC3).", {1, 3}},
      {"{ \xC3\xA9 }", "Syntax Error: Unexpected character: \"\xC3\xA9\".", {1, 3}},
      // Columns count characters, not bytes.
      {"{ a(x: \"\xC3\xA9\") ? }", "Syntax Error: Unexpected character: \"?\".", {1, 13}},
      {"{\r\n a\r\n ? }", "Syntax Error: Unexpected character: \"?\".", {3, 2}},
      {"{\r a\r\r ? }", "Syntax Error: Unexpected character: \"?\".", {4, 2}},
      {"{ a(x: \"\"\"\n\n\"\"\") ? }", "Syntax Error: Unexpected character: \"?\".", {3, 6}},
  };
  for (const SyntaxCase& c : cases) {
    ParseResult result = Parse(c.document);
    // Stops the whole test at the first document that parses, because the next lines dereference
    // the error.
    ASSERT_TRUE(result.error) << c.document;
    EXPECT_EQ(result.error->message, c.message) << c.document;
    EXPECT_EQ(result.error->location, c.location)
        << c.document << " at " << result.error->location.line << ":" << result.error->location.column;
  }
}

// Builds balanced text that is valid apart from its depth; two levels give "{ a { a } } ". Each
// level adds four characters before the next brace, which CapsNesting uses to compute a column.
std::string nestedSelections(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{ a ";
  for (int i = 0; i < levels; ++i) text += "} ";
  return text;
}

TEST(Parse, CapsNesting) {
  // The cap is inclusive: exactly kMaxDepth levels still parse.
  EXPECT_FALSE(Parse(nestedSelections(kMaxDepth)).error);
  ParseResult tooDeep = Parse(nestedSelections(kMaxDepth + 1));
  ASSERT_TRUE(tooDeep.error);
  EXPECT_EQ(tooDeep.error->message, "Syntax Error: Document is nested too deeply (more than 64 levels).");
  // The error points at the first brace beyond the cap. Brace number n stands at column 1 + 4 * (n
  // - 1), so with a cap of 64 the 65th is at column 257.
  EXPECT_EQ(tooDeep.error->location, (Location{1, 1 + 4 * kMaxDepth}));

  // Values count together with selection sets; far deeper input ends at the
  // cap instead of exhausting the stack.
  for (std::string opener : {"[", "{a: "}) {
    // The values are never closed, so the depth error has to come up before the end of input could
    // be reported.
    std::string deep = "{ a(x: ";
    for (int i = 0; i < 200000; ++i) deep += opener;
    ParseResult result = Parse(deep);
    ASSERT_TRUE(result.error) << opener;
    EXPECT_EQ(result.error->message, "Syntax Error: Document is nested too deeply (more than 64 levels).");
  }
  // Braces with no field name between them are wrong for another reason than depth, so the test
  // asks only for an error and not for a particular message.
  EXPECT_TRUE(Parse(std::string(200000, '{')).error);
}

TEST(Parse, PrintsValuesForMessages) {
  // The string goes through a full round trip: the parser decodes its escaped quote and line
  // break, and PrintValue has to escape them again. The number must come back in its source
  // spelling, -2.5e3, and not as -2500.
  ParseResult result = Parse("{ a(x: [1, -2.5e3, \"q\\\"\\n\", true, null, RED, {k: {j: []}}]) }");
  ASSERT_FALSE(result.error);
  EXPECT_EQ(PrintValue(result.document.operations[0].selections[0].arguments[0].value),
            "[1, -2.5e3, \"q\\\"\\n\", true, null, RED, {k: {j: []}}]");
}

// Mutated documents must come back as a result or an error, never as a crash
// or a sanitizer report.
TEST(Parse, SurvivesMutatedDocuments) {
  // Between them the seeds hold arguments, nested input objects, a named and an inline fragment, a
  // comment with a non-ASCII character, block strings and Unicode escapes, so that small edits
  // land in many different constructs.
  const std::string seeds[] = {
      "query Q { repo { v: versions { hash items(where: {path: \"b\", revision: 3}) { path stats { size } } } } }",
      "{ repo { ...F config { ignore { items(skip: 1, limit: 2) } } } } fragment F on Graph { head { hash } }",
      "{ repo { ... on Graph { parents } head { __typename target } } } # \xC3\xA9",
      "{ a(x: \"\"\"block \\\"\"\" \"\"\", y: \"\\u{1F600}\\uD83D\\uDE00\", z: [1, 2.5e-3, {k: null}]) }",
  };
  fixture::Calls calls;
  // The schema keeps only a pointer to the graph, so the graph must stay alive until the last
  // query has run.
  fixture::Graph graph = fixture::MakeGraph(&calls);
  Result<Schema> schema = BuildSchema("repo", graph);
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  // A fixed seed gives the same sequence of edits on each run, so a failing document can be
  // produced again.
  std::mt19937 random(20240501);
  // Mixes punctuation, digits and a few letters with bytes above 0x7F. Edits work on single bytes
  // and may therefore split a character or leave a stray byte, which reaches the UTF-8 checks.
  const std::string alphabet = "{}()[]:.,$@\"\\#\n\r\t !=|&-+eE0123456789abcon\xC3\xA9\xFF\x80\xED\xF4";
  for (int round = 0; round < 4000; ++round) {
    // Takes the four seeds in turn, so 4000 rounds give each of them 1000 mutations.
    std::string doc = seeds[round % std::size(seeds)];
    int edits = 1 + int(random() % 6);
    // An erase can empty the document, and the remainder by doc.size() below would then divide by
    // zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = random() % doc.size();
      switch (random() % 4) {
        // Removes one to five bytes; erase stops at the end of the string when fewer are left.
        case 0: doc.erase(at, 1 + random() % 5); break;
        case 1: doc.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 2: doc[at] = alphabet[random() % alphabet.size()]; break;
        // Repeats up to 19 bytes in place, which can double braces, names or quotes. substr
        // returns a copy, so the insertion does not read from the string it is changing.
        default: doc.insert(at, doc.substr(at, random() % 20)); break;
      }
    }
    Response response = executeQuery(doc, schema.value());
    // Data and errors may appear together, since a failed field leaves the rest of the result
    // standing. Only a response with neither is wrong.
    if (!response.data) {
      EXPECT_FALSE(response.errors.empty()) << doc;
    }
    for (const QueryError& err : response.errors) EXPECT_FALSE(err.message.empty()) << doc;
  }
}

}  // namespace
}  // namespace graphql
