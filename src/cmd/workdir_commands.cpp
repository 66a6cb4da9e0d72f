// workdir add, workdir remove and submit reports: small commands that print
// nothing on success.
#include <memory>

#include "cmd/commands.h"
#include "cmd/frame.h"
#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/print/print.h"
#include "core/repo/repository.h"
#include "core/telemetry/telemetry.h"
#include "core/workdir/workdir.h"

namespace cmd {
namespace {

void workdirAdd(Context& context, bool overwrite, bool force) {
  if (context.args.size() != 2) {
    print::PrintErrorAndExit(
        builtins::Throwf("Invalid number of arguments. Expected 2, got {}", context.args.size()));
  }
  const std::string& name = context.args[0];
  const std::string& path = context.args[1];
  if (!force) {
    auto expanded = expandHome(path);
    if (!expanded.ok()) print::PrintErrorAndExit(expanded.error());
    builtins::AbsPath target = builtins::NewAbsPath(*expanded);
    auto exists = ioutils::ItemExists(target);
    if (!exists.ok()) print::PrintErrorAndExit(exists.error());
    if (!*exists) print::PrintErrorAndExit(builtins::Throwf("The path '{}' does not exist.", target.String()));
  }
  if (builtins::Error err = workdir::Add(name, path, overwrite)) print::PrintErrorAndExit(err);
}

void workdirRemove(Context& context) {
  if (context.args.size() != 1) {
    print::PrintErrorAndExit(
        builtins::Throwf("Invalid number of arguments. Expected 1, got {}", context.args.size()));
  }
  if (builtins::Error err = workdir::Remove(context.args[0])) print::PrintErrorAndExit(err);
}

// Replays the usage events that earlier runs saved in the repository. This
// run's own event is not saved, or it would be the next replay's.
void submitReports(Context& context) {
  telemetry::FileHub_SaveEvents = false;
  repo::Repository repository = openRepositoryOrExit(context);
  if (builtins::Error err = telemetry::ProcessEvents(repository.Commondir.String())) print::PrintErrorAndExit(err);
}

}  // namespace

void registerWorkdirCommands(Tree& tree) {
  tree.AddGroup("", "workdir", "Root command to manage workdirs.");
  auto addFlags = std::make_shared<std::pair<bool, bool>>(false, false);
  CLI::App* add = tree.Add({.parent = "workdir", .name = "add", .shortHelp = "Add an item to the project list."},
                           [addFlags](Context& c) { workdirAdd(c, addFlags->first, addFlags->second); });
  add->add_flag("--overwrite", addFlags->first, "overwrite the workdir path");
  add->add_flag("--force", addFlags->second, "ignore if the workdir path exists or not");
  tree.Add({.parent = "workdir", .name = "remove", .shortHelp = "Remove a workdir path."}, workdirRemove);

  tree.AddGroup("", "submit", "Root command for pushing data to tarnwell");
  tree.Add(
      {.parent = "submit", .name = "reports", .shortHelp = "Command to process telemetry reports and send to server."},
      submitReports);
}

}  // namespace cmd
