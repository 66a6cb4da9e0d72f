/*
 * Ties versions of the workspace to changelists on the server. Reconciling opens what HEAD's
 * version changed in a new changelist and stores the version's hash in an action file under that
 * changelist's number. Submitting reads the file back, submits, and appends a Submit exchange for
 * the hash, which later reconciles take as their starting point. The default changelist has no
 * such file, so its tie is worked out by comparing the opened files with the version. In both
 * commands the server acts first and the local record follows, so a failed record is reported
 * together with what the server already did.
 */
#include "cmd/submit_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/changelist_cache.h"
#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "cmd/sync_commands.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"
#include "core/print/progress_bar.h"
#include "core/repo/cache.h"
#include "core/repo/compare.h"
#include "core/repo/convert.h"
#include "core/repo/refs.h"
#include "core/repo/repository.h"
#include "core/repo/snapshot.h"
#include "core/repo/writelock.h"
#include "core/tavix_errors/tavix_errors.h"
#include "core/utils/utils.h"
#include "interop/tavix/files.h"
#include "q7/progress.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

// The newest Submit exchange, and the newest Sync exchange recorded after it.
struct LastExchanges {
  // Empty when the snapshot holds no Submit exchange.
  builtins::Hash submitted;
  // Empty when no Sync is newer than that Submit; without a Submit it is the newest Sync there is.
  builtins::Hash synced;
};

// Walks from newest to oldest and stops at the first Submit, so a Sync older than it is not looked
// at. For Sync A, Submit B, Sync C, Sync D the result is submitted B and synced D.
LastExchanges lastExchanges(const repo::RepositorySnapshot& snapshot) {
  LastExchanges last;
  for (auto it = snapshot.ExchangesOrdered.rbegin(); it != snapshot.ExchangesOrdered.rend(); ++it) {
    if (it->ExchangeType == repo::ExchangeType_Submit) {
      last.submitted = it->Hash;
      break;
    }
    if (it->ExchangeType == repo::ExchangeType_Sync && last.synced.empty()) last.synced = it->Hash;
  }
  return last;
}

// Returns a pointer into the snapshot's own map, loading the version first if it is not there yet.
// The snapshot must outlive the pointer.
builtins::Result<const repo::Version*> loadedVersion(const builtins::Hash& hash, repo::RepositorySnapshot& snapshot) {
  auto it = snapshot.Versions.find(hash);
  if (it == snapshot.Versions.end()) {
    auto loaded = repo::LoadVersions({hash}, repo::TakeSnapshotOptions{}, snapshot);
    if (!loaded.ok()) return builtins::ThrowErr(loaded.error());
    it = snapshot.Versions.find(hash);
    // A load can succeed and still not bring this hash, so the map is asked again before the
    // iterator is used.
    if (it == snapshot.Versions.end()) return builtins::Throw(fmt::format("Error on loading version {}", hash));
  }
  return &it->second;
}

// --- submit changelist -----------------------------------------------------------

// The default changelist's opened files: the raw result count (what the
// progress counts) and the records.
struct OpenedFiles {
  int64_t rawCount = 0;
  std::vector<tavix::Q7OpenedResponse> records;
};

