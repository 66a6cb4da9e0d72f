#include "clientlib/i18n/charcvt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using CS = CharSetApi;

struct Result {
  std::string out;
  int err;
  size_t consumed;
};

// One Cvt call of the whole input into room bytes, after IgnoreBOM when
// the case starts a stream.
Result Convert(CharSetCvt* cvt, const std::string& in, size_t room = 64, bool stream = false) {
  if (stream) cvt->IgnoreBOM();
  cvt->ResetErr();
  std::string buf(room, '\0');
  const char* s = in.data();
  char* t = buf.data();
  cvt->Cvt(&s, in.data() + in.size(), &t, buf.data() + room);
  return {buf.substr(0, static_cast<size_t>(t - buf.data())), cvt->LastErr(), static_cast<size_t>(s - in.data())};
}

std::unique_ptr<CharSetCvt> Find(CS::CharSet from, CS::CharSet to) {
  return std::unique_ptr<CharSetCvt>(CharSetCvt::FindCvt(from, to));
}

TEST(CharSetTables, CountsOfEveryTable) {
  const int simpleCounts[i18n::SimpleSetCount] = {128, 128, 96, 96, 128, 127, 123, 128, 128, 111, 93, 128, 123, 128, 96};
  const int offsets[i18n::SimpleSetCount] = {0x80, 0x80, 0xA0, 0xA0, 0x80, 0x80, 0x80, 0x80,
                                             0x80, 0x80, 0xA0, 0x80, 0x80, 0x80, 0xA0};
  for (int i = 0; i < i18n::SimpleSetCount; ++i) {
    EXPECT_EQ(i18n::SimpleSet(i).toMapSize, simpleCounts[i]) << i;
    EXPECT_EQ(i18n::SimpleSet(i).fromOffset, offsets[i]) << i;
  }
  struct {
    i18n::MultiByteKind kind;
    int toUcs, fromUcs;
  } multi[] = {
      {i18n::MB_CP949, 17048, 17048}, {i18n::MB_CP936, 21792, 21792}, {i18n::MB_CP950, 13503, 13493},
      {i18n::MB_SHIFTJIS, 7887, 7497}, {i18n::MB_EUCJP, 13666, 13276},
  };
  for (const auto& m : multi) {
    const i18n::MultiByteTable& t = i18n::MultiByte(m.kind);
    EXPECT_EQ(t.toUcsSize, m.toUcs) << m.kind;
    EXPECT_EQ(t.fromUcsSize, m.fromUcs) << m.kind;
    for (const auto* table : {t.toUcs, t.fromUcs}) {
      int n = table == t.toUcs ? t.toUcsSize : t.fromUcsSize;
      for (int k = 1; k < n; ++k) ASSERT_LT(table[k - 1].cfrom, table[k].cfrom) << m.kind << " not sorted at " << k;
    }
  }
  int folds = 0, extended = 0;
  const CharSetCvt::MapEnt* fold = i18n::CaseFold(&folds);
  i18n::ExtendedCaseFold(&extended);
  EXPECT_EQ(folds, 975);
  EXPECT_EQ(fold[0].cfrom, 0xB5);
  EXPECT_EQ(extended, 40);
  // The euro sign in code page 936 and the Windows choices of Shift-JIS.
  EXPECT_EQ(CharSetCvt::MapThru(0x80, i18n::MultiByte(i18n::MB_CP936).toUcs, 21792, 0), 0x20AC);
  const i18n::MultiByteTable& sj = i18n::MultiByte(i18n::MB_SHIFTJIS);
  EXPECT_EQ(CharSetCvt::MapThru(0x815F, sj.toUcs, sj.toUcsSize, 0), 0xFF3C);
  EXPECT_EQ(CharSetCvt::MapThru(0x8160, sj.toUcs, sj.toUcsSize, 0), 0xFF5E);
}

