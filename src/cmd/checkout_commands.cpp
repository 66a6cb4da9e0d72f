// checkout: open files on the server for the current workspace, for add, and
// for edit where the server already holds them.
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "cmd/serverflags.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/tavix_errors/tavix_errors.h"
#include "interop/tavix/classify.h"
#include "interop/tavix/files.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

// Both stay empty when the flags aren't given; the handler passes them on to ServerCallOptions as
// they are.
struct CheckoutFlags {
  std::string user;
  std::string port;
};

// The heading brings its own line breaks, and each file adds one indented line: type tag and
// action in gray, then the depot path through `colour`. No blank line closes the block, so a
// second block starts right under the last file of the first.
std::string fileBlock(const char* heading, const std::vector<tavix::Q7FileResponse>& files,
                      std::string (*colour)(std::string_view)) {
  std::string text = heading;
  for (const tavix::Q7FileResponse& file : files) {
    text += fmt::format("  {}{} {}\n", builtins::Gray(TypeTag(file.Type)), builtins::Gray(" [" + file.Action + "]"),
                        colour(file.DepotFile));
  }
  return text;
}

// A single file gets a sentence, more get lists. One add plus one edit makes a total of 2, so it
// prints two blocks of one file each.
std::string printCheckout(const tavix::CmdCheckout& result) {
  size_t total = result.OpenedForAdd.size() + result.OpenedForEdit.size();
  if (total == 0) return "No files were opened.\n";
  if (total == 1) {
    // With a total of 1, an empty add list means the edit list holds the one file, so index 0 is
    // valid in either branch.
    if (!result.OpenedForAdd.empty()) {
      return builtins::Green(fmt::format("{} was opened for add.", result.OpenedForAdd[0].DepotFile)) + "\n";
    }
    return builtins::Blue(fmt::format("{} was opened for edit.", result.OpenedForEdit[0].DepotFile)) + "\n";
  }
  std::string text;
  if (!result.OpenedForAdd.empty()) {
    text += fileBlock("Opened the following files for add:\n\n", result.OpenedForAdd, builtins::Green);
  }
  if (!result.OpenedForEdit.empty()) {
    text += fileBlock("Opened the following files for edit:\n\n", result.OpenedForEdit, builtins::Blue);
  }
  return text;
}

// Tries every argument as an add first and lets the server's answer pick out the edits. For a new
// a.txt and an existing b.txt, a.txt lands in OpenedForAdd, while b.txt comes back as a
// CannotAddExistingFileError message and goes into the second call. A failure in that second call
// returns an error without reverting the adds.
builtins::Result<Reply> checkout(Invocation& inv, const CheckoutFlags& flags) {
  auto options = ServerCallOptions(inv, flags.user, flags.port);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  tavix::CmdCheckout result;
  std::vector<std::string> toEdit;
  // Without arguments neither server call is made, and the reply reads "No files were opened."
  if (!inv.args.empty()) {
    auto added = tavix::AddFiles(inv.args, {}, tavix::Q7OpenOptions{}, *options);
    if (!added.ok()) return builtins::ThrowErr(added.error());
    // Only Files is moved out; Messages is still read by the loop below.
    result.OpenedForAdd = std::move(added->Files);
    for (const tavix::TavixMessage& message : added->Messages) {
      if (tavix::Is<tavix::CannotAddExistingFileError>(message)) {
        // The path to edit is cut from the message text, not matched back to the argument, so it
        // depends on the message's wording.
        toEdit.push_back(tavix::RemoveTrailingDashContent(message.Message));
      }
    }
  }
  if (!toEdit.empty()) {
    auto edited = tavix::EditFiles(toEdit, tavix::Q7OpenOptions{}, *options);
    if (!edited.ok()) return builtins::ThrowErr(edited.error());
    result.OpenedForEdit = std::move(edited->Files);
    for (const tavix::TavixMessage& message : edited->Messages) {
      // The first such message turns the whole command into an error, so files opened by either
      // call go unlisted.
      if (!tavix::Is<tavix::ExclusiveFileAlreadyOpen>(message)) continue;
      std::string path = tavix::RemoveTrailingDashContent(message.Message);
      return builtins::ThrowErr(
          te::BuildTavixError(te::CategoryFiles, te::ErrorCodeFiles_ExclusiveFileAlreadyOpened,
                              "exclusive lock claimed",
                              fmt::format("The file {} is marked for exclusive locks and claimed by somebody else. "
                                          "Run:\n\n  tavix get q7fstat \"{}\"\n\n",
                                          path, path))
              .ToError());
    }
  }
  return Reply::Record(std::move(result), printCheckout, [](const tavix::CmdCheckout& r) { return r.ToProto(); });
}

}  // namespace

void registerServerFileCommands(Tree& tree) {
  // Shared with the handler, which reads the values only when the command runs, after this
  // function has returned.
  auto flags = std::make_shared<CheckoutFlags>();
  CLI::App* command = tree.Add({.parent = "", .name = "checkout", .shortHelp = "Open a file for add or edit on the server."},
                               [flags](Invocation& inv) { return checkout(inv, *flags); });
  AddOption(command, "-u,--user", flags->user, "the q7 user to login");
  AddOption(command, "-p,--port", flags->port, "the q7 port to login");
}

}  // namespace cmd
