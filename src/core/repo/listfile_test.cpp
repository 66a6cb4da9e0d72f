/*
 * Pins down the line splitting, the strict number parsing and the two ways of appending. The
 * append tests work in a temporary folder and compare the file's full text afterwards.
 */
#include "core/repo/listfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/run.h"

namespace repo {
namespace {

// Copies the views into strings, so the results outlive the temporary text that the tests pass in.
std::vector<std::string> lines(std::string_view content) {
  std::vector<std::string> out;
  for (std::string_view line : splitListLines(content)) out.emplace_back(line);
  return out;
}

TEST(ListFile, SplitsLinesLikeTheLineReader) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(lines(""), Lines{});
  EXPECT_EQ(lines("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(lines("a\r\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(lines("a\n\nb\n"), (Lines{"a", "", "b"}));
  // A lone line end is one empty line, while empty text above has no lines at all.
  EXPECT_EQ(lines("\n"), Lines{""});
}

TEST(ListFile, ReadsLongLinesWhole) {
  std::string fits(65535, 'x');
  std::string longer(200000, 'y');
  EXPECT_EQ(lines("a\n" + fits + "\nb\n"), (std::vector<std::string>{"a", fits, "b"}));
  EXPECT_EQ(lines("a\n" + longer + "\nb\n"), (std::vector<std::string>{"a", longer, "b"}));
  // The last line has no line end and must still come back whole.
  EXPECT_EQ(lines(longer + "\r\n" + longer), (std::vector<std::string>{longer, longer}));
}

TEST(ListFile, ParsesDecimalNumbersStrictly) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  // The accepted range is tested at its upper edge: the largest 64-bit value parses, and one more
  // is refused as overflow.
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"+7", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"+-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
      {"1_000", false, 0},
      {"a", false, 0},
  };
  for (const Case& c : cases) {
    int64_t value = 0;
    EXPECT_EQ(parseDecimal(c.text, &value), c.ok) << "text: " << c.text;
    // The value is compared only for accepted text, as a refusal stores nothing.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << "text: " << c.text;
    }
  }
}

TEST(ListFile, AppendingKeepsLinesApartAndWritesWhole) {
  harness::TempDir dir;
  AbsPath path = builtins::NewAbsPath(dir / "list");
  // Without create, a missing file is an error that callers can still recognise as not-exist after
  // it has been passed up.
  EXPECT_TRUE(appendToFile(path, "a:1\n", false, false).IsNotExist());
  ASSERT_TRUE(appendToFile(path, "a:1\n", true, false).ok());
  harness::WriteFile(path.String(), "a:1");  // a last line without its line end
  ASSERT_TRUE(appendToFile(path, "b:2\n", true, true).ok());
  // The unfinished "a:1" gets its line end first; otherwise the two records would merge into
  // "a:1b:2".
  EXPECT_EQ(harness::ReadFile(path.String()), "a:1\nb:2\n");
}

TEST(ListFile, AListFileOpenedForReadingRefusesToAppend) {
  harness::TempDir dir;
  AbsPath path = builtins::NewAbsPath(dir / "list");
  ListFile readOnly(path, "x\n", false);
  EXPECT_EQ(readOnly.Append("y\n").Message(), "cannot append to " + path.String() + ": it was opened for reading only");
  ListFile writable(path, "x\n", true);
  ASSERT_TRUE(writable.Append("y\n").ok());
  EXPECT_EQ(harness::ReadFile(path.String()), "x\ny\n");
  // The kept content follows the file, so a second Append would build on both lines.
  EXPECT_EQ(writable.Content(), "x\ny\n");
}

}  // namespace
}  // namespace repo
