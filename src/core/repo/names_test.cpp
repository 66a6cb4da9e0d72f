/*
 * Runs texts through the name, list path and item path checks and compares the complete error
 * message, so a change in wording or in which fault is reported first fails here. In the tables an
 * empty expected error means that the text must be accepted. The name and list checks return an
 * Error whose Message() is empty on success. The item path parsers return a Result, so their cases
 * also carry the path that must come out. The last test holds the length limits and shows that
 * ParseItemPath does not apply them.
 */
#include "core/repo/names.h"

#include <gtest/gtest.h>

#include <string>

namespace repo {
namespace {

// Shared by the track name, changelist number and list path tables. The text is a std::string
// because some cases hold a NUL: they are built with an explicit length, as a plain literal would
// end at the NUL and "a\0b" would arrive as "a".
struct NameCase {
  std::string name;
  std::string error;  // empty: accepted
};

TEST(Names, TrackNamesAreOneSafePathElement) {
  // Some names break several rules, which pins the order of the checks: "../main" is reported for
  // its "/", not for ".." or the leading ".", and ".." for holding "..", not for beginning with
  // ".". Control characters are judged as characters, not bytes: the two bytes c2 85 are the
  // single character U+0085 and appear in the message as one \x85.
  const NameCase cases[] = {
      {"main", ""},
      {"Red-Track_2.0", ""},
      {"a:b", ""},  // a file name may hold ":"; HEAD's first line is never split
      {"", "invalid track name \"\": it is empty"},
      {"../main", "invalid track name \"../main\": it holds \"/\""},
      {"a/b", "invalid track name \"a/b\": it holds \"/\""},
      {"a\\b", "invalid track name \"a\\\\b\": it holds \"\\\""},
      {"..", "invalid track name \"..\": it holds \"..\""},
      {"v1..2", "invalid track name \"v1..2\": it holds \"..\""},
      {std::string("a\0b", 3), "invalid track name \"a\\x00b\": it holds a control character"},
      {"a\nb", "invalid track name \"a\\nb\": it holds a control character"},
      {"a\x7f", "invalid track name \"a\\x7f\": it holds a control character"},
      {"next\xc2\x85line", "invalid track name \"next\\x85line\": it holds a control character"},
      {"c1\xc2\x9f", "invalid track name \"c1\\x9f\": it holds a control character"},
      {"nbsp\xc2\xa0\xc3\xa9", ""},  // U+00A0 and U+00E9 are printable
      {"nc\xef\xbf\xbe", ""},          // a noncharacter, no control: machine output escapes it
      {".hidden", "invalid track name \".hidden\": it begins with \".\""},
      {"-rf", "invalid track name \"-rf\": it begins with \"-\""},
  };
  for (const NameCase& c : cases) {
    // One comparison covers both outcomes, as an accepted name must give an empty message.
    EXPECT_EQ(CheckTrackName(c.name).Message(), c.error) << "name: " << c.name;
  }
}

TEST(Names, StageNamesFollowTheSameRule) {
  EXPECT_TRUE(CheckStageName("main").ok());
  // The message must say "stage" where the track check says "track", and "/" is again reported
  // before "..".
  EXPECT_EQ(CheckStageName("../../x").Message(), "invalid stage name \"../../x\": it holds \"/\"");
}

TEST(Names, ChangelistNumbersAreDigitsOnly) {
  // A sign is no digit, so "-1" is refused, and the empty text is refused although it holds no
  // wrong character.
  const NameCase cases[] = {
      {"1234", ""},
      {"0", ""},
      {"", "invalid changelist number \"\": only decimal digits are allowed"},
      {"#5", "invalid changelist number \"#5\": only decimal digits are allowed"},
      {"12a", "invalid changelist number \"12a\": only decimal digits are allowed"},
      {"-1", "invalid changelist number \"-1\": only decimal digits are allowed"},
      {"../1", "invalid changelist number \"../1\": only decimal digits are allowed"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(CheckChangelistNumber(c.name).Message(), c.error) << "change: " << c.name;
  }
}

TEST(Names, ListPathsRefuseColonsAndLineBreaks) {
  // The wording depends on the reason: ":" and line breaks would break the list file format, so
  // the message speaks of a list file, while a tab or NUL is refused for the repository as a
  // whole. A space is neither and passes.
  const NameCase cases[] = {
      {"art/hero.png", ""},
      {"a b/c", ""},
      {"a:b", "path \"a:b\" cannot be stored in a repository list file: it holds \":\""},
      {"a\nb", "path \"a\\nb\" cannot be stored in a repository list file: it holds a line break"},
      {"a\rb", "path \"a\\rb\" cannot be stored in a repository list file: it holds a line break"},
      {"a\tb", "path \"a\\tb\" cannot be stored in the repository: it holds a control character"},
      {std::string("a\0b", 3), "path \"a\\x00b\" cannot be stored in the repository: it holds a control character"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(CheckListPath(c.name).Message(), c.error) << "path: " << c.name;
  }
}

// "a/a/.../a" with the given number of levels.
std::string deep(size_t levels) {
  std::string path = "a";
  // Starts at 1 because the first level is already in path. The result is 2 * levels - 1 bytes
  // long, so deep(3) is "a/a/a" with 5 bytes.
  for (size_t i = 1; i < levels; ++i) path += "/a";
  return path;
}

TEST(Names, ItemPathsStayInsideTheWorkspace) {
  struct PathCase {
    std::string text;
    std::string path;   // when accepted
    std::string error;  // when refused
  };
  // A ".." element is refused wherever it stands, even in "a/..", which would only lead back to
  // the workspace itself. Dots inside a longer name, as in "a..b" or "...", are ordinary. A
  // backslash does not separate elements here, so "a\..\x" is one name and comes back unchanged.
  const PathCase cases[] = {
      {"a/b.txt", "a/b.txt", ""},
      {"a\\b.txt", "a\\b.txt", ""},  // one name holding a backslash
      {"a..b/c", "a..b/c", ""},
      {"...", "...", ""},
      {"/etc/passwd", "", "item path \"/etc/passwd\" is absolute"},
      {"..", "", "item path \"..\" leads out of the workspace"},
      {"../x", "", "item path \"../x\" leads out of the workspace"},
      {"a/../../x", "", "item path \"a/../../x\" leads out of the workspace"},
      {"a\\..\\x", "a\\..\\x", ""},
      {"a/..", "", "item path \"a/..\" leads out of the workspace"},
      // The system call would end the name at the NUL and see "..".
      {std::string("..\0/victim.txt", 14), "", "item path \"..\\x00/victim.txt\" holds a control character"},
      {"a\x1b[31mred", "", "item path \"a\\x1b[31mred\" holds a control character"},
      {"a\x7f", "", "item path \"a\\x7f\" holds a control character"},
      {"tab\there", "", "item path \"tab\\there\" holds a control character"},
  };
  for (const PathCase& c : cases) {
    Result<RelPath> path = ParseItemPath(c.text);
    if (c.error.empty()) {
      // ASSERT ends the test at this point, so the path is not read from a Result that holds an
      // error.
      ASSERT_TRUE(path.ok()) << c.text << ": " << path.error().Message();
      EXPECT_EQ(path->String(), c.path);
    } else {
      EXPECT_EQ(path.error().Message(), c.error) << "path: " << c.text;
    }
  }
}

// Versions hold only what a file system call can take: a path read from a
// version of PATH_MAX bytes or more (2,100 levels of "a/"), or with a name
// longer than NAME_MAX, is refused; other lists read such paths whole.
TEST(Names, VersionItemPathsFitTheFileSystem) {
  struct PathCase {
    std::string text;
    std::string path;   // when accepted
    std::string error;  // when refused
  };
  // deep() gives odd lengths only, so the limit is tried from both sides with 4095 bytes (2048
  // levels, accepted) and 4097 bytes (2049 levels, refused). The name limit is tried with 255 and
  // 256 bytes. Messages quote just the first 64 bytes of a long path, which is why "a/" is
  // followed by 62 letters in the expected text.
  const PathCase cases[] = {
      {deep(2049), "", "item path \"" + deep(2049).substr(0, 64) + "\"... is 4097 bytes long, longer than a path "
                                                                   "can be (4095 bytes)"},
      {deep(2048), deep(2048), ""},
      {deep(2100), "", "item path \"" + deep(2100).substr(0, 64) + "\"... is 4199 bytes long, longer than a path "
                                                                   "can be (4095 bytes)"},
      {"a/" + std::string(255, 'n'), "a/" + std::string(255, 'n'), ""},
      {"a/" + std::string(256, 'n') + "/b", "",
       "item path \"a/" + std::string(62, 'n') + "\"... has a name of 256 bytes, longer than a name can be (255 bytes)"},
      {"../x", "", "item path \"../x\" leads out of the workspace"},
  };
  for (const PathCase& c : cases) {
    Result<RelPath> path = ParseVersionItemPath(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(path.ok()) << c.text.substr(0, 64) << ": " << path.error().Message();
      EXPECT_EQ(path->String(), c.path);
    } else {
      EXPECT_EQ(path.error().Message(), c.error) << "path: " << c.text.substr(0, 64);
    }
    // The same texts must pass ParseItemPath, which proves that the length limits belong to the
    // version parser alone. "../x" is excepted because its fault is not its length.
    EXPECT_TRUE(ParseItemPath(c.text).ok() || c.text == "../x") << c.text.substr(0, 64);
  }
}

}  // namespace
}  // namespace repo
