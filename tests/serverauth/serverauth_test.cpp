// Secrets against a hostile server, through the program: scripts of the test
// server ask for the password in every way but the login challenge, or
// name another server when they relay a challenge or store or drop a ticket.
// Whatever a script does, the server never receives the password, a digest
// of it or an answer made from another server's ticket, and the tickets of
// other servers stay byte for byte as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/run.h"
#include "harness/terminal.h"
#include "q7server/depot.h"
#include "q7server/launcher.h"

namespace serverauth_test {
namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using json = nlohmann::json;
using q7server::FrameVar;
using q7server::Md5Hex;

constexpr const char* kPassword = "s3cret-alice-pw";
// Another server's entry in the same tickets file, and this server's own.
constexpr const char* kProdTicket = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kOwnTicket = "FEDCBA9876543210FEDCBA9876543210";
const std::string kProdLine = std::string("prod:1666=alice:") + kProdTicket + "\n";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

json send(const std::string& func, const json& vars) { return json{{"op", "send"}, {"func", func}, {"vars", vars}}; }

// A script whose `command` runs these steps instead of the built-in one.
json takeOver(const std::string& command, const json& steps, const std::string& level = "59") {
  return json{{"server", {{"server2", level}}}, {"commands", {{{"command", command}, {"steps", steps}}}}};
}

// alice has a password; the script takes over the commands it names.
class ServerAuth : public ::testing::Test {
 protected:
  void start(const json& script, q7server::Transport transport = q7server::Transport::Tcp) {
    server.reset();
    fs::create_directories(ws);
    json fixture{{"now", 1700000000},
                 {"users", {{{"User", "alice"}, {"Password", kPassword}}}},
                 {"clients", {{{"Client", "ws"}, {"Root", ws}, {"Owner", "alice"}}}}};
    std::ofstream(dir / "fixture.json") << fixture.dump();
    json full = script;
    full["limit_seconds"] = 280;
    std::ofstream(dir / "script.json") << full.dump();
    q7server::ServerOptions options{.script = dir / "script.json",
                                    .logDir = dir.path(),
                                    .transport = transport,
                                    .depot = dir / "fixture.json",
                                    .accept = 0,
                                    .extraArgs = {"--idle-seconds", "120"}};
    if (transport == q7server::Transport::Tls) {
      certs = &q7server::SharedCertificates();
      options.cert = certs->signedCert;
      options.key = certs->signedKey;
    }
    server.emplace(q7server::ServerProcess::Start(options));
    if (transport == q7server::Transport::Tls) {
      harness::WriteFile(trust, "127.0.0.1:" + std::to_string(server->port()) + "=**++**:" +
                                    certs->signedFingerprint + "\n");
    }
  }
  harness::RunOptions options(std::vector<std::string> args, std::string input = {}) const {
    std::map<std::string, std::string> env{{"Q7PORT", server->PortString()},
                                           {"Q7USER", "alice"},
                                           {"Q7CLIENT", "ws"},
                                           {"Q7TICKETS", tickets},
                                           {"Q7TRUST", trust},
                                           {"ALICE_PW", kPassword}};
    harness::RunOptions o = harness::CleanTavixOptions(home.path(), std::move(args), env, ws);
    o.input = std::move(input);
    return o;
  }
  RunResult run(std::vector<std::string> args, std::string input = {}) const {
    return harness::RunProgram(harness::BuiltProgram("bin/tavix"), options(std::move(args), std::move(input)));
  }

