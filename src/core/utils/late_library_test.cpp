#include "core/utils/late_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace utils {
namespace {

struct LengthApi {
  decltype(&std::strlen) length = nullptr;
};

// A library that loads with every entry point gives the table; one that does
// not load, or lacks an entry point, gives a reason naming it and what is
// missing.
TEST(LoadLibrary, GivesTheEntryPointsOrSaysWhatIsMissing) {
  struct Case {
    const char* soname;
    const char* symbol;
    std::string failure;  // empty: loads
  };
  for (const Case& c : {
           Case{"libc.so.6", "strlen", ""},
           Case{"libc.so.6", "no_such_entry_point", "the C library libc.so.6 lacks no_such_entry_point"},
           Case{"libno-such-library.so.9", "strlen", "cannot load the C library libno-such-library.so.9: "},
       }) {
    SCOPED_TRACE(std::string(c.soname) + " " + c.symbol);
    LengthApi api;
    std::string failure =
        LoadLibrary(c.soname, "the C library", [&](LibrarySymbols& symbols) { symbols(c.symbol, api.length); });
    if (c.failure.empty()) {
      ASSERT_EQ(failure, "");
      ASSERT_NE(api.length, nullptr);
      EXPECT_EQ(api.length("four"), 4u);
    } else {
      EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    }
  }
}

// The table is filled once per process: a later call gives the same table
// without resolving again, and a failure is kept as well.
TEST(LoadLibraryOnce, ResolvesOnceAndKeepsTheOutcome) {
  static int resolved = 0;
  auto resolve = [](LibrarySymbols& symbols, LengthApi& api) {
    ++resolved;
    symbols("strlen", api.length);
  };
  std::string failure;
  const LengthApi* first = LoadLibraryOnce<LengthApi>("libc.so.6", "the C library", resolve, &failure);
  const LengthApi* second = LoadLibraryOnce<LengthApi>("libc.so.6", "the C library", resolve, &failure);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(first->length("ab"), 2u);

  struct MissingApi {
    void (*entry)() = nullptr;
  };
  auto missing = [](LibrarySymbols& symbols, MissingApi& api) { symbols("no_such_entry_point", api.entry); };
  for (int call = 0; call < 2; ++call) {
    failure.clear();
    EXPECT_EQ(LoadLibraryOnce<MissingApi>("libc.so.6", "the C library", missing, &failure), nullptr);
    EXPECT_EQ(failure, "the C library libc.so.6 lacks no_such_entry_point");
  }
}

}  // namespace
}  // namespace utils
