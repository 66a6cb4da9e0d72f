#include "cmd/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "app/app.h"
#include "core/builtins/color.h"
#include "core/builtins/fd.h"
#include "core/builtins/log.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"
#include "core/telemetry/telemetry.h"
#include "core/utils/utils.h"
#include "core/workdir/workdir.h"

namespace cmd {
namespace {

constexpr const char* kShortHelp = "Tavix is a fast, scalable, distributed version control for binaries.";
constexpr const char* kLongHelp =
    "Tavix is a fast, scalable, distributed version control system with an\n"
    "\tunusually rich command set that provides both high-level operations and\n"
    "\tfull access to internals.";

std::string commandPath(CLI::App* app) {
  std::vector<std::string> names;
  for (CLI::App* a = app; a; a = a->get_parent()) names.push_back(a->get_name());
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += " ";
    path += *it;
  }
  return path;
}

// Usage details of the run go to its usage transaction.
void recordInTransaction(std::string_view key, std::string value) {
  if (telemetry::FileHubTransaction) telemetry::FileHubTransaction->SetData(std::string(key), std::move(value));
}

// Before every command: validate the output format and prompt mode, set the
// log level, the trace switch and the print format, and name the usage
// transaction. A refused value is a fatal log line.
builtins::Error preRun(const Invocation& invocation) {
  const PersistentFlags& flags = invocation.flags;
  if (validateOutputOption(flags.format)) return print::FatalError("invalid value for --format");
  if (validatePromptOption(flags.prompt)) return print::FatalError("invalid value for --prompt");
  // Without a (valid) --log-level a run logs at the default level, whatever
  // an earlier run in this process asked for.
  builtins::LogLevel level = builtins::LogLevel::kInfo;
  builtins::ParseLogLevel(flags.logLevel, &level);
  builtins::SetLogLevel(level);
  invocation.out.SetFormat(*print::ParseFormat(flags.format));
  print::SetPromptMode(flags.prompt);
  builtins::SetTraceEnabled(flags.trace);
  // Every run keeps its usage events, unless it is the one that sends them
  // (submit reports switches this off for itself).
  telemetry::FileHub_SaveEvents = true;
  telemetry::UpdateTransaction(invocation.path);
  return {};
}

// The entry routine's own flag parser takes every flag ahead of the command
// word for a process flag and refuses the ones it does not know, so the
// flags every command inherits work only after the command word, and of the
// root's own options only --version and --help come first ("-v" is refused
// there). The root's help says so.
constexpr const char* kEveryCommandGroup = "Flags of every command, after the command word (tavix status --format json)";

class rootHelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (app->get_parent()) return CLI::Formatter::make_usage(app, std::move(name));
    return "Usage: tavix COMMAND [FLAGS] [ARGS...]\n       tavix --version | --help\n";
  }
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    if (!positional && option->check_lname("version")) return "--version";
    return CLI::Formatter::make_option_name(option, positional);
  }
};

void addPersistentFlags(CLI::App& root, PersistentFlags& flags) {
  // A flag given twice takes its last value, as anywhere on a command line.
  auto lastWins = [](CLI::Option* option) { option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); };
  root.option_defaults()->group(kEveryCommandGroup);
  lastWins(root.add_option("--workdir", flags.workdir, "set path to use specific repo over cwd"));
  lastWins(root.add_option("--log-level", flags.logLevel, "log level: debug, info, warn, error"));
  lastWins(root.add_option("--args-input", flags.argsInput, "arguments to pass to the command via an input file"));
  root.add_flag("--no-color", flags.noColor, "Disable color output");
  lastWins(root.add_option("--format", flags.format,
                           "Specify the output format: human, json, json-pretty, yaml, bson, msgpack, proto"));
  lastWins(root.add_option("--prompt", flags.prompt, "suppress stdin prompts"));
  root.add_flag("--trace", flags.trace, "include the callstack of error sources");
  lastWins(root.add_option("-c,--config", flags.config, "path to tavixconfig"));
  lastWins(root.add_option("--profiletype", flags.profileType, "profile type 'trace', 'cpu' or 'memory'"));
  lastWins(root.add_option("--profilepath", flags.profilePath, "profile path"));
  root.option_defaults()->group("Options");
}

