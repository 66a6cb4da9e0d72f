// The file services against the scripted server: files of each kind reach
// the workspace whole, commit and verification decide what lands, and no
// path the server names reaches outside the workspace.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/clientsvc_testutil.h"
#include "clientlib/client/gate/clientwrite_testutil.h"
#include "clientlib/support/tunable.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/files/clienttransfer.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/support/digest.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/fileio.h"
#include "harness/run.h"

namespace {

using namespace clienttest;

// Runs one received file per type code in a fresh workspace and compares the whole tree, so a
// wrong kind, wrong line ends or a leftover temporary file all show up in the same check.
TEST(ReceiveFile, EachTypeCodeLandsAsItsKind) {
  struct Case {
    const char *name;
    const char *type;
    std::string data;
    // Uses the notation of Tree: "file:" and the bytes on disk, " +x" after them for an
    // executable, or "link:" and the target. The link case sends "sub/target\n" and wants
    // "link:sub/target", so the line feed that ends the data must not become part of the target.
    std::string want;
  } cases[] = {
      {"text", "0", "a\nb\n", "file:a\nb\n"},
      {"text LF", "01", "a\nb\n", "file:a\nb\n"},
      {"text CR", "02", "a\nb\n", "file:a\rb\r"},
      {"text CRLF", "03", "a\nb\n", "file:a\r\nb\r\n"},
      {"text LF-CRLF", "04", "a\nb\n", "file:a\nb\n"},
      {"binary", "1", std::string("\0\r\n\x01", 4),
       "file:" + std::string("\0\r\n\x01", 4)},
      {"executable text", "2", "#!/bin/sh\n", "file:#!/bin/sh\n +x"},
      {"executable binary", "3", "bin", "file:bin +x"},
      {"link", "4", "sub/target\n", "link:sub/target"},
  };
  for (const Case &c : cases) {
    Workspace w;
    // The folder "d" does not exist yet; receiving the file has to make it, which is why "/d" is
    // part of the wanted tree.
    std::string path = w.ws + "/d/f";
    // The digest covers the data as the server sends it, not as it lands. For type "02" it is the
    // MD5 of "a\nb\n" while the disk ends up with "a\rb\r", so a check made on the translated
    // bytes would fail this case.
    EXPECT_EQ(w.Run(SyncOne(path, c.type, c.data, {{"digest", Md5(c.data)}}),
                    "dm-Ok"),
              "")
        << c.name;
    EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{
                              {"/d", "dir"}, {"/d/f", c.want}}))
        << c.name;
    EXPECT_EQ(w.ui.errors, std::vector<std::string>{}) << c.name;
  }
}

// An uncommitted file is no failure: the acknowledgement is still "dm-Ok" and no error is shown,
// yet nothing lands. A committed file whose digest does not match gives "dm-Failed" and one error
// naming the path.
TEST(ReceiveFile, NothingLandsWithoutCommitOrWithABadDigest) {
  struct Case {
    const char *name;
    json openExtra;
    json closeExtra;
    const char *error;
    const char *ack;
  } cases[] = {
      {"no commit", json::object(), json::object(), nullptr, "dm-Ok"},
      {"digest mismatch",
       {{"digest", "00000000000000000000000000000000"}},
       {{"commit", ""}},
       "corrupted during transfer",
       "dm-Failed"},
  };
  for (const Case &c : cases) {
    // Both cases run with and without a file already at the path. With one there, "old" has to
    // survive, so the received bytes may not replace it before commit and digest have been
    // decided.
    for (bool existing : {false, true}) {
      Workspace w;
      std::string path = w.ws + "/f";
      if (existing)
        harness::WriteFile(path, "old");
      auto before = Tree(w.ws);
      EXPECT_EQ(
          w.Run(SyncOne(path, "1", "new", c.openExtra, c.closeExtra), c.ack),
          "")
          << c.name;
      // Comparing the whole tree, not just the one file, also catches a temporary file that was
      // left beside the target.
      EXPECT_EQ(Tree(w.ws), before) << c.name << " existing=" << existing;
      if (c.error) {
        // A fatal assertion, because the next lines index the first error and would read past the
        // end of an empty list.
        ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
        EXPECT_NE(w.ui.errors[0].find(c.error), std::string::npos)
            << w.ui.errors[0];
        EXPECT_NE(w.ui.errors[0].find(path), std::string::npos)
            << w.ui.errors[0];
      }
    }
  }
}

// A user object that asks for written files is told of each regular file
// before it takes its name, with the device and inode it keeps there and
// the MD5 of its bytes as written (line ends translated, no digest sent);
// a link, and a file that is not committed, are not told of.
struct WrittenRecorder : Recorder {
  struct Told {
    std::string path, md5;
    uint64_t dev = 0, ino = 0;
    bool inPlace = false; // the name already led to the file when told
  };
  // The told path is relative to the workspace ("d/f"), so the test must set this root before the
  // run for FileWritten to find the file on disk.
  std::string root;
  std::vector<Told> told;
  int WantsWrittenFiles() override { return 1; }
  void FileWritten(const StrPtr &path, uint64_t dev, uint64_t ino,
                   const StrPtr &md5) override {
    struct stat st {};
    // A name that does not exist makes lstat fail and counts as not in place. A name that exists
    // counts only when its inode is the told one, so an older file at the same path would not be
    // mistaken for the new one. lstat keeps a link at the name from being followed.
    bool inPlace = lstat((root + "/" + path.Text()).c_str(), &st) == 0 &&
                   static_cast<uint64_t>(st.st_ino) == ino;
    told.push_back({path.Text(), md5.Text(), dev, ino, inPlace});
  }
};

