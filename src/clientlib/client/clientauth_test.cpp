// Authentication against the test server's depot: the login challenge at
// the protocol levels before and after the address joined the digests,
// tickets stored by login and dropped by logout, and single sign-on through
// a program of the user's settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clientlib/client/clientsvc_testutil.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/mangle.h"

namespace {

using namespace clienttest;
using nlohmann::json;
using q7server::ServerProcess;
using q7server::Transport;

// A server process with one user and one workspace, plus the directory that client and server
// files share. Set level and transport before Start, which reads them once. Members are destroyed
// in reverse order, so the server goes before the directory holding its script and fixture.
struct Depot {
  harness::TempDir dir;
  std::string level = "59";
  Transport transport = Transport::Tcp;
  const q7server::Certificates* certs = nullptr;
  std::unique_ptr<ServerProcess> server;

  // The connection count has to match the Run calls a test makes before it waits for the server:
  // login, changes, logout and changes again make 4.
  void Start(int connections) {
    // The password has 20 characters, more than the 16 that ChallengeAnswer keeps when a server
    // sends "truncate", so a wrongly cut password would give a different digest.
    json fixture = {{"users", {{{"User", "alice"}, {"Password", "secret-password-20ch"}}}},
                    {"clients", {{{"Client", "ws"}, {"Root", dir.path()}, {"Owner", "alice"}}}}};
    std::string fixturePath = dir / "depot.json";
    harness::WriteFile(fixturePath, fixture.dump());
    json script = {{"server", {{"server2", level}}}, {"steps", json::array()}, {"limit_seconds", 300}};
    q7server::ServerOptions o{.script = WriteScript(dir, script), .logDir = dir.path(), .transport = transport};
    if (transport == Transport::Tls) {
      // Kept in the member because Run needs the fingerprint of the same certificate for the trust
      // file.
      certs = &q7server::SharedCertificates();
      o.cert = certs->signedCert;
      o.key = certs->signedKey;
    }
    o.depot = fixturePath;
    o.accept = connections;
    server = std::make_unique<ServerProcess>(ServerProcess::Start(o));
  }

  // Runs one command on a fresh connection; the user's errors.
  std::vector<std::string> Run(const std::string& cmd, const std::string& password = "",
                               std::vector<std::string> answers = {}) {
    // Each command gets its own connection, so a password or ticket held in memory by one does not
    // reach the next. On the client side, what login leaves for later commands is the tickets file
    // in dir.
    auto api = NewConnection(dir, server->PortString());
    // The trust entry is written before Init, so the fingerprint is on file when the TLS
    // connection is opened. The port in it is known only once the server has started.
    if (transport == Transport::Tls)
      harness::WriteFile(dir / "trust", "127.0.0.1:" + std::to_string(server->port()) +
                                            "=**++**:" + certs->signedFingerprint + "\n");
    // An empty password means that none is set, which leaves the command to a stored ticket or to
    // the prompt replies in answers.
    if (!password.empty()) api->SetPassword(password.c_str());
    Error e;
    api->Init(&e);
    // Only a failure to connect fails the test here. Errors of the command itself go to the
    // recorder and are returned, since some tests expect them.
    EXPECT_FALSE(e.Test()) << ErrText(e);
    Recorder ui;
    ui.answers = answers;
    api->Run(cmd.c_str(), &ui);
    api->Final(&e);
    return ui.errors;
  }

