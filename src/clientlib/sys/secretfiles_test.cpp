#include "clientlib/sys/secretfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "clientlib/sys/testdir.h"
#include "foldfs/foldmount.h"
#include "harness/ordinary_user.h"

namespace {

class SecretFilesTest : public TestDir {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    for (const char* sub : {"home", "home/ws", "home/ws/a", "home/ws/a/b", "elsewhere", "real"})
      ASSERT_EQ(mkdir(Path(sub).c_str(), 0700), 0) << sub;
    Write("home/.q7tickets", "127.0.0.1:1666=alice:TICKET\n");
    secrets.Add(Path("home/.q7tickets"));
    // Not there yet: a trust file is made on the first connection.
    secrets.Add(Path("home/ws/a/b/.q7trust"));
    // Reached through a link to a folder.
    ASSERT_EQ(symlink(Path("real").c_str(), Path("home/linked").c_str()), 0);
    secrets.Add(Path("home/linked/.q7enviro"));
  }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(Path(rel)) << text; }
  int OpenDir(const std::string& rel) {
    int fd = open(Path(rel).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << rel;
    return fd;
  }
  bool Names(const std::string& folder, const std::string& name) {
    int fd = OpenDir(folder);
    struct stat st {};
    bool exists = fstatat(fd, name.c_str(), &st, 0) == 0;
    bool named = secrets.Names(fd, name, exists ? &st : nullptr);
    close(fd);
    return named;
  }
  bool Holds(const std::string& folder) {
    int fd = OpenDir(folder);
    bool holds = secrets.Holds(fd);
    close(fd);
    return holds;
  }
  SecretFiles secrets;
};

