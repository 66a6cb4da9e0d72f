// The server workflow commands: their one table and the shape every Run of
// them shares.
//
// The table (servercommand_table.cpp) declares every server command once:
// its parent group, its words (the name, then a usage hint), its argument
// rule, its help texts and every flag with its shorthand, type, default and
// usage text. A command family registers a command by its path and gives
// only its Run; the path, help and flags come from the table, so no two
// families can describe one command differently, and no command exists
// without the Run that its family builds:
//
//   void registerServerInfoCommands(Tree& tree) {
//     AddServerCommand(tree, "get streams", [](Invocation& inv, const ServerFlags& flags) {
//       auto options = ServerCallOptions(inv, flags);   // Cwd, version, --port/--user
//       if (!options.ok()) return builtins::Result<Reply>(options.error());
//       auto results = RunServer({"streams", "-m", std::to_string(flags.Int("max"))}, {}, *options);
//       ...
//       return ServerReply(std::move(record), humanText, toProto);
//     });
//   }
//
// and lists the top-level words it adds (its groups: "get", and root-level
// commands such as "ping") in its row of commands.cpp.
//
// Aliases ("get cls", "unlock", "get user") are command records of their
// own, with the flags of the command they name; AddServerCommand registers
// them together with that command, running the same Run.
//
// Every failure is returned: cmd::Execute writes it in the chosen output
// format and the run ends with status 1. Nothing here retries.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/invocation.h"
#include "cmd/root.h"
#include "core/builtins/error.h"
#include "core/builtins/quote.h"
#include "interop/tavix/records.h"
#include "interop/tavix/runner.h"
#include "q7/q7.h"

namespace cmd {

// --- the table ----------------------------------------------------------------

enum class FlagType { Text, Bool, Int, TextList };

struct ServerFlagDef {
  std::string_view name;       // without dashes: "port"
  std::string_view shorthand;  // one letter or empty
  FlagType type = FlagType::Text;
  int intDefault = 0;          // the default of an Int flag; the others default to empty or false
  std::string_view usage;
};

struct ServerCommandDef {
  std::string_view parent;   // "" for the root, else a group: "get", "remove", ...
  std::string_view words;    // the name, then a usage hint: "client [name] [path]"
  int minArgs = -1;          // at least this many positional arguments; -1 for any number
  std::string_view shortHelp;
  std::string_view longHelp;  // shown below the flags; may be empty
  std::string_view example;   // shown after the long help; may be empty
  std::string_view aliasOf;   // for an alias, the path of the command it runs ("get ticket")
  std::vector<ServerFlagDef> flags;  // an alias's flags are those of the command it names

  std::string_view Name() const { return words.substr(0, words.find(' ')); }
  std::string Path() const;  // "get streams", or "ping" at the root
};

// Every server command, groups first in the order help lists them.
const std::vector<ServerCommandDef>& ServerCommandTable();
// The command of a path ("get streams"), or null.
const ServerCommandDef* FindServerCommand(std::string_view path);
// The short help of a server group ("remove"), empty for other words.
std::string_view ServerGroupHelp(std::string_view group);

// --- registration ---------------------------------------------------------------

// The values of one command's flags after parsing; unset flags hold their
// defaults. Asking for a flag the command does not define (or with the
// wrong type) gives the empty value: ask Defines when it matters.
class ServerFlags {
 public:
  bool Defines(std::string_view name) const { return values_.count(std::string(name)) != 0; }
  std::string Text(std::string_view name) const;
  bool Bool(std::string_view name) const;
  int Int(std::string_view name) const;
  std::vector<std::string> List(std::string_view name) const;

  // Adds the flag with its default; for the registration and for tests.
  void Define(const ServerFlagDef& def);
  using Value = std::variant<std::string, bool, int, std::vector<std::string>>;
  Value& Slot(std::string_view name) { return values_.at(std::string(name)); }

