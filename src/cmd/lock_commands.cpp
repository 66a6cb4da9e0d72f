// File locks on the server: create lock (alias lock), remove lock (alias
// unlock), and fetch locks / get locks with their cache file locks.json.
//
// A lock is optimistic by default: the opened files stay as they are and
// the server's lock keeps others from submitting them. An exclusive lock
// also gives each file the "+l" type modifier by reopening it into a new
// changelist, so that the type reaches the server with the user's next
// submit of that changelist; nothing is submitted on the user's behalf, and
// a changelist that received no file is deleted again.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "cmd/serverops.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/repo/cache.h"
#include "core/tavix_errors/tavix_errors.h"
#include "interop/tavix/classify.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

constexpr std::string_view kLocksCacheFile = "locks.json";
// In nanoseconds: 900 seconds times 1,000,000,000. fetchLocks stores it with the cache as TTW, and
// getLocks adds it to the cache's timestamp to decide whether to warn.
constexpr int64_t kLocksTimeToWarn = 900'000'000'000;  // 15 minutes

// Why a file was not locked; the numbers are those of the protobuf enum.
enum FailedLockReason : int64_t {
  // Also the reason for a wanted file that the server's "opened" answer does not mention.
  kUnknown = 0,
  kNoSuchFile = 1,
  kFileNotOpen = 2,
  kIsExclusiveLock = 3,
  kAlreadyHaveLock = 4,
  kLockedBySomebodyElse = 5,
  // Set when the reopen answer names a changelist other than the one created for the lock.
  kCouldNotReopen = 6,
};

// Messages are classified by this pair of codes, not by their wording; both codes have to match.
bool isNoSuchFile(const tavix::TavixMessage& m) { return m.SubCode == 375 && m.UniqueCode == 6519; }
bool isNotOpen(const tavix::TavixMessage& m) { return m.SubCode == 382 && m.UniqueCode == 6526; }

// Collects results across the steps of one lock run. The same object must be handed from step to
// step, because lockAndConfirm reads the failures already recorded to decide which files are still
// open questions.
struct LockOutcome {
  std::vector<tavix::Q7OpenedResponse> created;
  std::vector<tavix::CmdCreateLockFailedLock> failed;
};

tavix::CmdCreateLockFailedLock failure(int64_t reason, tavix::Q7OpenedResponse file) {
  return {reason, std::move(file)};
}

// Carries the fstat fields over to the record type that failures use. Rev takes the head revision,
// while HaveRev keeps the workspace's own; User and Client are not filled in.
tavix::Q7OpenedResponse fileOf(const tavix::Q7FstatResponse& record) {
  tavix::Q7OpenedResponse file;
  file.Action = record.Action;
  file.Change = record.Change;
  file.DepotFile = record.DepotFile;
  file.HaveRev = record.HaveRev;
  file.Rev = record.HeadRev;
  file.Type = record.Type;
  return file;
}

// The per-file refusals among a step's messages, as failures; the file is
// the path in the message, or `from` when given.
void messageFailures(const std::vector<tavix::TavixMessage>& messages, const tavix::Q7FstatResponse* from,
                     LockOutcome& outcome, bool* any = nullptr) {
  for (const tavix::TavixMessage& message : messages) {
    // -1 marks a message that is neither of the two known refusals; it is skipped and does not
    // become a failure.
    int64_t reason = isNoSuchFile(message) ? int64_t{kNoSuchFile} : isNotOpen(message) ? int64_t{kFileNotOpen} : -1;
    if (reason < 0) continue;
    tavix::Q7OpenedResponse file;
    if (from) {
      file = fileOf(*from);
    } else {
      file.DepotFile = tavix::RemoveTrailingDashContent(message.Message);
    }
    outcome.failed.push_back(failure(reason, std::move(file)));
    // Only ever set to true, never cleared, so the caller has to start it at false.
    if (any) *any = true;
  }
}

