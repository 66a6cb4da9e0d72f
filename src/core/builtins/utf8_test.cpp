/*
 * Runs the decoder over valid sequences of one to four bytes and over several kinds of malformed
 * ones, then at an offset inside a text.
 */
#include "core/builtins/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace builtins {
namespace {

TEST(Utf8, AcceptsValidSequencesAndRefusesTheRest) {
  struct Case {
    std::string text;
    size_t length;  // 0 = invalid
  };
  for (const Case& c : std::vector<Case>{
           {"a", 1},
           {"\xc3\xa9", 2},
           {"\xe2\x80\xa8", 3},
           {"\xf0\x9f\x8c\x8d", 4},
           {"\xc0\xaf", 0},          // overlong "/"
           {"\xe0\x80\xaf", 0},      // overlong
           {"\xed\xa0\x80", 0},      // surrogate
           {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
           {"\xe2\x80", 0},          // cut off
           {"\xff", 0},
           {"\x80", 0},
       }) {
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.length) << testing::PrintToString(c.text);
  }
  uint32_t cp = 0;
  size_t len = 0;
  // The length counts from the offset, so it is 2 although the text has three bytes.
  ASSERT_TRUE(DecodeUtf8("x\xc3\xa9", 1, &cp, &len));
  EXPECT_EQ(cp, 0xE9u);
  EXPECT_EQ(len, 2u);
  // An offset equal to the text's size is refused.
  EXPECT_FALSE(DecodeUtf8("x", 1, &cp, &len));
}

}  // namespace
}  // namespace builtins
