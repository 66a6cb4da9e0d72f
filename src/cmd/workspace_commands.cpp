// create workspace (and its alias command ws), config and create config: set
// up a workspace and read or write its configuration file.
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cmd/commands.h"
#include "app/app.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/config/config.h"
#include "core/config/document.h"
#include "core/ioutils/ioutils.h"
#include "core/print/print.h"
#include "core/protoapi/protoapi.h"
#include "core/repo/repository.h"
#include "core/repo/workspace.h"

namespace cmd {
namespace {

using builtins::AbsPath;
using builtins::Error;
using config::Section;
using config::Value;

// --- create workspace -------------------------------------------------------

struct CreateWorkspaceFlags {
  bool requireInclude = false;
  bool allowDetachedHead = false;  // accepted; a repository has no such feature
  bool trackTavixConfig = false;
};

builtins::Result<AbsPath> absoluteWorkspacePath(const std::string& arg) {
  auto expanded = expandHome(arg);
  if (!expanded.ok()) return builtins::ThrowErr(expanded.error());
  std::string path = builtins::NewAbsPath(*expanded).String();
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return builtins::ThrowErr(Error::FromErrno(errno, "getwd", ""));
    path = builtins::JoinPaths({cwd, path});
  }
  return builtins::NewAbsPath(builtins::CleanPath(path));
}

builtins::Result<Reply> createWorkspace(Invocation& inv, const CreateWorkspaceFlags& flags) {
  auto workdir = absoluteWorkspacePath(inv.args[0]);
  if (!workdir.ok()) return workdir.error();

  // The common folder stays as given (relative to the current directory when
  // relative): it is written into the workdir's .tavix file as it stands.
  AbsPath commondir;
  if (inv.args.size() == 2) {
    auto expanded = expandHome(inv.args[1]);
    if (!expanded.ok()) return expanded.error();
    commondir = builtins::NewAbsPath(*expanded);
  }

  repo::CreateRepoOptions options;
  options.Features.RequireInclude = flags.requireInclude;
  options.Features.TrackTavixConfig = flags.trackTavixConfig;
  // A build without a stamped version names itself as such.
  if (std::string version = app::Version(); !version.empty() && version != "unknown") options.Creator.Version = version;
  auto created = repo::Create(repo::RepoInit{*workdir, commondir}, options);
  if (!created.ok()) return created.error();

  return Reply::Record(
      repo::CmdCreateWorkspace{created->Workdir, created->Commondir},
      [](const repo::CmdCreateWorkspace& result) {
        return builtins::Green("Initialized Tavix repository in " + result.Workdir.String() + " 🚀") + "\n";
      },
      [](const repo::CmdCreateWorkspace& result) {
        protoapi::ProtoCmdCreateWorkspace message;
        message.set_commondir(result.Commondir.String());
        message.set_workdir(result.Workdir.String());
        return message;
      });
}

// --- config -----------------------------------------------------------------

// Exponent part of a number in scientific form: a sign and at least two digits.
void appendExponent(std::string& out, int exponent) {
  out += exponent < 0 ? "e-" : "e+";
  std::string digits = std::to_string(std::abs(exponent));
  if (digits.size() < 2) out += '0';
  out += digits;
}

// The shortest decimal form that reads back as the same number; scientific
// notation for exponents below -4 or from 6 up (1e+06, 1e-05, 123456, 0.0001).
void appendFloat(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "NaN";
    return;
  }
  if (std::isinf(number)) {
    out += number > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::signbit(number)) out += '-';
  number = std::fabs(number);
  if (number == 0) {
    out += '0';
    return;
  }
  // Shortest round-trip digits, as "d.ddde+XX"; a double needs at most 24 characters.
  char buffer[64];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific).ptr;
  std::string_view scientific(buffer, size_t(end - buffer));
  size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  if (!exponentText.empty() && exponentText[0] == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    appendExponent(out, exponent);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(size_t(-exponent - 1), '0');
    out += digits;
    return;
  }
  size_t whole = size_t(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    return;
  }
  out.append(digits, 0, whole);
  out += '.';
  out.append(digits, whole);
}

