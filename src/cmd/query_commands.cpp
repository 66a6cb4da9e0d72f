// query app graphql, query repo (and query repo graphql), query workdirs: read
// application and repository data without changing anything. Apart from
// query repo they write JSON text straight to standard output, whatever the
// output format: no envelope, no message framing.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "cmd/commands.h"
#include "core/builtins/throw.h"
#include "core/graphql/graphql.h"
#include "core/print/console.h"
#include "core/print/print.h"
#include "core/protoapi/protoapi.h"
#include "core/protoapi/tavix.pb.h"
#include "core/repo/query.h"
#include "core/repo/repository.h"
#include "core/repo/snapshot.h"
#include "core/utils/utils.h"
#include "core/workdir/workdir.h"

namespace cmd {
namespace {

using builtins::Error;
using utils::Json;

// --- query app graphql --------------------------------------------------------

graphql::appInfo runningProgram() {
  // Collects what the GraphQL query about the app can see; nothing is read from a repository.
  graphql::appInfo info;
  info.Name = "tavix";
  info.Version = app::Version();
  // A build without a stamped version reports itself as such.
  if (info.Version.empty() || info.Version == "unknown") info.Version = "development build";
  info.FullVersion = app::GetFulllVersionInfo();
  std::map<std::string, std::string> settings;
  // Settings are added only if the build provides them. They pass through a std::map and so come
  // out in ascending key order.
  if (app::GetBuildSettings(&settings)) {
    for (const auto& [key, value] : settings) info.BuildSettings += fmt::format("{}={}]\n", key, value);
  }
  return info;
}

// The query goes to the GraphQL layer as it is, including an empty one when --query was not given.
builtins::Result<Reply> queryAppGraphql(const std::string& query) {
  auto text = graphql::QueryApp(query, runningProgram());
  if (!text.ok()) return text.error();
  return Reply::Text(std::move(*text));
}

// --- query repo ---------------------------------------------------------------

struct QueryRepoFlags {
  // A comma-separated list of the parts to include: versions, items, references, head and parents.
  std::string snapshot;
  bool dir = false;
};

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// views point into the argument, so its text has to outlive them.
std::vector<std::string_view> splitAtCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // substr takes a length, not an end position, hence the subtraction. After the last comma npos
    // takes the rest.
    parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

// Fills a record with just the requested parts of one snapshot; parts that were not asked for keep
// their defaults.
builtins::Result<Reply> queryRepo(const Invocation& inv, const QueryRepoFlags& flags) {
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  repo::CmdGet result;
  if (flags.dir) result.DirInfo = repo::Dir{repository->Workdir, repository->Commondir};

  // Taken whatever the flags say, so even a call with only --dir fails if the snapshot does.
  auto snapshot = repository->TakeSnapshotAllVersions(repo::TakeSnapshotOptions{.IncludeVersionItemDirs = true});
  if (!snapshot.ok()) return snapshot.error();

  bool versions = false, items = false, references = false, head = false, parents = false;
  for (std::string_view part : splitAtCommas(flags.snapshot)) {
    // Each name is compared exactly. Unknown names, empty parts and names with blanks around them
    // match nothing and are ignored without an error, and repeats do no harm.
    versions = versions || part == "versions";
    items = items || part == "items";
    references = references || part == "references";
    head = head || part == "head";
    parents = parents || part == "parents";
  }
  if (versions) {
    result.Versions = std::move(snapshot->Versions);
    // Items are part of the versions, so "versions" alone has them removed here, and "items"
    // without "versions" adds nothing. The GraphQL command treats that second case as an error.
    if (!items) {
      for (auto& [hash, version] : result.Versions) version.Items.clear();
    }
  }
  if (head) result.Head = repo::Head{snapshot->GetHeadVersionHash(), snapshot->Head, snapshot->IsDetachedHead()};
  if (references) result.References = snapshot->References;
  if (parents) {
    // Wraps each plain list of parents in the record's own list type, under the same hash.
    for (const auto& [hash, list] : snapshot->Parents) result.Parents[hash] = repo::ParentList{list};
  }

  return Reply::Record(std::move(result), [](const repo::CmdGet& r) { return print::KeyValueTable(r); });
}

// --- query repo graphql -------------------------------------------------------

struct QueryRepoGraphqlFlags {
  std::string query;
  bool head = false;
  bool items = false;
  bool parents = false;
  bool status = false;
  bool revisions = false;
  bool references = false;
  bool user = false;
  bool config = false;
  bool outstanding = false;
  bool versions = false;
  bool dir = false;
};

// Takes the flags by value because it sets defaults in them, which must not reach the shared copy
// that the option parser fills.
builtins::Result<Reply> queryRepoGraphql(const Invocation& inv, QueryRepoGraphqlFlags flags) {
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();

  repo::QueryRepoParams params;
  // Stays true for a custom query, whose text is not examined here: it may ask for any version, so
  // the snapshot has to hold them all.
  bool allVersions = true;
  if (!flags.query.empty()) {
    // A custom query wins over the flags: none of them is read on this path, and even --items
    // without --versions is accepted.
    params.QueryParam.Query = flags.query;
  } else {
    bool anyFlag = flags.head || flags.items || flags.parents || flags.status || flags.revisions ||
                   flags.references || flags.user || flags.config || flags.outstanding || flags.versions ||
                   flags.dir;
    // With no flag at all the command acts as if --status, --versions and --dir were given. This
    // has to come before the check of --items and before params is built.
    if (!anyFlag) flags.status = flags.versions = flags.dir = true;
    if (flags.items && !flags.versions) return builtins::Throw("Cannot list version items without --versions");
    params = repo::QueryRepoParams{.Head = flags.head,
                                   .StatusItems = flags.status,
                                   .Outstanding = flags.outstanding,
                                   .Versions = flags.versions,
                                   .Dir = flags.dir,
                                   .Revisions = flags.revisions,
                                   .VersionItems = flags.items,
                                   .Parents = flags.parents,
                                   .References = flags.references,
                                   .User = flags.user,
                                   .Config = flags.config};
    // Without --versions the head snapshot is enough, even if other parts such as --parents are
    // asked for.
    allVersions = flags.versions;
  }

  auto snapshot = allVersions
                      ? repository->TakeSnapshotAllVersions(repo::TakeSnapshotOptions{.IncludeVersionItemDirs = true})
                      : repository->TakeSnapshotWithHead(repo::TakeSnapshotOptions{});
  if (!snapshot.ok()) return snapshot.error();
  auto text = repository->Query(*snapshot, params);
  if (!text.ok()) return text.error();
  // The line break is added here, as the query's text is written out without further framing.
  return Reply::Text(*text + "\n");
}

// --- query workdirs -----------------------------------------------------------

// The value with the keys of every object in ascending order.
Json withSortedKeys(const Json& value) {
  // Arrays keep the order of their elements; only objects inside them are sorted.
  if (value.is_array()) {
    Json sorted = Json::array();
    for (const Json& element : value) sorted.push_back(withSortedKeys(element));
    return sorted;
  }
  // Strings, numbers, booleans and null end the recursion.
  if (!value.is_object()) return value;
  // Holds pointers into value, which stays alive and unchanged for the whole call, so no member is
  // copied just for sorting.
  std::map<std::string, const Json*> byKey;
  for (const auto& [key, member] : value.items()) byKey.emplace(key, &member);
  Json sorted = Json::object();
  // Inserting in the map's order gives ascending keys whether Json keeps insertion order or sorts
  // by itself.
  for (const auto& [key, member] : byKey) sorted[key] = withSortedKeys(*member);
  return sorted;
}

// Indented JSON text has nothing but indentation before a line's first
// character (strings hold no raw line breaks), so doubling the leading blanks
// turns two-space levels into four-space ones.
std::string fourSpaceIndent(std::string_view text) {
  std::string out;
  // Twice the input is the most that can be needed, when all of it is indentation, so the string
  // does not grow again.
  out.reserve(text.size() * 2);
  bool lineStart = true;
  for (char c : text) {
    // lineStart stays true through the whole run of blanks, so four become eight. After the first
    // other character, blanks such as the one behind a colon are copied once.
    if (lineStart && c == ' ') {
      out += "  ";
      continue;
    }
    // Only a line break starts a new line, and it is itself copied like any other character.
    lineStart = c == '\n';
    out += c;
  }
  return out;
}

builtins::Result<Reply> queryWorkdirs() {
  auto mappings = workdir::Mappings();
  if (!mappings.ok()) return mappings.error();
  // Starts as null to tell two cases apart: no mappings at all gives "data": null, while a mapping
  // that exists but is empty gives an empty object.
  Json data(nullptr);
  if (mappings->has_value()) {
    data = Json::object();
    for (const auto& [name, path] : **mappings) data[name] = path;
  }
  // Sorting comes before the text is made, and the indentation is widened afterwards on the
  // finished text.
  auto text = utils::JsonMarshal(withSortedKeys(Json{{"data", std::move(data)}}), true);
  if (!text.ok()) return text.error();
  return Reply::Text(fourSpaceIndent(*text));
}

}  // namespace

// Each command's options live in a shared_ptr held by its handler. The parser is given references
// into them and fills them after this function has returned, so locals would be gone by then.
void registerQueryCommands(Tree& tree) {
  tree.AddGroup("", "query", "Query different information about the app, repositories and more.");
  tree.AddGroup("query", "app", "Query information about the app.");

  auto appQuery = std::make_shared<std::string>();
  CLI::App* app = tree.Add(
      {.parent = "query app", .name = "graphql", .shortHelp = "Query information about the app via GraphQL."},
      [appQuery](Invocation&) { return queryAppGraphql(*appQuery); });
  AddOption(app, "-q,--query", *appQuery, "Custom query.");

  // One set of flags per command: "query repo" and its subcommand "graphql" do not see each
  // other's values.
  auto repoFlags = std::make_shared<QueryRepoFlags>();
  CLI::App* repoCommand =
      tree.Add({.parent = "query", .name = "repo", .shortHelp = "Query information from a repository."},
               [repoFlags](Invocation& inv) { return queryRepo(inv, *repoFlags); });
  AddOption(repoCommand, "-s,--snapshot", repoFlags->snapshot, "Take a snapshot of the repo.");
  AddFlag(repoCommand, "-d,--dir", repoFlags->dir, "Get directory and path informations of the repository.");

  // Passed to queryRepoGraphql by dereferencing, which makes the copy that function is free to
  // change.
  auto graphqlFlags = std::make_shared<QueryRepoGraphqlFlags>();
  CLI::App* graphqlCommand = tree.Add(
      {.parent = "query repo", .name = "graphql", .shortHelp = "Query information from a repository via GraphQL."},
      [graphqlFlags](Invocation& inv) { return queryRepoGraphql(inv, *graphqlFlags); });
  AddOption(graphqlCommand, "-q,--query", graphqlFlags->query,
            "Custom query, overrides --status, --versions and --info.");
  AddFlag(graphqlCommand, "--head", graphqlFlags->head, "Include the head info.");
  AddFlag(graphqlCommand, "--items", graphqlFlags->items, "List version items, requires --versions");
  AddFlag(graphqlCommand, "--parents", graphqlFlags->parents, "Include parent infos of versions.");
  AddFlag(graphqlCommand, "--status", graphqlFlags->status, "Include status info ('status').");
  AddFlag(graphqlCommand, "--revisions", graphqlFlags->revisions, "Include revisions of version items.");
  AddFlag(graphqlCommand, "--references", graphqlFlags->references, "Include references of a repo.");
  AddFlag(graphqlCommand, "--user", graphqlFlags->user, "Include information of signed in user.");
  AddFlag(graphqlCommand, "--config", graphqlFlags->config, "Include config of repo.");
  AddFlag(graphqlCommand, "--outstanding", graphqlFlags->outstanding, "Including outstanding items.");
  AddFlag(graphqlCommand, "--versions", graphqlFlags->versions, "Include version info  ('versions').");
  AddFlag(graphqlCommand, "--dir", graphqlFlags->dir, "Include repo meta dir ('info').");

  // Has no options, so its handler captures nothing.
  tree.Add({.parent = "query", .name = "workdirs", .shortHelp = "Query information about workdirs."},
           [](Invocation&) { return queryWorkdirs(); });
}

}  // namespace cmd
