/*
 * These tests pin down the character set API: names and locale lookup, the converter factory and
 * its cache, and the whole-buffer conversions. The lookup tests are table-driven and exact, so
 * adding or renumbering a set means changing the expectations here too. The conversion tests get
 * converters from `FindCvt` and own them through `unique_ptr`, while the cache test leaves
 * ownership with the cache. Several cases run one converter more than once, to check which state
 * survives a call and which is restarted.
 */
#include "clientlib/i18n/charset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "clientlib/i18n/charcvt.h"

namespace {

using CS = CharSetApi;

// The explicit length keeps embedded zero bytes, which UTF-16 and UTF-32 output is full of;
// building a string from the pointer alone would stop at the first one.
std::string Bytes(const char* p, int n) { return std::string(p, static_cast<size_t>(n)); }

TEST(CharSetNames, EveryNameLooksUpItsOwnValueAndOnlyExactSpellingsMatch) {
  ASSERT_EQ(CS::CharSetCount(), 38u);
  for (int i = 0; i < 38; ++i) {
    const char* name = CS::Name(static_cast<CS::CharSet>(i));
    ASSERT_NE(name, nullptr) << i;
    EXPECT_EQ(CS::Lookup(name), i) << name;
  }
  // 38 is one past the last set, ISO8859_2 at 37, and -1 is just below the first, so both ends of
  // the range are probed.
  EXPECT_EQ(CS::Name(static_cast<CS::CharSet>(38)), nullptr);
  EXPECT_EQ(CS::Name(CS::CSLOOKUP_ERROR), nullptr);
  // The names do not mirror the enumerators: "utf16" is the set with a byte-order mark, and the
  // plain UTF_16 value is spelled "utf16-nobom".
  struct {
    const char* name;
    int want;
  } cases[] = {
      {"utf8", CS::UTF_8},          {"UTF8", CS::CSLOOKUP_ERROR},    {"utf-8", CS::CSLOOKUP_ERROR},
      {"none", CS::NOCONV},         {"utf16", CS::UTF_16_BOM},       {"utf16-nobom", CS::UTF_16},
      {"winansi", CS::WIN_US_ANSI}, {"iso8859-2", CS::ISO8859_2},    {"", CS::CSLOOKUP_ERROR},
      {"utf8unchecked-bom", CS::UTF_8_UNCHECKED_BOM},
  };
  for (const auto& c : cases) EXPECT_EQ(CS::Lookup(c.name), c.want) << c.name;
  EXPECT_EQ(CS::Lookup(nullptr), CS::CSLOOKUP_ERROR);
}

TEST(CharSetNames, GranularityAndUnicodeFollowTheTable) {
  EXPECT_EQ(CS::Granularity(CS::UTF_16), 2);
  EXPECT_EQ(CS::Granularity(CS::UTF_32_BOM), 4);
  EXPECT_EQ(CS::Granularity(CS::CP949), 1);
  EXPECT_EQ(CS::Granularity(static_cast<CS::CharSet>(38)), 0);
  EXPECT_EQ(CS::Granularity(CS::CSLOOKUP_ERROR), 0);
  for (int i = 0; i < 38; ++i) {
    // Values 13 to 26 are the unbroken run from UTF_16_LE to UTF_8_UNCHECKED_BOM; UTF_8 (1) and
    // UTF_16 (3) lie outside it and are named separately.
    bool unicode = i == CS::UTF_8 || i == CS::UTF_16 || (i >= 13 && i <= 26);
    EXPECT_EQ(CS::isUnicode(static_cast<CS::CharSet>(i)), unicode ? 1 : 0) << i;
  }
}

TEST(CharSetDiscover, LocaleCodeSetsMapIgnoringCase) {
  // The code set starts after the first dot, so "KSC5601.1987-0" is matched whole, second dot
  // included. "eucJP" falls back to UTF-8 because only the hyphenated form is known; ignoring case
  // does not ignore punctuation.
  struct {
    const char* lang;
    int want;
  } cases[] = {
      {"ja_JP.euc-jp@mod", CS::EUCJP}, {"ja_JP.eucJP", CS::UTF_8},  {"C", CS::UTF_8},
      {"", CS::UTF_8},                 {"en_US", CS::UTF_8},        {"de_DE.iso8859-15", CS::ISO8859_15},
      {"ko_KR.KSC5601.1987-0", CS::CP949}, {"zh_CN.gb18030", CS::CP936}, {"en_US.UTF-8", CS::UTF_8},
      {"el_GR.ISO8859-7", CS::ISO8859_7}, {"ja_JP.JISX0208.1983-0", CS::SHIFTJIS},
  };
  for (const auto& c : cases) EXPECT_EQ(CS::FromLocale(c.lang), c.want) << c.lang;
  EXPECT_EQ(CS::FromLocale(nullptr), CS::UTF_8);

  Enviro env;
  // The Enviro's own setting wins over the process environment, so the result does not depend on
  // the LANG of the machine running the test.
  env.Update("LANG", "ja_JP.euc-jp@mod");
  EXPECT_EQ(CS::Lookup("auto", &env), CS::EUCJP);
}

TEST(CharSetDiscover, NormalizeLanguage) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"en_us.UTF-8", "en-US"}, {"jp", "ja-JP"}, {"fr", "fr"}, {"pt_br", "pt-BR"}};
  // `NormalizeLanguage` edits the buffer in place. A bare language such as "fr" comes back
  // unchanged, while "jp" is a special case that gains a region.
  for (const auto& c : cases) {
    StrBuf lang(c.in);
    CS::NormalizeLanguage(lang);
    EXPECT_STREQ(lang.Text(), c.want) << c.in;
  }
}

