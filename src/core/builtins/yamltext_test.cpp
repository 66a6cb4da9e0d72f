#include "core/builtins/yamltext.h"

#include <gtest/gtest.h>

#include <string>

namespace builtins {
namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  // False for quote and backslash too: AppendYamlQuoted escapes them, but they alone do not make
  // it necessary.
  bool needsEscapes;
  std::string quoted;
};

TEST(YamlText, EscapesWhatYamlDoesNotAllowAsItStands) {
  // The row with a NUL gives its length, as the text would otherwise end there. Some literals are
  // split before a letter such as b, which would else be read as part of the hex escape.
  const QuoteCase cases[] = {
      {"plain ASCII", "art/hero.png", false, R"("art/hero.png")"},
      {"printable beyond ASCII", "h\xc3\xa9llo \xf0\x9f\x8c\x8d \xef\xbf\xbd", false,
       "\"h\xc3\xa9llo \xf0\x9f\x8c\x8d \xef\xbf\xbd\""},
      {"noncharacters YAML allows", "\xef\xb7\x90\xf0\x9f\xbf\xbe", false, "\"\xef\xb7\x90\xf0\x9f\xbf\xbe\""},
      {"quote and backslash", "a\"b\\c", false, R"("a\"b\\c")"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", true, R"("a\tb\nc\rd")"},
      {"NUL and other C0 controls", std::string("a\0b\x01\x1b", 5), true, R"("a\x00b\x01\x1b")"},
      {"DEL", "del\x7fx", true, R"("del\x7fx")"},
      {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9f", true, R"("\x80\x85\x9f")"},
      {"U+FFFE and U+FFFF", "a\xef\xbf\xbe" "b\xef\xbf\xbf", true, R"("a\ufffeb\uffff")"},
      {"YAML 1.1 line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", true, R"("a\u2028b\u2029")"},
      {"byte order mark", "\xef\xbb\xbf" "bom", true, R"("\ufeffbom")"},
      {"the stand-ins' marker", "\xee\x80\x80" "1\xee\x80\x80", true, R"("\ue0001\ue000")"},
      {"bytes that are not UTF-8", "bad\xff\xc0.psd", true, "\"bad\xef\xbf\xbd\xef\xbf\xbd.psd\""},
      {"an encoded surrogate", "\xed\xa0\x80", true, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"a sequence cut off", "end\xe2\x82", true, "\"end\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(YamlTextNeedsEscapes(c.text), c.needsEscapes) << c.name;
    // The prefix shows that the scalar is appended and does not replace what out holds.
    std::string out = "x: ";
    AppendYamlQuoted(c.text, out);
    EXPECT_EQ(out, "x: " + c.quoted) << c.name;
  }
}

TEST(YamlText, BytesThatAreNotUtf8CanBeKept) {
  std::string out;
  // Keep affects only the stray FF and the cut-off C3; DEL and U+FFFE are still escaped.
  AppendYamlQuoted("bad\xff\x7f\xef\xbf\xbe\xc3", out, NotUtf8::Keep);
  EXPECT_EQ(out, "\"bad\xff\\x7f\\ufffe\xc3\"");
}

TEST(YamlText, StandInsAreReplacedByTheirQuotedTexts) {
  YamlStandIns standIns;
  std::string first = standIns.Hold("del\x7f");
  EXPECT_EQ(standIns.LastQuoted(), R"("del\x7f")");
  std::string second = standIns.Hold("\xef\xbf\xbf");
  EXPECT_FALSE(YamlTextNeedsEscapes("k")) << "a text without escapes needs no stand-in";
  EXPECT_NE(first, second);
  std::string emitted = "a: " + second + "\n" + first + ": b\nc: [" + first + "]\n";
  EXPECT_EQ(standIns.Restore(emitted), "a: \"\\uffff\"\n\"del\\x7f\": b\nc: [\"del\\x7f\"]\n");
  EXPECT_EQ(YamlStandIns().Restore(emitted), emitted) << "nothing held, nothing replaced";
}

}  // namespace
}  // namespace builtins