TEST(ReceiveFile, AUserObjectIsToldOfEachFileBeforeItTakesItsName) {
  struct Case {
    const char *name;
    const char *type;
    std::string data;
    json openExtra;
    json closeExtra;
    // False for the three cases in which no regular file takes the name: a link, a close without
    // commit, and data "bin" sent with the MD5 of "other".
    bool told;
  } cases[] = {
      {"text", "0", "a\nb\n", {{"digest", Md5("a\nb\n")}}, {{"commit", ""}}, true},
      {"text CRLF", "03", "a\nb\n", {{"digest", Md5("a\nb\n")}}, {{"commit", ""}}, true},
      {"binary", "1", "bin", {{"digest", Md5("bin")}}, {{"commit", ""}}, true},
      {"binary without digest", "1", "bin", json::object(), {{"commit", ""}}, true},
      {"link", "4", "target\n", {{"digest", Md5("target\n")}}, {{"commit", ""}}, false},
      {"not committed", "1", "bin", json::object(), json::object(), false},
      {"digest mismatch", "1", "bin", {{"digest", Md5("other")}}, {{"commit", ""}}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    WrittenRecorder ui;
    ui.root = w.ws;
    std::string path = w.ws + "/d/f";
    // The result is 0 even for the case with the wrong digest, so it says that the run went
    // through and not that the file landed. The told list below decides each case.
    EXPECT_EQ(w.RunAs(&ui, SyncOne(path, c.type, c.data, c.openExtra, c.closeExtra)), 0);
    if (!c.told) {
      EXPECT_EQ(ui.told.size(), 0u);
      continue;
    }
    ASSERT_EQ(ui.told.size(), 1u);
    const WrittenRecorder::Told &told = ui.told.front();
    EXPECT_EQ(told.path, "d/f");
    // Being told comes before the rename: at that moment "d/f" must not yet lead to the new inode.
    EXPECT_FALSE(told.inPlace);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // A rename within one file system keeps the inode, so the numbers told for the temporary file
    // must be those found under the final name. A copy into place instead of a rename would break
    // this.
    EXPECT_EQ(told.dev, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(told.ino, static_cast<uint64_t>(st.st_ino));
    // Read back from the disk, because the told MD5 is of the bytes as written. For type "03" the
    // disk holds "a\r\nb\r\n", whose MD5 differs from the digest the server sent for "a\nb\n".
    EXPECT_EQ(told.md5, Md5(harness::ReadFile(path)));
  }
}

// A received file's temporary name is chosen without a look at the disk;
// a name someone already holds fails the exclusive creation, and another
// name is chosen (looked at this time). With two possible names and one of
// them planted, every file still lands, the planted file stays as it was,
// and each acknowledgement carries the landed file's modification time.
TEST(ReceiveFile, ATakenTemporaryNameIsPassedOverAndNeverWritten) {
  // Tunables belong to the whole process and not to this workspace, so both are unset again below
  // before the checks.
  q7tunable.Set("filesys.maxtmp=2");
  q7tunable.Set("filesys.maketmp=1000");
  Workspace w;
  // The folder is made here because the planted file must be in it before the first transfer
  // starts.
  mkdir((w.ws + "/d").c_str(), 0755);
  // The names of this thread differ only in their last number: one of
  // them, learnt from a name the thread makes, is planted.
  char made[64];
  FileSys::TempName(made);
  std::string planted = "/d/" + std::string(made);
  // Replaces whatever follows the last dot with 0, so a name ending in ".1" becomes one ending in
  // ".0". The part before the dot stays, since it is what this thread's later names share.
  planted = planted.substr(0, planted.rfind('.')) + ".0";
  harness::WriteFile(w.ws + planted, "planted");
  std::vector<json> steps;
  std::map<std::string, std::string> want{{"/d", "dir"},
                                          {planted, "file:planted"}};
  // Eight files with only two names to draw from give the planted name repeated chances to come
  // up. All of them go into one command, so they are received one after another by the same
  // client.
  for (int i = 0; i < 8; ++i) {
    std::string name = "/d/f" + std::to_string(i);
    for (const json &m : SyncOne(w.ws + name, "1", name))
      steps.push_back(m);
    want[name] = "file:" + name;
  }
  EXPECT_EQ(w.Run(steps), "");
  // Both settings are dropped before the first ASSERT, which would return from the test on failure
  // and leave them in force for the tests after it.
  q7tunable.Unset("filesys.maxtmp");
  q7tunable.Unset("filesys.maketmp");
  EXPECT_EQ(Tree(w.ws), want);
  EXPECT_EQ(w.ui.errors, std::vector<std::string>{});
  auto acks = w.Sent("dm-Ok");
  ASSERT_EQ(acks.size(), 8u);
  FileIOBinary last;
  // The acknowledgements arrive in the order of the files, so the last one belongs to "f7" and is
  // compared with that file's time on disk.
  last.Set(StrRef((w.ws + "/d/f7").c_str()));
  std::string syncTime;
  // The variables of a sent message are a list of name and value pairs, so the time is searched
  // for by name. If it is missing, syncTime stays empty and the comparison below fails with the
  // message dumped.
  for (const json &v : acks.back()["vars"])
    if (v.value("name", "") == "syncTime")
      syncTime = v.value("value", "");
  EXPECT_EQ(syncTime, std::to_string(last.StatModTime()))
      << acks.back().dump();
}

// The refusal needs both the flag and a file the user can write. The second half sends the flag as
// "false" over the same kind of file and wants it replaced, so the flag's value has to be read and
// its mere presence is not enough.
TEST(ReceiveFile, NoclobberRefusesAWritableFile) {
  Workspace w;
  std::string path = w.ws + "/f";
  harness::WriteFile(path, "mine");
  // Sets the write permission outright, since the refusal depends on it and the mode of a newly
  // made file depends on the umask.
  chmod(path.c_str(), 0644);
  EXPECT_EQ(
      w.Run(SyncOne(path, "0", "theirs", {{"noclobber", "1"}}), "dm-Failed"),
      "");
  EXPECT_EQ(harness::ReadFile(path), "mine");
  ASSERT_EQ(w.ui.errors.size(), 1u);
  EXPECT_EQ(w.ui.errors[0], "Can't clobber writable file " + path);
  Workspace w2;
  std::string path2 = w2.ws + "/f";
  harness::WriteFile(path2, "mine");
  EXPECT_EQ(
      w2.Run(SyncOne(path2, "0", "theirs", {{"noclobber", "false"}}), "dm-Ok"),
      "");
  EXPECT_EQ(harness::ReadFile(path2), "theirs");
}

// A path of the workspace that many folders deep.
std::string Deep(int levels) {
  // The path starts at "ws" because callers join it to the temporary folder: Deep(2) gives
  // "ws/d/d/f". Deep(2100) is 2 + 2 * 2100 + 2 = 4204 characters before that join, which is
  // already above Linux's PATH_MAX of 4096.
  std::string path = "ws";
  for (int i = 0; i < levels; ++i)
    path += "/d";
  return path + "/f";
}

// Every case must be declined, leave the disk as it was and give exactly one error naming the
// permitted root. The check is stricter than where a path ends up: "ws/d/../f" would stay inside,
// yet its dot-dot is refused as well.
TEST(Confinement, NoPathTheServerNamesReachesOutside) {
  struct Case {
    const char *name;
    std::string path; // relative to the temporary folder
    const char *type;
    std::string data;
  } cases[] = {
      {"absolute outside", "out/new", "1", "x"},
      {"existing outside", "out/secret", "1", "x"},
      {"dot-dot", "ws/../out/secret", "1", "x"},
      {"dot-dot that stays inside", "ws/d/../f", "1", "x"},
      {"through a link to outside", "ws/escape/secret", "1", "x"},
      {"through a link to outside, new folder", "ws/escape/sub/new", "1", "x"},
      {"the root itself", "ws", "1", "x"},
      {"link target climbing out", "ws/l", "4", "../out/secret\n"},
      {"absolute link target outside", "ws/l", "4", "/etc/passwd\n"},
      {"link target through a link out", "ws/l", "4", "escape/secret\n"},
      {"ticket file", "tickets", "1", "x"},
      {"2,100 levels deep: no folder is made for it", Deep(2100), "1", "x"},
  };
  for (const Case &c : cases) {
    Workspace w;
    // Gives the cases a name inside the workspace that leads out of it, so a check that only
    // compares the path's text with the root would let "ws/escape/secret" through.
    symlink(w.out.c_str(), (w.ws + "/escape").c_str());
    harness::WriteFile(w.dir / "tickets", "t");
    // Taken over the whole temporary folder, so a change beside the workspace, in "out" or to the
    // tickets file, is seen as well as one inside it.
    auto before = Tree(w.dir.path());
    EXPECT_EQ(w.Run(SyncOne(w.dir / c.path, c.type, c.data), "dm-Failed"), "")
        << c.name;
    EXPECT_EQ(Tree(w.dir.path()), before) << c.name;
    ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
    // Link cases share this wording with path cases: for type "4" it is the target that lies
    // outside, while the link's own path "ws/l" is fine.
    EXPECT_NE(
        w.ui.errors[0].find("is not inside permitted filesystem path " + w.ws),
        std::string::npos)
        << c.name << ": " << w.ui.errors[0];
  }
}

// Guards against keeping the result of a folder check for too long. "d/a" is received while "d" is
// a real folder; then a message service gives the user object a turn, in which "d" is swapped;
// then "d/b" arrives. If the check made for "d/a" still counted, "b" would land in the outside
// folder.
TEST(Confinement, AFolderCheckedEarlierInTheCommandIsCheckedAgainAfterOtherServices) {
  Workspace w;
  FolderSwapper ui;
  ui.folder = w.ws + "/d";
  ui.outside = w.out;
  std::vector<json> steps = SyncOne(w.ws + "/d/a", "1", "x");
  steps.push_back(Send("client-Message", MessageVars(MsgClient::GotoUrl.code, MsgClient::GotoUrl.fmt, {{"url", "u"}})));
  for (const json &m : SyncOne(w.ws + "/d/b", "1", "y"))
    steps.push_back(m);
  w.RunAs(&ui, steps);
  // Shows that the swap took place exactly once; without it the refusal of "d/b" would prove
  // nothing about checking again.
  EXPECT_EQ(ui.swapped, 1);
  EXPECT_EQ(access((w.out + "/b").c_str(), F_OK), -1) << "nothing lands outside through the swapped folder";
  // One error means that "d/a" went through before the swap and only "d/b" was refused.
  ASSERT_EQ(ui.errors.size(), 1u);
  EXPECT_NE(ui.errors[0].find("is not inside permitted filesystem path"), std::string::npos) << ui.errors[0];
}

TEST(Confinement, WithoutARootNothingIsWrittenAndTheCommandEnds) {
  Workspace w;
  auto before = Tree(w.dir.path());
  std::vector<json> messages = SyncOne(w.ws + "/f", "1", "x");
  // The first file service ends the command: the rest is never answered.
  json steps = Serve("sync", {messages[0], "close"});
  ServerProcess server = ServerProcess::Start(
      {.script = WriteScript(w.dir, Script({steps})), .logDir = w.dir.path()});
  auto api = NewConnection(w.dir, server.PortString());
  api->GetEnviro()->Update("Q7CLIENTPATH", "");
  api->GetEnviro()->Update("Q7INITROOT", "");
  Error e;
  api->Init(&e);
  api->Run("sync", &w.ui);
  api->Final(&e);
  server.Wait();
  EXPECT_EQ(Tree(w.dir.path()), before);
  // The errors are joined because the command may report more than one; the test only needs the
  // refusal to be among them.
  std::string shown;
  for (const auto &m : w.ui.errors)
    shown += m + "\n";
  EXPECT_NE(shown.find("every file service is refused"), std::string::npos)
      << shown;
}

// Opening a FIFO for writing normally blocks until somebody reads it, so an attempt to write in
// place could hang the run instead of failing it. Replacing it by a rename would show as a changed
// tree. The folder of the second round must be left alone too.
TEST(Confinement, AnExistingSpecialFileIsNeverWritten) {
  Workspace w;
  std::string fifo = w.ws + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string folder = w.ws + "/folder";
  mkdir(folder.c_str(), 0755);
  // Taken once for both paths: the second round runs in the same workspace, so it also shows that
  // the first refusal left nothing behind.
  auto before = Tree(w.ws);
  for (const std::string &path : {fifo, folder}) {
    EXPECT_EQ(w.Run(SyncOne(path, "1", "x"), "dm-Failed"), "") << path;
    EXPECT_EQ(Tree(w.ws), before) << path;
  }
}

// Covers delete and mode change through the same ways out as writing: a path outside, a link to an
// outside folder, a dot-dot, and a link straight to an outside file. chmod follows links, so
// changing "leak" without a check would change "out/secret".
TEST(Confinement, ServicesOtherThanWritingStayInsideToo) {
  Workspace w;
  symlink(w.out.c_str(), (w.ws + "/escape").c_str());
  symlink((w.out + "/secret").c_str(), (w.ws + "/leak").c_str());
  // Starts the outside file off writable, so that a "ro" that got through would change its mode
  // and be noticed.
  chmod((w.out + "/secret").c_str(), 0644);
  auto before = Tree(w.dir.path());
  struct stat st0 {};
  stat((w.out + "/secret").c_str(), &st0);
  std::vector<json> messages = {
      Send("client-DeleteFile", {{"path", w.out + "/secret"}}),
      Send("client-DeleteFile", {{"path", w.ws + "/escape/secret"}}),
      Send("client-DeleteFile", {{"path", w.ws + "/../out/secret"}}),
      Send("client-ChmodFile", {{"path", w.ws + "/leak"}, {"perms", "ro"}}),
      Send("client-ChmodFile", {{"path", w.out + "/secret"}, {"perms", "ro"}}),
  };
  EXPECT_EQ(w.Run(messages), "");
  EXPECT_EQ(Tree(w.dir.path()), before);
  struct stat st1 {};
  stat((w.out + "/secret").c_str(), &st1);
  // Compared separately because the notation of Tree shows a file's bytes and whether it is
  // executable; a lost write permission would not appear in it.
  EXPECT_EQ(st1.st_mode, st0.st_mode);
  // Five messages, five errors: each refusal is reported, none is dropped silently or merged with
  // another.
  EXPECT_EQ(w.ui.errors.size(), 5u);
}

TEST(DeleteFile, EmptiedFoldersGoUpToTheRootNeverPastIt) {
  Workspace w;
  mkdir((w.ws + "/a").c_str(), 0755);
  mkdir((w.ws + "/a/b").c_str(), 0755);
  harness::WriteFile(w.ws + "/a/b/f", "x");
  EXPECT_EQ(w.Run({Send("client-DeleteFile", {{"path", w.ws + "/a/b/f"},
                                              {"rmdir", ""},
                                              {"confirm", "dm-Ok"}})},
                  "dm-Ok"),
            "");
  // The workspace is empty after "f", "b" and "a" are gone, and it still has to be there. The
  // removal of emptied folders must stop at the root even though the root is now an emptied folder
  // itself.
  EXPECT_EQ(Tree(w.dir.path()),
            (std::map<std::string, std::string>{{"/out", "dir"},
                                                {"/out/secret", "file:keep"},
                                                {"/ws", "dir"}}));
}

TEST(DeleteFile, EmptiedFoldersStopAtTheWorkingFolderWhenAsked) {
  Workspace w;
  mkdir((w.ws + "/a").c_str(), 0755);
  mkdir((w.ws + "/a/b").c_str(), 0755);
  harness::WriteFile(w.ws + "/a/b/f", "x");
  // Makes "a" the client's working folder. The walk upwards removes "b" and must stop at "a",
  // although "a" is empty by then.
  w.setup = [&](ClientApi *api) { api->SetCwdNoReload((w.ws + "/a").c_str()); };
  EXPECT_EQ(w.Run({Send("client-DeleteFile", {{"path", w.ws + "/a/b/f"},
                                              {"rmdir", "preserveCWD"},
                                              {"confirm", "dm-Ok"}})},
                  "dm-Ok"),
            "");
  EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{{"/a", "dir"}}));
}

