/*
 * Pins the exact text that path operations return, mostly through tables of input and expected
 * output. The cases favour the edges: empty text, the root, trailing slashes and backslashes.
 */
#include "core/builtins/paths.h"

#include <gtest/gtest.h>

namespace builtins {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(NewRelPath, NormalisesAndDropsLeadingSlashes) {
  for (const Case& c : std::vector<Case>{
           {"\\\\server\\x", "\\\\server\\x"},  // a backslash is part of a name
           {"/", ""},
           {"//a/b", "a/b"},
           {"a//b", "a//b"},
           {"a\\b\\c.txt", "a\\b\\c.txt"},
       }) {
    EXPECT_EQ(NewRelPath(c.in).String(), c.want) << c.in;
  }
}

// An empty base without elements stays empty and does not become "."; ".." at the root stays at
// the root.
TEST(AbsPathJoin, CleansLexically) {
  struct JoinCase {
    std::string base;
    std::vector<std::string> elems;
    std::string want;
  };
  for (const JoinCase& c : std::vector<JoinCase>{
           {"/a/b", {"../c"}, "/a/c"},
           {"/a", {""}, "/a"},
           {"/a/b/", {}, "/a/b"},
           {"", {"x"}, "x"},
           {"", {}, ""},
           {"/", {".."}, "/"},
           {"/w", {"a//b/./c"}, "/w/a/b/c"},
           {"/w", {"x\\y"}, "/w/x\\y"},
       }) {
    EXPECT_EQ(NewAbsPath(c.base).JoinVector(c.elems).String(), c.want) << c.base;
  }
  // The joined text is "a/../../b": the first ".." cancels a, the second has nothing left to
  // cancel and stays.
  EXPECT_EQ(NewRelPath("a").Join("..", "..", "b").String(), "../b");
  EXPECT_EQ(NewRelPath("").Join("/x").String(), "x");
}

// A slash at the end of either path makes no difference, and a path outside the base comes back
// whole, less its leading slash.
TEST(AbsPathRel, IsATextPrefixOperation) {
  struct RelCase {
    std::string path, base, want;
  };
  for (const RelCase& c : std::vector<RelCase>{
           {"/w/a/b", "/w", "a/b"},
           {"/w", "/w/", ""},
           {"/w/", "/w", ""},
           {"/other/x", "/w", "other/x"},
       }) {
    EXPECT_EQ(NewAbsPath(c.path).Rel(NewAbsPath(c.base)).String(), c.want) << c.path << " from " << c.base;
  }
}

// Base and Dir treat a trailing slash differently: for "/a/b/" Base skips it and gives "b", while
// Dir cuts after it and gives "/a/b".
TEST(PathParts, BaseDirExt) {
  EXPECT_EQ(NewAbsPath("/a/b/").Base(), "b");
  EXPECT_EQ(NewAbsPath("").Base(), ".");
  EXPECT_EQ(NewAbsPath("/").Base(), "/");
  for (const Case& c : std::vector<Case>{{"/a/b", "/a"}, {"/a", "/"}, {"a", "."}, {"", "."}, {"/a/b/", "/a/b"}}) {
    EXPECT_EQ(NewAbsPath(c.in).Dir().String(), c.want) << c.in;
  }
  EXPECT_EQ(NewRelPath("file.txt").Dir().String(), ".");
  EXPECT_EQ(NewRelPath("a/b/file.txt").Dir().String(), "a/b");
  for (const Case& c : std::vector<Case>{{"dir/archive.tar.gz", ".gz"},
                                         {"dir/.gitignore", ".gitignore"},
                                         {"old.dir/readme", ""},
                                         {"name.", "."}}) {
    EXPECT_EQ(NewAbsPath(c.in).Ext().String(), c.want) << c.in;
    EXPECT_EQ(NewRelPath(c.in).Ext().String(), c.want) << c.in;
  }
}

TEST(PathMisc, SplitSlashAndDriveLetters) {
  EXPECT_EQ(NewRelPath("a/b/c").Split("/"), (std::vector<std::string>{"a", "b", "c"}));
  // N separators give N + 1 pieces, so an empty text gives one empty piece and not an empty list.
  EXPECT_EQ(NewRelPath("").Split("/"), (std::vector<std::string>{""}));
  EXPECT_EQ(NewRelPath("a//b").Split("/"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(NewAbsPath("C:/x").ToSlash().String(), "C//x");
  EXPECT_EQ(ToLowerDriveLetter("C:/Work"), "c:/Work");
  EXPECT_EQ(ToLowerDriveLetter("/Work"), "/Work");
  EXPECT_TRUE(NewPath("/x").IsAbs());
  EXPECT_FALSE(NewPath("").IsAbs());
}

}  // namespace
}  // namespace builtins
