/*
 * Tests pattern matching with tables of single cases, with malformed patterns, with inputs that
 * are costly for backtracking, and with random patterns. The random tests compare the automaton
 * with a second, simpler matcher written in this file. That matcher knows no braces, so brace
 * groups are checked in two ways: against an equivalent pattern without them, and against the
 * separate expansions of their alternatives. Rewriting "a" as a wide brace group also pushes many
 * patterns past 64 states, so both matching routines are compared with the same expected answers.
 */
#include "core/config/glob.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace config {
namespace {

constexpr GlobSyntax B = GlobSyntax::Basic;
constexpr GlobSyntax X = GlobSyntax::Extended;

struct MatchCase {
  GlobSyntax syntax;
  std::string pattern;
  std::string path;
  bool want;
};

// GoogleTest finds this function by argument-dependent lookup and prints a failing parameter with
// it, so it has to stay in the namespace of MatchCase.
void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << (c.syntax == B ? "basic " : "extended ") << '"' << c.pattern << "\" on \"" << c.path << '"';
}

class GlobMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GlobMatchTest, Matches) {
  const MatchCase& c = GetParam();
  auto glob = Glob::Compile(c.pattern, c.syntax);
  ASSERT_TRUE(glob.ok()) << glob.error().Message();
  EXPECT_EQ(glob->Match(c.path), c.want);
}

// The literal "a\xc3\xa9" "c" is in two parts because c is a hex digit and would otherwise be read
// into the escape.
INSTANTIATE_TEST_SUITE_P(
    Basic, GlobMatchTest,
    ::testing::Values(
        // "*" stays inside one path element and may match nothing.
        MatchCase{B, "*.psd", "a.psd", true}, MatchCase{B, "*.psd", "art/a.psd", false},
        MatchCase{B, "*.psd", ".psd", true}, MatchCase{B, "*.psd", ".hidden.psd", true},
        MatchCase{B, "*", ".hidden", true}, MatchCase{B, "*/*/*.sln", "a/b/c.sln", true},
        MatchCase{B, "*/*/*.sln", "a/c.sln", false}, MatchCase{B, "*/*/*.sln", "a/b/c/d.sln", false},
        MatchCase{B, "build/*", "build/x", true}, MatchCase{B, "build/*", "build/x/y", false},
        MatchCase{B, "build/*", "build", false},
        // The whole path must match.
        MatchCase{B, "a", "ab", false}, MatchCase{B, "b", "ab", false}, MatchCase{B, "a*", "a", true},
        // "?" is one character, a multi-byte one too, never "/".
        MatchCase{B, "a?c", "abc", true}, MatchCase{B, "a?c", "a/c", false}, MatchCase{B, "a?c", "ac", false},
        MatchCase{B, "a?c", "a\xc3\xa9" "c", true}, MatchCase{B, "\xc3\xa9?", "\xc3\xa9x", true},
        // Classes, ranges and "^" negation; "!" is an ordinary member here.
        MatchCase{B, "[a-c]x", "bx", true}, MatchCase{B, "[a-c]x", "dx", false},
        MatchCase{B, "[^a-c]x", "dx", true}, MatchCase{B, "[^a-c]x", "bx", false},
        MatchCase{B, "[!a]x", "!x", true}, MatchCase{B, "[!a]x", "bx", false},
        MatchCase{B, "[a-]", "-", true}, MatchCase{B, "[\\]]", "]", true},
        MatchCase{B, "[\xce\xb1-\xcf\x89]", "\xce\xbb", true}, MatchCase{B, "[abc]", "ab", false},
        // Escapes.
        MatchCase{B, "\\*x", "*x", true}, MatchCase{B, "\\*x", "ax", false}, MatchCase{B, "a\\[b", "a[b", true},
        MatchCase{B, "\\?", "a", false},
        // Case matters.
        MatchCase{B, "*.PSD", "a.psd", false},
        // No "**" or braces in this syntax.
        MatchCase{B, "**", "ab", true}, MatchCase{B, "**", "a/b", false}, MatchCase{B, "{a,b}", "{a,b}", true},
        MatchCase{B, "{a,b}", "a", false}));