// Two deletes of one file are refused for different reasons: its digest is that of "edited" and
// not of "original", and it is writable under noclobber. Neither delete is answered by itself;
// both fail under the handle "sync", and the acknowledgement at the end turns that into the
// decline.
TEST(DeleteFile, SafeDeleteAndNoclobberKeepTheFile) {
  Workspace w;
  std::string path = w.ws + "/f";
  harness::WriteFile(path, "edited");
  std::vector<json> messages = {
      Send("client-DeleteFile", {{"path", path},
                                 {"handle", "sync"},
                                 {"digestType", "md5"},
                                 {"digest", Md5("original")}}),
      Send("client-DeleteFile",
           {{"path", path}, {"handle", "sync"}, {"noclobber", "1"}}),
      Send(
          "client-Ack",
          {{"handle", "sync"}, {"confirm", "dm-Ok"}, {"decline", "dm-Failed"}}),
  };
  EXPECT_EQ(w.Run(messages, "dm-Failed"), "");
  EXPECT_EQ(harness::ReadFile(path), "edited");
  // The errors come in the order of the messages, one for each delete, so the first refusal does
  // not stop the second from being tried and reported.
  ASSERT_EQ(w.ui.errors.size(), 2u);
  EXPECT_EQ(w.ui.errors[0], "Can't delete modified file " + path);
  EXPECT_EQ(w.ui.errors[1], "Can't clobber writable file " + path);
}

// Reverting a move of "d" to "d/f" deletes "d/f" and then the folder "d",
// which the file goes back to: the folder may hold nothing but the file.
TEST(DeleteFile, RevertOfAMoveDeletesOnlyFromAFolderHoldingNothingElse) {
  struct Case {
    const char *name;
    std::vector<std::string> others; // more files in the folder
    std::string folder;              // "revertmovermdir", relative to dir
    std::string error;               // "" for none; %s = the folder
    const char *ack;
  } cases[] = {
      {"only the moved file", {}, "ws/d", "", "dm-Ok"},
      {"another file beside it", {"other"}, "ws/d", "Directory %s is not empty.",
       "dm-Failed"},
      {"a folder beside it", {"sub/x"}, "ws/d", "Directory %s is not empty.",
       "dm-Failed"},
      {"a folder outside", {}, "out",
       "File %s is not inside permitted filesystem path ", "dm-Failed"},
      {"no folder there", {}, "ws/gone", "", "dm-Ok"},
  };
  for (const Case &c : cases) {
    Workspace w;
    mkdir((w.ws + "/d").c_str(), 0755);
    harness::WriteFile(w.ws + "/d/f", "moved");
    for (const std::string &other : c.others) {
      // Makes the folder a nested name such as "sub/x" needs. For a plain name such as "other" the
      // parent is "d", which already exists, and the call changes nothing.
      std::filesystem::create_directories(
          std::filesystem::path(w.ws + "/d/" + other).parent_path());
      harness::WriteFile(w.ws + "/d/" + other, "keep");
    }
    auto before = Tree(w.dir.path());
    std::string folder = w.dir / c.folder;
    EXPECT_EQ(w.Run({Send("client-DeleteFile", {{"path", w.ws + "/d/f"},
                                                {"handle", "sync"},
                                                {"revertmovermdir", folder},
                                                {"confirm", "dm-Ok"},
                                                {"decline", "dm-Failed"}})},
                    c.ack),
              "")
        << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(w.ui.errors, std::vector<std::string>{}) << c.name;
      // Both cases that succeed want an empty workspace. That holds for "ws/gone" as well: the
      // folder named is not there, but "d", emptied by the delete, must be gone with its file.
      EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{})) << c.name;
      continue;
    }
    // A refusal leaves the moved file in place too, so the folder has to be checked before the
    // file is deleted and not when its own turn comes.
    EXPECT_EQ(Tree(w.dir.path()), before) << c.name;
    std::string want = c.error;
    want.replace(want.find("%s"), 2, folder);
    ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
    // Only the beginning is compared, because the message about a folder outside goes on with the
    // permitted root after the text given in the table.
    EXPECT_EQ(w.ui.errors[0].substr(0, want.size()), want) << c.name;
  }
}

// A Latin-1 workspace: names and Unicode text are in Latin-1 here and in
// UTF-8 on the server.
struct Latin1Workspace : SvcWorkspace {
  Latin1Workspace() { charset = "iso8859-1"; }
  // Open, write and close of one file under handle, then its
  // acknowledgement ("dm-Ok" or "dm-Failed").
  static std::vector<json> Receive(const std::string &path,
                                   const std::string &handle,
                                   const std::string &type,
                                   const std::string &data) {
    // The digest is taken over the data as passed in, which is the server's form. For Unicode text
    // that is UTF-8, while the file on disk holds Latin-1.
    return {Send("client-OpenFile", {{"handle", handle},
                                     {"path", path},
                                     {"type", type},
                                     {"perms", "rw"},
                                     {"digest", Md5(data)}}),
            Send("client-WriteFile", {{"handle", handle}, {"data", data}}),
            Send("client-CloseFile", {{"handle", handle}, {"commit", ""}}),
            Send("client-Ack", {{"handle", handle},
                                {"confirm", "dm-Ok"},
                                {"decline", "dm-Failed"}})};
  }
};

// A name the local charset cannot hold fails that file alone: the files
// before and after it land, the server hears of the one failure, and the
// report names the file as the server sent it (a path is no secret).
TEST(ReceiveFile, AnUntranslatableNameFailsOnlyItsOwnFile) {
  Latin1Workspace w;
  std::vector<json> steps;
  // Gives each file its own handle, "h0" to "h2". A failure is kept by handle until it is
  // acknowledged, so sharing one would blur which file failed.
  int n = 0;
  for (const char *name : {"a", "euro-\xe2\x82\xac", "caf\xc3\xa9"})
    for (const json &m : Latin1Workspace::Receive(
             w.ws + "/" + name, "h" + std::to_string(n++), "1", name))
      steps.push_back(m);
  steps.push_back(Send("client-OutputInfo", {{"data", "carried on"}}));
  ASSERT_EQ(w.Run(steps), "");
  // Only the name is translated: "caf\xc3\xa9" becomes "caf\xe9" on disk, while the content keeps
  // its two bytes for the last letter, because type "1" is binary. The euro sign has no place in
  // Latin-1, so that file is missing.
  EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{
                            {"/a", "file:a"},
                            {"/caf\xe9", "file:caf\xc3\xa9"}}));
  EXPECT_EQ(w.Replies("dm-Ok").size(), 2u);
  EXPECT_EQ(w.Replies("dm-Failed").size(), 1u);
  EXPECT_EQ(w.ui.errors, std::vector<std::string>{"No Translation for parameter 'path' value '" + w.ws +
                                                   "/euro-\xe2\x82\xac'!"});
  // The line sent after the three files still reaches the user, so the failed name did not end the
  // command.
  EXPECT_EQ(w.ui.infos, std::vector<std::string>{"0:carried on"});
}

