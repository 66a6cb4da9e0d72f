/*
 * Checks that records listing their fields through a Fields visitor turn into JSON and back.
 * Listing holds Item in a vector, a map and an optional, so the tests also reach records nested in
 * containers.
 */
#include "core/utils/record_json.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

struct Item {
  std::string Path;
  builtins::Int Size = 0;
  template <class V>
  void Fields(V& v) {
    v("Path", "path", Path);
    v("Size", "size", Size, builtins::kOmitEmpty);
  }
};

struct Listing {
  [[maybe_unused]] static constexpr std::string_view kTypeName = "test.Listing";
  std::string Name;
  std::vector<Item> Items;
  std::map<std::string, Item> ByName;
  std::optional<Item> Best;
  std::string Secret;
  int32_t Small = 0;
  template <class V>
  void Fields(V& v) {
    v("Name", "name", Name);
    v("Items", "items", Items);
    v("ByName", "byName", ByName, builtins::kOmitEmpty);
    v("Best", "best", Best, builtins::kOmitEmpty);
    v("Secret", "secret", Secret, builtins::kNever);
    v("Small", "small", Small);
  }
};

TEST(RecordJson, WritesDeclarationOrderAndHonoursMarks) {
  // ByName and Best stay empty and the first Item has Size 0, so their kOmitEmpty keys must be
  // missing, while Secret must be missing although it holds a value.
  Listing listing{.Name = "n", .Items = {{"a", 0}, {"b", 2}}, .Secret = "hidden", .Small = 7};
  EXPECT_EQ(JsonMarshal(ToJson(listing), false).value(),
            R"({"name":"n","items":[{"path":"a"},{"path":"b","size":2}],"small":7})");
}

TEST(RecordJson, RoundTripsAndNamesTheBadKey) {
  Listing listing{.Name = "n", .Items = {{"a", 1}}, .ByName = {{"z", {"z", 3}}}, .Best = Item{"b", 9}};
  Listing back;
  ASSERT_TRUE(FromJson(ToJson(listing), back).ok());
  EXPECT_EQ(back.Items[0].Size, 1);
  EXPECT_EQ(back.ByName["z"].Size, 3);
  ASSERT_TRUE(back.Best.has_value());
  EXPECT_EQ(back.Best->Path, "b");

  Listing bad;
  // The number 5 stands where Path needs text, and the message must name the keys from the outside
  // in.
  Error err = FromJson(Json::parse(R"({"name":"x","items":[{"path":5}]})"), bad);
  EXPECT_EQ(err.Message(), "items: path: expected a text");
}

}  // namespace
}  // namespace utils
