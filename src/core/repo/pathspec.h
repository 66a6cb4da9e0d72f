// Pathspecs: the texts that name the paths a local command works on. "."
// names everything; any other pathspec names the paths that end with it or
// begin with it at a "/" boundary of its end (so "a.png" also names
// "data.png", and "Content" names "Content/a.png" but not "Contents/a.png"),
// else it is tried as a shell pattern against the whole path ("*", "?",
// "[a-z]", "[^a-z]", "\" escapes; "*" and "?" never match "/").
//
// An absolute pathspec must begin with the working directory (a plain text
// prefix) and is made relative to it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/repo/repository.h"

namespace repo {

bool CheckPathspec(const RelPath& path, const RelPath& pathspec);

// Whether a shell pattern matches the whole text; a malformed pattern (an
// unclosed class, a trailing "\") matches nothing.
bool matchPathPattern(std::string_view pattern, std::string_view text);

// The pathspecs as paths relative to the working directory. An absolute one
// outside it fails the call with "Pathspec %s is not within the repository".
Result<std::vector<RelPath>> normalizePathspecs(const std::vector<std::string>& pathspecs, const Repository& repo);

// Whether the path matches any of the normalised pathspecs.
bool matchesAnyPathspec(const RelPath& path, const std::vector<RelPath>& pathspecs);

// matchesAnyPathspec for many paths against many pathspecs, in time that
// grows with paths plus pathspecs, not with their product: pathspecs without
// pattern characters are looked up by the paths' leading and trailing runs
// of whole elements, which is all they can match; only patterns are tried
// one by one.
class PathspecMatcher {
 public:
  explicit PathspecMatcher(const std::vector<RelPath>& pathspecs);
  bool Matches(const RelPath& path) const;

 private:
  bool everything_ = false;
  std::unordered_set<std::string> plain_;  // without trailing "/"
  std::vector<RelPath> patterns_;
};

// The paths that match at least one pathspec, in input order (a path listed
// twice comes out twice). No pathspecs select nothing.
Result<std::vector<RelPath>> FilterPathsByPathspecs(const std::vector<builtins::Path>& paths,
                                                    const std::vector<std::string>& pathspecs,
                                                    const Repository& repo);

// The entries whose keys match at least one pathspec, values copied.
template <class T>
Result<std::map<RelPath, T>> FilterItemByPathspecs(const std::map<RelPath, T>& items,
                                                   const std::vector<std::string>& pathspecs,
                                                   const Repository& repo) {
  Result<std::vector<RelPath>> specs = normalizePathspecs(pathspecs, repo);
  if (!specs.ok()) return specs.error();
  std::map<RelPath, T> matched;
  if (specs->empty()) return matched;
  PathspecMatcher matcher(*specs);
  for (const auto& [path, item] : items) {
    if (matcher.Matches(path)) matched.emplace_hint(matched.end(), path, item);
  }
  return matched;
}

}  // namespace repo