TEST(CharSetFactory, OnlyPairsWithUtf8GiveAConverter) {
  EXPECT_EQ(CharSetCvt::FindCvt(CS::SHIFTJIS, CS::EUCJP), nullptr);
  EXPECT_EQ(CharSetCvt::FindCvt(CS::UTF_8, CS::NOCONV), nullptr);
  EXPECT_EQ(CharSetCvt::FindCvt(CS::NOCONV, CS::UTF_8), nullptr);
  EXPECT_EQ(CharSetCvt::FindCvt(CS::UTF_8, static_cast<CS::CharSet>(38)), nullptr);
  // The loop starts at 1 because 0 is NOCONV, which has no converter. At 1 both sides are UTF-8,
  // and that pair must give a converter as well.
  for (int i = 1; i < 38; ++i) {
    std::unique_ptr<CharSetCvt> out(CharSetCvt::FindCvt(CS::UTF_8, static_cast<CS::CharSet>(i)));
    std::unique_ptr<CharSetCvt> in(CharSetCvt::FindCvt(static_cast<CS::CharSet>(i), CS::UTF_8));
    EXPECT_NE(out, nullptr) << i;
    EXPECT_NE(in, nullptr) << i;
  }
}

TEST(CharSetCache, SamePairGivesSameConverterWithItsErrorReset) {
  CharSetCvtCache cache;
  CharSetCvt* a = CharSetCvt::FindCachedCvt(&cache, CS::UTF_8, CS::ISO8859_1);
  ASSERT_NE(a, nullptr);
  // E2 82 AC is U+20AC, the euro sign, which ISO 8859-1 lacks. This leaves an error in the cached
  // converter for the next lookup to clear.
  EXPECT_EQ(a->FastCvt("\xE2\x82\xAC", 3), nullptr);
  EXPECT_EQ(a->LastErr(), CharSetCvt::CvtUnmappable);
  EXPECT_EQ(CharSetCvt::FindCachedCvt(&cache, CS::UTF_8, CS::ISO8859_1), a);
  EXPECT_EQ(a->LastErr(), 0);
  CharSetCvt* b = CharSetCvt::FindCachedCvt(&cache, CS::ISO8859_1, CS::UTF_8);
  EXPECT_NE(b, a);
  EXPECT_EQ(CharSetCvt::FindCachedCvt(&cache, CS::ISO8859_1, CS::UTF_8), b);
  EXPECT_EQ(CharSetCvt::FindCachedCvt(&cache, CS::SHIFTJIS, CS::EUCJP), nullptr);
}