// A value in its default text form: texts as they are, booleans as
// true/false, sections as map[k:v ...] sorted by key, lists as [a b], null as
// <nil>.
void appendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      out += "<nil>";
      return;
    case Value::Kind::Bool:
      out += value.AsBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(value.AsInt());
      return;
    case Value::Kind::Float:
      appendFloat(out, value.AsFloat());
      return;
    case Value::Kind::String:
      out += value.AsString();
      return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& element : value.AsList()) {
        if (!first) out += ' ';
        first = false;
        appendValue(out, element);
      }
      out += ']';
      return;
    }
    case Value::Kind::Section: {
      out += "map[";
      bool first = true;
      for (const auto& [key, element] : value.AsSection()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendValue(out, element);
      }
      out += ']';
      return;
    }
  }
}

// A value given on the command line: a boolean for true/false in any case, a
// 64-bit integer when it is one in decimal, otherwise the text itself.
Value valueFromArgument(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true") return true;
  if (lower == "false") return false;
  // A whole decimal number with an optional sign that fits 64 bits.
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && (digits[0] != '-' || text[0] == '-')) {
    int64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc() && end == digits.data() + digits.size()) return number;
  }
  return text;
}

std::vector<std::string> splitKeys(const std::string& chain) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (true) {
    size_t dot = chain.find('.', start);
    keys.push_back(chain.substr(start, dot - start));
    if (dot == std::string::npos) return keys;
    start = dot + 1;
  }
}

// Reads (one argument) or edits (a value, or --delete) the key chain of the
// document. Returns whether the document changed; a read gives the value's
// line in *shown.
builtins::Result<bool> editDocument(Section& document, const std::vector<std::string>& args, bool remove,
                                    std::string* shown) {
  std::vector<std::string> keys = splitKeys(args[0]);
  const bool writing = args.size() >= 2;
  Section* section = &document;
  std::string walked;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (i > 0) walked += '.';
    walked += key;
    auto found = section->find(key);
    if (found == section->end()) {
      if (!writing) return builtins::Throwf("key '{}' not found", walked);
      found = section->emplace(key, Section()).first;
    }
    if (i + 1 < keys.size()) {
      if (!found->second.IsSection()) return builtins::Throwf("key '{}' is not a section", walked);
      section = &found->second.AsSection();
      continue;
    }
    if (!writing && !remove) {
      appendValue(*shown, found->second);
      *shown += '\n';
      return false;
    }
    if (writing && remove) return builtins::Throw("cannot delete and write to the same key");
    if (remove) {
      section->erase(found);
    } else {
      found->second = valueFromArgument(args[1]);
    }
  }
  return true;
}

builtins::Result<Reply> configCommand(Invocation& inv, bool remove) {
  auto workdir = inv.Workdir();
  if (!workdir.ok()) return workdir.error();
  // Opening the repository loads its configuration; outside one the command
  // works on the file of the working directory. The document is read from
  // and written back to the same file, the one of the repository's own
  // workdir, so an edit made from a subfolder lands where it is read, and a
  // file that does not parse is reported rather than replaced.
  AbsPath base = *workdir;
  if (auto repository = inv.OpenRepositoryAt(*workdir); repository.ok()) base = repository->Workdir;

  AbsPath configPath = inv.ConfigPath(base);
  auto document = config::ReadDocument(configPath);
  if (!document.ok()) return document.error();
  if (inv.args.empty()) return builtins::Throw("Missing args. Use the command as 'tavix config key'");

  std::string shown;
  auto changed = editDocument(*document, inv.args, remove, &shown);
  if (!changed.ok()) return changed.error();
  if (!*changed) return Reply::Text(std::move(shown));
  if (Error err = config::WriteConfig(configPath, *document)) return err;
  return Reply();
}

// --- create config ----------------------------------------------------------

struct CreateConfigFlags {
  std::string filepath;
  bool overwrite = false;
};

