/*
 * Converts versions between three forms: the in-memory Version with its path-keyed map, the
 * JsonVersion that mirrors the file, and the JSON text on disk. Reading goes from text to
 * JsonVersion, then joins in the separate revision list to give a Version; writing runs the same
 * path backwards. With indexes enabled, readVersions takes each Version from its index instead.
 * Errors come back as results, and a failed step ends the call. The stage helpers at the end work
 * out folder and file names for staged content.
 */
#include "core/repo/version.h"

#include <algorithm>

#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/repo/listfile.h"
#include "core/repo/names.h"
#include "core/repo/snapshot.h"
#include "core/repo/versiondecode.h"
#include "core/repo/versionindex.h"
#include "core/repo/writelock.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace repo {

using builtins::Throwf;
using builtins::ThrowErr;

// Rounds down to the whole millisecond, so 1.9996 s gives 1999. This is the wall clock, which can
// be set back, so a later call may return a smaller number.
int64_t NowMs() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

namespace {

// Adds one "D" item per folder that holds a non-folder item, with the total
// size and the latest modification time below it.
void addFolderItems(VersionItems& items) {
  std::map<RelPath, dirStats> folders;
  for (const auto& [path, item] : items) {
    if (item.Type == ItemTypeDir) continue;
    // Climbs from the item's parent to the top, adding to each folder on the way: a 5-byte a/b/x
    // adds 5 to both a/b and a. The root itself gets no item.
    for (RelPath dir = item.Path.Dir(); !dir.empty() && dir.String() != "." && dir.String() != "/"; dir = dir.Dir()) {
      dirStats& stats = folders[dir];
      stats.totalSize += item.Stats.Size;
      stats.maxMtime = std::max(stats.maxMtime, item.Stats.Mtime);
    }
  }
  for (const auto& [dir, stats] : folders) {
    // Replaces an item already stored under this path. A stored folder with no files or links
    // below it is not in folders and keeps its own item.
    items[dir] = VersionItem{std::string(ItemTypeDir), "", dir, {stats.totalSize, stats.maxMtime}, 0, ""};
  }
}

// Both writers call this before they touch the file, so a version that fails to encode leaves the
// stored file as it was.
Result<std::string> encodeVersion(const JsonVersion& jsonVersion) {
  Result<std::string> text = utils::JsonMarshal(utils::ToJson(jsonVersion), false);
  if (!text.ok()) return ThrowErr(text.error());
  return text;
}

}  // namespace

VersionItems Version::Combine(Version& other) const {
  VersionItems combined;
  for (const auto& [path, item] : Items) {
    auto theirs = other.Items.find(path);
    if (theirs == other.Items.end()) {
      combined.emplace(path, item);
      continue;
    }
    // With different hashes, Mtime 100 here against 200 there takes theirs, while 200 against 200
    // keeps ours. With equal hashes ours stays even when older, along with its Mtime and Revision.
    bool keepOurs = item.Hash == theirs->second.Hash || item.Stats.Mtime >= theirs->second.Stats.Mtime;
    combined.emplace(path, keepOurs ? item : theirs->second);
    // Erased only after the copy above, since this ends the life of the item theirs points to. It
    // leaves just the unmatched paths for the last loop. other must not be this same object, or
    // the erase would pull the element from under the running loop.
    other.Items.erase(theirs);
  }
  for (const auto& [path, item] : other.Items) combined.emplace(path, item);
  return combined;
}

VersionItems Version::GetItemsAsMap(const GetItemParams&) const { return Items; }

// Version has no storage, labels or userdata, so these stay empty here. A file whose values for
// them must survive has to be handled as a JsonVersion throughout.
JsonVersion VersionToJsonVersion(const Version& version) {
  JsonVersion jsonVersion;
  jsonVersion.Hash = version.Hash;
  jsonVersion.Message = version.Message;
  jsonVersion.Date = version.Date.time_since_epoch().count();
  jsonVersion.Items.reserve(version.Items.size());
  for (const auto& [path, item] : version.Items) {
    JsonVersionItem stored;
    stored.Type = item.Type;
    stored.Path = item.Path.String();
    stored.Hash = item.Hash;
    stored.Stats = item.Stats;
    stored.Symlink = item.Symlink;
    stored.Revision = item.Revision;
    jsonVersion.Items.push_back(std::move(stored));
  }
  // The file format asks for byte order of the path text, so the sort compares strings and doesn't
  // rely on how RelPath orders the map.
  std::stable_sort(jsonVersion.Items.begin(), jsonVersion.Items.end(),
                   [](const JsonVersionItem& a, const JsonVersionItem& b) { return a.Path < b.Path; });
  return jsonVersion;
}

