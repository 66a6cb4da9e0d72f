// ping, fetch info, get info, get client and get envs: where the workspace
// stands on the server, and the settings that lead there.
#include <fmt/format.h>

#include <chrono>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "cmd/serverops.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"
#include "core/repo/cache.h"
#include "core/tavix_errors/tavix_errors.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

// Handlers that report on the server connection, each giving back a Reply that holds one record
// with its text for people and its protobuf form. Apart from the cached path of `get info`, a
// handler first turns its flags into call options and stops at the first error. `fetch info` asks
// the server, while `get info` reads the cache file of the repository and falls back to `fetch
// info` when there is no such file. Both end in the same reply builder, which decides whether the
// stream tables are printed; the base stream table also needs a base stream with a name.
std::string infoText(const tavix::CmdGetInfo& info, bool withStreams) {
  std::string text = "\n  --  INFO  --\n\n" + print::KeyValueTable(info.Info);
  text += "\n\n  --  CURRENT CHANGE  --\n\n" + print::KeyValueTable(info.CurrentChange);
  if (withStreams) {
    text += "\n\n  --  ACTIVE STREAM  --\n\n" + print::KeyValueTable(info.ActiveStream);
    if (!info.BaseStream.Stream.empty()) {
      text += "\n\n  --  BASE STREAM  --\n\n" + print::KeyValueTable(info.BaseStream);
    }
  }
  return text + "\n";
}

// The warning and the choice of tables live in the text callback alone, so the protobuf form holds
// the whole record whatever `withStreams` says. The record is moved into the reply, which is why
// the callbacks take it as a parameter instead of capturing it.
Reply infoReply(tavix::CmdGetInfo info, bool withStreams, std::string warning = {}) {
  return ServerReply(
      std::move(info),
      [withStreams, warning](const tavix::CmdGetInfo& record) { return warning + infoText(record, withStreams); },
      [](const tavix::CmdGetInfo& record) { return record.ToProto(); });
}

builtins::Result<Reply> fetchInfo(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  // This check comes before the server is asked for the info, so a working directory that fails it
  // ends the command with that error.
  if (builtins::Error err = tavix::VerifyCurrentClientCwd(builtins::NewAbsPath(options->Cwd))) {
    return builtins::ThrowErr(err);
  }
  // Outside a repository there is nothing to cache in and no exchange
  // record to consult; the server's answer is still worth having.
  auto repository = inv.OpenRepository();
  // A failed open is no error here: it becomes a null pointer, and the flag passed next to it
  // turns false. The pointer looks into `repository`, which therefore has to outlive the FetchInfo
  // call.
  const repo::Repository* opened = repository.ok() ? &*repository : nullptr;
  auto info = FetchInfo(opened, opened != nullptr, *options);
  if (!info.ok()) return builtins::ThrowErr(info.error());
  return infoReply(std::move(*info), true);
}

builtins::Result<Reply> getInfo(Invocation& inv, const ServerFlags& flags) {
  // Unlike `fetch info`, this command needs a repository, because the cache it reads belongs to
  // one.
  auto repository = inv.OpenRepository();
  if (!repository.ok()) {
    return builtins::Throwf(
        "The command `tavix get info` can only be called from within a tavix repository. Use `tavix fetch info` "
        "instead.");
  }
  tavix::CmdGetInfo info;
  auto meta = repo::ReadCachedJsonFile(kInfoCacheFile, info, *repository);
  if (!meta.ok()) {
    // A missing cache, and one that cannot be decoded, are fetched anew.
    if (meta.error().IsNotExist()) return fetchInfo(inv, flags);
    // Failures other than the not-exist kind are reported rather than hidden behind a new request
    // to the server.
    return builtins::Throwf("Error reading cache file {}: {}", kInfoCacheFile, meta.error().Message());
  }
  std::string warning;
  auto now = std::chrono::system_clock::now();
  // TTW counts nanoseconds from the time of writing: with a TTW of 60000000000 the warning starts
  // once the cache is more than 60 seconds old. An old cache is still shown, and no request is
  // made to renew it.
  if (now > meta->Timestamp + std::chrono::nanoseconds(meta->TTW)) {
    warning = builtins::Yellow(
                  "The cache has not been updated in a while and might be outdated. Call `tavix fetch info` to "
                  "update.") +
              "\n";
  }
  // People get no stream tables from the cached record, though they do when the missing cache led
  // to fetchInfo above.
  return infoReply(std::move(info), false, warning);
}

builtins::Result<Reply> ping(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  if (builtins::Error err = tavix::Ping(options->Cwd, options->Port)) return builtins::ThrowErr(err);
  return ServerReply(
      te::CmdGenericAction{"Successfully connected to Tarnwell."},
      [](const te::CmdGenericAction& action) { return builtins::Green(action.Message) + "\n"; },
      [](const te::CmdGenericAction& action) { return action.ToProto(); });
}

builtins::Result<Reply> getClient(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto client = GetActiveClient(*options);
  if (!client.ok()) return builtins::ThrowErr(client.error());
  return ServerReply(
      std::move(*client),
      [](const tavix::Q7ClientsResponse& record) { return "\n" + print::KeyValueTable(record) + "\n"; },
      [](const tavix::Q7ClientsResponse& record) { return record.ToProto(); });
}

// The four connection settings as the environment has them beside what the
// client library makes of them for the working directory; no server is
// asked. The password itself never leaves the connection object.
builtins::Result<Reply> getEnvs(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  std::unique_ptr<q7::Q7> api = tavix::GetApiInstance();
  // The directory is set before any value is read, since the runtime values are the ones that hold
  // for that directory.
  api->SetCwd(options->Cwd);
  tavix::CmdGetEnvs envs;
  envs.CWD = api->Cwd();
  envs.Q7CLIENT_ENV = api->Env("Q7CLIENT");
  envs.Q7CONFIG_ENV = api->Env("Q7CONFIG");
  envs.Q7PORT_ENV = api->Env("Q7PORT");
  envs.Q7USER_ENV = api->Env("Q7USER");
  envs.Q7CLIENT_RUNTIME = api->Client();
  envs.Q7CONFIG_RUNTIME = api->GetQ7ConfigFile();
  envs.Q7PORT_RUNTIME = api->Port();
  envs.Q7USER_RUNTIME = api->User();
  // Only whether a password is set goes into the record, as true or false.
  envs.Q7PASS_RUNTIME = !api->Password().empty();
  return ServerReply(
      std::move(envs), [](const tavix::CmdGetEnvs& record) { return "\n" + print::KeyValueTable(record) + "\n"; },
      [](const tavix::CmdGetEnvs& record) { return record.ToProto(); });
}

}  // namespace

void registerServerInfoCommands(Tree& tree) {
  AddServerCommand(tree, "ping", ping);
  AddServerCommand(tree, "fetch info", fetchInfo);
  AddServerCommand(tree, "get info", getInfo);
  AddServerCommand(tree, "get client", getClient);
  AddServerCommand(tree, "get envs", getEnvs);
}

}  // namespace cmd
