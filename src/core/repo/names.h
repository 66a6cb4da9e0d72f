// Checks on names and paths before they become file names in the common
// folder or fields of a list file, and on item paths that come from files.
#pragma once

#include <string_view>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"

namespace repo {

using builtins::Error;
using builtins::RelPath;
using builtins::Result;

// A track, stage or cache name is one safe path element: not empty, no "/",
// "\", "..", NUL or other control character, and not beginning with "." or
// "-". The error names the kind of name and says what is wrong with it.
Error CheckTrackName(std::string_view name);
Error CheckStageName(std::string_view name);
Error CheckFileName(std::string_view kind, std::string_view name);

// A changelist number that becomes part of a file name: decimal digits only.
Error CheckChangelistNumber(std::string_view change);

// List files split their lines at every ":", so a path (or any other field)
// holding ":" or a line break cannot be stored in one. A path holding any
// other control character is refused too, as item paths are when read.
Error CheckListPath(std::string_view path);
Error CheckListField(std::string_view kind, std::string_view value);

// An item path read from a repository file: "\" becomes "/", and a path that is
// absolute, has a ".." element (so would lead out of the workspace) or holds a
// NUL or other control character is refused.
Result<RelPath> ParseItemPath(std::string_view text);
// An item path read from a version: as ParseItemPath, and refused when no
// file system call could take it (PATH_MAX bytes or more, or a name longer
// than NAME_MAX), as a restore would leave what no later command can read.
Result<RelPath> ParseVersionItemPath(std::string_view text);

}  // namespace repo
