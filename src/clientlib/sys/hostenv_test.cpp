/*
 * Tests HostEnv against real folders, the process environment and the password database, along
 * with the Enviro rules it relies on. The tests prepare variables or files, then call HostEnv
 * either with null, which builds fresh settings for that call, or with an Enviro of their own.
 * Where the answer depends on the machine, it is compared with what getcwd, getpwuid or
 * gethostname report. The environment and the working directory belong to the whole process, so
 * these tests must not run in parallel threads.
 */
#include "clientlib/sys/hostenv.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "clientlib/support/error.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/testdir.h"

namespace {

class HostEnvTest : public TestDir {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    char* here = getcwd(nullptr, 0);
    before = here;
    free(here);
  }
  void TearDown() override {
    // Goes back before the base class's TearDown, so that neither it nor a later test runs from a
    // folder this test moved into.
    ASSERT_EQ(chdir(before.c_str()), 0);
    TestDir::TearDown();
  }
  std::string before;
  HostEnv host;
};

TEST_F(HostEnvTest, FileLocationsFollowSettingsAndHome) {
  // GetHomeName only appends "/." and the name, so the trailing-slash row relies on GetHome
  // dropping the slash. For "/" the home is expected to come out empty, hence 0 and no path.
  struct Case {
    const char* name;
    const char* home;     // null: HOME unset
    const char* setting;  // Q7TICKETS / Q7TRUST / Q7ALIASES
    int ok;
    const char* tickets;
    const char* trust;
    const char* aliases;
  } cases[] = {
      {"home", "/h/u", nullptr, 1, "/h/u/.q7tickets", "/h/u/.q7trust", "/h/u/.q7aliases"},
      {"home with a trailing slash", "/h/u/", nullptr, 1, "/h/u/.q7tickets", "/h/u/.q7trust",
       "/h/u/.q7aliases"},
      {"explicit setting", "/h/u", "/etc/q7/file", 1, "/etc/q7/file", "/etc/q7/file", "/etc/q7/file"},
      {"empty setting counts as unset", "/h/u", "", 1, "/h/u/.q7tickets", "/h/u/.q7trust",
       "/h/u/.q7aliases"},
      {"setting naming $home", "/h/u", "$home/keys", 1, "/h/u/keys", "/h/u/keys", "/h/u/keys"},
      {"home is the root", "/", nullptr, 0, "", "", ""},
      {"no home", nullptr, nullptr, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home);
    ScopedEnv t1("Q7TICKETS", c.setting), t2("Q7TRUST", c.setting), t3("Q7ALIASES", c.setting);
    StrBuf tickets, trust, aliases;
    // Null settings: each call makes its own from the environment.
    EXPECT_EQ(host.GetTicketFile(tickets, nullptr), c.ok);
    EXPECT_EQ(host.GetTrustFile(trust, nullptr), c.ok);
    EXPECT_EQ(host.GetAliasesFile(aliases, nullptr), c.ok);
    EXPECT_STREQ(tickets.Text(), c.tickets);
    EXPECT_STREQ(trust.Text(), c.trust);
    EXPECT_STREQ(aliases.Text(), c.aliases);
  }
}

TEST_F(HostEnvTest, AForcedValueWinsOverTheEnvironment) {
  ScopedEnv home("HOME", dir.c_str());
  Enviro enviro;
  enviro.Update("Q7TRUST", "/forced/trust");
  enviro.Update("USER", "ada");
  StrBuf trust, tickets, user;
  EXPECT_EQ(host.GetTrustFile(trust, &enviro), 1);
  EXPECT_STREQ(trust.Text(), "/forced/trust");
  // Q7TICKETS is not forced, so this path still comes from HOME: one forced value leaves the other
  // settings alone.
  EXPECT_EQ(host.GetTicketFile(tickets, &enviro), 1);
  EXPECT_EQ(std::string(tickets.Text()), dir + "/.q7tickets");
  EXPECT_EQ(host.GetUser(user, &enviro), 1);
  EXPECT_STREQ(user.Text(), "ada");
}

