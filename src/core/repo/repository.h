// The local repository: a workspace (the workdir) and its common folder, by
// default the hidden folder ".tavix" inside the workdir, or any folder named by
// a plain file ".tavix" in the workdir.
//
// Layout of the common folder:
//   objects/<h0h1>/<h2h3>/<hash>   content-addressed copies (object store)
//   versions/<hash>                version files; versions/<hash>-revs.list
//   refs/<track>                   one file per track
//   stages/<stage>/                stage.list, stage.hashes, objects/, tmp/
//                                  (the stage main also holds status.cache;
//                                  spent-by while a version made of it retires it)
//   logs/HEAD                      log of HEAD changes
//   HEAD                           target line and restore records
//   restore.pending                a version restore under way (restore.h)
//   IMPORTANT.txt, info.json       warning text, repository info
//   writer.lock                    locked by the command changing the repository
//   parents.list, revs.list, exchange.list, includes.list
//   to-be-deleted/, cache/, actions/, telemetryEvents.json
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/builtins/record.h"
#include "core/config/config.h"

namespace repo {

using builtins::AbsPath;
using builtins::Error;
using builtins::Hash;
using builtins::RelPath;
using builtins::Result;

struct QueryRepoParams;
struct RepositorySnapshot;
struct StageOptions;
struct StageResult;
struct UnstageOptions;
struct UnstageResult;
struct RestoredVersion;
struct RestoreVersionOptions;
struct RestoreVersionPlan;
struct TakeSnapshotOptions;
struct Version;
struct CreateVersionOptions;
struct IncludeExcludeResult;

struct Creator {
  std::string Name;
  std::string Version;
  template <class V>
  void Fields(V& v) {
    v("Name", "name", Name, builtins::kOmitEmpty);
    v("Version", "version", Version, builtins::kOmitEmpty);
  }
};

// Chosen when the repository is created; never changed afterwards.
struct Features {
  bool RequireInclude = false;    // new working files count only once included
  bool TrackTavixConfig = false;  // .tavixconfig.yaml is part of what status sees
  template <class V>
  void Fields(V& v) {
    v("RequireInclude", "requireInclude", RequireInclude, builtins::kOmitEmpty);
    v("TrackTavixConfig", "trackTavixConfig", TrackTavixConfig, builtins::kOmitEmpty);
  }
};

// The content of info.json.
struct Info {
  repo::Creator Creator;
  repo::Features Features;
  template <class V>
  void Fields(V& v) {
    v("Creator", "creator", Creator);
    v("Features", "features", Features);
  }
};

struct RepoInit {
  AbsPath Workdir;
  AbsPath Commondir;  // empty: <Workdir>/.tavix
};

// The text that a new repository's info.json names as its creator.
inline constexpr std::string_view kCreatorName = "tavix-cli (C++)";

struct CreateRepoOptions {
  repo::Features Features;
  std::string Commondir;     // not used by Create; the common folder comes from RepoInit
  // The program creating the repository, as info.json names it.
  repo::Creator Creator{std::string(kCreatorName), "development build"};
};

// A plain value: it holds no open file and no lock.
struct Repository {
  AbsPath Workdir;    // the folder in which .tavix was found or created
  AbsPath Commondir;  // the common folder
  AbsPath Odb;        // Commondir/objects
  repo::Info Info;
  // The workspace configuration with its ignore rules, read by Open.
  config::Configuration Config;

  // versions/<hash>; the hash must be one safe path element.
  Result<AbsPath> GetVersionFilePath(const Hash& hash) const;

  // The common folder relative to the working directory when it lies inside
  // it (under any name); empty when it lies elsewhere. Nothing in it is ever
  // one of the workspace's items.
  std::string CommondirInsideWorkdir() const;
  // Whether a workspace-relative path names the common folder or lies in it.
  bool InCommondir(std::string_view relative) const;

