#include "cmd/commands.h"

namespace cmd {

// The groups of the tree, in the order help lists them; commands join them as
// they are registered below.
void RegisterCommands(Tree& tree) {
  registerWorkdirCommands(tree);
  registerStatusCommands(tree);
  registerQueryCommands(tree);
  registerRenderCommands(tree);
  registerWorkspaceCommands(tree);
  registerVersionCommands(tree);
  registerIncludeCommands(tree);
  registerRestoreCommands(tree);
}

}  // namespace cmd
