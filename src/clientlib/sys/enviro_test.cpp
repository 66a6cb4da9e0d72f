/*
 * Checks the settings lookup against real files: a test writes enviro and configuration files
 * below a temporary home, sets environment variables through scoped guards, and compares what an
 * Enviro then returns, lists or saves. Since a name once looked up is kept, files and variables
 * are mostly put in place before the Enviro that reads them is built, and a second Enviro is built
 * where a later change has to be seen. Tunables and the debug hook live outside Enviro and would
 * outlast a test, so the fixture and the debug collector clear them again.
 */
#include "clientlib/sys/enviro.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/testdir.h"

namespace {

// A temporary home with no enviro file, the settings these tests use
// removed from the environment, and the tunables they may touch restored.
class EnviroTest : public TestDir {
 protected:
  // The base is set up first because HOME is pointed at its folder, which also makes that folder
  // the default place of the enviro file.
  void SetUp() override {
    TestDir::SetUp();
    home = std::make_unique<ScopedEnv>("HOME", dir.c_str());
    // A null value takes the name out of the environment. A name whose value in the developer's
    // shell could change a result belongs in this list.
    for (const char* name : {"Q7ENVIRO", "Q7CONFIG", "Q7PORT", "Q7USER", "Q7CLIENT", "Q7TRUST", "Q7TICKETS",
                             "Q7SSLDIR", "Q7DEBUG", "Q7ROOT", "Q7PASSWD", "Q7DESCRIPTION"})
      cleared.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
  void TearDown() override {
    // Tunables are global to the process, so a value set here directly or by a configuration line
    // would reach the next test. The names a configuration file may not set are unset too, in case
    // a failing test let one through.
    for (const char* name : {"filesys.bufsize", "options", "rpc", "ssl.client.cert.validate", "net.maxwait",
                             "net.bufsize", "ssl.client.tls.version.min"})
      q7tunable.Unset(name);
    // The guards go in the reverse order of their creation, and before the base teardown.
    cleared.clear();
    home.reset();
    TestDir::TearDown();
  }
  std::string EnviroFile() const { return dir + "/.q7enviro"; }
  // The buffer starts empty, so an empty result means that Format wrote nothing.
  static std::string Formatted(Enviro& enviro, const char* var, int quiet = 0) {
    StrBuf line;
    enviro.Format(var, &line, quiet);
    return line.Text();
  }
  // Joins the paths with "|" in list order, so that one comparison covers both their number and
  // their order.
  static std::string Configs(Enviro& enviro) {
    std::string out;
    const StrArray* list = enviro.GetConfigs();
    for (int i = 0; i < list->Count(); ++i) out += std::string(i ? "|" : "") + list->Get(i)->Text();
    return out;
  }

  // Names in the test folder, without "." and "..". The order of readdir is unspecified, so a
  // caller expecting several names would have to sort them first.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened ends the loop at once and gives an empty list.
    while (dirent* entry = d ? readdir(d) : nullptr)
      if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
    if (d) closedir(d);
    return names;
  }

  std::unique_ptr<ScopedEnv> home;
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

// Collects the calling thread's debug lines.
class DebugLines {
 public:
  // The hook receives this object's address as its context, so a collector must stay where it was
  // built while it is installed.
  DebugLines() {
    config.SetOutputHook(this, [](void* self, const StrPtr* text) {
      static_cast<DebugLines*>(self)->text += text->Text();
    });
    config.Install();
  }
  // Detaches only its own configuration, so a collector installed later keeps working. Left in
  // place, the pointer would lead to a destroyed object on the next debug line.
  ~DebugLines() {
    if (q7debughelp == &config) q7debughelp = nullptr;
  }
  std::string text;