INSTANTIATE_TEST_SUITE_P(
    Extended, GlobMatchTest,
    ::testing::Values(
        // "**" as a whole element: zero or more whole elements, at start, middle, end.
        MatchCase{X, "SourceArt/**/*.tga", "SourceArt/a.tga", true},
        MatchCase{X, "SourceArt/**/*.tga", "SourceArt/x/y/a.tga", true},
        MatchCase{X, "SourceArt/**/*.tga", "Other/a.tga", false},
        MatchCase{X, "SourceArt/**/*.tga", "SourceArt/a.png", false},
        MatchCase{X, "SourceArt/**/*.tga", "SourceArtx/a.tga", false}, MatchCase{X, "**/b", "b", true},
        MatchCase{X, "**/b", "x/b", true}, MatchCase{X, "**/b", "x/y/b", true}, MatchCase{X, "**/b", "xb", false},
        MatchCase{X, "a/**", "a", true}, MatchCase{X, "a/**", "a/x", true}, MatchCase{X, "a/**", "a/x/y", true},
        MatchCase{X, "a/**", "ab", false}, MatchCase{X, "**", "any/depth/at/all", true},
        MatchCase{X, "a/**/b", "a/b", true}, MatchCase{X, "a/**/b", "a/x/y/b", true},
        MatchCase{X, "a/**/b", "a/xb", false}, MatchCase{X, "a/**/**/b", "a/b", true},
        // "**" that is not a whole element acts as "*".
        MatchCase{X, "a**b", "axxb", true}, MatchCase{X, "a**b", "a/b", false}, MatchCase{X, "a/**b", "a/xb", true},
        MatchCase{X, "a/**b", "a/x/b", false},
        // The rewritten "*.sln": every folder below the top, hidden names included.
        MatchCase{X, "*/**/*.sln", "a/.sln", true}, MatchCase{X, "*/**/*.sln", "a/b/c.sln", true},
        MatchCase{X, "*/**/*.sln", "c.sln", false}, MatchCase{X, "*/**/*.sln", ".sln", false},
        MatchCase{X, "**/*.tmp", ".cache/x.tmp", true}, MatchCase{X, "**/*.tmp", ".x.tmp", true},
        // Braces, nested and empty alternatives.
        MatchCase{X, "*.{psd,tga}", "a.psd", true}, MatchCase{X, "*.{psd,tga}", "a.tga", true},
        MatchCase{X, "*.{psd,tga}", "a.png", false}, MatchCase{X, "{a,b{c,d}}/x", "a/x", true},
        MatchCase{X, "{a,b{c,d}}/x", "bd/x", true}, MatchCase{X, "{a,b{c,d}}/x", "b/x", false},
        MatchCase{X, "x{,y}z", "xz", true}, MatchCase{X, "x{,y}z", "xyz", true},
        MatchCase{X, "{src,lib}/**/*.h", "lib/a/b.h", true}, MatchCase{X, "{src,lib}/**/*.h", "doc/b.h", false},
        // Comma and "}" outside braces are ordinary; escapes reach braces too.
        MatchCase{X, "a,b", "a,b", true}, MatchCase{X, "}", "}", true}, MatchCase{X, "\\{a\\}", "{a}", true},
        // Classes, negated with "^" or "!".
        MatchCase{X, "[!a]x", "bx", true}, MatchCase{X, "[!a]x", "ax", false}, MatchCase{X, "[^a]x", "bx", true},
        MatchCase{X, "[!a]x", "!x", true}));

TEST(GlobCompileTest, MalformedPatternsAreErrors) {
  struct Case {
    GlobSyntax syntax;
    std::string pattern;
  };
  // "[]" closes at once and is empty. In "a{b,[c}" the class swallows the "}", so the bracket is
  // what stays unclosed. Forty nested braces exceed the limit of 32.
  const Case cases[] = {
      {B, "["},       {B, "[abc"},    {B, "a["},       {B, "[]"},      {B, "[^]"}, {B, "\\"},
      {B, "a\\"},     {B, "[z-a]"},   {B, "[\\"},      {X, "[!]"},     {X, "{a,b"}, {X, "{"},
      {X, "{{a}"},    {X, "a{b,[c}"}, {X, "{a,\\"},   {X, std::string(40, '{') + std::string(40, '}')},
  };
  for (const Case& c : cases) {
    auto glob = Glob::Compile(c.pattern, c.syntax);
    ASSERT_FALSE(glob.ok()) << c.pattern;
    EXPECT_NE(glob.error().Message().find("malformed pattern"), std::string::npos) << glob.error().Message();
  }
  // Braces are ordinary characters in the basic syntax.
  EXPECT_TRUE(Glob::Compile("{", B).ok());
  // Twenty levels stay under the limit, and the innermost "{}" is a group with one empty
  // alternative.
  EXPECT_TRUE(Glob::Compile(std::string(20, '{') + std::string(20, '}'), X).ok());
}

