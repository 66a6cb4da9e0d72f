// login, logout and update password; get ticket (and its alias get user),
// get tickets and get users: who the client is signed in as.
//
// Secrets come from an environment variable, a hidden prompt or piped
// standard input, never from a flag: a flag's value is visible to every user
// of the machine in the process list and stays in the shell's history. They
// reach the server only as answers to its prompts, and no output of these
// commands holds one (tickets are masked for people). The login password
// answers only the server's login challenge, which carries a digest bound to
// a one-time token: any other question of the server goes to the person at
// the terminal, or fails.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "core/builtins/color.h"
#include "core/builtins/log.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"

namespace cmd {
namespace {

constexpr std::string_view kEmptyPassword = "An empty password was provided.";

// What a ticket shows in human output.
constexpr std::string_view kMaskedTicket = "***";

// The first line of piped input, which must not be empty.
builtins::Result<std::string> pipedPassword(PipedLines& piped) {
  auto line = piped.Next();
  if (!line.ok()) return builtins::ThrowErr(line.error());
  if (line->empty()) return builtins::Throw(kEmptyPassword);
  return std::move(*line);
}

builtins::Result<std::string> passwordFromEnvironment(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') {
    return builtins::Throw("A --password-env flag was passed, but the environment variable could not be read.");
  }
  return std::string(value);
}

// The end of a ticket's lifetime (seconds from now) in local time.
builtins::Result<std::string> ticketEnd(const std::string& lifetime) {
  int64_t seconds = 0;
  const char* end = lifetime.data() + lifetime.size();
  auto [ptr, ec] = std::from_chars(lifetime.data(), end, seconds);
  if (lifetime.empty() || ec != std::errc() || ptr != end) {
    return builtins::Throwf("cannot read the ticket lifetime \"{}\" as a whole number of seconds", lifetime);
  }
  std::time_t at = std::time(nullptr) + static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&at, &local) == nullptr) return builtins::Throwf("cannot express {} seconds from now as a time", seconds);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

builtins::Result<std::string> loginText(const tavix::CmdLogin& login) {
  auto until = ticketEnd(login.TicketExpiration);
  if (!until.ok()) return builtins::ThrowErr(until.error());
  return builtins::Green(fmt::format("\nUser {} logged in until {}.", login.User, *until)) + "\n";
}