Result<Version> JsonVersionToVersion(const RevisionMap* revisions, const JsonVersion& jsonVersion) {
  Version version;
  version.Hash = jsonVersion.Hash;
  version.Message = jsonVersion.Message;
  version.Date = TimeMs(std::chrono::milliseconds(jsonVersion.Date));
  // Files list items in path order, as revision lists hold paths, so both
  // are mostly met at the position after the previous item.
  RevisionMap::const_iterator nextRevision;
  if (revisions) nextRevision = revisions->begin();
  for (const JsonVersionItem& stored : jsonVersion.Items) {
    Result<RelPath> path = ParseVersionItemPath(stored.Path);
    if (!path.ok()) return Throwf("version {}: {}", jsonVersion.Hash, path.error());
    // A link is made with its target as a C string, which a NUL would cut short.
    if (stored.Symlink.find('\0') != std::string::npos) {
      return Throwf("version {}: link target {:?} of {} holds a NUL byte", jsonVersion.Hash, stored.Symlink,
                    path->String());
    }
    int64_t revision = stored.Revision;
    if (revisions) {
      // Tries the entry after the last hit before searching. With items a, b, d and a list of a,
      // b, c, d, the guess after b is c, so d is found by search. The order affects only speed,
      // never the result.
      auto found = nextRevision != revisions->end() && nextRevision->first == *path ? nextRevision
                                                                                     : revisions->find(*path);
      revision = found == revisions->end() ? 0 : found->second;
      if (found != revisions->end()) nextRevision = std::next(found);
    }
    // The end position is a hint that makes inserting ascending paths cheap; other orders still
    // land correctly. If a path occurs twice, the later item wins.
    version.Items.insert_or_assign(version.Items.end(), *path,
                                   VersionItem{stored.Type, stored.Hash, *path, stored.Stats, revision, stored.Symlink});
  }
  return version;
}

Result<JsonVersion> ReadJsonVersionByPath(const AbsPath& path) {
  Result<std::string> text = readFileWithFlags(path, O_RDONLY);
  if (!text.ok()) return ThrowErr(text.error());
  JsonVersion jsonVersion;
  if (decodeVersionFast(*text, jsonVersion)) return jsonVersion;
  // Drops whatever the fast decoder filled in, so the general one starts from an empty value. Its
  // verdict is final: text that only the fast decoder rejects still loads.
  jsonVersion = JsonVersion{};
  if (Error err = decodeJsonFile("version file", path, *text, jsonVersion)) return err;
  return jsonVersion;
}

Result<JsonVersion> ReadJsonVersionByHash(const Hash& hash, const Repository& repo) {
  Result<AbsPath> path = repo.GetVersionFilePath(hash);
  if (!path.ok()) return path.error();
  Result<JsonVersion> jsonVersion = ReadJsonVersionByPath(*path);
  if (!jsonVersion.ok()) return ThrowErr(jsonVersion.error());
  return jsonVersion;
}

Result<Version> ReadVersionFiles(const Hash& hash, const Repository& repo) {
  Result<JsonVersion> jsonVersion = ReadJsonVersionByHash(hash, repo);
  if (!jsonVersion.ok()) return ThrowErr(jsonVersion.error());
  Result<RevisionMap> revisions = ReadVersionRevisionList(hash, repo);
  if (!revisions.ok()) return ThrowErr(revisions.error());
  // Passing the list means the Revision values inside the version file are ignored.
  return JsonVersionToVersion(&*revisions, *jsonVersion);
}

Result<std::map<Hash, Version>> readVersions(const std::vector<Hash>& hashes,
                                             const std::optional<Hash>& onlyThisVersion,
                                             bool includeVersionItemDirectories, const Repository& repo) {
  std::map<Hash, Version> versions;
  for (const Hash& hash : hashes) {
    // If onlyThisVersion is not among hashes, the result is an empty map and no error.
    if (onlyThisVersion && hash != *onlyThisVersion) continue;
    Result<Version> version = Version{};
    if (VersionIndexEnabled()) {
      Result<std::shared_ptr<const VersionIndex>> index = OpenVersionIndex(hash, repo);
      if (!index.ok()) return ThrowErr(index.error());
      version = (*index)->ToVersion();
      if (!version.ok()) return ThrowErr(version.error());
    } else {
      version = ReadVersionFiles(hash, repo);
      if (!version.ok()) return ThrowErr(version.error());
    }
    // Runs on this call's own copy, so the folder items reach neither the version file nor the
    // index.
    if (includeVersionItemDirectories) addFolderItems(version->Items);
    versions[hash] = std::move(*version);
  }
  return versions;
}

