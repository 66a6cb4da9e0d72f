/*
 * Exercises an error within one process: messages are set, arguments bound, and the formatted text
 * or the counters compared with what is expected. Order carries meaning throughout, because an
 * argument goes to the message set last and formatting runs back from the newest message, so
 * bindings come before the next Set. Several tests change or destroy the storage behind a text or
 * an argument before they format, which shows whether the error holds its own copy by then.
 */
#include "clientlib/support/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgdm.h"
#include "clientlib/msgs/msgos.h"
#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"

namespace {

// The four sample messages carry different generic codes (1, 17, 2 and 0), so a test can tell
// which message supplied the error's code. Only kA has an argument slot.
const ErrorId kA = {ErrorId::Pack(E_FAILED, 1, 1, 8, 1), "A %x%"};
const ErrorId kB = {ErrorId::Pack(E_WARN, 17, 0, 8, 2), "B"};
const ErrorId kC = {ErrorId::Pack(E_FAILED, 2, 0, 8, 3), "C"};
const ErrorId kInfo = {ErrorId::Pack(E_INFO, 0, 0, 8, 4), "note"};

// Formats into a fresh buffer, so the difference between appending and replacing cannot show here;
// the tests of that rule pass their own StrBuf.
std::string Fmt(const Error& e, int opts = EF_PLAIN) {
  StrBuf buf;
  e.Fmt(buf, opts);
  return buf.Text();
}

TEST(Error, FormatsFromTheLastSetToTheFirst) {
  Error e;
  e.Set(kA) << "1";
  e.Set(kB);
  e.Set(kC);
  EXPECT_EQ(Fmt(e), "C\nB\nA 1");
  EXPECT_EQ(Fmt(e, EF_NEWLINE), "C\nB\nA 1\n");
  EXPECT_EQ(Fmt(e, EF_INDENT), "\tC\n\tB\n\tA 1");
  StrBuf one;
  // Message numbers in Fmt count from 1, unlike GetId, which counts from 0: 2 is kB, and 4 is past
  // the three messages and writes nothing.
  e.Fmt(2, one, EF_PLAIN);
  EXPECT_STREQ(one.Text(), "B");
  StrBuf none;
  e.Fmt(4, none, EF_PLAIN);
  EXPECT_STREQ(none.Text(), "");
}

TEST(Error, CodeAndTabOptionsPrefixEachMessage) {
  // With the fields between severity and sub-code zero, the unique code prints as the sub-code 1;
  // the severity does not enter into it.
  const ErrorId unique1 = {ErrorId::Pack(E_FAILED, 0, 0, 0, 1), "text"};
  Error e;
  e.Set(unique1);
  EXPECT_EQ(Fmt(e, EF_CODE | EF_INDENT), "1:\ttext");
  EXPECT_EQ(Fmt(e, EF_CODE), "1:text");
}

TEST(Error, InformationAppendsAndFailuresReplace) {
  Error info;
  info.Set(kInfo);
  StrBuf buf("x ");
  info.Fmt(buf);
  info.Fmt(buf);
  EXPECT_STREQ(buf.Text(), "x notenote");
  Error failed;
  failed.Set(kC);
  // The buffer holds "x notenote" at this point; the first call replaces that, and the second
  // gives "C" again, not "CC".
  failed.Fmt(buf);
  failed.Fmt(buf);
  EXPECT_STREQ(buf.Text(), "C");
  Error empty;
  empty.Fmt(buf);
  EXPECT_STREQ(buf.Text(), "C");
}

TEST(Error, SeverityAndGenericFollowTheHighestMessage) {
  Error e;
  EXPECT_FALSE(e.Test());
  e.Set(kB);
  EXPECT_TRUE(e.Test());
  EXPECT_TRUE(e.IsWarning());
  EXPECT_EQ(e.GetGeneric(), 17);
  e.Set(kA);
  EXPECT_TRUE(e.IsError());
  EXPECT_EQ(e.GetGeneric(), 1);
  e.Set(kB);  // lower: the generic code stays
  EXPECT_EQ(e.GetGeneric(), 1);
  e.Set(kC);  // a tie takes the newer generic code
  EXPECT_EQ(e.GetGeneric(), 2);
  e.Clear();
  EXPECT_EQ(e.GetSeverity(), E_EMPTY);
  EXPECT_EQ(e.GetErrorCount(), 4);  // kept until the next Set
  e.Set(kB);
  EXPECT_EQ(e.GetErrorCount(), 1);
}

// Each row binds its arguments in slot order. In the first, %!% takes "x" and prints nothing, then
// "3" fills %argc%, so the part before the bar is used: "3 - no". With "" for %argc% the part
// after the bar, "No", is used instead. A bracket without a bar vanishes when its argument is
// missing, while an unclosed bracket or a lone percent sign stays as ordinary text.
TEST(Error, MessageSyntaxTable) {
  struct Case {
    const char* text;
    // Entries a row leaves out are null and are not bound, whereas "" is bound as an empty
    // argument.
    const char* args[3];
    const char* want;
  } cases[] = {
      {"%!%[%argc% - no|No] permission for operation on file(s).", {"x", "3"},
       "3 - no permission for operation on file(s)."},
      {"%!%[%argc% - no|No] permission for operation on file(s).", {"x", ""},
       "No permission for operation on file(s)."},
      {"File %depotFile%[%rev%] isn't in revisions table!", {"//a"}, "File //a isn't in revisions table!"},
      {"File %depotFile%[%rev%] isn't in revisions table!", {"//a", "#3"},
       "File //a#3 isn't in revisions table!"},
      {"Merge (m) Skip(s) Help(?) [%mergeDefault%]: ", {"am"}, "Merge (m) Skip(s) Help(?) am: "},
      {"%'--change (-c)'%: specifies", {}, "--change (-c): specifies"},
      {"100%% of %a%", {"it"}, "100% of it"},
      {"a%b", {}, "a%b"},
      {"%'%x%'%", {}, "%x%"},
      {"open [%a%", {"v"}, "open [%a%"},
      {"%a% and %b%", {"1"}, "1 and "},
  };
  for (const auto& c : cases) {
    ErrorId id = {ErrorId::Pack(E_FAILED, 0, 0, 8, 9), c.text};
    Error e;
    e.Set(id);
    for (const char* arg : c.args)
      if (arg) e << arg;
    EXPECT_EQ(Fmt(e), c.want) << c.text;
  }
}

TEST(Error, CatalogPromptsDropTheBrackets) {
  Error e;
  e.Set(MsgClient::MergePrompt) << "am";
  std::string text = Fmt(e);
  // The expected ending is exactly 12 characters long. On a shorter text the unsigned subtraction
  // would wrap and substr would throw.
  EXPECT_EQ(text.substr(text.size() - 12), "Help(?) am: ");
}

TEST(Error, NumbersBindAsDecimalText) {
  ErrorId id = {ErrorId::Pack(E_FAILED, 0, 0, 8, 9), "%a% %b% %c% %d% %e%"};
  Error e;
  // The two long numbers do not fit in 32 bits, so an overload that narrowed its value would show
  // in the text.
  e.Set(id) << -5 << 7u << 123456789012L << -9000000000000LL << StrRef("s");
  EXPECT_EQ(Fmt(e), "-5 7 123456789012 -9000000000000 s");
  // The five slots are already filled, so a sixth argument has nowhere to go and leaves the text
  // unchanged.
  e << "dropped";
  EXPECT_EQ(Fmt(e), "-5 7 123456789012 -9000000000000 s");
}

TEST(Error, TwentyMessagesAtMost) {
  const ErrorId ids[] = {
      {ErrorId::Pack(E_FAILED, 0, 0, 8, 100), "first"},
      {ErrorId::Pack(E_FAILED, 0, 0, 8, 101), "middle"},
      {ErrorId::Pack(E_FAILED, 0, 0, 8, 102), "newest"},
  };
  Error e;
  e.Set(ids[0]);
  for (int i = 1; i < 20; ++i) e.Set(ids[1]);
  EXPECT_EQ(e.GetErrorCount(), 20);
  // The twenty-first message takes index 19 and the first one stays at index 0, so the message
  // lost is one of the "middle" ones.
  e.Set(ids[2]);
  EXPECT_EQ(e.GetErrorCount(), 20);
  EXPECT_EQ(e.GetId(19)->SubCode(), 102);
  EXPECT_EQ(e.GetId(0)->SubCode(), 100);
  EXPECT_EQ(e.GetId(20), nullptr);
  EXPECT_EQ(e.GetId(-1), nullptr);
  e.LimitErrorCount();
  EXPECT_EQ(e.GetErrorCount(), 8);
}

TEST(Error, CheckIdLooksAtTheFirstAndCheckIdsAtAll) {
  Error e;
  EXPECT_FALSE(e.CheckId(MsgRpc::Break));
  e.Set(MsgRpc::TcpRecv);
  e.Set(MsgRpc::Break);
  EXPECT_TRUE(e.CheckId(MsgRpc::TcpRecv));
  EXPECT_FALSE(e.CheckId(MsgRpc::Break));
  EXPECT_TRUE(e.CheckIds(MsgRpc::Break));
  EXPECT_FALSE(e.CheckIds(MsgRpc::Closed));
  // Clear leaves the stored messages in place, so CheckIds has to heed the empty severity and not
  // just search the ids.
  e.Clear();
  EXPECT_FALSE(e.CheckIds(MsgRpc::Break));
}

TEST(Error, MapErrorAnswersTheFirstMatchingPair) {
  // MapError is given no length, so the pair of null ids has to end the table.
  const ErrorIdMap map[] = {
      {MsgRpc::Closed, MsgSupp::Invalid},
      {MsgRpc::Break, MsgClient::Connect},
      {ErrorId::NullErrorId, ErrorId::NullErrorId},
  };
  Error e;
  EXPECT_EQ(e.MapError(map), nullptr);
  e.Set(MsgRpc::TcpRecv);
  EXPECT_EQ(e.MapError(map), nullptr);
  e.Set(MsgRpc::Break);
  ASSERT_NE(e.MapError(map), nullptr);
  EXPECT_EQ(e.MapError(map)->code, MsgClient::Connect.code);
}

TEST(Error, SetWithArgumentsCopiesTheDictionary) {
  StrBufDict args;
  args.SetVar("file", "a.txt");
  Error e;
  e.Set(MsgClient::MkDir, &args);
  // Emptied before formatting: the file name can now come only from the error's own copy.
  args.Clear();
  EXPECT_EQ(Fmt(e), "can't create directory for a.txt");
}

TEST(Error, SysCarriesTheSystemText) {
  // Sys reads errno, so nothing that might change it may come between this line and the call.
  errno = ENOENT;
  Error e;
  e.Sys("open", "/x");
  EXPECT_EQ(Fmt(e), "open: /x: No such file or directory");
  EXPECT_TRUE(e.CheckId(MsgOs::Sys));
  EXPECT_EQ(e.GetGeneric(), 33);
}

TEST(Error, CopiesOwnTheirTextsAndArguments) {
  Error copy;
  {
    Error e;
    StrBuf text("Held %thing% here");
    ErrorId id = {ErrorId::Pack(E_FAILED, 3, 0, 8, 9), text.Text()};
    e.Set(id) << "arg";
    // Up to here the message points into text's buffer, so Snap has to run before text.Set changes
    // those bytes.
    e.Snap();
    text.Set("overwritten and longer than before, so the buffer moves");
    // The copy is formatted after e is destroyed at the end of this block, so it must not share
    // e's texts or arguments.
    copy = e;
    EXPECT_EQ(Fmt(e), "Held arg here");
  }
  EXPECT_EQ(Fmt(copy), "Held arg here");
  EXPECT_EQ(copy.GetGeneric(), 3);
  Error empty;
  copy = empty;
  EXPECT_EQ(copy.GetSeverity(), E_EMPTY);
}

TEST(Error, SnapKeepsTheBindingPosition) {
  StrBuf text("%a% then %b%");
  ErrorId id = {ErrorId::Pack(E_FAILED, 0, 0, 8, 9), text.Text()};
  Error e;
  e.Set(id) << "1";
  // The binding position is a pointer into the message text. Snap has to move it to the same
  // offset in the new copy, or "2" would not reach %b%.
  e.Snap();
  text.Set("garbage garbage garbage garbage garbage garbage");
  e << "2";
  EXPECT_EQ(Fmt(e), "1 then 2");
}

TEST(Error, MergeAppendsAndTakesTheHigherSeverity) {
  Error a;
  a.Set(kB);
  Error b;
  b.Set(MsgClient::MkDir) << "dir";
  // The merged message counts as the newest, so it is formatted ahead of kB, and its higher
  // severity brings its generic code along.
  a.Merge(b);
  EXPECT_EQ(a.GetErrorCount(), 2);
  EXPECT_TRUE(a.IsError());
  EXPECT_EQ(a.GetGeneric(), MsgClient::MkDir.Generic());
  EXPECT_EQ(Fmt(a), "can't create directory for dir\nB");

  a.Merge(b, 1);  // a duplicate of a message held before is skipped
  EXPECT_EQ(a.GetErrorCount(), 2);
  a.Merge(b, 0);
  EXPECT_EQ(a.GetErrorCount(), 3);
}

TEST(Error, MergeIntoItselfChangesNothing) {
  Error e;
  e.Set(kA) << "x";
  e.Set(kB);
  // Plain appending would read and extend the same message array and end with four messages.
  e.Merge(e);
  EXPECT_EQ(e.GetErrorCount(), 2);
  EXPECT_EQ(Fmt(e), "B\nA x");
}

TEST(Error, MergeIntoEmptyOrFreshTargets) {
  Error source;
  source.Set(kA) << "v";
  Error fresh;  // no private part yet
  fresh.Merge(source);
  EXPECT_EQ(Fmt(fresh), "A v");

  Error reused;
  reused.Set(kC);
  // kC is still stored after Clear, so Merge must discard it before appending; otherwise the count
  // below would be 2.
  reused.Clear();
  reused.Merge(source);
  EXPECT_EQ(reused.GetErrorCount(), 1);
  EXPECT_EQ(Fmt(reused), "A v");

  Error nothing;
  reused.Merge(nothing);
  EXPECT_EQ(reused.GetErrorCount(), 1);
}

TEST(Error, MergeStopsAtTwentyMessages) {
  Error big;
  // Eighteen messages plus three make 21, one over the limit. kA lands at index 18 and a kC at
  // index 19.
  for (int i = 0; i < 18; ++i) big.Set(kB);
  Error more;
  more.Set(kA) << "1";
  more.Set(kC);
  more.Set(kC);
  big.Merge(more);
  EXPECT_EQ(big.GetErrorCount(), 20);
  EXPECT_EQ(big.GetId(19)->code, kC.code);
}

TEST(Error, LocalizedTextsUnlessAskedForTheCatalogs) {
  Error e;
  e.Set(kA) << "v";
  e.Set(kB);
  // The digit is the message's index in the order of setting, so 0 is kA. kB has no such variable
  // and keeps its catalog text, and the localized text is filled from the same arguments.
  e.GetDict()->SetVar("lfmt0", "A localised %x%");
  EXPECT_EQ(Fmt(e), "B\nA localised v");
  EXPECT_EQ(Fmt(e, EF_NOXLATE), "B\nA v");
}

TEST(Error, DumpDescribesTheErrorOnStandardError) {
  Error e;
  e.Set(MsgClient::MkDir) << "d";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  e.Dump("here");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  // The object's address follows "0x" and differs between runs, so the match stops there.
  EXPECT_NE(err.find("Error here 0x"), std::string::npos) << err;
  EXPECT_NE(err.find("\tSeverity 3 (error)\n\tGeneric 34\n\tCount 1\n"), std::string::npos) << err;
  // The argument is listed under the name of the slot it was bound to, here %file%, while the
  // message text is shown unexpanded.
  EXPECT_NE(err.find("\t\t0: can't create directory for %file%\n\t\tfile = d\n"), std::string::npos) << err;
  Error empty;
  testing::internal::CaptureStderr();
  empty.Dump("none");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\tSeverity 0 (empty)\n"), std::string::npos);
  // For an empty error the dump has no generic line after the severity.
  EXPECT_EQ(err.find("Generic"), std::string::npos);
}

}  // namespace
