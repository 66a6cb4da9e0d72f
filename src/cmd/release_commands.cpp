// release, resolve and remove readonly: finishing the work on opened files.
//
// release and resolve report per-file outcomes as data (closed, unlocked,
// resolved, skipped); only a failure of the whole call ends them. remove
// readonly is local: it changes permissions only of what lies inside the
// working directory, judged on resolved paths, so neither ".." nor a link
// inside the workspace can lead it to a file elsewhere.
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/tavix_errors/tavix_errors.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

// --- release ---------------------------------------------------------------------

std::string releaseText(const tavix::CmdRelease& result) {
  // The result is put into words in three forms: nothing closed, one file named inside the
  // sentence, or a headline followed by a list.
  const auto& closed = result.Closed;
  if (closed.empty()) return "Did not close any files.\n";
  if (closed.size() == 1) {
    const tavix::Q7RevertResponse& only = closed.front();
    return builtins::Green(fmt::format("Closed {}{}", only.Unlocked ? "and unlocked " : "", only.DepotFile)) + "\n";
  }
  bool anyUnlocked = false;
  // One unlocked entry is enough to change the headline and the indent of every row, so the flag
  // has to be known before the first row is written.
  for (const auto& entry : closed) anyUnlocked = anyUnlocked || entry.Unlocked;
  std::string text = fmt::format("Closed {}the following files:\n\n", anyUnlocked ? "(and unlocked) " : "");
  for (const tavix::Q7RevertResponse& entry : closed) {
    // With an unlocked file in the list, rows without the symbol get five spaces, which matches
    // two spaces, a symbol two columns wide and one space, so the action brackets line up. With
    // none unlocked, two spaces do for all rows.
    std::string indent = !anyUnlocked ? "  " : entry.Unlocked ? "  🔓 " : "     ";
    text += fmt::format("{}{} {}\n", indent, builtins::Gray(" [" + entry.Action + "]"),
                        ActionColour(entry.Action, entry.DepotFile));
  }
  return text;
}

// Sends one revert for all given files and turns each returned dictionary into an entry of the
// reply. Errors from the options or from the call itself end it before any entry is built.
builtins::Result<Reply> release(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  // Without --discard-changes each file is closed on the server and its
  // local copy keeps its content.
  std::vector<std::string> words{"revert"};
  if (!flags.Bool("discard-changes")) words.push_back("-k");
  // The user's files follow the switch, in the order given, so all of them travel in a single
  // call.
  words.insert(words.end(), inv.args.begin(), inv.args.end());
  auto results = tavix::RunQ7Command(words, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  tavix::CmdRelease released;
  for (const q7::Q7Result& result : *results) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    // Results of another kind than a dictionary carry no file fields and are passed over, so they
    // do not show up in the count of closed files.
    if (dict == nullptr) continue;
    tavix::Q7RevertResponse entry;
    // One dictionary that cannot be unpacked ends the command with its error, and the entries
    // gathered before it are not reported.
    if (builtins::Error err = tavix::UnmarshalQ7(*dict, entry)) return builtins::ThrowErr(err);
    // The presence of the key decides, whatever its value. It is set after the unpacking, so this
    // test has the last word on the field.
    entry.Unlocked = dict->count("unlocked") != 0;
    released.Closed.push_back(std::move(entry));
  }
  return ServerReply(std::move(released), releaseText,
                     [](const tavix::CmdRelease& result) { return result.ToProto(); });
}

// --- resolve ---------------------------------------------------------------------

constexpr int kResolveSkippedSubCode = 130;
// A message counts as a skipped file only when this code and the sub code above both match.
constexpr int kResolveSkippedUniqueCode = 7298;
constexpr std::string_view kSkippedSuffix = " - resolve skipped.";

// Once either list has an entry, both sections are printed, and an empty one says so in a
// sentence. Only when both are empty does the short answer stand alone.
std::string resolveText(const tavix::CmdResolve& result) {
  if (result.ResolvedFiles.empty() && result.SkippedFiles.empty()) return "No actions taken.\n";
  std::string text;
  if (result.ResolvedFiles.empty()) {
    text += "No files were resolved.\n";
  } else {
    text += "The following files were resolved:\n\n";
    for (const auto& file : result.ResolvedFiles) text += "  " + builtins::Gray(file.ToFile) + "\n";
  }
  text += "\n";
  if (result.SkippedFiles.empty()) {
    text += "No files were skipped.\n";
  } else {
    text += "The following files were skipped:\n\n";
    for (const auto& file : result.SkippedFiles) text += "  " + builtins::Gray(file) + "\n";
  }
  return text + "\n";
}

