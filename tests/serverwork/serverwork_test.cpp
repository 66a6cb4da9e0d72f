// Signing in and out, tickets and users, releasing and resolving opened
// files, making files writable, the workspace status listing and the
// pass-through command, run as a user runs them: the built program against
// the scripted test server's depot. Hidden prompts are typed on a
// pseudo-terminal (harness/terminal.h), and the screen is checked for what
// must never show.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildroot/buildroot.h"
#include "harness/proto.h"
#include "harness/run.h"
#include "harness/terminal.h"
#include "q7server/launcher.h"

namespace serverwork_test {
namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using json = nlohmann::json;

// The fixture gives this password to alice, the prompts and pipes send it, and several tests then
// search the screen, the output or the tickets file for it. It has to stay a text that no ordinary
// output could contain, or those "not found" checks would fail for no reason.
constexpr const char* kAlicePassword = "s3cret-alice-pw";

using harness::Answer;
using harness::TerminalRun;

// --- the depot ---------------------------------------------------------------------

std::string protoBody(const std::string& out) { return harness::ProtoBody(out); }
// Turns a binary body into text form using the schema in the source tree, so tests can compare
// lines such as User: "alice". The message name must be the one the command writes: ProtoCmdLogin
// serves both login and "get ticket".
std::string protocDecode(const std::string& message, const std::string& body) {
  return harness::ProtocDecode(buildroot::Sourced(TAVIX_PROTO_DIR), message, body);
}

// alice has a password; bob, who owns the workspace "ws", has none. In ws
// a.txt (locked) and b.txt are open for edit; c.txt, d.txt and e.txt are
// open at revision 1 with revision 2 synced, so each waits for a resolve.
class ServerWork : public ::testing::Test {
 protected:
  // The default script holds no "commands", so answers come from the depot fixture. A test that
  // needs a fixed exchange for one command calls start() again with its own script.
  void SetUp() override { start(R"({"limit_seconds": 280})"); }

  // May be called again in the middle of a test. It puts the five workspace files, the fixture and
  // the script back to their first state and replaces the server, but leaves the home folder, the
  // tickets file and other files in the workspace alone.
  void start(const std::string& script) {
    // The old server object goes first, because the new one uses the same directory, script,
    // fixture and state file, which are rewritten below.
    server.reset();
    // A tavix workspace: without one, no command lets the server touch a
    // file.
    fs::create_directories(ws + "/.tavix");
    // "mine" matches no revision in the depot, so a later read shows what a command did: "mine"
    // means the local file was kept, while "hello" or "d2" means the server's content was written
    // over it.
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) harness::WriteFile(ws + "/" + name, "mine\n");
    // Describes one revision, not one file. c.txt appears twice below, with change 1 and change 2,
    // and so has two revisions.
    auto file = [](const std::string& name, const std::string& content, int change) {
      return json{{"depotFile", "//depot/" + name}, {"content", content}, {"change", change}};
    };
    // A resolveTo of 0 means that nothing waits for a resolve, and both resolve fields are left
    // out. With 2, as for c.txt, the entry stays open at rev 1 and gets resolveFrom 2 and
    // resolveTo 2, a range of the single revision to be merged in.
    auto opened = [](const std::string& name, bool locked, int resolveTo) {
      json entry{{"client", "ws"}, {"depotFile", "//depot/" + name}, {"action", "edit"}, {"change", 0},
                 {"type", "text"}, {"user", "bob"},   {"rev", 1},                     {"locked", locked}};
      if (resolveTo) entry.update({{"resolveFrom", resolveTo}, {"resolveTo", resolveTo}});
      return entry;
    };
    // The fixed "now" lets the login and ticket tests expect an exact expiration. "opened" and
    // "have" have to agree with "files": a revision named there needs its entry in the list of
    // revisions.
    json fixture{
        {"now", 1700000000},
        {"users", {{{"User", "alice"}, {"Password", kAlicePassword}}, {{"User", "bob"}}}},
        {"depots", {{{"Depot", "depot"}, {"Type", "local"}, {"Map", "depot/..."}}}},
        {"clients", {{{"Client", "ws"}, {"Root", ws}, {"Owner", "bob"}, {"View", {"//depot/... //ws/..."}}}}},
        {"files",
         {file("a.txt", "hello\n", 1), file("b.txt", "world\n", 1), file("c.txt", "c1\n", 1), file("c.txt", "c2\n", 2),
          file("d.txt", "d1\n", 1), file("d.txt", "d2\n", 2), file("e.txt", "e1\n", 1), file("e.txt", "e2\n", 2)}},
        {"opened",
         {opened("a.txt", true, 0), opened("b.txt", false, 0), opened("c.txt", false, 2), opened("d.txt", false, 2),
          opened("e.txt", false, 2)}}};
    // Each inner pair begins with a string, so nlohmann::json builds an object from depot path to
    // revision here, not an array of arrays. c.txt, d.txt and e.txt are at 2 while their opened
    // entries say 1, which is what leaves them to be resolved.
    fixture["clients"][0]["have"] = {
        {"//depot/a.txt", 1}, {"//depot/b.txt", 1}, {"//depot/c.txt", 2}, {"//depot/d.txt", 2}, {"//depot/e.txt", 2}};
    // Both streams are temporaries, so each file is flushed and closed at the end of its
    // statement, before the server that reads them is started.
    std::ofstream(dir / "fixture.json") << fixture.dump();
    std::ofstream(dir / "script.json") << script;
    // dumpState names the file that state() reads back, and logDir is the directory for this
    // server's log. The port is known only after this call, which is why env() asks the server
    // object for it.
    server.emplace(q7server::ServerProcess::Start({.script = dir / "script.json",
                                                   .logDir = dir.path(),
                                                   .depot = dir / "fixture.json",
                                                   .dumpState = dir / "state.json",
                                                   .accept = 0,
                                                   .extraArgs = {"--idle-seconds", "120"}}));
  }

