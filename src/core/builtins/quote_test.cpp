#include "core/builtins/quote.h"

#include <gtest/gtest.h>

namespace builtins {
namespace {

TEST(Quote, EscapesControlsAndStrayBytes) {
  EXPECT_EQ(Quote("plain/path"), "\"plain/path\"");
  EXPECT_EQ(Quote("a\"b\\c\nd\t\x01"), "\"a\\\"b\\\\c\\nd\\t\\x01\"");
  EXPECT_EQ(Quote("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\"");
}

TEST(Quote, EscapesUnprintableCharacters) {
  EXPECT_EQ(Quote("a\u2028b"), "\"a\\u2028b\"");
  EXPECT_EQ(Quote("\x7f"), "\"\\x7f\"");
}

}  // namespace
}  // namespace builtins
