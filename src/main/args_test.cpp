/*
 * Table-driven checks of the argument parsers, called directly on literal input. Standard input
 * and the environment are not touched, so the tests need no setup and can run in any order.
 */
#include "main/args.h"

#include <gtest/gtest.h>

namespace startup {
namespace {

TEST(ProcessFlags, ParsesUntilTheCommandWord) {
  struct Case {
    std::vector<std::string> args;
    FlagOutcome want;
    bool stdinArgs;
    std::string cpu;
  };
  // The two cases with a flag unknown to the table differ only in position: "-bogus" after the
  // command word is never looked at, while "--format" before it is an error.
  for (const Case& c : std::vector<Case>{
           {{"tavix", "-stdin", "status", "--format", "json"}, FlagOutcome::kRun, true, ""},
           {{"tavix", "--stdin=true"}, FlagOutcome::kRun, true, ""},
           {{"tavix", "-stdin=false", "x"}, FlagOutcome::kRun, false, ""},
           {{"tavix", "-cpuprofile", "f.prof", "status"}, FlagOutcome::kRun, false, "f.prof"},
           {{"tavix", "--cpuprofile=g"}, FlagOutcome::kRun, false, "g"},
           {{"tavix", "status", "-bogus"}, FlagOutcome::kRun, false, ""},
           {{"tavix", "--format", "json", "status"}, FlagOutcome::kBadFlag, false, ""},
           {{"tavix", "-cpuprofile"}, FlagOutcome::kBadFlag, false, ""},
           {{"tavix", "-stdin=maybe"}, FlagOutcome::kBadFlag, false, ""},
           {{"tavix", "-help"}, FlagOutcome::kHelp, false, ""},
           {{"tavix", "-h"}, FlagOutcome::kHelp, false, ""},
       }) {
    // Created afresh for each case, because the parser only sets what it finds and would leave
    // earlier values in place.
    ProcessFlags flags;
    std::string complaint;
    EXPECT_EQ(ParseProcessFlags(c.args, &flags, &complaint), c.want) << c.args[1];
    // The flag values are compared only when parsing succeeded; the other outcomes end the process
    // in main.
    if (c.want == FlagOutcome::kRun) {
      EXPECT_EQ(flags.stdinArgs, c.stdinArgs) << c.args[1];
      EXPECT_EQ(flags.cpuProfile, c.cpu) << c.args[1];
    }
    if (c.want == FlagOutcome::kBadFlag) {
      EXPECT_FALSE(complaint.empty());
    }
  }
}

TEST(ArgsJson, DecodesArraysOfTextsOnly) {
  // The value is taken without checking ok first, as this input is expected to decode.
  EXPECT_EQ(parseArgsJson(R"(["status","--format","proto"])").value(),
            (std::vector<std::string>{"status", "--format", "proto"}));
  EXPECT_TRUE(parseArgsJson("null").value().empty());
  EXPECT_TRUE(parseArgsJson("[]").value().empty());
  // Covers an object, a mixed array, empty input and broken syntax. Empty input is an error,
  // unlike null, which gives an empty list.
  for (const char* bad : {R"({"a":1})", R"(["a",1])", "", "[\"unterminated"}) {
    EXPECT_FALSE(parseArgsJson(bad).ok()) << bad;
  }
}

TEST(BlankSeparatedRecord, SplitsLikeTheCommandLine) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Two blanks in a row enclose an empty field. In the last malformed cases the faulty field
  // disappears and "a" before it survives.
  for (const Case& c : std::vector<Case>{
           {"status --format json", {"status", "--format", "json"}},
           {"create version -m \"two words\"", {"create", "version", "-m", "two words"}},
           {"a  b", {"a", "", "b"}},
           {"\n\nstatus\nignored line", {"status"}},
           {"\"multi\nline\" x", {"multi\nline", "x"}},
           {"say \"he said \"\"hi\"\"\"", {"say", "he said \"hi\""}},
           {"a b\"c d", {"a"}},
           {"a \"open", {"a"}},
           {"", {}},
       }) {
    EXPECT_EQ(ParseBlankSeparatedRecord(c.in), c.want) << c.in;
  }
}

TEST(Dotenv, ParsesCommonForms) {
  // The doubled backslashes put a backslash and an n into the content, not a line break: C in
  // double quotes expands them, D in single quotes keeps them.
  auto vars = ParseDotenv(
      "# comment\nA=1\nexport B = two \nC=\"x\\ny\"\nD='raw\\n'\nE=v # note\nnot a line\n=empty\n");
  EXPECT_EQ(vars["A"], "1");
  EXPECT_EQ(vars["B"], "two");
  EXPECT_EQ(vars["C"], "x\ny");
  EXPECT_EQ(vars["D"], "raw\\n");
  EXPECT_EQ(vars["E"], "v");
  // Five keys in total shows that the comment, the line without "=" and the one with an empty key
  // added nothing.
  EXPECT_EQ(vars.size(), 5u);
}

}  // namespace
}  // namespace startup
