/*
 * Exercises the translating dictionaries with a code page 1252 store behind a UTF-8 front. The
 * tests write on one side and read on the other, then look at the shared Error to tell a missing
 * variable from one that failed to convert. Two bytes do most of the work: 0x81, which code page
 * 1252 leaves unassigned, and U+4E00 (E4 B8 80), which it cannot hold.
 */
#include "clientlib/i18n/transdict.h"

#include <gtest/gtest.h>

#include <string>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

namespace {

using CS = CharSetApi;

// A code page 1252 dictionary behind a UTF-8 TransDict.
struct Fixture {
  // The order matters: `dict` is built with pointers to `other` and `e`, so they come first and
  // are destroyed after it.
  StrBufDict other;
  Error e;
  TransDict dict{&other, CharSetCvt::FindCvt(CS::WIN_US_ANSI, CS::UTF_8), &e};
};

std::string Text(const StrPtr* p) { return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : "(null)"; }

TEST(TransDict, StoringConvertsIntoTheOtherSet) {
  Fixture f;
  f.dict.SetVar("price", "5 \xE2\x82\xAC");
  EXPECT_FALSE(f.e.Test());
  // The euro sign is three bytes in UTF-8 and the single byte 0x80 in code page 1252.
  EXPECT_EQ(Text(f.other.GetVar("price")), "5 \x80");
  EXPECT_EQ(Text(f.dict.GetVar("price")), "5 \xE2\x82\xAC");
}

TEST(TransDict, UntranslatableValueIsReportedByNameNeverShown) {
  Fixture f;
  f.dict.SetVar("password", "secret\xE4\xB8\x80");
  EXPECT_TRUE(f.e.Test());
  // The failed value must not reach the other dictionary in part either.
  EXPECT_EQ(f.other.GetVar("password"), nullptr);
  StrBuf msg;
  f.e.Fmt(msg);
  std::string text = Text(&msg);
  EXPECT_NE(text.find("password"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // Neither the value nor its hexadecimal form.
  EXPECT_EQ(text.find("736563726574"), std::string::npos) << text;
  EXPECT_EQ(text.find("E4B880"), std::string::npos) << text;
}

TEST(TransDict, ReadingTwiceUsesTheCache) {
  Fixture f;
  f.other.SetVar("name", "caf\xE9");
  EXPECT_EQ(Text(f.dict.GetVar("name")), "caf\xC3\xA9");
  f.other.SetVar("name", "changed");
  // The first read stored the translated pair, so the change made behind the front is not seen.
  EXPECT_EQ(Text(f.dict.GetVar("name")), "caf\xC3\xA9");
  // Absent is not an error: null comes back and the Error stays clear.
  EXPECT_EQ(f.dict.GetVar("absent"), nullptr);
  EXPECT_FALSE(f.e.Test());
}

TEST(TransDict, IterationGoesOnPastAnUntranslatableValue) {
  Fixture f;
  f.other.SetVar("a", "1");
  f.other.SetVar("b", "2");
  f.other.SetVar("c", "bad\x81");
  f.other.SetVar("d", "4");
  StrRef var, val;
  ASSERT_TRUE(f.dict.GetVar(2, var, val));
  EXPECT_EQ(Text(&var), "c");
  EXPECT_EQ(Text(&val), "untranslatable");
  EXPECT_TRUE(f.e.Test());
  ASSERT_TRUE(f.dict.GetVar(3, var, val));
  EXPECT_EQ(Text(&val), "4");
  EXPECT_FALSE(f.e.Test());
  EXPECT_FALSE(f.dict.GetVar(4, var, val));
}

TEST(TransDict, QuestionMarkReaderSubstitutes) {
  Fixture f;
  f.other.SetVar("msg", "x\x81y");
  std::unique_ptr<TransDictQues> ques(f.dict.CreateErrorOutputDict());
  EXPECT_EQ(Text(ques->GetVar("msg")), "x?y");
  StrRef var, val;
  // Iteration converts strictly, unlike lookup by name, so this entry gives 0; index 1 can still
  // be read.
  EXPECT_FALSE(ques->GetVar(0, var, val));
  f.other.SetVar("ok", "fine");
  ASSERT_TRUE(ques->GetVar(1, var, val));
  EXPECT_EQ(Text(&var), "ok");
  EXPECT_EQ(Text(&val), "fine");
}

TEST(TransDict, ArgumentsStopAtTheFirstFailure) {
  Fixture f;
  char a0[] = "one", a1[] = "t\xE4\xB8\x80", a2[] = "three";
  char* argv[] = {a0, a1, a2};
  // "one" is stored, the second argument fails and ends the loop, and "three" is never tried.
  f.dict.SetArgv(3, argv);
  EXPECT_TRUE(f.e.Test());
  // Positional arguments share the empty name: a later one would replace it.
  EXPECT_EQ(Text(f.other.GetVar("")), "one");
}

}  // namespace

namespace {

TEST(TransDict, NamesAreTranslatedTooAndAnUntranslatableOneIsNumbered) {
  Fixture f;
  f.other.SetVar("caf\xE9", "1");
  EXPECT_EQ(Text(f.dict.GetVar("caf\xC3\xA9")), "1");
  // A name the other set cannot spell is not looked up.
  EXPECT_EQ(f.dict.GetVar("\xE4\xB8\x80"), nullptr);
  // Null with a warning set: the name failed to convert, which differs from a name that is absent.
  EXPECT_TRUE(f.e.Test());

  Fixture g;
  g.other.SetVar("bad\x81", "v");
  StrRef var, val;
  ASSERT_TRUE(g.dict.GetVar(0, var, val));
  EXPECT_EQ(Text(&var), "variable0");
  EXPECT_EQ(Text(&val), "v");
  // The value converts, yet the warning about the name must survive it.
  EXPECT_TRUE(g.e.Test());
}

}  // namespace
