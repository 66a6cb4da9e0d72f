#include "clientlib/sys/secretfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "clientlib/sys/testdir.h"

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

}  // namespace