TEST_F(SecretFilesTest, NamesByPlaceAndByIdentity) {
  ASSERT_EQ(link(Path("home/.q7tickets").c_str(), Path("elsewhere/copy").c_str()), 0);
  ASSERT_EQ(symlink(Path("home/.q7tickets").c_str(), Path("elsewhere/pointer").c_str()), 0);
  Write("elsewhere/plain", "x");
  const struct {
    const char* folder;
    const char* name;
    bool secret;
  } cases[] = {
      {"home", ".q7tickets", true},
      {"home", ".Q7TICKETS", true},  // a case-folding file system opens the same file
      {"home/ws/a/b", ".q7trust", true},  // absent, judged by its place
      {"home/ws/a", ".q7trust", false},
      {"real", ".q7enviro", true},  // the folder a link leads to
      {"elsewhere", "copy", true},  // another name of the tickets
      {"elsewhere", "pointer", true},  // a link to them
      {"elsewhere", "plain", false},
      {"elsewhere", ".q7tickets", false},
      {"home", "ws/a/b/.q7trust", true},  // a slash in a name: never one name, refused
      {"elsewhere", "x/plain", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(c.folder, c.name), c.secret) << c.folder << "/" << c.name;
}

TEST_F(SecretFilesTest, AReplacedFileIsJudgedAsItIsNow) {
  Write("home/new", "127.0.0.1:1666=alice:OTHER\n");
  struct stat fresh {};
  ASSERT_EQ(stat(Path("home/new").c_str(), &fresh), 0);
  EXPECT_FALSE(secrets.Is(fresh));
  ASSERT_EQ(rename(Path("home/new").c_str(), Path("home/.q7tickets").c_str()), 0);
  EXPECT_TRUE(secrets.Is(fresh));
}

TEST_F(SecretFilesTest, AFolderHoldsWhatLiesBelowIt) {
  const struct {
    const char* folder;
    bool holds;
  } cases[] = {
      {"home", true}, {"home/ws", true}, {"home/ws/a/b", true},
      {"real", true},  {"elsewhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Holds(c.folder), c.holds) << c.folder;
  // The trust file's folder made later, elsewhere: the set follows the path.
  SecretFiles later;
  later.Add(Path("elsewhere/late/.q7trust"));
  int fd = OpenDir("elsewhere");
  EXPECT_FALSE(later.Holds(fd));
  ASSERT_EQ(mkdir(Path("elsewhere/late").c_str(), 0700), 0);
  EXPECT_TRUE(later.Holds(fd));
  close(fd);
}

TEST_F(SecretFilesTest, PathsSpelledAnyWay) {
  int fd = open(Path("home/.q7tickets").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string cases[] = {
      Path("home/.q7tickets"),
      Path("home/ws/../.q7tickets"),
      Path("home/ws/a/b/.q7trust"),
      Path("home/linked/.q7enviro"),
      Path("real/.q7enviro"),
      "/proc/self/fd/" + std::to_string(fd),
      "/dev/fd/" + std::to_string(fd),
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd),
      Path("home/.q7tickets") + std::string("\0x", 2),
  };
  for (const std::string& p : cases) EXPECT_TRUE(secrets.NamesPath(p)) << p;
  close(fd);
  for (const std::string& p : {Path("home/ws/a/b/other"), Path("missing/.q7trust"), std::string("/etc/hostname")})
    EXPECT_FALSE(secrets.NamesPath(p)) << p;
}

// A trust file configured inside a workspace, its folder cfg not made yet,
// spelled every way a person or a setting might: each spelling gives the
// same place, and every act that would make something there is refused.
class SecretSpellingsTest : public TestDir {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    for (const char* sub : {"ws", "ws/sub", "ws/z", "home"}) ASSERT_EQ(mkdir(Path(sub).c_str(), 0700), 0) << sub;
    ASSERT_EQ(symlink(Path("ws").c_str(), Path("home/wslink").c_str()), 0);
    ASSERT_EQ(symlink(Path("ws/cfg/trust").c_str(), Path("home/dangling").c_str()), 0);
    ASSERT_EQ(symlink("../ws/cfg/trust", Path("home/relative").c_str()), 0);
    ws = Path("ws");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    before = cwd;
    ASSERT_EQ(chdir(ws.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(before.c_str()), 0);
    TestDir::TearDown();
  }
  std::vector<std::string> Spellings() const {
    return {ws + "/cfg/trust",     ws + "//cfg/trust",       ws + "/./cfg/trust",   ws + "/sub/../cfg/trust",
            ws + "/cfg//trust/",   "cfg/trust",              "./cfg/trust",         "sub/../cfg/trust",
            Path("home/wslink/cfg/trust"), Path("home/dangling"), Path("home/relative"),
            Path("home/../ws/sub/../cfg/trust")};
  }
  // Whether an entry name made in folder would be refused.
  static bool Names(const SecretFiles& secrets, const std::string& folder, const std::string& name) {
    int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << folder;
    bool named = secrets.Names(fd, name, nullptr);
    close(fd);
    return named;
  }
  static bool LinkReaches(const SecretFiles& secrets, const std::string& folder, const std::string& target) {
    int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << folder;
    bool reaches = secrets.LinkReaches(fd, target);
    close(fd);
    return reaches;
  }
  std::string ws, before;
};

TEST_F(SecretSpellingsTest, EverySpellingGivesTheSamePlace) {
  for (bool cfgMade : {false, true}) {
    if (cfgMade) ASSERT_EQ(mkdir(Path("ws/cfg").c_str(), 0700), 0);
    std::string when = cfgMade ? " (cfg made)" : " (cfg absent)";
    for (const std::string& spelling : Spellings()) {
      SecretFiles secrets;
      secrets.Add(spelling);
      std::string name = spelling + when;
      const struct {
        const char* act;
        bool refused;
      } acts[] = {
          // A link, a move's landing or a made folder or file at cfg.
          {"entry made at cfg", Names(secrets, ws, "cfg")},
          {"entry made at CFG", Names(secrets, ws, "CFG")},
          {"path cfg opened for writing", secrets.NamesPath(ws + "/cfg")},
          {"path cfg spelled another way", secrets.NamesPath(Path("home/wslink//cfg"))},
          {"link to cfg/trust", LinkReaches(secrets, ws, "cfg/trust")},
          {"link from sub to ../cfg/trust", LinkReaches(secrets, Path("ws/sub"), "../cfg/trust")},
          {"link to the dangling link", LinkReaches(secrets, Path("home"), "dangling")},
      };
      for (const auto& a : acts) EXPECT_TRUE(a.refused) << name << ": " << a.act;
      // A name looked for in every folder (an ignore file's) is the
      // file's last name, the walk having reached it or not.
      EXPECT_TRUE(secrets.IsLastName("TRUST")) << name;
      EXPECT_FALSE(secrets.IsLastName("cfg")) << name;
      // What is not on the way stays open.
      EXPECT_FALSE(Names(secrets, ws, "z")) << name;
      EXPECT_FALSE(Names(secrets, Path("ws/z"), "trust")) << name;
      EXPECT_FALSE(secrets.NamesPath(ws + "/z/trust")) << name;
      EXPECT_FALSE(LinkReaches(secrets, ws, "z/trust")) << name;
      // A folder the walk stands in, on a detour too, is no link's end.
      EXPECT_EQ(LinkReaches(secrets, ws, "sub"), spelling.find("sub/..") != std::string::npos) << name;
      if (!cfgMade) continue;
      int cfg = open(Path("ws/cfg").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(cfg, 0);
      EXPECT_TRUE(secrets.Names(cfg, "trust", nullptr)) << name;
      EXPECT_TRUE(secrets.Holds(cfg)) << name;
      EXPECT_FALSE(secrets.Names(cfg, "other", nullptr)) << name;
      close(cfg);
      EXPECT_FALSE(secrets.NamesPath(ws + "/cfg/other")) << name;
      EXPECT_TRUE(LinkReaches(secrets, ws, "cfg")) << name;
      EXPECT_FALSE(LinkReaches(secrets, ws, "cfg/other")) << name;
    }
  }
}

// Property: whatever "//" and "/./" are put between the names of the
// configured path, whether the workspace is reached through a linked
// folder and whether a "sub/.." detour is taken in it, the place of cfg is
// refused and that of z is not.
TEST_F(SecretSpellingsTest, AnySpellingOfThePathGivesTheSamePlace) {
  std::mt19937 random(91);
  const char* separators[] = {"/", "//", "/./", "/.//"};
  for (int round = 0; round < 200; ++round) {
    std::string start = random() % 2 ? Path("home/wslink") : ws;
    std::vector<std::string> names;
    for (size_t from = 1; from <= start.size();) {
      size_t slash = std::min(start.find('/', from), start.size());
      names.push_back(start.substr(from, slash - from));
      from = slash + 1;
    }
    if (random() % 2) {
      names.push_back("sub");
      names.push_back("..");
    }
    names.push_back("cfg");
    names.push_back("trust");
    std::string spelling;
    for (const std::string& name : names) spelling += separators[random() % 4] + name;
    SecretFiles secrets;
    secrets.Add(spelling);
    EXPECT_TRUE(Names(secrets, ws, "cfg")) << spelling;
    EXPECT_FALSE(Names(secrets, ws, "z")) << spelling;
  }
}

TEST_F(SecretSpellingsTest, APathThatCannotBeWalkedIsSaidOnceAndStillCounts) {
  ASSERT_EQ(mkdir(Path("ws/cfg").c_str(), 0700), 0);
  ASSERT_EQ(symlink("loop", Path("ws/cfg/loop").c_str()), 0);
  std::string looped = ws + "/cfg/loop/trust";
  std::string tooLong = ws + "/" + std::string(300, 'n') + "/trust";
  SecretFiles secrets;
  secrets.Add(looped);
  secrets.Add(tooLong);
  std::vector<std::string> said;
  auto warn = [&said](const std::string& path, const std::string& why) { said.push_back(path + ": " + why); };
  secrets.Report(warn);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].rfind(looped + ": ", 0), 0u) << said[0];
  EXPECT_EQ(said[1].rfind(tooLong + ": ", 0), 0u) << said[1];
  secrets.Report(warn);
  EXPECT_EQ(said.size(), 2u);
  // The steps before the fault are refused all the same.
  EXPECT_TRUE(Names(secrets, ws, "cfg"));
  int cfg = open(Path("ws/cfg").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_TRUE(secrets.Names(cfg, "loop", nullptr));
  EXPECT_TRUE(secrets.Holds(cfg));
  close(cfg);
  EXPECT_TRUE(Names(secrets, ws, std::string(300, 'n')));
}

// A folder on the way that cannot be searched: the walk stops there, says
// why, and the step into that folder is still kept.
TEST_F(SecretSpellingsTest, AFolderThatCannotBeSearchedIsSaidAndItsStepKept) {
  ASSERT_EQ(chdir(before.c_str()), 0);
  harness::AsOrdinaryUser(dir, [this] {
    ASSERT_EQ(mkdir(Path("locked").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("locked/cfg").c_str(), 0700), 0);
    std::string trust = Path("locked/cfg/trust");
    SecretFiles secrets;
    secrets.Add(trust);
    int locked = open(Path("locked").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(chmod(Path("locked").c_str(), 0), 0);
    std::vector<std::string> said;
    secrets.Report([&said](const std::string& path, const std::string& why) { said.push_back(path + ": " + why); });
    EXPECT_TRUE(secrets.Names(locked, "cfg", nullptr));
    EXPECT_TRUE(secrets.Holds(locked));
    EXPECT_EQ(chmod(Path("locked").c_str(), 0700), 0);
    close(locked);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], trust + ": " + std::strerror(EACCES));
  });
}

TEST_F(SecretFilesTest, ALinkToASecretFileOrItsPlaceIsRefused) {
  ASSERT_EQ(link(Path("home/.q7tickets").c_str(), Path("elsewhere/copy").c_str()), 0);
  const struct {
    const char* folder;
    const char* target;
    bool refused;
  } cases[] = {
      {"home/ws", "../.q7tickets", true},
      {"home/ws", "../../elsewhere/copy", true},  // another name of the tickets
      {"home/ws", "a/b/.q7trust", true},  // the place of an absent trust file
      {"home/ws/a", "./b//.q7trust", true},
      {"home/ws", "a/../a/b/.q7trust", true},
      {"home", "linked/.q7enviro", true},
      // A folder a walk stands in: through a link to it, any link made
      // before or after could reach the file.
      {"home/ws", "a/b", true},
      {"home/ws", "../ws", true},
      {"home/ws", "a/b/other", false},
      {"elsewhere", ".", false},
  };
  for (const auto& c : cases) {
    int fd = OpenDir(c.folder);
    EXPECT_EQ(secrets.LinkReaches(fd, c.target), c.refused) << c.folder << " -> " << c.target;
    close(fd);
  }
}

// Folders held between questions: after each change of the way, the next
// question judges the tree as it is now, as a set that holds nothing does.
TEST_F(SecretFilesTest, HeldFoldersAreTakenOnlyWhereTheTreeStillLeads) {
  secrets.Share(SecretFiles::NewHeld());
  ASSERT_TRUE(Names("home/ws/a/b", ".q7trust"));
  const struct {
    const char* change;
    std::function<void()> make;
    const char* now;  // the trust file's folder after the change
    const char* before;  // the folder that was
  } changes[] = {
      {"b moved away and made anew",
       [this] {
         ASSERT_EQ(rename(Path("home/ws/a/b").c_str(), Path("home/ws/a/b1").c_str()), 0);
         ASSERT_EQ(mkdir(Path("home/ws/a/b").c_str(), 0700), 0);
       },
       "home/ws/a/b", "home/ws/a/b1"},
      {"a replaced by a link to another folder",
       [this] {
         ASSERT_EQ(rename(Path("home/ws/a").c_str(), Path("home/ws/a2").c_str()), 0);
         ASSERT_EQ(mkdir(Path("elsewhere/b").c_str(), 0700), 0);
         ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("home/ws/a").c_str()), 0);
       },
       "elsewhere/b", "home/ws/a2/b"},
      {"ws moved away and made anew",
       [this] {
         ASSERT_EQ(rename(Path("home/ws").c_str(), Path("home/ws3").c_str()), 0);
         for (const char* sub : {"home/ws", "home/ws/a", "home/ws/a/b"}) ASSERT_EQ(mkdir(Path(sub).c_str(), 0700), 0);
       },
       "home/ws/a/b", "elsewhere/b"},
  };
  for (const auto& c : changes) {
    c.make();
    SecretFiles fresh;
    for (const std::string& path : secrets.Paths()) fresh.Add(path);
    for (const char* folder : {c.before, c.now}) {
      int fd = OpenDir(folder);
      EXPECT_EQ(secrets.Names(fd, ".q7trust", nullptr), folder == c.now) << c.change << ": " << folder;
      EXPECT_EQ(fresh.Names(fd, ".q7trust", nullptr), folder == c.now) << c.change << ": " << folder;
      close(fd);
    }
    EXPECT_TRUE(Holds("home/ws")) << c.change;
  }
}

