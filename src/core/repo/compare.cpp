#include "core/repo/compare.h"

#include <algorithm>
#include <unordered_map>

#include "core/protoapi/tavix.pb.h"
#include "core/repo/convert.h"

namespace repo {

namespace {

// The paths of one content hash that only one side holds.
struct sameContent {
  std::vector<const VersionItem*> from;  // base version
  std::vector<const VersionItem*> to;    // compared version
};

bool byPath(const VersionItem& a, const VersionItem& b) { return a.Path < b.Path; }

// The messages of the items that pick takes from the list's entries, in list
// order. The items taken from one list have distinct paths, so they convert
// as the items of one version.
template <class List, class Pick>
std::vector<protoapi::ProtoVersionItem> itemsToProto(const List& list, Pick pick) {
  Version holder;
  for (const auto& entry : list) holder.Items.emplace(pick(entry).Path, pick(entry));
  protoapi::ProtoVersion converted = VersionToProtoVersion(holder);
  auto& messages = *converted.mutable_items();
  std::vector<protoapi::ProtoVersionItem> items;
  items.reserve(list.size());
  for (const auto& entry : list) items.push_back(std::move(messages[pick(entry).Path.String()]));
  return items;
}

const VersionItem& itself(const VersionItem& item) { return item; }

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

protoapi::ProtoVersionItemComparison VersionItemComparison::ToProto() const {
  protoapi::ProtoVersionItemComparison message;
  using Field = google::protobuf::RepeatedPtrField<protoapi::ProtoVersionItem>;
  for (auto [list, field] : {std::pair<const std::vector<VersionItem>*, Field*>{&Added, message.mutable_added()},
                             {&Modified, message.mutable_modified()},
                             {&Removed, message.mutable_removed()},
                             {&Untouched, message.mutable_untouched()}}) {
    for (protoapi::ProtoVersionItem& item : itemsToProto(*list, itself)) *field->Add() = std::move(item);
  }
  std::vector<protoapi::ProtoVersionItem> from =
      itemsToProto(Renamed, [](const VersionItemRenamed& pair) -> const VersionItem& { return pair.From; });
  std::vector<protoapi::ProtoVersionItem> to =
      itemsToProto(Renamed, [](const VersionItemRenamed& pair) -> const VersionItem& { return pair.To; });
  for (size_t i = 0; i < Renamed.size(); ++i) {
    protoapi::ProtoVersionItemRenamed* pair = message.add_renamed();
    *pair->mutable_from() = std::move(from[i]);
    *pair->mutable_to() = std::move(to[i]);
  }
  return message;
}

}  // namespace repo
