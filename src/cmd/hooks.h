// The program-wide settings and services the command tree reaches before any
// command runs: the print format and prompt mode, the usage transaction, the
// workspace configuration and the working-directory registry.
#pragma once

#include <string>

#include "core/builtins/error.h"

namespace cmd::hooks {

void SetPrintFormat(const std::string& format);
void SetPromptMode(const std::string& mode);
void UpdateTransaction(const std::string& commandPath);
builtins::Error InitConfiguration(const std::string& cwd, const std::string& configPath);
// The registered path of a working-directory name, or an error.
builtins::Result<std::string> LookupWorkdir(const std::string& name);

}  // namespace cmd::hooks
