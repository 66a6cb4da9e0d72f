// Opening files for add, edit and delete, reconciling the working directory,
// and file status, on top of the runner. Messages of the open operations are
// not errors here: they come back for the caller to inspect with the
// predicates of classify.h.
#pragma once

#include <string>
#include <vector>

#include "interop/tavix/runner.h"

namespace tavix {

struct Q7OpenOptions {
  std::string Changelist;       // the pending changelist to open in; empty: the default one
  bool ChangedOffline = false;  // the paths were changed without being opened (edit and delete)
};

struct FileCommandResult {
  std::vector<TavixMessage> Messages;
  std::vector<Q7FileResponse> Files;
};

// The server command words of each operation.
std::vector<std::string> AddWords(const std::vector<std::string>& patterns, const std::vector<std::string>& excludes,
                                  const Q7OpenOptions& options);
std::vector<std::string> EditWords(const std::vector<std::string>& patterns, const Q7OpenOptions& options);
std::vector<std::string> DeleteWords(const std::vector<std::string>& patterns, const Q7OpenOptions& options);
std::vector<std::string> ReconcileWords(const std::vector<std::string>& patterns, const Q7OpenOptions& options);

builtins::Result<FileCommandResult> AddFiles(const std::vector<std::string>& patterns,
                                             const std::vector<std::string>& excludes, const Q7OpenOptions& options,
                                             const GlobalFlags& flags);
builtins::Result<FileCommandResult> EditFiles(const std::vector<std::string>& patterns, const Q7OpenOptions& options,
                                              const GlobalFlags& flags);
builtins::Result<FileCommandResult> DeleteFiles(const std::vector<std::string>& patterns,
                                                const Q7OpenOptions& options, const GlobalFlags& flags);
builtins::Result<FileCommandResult> ReconcileFiles(const std::vector<std::string>& patterns,
                                                   const Q7OpenOptions& options, const GlobalFlags& flags);

// The status of files, each record completed with its path relative to
// `base` (empty for the base itself, the whole path for a file outside it), whether it is mapped and locked by
// us, and the other workspaces' opens. No files: no server call. A file the
// server does not know fails the whole call ("files" error 0).
builtins::Result<std::vector<Q7FstatResponse>> Fstat(const std::vector<std::string>& files, const std::string& base,
                                                     const GlobalFlags& flags);

// --- steps, visible for their tests ------------------------------------------

// Completes the status records of a run's results.
builtins::Result<std::vector<Q7FstatResponse>> fstatRecords(const std::vector<q7::Q7Result>& results,
                                                            const std::string& base);
// The part of `path` below `base`; empty for `base` itself; `path` unchanged
// when it is not inside `base`.
std::string relativeToBase(const std::string& path, const std::string& base);

}  // namespace tavix
