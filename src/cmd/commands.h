// Registration of the program's commands, one function per family.
#pragma once

#include "cmd/root.h"

namespace cmd {

void registerWorkdirCommands(Tree& tree);
void registerStatusCommands(Tree& tree);
void registerQueryCommands(Tree& tree);
void registerRenderCommands(Tree& tree);
void registerWorkspaceCommands(Tree& tree);
void registerVersionCommands(Tree& tree);
void registerIncludeCommands(Tree& tree);
void registerRestoreCommands(Tree& tree);

}  // namespace cmd