// A pattern that makes a backtracking matcher try exponentially many splits.
TEST(GlobMatchCostTest, StarsDoNotBacktrack) {
  std::string pattern;
  // Each "a*" takes three states, so with the final b and the Match state this makes 122, too many
  // for the bit masks; matchLarge does the work here.
  for (int i = 0; i < 40; ++i) pattern += "a*";
  pattern += "b";
  std::string path(1000, 'a');
  for (GlobSyntax syntax : {B, X}) {
    auto glob = Glob::Compile(pattern, syntax);
    ASSERT_TRUE(glob.ok());
    // The path has no b, so a backtracking matcher would try all the ways to share out the letters
    // among forty stars before giving up.
    EXPECT_FALSE(glob->Match(path));
    EXPECT_TRUE(glob->Match(path + "b"));
  }
  // This one compiles to 39 states and so exercises matchSmall. The first "**" follows a "}" and
  // acts as a plain star; the other two are whole elements. The path has no x, so the match has to
  // fail.
  auto nested = Glob::Compile("{a,{a,{a,{a,{a,{a,{a,a}}}}}}}*{a,{a,{a,{a,b}}}}" + std::string("**/**/**/x"), X);
  ASSERT_TRUE(nested.ok());
  EXPECT_FALSE(nested->Match(std::string(500, 'a') + "/" + std::string(500, 'a')));
}

// An obviously correct backtracking matcher for short ASCII inputs, written
// from the rules in glob.h, to check the automaton on random patterns.
class referenceMatcher {
 public:
  // Expects a pattern that is known to compile, since classAt and step index p_ without checking
  // for a missing "]" or a trailing backslash. Braces count as ordinary characters, so callers
  // expand them first.
  referenceMatcher(std::string p, GlobSyntax syntax) : p_(std::move(p)), ext_(syntax == X) {}

  bool Match(const std::string& s) {
    // One cell per pair of pattern and path positions, both ends included: "a*" on "ab" needs 3 x
    // 3 = 9. The cells depend on the path, so they are reset to -1, meaning unknown, on each call.
    memo_.assign((p_.size() + 1) * (s.size() + 1), -1);
    return at(0, s, 0);
  }

 private:
  // Tests c against the class that opens at p_[i] and sets *after to the position behind its "]".
  // The loop reads the class to its end even after a hit, because *after needs that position.
  bool classAt(size_t i, char c, size_t* after) const {
    ++i;
    bool negated = false;
    if (p_[i] == '^' || (ext_ && p_[i] == '!')) {
      negated = true;
      ++i;
    }
    bool in = false;
    while (p_[i] != ']') {
      char lo = p_[i] == '\\' ? p_[++i] : p_[i];
      ++i;
      char hi = lo;
      // The same rule as in the compiler: a "-" just before the "]" is a member and not a range.
      if (p_[i] == '-' && i + 1 < p_.size() && p_[i + 1] != ']') {
        hi = p_[i + 1] == '\\' ? p_[i + 2] : p_[i + 1];
        // Skips the "-" and the upper end, plus the backslash when that end is escaped.
        i += p_[i + 1] == '\\' ? 3 : 2;
      }
      if (c >= lo && c <= hi) in = true;
    }
    *after = i + 1;
    return in != negated;
  }

  // Memoised, so long patterns stay cheap to check.
  bool at(size_t i, const std::string& s, size_t j) {
    // The reference stays valid through the recursion because memo_ gets its size in Match and
    // does not grow afterwards.
    int8_t& known = memo_[i * (s.size() + 1) + j];
    if (known < 0) known = step(i, s, j);
    return known;
  }

  // Tells whether the pattern from i on matches all of the path from j on. The branches that can
  // match an empty rest come before the check for the end of the path.
  bool step(size_t i, const std::string& s, size_t j) {
    if (i == p_.size()) return j == s.size();
    char c = p_[i];
    if (c == '/' && ext_ && p_.size() - i >= 3 && p_.find_first_not_of('*', i + 1) == std::string::npos) {
      // A final "/**" also matches the folder itself.
      return j == s.size() || s[j] == '/';
    }
    if (c == '*') {
      size_t end = i;
      while (end < p_.size() && p_[end] == '*') ++end;
      bool whole = ext_ && end - i >= 2 && (i == 0 || p_[i - 1] == '/') && (end == p_.size() || p_[end] == '/');
      if (whole && end == p_.size()) return true;
      if (whole) {
        // k is a place where the remaining pattern may start: j itself for zero elements, or just
        // behind a slash. end + 1 skips the slash that follows the stars in the pattern.
        for (size_t k = j; k <= s.size(); ++k) {
          if ((k == j || s[k - 1] == '/') && at(end + 1, s, k)) return true;
        }
        return false;
      }
      for (size_t k = j; k <= s.size(); ++k) {
        // Tried before the slash test below, so a star may end right in front of a "/" but not run
        // across it.
        if (at(end, s, k)) return true;
        if (k == s.size() || s[k] == '/') break;
      }
      return false;
    }
    // What is left of the pattern now needs a character, so an exhausted path fails, and the s[j]
    // reads below stay in range.
    if (j == s.size()) return false;
    if (c == '?') return s[j] != '/' && at(i + 1, s, j + 1);
    if (c == '[') {
      size_t after = 0;
      return classAt(i, s[j], &after) && at(after, s, j + 1);
    }
    if (c == '\\') return s[j] == p_[i + 1] && at(i + 2, s, j + 1);
    return s[j] == c && at(i + 1, s, j + 1);
  }