TEST(CharSetBuffers, EmptyInputGivesTwoZeroBytes) {
  std::unique_ptr<CharSetCvt> cvt(CharSetCvt::FindCvt(CS::UTF_8, CS::UTF_16_LE));
  // Starting from -1 shows that a length of 0 was really written.
  int len = -1;
  char* out = cvt->CvtBuffer("", 0, &len);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  delete[] out;
}

TEST(CharSetBuffers, GrowUntilTheOutputFitsAndKeepTheMark) {
  // Four output bytes per input byte, and a mark: several retries, and the
  // mark must survive them.
  std::unique_ptr<CharSetCvt> cvt(CharSetCvt::FindCvt(CS::UTF_8, CS::UTF_32_BE_BOM));
  std::string text(100, 'a');
  for (bool fast : {false, true}) {
    // A mark belongs to the start of a stream, and both passes share one converter, so each pass
    // has to restart the stream to get its own mark.
    cvt->IgnoreBOM();
    int len = 0;
    const char* out = fast ? cvt->FastCvt(text.data(), 100, &len) : cvt->CvtBuffer(text.data(), 100, &len);
    ASSERT_NE(out, nullptr);
    // 4 bytes of mark plus 100 characters of 4 bytes each.
    ASSERT_EQ(len, 404);
    EXPECT_EQ(Bytes(out, 8), Bytes("\0\0\xFE\xFF\0\0\0a", 8));
    // Only the `CvtBuffer` result belongs to the caller; the `FastCvt` result is the converter's
    // own buffer.
    if (!fast) delete[] out;
  }
}

TEST(CharSetBuffers, InputEndingInsideACharacterFails) {
  std::unique_ptr<CharSetCvt> cvt(CharSetCvt::FindCvt(CS::UTF_8, CS::UTF_16_LE));
  // E2 announces two continuation bytes but only 82 follows. A whole-buffer call has no later
  // input to wait for, so the unfinished character makes the conversion fail.
  EXPECT_EQ(cvt->FastCvt("ab\xE2\x82", 4), nullptr);
  EXPECT_EQ(cvt->LastErr(), CharSetCvt::CvtNeedMore);
  EXPECT_EQ(cvt->CvtBuffer("ab\xE2\x82", 4), nullptr);
}

TEST(CharSetBuffers, QuestionMarksReplaceWhatCannotBeConverted) {
  // Substitution counts characters, not bytes: two three-byte euro signs give two question marks.
  // For UTF-16 the mark itself is two bytes, "?" and zero. The split literal in the malformed case
  // keeps "bc" from being read as more hex digits of the escape.
  struct {
    CS::CharSet from, to;
    std::string in, want;
  } cases[] = {
      {CS::UTF_8, CS::ISO8859_1, "caf\xC3\xA9 \xE2\x82\xAC!", "caf\xE9 ?!"},
      {CS::UTF_8, CS::ISO8859_1, "\xE2\x82\xAC\xE2\x82\xAC", "??"},
      // A malformed sequence is replaced without swallowing what follows.
      {CS::UTF_8, CS::ISO8859_1, "a\xE2" "bc", "a?bc"},
      {CS::WIN_US_ANSI, CS::UTF_8, "x\x81y", "x?y"},
      {CS::UTF_8, CS::UTF_16_LE, "a\xFF" "b", std::string("a\0?\0b\0", 6)},
  };
  for (const auto& c : cases) {
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::FindCvt(c.from, c.to));
    int len = 0;
    const char* out = cvt->FastCvtQues(c.in.data(), static_cast<int>(c.in.size()), &len);
    ASSERT_NE(out, nullptr) << c.in;
    // Compare before the next conversion, which may reuse the buffer `out` points into.
    EXPECT_EQ(Bytes(out, len), c.want) << c.in;
    // Plain `FastCvt` must reject the same input, which proves that each case really needed a
    // substitution.
    EXPECT_EQ(cvt->FastCvt(c.in.data(), static_cast<int>(c.in.size())), nullptr) << c.in;
  }
}

}  // namespace
