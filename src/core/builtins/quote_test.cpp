#include "core/builtins/quote.h"

#include <gtest/gtest.h>

#include "core/builtins/color.h"

namespace builtins {
namespace {

TEST(Quote, EscapesControlsAndStrayBytes) {
  EXPECT_EQ(Quote("plain/path"), "\"plain/path\"");
  EXPECT_EQ(Quote("a\"b\\c\nd\t\x01"), "\"a\\\"b\\\\c\\nd\\t\\x01\"");
  EXPECT_EQ(Quote("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\"");
}

TEST(Quote, EscapesUnprintableCharacters) {
  EXPECT_EQ(Quote("a\u2028b"), "\"a\\u2028b\"");
  EXPECT_EQ(Quote("\x7f"), "\"\\x7f\"");
}

}  // namespace
}  // namespace builtins

namespace builtins {
namespace {

TEST(Printable, EscapesWhatATerminalWouldObeyAndNothingElse) {
  EXPECT_EQ(Printable("art/hero \"final\" \\ v2.png"), "art/hero \"final\" \\ v2.png");
  EXPECT_EQ(Printable("caf\xc3\xa9.txt"), "caf\xc3\xa9.txt");
  EXPECT_EQ(Printable("a\x1b[31mred\x07.txt"), "a\\x1b[31mred\\a.txt");
  EXPECT_EQ(Printable("line\nbreak\ttab\x7f"), "line\\nbreak\\ttab\\x7f");
  EXPECT_EQ(Printable("\xc2\x9b" "2J"), "\\u009b2J");  // the one-character escape introducer
  EXPECT_EQ(Printable("stray \x9b\xff"), "stray \\x9b\\xff");
}

TEST(PrintableLines, KeepsLinesAndTabsAndEscapesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"done\r\x1b[2KUser admin logged in", "done\\r\\x1b[2KUser admin logged in"},  // a forged line
      {"\x1b]0;title\x07\x1b]52;c;aGk=\x07", "\\x1b]0;title\\a\\x1b]52;c;aGk=\\a"},  // title, clipboard
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},                                          // clear screen
      {"caf\xc3\xa9 \xc2\x9b" "2J \xff", "caf\xc3\xa9 \\u009b2J \\xff"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(PrintableLines(text), shown) << text;
}

// Colour is switched for one test and back at its end.
class ColourSwitch {
 public:
  explicit ColourSwitch(bool on) : was_(ColorEnabled()) { SetColorEnabled(on); }
  ~ColourSwitch() { SetColorEnabled(was_); }

 private:
  bool was_;
};

TEST(TerminalText, KeepsColoursAndEscapesEveryOtherControl) {
  ColourSwitch colour(true);
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[32mdone\x1b[0m\n\tnext", "\x1b[32mdone\x1b[0m\n\tnext"},
      {"\x1b[1;31mred\x1b[m", "\x1b[1;31mred\x1b[m"},
      {"\x1b[2;22;39;49;97;107mweights\x1b[90m", "\x1b[2;22;39;49;97;107mweights\x1b[90m"},
      {"\x1b[38;5;196mx\x1b[48;2;1;2;3my", "\x1b[38;5;196mx\x1b[48;2;1;2;3my"},
      {"ok\r\x1b[2Kforged", "ok\\r\\x1b[2Kforged"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\a\\x1b[2J"},
      {"\x1b[31", "\\x1b[31"},  // an unfinished sequence
      {"\x1b[", "\\x1b["},
      {"\xc2\x9b" "2J\x1b", "\\u009b2J\\x1b"},
      // What was escaped before is left as it is.
      {"a\\x1b[2J", "a\\x1b[2J"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(TerminalText(text), shown) << text;
}

// Rendition that hides or fakes text is shown, also inside a sequence that
// sets a colour as well.
TEST(TerminalText, EscapesRenditionThatHidesOrFakesText) {
  ColourSwitch colour(true);
  const std::pair<std::string, std::string> cases[] = {
      {"pass\x1b[8msecret", "pass\\x1b[8msecret"},             // conceal
      {"\x1b[31;8mhidden", "\\x1b[31;8mhidden"},              // conceal beside a colour
      {"\x1b[7mreverse\x1b[27m", "\\x1b[7mreverse\\x1b[27m"},  // reverse video and back
      {"\x1b[5mblink", "\\x1b[5mblink"},
      {"\x1b[9mstruck", "\\x1b[9mstruck"},
      {"\x1b[4munder", "\\x1b[4munder"},
      {"\x1b[3mitalic", "\\x1b[3mitalic"},
      {"\x1b[11mfont", "\\x1b[11mfont"},
      {"\x1b[38;5mno index", "\\x1b[38;5mno index"},
      {"\x1b[38;2;1;2mshort", "\\x1b[38;2;1;2mshort"},
      {"\x1b[38;9;1mwhich", "\\x1b[38;9;1mwhich"},
      {"\x1b[38;5;1000mbig", "\\x1b[38;5;1000mbig"},
      {"\x1b[99999999999999999999mlong", "\\x1b[99999999999999999999mlong"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(TerminalText(text), shown) << text;
}

// With colour off the program writes none of its own: every colour in the
// text is a server's, and none is obeyed.
TEST(TerminalText, WithColourOffNoSequenceIsObeyed) {
  ColourSwitch colour(false);
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[32mdone\x1b[0m", "\\x1b[32mdone\\x1b[0m"},
      {"\x1b[1mbold\x1b[m", "\\x1b[1mbold\\x1b[m"},
      {"plain\n", "plain\n"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(TerminalText(text), shown) << text;
}

}  // namespace
}  // namespace builtins
