/*
 * Builds the flags for a server call from the command's working directory and the caller's user
 * and port, failing if that directory cannot be determined.
 */
#include "cmd/serverflags.h"

#include "app/app.h"

namespace cmd {

builtins::Result<tavix::GlobalFlags> ServerCallOptions(const Invocation& inv, const std::string& user,
                                                       const std::string& port) {
  auto workdir = inv.Workdir();
  if (!workdir.ok()) return workdir.error();
  tavix::GlobalFlags flags;
  flags.Cwd = workdir->String();
  flags.User = user;
  flags.Port = port;
  // "unknown" counts as no version, so the field keeps its default.
  if (std::string version = app::Version(); version != "unknown") flags.Version = version;
  return flags;
}

}  // namespace cmd