TEST(CharSetConverters, ConvertCharactersAndReportWhereTheyStop) {
  struct Case {
    const char* name;
    CS::CharSet from, to;
    std::string in;
    size_t room;
    bool stream;
    std::string want;
    int err;
    size_t consumed;
  } cases[] = {
      {"pair little-endian", CS::UTF_8, CS::UTF_16_LE, "\xF0\x9F\x98\x80", 64, false, std::string("\x3D\xD8\x00\xDE", 4), 0, 4},
      {"pair big-endian", CS::UTF_8, CS::UTF_16_BE, "\xF0\x9F\x98\x80", 64, false, std::string("\xD8\x3D\xDE\x00", 4), 0, 4},
      {"mark written", CS::UTF_8, CS::UTF_16_BE_BOM, "a", 64, true, std::string("\xFE\xFF\0a", 4), 0, 1},
      {"mark in input dropped", CS::UTF_8, CS::UTF_16_LE, "\xEF\xBB\xBF" "a", 64, true, std::string("a\0", 2), 0, 4},
      {"reversed mark flips order", CS::UTF_16_BE, CS::UTF_8, std::string("\xFF\xFE" "a\0", 4), 64, true, "a", 0, 4},
      {"lone low surrogate", CS::UTF_16_LE, CS::UTF_8, std::string("a\0\x00\xDC", 4), 64, false, "a", 1, 2},
      {"high surrogate at the end", CS::UTF_16_LE, CS::UTF_8, std::string("a\0\x3D\xD8", 4), 64, false, "a", 2, 2},
      {"noncharacter", CS::UTF_16_LE, CS::UTF_8, std::string("\xD0\xFD", 2), 64, false, "", 1, 0},
      {"odd byte left", CS::UTF_16_LE, CS::UTF_8, std::string("a\0b", 3), 64, false, "a", 2, 2},
      {"utf32 without room", CS::UTF_8, CS::UTF_32_LE, "ab", 7, false, std::string("a\0\0\0", 4), 2, 1},
      {"utf32 past U+10FFFF", CS::UTF_32_LE, CS::UTF_8, std::string("\0\0\x11\0", 4), 64, false, "", 1, 0},
      {"utf32 reversed mark", CS::UTF_32_LE, CS::UTF_8, std::string("\0\0\xFE\xFF\0\0\0a", 8), 64, true, "a", 0, 8},
      {"latin-1 euro", CS::UTF_8, CS::ISO8859_1, "ab\xE2\x82\xAC", 64, false, "ab", 1, 2},
      {"latin-1 cut off", CS::UTF_8, CS::ISO8859_1, "ab\xC3", 64, false, "ab", 2, 2},
      {"latin-1 in", CS::ISO8859_1, CS::UTF_8, "\xE9\xFF", 64, false, "\xC3\xA9\xC3\xBF", 0, 2},
      {"cp1252 undefined byte", CS::WIN_US_ANSI, CS::UTF_8, "a\x81", 64, false, "a", 1, 1},
      {"cp1252 euro", CS::UTF_8, CS::WIN_US_ANSI, "\xE2\x82\xAC", 64, false, "\x80", 0, 3},
      {"iso8859-5 below 0xA0", CS::ISO8859_5, CS::UTF_8, "\x85", 64, false, "", 1, 0},
      {"single-byte 4-byte char", CS::UTF_8, CS::KOI8_R, "\xF0\x9F\x98\x80", 64, false, "", 1, 0},
      {"shift-jis private use first", CS::UTF_8, CS::SHIFTJIS, "\xEE\x80\x80", 64, false, "\xF0\x40", 0, 3},
      {"shift-jis private use last", CS::UTF_8, CS::SHIFTJIS, "\xEE\x9D\x97", 64, false, "\xF9\xFC", 0, 3},
      {"shift-jis user area back", CS::SHIFTJIS, CS::UTF_8, "\xF9\xFC", 64, false, "\xEE\x9D\x97", 0, 2},
      {"shift-jis F0 7F", CS::SHIFTJIS, CS::UTF_8, "\xF0\x7F", 64, false, "", 1, 0},
      {"shift-jis lead at the end", CS::SHIFTJIS, CS::UTF_8, "a\x88", 64, false, "a", 2, 1},
      {"shift-jis kanji", CS::SHIFTJIS, CS::UTF_8, "\x88\x9F", 64, false, "\xE4\xBA\x9C", 0, 2},
      {"euc-jp private use", CS::UTF_8, CS::EUCJP, "\xEE\x80\x80", 64, false, "\xF5\xA1", 0, 3},
      {"euc-jp private use 0212", CS::UTF_8, CS::EUCJP, "\xEE\x8E\xAC", 64, false, "\x8F\xF5\xA1", 0, 3},
      {"euc-jp 8F F5 A1 back", CS::EUCJP, CS::UTF_8, "\x8F\xF5\xA1", 64, false, "\xEE\x8E\xAC", 0, 3},
      {"euc-jp 7F", CS::EUCJP, CS::UTF_8, "a\x7F" "a", 64, false, "a", 1, 1},
      {"euc-jp katakana", CS::EUCJP, CS::UTF_8, "\x8E\xB1", 64, false, "\xEF\xBD\xB1", 0, 2},
      {"euc-jp 8F one short", CS::EUCJP, CS::UTF_8, "\x8F\xB0", 64, false, "", 2, 0},
      {"cp949 hangul", CS::CP949, CS::UTF_8, "\xB0\xA1", 64, false, "\xEA\xB0\x80", 0, 2},
      {"cp949 out", CS::UTF_8, CS::CP949, "\xEA\xB0\x80", 64, false, "\xB0\xA1", 0, 3},
      {"cp936 euro", CS::CP936, CS::UTF_8, "\x80", 64, false, "\xE2\x82\xAC", 0, 1},
      {"cp950 lead at the end", CS::CP950, CS::UTF_8, "\xA4", 64, false, "", 2, 0},
      {"code page no room", CS::UTF_8, CS::CP949, "a\xEA\xB0\x80", 2, false, "a", 2, 1},
      {"utf8 checker writes mark", CS::UTF_8, CS::UTF_8_BOM, "a", 64, true, "\xEF\xBB\xBF" "a", 0, 1},
      {"utf8 checker drops mark", CS::UTF_8_BOM, CS::UTF_8, "\xEF\xBB\xBF" "a", 64, true, "a", 0, 4},
      {"utf8 checker cut mark", CS::UTF_8_BOM, CS::UTF_8, "\xEF\xBB", 64, true, "", 2, 0},
      {"utf8 validating stops", CS::UTF_8_BOM, CS::UTF_8, "ab\xC0\xAF", 64, false, "ab", 1, 2},
      {"utf8 unchecked keeps", CS::UTF_8_UNCHECKED_BOM, CS::UTF_8, "ab\xC0\xAF", 64, false, "ab\xC0\xAF", 0, 4},
  };
  for (const Case& c : cases) {
    auto cvt = Find(c.from, c.to);
    ASSERT_NE(cvt, nullptr) << c.name;
    Result r = Convert(cvt.get(), c.in, c.room, c.stream);
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
  }
}

