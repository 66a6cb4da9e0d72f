// Pathspecs from the command line, matched against item paths. One input
// holds the pathspecs (one per line), a "----" line, then the paths.
#include <string>
#include <vector>

#include "core/repo/listfile.h"
#include "core/repo/pathspec.h"
#include "repo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  std::vector<std::string> pathspecs;
  for (std::string_view line : repo::splitListLines(parts[0])) pathspecs.emplace_back(line);
  std::vector<builtins::Path> paths;
  for (std::string_view line : repo::splitListLines(parts[1])) paths.push_back(builtins::NewPath(line));
  (void)repo::FilterPathsByPathspecs(paths, pathspecs, fuzz::Repo());
  // The first pathspec as a shell pattern over each path, as given.
  if (!pathspecs.empty()) {
    for (std::string_view line : repo::splitListLines(parts[1])) (void)repo::matchPathPattern(pathspecs[0], line);
  }
  return 0;
}
