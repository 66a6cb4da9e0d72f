// The command tree: the root command, the persistent flags every command
// inherits, the step that runs before each command, and the one entry that
// runs a command line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "cmd/invocation.h"

// The command-line parser's header defines its whole implementation inline,
// which costs seconds in every file that includes it: only the tree's own
// file (and the tests that drive the parser) include it; commands bind their
// flags through the functions below.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace cmd {

struct CommandDef {
  std::string parent;   // "" for the root, else a group path such as "create" or "query app"
  std::string name;
  std::string shortHelp;
  std::string longHelp;
  int minArgs = -1;     // at least this many arguments; -1 for no check
  std::vector<std::string> aliases;
  std::string usage;    // what help shows for the arguments ("[name] [path]"); empty for the default
};

// The tree under construction. Commands add themselves with Add and bind their
// local flags on the returned CLI::App. A command the tree leaves out (see
// Only, and a tree without a root) is returned as null, and binding flags on
// null does nothing.
class Tree {
 public:
  // Without a root the tree only notes the paths of what is added (Has).
  explicit Tree(CLI::App* root) : root_(root) {}
  CLI::App* Root() { return root_; }
  // A group: a command without an action of its own that prints its help.
  CLI::App* AddGroup(const std::string& parent, const std::string& name, const std::string& shortHelp);
  CLI::App* Add(const CommandDef& def, Action action);
  CLI::App* Find(const std::string& path);
  // From now on builds only the commands on `path` ("query workdirs") and
  // below it: a command line runs one command, and making every other
  // command of its family with its flags was most of a short run's work.
  void Only(std::string path) { only_ = std::move(path); }
  // Whether a command or group of this path (names, not aliases) was added.
  bool Has(const std::string& path) const { return byPath_.count(path) != 0; }

  // The command named last on the command line, once the tree has parsed it:
  // a command with its arguments, or a group alone (args null).
  struct Selection {
    CLI::App* command = nullptr;
    std::shared_ptr<std::vector<std::string>> args;
    int minArgs = -1;
    Action action;
  };
  const Selection& Selected() const { return selected_; }

  // A pass-through command hands the words after its own long flags to its
  // action unchanged, dashes and all: they belong to another program. Its
  // own flags are the "--name" flags of the command and the root that come
  // first; the first other word, or a "--" (dropped), starts the words
  // handed on.
  void MarkPassThrough(CLI::App* command) {
    if (command) passThrough_.push_back(command);
  }
  bool IsPassThrough(const CLI::App* command) const;

 private:
  bool leftOut(const std::string& path) const;

  CLI::App* root_;
  Selection selected_;
  std::vector<CLI::App*> passThrough_;
  std::map<std::string, CLI::App*> byPath_;
  std::string only_;
};

// A command's local flags, bound to the variables its action reads: an
// option takes a value ("--name value" or "--name=value"), a flag none.
// `names` lists the spellings, such as "-m,--message".
CLI::Option* AddOption(CLI::App* command, const std::string& names, std::string& value, const std::string& help);
CLI::Option* AddOption(CLI::App* command, const std::string& names, int& value, const std::string& help);
CLI::Option* AddOption(CLI::App* command, const std::string& names, float& value, const std::string& help);
CLI::Option* AddOption(CLI::App* command, const std::string& names, std::vector<std::string>& value,
                       const std::string& help);  // every occurrence, in order
CLI::Option* AddFlag(CLI::App* command, const std::string& names, bool& value, const std::string& help);
// The option's help shows the value it has before parsing as its default.
void ShowDefault(CLI::Option* option);
// Whether the command line gave the option or flag.
bool Given(const CLI::Option* option);

// The words after a command are its arguments and flags, also a word that
// names another command ("create workspace ws" makes a workspace named ws):
// once the command words of args (the program first) lead to a command, every
// other command of the tree is disabled for this parse.
void KeepArgumentsAsArguments(CLI::App* root, const std::vector<std::string>& args);

// How a run ended.
enum class Ending {
  Normal,     // the result (or help, or the version) was written
  Failed,     // the command's error was written in the print format
  Framework,  // the command framework refused the arguments (usage on standard error)
  Fatal,      // a fatal log line is due: fatalMessage
};

struct Outcome {
  int status = 0;
  Ending ending = Ending::Normal;
  std::string fatalMessage;
  // The run's reply (its result record), kept for the caller.
  Reply reply;
};

// Runs the tree once on the whole argument list (program path first), writing
// through `out`, whose format it sets from --format. Nothing is ended here:
// the caller decides what the outcome means for the process.
Outcome Execute(const std::vector<std::string>& args, print::Output& out);

builtins::Error validateOutputOption(const std::string& value);
builtins::Error validatePromptOption(const std::string& value);

// Profiling of one run; the stop action ends it and closes the file.
enum ProfileType { ProfileTypeTrace = 1, ProfileTypeCpu = 4, ProfileTypeMemory = 12 };
builtins::Result<std::function<void()>> startProfile(ProfileType kind, const std::string& path);
// A memory profile starts the program again with the heap profiler's
// allocator preloaded and the arguments it had resolved (print::ExecArgs).
// Called first thing by the entry routine, which alone lets a memory
// profile start the process again: true in such a started-again process,
// whose arguments must then be taken as they are; it also puts back the
// environment the first process had.
bool ResumeAfterHeapProfilerRestart();

// Registers every command of the program on the tree.
void RegisterCommands(Tree& tree);
// Registers only the families of commands that add the top-level command or
// group `word`, in the same order as RegisterCommands, so that command reads
// and prints as in the whole tree. False when no family adds it.
bool RegisterCommandsUnder(Tree& tree, std::string_view word);
// For tests: the top-level words each family says it adds, and one family's
// registration alone.
std::vector<std::vector<std::string>> TopLevelWordsByFamily();
void RegisterFamily(Tree& tree, size_t index);

// For tests: the early pass over persistent flags.
PersistentFlags earlyParse(CLI::App& root, const std::vector<std::string>& args);
// The root command with its own and its persistent flags (no commands yet).
void buildRoot(CLI::App& root, bool* showVersion, PersistentFlags* flags);
// For tests: "--name=" of an option spelled as "--name" and an empty value.
std::vector<std::string> emptyValuesSpelledOut(CLI::App& root, const std::vector<std::string>& args);
// getWorkdir for a given --workdir value.
builtins::Result<builtins::AbsPath> resolveWorkdir(const std::string& flagValue);
// The "~" expansion of getWorkdir.
builtins::Result<std::string> expandHome(const std::string& value);

}  // namespace cmd