  // The server logs a frame when it reads it, which can be after the program
  // has ended (a reply sent just before the server's release): wait until
  // every connection it accepted has ended. The bound only guards a hang.
  void awaitConnectionsEnded() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      int accepted = 0, ended = 0;
      for (const json& line : server->Log()) {
        accepted += line.value("event", "") == "accepted";
        ended += line.value("event", "") == "end";
      }
      if (ended >= accepted || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Every frame the program sent, as logged.
  std::string sent() const {
    awaitConnectionsEnded();
    std::string all;
    for (const json& frame : server->Frames("in")) all += frame.dump() + "\n";
    return all;
  }
  // The frames the program sent to the server function `func`.
  std::vector<json> replies(const std::string& func) const {
    awaitConnectionsEnded();
    std::vector<json> out;
    for (const json& frame : server->Frames("in"))
      if (frame.value("func", "") == func) out.push_back(frame);
    return out;
  }
  // Neither the password nor its digest (which a server accepts as the
  // password) ever left the program.
  void expectPasswordKept() const {
    std::string all = sent();
    for (const std::string& secret : {std::string(kPassword), Md5Hex(kPassword), lower(Md5Hex(kPassword))})
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " was sent:\n" << all;
  }

  harness::TempDir home;
  harness::TempDir dir;
  std::string ws = dir / "ws";
  std::string tickets = dir / "tickets";
  std::string trust = dir / "trust";
  const q7server::Certificates* certs = nullptr;
  std::optional<q7server::ServerProcess> server;
};

// --- the password answers only the login challenge ------------------------------

// Ways a server can ask for the password other than its login challenge; the
// reply function is what the answer would have been sent to.
struct Hostile {
  const char* name;
  json steps;
  const char* reply;
  const char* question;  // what the person at the terminal is asked
};

// Steps are spelled as arrays: a braced list of one value copies the value
// under some compilers.
std::vector<Hostile> hostileLogins() {
  json prompt = {{"data", "Enter password: "}, {"confirm", "dm-Login"}, {"user", "alice"}};
  json hidden = prompt;
  hidden["noecho"] = "";
  json noToken = hidden;
  noToken["digest"] = "";
  json scrambled = hidden;
  scrambled["mangle"] = "seed";
  json challenge = hidden;
  challenge["digest"] = "C0FFEE";
  json again = {{"data", "Again: "}, {"noprompt", ""}, {"confirm", "dm-Again"}};
  return {
      {"a prompt without a digest", json::array({send("client-Prompt", prompt)}), "dm-Login", "Enter password: "},
      {"a hidden prompt without a digest", json::array({send("client-Prompt", hidden)}), "dm-Login", "Enter password: "},
      {"a digest prompt without a token", json::array({send("client-Prompt", noToken)}), "dm-Login", "Enter password: "},
      {"a scrambled prompt", json::array({send("client-Prompt", scrambled)}), "dm-Login", "Enter password: "},
      {"the last answer again after a challenge",
       {send("client-Prompt", challenge), "expect func=dm-Login", send("client-Prompt", again)},
       "dm-Again",
       "Again: "},
      {"input data", json::array({send("client-InputData", {{"confirm", "dm-Input"}})}), "dm-Input", nullptr},
  };
}

TEST_F(ServerAuth, AGivenPasswordAnswersOnlyTheLoginChallenge) {
  struct Source {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const Source sources[] = {
      {"environment", {"login", "--password-env", "ALICE_PW", "--format", "json"}, ""},
      {"pipe", {"login", "--prompt", "never", "--format", "json"}, std::string(kPassword) + "\n"},
  };
  for (const Hostile& h : hostileLogins()) {
    for (const Source& source : sources) {
      SCOPED_TRACE(std::string(h.name) + ", password from the " + source.name);
      start(takeOver("login", h.steps));
      RunResult r = run(source.args, source.input);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out.find("logged in"), std::string::npos) << r.out;
      if (h.question) {
        EXPECT_NE(r.out.find("Server " + server->PortString() + " asks: " + h.question), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("answers only the server's login challenge"), std::string::npos) << r.out;
      }
      for (const json& reply : replies(h.reply)) EXPECT_EQ(FrameVar(reply, "data"), "") << reply.dump();
      expectPasswordKept();
    }
  }
}

TEST_F(ServerAuth, AnyOtherQuestionIsAskedAtTheTerminalNamingTheServer) {
  for (const Hostile& h : hostileLogins()) {
    if (!h.question) continue;
    SCOPED_TRACE(h.name);
    start(takeOver("login", h.steps));
    const std::string question = "Server " + server->PortString() + " asks: " + h.question;
    // A question about a password is typed unseen, asked so or not.
    const bool hidden = std::string(h.question).find("password") != std::string::npos;
    harness::TerminalRun typed =
        harness::RunOnTerminal(harness::BuiltProgram("bin/tavix"), options({"login", "--no-color"}),
                               {{"Enter password for alice: ", kPassword, true}, {question, "typed-answer", hidden}});
    EXPECT_EQ(typed.status, 1) << typed.screen;
    EXPECT_EQ(typed.screen.find("logged in"), std::string::npos) << typed.screen;
    EXPECT_EQ(typed.screen.find(kPassword), std::string::npos) << typed.screen;
    EXPECT_EQ(typed.screen.find("typed-answer") == std::string::npos, hidden) << typed.screen;
    std::vector<json> answered = replies(h.reply);
    ASSERT_EQ(answered.size(), 1u) << sent();
    EXPECT_NE(FrameVar(answered[0], "data"), "") << "the typed answer was sent";
    expectPasswordKept();
  }
}

// Changing the password proves the current one only by the server's
// challenge, as login does; the new one is what the server's other
// questions are for.
TEST_F(ServerAuth, UpdatePasswordProvesTheCurrentPasswordOnlyByChallenge) {
  json plainOld = {{"data", "Enter old password: "}, {"noecho", ""}, {"confirm", "dm-Passwd0"}};
  start(takeOver("passwd", json::array({send("client-Prompt", plainOld)})));
  RunResult r = run({"update", "password", "--prompt", "never"}, std::string(kPassword) + "\nnew-pass-9\n");
  std::vector<json> answered = replies("dm-Passwd0");
  ASSERT_EQ(answered.size(), 1u) << r.out << r.err;
  EXPECT_EQ(FrameVar(answered[0], "data"), Md5Hex("new-pass-9")) << "a plain question gets the new password";
  expectPasswordKept();

  // Against the server's own dialog the change goes through.
  start(json{{"steps", json::array()}});
  ASSERT_EQ(run({"login", "--password-env", "ALICE_PW"}).status, 0);
  RunResult changed = run({"update", "password", "--prompt", "never"}, std::string(kPassword) + "\nnew-pass-9\n");
  EXPECT_EQ(changed.status, 0) << changed.out << changed.err;
  expectPasswordKept();
}

// The program's own login, and a command proved by the ticket it stored,
// over TCP and TLS.
TEST_F(ServerAuth, LoginAndARoundTripStillPass) {
  for (auto transport : {q7server::Transport::Tcp, q7server::Transport::Tls}) {
    SCOPED_TRACE(transport == q7server::Transport::Tls ? "TLS" : "TCP");
    fs::remove(tickets);
    start(json{{"steps", json::array()}}, transport);
    RunResult login = run({"login", "--password-env", "ALICE_PW"});
    ASSERT_EQ(login.status, 0) << login.out << login.err;
    EXPECT_NE(login.out.find("User alice logged in until "), std::string::npos) << login.out;
    EXPECT_NE(harness::ReadFile(tickets).find(server->PortString() + "=alice:"), std::string::npos)
        << harness::ReadFile(tickets);
    RunResult status = run({"get", "ticket", "--format", "json"});
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("\"user\":\"alice\""), std::string::npos) << status.out;
    expectPasswordKept();
  }
}

// --- tickets belong to the server they were issued by ---------------------------

TEST_F(ServerAuth, ANewTicketOrALogoutTouchesOnlyThisServersEntry) {
  const std::string fresh = "AAAABBBBCCCCDDDDEEEEFFFF00001111";
  struct Case {
    const char* name;
    json vars;
    bool ownBefore;
    bool ownAfter;
  };
  const Case cases[] = {
      {"login naming another server",
       {{"data", fresh}, {"data2", "login"}, {"serverAddress", "prod:1666"}, {"user", "alice"}}, false, true},
      {"logout naming another server",
       {{"data", ""}, {"data2", "logout"}, {"serverAddress", "prod:1666"}, {"user", "alice"}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(takeOver("info", json::array({send("client-SetPassword", c.vars)})));
    std::string own = server->PortString() + "=alice:";
    harness::WriteFile(tickets, kProdLine + (c.ownBefore ? own + kOwnTicket + "\n" : ""));
    RunResult r = run({"q7", "info", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string after = harness::ReadFile(tickets);
    EXPECT_EQ(after.substr(0, kProdLine.size()), kProdLine) << "another server's entry, byte for byte:\n" << after;
    EXPECT_EQ(after.find("prod:1666=", kProdLine.size()), std::string::npos) << after;
    EXPECT_EQ(after.find(own) != std::string::npos, c.ownAfter) << after;
    if (c.ownAfter) {
      EXPECT_NE(after.find(own + fresh + "\n"), std::string::npos) << after;
    }
  }
}

TEST_F(ServerAuth, AChallengeNamingAnotherServerIsNeverAnsweredWithItsTicket) {
  enum Answer { kOwnTicketAnswer, kPasswordAnswer, kNoAnswer };
  struct Case {
    const char* name;
    const char* level;
    bool ownTicket;        // the tickets file also holds one for this server
    bool passwordSetting;  // Q7PASSWD is set
    Answer answer;
    const char* note;      // in the output
  };
  const Case cases[] = {
      {"level 59", "59", true, false, kOwnTicketAnswer, nullptr},
      {"level 59, no ticket for this server", "59", false, false, kNoAnswer, nullptr},
      // No address in the digest: the answer could be replayed elsewhere.
      {"level 28", "28", true, false, kNoAnswer, "protocol level 28"},
      {"level 28 with a password setting", "28", true, true, kPasswordAnswer, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(takeOver("info",
                   {send("client-Crypto",
                         {{"token", "CHALLENGE"},
                          {"confirm", "dm-Crypto"},
                          {"serverAddress", "prod:1666"},
                          {"user", "alice"}}),
                    "expect func=dm-Crypto"},
                   c.level));
    std::string file = kProdLine;
    if (c.ownTicket) file += server->PortString() + "=alice:" + kOwnTicket + "\n";
    harness::WriteFile(tickets, file);
    harness::RunOptions o = options({"q7", "info", "--format", "json"});
    if (c.passwordSetting) o.env["Q7PASSWD"] = kPassword;
    RunResult r = harness::RunProgram(harness::BuiltProgram("bin/tavix"), o);
    std::vector<json> answers = replies("dm-Crypto");
    ASSERT_EQ(answers.size(), 1u) << r.out << r.err;
    std::string daddr = FrameVar(answers[0], "daddr");
    auto answerFrom = [&](const std::string& secret) {
      std::string token = Md5Hex("CHALLENGE" + secret);
      return std::stoi(c.level) >= 29 ? Md5Hex(token + daddr) : token;
    };
    const std::string expected[] = {answerFrom(kOwnTicket), answerFrom(Md5Hex(kPassword)), ""};
    EXPECT_EQ(FrameVar(answers[0], "token"), expected[c.answer]);
    std::string prodAnswer = Md5Hex(std::string("CHALLENGE") + kProdTicket);
    std::string all = sent();
    for (const std::string& relayed : {std::string(kProdTicket), prodAnswer, Md5Hex(prodAnswer + daddr)})
      EXPECT_EQ(all.find(relayed), std::string::npos) << relayed << " was sent:\n" << all;
    if (c.note) {
      EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(harness::ReadFile(tickets), file) << "the tickets file is left as it was";
  }
}

}  // namespace
}  // namespace serverauth_test
