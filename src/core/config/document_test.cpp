/*
 * Checks that YAML text becomes the expected document values, that documents are written in one
 * fixed layout, and that writing followed by parsing loses nothing. Scalars go through a helper
 * that wraps them in a one-key mapping, because a bare scalar is refused as a document. Bad input
 * has to come back as an error value with a one-line message, not as an exception. The written
 * texts are also read by a second YAML decoder, so a quoting mistake that our own reader happens
 * to undo still shows up. The file-reading tests work in a temporary folder.
 */
#include "core/config/document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/print/decode_test_util.h"
#include "harness/run.h"

namespace config {
namespace {

using builtins::NewAbsPath;
using Kind = Value::Kind;

// Parses "k: " plus the given text and hands back what k holds. EXPECT is needed here because
// ASSERT returns without a value, which a function returning Value cannot do; the explicit return
// then keeps a failed result from being dereferenced.
Value valueOf(const std::string& yamlValue) {
  auto document = ParseDocument("k: " + yamlValue);
  EXPECT_TRUE(document.ok()) << yamlValue << ": " << document.error().Message();
  if (!document.ok()) return Value();
  return document->at("k");
}

TEST(ParseDocumentTest, ScalarsTakeTheirKindFromPlainText) {
  struct Case {
    std::string yaml;
    Value want;
  };
  // Equality covers the kind as well as the content, so Value(42) and Value("42") differ. A
  // decimal integer too large for int64_t becomes the nearest double, here 1e20, while a
  // hexadecimal one that is too large stays a text.
  const Case cases[] = {
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"true", Value(true)},
      {"FALSE", Value(false)},
      {"yes", Value("yes")},
      {"42", Value(42)},
      {"-7", Value(-7)},
      {"+7", Value(7)},
      {"0x1F", Value(31)},
      {"0o17", Value(15)},
      {"4.2", Value(4.2)},
      {".5", Value(0.5)},
      {"1e3", Value(1000.0)},
      {"-.inf", Value(-std::numeric_limits<double>::infinity())},
      {"99999999999999999999", Value(1e20)},
      {"0xFFFFFFFFFFFFFFFFFF", Value("0xFFFFFFFFFFFFFFFFFF")},
      {"'42'", Value("42")},
      {"\"true\"", Value("true")},
      {"!!str 42", Value("42")},
      {"1.2.3", Value("1.2.3")},
      {"hello world", Value("hello world")},
      {"[1, a]", Value(Value::List{Value(1), Value("a")})},
      {"{b: 1}", Value(Section{{"b", Value(1)}})},
      {"{}", Value(Section{})},
  };
  for (const Case& c : cases) EXPECT_EQ(valueOf(c.yaml), c.want) << c.yaml;
  // NaN is unequal to itself, so it cannot stand in the table and needs isnan.
  EXPECT_TRUE(std::isnan(valueOf(".nan").AsFloat()));
}

TEST(ParseDocumentTest, EmptyOrNullDocumentIsAnEmptySection) {
  for (const char* text : {"", "~", "# only a comment\n"}) {
    auto document = ParseDocument(text);
    ASSERT_TRUE(document.ok()) << text;
    EXPECT_TRUE(document->empty()) << text;
  }
}

TEST(ParseDocumentTest, BadInputIsAnErrorValue) {
  // Each further line lists ten aliases of the line before: a holds 10 values, b stands for 100,
  // and j, the tenth letter, would expand to 10^10. The text itself stays short, so a limit on its
  // length would not catch it.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, char(c - 1));
    laughs += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
  }
  struct Case {
    std::string text;
    std::string wantInMessage;
  };
  // In "a: &x [*x]" the alias lies inside its own anchor, so expanding it would never end and the
  // depth limit has to stop it.
  const Case cases[] = {
      {"a: [1", "line"},
      {"a:\n\tb: 1", "line 2"},
      {"- a\n- b\n", "not a mapping"},
      {"just text", "not a mapping"},
      {"a: *nowhere", "anchor"},
      {"? [x]\n: 1\n", "not a text"},
      {"a: &x [*x]", "nests too deeply"},
      {laughs, "too many values"},
      {std::string(100000, '['), "line"},
  };
  for (const Case& c : cases) {
    auto document = ParseDocument(c.text);
    // Cut to 40 bytes because the bracket case is 100000 bytes long.
    ASSERT_FALSE(document.ok()) << c.text.substr(0, 40);
    std::string message = document.error().Message();
    EXPECT_NE(message.find(c.wantInMessage), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST(MarshalDocumentTest, KeysSortedAndFourSpaceIndent) {
  // The map sorts these keys while the document is built, before the writer sees them.
  Section document{
      {"zeta", Value("last")},
      {"ignore", Value(Section{{"pattern_matching", Value("glob")},
                               {"items", Value(Value::List{Value("*.tmp"), Value("build/*")})}})},
      {"alpha", Value(Section{{"b", Value(true)}, {"a", Value(int64_t{3})}, {"empty", Value(Section{})}})},
      {"list", Value(Value::List{Value(Section{{"y", Value(1)}, {"x", Value(2)}}), Value(Value::List{Value(1), Value(2)}),
                                 Value(), Value(Value::List{})})},
  };
  // "*.tmp" is quoted because a leading star would read as an alias, and the key y because YAML
  // 1.1 readers take it as a boolean. A section inside a list starts on the line of its dash, and
  // its later keys line up two columns after the dash.
  EXPECT_EQ(MarshalDocument(document),
            "alpha:\n"
            "    a: 3\n"
            "    b: true\n"
            "    empty: {}\n"
            "ignore:\n"
            "    items:\n"
            "        - \"*.tmp\"\n"
            "        - build/*\n"
            "    pattern_matching: glob\n"
            "list:\n"
            "    - x: 2\n"
            "      \"y\": 1\n"
            "    - - 1\n"
            "      - 2\n"
            "    - null\n"
            "    - []\n"
            "zeta: last\n");
  EXPECT_EQ(MarshalDocument(Section{}), "{}\n");
}

TEST(MarshalDocumentTest, RoundTripKeepsKindsAndTexts) {
  // Literals such as "\x01" "ctl" are split because a hex escape takes all the hex digits that
  // follow, and the c would become part of it.
  Value::List texts;
  for (const char* text : {"", " lead", "trail ", "true", "TRUE", "yes", "no", "on", "4.2", "42", "0x10", "1e3",
                           ".inf", "null", "~", "- dash", "a: b", "#hash", "x #y", "'quoted'", "\"dq\"", "line\nbreak",
                           "tab\there", "back\\slash", "...", "---", "[x]", "{x}", "*star", "&amp", "!bang", "%pct",
                           "@at", "`tick", "|pipe", ">gt", "?q", ",comma", "caf\xc3\xa9", "\x01" "ctl", "plain text",
                           "^.*\\.(sln|suo)$", "Plugins/[^/]+/Binaries/", "\xef\xbb\xbf" "bom",
                           // Characters YAML allows only escaped.
                           "del\x7f", "nc\xef\xbf\xbe", "\xef\xbf\xbf", "c1\xc2\x85\xc2\x9f", "sep\xe2\x80\xa8",
                           "\xee\x80\x80" "0\xee\x80\x80"}) {
    texts.push_back(Value(text));
  }
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would change if integers
  // passed through one. 3.0 has to come back as a float and not as the integer 3, since equality
  // compares kinds.
  Section document{
      {"texts", Value(texts)},
      {"numbers", Value(Value::List{Value(0), Value(-12), Value(int64_t{9007199254740993}), Value(3.0), Value(-0.5),
                                    Value(1e20), Value(1e-7), Value(std::numeric_limits<double>::infinity())})},
      {"flags", Value(Value::List{Value(true), Value(false), Value()})},
      {"nested", Value(Section{{"a b", Value(Section{{"c:d", Value("e")}})}, {"", Value("empty key")},
                               {"true", Value("key that reads as a boolean")}})},
  };
  std::string text = MarshalDocument(document);
  auto back = ParseDocument(text);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << text;
  EXPECT_EQ(*back, document) << text;
  // Another implementation's reader takes every text as it was.
  std::string textsAlone = MarshalDocument(Section{{"texts", Value(texts)}});
  // With exceptions switched off, a failed JSON parse gives a discarded value, which the is_object
  // check below reports as a test failure.
  auto read = nlohmann::json::parse(print::testing::DecodeText("yaml", textsAlone), nullptr, false);
  ASSERT_TRUE(read.is_object()) << print::testing::DecodeText("yaml", textsAlone);
  // The sizes must agree before the loop indexes both lists by position.
  ASSERT_EQ(read["texts"].size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(read["texts"][i], texts[i].AsString()) << i;

  // Bytes that are not UTF-8 are kept for our own reader, which keeps them.
  Section notUtf8{{"bad\xff", Value("caf\xe9\x7f")}, {"plain", Value("\xc3")}};
  auto notUtf8Back = ParseDocument(MarshalDocument(notUtf8));
  ASSERT_TRUE(notUtf8Back.ok()) << notUtf8Back.error().Message();
  EXPECT_EQ(*notUtf8Back, notUtf8) << MarshalDocument(notUtf8);
}

TEST(ReadDocumentTest, MissingFileOrNoPathIsEmptyAndFolderIsAnError) {
  harness::TempDir dir;
  auto none = ReadDocument(builtins::AbsPath());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto missing = ReadDocument(NewAbsPath(dir / "absent.yaml"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  // The folder exists, so it does not count as a missing file; the message has to name its path.
  auto folder = ReadDocument(NewAbsPath(dir.path()));
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().Message().find(dir.path()), std::string::npos) << folder.error().Message();

  harness::WriteFile(dir / "bad.yaml", "a: [1");
  auto bad = ReadDocument(NewAbsPath(dir / "bad.yaml"));
  ASSERT_FALSE(bad.ok());
  // "/" binds tighter than "+", so the path is joined before it is appended to the message text.
  EXPECT_NE(bad.error().Message().find("cannot parse config file " + dir / "bad.yaml"), std::string::npos)
      << bad.error().Message();
}

}  // namespace
}  // namespace config
