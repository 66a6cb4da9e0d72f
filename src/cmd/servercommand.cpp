/*
 * Turns entries of the server command table into nodes of the command tree and gives their actions
 * the shared steps of a server call. AddServerCommand looks up a path and, for the command and
 * each alias, creates a ServerFlags object that the parser writes into and the action reads later.
 * An action then builds its options with ServerCallOptions and hands them to RunServer, which
 * returns the results or an error, a run without any response included. The remaining functions
 * cut piped input into lines and shape server text for the terminal.
 */
#include "cmd/servercommand.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/app.h"
#include "core/builtins/color.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"
#include "core/tavix_errors/tavix_errors.h"
#include "core/utils/utils.h"

namespace cmd {

namespace te = tavix_errors;

std::string ServerFlags::Text(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return {};
  // get_if gives null when the flag holds another type, so a mismatch ends in the same empty
  // string as an unknown name instead of an exception.
  const auto* value = std::get_if<std::string>(&it->second);
  return value ? *value : std::string();
}

bool ServerFlags::Bool(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return false;
  const auto* value = std::get_if<bool>(&it->second);
  return value && *value;
}

int ServerFlags::Int(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return 0;
  const auto* value = std::get_if<int>(&it->second);
  return value ? *value : 0;
}

std::vector<std::string> ServerFlags::List(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return {};
  const auto* value = std::get_if<std::vector<std::string>>(&it->second);
  return value ? *value : std::vector<std::string>();
}

// Must run before Slot, which throws for a name that has no entry. It also fixes which alternative
// of the variant the entry holds, and the std::get calls in bindFlags rely on that. Defining a
// name again puts its default back.
void ServerFlags::Define(const ServerFlagDef& def) {
  Value initial;
  switch (def.type) {
    case FlagType::Text:
      initial = std::string();
      break;
    case FlagType::Bool:
      initial = false;
      break;
    case FlagType::Int:
      initial = def.intDefault;
      break;
    case FlagType::TextList:
      initial = std::vector<std::string>();
      break;
  }
  values_[std::string(def.name)] = std::move(initial);
}

namespace {

// Binds the flags of `flagDefs` on the command to the values object, which
// lives as long as the command's action.
void bindFlags(CLI::App* command, const std::vector<ServerFlagDef>& flagDefs, ServerFlags& values) {
  for (const ServerFlagDef& def : flagDefs) {
    values.Define(def);
    // Name "user" with shorthand "u" becomes "-u,--user"; without a shorthand it is just "--user".
    std::string names = def.shorthand.empty() ? fmt::format("--{}", def.name)
                                              : fmt::format("-{},--{}", def.shorthand, def.name);
    std::string usage(def.usage);
    // The parser is bound to the value inside this slot. Adding later flags does not disturb it,
    // because std::map leaves existing nodes where they are.
    ServerFlags::Value& slot = values.Slot(def.name);
    switch (def.type) {
      case FlagType::Text:
        AddOption(command, names, std::get<std::string>(slot), usage);
        break;
      case FlagType::Bool:
        AddFlag(command, names, std::get<bool>(slot), usage);
        break;
      case FlagType::Int:
        ShowDefault(AddOption(command, names, std::get<int>(slot), usage));
        break;
      case FlagType::TextList:
        AddOption(command, names, std::get<std::vector<std::string>>(slot), usage);
        break;
    }
  }
}

CLI::App* addOne(Tree& tree, const ServerCommandDef& def, const std::vector<ServerFlagDef>& flagDefs,
                 const ServerAction& run) {
  std::string parent(def.parent);
  if (!parent.empty()) tree.AddGroup("", parent, std::string(ServerGroupHelp(parent)));
  std::string longHelp(def.longHelp);
  if (!def.example.empty()) longHelp += "\n" + std::string(def.example);
  std::string_view words = def.words;
  // In "client [name] [path]" the first blank is at 6, so the usage becomes "[name] [path]". A
  // lone "ping" has no blank and gets an empty usage.
  size_t blank = words.find(' ');
  // A command and its aliases each get their own values object. The action's copy of the pointer
  // keeps it alive after this function returns, and the references bound by bindFlags depend on
  // that.
  auto values = std::make_shared<ServerFlags>();
  CLI::App* command = tree.Add({.parent = parent,
                                .name = std::string(def.Name()),
                                .shortHelp = std::string(def.shortHelp),
                                .longHelp = longHelp,
                                .minArgs = def.minArgs,
                                .usage = blank == std::string_view::npos ? "" : std::string(words.substr(blank + 1))},
                               [values, run](Invocation& inv) { return run(inv, *values); });
  if (command) bindFlags(command, flagDefs, *values);
  return command;
}

}  // namespace

CLI::App* AddServerCommand(Tree& tree, std::string_view path, ServerAction run) {
  const ServerCommandDef* def = FindServerCommand(path);
  // An alias path is refused too: aliases are registered only through the command they name, by
  // the loop below.
  if (def == nullptr || !def->aliasOf.empty()) {
    fmt::print(stderr, "AddServerCommand: \"{}\" is no server command of the table\n", path);
    std::abort();
  }
  CLI::App* command = addOne(tree, *def, def->flags, run);
  for (const ServerCommandDef& alias : ServerCommandTable()) {
    if (alias.aliasOf == path) addOne(tree, alias, def->flags, run);
  }
  return command;
}

builtins::Result<tavix::GlobalFlags> ServerCallOptions(const Invocation& inv, const ServerFlags& flags) {
  auto workdir = inv.Workdir();
  if (!workdir.ok()) return builtins::ThrowErr(workdir.error());
  tavix::GlobalFlags options;
  options.Cwd = workdir->String();
  if (std::string version = app::Version(); version != "unknown") options.Version = version;
  // Text gives an empty string for a flag the command does not define, so commands without --port
  // or --user pass through here and leave the option untouched.
  if (std::string port = flags.Text("port"); !port.empty()) options.Port = port;
  if (std::string user = flags.Text("user"); !user.empty()) options.User = user;
  // A server's unexpected question goes to the person only when one is at
  // the terminal and prompts are allowed.
  options.AskTerminal = print::AllowPrompt() && utils::IsTerminal();
  return options;
}

builtins::Error NoResponseError(const tavix::GlobalFlags& options) {
  std::string address = options.Port;
  if (address.empty() && !options.Cwd.empty()) address = tavix::GetQ7Port(builtins::NewAbsPath(options.Cwd));
  std::string message =
      address.empty() ? std::string("No response from q7.") : fmt::format("No response from q7 server at {}.", address);
  return te::BuildTavixError(te::CategoryConnection, te::ErrorCodeConnection_NoResponse, "no response", message)
      .ToError();
}

builtins::Result<std::vector<q7::Q7Result>> RunServer(const std::vector<std::string>& words,
                                                      const std::vector<std::string>& input,
                                                      const tavix::GlobalFlags& options,
                                                      tavix::RepairedMessage repaired) {
  // What a sink used up was a response too.
  size_t offered = 0;
  // The counting sink goes into a copy, since the caller's options are const. It refers to offered
  // and options.Stream, which both outlive the call below. Without a caller's sink, Stream stays
  // unset.
  tavix::GlobalFlags counted = options;
  if (options.Stream) {
    counted.Stream = [&offered, &stream = options.Stream](size_t n, const q7::Q7Result& result) {
      ++offered;
      return stream(n, result);
    };
  }
  auto results = tavix::RunQ7Command(words, input, counted, repaired);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  // If a sink uses up all three dictionaries of a run, the results are empty but offered is 3, so
  // the run counts as answered.
  if (results->empty() && offered == 0) return builtins::ThrowErr(NoResponseError(options));
  return results;
}

std::string MessageLines(const std::vector<tavix::TavixMessage>& messages) {
  std::string text;
  for (const tavix::TavixMessage& message : messages) {
    std::string shown = builtins::PrintableLines(message.Message);
    text += message.SeverityCode == 2 ? builtins::Yellow(shown) : builtins::Green(shown);
    text += '\n';
  }
  return text;
}

builtins::Result<std::string> PipedLines::Next() {
  if (pending_.empty()) {
    auto read = print::StdinFromPipe();
    if (!read.ok()) return builtins::ThrowErr(read.error());
    pending_ = std::move(*read);
  }
  // With "old\nnew\n" pending, end is 3: "old" is returned and "new\n" stays for the next call.
  // Text without a newline is returned whole, and pending_ becomes empty.
  size_t end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  pending_ = end == std::string::npos ? std::string() : pending_.substr(end + 1);
  return line;
}

std::string TypeTag(const std::string& type) {
  if (type.empty()) return "[?]";
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first. "text" gives "[T]".
  return "[" + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])))) + "]";
}

void AppendActionColour(std::string& out, std::string_view action, std::string_view text) {
  // The text is a server's (a depot path): shown, never obeyed.
  std::string shown = builtins::Printable(text);
  std::optional<builtins::Style> style;
  // Only the first letter counts, and in lower case: "edit" is blue, and "move/add" is yellow like
  // any other word in "m". The check for an empty action avoids reading a character that is not
  // there.
  switch (action.empty() ? '\0' : action[0]) {
    case 'a':
      style = builtins::Style::Green;
      break;
    case 'e':
      style = builtins::Style::Blue;
      break;
    case 'd':
      style = builtins::Style::Red;
      break;
    case 'm':
      style = builtins::Style::Yellow;
      break;
  }
  if (style) {
    builtins::AppendStyled(out, *style, {shown});
  } else {
    out.append(shown);
  }
}

std::string ActionColour(std::string_view action, std::string_view text) {
  std::string out;
  AppendActionColour(out, action, text);
  return out;
}

}  // namespace cmd