// A failure of the framework itself: "Error: " and the message, then the usage
// of the command, on standard error; status 1.
Outcome frameworkFailure(CLI::App* app, const std::string& message) {
  (void)builtins::WriteAll(STDERR_FILENO, "Error: " + message + "\n" + app->help("", CLI::AppFormatMode::Normal),
                           "standard error");
  return Outcome{1, Ending::Framework};
}

Outcome fatal(std::string message) { return Outcome{1, Ending::Fatal, std::move(message)}; }

// The reply or the error of an action, written in the run's format.
Outcome finish(builtins::Result<Reply> replied, const print::Output& out) {
  builtins::Error err;
  if (replied.ok()) {
    err = replied->Print(out);
    if (!err) return Outcome{0, Ending::Normal, {}, std::move(*replied)};
  } else {
    err = replied.error();
  }
  if (print::IsFatal(err)) return fatal(err.Message());
  if (builtins::Error failed = out.PrintError(err)) return fatal(failed.Message());
  return Outcome{1, Ending::Failed};
}

}  // namespace

CLI::App* Tree::Find(const std::string& path) {
  if (path.empty()) return root_;
  auto it = byPath_.find(path);
  return it == byPath_.end() ? nullptr : it->second;
}

bool Tree::leftOut(const std::string& path) const {
  if (only_.empty() || path == only_) return false;
  auto below = [](const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == ' ';
  };
  return !below(only_, path) && !below(path, only_);
}

CLI::App* Tree::AddGroup(const std::string& parent, const std::string& name, const std::string& shortHelp) {
  std::string path = parent.empty() ? name : parent + " " + name;
  if (!root_) {
    byPath_.emplace(path, nullptr);
    return nullptr;
  }
  if (leftOut(path)) return nullptr;
  if (CLI::App* existing = Find(path)) return existing;
  CLI::App* group = Find(parent)->add_subcommand(name, shortHelp);
  group->footer("");
  group->allow_extras();
  group->fallthrough();
  group->callback([this, group] {
    if (group->get_subcommands().empty()) selected_ = Selection{group, nullptr, -1, nullptr};
  });
  byPath_[path] = group;
  return group;
}

CLI::App* Tree::Add(const CommandDef& def, Action action) {
  std::string path = def.parent.empty() ? def.name : def.parent + " " + def.name;
  if (!root_) {
    byPath_.emplace(path, nullptr);
    return nullptr;
  }
  if (leftOut(path)) return nullptr;
  CLI::App* parent = Find(def.parent);
  if (!parent) parent = AddGroup("", def.parent, "");
  CLI::App* command = Find(path);
  if (!command) {
    command = parent->add_subcommand(def.name, def.shortHelp);
    byPath_[path] = command;
  }
  for (const std::string& alias : def.aliases) command->alias(alias);
  command->footer(def.longHelp);
  command->fallthrough();
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::Option* argsOption = command->add_option("args", *args)->expected(0, -1);
  if (!def.usage.empty()) argsOption->type_name(def.usage);
  int minArgs = def.minArgs;
  command->callback([this, command, args, minArgs, action] {
    // Only the command named last runs; its groups only lead to it.
    if (command->get_subcommands().empty()) selected_ = Selection{command, args, minArgs, action};
  });
  return command;
}

CLI::Option* AddOption(CLI::App* command, const std::string& names, std::string& value, const std::string& help) {
  return command ? command->add_option(names, value, help) : nullptr;
}

CLI::Option* AddOption(CLI::App* command, const std::string& names, int& value, const std::string& help) {
  return command ? command->add_option(names, value, help) : nullptr;
}

CLI::Option* AddOption(CLI::App* command, const std::string& names, float& value, const std::string& help) {
  return command ? command->add_option(names, value, help) : nullptr;
}

