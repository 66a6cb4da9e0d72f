/*
 * Checks the pattern engines and the word splitter with fixed cases, and the backtracking engine
 * also against PCRE2 on random input. The match table goes through the front object, so it covers
 * flags and offsets; the group, null argument and random tests use the engine directly. Error
 * tests compare the formatted message. The random part keeps to syntax on which both engines
 * should agree, bounds included, and skips patterns that the engine here refuses.
 */
#include "clientlib/support/regex.h"

#include <gtest/gtest.h>

#include <string>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"

namespace {

struct MatchCase {
  const char* pattern;
  const char* line;
  int flags;
  int matches;
  int begin, end;  // expected offsets when it matches (ignored otherwise)
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the pattern and line of a
// failing case instead of the struct's bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << '/' << c.pattern << "/ on \"" << c.line << '"'; }

class RegexMatches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RegexMatches, Table) {
  const auto& c = GetParam();
  RegMatch re(c.flags);
  Error e;
  re.compile(c.pattern, &e);
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(re.matches(c.line, &e), c.matches);
  // A match that hits a limit also returns 0, so the error is checked to tell that from a plain
  // mismatch.
  EXPECT_FALSE(e.Test());
  if (c.matches && !(c.flags & RegMatch::inverse)) {
    EXPECT_EQ(re.begin(), static_cast<size_t>(c.begin));
    EXPECT_EQ(re.end(), static_cast<size_t>(c.end));
  }
}

constexpr int G = RegMatch::grep;

// Some rows fix less obvious rules. In foo_bar no word ends after foo, because _ is a word
// character. A backslash inside a class stands for itself, as classes know no escapes.
// (a|ab)(c|bcd) reaches 0 to 4 by taking a and then bcd. An empty fixed pattern matches at 0, but
// not when case is ignored.
INSTANTIATE_TEST_SUITE_P(
    Patterns, RegexMatches,
    ::testing::Values(
        MatchCase{"a|b", "xxb", G, 1, 2, 3}, MatchCase{"a\nb", "xxb", G, 1, 2, 3},
        MatchCase{"a\\.b", "a.b", G, 1, 0, 3}, MatchCase{"a\\.b", "axb", G, 0, 0, 0},
        MatchCase{"\\<foo\\>", "a foo bar", G, 1, 2, 5}, MatchCase{"\\<foo\\>", "a foo_bar", G, 0, 0, 0},
        MatchCase{"\\<foo", "xfoo", G, 0, 0, 0}, MatchCase{"foo\\>", "foo", G, 1, 0, 3},
        MatchCase{"^ab*$", "a", G, 1, 0, 1}, MatchCase{"^ab*$", "ab", G, 1, 0, 2},
        MatchCase{"^ab*$", "abbb", G, 1, 0, 4}, MatchCase{"^ab*$", "abab", G, 0, 0, 0},
        MatchCase{"^(ab)*$", "abab", G, 1, 0, 4}, MatchCase{"(ab)+c", "xababc", G, 1, 1, 6},
        MatchCase{"colou?r", "color", G, 1, 0, 5}, MatchCase{"colou?r", "colour", G, 1, 0, 6},
        MatchCase{"b+", "abbbc", G, 1, 1, 4}, MatchCase{"x+", "abc", G, 0, 0, 0},
        MatchCase{"[a-c]+", "xxbcay", G, 1, 2, 5}, MatchCase{"[^a-c]", "abcd", G, 1, 3, 4},
        MatchCase{"[]x]", "a]", G, 1, 1, 2}, MatchCase{"[-x]", "a-", G, 1, 1, 2},
        MatchCase{"[a-]", "-", G, 1, 0, 1}, MatchCase{"[\\n]", "\\", G, 1, 0, 1},
        MatchCase{"a.c", "abc", G, 1, 0, 3}, MatchCase{"a.c", "ac", G, 0, 0, 0},
        MatchCase{"^$", "", G, 1, 0, 0}, MatchCase{"", "anything", G, 1, 0, 0},
        MatchCase{"x{2}", "ax{2}", G, 1, 1, 5}, MatchCase{"\\(lit\\)", "a(lit)", G, 1, 1, 6},
        MatchCase{"a\\*b", "a*b", G, 1, 0, 3}, MatchCase{"ab\\*", "abbb", G, 0, 0, 0},
        MatchCase{"(a|ab)(c|bcd)", "abcd", G, 1, 0, 4}, MatchCase{"end$", "the end", G, 1, 4, 7},
        MatchCase{"^start", "not start", G, 0, 0, 0},
        MatchCase{"abc", "xABCx", G | RegMatch::icase, 1, 1, 4},
        MatchCase{"[a-c]", "B", G | RegMatch::icase, 1, 0, 1},
        MatchCase{"abc", "xyz", G | RegMatch::inverse, 1, 0, 0},
        MatchCase{"abc", "abc", G | RegMatch::inverse, 0, 0, 0},
        MatchCase{"a.b", "a.b", RegMatch::fixed, 1, 0, 3}, MatchCase{"a.b", "axb", RegMatch::fixed, 0, 0, 0},
        MatchCase{"B.c", "xab.C", RegMatch::fixed | RegMatch::icase, 1, 2, 5},
        MatchCase{"", "line", RegMatch::fixed, 1, 0, 0},
        MatchCase{"", "line", RegMatch::fixed | RegMatch::icase, 0, 0, 0},
        MatchCase{"zz", "line", RegMatch::fixed | RegMatch::inverse, 1, 0, 0}));

TEST(Regex, NewlineAndBarBuildTheSameProgram) {
  // Same matches over a spread of lines.
  RegMatch bar, newline;
  Error e;
  bar.compile("ab|c(d|e)", &e);
  newline.compile("ab\nc(d|e)", &e);
  ASSERT_FALSE(e.Test());
  // Both outcomes occur: ab, cd, ce and xxcexx match, the last at offset 2, while cf, a and the
  // empty line do not.
  for (const char* line : {"ab", "cd", "ce", "cf", "a", "xxcexx", ""}) {
    int a = bar.matches(line, &e);
    EXPECT_EQ(a, newline.matches(line, &e)) << line;
    if (a) {
      EXPECT_EQ(bar.begin(), newline.begin());
    }
  }
}

TEST(Regex, GroupBounds) {
  V8Regex re;
  Error e;
  re.compile("(a+)(b*)c", &e);
  ASSERT_FALSE(e.Test());
  const char* text = "xaabbc";
  ASSERT_EQ(re.match(text, &e), 1);
  // No match starts at x, so it starts at 1: a+ takes 1 to 3, b* takes 3 to 5, and c ends it.
  // Group bounds are pointers into text, hence the subtraction.
  EXPECT_EQ(re.groupBegin(1) - text, 1);
  EXPECT_EQ(re.groupEnd(1) - text, 3);
  EXPECT_EQ(re.groupBegin(2) - text, 3);
  EXPECT_EQ(re.groupEnd(2) - text, 5);
  EXPECT_EQ(re.groupBegin(3), nullptr);
}

struct CompileError {
  const char* pattern;
  const char* text;
};

class RegexCompileErrors : public ::testing::TestWithParam<CompileError> {};

TEST_P(RegexCompileErrors, ReportTheirText) {
  RegMatch re;
  Error e;
  re.compile(GetParam().pattern, &e);
  ASSERT_TRUE(e.Test()) << GetParam().pattern;
  EXPECT_TRUE(e.CheckId(MsgSupp::RegexError));
  EXPECT_EQ(e.GetSeverity(), E_FAILED);
  StrBuf message;
  e.Fmt(message);
  EXPECT_EQ(std::string(message.Text()), std::string("Regular expression error: ") + GetParam().text);
}

// In (a*)* and ()+ the repeated part can be empty. In a|* the star opens a new alternative and has
// nothing to repeat. The tenth group is one more than the bounds arrays hold beside the whole
// match.
INSTANTIATE_TEST_SUITE_P(Errors, RegexCompileErrors,
                         ::testing::Values(CompileError{"a**", "nested *?+"}, CompileError{"(a*)*", "*+ operand could be empty"},
                                           CompileError{"*a", "?+* follows nothing"}, CompileError{"[z-a]", "invalid [] range"},
                                           CompileError{"(ab", "unmatched ()"}, CompileError{"ab)", "unmatched ()"},
                                           CompileError{"(1)(2)(3)(4)(5)(6)(7)(8)(9)(10)", "too many ()"},
                                           CompileError{"ab\\", "trailing \\"}, CompileError{"[abc", "unmatched []"},
                                           CompileError{"a|*", "?+* follows nothing"}, CompileError{"()+", "*+ operand could be empty"},
                                           CompileError{"x?*", "nested *?+"}));

TEST(Regex, NineGroupsAreAllowed) {
  RegMatch re;
  Error e;
  re.compile("(1)(2)(3)(4)(5)(6)(7)(8)(9)", &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(re.matches("123456789", &e), 1);
}

TEST(Regex, TooBigAndNullArguments) {
  // 40000 literal bytes exceed the limit of 32767 on the program size, which is checked before
  // memory is taken for the program.
  std::string big(40000, 'a');
  RegMatch re;
  Error e;
  re.compile(("(" + big + ")|b").c_str(), &e);
  StrBuf message;
  e.Fmt(message);
  EXPECT_STREQ(message.Text(), "Regular expression error: regexp too big");

  V8Regex engine;
  Error null;
  engine.compile(nullptr, &null);
  message.Clear();
  null.Fmt(message);
  EXPECT_STREQ(message.Text(), "Regular expression error: NULL argument");
  Error noProgram;
  // The failed compile above left the engine without a program, so match has to report an error.
  EXPECT_EQ(engine.match("x", &noProgram), 0);
  message.Clear();
  noProgram.Fmt(message);
  EXPECT_STREQ(message.Text(), "Regular expression error: Null parameter");
}

TEST(Regex, PathologicalBacktrackingStopsWithAnError) {
  // (a|aa)* against many a's and a mismatch at the end takes exponential
  // time without a limit.
  RegMatch re;
  Error e;
  // Four a's can already be split in 5 ways (1111, 112, 121, 211, 22). The leading ^ matters too:
  // had the pattern begun with a starred group, c would be the required literal, and a line
  // without c would be turned away before any backtracking.
  re.compile("^(a|aa)*(a|aa)*(a|aa)*c$", &e);
  ASSERT_FALSE(e.Test());
  std::string line(60, 'a');
  EXPECT_EQ(re.matches(line.c_str(), &e), 0);
  ASSERT_TRUE(e.Test());
  StrBuf message;
  e.Fmt(message);
  // Both limit messages contain these words, so the test does not depend on which limit stops the
  // match.
  EXPECT_NE(std::string(message.Text()).find("too complex"), std::string::npos) << message.Text();
  // The same object works again for an ordinary line.
  Error again;
  // match resets the failure flag and the step count when it starts, so the earlier stop does not
  // linger.
  EXPECT_EQ(re.matches("aac", &again), 1);
  EXPECT_FALSE(again.Test());
}

TEST(Regex, DeepRecursionStopsWithAnError) {
  // Each repetition of a group nests one call deeper.
  RegMatch re;
  Error e;
  re.compile("^(ab)*$", &e);
  std::string line;
  // Each ab costs three nested calls, for the branch, the group's start and its end. The 10000
  // allowed are used up after about 3333 repetitions, if the stack budget does not stop the match
  // earlier.
  for (int i = 0; i < 50000; ++i) line += "ab";
  EXPECT_EQ(re.matches(line.c_str(), &e), 0);
  EXPECT_TRUE(e.Test());
}

// --- WordsQ -----------------------------------------------------------------

std::string WordsQ(const char* cmd, int max = 16) {
  StrBuf tmp;
  // There are sixteen slots, so max must not be larger.
  char* vec[16];
  Error e;
  int n = StrOps::WordsQ(tmp, StrRef(cmd), vec, max, &e);
  EXPECT_FALSE(e.Test());
  std::string out;
  // The brackets make empty words visible in the result.
  for (int i = 0; i < n; ++i) out += std::string("[") + vec[i] + "]";
  return out;
}

TEST(WordsQ, QuotesGroupWords) {
  EXPECT_EQ(WordsQ("run 'a b' \"c d\" e"), "[run][a b][c d][e]");
  EXPECT_EQ(WordsQ("  lead\ttab  "), "[lead][tab]");
  EXPECT_EQ(WordsQ("x '' y"), "[x][][y]");
  EXPECT_EQ(WordsQ("a b c", 2), "[a][b]");
  EXPECT_EQ(WordsQ(""), "");
  EXPECT_EQ(WordsQ("it's"), "[it][s]");
}

}  // namespace

// --- against PCRE2 on the syntax both share ------------------------------------

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <random>

namespace {

// Patterns over a small alphabet from the shared subset: literals, ".",
// classes, groups, alternation, "*", "+", "?", "^" and "$".
std::string RandomPattern(std::mt19937& rng, int depth = 0) {
  std::string out;
  int pieces = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < pieces; ++i) {
    std::string atom;
    // Values 5 and 6 build a group and are drawn only at depths 0 and 1, so groups nest at most
    // two deep and the recursion ends.
    switch (rng() % (depth < 2 ? 7 : 5)) {
      case 0:
      case 1:
        atom = std::string(1, "abc"[rng() % 3]);
        break;
      case 2:
        atom = ".";
        break;
      case 3:
        atom = rng() % 2 ? "[ab]" : "[^a]";
        break;
      case 4:
        atom = std::string(1, "abc"[rng() % 3]) + std::string(1, "abc"[rng() % 3]);
        break;
      default:
        atom = "(" + RandomPattern(rng, depth + 1) + (rng() % 2 ? "|" + RandomPattern(rng, depth + 1) : "") + ")";
    }
    out += atom;
    switch (rng() % 5) {
      case 0:
        out += "*";
        break;
      case 1:
        out += "+";
        break;
      case 2:
        out += "?";
        break;
      default:
        break;
    }
  }
  // This runs at each depth, so anchors can also appear inside groups.
  if (rng() % 6 == 0) out = "^" + out;
  if (rng() % 6 == 0) out += "$";
  return out;
}

TEST(RegexOracle, AgreesWithPcre2OnTheSharedSyntax) {
  std::mt19937 rng(2024);
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string pattern = RandomPattern(rng);
    V8Regex ours;
    Error e;
    ours.compile(pattern.c_str(), &e);
    if (e.Test()) continue;  // refusals of ours (empty loops) are tested above
    int code;
    PCRE2_SIZE offset;
    pcre2_code* theirs = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, 0,
                                       &code, &offset, nullptr);
    ASSERT_NE(theirs, nullptr) << pattern;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(theirs, nullptr);
    for (int k = 0; k < 8; ++k) {
      std::string line;
      // Lines have 0 to 7 characters. No pattern names x, so only . and [^a] can match it. Without
      // newlines, PCRE2's special treatment of them in . and $ cannot affect the comparison.
      for (size_t n = rng() % 8; n > 0; --n) line.push_back("abcx"[rng() % 4]);
      Error me;
      int mine = ours.match(line.c_str(), &me);
      ASSERT_FALSE(me.Test());
      int rc = pcre2_match(theirs, reinterpret_cast<PCRE2_SPTR>(line.c_str()), line.size(), 0, 0, data, nullptr);
      ASSERT_EQ(mine, rc > 0 ? 1 : 0) << "/" << pattern << "/ on \"" << line << '"';
      if (mine) {
        PCRE2_SIZE* bounds = pcre2_get_ovector_pointer(data);
        // Equal bounds require the same order of preference: leftmost start, earlier alternatives
        // first, and longer repetitions first.
        EXPECT_EQ(static_cast<size_t>(ours.matchBegin() - line.c_str()), bounds[0]) << "/" << pattern << "/ on \"" << line << '"';
        EXPECT_EQ(static_cast<size_t>(ours.matchEnd() - line.c_str()), bounds[1]) << "/" << pattern << "/ on \"" << line << '"';
      }
      ++compared;
    }
    pcre2_match_data_free(data);
    pcre2_code_free(theirs);
  }
  // At most 3000 * 8 = 24000 lines are compared; this floor catches a run in which too many
  // patterns were refused.
  EXPECT_GT(compared, 10000);
}

}  // namespace
