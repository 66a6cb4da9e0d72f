#include "core/utils/utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace utils {
namespace {

TEST(IsTrue, AcceptsTheTruthWordsInAnyCase) {
  for (const char* yes : {"true", "TRUE", "1", "YES", "y", "On"}) EXPECT_TRUE(IsTrue(yes)) << yes;
  for (const char* no : {"", "enabled", "false", "0", "no", "t"}) EXPECT_FALSE(IsTrue(no)) << no;
}

TEST(ByteToString, UsesDecimalUnitsAndRoundsHalfToEven) {
  struct Case {
    int64_t size;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{0, "0B"},
                                         {999, "999B"},
                                         {1000, "1K"},
                                         {1500, "2K"},
                                         {2500, "2K"},
                                         {999999, "1000K"},
                                         {1499999, "1M"},
                                         {999999999999, "1000G"},
                                         {-5, "-5B"}}) {
    EXPECT_EQ(ByteToString(c.size), c.want) << c.size;
  }
}

TEST(Hashes, StringToHashAndUniqueHash) {
  EXPECT_EQ(StringToHash("abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string a = GetUniqueHash().value();
  std::string b = GetUniqueHash().value();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsSha256String("track-" + a + "-x"));
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(IsSha256String(upper.find_first_of("ABCDEF") == std::string::npos ? "short" : upper));
  EXPECT_FALSE(IsSha256String(a.substr(0, 63)));
}

TEST(JsonMarshal, KeepsOrderAndEscapesMarkup) {
  Json doc = Json::object();
  doc["Zeta"] = "<a&b>";
  doc["Alpha"] = 1;
  doc["List"] = Json::array({true, nullptr});
  EXPECT_EQ(JsonMarshal(doc, false).value(), R"({"Zeta":"\u003ca\u0026b\u003e","Alpha":1,"List":[true,null]})");
  EXPECT_EQ(JsonMarshal(doc, true).value(),
            "{\n  \"Zeta\": \"\\u003ca\\u0026b\\u003e\",\n  \"Alpha\": 1,\n  \"List\": [\n    true,\n    null\n  ]\n}");
  // Invalid UTF-8 is replaced, not a failure.
  EXPECT_TRUE(JsonMarshal(Json(std::string("\xff")), false).ok());
}

TEST(ReadLinesFromFile, SplitsLinesAndReportsMissingFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("utils_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"a\r\nb", {"a", "b"}},
                                         {"", {}},
                                         {"a\n\nb\n", {"a", "", "b"}},
                                         {"x", {"x"}}}) {
    std::ofstream(dir / "f") << c.content;
    auto lines = ReadLinesFromFile(builtins::NewAbsPath((dir / "f").string()));
    ASSERT_TRUE(lines.ok());
    EXPECT_EQ(*lines, c.want) << c.content;
  }
  auto missing = ReadLinesFromFile(builtins::NewAbsPath((dir / "missing").string()));
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  std::filesystem::remove_all(dir);
}

TEST(RemoveItemFromSliceUnordered, MovesLastIntoPlace) {
  EXPECT_EQ(RemoveItemFromSliceUnordered<std::string>({"a", "b", "c"}, 0).value(),
            (std::vector<std::string>{"c", "b"}));
  auto out = RemoveItemFromSliceUnordered<std::string>({"a", "b", "c"}, 3);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "Index out of range");
  EXPECT_FALSE(RemoveItemFromSliceUnordered<int>({1}, -1).ok());
}

TEST(Preferences, FollowsXdgConfigHome) {
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-prefs", 1);
  EXPECT_EQ(GetQuillmorePrefsPath().value().String(), "/tmp/xdg-prefs");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(GetQuillmorePrefsPath().value().String(), "/home/someone/.config");
}

TEST(RandomWord, HasThreeWordsAndSuffix) {
  std::string word = GetRandomWord();
  EXPECT_TRUE(word.ends_with("-track")) << word;
  EXPECT_EQ(std::count(word.begin(), word.end(), '-'), 3) << word;
}

}  // namespace
}  // namespace utils
