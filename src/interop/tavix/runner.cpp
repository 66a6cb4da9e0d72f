#include "interop/tavix/runner.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "clientlib/support/strbuf.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/hostenv.h"
#include "core/builtins/throw.h"
#include "q7/bridgeclient.h"

namespace tavix {
namespace {

namespace te = tavix_errors;
using builtins::Error;
using builtins::Result;
using q7::Q7Result;

// Serialises the silenced window of every run in the process: two runs never
// redirect descriptor 2 at the same time.
std::mutex stderrMutex;

// A connection object with the configuration-file default. Q7CONFIG names the
// file looked for up the tree from the working directory; when nothing sets
// it, ".q7config" is set in this process's environment only (the user's
// enviro file is left alone), before the connection reads its settings.
std::unique_ptr<q7::Q7> initApi() {
  // Once the process's environment names the file (as it does after the
  // first call), that is the name the settings give: no second lookup of
  // the enviro and configuration files for every call.
  if (const char* set = ::getenv("Q7CONFIG"); !set || !*set) {
    Enviro settings;
    const char* config = settings.Get("Q7CONFIG");
    if (!config || !*config) {
      if (setenv("Q7CONFIG", ".q7config", 1) != 0) {
        fmt::print("Failed to set Q7CONFIG environment variable: {}\n", std::strerror(errno));
      }
    }
  }
  // No file service until a command that transfers files is given the root
  // of its workspace (applyOverrides).
  std::unique_ptr<q7::Q7> api = q7::Q7::New();
  api->RefuseFileServices();
  return api;
}

// The server commands that move files between the depot and the workspace,
// or look at the workspace's files for the server. A server has no business
// with files during any other command, so those refuse every file service.
bool transfersFiles(const std::string& command) {
  static const std::set<std::string> commands = {
      "add",    "clean",  "copy",      "delete", "diff",    "edit",   "integ",  "integrate",
      "merge",  "move",   "print",     "reconcile", "rename", "resolve", "revert", "shelve",
      "status", "submit", "sync",      "undo",   "unshelve",
  };
  return commands.count(command) != 0;
}

// The root of the workspace that holds dir: the nearest folder at or above
// it with a ".tavix" entry (the repository folder, or the file naming it)
// that is the user's own and no link; empty when there is none. A server
// gets no other folder to write in: a working directory outside every
// workspace (a home folder, say) is no root, whatever the command.
std::string workspaceRoot(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return {};
  std::string folder = std::filesystem::path(dir).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  for (;;) {
    struct stat st {};
    std::string marker = folder == "/" ? "/.tavix" : folder + "/.tavix";
    if (lstat(marker.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && st.st_uid == geteuid()) {
      return folder;
    }
    if (folder == "/") return {};
    size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
}

// The command's overrides; command is the server command the connection
// runs ("" for one that transfers nothing).
void applyOverrides(q7::Q7& api, const GlobalFlags& flags, const std::string& command) {
  if (!flags.Cwd.empty()) api.SetCwd(flags.Cwd);
  // Every file the server names must stay inside the workspace that holds
  // the working directory; without files to transfer, or without a
  // workspace, none is accepted (initApi refused them already).
  if (transfersFiles(command)) {
    if (std::string root = workspaceRoot(flags.Cwd); !root.empty()) {
      api.SetClientPath(root);
      api.RefuseFileServices(false);
    }
  }
  if (!flags.User.empty()) api.SetUser(flags.User);
  if (!flags.Host.empty()) api.SetHost(flags.Host);
  if (!flags.Port.empty()) api.SetPort(flags.Port);
  if (!flags.Client.empty()) api.SetClient(flags.Client);
}

Error connectionError(te::Int code, std::string_view shortDesc, std::string_view message) {
  return te::BuildTavixError(te::CategoryConnection, code, shortDesc, message).ToError();
}

// Connects; the connection error of code 0 when that fails.
Error connect(q7::Q7& api) {
  Error err = api.Connect();
  if (!err) return {};
  std::string text = err.Message();
  if (text.empty()) text = "Could not connect to Tarnwell server.";
  return builtins::ThrowErr(connectionError(te::ErrorCodeConnection_CouldNotConnect, "could not connect", text));
}

// Disconnects and releases the connection on every way out. What the
// library reports at the end of a conversation does not change the call's
// outcome: the command has run.
struct Connection {
  std::unique_ptr<q7::Q7> api;
  bool connected = false;
  ~Connection() {
    if (connected) (void)api->Disconnect();
  }
};

Result<std::vector<Q7Result>> runQ7Lib(q7::Q7& api, const std::string& command, const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> hold(stderrMutex);
  int* saved = mute_stderr();
  if (!saved) return builtins::Throw("Failed to mute stderr");
  auto results = api.Run(command, args);
  restore_stderr(saved);
  return results;
}

Result<std::vector<Q7Result>> handleQ7Command(q7::Q7& api, const std::vector<std::string>& words,
                                              const std::vector<std::string>& input, const GlobalFlags& flags,
                                              const std::vector<std::string>& secrets = {},
                                              RepairedMessage repaired = nullptr) {
  if (!input.empty() || !secrets.empty()) api.SetInput(input, secrets);
  api.SetAskTerminal(flags.AskTerminal);
  api.SetProg(q7::ProgramName(flags.Version));
  std::vector<std::string> args(words.begin() + 1, words.end());
  auto results = runQ7Lib(api, words.front(), args);
  if (!results.ok()) return results.error();
  return handleQ7Results(std::move(*results), repaired);
}

}  // namespace

Result<std::vector<Q7Result>> handleQ7Results(std::vector<Q7Result> results, RepairedMessage repaired) {
  std::vector<te::TavixError> captured;
  std::vector<TavixMessage> uncaptured;
  MergeTable merged;
  for (const Q7Result& result : results) {
    const auto* message = std::get_if<q7::Q7Message>(&result);
    if (!message) continue;
    TavixMessage tm = ToTavixMessage(*message);
    auto [isCaptured, error] = captureTavixError(tm);
    if (isCaptured) captured.push_back(std::move(error));
    bool isMerged = consolidateTavixError(tm, merged);
    if (!isCaptured && !isMerged && tm.SeverityCode != q7::Q7MESSAGE_INFO && tm.SeverityCode != q7::Q7MESSAGE_WARN &&
        !(repaired && repaired(tm))) {
      uncaptured.push_back(std::move(tm));
    }
  }
  for (auto& [key, error] : merged) {
    // Kept ready for the human format; the machine formats never write it.
    error.HumanReadableOutput = te::ConsolidateHumanReadableError(error);
    captured.push_back(std::move(error));
  }
  if (!captured.empty()) return builtins::ThrowErr(captured.front().ToError());
  if (uncaptured.empty()) return results;
  std::string text;
  for (const TavixMessage& tm : uncaptured) {
    if (builtins::TraceEnabled()) {
      text += fmt::format("[{}] (subcode: {} uniquecode: {}) ", tm.SeverityString, tm.SubCode, tm.UniqueCode);
    }
    text += tm.Message + "\n";
  }
  return builtins::Throw(text);
}

namespace {

Result<std::vector<Q7Result>> runQ7Command(const std::vector<std::string>& words,
                                           const std::vector<std::string>& input,
                                           const std::vector<std::string>& secrets, const GlobalFlags& flags,
                                           RepairedMessage repaired) {
  Connection conn{initApi()};
  applyOverrides(*conn.api, flags, words.empty() ? std::string() : words.front());
  if (flags.HasProgress) conn.api->SetProgress(flags.Progress);
  if (Error err = connect(*conn.api)) return err;
  conn.connected = true;
  if (words.empty()) return builtins::Throw("No commands passed");
  if (flags.Stream) conn.api->SetResultSink(flags.Stream);
  if (flags.Written) conn.api->SetWrittenSink(flags.Written);
  auto results = handleQ7Command(*conn.api, words, input, flags, secrets, repaired);
  if (flags.Written) conn.api->SetWrittenSink(nullptr);
  // The sink belongs to the caller's run: nothing said while disconnecting
  // reaches it.
  if (flags.Stream) conn.api->SetResultSink(nullptr);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  return results;
}

}  // namespace

Result<std::vector<Q7Result>> RunQ7Command(const std::vector<std::string>& words,
                                           const std::vector<std::string>& input, const GlobalFlags& flags,
                                           RepairedMessage repaired) {
  return runQ7Command(words, input, {}, flags, repaired);
}

Result<std::vector<Q7Result>> RunQ7CommandWithSecrets(const std::vector<std::string>& words,
                                                      const std::vector<std::string>& input,
                                                      const std::vector<std::string>& secrets,
                                                      const GlobalFlags& flags) {
  return runQ7Command(words, input, secrets, flags, nullptr);
}

Result<std::string> RunQ7CommandSpec(const std::vector<std::string>& words, const q7::Dictionary& overrides,
                                     const GlobalFlags& flags) {
  Connection conn{initApi()};
  applyOverrides(*conn.api, flags, {});
  if (Error err = connect(*conn.api)) return err;
  conn.connected = true;
  if (words.empty()) return builtins::Throw("No commands passed");
  auto results = handleQ7Command(*conn.api, words, {}, flags);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  if (results->empty()) return builtins::Throw("Could not parse the input parameters for the Tarnwell spec file.");
  auto* form = std::get_if<q7::Dictionary>(&results->front());
  if (!form) return builtins::Throw("Could not parse the Tarnwell spec result.");
  for (const auto& [key, value] : overrides) (*form)[key] = value;
  // While still connected: the form's definition is the one the server sent.
  auto text = conn.api->FormatSpec(words.front(), *form);
  if (!text.ok()) return builtins::ThrowErr(text.error());
  return text;
}

std::string removeFilesSection(const std::string& form) {
  std::string kept;
  size_t pos = 0;
  while (pos < form.size()) {
    size_t end = form.find('\n', pos);
    if (end == std::string::npos) {
      kept.append(form, pos, std::string::npos);
      break;
    }
    if (std::string_view(form).substr(pos, end - pos) != "Files:") {
      kept.append(form, pos, end + 1 - pos);
      pos = end + 1;
      continue;
    }
    pos = end + 1;
    // Lines of the section: each begins with a tab or a non-blank character
    // and ends with a line feed.
    while (pos < form.size() && (form[pos] == '\t' || !std::isspace(static_cast<unsigned char>(form[pos])))) {
      size_t lineEnd = form.find('\n', pos);
      if (lineEnd == std::string::npos) break;
      pos = lineEnd + 1;
    }
    if (pos < form.size() && form[pos] == '\n') ++pos;
  }
  return kept;
}

Result<std::string> createdChangelist(const std::vector<Q7Result>& results) {
  if (results.empty()) return builtins::Throw("No response from q7 while creating changelist");
  const auto* message = std::get_if<q7::Q7Message>(&results.front());
  if (!message || message->Severity() != q7::Q7MESSAGE_INFO) {
    // Without the server's report there is no number: an empty one would be
    // taken for the default changelist.
    std::string what = message ? message->String() : "no report of a created change";
    return builtins::Throwf("Unexpected response on creating changelist: {}", what);
  }
  std::string text = message->String();
  std::vector<std::string_view> words;
  for (size_t start = 0;;) {
    size_t blank = text.find(' ', start);
    words.push_back(std::string_view(text).substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (words.size() < 3) return builtins::Throwf("Unexpected response on creating changelist: {}", text);
  std::string_view number = words[1];
  if (number.starts_with('#')) number.remove_prefix(1);
  if (number.starts_with('@')) number.remove_prefix(1);
  return std::string(number);
}

Result<std::string> CreateNewEmptyChangelist(const std::string& description, const GlobalFlags& flags) {
  auto form = RunQ7CommandSpec({"change", "-o"}, {{"Description", description}}, flags);
  if (!form.ok()) return builtins::ThrowErr(form.error());
  auto results = RunQ7Command({"change", "-i"}, {removeFilesSection(*form)}, flags);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto change = createdChangelist(*results);
  if (!change.ok()) return builtins::ThrowErr(change.error());
  return change;
}

Error Ping(const std::string& cwd, const std::string& address) {
  Connection conn{initApi()};
  conn.api->SetCwd(cwd);
  conn.api->RefuseFileServices();
  if (!address.empty()) conn.api->SetPort(address);
  if (Error err = connect(*conn.api)) return err;
  conn.connected = true;
  return {};
}

std::unique_ptr<q7::Q7> GetApiInstance() { return initApi(); }

std::string GetQ7Client(const builtins::AbsPath& dir) {
  auto api = initApi();
  api->SetCwd(dir.String());
  return api->Client();
}

std::string GetQ7Port(const builtins::AbsPath& dir) {
  auto api = initApi();
  api->SetCwd(dir.String());
  return api->Port();
}

std::string GetQ7User(const builtins::AbsPath& dir) {
  auto api = initApi();
  api->SetCwd(dir.String());
  return api->User();
}

namespace {

// A path in its resolved form: links followed where the path exists, "."
// and ".." and trailing separators removed everywhere.
std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) resolved = std::filesystem::path(path).lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Error VerifyCurrentClientCwd(const builtins::AbsPath& dir, const GlobalFlags& base) {
  GlobalFlags flags;
  flags.Cwd = dir.String();
  flags.Version = base.Version;
  auto results = RunQ7Command({"client", "-o"}, {}, flags);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  if (results->empty()) {
    std::string port = GetQ7Port(dir);
    return builtins::ThrowErr(connectionError(
        te::ErrorCodeConnection_NoResponse, "no response",
        port.empty() ? "No response from q7." : fmt::format("No response from q7 server at {}.", port)));
  }
  auto clients = UnpackQ7Response<Q7ClientsResponse>(*results);
  if (!clients.ok()) return builtins::ThrowErr(clients.error());
  if (clients->Records.empty()) return builtins::Throw("Did not find any active clients.");
  const Q7ClientsResponse& client = clients->Records.front();
  std::string root = client.Root;
  for (char& c : root) {
    if (c == '\\') c = '/';
  }
  root = builtins::ToLowerDriveLetter(root);
  std::string here = builtins::ToLowerDriveLetter(dir.String());
  if (!root.empty() && resolvedPath(root) == resolvedPath(here)) return {};
  return builtins::ThrowErr(connectionError(
      te::ErrorCodeConnection_ClientNotInWorkspace, "client not in workspace",
      fmt::format("The current active client {} has the root location {}. The current vorn workspace is located at "
                  "{}. Please create a client or set the Q7CLIENT in a .q7config file.",
                  client.Client, root, dir.String())));
}

Result<std::vector<Q7TicketFileEntry>> ReadTicketsFile() {
  Enviro settings;
  StrBuf path;
  HostEnv().GetTicketFile(path, &settings);
  std::string text(path.Text(), static_cast<size_t>(path.Length()));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return ReadTicketsFileAt(text);
}

Result<std::vector<Q7TicketFileEntry>> ReadTicketsFileAt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return builtins::Throw("Cannot read tickets file.");
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<Q7TicketFileEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) return builtins::Throwf("Error reading tickets file: {}", "line too long");
    size_t equals = line.find('=');
    if (equals == std::string::npos) return builtins::Throw("Error reading ticket entry");
    std::string_view rest = std::string_view(line).substr(equals + 1);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return builtins::Throw("Error reading ticket entry");
    std::string_view ticket = rest.substr(colon + 1);
    ticket = ticket.substr(0, ticket.find(':'));
    entries.push_back({line.substr(0, equals), std::string(rest.substr(0, colon)), std::string(ticket)});
  }
  if (in.bad()) return builtins::Throwf("Error reading tickets file: {}", std::strerror(errno));
  return entries;
}

Result<CmdSubmitChangelist> processSubmitResponse(const std::vector<Q7Result>& results) {
  CmdSubmitChangelist submitted;
  for (const Q7Result& result : results) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    if (!dict) continue;
    if (dict->count("action")) {
      Q7FileResponse file;
      if (Error err = UnmarshalQ7(*dict, file)) return builtins::ThrowErr(err);
      submitted.SubmittedFiles.push_back(std::move(file));
    } else if (Error err = UnmarshalQ7(*dict, submitted)) {
      return builtins::ThrowErr(err);
    }
  }
  return submitted;
}

namespace {

Result<CmdSubmitChangelist> submit(const std::vector<std::string>& words, const GlobalFlags& flags) {
  auto results = RunQ7Command(words, {}, flags);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  return processSubmitResponse(*results);
}

}  // namespace

Result<CmdSubmitChangelist> SubmitDefaultClWithMessage(const std::string& description, const GlobalFlags& flags) {
  return submit({"submit", "-d", description}, flags);
}

Result<CmdSubmitChangelist> SubmitCl(const std::string& change, const GlobalFlags& flags) {
  return submit({"submit", "-c", change}, flags);
}

}  // namespace tavix