// A failure of a file somebody else holds carries this workspace's own open
// of the file, which names the caller. Each such failure is given the user
// and client that hold the lock, found among every workspace's opens of the
// file: a locked open carries "ourLock" whoever holds it, so the holder is
// the locked open that is not this user's in this client. None is named
// when the server shows no such open.
builtins::Error nameLockHolders(const std::string& client, const tavix::GlobalFlags& options, LockOutcome& outcome) {
  // Only files that failed with kLockedBySomebodyElse are asked about, and all of them in a single
  // server call.
  std::vector<std::string> words{"opened", "-a"};
  for (const tavix::CmdCreateLockFailedLock& failed : outcome.failed) {
    if (failed.Reason == kLockedBySomebodyElse) words.push_back(failed.File.DepotFile);
  }
  // Still just the two fixed words, so there is no holder to look for. Going on would run "opened
  // -a" without a path and ask about far more than the failed files.
  if (words.size() == 2) return {};
  auto opened = tavix::RunQ7Command(words, {}, options);
  if (!opened.ok()) return builtins::ThrowErr(opened.error());
  std::string user = tavix::GetQ7User(builtins::NewAbsPath(options.Cwd));
  std::map<std::string, std::pair<std::string, std::string>> holders;  // depot path -> user, client
  for (const q7::Q7Result& result : *opened) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    if (!dict || !dict->count("ourLock")) continue;
    tavix::Q7OpenedResponse record;
    if (builtins::Error err = tavix::UnmarshalQ7(*dict, record)) return builtins::ThrowErr(err);
    // User and client must both match for an open to be the caller's own: the same user holding
    // the lock from another client is still reported as the holder.
    if (record.User == user && record.Client == client) continue;
    // try_emplace keeps the first holder found for a depot path and ignores later ones.
    holders.try_emplace(record.DepotFile, record.User, record.Client);
  }
  for (tavix::CmdCreateLockFailedLock& failed : outcome.failed) {
    if (failed.Reason != kLockedBySomebodyElse) continue;
    auto holder = holders.find(failed.File.DepotFile);
    // Overwrites the names even when no holder was found. The record came from this workspace's
    // own open, so leaving them would name the caller as the one who holds the lock; blank names
    // make reasonPhrase use its general wording.
    failed.File.User = holder == holders.end() ? std::string() : holder->second.first;
    failed.File.Client = holder == holders.end() ? std::string() : holder->second.second;
  }
  return {};
}

// Runs "lock" on `paths` and confirms through "opened" which of `wanted`
// (depot paths) now carry this workspace's lock. A wanted file that the
// server locked for somebody else, or left out of its answer, is a failure
// too: no file the user named goes unreported.
builtins::Error lockAndConfirm(const std::vector<std::string>& paths, const std::set<std::string>& wanted,
                               const tavix::GlobalFlags& options, LockOutcome& outcome) {
  // Works in three passes: run the lock and note refusals, build the set of files still
  // unexplained, then let the "opened" answer sort each into created or failed. Whatever remains
  // in the set afterwards is reported as unknown.
  std::vector<std::string> words{"lock"};
  words.insert(words.end(), paths.begin(), paths.end());
  auto results = tavix::RunQ7Command(words, {}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto locked = tavix::UnpackQ7Response<tavix::Q7LockResponse>(*results);
  if (!locked.ok()) return builtins::ThrowErr(locked.error());
  // Has to run before the pending set is built, since the failures it adds are taken out of that
  // set.
  messageFailures(locked->Messages, nullptr, outcome);
  // Files still without a verdict: those asked for plus those the server says it locked, less
  // those already failed. With a and b wanted, c also locked and b refused, a and c remain. The
  // additions matter when an argument stands for more files than were listed.
  std::set<std::string> pending = wanted;
  for (const tavix::Q7LockResponse& lock : locked->Records) pending.insert(lock.DepotFile);
  for (const tavix::CmdCreateLockFailedLock& failed : outcome.failed) pending.erase(failed.File.DepotFile);

  auto opened = tavix::RunQ7Command({"opened"}, {}, options);
  if (!opened.ok()) return builtins::ThrowErr(opened.error());
  std::string client = tavix::GetQ7Client(builtins::NewAbsPath(options.Cwd));
  for (const q7::Q7Result& result : *opened) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    if (!dict) continue;
    tavix::Q7OpenedResponse record;
    if (builtins::Error err = tavix::UnmarshalQ7(*dict, record)) return builtins::ThrowErr(err);
    // The mere presence of the key marks a lock; its value is not looked at.
    record.OurLock = dict->count("ourLock") != 0;
    // Erasing does two jobs: it skips opened files this run did not ask about, and it makes a
    // second record of the same file fall through, so no file is reported twice.
    if (!pending.erase(record.DepotFile)) continue;
    // The record must carry a lock and belong to this client to count as created; otherwise the
    // file goes to the failures.
    if (record.OurLock && record.Client == client) {
      outcome.created.push_back(std::move(record));
    } else {
      outcome.failed.push_back(failure(kLockedBySomebodyElse, std::move(record)));
    }
  }
  // Files the "opened" answer left out; only their depot path is known.
  for (const std::string& depotFile : pending) {
    tavix::Q7OpenedResponse file;
    file.DepotFile = depotFile;
    outcome.failed.push_back(failure(kUnknown, std::move(file)));
  }
  // Comes last because it needs the complete list of failures, with their reasons, to know which
  // files to ask about.
  return nameLockHolders(client, options, outcome);
}