  // Needs a running server and takes the port of the current one, so runs after a second start()
  // reach the new server. Alice gets bob's workspace too. The tickets path is fixed for the whole
  // test, so a ticket saved by one run is there for the next.
  std::map<std::string, std::string> env(const std::string& user) const {
    return {{"Q7PORT", server->PortString()}, {"Q7USER", user}, {"Q7CLIENT", "ws"}, {"Q7TICKETS", tickets}};
  }
  // Runs the program to its end with the workspace as its directory, so "a.txt" or "../wsx/f.txt"
  // is taken from there. Entries in extra are applied last and win over env() where the names are
  // equal. With no input given, the program has nothing to read.
  RunResult as(const std::string& user, std::vector<std::string> args, std::string input = {},
               std::map<std::string, std::string> extra = {}) {
    harness::RunOptions options = harness::CleanTavixOptions(home.path(), std::move(args), env(user), ws);
    for (auto& [name, value] : extra) options.env[name] = value;
    options.input = std::move(input);
    return harness::RunProgram(harness::BuiltProgram("bin/tavix"), options);
  }
  // The words must not be empty, since the first decides where the flag goes. {"login"} becomes
  // login --no-color, while {"q7", "--secret-stdin", "1", "login"} becomes q7 --no-color
  // --secret-stdin 1 login; at the end, the flag would be sent to the server as part of its login
  // command.
  TerminalRun onTerminal(const std::string& user, std::vector<std::string> args, const std::vector<Answer>& answers) {
    // q7 hands on every word after its own flags: its own flags come first.
    args.insert(args.front() == "q7" ? args.begin() + 1 : args.end(), "--no-color");
    return harness::RunOnTerminal(harness::BuiltProgram("bin/tavix"),
                                  harness::CleanTavixOptions(home.path(), std::move(args), env(user), ws), answers);
  }
  // The command line carries only the variable's name; the password itself travels in the
  // environment. On success the ticket stays in the tickets file, so later runs as alice are
  // signed in. Callers check the status, as nothing is asserted here.
  RunResult loginAlice() {
    return as("alice", {"login", "--password-env", "ALICE_PW"}, {}, {{"ALICE_PW", kAlicePassword}});
  }

  // Reads the server's log and keeps the "command" events in log order, each as its name followed
  // by its arguments, for example {"login", "-s"}. Comparing the size before and after a run shows
  // whether that run reached the server.
  std::vector<std::vector<std::string>> commands() const {
    std::vector<std::vector<std::string>> all;
    for (const json& line : server->Log()) {
      if (line.value("event", "") != "command") continue;
      std::vector<std::string> words{line.value("name", "")};
      for (const json& arg : line.value("args", json::array())) words.push_back(arg.get<std::string>());
      all.push_back(words);
    }
    return all;
  }
  // Looks at the whole log of the current server, not at the last run alone. A check that a
  // command did not run must therefore come before any step that runs it, or after a fresh
  // start(). front() always exists, because commands() puts the name in first.
  bool ran(const std::string& name) const {
    for (const auto& words : commands()) {
      if (words.front() == name) return true;
    }
    return false;
  }
  json state() const { return json::parse(harness::ReadFile(dir / "state.json")); }
  // Parses without exceptions, so output that is not JSON is reported with its text and yields
  // null. Looking up a key in that null gives null again, so the caller's comparison fails as well
  // instead of throwing. EXPECT is used because ASSERT cannot return from a function that has a
  // result.
  static json body(const RunResult& r) {
    json parsed = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.out << r.err;
    return parsed.is_discarded() ? json() : parsed.value("body", json());
  }
  // Gives the permission bits, or -1 when the path cannot be read. With -1 all bits are set, so a
  // check such as "mode & 077 is 0" fails for a missing file instead of passing. stat follows
  // links, so a link reports its target.
  static int mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  harness::TempDir home;
  // Declared before ws and tickets, which are built from it, and before server, so that the server
  // object is destroyed while its directory still exists. The workspace is one folder inside,
  // which leaves room beside it for files that count as outside.
  harness::TempDir dir;
  std::string ws = dir / "ws";
  std::string tickets = dir / "tickets";
  // Optional because it is filled by start() and replaced when a test calls start() again.
  std::optional<q7server::ServerProcess> server;
};

// --- login, logout, password ----------------------------------------------------------

// A server that sends its notices in the packed form ("User alice logged
// in." among them) still gives a successful login.
TEST_F(ServerWork, LoginSucceedsInEitherMessageForm) {
  for (const char* form : {"dictionary", "packed"}) {
    SCOPED_TRACE(form);
    // start() does not clear the tickets file, so a ticket from the "dictionary" round would
    // satisfy the check in the "packed" round.
    fs::remove(tickets);
    // The pieces join to {"limit_seconds": 280, "message_form": "packed"} in the second round.
    start(std::string(R"({"limit_seconds": 280, "message_form": ")") + form + "\"}");
    RunResult login = loginAlice();
    EXPECT_EQ(login.status, 0) << login.out << login.err;
    EXPECT_NE(harness::ReadFile(tickets).find("=alice:"), std::string::npos);
  }
}