CLI::Option* AddOption(CLI::App* command, const std::string& names, std::vector<std::string>& value,
                       const std::string& help) {
  return command ? command->add_option(names, value, help)->allow_extra_args(false) : nullptr;
}

CLI::Option* AddFlag(CLI::App* command, const std::string& names, bool& value, const std::string& help) {
  return command ? command->add_flag(names, value, help) : nullptr;
}

void ShowDefault(CLI::Option* option) {
  if (option) option->capture_default_str();
}

bool Given(const CLI::Option* option) { return option != nullptr && option->count() > 0; }

namespace {

// Whether a flag of one of the commands on the path takes a value in the next
// word ("--format json", "-m text").
bool takesValue(const std::vector<CLI::App*>& path, const std::string& flag) {
  for (CLI::App* app : path) {
    if (const CLI::Option* option = app->get_option_no_throw(flag)) return option->get_expected_max() > 0;
  }
  return false;
}

}  // namespace

bool Tree::IsPassThrough(const CLI::App* command) const {
  return std::find(passThrough_.begin(), passThrough_.end(), command) != passThrough_.end();
}

namespace {

// The commands the words of a line name, the root first, and the index of
// the word naming the last of them (0: none). Not complete when a word that
// names no command of the path stopped the walk.
struct CommandWords {
  std::vector<CLI::App*> path;
  size_t last = 0;
  bool complete = true;
};

CommandWords commandWords(CLI::App* root, const std::vector<std::string>& args) {
  CommandWords found{{root}};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (!arg.empty() && arg[0] == '-') {
      if (arg.find('=') == std::string::npos && takesValue(found.path, arg)) ++i;
      continue;
    }
    CLI::App* next = nullptr;
    for (CLI::App* sub : found.path.back()->get_subcommands(nullptr)) {
      if (sub->check_name(arg)) next = sub;
    }
    if (!next) {
      found.complete = false;
      break;
    }
    found.path.push_back(next);
    found.last = i;
    if (next->get_subcommands(nullptr).empty()) break;
  }
  return found;
}

// The words a pass-through command named on the line hands on, cut from
// `args` (see Tree::MarkPassThrough); none for any other command.
std::vector<std::string> cutPassThroughWords(CLI::App* root, const Tree& tree, std::vector<std::string>& args) {
  CommandWords found = commandWords(root, args);
  if (!found.complete || found.last == 0 || !tree.IsPassThrough(found.path.back())) return {};
  const std::vector<CLI::App*>& path = found.path;
  size_t first = found.last + 1;
  while (first < args.size()) {
    const std::string& arg = args[first];
    if (arg == "--") {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(first));
      break;
    }
    size_t equals = arg.find('=');
    if (!arg.starts_with("--") || !std::any_of(path.begin(), path.end(), [&](CLI::App* app) {
          return app->get_option_no_throw(arg.substr(0, equals)) != nullptr;
        })) {
      break;
    }
    first += equals == std::string::npos && takesValue(path, arg) ? 2 : 1;
  }
  first = std::min(first, args.size());
  std::vector<std::string> handed(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  args.erase(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  return handed;
}

}  // namespace

void KeepArgumentsAsArguments(CLI::App* root, const std::vector<std::string>& args) {
  CommandWords found = commandWords(root, args);
  if (!found.complete) return;  // not a command word: the framework says what is wrong
  const std::vector<CLI::App*>& path = found.path;
  if (path.size() < 2 || !path.back()->get_subcommands(nullptr).empty()) return;
  // Every other command is out of reach for the rest of the line.
  for (size_t level = 0; level + 1 < path.size(); ++level) {
    for (CLI::App* sub : path[level]->get_subcommands(nullptr)) {
      if (sub != path[level + 1]) sub->disabled();
    }
  }
}

builtins::Error validateOutputOption(const std::string& value) {
  static const char* kFormats[] = {"", "human", "yaml", "json", "json-pretty", "bson", "msgpack", "proto"};
  for (const char* f : kFormats) {
    if (value == f) return {};
  }
  return builtins::Throwf("invalid output format {}", value);
}