 private:
  Q7DebugConfig config;
};

// Q7ROOT is given by all four sources, Q7CLIENT by the configuration and enviro files, Q7USER by
// the environment and the enviro file, and Q7PORT by the enviro file alone. Each value names its
// source, so a wrong rank shows in the failure text.
TEST_F(EnviroTest, SourcesRankForcedThenConfigurationThenEnvironmentThenEnviroFile) {
  Put(EnviroFile(), "Q7PORT=enviro:1\nQ7USER=enviro-user\nQ7CLIENT=enviro-client\nQ7ROOT=enviro-root\n");
  Put(Path(".q7config"), "Q7CLIENT=config-client\nQ7ROOT=config-root\n");
  ScopedEnv config("Q7CONFIG", ".q7config");
  ScopedEnv user("Q7USER", "env-user");
  ScopedEnv root("Q7ROOT", "env-root");
  Enviro enviro;
  // Forced before the configuration file is read, so the later reading must not replace it with
  // "config-root".
  enviro.Update("Q7ROOT", "forced-root");
  enviro.Config(StrRef(dir.c_str()));

  struct Case {
    const char* var;
    const char* value;
    Enviro::ItemType type;
    // The whole text Format adds: a label follows for the two kinds of files, none for the
    // environment, and a forced or unset name adds nothing, not even "NAME=".
    std::string listed;
  } cases[] = {
      {"Q7PORT", "enviro:1", Enviro::ENVIRO, "Q7PORT=enviro:1 (enviro)"},
      {"Q7USER", "env-user", Enviro::ENV, "Q7USER=env-user"},
      {"Q7CLIENT", "config-client", Enviro::CONFIG,
       "Q7CLIENT=config-client (config '" + Path(".q7config") + "')"},
      {"Q7ROOT", "forced-root", Enviro::UPDATE, ""},
      {"Q7HOST", nullptr, Enviro::UNSET, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    const char* value = enviro.Get(c.var);
    EXPECT_STREQ(value ? value : nullptr, c.value);
    EXPECT_EQ(enviro.GetType(c.var), c.type);
    EXPECT_EQ(Formatted(enviro, c.var), c.listed);
  }
  EXPECT_EQ(Formatted(enviro, "Q7CLIENT", 1), "Q7CLIENT=config-client");

  // Configuration files come back only with another Config call. Q7ROOT therefore falls past
  // "config-root" to the environment, and Q7CLIENT, which the environment lacks, falls to the
  // enviro file.
  enviro.Reload();
  EXPECT_STREQ(enviro.Get("Q7ROOT"), "env-root") << "a reload forgets forced values and configuration files";
  EXPECT_STREQ(enviro.Get("Q7CLIENT"), "enviro-client");
}

// The walk starts in a/b and goes on to a. Q7CLIENT is in both files and the first one read must
// keep it, while Q7USER is only in the farther file and must still be picked up.
TEST_F(EnviroTest, NearerConfigurationFilesWinAndAllAreListed) {
  ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("a/b").c_str(), 0755), 0);
  Put(Path("a/b/.q7config"), "Q7CLIENT=near\nQ7ROOT=$configdir/src\n");
  // The CR LF ends must not become part of a value, or Q7USER would read as "far-user" plus a
  // carriage return. The last line names a tunable and ends up in q7tunable, not among the
  // settings.
  Put(Path("a/.q7config"), "Q7CLIENT=far\r\nQ7USER=far-user\r\nfilesys.bufsize=8192\r\n");
  ScopedEnv config("Q7CONFIG", ".q7config");
  Enviro enviro;
  enviro.Update("Q7PORT", "forced:1");
  enviro.Config(StrRef(Path("a/b").c_str()));

