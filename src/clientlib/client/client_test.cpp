// The connection without a server: how settings resolve, the password from
// tickets and Q7PASSWD, what reaches the user's enviro file, the protocol
// variables, translation set-up, the service table and misuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "clientlib/client/client.h"
#include "clientlib/client/client_testutil.h"
#include "clientlib/client/clientapi.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/sys/enviro.h"
#include "harness/run.h"

namespace {

using namespace clienttest;

// Copies by length, so a null byte inside the value is kept and the result doesn't depend on the
// connection's buffer.
std::string S(const StrPtr& s) { return std::string(s.Text(), static_cast<size_t>(s.Length())); }

// An environment variable removed (or set) for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name(name) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer getenv returned. A variable that was unset leaves `saved` empty, and the destructor
    // then unsets it again.
    if (const char* old = getenv(name)) saved = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (saved)
      setenv(name, saved->c_str(), 1);
    else
      unsetenv(name);
  }
  // The pointer is kept for the destructor, not the text, so the name must outlive the object; a
  // string literal does.
  const char* name;
  std::optional<std::string> saved;
};

// A settings lookup where the named settings are unset whatever the test's
// environment holds.
std::unique_ptr<Enviro> Unset(std::initializer_list<const char*> names) {
  // The caller holds the result in a variable declared before its `Client`, which only borrows the
  // pointer and so must be destroyed first.
  auto env = std::make_unique<Enviro>();
  for (const char* n : names) env->Update(n, "");
  return env;
}

TEST(Settings, DefaultsWhenNothingIsSet) {
  auto env = Unset({"Q7PORT", "Q7CLIENT", "Q7HOST", "Q7USER", "Q7CHARSET", "Q7LANGUAGE", "TEMP", "TMP", "Q7IGNORE",
                    "Q7ZEROSYNC", "Q7ALTSYNC", "Q7LOGINSSO", "Q7INITROOT", "Q7CLIENTPATH"});
  // Two entries of the default ignore list are built from HOME, so a fixed value makes the
  // expected text the same on every machine.
  env->Update("HOME", "/home/u");
  Client c(env.get());
  EXPECT_EQ(S(c.GetPort()), "localhost:1666");
  EXPECT_EQ(S(c.GetTempPath()), "/tmp");
  EXPECT_EQ(S(c.GetIgnoreFile()), ".q7ignore;q7ignore.txt;/home/u/.q7ignore;/home/u/q7ignore.txt");
  EXPECT_EQ(S(c.GetSyncTrigger()), "unset");
  EXPECT_EQ(S(c.GetAltSyncTrigger()), "unset");
  EXPECT_EQ(S(c.GetLoginSSO()), "unset");
  EXPECT_EQ(S(c.GetOs()), "UNIX");
  EXPECT_EQ(S(c.GetProg()), "Q7API/MACOSX12U/2024.2/2726408");
  EXPECT_EQ(S(c.GetLanguage()), "");
  EXPECT_EQ(S(c.GetCharset()), "");
  // User and host come from the machine the test runs on, so only their presence can be checked.
  EXPECT_GT(c.GetUser().Length(), 0);
  EXPECT_GT(c.GetHost().Length(), 0);
  EXPECT_EQ(c.GetClient().Text()[0] != 0, true);
  EXPECT_EQ(std::string(c.GetClient().Text()).find('.'), std::string::npos) << "the host name up to its first dot";
}

TEST(Settings, ExplicitValuesAndTheirRules) {
  auto env = Unset({"Q7CLIENT", "Q7CHARSET"});
  Client c(env.get());
  c.SetHost("build.example.com");
  // With Q7CLIENT unset the name derives from the host just set: "build.example.com" is cut at its
  // first dot. The host must be set before this call, since the first answer is kept.
  EXPECT_EQ(S(c.GetClient()), "build");
  // Each space becomes one underscore and runs are not merged, so the two spaces before "Smith"
  // give two underscores.
  c.SetUser("Ann Lee  Smith");
  EXPECT_EQ(S(c.GetUser()), "Ann_Lee__Smith");
  // The charset a port remembers, "=" of the port appearing as "@".
  c.SetPort("tcp:a=b:1666");
  // The lookup by port is reached because Q7CHARSET is unset above. An "=" can't be part of a
  // variable's name, hence the "@".
  env->Update("Q7_tcp:a@b:1666_CHARSET", "utf8");
  EXPECT_EQ(S(c.GetCharset()), "utf8");
}

