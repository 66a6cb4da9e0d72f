/*
 * Runs QueryApp on one fixed record and checks the JSON text it returns, for the built-in query
 * that stands in for an empty string and for a caller's own query, including the message when a
 * field is unknown.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/graphql/graphql.h"

namespace graphql {
namespace {

// The bracket, equals sign and newline in the last member show that such text survives JSON
// writing and parsing unchanged.
const appInfo kProgram{"tavix", "1.2.3", "1.2.3 (abc)", "a=b]\n"};

TEST(QueryApp, DefaultQueryReturnsTheFourFieldsInSelectionOrder) {
  Result<std::string> text = QueryApp("", kProgram);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  Json parsed = Json::parse(*text);
  ASSERT_EQ(parsed.size(), 1u);
  const Json& appObject = parsed["data"]["app"];
  std::vector<std::string> keys;
  // The keys are collected in the order of the response, which a lookup by name, as below, would
  // not check.
  for (const auto& [key, value] : appObject.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "fullversion", "buildsettings", "name"}));
  EXPECT_EQ(appObject["name"], "tavix");
  EXPECT_EQ(appObject["version"], "1.2.3");
  EXPECT_EQ(appObject["fullversion"], "1.2.3 (abc)");
  EXPECT_EQ(appObject["buildsettings"], "a=b]\n");
}

TEST(QueryApp, RunsACustomQuery) {
  Result<std::string> text = QueryApp("{ app { name } }", kProgram);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "{\n  \"data\": {\n    \"app\": {\n      \"name\": \"tavix\"\n    }\n  }\n}");

  Result<std::string> unknown = QueryApp("{ app { name nope } }", kProgram);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "Cannot query field \"nope\" on type \"appInfo\".");
}

}  // namespace
}  // namespace graphql
