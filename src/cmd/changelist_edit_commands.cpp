// update changelist and remove changelist: edit pending changelists on the
// server. Each step is one server call; a failure ends the command and
// leaves the steps before it done on the server (a description updated
// before a failed reopen stays updated), which the error makes no attempt
// to undo.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "cmd/sync_commands.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/tavix_errors/tavix_errors.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

// Moves the files into `target` ("default" or a number) and lists the
// server's records of the move; a first result that is a message moves
// nothing worth listing and is no error.
builtins::Error reopenInto(const std::string& target, const std::vector<std::string>& files,
                           const tavix::GlobalFlags& options, tavix::CmdUpdateChangelist& result) {
  std::vector<std::string> words{"reopen", "-c", target};
  words.insert(words.end(), files.begin(), files.end());
  auto results = tavix::RunQ7Command(words, {}, options);
  if (!results.ok()) return results.error();
  if (results->empty()) return builtins::Throw("No response from q7.");
  auto moved = tavix::UnpackQ7Response<tavix::Q7ReopenResponse>(*results);
  if (!moved.ok()) return moved.error();
  for (tavix::Q7ReopenResponse& record : moved->Records) {
    if (!record.Change.empty()) result.Moved.push_back(std::move(record));
  }
  return {};
}

builtins::Result<Reply> updateChangelist(Invocation& inv, const ServerFlags& flags) {
  if (inv.args.empty()) {
    return builtins::Throw("Missing changelist number. Use the command as 'tavix update changelist 16'");
  }
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto workdir = inv.Workdir();
  if (!workdir.ok()) return builtins::ThrowErr(workdir.error());
  if (builtins::Error err = tavix::VerifyCurrentClientCwd(*workdir, *options)) return builtins::ThrowErr(err);
  auto number = ChangelistNumber(inv.args[0]);
  if (!number.ok()) return builtins::ThrowErr(number.error());

  std::string message = flags.Text("message");
  if (!message.empty()) {
    auto spec = tavix::RunQ7CommandSpec({"change", "-o", *number}, {{"Description", message}}, *options);
    if (!spec.ok()) return builtins::ThrowErr(spec.error());
    auto saved = tavix::RunQ7Command({"change", "-i"}, {*spec}, *options);
    if (!saved.ok()) return builtins::ThrowErr(saved.error());
    if (saved->empty()) return builtins::ThrowErr(NoResponseError(*options));
  }
  tavix::CmdUpdateChangelist result;
  if (auto added = flags.List("add"); !added.empty()) {
    if (builtins::Error err = reopenInto(*number, added, *options, result)) return builtins::ThrowErr(err);
  }
  if (auto removed = flags.List("remove"); !removed.empty()) {
    if (builtins::Error err = reopenInto("default", removed, *options, result)) return builtins::ThrowErr(err);
  }
  bool described = !message.empty();
  return ServerReply(
      std::move(result),
      [described](const tavix::CmdUpdateChangelist& r) -> builtins::Result<std::string> {
        std::string text;
        if (described) text += builtins::Green("Updated Changelist description.") + "\n";
        for (const tavix::Q7ReopenResponse& moved : r.Moved) {
          text += builtins::Green(fmt::format("Moved {}#{} to {}", moved.DepotFile, moved.WorkRev, moved.Change)) + "\n";
        }
        return text + "\n";
      },
      [](const tavix::CmdUpdateChangelist& r) { return r.ToProto(); });
}

builtins::Result<Reply> removeChangelist(Invocation& inv, const ServerFlags& flags) {
  if (inv.args.empty()) {
    return builtins::Throw("Missing changelist number. Use the command as 'tavix remove changelist 16'");
  }
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  // Every argument is checked before the first deletion, so a typing error
  // in the last one deletes nothing.
  std::vector<std::string> numbers;
  for (const std::string& argument : inv.args) {
    auto number = ChangelistNumber(argument);
    if (!number.ok()) return builtins::ThrowErr(number.error());
    numbers.push_back(*number);
  }
  // The no-response error names the server; it is looked up once.
  tavix::GlobalFlags named = *options;
  if (named.Port.empty()) named.Port = tavix::GetQ7Port(builtins::NewAbsPath(options->Cwd));
  for (const std::string& number : numbers) {
    auto results = tavix::RunQ7Command({"change", "-d", number}, {}, *options);
    if (!results.ok()) return builtins::ThrowErr(results.error());
    if (results->empty()) return builtins::ThrowErr(NoResponseError(named));
    for (const tavix::TavixMessage& message : tavix::UnpackQ7ResponseMessages(*results)) {
      if (tavix::Is<tavix::ChangeHasOpenFiles>(message)) {
        return builtins::ThrowErr(te::BuildTavixError(te::CategoryChangelists, te::ErrorCodeChangelists_HasOpenFiles,
                                                      "has open files", message.Message)
                                      .ToError());
      }
    }
  }
  std::string text = inv.args.size() == 1 ? fmt::format("Succesfully deleted changelist {}.", inv.args[0])
                                          : fmt::format("Succesfully deleted changelists {}.", fmt::join(inv.args, ", "));
  return ServerReply(
      te::CmdGenericAction{std::move(text)},
      [](const te::CmdGenericAction& r) -> builtins::Result<std::string> { return builtins::Green(r.Message) + "\n"; },
      [](const te::CmdGenericAction& r) { return r.ToProto(); });
}

}  // namespace

void registerChangelistEditCommands(Tree& tree) {
  AddServerCommand(tree, "update changelist", updateChangelist);
  AddServerCommand(tree, "remove changelist", removeChangelist);
}

}  // namespace cmd