// Locks the files as they are, in one call, without touching their type or changelist.
builtins::Result<LockOutcome> acquireOptimisticLocks(const std::vector<tavix::Q7FstatResponse>& records,
                                                     const tavix::GlobalFlags& options) {
  LockOutcome outcome;
  // Without files, the lock command would go out with no path at all.
  if (records.empty()) return outcome;
  std::vector<std::string> paths;
  std::set<std::string> wanted;
  for (const tavix::Q7FstatResponse& record : records) {
    // The lock command gets the local path when there is one, but confirmation goes by depot path,
    // because that is what the "opened" records are matched on.
    paths.push_back(record.FileAbsPath.empty() ? record.DepotFile : record.FileAbsPath);
    wanted.insert(record.DepotFile);
  }
  if (builtins::Error err = lockAndConfirm(paths, wanted, options, outcome)) return builtins::ThrowErr(err);
  return outcome;
}

// Creates one changelist for the whole run, reopens the files into it one at a time, and then
// locks only those that moved. A file that cannot be reopened becomes a failure and does not stop
// the others; a command that fails as a whole ends the run.
builtins::Result<LockOutcome> acquirePessimisticLocks(const std::vector<tavix::Q7FstatResponse>& records,
                                                      const tavix::GlobalFlags& options) {
  LockOutcome outcome;
  // Returning before the changelist is created avoids making one that would have to be deleted
  // again.
  if (records.empty()) return outcome;
  auto change = tavix::CreateNewEmptyChangelist("Reopen file(s) for exclusive locks.", options);
  if (!change.ok()) return builtins::ThrowErr(change.error());

  std::vector<std::string> reopened;
  std::set<std::string> wanted;
  for (const tavix::Q7FstatResponse& record : records) {
    // Appends the modifier to the file's current type, so "text" becomes "text+l". Callers pass
    // only records whose type does not contain "+l"; createLock sorts the others out beforehand.
    auto results = tavix::RunQ7Command({"reopen", "-t", record.Type + "+l", "-c", *change, record.DepotFile}, {},
                                       options);
    if (!results.ok()) return builtins::ThrowErr(results.error());
    auto reopens = tavix::UnpackQ7Response<tavix::Q7ReopenResponse>(*results);
    if (!reopens.ok()) return builtins::ThrowErr(reopens.error());
    bool refused = false;
    // Passing the record makes the failure carry the full fstat data of this file instead of a
    // path cut from the message text.
    messageFailures(reopens->Messages, &record, outcome, &refused);
    if (refused) continue;
    // A record naming a different changelist means the file did not move to the new one, so it
    // must not be locked as if it had.
    bool elsewhere = std::any_of(reopens->Records.begin(), reopens->Records.end(),
                                 [&](const tavix::Q7ReopenResponse& r) { return r.Change != *change; });
    if (elsewhere) {
      outcome.failed.push_back(failure(kCouldNotReopen, fileOf(record)));
      continue;
    }
    reopened.push_back(record.DepotFile);
    wanted.insert(record.DepotFile);
  }

  if (reopened.empty()) {
    // Nothing reached the changelist: it would be left behind empty.
    auto removed = tavix::RunQ7Command({"change", "-d", *change}, {}, options);
    if (!removed.ok()) return builtins::ThrowErr(removed.error());
    return outcome;
  }
  // Only the reopened files are sent. Refusals from the loop above are already in outcome and stay
  // there beside whatever this step adds.
  if (builtins::Error err = lockAndConfirm(reopened, wanted, options, outcome)) return builtins::ThrowErr(err);
  return outcome;
}