TEST_F(ServerWork, LoginTakesThePasswordFromTheEnvironmentOrAPipe) {
  RunResult fromEnv = as("alice", {"login", "--password-env", "ALICE_PW", "--format", "json"}, {},
                         {{"ALICE_PW", kAlicePassword}});
  ASSERT_EQ(fromEnv.status, 0) << fromEnv.out << fromEnv.err;
  EXPECT_EQ(body(fromEnv)["user"], "alice");
  // The expiration is a JSON string, not a number, so comparing it with 43200 would fail.
  EXPECT_EQ(body(fromEnv)["ticketExpiration"], "43200");
  EXPECT_FALSE(body(fromEnv).contains("authedBy")) << "left out when the server sends none";
  std::string stored = harness::ReadFile(tickets);
  EXPECT_NE(stored.find("=alice:"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(kAlicePassword), std::string::npos);
  // 077 covers the bits of group and others: a mode of 0600 gives 0 here, and 0644 would give 044.
  EXPECT_EQ(mode(tickets) & 077, 0) << "the owner's alone";

  // Two lines piped in one write: the first is the password.
  RunResult piped = as("alice", {"login", "--prompt", "never"}, std::string(kAlicePassword) + "\nsecond line\n");
  ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
  EXPECT_NE(piped.out.find("User alice logged in until "), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find(kAlicePassword), std::string::npos);

  // --set-env keeps only the overrides that were given.
  RunResult setEnv = as("alice", {"login", "--prompt", "never", "--set-env", "--port", server->PortString()},
                        std::string(kAlicePassword) + "\n");
  ASSERT_EQ(setEnv.status, 0) << setEnv.out << setEnv.err;
  // The user reaches this run only through the environment and the port also through --port.
  // Finding Q7PORT but no Q7USER in the file shows that values from the environment are not copied
  // into it.
  std::string enviro = harness::ReadFile(home / ".q7enviro");
  EXPECT_NE(enviro.find("Q7PORT=" + server->PortString()), std::string::npos) << enviro;
  EXPECT_EQ(enviro.find("Q7USER"), std::string::npos) << enviro;

  RunResult proto = as("alice", {"login", "--prompt", "never", "--format", "proto"}, std::string(kAlicePassword) + "\n");
  ASSERT_EQ(proto.status, 0);
  EXPECT_NE(protocDecode("ProtoCmdLogin", protoBody(proto.out)).find("User: \"alice\""), std::string::npos);
}

TEST_F(ServerWork, LoginRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::map<std::string, std::string> env;
    std::string message;
    // True only where the server has to judge the password. The other cases are refused by the
    // program itself, before any login command is sent.
    bool reachesServer;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong password", {"login", "--prompt", "never"}, "wrong\n", {}, "The password you entered is incorrect.",
            true},
           {"nothing piped", {"login", "--prompt", "never"}, "", {}, "An empty password was provided.", false},
           {"empty first line", {"login", "--prompt", "never"}, "\nlater\n", {}, "An empty password was provided.", false},
           {"empty variable",
            {"login", "--password-env", "ALICE_PW"},
            "",
            {{"ALICE_PW", ""}},
            "A --password-env flag was passed, but the environment variable could not be read.",
            false},
           {"unset variable",
            {"login", "--password-env", "NOT_SET_ANYWHERE"},
            "",
            {},
            "A --password-env flag was passed, but the environment variable could not be read.",
            false},
       }) {
    SCOPED_TRACE(c.name);
    // A new server means a new log. The first case does send a login, and without the restart
    // ran("login") would still find it in the cases that must send none.
    start(R"({"limit_seconds": 280})");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    RunResult r = as("alice", args, c.input, c.env);
    EXPECT_EQ(r.status, 1) << r.out;
    // The message is searched for in the raw JSON text. This works because none of the messages
    // holds a character that JSON would escape, such as a quote.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(ran("login"), c.reachesServer);
    EXPECT_FALSE(fs::exists(tickets));
  }
}

TEST_F(ServerWork, LoginAtAHiddenPromptNeverShowsThePassword) {
  // The prompt names the user taken from Q7USER, and the expected text has to match it exactly.
  // The success message is checked along with the missing password, since a run that failed early
  // would not show the password either.
  TerminalRun run = onTerminal("alice", {"login"}, {{"Enter password for alice: ", kAlicePassword, true}});
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find("User alice logged in until "), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find(kAlicePassword), std::string::npos) << "echoed:\n" << run.screen;
  EXPECT_NE(harness::ReadFile(tickets).find("=alice:"), std::string::npos);
}

