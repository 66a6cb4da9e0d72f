/*
 * Builds the in-memory picture of a repository's files and turns target expressions into version
 * hashes. The TakeSnapshot methods first read HEAD, the tracks and the lists through readSnapshot,
 * then load versions through loadVersionsInto, which needs Head, References and Parents filled
 * because it resolves targets against them. LoadVersions enters at that second stage with a
 * snapshot the caller already has. Loading adds to Versions, while resolving and the exchange
 * lookups leave the snapshot as it is. The first error ends the operation and is handed back
 * through Result or Error.
 */
#include "core/repo/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/builtins/throw.h"
#include "core/repo/listfile.h"
#include "core/repo/writelock.h"

namespace repo {

using builtins::Throwf;
using builtins::ThrowErr;

namespace {

// Folds A to Z only and leaves other bytes alone, so the result does not depend on the locale and
// UTF-8 sequences stay intact.
std::string toLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower;
}

// The hash that a target's base (the text before "*") stands for.
Result<Hash> resolveBase(std::string base, const RepositorySnapshot& snapshot) {
  if (base.empty()) return Hash();
  // ResolveTargets has lowered base, so one spelling is enough. The text taken from HEAD keeps its
  // case, which lets a track named "Main" be found below.
  if (base == "head") {
    if (snapshot.Head.empty()) return Hash();
    base = snapshot.Head;
  }
  // base cannot be empty here, as both empty cases have returned. The last path component is taken
  // as the hash without looking it up in Parents.
  if (base[0] == '/') return builtins::NewRelPath(base).Base();
  // Tracks come before versions, so a track whose name equals a version hash wins.
  if (auto track = snapshot.References.find(base); track != snapshot.References.end()) return track->second.Hash;
  if (snapshot.Parents.count(base) != 0) return base;
  return Throwf("target {} not found", base);
}

// Steps `steps` times to the first parent. A walk that takes more steps than
// there are versions without failing has met a cycle in parents.list.
Result<Hash> stepToAncestor(Hash current, int64_t steps, const RepositorySnapshot& snapshot) {
  // With zero or negative steps the loop does not run and the start hash comes back without a
  // lookup.
  for (int64_t i = 0; i < steps; ++i) {
    auto parents = snapshot.Parents.find(current);
    // Must come before the cycle test. In a straight history of two versions the third step looks
    // up the empty hash with i at 2, equal to Parents.size(), and should report a missing version,
    // not a cycle.
    if (parents == snapshot.Parents.end()) return Throwf("{} not found", current);
    if (uint64_t(i) >= snapshot.Parents.size()) return Throwf("parents list has a cycle at version {}", current);
    // The first version steps to the empty hash, whether its entry has no parents or lists an
    // empty one. Landing there is a valid result; a further step fails.
    current = parents->second.empty() ? Hash() : parents->second.front();
  }
  return current;
}

// Moves the versions of the targets into the snapshot; readByHash receives the
// hashes of those read from versions/.
Error loadVersionsInto(const std::vector<std::string>& targets, const TakeSnapshotOptions& options,
                       RepositorySnapshot& snapshot, std::vector<Hash>* readByHash) {
  std::map<Hash, Version> fromFiles;
  std::vector<std::string> others;
  for (const std::string& target : targets) {
    if (target.empty() || target[0] != '/') {
      others.push_back(target);
      continue;
    }
    Result<JsonVersion> jsonVersion = ReadJsonVersionByPath(builtins::NewAbsPath(target));
    if (!jsonVersion.ok()) return ThrowErr(jsonVersion.error());
    Result<Version> version = JsonVersionToVersion(nullptr, *jsonVersion);
    if (!version.ok()) return ThrowErr(version.error());
    // Keyed by the hash stored in the file, not by the file name, so an exported copy under
    // another name still lands under its version.
    fromFiles[version->Hash] = std::move(*version);
  }

  Result<std::vector<Hash>> hashes = ResolveTargets(others, snapshot);
  if (!hashes.ok()) return ThrowErr(hashes.error());
  std::vector<Hash> toRead;
  std::set<Hash> seen;
  for (const Hash& hash : *hashes) {
    // Versions the snapshot already holds are not read again and so do not reach readByHash.
    // Repeats are dropped too: "HEAD" and "main" at the same version cause one read.
    if (hash.empty() || snapshot.Versions.count(hash) != 0) continue;
    if (seen.insert(hash).second) toRead.push_back(hash);
  }
  Result<std::map<Hash, Version>> read =
      readVersions(toRead, std::nullopt, options.IncludeVersionItemDirs, snapshot.repo);
  if (!read.ok()) return ThrowErr(read.error());

  // Everything has been read by now, so a failing target leaves Versions untouched. Versions read
  // by hash go in second and replace one from a path with the same hash.
  for (auto& [hash, version] : fromFiles) snapshot.Versions[hash] = std::move(version);
  for (auto& [hash, version] : *read) snapshot.Versions[hash] = std::move(version);
  if (readByHash) *readByHash = std::move(toRead);
  return {};
}

Result<RepositorySnapshot> takeSnapshot(const Repository& repo, const std::vector<std::string>& targets,
                                        const TakeSnapshotOptions& options) {
  Result<RepositorySnapshot> snapshot = readSnapshot(repo, !options.WithoutRevisions);
  if (!snapshot.ok()) return ThrowErr(snapshot.error());
  if (Error err = loadVersionsInto(targets, options, *snapshot, nullptr)) return ThrowErr(err);
  return snapshot;
}

}  // namespace