builtins::Error validatePromptOption(const std::string& value) {
  static const char* kModes[] = {"", "never", "auto", "always"};
  for (const char* m : kModes) {
    if (value == m) return {};
  }
  return builtins::Throwf("invalid prompt option {}", value);
}

namespace {

// One flag of a command line as the chosen command reads it.
struct FlagWord {
  size_t index;              // position in the argument list
  std::string name;          // "--format", "-c"
  std::string value;         // attached value ("--format=json", "-cteam.yaml")
  bool hasValue = false;
  const CLI::Option* local;  // the chosen command's (or a group's above it) own flag of this name, if any
};

CLI::App* subcommandNamed(CLI::App* app, const std::string& word) {
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

// The flag `name` of the command or of a group above it, the root excluded.
const CLI::Option* ownFlag(CLI::App* command, const std::string& name) {
  for (CLI::App* app = command; app && app->get_parent(); app = app->get_parent()) {
    if (const CLI::Option* option = app->get_option_no_throw(name)) return option;
  }
  return nullptr;
}

bool takesValue(const CLI::Option* option) { return option->get_expected_max() > 0; }

// Walks the arguments as the command tree reads them: command words choose
// the command whose flags follow, a flag's value is the next word only when
// the flag takes one, a short flag may carry its value attached. visit
// returns the number of following words the flag consumed, or -1 to stop.
template <class Visit>
void walkFlags(CLI::App& root, const std::vector<std::string>& args, Visit visit) {
  CLI::App* command = &root;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return;
    if (arg.size() < 2 || arg[0] != '-') {
      if (CLI::App* sub = subcommandNamed(command, arg)) command = sub;
      continue;
    }
    FlagWord flag{i, arg, "", false, nullptr};
    if (arg[1] == '-') {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        flag.name = arg.substr(0, eq);
        flag.value = arg.substr(eq + 1);
        flag.hasValue = true;
      }
    } else if (arg.size() > 2) {
      flag.name = arg.substr(0, 2);
      flag.value = arg.substr(arg[2] == '=' ? 3 : 2);
      flag.hasValue = true;
    }
    flag.local = ownFlag(command, flag.name);
    int consumed = visit(flag);
    if (consumed < 0) return;
    i += size_t(consumed);
  }
}

}  // namespace

void buildRoot(CLI::App& root, bool* showVersion, PersistentFlags* flags) {
  root.formatter(std::make_shared<rootHelpFormatter>());
  root.footer(kLongHelp);
  root.fallthrough();
  root.allow_extras();
  root.set_help_flag("-h,--help", "help for tavix");
  root.add_flag("-v,--version", *showVersion, "version for tavix");
  addPersistentFlags(root, *flags);
}

PersistentFlags earlyParse(CLI::App& root, const std::vector<std::string>& args) {
  PersistentFlags early;
  struct Known {
    const char* name;
    std::string* text;
    bool* boolean;
  };
  const Known known[] = {
      {"--workdir", &early.workdir, nullptr},       {"--log-level", &early.logLevel, nullptr},
      {"--args-input", &early.argsInput, nullptr},  {"--no-color", nullptr, &early.noColor},
      {"--format", &early.format, nullptr},         {"--prompt", &early.prompt, nullptr},
      {"--trace", nullptr, &early.trace},           {"--config", &early.config, nullptr},
      {"-c", &early.config, nullptr},               {"--profiletype", &early.profileType, nullptr},
      {"--profilepath", &early.profilePath, nullptr},
  };
  walkFlags(root, args, [&](const FlagWord& flag) -> int {
    // The chosen command's own flag of that name shadows the persistent one.
    if (flag.local) return !flag.hasValue && takesValue(flag.local) ? 1 : 0;
    const Known* match = nullptr;
    for (const Known& k : known) {
      if (flag.name == k.name) match = &k;
    }
    if (!match) return -1;  // a flag nothing knows: the command tree reports it
    if (match->boolean) {
      *match->boolean = !flag.hasValue || utils::IsTrue(flag.value);
      return 0;
    }
    if (flag.hasValue) {
      *match->text = flag.value;  // a repeated flag: the last value wins
      return 0;
    }
    if (flag.index + 1 >= args.size()) return -1;
    *match->text = args[flag.index + 1];
    return 1;
  });
  return early;
}

