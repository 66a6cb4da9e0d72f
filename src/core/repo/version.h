// Versions: named lists of items (files, links, folders) stored as one JSON
// file each under versions/, beside a revision list versions/<hash>-revs.list.
//
// Version file (compact JSON, no line end), keys in this order:
//   {"hash","message","date" (ms since 1970 UTC),"items":[
//     {"type","path","hash","stats":{"size","mtime"},"symlink"?,"storage"?,
//      "Revision","labels"?,"userdata"?}...],"labels"?,"userdata"?}
// ("?" keys are left out when empty). Items are written in ascending byte
// order of their paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/record.h"
#include "core/repo/refs.h"
#include "core/repo/repository.h"

namespace repo {

// "F" regular file, "L" symbolic link, "D" folder.
using ItemType = std::string;
inline constexpr std::string_view ItemTypeFile = "F";
inline constexpr std::string_view ItemTypeSymlink = "L";
inline constexpr std::string_view ItemTypeDir = "D";

// A point in time with millisecond precision, as repository files keep times.
using TimeMs = std::chrono::sys_time<std::chrono::milliseconds>;

struct VersionStats {
  int64_t Size = 0;   // bytes
  int64_t Mtime = 0;  // milliseconds since 1970-01-01 UTC
  template <class V>
  void Fields(V& v) {
    v("Size", "size", Size);
    v("Mtime", "mtime", Mtime);
  }
};

struct VersionItem {
  ItemType Type;
  // Content hash followed by the extension of the path ("" for folders; path
  // and link target joined by " | " for links).
  builtins::Hash Hash;
  builtins::RelPath Path;
  VersionStats Stats;
  int64_t Revision = 0;
  std::string Symlink;  // link target of a link
  template <class V>
  void Fields(V& v) {
    v("Type", "type", Type);
    v("Hash", "hash", Hash);
    v("Path", "path", Path);
    v("Stats", "stats", Stats);
    v("Revision", "revision", Revision);
    v("Symlink", "symlink", Symlink);
  }
};

using VersionItems = std::map<RelPath, VersionItem>;

// Selects nothing: every item is returned.
struct GetItemParams {
  bool Dirs = false;
  bool Files = false;
};

struct Version {
  builtins::Hash Hash;
  std::string Message;
  TimeMs Date{};
  VersionItems Items;  // keyed by the item's Path

  // The union of both item maps. Where both hold a path, this version's item
  // wins when the hashes are equal or its Mtime is not older, else other's.
  // Every path of this version is removed from other's map.
  VersionItems Combine(Version& other) const;
  VersionItems GetItemsAsMap(const GetItemParams& params) const;
  const builtins::Hash& GetHash() const { return Hash; }

