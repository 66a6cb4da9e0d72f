/*
 * Answers a query over a repository snapshot in three stages: HEAD is resolved to a hash, a graph
 * is set up over the snapshot, and a query text is run against it. The text is either the caller's
 * own or one put together from the selection flags. Parents, revisions, status items, versions and
 * references sit behind functions that hold a reference to the snapshot, so the snapshot must stay
 * alive until the query has run. An error from any stage goes back to the caller in place of a
 * text.
 */
#include "core/repo/query.h"

#include "core/builtins/throw.h"
#include "core/repo/convert.h"

namespace repo {

using builtins::Throw;
using builtins::ThrowErr;

namespace {

// The answer's keys follow the lower-case spelling used here, not the mixed case under which the
// graph lists its fields.
constexpr std::string_view kStatusSelection =
    "statusitems { path status statusdelta { headtostage { type size mtime mode symlink } "
    "stagetoworkdir { type size mtime mode symlink } restoreinfo { origin revision } } } ";
constexpr std::string_view kVersionItemsSelection =
    "items { type hash path revision stats { size mtime } storage { platform uri state downloadurl "
    "storagemetadata { headername headervalue } } } ";
constexpr std::string_view kConfigSelection = "config { ignore { patternmatching items } configpath } ";

// The graph's functions read the snapshot; it outlives the query.
repoGraph makeRepoGraph(const Repository& repository, const RepositorySnapshot& snapshot, Hash headHash) {
  // The lambdas below cost nothing until a query selects their field; head, folders, info and
  // configuration are filled in at once.
  repoGraph graph;
  graph.Parents = [&snapshot]() -> Result<std::vector<std::vector<Hash>>> {
    std::vector<std::vector<Hash>> lists;
    lists.reserve(snapshot.Parents.size());
    for (const auto& [hash, parents] : snapshot.Parents) {
      std::vector<Hash>& list = lists.emplace_back();
      list.reserve(parents.size() + 1);
      list.insert(list.end(), parents.begin(), parents.end());
      // The version's own hash goes last, after its parents: a version b with the parent a becomes
      // [a, b]. Without it a reader could not tell whose parents the list holds.
      list.push_back(hash);
    }
    return lists;
  };
  graph.Revisions = [&snapshot]() -> Result<std::vector<revision>> {
    std::vector<revision> revisions;
    revisions.reserve(snapshot.LatestRevisions.size());
    for (const auto& [path, number] : snapshot.LatestRevisions) revisions.push_back(revision{path.String(), number});
    return revisions;
  };
  graph.StatusItems = [&snapshot]() -> Result<std::vector<JsonStatusItem>> {
    Result<StatusItems> status = snapshot.Status(StatusFilterDefault, StatusOptions{});
    // The error belongs to this field alone, so a snapshot whose status fails can still answer
    // queries that leave it out.
    if (!status.ok()) return ThrowErr(status.error());
    std::vector<JsonStatusItem> items;
    items.reserve(status->size());
    for (const auto& [path, item] : *status) items.push_back(StatusToJsonStatus(item));
    return items;
  };
  graph.Versions = [&snapshot]() -> Result<std::vector<JsonVersion>> {
    std::vector<JsonVersion> versions;
    versions.reserve(snapshot.Versions.size());
    for (const auto& [hash, version] : snapshot.Versions) versions.push_back(VersionToJsonVersion(version));
    return versions;
  };
  graph.References = [&snapshot]() -> Result<std::vector<JsonReference>> {
    std::vector<JsonReference> references;
    references.reserve(snapshot.References.size());
    for (const auto& [name, ref] : snapshot.References) references.push_back(JsonReference{ref.Name, ref.Hash});
    return references;
  };
  graph.Head = ::repo::Head{std::move(headHash), snapshot.Head, snapshot.IsDetachedHead()};
  graph.Dir = ::repo::Dir{snapshot.repo.Workdir, snapshot.repo.Commondir};
  graph.Info = repository.Info;
  graph.Config = repository.Config;
  return graph;
}

}  // namespace

Result<std::string> buildRepoQuery(const QueryRepoParams& params) {
  // Revisions are tested first, so a selection with both flags and no versions reports the
  // revisions.
  if (!params.Versions) {
    if (params.Revisions) return Throw("Cannot query revisions without versions");
    if (params.VersionItems) return Throw("Cannot query version items without versions");
  }
  std::string query = "{ repo { ";
  if (params.StatusItems) query += kStatusSelection;
  if (params.Head) query += "head { target isdetached hash } ";
  if (params.Parents) query += "parents ";
  if (params.References) query += "references { name hash } ";
  if (params.Versions) {
    // Revisions stand beside versions in the text, not inside them, although they need that flag.
    if (params.Revisions) query += "revisions\t{ path revision } ";
    query += "versions { date message hash ";
    if (params.VersionItems) query += kVersionItemsSelection;
    query += "} ";
  }
  if (params.Dir) query += "dir { workdir commondir } ";
  if (params.Config) query += kConfigSelection;
  // Outstanding items and user information are not in the graph, and an
  // empty selection is no query at all.
  if (query.size() == std::string_view("{ repo { ").size()) {
    return Throw("Cannot query outstanding items or user information: the repository graph has neither");
  }
  // Each piece ends in a space, so pieces join without separators; Head alone gives "{ repo { head
  // { target isdetached hash } } } ".
  query += "} } ";
  return query;
}

Result<std::string> Repository::Query(const RepositorySnapshot& snapshot, const QueryRepoParams& params) const {
  // An empty repository yields an empty hash here instead of an error, which keeps it open to
  // queries.
  Result<Hash> headHash = ResolveTarget("HEAD", ResolveTargetOptions{.EmptyHashIfRepoEmpty = true}, snapshot);
  if (!headHash.ok()) return ThrowErr(headHash.error());
  repoGraph graph = makeRepoGraph(*this, snapshot, std::move(*headHash));

  std::string query = params.QueryParam.Query;
  // A given text wins over the flags, which are then neither read nor checked.
  if (query.empty()) {
    Result<std::string> built = buildRepoQuery(params);
    if (!built.ok()) return ThrowErr(built.error());
    query = std::move(*built);
  }
  Result<std::string> text = graphql::ExecuteGraphQlQuery("repo", query, graph);
  if (!text.ok()) return ThrowErr(text.error());
  return text;
}

}  // namespace repo