// Checks the flags and then the client workspace before it sends a single resolve, and sorts the
// answer into resolved records and skipped paths.
builtins::Result<Reply> resolve(Invocation& inv, const ServerFlags& flags) {
  bool mine = flags.Bool("mine");
  bool theirs = flags.Bool("theirs");
  if (mine && theirs) {
    return builtins::ThrowErr(te::BuildTavixError(te::CategoryInvocation, te::ErrorCodeInvocation_InvalidFlags,
                                                  "invalid flags", "Cannot call the command with both --mine or --theirs.")
                                  .ToError());
  }
  // Exactly one accept switch is sent. The test above has already refused both flags together, so
  // the order of this choice does not matter.
  std::string accept = mine ? "-ay" : theirs ? "-at" : "-a";
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  // A true value here is an error. The check stands ahead of the call, so a workspace that does
  // not match the working directory ends the command with nothing resolved.
  if (builtins::Error err = tavix::VerifyCurrentClientCwd(builtins::NewAbsPath(options->Cwd))) {
    return builtins::ThrowErr(err);
  }
  std::vector<std::string> words{"resolve", accept};
  words.insert(words.end(), inv.args.begin(), inv.args.end());
  auto results = tavix::RunQ7Command(words, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());

  tavix::CmdResolve resolved;
  // An unpack that fails leaves both lists empty; the command still reports.
  auto unpacked = tavix::UnpackQ7Response<tavix::Q7ResolveResponse>(*results);
  if (unpacked.ok()) {
    for (const tavix::TavixMessage& message : unpacked->Messages) {
      if (message.SubCode != kResolveSkippedSubCode || message.UniqueCode != kResolveSkippedUniqueCode) continue;
      std::string path = message.Message;
      // Cuts the message down to the path: "//depot/a.txt - resolve skipped." has 32 characters,
      // the suffix 19, and the 13 of "//depot/a.txt" remain. A message with another ending is
      // listed whole.
      if (path.size() > 18 && path.ends_with(kSkippedSuffix)) path.resize(path.size() - kSkippedSuffix.size());
      resolved.SkippedFiles.push_back(std::move(path));
    }
    for (tavix::Q7ResolveResponse& record : unpacked->Records) {
      // A record with an empty How does not count as resolved and is left out of the reply.
      if (!record.How.empty()) resolved.ResolvedFiles.push_back(std::move(record));
    }
  }
  return ServerReply(std::move(resolved), resolveText,
                     [](const tavix::CmdResolve& result) { return result.ToProto(); });
}

// --- remove readonly ---------------------------------------------------------------

builtins::Result<std::string> resolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath needs the path to exist, so a missing file ends as an error here and never reaches
  // the comparison. The buffer must hold PATH_MAX bytes, and errno is read at once, before another
  // call can change it.
  if (realpath(path.c_str(), resolved) == nullptr) {
    return builtins::ThrowErr(builtins::Error::FromErrno(errno, "resolve", path));
  }
  return std::string(resolved);
}

// Compares text only, so both arguments must already be resolved. The root counts as within
// itself.
bool isWithin(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // The closing slash makes the match end at a folder name: for root "/work/ws" the path
  // "/work/ws2/a" fails against "/work/ws/". A root of "/" already ends in one, and a second would
  // match nothing.
  std::string prefix = root.ends_with('/') ? root : root + "/";
  return path.starts_with(prefix);
}

std::string removeReadonlyText(const tavix::CmdRemoveReadonly& result) {
  const auto& files = result.HandledFiles;
  if (files.empty()) return "No files were changed.\n";
  if (files.size() == 1) return builtins::Green("Removed the read-only flag for " + files.front()) + "\n";
  std::string text = builtins::Green("\nRemoved the read-only flag for the following files:\n\n");
  for (const std::string& file : files) text += "  " + file + "\n";
  return text + "\n";
}

// Needs no server, so the flags stay unused. The path is made absolute, resolved, compared with
// the resolved working directory and only then handed to the walk.
builtins::Result<Reply> removeReadonly(Invocation& inv, const ServerFlags&) {
  if (inv.args.empty()) {
    return builtins::Throw("Missing a path. Use the command as 'tavix remove readonly my/file.txt'");
  }
  auto workdir = inv.Workdir();
  if (!workdir.ok()) return builtins::ThrowErr(workdir.error());
  std::string given = inv.args.front();
  // Backslashes become slashes before the test for an absolute path, so "art\hero.png" is looked
  // up as "art/hero.png" below the working directory.
  for (char& c : given) {
    if (c == '\\') c = '/';
  }
  builtins::AbsPath target = given.starts_with('/') ? builtins::NewAbsPath(given) : workdir->Join(given);

  // Both sides resolved (links and ".." alike) before they are compared, so
  // a sibling folder that shares a prefix, a ".." and a link pointing out of
  // the workspace are all outside.
  auto root = resolvedPath(workdir->String());
  if (!root.ok()) return builtins::ThrowErr(root.error());
  auto real = resolvedPath(target.String());
  if (!real.ok()) return builtins::ThrowErr(real.error());
  // This has to come before the walk, which then receives the resolved path that was compared and
  // not the one the user typed.
  if (!isWithin(*real, *root)) {
    return builtins::Throw("Given path points outside of working directory. Abandoning operation.");
  }
  // The walk below the resolved path follows no links.
  auto handled = ioutils::RemoveReadOnly(builtins::NewAbsPath(*real));
  if (!handled.ok()) return builtins::ThrowErr(handled.error());

  // Reported under the working directory as the user named it.
  tavix::CmdRemoveReadonly result;
  for (const builtins::AbsPath& path : *handled) {
    const std::string& text = path.String();
    // If the working directory "/home/me/ws" is a link to "/data/ws", then "/data/ws/a.txt" loses
    // its first 8 characters and is reported as "/home/me/ws/a.txt".
    result.HandledFiles.push_back(text.starts_with(*root) ? workdir->String() + text.substr(root->size()) : text);
  }
  return ServerReply(std::move(result), removeReadonlyText,
                     [](const tavix::CmdRemoveReadonly& r) { return r.ToProto(); });
}

}  // namespace

void registerReleaseCommands(Tree& tree) {
  AddServerCommand(tree, "release", release);
  AddServerCommand(tree, "resolve", resolve);
  AddServerCommand(tree, "remove readonly", removeReadonly);
}

}  // namespace cmd
