// Result records of the version and track commands, and the history listing
// of "get versions".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/record.h"
#include "core/repo/refs.h"
#include "core/repo/snapshot.h"
#include "core/repo/version.h"

namespace repo {

struct CmdCreateVersion {
  static constexpr std::string_view kTypeName = "repo.CmdCreateVersion";
  repo::Version Version;
  template <class V>
  void Fields(V& v) {
    v("Version", "version", Version);
  }
};

struct CmdCreateTrack {
  static constexpr std::string_view kTypeName = "repo.CmdCreateTrack";
  Head NewHead;
  template <class V>
  void Fields(V& v) {
    v("NewHead", "newHead", NewHead);
  }
};

// One version of the history listing.
struct VersionListEntry {
  builtins::Hash Hash;
  std::vector<builtins::Hash> Parents;
  std::vector<std::string> Tracks;         // the tracks at this version, by name
  std::vector<VersionExchange> Exchanges;  // in recorded order
  template <class V>
  void Fields(V& v) {
    v("Hash", "hash", Hash);
    v("Parents", "parents", Parents);
    v("Tracks", "tracks", Tracks);
    v("Exchanges", "exchanges", Exchanges);
  }
};

// HEAD and every version of parents.list, newest first.
struct CmdGetVersions {
  static constexpr std::string_view kTypeName = "repo.CmdGetVersions";
  repo::Head Head;
  std::vector<VersionListEntry> Versions;
  template <class V>
  void Fields(V& v) {
    v("Head", "head", Head);
    v("Versions", "versions", Versions);
  }
};

// The listing of a metadata snapshot. HEAD's hash is that of the track HEAD
// names, else HEAD's text; HEAD is attached when a track has HEAD's text as
// its name.
CmdGetVersions GetVersionsList(const RepositorySnapshot& snapshot);

}  // namespace repo