builtins::Result<OpenedFiles> openedIn(const std::string& change, const tavix::GlobalFlags& options) {
  // An empty number stands for the default changelist, as it does throughout submitChangelist.
  auto results = tavix::RunQ7Command({"opened", "-c", change.empty() ? std::string("default") : change}, {}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto unpacked = tavix::UnpackQ7Response<tavix::Q7OpenedResponse>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  // The count comes from the unfiltered results, before unpacking sorts out which of them are
  // records.
  return OpenedFiles{static_cast<int64_t>(results->size()), std::move(unpacked->Records)};
}

// Why a default-changelist submit cannot be recorded as a submit of HEAD's
// version; empty when it can. It can when the opened files are exactly the
// paths the version changed since the last version exchanged with the
// server (deletions opened for delete, the others not), and the workspace
// holds the version's bytes at each of them, so what the server receives is
// that version. Without an exchanged version there is nothing to compare
// with, and no tie.
builtins::Result<std::string> defaultTieProblem(const repo::Repository& repository, const builtins::Hash& head,
                                                const OpenedFiles& opened) {
  // Reasons against a tie come back as text and let the submit go on; an error result means the
  // check itself failed, and the caller then stops before submitting.
  if (head.empty()) return std::string("there is no version");
  auto snapshot = repository.TakeSnapshotWithHead({});
  if (!snapshot.ok()) return builtins::ThrowErr(snapshot.error());
  builtins::Hash base;
  // The newest exchange of either kind is the base. Unlike lastExchanges, this does not prefer a
  // Submit over a later Sync.
  for (auto it = snapshot->ExchangesOrdered.rbegin(); it != snapshot->ExchangesOrdered.rend() && base.empty(); ++it) {
    if (it->ExchangeType == repo::ExchangeType_Submit || it->ExchangeType == repo::ExchangeType_Sync) base = it->Hash;
  }
  if (base.empty()) return std::string("no version of this workspace was synced or submitted before");
  auto baseVersion = loadedVersion(base, *snapshot);
  if (!baseVersion.ok()) return builtins::ThrowErr(baseVersion.error());
  auto headVersion = loadedVersion(head, *snapshot);
  if (!headVersion.ok()) return builtins::ThrowErr(headVersion.error());
  repo::VersionItemComparison changes = repo::CompareVersions(**baseVersion, **headVersion);
  // Built in the same shape as the map of opened files below, so that one comparison covers both
  // the paths and whether each is a deletion.
  std::map<builtins::RelPath, bool> expected;  // path -> removed
  for (const repo::VersionItem& item : changes.Added) expected[item.Path] = false;
  for (const repo::VersionItem& item : changes.Modified) expected[item.Path] = false;
  for (const repo::VersionItem& item : changes.Removed) expected[item.Path] = true;
  // A rename counts as two files, as the server opens it: a.txt renamed to b.txt gives a.txt true
  // and b.txt false, matching a move/delete and its move/add.
  for (const repo::VersionItemRenamed& renamed : changes.Renamed) {
    expected[renamed.From.Path] = true;
    expected[renamed.To.Path] = false;
  }
  std::map<builtins::RelPath, bool> submitted;
  for (const tavix::Q7OpenedResponse& file : opened.records) {
    builtins::RelPath path = ClientFileToWorkspacePath(file.ClientFile, file.Client, repository.Workdir);
    // An opened file outside the workspace can be no part of the version, so a single one rules
    // out the tie.
    if (path.String().empty()) return fmt::format("{} is not a file of this workspace", file.DepotFile);
    submitted[path] = file.Action == "delete" || file.Action == "move/delete";
  }
  // Fails on a missing path, an extra path or a differing deletion flag. If the version changed
  // a.txt and b.txt but only a.txt is opened, the submit would carry half the version and is not
  // tied to it.
  if (submitted != expected) return std::string("the opened files are not the files the version changed");
  repo::StatusOptions statusOptions;
  statusOptions.WithSys = false;  // only each item's kind is looked at
  auto status = snapshot->Status(repo::StatusFilterDefault, statusOptions);
  if (!status.ok()) return builtins::ThrowErr(status.error());
  // Only the opened paths matter here: a local change to some other file is not part of what is
  // submitted and does not prevent the tie.
  for (const auto& [path, item] : *status) {
    if (item.Status != repo::StatusUntouched && item.Status != repo::StatusWdIgnored && submitted.count(path)) {
      return fmt::format("{} differs from the version", path.String());
    }
  }
  return std::string();
}

std::string submitHuman(const tavix::CmdSubmitChangelist& r, const std::string& note) {
  std::string text = "\n" +
                     builtins::Green(fmt::format("Submitted client changelist {} as depot changelist {} (lock {}).\n",
                                                 r.Change, r.SubmittedChange, r.Locked)) +
                     "\n";
  if (r.SubmittedFiles.empty()) {
    text += builtins::Gray("  No files were submitted.") + "\n";
  } else {
    text += builtins::Gray("  The following files were submitted:\n") + "\n";
    for (const tavix::Q7FileResponse& file : r.SubmittedFiles) {
      text += fmt::format("  {} {}{}\n", builtins::Gray("[" + file.Action + "]"), ActionColour(file.Action, file.DepotFile),
                          builtins::Gray("#" + file.Rev));
    }
  }
  // The note says why the submit was not recorded for a version; the other formats get it on
  // stderr instead.
  if (!note.empty()) text += builtins::Yellow(note) + "\n";
  return text + "\n";
}

// Submits either the changelist given by number or, with a message, the default one, and then
// records the submit for the version it is tied to. The inputs, the tie and the file count are
// settled beforehand, because nothing after the server call can take the submit back.
builtins::Result<Reply> submitChangelist(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto workdir = inv.Workdir();
  if (!workdir.ok()) return builtins::ThrowErr(workdir.error());
  if (builtins::Error err = tavix::VerifyCurrentClientCwd(*workdir, *options)) return builtins::ThrowErr(err);

  std::string message = flags.Text("message");
  // This check and the next let through exactly one of message and argument. From here on an empty
  // number means the default changelist, and a message is then present.
  if (!message.empty() && !inv.args.empty()) {
    return builtins::Throw(
        "The --message flag does not overwrite the changelist description. Update the changelist directly and then "
        "submit.");
  }
  if (message.empty() && inv.args.empty()) {
    return builtins::Throw(
        "Please provide a message for the default changelist to submit via the --message flag. Alternatively provide a "
        "changelist to submit using 'tavix submit cl 12'");
  }
  std::string number;
  if (!inv.args.empty()) {
    auto parsed = ChangelistNumber(inv.args[0]);
    if (!parsed.ok()) return builtins::ThrowErr(parsed.error());
    number = *parsed;
  }

  // Without a repository the submit still runs; only the record of it is
  // left out.
  std::optional<repo::Repository> repository;
  if (auto opened = inv.OpenRepository(); opened.ok()) repository = std::move(*opened);
  builtins::Hash head;
  if (repository) {
    // HEAD is read before the submit; for the default changelist this is the version the submit
    // may be recorded for.
    auto snapshot = repository->TakeSnapshotOnlyMeta({});
    if (!snapshot.ok()) return builtins::ThrowErr(snapshot.error());
    head = snapshot->GetHeadVersionHash();
  }
  repo::PendingChangelistAction action;
  if (repository && !number.empty()) {
    auto filename = repo::GetPendingChangelistActionFilename(number);
    if (!filename.ok()) return builtins::ThrowErr(filename.error());
    // A failed read may leave the action half filled, so it is reset. The submit then goes on as
    // for a changelist without a tie.
    if (repo::ReadActionJsonFile(*filename, action, *repository)) action = {};
  }

  int64_t fileCount = action.FileCount;
  OpenedFiles opened;
  // The default changelist needs its records for the tie check. A numbered one is listed only when
  // its action file gave no count: with a stored count of 12, the progress expects 12 files and no
  // listing is made.
  if (number.empty() || fileCount == 0) {
    auto listed = openedIn(number, *options);
    if (!listed.ok()) return builtins::ThrowErr(listed.error());
    opened = std::move(*listed);
    if (fileCount == 0) fileCount = opened.rawCount;
  }

  // For a numbered changelist this is the hash reconcileVersion stored, or empty if there is none.
  // For the default changelist it is empty until the check below sets it.
  builtins::Hash tied = action.Hash;
  std::string noTie;
  if (number.empty() && repository) {
    auto problem = defaultTieProblem(*repository, head, opened);
    if (!problem.ok()) return builtins::ThrowErr(problem.error());
    if (problem->empty()) {
      tied = head;
    } else {
      // Lacking a tie does not stop the submit; the reason is only kept for the user.
      noTie = fmt::format("The submit was not recorded as a submit of version {}: {}.", print::ShortenPrintableHash(head),
                          *problem);
    }
  }

  q7::FileTransferCountProgress progress(inv.out, fileCount);
  progress.SetInitLabel(number.empty() ? std::string("\nSubmitting default Changelist...\n")
                                       : fmt::format("\nSubmitting Changelist #{}...\n", number));
  progress.SetMaxDescriptionLength(64);
  // The extra one covers the slash after the workspace directory: for a directory /ws the length
  // is 4, which leaves src/a.c of /ws/src/a.c.
  if (repository) progress.TrimFilePathDescriptionLength(static_cast<int>(repository->Workdir.String().size()) + 1);
  // A copy, so that the pointer to the local progress object is in use for the submit call only
  // and not in the shared options.
  tavix::GlobalFlags submitOptions = *options;
  submitOptions.HasProgress = true;
  submitOptions.Progress = &progress;
  auto submitted = number.empty() ? tavix::SubmitDefaultClWithMessage(message, submitOptions)
                                  : tavix::SubmitCl(number, submitOptions);
  if (!submitted.ok()) return builtins::ThrowErr(submitted.error());

  if (!tied.empty() && repository) {
    // The server holds the changelist now; a record that cannot be written
    // is a failure the user must hear of, in every format.
    auto unrecorded = [&](const std::string& why) {
      return builtins::Throw(fmt::format(
          "Changelist {} was submitted to the server as depot changelist {}, but could not be recorded as a submit "
          "of version {}: {}",
          submitted->Change, submitted->SubmittedChange, print::ShortenPrintableHash(tied), why));
    };
    // The depot number is what the exchange is recorded under, so a reply without one leaves
    // nothing to record.
    if (submitted->SubmittedChange.empty()) return unrecorded("the server's reply named no depot changelist");
    // The lock is taken only now, so the server call, which may take long, runs without holding
    // it.
    auto lock = repo::LockForWriting(*repository);
    if (!lock.ok()) return unrecorded(lock.error().Message());
    // Holds the depot number rather than the client's, since the two can differ after a submit.
    // Later runs find this entry through lastExchanges and defaultTieProblem.
    repo::VersionExchange exchange{
        .Hash = tied, .Change = submitted->SubmittedChange, .ExchangeType = repo::ExchangeType_Submit};
    if (builtins::Error err = repo::WriteAppendExchangeList(exchange, *repository)) return unrecorded(err.Message());
  }
  // Standard error keeps the note out of output that a program may be parsing; the human format
  // prints it in submitHuman.
  if (!noTie.empty() && inv.out.format() != print::Format::Human) fmt::print(stderr, "{}\n", noTie);
  // The note is captured by value because the reply leaves this function and the local string does
  // not.
  return ServerReply(
      std::move(*submitted),
      [noTie](const tavix::CmdSubmitChangelist& r) -> builtins::Result<std::string> { return submitHuman(r, noTie); },
      [](const tavix::CmdSubmitChangelist& r) { return r.ToProto(); });
}

// --- reconcile version -------------------------------------------------------------

struct Rename {
  // Both are workspace paths when planned from versions. When planned from the server's status,
  // from is a depot path until reconcileVersion looks it up in movedAway.
  std::string from, to;
};

// What reconcile version opens, and what it reports.
struct ReconcilePlan {
  // Paths relative to the workspace, each list opened by a command of its own.
  std::vector<std::string> add, edit, remove;
  std::vector<Rename> renames;
  std::vector<std::string> reopen;  // depot paths
  // What the user is shown. Renames are missing from it while planning and are added once each has
  // been opened.
  std::vector<tavix::CmdReconcileVersionFiles> reconciled;
  std::map<std::string, std::string> movedAway;  // depot path -> workspace path

  // Leaves movedAway out: a source without a rename has been turned into an entry of remove by the
  // time this is asked.
  bool Empty() const { return add.empty() && edit.empty() && remove.empty() && renames.empty() && reopen.empty(); }
};

// The first submission: the server's status of the workspace decides.
builtins::Error planFromServerStatus(const repo::Version& target, const builtins::AbsPath& workdir,
                                     const tavix::GlobalFlags& options, ReconcilePlan& plan) {
  auto results = tavix::RunQ7Command({"status", "-m"}, {}, options);
  if (!results.ok()) return results.error();
  for (const q7::Q7Result& result : *results) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    // Results that are not dictionaries carry no file entry.
    if (!dict) continue;
    tavix::Q7StatusResponse entry;
    if (builtins::Error err = tavix::UnmarshalQ7(*dict, entry)) return err;
    builtins::RelPath path = WorkspacePathOf(entry.LocalFile, workdir);
    // An empty path means the file lies outside this workspace.
    if (path.String().empty()) continue;
    const std::string& file = path.String();
    std::string_view kind = entry.Action;
    // A file the version deleted is no item of it: the server's deletions
    // belong to the version exactly when it no longer holds the path, and
    // everything else when it does. (Keeping only the version's items would
    // never send a deletion, and the server would keep the deleted files.)
    bool deletion = kind.starts_with("d") || kind == "move/delete";
    // Skips an entry whose kind disagrees with the version. An edit of a held path compares false
    // with true and stays; a deletion of a path the version still holds compares true with true
    // and is skipped, as is an add of a path it does not hold.
    if (deletion == (target.Items.count(path) != 0)) continue;
    // The file is already open in some changelist, so it is moved into the new one whatever its
    // action is. This has to be asked before the kinds, or the file would be opened a second time.
    if (!entry.Change.empty()) {
      plan.reopen.push_back(entry.DepotFile);
      plan.reconciled.push_back({"reopen", file, ""});
    } else if (kind == "move/add") {
      // The server names the source by its depot path; its move/delete
      // entry (kept in movedAway) gives the source's place in the
      // workspace. Without one the depot path itself names it.
      plan.renames.push_back({entry.FromFile, file});
    } else if (kind == "move/delete") {
      plan.movedAway[entry.DepotFile] = file;
    } else if (kind.starts_with("a")) {
      plan.add.push_back(file);
      plan.reconciled.push_back({entry.Action, file, ""});
    } else if (kind.starts_with("e")) {
      plan.edit.push_back(file);
      plan.reconciled.push_back({entry.Action, file, ""});
    } else if (kind.starts_with("d")) {
      plan.remove.push_back(file);
      plan.reconciled.push_back({entry.Action, file, ""});
    }
  }
  // A source whose new place the version does not hold (so no rename names
  // it) is still gone from the version: its deletion.
  for (const auto& [depotPath, file] : plan.movedAway) {
    bool moved = std::any_of(plan.renames.begin(), plan.renames.end(),
                             [&source = depotPath](const Rename& rename) { return rename.from == source; });
    if (moved || file.empty()) continue;
    plan.remove.push_back(file);
    plan.reconciled.push_back({"delete", file, ""});
  }
  return {};
}

