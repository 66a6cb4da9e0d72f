// `make demo` is the first thing a newcomer runs, so it must keep working as
// the commands change: the tour is run whole, and each step is checked for
// its success (its command shown, then what only a successful run prints),
// never for its exact text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "buildroot/buildroot.h"
#include "harness/run.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "demo-pw-7Qx2";

struct Step {
  std::string shown;    // the command line the tour prints
  std::string success;  // printed after it only when the step worked
};

// The tour's steps in order; each success text must come after its command
// and before the next step's command.
const std::vector<Step> kSteps = {
    {"$ tavix create workspace game", "Initialized Tavix repository"},
    {"$ tavix stage .", "staged 4 items"},
    {"$ tavix create version -m 'First import'", "Created new version: "},
    {"$ tavix status", "Modified items"},
    {"$ tavix create version -m 'Hero with cape, level 2, tiles moved'", "Created new version: "},
    {"$ tavix create track experiment --switch", "Created new track: experiment"},
    {"$ tavix compare versions 'HEAD*1' HEAD", "Renamed items"},
    {"$ tavix get versions --format json-pretty", "\"exitCode\": 0"},
    {"$ tavix restore version 'HEAD*1'", "restored/deleted 5 items"},
    {"$ tavix log head", "(restore) First import"},
    {"$ export Q7PORT=127.0.0.1:", "Q7USER=alice"},
    {"$ tavix login --password-env TAVIX_DEMO_PASSWORD", "User alice logged in"},
    {"$ tavix create client alice-pc ", "Client alice-pc saved."},
    {"$ tavix create workspace alice", "Initialized Tavix repository"},
    {"$ tavix sync", "Created version "},
    {"$ tavix create version -m 'Level 1: five enemies, a boss'", "Created new version: "},
    {"$ tavix reconcile version", "[edit] levels/level1.json"},
    {"$ tavix submit cl ", "The following files were submitted"},
    {"$ tavix create client bob-pc ", "Client bob-pc saved."},
    {"$ tavix create workspace bob", "Initialized Tavix repository"},
    {"$ tavix sync", "Level 1: five enemies, a boss"},
    {"$ cat levels/level1.json", "\"boss\": true"},
    {"$ tavix checkout art/hero.png", "was opened for edit"},
    {"$ tavix lock art/hero.png", "Locked //game/main/art/hero.png"},
    {"$ tavix fetch locks", "//game/main/art/hero.png"},
    {"# Stop the server", "stopped"},
    {"$ curl http://127.0.0.1:", "200 image/png"},
};

TEST(Demo, EveryStepOfBothHalvesSucceedsAndNothingIsLeftBehind) {
  harness::TempDir home;
  harness::RunOptions options;
  options.args = {harness::BuiltProgram("bin/tavix"), harness::BuiltProgram("tests/q7server/q7server")};
  options.env = {{"HOME", home.path()}, {"TAVIX_DEMO_PASSWORD", kPassword}};
  options.timeoutSeconds = 800;  // a hang guard only: the tour takes seconds
  harness::RunResult run = harness::RunProgram(buildroot::Sourced(DEMO_SCRIPT), options);
  ASSERT_EQ(run.status, 0) << run.out << "\n--- standard error ---\n" << run.err;
  const std::string& out = run.out;

  size_t at = 0;
  for (size_t i = 0; i < kSteps.size(); ++i) {
    SCOPED_TRACE(kSteps[i].shown);
    size_t shown = out.find(kSteps[i].shown, at);
    ASSERT_NE(shown, std::string::npos) << "the step is missing after position " << at << ":\n" << out;
    size_t next = i + 1 < kSteps.size() ? out.find(kSteps[i + 1].shown, shown + 1) : std::string::npos;
    size_t success = out.find(kSteps[i].success, shown);
    EXPECT_TRUE(success != std::string::npos && success < next)
        << "no \"" << kSteps[i].success << "\" after the step:\n"
        << out.substr(shown, next == std::string::npos ? std::string::npos : next - shown);
    at = shown + kSteps[i].shown.size();
  }

  // The password reaches the server, never the screen.
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  EXPECT_EQ(run.err.find(kPassword), std::string::npos);

  // The throwaway folders (workspaces, depot fixture, server log) are gone.
  size_t folderAt = out.find("/tmp/tavix-demo.");
  ASSERT_NE(folderAt, std::string::npos);
  std::string folder = out.substr(folderAt, out.find_first_of("/\n ", folderAt + 5) - folderAt);
  EXPECT_FALSE(fs::exists(folder)) << folder;
}

TEST(Demo, RefusesToStartWithoutTheTestServer) {
  harness::TempDir home;
  harness::RunOptions options;
  options.args = {harness::BuiltProgram("bin/tavix"), home / "no-such-server"};
  options.env = {{"HOME", home.path()}};
  harness::RunResult run = harness::RunProgram(buildroot::Sourced(DEMO_SCRIPT), options);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is not built (run: make demo)"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "") << "nothing runs before the check";
}

}  // namespace