// Malformed UTF-8 never becomes a character: no overlong forms (C0 AF would
// be "/"), no surrogates, nothing past U+10FFFF, and a lead byte never
// swallows a NUL or the end of the text.
TEST(CharSetConverters, MalformedUtf8IsRefusedByEveryDecoder) {
  const std::string bad[] = {
      "\xC0\xAF",         "\xE0\x80\xAF",     "\xF0\x80\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      std::string("\xC3\0", 2), "\x80",       "\xBF",             "\xF8\x88\x80\x80\x80", "\xC3" "A",
  };
  for (int to : {CS::UTF_16_LE, CS::UTF_32_BE, CS::ISO8859_1, CS::WIN_US_ANSI, CS::SHIFTJIS, CS::EUCJP, CS::CP936}) {
    auto cvt = Find(CS::UTF_8, static_cast<CS::CharSet>(to));
    for (const std::string& b : bad) {
      Result r = Convert(cvt.get(), "x" + b);
      EXPECT_EQ(r.err, CharSetCvt::CvtUnmappable) << CS::Name(static_cast<CS::CharSet>(to)) << " " << b;
      EXPECT_EQ(r.consumed, 1u) << CS::Name(static_cast<CS::CharSet>(to));
    }
  }
  // The second spellings of ASCII in EUC-JP's katakana and JIS X 0212 forms.
  auto euc = Find(CS::EUCJP, CS::UTF_8);
  for (const std::string& b : {std::string("\x8E\x2F"), std::string("\x8F\x80\xAF"), std::string("\x8F\xB0\0", 3)})
    EXPECT_EQ(Convert(euc.get(), b).err, CharSetCvt::CvtUnmappable);
}

TEST(CharSetConverters, ACharacterSplitAcrossCallsResumes) {
  auto cvt = Find(CS::UTF_8, CS::UTF_16_LE);
  std::string text = "a\xE2\x82\xAC" "b";
  Result first = Convert(cvt.get(), text.substr(0, 3));
  EXPECT_EQ(first.err, CharSetCvt::CvtNeedMore);
  EXPECT_EQ(first.consumed, 1u);
  Result rest = Convert(cvt.get(), text.substr(first.consumed));
  EXPECT_EQ(first.out + rest.out, std::string("a\0\xAC\x20" "b\0", 6));
}