  std::string Tickets() { return harness::ReadFile(dir / "tickets"); }
};

TEST(Login, TheChallengeIsAnsweredAtEachLevel) {
  // Levels 28 and 29 lie on either side of the check in ChallengeAnswer: at 28 the token is the
  // digest of challenge and password digest, and from 29 that result is hashed again with the
  // server's address.
  for (std::string level : {"28", "29", "59"}) {
    Depot d;
    d.level = level;
    d.Start(2);
    EXPECT_EQ(d.Run("changes", "secret-password-20ch"), std::vector<std::string>{}) << "level " << level;
    auto errors = d.Run("changes", "wrong");
    ASSERT_EQ(errors.size(), 1u) << "level " << level;
    EXPECT_NE(errors[0].find("Password invalid."), std::string::npos) << errors[0];
    // Wait comes before Errors, so that the errors cover both connections.
    d.server->Wait();
    EXPECT_EQ(d.server->Errors(), std::vector<std::string>{}) << "level " << level;
  }
}

TEST(Login, OverTlsToo) {
  Depot d;
  d.transport = Transport::Tls;
  d.Start(1);
  EXPECT_EQ(d.Run("changes", "secret-password-20ch"), std::vector<std::string>{});
  d.server->Wait();
  EXPECT_EQ(d.server->Errors(), std::vector<std::string>{});
}

TEST(Login, ATicketIsStoredPrivatelyUsedAndDroppedByLogout) {
  Depot d;
  d.Start(4);
  // No password is set, so the login takes it from the reply to the prompt.
  EXPECT_EQ(d.Run("login", "", {"secret-password-20ch"}), std::vector<std::string>{});
  std::string tickets = d.Tickets();
  // An entry reads server=user:ticket, so this finds the user's entry whatever port the server was
  // given.
  EXPECT_NE(tickets.find("=alice:"), std::string::npos) << tickets;
  EXPECT_EQ(tickets.find("secret-password"), std::string::npos) << "the password itself is never stored";
  struct stat st {};
  ASSERT_EQ(stat((d.dir / "tickets").c_str(), &st), 0);
  // The mask keeps the group and other bits: 0600 gives 0, while 0644 would give 044.
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may read it";

  EXPECT_EQ(d.Run("changes"), std::vector<std::string>{}) << "the ticket proves the user";
  // Another server's ticket stays.
  const std::string other = "other:1666=alice:0123456789ABCDEF0123456789ABCDEF\n";
  // Appending an entry for a different server lets the exact comparison after logout show two
  // things at once: the connected server's entry is gone and the other one is untouched.
  harness::WriteFile(d.dir / "tickets", d.Tickets() + other);
  EXPECT_EQ(d.Run("logout"), std::vector<std::string>{});
  EXPECT_EQ(d.Tickets(), other);
  // With neither password nor ticket, clientCrypto still replies but with an empty token, and the
  // server's refusal is the one error.
  auto errors = d.Run("changes");
  EXPECT_EQ(errors.size(), 1u) << "without a ticket the user is not proved";
  d.server->Wait();
}

// The connection-level services, against a script.
TEST(SetPassword, OutputShowsTheTicketAndStoresNothing) {
  SvcWorkspace w;
  // The empty value of "output" is enough, because clientSetPassword looks only at whether the
  // variable is present. It shows the ticket and returns before the password setting and the
  // tickets file are touched.
  ASSERT_EQ(w.Run({Send("client-SetPassword", {{"data", "ABCDEF0123456789ABCDEF0123456789"}, {"output", ""}})}), "");
  EXPECT_EQ(w.ui.infos, std::vector<std::string>{"ABCDEF0123456789ABCDEF0123456789"});
  EXPECT_FALSE(access((w.dir / "tickets").c_str(), F_OK) == 0);
}

TEST(SetPassword, ALoginWithoutUserIsFiledUnderTheWildcardAndThePortAndAMaskedValueIsUnmasked) {
  SvcWorkspace w;
  const std::string ticket = "0123456789ABCDEF0123456789ABCDEF";
  // The server masks the ticket with the scrambled digest of a nonce,
  // keyed by the password's digest.
  MD5 md5;
  // Q7PASSWD below holds the plain "pw", which is not a digest, so clientSetPassword hashes it to
  // get its key. The test has to start from the same hash.
  md5.Update(StrRef("pw"));
  StrBuf key;
  md5.Final(key);
  const std::string nonce = "00112233445566778899AABBCCDDEEFF";
  StrBuf mask;
  Error e;
  Mangle m;
  m.DoIt(StrRef(nonce.c_str()), key, mask, 0, 1, &e);
  StrBuf masked(ticket.c_str());
  // Applying the same mask twice gives back the original, so the client's own XOR with this mask
  // must return the ticket.
  m.XOR(masked, mask, &e);
  ASSERT_FALSE(e.Test());
  w.settings = {{"Q7PASSWD", "pw"}};
  // No "user" is sent, so the entry goes under "******". The "serverAddress" is a decoy that must
  // not turn up in the file.
  ASSERT_EQ(w.Run({Send("client-SetPassword", {{"data", masked.Text()},
                                               {"digest", nonce},
                                               {"data2", "login"},
                                               {"serverAddress", "srv:1666"}})}),
            "");
  std::string stored = harness::ReadFile(w.dir / "tickets");
  EXPECT_EQ(stored.find("srv:1666"), std::string::npos) << "filed under the connected port, not the server's word";
  EXPECT_NE(stored.find("=******:" + ticket + "\n"), std::string::npos) << stored;
}

TEST(SSO, AProgramOfTheUsersSettingsAnswers) {
  // The setting decides how the server's data reaches the program. RunSSOProgram expands it
  // against an empty dictionary first: if "data" is not among the missed names, the value goes to
  // standard input, and with "%data%" it becomes an argument. A failing program still has its
  // output sent, so exit 3 gives "fail" with "nope".
  struct Case {
    const char* name;
    std::string program;
    std::string setting;  // after the program path
    std::string wantStatus;
    std::string wantSso;
  } cases[] = {
      {"data on standard input", "read x; echo \"token-$x\"", "", "pass", "token-hello"},
      {"data as an argument", "echo \"arg-$1\"", "%data%", "pass", "arg-hello"},
      {"failure", "echo nope; exit 3", "", "fail", "nope"},
      {"long output cut", "head -c 200000 /dev/zero | tr '\\0' a", "", "pass", std::string(131072, 'a')},
      {"a server value stays one argument", "echo \"$#\"", "%data%", "pass", "1"},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    std::string prog = WriteProgram(w.dir / "sso", c.program + "\n");
    w.settings = {{"Q7LOGINSSO", prog + (c.setting.empty() ? "" : " " + c.setting)}};
    // The value holds spaces and a semicolon. The program prints its argument count, and 1 shows
    // that the value was neither split into words nor read as shell text.
    std::string data = std::string(c.name) == "a server value stays one argument" ? "a b; rm -rf x" : "hello";
    ASSERT_EQ(w.Run({Send("client-SSO", {{"confirm", "dm-SSO"}, {"data", data}})}), "") << c.name;
    auto replies = w.Replies("dm-SSO");
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(FrameVar(replies[0], "status"), c.wantStatus) << c.name;
    // Trailing newlines are dropped before comparing, so these rows do not depend on whether the
    // one from echo is sent. The cut row is compared as it arrived: 200000 characters come out of
    // the program and 131072 may go on.
    std::string sso = FrameVar(replies[0], "sso");
    while (!sso.empty() && sso.back() == '\n' && c.wantSso.size() < 131072) sso.pop_back();
    EXPECT_EQ(sso, c.wantSso) << c.name;
  }
}

TEST(SSO, UnsetWithoutASetting) {
  SvcWorkspace w;
  // Neither a handler nor Q7LOGINSSO is set, so clientSingleSignon finds the setting "unset" and
  // runs nothing. The server still gets its one reply.
  ASSERT_EQ(w.Run({Send("client-SSO", {{"confirm", "dm-SSO"}})}), "");
  auto replies = w.Replies("dm-SSO");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(FrameVar(replies[0], "status"), "unset");
}

// Recomputes digests for the expected values. The length is passed explicitly, so the data is not
// measured as a C string.
std::string Md5Hex(const std::string& data) {
  MD5 m;
  m.Update(StrRef(data.c_str(), static_cast<int>(data.size())));
  StrBuf out;
  m.Final(out);
  return out.Text();
}

TEST(Crypto, TheDigestChainByLevelTruncationAndStoredDigests) {
  // Each row gives the string that the digest chain starts from. For "secret" at level 59 that is
  // D = MD5("secret"), and the token is MD5(MD5("CHALLENGE" + D) + daddr); at level 28 the outer
  // step is missing. A password that already is a digest is used as D unchanged, even when the
  // server asks for truncation.
  struct Case {
    const char* name;
    const char* level;
    std::string password;
    bool truncate;
    std::string secret;  // what the chain starts from
    bool withAddress;
    // Last and defaulted, so rows without a character set can leave it out. Setting one makes the
    // connection Unicode, where conversion takes the place of truncation: the 20-byte Latin-1
    // password is digested whole although "truncate" is sent.
    const char* charset = nullptr;
  } cases[] = {
      {"level 28", "28", "secret", false, Md5Hex("secret"), false},
      {"level 29", "29", "secret", false, Md5Hex("secret"), true},
      {"truncated", "59", "abcdefghijklmnopqrst", true, Md5Hex("abcdefghijklmnop"), true},
      {"not truncated", "59", "abcdefghijklmnopqrst", false, Md5Hex("abcdefghijklmnopqrst"), true},
      {"a stored digest", "59", "0123456789ABCDEF0123456789ABCDEF", true, "0123456789ABCDEF0123456789ABCDEF", true},
      // A Unicode connection digests the password in UTF-8, whole.
      {"Latin-1 in UTF-8", "59", "caf\xE9", false, Md5Hex("caf\xC3\xA9"), true, "iso8859-1"},
      {"Latin-1 never truncated", "59", "\xE9t\xE9-abcdefghijklmnop", true,
       Md5Hex("\xC3\xA9t\xC3\xA9-abcdefghijklmnop"), true, "iso8859-1"},
      {"UTF-8 as it stands", "59", "caf\xC3\xA9-abcdefghijklmnop", true, Md5Hex("caf\xC3\xA9-abcdefghijklmnop"),
       true, "utf8"},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    w.server["server2"] = c.level;
    w.settings = {{"Q7PASSWD", c.password}};
    if (c.charset) w.charset = c.charset;
    json vars = {{"token", "CHALLENGE"}, {"confirm", "dm-Crypto"}, {"serverAddress", "srv:1"}};
    // Presence alone counts, so an empty value asks for truncation.
    if (c.truncate) vars["truncate"] = "";
    ASSERT_EQ(w.Run({Send("client-Crypto", vars)}), "") << c.name;
    auto replies = w.Replies("dm-Crypto");
    ASSERT_EQ(replies.size(), 1u) << c.name;
    // The address is taken from the reply because the port differs from run to run. It is the
    // peer's address, not the "srv:1" the server claims, that enters the digest.
    std::string daddr = FrameVar(replies[0], "daddr");
    EXPECT_EQ(daddr.rfind("127.0.0.1:", 0), 0u) << c.name << " " << daddr;
    std::string want = Md5Hex("CHALLENGE" + c.secret);
    if (c.withAddress) want = Md5Hex(want + daddr);
    EXPECT_EQ(FrameVar(replies[0], "token"), want) << c.name;
    // A second token is sent only when GetPassword2() gives a value different from the first
    // password.
    EXPECT_EQ(FrameVar(replies[0], "token2"), "") << c.name;
    // The search covers whole frames, not just the token. In the stored-digest row it also shows
    // that the digest, which would serve as the password, is not sent.
    std::string sent;
    for (const auto& f : w.in) sent += f.dump();
    EXPECT_EQ(sent.find(c.password), std::string::npos) << "the password never leaves: " << c.name;
  }
}

// Returns a fixed status and appends the server's "data" to its answer, so an expected "tok-in"
// proves that the variable reached the handler. It ignores the size limit it is given, which
// leaves the cut to the client.
struct FixedSSO : ClientSSO {
  ClientSSOStatus status;
  std::string answer;
  FixedSSO(ClientSSOStatus s, std::string a) : status(s), answer(std::move(a)) {}
  ClientSSOStatus Authorize(StrDict& vars, int, StrBuf& result) override {
    StrPtr* data = vars.GetVar("data");
    result.Set((answer + (data ? data->Text() : "")).c_str());
    return status;
  }
};

TEST(SSO, AHandlerOnTheUserObject) {
  struct Case {
    const char* name;
    ClientSSOStatus status;
    // Matters for CSS_EXIT alone: up to level 45 the client turns it into "fail" with a text of
    // its own, and from 46 it sends "exit" with an empty answer.
    const char* level;
    std::string answer;
    std::string wantStatus;
    std::string wantSso;
  } cases[] = {
      {"pass", CSS_PASS, "59", "tok-", "pass", "tok-in"},
      {"fail", CSS_FAIL, "59", "why-", "fail", "why-in"},
      {"unset", CSS_UNSET, "59", "x", "unset", ""},
      {"exit on 45", CSS_EXIT, "45", "x", "fail", "Client aborted SSO"},
      {"exit on 46", CSS_EXIT, "46", "x", "exit", ""},
      {"long answer", CSS_PASS, "59", std::string(200000, 'z'), "pass", std::string(131072, 'z')},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    w.server["server2"] = c.level;
    w.ui.SetSSOHandler(new FixedSSO(c.status, c.answer));
    // In the long row the handler returns 200000 characters plus "in"; the cut at 131072 drops the
    // data at the end.
    ASSERT_EQ(w.Run({Send("client-SSO", {{"confirm", "dm-SSO"}, {"data", "in"}})}), "") << c.name;
    auto replies = w.Replies("dm-SSO");
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(FrameVar(replies[0], "status"), c.wantStatus) << c.name;
    EXPECT_EQ(FrameVar(replies[0], "sso"), c.wantSso) << c.name;
  }
}

// A connection names the server it talks to when that server asks a
// question, and files the ticket that server gives under its port: the
// port setting, changed since the connection was opened, names another.
TEST(SetPassword, TheTicketIsFiledUnderTheServerTalkedToWhateverTheSettingSaysSince) {
  SvcWorkspace w;
  // Runs after the connection is open, so the setting and the server talked to differ by the time
  // the ticket arrives.
  w.opened = [](ClientApi& api) { api.SetPort("elsewhere:1666"); };
  w.ui.answers = {"typed"};
  const std::string ticket = "0123456789ABCDEF0123456789ABCDEF";
  ASSERT_EQ(w.Run({Send("client-Prompt", {{"data", "Password: "}, {"digest", "CHALLENGE"}, {"confirm", "dm-Login"}}),
                   Send("client-SetPassword", {{"data", ticket}, {"data2", "login"}})}),
            "");
  // The reply to the prompt tells the address the client connected to, which is also the name
  // expected in the challenge notice and in the tickets file.
  std::string daddr = FrameVar(w.Replies("dm-Login").at(0), "daddr");
  EXPECT_EQ(w.ui.uses, std::vector<std::string>{"challenge from " + daddr});
  // Comparing the whole file shows that there is a single entry and none under "elsewhere:1666".
  EXPECT_EQ(harness::ReadFile(w.dir / "tickets"), daddr + "=******:" + ticket + "\n");
}

// A connection a script or an extension makes is confined to the user's
// server: there the user's password answers as on any connection; another
// server (also one the port setting came to name only after the connection
// was opened elsewhere) gets only the script's own password, or nothing,
// and the user is told why.
TEST(Crypto, AConfinedConnectionAnswersOnlyTheUsersServerWithTheUsersSecrets) {
  // Names a server other than the scripted one, so a connection confined to it is talking to a
  // foreign server.
  const char* const kUserServer = "user-server:1666";
  struct Case {
    const char* name;
    bool confinedHere;            // to the server's own port, else to kUserServer
    const char* programPassword;  // set before the connection is confined
    const char* scriptPassword;
    // Changes the port setting to the user's server after connecting elsewhere. The secrets must
    // stay withheld, because the server connected to decides and not the setting.
    bool settingNamesTheUsersServerOnceOpened;
    std::string answeredWith;  // "": nothing
  } cases[] = {
      {"the password setting, the user's server", true, nullptr, nullptr, false, "setting-pw"},
      {"the program's password, the user's server", true, "program-pw", nullptr, false, "program-pw"},
      {"the password setting, another server", false, nullptr, nullptr, false, ""},
      {"the program's password, another server", false, "program-pw", nullptr, false, ""},
      {"the script's own password, another server", false, "program-pw", "script-pw", false, "script-pw"},
      {"the port setting changed once opened", false, nullptr, nullptr, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SvcWorkspace w;
    w.settings = {{"Q7PASSWD", "setting-pw"}};
    // The order matters: a password set before ConfineSecrets belongs to the user and is bound to
    // the user's server, while the script's own password is set afterwards.
    w.setUp = [&](ClientApi& api) {
      if (c.programPassword) api.SetPassword(c.programPassword);
      std::string userServer = c.confinedHere ? std::string(api.GetPort().Text()) : kUserServer;
      api.ConfineSecrets(StrRef(userServer.c_str()));
      if (c.scriptPassword) api.SetScriptPassword(c.scriptPassword);
    };
    if (c.settingNamesTheUsersServerOnceOpened) w.opened = [&](ClientApi& api) { api.SetPort(kUserServer); };
    ASSERT_EQ(w.Run({Send("client-Crypto", {{"token", "CHALLENGE"}, {"confirm", "dm-Crypto"}})}), "");
    auto replies = w.Replies("dm-Crypto");
    ASSERT_EQ(replies.size(), 1u);
    std::string daddr = FrameVar(replies[0], "daddr");
    // No level is set, so the address is part of the chain. For "script-pw" the value is
    // MD5(MD5("CHALLENGE" + MD5("script-pw")) + daddr); with nothing to answer, the token is sent
    // empty.
    std::string want = c.answeredWith.empty() ? "" : Md5Hex(Md5Hex("CHALLENGE" + Md5Hex(c.answeredWith)) + daddr);
    EXPECT_EQ(FrameVar(replies[0], "token"), want);
    EXPECT_EQ(FrameVar(replies[0], "token2"), "");
    std::string told = "Server " + daddr + " is not the user's own server (" + kUserServer + ")";
    bool toldWhy = !w.ui.errors.empty() && w.ui.errors[0].find(told) != std::string::npos;
    // The message is expected exactly when no token was made. In the script-password row the
    // server is foreign too, but clientCrypto has a password to answer with and reports nothing.
    EXPECT_EQ(toldWhy, c.answeredWith.empty()) << (w.ui.errors.empty() ? "" : w.ui.errors[0]);
  }
}

// The service ticket of a proxy the program names is the user's too.
TEST(Crypto, AProxysServiceTicketIsWithheldFromAnotherServer) {
  for (bool usersServer : {true, false}) {
    SCOPED_TRACE(usersServer ? "the user's server" : "another server");
    SvcWorkspace w;
    w.setUp = [&](ClientApi& api) {
      // clientCrypto takes the proxied path only when "ipaddr" and "svrname" are both set; without
      // them no "dhash0" would be sent.
      api.SetEVar("ipaddr", "10.0.0.9");
      api.SetEVar("svrname", "svc");
      api.SetEVar("password", "SERVICE-TICKET");
      api.ConfineSecrets(usersServer ? api.GetPort() : StrRef("user-server:1666"));
    };
    ASSERT_EQ(w.Run({Send("client-Crypto", {{"token", "CHALLENGE"}, {"confirm", "dm-Crypto"}})}), "");
    auto replies = w.Replies("dm-Crypto");
    ASSERT_EQ(replies.size(), 1u);
    std::string peer = FrameVar(replies[0], "daddr0");
    std::string ticket = usersServer ? "SERVICE-TICKET" : "";
    // The hash is sent in both cases. When the ticket is withheld, the client falls back to a
    // stored password for "svc", finds none, and hashes "svc", the challenge and the peer address
    // alone.
    EXPECT_EQ(FrameVar(replies[0], "dhash0"), Md5Hex("svc" + ticket + "CHALLENGE" + peer));
  }
}

// The user's single sign-on proves the user as the password does: a
// confined connection runs no sign-on for another server.
TEST(SSO, AConfinedConnectionSignsOnOnlyToTheUsersServer) {
  for (bool usersServer : {true, false}) {
    SCOPED_TRACE(usersServer ? "the user's server" : "another server");
    SvcWorkspace w;
    std::string prog = WriteProgram(w.dir / "sso", "echo signed-on\n");
    // The program is configured in both runs, so confinement is the only thing that can change the
    // outcome.
    w.settings = {{"Q7LOGINSSO", prog}};
    w.setUp = [&](ClientApi& api) { api.ConfineSecrets(usersServer ? api.GetPort() : StrRef("user-server:1666")); };
    ASSERT_EQ(w.Run({Send("client-SSO", {{"confirm", "dm-SSO"}, {"data", "in"}})}), "");
    auto replies = w.Replies("dm-SSO");
    ASSERT_EQ(replies.size(), 1u);
    // The foreign server gets "unset" and not "fail", because the client declines before it looks
    // at any handler or program.
    EXPECT_EQ(FrameVar(replies[0], "status"), usersServer ? "pass" : "unset");
    EXPECT_EQ(FrameVar(replies[0], "sso"), usersServer ? "signed-on" : "");
    // The one error is the notice that the user's secrets were withheld from this server.
    EXPECT_EQ(w.ui.errors.size(), usersServer ? 0u : 1u);
  }
}

}  // namespace
