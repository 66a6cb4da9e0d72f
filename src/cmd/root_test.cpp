#include "cmd/root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/workdir/workdir.h"

namespace cmd {
namespace {

TEST(Validation, FormatsAndPromptModes) {
  for (const char* ok : {"", "human", "yaml", "json", "json-pretty", "bson", "msgpack", "proto"}) {
    EXPECT_TRUE(validateOutputOption(ok).ok()) << ok;
  }
  for (const char* bad : {"JSON", "xml", "json ", "Human"}) EXPECT_FALSE(validateOutputOption(bad).ok()) << bad;
  for (const char* ok : {"", "never", "auto", "always"}) EXPECT_TRUE(validatePromptOption(ok).ok()) << ok;
  for (const char* bad : {"Never", "no", "sometimes"}) EXPECT_FALSE(validatePromptOption(bad).ok()) << bad;
}

TEST(EarlyParse, ReadsPersistentFlagsUntilAnUnknownFlag) {
  PersistentFlags f = earlyParse({"tavix", "status", "-c", "my.yaml", "--profiletype=cpu", "--profilepath", "p"});
  EXPECT_EQ(f.config, "my.yaml");
  EXPECT_EQ(f.profileType, "cpu");
  EXPECT_EQ(f.profilePath, "p");
  PersistentFlags stopped = earlyParse({"tavix", "create", "version", "-m", "x", "--config", "late.yaml"});
  EXPECT_EQ(stopped.config, "");
  PersistentFlags booleans = earlyParse({"tavix", "--trace", "--no-color=false"});
  EXPECT_TRUE(booleans.trace);
  EXPECT_FALSE(booleans.noColor);
}

class WorkdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("cmd_workdir_" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "home");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
    unsetenv("TAVIX_WORKDIR");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(WorkdirTest, ResolvesFlagEnvironmentRegistryAndHome) {
  ASSERT_TRUE(workdir::Add("team/proj", "/srv/proj", false).ok());
  std::string home = (root_ / "home").string();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string flag;
    const char* env;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"team/proj", nullptr, "/srv/proj"},
           {"other/name", nullptr, "other/name"},
           {"/single", nullptr, "/single"},
           {"~/work/", nullptr, home + "/work"},
           {"~", nullptr, home},
           {"/a\\b", nullptr, "/a\\b"},  // a backslash is part of a name
           {"", "/from/env", "/from/env"},
           {"", "", cwd},
           {"/flag/wins", "/from/env", "/flag/wins"},
       }) {
    if (c.env) {
      setenv("TAVIX_WORKDIR", c.env, 1);
    } else {
      unsetenv("TAVIX_WORKDIR");
    }
    auto got = resolveWorkdir(c.flag);
    ASSERT_TRUE(got.ok()) << c.flag << ": " << got.error().Message();
    EXPECT_EQ(got->String(), c.want) << c.flag;
  }
  auto bad = resolveWorkdir("~someone/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "cannot expand user-specific home dir");
}

}  // namespace
}  // namespace cmd
