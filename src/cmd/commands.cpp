#include "cmd/commands.h"
#include "cmd/submit_commands.h"
#include "cmd/sync_commands.h"

#include <span>

namespace cmd {
namespace {

// Each family with the top-level words (command and group names) it adds,
// in the order help lists them: commands join the groups as they are
// registered, so a group's first family gives its help text and the order
// of its commands.
struct Family {
  void (*add)(Tree&);
  std::initializer_list<std::string_view> words;
};

// Server command families add one row each (their commands come from the
// table of servercommand.h).
std::span<const Family> families() {
  static const Family all[] = {
      {registerWorkdirCommands, {"workdir", "submit"}},
      {registerStatusCommands, {"stage", "unstage", "status"}},
      {registerQueryCommands, {"query"}},
      {registerRenderCommands, {"render"}},
      {registerWorkspaceCommands, {"create", "config"}},
      {registerVersionCommands, {"create", "update", "get", "log"}},
      {registerIncludeCommands, {"include", "exclude", "compare"}},
      {registerRestoreCommands, {"restore"}},
      {registerServerFileCommands, {"checkout"}},
      {registerServerInfoCommands, {"ping", "fetch", "get"}},
      {registerServerStreamCommands, {"get", "remove"}},
      {registerServerListingCommands, {"get"}},
      {registerDiscoveryCommands, {"get"}},
      {registerSyncCommands, {"sync", "testprogress"}},
      {registerLoginCommands, {"login", "logout", "update", "get"}},
      {registerReleaseCommands, {"release", "resolve", "remove"}},
      {registerQ7StatusCommands, {"get"}},
      {registerPassThroughCommands, {"q7"}},
      {registerServerCreateCommands, {"create"}},
      {registerServerLockCommands, {"create", "remove", "fetch", "get", "lock", "unlock"}},
      {registerSubmitCommands, {"submit", "reconcile"}},
      {registerChangelistEditCommands, {"update", "remove"}},
      {registerServerChangelistCommands, {"fetch", "get"}},
      {registerServerPreviewCommands, {"fetch", "get"}},
  };
  return all;
}

}  // namespace

void RegisterCommands(Tree& tree) {
  for (const Family& family : families()) family.add(tree);
}

bool RegisterCommandsUnder(Tree& tree, std::string_view word) {
  bool found = false;
  for (const Family& family : families()) {
    for (std::string_view listed : family.words) {
      if (listed == word) {
        family.add(tree);
        found = true;
        break;
      }
    }
  }
  return found;
}

std::vector<std::vector<std::string>> TopLevelWordsByFamily() {
  std::vector<std::vector<std::string>> words;
  for (const Family& family : families()) words.emplace_back(family.words.begin(), family.words.end());
  return words;
}

void RegisterFamily(Tree& tree, size_t index) { families()[index].add(tree); }

}  // namespace cmd
