/*
 * Tests links through the file interface on a real directory tree, and the root check also on
 * plain texts. The fixture builds a workspace with a folder beside it, so a target that escapes
 * has a real place to land. Results are checked with the system's own readlink as well as by
 * reading back through the class, so an error shared by its reading and writing would still show.
 */
#include "clientlib/sys/filesymlink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/testdir.h"

namespace {

// Gives a text that no target here uses when the path is not a link, so a missing link fails the
// comparison with a readable message.
std::string LinkTarget(const std::string& path) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n < 0 ? "<no link>" : std::string(buf, static_cast<size_t>(n));
}

class Symlink : public TestDir {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    ASSERT_EQ(mkdir(Path("ws").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("ws/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  }
  // A link object under the workspace ws of the test directory.
  std::unique_ptr<FileSys> Link(const std::string& rel) {
    auto f = File("ws/" + rel, FST_SYMLINK);
    // Without this the root would be the current directory of the test process, and targets inside
    // ws would be refused.
    f->PreserveRoot(StrRef(Path("ws").c_str()));
    return f;
  }
};

TEST_F(Symlink, ContentBecomesALinkAndReadsBackWhole) {
  // The longest target the system takes, well past filesys.maxsymlink.
  std::string longest;
  while (longest.size() < PATH_MAX - 1) longest += "d/";
  // With a PATH_MAX of 4096 the loop stops at 4096 characters and the cut leaves 4095, the last of
  // them then set to x.
  longest.resize(PATH_MAX - 1);
  longest.back() = 'x';
  const std::string targets[] = {"../target", "data/x", longest};
  for (const auto& target : targets) {
    Error e;
    auto f = Link("sub/l");
    // Making a link never replaces an entry, so from the second target on the name must be freed
    // first.
    f->Unlink(nullptr);
    WriteIn(f.get(), target + "\nsecond line is ignored\n", 3, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(LinkTarget(Path("ws/sub/l")), target);
    EXPECT_NE(Mode(Path("ws/sub/l")), -1);
    // One byte at a time makes the read offset carry over between calls; the large size asks for
    // more than is left.
    for (int piece : {1, 8192}) {
      EXPECT_EQ(ReadIn(Link("sub/l").get(), piece, &e), target + "\n");
      EXPECT_FALSE(e.Test()) << Fmt(e);
    }
  }
}

// Each target here passes the root check, so the errors come from the system calls themselves.
TEST_F(Symlink, FailuresAreReportedNotShortened) {
  Error e;
  // Longer than the system allows: an error, not a cut link.
  WriteIn(Link("long").get(), std::string(PATH_MAX, 'a') + "\n", 100, &e);
  EXPECT_TRUE(e.Test());
  EXPECT_FALSE(Exists(Path("ws/long")));
  // A path that exists already is not replaced.
  Put(Path("ws/taken"), "mine");
  Error taken;
  WriteIn(Link("taken").get(), "elsewhere\n", 100, &taken);
  EXPECT_NE(Fmt(taken).find("symlink"), std::string::npos) << Fmt(taken);
  EXPECT_EQ(Get(Path("ws/taken")), "mine");
  // Reading what is not a link says so.
  Error notLink;
  ReadIn(Link("taken").get(), 100, &notLink);
  EXPECT_NE(Fmt(notLink).find("readlink"), std::string::npos) << Fmt(notLink);
}

TEST_F(Symlink, TargetsOutsideTheWorkspaceAreNeverMade) {
  // The link sits in ws/sub, so "../.." is already the parent of ws, and "sub/../../../outside"
  // climbs three folders after entering one, ending in the outside folder.
  const std::string refused[] = {Path("outside"), "/etc", "../../outside", "sub/../../../outside", "../..", "../../../../.."};
  for (const auto& target : refused) {
    Error e;
    WriteIn(Link("sub/out").get(), target + "\n", 100, &e);
    EXPECT_TRUE(e.CheckId(MsgSupp::SymlinkOutsideRoot)) << target << ": " << Fmt(e);
    EXPECT_FALSE(Exists(Path("ws/sub/out"))) << target;
  }
  // A later write through the refused name stays in the workspace.
  auto f = File("ws/sub/out/payload");
  Error e;
  // Had one of the links been made, this path would lead through it and the payload would land
  // outside.
  f->MkDir(&e);
  WriteIn(f.get(), "x", 1, &e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(Get(Path("ws/sub/out/payload")), "x");
  EXPECT_FALSE(Exists(Path("outside/payload")));

  // Targets that stay inside are made, absolute ones included.
  const std::string kept[] = {"..", "../sub/./x", Path("ws/sub"), "."};
  for (const auto& target : kept) {
    Error ok;
    auto l = Link("sub/in");
    l->Unlink(nullptr);
    WriteIn(l.get(), target + "\n", 100, &ok);
    EXPECT_FALSE(ok.Test()) << target << ": " << Fmt(ok);
    EXPECT_EQ(LinkTarget(Path("ws/sub/in")), target);
  }
}

TEST_F(Symlink, TheWorkspaceIsTheCurrentDirectoryUnlessARootIsGiven) {
  char before[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
  // PWD keeps its old value, so CurrentFolder sees that it names another folder and asks the
  // system instead.
  ASSERT_EQ(chdir(Path("ws").c_str()), 0);
  Error e;
  WriteIn(File("ws/a", FST_SYMLINK).get(), "../outside\n", 100, &e);
  // Not an ASSERT, which would return on failure and leave the process in ws for the tests that
  // follow.
  EXPECT_TRUE(e.CheckId(MsgSupp::SymlinkOutsideRoot)) << Fmt(e);
  Error ok;
  WriteIn(File("ws/b", FST_SYMLINK).get(), "sub\n", 100, &ok);
  EXPECT_FALSE(ok.Test()) << Fmt(ok);
  ASSERT_EQ(chdir(before), 0);

  // The check can be switched off from the environment or command line.
  q7tunable.Set("filesys.restrictsymlinks=0");
  Error off;
  WriteIn(Link("c").get(), "../outside\n", 100, &off);
  // Unset before the results are looked at, so later tests run with the check on again.
  q7tunable.Unset("filesys.restrictsymlinks");
  EXPECT_FALSE(off.Test()) << Fmt(off);
  EXPECT_EQ(LinkTarget(Path("ws/c")), "../outside");
}

TEST_F(Symlink, TargetChecksFoldTheTextsOnly) {
  struct Case {
    const char* link;
    const char* target;
    const char* root;
    bool under;
  };
  // "../../b" from "/w/a" folds to "/b", outside "/w", while an empty target is the link's own
  // folder. "../../../.." climbs above "/" and is refused, yet under the root "/" any target
  // passes before it is folded.
  const Case cases[] = {
      {"/w/a/l", "../b", "/w", true},       {"/w/a/l", "../../b", "/w", false}, {"/w/l", "/w", "/w", true},
      {"/w/l", "/wx/y", "/w", false},       {"/w//a/./l", "./../c", "/w/", true}, {"/w/l", "../../../..", "/w", false},
      {"/w/l", "/anything", "/", true},     {"/w/l", "", "/w", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileIOSymlink::TargetStaysUnder(StrRef(c.link), StrRef(c.target), StrRef(c.root)), c.under)
        << c.link << " -> " << c.target << " under " << c.root;
  }
}

}  // namespace
