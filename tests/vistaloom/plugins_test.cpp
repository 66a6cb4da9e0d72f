// Thumbnail plug-ins end to end: a C and a C++ plug-in found in the plug-ins
// folder and its sub-folders, unsafe files refused, answers taken from the
// plug-in that was loaded last for an extension.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "buildroot/buildroot.h"
#include "harness/run.h"
#include "vistaloom/service.h"

namespace vistaloom_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kSuffix = ".linux.x64.tavixplugin";

// The mode is set after the copy because a new file's mode also depends on its source and the
// umask, and the tests need exact permission bits.
void install(const std::string& from, const fs::path& to, fs::perms mode) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, mode);
}

// The expected lines fix the load order: the top folder's files by name, then sub, sub2 and sub3.
// That order decides who answers .psd, which a_c claims first and b_cxx claims later.
TEST(Plugins, FoundLoadedRefusedAndAnswering) {
  harness::TempDir dir;
  fs::path folder = dir / "config/Tarnwell Tavix/plugins";
  const fs::perms owner = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
  install(buildroot::Built(C_PLUGIN), folder / ("a_c" + kSuffix), owner);
  // Mode 0764 instead of 0744, so the group write bit is all that sets this copy apart from a_c.
  install(buildroot::Built(C_PLUGIN), folder / ("w_groupw" + kSuffix), owner | fs::perms::group_write);
  // The target is the plug-in that loads fine, so the refusal can only come from the link itself.
  fs::create_symlink(folder / ("a_c" + kSuffix), folder / ("l_link" + kSuffix));
  harness::WriteFile(folder / ("z_bad" + kSuffix), "not a library");
  install(buildroot::Built(CXX_PLUGIN), folder / "sub" / ("b_cxx" + kSuffix), owner);
  install(buildroot::Built(THROWING_PLUGIN), folder / "sub2" / ("thrower" + kSuffix), owner);
  install(buildroot::Built(HANDLERLESS_PLUGIN), folder / "sub3" / ("without" + kSuffix), owner);
  // Neither this copy nor the next may leave a trace: no expected line names them, and the Rest()
  // check at the end would show any extra output.
  install(buildroot::Built(C_PLUGIN), folder / ".hidden" / ("h" + kSuffix), owner);
  install(buildroot::Built(C_PLUGIN), folder / ("ignored.linux.x64.otherplugin"), owner);

  Service::Options options;
  options.args = {"-port", "0"};
  options.env = {{"XDG_CONFIG_HOME", dir / "config"}, {"TMPDIR", dir.path()}};
  options.input = dir / "status.json\n";
  Service service(options);

  std::vector<std::string> lines;
  for (int i = 0; i < 9; ++i) lines.push_back(service.ReadLine());
  EXPECT_EQ(lines[0], "a_c" + kSuffix + ": loaded [OK]");
  EXPECT_EQ(lines[1], ">l_link" + kSuffix + ": refused: a symbolic link");
  EXPECT_EQ(lines[2], ">w_groupw" + kSuffix + ": refused: group or others may write it");
  EXPECT_EQ(lines[3].rfind(">z_bad" + kSuffix + ": ", 0), 0u) << lines[3];
  // The name starts at index 1, after the ">", so a search from index 2 succeeds only if the name
  // occurs a second time, inside the loader's message.
  EXPECT_NE(lines[3].find("z_bad" + kSuffix + ": ", 2), std::string::npos) << "the loader's text names the file";
  EXPECT_EQ(lines[4], "b_cxx" + kSuffix + ": loaded [OK]");
  // The throwing plug-in gets this line in place of a "loaded [OK]" one.
  EXPECT_EQ(lines[5], "Recovered in InitPlugin: boom");
  EXPECT_EQ(lines[6], "without" + kSuffix + ": loaded [OK]");
  EXPECT_EQ(lines[7], "without" + kSuffix + ": no GetThumbnailHandlers found");
  std::string withoutPath = (folder / "sub3" / ("without" + kSuffix)).string();
  EXPECT_EQ(lines[8].rfind(withoutPath + ": ", 0), 0u) << "the loader's text names the plug-in: " << lines[8];
  for (const std::string& line : lines) EXPECT_EQ(line.find("/proc/self/fd/"), std::string::npos) << line;

  json status = json::parse(WaitForFile(dir / "status.json"));
  // Sorted so that the comparison ignores the order of the record. Duplicates would still fail it:
  // .psd is claimed by two plug-ins but must be listed once.
  std::vector<std::string> loaded = status["loaded"];
  std::sort(loaded.begin(), loaded.end());
  // The plug-in that failed to start claims .thrown, and contributes nothing.
  EXPECT_EQ(loaded, (std::vector<std::string>{".cplug", ".cxx", ".psd", ".uasset", ".umap", ".uproject", "psd"}));
  std::string address = status["port"];
  auto ask = [&](const std::string& path) {
    return Curl({"http://" + address + "/get_thumbnail?url=" + EncodeTwice(path)});
  };

  // With no picture in the file, a red pixel for it can only come from the plug-in. The other
  // paths asked for are never created, as both plug-ins answer from the path alone.
  harness::WriteFile(dir / "work/pic.uasset", "no picture inside");
  CurlResult red = ask(dir / "work/x.cplug");
  CurlResult blue = ask(dir / "work/x.psd");
  CurlResult replaced = ask(dir / "work/pic.uasset");
  CurlResult failed = ask(dir / "work/fail.cplug");
  CurlResult failedCxx = ask(dir / "work/fail.cxx");
  EXPECT_EQ(red.status, 200);
  EXPECT_NE(red.headers.find("content-type: image/png"), std::string::npos) << "sniffed from the bytes";
  EXPECT_NE(red.body, blue.body);
  EXPECT_EQ(blue.body, ask(dir / "work/y.cxx").body) << ".psd: the C++ plug-in, loaded later, answers";
  EXPECT_EQ(replaced.body, red.body) << "the C plug-in replaced the built-in .uasset loader";
  // Size tells the answers apart: a one-pixel PNG is smaller than the system's picture.
  EXPECT_GT(failed.body.size(), red.body.size()) << "a failing plug-in falls through to the system's picture";
  EXPECT_GT(failedCxx.body.size(), blue.body.size());
  EXPECT_EQ(ask(dir / "work/psd").body, failed.body) << "\"psd\" without a dot matches nothing";

  EXPECT_EQ(service.Stop(SIGTERM), 0);
  EXPECT_EQ(service.Rest(), "{\"message\":\"Server shut down successfully\"}\n");
}