// Finds the track by its map key, whereas IsDetachedHead compares Name, so the two agree only if
// each reference is keyed by its own name.
Hash RepositorySnapshot::GetHeadVersionHash() const {
  auto track = References.find(Head);
  return track != References.end() ? track->second.Hash : Head;
}

bool RepositorySnapshot::IsDetachedHead() const {
  if (Head.empty() && References.empty()) return false;
  for (const auto& [key, ref] : References) {
    if (ref.Name == Head) return false;
  }
  return true;
}

bool SnapshotFilesAreLarge(const Repository& repo) {
  int64_t bytes = 0;
  for (const char* name : {"HEAD", "parents.list", "revs.list", "exchange.list"}) {
    struct stat st;
    // A file that stat cannot reach adds nothing, so lists that do not exist yet count as empty.
    if (stat(repo.Commondir.Join(name).String().c_str(), &st) == 0) bytes += st.st_size;
  }
  return bytes >= kReadBesideBytes;
}

Result<RepositorySnapshot> readSnapshot(const Repository& repo, bool readRevisions) {
  RepositorySnapshot snapshot;
  snapshot.repo = repo;
  // Asked before the first file is read, so that true covers all the reads below for as long as
  // the lock stays held.
  snapshot.TakenByWriter = HoldsWriterLock(repo);

  Result<HeadFile> head = ReadHeadFile(repo);
  if (!head.ok()) return ThrowErr(head.error());
  snapshot.Head = std::move(head->Target);
  snapshot.RestoredItems = std::move(head->RestoredItems);

  Result<std::map<std::string, Reference>> refs = readRefs(std::nullopt, repo);
  if (!refs.ok()) return ThrowErr(refs.error());
  snapshot.References = std::move(*refs);

  Result<ParentsList> parents = ReadParentsList(repo);
  if (!parents.ok()) return ThrowErr(parents.error());
  snapshot.Parents = std::move(parents->Parents);
  snapshot.OrderedVersions = std::move(parents->Ordered);

  if (readRevisions) {
    Result<RevisionMap> revisions = ReadGlobalRevisionList(repo);
    if (!revisions.ok()) return ThrowErr(revisions.error());
    snapshot.LatestRevisions = std::move(*revisions);
    // Tells an empty revs.list from one that was not read, as LatestRevisions is empty in both
    // cases.
    snapshot.RevisionsRead = true;
  }

  Result<ExchangeList> exchanges = ReadExchangeList(repo);
  if (!exchanges.ok()) return ThrowErr(exchanges.error());
  snapshot.ExchangesOrdered = std::move(exchanges->Ordered);
  snapshot.ExchangesByVersion = std::move(exchanges->ByVersion);
  snapshot.ExchangesByChangelist = std::move(exchanges->ByChangelist);
  return snapshot;
}

Result<RepositorySnapshot> Repository::TakeSnapshotOnlyMeta(const TakeSnapshotOptions& options) const {
  return takeSnapshot(*this, {}, options);
}

// In a repository without versions "HEAD" resolves to the empty hash, which loadVersionsInto
// skips, so this succeeds with Versions empty.
Result<RepositorySnapshot> Repository::TakeSnapshotWithHead(const TakeSnapshotOptions& options) const {
  return takeSnapshot(*this, {"HEAD"}, options);
}

Result<RepositorySnapshot> Repository::TakeSnapshotWithTargets(const std::vector<std::string>& targets,
                                                               const TakeSnapshotOptions& options) const {
  return takeSnapshot(*this, targets, options);
}