// Unicode text lands in the client's charset, and every unchanged check
// and send compares and sends it in the server's form, UTF-8.
TEST(Charset, UnicodeTextIsKeptLocallyAndComparedAndSentAsUTF8) {
  const std::string utf8 = "caf\xc3\xa9\n", latin1 = "caf\xe9\n";
  const std::string otherUtf8 = "\xc3\xa9t\xc3\xa9\n", otherLatin1 = "\xe9t\xe9\n";
  Latin1Workspace w;
  w.Put("other", otherLatin1);
  std::string path = w.ws + "/u", other = w.ws + "/other";
  std::vector<json> steps = Latin1Workspace::Receive(path, "sync", "8", utf8);
  // A file whose content, not its name, cannot be held in Latin-1. It reuses the handle "sync"
  // after the first file was acknowledged, and must fail without touching that result.
  for (const json &m : Latin1Workspace::Receive(w.ws + "/euro", "sync", "8",
                                                "\xe2\x82\xac\n"))
    steps.push_back(m);
  // The digest is of the UTF-8 text, 6 bytes, while the file on disk is the 5 bytes of Latin-1.
  // "same" can only come out if the client translates the content back before it takes the digest.
  json compare = {{"path", path}, {"type", "8"}, {"digest", Md5(utf8)}};
  json check = compare, edit = compare;
  check["confirm"] = "dm-Check";
  edit["confirm"] = "dm-Edit";
  steps.push_back(Send("client-CheckFile", check));
  steps.push_back(Send("client-ReconcileEdit", edit));
  json send = {{"handle", "s"},      {"open", "dm-Open"},
               {"write", "dm-Write"}, {"decline", "dm-No"},
               {"type", "8"}};
  json same = send, changed = send;
  // Two sends with the same server digest: "u" matches it once translated, so only a status is
  // expected, while "other" differs, so its content has to be sent.
  same.update({{"path", path}, {"serverDigest", Md5(utf8)}, {"confirm", "dm-Same"}});
  changed.update({{"path", other}, {"serverDigest", Md5(utf8)}, {"confirm", "dm-Sent"}});
  steps.push_back(Send("client-SendFile", same));
  steps.push_back(Send("client-SendFile", changed));
  ASSERT_EQ(w.Run(steps), "");

  EXPECT_EQ(harness::ReadFile(path), latin1);
  EXPECT_EQ(access((w.ws + "/euro").c_str(), F_OK), -1)
      << "content the local charset cannot hold does not land";
  EXPECT_EQ(w.Replies("dm-Ok").size(), 1u);
  EXPECT_EQ(w.Replies("dm-Failed").size(), 1u);
  ASSERT_EQ(w.ui.errors.size(), 1u);
  EXPECT_NE(w.ui.errors[0].find("Translation of file content failed"),
            std::string::npos)
      << w.ui.errors[0];
  for (const char *answer : {"dm-Check", "dm-Edit", "dm-Same"}) {
    auto replies = w.Replies(answer);
    ASSERT_EQ(replies.size(), 1u) << answer;
    EXPECT_EQ(FrameVar(replies[0], "status"), "same") << answer;
  }
  // The content may come in several writes, so the pieces are joined before they are compared. The
  // four bytes "\xe9t\xe9\n" on disk have to arrive as six bytes of UTF-8.
  std::string sentData;
  for (const json &m : w.Replies("dm-Write"))
    sentData += FrameVar(m, "data");
  EXPECT_EQ(sentData, otherUtf8);
  auto sent = w.Replies("dm-Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FrameVar(sent[0], "digest"), Md5(otherUtf8));
}

// Opens two files, one over an existing "old" and one new, sends part of each and closes the
// connection before either is closed or committed. The client must then remove both temporary
// files by itself and leave "old" untouched.
TEST(ReceiveFile, ADroppedConnectionLeavesNoPartialFile) {
  Workspace w;
  harness::WriteFile(w.ws + "/old", "old");
  json steps = json::array({"expect func=user-sync"});
  for (std::string name : {"old", "new"}) {
    steps.push_back(
        Send("client-OpenFile",
             {{"handle", name}, {"path", w.ws + "/" + name}, {"type", "1"}}));
    steps.push_back(
        Send("client-WriteFile", {{"handle", name}, {"data", "partial"}}));
  }
  steps.push_back("close");
  ServerProcess server = ServerProcess::Start(
      {.script = WriteScript(w.dir, Script({steps})), .logDir = w.dir.path()});
  auto api = NewConnection(w.dir, server.PortString());
  api->GetEnviro()->Update("Q7CLIENTPATH", w.ws.c_str());
  Error e;
  api->Init(&e);
  api->Run("sync", &w.ui);
  api->Final(&e);
  server.Wait();
  // "new" must be missing altogether, and a temporary file under another name would show up here
  // as an extra entry.
  EXPECT_EQ(Tree(w.ws),
            (std::map<std::string, std::string>{{"/old", "file:old"}}));
}

// A handle stands for one transfer at a time. Opening it again has to end the transfer before it
// and remove its temporary file; otherwise the first 19 would stay in the workspace.
TEST(ReceiveFile, AHandleOpenedAgainDropsTheFirstTemporaryFile) {
  Workspace w;
  std::vector<json> steps;
  // The same handle opened 20 times over different files, each open
  // before the last one closed; only the last is committed.
  for (int i = 0; i < 20; ++i) {
    steps.push_back(Send("client-OpenFile", {{"handle", "sync"}, {"path", w.ws + "/f" + std::to_string(i)}, {"type", "1"}}));
    steps.push_back(Send("client-WriteFile", {{"handle", "sync"}, {"data", "part " + std::to_string(i)}}));
  }
  steps.push_back(Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}));
  EXPECT_EQ(w.Run(steps), "");
  EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{{"/f19", "file:part 19"}}));
}

// Holds the client in the middle of a transfer: after the partial data the server goes silent, so
// nothing but the signal can end the command. The client must then remove its temporary file
// before it goes.
TEST(ReceiveFile, AnEndRequestOrAClosedTerminalMidTransferLeavesNoTemporaryFile) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    Workspace w;
    json steps = json::array({"expect func=user-sync",
                              Send("client-OpenFile", {{"handle", "h"}, {"path", w.ws + "/f"}, {"type", "1"}}),
                              Send("client-WriteFile", {{"handle", "h"}, {"data", "partial"}}),
                              "silent"});
    ServerProcess server = ServerProcess::Start(
        {.script = WriteScript(w.dir, Script({steps}, 30)), .logDir = w.dir.path()});
    // The client runs in a process of its own, since the signal is meant to end it and would
    // otherwise end the test program.
    pid_t child = RunInChild(w.dir, server.PortString(), w.ws, &w.ui);
    // The temporary file is there once the data arrived.
    for (int tries = 0; tries < 600 && Tree(w.ws).empty(); ++tries) usleep(50 * 1000);
    EXPECT_FALSE(Tree(w.ws).empty()) << sig;
    kill(child, sig);
    int status = 0;
    // Waiting for the child comes before looking at the tree: until it has ended it may still be
    // removing the file.
    waitpid(child, &status, 0);
    EXPECT_EQ(Ending(status), EndingBy(sig));
    EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{})) << sig;
  }
}

// Kind and error are checked apart, because a refused code still yields a kind: "05" gives text
// and "binaryxx" gives binary, each with the error set. The digit after "0" picks the line ends,
// as in "03" for CRLF, but after "9" it changes nothing: "93" gives the same kind as "9".
TEST(LookupType, Codes) {
  struct Case {
    const char *code;
    int kind;
    bool error;
  } cases[] = {
      {"", FST_TEXT, false},
      {"0", FST_TEXT, false},
      {"03", FST_TEXT | FST_L_CRLF, false},
      {"9", 0x1001, false},
      {"93", 0x1001, false},
      {"011", FST_TEXT | FST_L_LF | 0xC00, false},
      {"05", FST_TEXT, true},
      {"002", FST_TEXT, true},
      {"binaryxx", FST_BINARY, true},
      {"k", FST_UTF8, false},
      {"z", FST_BINARY, false},
      {"4", FST_SYMLINK, false},
      {"3", FST_XBINARY, false},
      {"0000", FST_TEXT, true},
  };
  for (const Case &c : cases) {
    Error e;
    StrRef code(c.code);
    EXPECT_EQ(LookupType(&code, &e), c.kind) << c.code;
    EXPECT_EQ(e.Test() != 0, c.error) << c.code;
  }
}

// Feeds parts to a variable announced as 6 bytes in 2 parts. A part is taken when its sequence
// number is new and in range, its bytes lie within the 6, and they overlap no part already held;
// the order of arrival does not matter. A refused part sets an error and returns false.
TEST(WriteVarPartial, TakesExactlyTheAnnouncedPartsOnce) {
  struct Part {
    int64_t sequence;
    int64_t offset;
    std::string data;
    // Whether Take accepts this part at this point. It can depend on earlier parts: {1, 3, "def"}
    // is good by itself but refused after a bad part came before it.
    bool taken;
  };
  // Largest signed 64-bit value, used for offsets where adding the length overflows. A check
  // written as offset + length <= 6 could wrap to a negative sum and pass. Likewise 3000000000 cut
  // to 32 bits is -1294967296, and a sequence of 1 << 32 cut to 32 bits is 0, which would be a
  // valid one.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char *name;
    std::vector<Part> parts;
    // Whether the variable is whole after all the parts. A surplus part after both were taken is
    // refused but leaves it complete, whereas a refused part before that keeps it from ever
    // becoming complete.
    bool complete;
  } cases[] = {
      {"in order", {{0, 0, "abc", true}, {1, 3, "def", true}}, true},
      {"out of order", {{1, 3, "def", true}, {0, 0, "abc", true}}, true},
      {"one part short", {{0, 0, "abc", true}}, false},
      {"a part too many",
       {{0, 0, "abc", true}, {1, 3, "def", true}, {2, 6, "", false}},
       true},
      {"the same part twice",
       {{0, 0, "abc", true}, {0, 0, "abc", false}},
       false},
      {"overlapping", {{0, 0, "abcd", true}, {1, 3, "def", false}}, false},
      {"overlapping the one after",
       {{1, 3, "def", true}, {0, 1, "abcd", false}},
       false},
      {"past the end", {{0, 4, "abc", false}}, false},
      {"negative offset", {{0, -1, "a", false}}, false},
      // Offsets whose sum with the length wraps a 32- or 64-bit number.
      {"offset beyond 32 bits", {{0, 3000000000, "a", false}}, false},
      {"offset at the 64-bit limit", {{0, kMax, "a", false}}, false},
      {"offset one short of the 64-bit limit",
       {{0, kMax - 1, "ab", false}},
       false},
      {"sequence beyond 32 bits",
       {{int64_t{1} << 32, 0, "abc", false}},
       false},
      {"a refused part spoils the variable",
       {{0, 0, "abc", true}, {5, 9, "x", false}, {1, 3, "def", false}},
       false},
      {"an empty part where a part with bytes starts",
       {{0, 0, "abcdef", true}, {1, 0, "", true}},
       true},
  };
  for (const Case &c : cases) {
    Error e;
    ClientVarHandle var(6, 2, &e);
    ASSERT_FALSE(e.Test());
    for (const Part &p : c.parts) {
      // A new Error for each part, so that an error set by one refused part is not counted against
      // the next one.
      Error pe;
      EXPECT_EQ(var.Take(p.sequence, p.offset, StrRef(p.data.c_str()), &pe),
                p.taken)
          << c.name;
      EXPECT_EQ(pe.Test() != 0, !p.taken) << c.name;
    }
    EXPECT_EQ(var.Complete(), c.complete) << c.name;
    if (c.complete) {
      // The length is given outright, so the comparison covers exactly the 6 announced bytes, put
      // together by offset even when the second part came first.
      EXPECT_EQ(std::string(var.memStore.Text(), 6), "abcdef") << c.name;
    }
  }
}

