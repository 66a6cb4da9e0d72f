/*
 * Runs StrOps::CheckStr over a table of texts and flags, and compares the error it leaves with the
 * one the row expects. Separate tests cover what a row cannot express: the edit made in the
 * caller's buffer, a NUL inside the text, and the wording of the length message. The last test
 * changes the shared q7tunable object and must restore it, because the other tests depend on the
 * default limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "clientlib/msgs/msgdm.h"
#include "clientlib/msgs/msgdm2.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/tunable.h"

namespace {

// The text is a plain C string, so a row cannot hold an embedded NUL.
struct CheckCase {
  const char* text;
  int flags;
  const ErrorId* expected;  // null: accepted
};

// GoogleTest calls this to describe a row when it fails; the flags are printed in hexadecimal to
// match how the table writes them.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << '"' << c.text << "\" flags 0x" << std::hex << c.flags; }

class CheckStrRules : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckStrRules, FirstFailingRuleReports) {
  const auto& c = GetParam();
  // CheckStr takes a modifiable StrPtr, so each row is first put into a buffer of its own.
  StrBuf text(c.text);
  Error e;
  StrOps::CheckStr(text, c.flags, &e);
  if (!c.expected) {
    EXPECT_FALSE(e.Test());
    return;
  }
  // ASSERT ends the test here when no error was set, so the checks below only look at a real one.
  ASSERT_TRUE(e.Test());
  EXPECT_TRUE(e.CheckIds(*c.expected));
  EXPECT_EQ(e.GetSeverity(), E_FAILED);
  EXPECT_EQ(e.GetGeneric(), 1);
}

// Rows often come in pairs that differ in one flag or one character, to pin both sides of a rule.
// For example, "a//b" fails with 0x4 but passes with 0xC, because the added 0x8 skips the
// null-directory and relative-path checks.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckStrRules,
    ::testing::Values(CheckCase{"my-client", 0, nullptr}, CheckCase{"-x", 0, &MsgDm::IdHasDash},
                      CheckCase{"-x", 0x40, nullptr}, CheckCase{"123", 0, &MsgDm::IdNumber},
                      CheckCase{"123", 0x800, nullptr}, CheckCase{"123", 0x40, nullptr},
                      CheckCase{"a b", 0, nullptr}, CheckCase{"a b", 0x2000, &MsgDm2::IdHasWhitespace},
                      CheckCase{"a\tb", 0, &MsgDm::IdNonPrint}, CheckCase{"a/b", 0, &MsgDm::IdHasSlash},
                      CheckCase{"a/b", 0x4, nullptr}, CheckCase{"a//b", 0x4, &MsgDm::IdNullDir},
                      CheckCase{"a/", 0x4, &MsgDm::IdNullDir}, CheckCase{"//depot/x", 0x4, nullptr},
                      CheckCase{"/depot/x", 0x4, nullptr}, CheckCase{"a//b", 0xC, nullptr},
                      CheckCase{"a/../b", 0x4, &MsgDm::IdRelPath}, CheckCase{"a/./b", 0x4, &MsgDm::IdRelPath},
                      CheckCase{"a/..", 0x4, &MsgDm::IdRelPath}, CheckCase{"a/.x", 0x4, nullptr},
                      CheckCase{"a*b", 0, &MsgDm::IdWild}, CheckCase{"a*b", 0x20, nullptr},
                      CheckCase{"a...b", 0, &MsgDm::IdWild}, CheckCase{"a..b", 0, nullptr},
                      CheckCase{"a@b", 0, &MsgDm::IdHasRev}, CheckCase{"a#b", 0x10, nullptr},
                      CheckCase{"50%", 0, nullptr}, CheckCase{"50%", 0x400, &MsgDm::IdHasPercent},
                      CheckCase{"a%%1", 0x100, &MsgDm::IdWild}, CheckCase{"a,b", 0x200, &MsgDm::IdHasComma},
                      CheckCase{"a=b", 0x4000, &MsgDm2::IdHasEquals}, CheckCase{"", 0, &MsgDm::IdEmpty},
                      CheckCase{"", 0x2, nullptr}, CheckCase{"caf\xc3\xa9", 0, nullptr},
                      CheckCase{"-anything goes\t", 0x80, nullptr}));

TEST(CheckStr, SpaceBecomesUnderscoreInPlace) {
  StrBuf text("my client name");
  Error e;
  StrOps::CheckStr(text, 0x1, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_STREQ(text.Text(), "my_client_name");
}

TEST(CheckStr, EmbeddedNulUnlessIgnored) {
  StrBuf text;
  // The explicit length of 5 keeps the bytes after the NUL; a length taken from the C string would
  // be 2 and there would be nothing to detect.
  text.Set("ab\0cd", 5);
  Error e;
  StrOps::CheckStr(text, 0, &e);
  EXPECT_TRUE(e.CheckIds(MsgDm::IdEmbeddedNul));
  Error ignored;
  StrOps::CheckStr(text, 0x1000, &ignored);
  EXPECT_FALSE(ignored.Test());
}

TEST(CheckStr, TooLongNamesTheLimitInForce) {
  // One byte over the default limit of 1024, the shortest text that fails.
  StrBuf text(std::string(1025, 'x').c_str());
  Error e;
  StrOps::CheckStr(text, 0, &e);
  StrBuf message;
  e.Fmt(message);
  EXPECT_STREQ(message.Text(), "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8.");

  q7tunable.Set("dm.maxkey=100");
  StrBuf shorter(std::string(101, 'x').c_str());
  Error limited;
  StrOps::CheckStr(shorter, 0, &limited);
  message.Clear();
  limited.Fmt(message);
  EXPECT_STREQ(message.Text(), "Identifiers too long.  Must not be longer than 100 bytes of UTF-8.");
  // The checks above are EXPECT rather than ASSERT, so a mismatch there does not skip this reset.
  q7tunable.Unset("dm.maxkey");
  EXPECT_EQ(q7tunable.GetLevel("dm.maxkey"), 1024);
}

}  // namespace
