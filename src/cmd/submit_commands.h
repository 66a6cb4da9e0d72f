// reconcile version and submit changelist: a local version becomes a pending
// changelist on the server, and a submitted changelist is recorded as an
// exchange of the version it came from.
//
// The tie between the two is the pending-changelist action file
// ("pending_cl<number>" in the repository's actions folder) that reconcile
// version writes and submit changelist reads. Neither command writes to the
// repository before its server step has succeeded, so a refused submit or a
// failed reconcile leaves the local repository as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/root.h"
#include "core/builtins/paths.h"
#include "interop/tavix/records.h"

namespace cmd {

// Registers reconcile version and submit changelist (with submit cl).
void registerSubmitCommands(Tree& tree);

// The depot paths that an open step refused because the file is open in
// another changelist (messages 293/6437 and 290/6434), revision removed, in
// message order; such files are moved into the new changelist instead.
std::vector<std::string> GetFailedFilePathsFromError(const std::vector<tavix::TavixMessage>& messages);

// A file the server names by its local path, as a workspace path: an
// absolute path inside `workdir` loses that prefix, any other text is read
// as workspace-relative. Empty for `workdir` itself and for paths outside it.
builtins::RelPath WorkspacePathOf(std::string_view localFile, const builtins::AbsPath& workdir);

// The workspace path of a file the server names in client syntax
// ("//<client>/art/a.png"), or by its local path; empty when it is neither.
builtins::RelPath ClientFileToWorkspacePath(std::string_view clientFile, std::string_view client,
                                            const builtins::AbsPath& workdir);

}  // namespace cmd