// "--name=" with nothing after the "=" gives an option the empty value (the
// framework would refuse it as a missing value), so the checks of the
// command see it and say what is wrong.
std::vector<std::string> emptyValuesSpelledOut(CLI::App& root, const std::vector<std::string>& args) {
  std::vector<std::string> out(args);
  std::vector<size_t> empty;
  walkFlags(root, args, [&](const FlagWord& flag) -> int {
    const CLI::Option* option = flag.local ? flag.local : root.get_option_no_throw(flag.name);
    if (!option || !takesValue(option)) return 0;
    if (flag.hasValue) {
      if (flag.value.empty() && flag.name.size() > 2 && flag.name[1] == '-') empty.push_back(flag.index);
      return 0;
    }
    return 1;
  });
  for (auto it = empty.rbegin(); it != empty.rend(); ++it) {
    out[*it].pop_back();  // the "="
    out.insert(out.begin() + std::ptrdiff_t(*it) + 1, std::string());
  }
  return out;
}

builtins::Result<std::string> expandHome(const std::string& value) {
  if (value.empty() || value[0] != '~') return value;
  if (value.size() > 1 && value[1] != '/' && value[1] != '\\') {
    return builtins::Throw("cannot expand user-specific home dir");
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return builtins::Throw("cannot expand user-specific home dir: $HOME is not set");
  return builtins::NewAbsPath(home).Join(value.substr(1)).String();
}

builtins::Result<builtins::AbsPath> resolveWorkdir(const std::string& flagValue) {
  std::string value = flagValue;
  if (value.empty()) {
    const char* env = std::getenv("TAVIX_WORKDIR");
    if (env && *env) {
      value = env;
    } else {
      char buffer[4096];
      if (!getcwd(buffer, sizeof buffer)) {
        return builtins::ThrowErr(builtins::Error::FromErrno(errno, "getwd", ""));
      }
      value = buffer;
    }
  }
  if (std::count(value.begin(), value.end(), '/') == 1) {
    auto registered = workdir::GetPath(value);
    if (registered.ok() && !registered->empty()) value = *registered;
  }
  auto expanded = expandHome(value);
  if (!expanded.ok()) return builtins::ThrowErr(expanded.error());
  return builtins::NewAbsPath(*expanded);
}

// What of the command tree a run needs: building every command with its
// flags costs more than the rest of a short run, so a command line that names
// a top-level command builds only the families that add it, and the version
// alone builds none. Anything else (help, errors that list the commands, a
// word the root does not know) gets the whole tree.
void registerNeededCommands(CLI::App& root, Tree& tree, const std::vector<std::string>& args) {
  bool version = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') {
      // A second word that names a command of the family (by its name, not
      // an alias) is the only one of the family built.
      if (i + 1 < args.size()) {
        std::string path = arg + " " + args[i + 1];
        Tree names(nullptr);
        if (RegisterCommandsUnder(names, arg) && names.Has(path)) tree.Only(path);
      }
      if (!RegisterCommandsUnder(tree, arg)) RegisterCommands(tree);
      return;
    }
    if (arg == "--version" || arg == "-v") {
      version = true;
      continue;
    }
    size_t equals = arg.find('=');
    const CLI::Option* option = arg == "--" ? nullptr : root.get_option_no_throw(arg.substr(0, equals));
    if (!option || option == root.get_help_ptr()) {
      RegisterCommands(tree);
      return;
    }
    if (equals == std::string::npos && option->get_expected_max() > 0) ++i;  // its value
  }
  if (!version) RegisterCommands(tree);
}

