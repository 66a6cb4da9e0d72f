// The commands that create server objects from their forms (client, depot,
// stream, user, changelist) and the two small files that point a folder at
// a server (.q7config) or keep files away from it (.q7ignore).
//
// A form comes from a file, from standard input, or from the server's own
// default form with a few fields replaced; it goes back with "-i", and the
// server's messages are the output. None of them keeps local state.
#include <fmt/format.h>

#include <filesystem>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/print/console.h"
#include "core/tavix_errors/tavix_errors.h"
#include "core/utils/utils.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

// What a spec command says when both form sources are given.
builtins::Error bothSpecSources(std::string_view what) {
  return builtins::Throwf(
      "{}\n\nRUN\n\n  {}\n\nOR\n\n  {}\n",
      fmt::format("To create a {} after a q7 spec, please provide a path to a spec file on disk OR a spec via stdin.",
                  what),
      fmt::format("tavix create {} --spec-file /path/to/my/spec.txt", what),
      fmt::format("cat /path/to/my/spec.txt | tavix create {} --spec-stdin", what));
}

// The form the user gave: the --spec-file file whole, or the first piece of
// standard input with --spec-stdin; nothing when neither is given.
builtins::Result<std::optional<std::string>> userForm(const ServerFlags& flags, std::string_view what) {
  std::string file = flags.Text("spec-file");
  bool fromStdin = flags.Bool("spec-stdin");
  if (!file.empty() && fromStdin) return bothSpecSources(what);
  if (fromStdin) {
    auto input = print::StdinFromPipe();
    if (!input.ok()) return builtins::ThrowErr(input.error());
    return std::optional<std::string>(std::move(*input));
  }
  if (file.empty()) return std::optional<std::string>();
  auto content = utils::ReadFile(builtins::NewAbsPath(file));
  if (!content.ok()) return builtins::ThrowErr(content.error());
  return std::optional<std::string>(std::move(*content));
}

