// Queries over a repository: the GraphQL query graph of a snapshot (query
// text built from a selection, or given whole) and the result record of
// "query repo".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/paths.h"
#include "core/builtins/record.h"
#include "core/config/config.h"
#include "core/graphql/graphql.h"
#include "core/repo/refs.h"
#include "core/repo/repository.h"
#include "core/repo/snapshot.h"
#include "core/repo/status.h"
#include "core/repo/version.h"

namespace repo {

// The latest revision of one path.
struct revision {
  std::string Path;
  int64_t Revision = 0;
  template <class V>
  void Fields(V& v) {
    v("Path", "path", Path);
    v("Revision", "revision", Revision);
  }
};

// The working and common folders of a repository.
struct Dir {
  AbsPath Workdir;
  AbsPath Commondir;
  template <class V>
  void Fields(V& v) {
    v("Workdir", "workdir", Workdir);
    v("Commondir", "commondir", Commondir);
  }
};

// What a repository query can select. The functions run only when a query
// selects their field; they read the snapshot the graph was built over.
struct repoGraph {
  graphql::Lazy<std::vector<std::vector<Hash>>> Parents;
  graphql::Lazy<std::vector<revision>> Revisions;
  graphql::Lazy<std::vector<JsonStatusItem>> StatusItems;
  graphql::Lazy<std::vector<JsonVersion>> Versions;
  graphql::Lazy<std::vector<JsonReference>> References;
  ::repo::Head Head;
  ::repo::Dir Dir;
  ::repo::Info Info;
  config::Configuration Config;
  template <class V>
  void Fields(V& v) {
    v("Parents", "parents", Parents);
    v("Revisions", "revisions", Revisions);
    v("StatusItems", "statusItems", StatusItems);
    v("Versions", "versions", Versions);
    v("References", "references", References);
    v("Head", "head", Head);
    v("Dir", "dir", Dir);
    v("Info", "info", Info);
    v("Config", "config", Config);
  }
};

struct QueryParam {
  std::string Query;  // replaces the built query text when not empty
};

// The parts of the built query text. Info adds nothing; Outstanding and User
// have no data in the graph and add nothing either.
struct QueryRepoParams {
  bool Head = false;
  bool StatusItems = false;
  bool Outstanding = false;
  bool Versions = false;
  bool Dir = false;
  bool Info = false;
  bool Revisions = false;
  bool VersionItems = false;
  bool Parents = false;
  bool References = false;
  bool User = false;
  bool Config = false;
  ::repo::QueryParam QueryParam;
};

// The query text a selection builds; revisions and version items need
// versions, and something must be selected.
Result<std::string> buildRepoQuery(const QueryRepoParams& params);

// The parent hashes of one version.
struct ParentList {
  std::vector<Hash> Parents;
  template <class V>
  void Fields(V& v) {
    v("Parents", "parents", Parents);
  }
};

// The result of "query repo"; the parts not asked for stay empty.
struct CmdGet {
  static constexpr std::string_view kTypeName = "repo.CmdGet";
  ::repo::Dir DirInfo;
  std::map<Hash, Version> Versions;
  ::repo::Head Head;
  std::map<std::string, Reference> References;
  std::map<Hash, ParentList> Parents;
  template <class V>
  void Fields(V& v) {
    v("DirInfo", "dirInfo", DirInfo);
    v("Versions", "versions", Versions);
    v("Head", "head", Head);
    v("References", "references", References);
    v("Parents", "parents", Parents);
  }
  // Folders and HEAD are always present in the message.
};

}  // namespace repo
