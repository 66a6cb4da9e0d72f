#include "core/repo/compare.h"

#include <algorithm>
#include <unordered_map>

namespace repo {

namespace {

// The paths of one content hash that only one side holds.
struct sameContent {
  std::vector<const VersionItem*> from;  // base version
  std::vector<const VersionItem*> to;    // compared version
};

bool byPath(const VersionItem& a, const VersionItem& b) { return a.Path < b.Path; }

}  // namespace

VersionItemComparison CompareVersions(const Version& base, const Version& compared) {
  VersionItemComparison result;
  // Both item maps iterate in ascending path order, so each side's list of a
  // hash is sorted by path as it is filled.
  std::unordered_map<std::string_view, sameContent> byHash;
  for (const auto& [path, item] : compared.Items) {
    auto there = base.Items.find(path);
    if (there != base.Items.end()) {
      (item.Hash == there->second.Hash ? result.Untouched : result.Modified).push_back(item);
    } else if (item.Hash.empty()) {
      result.Added.push_back(item);
    } else {
      byHash[item.Hash].to.push_back(&item);
    }
  }
  for (const auto& [path, item] : base.Items) {
    if (compared.Items.count(path) != 0) continue;
    if (item.Hash.empty()) {
      result.Removed.push_back(item);
    } else {
      byHash[item.Hash].from.push_back(&item);
    }
  }
  for (const auto& [hash, group] : byHash) {
    size_t pairs = std::min(group.from.size(), group.to.size());
    for (size_t i = 0; i < pairs; ++i) result.Renamed.push_back(VersionItemRenamed{*group.from[i], *group.to[i]});
    for (size_t i = pairs; i < group.from.size(); ++i) result.Removed.push_back(*group.from[i]);
    for (size_t i = pairs; i < group.to.size(); ++i) result.Added.push_back(*group.to[i]);
  }
  std::sort(result.Added.begin(), result.Added.end(), byPath);
  std::sort(result.Removed.begin(), result.Removed.end(), byPath);
  std::sort(result.Renamed.begin(), result.Renamed.end(),
            [](const VersionItemRenamed& a, const VersionItemRenamed& b) { return a.To.Path < b.To.Path; });
  return result;
}

}  // namespace repo