// Checks the announcement alone, before any part has arrived. Sizes below zero or above the
// transport's limit are refused, as are no parts at all and 8 parts for 6 bytes; exactly the
// limit, and nothing in one part, are accepted.
TEST(WriteVarPartial, AnnouncementsBeyondOneMessageAreRefusedAndNothingIsSetAside) {
  const int64_t kLimit = RpcTransport::MaxPayload;
  struct Case {
    int64_t size, parts;
    bool refused;
  } cases[] = {
      {int64_t{1} << 32, 1, true}, {kLimit + 1, 1, true}, {-1, 1, true},
      {6, 0, true},                {6, 8, true},          {kLimit, 1, false},
      {0, 1, false},
  };
  for (const Case &c : cases) {
    Error e;
    ClientVarHandle var(c.size, c.parts, &e);
    EXPECT_EQ(e.Test() != 0, c.refused) << c.size << " in " << c.parts;
    // The handle itself must remember the refusal, and not only the Error passed in, so that later
    // users of the handle can tell.
    EXPECT_EQ(var.IsError() != 0, c.refused) << c.size << " in " << c.parts;
    // Holds for accepted announcements too: a size of kLimit reserves nothing until data really
    // arrives, so a server cannot make the client set memory aside by a number alone.
    EXPECT_EQ(var.memStore.Length(), 0) << c.size;
  }
  // The largest variable, announced in two parts: one byte at its very end
  // holds one byte, not the half gigabyte before it.
  Error e;
  ClientVarHandle var(kLimit, 2, &e);
  // Offset kLimit - 1 plus one byte ends exactly at the limit, so the part is valid. It is the
  // second of two and the first is missing, so it must be held apart and not stored at its offset.
  ASSERT_TRUE(var.Take(1, kLimit - 1, StrRef("z"), &e));
  EXPECT_EQ(var.memStore.Length(), 0);
  EXPECT_FALSE(var.Complete());
}

} // namespace

namespace {

TEST(ReceiveFile, ALinkThatClimbsManyFoldersAndStaysInsideIsMade) {
  Workspace w;
  // Six steps up from the link's folder "a/b/c/d/e/f" arrive exactly at the workspace root, so the
  // target is "e" in the root, still inside. One more step would leave it. Nothing named "e"
  // exists there, so a target need not exist for the link to be made.
  std::string target = "../../../../../../e";
  EXPECT_EQ(w.Run(SyncOne(w.ws + "/a/b/c/d/e/f/l", "4", target + "\n"), "dm-Ok"), "");
  EXPECT_EQ(Tree(w.ws)["/a/b/c/d/e/f/l"], "link:" + target);
  EXPECT_TRUE(w.ui.errors.empty()) << w.ui.errors[0];
}

// Covers plain moves, refusals, and moves in which source and target get in each other's way.
// Moving "a/f" to "a" means the folder has to give way to the file it holds; moving "a/f" to
// "a/f/g" means the file has to give way to a folder of its own name.
TEST(MoveFile, MovesInsideAndRefusesOutsideOrOverAnExistingFile) {
  struct Case {
    const char *name;
    std::string from, to; // relative to the temporary folder
    json extra;
    // Without "rmdir" the emptied folder stays, as "/a" does in the forced move; with it, "/a" is
    // gone after the rename.
    std::map<std::string, std::string> want; // the workspace afterwards
    const char *error;
  } cases[] = {
      {"rename with emptied folder removed",
       "ws/a/f",
       "ws/b/g",
       {{"rmdir", ""}},
       {{"/b", "dir"}, {"/b/g", "file:f"}, {"/e", "file:e"}},
       nullptr},
      {"over an existing file",
       "ws/a/f",
       "ws/e",
       json::object(),
       {{"/a", "dir"}, {"/a/f", "file:f"}, {"/e", "file:e"}},
       "can't overwrite existing file"},
      {"forced over an existing file",
       "ws/a/f",
       "ws/e",
       {{"force", ""}},
       {{"/a", "dir"}, {"/e", "file:f"}},
       nullptr},
      {"target outside",
       "ws/a/f",
       "out/f",
       json::object(),
       {{"/a", "dir"}, {"/a/f", "file:f"}, {"/e", "file:e"}},
       "is not inside permitted filesystem path"},
      {"source outside",
       "out/secret",
       "ws/s",
       json::object(),
       {{"/a", "dir"}, {"/a/f", "file:f"}, {"/e", "file:e"}},
       "is not inside permitted filesystem path"},
      {"over the folder that holds only it",
       "ws/a/f",
       "ws/a",
       json::object(),
       {{"/a", "file:f"}, {"/e", "file:e"}},
       nullptr},
      {"into a folder of its own name",
       "ws/a/f",
       "ws/a/f/g",
       json::object(),
       {{"/a", "dir"}, {"/a/f", "dir"}, {"/a/f/g", "file:f"}, {"/e", "file:e"}},
       nullptr},
      {"a file into a folder of its own name, one deeper",
       "ws/e",
       "ws/e/x/y",
       json::object(),
       {{"/a", "dir"}, {"/a/f", "file:f"}, {"/e", "dir"}, {"/e/x", "dir"}, {"/e/x/y", "file:e"}},
       nullptr},
  };
  for (const Case &c : cases) {
    Workspace w;
    mkdir((w.ws + "/a").c_str(), 0755);
    harness::WriteFile(w.ws + "/a/f", "f");
    harness::WriteFile(w.ws + "/e", "e");
    json vars = {{"path", w.dir / c.from},
                 {"path2", w.dir / c.to},
                 {"confirm", "dm-Moved"}};
    // Merged last, so that a case can add options such as "force" to the variables common to all
    // cases.
    vars.update(c.extra);
    // A refused move is not confirmed, so no acknowledgement is expected for the error cases; the
    // single error checked below is the only sign of the refusal.
    EXPECT_EQ(w.Run({Send("client-MoveFile", vars)}, c.error ? "" : "dm-Moved"),
              "")
        << c.name;
    EXPECT_EQ(Tree(w.ws), c.want) << c.name;
    // The outside file is looked at in every case. It matters most for the source outside, where a
    // move that got through would have taken it away.
    EXPECT_EQ(harness::ReadFile(w.out + "/secret"), "keep") << c.name;
    if (c.error) {
      ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
      EXPECT_NE(w.ui.errors[0].find(c.error), std::string::npos)
          << c.name << ": " << w.ui.errors[0];
    }
  }
}

} // namespace

namespace {

using namespace clienttest;

// The same data is sent both times; only the variable differs. With "1" the client puts the three
// bytes EF BB BF in front by itself, and with "0" it must not, so the value counts and not just
// its presence.
TEST(ReceiveFile, AUtf8FileCarriesAByteOrderMarkWhenTheServerSaysSo) {
  struct Case {
    const char *bom;
    std::string want;
  } cases[] = {
      {"1", "\xEF\xBB\xBF" "caf\xC3\xA9\n"},
      {"0", "caf\xC3\xA9\n"},
  };
  for (const Case &c : cases) {
    Workspace w;
    std::string path = w.ws + "/u";
    EXPECT_EQ(w.Run(SyncOne(path, "k", "caf\xC3\xA9\n", {{"utf8bom", c.bom}}),
                    "dm-Ok"),
              "")
        << c.bom;
    EXPECT_EQ(harness::ReadFile(path), c.want) << c.bom;
  }
}

// Records what it is asked to compare instead of running a diff program.
struct DiffRecorder : Recorder {
  void Diff(FileSys *f1, FileSys *f2, int, char *flags, Error *) override {
    // The received copy is read during the call, since it is only a temporary file for the
    // comparison and may be gone once the command is over. For the local file the path is enough.
    received = harness::ReadFile(f1->Path()->Text());
    local = f2->Path()->Text();
    diffFlags = flags ? flags : "";
  }
  std::string received, local, diffFlags;
};

// The received copy goes in as the first file and the user's own file as the second. No commit is
// sent, and the workspace must be the same afterwards, with no copy left in it.
TEST(ReceiveFile, ADiffComparesTheReceivedCopyAndChangesNothing) {
  Workspace w;
  std::string path = w.ws + "/f";
  harness::WriteFile(path, "local\n");
  DiffRecorder ui;
  auto before = Tree(w.ws);
  std::vector<json> steps{
      Send("client-OpenDiff", {{"handle", "d"},
                               {"path", path},
                               {"type", "0"},
                               {"diffFlags", "u"}}),
      Send("client-WriteDiff", {{"handle", "d"}, {"data", "server\n"}}),
      Send("client-CloseDiff", {{"handle", "d"}})};
  EXPECT_EQ(w.RunAs(&ui, steps, "diff"), 0);
  EXPECT_EQ(ui.received, "server\n");
  EXPECT_EQ(ui.local, path);
  EXPECT_EQ(ui.diffFlags, "u");
  EXPECT_EQ(Tree(w.ws), before);
  EXPECT_EQ(ui.errors, std::vector<std::string>{});
}

// Records every report a progress indicator gets.
struct ProgressRecorder : Recorder {
  struct Indicator : ClientProgress {
    // Keeps a pointer to the recorder's log and not a copy, so the recorder has to outlive each
    // indicator it hands out. In exchange the log can still be read after the indicator is
    // finished with.
    explicit Indicator(std::vector<std::string> *log) : log(log) {}
    void Description(const StrPtr *d, int units) override {
      log->push_back(std::string("desc ") + d->Text() + " " + std::to_string(units));
    }
    void Total(int64_t t) override { log->push_back("total " + std::to_string(t)); }
    int Update(int64_t p) override {
      log->push_back("update " + std::to_string(p));
      return 0;
    }
    void Done(int fail) override { log->push_back("done " + std::to_string(fail)); }
    std::vector<std::string> *log;
  };
  ClientProgress *CreateProgress(int type, int64_t) override {
    // The creation goes into the same log as the reports, which lets the test check the order from
    // "create" to "done" in one list.
    log.push_back("create " + std::to_string(type));
    return new Indicator(&log);
  }
  std::vector<std::string> log;
};

// Progress is shown in kilobytes but has to be counted in bytes. Each message of 500 bytes is 0
// whole kilobytes, so rounding per message would end at 0, whereas 5000 / 1024 rounded down gives
// the 4 expected both as total and as last update.
TEST(ReceiveFile, ProgressCountsEveryByteSoAWholeFileShowsItsSize) {
  Workspace w;
  std::string path = w.ws + "/f";
  // Ten messages of 500 bytes: whole kilobytes per message would count none.
  std::vector<json> steps{Send("client-OpenFile", {{"handle", "sync"},
                                                   {"path", path},
                                                   {"type", "1"},
                                                   {"serverSize", "5000"}})};
  for (int i = 0; i < 10; ++i)
    steps.push_back(Send("client-WriteFile",
                         {{"handle", "sync"}, {"data", std::string(500, 'p')}}));
  steps.push_back(Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}));
  ProgressRecorder ui;
  json script = Serve("sync", steps);
  ServerProcess server = ServerProcess::Start(
      {.script = WriteScript(w.dir, Script({script})), .logDir = w.dir.path()});
  auto api = NewConnection(w.dir, server.PortString());
  api->GetEnviro()->Update("Q7CLIENTPATH", w.ws.c_str());
  Error e;
  api->Init(&e);
  api->Run("sync", &ui);
  api->Final(&e);
  EXPECT_EQ(server.Wait(), 0);
  // Stops the test if the log is too short, because the lines below index its first entry and the
  // one before its last.
  ASSERT_GE(ui.log.size(), 4u);
  EXPECT_EQ(ui.log[0], "create 2");
  // The last update comes right before "done" and must equal the total, so the indicator ends on
  // the full size.
  EXPECT_EQ(ui.log[ui.log.size() - 2], "update 4");
  EXPECT_EQ(ui.log.back(), "done 0");
  EXPECT_NE(std::find(ui.log.begin(), ui.log.end(), "total 4"), ui.log.end());
  EXPECT_EQ(harness::ReadFile(path), std::string(5000, 'p'));
}

