// Registration of the program's commands, one function per family.
#pragma once

#include "cmd/root.h"

namespace cmd {

void registerWorkdirCommands(Tree& tree);

}  // namespace cmd
