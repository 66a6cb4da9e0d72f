#include <gtest/gtest.h>

#include <map>

#include "app/app.h"
#include "core/graphql/graphql.h"

namespace graphql {
namespace {

TEST(QueryApp, DefaultQueryReturnsTheFourFieldsInSelectionOrder) {
  Result<std::string> text = QueryApp("");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  Json parsed = Json::parse(*text);
  ASSERT_EQ(parsed.size(), 1u);
  const Json& appObject = parsed["data"]["app"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : appObject.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "fullversion", "buildsettings", "name"}));
  EXPECT_EQ(appObject["name"], "tavix");
  EXPECT_EQ(appObject["fullversion"], app::GetFulllVersionInfo());

  std::map<std::string, std::string> settings;
  std::string expected;
  if (app::GetBuildSettings(&settings)) {
    for (const auto& [key, value] : settings) expected += key + "=" + value + "]\n";
  }
  EXPECT_EQ(appObject["buildsettings"], expected);
}

TEST(QueryApp, RunsACustomQuery) {
  Result<std::string> text = QueryApp("{ app { name } }");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "{\n  \"data\": {\n    \"app\": {\n      \"name\": \"tavix\"\n    }\n  }\n}");

  Result<std::string> unknown = QueryApp("{ app { name nope } }");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "Cannot query field \"nope\" on type \"appInfo\".");
}

}  // namespace
}  // namespace graphql