// After a submitted version: what the target changed since it, less what
// the last synced version already brought to the server.
void planFromVersions(const repo::Version& submitted, const repo::Version* synced, const repo::Version& target,
                      ReconcilePlan& plan) {
  // Gives null both when there is no synced version and when that version lacks the path; the
  // removal step below has to tell the two apart.
  auto syncedHash = [&](const builtins::RelPath& path) -> const builtins::Hash* {
    if (!synced) return nullptr;
    auto it = synced->Items.find(path);
    return it == synced->Items.end() ? nullptr : &it->second.Hash;
  };
  repo::VersionItemComparison changes = repo::CompareVersions(submitted, target);
  // New since the submit, but a sync may have brought the path already. With the same hash there
  // is nothing to send; with another hash the server has the file, so it is an edit; without the
  // path it is an add.
  for (const repo::VersionItem& item : changes.Added) {
    const builtins::Hash* had = syncedHash(item.Path);
    if (had && *had == item.Hash) continue;
    if (had) {
      plan.edit.push_back(item.Path.String());
      plan.reconciled.push_back({"edit", item.Path.String(), ""});
    } else {
      plan.add.push_back(item.Path.String());
      plan.reconciled.push_back({"add", item.Path.String(), ""});
    }
  }
  for (const repo::VersionItem& item : changes.Modified) {
    const builtins::Hash* had = syncedHash(item.Path);
    // The sync brought the very same content, so the server needs no edit.
    if (had && *had == item.Hash) continue;
    plan.edit.push_back(item.Path.String());
    plan.reconciled.push_back({"edit", item.Path.String(), ""});
  }
  for (const repo::VersionItem& item : changes.Removed) {
    // A synced version without the path means the deletion is already on the server. Without any
    // synced version the deletion is planned.
    if (synced && !syncedHash(item.Path)) continue;
    plan.remove.push_back(item.Path.String());
    plan.reconciled.push_back({"delete", item.Path.String(), ""});
  }
  for (const repo::VersionItemRenamed& renamed : changes.Renamed) {
    const builtins::Hash* to = syncedHash(renamed.To.Path);
    const builtins::Hash* from = syncedHash(renamed.From.Path);
    if (to && *to == renamed.To.Hash && from && *from == renamed.From.Hash) continue;
    plan.renames.push_back({renamed.From.Path.String(), renamed.To.Path.String()});
  }
}

