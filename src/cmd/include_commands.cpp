// include and exclude (the include list of repositories that require
// includes) and compare versions.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "cmd/frame.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/print/print.h"
#include "core/protoapi/protoapi.h"
#include "core/repo/compare.h"
#include "core/repo/includes.h"
#include "core/repo/snapshot.h"

namespace cmd {
namespace {

using builtins::Error;

// --- include and exclude ----------------------------------------------------

// The text is the same in every format: these commands have no result record.
void includeOrExclude(Context& context, bool include) {
  auto pathspecs = getArgsInput(context, context.args);
  if (!pathspecs.ok()) print::PrintErrorAndExit(pathspecs.error());
  repo::Repository repository = openRepositoryOrExit(context);
  auto changed = repo::HandleIncludeExclude(repository, include, *pathspecs);
  if (!changed.ok()) print::PrintErrorAndExit(changed.error());
  std::string_view verb = include ? "include" : "exclude";
  if (changed->Matched.empty()) {
    writeOrExit(fmt::format("nothing to {}\n", verb));
    return;
  }
  std::string out = fmt::format("{}d {} items:\n", verb, changed->Matched.size());
  for (const auto& [path, item] : changed->Matched) {
    auto before = changed->OldList.find(path);
    bool wasIncluded = before != changed->OldList.end() && before->second.Included;
    bool already = include == wasIncluded;
    std::string line = already ? builtins::Gray(fmt::format("{} (item was already {}d)", path.String(), verb))
                               : builtins::Green(path.String());
    out += fmt::format("    {}\n", line);
  }
  writeOrExit(out);
}

// --- compare versions -------------------------------------------------------

Error compareUsage() {
  auto placeholder = [](std::string_view text) {
    return print::PrintJsonFlag() ? std::string(text) : builtins::Bold(text);
  };
  return builtins::Throwf(
      "Invalid compare command. The given command omits the targets to compare.\n\nUse the command as "
      "following:\n\tcompare versions {}\n\te.g. compare versions {}\n",
      placeholder("[targets...]"), placeholder("HEAD main"));
}

// The version a resolved hash names; an empty hash (HEAD of a repository
// without versions) is the empty version.
const repo::Version& loadedVersion(const repo::RepositorySnapshot& snapshot, const builtins::Hash& hash) {
  static const repo::Version kEmpty;
  if (hash.empty()) return kEmpty;
  auto found = snapshot.Versions.find(hash);
  if (found == snapshot.Versions.end()) print::PrintErrorAndExit(builtins::Throwf("version {} not found", hash));
  return found->second;
}

void printComparisonHuman(const repo::VersionItemComparison& comparison) {
  std::string out;
  auto section = [&out](std::string_view circle, std::string_view title) {
    out += fmt::format("\n  {}{}\n", circle, builtins::Bold(title));
  };
  auto item = [&out](std::string (*colour)(std::string_view), const repo::VersionItem& item) {
    out += fmt::format("    {} {}\n", colour(item.Path.String()), builtins::Gray("(" + item.Hash + ")"));
  };
  if (!comparison.Added.empty()) {
    section("🟢 ", "Added items:");
    for (const repo::VersionItem& added : comparison.Added) item(builtins::Green, added);
  }
  if (!comparison.Modified.empty()) {
    section("🔵 ", "Modified items:");
    for (const repo::VersionItem& modified : comparison.Modified) item(builtins::Blue, modified);
  }
  if (!comparison.Renamed.empty()) {
    section("🟡 ", "Renamed items:");
    for (const repo::VersionItemRenamed& pair : comparison.Renamed) {
      out += fmt::format("    {} => {} {}\n", builtins::Yellow(pair.From.Path.String()),
                         builtins::Yellow(pair.To.Path.String()), builtins::Gray("(" + pair.From.Hash + ")"));
    }
  }
  if (!comparison.Removed.empty()) {
    section("🔴  ", "Removed items:");
    for (const repo::VersionItem& removed : comparison.Removed) item(builtins::Red, removed);
  }
  out += "\n";
  writeOrExit(out);
}

void compareVersions(Context& context) {
  repo::Repository repository = openRepositoryOrExit(context);
  if (context.args.size() < 2) print::PrintErrorAndExit(compareUsage());
  auto snapshot = repository.TakeSnapshotWithTargets(context.args, {});
  if (!snapshot.ok()) print::PrintErrorAndExit(snapshot.error());
  auto hashes = repo::ResolveTargets(context.args, *snapshot);
  if (!hashes.ok()) print::PrintErrorAndExit(hashes.error());
  if (hashes->size() != 2) print::PrintErrorAndExit(builtins::Throwf("expected 2 targets, got {}", hashes->size()));

  repo::VersionItemComparison comparison =
      repo::CompareVersions(loadedVersion(*snapshot, (*hashes)[0]), loadedVersion(*snapshot, (*hashes)[1]));
  // The front end takes the comparison as a reference to the record.
  std::string format = print::PrintObject(&comparison);
  if (format == print::FormatHuman) {
    printComparisonHuman(comparison);
  } else if (format == print::FormatProto) {
    if (Error err = protoapi::MarshalProto(comparison.ToProto())) print::PrintErrorAndExit(err);
  }
}

}  // namespace

void registerIncludeCommands(Tree& tree) {
  tree.Add({.parent = "", .name = "include", .shortHelp = "Include files in the repo."},
           [](Context& c) { includeOrExclude(c, true); });
  tree.Add({.parent = "", .name = "exclude", .shortHelp = "Exclude files in the repo."},
           [](Context& c) { includeOrExclude(c, false); });
  tree.AddGroup("", "compare", "Main command to compare tavix elements.");
  tree.Add({.parent = "compare", .name = "versions", .shortHelp = "Compare versions in the repository."},
           compareVersions);
}

}  // namespace cmd