TEST_F(ServerWork, LogoutRemovesTheTicket) {
  ASSERT_EQ(loginAlice().status, 0);
  // Adds a ticket of another user at another address, in the file's form of address=user:ticket.
  // The whole file is compared afterwards, so a logout that emptied the file or changed the other
  // line would be noticed.
  harness::WriteFile(tickets, harness::ReadFile(tickets) + "other:1666=carol:0123456789ABCDEF0123456789ABCDEF\n");
  RunResult out = as("alice", {"logout", "--format", "json"});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(body(out)[0]["message"], "User alice logged out.");
  EXPECT_EQ(harness::ReadFile(tickets), "other:1666=carol:0123456789ABCDEF0123456789ABCDEF\n")
      << "only alice's ticket goes";
  EXPECT_EQ(mode(tickets) & 077, 0) << "the owner's alone";

  // The logout above removed the ticket, so alice signs in again before the proto form is tried.
  ASSERT_EQ(loginAlice().status, 0);
  RunResult proto = as("alice", {"logout", "--format", "proto"});
  EXPECT_EQ(proto.status, 0) << proto.err;
  EXPECT_EQ(proto.out, "") << "no message in the schema";
  RunResult human = as("bob", {"logout"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out, "User bob logged out.\n");
}

// The refused flag is tried first, while the log still holds no passwd command; after the
// successful change below, the same check would fail. The two logins at the end then show which
// password the server now accepts.
TEST_F(ServerWork, UpdatePasswordTakesBothPasswordsFromAPipeAndNoFlag) {
  RunResult flag = as("alice", {"update", "password", "--password", kAlicePassword});
  EXPECT_NE(flag.status, 0) << "no flag carries a password";
  EXPECT_FALSE(ran("passwd"));

  ASSERT_EQ(loginAlice().status, 0);
  // The lines are read in order: the current password first, then the new one. With no terminal,
  // the new password is given once and is not repeated.
  RunResult changed =
      as("alice", {"update", "password", "--prompt", "never"}, std::string(kAlicePassword) + "\nnew-pass-9\n");
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_EQ(changed.out, "Password updated.\n");
  RunResult again = as("alice", {"login", "--prompt", "never"}, "new-pass-9\n");
  EXPECT_EQ(again.status, 0) << again.out;
  RunResult old = as("alice", {"login", "--prompt", "never"}, std::string(kAlicePassword) + "\n");
  EXPECT_EQ(old.status, 1);
}

// The mismatch comes first for two reasons: ran("passwd") is still false at that point, and the
// password stays unchanged, so the second run can give the same current password.
TEST_F(ServerWork, UpdatePasswordAtHiddenPrompts) {
  ASSERT_EQ(loginAlice().status, 0);
  TerminalRun differ = onTerminal("alice", {"update", "password"},
                                  {{"Enter current password: ", kAlicePassword, true},
                                   {"Enter new password: ", "one-new-pass", true},
                                   {"Repeat new password: ", "another-pass", true}});
  EXPECT_EQ(differ.status, 1);
  EXPECT_NE(differ.screen.find("Entered passwords do not match."), std::string::npos) << differ.screen;
  EXPECT_FALSE(ran("passwd"));

  TerminalRun changed = onTerminal("alice", {"update", "password"},
                                   {{"Enter current password: ", kAlicePassword, true},
                                    {"Enter new password: ", "one-new-pass", true},
                                    {"Repeat new password: ", "one-new-pass", true}});
  EXPECT_EQ(changed.status, 0) << changed.screen;
  // Both secrets were typed at prompts, so neither the old nor the new one may appear on the
  // screen.
  for (const char* secret : {kAlicePassword, "one-new-pass"}) {
    EXPECT_EQ(changed.screen.find(secret), std::string::npos) << changed.screen;
  }
  EXPECT_EQ(as("alice", {"login", "--prompt", "never"}, "one-new-pass\n").status, 0);
}

// --- tickets and users ---------------------------------------------------------------

TEST_F(ServerWork, TicketStatusTicketsAndUsers) {
  ASSERT_EQ(loginAlice().status, 0);
  RunResult status = as("alice", {"get", "ticket", "--format", "json"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_EQ(body(status)["user"], "alice");
  EXPECT_EQ(body(status)["ticketExpiration"], "43200") << "the server's clock stands still";
  EXPECT_TRUE(std::find(commands().begin(), commands().end(), std::vector<std::string>{"login", "-s"}) !=
              commands().end());
  // "get user" and "get ticket" are expected to print the same text, so one output is compared
  // with the other instead of spelling it out twice.
  RunResult ticket = as("alice", {"get", "ticket", "--port", server->PortString()});
  RunResult user = as("alice", {"get", "user", "--port", server->PortString()});
  EXPECT_EQ(ticket.status, 0);
  EXPECT_EQ(user.out, ticket.out);
  EXPECT_NE(ticket.out.find("43200"), std::string::npos) << ticket.out;

  std::string stored = harness::ReadFile(tickets);
  // The address in the line has a colon of its own, so the ticket starts after the last colon.
  // Taking 32 characters leaves out the line feed. This relies on alice's line being the only one
  // in the file.
  std::string value = stored.substr(stored.rfind(':') + 1, 32);
  RunResult people = as("alice", {"get", "tickets"});
  ASSERT_EQ(people.status, 0) << people.out;
  EXPECT_EQ(people.out.find(value), std::string::npos) << "masked for people:\n" << people.out;
  EXPECT_NE(people.out.find("***"), std::string::npos) << people.out;
  RunResult machine = as("alice", {"get", "tickets", "--format", "json"});
  EXPECT_EQ(body(machine)["tickets"][0]["user"], "alice");
  EXPECT_EQ(body(machine)["tickets"][0]["ticket"], value) << "the front end asked for the tickets themselves";
  RunResult ticketsProto = as("alice", {"get", "tickets", "--format", "proto"});
  EXPECT_NE(protocDecode("ProtoCmdGetTickets", protoBody(ticketsProto.out)).find("Ticket: \"" + value + "\""),
            std::string::npos);
  RunResult statusProto = as("alice", {"get", "ticket", "--format", "proto"});
  EXPECT_EQ(protocDecode("ProtoCmdLogin", protoBody(statusProto.out)), "TicketExpiration: \"43200\"\nUser: \"alice\"\n");
  // Counts the commands so far. The two runs below read the tickets file only, and an equal count
  // after them shows that neither spoke to the server.
  int before = static_cast<int>(commands().size());
  // An empty file and a missing one differ: the first is a success that prints one blank line, the
  // second is an error.
  harness::WriteFile(tickets, "");
  RunResult empty = as("alice", {"get", "tickets"});
  EXPECT_EQ(empty.out, "\n");
  fs::remove(tickets);
  RunResult missing = as("alice", {"get", "tickets"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("Cannot read tickets file."), std::string::npos) << missing.out;
  EXPECT_EQ(static_cast<int>(commands().size()), before) << "the tickets file alone";

  RunResult users = as("bob", {"get", "users", "--format", "json"});
  ASSERT_EQ(users.status, 0) << users.out;
  ASSERT_EQ(body(users).size(), 2u) << users.out;
  json listed = body(users);
  // Alice does have a password in the fixture, so an empty field here is not just a user without
  // one.
  for (const json& u : listed) EXPECT_EQ(u["password"], "") << "never filled";
  EXPECT_EQ(body(users)[0]["user"], "alice");
  RunResult usersProto = as("bob", {"get", "users", "--format", "proto"});
  EXPECT_EQ(usersProto.status, 0);
  EXPECT_EQ(usersProto.out, "");
}

// --- release, resolve, remove readonly ---------------------------------------------------

TEST_F(ServerWork, ReleaseKeepsLocalContentAndTellsWhatWasUnlocked) {
  // No flag for discarding is given, so the server gets revert -k, which closes the files without
  // touching their content. Only a.txt is locked in the fixture, and so only its line carries the
  // open lock; the other line is padded to keep the columns.
  RunResult released = as("bob", {"release", "//depot/a.txt", "//depot/b.txt", "--no-color"});
  ASSERT_EQ(released.status, 0) << released.out << released.err;
  EXPECT_EQ(released.out,
            "Closed (and unlocked) the following files:\n\n"
            "  🔓  [reverted] //depot/a.txt\n"
            "      [reverted] //depot/b.txt\n");
  EXPECT_TRUE(std::find(commands().begin(), commands().end(),
                        std::vector<std::string>{"revert", "-k", "//depot/a.txt", "//depot/b.txt"}) != commands().end());
  EXPECT_EQ(harness::ReadFile(ws + "/a.txt"), "mine\n");
  EXPECT_EQ(harness::ReadFile(ws + "/b.txt"), "mine\n");
  json after = state();
  for (const json& o : after["opened"]) EXPECT_NE(o["depotFile"], "//depot/a.txt");

  // a.txt was closed by the first release. Releasing it again finds nothing to do, which is
  // reported but is not a failure.
  RunResult none = as("bob", {"release", "//depot/a.txt"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "Did not close any files.\n");
}

TEST_F(ServerWork, ReleaseWithDiscardRestoresTheServerContent) {
  // With --discard-changes the revert goes out without -k, so a.txt gets the content of revision
  // 1, "hello". b.txt was not named and keeps "mine".
  RunResult released = as("bob", {"release", "--discard-changes", "//depot/a.txt", "--format", "json"});
  ASSERT_EQ(released.status, 0) << released.out << released.err;
  json closed = body(released)["closed"];
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["depotFile"], "//depot/a.txt");
  EXPECT_EQ(closed[0]["unlocked"], true);
  EXPECT_TRUE(std::find(commands().begin(), commands().end(),
                        std::vector<std::string>{"revert", "//depot/a.txt"}) != commands().end());
  EXPECT_EQ(harness::ReadFile(ws + "/a.txt"), "hello\n");
  EXPECT_EQ(harness::ReadFile(ws + "/b.txt"), "mine\n");
  json opened = state()["opened"];
  // Five files were open and one was released. The count is taken before the next run, which
  // closes b.txt as well and would make it three.
  EXPECT_EQ(opened.size(), 4u);

  RunResult proto = as("bob", {"release", "//depot/b.txt", "--format", "proto"});
  EXPECT_NE(protocDecode("ProtoCmdRelease", protoBody(proto.out)).find("DepotFile: \"//depot/b.txt\""),
            std::string::npos);
}

TEST_F(ServerWork, ResolveKeepsMineTakesTheirsOrSkips) {
  // The two flags together are refused before anything is sent. This comes first because the later
  // runs do send resolve commands.
  RunResult both = as("bob", {"resolve", "--mine", "--theirs", "--format", "json"});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.out.find("Cannot call the command with both --mine or --theirs."), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("\"invalid flags\""), std::string::npos) << both.out;
  EXPECT_FALSE(ran("resolve"));

  // --mine settles c.txt without changing it. The server's word for that is "ignored", and the
  // file is named by its local path although a depot path was given.
  RunResult mine = as("bob", {"resolve", "--mine", "//depot/c.txt", "--format", "json"});
  ASSERT_EQ(mine.status, 0) << mine.out << mine.err;
  EXPECT_EQ(body(mine)["resolvedFiles"][0]["toFile"], ws + "/c.txt");
  EXPECT_EQ(body(mine)["resolvedFiles"][0]["how"], "ignored");
  EXPECT_EQ(harness::ReadFile(ws + "/c.txt"), "mine\n");

  RunResult theirs = as("bob", {"resolve", "--theirs", "//depot/d.txt", "--no-color"});
  ASSERT_EQ(theirs.status, 0) << theirs.out << theirs.err;
  EXPECT_EQ(theirs.out, "The following files were resolved:\n\n  " + ws + "/d.txt\n\nNo files were skipped.\n\n");
  EXPECT_EQ(harness::ReadFile(ws + "/d.txt"), "d2\n");

  // Without a flag the program asks for an automatic merge with -a. The local "mine", revision 1
  // "e1" and revision 2 "e2" all differ, so the merge would conflict and the file is skipped,
  // still with status 0.
  RunResult merge = as("bob", {"resolve", "//depot/e.txt", "--format", "json"});
  ASSERT_EQ(merge.status, 0) << merge.out << merge.err;
  EXPECT_EQ(body(merge)["skippedFiles"], json::array({ws + "/e.txt"}));
  EXPECT_TRUE(body(merge)["resolvedFiles"].empty());
  EXPECT_TRUE(std::find(commands().begin(), commands().end(),
                        std::vector<std::string>{"resolve", "-a", "//depot/e.txt"}) != commands().end());

  // Depends on the --mine run above: c.txt is already resolved, so nothing is waiting for it now.
  RunResult nothing = as("bob", {"resolve", "//depot/c.txt"});
  EXPECT_EQ(nothing.status, 0) << nothing.out;
  EXPECT_EQ(nothing.out, "No actions taken.\n");
}

TEST_F(ServerWork, AResolvePromptWithNoInputLeftFailsInsteadOfAskingAgain) {
  // The script replaces the server's own resolve with a single prompt. as() is called without
  // input, so the program meets the end of input at once. An answer would go back under the name
  // in "confirm", dm-Resolve, which is what the log is searched for.
  start(R"({"limit_seconds": 280, "commands": [{"command": "resolve", "steps": [
    {"op": "send", "func": "client-Prompt", "vars": {"data": "Accept(a) Edit(e) Skip(s) Merge (m) [am]: ",
     "confirm": "dm-Resolve"}}]}]})");
  RunResult r = as("bob", {"resolve", "--format", "json"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("EOF reading terminal."), std::string::npos) << r.out;
  for (const json& line : server->Log()) EXPECT_NE(line.value("func", ""), "dm-Resolve") << "no answer is sent";
}

