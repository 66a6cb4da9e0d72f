// The call options of a command's server calls.
#pragma once

#include <string>

#include "cmd/invocation.h"
#include "interop/tavix/runner.h"

namespace cmd {

// Cwd = the command's working directory, the program's version, and the user
// and server address when not empty.
builtins::Result<tavix::GlobalFlags> ServerCallOptions(const Invocation& inv, const std::string& user = {},
                                                       const std::string& port = {});

}  // namespace cmd