std::string reconcileHuman(const tavix::CmdReconcileVersion& r, const builtins::Hash& target) {
  std::string text =
      fmt::format("\nCreated Changelist #{} from version {}\n", r.Change, print::ShortenPrintableHash(target)) + "\n";
  text += builtins::Gray(print::WrapStringWithIndent(r.Description, 72, "  ")) + "\n";
  if (r.ReconciledFiles.empty()) {
    text += builtins::Gray("  No files were opened.") + "\n";
  } else {
    text += builtins::Gray("  The following files were reconciled:\n") + "\n";
    for (const tavix::CmdReconcileVersionFiles& file : r.ReconciledFiles) {
      // Only renames carry a source, so a move reads as [move] b.txt <- a.txt and the other rows
      // end after the file.
      text += fmt::format("  {} {}{}\n", builtins::Gray("[" + file.Action + "]"), ActionColour(file.Action, file.File),
                          file.RenamedFrom.empty() ? std::string() : builtins::Gray(" <- " + file.RenamedFrom));
    }
  }
  return text + "\n";
}

// Opens the changes of HEAD's version in a new changelist. It first refuses a version that is
// already submitted or pending, then plans, creates the changelist, opens the files and finally
// writes the action file that submitChangelist reads.
builtins::Result<Reply> reconcileVersion(Invocation& inv, const ServerFlags& flags) {
  std::string message = flags.Text("message");
  std::string messageFile = flags.Text("message-file");
  if (!message.empty() && !messageFile.empty()) {
    return builtins::Throw("You cannot specify both --message and --message-file.");
  }
  auto workdir = inv.Workdir();
  if (!workdir.ok()) return builtins::ThrowErr(workdir.error());
  if (!messageFile.empty()) {
    // A relative name is taken from the workspace directory: msg.txt in /ws is read from
    // /ws/msg.txt.
    std::string path = messageFile.front() == '/' ? messageFile : workdir->String() + "/" + messageFile;
    auto text = utils::ReadFile(builtins::NewAbsPath(path));
    if (!text.ok()) return builtins::ThrowErr(text.error());
    // An empty file leaves the message empty, and the description then falls back to the version's
    // own message.
    message = *text;
  }
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  if (builtins::Error err = tavix::VerifyCurrentClientCwd(*workdir, *options)) return builtins::ThrowErr(err);

  auto repository = inv.OpenRepository();
  // Unlike a submit, this cannot go on without a repository, since the version to open comes from
  // it.
  if (!repository.ok()) {
    return builtins::Throw(fmt::format("unable to open repo due to: {}", repository.error().Message()));
  }
  auto snapshot = repository->TakeSnapshotWithHead({});
  if (!snapshot.ok()) return builtins::ThrowErr(snapshot.error());
  builtins::Hash targetHash = snapshot->GetHeadVersionHash();
  auto loaded = snapshot->Versions.find(targetHash);
  if (targetHash.empty() || loaded == snapshot->Versions.end()) {
    return builtins::Throw(fmt::format("Error on loading version {}", targetHash));
  }
  // A copy, because the versions loaded further down are put into the same map.
  const repo::Version target = loaded->second;

  // The flag skips both checks below: the recorded submits and the pending changelists.
  bool ignoreMapped = flags.Bool("ignore-mapped-cl");
  if (!ignoreMapped) {
    if (const auto* exchanges = repo::GetExchangesByVersion(*snapshot, targetHash)) {
      for (const repo::VersionExchange& exchange : *exchanges) {
        if (exchange.ExchangeType != repo::ExchangeType_Submit) continue;
        te::TavixError error = te::BuildTavixError(
            te::CategorySubmit, te::ErrorCodeSubmit_VersionSubmitted, "version submitted",
            fmt::format("Version {} was already submitted as Changelist {}. Run command with `--ignore-mapped-cl` to "
                        "submit anyway.",
                        print::ShortenPrintableHash(targetHash), exchange.Change));
        // The payload gives callers the hash and the changelist as values, so they need not parse
        // the message.
        error.Payload = te::TavixErrorPayload_VersionSubmitted{targetHash, exchange.Change};
        return builtins::ThrowErr(error.ToError());
      }
    }
    // The search starts from the server's pending changelists, so an action file whose changelist
    // is no longer pending does not block a new one.
    auto pending = getPendingClsImpl(*options);
    if (!pending.ok()) return builtins::ThrowErr(pending.error());
    for (const tavix::CmdGetChangelist& entry : *pending) {
      const std::string& change = entry.Changelist.Change;
      auto filename = repo::GetPendingChangelistActionFilename(change);
      if (!filename.ok()) continue;  // not a number: never one of ours
      repo::PendingChangelistAction action;
      if (builtins::Error err = repo::ReadActionJsonFile(*filename, action, *repository)) {
        // No action file means no version was reconciled into this changelist. Other read errors
        // end the command, as the changelist might hold this very version.
        if (err.IsNotExist()) continue;
        return builtins::ThrowErr(err);
      }
      if (action.Hash != targetHash) continue;
      return builtins::ThrowErr(
          te::BuildTavixError(te::CategorySubmit, te::ErrorCodeSubmit_VersionReconciled, "version reconciled",
                              fmt::format("Version {} was already reconciled to Changelist {}. Run command with "
                                          "`--ignore-mapped-cl` to reconcile to a new Changelist.",
                                          print::ShortenPrintableHash(targetHash), action.Change))
              .ToError());
    }
  }

  ReconcilePlan plan;
  LastExchanges last = lastExchanges(*snapshot);
  // Without a submitted version there is nothing local to compare with, so the server is asked
  // what differs. Otherwise the plan comes from the stored versions alone.
  if (last.submitted.empty()) {
    std::string label = "First submission. Running Q7 status to detect changes...";
    (void)inv.out.PrintProgress(repo::GenericProgress{.IsDeterminate = false, .Progress = 0, .Label = label});
    std::unique_ptr<print::ProgressSpinner> spinner;
    // The spinner is drawn for human output only; other formats have the progress message sent
    // above.
    if (inv.out.format() == print::Format::Human) {
      (void)inv.out.Write("\n");
      spinner = print::GetProgressSpinner(label, "Q7 status done\n");
      spinner->Start();
    }
    builtins::Error err = planFromServerStatus(target, *workdir, *options, plan);
    // Stopped before the error is looked at, so that a failure is not printed while the spinner is
    // still running.
    if (spinner) spinner->Stop();
    if (err) return builtins::ThrowErr(err);
  } else {
    std::vector<std::string> hashes{last.submitted};
    if (!last.synced.empty()) hashes.push_back(last.synced);
    auto versions = repo::LoadVersions(hashes, repo::TakeSnapshotOptions{}, *snapshot);
    if (!versions.ok()) return builtins::ThrowErr(versions.error());
    // Each hash is checked because the lookups with at() below would throw on a missing one.
    for (const builtins::Hash& hash : hashes) {
      if (!snapshot->Versions.count(hash)) return builtins::Throw(fmt::format("Error on loading version {}", hash));
    }
    // Taken after the loading is done, so no later insertion can disturb the pointer.
    const repo::Version* synced = last.synced.empty() ? nullptr : &snapshot->Versions.at(last.synced);
    planFromVersions(snapshot->Versions.at(last.submitted), synced, target, plan);
  }
  // Asked before the changelist is created, so that a version without changes leaves no empty
  // changelist on the server.
  if (plan.Empty()) {
    return builtins::ThrowErr(te::BuildTavixError(te::CategoryChangelists, te::ErrorCodeChangelists_ChangelistEmpty,
                                                  "cl empty", "No files were changed since the last submitted version.")
                                  .ToError());
  }

  std::string description = message.empty() ? target.Message : message;
  auto created = tavix::CreateNewEmptyChangelist(description, *options);
  if (!created.ok()) return builtins::ThrowErr(created.error());
  const std::string& change = *created;

  // Files another changelist holds are refused by the open steps and moved
  // into this one afterwards; they count among its files.
  size_t refusedCount = 0;
  // Handles the outcome of one open step. A failed call is returned as an error, while files
  // refused within a successful call are collected for the reopen step.
  auto openStep = [&](const builtins::Result<tavix::FileCommandResult>& step) -> builtins::Error {
    if (!step.ok()) return step.error();
    std::vector<std::string> refused = GetFailedFilePathsFromError(step->Messages);
    refusedCount += refused.size();
    plan.reopen.insert(plan.reopen.end(), refused.begin(), refused.end());
    return {};
  };
  tavix::Q7OpenOptions addOptions{.Changelist = change, .ChangedOffline = false};
  tavix::Q7OpenOptions offlineOptions{.Changelist = change, .ChangedOffline = true};
  if (!plan.add.empty()) {
    if (builtins::Error err = openStep(tavix::AddFiles(plan.add, {}, addOptions, *options))) return builtins::ThrowErr(err);
  }
  if (!plan.edit.empty()) {
    if (builtins::Error err = openStep(tavix::EditFiles(plan.edit, offlineOptions, *options))) {
      return builtins::ThrowErr(err);
    }
  }
  if (!plan.remove.empty()) {
    if (builtins::Error err = openStep(tavix::DeleteFiles(plan.remove, offlineOptions, *options))) {
      return builtins::ThrowErr(err);
    }
  }
  for (const Rename& rename : plan.renames) {
    std::string from = rename.from;
    // Turns a depot path from the server's status into the source's workspace path. When the plan
    // came from versions movedAway is empty, and the path is used as it stands.
    if (auto away = plan.movedAway.find(rename.from); away != plan.movedAway.end() && !away->second.empty()) {
      from = away->second;
    }
    auto moved = tavix::ReconcileFiles({from, rename.to}, offlineOptions, *options);
    if (!moved.ok()) return builtins::ThrowErr(moved.error());
    // Added only after the move succeeded, and with the source as it was resolved above.
    plan.reconciled.push_back({"move", rename.to, from});
  }
  // Has to follow the open steps, as they add the files they were refused to this list.
  if (!plan.reopen.empty()) {
    std::vector<std::string> words{"reopen", "-c", change};
    words.insert(words.end(), plan.reopen.begin(), plan.reopen.end());
    auto reopened = tavix::RunQ7Command(words, {}, *options);
    if (!reopened.ok()) return builtins::ThrowErr(reopened.error());
  }

  // Stored under the new changelist's number. When that number is submitted, the hash here becomes
  // the version the submit is recorded for.
  repo::PendingChangelistAction action{
      .Change = change, .Hash = targetHash, .FileCount = static_cast<builtins::Int>(plan.reconciled.size() + refusedCount)};
  auto filename = repo::GetPendingChangelistActionFilename(change);
  // A file name that cannot be made and a write that fails end in the same message, since either
  // way the tie is missing.
  builtins::Error written = filename.ok() ? repo::WriteActionJsonFile(*filename, action, *repository) : filename.error();
  if (written) {
    return builtins::Throw(fmt::format(
        "Changelist {} was created on the server with the changes of version {} opened in it, but its tie to the "
        "version could not be written, so submitting it will not record the version as submitted: {}",
        change, print::ShortenPrintableHash(targetHash), written.Message()));
  }

  tavix::CmdReconcileVersion result{.Change = change, .Description = description, .ReconciledFiles = plan.reconciled};
  return ServerReply(
      std::move(result),
      [targetHash](const tavix::CmdReconcileVersion& r) -> builtins::Result<std::string> {
        return reconcileHuman(r, targetHash);
      },
      [](const tavix::CmdReconcileVersion& r) { return r.ToProto(); });
}

}  // namespace

