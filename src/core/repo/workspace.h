// The result of creating a workspace: where its files and its common folder
// are.
#pragma once

#include <string_view>

#include "core/builtins/paths.h"

namespace repo {

struct CmdCreateWorkspace {
  static constexpr std::string_view kTypeName = "repo.CmdCreateWorkspace";
  builtins::AbsPath Workdir;
  builtins::AbsPath Commondir;
  template <class V>
  void Fields(V& v) {
    v("Workdir", "workdir", Workdir);
    v("Commondir", "commondir", Commondir);
  }
};

}  // namespace repo