 private:
  std::map<std::string, Value> values_;
};

using ServerAction = std::function<builtins::Result<Reply>(Invocation&, const ServerFlags&)>;

// Registers the table's command at `path` under its group (made with the
// group's help when missing), with its argument rule, help texts and flags,
// and every alias of it, all running `run`. Returns the command's node (null
// when the tree leaves it out). A path the table does not hold is a
// programming error and aborts.
CLI::App* AddServerCommand(Tree& tree, std::string_view path, ServerAction run);

// --- the common Run shape -----------------------------------------------------

// The call options: Cwd = the working directory (its lookup failing is the
// error), the program's version, and Port and User from --port and --user
// when the command defines them and they are not empty. Client and Host
// stay empty, and there is no progress sink.
builtins::Result<tavix::GlobalFlags> ServerCallOptions(const Invocation& inv, const ServerFlags& flags);

// Runs `words` through the runner with `input` for the server's prompts. A
// run that yields nothing at all (nothing returned, nothing offered to the
// options' Stream) is the no-response error.
builtins::Result<std::vector<q7::Q7Result>> RunServer(const std::vector<std::string>& words,
                                                      const std::vector<std::string>& input,
                                                      const tavix::GlobalFlags& options,
                                                      tavix::RepairedMessage repaired = nullptr);

// The no-response error: category "connection", code 1, "no response",
// naming the server address the options lead to (the --port override, else
// what the client resolves for Cwd) when there is one.
builtins::Error NoResponseError(const tavix::GlobalFlags& options);

// The server's messages as human lines: each message's text, green, or
// yellow for a warning, one per line in the order received.
std::string MessageLines(const std::vector<tavix::TavixMessage>& messages);

// Secrets read from piped standard input (the prompt being refused): each
// read is cut into lines handed out one at a time, and a new read happens
// only when the lines of the last one are used up. So "old\nnew\n" written
// at once answers two questions, as does each line written on its own. At
// the end of input the line is empty.
class PipedLines {
 public:
  builtins::Result<std::string> Next();

 private:
  std::string pending_;
};

// The text in the colour of a file action, by its first letter: "a" green,
// "e" blue, "d" red, "m" yellow, anything else the terminal's own colour.
std::string ActionColour(std::string_view action, std::string_view text);
// The same appended to `out`.
void AppendActionColour(std::string& out, std::string_view action, std::string_view text);

// The type tag of a file listing: "[" and the type's first letter in upper
// case and "]", "[?]" for an empty type.
std::string TypeTag(const std::string& type);

// A human printer whose text passes through builtins::TerminalText: it is
// made of a server's values, and whatever of them the printer did not escape
// can at most colour the terminal.
template <class T, class Human>
auto TerminalSafe(Human human) {
  return [human = std::move(human)](const T& value) -> builtins::Result<std::string> {
    builtins::Result<std::string> text = human(value);
    if (!text.ok()) return text;
    return builtins::TerminalText(*text);
  };
}

// For GlobalFlags::Stream in the human format: every dictionary of the run
// is read as a T and its text (`show`, passed through TerminalText) written
// at once, so a listing without end keeps printing in flat memory. The
// messages and the rest are left to the run. The first failure (a record
// that cannot be read, output that cannot be written) lands in `failure`,
// and nothing is shown or kept after it.
template <class T, class Show>
q7::Q7::ResultSink ShowRecordsAsTheyCome(const Invocation& inv, builtins::Error& failure, Show show) {
  return [&inv, &failure, show = std::move(show)](size_t, const q7::Q7Result& result) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    if (!dict) return false;
    if (failure) return true;
    T record;
    if (builtins::Error err = tavix::UnmarshalQ7(*dict, record)) {
      failure = builtins::ThrowErr(err);
      return true;
    }
    std::string text = show(record);
    if (!text.empty()) failure = inv.out.Write(builtins::TerminalText(text));
    return true;
  };
}

// The reply of a server command: the record's envelope in the text formats
// (labelled by what it is: a record, "*" a reference, "[]" a list), the
// text of `human` for people (TerminalSafe), and the message of `toProto` in
// "proto".
template <class T, class Human, class ToProto>
Reply ServerReply(T record, Human human, ToProto toProto, std::string typeName = print::TypeName<T>()) {
  return Reply::Record(std::move(record), TerminalSafe<T>(std::move(human)), std::move(toProto), std::move(typeName));
}

// The same for a command that has no protobuf message: nothing at all is
// written in "proto".
template <class T, class Human>
Reply ServerReplyWithoutProto(T record, Human human, std::string typeName = print::TypeName<T>()) {
  return Reply::Custom<T>(std::move(record),
                          [human = TerminalSafe<T>(std::move(human)), typeName = std::move(typeName)](
                              const T& value, const print::Output& out) -> builtins::Error {
                            switch (out.format()) {
                              case print::Format::Proto:
                                return {};
                              case print::Format::Human: {
                                builtins::Result<std::string> text = human(value);
                                if (!text.ok()) return text.error();
                                return text->empty() ? builtins::Error() : out.Write(*text);
                              }
                              default:
                                return out.PrintObject(value, typeName);
                            }
                          });
}

}  // namespace cmd
