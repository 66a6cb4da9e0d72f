// Read-only listings of the server: clients, depots, opened files, file
// status and pending resolves.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"
#include "interop/tavix/files.h"

namespace cmd {
namespace {

// Runs listing commands on the server and unpacks the answers into typed records, which become a
// reply with a table or lines for people and a protobuf message. Each handler builds its call
// options first and returns the first error it meets. Some filters travel to the server as command
// words, while others are applied here to the records that came back. The listing of opened files
// can take a second request to fill in file status, and the listing of conflicts prints its
// records during the run when people are reading.
std::string tableOf(const auto& records) { return "\n" + print::KeyValueTable(records) + "\n"; }

// The buffer starts out zeroed and its last byte is withheld from the call, so the name ends in a
// zero byte even if it had to be cut to fit.
builtins::Result<std::string> hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return builtins::Throwf("cannot read the host name of this machine");
  return std::string(name);
}

// The `filter` and `user` flags narrow the list on the server; `hostname` and `exists` then narrow
// it further on this machine. With both set, a client has to pass the host test before its root is
// looked up on disk.
builtins::Result<Reply> getClients(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  std::vector<std::string> words{"clients"};
  if (std::string filter = flags.Text("filter"); !filter.empty()) words.insert(words.end(), {"-E", filter});
  if (std::string user = flags.Text("user"); !user.empty()) words.insert(words.end(), {"-u", user});
  auto results = tavix::RunQ7Command(words, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto unpacked = tavix::UnpackQ7Response<tavix::Q7ClientsResponse>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  std::vector<tavix::Q7ClientsResponse> clients = std::move(unpacked->Records);
  if (flags.Bool("hostname")) {
    auto host = hostName();
    if (!host.ok()) return builtins::ThrowErr(host.error());
    // A client without a host is kept, as it is not tied to one machine. On host "alpha", clients
    // with host "" or "alpha" stay and one with "beta" goes; the comparison is exact, including
    // case.
    std::erase_if(clients, [&](const auto& client) { return !client.Host.empty() && client.Host != *host; });
  }
  if (flags.Bool("exists")) {
    std::vector<tavix::Q7ClientsResponse> kept;
    for (tavix::Q7ClientsResponse& client : clients) {
      std::error_code ec;
      auto status = std::filesystem::status(client.Root, ec);
      // A root that does not exist only drops its client from the list. Another failure, such as a
      // denied permission, leaves open whether the root is there, so the whole command fails
      // instead of giving a list that may lack entries.
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        return builtins::Throwf("cannot look up the root {} of client {}: {}", client.Root, client.Client,
                                ec.message());
      }
      // A root that exists but is a plain file does not count. Moving the client out is fine
      // because `clients` is replaced by `kept` right after the loop.
      if (!ec && std::filesystem::is_directory(status)) kept.push_back(std::move(client));
    }
    clients = std::move(kept);
  }
  return ServerReply(
      tavix::CmdGetClients{std::move(clients)},
      [](const tavix::CmdGetClients& result) { return tableOf(result.Clients); },
      [](const tavix::CmdGetClients& result) { return result.ToProto(); });
}

// Both filters are sent as command words and nothing is filtered afterwards, so the reply holds
// the depots just as the server listed them. An empty flag adds no words.
builtins::Result<Reply> getDepots(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  std::vector<std::string> words{"depots"};
  if (std::string filter = flags.Text("filter"); !filter.empty()) words.insert(words.end(), {"-E", filter});
  if (std::string type = flags.Text("type"); !type.empty()) words.insert(words.end(), {"-t", type});
  auto results = tavix::RunQ7Command(words, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto unpacked = tavix::UnpackQ7Response<tavix::Q7DepotResponse>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  return ServerReply(
      tavix::CmdGetDepots{std::move(unpacked->Records)},
      [](const tavix::CmdGetDepots& result) { return tableOf(result.Depots); },
      [](const tavix::CmdGetDepots& result) { return result.ToProto(); });
}

// The base of relative paths: the repository's working directory with a
// trailing "/" when the working directory opens as one, else the directory.
std::string relativeBase(const Invocation& inv, const std::string& cwd) {
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return cwd;
  return repository->Workdir.String() + "/";
}

// Lays out one line per file in the order given, with the action padded so that the file paths
// line up. Revision, change and owner are left blank when the record lacks them.
std::string openedText(const std::vector<tavix::Q7FstatResponse>& files) {
  if (files.empty()) return "No open files.\n";
  size_t longestAction = 0;
  for (const auto& file : files) longestAction = std::max(longestAction, file.Action.size());
  std::string text = "\n";
  for (const tavix::Q7FstatResponse& file : files) {
    std::string tag = TypeTag(file.Type);
    std::string action = " [" + file.Action + "]";
    // The 3 covers the leading space and the two brackets. If the longest action is "move/add"
    // with 8 characters, each action takes 11, so " [edit]" with 7 gets 4 spaces more. Padding
    // comes before colouring, as colour codes would count towards the length.
    action.resize(longestAction + 3, ' ');
    std::string revision;
    if (!file.HaveRev.empty() && !file.HeadRev.empty()) {
      // With head revision 5, a file held at revision 3 shows "#3/5", and one with a have revision
      // of "none" shows just "#5".
      revision = builtins::Gray(file.HaveRev == "none" ? "#" + file.HeadRev : "#" + file.HaveRev + "/" + file.HeadRev);
    }
    std::string change = file.Change.empty() ? "" : builtins::Gray("(" + file.Change + ")");
    std::string owner = file.ActionOwner.empty() ? "" : builtins::Gray("[" + file.ActionOwner + "]");
    // The five spaces stand in for the lock symbol, which usually fills two terminal columns, and
    // the three spaces around it.
    text += fmt::format("{}{}{} {} {} {} {}\n", file.OurLock ? "  🔒 " : "     ", builtins::Gray(tag),
                        builtins::Gray(action), ActionColour(file.Action, file.DepotFile), revision, change, owner);
  }
  return text + "\n";
}

// Asks for the opened files first and then, unless `skip-fstat` is set, for the status of those
// same files. Arguments of the command are passed on unchanged behind the word "opened".
builtins::Result<Reply> getOpened(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  if (builtins::Error err = tavix::VerifyCurrentClientCwd(builtins::NewAbsPath(options->Cwd))) {
    return builtins::ThrowErr(err);
  }
  std::vector<std::string> words{"opened"};
  words.insert(words.end(), inv.args.begin(), inv.args.end());
  auto results = tavix::RunQ7Command(words, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  std::vector<tavix::Q7FstatResponse> files;
  std::vector<std::string> depotFiles;
  for (const q7::Q7Result& result : *results) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    // A result that is not a dictionary carries no file record, so it is passed over and does not
    // fail the command.
    if (dict == nullptr) continue;
    tavix::Q7FstatResponse file;
    if (builtins::Error err = tavix::UnmarshalQ7(*dict, file)) return builtins::ThrowErr(err);
    // For these two fields the presence of the key is what counts, whatever its value, so they are
    // set by hand after the unmarshalling.
    file.IsMapped = dict->count("isMapped") != 0;
    file.OurLock = dict->count("ourLock") != 0;
    if (!flags.Bool("skip-fstat")) depotFiles.push_back(file.DepotFile);
    files.push_back(std::move(file));
  }
  // The list is empty when no file is open or when `skip-fstat` is set; in both cases the second
  // request is left out and the records from the first one stand.
  if (!depotFiles.empty()) {
    auto fstat = tavix::Fstat(depotFiles, relativeBase(inv, options->Cwd), *options);
    if (!fstat.ok()) return builtins::ThrowErr(fstat.error());
    // The status records take the place of the first ones entirely, so nothing set in the loop
    // above reaches the reply on this path.
    files = std::move(*fstat);
  }
  // The machine formats carry the bare list; protobuf has a message around it.
  return ServerReply(std::move(files), openedText, [](const std::vector<tavix::Q7FstatResponse>& list) {
    return tavix::CmdGetOpened{list}.ToProto();
  });
}

builtins::Result<Reply> getQ7fstat(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  std::vector<tavix::Q7FstatResponse> files;
  // Without arguments no request is made, and the empty list leads to the "No matching files
  // found." text. Call options are still worked out first, so an error in them shows up even then.
  if (!inv.args.empty()) {
    auto fstat = tavix::Fstat(inv.args, relativeBase(inv, options->Cwd), *options);
    if (!fstat.ok()) return builtins::ThrowErr(fstat.error());
    files = std::move(*fstat);
  }
  return ServerReply(
      tavix::CmdGetQ7Fstat{std::move(files)},
      [](const tavix::CmdGetQ7Fstat& result) {
        return result.Fstats.empty() ? std::string("No matching files found.\n") : tableOf(result.Fstats);
      },
      [](const tavix::CmdGetQ7Fstat& result) { return result.ToProto(); });
}

// Gives two lines and an empty one for each conflict, so that conflicts printed one after another
// stay apart. Revisions "2" and "5" read as "between revision #2 and #5".
std::string conflictText(const tavix::Q7ResolvePreviewResponse& conflict) {
  return fmt::format("{} {}\n", builtins::Cyan(conflict.FromFile), builtins::Gray("[" + conflict.ClientFile + "]")) +
         fmt::format("{} between revision {} and {}\n\n", builtins::Gray(conflict.ContentResolveType),
                     builtins::Gray("#" + conflict.StartFromRev), builtins::Gray("#" + conflict.EndFromRev));
}

builtins::Result<Reply> getConflicts(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  // People see each conflict as it arrives, after an empty line; the
  // machine formats hold the list they write as one record.
  size_t shown = 0;
  builtins::Error failure;
  if (inv.out.format() == print::Format::Human) {
    // The callback holds `shown` and `failure` by reference, so both are declared outside this
    // block and live on through the run below.
    options->Stream = ShowRecordsAsTheyCome<tavix::Q7ResolvePreviewResponse>(
        inv, failure, [&](const tavix::Q7ResolvePreviewResponse& conflict) {
          // The old value of the counter is tested: the first conflict sees 0 and gets the empty
          // line in front, later ones do not.
          return (shown++ ? "" : "\n") + conflictText(conflict);
        });
  }
  auto results = tavix::RunQ7Command({"resolve", "-n"}, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  // An error noted while records were being shown is kept apart from the result of the run, so it
  // needs this check of its own.
  if (failure) return failure;
  auto unpacked = tavix::UnpackQ7Response<tavix::Q7ResolvePreviewResponse>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  // The text callback copies `shown`, so the reply has to be built after the run, when the count
  // is final.
  return ServerReply(
      tavix::CmdGetConflicts{std::move(unpacked->Records)},
      // Only what is left to say once every conflict was shown.
      [shown](const tavix::CmdGetConflicts&) {
        return shown ? std::string() : builtins::Green("No file collisions detected.") + "\n";
      },
      [](const tavix::CmdGetConflicts& result) { return result.ToProto(); });
}

}  // namespace

void registerServerListingCommands(Tree& tree) {
  AddServerCommand(tree, "get clients", getClients);
  AddServerCommand(tree, "get depots", getDepots);
  AddServerCommand(tree, "get opened", getOpened);
  AddServerCommand(tree, "get q7fstat", getQ7fstat);
  AddServerCommand(tree, "get conflicts", getConflicts);
}

}  // namespace cmd