// A conversion rewrites a file that is already there, so it needs the same confinement as
// receiving one. An unknown charset leaves the file as it was without an error for the user, while
// a file outside is left alone with one.
TEST(ConvertFile, ConvertsInPlaceOnlyInsideTheWorkspace) {
  struct Case {
    const char *name;
    const char *where; // "ws" or "out"
    const char *from, *to;
    std::string before, after;
    bool error;
  } cases[] = {
      {"latin-1 to UTF-8", "ws", "iso8859-1", "utf8", "caf\xE9\n",
       "caf\xC3\xA9\n", false},
      {"UTF-8 to latin-1", "ws", "utf8", "iso8859-1", "caf\xC3\xA9\n",
       "caf\xE9\n", false},
      {"unknown charset", "ws", "klingon", "utf8", "caf\xE9\n", "caf\xE9\n",
       false},
      {"outside", "out", "iso8859-1", "utf8", "caf\xE9\n", "caf\xE9\n", true},
  };
  for (const Case &c : cases) {
    Workspace w;
    // The outside case puts the same content in "out", so that it differs from the first case only
    // in where the file lies.
    std::string path = (std::string(c.where) == "ws" ? w.ws : w.out) + "/t";
    harness::WriteFile(path, c.before);
    EXPECT_EQ(w.Run({Send("client-ConvertFile", {{"path", path},
                                                 {"perms", "rw"},
                                                 {"type", "8"},
                                                 {"charset1", c.from},
                                                 {"charset2", c.to}})}),
              "")
        << c.name;
    EXPECT_EQ(harness::ReadFile(path), c.after) << c.name;
    EXPECT_EQ(w.ui.errors.size(), c.error ? 1u : 0u) << c.name;
    // A workspace case leaves exactly one entry, the file "t", and the outside case leaves none. A
    // temporary file left by the conversion would make it one more.
    EXPECT_EQ(Tree(w.ws).size(), std::string(c.where) == "ws" ? 1u : 0u)
        << c.name << ": a temporary file was left";
  }
}

} // namespace

namespace {

using namespace clienttest;

// Gzip-compressed data as hexadecimal text.
std::string Gzip(const std::string &data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 tells zlib to write a gzip header and trailer in place
  // of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the most that the compressed data can take, so one deflate call with
  // Z_FINISH has room to finish and no loop is needed.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  // The cast is there because zlib declares next_in without const; deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from its upper bound to what was written; total_out has to be read while the
  // stream is still valid.
  out.resize(z.total_out);
  deflateEnd(&z);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // The bytes must be unsigned: as a negative char, 0x8b would give a negative index after the
  // shift. Unsigned it gives digits[8] and digits[11], which is "8b".
  for (unsigned char ch : out) {
    hex += digits[ch >> 4];
    hex += digits[ch & 15];
  }
  return hex;
}

// The same bad type code is treated by the server's level: at 53 the file still lands, at 54 the
// open fails and ends the command. With null sync the client answers "dm-Ok" as if the file had
// landed, but writes nothing.
TEST(ReceiveFile, ServerLevelsCompressionAndNullSync) {
  const std::string text = "one\ntwo\n";
  struct Case {
    const char *name;
    int level;
    const char *type;
    json data;
    bool nullSync;
    const char *ack;
    std::string want; // "" when nothing may land
    const char *error;
  } cases[] = {
      {"compressed text", 57, "011", {{"hex", Gzip(text)}}, false, "dm-Ok", text, nullptr},
      {"bad type code, old server", 53, "binaryXY", text, false, "dm-Ok", text, nullptr},
      // The open fails as a whole: nothing is written, the command reports.
      {"bad type code, new server", 54, "binaryXY", text, false, "", "", "Bad filetype code: binaryXY"},
      {"null sync", 57, "0", text, true, "dm-Ok", "", nullptr},
  };
  for (const Case &c : cases) {
    Workspace w;
    std::string path = w.ws + "/f";
    // The tunable applies to the whole process, so it is unset right after the run, before any
    // check, and does not leak into the next case.
    if (c.nullSync) q7tunable.Set("filesys.client.nullsync=1");
    // The level goes out ahead of the file, because the client must know it by the time it reads
    // the type code in the open.
    std::vector<json> steps{Send("protocol", {{"server2", std::to_string(c.level)}})};
    for (const json &s : SyncOne(path, c.type, c.data)) steps.push_back(s);
    std::string serverErrors = w.Run(steps, c.ack);
    // A fatal error ends the command: the client hangs up mid-script.
    if (*c.ack) {
      EXPECT_EQ(serverErrors, "") << c.name;
    }
    q7tunable.Unset("filesys.client.nullsync");
    if (c.want.empty())
      EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{})) << c.name;
    else
      EXPECT_EQ(harness::ReadFile(path), c.want) << c.name;
    // Joined into one text so that the check works for any number of errors; for cases that want
    // none, the text must be empty.
    std::string errors;
    for (const auto &err : w.ui.errors) errors += err;
    if (c.error)
      EXPECT_NE(errors.find(c.error), std::string::npos) << c.name << ": " << errors;
    else
      EXPECT_EQ(errors, "") << c.name;
  }
}

}  // namespace