builtins::Error filesError(te::Int code, std::string_view shortDesc, const std::string& message) {
  return te::BuildTavixError(te::CategoryFiles, code, shortDesc, message).ToError();
}

// Gives the end of the sentence that createLockText begins with "Failed to lock" and the depot
// path, so each phrase has to read on from there.
std::string reasonPhrase(const tavix::CmdCreateLockFailedLock& failed) {
  switch (failed.Reason) {
    case kFileNotOpen:
      return "as it is not open for edit or add.";
    case kAlreadyHaveLock:
      return "as it is already locked.";
    case kLockedBySomebodyElse:
      // Names the holder only when user and client are both known. nameLockHolders blanks both
      // when it finds nobody, which leads to the general phrase below.
      if (!failed.File.User.empty() && !failed.File.Client.empty()) {
        return fmt::format("as {} locked it in client {}.", failed.File.User, failed.File.Client);
      }
      return "as it is locked by somebody else.";
    default:
      return "for unknown reason.";
  }
}

// Lists successes before failures, one line per file. With neither, the text is empty.
std::string createLockText(const tavix::CmdCreateLock& result) {
  std::string text;
  for (const tavix::Q7OpenedResponse& lock : result.CreatedLocks) {
    text += builtins::Green("Locked " + lock.DepotFile) + "\n";
  }
  for (const tavix::CmdCreateLockFailedLock& failed : result.FailedLocks) {
    text += builtins::Red(fmt::format("Failed to lock {} {}", failed.File.DepotFile, reasonPhrase(failed))) + "\n";
  }
  return text;
}

// Common entry of the four commands here: builds the options of the server call and checks the
// client for their directory, so that a failed check ends a command before it sends its own
// request.
builtins::Result<tavix::GlobalFlags> verifiedOptions(const Invocation& inv) {
  auto options = ServerCallOptions(inv, ServerFlags{});
  if (!options.ok()) return builtins::ThrowErr(options.error());
  if (builtins::Error err = tavix::VerifyCurrentClientCwd(builtins::NewAbsPath(options->Cwd))) {
    return builtins::ThrowErr(err);
  }
  return options;
}