builtins::Result<Reply> login(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  std::string user = flags.Text("user");
  if (user.empty()) user = tavix::GetQ7User(builtins::NewAbsPath(options->Cwd));
  if (user.empty()) {
    if (!print::AllowPrompt()) {
      return builtins::Throw("Please provide a user via the --user flag, or set the Q7USER environment.");
    }
    auto typed = print::StdinString("Enter username:");
    if (!typed.ok()) return builtins::ThrowErr(typed.error());
    user = *typed;
    options->User = user;
  }

  std::string password;
  if (std::string variable = flags.Text("password-env"); !variable.empty()) {
    auto value = passwordFromEnvironment(variable);
    if (!value.ok()) return builtins::ThrowErr(value.error());
    password = std::move(*value);
  } else if (print::AllowPrompt()) {
    auto typed = print::StdinSecret(user.empty() ? "Enter password:" : fmt::format("Enter password for {}:", user));
    if (!typed.ok()) return builtins::ThrowErr(typed.error());
    password = std::move(*typed);  // used as typed, also when empty
  } else {
    PipedLines lines;
    auto piped = pipedPassword(lines);
    if (!piped.ok()) return builtins::ThrowErr(piped.error());
    password = std::move(*piped);
  }

  // The password answers the server's login challenge and nothing else.
  auto results = tavix::RunQ7CommandWithSecrets({"login"}, {}, {password}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto unpacked = tavix::UnpackQ7Response<tavix::CmdLogin>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  if (unpacked->Records.empty()) return builtins::Throw("No response from q7.");

  if (flags.Bool("set-env")) {
    auto api = tavix::GetApiInstance();
    api->SetCwd(options->Cwd);
    for (auto [name, flag] : {std::pair{"Q7USER", "user"}, std::pair{"Q7PORT", "port"}}) {
      std::string value = flags.Text(flag);
      if (value.empty()) continue;
      // A refusal (or the note that the environment hides the new value)
      // does not undo the login that succeeded: it is logged.
      if (!api->SetEnv(name, value)) {
        builtins::Logf(builtins::LogLevel::kWarn, "{} was not written to the client's enviro file, or the "
                       "environment variable of the same name hides it", name);
      }
    }
  }
  return ServerReply(std::move(unpacked->Records.front()), loginText,
                     [](const tavix::CmdLogin& record) { return record.ToProto(); },
                     print::TypeName<const tavix::CmdLogin*>());
}

// The server's messages: the list in the text formats, nothing in proto,
// green or yellow lines for people.
Reply messagesReply(const std::vector<q7::Q7Result>& results) {
  return ServerReplyWithoutProto(tavix::UnpackQ7ResponseMessages(results), MessageLines);
}

builtins::Result<Reply> logout(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto results = RunServer({"logout"}, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  return messagesReply(*results);
}

builtins::Result<std::string> hiddenPrompt(std::string_view label) {
  auto typed = print::StdinSecret(label);
  if (!typed.ok()) return builtins::ThrowErr(typed.error());
  return std::move(*typed);
}

builtins::Result<Reply> updatePassword(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  std::string current, fresh;
  if (print::AllowPrompt()) {
    auto old = hiddenPrompt("Enter current password:");
    if (!old.ok()) return builtins::ThrowErr(old.error());
    auto first = hiddenPrompt("Enter new password:");
    if (!first.ok()) return builtins::ThrowErr(first.error());
    auto again = hiddenPrompt("Repeat new password:");
    if (!again.ok()) return builtins::ThrowErr(again.error());
    if (*first != *again) return builtins::Throw("Entered passwords do not match.");
    current = std::move(*old);
    fresh = std::move(*first);
  } else {
    PipedLines piped;
    auto old = pipedPassword(piped);
    if (!old.ok()) return builtins::ThrowErr(old.error());
    auto next = pipedPassword(piped);
    if (!next.ok()) return builtins::ThrowErr(next.error());
    current = std::move(*old);
    fresh = std::move(*next);
  }
  // The current password answers only the server's challenge, as at login
  // (a user without one is not asked for it); the new one answers the two
  // questions for it.
  std::vector<std::string> secrets;
  if (!current.empty()) secrets.push_back(current);
  auto results = tavix::RunQ7CommandWithSecrets({"passwd"}, {fresh, fresh}, secrets, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  if (results->empty()) return builtins::ThrowErr(NoResponseError(*options));
  return messagesReply(*results);
}

builtins::Result<Reply> getTicket(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto results = RunServer({"login", "-s"}, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto status = tavix::UnpackFirstQ7Response<tavix::CmdLogin>(*results);
  if (!status.ok()) return builtins::ThrowErr(status.error());
  return ServerReply(
      std::move(*status), [](const tavix::CmdLogin& record) { return "\n" + print::KeyValueTable(record) + "\n"; },
      [](const tavix::CmdLogin& record) { return record.ToProto(); }, print::TypeName<const tavix::CmdLogin*>());
}

std::string ticketsText(const tavix::CmdGetTickets& result) {
  if (result.Tickets.empty()) return "\n";
  std::vector<tavix::Q7TicketFileEntry> masked = result.Tickets;
  for (tavix::Q7TicketFileEntry& entry : masked) entry.Ticket = kMaskedTicket;
  return print::KeyValueTable(masked) + "\n";
}

builtins::Result<Reply> getTickets(Invocation&, const ServerFlags&) {
  auto entries = tavix::ReadTicketsFile();
  if (!entries.ok()) return builtins::ThrowErr(entries.error());
  // The front end asked for the tickets themselves: the machine formats
  // carry them; people see them masked.
  for (tavix::Q7TicketFileEntry& entry : *entries) entry.Reveal = true;
  return ServerReply(tavix::CmdGetTickets{std::move(*entries)}, ticketsText,
                     [](const tavix::CmdGetTickets& result) { return result.ToProto(); });
}

builtins::Result<Reply> getUsers(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto results = RunServer({"users"}, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto unpacked = tavix::UnpackQ7Response<tavix::Q7UsersResponse>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  return ServerReplyWithoutProto(std::move(unpacked->Records), [](const std::vector<tavix::Q7UsersResponse>& users) {
    return "\n" + print::KeyValueTable(users) + "\n";
  });
}

}  // namespace

void registerLoginCommands(Tree& tree) {
  AddServerCommand(tree, "login", login);
  AddServerCommand(tree, "logout", logout);
  AddServerCommand(tree, "update password", updatePassword);
  AddServerCommand(tree, "get ticket", getTicket);
  AddServerCommand(tree, "get tickets", getTickets);
  AddServerCommand(tree, "get users", getUsers);
}

}  // namespace cmd
