/*
 * Checks the two string helpers against tables of inputs and expected results, naming the input
 * whenever a case fails.
 */
#include "cmd/sync_commands.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(BytesToString, UnitsOf1024WithTwoDecimals) {
  // The unit is picked before rounding: 1048575 is below 1048576, so it stays in KB, where
  // 1023.999 prints as 1024.00. TB is the last unit, so UINT64_MAX just grows within it.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {29948, "29.25 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627776ull, "1.00 TB"},
      {UINT64_MAX, "16777216.00 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesToString(c.bytes), c.text) << c.bytes;
}

TEST(ChangelistNumber, PrefixDroppedAndOnlyDigitsLeft) {
  // One # is dropped first and then one @, so #@23 passes while @#23 keeps its # and is refused.
  struct Case {
    const char* argument;
    const char* number;  // null: refused
  } cases[] = {
      {"23", "23"}, {"#23", "23"}, {"@23", "23"}, {"#@23", "23"}, {"@#23", nullptr}, {"##23", nullptr}, {"", nullptr},     {"#", nullptr},    {"@@23", nullptr},
      {"2a", nullptr}, {"-1", nullptr}, {"../1", nullptr}, {"#23 ", nullptr}, {"1/2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto got = ChangelistNumber(c.argument);
    if (c.number == nullptr) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.number);
    }
  }
}

}  // namespace
}  // namespace cmd
