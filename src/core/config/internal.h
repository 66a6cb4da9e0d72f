// Helpers shared by the files of this package; not part of its interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"

namespace config::detail {

// The whole content of the file, or nothing when it cannot be opened (missing,
// not permitted, a dangling link). Failures after opening (the path is a
// folder, a read error) are errors.
builtins::Result<std::optional<std::string>> readFileIfOpens(const builtins::AbsPath& path);

// yaml-cpp's message without its "yaml-cpp: " prefix.
std::string yamlMessage(std::string_view what);

}  // namespace config::detail
