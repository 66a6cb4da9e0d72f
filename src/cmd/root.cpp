#include "cmd/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "app/app.h"
#include "core/builtins/color.h"
#include "core/builtins/log.h"
#include "core/builtins/throw.h"
#include "cmd/hooks.h"
#include "core/utils/utils.h"

namespace cmd {
namespace {

PersistentFlags flags;

constexpr const char* kShortHelp = "Tavix is a fast, scalable, distributed version control for binaries.";
constexpr const char* kLongHelp =
    "Tavix is a fast, scalable, distributed version control system with an\n"
    "\tunusually rich command set that provides both high-level operations and\n"
    "\tfull access to internals.";

void writeOut(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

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

// Before every command: validate the output format and prompt mode, set the
// log level, copy the settings into the program-wide switches and name the
// usage transaction.
void preRun(const Context& context) {
  if (validateOutputOption(flags.format)) builtins::Fatal("invalid value for --format");
  if (validatePromptOption(flags.prompt)) builtins::Fatal("invalid value for --prompt");
  builtins::LogLevel level;
  if (builtins::ParseLogLevel(flags.logLevel, &level)) builtins::SetLogLevel(level);
  hooks::SetPrintFormat(flags.format);
  hooks::SetPromptMode(flags.prompt);
  builtins::SetTraceEnabled(flags.trace);
  hooks::UpdateTransaction(context.path);
}

void addPersistentFlags(CLI::App& root) {
  root.add_option("--workdir", flags.workdir, "set path to use specific repo over cwd");
  root.add_option("--log-level", flags.logLevel, "log level: debug, info, warn, error");
  root.add_option("--args-input", flags.argsInput, "arguments to pass to the command via an input file");
  root.add_flag("--no-color", flags.noColor, "Disable color output");
  root.add_option("--format", flags.format,
                  "Specify the output format: human, json, json-pretty, yaml, bson, msgpack, proto");
  root.add_option("--prompt", flags.prompt, "suppress stdin prompts");
  root.add_flag("--trace", flags.trace, "include the callstack of error sources");
  root.add_option("-c,--config", flags.config, "path to tavixconfig");
  root.add_option("--profiletype", flags.profileType, "profile type 'trace', 'cpu' or 'memory'");
  root.add_option("--profilepath", flags.profilePath, "profile path");
}

// A failure of the framework itself: "Error: " and the message, then the usage
// of the command, on standard error; status 1.
[[noreturn]] void frameworkFailure(CLI::App* app, const std::string& message) {
  writeOut(STDERR_FILENO, "Error: " + message + "\n" + app->help("", CLI::AppFormatMode::Normal));
  _exit(1);
}

}  // namespace

const PersistentFlags& Flags() { return flags; }

CLI::App* Tree::Find(const std::string& path) {
  if (path.empty()) return root_;
  auto it = byPath_.find(path);
  return it == byPath_.end() ? nullptr : it->second;
}

CLI::App* Tree::AddGroup(const std::string& parent, const std::string& name, const std::string& shortHelp) {
  std::string path = parent.empty() ? name : parent + " " + name;
  if (CLI::App* existing = Find(path)) return existing;
  CLI::App* group = Find(parent)->add_subcommand(name, shortHelp);
  group->footer("");
  group->allow_extras();
  group->fallthrough();
  group->callback([group] {
    if (group->get_subcommands().empty()) {
      writeOut(STDOUT_FILENO, group->help());
    }
  });
  byPath_[path] = group;
  return group;
}

CLI::App* Tree::Add(const CommandDef& def, Action action) {
  CLI::App* parent = Find(def.parent);
  if (!parent) parent = AddGroup("", def.parent, "");
  std::string path = def.parent.empty() ? def.name : def.parent + " " + def.name;
  CLI::App* command = Find(path);
  if (!command) {
    command = parent->add_subcommand(def.name, def.shortHelp);
    byPath_[path] = command;
  }
  for (const std::string& alias : def.aliases) command->alias(alias);
  command->footer(def.longHelp);
  command->fallthrough();
  auto args = std::make_shared<std::vector<std::string>>();
  command->add_option("args", *args)->expected(0, -1);
  int minArgs = def.minArgs;
  command->callback([command, args, minArgs, action] {
    if (!command->get_subcommands().empty()) return;  // one of its own commands ran instead
    // The root keeps what no command understood; an unknown flag anywhere is
    // a failure of the framework, before the action runs.
    CLI::App* top = command;
    while (top->get_parent()) top = top->get_parent();
    if (auto leftover = top->remaining(true); !leftover.empty()) {
      frameworkFailure(command, fmt::format("unknown flag: {}", leftover.front()));
    }
    if (minArgs > 0 && static_cast<int>(args->size()) < minArgs) {
      frameworkFailure(command, fmt::format("requires at least {} arg(s), only received {}", minArgs, args->size()));
    }
    Context context{command, commandPath(command), *args};
    preRun(context);
    if (action) action(context);
  });
  return command;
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

PersistentFlags earlyParse(const std::vector<std::string>& args) {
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
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;  // command words and positional arguments
    std::string name = arg;
    std::string value;
    bool hasValue = false;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    const Known* match = nullptr;
    for (const Known& k : known) {
      if (name == k.name) match = &k;
    }
    if (!match) break;  // the first flag the root does not know ends the pass
    if (match->boolean) {
      *match->boolean = !hasValue || utils::IsTrue(value);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) break;
      value = args[++i];
    }
    *match->text = value;
  }
  return early;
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

builtins::Result<builtins::AbsPath> getWorkdir(const Context&) { return resolveWorkdir(flags.workdir); }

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
    auto registered = hooks::LookupWorkdir(value);
    if (registered.ok() && !registered->empty()) value = *registered;
  }
  auto expanded = expandHome(value);
  if (!expanded.ok()) return builtins::ThrowErr(expanded.error());
  return builtins::NewAbsPath(*expanded);
}