// Runs in two stages. First fstat describes all named files and each record is checked; then the
// files that passed are locked together. Errors in the first stage return before any lock is
// requested, so one unsuitable file stops the whole command. Refusals in the second stage are
// listed in the result, and the command still succeeds.
builtins::Result<Reply> createLock(Invocation& inv, const ServerFlags& flags) {
  auto options = verifiedOptions(inv);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  if (inv.args.empty()) {
    return builtins::ThrowErr(te::BuildTavixError(te::CategoryInvocation, te::ErrorCodeInvocation_InvalidArgs,
                                                  "invalid args",
                                                  "Missing file paths in command. Use the command as 'tavix lock "
                                                  "myfile.txt \"dir/another file.jpeg\"'")
                                  .ToError());
  }
  std::vector<std::string> words{"fstat"};
  words.insert(words.end(), inv.args.begin(), inv.args.end());
  auto results = tavix::RunQ7Command(words, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto stats = tavix::UnpackQ7Response<tavix::Q7FstatResponse>(*results);
  if (!stats.ok()) return builtins::ThrowErr(stats.error());
  // One missing file ends the command here, whereas the same message during the lock itself is
  // recorded as a failure of that file alone.
  for (const tavix::TavixMessage& message : stats->Messages) {
    if (!isNoSuchFile(message)) continue;
    return builtins::ThrowErr(filesError(
        te::ErrorCodeFiles_NoSuchFile, "no such file",
        fmt::format("File {} does not exist or has not been added", tavix::RemoveTrailingDashContent(message.Message))));
  }

  bool exclusive = flags.Bool("exclusive");
  tavix::CmdCreateLock result;
  std::vector<tavix::Q7FstatResponse> toLock;
  for (const tavix::Q7FstatResponse& record : stats->Records) {
    bool hasLockType = record.Type.find("+l") != std::string::npos;
    // Only exclusive locks require the head revision. This test precedes the others, so it also
    // covers files whose type already has "+l".
    if (exclusive && record.HaveRev != record.HeadRev) {
      return builtins::ThrowErr(
          filesError(te::ErrorCodeFiles_OutOfSync, "out of sync",
                     fmt::format("{} revision {} is behind the latest head revision {}", record.DepotFile,
                                 record.HaveRev, record.HeadRev)));
    }
    // An empty Change means the file is in no changelist, that is, not open.
    if (!hasLockType && record.Change.empty()) {
      return builtins::ThrowErr(filesError(
          te::ErrorCodeFiles_NotOpen, "file not open",
          fmt::format("File {} cannot be locked as it is not open for add or edit. Run\n\n  tavix open \"{}\"\n",
                      record.DepotFile, record.DepotFile)));
    }
    if (!hasLockType) {
      toLock.push_back(record);
      continue;
    }
    // From here on the type has "+l". A plain lock on such a file is an error that points to
    // opening it instead; an exclusive lock finds its goal already met and records
    // kAlreadyHaveLock, so the remaining files still get their turn.
    if (!exclusive) {
      return builtins::ThrowErr(filesError(
          te::ErrorCodeFiles_HasExclusiveLock, "marked as exclusive",
          fmt::format("The file {} is of type {} and cannot be locked for submit. Open the file via\n\n  tavix open "
                      "\"{}\"\n\n. The command will automatically lock the file and only you will be able to edit it.",
                      record.DepotFile, record.Type, record.DepotFile)));
    }
    result.FailedLocks.push_back(failure(kAlreadyHaveLock, fileOf(record)));
  }

  // toLock may be empty, for instance when every file already had the "+l" type; both functions
  // then return an empty outcome without calling the server.
  auto outcome = exclusive ? acquirePessimisticLocks(toLock, *options) : acquireOptimisticLocks(toLock, *options);
  if (!outcome.ok()) return builtins::ThrowErr(outcome.error());
  result.CreatedLocks = std::move(outcome->created);
  // Appends, so the files found already locked during the checks stay at the front of the list.
  result.FailedLocks.insert(result.FailedLocks.end(), outcome->failed.begin(), outcome->failed.end());
  return ServerReply(std::move(result), createLockText,
                     [](const tavix::CmdCreateLock& record) { return record.ToProto(); });
}

builtins::Result<Reply> removeLock(Invocation& inv, const ServerFlags& flags) {
  if (inv.args.empty()) {
    return builtins::Throw(
        "Missing paths to unlock. Use the command as 'tavix unlock myfile.txt \"dir/another file.jpeg\"'");
  }
  auto options = verifiedOptions(inv);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  bool close = flags.Bool("close");
  // With --close the files are given up through "revert -k" instead of "unlock". Both answers are
  // unpacked into the same record type, so the rest of the function need not know which command
  // ran.
  std::vector<std::string> words = close ? std::vector<std::string>{"revert", "-k"} : std::vector<std::string>{"unlock"};
  words.insert(words.end(), inv.args.begin(), inv.args.end());
  auto results = RunServer(words, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto unlocked = tavix::UnpackQ7Response<tavix::Q7LockResponse>(*results);
  if (!unlocked.ok()) return builtins::ThrowErr(unlocked.error());
  tavix::CmdRemoveLock result{std::move(unlocked->Records)};
  std::string verb = close ? "Unlocked and closed " : "Unlocked ";
  // The verb is captured by value because the printer runs after this function has returned.
  return ServerReply(
      std::move(result),
      [verb](const tavix::CmdRemoveLock& record) -> std::string {
        // Unlocking nothing is still a success; the yellow line tells the user that no file was
        // affected.
        if (record.Unlocked.empty()) return builtins::Yellow("Did not unlock any files.") + "\n";
        if (record.Unlocked.size() == 1) return builtins::Green(verb + record.Unlocked[0].DepotFile) + "\n";
        std::string lines;
        for (const tavix::Q7LockResponse& lock : record.Unlocked) lines += "  " + builtins::Gray(lock.DepotFile) + "\n";
        return fmt::format("{}\n\n{}\n", builtins::Green(verb + "the following files:"), lines);
      },
      [](const tavix::CmdRemoveLock& record) { return record.ToProto(); });
}

// --- fetch locks, get locks ------------------------------------------------------

// The lock listing; `widen` lines the depot paths up behind the actions.
std::string locksText(const tavix::CmdGetLocks& locks, bool widen) {
  if (locks.Locks.empty()) return "No locked files.\n";
  size_t longestAction = 0;
  for (const tavix::CmdGetLock& lock : locks.Locks) longestAction = std::max(longestAction, lock.Action.size());
  std::string text = "\n";
  for (const tavix::CmdGetLock& lock : locks.Locks) {
    std::string action = " [" + lock.Action + "]";
    // The brackets and the leading space add 3 characters to the action. With "edit" and "delete"
    // the longest is 6, the width 9, and " [edit]" with its 7 characters gets 2 blanks. Padding is
    // done before colouring, so that colour codes do not count towards the width.
    if (widen) action.resize(std::max(action.size(), longestAction + 3), ' ');
    // Five blanks take the place of the key for other people's locks, which keeps the columns
    // aligned. Empty user and client names are left out, brackets included.
    text += fmt::format("{}{}{} {} {}{}\n", lock.OurLock ? "  🔑 " : "     ", builtins::Gray(TypeTag(lock.Type)),
                        builtins::Gray(action), ActionColour(lock.Action, lock.DepotFile),
                        lock.User.empty() ? "" : builtins::Gray("[" + lock.User + "]"),
                        lock.Client.empty() ? "" : builtins::Gray("[" + lock.Client + "]"));
  }
  return text + "\n";
}

// The warning becomes part of the human text alone; the record behind the other formats does not
// contain it.
Reply locksReply(tavix::CmdGetLocks locks, bool widen, std::string warning = {}) {
  return ServerReply(
      std::move(locks),
      [widen, warning](const tavix::CmdGetLocks& record) { return warning + locksText(record, widen); },
      [](const tavix::CmdGetLocks& record) { return record.ToProto(); });
}

// The stream path argument of "opened -a": the workspace's stream and
// everything below it. The separator matters: "//proj/main..." would also
// match the sibling stream "//proj/main-old".
std::string streamFiles(const std::string& stream) { return stream + "/..."; }

// Works outside a repository as well. Inside one, the listing is narrowed to the workspace's
// stream and stored in the cache; outside, every workspace's opens are listed and nothing is
// stored.
builtins::Result<Reply> fetchLocks(Invocation& inv, const ServerFlags&) {
  auto options = verifiedOptions(inv);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto repository = inv.OpenRepository();
  // Null stands for "not in a repository" from here on, so a failure to open one is not an error.
  // The pointer refers to the local result above and is valid only while that lives.
  const repo::Repository* opened = repository.ok() ? &*repository : nullptr;

  std::vector<std::string> words{"opened", "-a"};
  if (opened) {
    tavix::CmdGetInfo info;
    auto meta = repo::ReadCachedJsonFile(kInfoCacheFile, info, *opened);
    if (!meta.ok()) {
      // Only a missing info cache leads to a fetch; other read errors end the command.
      if (!meta.error().IsNotExist()) {
        return builtins::Throwf("Error reading cache file {}: {}", kInfoCacheFile, meta.error().Message());
      }
      auto fetched = FetchInfo(opened, true, *options);
      if (!fetched.ok()) return builtins::ThrowErr(fetched.error());
      info = std::move(*fetched);
    }
    // A workspace without a stream has nothing to narrow the listing to.
    if (!info.Info.ClientStream.empty()) words.push_back(streamFiles(info.Info.ClientStream));
  }
  auto results = tavix::RunQ7Command(words, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  builtins::AbsPath cwd = builtins::NewAbsPath(options->Cwd);
  std::string user = tavix::GetQ7User(cwd);
  std::string client = tavix::GetQ7Client(cwd);

  tavix::CmdGetLocks locks;
  for (const q7::Q7Result& result : *results) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    if (!dict) {
      // Messages from the server are skipped; a result that is neither a dictionary nor a message
      // ends the command.
      if (std::holds_alternative<q7::Q7Message>(result)) continue;
      return builtins::Throw("Failed to read info response from q7.");
    }
    tavix::Q7OpenedResponse record;
    if (builtins::Error err = tavix::UnmarshalQ7(*dict, record)) return builtins::ThrowErr(err);
    // "opened" also returns files that are open without a lock; these are left out.
    if (!dict->count("ourLock")) continue;
    tavix::CmdGetLock lock;
    lock.Action = record.Action;
    lock.Client = record.Client;
    lock.ClientFile = record.ClientFile;
    lock.DepotFile = record.DepotFile;
    lock.LockedForEdit = record.Type.find("edit") != std::string::npos && record.Type.find("+l") != std::string::npos;
    // The same user's lock from another client is not marked as ours, because it cannot be told
    // apart by user alone.
    lock.OurLock = record.User == user && record.Client == client;
    std::string prefix = "//" + record.Client + "/";
    // Strips the client's root: for client "ws", "//ws/src/a.txt" becomes "src/a.txt". The slash
    // at the end of the prefix keeps "//ws2/..." from matching. A path without the prefix is kept
    // whole.
    lock.RelPath = record.ClientFile.starts_with(prefix) ? record.ClientFile.substr(prefix.size()) : record.ClientFile;
    lock.AbsPath = opened ? opened->Workdir.Join(lock.RelPath).String() : builtins::CleanPath(lock.RelPath);
    lock.Type = record.Type;
    lock.User = record.User;
    locks.Locks.push_back(std::move(lock));
  }
  if (opened) {
    // An empty listing is written too, so locks that have since been released disappear from the
    // cache.
    repo::CacheInformation meta{.TTL = 0, .TTW = kLocksTimeToWarn};
    if (builtins::Error err = repo::WriteCachedJsonFile(kLocksCacheFile, locks, meta, *opened)) {
      return builtins::ThrowErr(err);
    }
  }
  return locksReply(std::move(locks), true);
}

// Answers from the cache file that fetchLocks writes and turns to the server for the listing only
// when that file is absent.
builtins::Result<Reply> getLocks(Invocation& inv, const ServerFlags& flags) {
  // The options serve as a check only; the cached listing does not depend on them.
  auto options = verifiedOptions(inv);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto repository = inv.OpenRepository();
  if (!repository.ok()) {
    return builtins::Throw(
        "The command `tavix get locks` can only be called from within a tavix repository. Use `tavix fetch locks` "
        "instead.");
  }
  tavix::CmdGetLocks locks;
  auto meta = repo::ReadCachedJsonFile(kLocksCacheFile, locks, *repository);
  if (!meta.ok()) {
    // A missing cache, and one that cannot be decoded, are fetched anew.
    if (meta.error().IsNotExist()) return fetchLocks(inv, flags);
    return builtins::Throwf("Error reading cache file {}: {}", kLocksCacheFile, meta.error().Message());
  }
  std::string warning;
  // A cache written at 12:00 draws the warning once it is past 12:15. Its content is shown all the
  // same; age alone never triggers a fetch.
  if (std::chrono::system_clock::now() > meta->Timestamp + std::chrono::nanoseconds(meta->TTW)) {
    warning = builtins::Yellow(
                  "The cache has not been updated in a while and might be outdated. Call `tavix fetch locks` to "
                  "update.") +
              "\n";
  }
  return locksReply(std::move(locks), false, warning);
}

}  // namespace

// The four actions share one signature. fetchLocks takes the flags just to match it, which is also
// what lets getLocks call it directly with its own arguments.
void registerServerLockCommands(Tree& tree) {
  AddServerCommand(tree, "create lock", createLock);
  AddServerCommand(tree, "remove lock", removeLock);
  AddServerCommand(tree, "fetch locks", fetchLocks);
  AddServerCommand(tree, "get locks", getLocks);
}

}  // namespace cmd