  template <class V>
  void Fields(V& v) {
    v("Hash", "hash", Hash);
    v("Message", "message", Message);
    v("Date", "date", Date);
    v("Items", "items", Items);
  }
};

using MetaData = std::map<std::string, std::string>;

struct StorageMetaDataHeader {
  std::string HeaderName;
  std::string HeaderValue;
  template <class V>
  void Fields(V& v) {
    v("HeaderName", "headerName", HeaderName);
    v("HeaderValue", "headerValue", HeaderValue);
  }
};

struct JsonStorageItem {
  std::string Platform;
  std::string Uri;
  std::string State;
  std::string DownloadUrl;
  std::vector<StorageMetaDataHeader> StorageMetaData;
  template <class V>
  void Fields(V& v) {
    v("Platform", "platform", Platform);
    v("Uri", "uri", Uri);
    v("State", "state", State);
    v("DownloadUrl", "downloadUrl", DownloadUrl, builtins::kOmitEmpty);
    v("StorageMetaData", "storageMetaData", StorageMetaData, builtins::kOmitEmpty);
  }
};

struct JsonVersionItem {
  ItemType Type;
  std::string Path;
  builtins::Hash Hash;
  VersionStats Stats;
  std::string Symlink;
  std::vector<JsonStorageItem> Storage;
  int64_t Revision = 0;
  MetaData Labels;
  MetaData Userdata;
  template <class V>
  void Fields(V& v) {
    v("Type", "type", Type);
    v("Path", "path", Path);
    v("Hash", "hash", Hash);
    v("Stats", "stats", Stats);
    v("Symlink", "symlink", Symlink, builtins::kOmitEmpty);
    v("Storage", "storage", Storage, builtins::kOmitEmpty);
    v("Revision", "Revision", Revision);
    v("Labels", "labels", Labels, builtins::kOmitEmpty);
    v("Userdata", "userdata", Userdata, builtins::kOmitEmpty);
  }
};

// The file form of a version.
struct JsonVersion {
  builtins::Hash Hash;
  std::string Message;
  int64_t Date = 0;  // milliseconds since 1970-01-01 UTC
  std::vector<JsonVersionItem> Items;
  MetaData Labels;
  MetaData Userdata;
  template <class V>
  void Fields(V& v) {
    v("Hash", "hash", Hash);
    v("Message", "message", Message);
    v("Date", "date", Date);
    v("Items", "items", Items);
    v("Labels", "labels", Labels, builtins::kOmitEmpty);
    v("Userdata", "userdata", Userdata, builtins::kOmitEmpty);
  }
};

// Per-folder totals of the synthetic folder items.
struct dirStats {
  int64_t maxMtime = 0;
  int64_t totalSize = 0;
};

JsonVersion VersionToJsonVersion(const Version& version);
// With revisions, each item's revision comes from the map (0 when absent)
// instead of the file. An item path that is absolute or leads out of the
// workspace is refused.
Result<Version> JsonVersionToVersion(const RevisionMap* revisions, const JsonVersion& jsonVersion);

Result<JsonVersion> ReadJsonVersionByPath(const AbsPath& path);
Result<JsonVersion> ReadJsonVersionByHash(const Hash& hash, const Repository& repo);

// Reads the versions (only onlyThisVersion when given) with their revision
// lists, through their indexes (versionindex.h) unless those are switched
// off; includeVersionItemDirectories adds one "D" item per folder.
Result<std::map<Hash, Version>> readVersions(const std::vector<Hash>& hashes,
                                             const std::optional<Hash>& onlyThisVersion,
                                             bool includeVersionItemDirectories, const Repository& repo);

// One version read from its file and revision list, never through an index.
Result<Version> ReadVersionFiles(const Hash& hash, const Repository& repo);

// Records each item's revision in revisions (the caller's latest-revision
// map), then writes the version file and the revision list from that map.
Error WriteVersionAndVersionRevsList(const Version& version, RevisionMap& revisions, const Repository& repo);
// Writes versions/<hash>, and versions/<hash>-revs.list when revisions is given.
Error WriteJsonVersionAndVersionRevsList(const RevisionMap* revisions, const Repository& repo,
                                         const JsonVersion& jsonVersion);

// Sets the message of the target's version (empty target: HEAD) and its date
// to now; everything else of the file is written back as read.
Error UpdateVersionMessage(std::string_view target, std::string_view message, const Repository& repo);

// Name of the staged copy of a path: SHA-256 hex of the path text followed by
// the path's extension.
Result<builtins::FilenameHash> GetFilenameHash(const RelPath& path);

// stages/<name>: the stage name must be one safe path element.
Result<AbsPath> GetStageDir(std::string_view name, const Repository& repo);
// Makes stages/<name> (an existing folder is fine) and returns it.
Result<AbsPath> MkStageDir(std::string_view name, const Repository& repo);
// stages/<name>/objects.
Result<AbsPath> GetStageOdbDir(std::string_view name, const Repository& repo);

// The time now in milliseconds since 1970-01-01 UTC, as version dates hold it.
int64_t NowMs();

}  // namespace repo
