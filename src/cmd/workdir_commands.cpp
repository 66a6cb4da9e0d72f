// workdir add, workdir remove and submit reports: small commands that print
// nothing on success.
#include <memory>

#include "cmd/commands.h"
#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/print/print.h"
#include "core/repo/repository.h"
#include "core/telemetry/telemetry.h"
#include "core/workdir/workdir.h"

namespace cmd {
namespace {

// The home-expanded absolute path serves only the existence check; workdir::Add receives the name
// and path exactly as they were typed. With force set, both the expansion and the check are
// skipped, so a path that is not there yet can be added.
builtins::Result<Reply> workdirAdd(Invocation& inv, bool overwrite, bool force) {
  if (inv.args.size() != 2) {
    return builtins::Throwf("Invalid number of arguments. Expected 2, got {}", inv.args.size());
  }
  const std::string& name = inv.args[0];
  const std::string& path = inv.args[1];
  if (!force) {
    auto expanded = expandHome(path);
    if (!expanded.ok()) return expanded.error();
    builtins::AbsPath target = builtins::NewAbsPath(*expanded);
    auto exists = ioutils::ItemExists(target);
    // A check that could not be carried out returns its own error, distinct from the message for a
    // path that was checked and is absent.
    if (!exists.ok()) return exists.error();
    if (!*exists) return builtins::Throwf("The path '{}' does not exist.", target.String());
  }
  if (builtins::Error err = workdir::Add(name, path, overwrite)) return err;
  return Reply();
}

builtins::Result<Reply> workdirRemove(Invocation& inv) {
  if (inv.args.size() != 1) {
    return builtins::Throwf("Invalid number of arguments. Expected 1, got {}", inv.args.size());
  }
  if (builtins::Error err = workdir::Remove(inv.args[0])) return err;
  return Reply();
}

// Replays the usage events that earlier runs saved in the repository. This
// run's own event is not saved, or it would be the next replay's.
builtins::Result<Reply> submitReports(Invocation& inv) {
  // Must come before the repository is opened, so that saving is already off on every path out of
  // this function, including a failed open.
  telemetry::FileHub_SaveEvents = false;
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  if (builtins::Error err = telemetry::ProcessEvents(repository->Commondir.String())) return err;
  return Reply();
}

}  // namespace

void registerWorkdirCommands(Tree& tree) {
  tree.AddGroup("", "workdir", "Root command to manage workdirs.");
  // The handler runs after this function has returned, so its lambda shares ownership of the flags
  // and keeps them alive. The first member is overwrite and the second force; as both are bool,
  // swapping them would still compile.
  auto addFlags = std::make_shared<std::pair<bool, bool>>(false, false);
  CLI::App* add = tree.Add({.parent = "workdir", .name = "add", .shortHelp = "Add an item to the project list."},
                           [addFlags](Invocation& inv) { return workdirAdd(inv, addFlags->first, addFlags->second); });
  AddFlag(add, "--overwrite", addFlags->first, "overwrite the workdir path");
  AddFlag(add, "--force", addFlags->second, "ignore if the workdir path exists or not");
  tree.Add({.parent = "workdir", .name = "remove", .shortHelp = "Remove a workdir path."}, workdirRemove);

  tree.AddGroup("", "submit", "Root command for pushing data to tarnwell");
  tree.Add(
      {.parent = "submit", .name = "reports", .shortHelp = "Command to process telemetry reports and send to server."},
      submitReports);
}

}  // namespace cmd