Error WriteVersionAndVersionRevsList(const Version& version, RevisionMap& revisions, const Repository& repo) {
  // Entries for paths outside this version stay and are written too: a map of a:3, b:5 and a
  // version with a:4 give a list of a:4, b:5. The caller's map keeps the change even if the write
  // then fails.
  for (const auto& [path, item] : version.Items) revisions[item.Path] = item.Revision;
  return ThrowErr(WriteJsonVersionAndVersionRevsList(&revisions, repo, VersionToJsonVersion(version)));
}

Error WriteJsonVersionAndVersionRevsList(const RevisionMap* revisions, const Repository& repo,
                                         const JsonVersion& jsonVersion) {
  Result<AbsPath> path = repo.GetVersionFilePath(jsonVersion.Hash);
  if (!path.ok()) return path.error();
  // Refuse a path the revision list cannot hold before anything is written.
  if (revisions) {
    for (const auto& [itemPath, revision] : *revisions) {
      if (Error err = CheckListPath(itemPath.String())) return err;
    }
  }
  Result<std::string> text = encodeVersion(jsonVersion);
  if (!text.ok()) return text.error();
  if (Error err = writeWholeFile(*path, *text, true)) return ThrowErr(err);
  if (!revisions) return {};
  // Written second, so an error here means the version file has already been replaced.
  return ThrowErr(writeRevisionList(builtins::NewAbsPath(path->String() + "-revs.list"), *revisions));
}

Error UpdateVersionMessage(std::string_view target, std::string_view message, const Repository& repo) {
  // Taken before the target is resolved and held in a local until return, so resolving, reading
  // and writing back form one unit.
  Result<WriterLock> lock = LockForWriting(repo);
  if (!lock.ok()) return ThrowErr(lock.error());
  std::string resolved = target.empty() ? "HEAD" : std::string(target);
  // Resolution needs only the repository files, not the version itself.
  Result<RepositorySnapshot> snapshot = repo.TakeSnapshotOnlyMeta({});
  if (!snapshot.ok()) return ThrowErr(snapshot.error());
  Result<Hash> hash = ResolveTarget(resolved, {}, *snapshot);
  if (!hash.ok()) return ThrowErr(hash.error());
  Result<AbsPath> path = repo.GetVersionFilePath(*hash);
  if (!path.ok()) return path.error();
  // Stays in the file form because a trip through Version would lose storage, labels and userdata.
  // The hash and the revision list are left alone, so the file keeps its name under the new
  // message.
  Result<JsonVersion> jsonVersion = ReadJsonVersionByPath(*path);
  if (!jsonVersion.ok()) return ThrowErr(jsonVersion.error());
  jsonVersion->Message = std::string(message);
  jsonVersion->Date = NowMs();
  Result<std::string> text = encodeVersion(*jsonVersion);
  if (!text.ok()) return text.error();
  return writeWholeFile(*path, *text, true);
}

Result<builtins::FilenameHash> GetFilenameHash(const RelPath& path) {
  // Hashes the path, not the content: staging new content for the same path yields the same name,
  // while equal file names in different folders differ.
  Result<std::string> digest = utils::StringToHash(path.String());
  if (!digest.ok()) return ThrowErr(digest.error());
  return *digest + path.Ext().String();
}

Result<AbsPath> GetStageDir(std::string_view name, const Repository& repo) {
  // Checked before joining, so a refused name never becomes a path. The two functions below get
  // their check by calling this one.
  if (Error err = CheckStageName(name)) return err;
  return repo.Commondir.Join("stages", name);
}

Result<AbsPath> MkStageDir(std::string_view name, const Repository& repo) {
  Result<AbsPath> dir = GetStageDir(name, repo);
  if (!dir.ok()) return dir.error();
  if (Error err = ioutils::EnsureDir(*dir)) return ThrowErr(err);
  return dir;
}

// Only works out the path; neither the stage folder nor objects is created here.
Result<AbsPath> GetStageOdbDir(std::string_view name, const Repository& repo) {
  Result<AbsPath> dir = GetStageDir(name, repo);
  if (!dir.ok()) return dir.error();
  return dir->Join("objects");
}

}  // namespace repo
