/*
 * Checks the search for plug-ins and the handling of one that cannot be opened, in a plug-ins
 * folder built anew for each test. The fixture points XDG_CONFIG_HOME at a folder of its own,
 * which keeps the user's plug-ins folder out of the results, and removes both afterwards. Touch
 * writes one letter, enough for tests by name and no loadable library.
 */
#include "vistaloom/plugins/plugins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace plugins {
namespace {

namespace fs = std::filesystem;

class PluginFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on side by side apart.
    root_ = fs::path(testing::TempDir()) / ("plugins-" + std::to_string(getpid()));
    fs::remove_all(root_);
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    ASSERT_TRUE(PluginsFolder(&folder_));
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  void Touch(const std::string& relative) {
    fs::path path = fs::path(folder_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  fs::path root_;
  std::string folder_;
};

TEST_F(PluginFiles, DiscoveryOrderAndPattern) {
  std::string suffix = "." + PlatformWords() + ".tavixplugin";
  EXPECT_EQ(folder_, (root_ / "Tarnwell Tavix/plugins").string());
  // Made in the order b, a and later z, m, so the expected order can only come from sorting.
  Touch("b" + suffix);
  Touch("a" + suffix);
  Touch("c.linux.arm99.tavixplugin");
  Touch("z/one" + suffix);
  Touch("m/two" + suffix);
  // Two levels down, so it must not be found.
  Touch("m/deeper/three" + suffix);
  Touch(".hidden/four" + suffix);
  std::vector<std::string> paths;
  ASSERT_TRUE(LoadPluginsFromPrefsFolder(&paths));
  std::vector<std::string> expected{folder_ + "/a" + suffix, folder_ + "/b" + suffix, folder_ + "/m/two" + suffix,
                                    folder_ + "/z/one" + suffix};
  // Beside the program (a test program here) nothing matches.
  EXPECT_EQ(paths, expected);
}

TEST_F(PluginFiles, NoHomeNoSearch) {
  unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  unsetenv("HOME");
  std::vector<std::string> paths;
  EXPECT_FALSE(LoadPluginsFromPrefsFolder(&paths));
  EXPECT_TRUE(paths.empty());
  // Restored because later tests in the same process may read HOME.
  if (!saved.empty()) setenv("HOME", saved.c_str(), 1);
}

TEST_F(PluginFiles, PluginThatNeverOpenedIsHarmless) {
  Touch("broken.linux.x64.tavixplugin");
  // A loose umask could leave the file writable by the group, and it would be refused for that;
  // with these permissions it gets as far as the dynamic loader.
  fs::permissions(fs::path(folder_) / "broken.linux.x64.tavixplugin", fs::perms::owner_read | fs::perms::owner_write);
  testing::internal::CaptureStdout();
  std::unique_ptr<Plugin> plugin = LoadPlugin(folder_ + "/broken.linux.x64.tavixplugin");
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.rfind(">broken.linux.x64.tavixplugin: ", 0), 0u) << said;
  EXPECT_EQ(said.find("loaded [OK]"), std::string::npos);
  EXPECT_TRUE(plugin->GetThumbnailHandlers().empty());
  std::string bytes, error;
  EXPECT_FALSE(plugin->ThumbnailHandler("/a.psd", &bytes, &error));
  EXPECT_EQ(error, "no plugin handle");
  EXPECT_EQ(plugin->Close(), "");
  EXPECT_EQ(plugin->Close(), "");
}

}  // namespace
}  // namespace plugins
