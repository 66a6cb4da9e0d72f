// Comparison of two versions: what the compared version added, renamed,
// modified or removed relative to a base version, and what it left untouched.
// Only an item's path and content hash take part. A rename is recognised by
// content alone: a path that disappeared and a path that appeared with the
// same content hash.
#pragma once

#include <string_view>
#include <type_traits>
#include <vector>

#include "core/builtins/record.h"
#include "core/repo/version.h"
#include "core/utils/record_json.h"

namespace repo {

namespace detail {
// The comparison's own fields have no keys: JSON writes them under their
// names ("Added", "From"), the other keyed formats in lower case.
template <class V>
constexpr std::string_view comparisonKey(std::string_view name, std::string_view lower) {
  constexpr bool json = std::is_same_v<V, utils::detail::JsonWriter> || std::is_same_v<V, utils::detail::JsonReader>;
  return json ? name : lower;
}
}  // namespace detail

struct VersionItemRenamed {
  VersionItem From;  // the base version's item
  VersionItem To;    // the compared version's item
  template <class V>
  void Fields(V& v) {
    v("From", detail::comparisonKey<V>("From", "from"), From);
    v("To", detail::comparisonKey<V>("To", "to"), To);
  }
};

// Every listed item belongs to the version its list names, and a path is
// listed at most once. Lists are in ascending path order (Renamed by the
// compared version's path).
struct VersionItemComparison {
  static constexpr std::string_view kTypeName = "repo.VersionItemComparison";
  std::vector<VersionItem> Added;  // of the compared version
  std::vector<VersionItemRenamed> Renamed;
  std::vector<VersionItem> Modified;   // of the compared version
  std::vector<VersionItem> Removed;    // of the base version
  std::vector<VersionItem> Untouched;  // of the compared version
  template <class V>
  void Fields(V& v) {
    v("Added", detail::comparisonKey<V>("Added", "added"), Added);
    v("Renamed", detail::comparisonKey<V>("Renamed", "renamed"), Renamed);
    v("Modified", detail::comparisonKey<V>("Modified", "modified"), Modified);
    v("Removed", detail::comparisonKey<V>("Removed", "removed"), Removed);
    v("Untouched", detail::comparisonKey<V>("Untouched", "untouched"), Untouched);
  }
};

// Items at a path both versions hold are untouched (equal hashes) or
// modified. The others are grouped by content hash: within one hash the
// base's paths and the compared version's paths are paired one to one in
// ascending path order as renames, and those left over are removed or added.
// Items with an empty hash (folders) are never paired.
VersionItemComparison CompareVersions(const Version& base, const Version& compared);

}  // namespace repo