// Picks the paths of files that are open elsewhere out of the server's messages. Messages of other
// kinds are passed over, so an empty result means no file was refused for these two reasons.
std::vector<std::string> GetFailedFilePathsFromError(const std::vector<tavix::TavixMessage>& messages) {
  std::vector<std::string> paths;
  for (const tavix::TavixMessage& message : messages) {
    if (tavix::Is<tavix::FileAlreadyOpenError>(message)) {
      paths.push_back(tavix::RemoveRevisionFromFilepath(tavix::RemoveTrailingDashContent(message.Message)));
    } else if (tavix::Is<tavix::FileOpenInDefaultChangelist>(message)) {
      constexpr std::string_view kSeparator = " - can't change ";
      std::string_view text = message.Message;
      // Searches from the end, because the path in front may itself contain the separator. From
      // "//d/a.txt#3 - can't change from default" the part kept is "//d/a.txt#3", and the revision
      // is then removed. Without the separator the whole text is taken.
      size_t last = text.rfind(kSeparator);
      std::string_view kept = last == std::string_view::npos ? text : text.substr(0, last);
      paths.push_back(tavix::RemoveRevisionFromFilepath(kept));
    }
  }
  return paths;
}

// Makes a local file name relative to the workspace. The empty path is the answer for files
// outside it, and callers test for that.
builtins::RelPath WorkspacePathOf(std::string_view localFile, const builtins::AbsPath& workdir) {
  std::string_view root = workdir.String();
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // A name without a leading slash is taken to be relative to the workspace already.
  if (localFile.empty() || localFile.front() != '/') return builtins::NewRelPath(localFile);
  // The length is tested first so that the index stays within the name. For /ws, the name
  // /ws/a.txt gives a.txt, /ws2/a.txt fails on the character after the root, and /ws/ has nothing
  // left to name.
  if (localFile.size() <= root.size() + 1 || !localFile.starts_with(root) || localFile[root.size()] != '/') {
    return builtins::NewRelPath("");
  }
  return builtins::NewRelPath(localFile.substr(root.size() + 1));
}

// Accepts both forms the server may use. For client c, //c/src/a.c gives src/a.c, while
// /ws/src/a.c goes to WorkspacePathOf and is cut at the workspace directory.
builtins::RelPath ClientFileToWorkspacePath(std::string_view clientFile, std::string_view client,
                                            const builtins::AbsPath& workdir) {
  std::string prefix = fmt::format("//{}/", client);
  // Without a client name the prefix would be three slashes and name no client, so it is not
  // tried.
  if (!client.empty() && clientFile.starts_with(prefix)) return builtins::NewRelPath(clientFile.substr(prefix.size()));
  // What still begins with two slashes belongs to another client or to the depot, so it has no
  // place in this workspace.
  if (clientFile.starts_with("//")) return builtins::NewRelPath("");
  return WorkspacePathOf(clientFile, workdir);
}

// Makes both commands reachable; the handlers themselves are private to this source, so the tree
// is the way to them.
void registerSubmitCommands(Tree& tree) {
  AddServerCommand(tree, "submit changelist", submitChangelist);
  AddServerCommand(tree, "reconcile version", reconcileVersion);
}

}  // namespace cmd
