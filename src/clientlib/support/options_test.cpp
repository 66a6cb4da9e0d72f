/*
 * Runs small command lines through Options and compares the entries, the words left over and the
 * messages. Most cases go through ParseWords, which parses a word list under a specification and
 * returns everything in a Parsed; the char array form, ParseTest and the table lookups are called
 * directly. The last test pins the shape of the shared option table, so adding or removing a row
 * means updating its counts.
 */
#include "clientlib/support/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

namespace {

// A usage message for the tests' command.
const ErrorId kUsage = {ErrorId::Pack(E_FAILED, 1, 0, 1, 900), "Usage: trust [ -y -n -d -f -r -i fingerprint ]"};

// Gathers one parse: the entries, the errors, the arguments left, and whether the list came back
// null.
struct Parsed {
  Options opts;
  Error e;
  std::vector<std::string> rest;
  bool nullArgs = false;
};

// The two vectors end with this function, but the entries point at the characters behind words, so
// those have to live as long as the returned value. Literals do.
Parsed ParseWords(std::vector<const char*> words, const char* spec, const int* longOpts, int argFlags) {
  Parsed p;
  std::vector<StrRef> views;
  for (const char* w : words) views.emplace_back(w);
  std::vector<StrPtr> argvStore(views.begin(), views.end());
  int argc = static_cast<int>(argvStore.size());
  StrPtr* argv = argvStore.data();
  p.opts.ParseLong(argc, argv, spec, longOpts, argFlags, kUsage, &p.e);
  // A null list may come with a count of 1, so it must not be read.
  if (!argv)
    p.nullArgs = true;
  else
    for (int i = 0; i < argc; ++i) p.rest.emplace_back(argv[i].Text());
  return p;
}

// The message set last comes out first, which is why the usage stands before the failure in the
// expected texts below.
std::string Messages(const Error& e) {
  StrBuf out;
  e.Fmt(out, 4);
  return out.Text();
}

std::string Value(Options& o, int flag, char flag2 = 0, int sub = 0) {
  StrPtr* v = o.GetValue(flag, flag2, sub);
  return v ? std::string(v->Text(), static_cast<size_t>(v->Length())) : "<none>";
}

// Only i takes a value; the letters before it are plain flags.
const char* kTrust = "hyndflri:";

TEST(Options, ShortFlagsGroupsAndValues) {
  Parsed y = ParseWords({"-y"}, kTrust, nullptr, Options::kNone);
  EXPECT_FALSE(y.e.Test());
  EXPECT_EQ(Value(y.opts, 'y'), "true");

  // n takes no value, so the group goes on to i, which ends the word and takes the next one.
  Parsed ni = ParseWords({"-ni", "fp"}, kTrust, nullptr, Options::kNone);
  EXPECT_FALSE(ni.e.Test());
  EXPECT_EQ(Value(ni.opts, 'n'), "true");
  EXPECT_EQ(Value(ni.opts, 'i'), "fp");
  Parsed attached = ParseWords({"-ifp", "-r"}, kTrust, nullptr, Options::kNone);
  EXPECT_EQ(Value(attached.opts, 'i'), "fp");
  EXPECT_EQ(Value(attached.opts, 'r'), "true");
}

TEST(Options, FailuresNameTheOptionAndAddTheUsage) {
  Parsed missing = ParseWords({"-i"}, kTrust, nullptr, Options::kNone);
  EXPECT_TRUE(missing.e.CheckIds(MsgSupp::NeedsArg));
  EXPECT_EQ(Messages(missing.e), "Usage: trust [ -y -n -d -f -r -i fingerprint ]\nOption: -i needs argument.");

  // "word" is left over while kNone allows nothing to remain, so both the complaint and the usage
  // are set.
  Parsed extra = ParseWords({"-y", "word"}, kTrust, nullptr, Options::kNone);
  EXPECT_TRUE(extra.e.CheckIds(MsgSupp::ExtraArg));
  EXPECT_TRUE(extra.e.CheckIds(kUsage));

  // The message quotes the word from the bad letter on, not the y before it, which was accepted.
  Parsed invalid = ParseWords({"-yz"}, kTrust, nullptr, Options::kNone);
  EXPECT_EQ(Messages(invalid.e), "Usage: trust [ -y -n -d -f -r -i fingerprint ]\nInvalid option: -z.");

  // With kOne alone, no arguments is a wrong count rather than an extra one.
  Parsed wrong = ParseWords({}, "a", nullptr, Options::kOne);
  EXPECT_TRUE(wrong.e.CheckIds(MsgSupp::WrongArg));
}

TEST(Options, NumbersModifiersAndRestOfWord) {
  for (auto words : std::vector<std::vector<const char*>>{{"-m5"}, {"-m", "5"}}) {
    Parsed p = ParseWords(words, "m#", nullptr, Options::kNone);
    EXPECT_FALSE(p.e.Test());
    EXPECT_EQ(Value(p.opts, 'm'), "5");
  }
  // "-5" is taken as the value although it looks like an option, then fails for its dash; "x" is
  // no digit, and the last value has eleven digits where ten are allowed.
  for (auto words : std::vector<std::vector<const char*>>{{"-m", "-5"}, {"-mx"}, {"-m", "99999999999"}}) {
    Parsed p = ParseWords(words, "m#", nullptr, Options::kNone | Options::kOne);
    EXPECT_TRUE(p.e.CheckIds(MsgSupp::NeedsNonNegArg)) << words[0];
  }
  // The first value comes from the next word and the second from the same word. The modifier keeps
  // the two O entries apart in lookups.
  Parsed mod = ParseWords({"-Ox", "val", "-Oy7"}, "O+", nullptr, Options::kNone);
  EXPECT_FALSE(mod.e.Test());
  EXPECT_EQ(Value(mod.opts, 'O', 'x'), "val");
  EXPECT_EQ(Value(mod.opts, 'O', 'y'), "7");
  Parsed noMod = ParseWords({"-O"}, "O+", nullptr, Options::kNone);
  EXPECT_TRUE(noMod.e.CheckIds(MsgSupp::Needs2Arg));
  Parsed rest = ParseWords({"-a", "-z"}, "a.z", nullptr, Options::kNone);
  EXPECT_EQ(Value(rest.opts, 'a'), "");  // never the next word
  EXPECT_EQ(Value(rest.opts, 'z'), "true");
  // The '$' kind ends parsing after "cmd", so "-y" stays an argument although y is in the
  // specification, and two words remain for kTwo.
  Parsed ends = ParseWords({"-x", "cmd", "-y", "arg"}, "x$y", nullptr, Options::kTwo);
  EXPECT_FALSE(ends.e.Test());
  EXPECT_EQ(Value(ends.opts, 'x'), "cmd");
  EXPECT_EQ(ends.rest, (std::vector<std::string>{"-y", "arg"}));
}

TEST(Options, LongOptionsByAcceptedCodes) {
  // The option codes this command accepts, ended by 0.
  const int codes[] = {1002, 99, 109, 1018, 0};
  for (auto words : std::vector<std::vector<const char*>>{{"--client=ws"}, {"--client", "ws"}}) {
    Parsed p = ParseWords(words, "", codes, Options::kNone);
    EXPECT_FALSE(p.e.Test());
    EXPECT_EQ(Value(p.opts, 'c'), "ws");
  }
  Parsed bogus = ParseWords({"--bogus"}, "", codes, Options::kNone);
  EXPECT_EQ(Messages(bogus.e), "Usage: trust [ -y -n -d -f -r -i fingerprint ]\nInvalid option: --bogus.");
  // The table has a port option, but its code 112 is not among the accepted ones, so it fails just
  // as an unknown name does.
  Parsed notAccepted = ParseWords({"--port=x"}, "", codes, Options::kNone);
  EXPECT_TRUE(notAccepted.e.CheckIds(MsgSupp::Invalid));
  Parsed number = ParseWords({"--max=x"}, "", codes, Options::kNone);
  EXPECT_TRUE(number.e.CheckIds(MsgSupp::NeedsNonNegArg));
  // The optional value would have to be attached with "=", so "arg" stays behind as the one
  // argument that kOne allows.
  Parsed optional = ParseWords({"--progress", "arg"}, "", codes, Options::kOne);
  EXPECT_FALSE(optional.e.Test());
  EXPECT_EQ(Value(optional.opts, 'I'), "");
  EXPECT_EQ(optional.rest, std::vector<std::string>{"arg"});
  const int flagsOnly[] = {102, 0};
  // An option without a value refuses even an attached one.
  Parsed extra = ParseWords({"--force=yes"}, "", flagsOnly, Options::kNone);
  EXPECT_TRUE(extra.e.CheckIds(MsgSupp::ExtraArg));
  Parsed missing = ParseWords({"--client"}, "", codes, Options::kNone);
  EXPECT_EQ(Messages(missing.e), "Usage: trust [ -y -n -d -f -r -i fingerprint ]\nOption: --client needs argument.");
}

TEST(Options, ExplainListsTheHelpLines) {
  const int codes[] = {99, 112, 0};
  // Help is set for code 99 and then for 112, after the usage; the text shows them in reverse.
  Parsed all = ParseWords({"--explain"}, "", codes, Options::kNone);
  EXPECT_EQ(Messages(all.e),
            "--port (-p): specifies the server address to connect to.\n"
            "--change (-c): specifies the changelist to use for the command.\n"
            "Usage: trust [ -y -n -d -f -r -i fingerprint ]");
  // In explain mode "-p" is looked up by its letter and asks for no value, though the
  // specification gives it one. Only its own help line is set.
  Parsed one = ParseWords({"--explain", "-p"}, "p:", codes, Options::kNone);
  EXPECT_EQ(Messages(one.e),
            "--port (-p): specifies the server address to connect to.\n"
            "Usage: trust [ -y -n -d -f -r -i fingerprint ]");
}

TEST(Options, DashAloneAndDefaultArgument) {
  // A lone dash ends option parsing and is kept as an argument.
  Parsed dash = ParseWords({"-y", "-", "x"}, kTrust, nullptr, Options::kTwo);
  EXPECT_FALSE(dash.e.Test());
  EXPECT_EQ(dash.rest, (std::vector<std::string>{"-", "x"}));
  // No words remain and kNone is not set, so kDefault supplies the null list.
  Parsed defaulted = ParseWords({"-y"}, kTrust, nullptr, Options::kOne | Options::kDefault);
  EXPECT_FALSE(defaulted.e.Test());
  EXPECT_TRUE(defaulted.nullArgs);
}

TEST(Options, TooManyOptions) {
  // One more than N_OPTS. The strings own the text the entries point at, so they are kept until
  // the checks are done.
  std::vector<std::string> words(257, "-y");
  std::vector<const char*> ptrs;
  for (const auto& w : words) ptrs.push_back(w.c_str());
  Parsed p = ParseWords(ptrs, kTrust, nullptr, Options::kNone);
  EXPECT_TRUE(p.e.CheckIds(MsgSupp::TooMany));
  EXPECT_TRUE(p.e.IsFatal());
  EXPECT_EQ(p.opts.Count(), 256);
}

TEST(Options, CharArgumentsAdvanceTheCallersArray) {
  char a[] = "-n", b[] = "-i", c[] = "fp", d[] = "rest";
  char* words[] = {a, b, c, d};
  char** argv = words;
  int argc = 4;
  Options o;
  Error e;
  o.Parse(argc, argv, kTrust, Options::kOne, kUsage, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(argc, 1);
  // Three words were consumed: the flag, the option and its value.
  EXPECT_EQ(argv, words + 3);
  EXPECT_EQ(Value(o, 'i'), "fp");
  EXPECT_EQ(o.GetValue('i')->Text(), c);  // a view, not a copy
}

TEST(Options, ParseTestFindsOptionsAnywhere) {
  // Options stand between plain words here. "-z" and "--nope" are unknown and skipped without an
  // error, and "v" is consumed as the value of i, which leaves two entries.
  StrRef w[] = {StrRef("file"), StrRef("-z"), StrRef("-i"), StrRef("v"), StrRef("--nope"), StrRef("-y")};
  std::vector<StrPtr> store(std::begin(w), std::end(w));
  int argc = 6;
  StrPtr* argv = store.data();
  Options o;
  Error e;
  o.ParseTest(argc, argv, kTrust, nullptr, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(argc, 6);
  EXPECT_EQ(argv, store.data());
  EXPECT_EQ(Value(o, 'i'), "v");
  EXPECT_EQ(Value(o, 'y'), "true");
  EXPECT_EQ(o.Count(), 2);
}

TEST(Options, EntriesFormatDiscardAndDump) {
  Parsed p = ParseWords({"-i", "a", "-i", "b", "-y"}, kTrust, nullptr, Options::kNone);
  // Subopt 1 picks the second i. The entries lie at index 0 (a), 1 (b) and 2 (y).
  EXPECT_EQ(Value(p.opts, 'i', 0, 1), "b");
  StrBuf text;
  EXPECT_EQ(p.opts.FormatOption(1, text), 1);
  EXPECT_STREQ(text.Text(), "-i b");
  // Index 9 is out of range, so text is left alone.
  EXPECT_EQ(p.opts.FormatOption(9, text), 0);
  Error info;
  p.opts.FormatOption(0, &info);
  EXPECT_EQ(Messages(info), "-i='a'");
  p.opts.GetOptionName(2, text);
  EXPECT_STREQ(text.Text(), "y");
  // Removing the first i moves b to index 0 and y to index 1, as the dump below shows; 105 and 121
  // are the letters i and y.
  p.opts.Discard('i', 0, 0);
  EXPECT_EQ(Value(p.opts, 'i'), "b");
  StrBuf dump;
  p.opts.Dump(&dump);
  EXPECT_STREQ(dump.Text(), "Flag 105 Flags2 0 Val b\nFlag 121 Flags2 0 Val true\n");
}

TEST(OptionList, ShapeOfTheTable) {
  int rows = 0, letters = 0, none = 0, value = 0, number = 0, optional = 0, ending = 0;
  // The end row is counted by the switch before the loop stops at its null name, so the five kinds
  // add up to 384, one more than the 383 rows.
  for (const Options::OptionInfo* o = Options::list;; ++o) {
    switch (o->valueType) {
      case 0: ++none; break;
      case ':': ++value; break;
      case '#': ++number; break;
      case '?': ++optional; break;
      case '$': ++ending; break;
      default: ADD_FAILURE() << o->name;
    }
    if (!o->name) break;
    ++rows;
    if (o->shortForm) ++letters;
    // A code is either in the range of a letter's code or a number from 1000 up; the upper bound
    // has to grow with the table.
    EXPECT_TRUE((o->optionCode >= 65 && o->optionCode <= 122) || (o->optionCode >= 1000 && o->optionCode <= 2107)) << o->name;
  }
  EXPECT_EQ(rows, Options::kListCount);
  EXPECT_EQ(letters, 107);
  EXPECT_EQ(none, 218);  // the end row counts as no value
  EXPECT_EQ(value, 132);
  EXPECT_EQ(number, 27);
  EXPECT_EQ(optional, 5);
  EXPECT_EQ(ending, 2);

  Error e;
  int change = Options::FindCode(99, &e);
  EXPECT_STREQ(Options::list[change].name, "change");
  EXPECT_EQ(Options::GetShortForm(change, &e), 'c');
  EXPECT_STREQ(Options::GetLongForm(Options::FindCode(2059, &e), &e), "script");
  EXPECT_EQ(Options::GetLongForm(383, &e), nullptr);  // the end row
  EXPECT_FALSE(e.Test());
  // No row has code 5, so the result is -1 and an error is set.
  EXPECT_EQ(Options::FindCode(5, &e), -1);
  EXPECT_TRUE(e.CheckIds(MsgSupp::CodeNotFound));
  Error bad;
  // 384 lies beyond the end row and is the first index refused.
  EXPECT_EQ(Options::GetShortForm(384, &bad), -1);
  EXPECT_TRUE(bad.CheckIds(MsgSupp::BadListIndex));
}

}  // namespace
