// include and exclude (the include list of repositories that require
// includes) and compare versions.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "core/builtins/color.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/print/print.h"
#include "core/repo/compare.h"
#include "core/repo/includes.h"
#include "core/repo/snapshot.h"

namespace cmd {
namespace {

using builtins::Error;

// --- include and exclude ----------------------------------------------------

// These commands have no result record: their text is the same in every
// format, the machine formats included.
builtins::Result<Reply> includeOrExclude(Invocation& inv, bool include) {
  auto pathspecs = inv.ArgsWithInput();
  if (!pathspecs.ok()) return pathspecs.error();
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  // Has to come before HandleIncludeExclude: a refused line ends the command here, before any
  // pathspec has been applied.
  if (Error err = inv.RefuseArgsInputArrays(*pathspecs, *repository)) return err;
  auto changed = repo::HandleIncludeExclude(*repository, include, *pathspecs);
  if (!changed.ok()) return changed.error();
  // Also serves as the stem of the past form: the texts below append "d", giving "included" and
  // "excluded".
  std::string_view verb = include ? "include" : "exclude";
  // Matching nothing is a success with a short notice, not an error.
  if (changed->Matched.empty()) return Reply::Text(fmt::format("nothing to {}\n", verb));
  std::string text = fmt::format("{}d {} items:\n", verb, changed->Matched.size());
  for (const auto& [path, item] : changed->Matched) {
    auto before = changed->OldList.find(path);
    // OldList holds the state before this change, and a path missing from it counts as not
    // included. Excluding such a path compares false with false, so it is shown gray as "already
    // excluded"; including it compares true with false, so it is shown green as changed.
    bool wasIncluded = before != changed->OldList.end() && before->second.Included;
    std::string shown = builtins::Printable(path.String());
    std::string line = include == wasIncluded ? builtins::Gray(fmt::format("{} (item was already {}d)", shown, verb))
                                              : builtins::Green(shown);
    text += fmt::format("    {}\n", line);
  }
  return Reply::Text(std::move(text));
}

// --- compare versions -------------------------------------------------------

Error compareUsage(const print::Output& out) {
  // JSON output gets the bare placeholder, since terminal styling has no place inside a JSON
  // string.
  auto placeholder = [&out](std::string_view text) {
    return out.IsJson() ? std::string(text) : builtins::Bold(text);
  };
  return builtins::Throwf(
      "Invalid compare command. The given command omits the targets to compare.\n\nUse the command as "
      "following:\n\tcompare versions {}\n\te.g. compare versions {}\n",
      placeholder("[targets...]"), placeholder("HEAD main"));
}

// The version a resolved hash names; an empty hash (HEAD of a repository
// without versions) is the empty version.
builtins::Result<const repo::Version*> loadedVersion(const repo::RepositorySnapshot& snapshot,
                                                     const builtins::Hash& hash) {
  // Static because a pointer to it is returned and has to stay valid after the call. The other
  // pointer this function returns points into the snapshot's Versions, so the caller must keep the
  // snapshot alive while using it.
  static const repo::Version kEmpty;
  if (hash.empty()) return &kEmpty;
  auto found = snapshot.Versions.find(hash);
  if (found == snapshot.Versions.end()) return builtins::Throwf("version {} not found", hash);
  return &found->second;
}

// Builds one section for each non-empty kind of change, in the order added, modified, renamed,
// removed. Two versions without differences give just the closing newline.
std::string printComparisonHuman(const repo::VersionItemComparison& comparison) {
  std::string out;
  // The newline in front separates a section from the one before it; the circle argument brings
  // its own spacing to the title.
  auto section = [&out](std::string_view circle, std::string_view title) {
    out += fmt::format("\n  {}{}\n", circle, builtins::Bold(title));
  };
  // Takes the colour as a plain function pointer, so the sections share one line layout and differ
  // only in how the path is painted. Path and hash both pass through Printable before they reach
  // the terminal.
  auto item = [&out](std::string (*colour)(std::string_view), const repo::VersionItem& item) {
    out += fmt::format("    {} {}\n", colour(builtins::Printable(item.Path.String())),
                       builtins::Gray("(" + builtins::Printable(item.Hash) + ")"));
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
    // A rename has two paths and so cannot use the item helper; the hash shown is that of the From
    // side.
    for (const repo::VersionItemRenamed& pair : comparison.Renamed) {
      out += fmt::format("    {} => {} {}\n", builtins::Yellow(builtins::Printable(pair.From.Path.String())),
                         builtins::Yellow(builtins::Printable(pair.To.Path.String())),
                         builtins::Gray("(" + builtins::Printable(pair.From.Hash) + ")"));
    }
  }
  if (!comparison.Removed.empty()) {
    section("🔴  ", "Removed items:");
    for (const repo::VersionItem& removed : comparison.Removed) item(builtins::Red, removed);
  }
  out += "\n";
  return out;
}

// Resolves both targets and looks both versions up in a single snapshot, then compares them. The
// comparison is computed before the reply is built, so printing needs neither the snapshot nor the
// repository.
builtins::Result<Reply> compareVersions(Invocation& inv) {
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  // Only too few targets get the usage text. More than two pass this test and are left to the
  // check on the number of resolved hashes.
  if (inv.args.size() < 2) return compareUsage(inv.out);
  auto snapshot = repository->TakeSnapshotWithTargets(inv.args, {});
  if (!snapshot.ok()) return snapshot.error();
  auto hashes = repo::ResolveTargets(inv.args, *snapshot);
  if (!hashes.ok()) return hashes.error();
  // Guards the two index accesses below, which read exactly the elements 0 and 1.
  if (hashes->size() != 2) return builtins::Throwf("expected 2 targets, got {}", hashes->size());
  // The first target is the "from" side and the second the "to" side, so swapping the arguments
  // swaps the direction of the comparison.
  auto from = loadedVersion(*snapshot, (*hashes)[0]);
  if (!from.ok()) return from.error();
  auto to = loadedVersion(*snapshot, (*hashes)[1]);
  if (!to.ok()) return to.error();

  // The front end takes the comparison as a reference to the record; the
  // proto format writes nothing.
  return Reply::Custom<repo::VersionItemComparison>(
      repo::CompareVersions(**from, **to),
      [](const repo::VersionItemComparison& comparison, const print::Output& out) -> Error {
        switch (out.format()) {
          case print::Format::Human:
            return out.Write(printComparisonHuman(comparison));
          case print::Format::Proto:
            return {};
          default:
            return out.PrintObject(comparison, print::TypeName<const repo::VersionItemComparison*>());
        }
      });
}

}  // namespace

// include and exclude share one action and differ only in the flag their lambdas pass. The compare
// group is added before the versions command that names it as parent.
void registerIncludeCommands(Tree& tree) {
  tree.Add({.parent = "", .name = "include", .shortHelp = "Include files in the repo."},
           [](Invocation& inv) { return includeOrExclude(inv, true); });
  tree.Add({.parent = "", .name = "exclude", .shortHelp = "Exclude files in the repo."},
           [](Invocation& inv) { return includeOrExclude(inv, false); });
  tree.AddGroup("", "compare", "Main command to compare tavix elements.");
  tree.Add({.parent = "compare", .name = "versions", .shortHelp = "Compare versions in the repository."},
           compareVersions);
}

}  // namespace cmd
