#include "core/repo/versionrecords.h"

#include <algorithm>

#include "core/protoapi/tavix.pb.h"
#include "core/repo/convert.h"

namespace repo {

protoapi::ProtoCmdCreateVersion CmdCreateVersion::ToProto() const {
  protoapi::ProtoCmdCreateVersion message;
  *message.mutable_version() = VersionToProtoVersion(Version);
  return message;
}

namespace {
void fillHead(const Head& head, protoapi::ProtoHead* out) {
  out->set_hash(head.Hash);
  out->set_isdetached(head.IsDetached);
  out->set_target(head.Target);
}
}  // namespace

protoapi::ProtoCmdCreateTrack CmdCreateTrack::ToProto() const {
  protoapi::ProtoCmdCreateTrack message;
  fillHead(NewHead, message.mutable_newhead());
  return message;
}

protoapi::ProtoCmdGetVersions CmdGetVersions::ToProto() const {
  protoapi::ProtoCmdGetVersions message;
  fillHead(Head, message.mutable_head());
  for (const VersionListEntry& entry : Versions) {
    protoapi::ProtoVersionListEntry* out = message.add_versions();
    out->set_hash(entry.Hash);
    for (const Hash& parent : entry.Parents) out->add_parents(parent);
    for (const std::string& track : entry.Tracks) out->add_tracks(track);
    for (const VersionExchange& exchange : entry.Exchanges) *out->add_exchanges() = exchange.ToProto();
  }
  return message;
}

CmdGetVersions GetVersionsList(const RepositorySnapshot& snapshot) {
  CmdGetVersions listing;
  listing.Head.Target = snapshot.Head;
  listing.Head.Hash = snapshot.GetHeadVersionHash();
  listing.Head.IsDetached = snapshot.IsDetachedHead();

  std::map<Hash, std::vector<std::string>> tracksByHash;
  for (const auto& [name, ref] : snapshot.References) tracksByHash[ref.Hash].push_back(ref.Name);

  listing.Versions.reserve(snapshot.OrderedVersions.size());
  for (auto hash = snapshot.OrderedVersions.rbegin(); hash != snapshot.OrderedVersions.rend(); ++hash) {
    VersionListEntry entry;
    entry.Hash = *hash;
    if (auto parents = snapshot.Parents.find(*hash); parents != snapshot.Parents.end()) {
      for (const Hash& parent : parents->second) {
        if (!parent.empty()) entry.Parents.push_back(parent);
      }
    }
    if (auto tracks = tracksByHash.find(*hash); tracks != tracksByHash.end()) entry.Tracks = tracks->second;
    if (const std::vector<VersionExchange>* exchanges = GetExchangesByVersion(snapshot, *hash)) {
      entry.Exchanges = *exchanges;
    }
    listing.Versions.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace repo