TEST(Settings, AConfigurationFileCannotMakeThePortACommandPipe) {
  EnvVar port("Q7PORT", nullptr);
  struct Case {
    const char* line;
    const char* expected;
  };
  // The first two ports would run a command, so the file's value is dropped and the default shows.
  // The third is taken, which proves that the file was really read.
  const Case cases[] = {
      {"Q7PORT=rsh:/bin/sh -c evil", "localhost:1666"},
      {"Q7PORT=jsh:evil", "localhost:1666"},
      {"Q7PORT=server.example:1777", "server.example:1777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    harness::TempDir dir;
    harness::WriteFile(dir / "ws/.q7config", std::string(c.line) + "\nQ7ZEROSYNC=/bin/evil\n");
    chmod((dir / "ws/.q7config").c_str(), 0644);
    Enviro env;
    env.Update("Q7CONFIG", ".q7config");
    // Names a path in the temporary directory where no file exists, which keeps the user's own
    // enviro file out of the result.
    env.Update("Q7ENVIRO", (dir / "enviro").c_str());
    Client client(&env);
    // The configuration file is looked for from the working directory, so this comes after
    // Q7CONFIG is set and before the first getter.
    client.SetCwd((dir / "ws").c_str());
    EXPECT_EQ(S(client.GetPort()), c.expected);
    EXPECT_EQ(S(client.GetSyncTrigger()), "unset") << "programs never come from a configuration file";
  }
}

TEST(Password, TicketsThenQ7PASSWD) {
  harness::TempDir dir;
  harness::WriteFile(dir / "tickets", "localhost:1666=alice:TICKETA\n");
  struct Case {
    const char* name;
    const char* user;
    const char* q7passwd;  // null: unset
    bool ignore;
    const char* password;
    const char* password2;
  };
  // A ticket for the port and user comes first and moves Q7PASSWD to second candidate. Bob has no
  // ticket, so Q7PASSWD becomes his first candidate and the second stays empty.
  const Case cases[] = {
      {"ticket", "alice", nullptr, false, "TICKETA", ""},
      {"ticket and Q7PASSWD", "alice", "pw", false, "TICKETA", "pw"},
      {"no ticket", "bob", "pw", false, "pw", ""},
      {"Q7PASSWD ignored", "bob", "pw", true, "", ""},
      {"nothing", "bob", nullptr, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Unset({"Q7PASSWD"});
    if (c.q7passwd) env->Update("Q7PASSWD", c.q7passwd);
    Client client(env.get());
    client.SetTicketFile((dir / "tickets").c_str());
    client.SetPort("localhost:1666");
    client.SetUser(c.user);
    if (c.ignore) client.SetIgnorePassword();
    EXPECT_EQ(S(client.GetPassword()), c.password);
    EXPECT_EQ(S(client.GetPassword2()), c.password2);
  }
}

TEST(Password, ASetPasswordIsKeptUnlessTicketsAreForced) {
  harness::TempDir dir;
  harness::WriteFile(dir / "tickets", "localhost:1666=alice:TICKETA\n");
  auto env = Unset({"Q7PASSWD"});
  Client client(env.get());
  client.SetTicketFile((dir / "tickets").c_str());
  client.SetPort("localhost:1666");
  client.SetUser("alice");
  client.SetPassword("typed");
  EXPECT_EQ(S(client.GetPassword()), "typed");
  EXPECT_EQ(S(client.GetPassword(nullptr, 1)), "typed") << "a present password is not replaced";
  StrRef other("carol");
  StrBuf empty;
  // An empty password counts as none, so the forced lookups below reach the tickets file again.
  client.SetPassword(&empty);
  // Carol has no ticket in the file. Her empty answer must not be kept as final: the next call,
  // with a null user, means alice and still finds hers.
  EXPECT_EQ(S(client.GetPassword(&other, 1)), "");
  EXPECT_EQ(S(client.GetPassword(nullptr, 1)), "TICKETA");
}

TEST(EnviroFile, OnlyTheDefineSettersWriteIt) {
  harness::TempDir dir;
  std::string path = dir / "enviro";
  auto api = std::make_unique<ClientApi>();
  api->SetEnviroFile(path.c_str());
  api->SetPort("x:1");
  api->SetUser("u");
  api->SetPassword("secret");
  (void)api->GetCharset();
  (void)api->GetPassword();
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0) << "no setting or lookup writes the file";
  Error e;
  api->DefinePassword("hunter2", &e);
  EXPECT_NE(stat(path.c_str(), &st), 0) << "a password is never stored";
  EXPECT_EQ(S(api->GetPassword()), "hunter2");
  api->DefinePort("server:1777", &e);
  EXPECT_FALSE(e.Test()) << ErrText(e);
  std::string text = harness::ReadFile(path);
  EXPECT_NE(text.find("Q7PORT=server:1777"), std::string::npos) << text;
  // The password defined earlier is in use on this connection, yet writing the port must not carry
  // it into the file.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(S(api->GetPort()), "server:1777");
}

TEST(Protocol, TheApiLevelIsFixedOnlyByTheFirstSetting) {
  Client c;
  EXPECT_EQ(c.GetAPI(), 97);
  c.SetProtocol("api", "82");
  c.SetProtocolV("api=70");
  c.SetProtocol("api", "60");
  EXPECT_EQ(c.GetAPI(), 82);
  Client d;
  // A name that merely begins with "api" doesn't count as the first setting, so 71 still takes
  // effect.
  d.SetProtocolV("apiX=5");
  d.SetProtocolV("api=71");
  EXPECT_EQ(d.GetAPI(), 71);
}

TEST(ExtraVars, SettingANameAgainReplacesIt) {
  Client c;
  EXPECT_EQ(c.GetEVar(StrRef("k")), nullptr);
  c.SetEVar(StrRef("k"), StrRef("1"));
  c.SetEVar(StrRef("k"), StrRef("2"));
  EXPECT_EQ(S(*c.GetEVar(StrRef("k"))), "2");
}

TEST(Translation, OneTranslatorPerDistinctCharset) {
  Client c;
  // The -2 for content and dialog resolves to the output charset, Latin-1; only file names get
  // Shift-JIS, so they need a second translator.
  c.SetTrans(CharSetApi::ISO8859_1, -2, CharSetApi::SHIFTJIS, -2);
  EXPECT_EQ(c.IsUnicode(), 1);
  EXPECT_NE(c.GetTranslated(), static_cast<StrDict*>(&c));
  EXPECT_NE(c.GetTransFname(), static_cast<StrDict*>(&c));
  EXPECT_NE(c.GetTranslated(), c.GetTransFname());
  EXPECT_EQ(c.GetTrans(), CharSetApi::ISO8859_1);
  c.SetTrans(CharSetApi::ISO8859_1);
  EXPECT_EQ(c.GetTranslated(), c.GetTransFname()) << "file names in the content charset share the translator";
  // Output charset 0 turns translation off: every -2 then resolves to 0 as well, and both
  // dictionaries are the connection itself again.
  c.SetTrans(0, -2, -2, -2);
  EXPECT_EQ(c.IsUnicode(), 0);
  EXPECT_EQ(c.GetTranslated(), static_cast<StrDict*>(&c));
  EXPECT_EQ(c.GetTransFname(), static_cast<StrDict*>(&c));
}

TEST(Translation, TheFacadeSetsVariablesThroughTheTranslator) {
  ClientApi api;
  api.SetTrans(CharSetApi::ISO8859_1);
  api.SetVar("desc", "caf\xe9");  // Latin-1 on this side
  // Read through the translating dictionary, the value must be in this side's charset: four bytes,
  // where UTF-8 would need five.
  StrPtr* cached = api.GetConnection()->GetTranslated()->GetVar("desc");
  ASSERT_TRUE(cached);
  EXPECT_EQ(S(*cached), "caf\xe9");
}

TEST(ServiceTable, HasEveryRowOnce) {
  std::set<std::string> names;
  int rows = 0;
  // The table ends at a row with a null name, which isn't counted in `rows`.
  for (const RpcDispatch* d = clientDispatch; d->opName; ++d, ++rows) {
    EXPECT_TRUE(d->function) << d->opName;
    EXPECT_TRUE(names.insert(d->opName).second) << d->opName;
  }
  EXPECT_EQ(rows, ClientDispatchRows);
  for (const char* name : {"client-OpenFile", "client-Prompt", "client-SSO", "client-OutputData", "release",
                           "protocol", "errorHandler", "client-WriteVarPartial", "client-Ping"})
    EXPECT_TRUE(names.count(name)) << name;
}

TEST(Misuse, CommandsOutsideInitAndFinalAreProgrammingErrors) {
  Client c;
  Recorder ui;
  c.RunTag("info", &ui);
  Error e;
  // The error counted by the early `RunTag` is enough for a result of 1, although `e` itself is
  // empty.
  EXPECT_EQ(c.Final(&e), 1);
  c.Run("info", &ui);
  c.WaitTag(&ui);
  EXPECT_EQ(ui.errors, (std::vector<std::string>{"Programming error:  RunTag() before Init()",
                                                 "Programming error:  Run() after Final()",
                                                 "Programming error:  WaitTag() after Final()"}));
  // Misuse after `Final` is still counted, so the total matches the three messages shown.
  EXPECT_EQ(c.GetErrors(), 3);
}

}  // namespace