builtins::Result<Reply> createConfig(const CreateConfigFlags& flags) {
  if (flags.filepath.empty()) return Reply::Text("\n" + config::GetExampleConfig(app::Version()) + "\n");
  const std::string& shown = flags.filepath;
  AbsPath path = builtins::NewAbsPath(shown);
  auto exists = ioutils::ItemExists(path);
  if (!exists.ok()) return builtins::Throwf("Error while checking path {}\n  {}", shown, exists.error());
  if (*exists) {
    if (!flags.overwrite) {
      return builtins::Throw(
          "A file exists at the given path. Either provide a different path or run the command with the flag "
          "--overwrite.");
    }
    if (std::remove(path.String().c_str()) != 0) {
      Error cause = Error::FromErrno(errno, "remove", path.String());
      return builtins::Throwf("Error deleting the file at {}\n  {}", shown, cause);
    }
  }
  AbsPath parent = path.Dir();
  if (!parent.empty() && parent.String() != ".") {
    if (Error err = ioutils::EnsureDir(parent)) return err;
  }

  // The file must hold no colour codes, whatever the console supports.
  const bool colour = builtins::ColorEnabled();
  builtins::SetColorEnabled(false);
  std::string example = config::GetExampleConfig(app::Version());
  builtins::SetColorEnabled(colour);
  if (Error err = ioutils::WriteFileAtomic(path, example, /*fsync=*/false, 0666)) return err;
  return Reply::Text(builtins::Green("Created an example config file at " + shown) + "\n");
}

}  // namespace

void registerWorkspaceCommands(Tree& tree) {
  tree.AddGroup("", "create", "Command to create repositories, versions and tracks.");

  auto workspaceFlags = std::make_shared<CreateWorkspaceFlags>();
  CLI::App* workspace = tree.Add(
      {.parent = "create",
       .name = "workspace",
       .shortHelp = "Create a new Tavix workspace.",
       .longHelp = "Create a new Tavix workspace - basically an empty working directory with a common directory.",
       .minArgs = 1},
      [workspaceFlags](Invocation& inv) { return createWorkspace(inv, *workspaceFlags); });
  AddFlag(workspace, "--feature-require-include", workspaceFlags->requireInclude,
          "Requires items to be manually included to be regarded by tavix.");
  AddFlag(workspace, "--feature-allow-detached-head", workspaceFlags->allowDetachedHead,
          "Allows tavix to operate without a head.");
  AddFlag(workspace, "--feature-track-tavixconfig", workspaceFlags->trackTavixConfig,
          "Tracks the tavixconfig file in the repository.");

  // A command of its own rather than a framework alias: it has none of the
  // feature flags.
  tree.Add({.parent = "create", .name = "ws", .shortHelp = "(alias of tavix create workspace)", .minArgs = 1},
           [](Invocation& inv) { return createWorkspace(inv, CreateWorkspaceFlags{}); });

  auto remove = std::make_shared<bool>(false);
  CLI::App* configApp =
      tree.Add({.parent = "",
                .name = "config",
                .shortHelp = "Read and write config (.tavixconfig.yaml)",
                .longHelp = "Read and write config (.tavixconfig.yaml).\n\n"
                            "This command provides more direct, low-level access to the config\n"
                            "file contents than the 'tavix query repo graphql --config' command. Unlike other\n"
                            "commands, \"tavix config\" outputs values directly, rather than in JSON format.\n"
                            "Additionally, this command enables users to write values to the\n"
                            "config file as needed."},
               [remove](Invocation& inv) { return configCommand(inv, *remove); });
  AddFlag(configApp, "--delete", *remove, "Deletes an entry from .tavixconfig.yaml");

  auto configFlags = std::make_shared<CreateConfigFlags>();
  CLI::App* createConfigApp =
      tree.Add({.parent = "create", .name = "config", .shortHelp = "Print or create a tavix configuration file."},
               [configFlags](Invocation&) { return createConfig(*configFlags); });
  AddOption(createConfigApp, "-f,--filepath", configFlags->filepath, "path of the example configuration file to write");
  AddFlag(createConfigApp, "--overwrite", configFlags->overwrite, "Overwrite the file on disk if already present.");
}

}  // namespace cmd
