/*
 * Joins a repository snapshot into one self-contained listing: the head's state, then an entry per
 * version in reverse snapshot order, with parents, tracks and exchanges looked up by hash.
 */
#include "core/repo/versionrecords.h"

#include <algorithm>

#include "core/repo/convert.h"

namespace repo {

CmdGetVersions GetVersionsList(const RepositorySnapshot& snapshot) {
  CmdGetVersions listing;
  listing.Head.Target = snapshot.Head;
  listing.Head.Hash = snapshot.GetHeadVersionHash();
  listing.Head.IsDetached = snapshot.IsDetachedHead();

  // Inverted once so the loop needn't scan all references per version; tracks sharing a hash all
  // land in its list.
  std::map<Hash, std::vector<std::string>> tracksByHash;
  for (const auto& [name, ref] : snapshot.References) tracksByHash[ref.Hash].push_back(ref.Name);

  listing.Versions.reserve(snapshot.OrderedVersions.size());
  for (auto hash = snapshot.OrderedVersions.rbegin(); hash != snapshot.OrderedVersions.rend(); ++hash) {
    VersionListEntry entry;
    entry.Hash = *hash;
    if (auto parents = snapshot.Parents.find(*hash); parents != snapshot.Parents.end()) {
      for (const Hash& parent : parents->second) {
        // Empty parent hashes are dropped, so parents {"", X} list as just {X}.
        if (!parent.empty()) entry.Parents.push_back(parent);
      }
    }
    if (auto tracks = tracksByHash.find(*hash); tracks != tracksByHash.end()) entry.Tracks = tracks->second;
    // Null leaves the entry's exchanges as constructed.
    if (const std::vector<VersionExchange>* exchanges = GetExchangesByVersion(snapshot, *hash)) {
      entry.Exchanges = *exchanges;
    }
    listing.Versions.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace repo