// The server of the settings: Q7PORT, else the default address. A private
// set of settings is the user's own: a configuration file found up the tree
// names the server only to settings loaded for the folder.
TEST_F(HostEnvTest, TheServerOfTheSettings) {
  // Q7PORT and Q7ENVIRO are unset so that the machine's own values for them cannot decide the
  // answers below.
  ScopedEnv home("HOME", dir.c_str()), config("Q7CONFIG", ".q7config"), port("Q7PORT", nullptr),
      enviroFile("Q7ENVIRO", nullptr);
  auto server = [&](Enviro* enviro) {
    StrBuf result;
    EXPECT_EQ(host.GetPort(result, enviro), 1);
    return std::string(result.Text());
  };
  EXPECT_EQ(server(nullptr), "localhost:1666");
  ASSERT_EQ(chdir(dir.c_str()), 0);
  FILE* f = fopen((dir + "/.q7config").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("Q7PORT=config:1666\n", f);
  fclose(f);
  Enviro loaded;
  loaded.Config(StrRef(dir.c_str()));
  EXPECT_EQ(server(&loaded), "config:1666");
  // The config file lies in the current folder, yet a null enviro builds settings on which HostEnv
  // does not call Config, so the default stands.
  EXPECT_EQ(server(nullptr), "localhost:1666");
  f = fopen((dir + "/.q7enviro").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("Q7PORT=enviro:1666\n", f);
  fclose(f);
  EXPECT_EQ(server(nullptr), "enviro:1666");
  ScopedEnv environment("Q7PORT", "env:1666");
  EXPECT_EQ(server(nullptr), "env:1666");
}

TEST(Enviro, ValuesAreKeptUntilReloadForcedOnesToo) {
  ScopedEnv a("TAVIX_TEST_SETTING", nullptr);
  ScopedEnv port("Q7PORT", nullptr);
  // A path meant not to exist keeps a real enviro file from supplying Q7PORT after the reload.
  ScopedEnv file("Q7ENVIRO", "/nonexistent/.q7enviro");
  Enviro enviro;
  // This first Get matters: it fixes the name as unset, so the setenv below goes unnoticed until
  // Reload.
  EXPECT_EQ(enviro.Get("TAVIX_TEST_SETTING"), nullptr);
  EXPECT_EQ(enviro.GetType("TAVIX_TEST_SETTING"), Enviro::UNSET);
  setenv("TAVIX_TEST_SETTING", "late", 1);
  EXPECT_EQ(enviro.Get("TAVIX_TEST_SETTING"), nullptr) << "an unset name stays unset";
  enviro.Update("Q7PORT", "ssl:host:1666");
  // Copied between Update and Reload, so it holds the forced port and the remembered absence, both
  // of which the original then loses.
  Enviro copy(enviro);
  enviro.Reload();
  EXPECT_STREQ(enviro.Get("TAVIX_TEST_SETTING"), "late");
  EXPECT_EQ(enviro.GetType("TAVIX_TEST_SETTING"), Enviro::ENV);
  EXPECT_EQ(enviro.Get("Q7PORT"), nullptr) << "a reload drops forced values as well";
  EXPECT_EQ(enviro.GetType("Q7PORT"), Enviro::UNSET);
  EXPECT_STREQ(copy.Get("Q7PORT"), "ssl:host:1666");
  EXPECT_EQ(copy.GetType("Q7PORT"), Enviro::UPDATE);
  EXPECT_EQ(copy.Get("TAVIX_TEST_SETTING"), nullptr) << "the copy keeps what it was given";
}

TEST_F(HostEnvTest, CurrentDirectoryTakesPwdOnlyWhenItIsTheSameFolder) {
  ASSERT_EQ(mkdir(Path("work").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("other").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("work").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(chdir(Path("work").c_str()), 0);
  // Asked of the system, not taken from Path("work"), since the test folder may itself be reached
  // through a link.
  char* real = getcwd(nullptr, 0);
  std::string here = real;
  free(real);

  // For the link, getcwd's text differs from PWD but stat finds the same folder, so PWD's spelling
  // is kept. The other folder, the missing name and the file each fail SameFolder, and the
  // system's path is returned.
  struct Case {
    const char* name;
    std::optional<std::string> pwd;
    std::string want;
  } cases[] = {
      {"no PWD", std::nullopt, here},
      {"PWD names this folder", here, here},
      {"PWD is a link to this folder", Path("link"), Path("link")},
      {"PWD names another folder", Path("other"), here},
      {"PWD names nothing", Path("gone"), here},
      {"PWD names a file", Path("file"), here},
  };
  Put(Path("file"), "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enviro enviro;
    enviro.Update("PWD", c.pwd ? c.pwd->c_str() : "");
    StrBuf cwd;
    Error e;
    EXPECT_EQ(host.GetCwd(cwd, &e, &enviro), 1);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(std::string(cwd.Text()), c.want);

    // The system's answer never looks at PWD.
    StrBuf system;
    host.GetCwdbyCS(system, 0);
    EXPECT_EQ(std::string(system.Text()), here);
  }

  // The environment's PWD follows the same rule.
  ScopedEnv pwd("PWD", Path("link").c_str());
  StrBuf cwd;
  EXPECT_EQ(host.GetCwd(cwd, nullptr), 1);
  EXPECT_EQ(std::string(cwd.Text()), Path("link"));
}

TEST_F(HostEnvTest, LongCurrentDirectoryIsNotCutOff) {
  std::string deep = dir;
  std::string element(60, 'd');
  // Eight levels of 61 characters add 488, past the first room of 256 in GetCwdbyCS: getcwd fails
  // there with ERANGE and the loop has to go on to a larger room.
  for (int i = 0; i < 8; ++i) {
    deep += "/" + element;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  ASSERT_EQ(chdir(deep.c_str()), 0);
  StrBuf cwd;
  Error e;
  host.GetCwdbyCS(cwd, &e, 0);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  char* real = getcwd(nullptr, 0);
  EXPECT_STREQ(cwd.Text(), real);
  EXPECT_GT(cwd.Length(), 480u);
  free(real);
}

TEST_F(HostEnvTest, UserHostAndId) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  std::string login = pw->pw_name;

  {
    ScopedEnv user("USER", nullptr);
    StrBuf name;
    EXPECT_EQ(host.GetUser(name, nullptr), 1);
    EXPECT_EQ(std::string(name.Text()), login) << "without USER, the login name";
  }
  {
    ScopedEnv user("USER", "grace");
    StrBuf name;
    EXPECT_EQ(host.GetUser(name, nullptr), 1);
    EXPECT_STREQ(name.Text(), "grace");
  }

  // GetUid leaves its result alone when it finds no entry, so the start value is one that no
  // successful call should leave behind.
  int uid = -1;
  EXPECT_EQ(host.GetUid(uid), 1);
  EXPECT_EQ(uid, static_cast<int>(getuid()));

  StrBuf name;
  ASSERT_EQ(host.GetHost(name), 1);
  // Zeroed and filled one byte short, so the name ends in a NUL even if gethostname cuts it.
  char expected[256] = {};
  gethostname(expected, sizeof(expected) - 1);
  EXPECT_STREQ(name.Text(), expected);
  EXPECT_EQ(name.Length(), strlen(expected));
}

}  // namespace