TEST(CharSetConverters, CountersFollowNewlines) {
  struct {
    CS::CharSet from, to;
    std::string in;
  } cases[] = {
      {CS::UTF_16_LE, CS::UTF_8, std::string("a\0\n\0b\0\n\0\n\0c\0", 12)},
      {CS::UTF_8, CS::WIN_US_ANSI, "a\nb\n\nc"},
      {CS::UTF_8_BOM, CS::UTF_8, "a\nb\n\nc"},
  };
  for (const auto& c : cases) {
    auto cvt = Find(c.from, c.to);
    cvt->ResetCnt();
    Convert(cvt.get(), c.in);
    EXPECT_EQ(cvt->LineCnt(), 4) << CS::Name(c.from);
  }
  auto latin = Find(CS::UTF_8, CS::ISO8859_1);
  latin->ResetCnt();
  Convert(latin.get(), "ab\ncd\xC3\xA9");
  EXPECT_EQ(latin->LineCnt(), 2);
  EXPECT_EQ(latin->CharCnt(), 3);
}

TEST(CharSetConverters, ReverseAndCloneKeepTheSettings) {
  auto out = Find(CS::UTF_8, CS::UTF_16_BE_BOM);
  std::unique_ptr<CharSetCvt> back(out->ReverseCvt());
  std::unique_ptr<CharSetCvt> copy(out->Clone());
  Result r = Convert(copy.get(), "\xC3\xA9", 64, true);
  EXPECT_EQ(r.out, std::string("\xFE\xFF\x00\xE9", 4));
  EXPECT_EQ(Convert(back.get(), r.out, 64, true).out, "\xC3\xA9");
  auto cp = Find(CS::CP950, CS::UTF_8);
  std::unique_ptr<CharSetCvt> cpBack(cp->ReverseCvt());
  EXPECT_EQ(Convert(cpBack.get(), Convert(cp.get(), "\xA4\x40").out).out, "\xA4\x40");
}

TEST(CharSetSteppers, StepOverWholeCharactersAndStopAtNul) {
  struct {
    int charset;
    std::string text;
    int chars;
  } cases[] = {
      {CS::SHIFTJIS, "\x88\x9F" "a\xB1", 3},       {CS::EUCJP, "\x8F\xB0\xA1\x8E\xB1" "a\xA4\xA2", 4},
      {CS::CP949, "\xB0\xA1\xC9" "a", 3},          {CS::CP936, "\xB0\xA1" "a", 3},
      {CS::UTF_8, "\xE2\x82\xAC" "a", 2},
  };
  for (auto& c : cases) {
    std::string text = c.text;
    std::unique_ptr<CharStep> step(CharStep::Create(text.data(), c.charset));
    EXPECT_EQ(step->CountChars(text.data() + text.size()), c.chars) << c.charset;
  }
  std::string cut("\x88", 2);
  std::unique_ptr<CharStep> step(CharStep::Create(cut.data(), CS::SHIFTJIS));
  EXPECT_EQ(step->Next(), cut.data() + 1);
  auto cn = Find(CS::CP950, CS::UTF_8);
  std::unique_ptr<CharStep> cnStep(cn->FromCharStep(cut.data()));
  EXPECT_NE(dynamic_cast<CharStepCN*>(cnStep.get()), nullptr);
}

TEST(CharSetFolding, FoldsBasicAndSupplementaryLettersOnly) {
  struct {
    std::string in, want;
    int ret;
  } cases[] = {
      {"ABC xyz", "abc xyz", 0},
      {"\xE2\x84\xAA", "k", 0},                        // Kelvin sign
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", 0},   // É
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", 0},     // U+10400 -> U+10428
      {"\xF0\xA0\x90\x80", "\xF0\xA0\x90\x80", 0},     // U+20400 stays
      {"\xC2\xB5", "\xCE\xBC", 0},                     // micro sign
      {"A\xC0\xAF" "B", "a", 1},                       // overlong: stop
      {"A\xE2\x84", "a", 1},                           // cut off
  };
  for (const auto& c : cases) {
    StrBuf out;
    StrRef in(c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(CharSetCvt::Utf8Fold(&in, &out), c.ret) << c.in;
    EXPECT_EQ(std::string(out.Text(), static_cast<size_t>(out.Length())), c.want) << c.in;
  }
}

}  // namespace