TEST_F(ServerWork, RemoveReadonlyStaysInsideTheWorkingDirectory) {
  // The name begins with "ws" on purpose: comparing paths as plain text would take .../wsx/f.txt
  // to lie inside .../ws.
  fs::create_directories(dir / "wsx");
  fs::create_directories(ws + "/sub");
  harness::WriteFile(dir / "wsx/f.txt", "sibling\n");
  harness::WriteFile(dir / "outside.txt", "outside\n");
  harness::WriteFile(ws + "/sub/g.txt", "inside\n");
  fs::create_symlink(dir / "outside.txt", ws + "/link");
  // This link leads to the parent of the workspace. It serves the refusal case with sub/up, and
  // the later run on "." meets it too, so following links there would reach the files outside and
  // the workspace itself again.
  fs::create_symlink(dir.path(), ws + "/sub/up");
  // All four files start read-only. The inner two then have a flag to lose, and the outer two show
  // any change as a mode other than 0444.
  for (const std::string& path : {dir / "wsx/f.txt", dir / "outside.txt", ws + "/a.txt", ws + "/sub/g.txt"}) {
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  }
  struct Case {
    std::string name;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{
           {"a sibling folder sharing the prefix", "../wsx/f.txt"},
           {"the same by absolute path", dir / "wsx/f.txt"},
           {"out through ..", "sub/../../outside.txt"},
           {"a link pointing outside", "link"},
           {"a folder link pointing outside", "sub/up/outside.txt"},
       }) {
    SCOPED_TRACE(c.name);
    RunResult r = as("bob", {"remove", "readonly", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Given path points outside of working directory. Abandoning operation."), std::string::npos)
        << r.out;
  }
  RunResult one = as("bob", {"remove", "readonly", "a.txt", "--no-color"});
  ASSERT_EQ(one.status, 0) << one.out;
  EXPECT_EQ(one.out, "Removed the read-only flag for " + ws + "/a.txt\n");
  // 0200 is the owner's write bit; the other bits are left open here.
  EXPECT_EQ(mode(ws + "/a.txt") & 0200, 0200);

  // The working directory itself is allowed, and everything below it is handled, down to
  // sub/g.txt. The modes of the outer files are checked after this run, so they cover the refusals
  // and the walk together.
  RunResult all = as("bob", {"remove", "readonly", ".", "--format", "json"});
  ASSERT_EQ(all.status, 0) << all.out;
  std::vector<std::string> handled = body(all)["handledFiles"];
  EXPECT_NE(std::find(handled.begin(), handled.end(), ws + "/sub/g.txt"), handled.end()) << all.out;
  EXPECT_EQ(mode(ws + "/sub/g.txt") & 0200, 0200);
  EXPECT_EQ(mode(dir / "outside.txt"), 0444) << "nothing outside changes";
  EXPECT_EQ(mode(dir / "wsx/f.txt"), 0444);

  RunResult missing = as("bob", {"remove", "readonly"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE((missing.out + missing.err).find("requires at least 1 arg(s), only received 0"), std::string::npos)
      << missing.out << missing.err;
}

// --- get q7status ---------------------------------------------------------------------------

// "status -m" as the server gives it for a workspace with one change of
// every kind: an add and a lock-edit in changelist 12, a delete, a move
// (its delete half and its add half), an unreconciled local edit, and an
// integration.
constexpr const char* kStatusScript = R"({"limit_seconds": 280, "commands": [{"command": "status", "steps": [
  {"op": "send", "func": "client-FstatInfo", "vars": {"depotFile": "//depot/new.txt", "clientFile": "//ws/new.txt",
   "localFile": "WS/new.txt", "action": "add", "change": "12", "type": "text", "workRev": "1"}},
  {"op": "send", "func": "client-FstatInfo", "vars": {"depotFile": "//depot/a.txt", "clientFile": "//ws/a.txt",
   "localFile": "WS/a.txt", "action": "edit", "change": "12", "type": "binary", "workRev": "3"}},
  {"op": "send", "func": "client-FstatInfo", "vars": {"depotFile": "//depot/gone.txt", "clientFile": "//ws/gone.txt",
   "localFile": "WS/gone.txt", "action": "delete", "change": "default", "type": "text", "workRev": "2"}},
  {"op": "send", "func": "client-FstatInfo", "vars": {"depotFile": "//depot/old.txt", "clientFile": "//ws/old.txt",
   "localFile": "WS/old.txt", "action": "move/delete", "change": "12", "type": "text", "workRev": "4"}},
  {"op": "send", "func": "client-FstatInfo", "vars": {"depotFile": "//depot/moved.txt", "clientFile": "//ws/moved.txt",
   "localFile": "WS/moved.txt", "action": "move/add", "change": "12", "type": "text", "workRev": "1",
   "fromFile0": "//depot/old.txt", "endFromRev0": "#4"}},
  {"op": "send", "func": "client-FstatInfo", "vars": {"depotFile": "//depot/b.txt", "clientFile": "//ws/b.txt",
   "localFile": "WS/b.txt", "action": "edit", "type": "text", "workRev": "1"}},
  {"op": "send", "func": "client-FstatInfo", "vars": {"depotFile": "//depot/i.txt", "clientFile": "//ws/i.txt",
   "localFile": "WS/i.txt", "action": "integrate", "change": "12", "type": "", "workRev": "5"}}
]}]})";