// A held folder whose name now finds the same folder through another mount
// (a bind mount of its parent over itself), or another file system mounted
// over it, is not taken: below that mount, another folder stands where the
// trust file's folder stood, and the trust file's place is there.
TEST_F(SecretFilesTest, AHeldFolderSeenThroughAnotherMountIsNotTaken) {
  if (std::string why = foldmount::CannotMount(); !why.empty()) GTEST_SKIP() << why;
  secrets.Share(SecretFiles::NewHeld());
  std::string found = foldmount::InPrivateMounts([this]() -> std::string {
    if (!Names("home/ws/a/b", ".q7trust")) return "not refused before the mounts";
    if (std::string why = foldmount::BindMount(Path("home/ws/a"), Path("home/ws/a")); !why.empty()) return why;
    if (std::string why = foldmount::MountTmpfs(Path("home/ws/a/b")); !why.empty()) return why;
    std::string findings;
    if (!Names("home/ws/a/b", ".q7trust")) findings += "not refused in the folder mounted over b\n";
    if (!Holds("home/ws/a/b")) findings += "the folder mounted over b does not hold the trust file\n";
    return findings;
  });
  EXPECT_EQ(found, "");
}

// "/" held between questions is the process's root as it is when asked:
// after the process moves its root into a folder that holds the same path,
// the trust file's place is where the kernel finds it now, inside.
TEST_F(SecretFilesTest, AHeldRootIsTheRootOfTheProcessNow) {
  if (std::string why = foldmount::CannotMount(); !why.empty()) GTEST_SKIP() << why;
  secrets.Share(SecretFiles::NewHeld());
  std::string jail = Path("jail");
  std::string found = foldmount::InPrivateMounts([this, &jail]() -> std::string {
    if (!Names("home/ws/a/b", ".q7trust")) return "not refused before the root moved";
    // The same path inside the jail, made before the root moves there.
    std::string inside = jail + Path("home/ws/a/b");
    for (size_t slash = jail.size(); slash != std::string::npos; slash = inside.find('/', slash + 1))
      mkdir(inside.substr(0, slash).c_str(), 0700);
    if (mkdir(inside.c_str(), 0700) != 0) return "cannot make " + inside;
    int b = open(inside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int before = OpenDir("home/ws/a/b");
    if (chroot(jail.c_str()) != 0) return "chroot " + jail + ": " + std::strerror(errno);
    std::string findings;
    if (!secrets.Names(b, ".q7trust", nullptr)) findings += "not refused in the folder the root leads to now\n";
    if (secrets.Names(before, ".q7trust", nullptr)) findings += "refused in the folder outside the root\n";
    close(b);
    close(before);
    return findings;
  });
  EXPECT_EQ(found, "");
}

// With folders held, the report says what the last judgement's walk found,
// and walks only when nothing has walked yet.
TEST_F(SecretFilesTest, HeldFoldersReportWhatTheLastWalkFound) {
  SecretFiles looped;
  looped.Add(Path("home/ws/cfg/loop/trust"));
  looped.Share(SecretFiles::NewHeld());
  std::vector<std::string> said;
  auto warn = [&said](const std::string& path, const std::string& why) { said.push_back(path + ": " + why); };
  looped.Report(warn);
  EXPECT_TRUE(said.empty());
  ASSERT_EQ(mkdir(Path("home/ws/cfg").c_str(), 0700), 0);
  ASSERT_EQ(symlink("loop", Path("home/ws/cfg/loop").c_str()), 0);
  int ws = OpenDir("home/ws");
  EXPECT_TRUE(looped.Names(ws, "cfg", nullptr));
  close(ws);
  looped.Report(warn);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], Path("home/ws/cfg/loop/trust") + ": " + std::strerror(ELOOP));
}

}  // namespace