Outcome Execute(const std::vector<std::string>& args, print::Output& out) {
  CLI::App root(kShortHelp, "tavix");
  bool showVersion = false;
  PersistentFlags flags;
  buildRoot(root, &showVersion, &flags);
  Tree tree(&root);
  registerNeededCommands(root, tree, args);
  std::vector<std::string> line(args);
  std::vector<std::string> handedOn = cutPassThroughWords(&root, tree, line);

  PersistentFlags early = earlyParse(root, line);

  std::function<void()> stopProfile;
  if (!early.profileType.empty()) {
    ProfileType kind;
    if (early.profileType == "trace") {
      kind = ProfileTypeTrace;
    } else if (early.profileType == "cpu") {
      kind = ProfileTypeCpu;
    } else if (early.profileType == "memory") {
      kind = ProfileTypeMemory;
    } else {
      return fatal("failure");
    }
    if (early.profilePath.empty()) return fatal("--profilepath required");
    auto started = startProfile(kind, early.profilePath);
    if (!started.ok()) return fatal(started.error().Message());
    stopProfile = *started;
  }

  // Short flags ahead of the command word cannot be clustered: "-version" is
  // "-v" followed by the unknown shorthand "e".
  for (size_t i = 1; i < line.size(); ++i) {
    const std::string& arg = line[i];
    if (arg.empty() || arg[0] != '-') break;
    if (arg.size() > 2 && arg[1] != '-' && arg[1] != 'c') {
      char unknown = (arg[1] == 'v' || arg[1] == 'h') ? arg[2] : arg[1];
      return frameworkFailure(&root, fmt::format("unknown shorthand flag: '{}' in {}", unknown, arg));
    }
  }

  std::vector<std::string> spelledOut = emptyValuesSpelledOut(root, line);
  KeepArgumentsAsArguments(&root, spelledOut);
  std::vector<std::string> reversed(spelledOut.rbegin(), spelledOut.rend() - 1);
  Outcome outcome;
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help of the command that was asked for.
    CLI::App* target = &root;
    while (true) {
      auto subs = target->get_subcommands();
      if (subs.empty()) break;
      target = subs.front();
    }
    (void)out.Write(target->help());
  } catch (const CLI::ParseError& e) {
    CLI::App* failing = &root;
    while (!failing->get_subcommands().empty()) failing = failing->get_subcommands().front();
    return frameworkFailure(failing, e.what());
  }

  if (const Tree::Selection& selected = tree.Selected(); selected.command) {
    if (!selected.args) {
      (void)out.Write(selected.command->help());  // a group alone shows its help
    } else {
      // The root keeps what no command understood; an unknown flag anywhere
      // is a failure of the framework, before the action runs.
      if (auto leftover = root.remaining(true); !leftover.empty()) {
        return frameworkFailure(selected.command, fmt::format("unknown flag: {}", leftover.front()));
      }
      if (selected.minArgs > 0 && static_cast<int>(selected.args->size()) < selected.minArgs) {
        return frameworkFailure(selected.command, fmt::format("requires at least {} arg(s), only received {}",
                                                              selected.minArgs, selected.args->size()));
      }
      if (tree.IsPassThrough(selected.command)) {
        selected.args->insert(selected.args->end(), handedOn.begin(), handedOn.end());
      }
      Invocation invocation{commandPath(selected.command), *selected.args, flags, out, recordInTransaction};
      if (builtins::Error err = preRun(invocation)) return fatal(err.Message());
      outcome = finish(selected.action ? selected.action(invocation) : Reply(), out);
      if (outcome.ending != Ending::Normal) return outcome;
    }
  } else if (root.get_subcommands().empty() && showVersion) {
    (void)out.Write("tavix version " + app::GetFulllVersionInfo() + "\n");
  } else if (root.get_subcommands().empty()) {
    if (auto leftover = root.remaining(); !leftover.empty()) {
      const std::string& word = leftover.front();
      return frameworkFailure(&root, word[0] == '-' ? fmt::format("unknown flag: {}", word)
                                                    : fmt::format("unknown command \"{}\" for \"tavix\"", word));
    }
    (void)out.Write(root.help());
  }
  if (stopProfile) stopProfile();
  return outcome;
}

}  // namespace cmd