builtins::Result<std::vector<std::string>> getArgsInput(const Context&, std::vector<std::string> args) {
  if (flags.argsInput.empty()) return args;
  auto lines = utils::ReadLinesFromFile(builtins::NewAbsPath(flags.argsInput));
  if (!lines.ok()) return builtins::ThrowErr(lines.error());
  args.insert(args.end(), lines->begin(), lines->end());
  return args;
}

void Execute(const std::vector<std::string>& args) {
  PersistentFlags early = earlyParse(args);
  {
    char buffer[4096];
    std::string cwd = getcwd(buffer, sizeof buffer) ? buffer : "";
    (void)hooks::InitConfiguration(cwd, early.config);
  }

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
      builtins::Fatal("failure");
    }
    if (early.profilePath.empty()) builtins::Fatal("--profilepath required");
    auto started = startProfile(kind, early.profilePath);
    if (!started.ok()) builtins::Fatal(started.error().Message());
    stopProfile = *started;
  }

  CLI::App root(kShortHelp, "tavix");
  root.footer(kLongHelp);
  root.fallthrough();
  root.allow_extras();
  root.set_help_flag("-h,--help", "help for tavix");
  bool showVersion = false;
  root.add_flag("-v,--version", showVersion, "version for tavix");
  addPersistentFlags(root);
  Tree tree(&root);
  RegisterCommands(tree);

  // Short flags ahead of the command word cannot be clustered: "-version" is
  // "-v" followed by the unknown shorthand "e".
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') break;
    if (arg.size() > 2 && arg[1] != '-' && arg[1] != 'c') {
      char unknown = (arg[1] == 'v' || arg[1] == 'h') ? arg[2] : arg[1];
      frameworkFailure(&root, fmt::format("unknown shorthand flag: '{}' in {}", unknown, arg));
    }
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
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
    writeOut(STDOUT_FILENO, target->help());
  } catch (const CLI::ParseError& e) {
    CLI::App* failing = &root;
    while (!failing->get_subcommands().empty()) failing = failing->get_subcommands().front();
    frameworkFailure(failing, e.what());
  }
  if (showVersion && root.get_subcommands().empty()) {
    writeOut(STDOUT_FILENO, "tavix version " + app::GetFulllVersionInfo() + "\n");
  } else if (root.get_subcommands().empty()) {
    if (auto leftover = root.remaining(); !leftover.empty()) {
      const std::string& word = leftover.front();
      frameworkFailure(&root, word[0] == '-' ? fmt::format("unknown flag: {}", word)
                                             : fmt::format("unknown command \"{}\" for \"tavix\"", word));
    }
    writeOut(STDOUT_FILENO, root.help());
  }
  if (stopProfile) stopProfile();
}

}  // namespace cmd
