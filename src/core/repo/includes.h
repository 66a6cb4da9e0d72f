// Including and excluding working items in a repository created with the
// require-include feature: the choices are appended to includes.list until
// the next version is created.
#pragma once

#include <string>
#include <vector>

#include "core/repo/repository.h"
#include "core/repo/stagefiles.h"
#include "core/repo/status.h"

namespace repo {

struct IncludeExcludeResult {
  StatusItems Matched;  // the status items the pathspecs matched
  IncludeList NewList;  // the include list after the change
  IncludeList OldList;  // the include list before it
};

// Marks every status item (against HEAD) that matches the pathspecs as
// included or excluded. Only paths whose state changes get a line; no
// pathspec matches nothing. The new lines are written in one piece.
Result<IncludeExcludeResult> HandleIncludeExclude(const Repository& repo, bool include,
                                                  const std::vector<std::string>& pathspecs);

}  // namespace repo