  // Snapshots: the repository files, plus no version, the HEAD version, the
  // versions of the targets, or every version of parents.list.
  Result<RepositorySnapshot> TakeSnapshotOnlyMeta(const TakeSnapshotOptions& options) const;
  Result<RepositorySnapshot> TakeSnapshotWithHead(const TakeSnapshotOptions& options) const;
  Result<RepositorySnapshot> TakeSnapshotWithTargets(const std::vector<std::string>& targets,
                                                     const TakeSnapshotOptions& options) const;
  Result<RepositorySnapshot> TakeSnapshotAllVersions(const TakeSnapshotOptions& options) const;

  // Writes refs/<name> pointing at the version; an existing track is moved.
  Error CreateTrack(std::string_view name, const repo::Version& version) const;

  // Copies and hashes the changes the status reports for the paths matching
  // the pathspecs into the stage, and lists them (stage.h).
  Result<StageResult> Stage(std::string_view stage, const std::vector<std::string>& pathspecs,
                            const StageOptions& options) const;
  // Takes the entries matching the pathspecs out of the stage list (stage.h).
  Result<UnstageResult> RemoveFromStage(std::string_view stage, const std::vector<std::string>& pathspecs,
                                        const UnstageOptions& options) const;

  // Runs a GraphQL query over the snapshot (query.h): the selection's text, or
  // its own query text when one is given.
  Result<std::string> Query(const RepositorySnapshot& snapshot, const QueryRepoParams& params) const;

  // Brings the working directory to the target version (restore.h): the plan
  // (every check, nothing changed; an unknown mode is refused first), then
  // its application. A caller that must act between the two (a server flush)
  // calls them itself.
  Result<RestoredVersion> RestoreVersion(std::string_view target, const RestoreVersionOptions& options) const;
  Result<RestoreVersionPlan> PlanRestoreVersion(std::string_view target, const RestoreVersionOptions& options) const;
  Result<RestoredVersion> ApplyRestoreVersion(RestoreVersionPlan& plan, const RestoreVersionOptions& options) const;

  // Turns the stage into a new version on top of the snapshot's HEAD version
  // (createversion.h); the snapshot's latest revisions are raised in place.
  Result<repo::Version> CreateVersion(RepositorySnapshot& snapshot, std::string_view message, std::string_view stage,
                                      const CreateVersionOptions& options) const;
  // A new version holding the union of the versions' items; without a
  // snapshot one is taken with the hashes as targets. beforeWriting, when
  // given, runs once everything else was checked and before the first write
  // (under the writer lock); an error from it is returned and nothing is
  // written.
  Result<Hash> CombineVersions(RepositorySnapshot* snapshot, std::string_view message,
                               const std::vector<Hash>& hashes,
                               const std::function<Error()>& beforeWriting = nullptr) const;
  // Mark the working items that match the pathspecs as included or excluded
  // (includes.h); only for repositories that require includes.
  Result<IncludeExcludeResult> Include(const std::vector<std::string>& pathspecs) const;
  Result<IncludeExcludeResult> Exclude(const std::vector<std::string>& pathspecs) const;
};

// Messages in logs/HEAD are cut to this many bytes.
inline constexpr size_t maxVersionMessage = 64;

Result<Repository> Create(const RepoInit& init, const CreateRepoOptions& options);

struct OpenOptions {
  AbsPath ConfigFile;  // the --config file; empty: <workdir>/.tavixconfig.yaml
};

// Finds the repository that holds dirPath: the nearest folder at or above it
// that has a .tavix entry, and reads the workspace configuration it uses.
// Nothing else changes: opening has no effect on the process.
Result<Repository> Open(const AbsPath& dirPath, const OpenOptions& options = {});

Error WriteInfo(const AbsPath& commondir, const Info& info);
Result<Info> ReadInfo(const AbsPath& commondir);

// Appends one line to logs/HEAD:
// "<local time>\t<old head, 64 wide>\t<new head>\t(<desc>) <message>\n".
Error LogHeadUpdate(std::string_view desc, std::string_view oldHead, std::string_view newHead,
                    std::string_view versionMessage, const Repository& repo);

}  // namespace repo