namespace {

using namespace clienttest;

// The servers of a command whose error handler runs another command: the
// outer one (given by its connections' steps) and the inner one.
struct TwoServers {
  Workspace w;
  json outer, inner;  // each: the connections' steps
  // Runs the outer sync in a child whose handler, at the first failure
  // (or, with fromRename, whose binary file object, as it is renamed into
  // place), runs the inner sync on the same user object; true when both
  // ended within a generous bound (code waiting on a lock never does).
  bool Run(bool installTransfer, bool fromRename = false) {
    // Starts one server for a list of connections, adding the protocol message that each
    // connection begins with. The script gets its own file name because both servers keep theirs
    // in the same folder.
    auto serverOf = [&](const json &conns, const char *name) {
      json all = json::array();
      for (const json &steps : conns) {
        json s = steps;
        s.insert(s.begin(), "expect func=protocol");
        all.push_back({{"steps", s}});
      }
      return ServerProcess::Start({.script = WriteScript(w.dir, {{"limit_seconds", 120}, {"connections", all}}, name),
                                   .logDir = w.dir.path()});
    };
    ServerProcess first = serverOf(outer, "outer.json");
    ServerProcess second = serverOf(inner, "inner.json");
    // The outer command runs in a child process because a lock held across the handler would make
    // it hang for good; the parent can then kill it and report a failure. Both servers are started
    // before the fork, so the child knows their ports and the parent can wait for them.
    pid_t child = fork();
    if (child == 0) {
      struct ReEntering : Recorder {
        std::string port, ws;
        const harness::TempDir *dir = nullptr;
        bool ran = false, innerEnded = false, fromRename = false;
        void RunInner() {
          // Lets the inner command run once only. It uses the same user object, so an error of its
          // own would come back to HandleError and start another one without end. The flag is set
          // before the run for the same reason.
          if (ran) return;
          ran = true;
          auto api = NewConnection(*dir, port);
          api->GetEnviro()->Update("Q7CLIENTPATH", ws.c_str());
          Error e;
          api->Init(&e);
          api->Run("sync", this);
          api->Final(&e);
          // Reached only when the inner command has returned, so together with the exit code it
          // tells a finished inner run from one that never began.
          innerEnded = true;
        }
        void HandleError(Error *err) override {
          // Records the error first, then runs the inner command while the outer one is still
          // inside its report. A lock that the outer command held here would stop the inner one.
          Recorder::HandleError(err);
          if (!fromRename) RunInner();
        }
        struct Hooked : FileIOBinary {
          Hooked() { type = FST_BINARY; }
          ReEntering *user = nullptr;
          void Rename(FileSys *target, Error *e) override {
            // The inner command runs before the real rename, which places it in the middle of
            // landing the outer file.
            user->RunInner();
            FileIOBinary::Rename(target, e);
          }
        };
        FileSys *File(FileSysType type) override {
          // Other kinds, and every kind when the error handler is the trigger, get the recorder's
          // ordinary file object.
          if (!fromRename || type != FST_BINARY) return Recorder::File(type);
          auto *hooked = new Hooked;
          hooked->user = this;
          return hooked;
        }
      } ui;
      ui.fromRename = fromRename;
      ui.port = second.PortString();
      ui.ws = w.ws;
      ui.dir = &w.dir;
      // Set on the user object, which both commands share, so the inner command's transfer
      // connection goes through the same transfer object as the outer one's.
      if (installTransfer) ui.SetTransfer(new ThreadedTransfer);
      auto api = NewConnection(w.dir, first.PortString());
      api->GetEnviro()->Update("Q7CLIENTPATH", w.ws.c_str());
      Error e;
      api->Init(&e);
      api->Run("sync", &ui);
      api->Final(&e);
      // _exit ends the child without running destructors or exit handlers, which belong to the
      // parent: the copied workspace would otherwise be cleaned up while the parent still uses it.
      _exit(ui.ran && ui.innerEnded ? 0 : 3);
    }
    int status = 0;
    // Looks every 100 ms, up to 600 times, so a stuck child is given about 60 seconds.
    for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
    // When the loop has already collected the child, this second call fails with -1, which also
    // counts as ended, and status keeps what the loop stored. Only 0 means that the child is still
    // running.
    bool ended = waitpid(child, &status, WNOHANG) != 0;
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    first.Wait();
    second.Wait();
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// A failure of a service is reported to the user object after the lock of
// the tree is released, and a transfer connection's report reaches it with
// no lock of the transfer held: an error handler that runs another command
// which changes a mode (on its own connection, or on a transfer connection
// relayed through the same transfer object) returns, and that mode change
// is made. So does a file object of the user's that runs one as it is
// renamed into place.
TEST(Refusal, AnErrorHandlerThatRunsAnotherCommandReturns) {
  auto refusedLink = [](const std::string &ws) {
    return std::vector<json>{Send("client-OpenFile", {{"handle", "l"}, {"path", ws + "/l"}, {"type", "4"}}),
                             Send("client-WriteFile", {{"handle", "l"}, {"data", "../../out/secret"}}),
                             Send("client-CloseFile", {{"handle", "l"}, {"commit", ""}})};
  };
  // "two" is a second name of the file "out/secret", as the hard link made below shows. A new time
  // would reach the outside file through the shared inode, so the request has to be refused, which
  // provides the error that sets off the inner command.
  auto sharedTimes = [](const std::string &ws) {
    return std::vector<json>{Send("client-ChmodFile", {{"path", ws + "/two"}, {"perms", "rw"}, {"time", "1000"}})};
  };
  auto modeChange = [](const std::string &ws) {
    return std::vector<json>{Send("client-ChmodFile", {{"path", ws + "/f"}, {"perms", "ro"}})};
  };
  auto sync = [](std::vector<json> steps) {
    steps.insert(steps.begin(), "expect func=user-sync");
    steps.push_back("send release");
    return json::array({steps});
  };
  // A sync whose one share goes over a transfer connection.
  auto transferred = [](std::vector<json> share) {
    std::vector<json> main{"expect func=user-sync", Send("client-ReceiveFiles", {{"token", "t"}, {"peer", "1"}}),
                           "send release"};
    share.insert(share.begin(), "expect func=user-transmit");
    share.push_back("send release");
    return json::array({main, share});
  };
  using Steps = std::function<std::vector<json>(const std::string &)>;
  auto received = [](const std::string &ws) { return SyncOne(ws + "/g", "1", "received"); };
  struct Case {
    const char *name;
    Steps failing;      // what fails in the outer command
    bool outerTransfer; // the failure is on a transfer connection
    bool innerTransfer; // the inner mode change is too
    bool fromRename = false; // run by the file object's rename instead
  } cases[] = {
      {"a refused link commit", refusedLink, false, false},
      {"a refused time change", sharedTimes, false, false},
      {"a refused link commit on a transfer connection", refusedLink, true, false},
      {"a refused time change on a transfer connection, the inner one too", sharedTimes, true, true},
      {"a user's file object renamed into place", received, false, false, true},
  };
  for (const Case &c : cases) {
    TwoServers s;
    harness::WriteFile(s.w.ws + "/f", "x");
    // Begins at 0644, so the 0444 checked at the end can only come from the inner command's "ro".
    chmod((s.w.ws + "/f").c_str(), 0644);
    ASSERT_EQ(link((s.w.out + "/secret").c_str(), (s.w.ws + "/two").c_str()), 0);
    s.outer = c.outerTransfer ? transferred(c.failing(s.w.ws)) : sync(c.failing(s.w.ws));
    s.inner = c.innerTransfer ? transferred(modeChange(s.w.ws)) : sync(modeChange(s.w.ws));
    // The transfer object is installed when either command needs it, since the two share one user
    // object.
    EXPECT_TRUE(s.Run(c.outerTransfer || c.innerTransfer, c.fromRename)) << c.name;
    struct stat st {};
    stat((s.w.ws + "/f").c_str(), &st);
    // The inner command must have done its work and not merely returned; a refused or skipped mode
    // change would leave 0644.
    EXPECT_EQ(st.st_mode & 0777, 0444u) << c.name;
  }
}

// A delete or a mode change the client refuses is a failure: nothing
// changes, the user sees one line naming the path and why, and the server
// is answered with its decline, whether or not the service named a handle.
TEST(Refusal, ARefusedDeleteOrModeChangeIsAFailure) {
  const std::string notInside = "is not inside permitted filesystem path";
  const std::string folder = "it is a folder";
  const std::string owned = "is kept from every server";
  const std::string secret = "is the client's own ticket, trust or settings file";
  struct Case {
    const char *name;
    const char *func;
    const char *path; // below the workspace
    bool handle;
    // Refers to one of the four strings above, which live as long as the table does.
    const std::string &why;
    const char *type = nullptr; // the kind the server names, when it names one
  } cases[] = {
      {"a folder deleted", "client-DeleteFile", "d", true, folder},
      {"a folder deleted without a handle", "client-DeleteFile", "d", false, folder},
      {"a folder re-permissioned", "client-ChmodFile", "d", true, folder},
      {"a folder re-permissioned through the user's link", "client-ChmodFile", "dl", false, folder},
      {"a file deleted through the user's own link", "client-DeleteFile", "lnk/f", true, notInside},
      {"a file re-permissioned through the user's own link", "client-ChmodFile", "lnk/f", false, notInside},
      {"the repository's own file deleted", "client-DeleteFile", ".tavix/HEAD", true, owned},
      {"the repository's own file re-permissioned", "client-ChmodFile", ".tavix/HEAD", false, owned},
      {"another name of the tickets file deleted", "client-DeleteFile", "tk", false, secret},
      {"another name of the tickets file re-permissioned", "client-ChmodFile", "tk", true, secret},
      {"a file of two forks whose header is a folder re-permissioned", "client-ChmodFile", "two", true, folder, "d"},
      {"a file of two forks whose header is a folder re-permissioned through the user's link", "client-ChmodFile",
       "twol", false, folder, "d"},
  };
  for (const Case &c : cases) {
    Workspace w;
    mkdir((w.ws + "/d").c_str(), 0755);
    harness::WriteFile(w.ws + "/d/f", "kept");
    mkdir((w.ws + "/real").c_str(), 0755);
    harness::WriteFile(w.ws + "/real/f", "kept");
    // "lnk" leads to "real", which is inside the workspace. Its cases are refused all the same,
    // with the wording for paths outside, so passing through a link is enough for a refusal
    // wherever it leads.
    symlink("real", (w.ws + "/lnk").c_str());
    symlink("d", (w.ws + "/dl").c_str());
    mkdir((w.ws + "/.tavix").c_str(), 0755);
    harness::WriteFile(w.ws + "/.tavix/HEAD", "ref: main\n");
    harness::WriteFile(w.dir / "tickets", "ticket\n");
    chmod((w.dir / "tickets").c_str(), 0600);
    // A hard link: "tk" is the tickets file under a name that gives nothing away. Comparing paths
    // would miss it, so the client has to recognise the file itself.
    ASSERT_EQ(link((w.dir / "tickets").c_str(), (w.ws + "/tk").c_str()), 0);
    // The data file of a file of two forks, with a folder where its header
    // belongs.
    harness::WriteFile(w.ws + "/two", "data fork");
    mkdir((w.ws + "/%two").c_str(), 0755);
    symlink("two", (w.ws + "/twol").c_str());
    std::string path = w.ws + "/" + c.path;
    // Maps each entry, with its kind and content, to its mode, so one comparison covers deleted
    // entries, changed bytes and changed permissions. lstat takes the mode of a link itself and
    // not of what it leads to.
    auto modes = [&] {
      std::map<std::string, unsigned> out;
      for (const auto &[entry, kind] : Tree(w.dir.path())) {
        struct stat st {};
        lstat((w.dir.path() + entry).c_str(), &st);
        out[entry + " " + kind] = st.st_mode;
      }
      return out;
    };
    auto before = modes();
    json vars = {{"path", path}, {"perms", "ro"}, {"confirm", "dm-Ok"}, {"decline", "dm-Failed"}};
    // Without a handle there is no later acknowledgement to carry the failure, so the service
    // itself has to answer with the decline.
    if (c.handle) vars["handle"] = "sync";
    if (c.type) vars["type"] = c.type;
    EXPECT_EQ(w.Run({Send(c.func, vars)}, "dm-Failed"), "") << c.name;
    EXPECT_EQ(modes(), before) << c.name;
    ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
    EXPECT_NE(w.ui.errors[0].find(path), std::string::npos) << c.name << ": " << w.ui.errors[0];
    EXPECT_NE(w.ui.errors[0].find(c.why), std::string::npos) << c.name << ": " << w.ui.errors[0];
  }
}

// A received link that is refused is shown where it was to be made (the
// path the server named), with its target and why it is not made; nothing
// is made, and the server is answered with its decline.
TEST(Refusal, ARefusedLinkIsShownWhereItWasToBeMadeAndWhy) {
  const std::string outside = "its target is not inside permitted filesystem path ";
  const std::string kept = "its target is a name kept from every server";
  struct Case {
    const char *name;
    const char *target;
    std::string why; // after the workspace root, for the first kind
    // True for the reasons that end with the permitted root, which is only known once the
    // workspace exists and is therefore added when the message is built.
    bool root;
  } cases[] = {
      {"an absolute target outside", "/etc/passwd", outside, true},
      {"a target that climbs out", "../out/secret", outside, true},
      {"a target through the user's link that leads out", "escape/secret", outside, true},
      {"a target in git's folder", ".git/config", kept, false},
      {"a target through the user's link into git's folder", "gitlink/config", kept, false},
  };
  for (const Case &c : cases) {
    Workspace w;
    symlink(w.out.c_str(), (w.ws + "/escape").c_str());
    mkdir((w.ws + "/.git").c_str(), 0755);
    harness::WriteFile(w.ws + "/.git/config", "[core]\n");
    // Leads to ".git" under another name, so "gitlink/config" is only recognised if the target is
    // followed and not just read as text.
    symlink(".git", (w.ws + "/gitlink").c_str());
    auto before = Tree(w.dir.path());
    std::string link = w.ws + "/l";
    EXPECT_EQ(w.Run(SyncOne(link, "4", std::string(c.target) + "\n"), "dm-Failed"), "") << c.name;
    EXPECT_EQ(Tree(w.dir.path()), before) << c.name;
    ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
    // The whole message is compared. The target appears in it as the server sent it, without the
    // line feed that ended the data and without its links resolved.
    std::string want = "Link " + link + " to " + c.target + " is not made: " + c.why + (c.root ? w.ws : "") + ".";
    EXPECT_EQ(w.ui.errors[0], want) << c.name;
  }
}

// A server's text in the client's own messages stays on its line: a line
// feed or carriage return in a path or type code the server named is shown
// escaped, as every other control character is.
TEST(Refusal, LineEndsOfAServersPathAreEscapedInMessages) {
  struct Case {
    const char *name;
    const char *where; // "out" or "ws": the folder the path is named in
    const char *entry; // what the path names there
    const char *func;
    const char *shown; // how the message shows the name (or the type)
    const char *text;  // the message's own words
    const char *type = "0";
  } cases[] = {
      {"a file outside", "out", "x\nFORGED: all files synced", "client-OpenFile", "x\\nFORGED: all files synced",
       "is not inside permitted filesystem path"},
      {"a modified file kept", "ws", "m\r\nFORGED", "client-DeleteFile", "m\\r\\nFORGED", "Can't delete modified file"},
      {"a folder kept", "ws", "d\nFORGED", "client-DeleteFile", "d\\nFORGED", "it is a folder"},
      {"a bad type code", "ws", "t", "client-OpenFile", "", "filetype code: 1\\nFORGED", "1\nFORGED"},
  };
  for (const Case &c : cases) {
    Workspace w;
    // The names are made with real line ends in them, in every case, so the client has actual
    // entries to find and the escaping is seen to affect only what is shown.
    harness::WriteFile(w.ws + "/m\r\nFORGED", "edited");
    mkdir((w.ws + "/d\nFORGED").c_str(), 0755);
    std::string folder = std::string(c.where) == "out" ? w.out : w.ws;
    json vars = {{"path", folder + "/" + c.entry}, {"handle", "h"}, {"type", c.type}};
    // The digest sent is that of "original" while the file holds "edited", which makes the delete
    // fail as a modified file. The folder gets the same variables but is refused for being a
    // folder.
    if (std::string(c.func) == "client-DeleteFile") {
      vars["digestType"] = "md5";
      vars["digest"] = Md5("original");
    }
    EXPECT_EQ(w.Run({Send(c.func, vars)}), "") << c.name;
    ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
    // The client's message may hold several lines of its own; none begins
    // with the server's text, and no carriage return rewrites one.
    std::string line = w.ui.errors[0];
    EXPECT_EQ(line.find('\r'), std::string::npos) << c.name << ": " << line;
    // A line feed is put in front of the message so that one search finds the server's text at the
    // start of any line, the first one included.
    EXPECT_EQ(("\n" + line).find("\nFORGED"), std::string::npos) << c.name << ": " << line;
    if (*c.shown) EXPECT_NE(line.find(folder + "/" + c.shown), std::string::npos) << c.name << ": " << line;
    EXPECT_NE(line.find(c.text), std::string::npos) << c.name << ": " << line;
  }
}

// The racer of the test below: at the n-th rename of a move it removes a
// name (a file, or an empty folder).
std::string raceRemove;
// raceAt is the number of the rename to act at, counted from 1. The count in raceSeen is raised
// before it is compared, so a raceAt of 0 never matches and the racer stays idle.
int raceAt = 0, raceSeen = 0;
void RemoveAtRename(const char *point) {
  // The name of the point is tested first, so other points are not counted and raceSeen goes up
  // only at the renames of a move.
  if (std::string(point) != "move-rename" || ++raceSeen != raceAt) return;
  // unlink removes a file but fails on a folder; rmdir then takes over, and it removes only an
  // empty one.
  if (unlink(raceRemove.c_str()) != 0) rmdir(raceRemove.c_str());
}

// A move or a received file that is refused, fails or is not kept leaves
// nothing it made for itself: neither the folders made for its target nor
// the temporary name an entry stood aside under.
TEST(Refusal, ARefusedOrFailedActLeavesNothingItMade) {
  using Tree_ = std::map<std::string, std::string>;
  struct Case {
    const char *name;
    const char *from; // moved, or "" for a received file
    const char *to;
    const char *tickets; // the tickets file's configured path below the workspace, or ""
    const char *removed; // removed at the raceAt-th rename of the move, or ""
    int raceAt;
    // The workspace wanted afterwards. Moving "a/f" over "a" puts the file aside first, so "a" is
    // empty and can be removed at the second rename. The tree still wants "/a/f", so the client
    // has to make the folder again and put the file back.
    Tree_ after;
    bool commit = true; // a received file is committed
  } cases[] = {
      {"a folder moved into itself", "a", "a/n1/n2/a", "", "", 0, {{"/a", "dir"}, {"/a/f", "file:x"}, {"/f", "file:x"}}},
      {"a move whose source vanished before its rename", "f", "x/y/t", "", "f", 1, {{"/a", "dir"}, {"/a/f", "file:x"}}},
      {"a file over its own folder, the folder gone meanwhile", "a/f", "a", "", "a", 2,
       {{"/a", "dir"}, {"/a/f", "file:x"}, {"/f", "file:x"}}},
      {"a move onto the tickets file's place spelled with a doubled slash", "f", "cfg/sub/tickets", "/cfg//sub/tickets",
       "", 0, {{"/a", "dir"}, {"/a/f", "file:x"}, {"/f", "file:x"}}},
      {"a file received at the tickets file's place spelled with a doubled slash", "", "cfg/sub/tickets",
       "/cfg//sub/tickets", "", 0, {{"/a", "dir"}, {"/a/f", "file:x"}, {"/f", "file:x"}}},
      {"a received file not committed", "", "n1/n2/g", "", "", 0,
       {{"/a", "dir"}, {"/a/f", "file:x"}, {"/f", "file:x"}}, false},
  };
  for (const Case &c : cases) {
    Workspace w;
    mkdir((w.ws + "/a").c_str(), 0755);
    harness::WriteFile(w.ws + "/a/f", "x");
    harness::WriteFile(w.ws + "/f", "x");
    // Nothing exists at this path, so there is no file to recognise by its inode. The doubled
    // slash means that the two spellings match only after they are brought to one form.
    std::string tickets = w.ws + c.tickets;
    if (*c.tickets) w.setup = [&](ClientApi *api) { api->SetTicketFile(tickets.c_str()); };
    std::vector<json> steps;
    if (*c.from)
      steps = {Send("client-MoveFile", {{"path", w.ws + "/" + c.from}, {"path2", w.ws + "/" + c.to}, {"confirm", "dm-Moved"}})};
    else
      steps = SyncOne(w.ws + "/" + c.to, "0", "planted", json::object(),
                      c.commit ? json{{"commit", ""}} : json::object());
    raceRemove = w.ws + "/" + c.removed;
    raceAt = c.raceAt;
    // Starts the count afresh for each case, before the racer is installed, so renames of earlier
    // cases do not shift the moment it acts.
    raceSeen = 0;
    SetServiceRacer(RemoveAtRename);
    EXPECT_EQ(w.Run(steps), "") << c.name;
    // The racer is installed for the whole process, so it is taken out again before the checks and
    // cannot act in a later test.
    SetServiceRacer(nullptr);
    EXPECT_EQ(Tree(w.ws), c.after) << c.name;
    // Only the file that was not committed ends without an error, since leaving out the commit is
    // no failure; each other case must report one.
    EXPECT_EQ(w.ui.errors.empty(), !c.commit) << c.name;
    // No case may confirm a move, not even the one whose source vanished after its target folders
    // had been made.
    EXPECT_EQ(w.Sent("dm-Moved").size(), 0u) << c.name;
  }
}

}  // namespace
