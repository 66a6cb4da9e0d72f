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
  builtins::LogLevel level;
  if (builtins::ParseLogLevel(flags.logLevel, &level)) builtins::SetLogLevel(level);
  invocation.out.SetFormat(*print::ParseFormat(flags.format));
  print::SetPromptMode(flags.prompt);
  builtins::SetTraceEnabled(flags.trace);
  telemetry::UpdateTransaction(invocation.path);
  return {};
}

void addPersistentFlags(CLI::App& root, PersistentFlags& flags) {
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
Outcome frameworkFailure(CLI::App* app, const std::string& message) {
  writeOut(STDERR_FILENO, "Error: " + message + "\n" + app->help("", CLI::AppFormatMode::Normal));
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

CLI::App* Tree::AddGroup(const std::string& parent, const std::string& name, const std::string& shortHelp) {
  std::string path = parent.empty() ? name : parent + " " + name;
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
  command->callback([this, command, args, minArgs, action] {
    // Only the command named last runs; its groups only lead to it.
    if (command->get_subcommands().empty()) selected_ = Selection{command, args, minArgs, action};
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

Outcome Execute(const std::vector<std::string>& args, print::Output& out) {
  PersistentFlags early = earlyParse(args);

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

  CLI::App root(kShortHelp, "tavix");
  root.footer(kLongHelp);
  root.fallthrough();
  root.allow_extras();
  root.set_help_flag("-h,--help", "help for tavix");
  bool showVersion = false;
  root.add_flag("-v,--version", showVersion, "version for tavix");
  PersistentFlags flags;
  addPersistentFlags(root, flags);
  Tree tree(&root);
  RegisterCommands(tree);

  // Short flags ahead of the command word cannot be clustered: "-version" is
  // "-v" followed by the unknown shorthand "e".
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') break;
    if (arg.size() > 2 && arg[1] != '-' && arg[1] != 'c') {
      char unknown = (arg[1] == 'v' || arg[1] == 'h') ? arg[2] : arg[1];
      return frameworkFailure(&root, fmt::format("unknown shorthand flag: '{}' in {}", unknown, arg));
    }
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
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
