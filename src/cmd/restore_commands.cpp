// restore item and restore version: version content back into the working
// directory.
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "cmd/serverflags.h"
#include "core/builtins/color.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/print/print.h"
#include "core/protoapi/protoapi.h"
#include "core/messages/messages.h"
#include "core/repo/restore.h"
#include "core/repo/snapshot.h"
#include "core/repo/writelock.h"
#include "interop/tavix/classify.h"
#include "interop/tavix/records.h"
#include "interop/tavix/runner.h"

namespace cmd {
namespace {

using builtins::Error;

// The paths of a map in ascending byte order (the map's own order), green.
template <class Map>
std::string greenPaths(const Map& byPath) {
  std::string text;
  for (const auto& [path, value] : byPath) text += "    " + builtins::Green(builtins::Printable(path.String())) + "\n";
  return text;
}

// TAVIX_RESTORE_WORKERS: how many items a restore writes at the same time, 1
// to repo::kMaxRestoreWorkers (1 writes them one after the other). Unset or
// anything else leaves the choice to the restore: one per processor when
// there are enough items.
size_t restoreWorkers() {
  const char* setting = std::getenv("TAVIX_RESTORE_WORKERS");
  if (setting == nullptr) return 0;
  size_t workers = 0;
  auto [end, failure] = std::from_chars(setting, setting + std::strlen(setting), workers);
  if (failure != std::errc() || *end != '\0' || workers > repo::kMaxRestoreWorkers) return 0;
  return workers;
}

// --- restore item -----------------------------------------------------------

protoapi::ProtoCmdRestoreItem restoreItemToProto(const repo::CmdRestoreItem& result) {
  repo::Version holder;
  holder.Items = result.RestoredItems;
  protoapi::ProtoVersion converted = messages::VersionToProtoVersion(holder);
  protoapi::ProtoCmdRestoreItem message;
  message.mutable_restoreditems()->swap(*converted.mutable_items());
  return message;
}

builtins::Result<Reply> restoreItem(Invocation& inv) {
  auto args = inv.ArgsWithInput();
  if (!args.ok()) return args.error();
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  if (builtins::Error err = inv.RefuseArgsInputArrays(*args, *repository)) return err;
  const std::string& target = args->front();
  std::vector<std::string> pathspecs(args->begin() + 1, args->end());

  // Held from before the snapshot: the restore records of HEAD build on it.
  auto lock = repo::LockForWriting(*repository);
  if (!lock.ok()) return lock.error();
  auto snapshot = repository->TakeSnapshotWithTargets({target}, repo::TakeSnapshotOptions{});
  if (!snapshot.ok()) return snapshot.error();
  if (snapshot->Versions.empty()) return builtins::Throw("version not found");
  if (snapshot->Versions.size() > 1) return builtins::Throw("multiple versions found");
  const repo::Version& version = snapshot->Versions.begin()->second;

  auto sameDrive = ioutils::PathsAreOnTheSameDrive(repository->Odb, repository->Workdir);
  if (!sameDrive.ok()) return sameDrive.error();
  repo::RestoreItemOptions options;
  options.PathsAreOnTheSameDrive = *sameDrive;
  options.Workers = restoreWorkers();
  auto restored = snapshot->RestoreItemAndAppendToHead(version, pathspecs, &options);
  if (!restored.ok()) return restored.error();

  return Reply::Record(
      repo::CmdRestoreItem{std::move(*restored)},
      [](const repo::CmdRestoreItem& result) -> std::string {
        if (result.RestoredItems.empty()) return "no file restored\n";
        return fmt::format("restored {} items:\n", result.RestoredItems.size()) + greenPaths(result.RestoredItems);
      },
      restoreItemToProto);
}

// --- restore version --------------------------------------------------------

struct RestoreVersionFlags {
  bool dryRun = false;
  bool stack = false;
  std::string mode = std::string(repo::RestoreModeSafe);
};

protoapi::ProtoCmdRestoreVersion restoreVersionToProto(const repo::CmdRestoreVersion& result) {
  protoapi::ProtoCmdRestoreVersion message;
  message.set_change(result.Change);
  message.set_flushed(result.Flushed);
  auto& ops = *message.mutable_ops();
  for (const auto& [path, op] : result.Ops) {
    ops[path.String()].set_op(static_cast<protoapi::ProtoEnumRestoreOperation>(op.Op));
  }
  return message;
}

std::string printRestoreVersion(const repo::CmdRestoreVersion& result) {
  std::string text = result.Ops.empty() ? std::string("no items restored/deleted\n")
                                        : fmt::format("restored/deleted {} items\n", result.Ops.size());
  text += greenPaths(result.Ops);
  if (result.Flushed) text += fmt::format("\nSynced Tarnwell client to change @{}\n\n", result.Change);
  return text;
}

// Flushes the client workspace on the server to the changelist of the
// restored version: the server records the workspace as holding that
// changelist's files without sending any. Files the flush cannot take back
// because they are open for edit are released from the workspace ("revert
// -k" keeps their content) and the flush runs again. Flushed tells whether
// the first flush reported any file.
builtins::Result<bool> flushToChange(const std::string& change, const tavix::GlobalFlags& options) {
  const std::string target = "@" + change;
  auto results = tavix::RunQ7Command({"flush", target}, {}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto unpacked = tavix::UnpackQ7Response<tavix::Q7SyncResponse>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  std::vector<std::string> openForEdit;
  for (const tavix::TavixMessage& message : unpacked->Messages) {
    if (tavix::Is<tavix::FileOpenForEditAndCannotBeDeleted>(message)) {
      openForEdit.push_back(tavix::RemoveRevisionFromFilepath(tavix::RemoveTrailingDashContent(message.Message)));
    }
  }
  if (!openForEdit.empty()) {
    std::vector<std::string> revert{"revert", "-k"};
    revert.insert(revert.end(), openForEdit.begin(), openForEdit.end());
    if (auto reverted = tavix::RunQ7Command(revert, {}, options); !reverted.ok()) {
      return builtins::ThrowErr(reverted.error());
    }
    if (auto again = tavix::RunQ7Command({"flush", target}, {}, options); !again.ok()) {
      return builtins::ThrowErr(again.error());
    }
  }
  return !unpacked->Records.empty();
}

// When the restored version was exchanged with the server and the active
// client workspace is rooted at the working directory, the workspace is
// flushed to the version's changelist. A server that cannot be reached, a
// missing client or one rooted elsewhere skips that step silently: the local
// restore stands on its own.
builtins::Result<Reply> restoreVersion(Invocation& inv, const RestoreVersionFlags& flags) {
  // The mode is checked before any work.
  if (Error err = repo::CheckRestoreMode(flags.mode)) return err;
  auto options = ServerCallOptions(inv);
  if (!options.ok()) return options.error();
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  repo::RestoreVersionOptions restoreOptions;
  restoreOptions.DryRun = flags.dryRun;
  restoreOptions.Stack = flags.stack;
  restoreOptions.Mode = flags.mode;
  restoreOptions.Workers = restoreWorkers();
  auto restored = repository->RestoreVersion(inv.args.front(), restoreOptions);
  if (!restored.ok()) return restored.error();

  repo::CmdRestoreVersion result;
  result.Ops = std::move(restored->Ops);
  auto meta = repository->TakeSnapshotOnlyMeta(repo::TakeSnapshotOptions{});
  if (!meta.ok()) return meta.error();
  std::optional<repo::VersionExchange> exchange = repo::GetLatestExchangeByVersion(*meta, restored->Hash);
  if (exchange && !tavix::VerifyCurrentClientCwd(builtins::NewAbsPath(options->Cwd), *options)) {
    auto flushed = flushToChange(exchange->Change, *options);
    if (!flushed.ok()) return flushed.error();
    result.Flushed = *flushed;
    result.Change = exchange->Change;
  }
  return Reply::Record(std::move(result), printRestoreVersion, restoreVersionToProto);
}

}  // namespace

void registerRestoreCommands(Tree& tree) {
  tree.AddGroup("", "restore", "Restore the repo to a given restore point.");
  tree.Add({.parent = "restore", .name = "item", .shortHelp = "Restore the item to a given restore point.", .minArgs = 1},
           restoreItem);
  auto flags = std::make_shared<RestoreVersionFlags>();
  CLI::App* version = tree.Add(
      {.parent = "restore", .name = "version", .shortHelp = "Restore the repo to a given restore point.", .minArgs = 1},
      [flags](Invocation& inv) { return restoreVersion(inv, *flags); });
  AddFlag(version, "--dry-run", flags->dryRun, "Performing a dry-run");
  AddFlag(version, "--stack", flags->stack, "Stacks the changes rather than switching to the version");
  ShowDefault(
      AddOption(version, "--mode", flags->mode, "If you specify 'hard' then restore will overwrite local changes"));
}

}  // namespace cmd
