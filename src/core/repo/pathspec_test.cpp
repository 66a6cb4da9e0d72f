/*
 * Checks how pathspecs are normalised and which paths they select. In use, normalizePathspecs
 * first turns the given texts into paths relative to the working directory, then CheckPathspec or
 * PathspecMatcher decides on each path, and the two filters join these steps. The tests take the
 * steps singly, then through the filters, and finally hold the matcher against the simpler
 * one-by-one check. The repositories get nothing but a Workdir, the only field this code reads.
 */
#include "core/repo/pathspec.h"

#include <gtest/gtest.h>

namespace repo {
namespace {

using builtins::NewPath;
using builtins::NewRelPath;

TEST(Pathspec, CheckPathspecTable) {
  struct Case {
    std::string path;
    std::string pathspec;
    bool matches;
  };
  // CheckPathspec compares both texts with one slash added at the end, so "Content" and "Content/"
  // act alike. For "ab/c" and "b/c" the suffix fits at offset 1, but the character before it is
  // "a" and not "/", so it is refused. Only when prefix and suffix fail is the pattern tried. In a
  // class, "]" or "-" in first place is malformed, which is why "[]a].png" and "[-a].png" select
  // nothing.
  for (const Case& c : std::vector<Case>{
           {"a.png", ".", true},
           {"deep/down/b.psd", ".", true},
           // "./" is no "."; as a suffix it would need a name ".".
           {"a.png", "./", false},
           {"dir/a.", "./", false},
           {"Content/a.png", "Content", true},
           {"Content/a.png", "Content/", true},
           {"Content", "Content", true},
           {"Content", "Content/", true},
           {"Contents/a.png", "Content", false},
           {"Contents/a.png", "Content/", false},
           // A suffix matches whole path elements, never part of a name.
           {"a.png", "a.png", true},
           {"textures/a.png", "a.png", true},
           {"data.png", "a.png", false},
           {"textures/data.png", "a.png", false},
           {"a.png.bak", "a.png", false},
           {"ab/c", "b/c", false},
           {"x/b/c", "b/c", true},
           {"x/Content/y", "Content", false},
           // Shell patterns against the whole path.
           {"a.png", "*.png", true},
           {"textures/a.png", "*.png", false},
           {"textures/a.png", "textures/*.png", true},
           {"textures/sub/a.png", "textures/*.png", false},
           {"a1.png", "a?.png", true},
           {"a/b", "a?b", false},
           {"b.png", "[a-c].png", true},
           {"d.png", "[a-c].png", false},
           {"d.png", "[^a-c].png", true},
           {"b.png", "[^a-c].png", false},
           {"\xc3\xa9.png", "?.png", true},
           {"\xc3\xa9.png", "[\xc3\xa0-\xc3\xaf].png", true},
           // Malformed patterns match nothing.
           {"[.png", "[.png", true},  // the suffix test takes it before the pattern
           {"x[.png", "*[.png", false},
           {"a.png", "[]a].png", false},
           {"a.png", "[-a].png", false},
       }) {
    EXPECT_EQ(CheckPathspec(NewRelPath(c.path), NewRelPath(c.pathspec)), c.matches)
        << "path " << c.path << " pathspec " << c.pathspec;
  }
}

// Calls the pattern matcher directly, as CheckPathspec could accept a text by prefix or suffix
// before the pattern is tried.
TEST(Pathspec, PatternEscapes) {
  // A backslash escapes the next character of a pattern.
  EXPECT_TRUE(matchPathPattern("\\*.png", "*.png"));
  EXPECT_FALSE(matchPathPattern("\\*.png", "a.png"));
  // The pattern is checked as a whole before matching begins, so its trailing backslash makes it
  // fail even though the text ends with one too.
  EXPECT_FALSE(matchPathPattern("*.png\\", "a.png\\"));
  // Chunks take their leftmost match: "a" leaves "XbYbZc", "*b" takes the first b and leaves
  // "YbZc", and "*c" must then reach the end of the text.
  EXPECT_TRUE(matchPathPattern("a*b*c", "aXbYbZc"));
  // The star may take "b" but stops at the "/", so "c" is not found.
  EXPECT_FALSE(matchPathPattern("a*c", "ab/c"));
}

TEST(Pathspec, AbsolutePathspecsAreMadeRelativeToTheWorkdir) {
  Repository repo;
  repo.Workdir = builtins::NewAbsPath("/w");
  struct Case {
    std::string pathspec;
    std::string normalized;
  };
  for (const Case& c : std::vector<Case>{
           {"/w/textures", "textures"},
           {"/w/textures/", "textures/"},
           {"/w", ""},
           {"/w2/x", "2/x"},  // a plain text prefix
           {"textures\\a.png", "textures\\a.png"},  // one name holding a backslash
           {"/w/sub\\a.png", "sub\\a.png"},
       }) {
    auto specs = normalizePathspecs({c.pathspec}, repo);
    ASSERT_TRUE(specs.ok()) << c.pathspec << ": " << specs.error().Message();
    EXPECT_EQ((*specs)[0].String(), c.normalized) << c.pathspec;
  }
  // One pathspec outside the directory fails the whole call, although "a.png" before it is valid.
  auto outside = normalizePathspecs({"a.png", "/other/x"}, repo);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(), "Pathspec /other/x is not within the repository");
}

// ".." that climbs above the working directory names nothing in it: refused
// as an absolute path outside it is, relative or absolute.
TEST(Pathspec, PathspecsClimbingOutOfTheWorkdirAreRefused) {
  Repository repo;
  repo.Workdir = builtins::NewAbsPath("/w");
  // leadsOut keeps a depth that a name raises and ".." lowers, and refuses as soon as it falls
  // below zero. "a/b/../../.." runs 1, 2, 1, 0, -1. "./../x" fails at once because "." adds no
  // depth. Absolute texts are counted after the working directory has been cut off.
  for (std::string refused : {"../outside/file", "..", "a/../../x", "./../x", "/w/../x", "/w/a/../../x", "a/b/../../.."}) {
    auto specs = normalizePathspecs({"a.png", refused}, repo);
    ASSERT_FALSE(specs.ok()) << refused;
    // The message quotes the text as it was given, not its relative form.
    EXPECT_EQ(specs.error().Message(), "Pathspec " + refused + " is not within the repository");
  }
  // "a/b/../.." ends at depth 0 and never falls below it. Only a whole element ".." climbs, so
  // "..x", "x.." and "a/..b" count as names.
  for (std::string kept : {"a/../b", "a/b/../..", "..x", "x..", "a/..b", "/w/a/../b"}) {
    EXPECT_TRUE(normalizePathspecs({kept}, repo).ok()) << kept;
  }
}

TEST(Pathspec, FilterPathsKeepsInputOrderAndDuplicates) {
  Repository repo;
  repo.Workdir = builtins::NewAbsPath("/w");
  std::vector<builtins::Path> paths = {NewPath("b/x.png"), NewPath("/w/a/y.png"), NewPath("b/x.png"),
                                       NewPath("c/z.txt"), NewPath("/elsewhere/a/q.png")};
  // "*.png" selects none of these paths because its star cannot cross "/". "b" and "a" select by
  // their leading element and "c/z.txt" by equality. In "elsewhere/a/q.png" the "a" stands in the
  // middle, where a plain pathspec does not match.
  auto matched = FilterPathsByPathspecs(paths, {"*.png", "a", "b", "c/z.txt"}, repo);
  ASSERT_TRUE(matched.ok());
  std::vector<std::string> texts;
  for (const RelPath& p : *matched) texts.push_back(p.String());
  // A path outside the working directory only loses its leading "/".
  EXPECT_EQ(texts, (std::vector<std::string>{"b/x.png", "a/y.png", "b/x.png", "c/z.txt"}));

  // An empty list selects nothing; it does not stand for everything as "." does.
  auto none = FilterPathsByPathspecs(paths, {}, repo);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Normalising fails before a path is looked at, so there is no partial result.
  auto failed = FilterPathsByPathspecs(paths, {"/other"}, repo);
  EXPECT_FALSE(failed.ok());
}

TEST(Pathspec, FilterItemsCopiesTheMatchingEntries) {
  Repository repo;
  repo.Workdir = builtins::NewAbsPath("/w");
  std::map<RelPath, int> items = {{NewRelPath("Content/a.png"), 1}, {NewRelPath("Contents/b.png"), 2},
                                  {NewRelPath("readme.txt"), 3}};
  // Mixes a relative and an absolute pathspec. "Content" must not take "Contents/b.png", which
  // merely begins with the same letters.
  auto matched = FilterItemByPathspecs(items, {"Content", "/w/readme.txt"}, repo);
  ASSERT_TRUE(matched.ok());
  EXPECT_EQ(*matched, (std::map<RelPath, int>{{NewRelPath("Content/a.png"), 1}, {NewRelPath("readme.txt"), 3}}));
  auto none = FilterItemByPathspecs(items, {}, repo);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The matcher for many pathspecs decides every path as the pathspecs one by
// one do, for plain pathspecs, patterns and their mixes.
TEST(Pathspec, MatcherAgreesWithEachPathspecAlone) {
  const std::vector<std::string> paths = {"a.png", "data.png", "Content/a.png", "Contents/a.png", "x/y/z.txt",
                                          "x/y", "y/z.txt", "deep/er/still/f", "f", "[a].txt", "a b/c"};
  // Covers the three ways the matcher stores a pathspec: "." sets a flag, plain texts go into the
  // lookup set without trailing slashes, and texts with pattern characters, like the empty one,
  // are tried singly. For "x/y/z.txt" the set is asked for "x", "y/z.txt", "x/y", "z.txt" and the
  // whole path. "er/still" is a middle run, which neither side may accept.
  const std::vector<std::vector<std::string>> specSets = {
      {"a.png"}, {"Content"}, {"y/z.txt"}, {"x/y"}, {"y"}, {"x/y/"}, {"*.png"}, {"x/*/z.txt"}, {"?"}, {"[[]a].txt"},
      {"\\[a\\].txt"}, {"."}, {"er/still"}, {"deep/er", "f"}, {"nothing", "a b"}, {"a b/c", "*.txt"}, {""},
      {"still/f", "[x]/y"}, {"Content/a.png/"}};
  for (const std::vector<std::string>& specs : specSets) {
    std::vector<RelPath> normalized;
    // The texts skip normalizePathspecs, so no repository is needed.
    for (const std::string& spec : specs) normalized.push_back(NewRelPath(spec));
    PathspecMatcher matcher(normalized);
    for (const std::string& path : paths) {
      RelPath relative = NewRelPath(path);
      // The expected value is computed, not written down. A change to the rules in CheckPathspec
      // must therefore be carried over to the matcher, or the two part here.
      EXPECT_EQ(matcher.Matches(relative), matchesAnyPathspec(relative, normalized))
          << path << " against " << testing::PrintToString(specs);
    }
  }
}

}  // namespace
}  // namespace repo
