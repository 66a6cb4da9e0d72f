// The steps every local repository command shares: take the value of a
// result, open the repository of the working directory, and write text to
// standard output. Both end the
// process through the error printer on failure.
#pragma once

#include <string_view>

#include "cmd/root.h"
#include "core/print/print.h"
#include "core/protoapi/protoapi.h"
#include "core/repo/repository.h"

namespace cmd {

// The value of a result, or the end of the process through the error printer.
template <class T>
T orExit(builtins::Result<T> result) {
  if (!result.ok()) print::PrintErrorAndExit(result.error());
  return std::move(*result);
}

inline repo::Repository openRepositoryOrExit(const Context& context) {
  auto workdir = getWorkdir(context);
  if (!workdir.ok()) print::PrintErrorAndExit(workdir.error());
  auto repository = repo::Open(*workdir);
  if (!repository.ok()) print::PrintErrorAndExit(repository.error());
  return *repository;
}

inline void writeOrExit(std::string_view text) {
  if (builtins::Error err = protoapi::WriteOut(text)) print::PrintErrorAndExit(err);
}

}  // namespace cmd