// Sends the form back with `words` ("client", "-i"); the server's messages.
builtins::Result<std::vector<tavix::TavixMessage>> uploadForm(const std::vector<std::string>& words,
                                                              const std::string& form,
                                                              const tavix::GlobalFlags& options) {
  auto results = RunServer(words, {form}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  return tavix::UnpackQ7ResponseMessages(*results);
}

// The form to upload: the user's own, else the server's default for
// `defaultWords` with `overrides`. `fallback` runs the checks a default form
// needs (and may fill `defaultWords` and `overrides`) before it is fetched.
template <class Prepare>
builtins::Result<std::string> formToUpload(const ServerFlags& flags, std::string_view what,
                                           const tavix::GlobalFlags& options, Prepare prepare) {
  auto given = userForm(flags, what);
  if (!given.ok()) return builtins::ThrowErr(given.error());
  if (*given) return std::move(**given);
  std::vector<std::string> words;
  q7::Dictionary overrides;
  if (builtins::Error err = prepare(words, overrides)) return builtins::ThrowErr(err);
  auto form = tavix::RunQ7CommandSpec(words, overrides, options);
  if (!form.ok()) return builtins::ThrowErr(form.error());
  return form;
}

// The message list in the text formats, nothing in proto, the message lines
// for people (with an empty line after them when `blankLine`).
Reply messagesReply(std::vector<tavix::TavixMessage> messages, bool blankLine) {
  return ServerReplyWithoutProto(std::move(messages), [blankLine](const std::vector<tavix::TavixMessage>& list) {
    return MessageLines(list) + (blankLine ? "\n" : "");
  });
}

Reply genericActionReply(std::string message, std::string human) {
  return ServerReply(
      te::CmdGenericAction{std::move(message)}, [human = std::move(human)](const te::CmdGenericAction&) { return human; },
      [](const te::CmdGenericAction& action) { return action.ToProto(); });
}

// --- create client ------------------------------------------------------------

// The config file of a new client: its path below the root, refused before
// any server call when it cannot be written.
builtins::Result<builtins::AbsPath> clientConfigPath(const builtins::AbsPath& root, const ServerFlags& flags) {
  builtins::AbsPath path = root.Join(flags.Text("q7config"));
  if (builtins::Error err = ioutils::EnsureDir(path.Dir())) return builtins::ThrowErr(err);
  struct stat st;
  if (stat(path.String().c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return builtins::ThrowErr(builtins::Error::FromErrno(errno, "stat", path.String()));
  }
  if (S_ISDIR(st.st_mode)) return builtins::Throwf("The given config path {} is a directory.", path.String());
  if (!flags.Bool("overwrite")) {
    return builtins::Throwf("The file {} already exists and the command was called without --overwrite",
                            path.String());
  }
  return path;
}

// "Q7PORT=", "Q7USER=" and "Q7CLIENT=" lines, each only when it has a value.
std::string configLines(const std::string& port, const std::string& user, const std::string& client) {
  std::string text;
  if (!port.empty()) text += "Q7PORT=" + port + "\n";
  if (!user.empty()) text += "Q7USER=" + user + "\n";
  if (!client.empty()) text += "Q7CLIENT=" + client + "\n";
  return text;
}

builtins::Result<Reply> createClient(Invocation& inv, const ServerFlags& flags) {
  if (inv.args.size() < 2) {
    return builtins::Throwf(
        "Missing a client name or path. Use the command as 'tavix create client myclient . --stream "
        "//depot/streamname");
  }
  const std::string& name = inv.args[0];
  auto expanded = expandHome(inv.args[1]);
  if (!expanded.ok()) return builtins::ThrowErr(expanded.error());
  // Relative to the process's own directory, not --workdir: the path is
  // what the user typed. The workspace's root is stored absolute: a root of
  // "." would mean a different place for every process that reads it, and
  // no sync could ever confine its files to it.
  std::error_code cwdError;
  std::filesystem::path typed(*expanded);
  if (typed.is_relative()) typed = std::filesystem::current_path(cwdError) / typed;
  if (cwdError) return builtins::ThrowErr(builtins::Error::FromErrno(cwdError.value(), "getcwd", *expanded));
  std::string absolute = typed.lexically_normal().string();
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  builtins::AbsPath root = builtins::NewAbsPath(absolute);

  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  options->Cwd = root.String();

  std::optional<builtins::AbsPath> configPath;
  if (!flags.Text("q7config").empty()) {
    auto path = clientConfigPath(root, flags);
    if (!path.ok()) return builtins::ThrowErr(path.error());
    configPath = *path;
  }

  auto form = formToUpload(flags, "client", *options, [&](std::vector<std::string>& words, q7::Dictionary& overrides) {
    std::string stream = flags.Text("stream");
    if (stream.empty()) return builtins::Throw("Please provide a stream using the --stream flag. See --help for more details.");
    words = {"client", "-S", stream, "-o", name};
    overrides["Root"] = root.String();
    overrides["Options"] = std::string(flags.Bool("clobber") ? "clobber" : "noclobber") + " " +
                           (flags.Bool("allwrite") ? "allwrite" : "noallwrite") +
                           " nocompress unlocked nomodtime normdir";
    return builtins::Error();
  });
  if (!form.ok()) return builtins::ThrowErr(form.error());
  auto messages = uploadForm({"client", "-i"}, *form, *options);
  if (!messages.ok()) return builtins::ThrowErr(messages.error());

  if (configPath) {
    auto api = tavix::GetApiInstance();
    api->SetCwd(root.String());
    std::string port = flags.Text("port").empty() ? api->Port() : flags.Text("port");
    std::string user = flags.Text("user").empty() ? api->User() : flags.Text("user");
    api.reset();
    if (builtins::Error err = ioutils::WriteFileAtomic(*configPath, configLines(port, user, name), false, 0644)) {
      return builtins::ThrowErr(err);
    }
  }

  std::string text;
  for (const tavix::TavixMessage& message : *messages) {
    text += (message.SeverityCode == 2 ? "(warning) " : "") + message.Message + "\n";
  }
  // People see the message lines; the record carries their text for machines.
  std::string human = MessageLines(*messages) + "\n";
  if (inv.out.format() == print::Format::Human) text.clear();
  return genericActionReply(std::move(text), std::move(human));
}

// --- create depot, stream, user -------------------------------------------------

builtins::Result<Reply> createDepot(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto form = formToUpload(flags, "depot", *options, [&](std::vector<std::string>& words, q7::Dictionary&) {
    if (inv.args.empty()) {
      return builtins::Throw("Missing a depot name. Use the command as 'tavix create depot mycooldepot --type stream'");
    }
    std::string type = flags.Text("type").empty() ? "stream" : flags.Text("type");
    words = {"depot", "-o", "-t", type, inv.args[0]};
    return builtins::Error();
  });
  if (!form.ok()) return builtins::ThrowErr(form.error());
  auto messages = uploadForm({"depot", "-i"}, *form, *options);
  if (!messages.ok()) return builtins::ThrowErr(messages.error());
  return messagesReply(std::move(*messages), true);
}

builtins::Result<Reply> createStream(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto form = formToUpload(flags, "stream", *options, [&](std::vector<std::string>& words, q7::Dictionary&) {
    if (inv.args.empty()) {
      return builtins::Throw(
          "Missing a stream name since no stream spec was provided. Use the command as 'tavix create stream "
          "mainstream --depot mycooldepot'");
    }
    std::string name = inv.args[0];
    if (!name.starts_with("//")) return builtins::Throw("A stream name has to start with '//depotname/'.");
    std::string type = flags.Text("type");
    if (type.empty()) {
      return builtins::Throw("Please provide a stream type using the --type flag. See --help for more details.");
    }
    if (flags.Int("cl") >= 0) name += "@" + std::to_string(flags.Int("cl"));
    std::string parent = flags.Text("parent");
    if (!parent.empty() && !parent.starts_with("//")) {
      return builtins::Throw("A parent stream name has to start with '//depotname/'.");
    }
    words = {"stream", "-o"};
    if (!parent.empty()) words.insert(words.end(), {"-P", parent});
    words.insert(words.end(), {"-t", type, name});
    return builtins::Error();
  });
  if (!form.ok()) return builtins::ThrowErr(form.error());
  auto messages = uploadForm({"stream", "-i"}, *form, *options);
  if (!messages.ok()) return builtins::ThrowErr(messages.error());
  return messagesReply(std::move(*messages), true);
}

// The flag's value, else the answer to a prompt under `label`.
builtins::Result<std::string> flagOrPrompt(const ServerFlags& flags, std::string_view flag, std::string_view label) {
  std::string value = flags.Text(flag);
  if (!value.empty()) return value;
  return print::StdinString(label);
}

builtins::Result<Reply> createUser(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto form = formToUpload(flags, "user", *options, [&](std::vector<std::string>& words, q7::Dictionary& overrides) {
    if (inv.args.empty()) return builtins::Throw("Missing a username. Use the command as 'tavix create user myusername'");
    auto email = flagOrPrompt(flags, "email", "Enter email:");
    if (!email.ok()) return builtins::ThrowErr(email.error());
    auto fullName = flagOrPrompt(flags, "full-name", "Enter full name:");
    if (!fullName.ok()) return builtins::ThrowErr(fullName.error());
    words = {"user", "-o"};
    overrides = {{"User", inv.args[0]}, {"Email", *email}, {"FullName", *fullName}};
    return builtins::Error();
  });
  if (!form.ok()) return builtins::ThrowErr(form.error());
  // "-f" lets a superuser create a user other than themselves.
  auto messages = uploadForm({"user", "-i", "-f"}, *form, *options);
  if (!messages.ok()) return builtins::ThrowErr(messages.error());
  return messagesReply(std::move(*messages), false);
}

// --- create changelist ------------------------------------------------------------

// Unlike the runner's empty changelist, the default form goes back as the
// server gave it, "Files:" section included: the files opened in the default
// changelist move into the new one.
builtins::Result<Reply> createChangelist(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto form = formToUpload(flags, "changelist", *options, [&](std::vector<std::string>& words, q7::Dictionary& overrides) {
    words = {"change", "-o"};
    overrides["Description"] = flags.Text("message");
    return builtins::Error();
  });
  if (!form.ok()) return builtins::ThrowErr(form.error());
  auto messages = uploadForm({"change", "-i"}, *form, *options);
  if (!messages.ok()) return builtins::ThrowErr(messages.error());
  return messagesReply(std::move(*messages), true);
}

// --- create q7config, create q7ignore ----------------------------------------------

builtins::Result<Reply> createQ7Config(Invocation& inv, const ServerFlags& flags) {
  auto workdir = inv.Workdir();
  if (!workdir.ok()) return builtins::ThrowErr(workdir.error());
  std::string given = inv.args.at(0);
  for (char& c : given) {
    if (c == '\\') c = '/';
  }
  builtins::AbsPath path = given.starts_with("/") ? builtins::NewAbsPath(given) : workdir->Join(given);
  auto exists = ioutils::ItemExists(path);
  if (!exists.ok()) return builtins::ThrowErr(exists.error());
  if (*exists && !flags.Bool("overwrite")) return builtins::Throw(".q7config file already exists.");
  std::string content = configLines(flags.Text("port"), flags.Text("user"), flags.Text("client"));
  if (content.empty()) return builtins::Throw("No q7 credentials provided.");
  // Replacing the file whole leaves the old one in place until the new one
  // is complete.
  if (builtins::Error err = ioutils::WriteFileAtomic(path, content, false, 0644)) return builtins::ThrowErr(err);
  std::string message = fmt::format("Created a Q7CONFIG file at {}", path.String());
  return genericActionReply(message, builtins::Green(message) + "\n");
}

// The four lines of a new ignore file. The last names the workspace
// configuration file by the name the program reads.
constexpr std::string_view kIgnoreContent = "# Files to ignore by Tarnwell.\n*.swp\n.tavix\n.tavixconfig.yaml\n";

builtins::Result<Reply> createQ7Ignore(Invocation& inv, const ServerFlags&) {
  const std::string& given = inv.args.at(0);
  builtins::AbsPath dir = builtins::NewAbsPath(given);
  builtins::AbsPath path = dir.Join(".q7ignore");
  auto exists = ioutils::ItemExists(path);
  if (!exists.ok()) return builtins::ThrowErr(exists.error());
  if (*exists) return builtins::Throw(".q7ignore file already exists.");
  struct stat st;
  if (stat(dir.String().c_str(), &st) != 0) return builtins::Throwf("{} does not exist.", given);
  if (builtins::Error err = ioutils::WriteFileAtomic(path, kIgnoreContent, false, 0666)) return builtins::ThrowErr(err);
  return Reply();
}

}  // namespace

void registerServerCreateCommands(Tree& tree) {
  AddServerCommand(tree, "create changelist", createChangelist);
  AddServerCommand(tree, "create client", createClient);
  AddServerCommand(tree, "create depot", createDepot);
  AddServerCommand(tree, "create q7config", createQ7Config);
  AddServerCommand(tree, "create q7ignore", createQ7Ignore);
  AddServerCommand(tree, "create stream", createStream);
  AddServerCommand(tree, "create user", createUser);
}

}  // namespace cmd
