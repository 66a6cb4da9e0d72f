// The sync command's helpers, shared with the other commands that pull from
// the server (the fetch sync and the test progress).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/error.h"
#include "cmd/root.h"
#include "core/builtins/paths.h"
#include "core/print/print.h"
#include "interop/tavix/records.h"
#include "interop/tavix/runner.h"

namespace cmd {

// Registers sync and testprogress (their row of the command families).
void registerSyncCommands(Tree& tree);

// A byte count for people: "%d B" below 1024, else KB, MB, GB or TB (units
// of 1024) with two decimals.
std::string BytesToString(uint64_t bytes);

// The digits of a changelist argument, one leading "#" and then one leading
// "@" dropped ("#@16" is 16); anything
// but digits after that is refused, since the number names files and goes to
// the server as a revision.
builtins::Result<std::string> ChangelistNumber(std::string_view argument);

// Fetches again, with force, the failed paths (workspace-relative) that a
// noclobber workspace refused to overwrite: each path is looked up among the
// synced files as "<the workspace's stream>/<path>", or, for a workspace
// without a stream, by the file's place in the workspace (options.Cwd);
// paths without a match are not fetched. True when at least one file was fetched.
builtins::Result<bool> ForceSync(std::vector<builtins::RelPath> failed,
                                 const std::vector<tavix::Q7SyncFileResponse>& synced,
                                 const tavix::GlobalFlags& options, const print::Output& out);

}  // namespace cmd