// Cannot go through takeSnapshot, because the targets are the keys of Parents and those are known
// only after the files are read.
Result<RepositorySnapshot> Repository::TakeSnapshotAllVersions(const TakeSnapshotOptions& options) const {
  Result<RepositorySnapshot> snapshot = readSnapshot(*this, !options.WithoutRevisions);
  if (!snapshot.ok()) return ThrowErr(snapshot.error());
  std::vector<std::string> everyVersion;
  everyVersion.reserve(snapshot->Parents.size());
  for (const auto& [hash, parents] : snapshot->Parents) everyVersion.push_back(hash);
  if (Error err = loadVersionsInto(everyVersion, options, *snapshot, nullptr)) return ThrowErr(err);
  return snapshot;
}

// Returns copies, so the caller may change them without touching the snapshot. Versions that were
// already loaded are missing from the result even when a target names them.
Result<std::map<Hash, Version>> LoadVersions(const std::vector<std::string>& targets,
                                             const TakeSnapshotOptions& options, RepositorySnapshot& snapshot) {
  std::vector<Hash> readByHash;
  if (Error err = loadVersionsInto(targets, options, snapshot, &readByHash)) return err;
  std::map<Hash, Version> read;
  for (const Hash& hash : readByHash) read.emplace(hash, snapshot.Versions.at(hash));
  return read;
}

Result<std::vector<Hash>> ResolveTargets(const std::vector<std::string>& targets, const RepositorySnapshot& snapshot) {
  std::vector<Hash> hashes;
  hashes.reserve(targets.size());
  for (const std::string& target : targets) {
    // The parts are views into target, which outlives them. Only the first two are used:
    // "HEAD*1*ignored" means "HEAD*1".
    std::vector<std::string_view> parts = splitFields(target, '*');
    std::string base = toLower(parts[0]);
    // Nothing to step from: an empty target, or HEAD of a repository without versions.
    bool ignoreSuffix = base.empty() || (base == "head" && snapshot.Head.empty());
    // Moves base away, so ignoreSuffix has to be worked out before this call.
    Result<Hash> hash = resolveBase(std::move(base), snapshot);
    if (!hash.ok()) return hash.error();
    if (parts.size() > 1 && !ignoreSuffix) {
      int64_t steps = 0;
      // "HEAD*" fails here because its suffix is an empty part. After an empty base the suffix is
      // not even parsed, so "*3" gives the empty hash.
      if (!parseDecimal(parts[1], &steps)) return Throwf("invalid target suffix {}", parts[1]);
      hash = stepToAncestor(*hash, steps, snapshot);
      if (!hash.ok()) return hash.error();
    }
    hashes.push_back(std::move(*hash));
  }
  return hashes;
}

Result<Hash> ResolveTarget(std::string_view target, const ResolveTargetOptions& options,
                           const RepositorySnapshot& snapshot) {
  Result<std::vector<Hash>> hashes = ResolveTargets({std::string(target)}, snapshot);
  if (!hashes.ok()) return ThrowErr(hashes.error());
  Hash hash = std::move(hashes->front());
  // The option lets through any empty result, also that of stepping past the first version, not
  // just HEAD of a repository without versions.
  if (!hash.empty() || options.EmptyHashIfRepoEmpty) return hash;
  return Throwf("no versions found for target {}", target);
}

// The pointer leads into the snapshot's own map, so it must not outlive the snapshot or the entry.
const std::vector<VersionExchange>* GetExchangesByVersion(const RepositorySnapshot& snapshot, const Hash& hash) {
  auto found = snapshot.ExchangesByVersion.find(hash);
  return found == snapshot.ExchangesByVersion.end() ? nullptr : &found->second;
}

const std::vector<VersionExchange>* GetExchangesByChangelist(const RepositorySnapshot& snapshot,
                                                             const std::string& change) {
  auto found = snapshot.ExchangesByChangelist.find(change);
  return found == snapshot.ExchangesByChangelist.end() ? nullptr : &found->second;
}

// Hands out a copy, which stays valid after the snapshot is gone. The last element is the newest
// because the list keeps file order.
std::optional<VersionExchange> GetLatestExchangeByVersion(const RepositorySnapshot& snapshot, const Hash& hash) {
  const std::vector<VersionExchange>* exchanges = GetExchangesByVersion(snapshot, hash);
  if (!exchanges || exchanges->empty()) return std::nullopt;
  return exchanges->back();
}

}  // namespace repo