  EXPECT_STREQ(enviro.Get("Q7CLIENT"), "near");
  EXPECT_STREQ(enviro.Get("Q7USER"), "far-user");
  EXPECT_EQ(std::string(enviro.Get("Q7ROOT")), Path("a/b") + "/src");
  EXPECT_STREQ(enviro.Get("Q7PORT"), "forced:1") << "forced values survive reading configuration files";
  EXPECT_EQ(q7tunable.GetLevel("filesys.bufsize"), 8192);
  // The list keeps the reading order, nearest first, while GetConfig names the last file read,
  // here the farthest. Both checks need the folders above the test folder to hold no .q7config,
  // since the walk goes on to the root.
  EXPECT_EQ(Configs(enviro), Path("a/b/.q7config") + "|" + Path("a/.q7config"));
  EXPECT_EQ(std::string(enviro.GetConfig().Text()), Path("a/.q7config"));
  EXPECT_EQ(Formatted(enviro, "Q7CONFIG"),
            "Q7CONFIG=.q7config (config '" + Path("a/b/.q7config") + "', '" + Path("a/.q7config") + "' )");
}

// The file is there, but the fixture has removed Q7CONFIG, so no file name is known to look for.
// The list of files is then empty rather than null.
TEST_F(EnviroTest, WithoutQ7ConfigNothingIsRead) {
  Put(Path(".q7config"), "Q7CLIENT=config-client\n");
  Enviro enviro;
  enviro.Config(StrRef(dir.c_str()));
  EXPECT_EQ(enviro.Get("Q7CLIENT"), nullptr);
  EXPECT_STREQ(enviro.GetConfig().Text(), "noconfig");
  EXPECT_EQ(enviro.GetConfigs()->Count(), 0);
}

// A workspace checked out from elsewhere carries a configuration file that
// tries to point the program at another trust file, credentials, a command
// to run as the server, programs to run as pager, merge tool or editor, and
// weaker TLS checks.
TEST_F(EnviroTest, ConfigurationFilesInAWorkspaceCannotSetSecurityRelevantValues) {
  ASSERT_EQ(mkdir(Path("ws").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("ws/assets").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("ws/assets/levels").c_str(), 0755), 0);
  // Q7PORT and Q7FTPPORT are refused for their values, not their names, and the upper-case JSH
  // checks that the prefix counts in any letter case. Two lines pair a refused tunable with a
  // permitted one, once in front and once behind, because a refusal must drop one pair and not the
  // whole line.
  Put(Path("ws/.q7config"),
      "Q7TRUST=/ws/evil-trust\n"
      "Q7TICKETS=/ws/evil-tickets\n"
      "Q7SSLDIR=/ws/keys\n"
      "Q7DEBUG=rpc=5\n"
      "Q7ENVIRO=/ws/evil-enviro\n"
      "HOME=/ws/evil-home\n"
      "Q7PORT=rsh:/bin/evil --serve\n"
      "Q7FTPPORT=JSH:evil\n"
      "Q7PAGER=/ws/evil-pager\n"
      "Q7MERGE=/ws/evil-merge\n"
      "EDITOR=/ws/evil-editor\n"
      "Q7ALTSYNC=/ws/evil-agent\n"
      "ssl.client.cert.validate=0,net.maxwait=77\n"
      "net.bufsize=8k,ssl.client.tls.version.min=10\n"
      "rpc=5\n"
      "Q7CLIENT=workspace-client\n");
  // Q7TRUST gets a value from the enviro file and Q7SSLDIR one from the environment, to show that
  // a refused line leaves the weaker sources in force instead of making the name unset.
  Put(EnviroFile(), "Q7TRUST=/home/own-trust\n");
  ScopedEnv config("Q7CONFIG", ".q7config");
  ScopedEnv ssl("Q7SSLDIR", "/home/own-keys");
  // Turns on the debug lines that say why a configuration line was ignored; the message checks
  // below depend on it.
  q7tunable.Set("options=1");

  // Installed before Config, because the reasons are written while the file is read.
  DebugLines debug;
  Enviro enviro;
  // Starts two folders below the file, so it is found only by walking up.
  enviro.Config(StrRef(Path("ws/assets/levels").c_str()));

  EXPECT_STREQ(enviro.Get("Q7CLIENT"), "workspace-client") << "ordinary settings still come from the file";
  EXPECT_STREQ(enviro.Get("Q7TRUST"), "/home/own-trust");
  EXPECT_EQ(enviro.GetType("Q7TRUST"), Enviro::ENVIRO);
  EXPECT_STREQ(enviro.Get("Q7SSLDIR"), "/home/own-keys");
  EXPECT_EQ(std::string(enviro.Get("HOME")), dir) << "the home folder decides where the trust file is";
  for (const char* var : {"Q7TICKETS", "Q7DEBUG", "Q7ENVIRO", "Q7PORT", "Q7FTPPORT", "Q7PAGER", "Q7MERGE",
                          "Q7ALTSYNC"}) {
    EXPECT_EQ(enviro.Get(var), nullptr) << var;
    EXPECT_EQ(enviro.GetType(var), Enviro::UNSET) << var;
  }
  // 1, 0 and 12 are the levels without any setting; the file asked for 0, 5 and 10.
  EXPECT_EQ(q7tunable.GetLevel("ssl.client.cert.validate"), 1);
  EXPECT_EQ(q7tunable.GetLevel("rpc"), 0);
  EXPECT_EQ(q7tunable.GetLevel("ssl.client.tls.version.min"), 12);
  EXPECT_EQ(q7tunable.GetLevel("net.maxwait"), 77) << "other tunables on the same line still apply";
  // The suffix k multiplies by 1024, so 8k reads as 8192.
  EXPECT_EQ(q7tunable.GetLevel("net.bufsize"), 8192);

  const std::string file = Path("ws/.q7config");
  // A refused tunable at the start of its line is reported by its bare name, while one after a
  // comma has the word "tunable" in front, so the expected texts differ.
  for (std::string expected : {"Q7TRUST ignored (security-relevant setting)",
                               "Q7PORT ignored (command-pipe port)",
                               "HOME ignored (security-relevant setting)",
                               "Q7FTPPORT ignored (command-pipe port)",
                               "Q7PAGER ignored (names a program to run)",
                               "EDITOR ignored (names a program to run)",
                               "ssl.client.cert.validate ignored (security-relevant tunable)",
                               "tunable ssl.client.tls.version.min ignored (security-relevant tunable)",
                               "rpc ignored (security-relevant tunable)"})
    EXPECT_NE(debug.text.find("configuration file " + file + ": " + expected), std::string::npos)
        << expected << "\n"
        << debug.text;
  // A permitted setting must not be reported.
  EXPECT_EQ(debug.text.find("Q7CLIENT"), std::string::npos);
}

// The whole debug text is compared, so the four other lines must pass silently: a comment, a
// tunable, a known name outside the usual Q7 spelling, and a line without an equals sign. The
// check only warns, so the misspelt name is still stored.
TEST_F(EnviroTest, ASyntaxCheckNamesUnknownVariablesAndStillUsesThem) {
  Put(Path(".q7config"), "Q7CLEINT=typo\n#Q7CLIENT=comment\nnet.bufsize=8k\nQ7_LATIN1_CHARSET=x\nno equals sign\n");
  ScopedEnv config("Q7CONFIG", ".q7config");
  DebugLines debug;
  Enviro enviro;
  enviro.LoadConfig(StrRef(dir.c_str()), 1);
  EXPECT_EQ(debug.text,
            "Unrecognized variable name Q7CLEINT. Comment lines should contain '#' in column 1.\n");
  EXPECT_STREQ(enviro.Get("Q7CLEINT"), "typo");
}

TEST_F(EnviroTest, ConfigurationFilesOfOtherUsersOrWritableByOthersAreSkipped) {
  ScopedEnv config("Q7CONFIG", ".q7config");
  // Makes the reason for a skipped file appear in the debug text.
  q7tunable.Set("options=1");
  struct Case {
    const char* name;
    int mode;
    bool otherOwner;
    const char* why;  // null: the file is read
  } cases[] = {
      {"own file", 0644, false, nullptr},
      {"writable by others", 0666, false, "writable by others"},
      {"owned by another user", 0644, true, "owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(Path(".q7config"), "Q7CLIENT=from-file\n");
    // Sets the mode outright, because the umask may have narrowed the one the file was created
    // with.
    ASSERT_EQ(chmod(Path(".q7config").c_str(), static_cast<mode_t>(c.mode)), 0);
    if (c.otherOwner) {
      // Without root the case is passed over, not failed. As the last case it has no successor
      // that its file could disturb.
      if (geteuid() != 0) continue;  // only root can give a file away
      // The id only has to differ from root, which is the user running the test at this point.
      ASSERT_EQ(chown(Path(".q7config").c_str(), 54321, 54321), 0);
    }
    DebugLines debug;
    Enviro enviro;
    enviro.Config(StrRef(dir.c_str()));
    const char* value = enviro.Get("Q7CLIENT");
    if (!c.why) {
      EXPECT_STREQ(value, "from-file");
    } else {
      EXPECT_EQ(value, nullptr);
      EXPECT_NE(debug.text.find(Path(".q7config") + " skipped: " + c.why), std::string::npos) << debug.text;
    }
    unlink(Path(".q7config").c_str());
  }
}

// With two Q7PORT lines, setting "d" turns the first into Q7PORT=d and leaves Q7PORT=c, whereas a
// removal drops both; the line starting with "#" counts as neither. A rewrite also strips trailing
// blanks, so "Q7USER=x", two blanks and CR LF become "Q7USER=x" and LF. A removal that finds
// nothing leaves the file byte for byte, CR LF included.
TEST_F(EnviroTest, SavingRewritesTheEnviroFile) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    const char* var;
    const char* value;  // null: remove
    const char* after;  // null: no file
    bool fails;
  } cases[] = {
      {"a new file ends its line in CR LF", nullptr, "Q7PORT", "ssl:1666", "Q7PORT=ssl:1666\r\n", false},
      {"a set replaces the first line of the name only", "Q7PORT=a\n#Q7PORT=b\nQ7USER=x\nQ7PORT=c\n", "Q7PORT",
       "d", "Q7PORT=d\n#Q7PORT=b\nQ7USER=x\nQ7PORT=c\n", false},
      {"a removal drops every line of the name", "Q7PORT=a\n#Q7PORT=b\nQ7USER=x\nQ7PORT=c\n", "Q7PORT", nullptr,
       "#Q7PORT=b\nQ7USER=x\n", false},
      {"an empty value removes as well", "Q7PORT=a\nQ7USER=x\n", "Q7PORT", "", "Q7USER=x\n", false},
      {"a new name goes to the end; a rewrite ends lines in LF", "Q7USER=x  \r\nQ7CLIENT=c\r\n", "Q7PORT", "p",
       "Q7USER=x\nQ7CLIENT=c\nQ7PORT=p\n", false},
      {"removing what the file does not hold fails", "Q7USER=x\r\n", "Q7PORT", nullptr, "Q7USER=x\r\n", true},
      {"removing without a file creates none", nullptr, "Q7PORT", nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous case left. With no file there the call fails harmlessly, and a null
    // "before" then starts without one.
    unlink(EnviroFile().c_str());
    if (c.before) Put(EnviroFile(), c.before);
    Enviro enviro;
    Error e;
    enviro.Set(c.var, c.value, &e);
    EXPECT_EQ(e.Test() != 0, c.fails);
    EXPECT_EQ(e.CheckId(MsgSupp::NoUnixReg) != 0, c.fails);
    // The fixture's Get returns "<missing>" for a file that does not exist.
    EXPECT_EQ(Get(EnviroFile()), c.after ? c.after : "<missing>");
    // Asks the same object without a Reload. In the second case it must answer "d" although a
    // later line of the file still says Q7PORT=c.
    const char* now = enviro.Get(c.var);
    EXPECT_STREQ(now, c.value && *c.value ? c.value : nullptr) << "the table follows the save";
    // Temporary files were renamed into place or removed.
    EXPECT_EQ(Entries(), c.after ? std::vector<std::string>{".q7enviro"} : std::vector<std::string>{});
  }
}

// A setting is one line: nothing saved may add a line of its own.
TEST_F(EnviroTest, ASettingThatWouldWriteAnotherLineIsRefused) {
  const struct {
    const char* name;
    const char* var;
    const char* value;
  } cases[] = {
      {"line feed in the value", "Q7USER", "bob\nQ7TRUST=/tmp/x"},
      {"carriage return in the value", "Q7USER", "bob\rQ7TRUST=/tmp/x"},
      {"line break at the end of the value", "Q7USER", "bob\n"},
      {"line break in the name", "Q7USER\nQ7TRUST", "/tmp/x"},
      {"'=' in the name", "Q7TRUST=/tmp/x\nQ7USER", "bob"},
      {"empty name", "", "bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from one intact line, so any write at all shows in the comparison below.
    Put(EnviroFile(), "Q7PORT=ssl:1666\n");
    Enviro enviro;
    Error e;
    enviro.Set(c.var, c.value, &e);
    // The error carries both messages: the reason for the refusal and the fact that nothing was
    // saved.
    EXPECT_TRUE(e.CheckIds(MsgSupp::EnviroBadSetting));
    EXPECT_TRUE(e.CheckIds(MsgSupp::NoUnixReg));
    EXPECT_EQ(Get(EnviroFile()), "Q7PORT=ssl:1666\n");
    // A new object reads the file afresh, so a Q7TRUST line slipped in through a value would show
    // up here.
    Enviro next;
    EXPECT_EQ(next.Get("Q7TRUST"), nullptr);
  }
  // Without a file, none is made.
  unlink(EnviroFile().c_str());
  Enviro enviro;
  Error e;
  enviro.Set("Q7USER", "bob\nQ7TRUST=/tmp/x", &e);
  EXPECT_TRUE(e.CheckIds(MsgSupp::EnviroBadSetting));
  EXPECT_FALSE(Exists(EnviroFile()));
  StrBuf text;
  e.Fmt(text);
  EXPECT_NE(std::string(text.Text()).find("a line break in its name or value"), std::string::npos) << text.Text();
}

TEST_F(EnviroTest, APasswordIsNeverSavedAndListsMasked) {
  for (const char* var : {"Q7PASSWD", "q7passwd", "Q7Passwd"}) {
    Enviro enviro;
    Error e;
    // Leaving a password out is silent: the caller gets no error and must not take that as proof
    // of a save.
    enviro.Set(var, "hunter2", &e);
    EXPECT_FALSE(e.Test()) << var;
  }
  // None of the three spellings may have created the file.
  EXPECT_FALSE(Exists(EnviroFile()));

  ScopedEnv password("Q7PASSWD", "hunter2");
  ScopedEnv port("Q7PORT", "ssl:main:1666");
  Enviro enviro;
  EXPECT_EQ(Formatted(enviro, "Q7PASSWD"), "Q7PASSWD=***");
  // List prints to standard output, so the text has to be captured there.
  testing::internal::CaptureStdout();
  enviro.List(0);
  std::string listed = testing::internal::GetCapturedStdout();
  EXPECT_NE(listed.find("Q7PASSWD=***\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Q7PORT=ssl:main:1666\n"), std::string::npos) << listed;
  // Searches the whole listing, so the password may not appear under another name either.
  EXPECT_EQ(listed.find("hunter2"), std::string::npos) << listed;
}

// The environment outranks the enviro file, so the file holds "saved-user" while the lookup still
// answers "env-user". The warning tells the user why the new value has no effect.
TEST_F(EnviroTest, ASaveHiddenByTheEnvironmentIsMadeAndOnlyWarned) {
  ScopedEnv user("Q7USER", "env-user");
  Enviro enviro;
  Error e;
  enviro.Set("Q7USER", "saved-user", &e);
  EXPECT_EQ(Get(EnviroFile()), "Q7USER=saved-user\r\n");
  EXPECT_TRUE(e.CheckId(MsgSupp::HidesVar));
  EXPECT_FALSE(e.CheckIds(MsgSupp::NoUnixReg)) << "the save was made";
  StrBuf text;
  e.Fmt(text);
  EXPECT_STREQ(text.Text(), "Warning: environment variable hides registry definition of Q7USER.");
  EXPECT_STREQ(enviro.Get("Q7USER"), "env-user");
}

TEST_F(EnviroTest, ASaveThatCannotBeWrittenFailsAndLeavesNothing) {
  struct Case {
    const char* name;
    const char* home;
    const char* enviroFile;
  } cases[] = {
      {"no home and no enviro file setting", nullptr, nullptr},
      {"a folder that does not exist", "/nonexistent-home", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null home leaves no location for the enviro file, as the fixture has also removed
    // Q7ENVIRO. With the missing folder there is a path, but no file can be created at it.
    ScopedEnv h("HOME", c.home);
    Enviro enviro;
    Error e;
    enviro.Set("Q7PORT", "ssl:1666", &e);
    EXPECT_TRUE(e.CheckIds(MsgSupp::NoUnixReg));
  }
}

TEST_F(EnviroTest, HomeAndTheEnviroFileLocation) {
  ScopedEnv h("HOME", "/h/u/");
  ScopedEnv t("Q7TARGET", "$home/t");
  Enviro enviro;
  StrBuf home;
  // One trailing slash is removed, so "/h/u/" becomes "/h/u", and "$home/t" becomes "/h/u/t"
  // without a double slash.
  EXPECT_EQ(enviro.GetHome(home), 1);
  EXPECT_STREQ(home.Text(), "/h/u");
  EXPECT_STREQ(enviro.Get("Q7TARGET"), "/h/u/t");
  ASSERT_NE(enviro.GetEnviroFile(), nullptr);
  // The location is built from HOME as it stands plus "/.q7enviro", which gives the double slash
  // here.
  EXPECT_STREQ(enviro.GetEnviroFile()->Text(), "/h/u//.q7enviro");

  ScopedEnv named("Q7ENVIRO", "/elsewhere/env");
  // The first object has already settled its enviro file, so the new Q7ENVIRO is seen only by a
  // new one.
  Enviro other;
  EXPECT_STREQ(other.GetEnviroFile()->Text(), "/elsewhere/env");
}

TEST_F(EnviroTest, AnotherEnviroFileReplacesItsValues) {
  Put(EnviroFile(), "Q7PORT=first:1\nQ7USER=first-user\n");
  Put(Path("second"), "Q7PORT=second:1\n");
  Enviro enviro;
  EXPECT_STREQ(enviro.Get("Q7PORT"), "first:1");
  enviro.SetEnviroFile(Path("second").c_str());
  EXPECT_STREQ(enviro.Get("Q7PORT"), "second:1");
  // Q7USER is only in the first file, so it must become unset: the old file's values are dropped,
  // not overlaid.
  EXPECT_EQ(enviro.Get("Q7USER"), nullptr);
  enviro.SetEnviroFile(nullptr);
  EXPECT_STREQ(enviro.Get("Q7PORT"), "first:1") << "no path means the default location again";
}

// One Enviro moves between folders without a Reload. A configuration value hides the enviro file's
// value for the same name, and leaving the folder must bring that value back, on a second visit as
// well. The repeated step checks that staying outside changes nothing.
TEST_F(EnviroTest, LeavingAConfigurationFileBringsBackTheEnviroFilesValues) {
  Put(EnviroFile(), "Q7CLIENT=enviro-client\nQ7USER=enviro-user\n");
  mkdir(Path("ws").c_str(), 0755);
  mkdir(Path("other").c_str(), 0755);
  Put(Path("ws/.q7config"), "Q7CLIENT=config-client\n");
  ScopedEnv config("Q7CONFIG", ".q7config");
  Enviro enviro;
  struct Step {
    const char* folder;
    const char* client;
  } steps[] = {{"other", "enviro-client"}, {"ws", "config-client"}, {"other", "enviro-client"},
               {"other", "enviro-client"}, {"ws", "config-client"}};
  for (const Step& s : steps) {
    enviro.Config(StrRef(Path(s.folder).c_str()));
    EXPECT_STREQ(enviro.Get("Q7CLIENT"), s.client) << s.folder;
    EXPECT_STREQ(enviro.Get("Q7USER"), "enviro-user") << s.folder;
  }
}

// Valid indexes run from 0 to 53, so adding a name to the library's list shifts the numbers used
// here. An index outside the range gives 0 and an empty name instead of failing.
TEST_F(EnviroTest, KnownNamesByIndex) {
  Enviro enviro;
  enviro.Update("Q7ZEROSYNC", "1");
  struct Case {
    int index;
    int has;
    const char* name;
  } cases[] = {{0, 1, "Q7ALIASES"}, {53, 1, "Q7ZEROSYNC"}, {54, 0, ""}, {-1, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(enviro.HasVariable(c.index), c.has);
    StrBuf name;
    enviro.GetVarName(c.index, name);
    EXPECT_STREQ(name.Text(), c.name);
    // The preset text shows that an index out of range leaves the caller's buffer alone.
    StrBuf line("untouched");
    EXPECT_EQ(enviro.FormatVariable(c.index, &line), c.has);
    if (!c.has) {
      EXPECT_STREQ(line.Text(), "untouched");
    }
  }
  for (const char* known : {"Q7PORT", "Q7ZEROSYNC", "Q7_LATIN1_CHARSET"}) EXPECT_EQ(Enviro::IsKnown(known), 1) << known;
  // Names must match in full, so Q7PORTS is not taken for Q7PORT. HOME is looked up like a setting
  // but is not one of the library's own names, and neither is a tunable.
  for (const char* unknown : {"Q7PORTS", "HOME", "Q7_CHARSET", "filesys.bufsize"})
    EXPECT_EQ(Enviro::IsKnown(unknown), 0) << unknown;
}

}  // namespace
