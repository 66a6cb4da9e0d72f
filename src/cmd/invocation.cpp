/*
 * Turns the parsed flags and arguments of one run into what a command works on: its argument list,
 * its configuration path and its open repository. OpenRepository resolves the working directory
 * and leaves the rest to OpenRepositoryAt, which applies the --config file. RefuseArgsInputArrays
 * depends on ArgsWithInput placing the positional arguments first.
 */
#include "cmd/invocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cmd/root.h"
#include "core/config/config.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/telemetry/telemetry.h"
#include "core/utils/utils.h"

namespace cmd {

builtins::Result<builtins::AbsPath> Invocation::Workdir() const { return resolveWorkdir(flags.workdir); }

builtins::Result<std::vector<std::string>> Invocation::ArgsWithInput() const {
  if (flags.argsInput.empty()) return args;
  auto lines = utils::ReadLinesFromFile(builtins::NewAbsPath(flags.argsInput));
  if (!lines.ok()) return builtins::ThrowErr(lines.error());
  std::vector<std::string> all = args;
  // An empty line is no argument: as a pathspec it would select the whole
  // workspace (a file ending in a blank line, say).
  for (std::string& line : *lines) {
    if (!line.empty()) all.push_back(std::move(line));
  }
  return all;
}

builtins::Error Invocation::RefuseArgsInputArrays(const std::vector<std::string>& all,
                                                  const repo::Repository& repository) const {
  // Starts behind the positional arguments, which are not checked: with 2 arguments and 3 file
  // lines, i runs from 2 to 4.
  for (size_t i = args.size(); i < all.size(); ++i) {
    const std::string& line = all[i];
    // A list of texts is one level deep; deeper lines are not parsed at all.
    if (line.empty() || line.front() != '[' || line.back() != ']' || !utils::JsonNestingWithin(line, 1)) continue;
    // With exceptions turned off, a line such as [a] gives a discarded value, which is no array
    // and is skipped as an ordinary pathspec.
    utils::Json parsed = utils::Json::parse(line, nullptr, false);
    if (!parsed.is_array() || parsed.empty()) continue;
    bool texts = std::all_of(parsed.begin(), parsed.end(), [](const utils::Json& item) { return item.is_string(); });
    struct stat st;
    // lstat does not follow links, so a symbolic link of that name counts as an item even when its
    // target is gone.
    if (!texts || lstat(repository.Workdir.Join(line).String().c_str(), &st) == 0) continue;
    return builtins::Throwf(
        "--args-input file {}: the line {} is a JSON array, but the file gives one argument per line, and no "
        "file has that name",
        flags.argsInput, builtins::Printable(line));
  }
  return {};
}

builtins::AbsPath Invocation::ConfigFile() const {
  char buffer[4096];
  // If getcwd fails, the empty string stands in for the directory.
  std::string cwd = getcwd(buffer, sizeof buffer) ? buffer : "";
  return config::ResolveConfigFlag(builtins::NewAbsPath(cwd), flags.config);
}

builtins::AbsPath Invocation::ConfigPath(const builtins::AbsPath& workdir) const {
  return config::ConfigPath(workdir, ConfigFile());
}

builtins::Result<repo::Repository> Invocation::OpenRepositoryAt(const builtins::AbsPath& dir) const {
  auto repository = repo::Open(dir, repo::OpenOptions{ConfigFile()});
  if (!repository.ok()) return repository.error();
  // Calling an empty std::function would throw, hence the test.
  if (recordUsage) recordUsage(telemetry::kCommondirKey, repository->Commondir.String());
  return repository;
}

builtins::Result<repo::Repository> Invocation::OpenRepository() const {
  auto workdir = Workdir();
  if (!workdir.ok()) return workdir.error();
  return OpenRepositoryAt(*workdir);
}

}  // namespace cmd

namespace cmd {

// The printer and the record share one string, so Get<std::string>() returns the very text that
// Print writes.
Reply Reply::Text(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  Reply reply(shared);
  reply.print_ = [shared](const print::Output& out) { return shared->empty() ? builtins::Error() : out.Write(*shared); };
  return reply;
}

}  // namespace cmd
