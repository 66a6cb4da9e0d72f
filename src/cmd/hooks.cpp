/*
 * Passes the command tree's settings and lookups straight on to the core services that hold them;
 * the one conversion is of the current directory, which becomes an absolute path before the
 * configuration is initialised, and errors go back to the caller.
 */
#include "cmd/hooks.h"

#include "core/config/config.h"
#include "core/print/console.h"
#include "core/print/print.h"
#include "core/telemetry/telemetry.h"
#include "core/workdir/workdir.h"

namespace cmd::hooks {

void SetPrintFormat(const std::string& format) { print::SetFormat(format); }

void SetPromptMode(const std::string& mode) { print::SetPromptMode(mode); }

void UpdateTransaction(const std::string& commandPath) { telemetry::UpdateTransaction(commandPath); }

builtins::Error InitConfiguration(const std::string& cwd, const std::string& configPath) {
  return config::InitConfigData(builtins::NewAbsPath(cwd), configPath);
}

builtins::Result<std::string> LookupWorkdir(const std::string& name) { return workdir::GetPath(name); }

}  // namespace cmd::hooks