  std::string p_;
  bool ext_;
  std::vector<int8_t> memo_;
};

// Joins between zero and maxPieces random pieces. When widened is given, it receives the same
// sequence with each piece that is exactly "a" replaced by the brace group; pieces such as "[ab]"
// are copied as they are.
std::string randomFrom(std::mt19937& rng, const std::vector<std::string>& pieces, int maxPieces,
                       std::string* widened = nullptr) {
  std::uniform_int_distribution<int> count(0, maxPieces);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string out;
  for (int n = count(rng); n > 0; --n) {
    const std::string& piece = pieces[pick(rng)];
    out += piece;
    // Thirty characters and the 29 Splits between them make 59 states, so two such groups are
    // enough to pass 64.
    if (widened) *widened += piece == "a" ? "{a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a}" : piece;
  }
  return out;
}

TEST(GlobReferenceTest, AgreesWithBacktrackingOnRandomPatterns) {
  // The fixed seed makes a failing pattern come up again on the next run.
  std::mt19937 rng(1234);
  // Each piece is a complete pattern by itself, so any sequence of them compiles and a compile
  // error is a real failure.
  const std::vector<std::string> patternPieces = {"a", "b", ".", "/", "*", "**", "?", "[ab]", "[^a]", "[!b]",
                                                  "[a-]", "\\*", "\\a", "/**/", "**/"};
  // "!", "*" and "-" are in the paths so that escaped stars and literal class members have
  // something to match.
  const std::vector<std::string> pathPieces = {"a", "b", ".", "/", "!", "*", "-"};
  for (GlobSyntax syntax : {B, X}) {
    for (int round = 0; round < 2000; ++round) {
      // In the extended syntax every "a" is also written as a brace group of
      // thirty "a"s, which means the same but compiles to more states than
      // fit the bit-mask matcher.
      std::string widened;
      std::string pattern = randomFrom(rng, patternPieces, 6, syntax == X ? &widened : nullptr);
      auto glob = Glob::Compile(pattern, syntax);
      ASSERT_TRUE(glob.ok()) << pattern;
      // In the basic syntax widened stays empty; it still compiles but is not matched below.
      auto wide = Glob::Compile(widened, syntax);
      ASSERT_TRUE(wide.ok()) << widened;
      referenceMatcher reference(pattern, syntax);
      for (int k = 0; k < 8; ++k) {
        std::string path = randomFrom(rng, pathPieces, 7);
        bool want = reference.Match(path);
        ASSERT_EQ(glob->Match(path), want)
            << (syntax == B ? "basic" : "extended") << " \"" << pattern << "\" on \"" << path << '"';
        if (syntax == X) {
          ASSERT_EQ(wide->Match(path), want) << '"' << widened << "\" on \"" << path << '"';
        }
      }
    }
  }
}

// Braces match exactly what matching each expanded alternative does.
TEST(GlobReferenceTest, BracesAgreeWithExpansion) {
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {"a", "b", "*", "?", "/"};
  std::uniform_int_distribution<int> count(1, 3);
  for (int round = 0; round < 2000; ++round) {
    std::string head = randomFrom(rng, pieces, 3);
    std::string tail = randomFrom(rng, pieces, 3);
    std::vector<std::string> alternatives;
    // Alternatives never begin or end with "*", so no star run spans a brace
    // edge (inside braces a run never counts as a whole element).
    for (int n = count(rng); n > 0; --n) {
      alternatives.push_back(randomFrom(rng, {"a", "b", "?", "a*b", "[ab]"}, 1) + randomFrom(rng, {"a", "b"}, 1));
      if (alternatives.back().empty()) alternatives.back() = "a";
    }
    std::string pattern = head + "{";
    // Puts a comma before all but the first, so a and b give "{a,b}" between head and tail.
    for (size_t i = 0; i < alternatives.size(); ++i) pattern += (i ? "," : "") + alternatives[i];
    pattern += "}" + tail;
    auto glob = Glob::Compile(pattern, X);
    ASSERT_TRUE(glob.ok()) << pattern;
    for (int k = 0; k < 8; ++k) {
      std::string path = randomFrom(rng, {"a", "b", "/"}, 6);
      bool want = false;
      for (const std::string& alternative : alternatives) {
        // The group matches when at least one expansion does. The reference sees head, alternative
        // and tail as one plain pattern without braces.
        want = want || referenceMatcher(head + alternative + tail, X).Match(path);
      }
      ASSERT_EQ(glob->Match(path), want) << '"' << pattern << "\" on \"" << path << '"';
    }
  }
}

}  // namespace
}  // namespace config