// The plug-in's flag files set the order: the request is known to be inside the plug-in before the
// signals go out, and it is let go only after a new connection has been refused.
TEST(Plugins, ShutdownLetsTheRequestInFlightFinish) {
  harness::TempDir dir;
  install(buildroot::Built(C_PLUGIN), fs::path(dir / "config/Tarnwell Tavix/plugins") / ("c" + kSuffix),
          fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // The folder must exist, since the plug-in creates its .started file beside the requested path.
  fs::create_directories(dir / "work");
  Service::Options options;
  options.args = {"-port", "0"};
  options.env = {{"XDG_CONFIG_HOME", dir / "config"}, {"TMPDIR", dir.path()}};
  options.input = dir / "status.json\n";
  Service service(options);
  EXPECT_EQ(service.ReadLine(), "c" + kSuffix + ": loaded [OK]");
  json status = json::parse(WaitForFile(dir / "status.json"));
  std::string address = status["port"];

  std::string held = dir / "work/hold-1.cplug";
  CurlResult answer;
  // The thread writes answer, so it may be read only after the join.
  std::thread request([&] { answer = Curl({"http://" + address + "/get_thumbnail?url=" + EncodeTwice(held)}); });
  for (int i = 0; i < 6000 && !fs::exists(held + ".started"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(held + ".started")) << "the request never reached the plug-in";
  kill(service.Pid(), SIGTERM);
  kill(service.Pid(), SIGTERM);  // a second signal changes nothing
  // New connections are refused at once while the request finishes.
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  bool refused = false;
  // At most 500 pauses of 20 ms, about 10 seconds, which fits within the minute the plug-in holds
  // the request.
  for (int i = 0; i < 500 && !refused; ++i) {
    int fd = Connect(port);
    // A successful connect means the port is still listening, so the socket is closed and the loop
    // tries again.
    refused = fd < 0 && errno == ECONNREFUSED;
    if (fd >= 0) close(fd);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused) << "a connection during the shutdown was taken in";
  harness::WriteFile(held + ".go", "go");
  request.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.headers.find("content-type: image/png"), std::string::npos);
  // Wait rather than Stop, because the signals have already been sent.
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(service.Rest(), "{\"message\":\"Server shut down successfully\"}\n");
}

TEST(Plugins, NoHomeMeansNoPlugins) {
  harness::TempDir dir;
  Service::Options options;
  options.args = {"-port", "0"};
  options.env = {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"TMPDIR", dir.path()}};
  options.input = dir / "status.json\n";
  Service service(options);
  json status = json::parse(WaitForFile(dir / "status.json"));
  // The built-in extensions alone: .uasset, .umap and .uproject.
  EXPECT_EQ(status["loaded"].size(), 3u);
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vistaloom_test
