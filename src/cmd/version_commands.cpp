// create version (from the stage, or by combining versions), create track,
// update version, get versions and log head.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "core/builtins/color.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"
#include "core/print/print.h"
#include "core/protoapi/protoapi.h"
#include "core/repo/createversion.h"
#include "core/repo/listfile.h"
#include "core/repo/restore.h"
#include "core/repo/snapshot.h"
#include "core/repo/versionrecords.h"
#include "core/repo/writelock.h"
#include "core/utils/utils.h"

namespace cmd {
namespace {

using builtins::Error;

// --- create version ---------------------------------------------------------

struct CreateVersionFlags {
  // Path of a file whose text becomes the message. An empty string here or in message counts as
  // not given.
  std::string messageInput;
  std::string message;
  bool autoname = true;
  bool allowEmptyStage = false;
  bool combine = false;
};

// The version combined versions are restored to refuses to overwrite local
// changes: the combined version stays written, and the user decides.
constexpr std::string_view kCombineRestoreMode = repo::RestoreModeSafe;

// Takes one of two routes. With combine, the versions named as arguments are merged and the result
// is restored into the working directory; otherwise the main stage becomes a new version on top of
// HEAD. Both fill the same CmdCreateVersion record.
builtins::Result<Reply> createVersion(Invocation& inv, const CreateVersionFlags& flags) {
  // Decided by content, not by whether the options appeared, so an empty --message beside
  // --message-input is accepted.
  if (!flags.message.empty() && !flags.messageInput.empty()) {
    return builtins::Throw("Cannot specify both --message and --message-input");
  }
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  std::string message = flags.message;
  if (!flags.messageInput.empty()) {
    // The file's text is taken whole, including a trailing newline; unlike updateVersion, nothing
    // is trimmed here.
    auto text = utils::ReadFile(builtins::NewAbsPath(flags.messageInput));
    if (!text.ok()) return text.error();
    message = std::move(*text);
  }

  repo::CmdCreateVersion result;
  if (flags.combine) {
    repo::RestoreVersionOptions restore;
    // The same options serve the trial plan and the real restore, so both judge local changes
    // under one mode.
    restore.Mode = std::string(kCombineRestoreMode);
    // Local changes that would stop the restore stop the combination before
    // it writes anything: the track must not move to a version the working
    // directory then does not show.
    auto checkLocalChanges = [&]() -> Error {
      auto meta = repository->TakeSnapshotOnlyMeta({});
      if (!meta.ok()) return meta.error();
      // Without a head version there is nothing for "HEAD" to resolve to, so the check passes
      // instead of failing on the lookup.
      if (meta->GetHeadVersionHash().empty()) return {};
      // Only the success of the plan matters and the plan itself is dropped. It is made against
      // the current HEAD because the combined version does not exist yet at this point.
      auto plan = repository->PlanRestoreVersion("HEAD", restore);
      return plan.ok() ? Error() : plan.error();
    };
    // The check is handed over as a callback, so CombineVersions decides when it runs; an error
    // from it comes back through combined and ends the command before the restore.
    auto combined =
        repository->CombineVersions(nullptr, message, {inv.args.begin(), inv.args.end()}, checkLocalChanges);
    if (!combined.ok()) return combined.error();
    auto restored = repository->RestoreVersion(*combined, restore);
    if (!restored.ok()) return restored.error();
    // CombineVersions yields only the key of the new version, so a snapshot with that key as
    // target is taken to get the full version for the record. The lookup below must use the same
    // key.
    auto snapshot = repository->TakeSnapshotWithTargets({*combined}, {});
    if (!snapshot.ok()) return snapshot.error();
    result.Version = snapshot->Versions.at(*combined);
    // People see the restored working directory; machines get the record.
    return Reply::Record(std::move(result), NoHumanText<repo::CmdCreateVersion>);
  }

  // Held from before the snapshot, so the version builds on what no other
  // command can change meanwhile (and the snapshot need not be read twice).
  auto lock = repo::LockForWriting(*repository);
  if (!lock.ok()) return lock.error();
  // Taken after the lock and passed on to CreateVersion, which therefore works from the state read
  // here. Moving this above the lock would let another writer change HEAD in between.
  auto snapshot = repository->TakeSnapshotWithHead({});
  if (!snapshot.ok()) return snapshot.error();
  repo::CreateVersionOptions options;
  options.Autoname = flags.autoname;
  options.AllowEmptyStage = flags.allowEmptyStage;
  auto version = repository->CreateVersion(*snapshot, message, repo::kMainStage, options);
  if (!version.ok()) return version.error();
  result.Version = std::move(*version);
  return Reply::Record(std::move(result), [](const repo::CmdCreateVersion& created) {
    return builtins::Green(fmt::format("Created new version: {}", created.Version.Hash)) + "\n";
  });
}

// --- create track -----------------------------------------------------------

struct CreateTrackFlags {
  std::string target = "HEAD";
  bool switchHead = false;
  // Filled in by registerVersionCommands, as switchHead alone cannot tell an explicit false from
  // an absent flag.
  CLI::Option* switchOption = nullptr;  // tells whether --switch was given
};

// Creates a track at the target version and, when asked or when the target is where HEAD already
// stands, points HEAD at it. The track comes first, so HEAD is not made to name a track whose
// creation failed.
builtins::Result<Reply> createTrack(Invocation& inv, const CreateTrackFlags& flags) {
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  // The track and HEAD are written under one hold of the writer lock.
  auto lock = repo::LockForWriting(*repository);
  if (!lock.ok()) return lock.error();
  auto snapshot = repository->TakeSnapshotWithTargets({flags.target}, {});
  if (!snapshot.ok()) return snapshot.error();
  std::string name = inv.args.empty() ? std::string(repo::kFirstTrackName) : inv.args[0];
  repo::Version version;
  // One target was requested, so the first entry is the track's starting point. If the snapshot
  // holds no versions, version stays default-constructed and is passed on like that.
  if (!snapshot->Versions.empty()) version = snapshot->Versions.begin()->second;
  if (Error err = repository->CreateTrack(name, version)) return err;

  bool given = Given(flags.switchOption);
  // An explicit --switch value wins either way. Without it, HEAD follows only if snapshot->Head
  // equals the hash of the starting version.
  bool switchHead = given ? flags.switchHead : snapshot->Head == version.Hash;
  if (switchHead) {
    // HEAD receives the track's name rather than a hash, so it is attached to the track. The move
    // is logged only after this write succeeds.
    if (Error err = repo::WriteHeadFile(name, *repository)) return err;
    if (Error err = repo::LogHeadUpdate("create track", snapshot->Head, version.Hash, version.Message, *repository)) {
      return err;
    }
  }
  repo::CmdCreateTrack result;
  result.NewHead = repo::Head{version.Hash, name, false};
  return Reply::Record(std::move(result), [](const repo::CmdCreateTrack& created) {
    return builtins::Green(fmt::format("Created new track: {}", created.NewHead.Target)) + "\n";
  });
}

// --- update version ---------------------------------------------------------

struct UpdateVersionFlags {
  std::string target = "HEAD";
  std::string message;
};

// Drops blanks at both ends and keeps those inside. For "  fix \n" first is 2 and last is 4, so
// three characters from index 2 are kept: "fix".
std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(blanks);
  // Text that is empty or all blanks has no first character to keep; returning here also keeps
  // npos out of the length arithmetic below.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

builtins::Result<Reply> updateVersion(Invocation& inv, const UpdateVersionFlags& flags) {
  // Trimmed before the check, so a message of blanks alone is refused before the repository is
  // opened, and the stored message has no stray blanks at its ends.
  std::string message = trimmed(flags.message);
  if (message.empty()) return builtins::Throw("No message provided.");
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  if (Error err = repo::UpdateVersionMessage(flags.target, message, *repository)) return err;
  return Reply();
}

// --- get versions -----------------------------------------------------------

std::string exchangeWord(repo::ExchangeType type) {
  // Any type other than these two falls through to the neutral word, so a new value still prints.
  if (type == repo::ExchangeType_Submit) return "Submitted";
  if (type == repo::ExchangeType_Sync) return "Synced";
  return "Exchanged";
}

// Builds one block per version, in the listing's order. A version at the head of track main,
// colours aside, starts "<hash> (HEAD -> main) [main]", followed by indented parent and exchange
// lines. An empty listing gives just two newlines.
std::string printVersionsHuman(const repo::CmdGetVersions& listing) {
  std::string out = "\n";
  for (const repo::VersionListEntry& entry : listing.Versions) {
    std::string block = builtins::Green(entry.Hash);
    // A detached HEAD names no track, so the arrow and target are left out.
    if (entry.Hash == listing.Head.Hash) {
      std::string head = listing.Head.IsDetached ? "(HEAD)" : fmt::format("(HEAD -> {})", listing.Head.Target);
      block = fmt::format("{} {}", block, builtins::Gray(head));
    }
    for (const std::string& track : entry.Tracks) {
      block = fmt::format("{} {}", block, builtins::Gray(fmt::format("[{}]", track)));
    }
    if (!entry.Parents.empty()) {
      // Only the first parent is printed, even when the version has more; the hash is shortened
      // here, while the version's own hash above is shown in full.
      block = fmt::format("{}\n  Parent {}", block, builtins::Gray(print::ShortenPrintableHash(entry.Parents[0])));
    }
    for (const repo::VersionExchange& exchange : entry.Exchanges) {
      block = fmt::format("{}\n  {} {}", block, exchangeWord(exchange.ExchangeType), builtins::Gray(exchange.Change));
    }
    out += block + "\n\n";
  }
  out += "\n";
  return out;
}

builtins::Result<Reply> getVersions(Invocation& inv) {
  auto workdir = inv.Workdir();
  if (!workdir.ok()) return workdir.error();
  auto repository = inv.OpenRepositoryAt(*workdir);
  if (!repository.ok()) return builtins::Throwf("unable to open repo due to: {}", repository.error());
  // The listing is built from this metadata snapshot alone, and the text form is rendered from the
  // finished record.
  auto snapshot = repository->TakeSnapshotOnlyMeta({});
  if (!snapshot.ok()) return snapshot.error();
  return Reply::Record(repo::GetVersionsList(*snapshot), printVersionsHuman);
}

// --- log head ---------------------------------------------------------------

builtins::Result<Reply> logHead(Invocation& inv) {
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  // Opened for writing as well, so a log that cannot be written fails here.
  auto text = repo::readFileWithFlags(repository->Commondir.Join("logs", "HEAD"), O_RDWR);
  if (!text.ok()) return text.error();
  const std::string rule(132, '-');
  std::string out;
  // Counts only well-formed lines: an invalid line between two good ones leaves them numbered 1
  // and 2.
  int entry = 0;
  for (std::string_view line : repo::splitListLines(*text)) {
    // The fields are views into *text, so text has to outlive the loop. A valid line has exactly
    // four of them.
    std::vector<std::string_view> fields = repo::splitFields(line, '\t');
    // Messages (and anything written into the log by hand) may hold terminal
    // control sequences: shown escaped, never obeyed.
    if (fields.size() != 4) {
      std::string shown;
      // Each field is escaped on its own and the tabs are put back between them, so the separators
      // stay real tabs.
      for (size_t i = 0; i < fields.size(); ++i) shown += (i ? "\t" : "") + builtins::Printable(fields[i]);
      out += builtins::Red(fmt::format("Invalid log line: {}", shown)) + "\n";
      continue;
    }
    // The fields print out of file order: first and fourth on the numbered line, then second =>
    // third below it, and the rule closing the entry.
    out += fmt::format("{}) {}\t{}\n{} => {}\n{}\n", ++entry, builtins::Printable(fields[0]),
                       builtins::Yellow(builtins::Printable(fields[3])), builtins::Blue(builtins::Printable(fields[1])),
                       builtins::Green(builtins::Printable(fields[2])), rule);
  }
  return Reply::Text(std::move(out));
}

}  // namespace

// Adds the four groups, then the commands that name them as parent. Each command with options gets
// its own flags object, which the parser fills before the handler reads it.
void registerVersionCommands(Tree& tree) {
  tree.AddGroup("", "create", "Command to create repositories, versions and tracks.");
  tree.AddGroup("", "update", "Root command for updating meta data of tavix elements.");
  tree.AddGroup("", "get", "Main command for all get operations.");
  tree.AddGroup("", "log", "Main command for all log operations.");

  // Shared with the handler's capture, since parsing and running happen after this function has
  // returned; a plain local would be gone by then.
  auto versionFlags = std::make_shared<CreateVersionFlags>();
  CLI::App* version = tree.Add(
      {.parent = "create", .name = "version", .shortHelp = "Create a new version from the default staging area."},
      [versionFlags](Invocation& inv) { return createVersion(inv, *versionFlags); });
  AddOption(version, "--message-input", versionFlags->messageInput, "set the version message via an input file");
  AddOption(version, "--message,-m", versionFlags->message, "set the version message");
  AddFlag(version, "--autoname", versionFlags->autoname,
          "disables auto naming new tracks if HEAD is in detached state");
  AddFlag(version, "--allow-empty-stage", versionFlags->allowEmptyStage,
          "Allow to create new version even when stage is empty.");
  AddFlag(version, "--combine", versionFlags->combine, "create a new version by combining multiple existing versions");

  auto trackFlags = std::make_shared<CreateTrackFlags>();
  CLI::App* track = tree.Add(
      {.parent = "create", .name = "track", .shortHelp = "Create a new track at HEAD or a specified target version."},
      [trackFlags](Invocation& inv) { return createTrack(inv, *trackFlags); });
  AddOption(track, "--target,-t", trackFlags->target, "set an optional target.");
  // The handler was registered above with the same shared object, so it sees this pointer when it
  // runs even though it is set only now.
  trackFlags->switchOption = AddFlag(
      track, "--switch,-s", trackFlags->switchHead,
      "switches to the new track if HEAD is detached. (default true if head is detached, otherwise false)");

  auto updateFlags = std::make_shared<UpdateVersionFlags>();
  CLI::App* update = tree.Add({.parent = "update",
                               .name = "version",
                               .shortHelp = "Update the version comment, if target not specified it is the most "
                                            "recent version."},
                              [updateFlags](Invocation& inv) { return updateVersion(inv, *updateFlags); });
  AddOption(update, "--target,-t", updateFlags->target, "set an optional target.");
  AddOption(update, "--message,-m", updateFlags->message, "set the version message");

  tree.Add({.parent = "get", .name = "versions", .shortHelp = "Returns the tavix versions of the repository."},
           getVersions);
  tree.Add({.parent = "log", .name = "head", .shortHelp = "Read the logs from .tavix/logs/HEAD."}, logHead);
}

}  // namespace cmd
