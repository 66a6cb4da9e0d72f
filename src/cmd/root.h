// The command tree: the root command, the persistent flags every command
// inherits, the step that runs before each command and the helpers every
// command calls first (working directory, extra arguments from a file).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"

namespace cmd {

struct PersistentFlags {
  std::string workdir;
  std::string logLevel;
  std::string argsInput;
  bool noColor = false;
  std::string format = "human";
  std::string prompt = "auto";
  bool trace = false;
  std::string config;
  std::string profileType;
  std::string profilePath;
};

// The values of the persistent flags of this run.
const PersistentFlags& Flags();

// What a command's action receives.
struct Context {
  CLI::App* command = nullptr;
  std::string path;                // full command path, e.g. "tavix create version"
  std::vector<std::string> args;   // positional arguments
};
using Action = std::function<void(Context&)>;

struct CommandDef {
  std::string parent;   // "" for the root, else a group path such as "create" or "query app"
  std::string name;
  std::string shortHelp;
  std::string longHelp;
  int minArgs = -1;     // at least this many arguments; -1 for no check
  std::vector<std::string> aliases;
};

// The tree under construction. Commands add themselves with Add and bind their
// local flags on the returned CLI::App.
class Tree {
 public:
  explicit Tree(CLI::App* root) : root_(root) {}
  CLI::App* Root() { return root_; }
  // A group: a command without an action of its own that prints its help.
  CLI::App* AddGroup(const std::string& parent, const std::string& name, const std::string& shortHelp);
  CLI::App* Add(const CommandDef& def, Action action);
  CLI::App* Find(const std::string& path);

 private:
  CLI::App* root_;
  std::map<std::string, CLI::App*> byPath_;
};

// Runs the tree once on the whole argument list (program path first). Returns
// only after the command succeeded; every failure ends the process.
void Execute(const std::vector<std::string>& args);

builtins::Error validateOutputOption(const std::string& value);
builtins::Error validatePromptOption(const std::string& value);

// The working directory of the command: --workdir, TAVIX_WORKDIR or the
// current directory; a value holding exactly one "/" is first looked up in the
// working-directory registry; a leading "~" is expanded.
builtins::Result<builtins::AbsPath> getWorkdir(const Context& context);

// The arguments followed by the lines of the --args-input file.
builtins::Result<std::vector<std::string>> getArgsInput(const Context& context, std::vector<std::string> args);

// Profiling of one run; the stop action ends it and closes the file.
enum ProfileType { ProfileTypeTrace = 1, ProfileTypeCpu = 4, ProfileTypeMemory = 12 };
builtins::Result<std::function<void()>> startProfile(ProfileType kind, const std::string& path);

// Registers every command of the program on the tree.
void RegisterCommands(Tree& tree);

// For tests: the early pass over persistent flags.
PersistentFlags earlyParse(const std::vector<std::string>& args);
// getWorkdir for a given --workdir value.
builtins::Result<builtins::AbsPath> resolveWorkdir(const std::string& flagValue);
// The "~" expansion of getWorkdir.
builtins::Result<std::string> expandHome(const std::string& value);

}  // namespace cmd