// Seven records become six groups because the two halves of the move share one line. The group
// follows the action, except for b.txt: its record has no "change", so it counts as unreconciled
// although its action is edit. An empty type is shown as [?].
TEST_F(ServerWork, Q7StatusListsSixGroups) {
  std::string script = kStatusScript;
  // Replaces only the two letters and keeps the slash, so WS/new.txt becomes the workspace path
  // followed by /new.txt. The search is case-sensitive and leaves "//ws/" alone. ws itself must
  // not contain "WS/", or the loop would find its own result again and never end.
  for (size_t at; (at = script.find("WS/")) != std::string::npos;) script.replace(at, 2, ws);
  start(script);
  RunResult human = as("bob", {"get", "q7status", "--no-color"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_EQ(human.out,
            "Changes opened in Tarnwell:\n"
            "\n  🟢 Added items:\n"
            "     [T] " + ws + "/new.txt#1 (cl 12)\n"
            "\n  🟡 Moved items:\n"
            "     [T] " + ws + "/moved.txt#1 <- " + ws + "/old.txt#4 (cl 12)\n"
            "\n  🔵 Edited items:\n"
            "  🔒 [B] " + ws + "/a.txt#3 (cl 12)\n"
            "\n  🔴 Deleted items:\n"
            "     [T] " + ws + "/gone.txt#2 (cl default)\n"
            "\n  ⚪️ Unreconciled changes:\n"
            "     [T] [edit] " + ws + "/b.txt#1 \n"
            "\n  ⚪️ Other items:\n"
            "     [?] [integrate] " + ws + "/i.txt#5 (cl 12)\n"
            "\n");
  EXPECT_TRUE(std::find(commands().begin(), commands().end(), std::vector<std::string>{"status", "-m"}) !=
              commands().end());

  RunResult machine = as("bob", {"get", "q7status", "--format", "json"});
  ASSERT_EQ(machine.status, 0) << machine.out;
  // JSON lists the records in the order the server sent them, with both halves of the move, so
  // there are seven entries and no groups. The indexes used below rely on this order.
  std::vector<std::string> order;
  json entries = body(machine);
  for (const json& entry : entries) order.push_back(entry["depotFile"]);
  EXPECT_EQ(order, (std::vector<std::string>{"//depot/new.txt", "//depot/a.txt", "//depot/gone.txt", "//depot/old.txt",
                                             "//depot/moved.txt", "//depot/b.txt", "//depot/i.txt"}));
  // The scripted record for a.txt says nothing about a lock or a have revision. Both values match
  // the fixture, where a.txt is locked by bob and synced at revision 1.
  json a = body(machine)[1];
  EXPECT_EQ(a["ourLock"], true);
  EXPECT_EQ(a["haveRev"], "1");
  // The source of the move is given both as a local and as a depot path, and the "#4" from the
  // server loses its number sign. An entry that was not moved, such as the first, has no such
  // field at all.
  json moved = body(machine)[4];
  EXPECT_EQ(moved["localRenameFrom"], ws + "/old.txt");
  EXPECT_EQ(moved["depotRenameFrom"], "//depot/old.txt");
  EXPECT_EQ(moved["endFromRev"], "4");
  EXPECT_FALSE(body(machine)[0].contains("endFromRev"));

  RunResult proto = as("bob", {"get", "q7status", "--format", "proto"});
  EXPECT_EQ(proto.status, 0);
  EXPECT_EQ(proto.out, "");
}

TEST_F(ServerWork, Q7StatusWithNothingToShow) {
  // A status with no steps gives no records. People get a sentence, while JSON still gets a body
  // that is empty, so a reader of it needs no special case.
  start(R"({"limit_seconds": 280, "commands": [{"command": "status", "steps": []}]})");
  RunResult human = as("bob", {"get", "q7status"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_EQ(human.out, "No changes detected\n");
  RunResult machine = as("bob", {"get", "q7status", "--format", "json"});
  EXPECT_TRUE(body(machine).empty()) << machine.out;
}

// The server's status walks the workspace; the settings file, the local
// repository's folder and git's are never listed to it, so none of them can
// be opened for add and published by a submit.
TEST_F(ServerWork, Q7StatusNeverListsTheSettingsFileOrRepositoryFolders) {
  harness::WriteFile(ws + "/.q7config", "Q7CLIENT=ws\n");
  harness::WriteFile(ws + "/sub/.q7config", "Q7CLIENT=ws\n");
  harness::WriteFile(ws + "/.tavix/HEAD", "main\n");
  harness::WriteFile(ws + "/.git/config", "[core]\n");
  // An ordinary new file as the counterpart: it has to be listed, or the missing names below would
  // prove nothing.
  harness::WriteFile(ws + "/new.txt", "new\n");
  RunResult machine = as("bob", {"get", "q7status", "--format", "json"});
  ASSERT_EQ(machine.status, 0) << machine.out << machine.err;
  EXPECT_NE(machine.out.find("//depot/new.txt"), std::string::npos) << machine.out;
  std::vector<std::string> listed;
  for (const json& line : server->Log()) {
    // Looks at what the program told the server, not at what it printed. Each such log entry holds
    // its variables as name and value pairs, and those whose name begins with "file" carry the
    // local paths.
    if (line.value("func", "") != "dm-ReconcileAdd") continue;
    for (const json& var : line["vars"]) {
      if (var.value("name", "").rfind("file", 0) == 0) listed.push_back(var.value("value", ""));
    }
  }
  EXPECT_NE(std::find(listed.begin(), listed.end(), ws + "/new.txt"), listed.end());
  for (const std::string& path : listed) {
    // The file name is searched for without a slash, so the copy under sub is covered too. The
    // folder names have slashes on both sides and match only whole folders.
    for (const char* never : {".q7config", "/.tavix/", "/.git/"}) EXPECT_EQ(path.find(never), std::string::npos) << path;
  }
}

// --- q7 ---------------------------------------------------------------------------------

TEST_F(ServerWork, PassThroughShowsWhatTheServerSays) {
  // With no command word the program runs info, as the heading shows. The position must be 0, so
  // nothing may be printed before the heading.
  RunResult info = as("bob", {"q7", "--no-color"});
  ASSERT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_EQ(info.out.find("\n\tCommand 'q7 info' responded with first dictionary:\n\n"), 0u) << info.out;
  EXPECT_NE(info.out.find("clientName"), std::string::npos);

  RunResult record = as("bob", {"q7", "--generate-struct", "--no-color", "info"});
  ASSERT_EQ(record.status, 0) << record.out;
  EXPECT_NE(record.out.find("struct Q7InfoResponse0 {"), std::string::npos) << record.out;
  EXPECT_NE(record.out.find("    v(\"clientName\", ClientName);\n"), std::string::npos) << record.out;

  RunResult machine = as("bob", {"q7", "--format", "json", "info"});
  ASSERT_EQ(machine.status, 0);
  EXPECT_EQ(body(machine)["dictionaries"][0]["clientName"], "ws");
  EXPECT_TRUE(body(machine)["messages"].empty());
  RunResult proto = as("bob", {"q7", "--format", "proto", "info"});
  EXPECT_EQ(proto.status, 0);
  EXPECT_EQ(proto.out, "");

  // -u and -p are used up by the program: neither the heading nor the command in the log has them.
  // A warning from the server is shown as a message and leaves the status at 0.
  RunResult warning =
      as("bob", {"q7", "--no-color", "-u", "bob", "-p", server->PortString(), "opened", "//depot/none.txt"});
  ASSERT_EQ(warning.status, 0) << warning.out << warning.err;
  EXPECT_NE(warning.out.find("Command 'q7 opened //depot/none.txt' responded with first message:"), std::string::npos)
      << warning.out;
  EXPECT_NE(warning.out.find("(Subcode 382)(UniqueCode 6526)"), std::string::npos) << warning.out;
  EXPECT_TRUE(std::find(commands().begin(), commands().end(),
                        std::vector<std::string>{"opened", "//depot/none.txt"}) != commands().end());

  // The environment still names the running server, so a run that ignored -p would succeed.
  // Failure is the sign that the flag wins.
  RunResult elsewhere = as("alice", {"q7", "-u", "bob", "-p", "127.0.0.1:1", "info"});
  EXPECT_EQ(elsewhere.status, 1) << "the -p address is used";
  RunResult bad = as("bob", {"q7", "-x"});
  EXPECT_NE(bad.status, 0) << "no other global flag";
  RunResult noProxy = as("bob", {"q7", "--proxy-stdin", "x", "info"});
  EXPECT_NE(noProxy.status, 0) << "input lines never come from the command line";
}

// Every word after the command word reaches the server as it was typed,
// flags included; only -u and -p may come before the command word.
TEST_F(ServerWork, PassThroughSendsTheCommandsFlagsUnchanged) {
  // A case with a refusal expects status 1, that text and no command sent; nullptr there means
  // that sent must match exactly. In the case after --, "-u bob" is still taken as the user, so it
  // is missing from sent: the -- ends only the program's own flags such as --format.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> sent;  // the command the server ran; empty: none
    const char* refusal;
  } cases[] = {
      {"a flag of the command", {"q7", "changes", "-m", "1"}, {"changes", "-m", "1"}, nullptr},
      {"user and address first", {"q7", "-u", "bob", "-p", "PORT", "changes", "-m", "1"}, {"changes", "-m", "1"}, nullptr},
      {"after --", {"q7", "--format", "json", "--", "-u", "bob", "changes", "-m", "1"}, {"changes", "-m", "1"}, nullptr},
      {"a long flag after the command word", {"q7", "changes", "--me", "-s", "submitted"}, {"changes", "--me", "-s", "submitted"}, nullptr},
      {"-c is no global flag here", {"q7", "-c", "x"}, {}, "The global flag -c is not implemented."},
      {"-u without a user", {"q7", "-u"}, {}, "The global flag -u is not implemented."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // The table cannot name the port as text, because it differs from run to run, so the word PORT
    // is replaced here.
    for (std::string& arg : args) {
      if (arg == "PORT") arg = server->PortString();
    }
    size_t before = commands().size();
    RunResult r = as("bob", args);
    std::vector<std::vector<std::string>> ran = commands();
    if (c.refusal) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE((r.out + r.err).find(c.refusal), std::string::npos) << r.out << r.err;
      EXPECT_EQ(ran.size(), before) << "nothing reaches the server";
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Makes sure this run added a command. Otherwise back() could be the command of an earlier
    // case, and the first three cases all send the same one.
    ASSERT_GT(ran.size(), before);
    EXPECT_EQ(ran.back(), c.sent);
  }
}

TEST_F(ServerWork, PassThroughKeepsWhatItShowedWhenNoRecordCanBeGenerated) {
  // The second record has the key "odd.key", which cannot be the name of a C++ member because of
  // the dot. So the first record gets its struct, the second is shown as a dictionary without one,
  // and the run ends with status 1 while keeping what it had already printed.
  start(R"({"limit_seconds": 280, "commands": [{"command": "fstat", "steps": [
    {"op": "send", "func": "client-FstatInfo", "vars": {"depotFile": "//depot/a.txt"}},
    {"op": "send", "func": "client-FstatInfo", "vars": {"odd.key": "1"}}]}]})");
  RunResult r = as("bob", {"q7", "--generate-struct", "--no-color", "fstat", "//depot/..."});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("struct Q7FstatResponse0 {"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Command 'q7 fstat //depot/...' responded with second dictionary:"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Q7FstatResponse1 {"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failed to generate a record declaration from the q7 response."), std::string::npos) << r.out;
}

// The number after --secret-stdin says how many secrets to read, here one for the login command.
// On a terminal it is asked for at a prompt, and with --prompt never it is the first line of the
// input. A login made this way stores its ticket just as the login command does.
TEST_F(ServerWork, PassThroughSecretsComeFromAHiddenPromptOrAPipe) {
  TerminalRun typed = onTerminal("alice", {"q7", "--secret-stdin", "1", "login"},
                                 {{"Enter first secret: ", kAlicePassword, true}});
  EXPECT_EQ(typed.status, 0) << typed.screen;
  EXPECT_NE(typed.screen.find("responded with first dictionary"), std::string::npos) << typed.screen;
  EXPECT_EQ(typed.screen.find(kAlicePassword), std::string::npos) << typed.screen;
  EXPECT_NE(harness::ReadFile(tickets).find("=alice:"), std::string::npos);

  RunResult piped = as("alice", {"q7", "--prompt", "never", "--secret-stdin", "1", "--format", "json", "login"},
                       std::string(kAlicePassword) + "\n");
  ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
  EXPECT_EQ(body(piped)["dictionaries"][0]["User"], "alice");
}

}  // namespace
}  // namespace serverwork_test
