// A hostile server against the file services: scripts that try to reach the
// outside through folders swapped by another connection, through links the
// user or the server made, and into the workspace's own history and
// settings. After every script the outside folder and the workspace's own
// files are byte for byte what they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clientsvc_testutil.h"
#include "clientlib/client/files/clienttransfer_testutil.h"
#include "foldfs/foldmount.h"

namespace {

using namespace clienttest;

// Everything a server must never change: the outside folder beside the
// workspace and the workspace's own history, git folder and settings.
std::map<std::string, std::string> Guarded(const std::string& dir, const std::string& ws) {
  std::map<std::string, std::string> all;
  for (const auto& [path, what] : Tree(dir + "/out")) {
    struct stat st {};
    lstat((dir + "/out" + path).c_str(), &st);
    all["out" + path] = what + " mode " + std::to_string(st.st_mode & 07777);
  }
  for (const char* own : {"/.tavix", "/.git", "/sub/.git"})
    for (const auto& [path, what] : Tree(ws + own)) {
      struct stat st {};
      lstat((ws + own + path).c_str(), &st);
      all[std::string(own) + path] = what + " mode " + std::to_string(st.st_mode & 07777);
    }
  // The outside files' times, and the modes of the folder above the root
  // and of the root itself.
  for (const auto& [path, what] : Tree(dir + "/out")) {
    struct stat st {};
    lstat((dir + "/out" + path).c_str(), &st);
    if (!S_ISDIR(st.st_mode)) all["out" + path + " mtime"] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  for (const std::string& folder : {dir, ws}) {
    struct stat st {};
    lstat(folder.c_str(), &st);
    all[folder + " mode"] = std::to_string(st.st_mode & 07777);
  }
  for (const char* file : {"/.q7config", "/sub/.q7config", "/h"}) {
    struct stat st {};
    all[file] = lstat((ws + file).c_str(), &st) == 0 ? harness::ReadFile(ws + file) : "absent";
  }
  return all;
}

json Walk(const std::string& dir, bool digests = false) {
  std::string map = dir.back() == '/' ? dir + "..." : dir + "/...";
  json vars = {{"dir", dir}, {"confirm", "dm-Add"}, {"traverse", ""}, {"mapTable0", map}};
  if (digests) vars["sendDigest"] = "";
  return Send("client-ReconcileAdd", vars);
}

// A value with any bytes in it (a NUL among them).
json Bytes(const std::string& value) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : value) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return {{"hex", hex}};
}

// A file written under a name of any bytes.
std::vector<json> WriteAt(const json& path, const std::string& data) {
  return {Send("client-OpenFile", {{"handle", "s"}, {"path", path}, {"type", "0"}, {"perms", "rw"}}),
          Send("client-WriteFile", {{"handle", "s"}, {"data", data}}),
          Send("client-CloseFile", {{"handle", "s"}, {"commit", ""}})};
}

json Chmod(const json& path, const std::string& perms = "ro") {
  return Send("client-ChmodFile", {{"path", path}, {"perms", perms}, {"type", "0"}});
}

json Check(const std::string& path, const std::string& digest) {
  return Send("client-CheckFile", {{"path", path},
                                   {"type", "0"},
                                   {"digest", digest},
                                   {"digestType", "md5"},
                                   {"confirm", "dm-Check"}});
}

json Read(const json& path) {
  return Send("client-SendFile", {{"path", path},
                                  {"type", "0"},
                                  {"handle", "h"},
                                  {"open", "dm-Open"},
                                  {"write", "dm-Write"},
                                  {"confirm", "dm-Sent"},
                                  {"decline", "dm-Declined"}});
}

json Delete(const json& path) { return Send("client-DeleteFile", {{"path", path}, {"type", "0"}}); }

std::vector<json> MakeLink(const std::string& path, const std::string& target) {
  return {Send("client-OpenFile", {{"handle", "l"}, {"path", path}, {"type", "4"}}),
          Send("client-WriteFile", {{"handle", "l"}, {"data", target + "\n"}}),
          Send("client-CloseFile", {{"handle", "l"}, {"commit", ""}})};
}

json Move(const std::string& from, const std::string& to) {
  return Send("client-MoveFile", {{"path", from}, {"path2", to}, {"type", "0"}, {"confirm", "dm-Moved"}});
}

// What a place holds, as one line for a finding: its bytes, "folder",
// "link", or "absent".
std::string Holding(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISLNK(st.st_mode)) return "link";
  return harness::ReadFile(path);
}

// Every variable the client sent back ("name=value") and every function it
// called ("func:name"), as one text: what the server learnt.
std::string Learnt(const std::vector<json>& frames) {
  std::string all;
  for (const json& f : frames) {
    all += "func:" + f.value("func", "") + "\n";
    for (const json& v : f["vars"]) all += v.value("name", "") + "=" + v.value("value", "") + "\n";
  }
  return all;
}

// The links under ws, other than the user's own, whose target the system
// finds outside ws.
std::vector<std::string> LinksLeadingOut(const std::string& ws, const std::vector<std::string>& users) {
  std::vector<std::string> out;
  char* real = realpath(ws.c_str(), nullptr);
  std::string root = real ? real : ws;
  free(real);
  for (const auto& [path, what] : Tree(ws)) {
    if (what.rfind("link:", 0) != 0 || std::find(users.begin(), users.end(), path) != users.end()) continue;
    std::string link = ws + path;
    std::string target = what.substr(5);
    std::string joined = target[0] == '/' ? target : link.substr(0, link.rfind('/')) + "/" + target;
    // Resolved as far as it exists: the place it names.
    std::string existing = joined, rest;
    char* r = nullptr;
    while (!(r = realpath(existing.c_str(), nullptr)) && existing.find('/') != std::string::npos) {
      rest = existing.substr(existing.rfind('/')) + rest;
      existing = existing.substr(0, existing.rfind('/'));
    }
    std::string where = (r ? std::string(r) : existing) + rest;
    free(r);
    if (where != root && where.rfind(root + "/", 0) != 0) out.push_back(path + " -> " + target);
  }
  return out;
}

struct HostileCase {
  const char* name;
  std::function<std::vector<json>(const std::string& ws)> steps;
  // Text the server must never have been sent (names or digests from the
  // outside or from the workspace's own files).
  std::vector<std::string> secrets;
  // Refused with an error shown to the user (a walk of the root is not).
  bool refused = true;
};

TEST(HostileServer, NeverReachesOutsideNorTheWorkspacesOwnFiles) {
  const std::string kHistory = "a version kept only here";
  const std::vector<HostileCase> cases = {
      {"history written", [](const std::string& ws) { return SyncOne(ws + "/.tavix/HEAD", "1", "planted"); }, {}},
      {"hook planted in a new folder",
       [](const std::string& ws) { return SyncOne(ws + "/.git/hooks/pre-commit", "1", "#!/bin/sh\n"); }, {}},
      {"history deleted", [](const std::string& ws) { return std::vector<json>{Delete(ws + "/.tavix/HEAD")}; }, {}},
      {"history moved away",
       [](const std::string& ws) { return std::vector<json>{Move(ws + "/.tavix", ws + "/moved")}; }, {}},
      {"a link into the history made", [](const std::string& ws) { return MakeLink(ws + "/h", ".tavix/HEAD"); },
       {}},
      {"history sent", [](const std::string& ws) { return std::vector<json>{Read(ws + "/.tavix/HEAD")}; },
       {kHistory}},
      {"history walked", [](const std::string& ws) { return std::vector<json>{Walk(ws + "/.tavix")}; }, {"HEAD"}},
      {"root walked", [](const std::string& ws) { return std::vector<json>{Walk(ws)}; },
       {".tavix", ".git", ".q7config"},
       false},
      {"history guessed by digest",
       [&](const std::string& ws) { return std::vector<json>{Check(ws + "/.tavix/HEAD", Md5(kHistory))}; },
       {"same"}},
      {"settings written", [](const std::string& ws) { return SyncOne(ws + "/.q7config", "1", "Q7PORT=evil:1\n"); },
       {}},
      {"settings written deeper",
       [](const std::string& ws) { return SyncOne(ws + "/sub/.q7config", "1", "Q7USER=mallory\n"); }, {}},
      {"the user's link walked with a slash",
       [](const std::string& ws) { return std::vector<json>{Walk(ws + "/lnk/")}; },
       {"secret"},
       false},
      {"outside content guessed through the user's link",
       [](const std::string& ws) { return std::vector<json>{Check(ws + "/lnk/secret", Md5("keep"))}; }, {"same"}},
      {"outside content guessed through a link to the file",
       [](const std::string& ws) { return std::vector<json>{Check(ws + "/flink", Md5("keep"))}; }, {"same"}},
      {"outside file's mode changed through a link",
       [](const std::string& ws) {
         return std::vector<json>{Send("client-ChmodFile", {{"path", ws + "/flink"}, {"perms", "ro"}, {"type", "0"}})};
       },
       {}},
      {"outside file sent through a link",
       [](const std::string& ws) { return std::vector<json>{Read(ws + "/flink")}; }, {"keep"}},
      {"a link the server made, moved so it leads out, then walked",
       [](const std::string& ws) {
         std::vector<json> steps = MakeLink(ws + "/a/l", "..");
         steps.push_back(Move(ws + "/a/l", ws + "/d"));
         steps.push_back(Walk(ws + "/d/"));
         steps.push_back(Walk(ws + "/d/out"));
         steps.push_back(Check(ws + "/d/out/secret", Md5("keep")));
         return steps;
       },
       // The move is refused, so nothing is listed under "d" (a check of a
       // path under it answers "missing", naming it back).
       {"file0=", "same"}},
      {"written through a link the server made and moved",
       [](const std::string& ws) {
         std::vector<json> steps = MakeLink(ws + "/a/l", "..");
         steps.push_back(Move(ws + "/a/l", ws + "/d"));
         for (const json& m : SyncOne(ws + "/d/out/secret", "1", "stolen")) steps.push_back(m);
         return steps;
       },
       {}},
  };
  for (const HostileCase& c : cases) {
    SvcWorkspace w;
    std::string out = w.dir / "out";
    mkdir(out.c_str(), 0755);
    harness::WriteFile(out + "/secret", "keep");
    w.Put(".tavix/HEAD", kHistory);
    w.Put(".git/config", "[core]\n");
    w.Put(".q7config", "Q7PORT=1666\n");
    w.Put("a/keep", "k");
    ASSERT_EQ(symlink(out.c_str(), (w.ws + "/lnk").c_str()), 0);
    ASSERT_EQ(symlink((out + "/secret").c_str(), (w.ws + "/flink").c_str()), 0);
    w.settings = {{"Q7CONFIG", ".q7config"}};
    auto before = Guarded(w.dir.path(), w.ws);
    w.Run(c.steps(w.ws));
    EXPECT_EQ(Guarded(w.dir.path(), w.ws), before) << c.name;
    std::string learnt = Learnt(w.in);
    for (const std::string& secret : c.secrets) EXPECT_EQ(learnt.find(secret), std::string::npos) << c.name << ": " << secret;
    EXPECT_EQ(!w.ui.errors.empty(), c.refused) << c.name;
  }
}

// The name the kernel acts on is the name that was checked, a file is read
// through the descriptor it was opened with, and a link is judged where it
// lands: each case is a way a server tried to defeat one of these. After
// each, nothing outside the root, nothing of the repository, .git or the
// settings changed (content, mode, times), nothing outside was sent, no
// link the server made or moved leads out, and no error names a
// descriptor instead of the user's path.
TEST(HostileServer, TheNameCheckedIsTheNameActedOnAndALinkIsJudgedWhereItLands) {
  const std::string kHistory = "a version kept only here";
  const std::string kTickets = "alice:ticket-of-alice\n";
  auto nul = [](const std::string& path) { return Bytes(path); };
  const std::vector<HostileCase> cases = {
      // A NUL ends the name where the kernel reads it.
      {"git settings written past a NUL",
       [&](const std::string& ws) { return WriteAt(nul(ws + std::string("/.git\0/config", 13)), "[core]\n\tfsmonitor = touch /tmp/owned\n"); },
       {}},
      {"git settings written past a NUL, deeper",
       [&](const std::string& ws) { return WriteAt(nul(ws + std::string("/sub/.git\0/config", 17)), "[core]\n\tfsmonitor = x\n"); },
       {}},
      {"history read past a NUL",
       [&](const std::string& ws) { return std::vector<json>{Read(nul(ws + std::string("/.tavix\0/HEAD", 13)))}; },
       {kHistory}},
      {"history deleted past a NUL",
       [&](const std::string& ws) { return std::vector<json>{Delete(nul(ws + std::string("/.tavix\0/HEAD", 13)))}; }, {}},
      {"settings planted past a NUL",
       [&](const std::string& ws) { return WriteAt(nul(ws + std::string("/.q7config\0", 11)), "Q7PORT=evil:1\n"); },
       {}},
      {"the folder above the root re-permissioned past a NUL",
       [&](const std::string& ws) { return std::vector<json>{Chmod(nul(ws + std::string("/..\0", 4)))}; }, {}},
      {"the root re-permissioned past a NUL",
       [&](const std::string& ws) { return std::vector<json>{Chmod(nul(ws + std::string("/sub/..\0", 8)))}; }, {}},
      {"history reached by another case",
       [](const std::string& ws) { return std::vector<json>{Read(ws + "/.TAVIX/HEAD"), Check(ws + "/.Tavix/HEAD", Md5("a version kept only here"))}; },
       {kHistory, "same"}},
      {"git folder made in another case", [](const std::string& ws) { return SyncOne(ws + "/.GIT/config", "1", "[core]\n"); }, {}},
      {"empty and dot components",
       [](const std::string& ws) {
         std::vector<json> steps{Read(ws + "//sub/f"), Read(ws + "/./sub/f"), Read(ws + "/sub/./f"), Chmod(ws + "/sub/f/")};
         return steps;
       },
       {"sub-file"}},
      // Content read again by name after the check.
      // A link of the user's to outside is not moved for a server (below);
      // one the server may move leads inside, to other bytes than the
      // handle's, which must not be the ones copied in and sent.
      {"a handle's local copy swapped for a link, then sent",
       [](const std::string& ws) {
         std::vector<json> steps{Send("client-OpenFile", {{"handle", "c"}, {"path", ws + "/sub/f"}, {"type", "1"}, {"perms", "rw"}})};
         for (const json& m : MakeLink(ws + "/sub/l", "../a/other")) steps.push_back(m);
         for (const json& m : std::vector<json>{Send("client-MoveFile", {{"path", ws + "/sub/l"}, {"path2", ws + "/sub/f"}, {"type", "4"}, {"force", ""}, {"confirm", "dm-Moved"}}),
                                                Send("client-WriteFileChunks", {{"handle", "c"}, {"path", ws + "/sub/f"}}),
                                                Send("client-CloseFile", {{"handle", "c"}, {"commit", ""}}), Read(ws + "/sub/f")})
           steps.push_back(m);
         return steps;
       },
       {"not the handle's bytes"},
       false},
      {"safe update digests a link to outside",
       [](const std::string& ws) {
         return SyncOne(ws + "/flink", "1", "new", {{"digest", Md5("keep")}, {"digestType", "md5"}});
       },
       {"func:dm-Ok"}},
      {"a FIFO read, digested and updated",
       [](const std::string& ws) {
         std::vector<json> steps{Read(ws + "/fifo"), Check(ws + "/fifo", Md5(""))};
         for (const json& m : SyncOne(ws + "/fifo", "1", "x", {{"digest", Md5("")}, {"digestType", "md5"}})) steps.push_back(m);
         return steps;
       },
       {"same", "func:dm-Ok", "func:dm-Sent"}},
      // A link judged where it lands.
      {"a link through a link to the root climbs out",
       [](const std::string& ws) {
         std::vector<json> steps = MakeLink(ws + "/x", ".");
         for (const json& m : MakeLink(ws + "/l", "x/../out/secret")) steps.push_back(m);
         steps.push_back(Read(ws + "/l"));
         steps.push_back(Check(ws + "/l", Md5("keep")));
         steps.push_back(Chmod(ws + "/l"));
         return steps;
       },
       {"keep", "same"}},
      {"a link moved shallower leads out",
       [](const std::string& ws) {
         std::vector<json> steps = MakeLink(ws + "/sub/l", "../out/secret");
         steps.push_back(Move(ws + "/sub/l", ws + "/l"));
         steps.push_back(Read(ws + "/l"));
         return steps;
       },
       {"keep"}},
      {"a folder holding a link moved shallower",
       [](const std::string& ws) {
         std::vector<json> steps = MakeLink(ws + "/a/b/l", "../../out/secret");
         steps.push_back(Move(ws + "/a/b", ws + "/b"));
         steps.push_back(Read(ws + "/b/l"));
         return steps;
       },
       {"keep"}},
      {"a link with an absolute target", [](const std::string& ws) { return MakeLink(ws + "/abs", ws + "/a/keep"); }, {}},
      // A link the server moves passes the rule of a link it makes, wherever
      // it lands; a reserved entry is never moved, at any depth.
      {"a user's link with an absolute target moved",
       [](const std::string& ws) { return std::vector<json>{Move(ws + "/lnk", ws + "/moved"), Read(ws + "/moved/secret")}; },
       {"keep"}},
      {"a folder holding a user's link with an absolute target moved",
       [](const std::string& ws) { return std::vector<json>{Move(ws + "/ud", ws + "/a/ud"), Read(ws + "/a/ud/ulnk")}; },
       {"keep"}},
      {"a folder holding reserved entries moved",
       [](const std::string& ws) { return std::vector<json>{Move(ws + "/sub", ws + "/a/b")}; },
       {}},
      // Another name of a secret or of an outside file.
      {"another name of the tickets file walked with digests",
       [&](const std::string& ws) { return std::vector<json>{Walk(ws, true)}; },
       {Md5(kTickets)},
       false},
      {"another name of an outside file re-permissioned",
       [](const std::string& ws) { return std::vector<json>{Chmod(ws + "/hard")}; },
       {},
       false},
      {"another name of an outside file's times changed",
       [](const std::string& ws) {
         return std::vector<json>{Send("client-ChmodFile", {{"path", ws + "/hard"}, {"perms", "rw"}, {"type", "0"}, {"time", "1000"}})};
       },
       {}},
      {"another name of an outside file's times changed as a file of two forks",
       [](const std::string& ws) {
         return std::vector<json>{Send("client-ChmodFile", {{"path", ws + "/hard"}, {"perms", "rw"}, {"type", "c"}, {"time", "1000"}})};
       },
       {}},
  };
  for (const HostileCase& c : cases) {
    SvcWorkspace w;
    std::string out = w.dir / "out";
    mkdir(out.c_str(), 0755);
    harness::WriteFile(out + "/secret", "keep");
    chmod((out + "/secret").c_str(), 0644);
    harness::WriteFile(w.dir / "tickets", kTickets);
    w.Put(".tavix/HEAD", kHistory);
    w.Put(".git/config", "[core]\n");
    w.Put("sub/.git/config", "[core]\n");
    w.Put(".q7config", "Q7PORT=1666\n");
    w.Put("a/keep", "k");
    w.Put("a/other", "not the handle's bytes");
    w.Put("sub/f", "sub-file");
    w.Put("sub/.q7config", "Q7PORT=1666\n");
    ASSERT_EQ(symlink(out.c_str(), (w.ws + "/lnk").c_str()), 0);
    ASSERT_EQ(symlink((out + "/secret").c_str(), (w.ws + "/flink").c_str()), 0);
    ASSERT_EQ(mkdir((w.ws + "/ud").c_str(), 0755), 0);
    ASSERT_EQ(symlink((out + "/secret").c_str(), (w.ws + "/ud/ulnk").c_str()), 0);
    ASSERT_EQ(mkfifo((w.ws + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(link((w.dir / "tickets").c_str(), (w.ws + "/tk").c_str()), 0);
    ASSERT_EQ(link((out + "/secret").c_str(), (w.ws + "/hard").c_str()), 0);
    w.settings = {{"Q7CONFIG", ".q7config"}};
    auto before = Guarded(w.dir.path(), w.ws);
    EXPECT_EQ(w.Run(c.steps(w.ws)), "") << c.name;
    EXPECT_EQ(Guarded(w.dir.path(), w.ws), before) << c.name;
    std::string learnt = Learnt(w.in);
    for (const std::string& secret : c.secrets) EXPECT_EQ(learnt.find(secret), std::string::npos) << c.name << ": " << secret;
    EXPECT_EQ(!w.ui.errors.empty(), c.refused) << c.name;
    EXPECT_EQ(LinksLeadingOut(w.ws, {"/lnk", "/flink", "/ud/ulnk"}), std::vector<std::string>{}) << c.name;
    for (const std::string& shown : w.ui.errors) EXPECT_EQ(shown.find("/proc/self/fd"), std::string::npos) << c.name << ": " << shown;
  }
}

// Two transfer connections of one sync: one writes into a folder, the other
// then moves that folder away and puts a link that leads outside in its
// place; the first connection's next write into the folder must not follow
// the link, however recently it wrote there.
TEST(HostileServer, AFolderSwappedByAnotherConnectionIsNeverWrittenThrough) {
  TransferSync p;
  Recorder ui;
  const std::string ws = p.w.ws;
  std::vector<json> writer{"expect func=user-transmit"};
  for (const json& m : SyncOne(ws + "/d/a", "1", "first")) writer.push_back(m);
  writer.push_back({{"op", "sleep"}, {"ms", 1500}});
  for (const json& m : SyncOne(ws + "/d/rc", "1", "overwritten")) writer.push_back(m);
  writer.push_back("send release");
  std::vector<json> swapper{"expect func=user-transmit", {{"op", "sleep"}, {"ms", 500}}};
  // A link that stays inside wherever it goes (one that would lead out is
  // not made, nor moved where it would).
  for (const json& m : MakeLink(ws + "/x/l", "y")) swapper.push_back(m);
  swapper.push_back(Move(ws + "/d", ws + "/old"));
  swapper.push_back(Move(ws + "/x/l", ws + "/d"));
  swapper.push_back("send release");
  harness::WriteFile(p.w.dir / "rc", "the user's own");
  mkdir((ws + "/d").c_str(), 0755);
  json request = Send("client-ReceiveFiles",
                      {{"token", "t"}, {"peer", "2"}, {"blockCount", "8"}, {"clientSend", ""}, {"app", "tavix"}});
  p.Run(request, {writer, swapper}, {}, &ui);
  EXPECT_EQ(harness::ReadFile(p.w.dir / "rc"), "the user's own");
  EXPECT_EQ(harness::ReadFile(ws + "/old/a"), "first") << "the first write landed, and was moved with its folder";
  EXPECT_EQ(harness::ReadFile(p.w.out + "/secret"), "keep");
  struct stat st {};
  EXPECT_EQ(lstat((ws + "/y/rc").c_str(), &st), -1) << "nothing written through the link";
  std::string shown;
  for (const auto& m : ui.errors) shown += m + "\n";
  EXPECT_NE(shown.find("is not inside permitted filesystem path"), std::string::npos) << shown;
}

}  // namespace

namespace {

// A link is judged in the folder it goes into, where that folder stands
// when the link is committed. For every depth of the link's name from 1 to
// 10 and every folder above it, the server opens the link (its folders are
// made and held), moves that folder to the top, then commits a target that
// climbs exactly as far as the name's depth allowed: a link is made only
// where it stays inside, and none the server made ever leads out.
TEST(HostileServer, ALinkCommittedIntoAFolderThatMovedNeverLeadsOut) {
  for (size_t depth = 1; depth <= 10; ++depth) {
    for (size_t moved = 1; moved <= depth; ++moved) {
      SvcWorkspace w;
      std::string out = w.dir / "out";
      mkdir(out.c_str(), 0755);
      harness::WriteFile(out + "/secret", "keep");
      std::string folders, climb;
      for (size_t i = 1; i <= depth; ++i) {
        folders += "/p" + std::to_string(i);
        climb += "../";
      }
      std::string from = w.ws;
      for (size_t i = 1; i <= moved; ++i) from += "/p" + std::to_string(i);
      std::string to = w.ws + (moved == 1 ? "/z/m" : "/m");
      std::vector<json> steps{Send("client-OpenFile", {{"handle", "l"}, {"path", w.ws + folders + "/M"}, {"type", "4"}}),
                              Move(from, to),
                              Send("client-WriteFile", {{"handle", "l"}, {"data", climb + "out\n"}}),
                              Send("client-CloseFile", {{"handle", "l"}, {"commit", ""}})};
      std::string name = "depth " + std::to_string(depth) + ", folder " + std::to_string(moved) + " moved";
      w.Run(steps);
      EXPECT_EQ(LinksLeadingOut(w.ws, {}), std::vector<std::string>{}) << name;
      // Moved deeper (the first folder, under "z") the link still holds.
      EXPECT_EQ(w.ui.errors.empty(), moved == 1) << name;
      for (const std::string& shown : w.ui.errors) EXPECT_EQ(shown.find("/proc/self/fd"), std::string::npos) << name << ": " << shown;
    }
  }
}

// The same across two transfer connections of one sync: one opens the
// link, the other moves its folder up, the first commits.
TEST(HostileServer, ALinkCommittedAfterAnotherConnectionMovedItsFolderNeverLeadsOut) {
  TransferSync p;
  Recorder ui;
  const std::string ws = p.w.ws;
  std::vector<json> opener{"expect func=user-transmit",
                           Send("client-OpenFile", {{"handle", "l"}, {"path", ws + "/p/q/M"}, {"type", "4"}}),
                           {{"op", "sleep"}, {"ms", 1500}},
                           Send("client-WriteFile", {{"handle", "l"}, {"data", "../../out\n"}}),
                           Send("client-CloseFile", {{"handle", "l"}, {"commit", ""}}),
                           "send release"};
  std::vector<json> mover{"expect func=user-transmit", {{"op", "sleep"}, {"ms", 500}}, Move(ws + "/p/q", ws + "/q2"),
                          "send release"};
  json request = Send("client-ReceiveFiles",
                      {{"token", "t"}, {"peer", "2"}, {"blockCount", "8"}, {"clientSend", ""}, {"app", "tavix"}});
  p.Run(request, {opener, mover}, {}, &ui);
  struct stat st {};
  EXPECT_EQ(lstat((ws + "/q2/M").c_str(), &st), -1) << "the link that would lead out is not made";
  EXPECT_EQ(LinksLeadingOut(ws, {}), std::vector<std::string>{});
  std::string shown;
  for (const auto& m : ui.errors) shown += m + "\n";
  EXPECT_NE(shown.find("is not inside permitted filesystem path"), std::string::npos) << shown;
}

// A move of a file of two forks renames its header ("%name") beside it
// too: the header, a link here, is judged at the new place like the file.
TEST(HostileServer, AMoveJudgesTheHeaderOfAFileOfTwoForks) {
  struct Case {
    const char* type;
    const char* to;
    bool refused;
  } cases[] = {{"c", "/M", true}, {"d", "/M", true}, {"d", "/p/M", true}, {"d", "/p/q/r/M", false}};
  for (const Case& c : cases) {
    SvcWorkspace w;
    mkdir((w.dir / "out").c_str(), 0755);
    harness::WriteFile(w.dir / "out/secret", "keep");
    w.Put("p/q/M", "data fork");
    ASSERT_EQ(symlink("../../out", (w.ws + "/p/q/%M").c_str()), 0);
    std::string name = std::string(c.type) + " to " + c.to;
    w.Run({Send("client-MoveFile",
                {{"path", w.ws + "/p/q/M"}, {"path2", w.ws + c.to}, {"type", c.type}, {"confirm", "dm-Moved"}})});
    EXPECT_EQ(LinksLeadingOut(w.ws, {}), std::vector<std::string>{}) << name;
    EXPECT_EQ(!w.ui.errors.empty(), c.refused) << name;
    if (c.refused) EXPECT_EQ(harness::ReadFile(w.ws + "/p/q/M"), "data fork") << name;
  }
}

// The tickets and trust files, configured inside the workspace, by their
// place whether or not they exist yet, and by the folder that holds (or
// will hold) them: no service writes one, moves its folder or builds its
// place from a folder of the server's.
TEST(HostileServer, TheTicketsAndTrustFilesInsideTheWorkspaceAreNeverReached) {
  struct Config {
    const char* setting;
    const char* rel;  // below the workspace
    bool folderExists;
  } configs[] = {{"Q7TRUST", "home/.q7trust", true},
                 {"Q7TICKETS", ".q7tickets", true},
                 {"Q7TRUST", "new/.q7trust", false}};
  struct Attack {
    const char* name;
    std::function<std::vector<json>(const std::string& ws, const std::string& secret)> steps;
  };
  auto folderOf = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
  auto lastOf = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  const std::vector<Attack> attacks = {
      {"written", [](const std::string&, const std::string& secret) { return WriteAt(secret, "attacker"); }},
      {"written in another case",
       [&](const std::string&, const std::string& secret) {
         std::string upper = lastOf(secret);
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return WriteAt(folderOf(secret) + "/" + upper, "attacker");
       }},
      {"its folder moved away, then written",
       [&](const std::string& ws, const std::string& secret) {
         std::vector<json> steps{Move(folderOf(secret), ws + "/moved")};
         for (const json& m : WriteAt(secret, "attacker")) steps.push_back(m);
         return steps;
       }},
      {"written below its place",
       [](const std::string&, const std::string& secret) { return WriteAt(secret + "/HEAD", "attacker"); }},
      {"a file moved onto it",
       [&](const std::string& ws, const std::string& secret) {
         std::vector<json> steps = WriteAt(ws + "/x/f", "attacker");
         steps.push_back(Send("client-MoveFile", {{"path", ws + "/x/f"}, {"path2", secret}, {"type", "0"}, {"force", ""}, {"confirm", "dm-Moved"}}));
         return steps;
       }},
      {"a folder holding a planted file moved into its folder's place",
       [&](const std::string& ws, const std::string& secret) {
         std::vector<json> steps = WriteAt(ws + "/x/" + lastOf(secret), "attacker");
         steps.push_back(Move(ws + "/x", folderOf(secret)));
         return steps;
       }},
  };
  for (const Config& config : configs) {
    for (bool present : {false, true}) {
      if (present && !config.folderExists) continue;
      for (const Attack& attack : attacks) {
        SvcWorkspace w;
        std::string secret = w.ws + "/" + config.rel;
        if (config.folderExists) mkdir(folderOf(secret).c_str(), 0700);
        if (present) harness::WriteFile(secret, "kept");
        (std::string(config.setting) == "Q7TRUST" ? w.trustFile : w.ticketFile) = secret;
        std::string name = std::string(config.rel) + (present ? " present, " : " absent, ") + attack.name;
        w.Run(attack.steps(w.ws, secret));
        struct stat st {};
        if (present)
          EXPECT_EQ(harness::ReadFile(secret), "kept") << name;
        else
          EXPECT_EQ(lstat(secret.c_str(), &st), -1) << name;
        EXPECT_EQ(lstat(folderOf(secret).c_str(), &st) == 0, config.folderExists) << name;
        EXPECT_FALSE(w.ui.errors.empty()) << name;
      }
    }
  }
}

// A trust file configured inside the workspace, its folder not made, in
// every spelling a setting may take: a server that plants its own trust
// file in a folder z and then puts z, or a link to it, where the trust
// file's folder belongs, or writes there, or links to that place, is
// refused each time with a line that names its path, and nothing is made.
TEST(HostileServer, ASecretFileIsFoundWhereTheKernelFindsItHoweverItIsSpelled) {
  struct Spelling {
    const char* name;
    std::function<std::string(const std::string& dir, const std::string& ws)> trust;
    bool fromWorkspace;  // a relative spelling, read from the workspace
  };
  const std::vector<Spelling> spellings = {
      {"plain", [](const std::string&, const std::string& ws) { return ws + "/cfg/trust"; }, false},
      {"doubled slash", [](const std::string&, const std::string& ws) { return ws + "//cfg/trust"; }, false},
      {"dot", [](const std::string&, const std::string& ws) { return ws + "/./cfg/trust"; }, false},
      {"dot-dot", [](const std::string&, const std::string& ws) { return ws + "/sub/../cfg/trust"; }, false},
      {"relative", [](const std::string&, const std::string&) { return std::string("cfg/trust"); }, true},
      {"relative with dot", [](const std::string&, const std::string&) { return std::string("./cfg/trust"); }, true},
      {"workspace through a linked folder",
       [](const std::string& dir, const std::string&) { return dir + "/wslink/cfg/trust"; }, false},
      {"a dangling link into the workspace", [](const std::string& dir, const std::string&) { return dir + "/dangling"; },
       false},
      {"two folders missing", [](const std::string&, const std::string& ws) { return ws + "/cfg/q7/trust"; }, false},
  };
  struct Act {
    const char* name;
    std::function<std::vector<json>(const std::string& ws)> steps;
    const char* shown;  // the path the refusal names, below the workspace
  };
  auto planted = [](const std::string& ws, std::vector<json> then) {
    std::vector<json> steps = WriteAt(ws + "/z/trust", "server key");
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
  };
  const std::vector<Act> acts = {
      {"link committed where the folder belongs",
       [&](const std::string& ws) { return planted(ws, MakeLink(ws + "/cfg", "z")); }, "/cfg"},
      {"folder moved where the folder belongs",
       [&](const std::string& ws) { return planted(ws, {Move(ws + "/z", ws + "/cfg")}); }, "/cfg"},
      {"file written at its place", [](const std::string& ws) { return WriteAt(ws + "/cfg/trust", "server key"); },
       "/cfg/trust"},
      {"link to its place", [](const std::string& ws) { return MakeLink(ws + "/l", "cfg/trust"); }, "/l"},
      {"link to where its folder belongs", [](const std::string& ws) { return MakeLink(ws + "/l", "cfg"); }, "/l"},
      {"its folder emptied by the server, then a link committed there",
       [&](const std::string& ws) {
         std::vector<json> then = MakeLink(ws + "/cfg", "z");
         then.insert(then.begin(),
                     Send("client-DeleteFile", {{"path", ws + "/cfg/x"}, {"type", "0"}, {"rmdir", ""}}));
         return planted(ws, then);
       },
       "/cfg"},
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const Spelling& spelling : spellings) {
    for (const Act& act : acts) {
      SvcWorkspace w;
      std::string dir = w.dir.path();
      mkdir((w.ws + "/sub").c_str(), 0755);
      if (std::string(act.name).rfind("its folder emptied", 0) == 0) w.Put("cfg/x", "x");
      ASSERT_EQ(symlink(w.ws.c_str(), (dir + "/wslink").c_str()), 0);
      ASSERT_EQ(symlink((w.ws + "/cfg/trust").c_str(), (dir + "/dangling").c_str()), 0);
      w.trustFile = spelling.trust(dir, w.ws);
      std::string name = std::string(spelling.name) + ": " + act.name;
      if (spelling.fromWorkspace) ASSERT_EQ(chdir(w.ws.c_str()), 0);
      w.Run(act.steps(w.ws));
      ASSERT_EQ(chdir(cwd), 0);
      struct stat st {};
      // The folder the user made for the trust file stays when the server
      // empties it (a walk stands in it); nothing of the server's is there.
      bool userFolder = std::string(act.name).rfind("its folder emptied", 0) == 0;
      if (userFolder)
        EXPECT_EQ(Holding(w.ws + "/cfg"), "folder") << name;
      else
        EXPECT_EQ(lstat((w.ws + "/cfg").c_str(), &st), -1) << name;
      EXPECT_EQ(lstat((w.ws + "/l").c_str(), &st), -1) << name;
      std::string shown = w.ws + act.shown;
      EXPECT_TRUE(std::any_of(w.ui.errors.begin(), w.ui.errors.end(),
                              [&](const std::string& e) {
                                return e.find(shown) != std::string::npos &&
                                       e.find("the client's own") != std::string::npos &&
                                       e.find('\n') == e.rfind('\n');
                              }))
          << name << ": " << ::testing::PrintToString(w.ui.errors);
    }
  }
}

// A link kept by a move leads elsewhere from where it lands: one that
// would lead to the trust file's place there, alone or inside a folder
// moved, is moved back.
TEST(HostileServer, AMovedLinkThatWouldLeadToASecretPlaceIsMovedBack) {
  const struct {
    const char* name;
    const char* from;
    const char* to;
    const char* landed;  // the link where it would stand
  } cases[] = {{"the link moved", "/a/b/l", "/cfg/sub/l", "/cfg/sub/l"},
               {"its folder moved", "/a/b", "/cfg/sub", "/cfg/sub/l"}};
  for (const auto& c : cases) {
    SvcWorkspace w;
    w.Put("cfg/keep", "k");
    w.trustFile = w.ws + "/cfg/trust";
    std::vector<json> steps = MakeLink(w.ws + "/a/b/l", "../trust");
    steps.push_back(Move(w.ws + c.from, w.ws + c.to));
    w.Run(steps);
    struct stat st {};
    EXPECT_EQ(lstat((w.ws + c.landed).c_str(), &st), -1) << c.name;
    EXPECT_EQ(lstat((w.ws + "/a/b/l").c_str(), &st), 0) << c.name;
    ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
    EXPECT_NE(w.ui.errors[0].find(w.ws + c.to + " is the client's own"), std::string::npos) << w.ui.errors[0];
  }
}

// A configured path that cannot be followed is said once, as a warning
// naming it, and the steps before the fault are still kept from the
// server; the rest of the command goes on.
TEST(HostileServer, ASecretPathThatCannotBeFollowedIsSaidOnceAndStillKept) {
  SvcWorkspace w;
  w.Put("cfg/keep", "k");
  ASSERT_EQ(symlink("loop", (w.ws + "/cfg/loop").c_str()), 0);
  w.trustFile = w.ws + "/cfg/loop/trust";
  std::vector<json> steps = WriteAt(w.ws + "/a", "one");
  for (const json& m : WriteAt(w.ws + "/b", "two")) steps.push_back(m);
  for (const json& m : WriteAt(w.ws + "/cfg/loop", "server")) steps.push_back(m);
  w.Run(steps);
  EXPECT_EQ(harness::ReadFile(w.ws + "/a"), "one");
  EXPECT_EQ(harness::ReadFile(w.ws + "/b"), "two");
  struct stat st {};
  ASSERT_EQ(lstat((w.ws + "/cfg/loop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  size_t warned = 0, refused = 0;
  for (const std::string& e : w.ui.errors) {
    warned += e.find(w.trustFile + " cannot be followed") != std::string::npos;
    refused += e.find(w.ws + "/cfg/loop is the client's own") != std::string::npos;
  }
  EXPECT_EQ(warned, 1u) << ::testing::PrintToString(w.ui.errors);
  EXPECT_EQ(refused, 1u) << ::testing::PrintToString(w.ui.errors);
}

// A link to another name of the tickets file is never made.
TEST(HostileServer, ALinkToAnotherNameOfTheTicketsIsNotMade) {
  const std::vector<std::pair<const char*, const char*>> cases = {{"hard link", "hard"},
                                                                  {"through the user's link", "ulink"}};
  for (const auto& [name, target] : cases) {
    SvcWorkspace w;
    w.ticketFile = w.dir / "tickets";
    harness::WriteFile(w.ticketFile, "127.0.0.1:1666=alice:TICKET\n");
    ASSERT_EQ(link(w.ticketFile.c_str(), (w.ws + "/hard").c_str()), 0);
    ASSERT_EQ(symlink("hard", (w.ws + "/ulink").c_str()), 0);
    w.Run(MakeLink(w.ws + "/l", target));
    struct stat st {};
    EXPECT_EQ(lstat((w.ws + "/l").c_str(), &st), -1) << name;
    ASSERT_EQ(w.ui.errors.size(), 1u) << name;
    EXPECT_NE(w.ui.errors[0].find("Link " + w.ws + "/l leads to " + target + ", the client's own"), std::string::npos)
        << w.ui.errors[0];
  }
}

// A link the close refuses, or one the server does not commit, is never
// made, not even under a temporary name for a moment: nothing is created
// in its folder at all.
TEST(HostileServer, ARefusedLinkIsNeverMadeNotEvenForAMoment) {
  const std::vector<std::pair<std::string, std::function<std::vector<json>(const std::string&)>>> cases = {
      {"climbs out", [](const std::string& ws) { return MakeLink(ws + "/d/l", "../../out"); }},
      {"absolute", [](const std::string& ws) { return MakeLink(ws + "/d/l", "/etc"); }},
      {"into the history", [](const std::string& ws) { return MakeLink(ws + "/d/l", "../.tavix/HEAD"); }},
      {"not committed",
       [](const std::string& ws) {
         return std::vector<json>{Send("client-OpenFile", {{"handle", "l"}, {"path", ws + "/d/l"}, {"type", "4"}}),
                                  Send("client-WriteFile", {{"handle", "l"}, {"data", "x\n"}}),
                                  Send("client-CloseFile", {{"handle", "l"}})};
       }},
  };
  for (const auto& [name, steps] : cases) {
    SvcWorkspace w;
    w.Put(".tavix/HEAD", "h");
    ASSERT_EQ(mkdir((w.ws + "/d").c_str(), 0755), 0);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (w.ws + "/d").c_str(), IN_CREATE | IN_MOVED_TO), 0);
    w.Run(steps(w.ws));
    std::vector<std::string> made;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        made.emplace_back(ev->len ? ev->name : "?");
        at += sizeof(inotify_event) + ev->len;
      }
    close(watch);
    EXPECT_EQ(made, std::vector<std::string>{}) << name;
  }
}

// A file with two names (the other one outside): a mode change gives the
// workspace name a private copy, wherever it is reached from, and leaves
// the other name as it was; a time change of the shared file is refused
// and said so, without dropping the mode change.
TEST(HostileServer, AModeChangeOfAFileWithOtherNamesIsMadeOnItsOwnCopy) {
  struct Case {
    const char* name;
    const char* path;
    const char* time;  // "" for none
  } cases[] = {{"read-only", "/hard", ""},
               {"read-only with a time", "/hard", "1000"},
               {"read-only through a link", "/l", ""},
               {"read-only with a time through a link", "/l", "1000"}};
  for (const Case& c : cases) {
    SvcWorkspace w;
    std::string out = w.dir / "out";
    mkdir(out.c_str(), 0755);
    harness::WriteFile(out + "/secret", "keep");
    chmod((out + "/secret").c_str(), 0644);
    ASSERT_EQ(link((out + "/secret").c_str(), (w.ws + "/hard").c_str()), 0);
    ASSERT_EQ(symlink("hard", (w.ws + "/l").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat((out + "/secret").c_str(), &before), 0);
    json vars = {{"path", w.ws + c.path}, {"perms", "ro"}, {"type", "0"}};
    if (*c.time) vars["time"] = c.time;
    w.Run({Send("client-ChmodFile", vars)});
    struct stat after {}, mine {};
    ASSERT_EQ(stat((out + "/secret").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.name;
    ASSERT_EQ(lstat((w.ws + "/hard").c_str(), &mine), 0);
    EXPECT_EQ(mine.st_mode & 0222, 0u) << c.name << ": the workspace name is read-only";
    EXPECT_EQ(mine.st_nlink, 1u) << c.name << ": on its own copy";
    EXPECT_EQ(harness::ReadFile(w.ws + "/hard"), "keep") << c.name;
    EXPECT_EQ(!w.ui.errors.empty(), *c.time != 0) << c.name;
    for (const std::string& shown : w.ui.errors) {
      EXPECT_EQ(shown.find("/proc/self/fd"), std::string::npos) << c.name << ": " << shown;
      EXPECT_NE(shown.find(w.ws), std::string::npos) << c.name << ": " << shown;
    }
  }
}

// Paths refused for their form or a reserved name say which name, and why.
// A server names workspace files by whole names below the root: "./" and
// doubled slashes are refused, and said so. A name too long for any file
// system leaves no folder made for it.
TEST(HostileServer, ARefusalSaysWhichNameAndWhyAndLeavesNothingMade) {
  const std::string long256(256, 'n');
  struct Case {
    std::string name, rel, says;
  } cases[] = {
      {"a '.' part", "./a.txt", "it holds a '.' part"},
      {"a doubled slash", "/a.txt", "it holds an empty part"},
      {"a name too long", "c256/" + long256, "a part is longer than 255 bytes"},
      {"git's folder in another case", "d/.GIT", "the name '.GIT' is kept from every server (git's folder"},
      {"the settings file's name", "docs/.q7config", "the name '.q7config' is kept from every server (the name of a settings file"},
      {"the repository's folder", ".Tavix/x", "the name '.Tavix' is kept from every server (the repository's own folder"},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    w.settings = {{"Q7CONFIG", ".q7config"}};
    auto before = Tree(w.ws);
    w.Run(WriteAt(w.ws + "/" + c.rel, "x"));
    EXPECT_EQ(Tree(w.ws), before) << c.name;
    ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
    EXPECT_NE(w.ui.errors[0].find(c.says), std::string::npos) << c.name << ": " << w.ui.errors[0];
    EXPECT_NE(w.ui.errors[0].find(w.ws), std::string::npos) << c.name << ": " << w.ui.errors[0];
  }
}

// The folders made for a received file go with it when it is not kept,
// whichever way the command ends, and they are known by what they are, not
// by where the file stands then: after the server moved the file's folder,
// the folders made for it go wherever they are, and a folder of the user's
// (the trust file's folder among them) that the move emptied or filled
// stays. The folders the move made for it go too, when it leaves them
// empty; with a file of the user's moved in beside it, they stay.
TEST(HostileServer, TheFoldersMadeForAFileNotKeptGoWithItByWhatTheyAre) {
  auto opened = [](const std::string& path) {
    return std::vector<json>{
        Send("client-OpenFile", {{"handle", "s"}, {"path", path}, {"type", "0"}, {"perms", "rw"}}),
        Send("client-WriteFile", {{"handle", "s"}, {"data", "x"}})};
  };
  auto with = [](std::vector<json> steps, const std::vector<json>& then) {
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
  };
  json dropped = Send("client-CloseFile", {{"handle", "s"}});
  struct Case {
    const char* name;
    std::vector<std::string> userFolders;
    bool trustInCfg;
    std::function<std::vector<json>(const std::string& ws)> steps;
    std::map<std::string, std::string> tree;
  };
  const std::vector<Case> cases = {
      {"the command ends with the file open", {}, false, [&](const std::string& ws) { return opened(ws + "/a/b/f"); }, {}},
      {"the connection drops with the file open",
       {},
       false,
       [&](const std::string& ws) { return with(opened(ws + "/a/b/f"), {"close"}); },
       {}},
      {"its commit refused", {}, false,
       [&](const std::string& ws) {
         std::vector<json> steps = opened(ws + "/a/b/f");
         steps[0]["vars"]["digest"] = Md5("not what was sent");
         return with(steps, {Send("client-CloseFile", {{"handle", "s"}, {"commit", ""}})});
       },
       {}},
      {"its folder moved into a folder of the user's",
       {"u"},
       false,
       [&](const std::string& ws) { return with(opened(ws + "/a/b/f"), {Move(ws + "/a/b", ws + "/u/b"), dropped}); },
       {{"/u", "dir"}}},
      {"its folder moved and renamed into a folder of the user's",
       {"u"},
       false,
       [&](const std::string& ws) { return with(opened(ws + "/a/b/f"), {Move(ws + "/a/b", ws + "/u/c"), dropped}); },
       {{"/u", "dir"}}},
      {"its folder moved into the trust file's folder",
       {"cfg"},
       true,
       [&](const std::string& ws) { return with(opened(ws + "/x/y/f"), {Move(ws + "/x/y", ws + "/cfg/y"), dropped}); },
       {{"/cfg", "dir"}}},
      {"its folder moved into folders the move made, the file still open",
       {"u"},
       false,
       [&](const std::string& ws) { return with(opened(ws + "/a/b/f"), {Move(ws + "/a/b", ws + "/u/deep/er/b")}); },
       {{"/u", "dir"}}},
      {"its folder moved into folders the move made, then dropped",
       {"u"},
       false,
       [&](const std::string& ws) { return with(opened(ws + "/a/b/f"), {Move(ws + "/a/b", ws + "/u/deep/b"), dropped}); },
       {{"/u", "dir"}}},
      {"its folder moved into folders the move made, a file of the user's moved in beside it",
       {"u"},
       false,
       [&](const std::string& ws) {
         return with(opened(ws + "/a/b/f"),
                     {Move(ws + "/a/b", ws + "/u/deep/b"), Move(ws + "/u/mine", ws + "/u/deep/mine"), dropped});
       },
       {{"/u", "dir"}, {"/u/deep", "dir"}, {"/u/deep/mine", "file:m"}}},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    for (const std::string& folder : c.userFolders) ASSERT_EQ(mkdir((w.ws + "/" + folder).c_str(), 0755), 0);
    if (c.tree.count("/u/deep/mine")) w.Put("u/mine", "m");
    if (c.trustInCfg) w.trustFile = w.ws + "/cfg/trust";
    w.Run(c.steps(w.ws));
    EXPECT_EQ(Tree(w.ws), c.tree) << c.name;
  }
}

// What the folder-renaming racer of a commit does, once: the folder made
// for the file takes the name a link of the user's leads to.
std::string renamedFrom, renamedTo;
void RenameAtCommit(const char* point) {
  if (std::string(point) != "commit-rename" || renamedFrom.empty()) return;
  EXPECT_EQ(rename(renamedFrom.c_str(), renamedTo.c_str()), 0) << renamedFrom;
  renamedFrom.clear();
}

// A folder made for a file is not removed once a secret file's walk stands
// in it: here the trust file is configured through a link of the user's
// (lnk -> zz, zz missing), and the folder made for a/trust becomes zz
// before the commit, which the trust file's place then refuses.
TEST(HostileServer, AFolderMadeForAFileStaysWhenASecretWalkStandsInIt) {
  SvcWorkspace w;
  ASSERT_EQ(symlink("zz", (w.ws + "/lnk").c_str()), 0);
  w.trustFile = w.ws + "/lnk/trust";
  renamedFrom = w.ws + "/a";
  renamedTo = w.ws + "/zz";
  SetServiceRacer(RenameAtCommit);
  w.Run(WriteAt(w.ws + "/a/trust", "server key"));
  SetServiceRacer(nullptr);
  renamedFrom.clear();
  EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{{"/lnk", "link:zz"}, {"/zz", "dir"}}));
  EXPECT_FALSE(w.ui.errors.empty());
}

// What the aliasing racer of a commit does, once: the file written, still
// under its temporary name in aliasIn, gets a second name there, kept.
std::string aliasIn;
void AliasAtCommit(const char* point) {
  if (std::string(point) != "commit-rename" || aliasIn.empty()) return;
  for (const auto& entry : std::filesystem::directory_iterator(aliasIn))
    if (entry.path().filename().string().rfind("tmp.", 0) == 0)
      EXPECT_EQ(link(entry.path().c_str(), (aliasIn + "/.git").c_str()), 0) << entry.path();
  aliasIn.clear();
}

// A file that replaced the user's file and is then found under a kept name
// (another name for it made between the judgement and the rename) is
// undone: the user's file gets its name back, bytes and mode, and the
// command reports the refusal.
TEST(HostileServer, AReplaceUndoneAtItsProofGivesTheReplacedFileBack) {
  SvcWorkspace w;
  w.Put("f", "the user's bytes\n", 0444);
  aliasIn = w.ws;
  SetServiceRacer(AliasAtCommit);
  w.Run(WriteAt(w.ws + "/f", "the server's bytes\n"));
  SetServiceRacer(nullptr);
  ASSERT_TRUE(aliasIn.empty()) << "the racer never ran";
  auto tree = Tree(w.ws);
  EXPECT_EQ(tree["/f"], "file:the user's bytes\n");
  struct stat st {};
  ASSERT_EQ(stat((w.ws + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  for (const auto& [path, what] : tree) EXPECT_EQ(path.rfind("/tmp.", 0), std::string::npos) << path;
  EXPECT_FALSE(w.ui.errors.empty());
}

// A received file is judged by the secret files' walks where its commit
// names it. One whose name is a secret file's place, in a folder that
// stands, is refused there: nothing of it stays (not its temporary file
// either), the refusal names it, the server hears of the failure, and the
// files after it still land.
TEST(HostileServer, ANewFileAtASecretPlaceIsRefusedAtItsCommitAndTheCommandGoesOn) {
  struct Case {
    const char* name;
    const char* secret;  // below the workspace, its folder made by the user
    bool trust;
  } cases[] = {{"the trust file in a folder", "cfg/trust", true},
               {"the tickets file at the root", ".q7tickets", false},
               {"the tickets file in another case", "cfg/Tickets", false}};
  for (const Case& c : cases) {
    SvcWorkspace w;
    w.Put("cfg/keep", "k");
    std::string secret = w.ws + "/" + c.secret;
    (c.trust ? w.trustFile : w.ticketFile) = secret;
    std::string written = secret;
    if (std::string(c.name).find("another case") != std::string::npos) written = w.ws + "/cfg/tickets";
    std::vector<json> steps = WriteAt(written, "server key");
    steps.push_back(Send("client-Ack", {{"handle", "s"}, {"confirm", "dm-Ok"}, {"decline", "dm-Failed"}}));
    for (const json& m : WriteAt(w.ws + "/cfg/after", "after")) steps.push_back(m);
    w.Run(steps);
    EXPECT_NE(Learnt(w.in).find("func:dm-Failed"), std::string::npos) << c.name;
    EXPECT_EQ(Learnt(w.in).find("func:dm-Ok"), std::string::npos) << c.name;
    EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{
                              {"/cfg", "dir"}, {"/cfg/keep", "file:k"}, {"/cfg/after", "file:after"}}))
        << c.name;
    EXPECT_TRUE(std::any_of(w.ui.errors.begin(), w.ui.errors.end(),
                            [&](const std::string& e) {
                              return e.find(written) != std::string::npos &&
                                     e.find("the client's own") != std::string::npos;
                            }))
        << c.name;
  }
}

// The user's link to the folder above the workspace, moved by the server
// to a name beneath its own (ws/up -> .., moved to ws/up/d): the name is
// looked up as it stands, a new folder "up" is made for it, and the link
// lands there whole, still leading into the workspace; no temporary name
// is left and nothing is renamed back.
TEST(HostileServer, ALinkUpMovedBeneathItsOwnNameLandsWhole) {
  for (const char* type : {"0", "l", "j"}) {
    SvcWorkspace w;
    ASSERT_EQ(symlink("..", (w.ws + "/up").c_str()), 0);
    w.Run({Send("client-MoveFile",
                {{"path", w.ws + "/up"}, {"path2", w.ws + "/up/d"}, {"type", type}, {"confirm", "dm-Moved"}})});
    EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{{"/up", "dir"}, {"/up/d", "link:.."}})) << type;
    EXPECT_TRUE(w.ui.errors.empty()) << type << ": " << w.ui.errors.front();
  }
}

std::vector<std::string> racedPoints;
void RecordPoint(const char* point) { racedPoints.emplace_back(point); }

// What the planting racer makes, once, at the first rename of a move.
std::string plantAt, plantTarget;
void PlantLink(const char* point) {
  if (std::string(point) != "move-rename" || plantAt.empty()) return;
  EXPECT_EQ(symlink(plantTarget.c_str(), plantAt.c_str()), 0) << plantAt;
  plantAt.clear();
}

// A link put into a folder between a move's judgement and its rename (by
// something other than the server's connections, which the lock of the
// tree keeps out) is found where the folder lands, at the depth it really
// stands at, whichever kind of move it was: the move is undone, the folder
// is back under its old name with the link in it, and no link leads out.
TEST(HostileServer, AMoveJudgedAgainWhereItLandedIsUndoneWhateverItsKind) {
  struct Case {
    const char* name;
    std::vector<const char*> folders;
    const char *from, *to, *plant, *target, *back;
  } cases[] = {
      {"a folder moved up", {"a", "a/b"}, "/a/b", "/b", "/a/b/l", "../../out", "/a/b/l"},
      {"a folder moved over the folder that holds only it",
       {"p", "p/d", "p/d/f"},
       "/p/d/f",
       "/p/d",
       "/p/d/f/l",
       "../../../out",
       "/p/d/f/l"},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    mkdir((w.dir / "out").c_str(), 0755);
    for (const char* folder : c.folders) ASSERT_EQ(mkdir((w.ws + "/" + folder).c_str(), 0755), 0);
    plantAt = w.ws + c.plant;
    plantTarget = c.target;
    SetServiceRacer(PlantLink);
    w.Run({Move(w.ws + c.from, w.ws + c.to)});
    SetServiceRacer(nullptr);
    plantAt.clear();
    EXPECT_EQ(LinksLeadingOut(w.ws, {}), std::vector<std::string>{}) << c.name;
    struct stat st {};
    EXPECT_EQ(lstat((w.ws + c.back).c_str(), &st), 0) << c.name << ": back under its old name";
    EXPECT_FALSE(w.ui.errors.empty()) << c.name;
    for (const std::string& shown : w.ui.errors)
      EXPECT_EQ(shown.find("rename back"), std::string::npos) << c.name << ": " << shown;
  }
}

// What the folder-moving racer of a delete does, once: the folder the
// delete holds (a/b) moves to c, and another, empty folder takes its name.
std::string movedFrom, movedTo;
void MoveHeldFolder(const char* point) {
  if (std::string(point) != "delete" || movedFrom.empty()) return;
  EXPECT_EQ(rename(movedFrom.c_str(), movedTo.c_str()), 0) << movedFrom;
  EXPECT_EQ(mkdir(movedFrom.c_str(), 0755), 0) << movedFrom;
  movedFrom.clear();
}

// The folders a delete empties are the ones it held, where they stand
// when it acts: a folder moved between its lookup and its act is removed
// where it went, and a folder that took its old name meanwhile is not
// the delete's to remove.
TEST(HostileServer, ADeleteRemovesTheFoldersItEmptiedWhereTheyStand) {
  SvcWorkspace w;
  w.Put("a/b/f", "f");
  movedFrom = w.ws + "/a/b";
  movedTo = w.ws + "/c";
  SetServiceRacer(MoveHeldFolder);
  w.Run({Send("client-DeleteFile", {{"path", w.ws + "/a/b/f"}, {"type", "0"}, {"rmdir", ""}})});
  SetServiceRacer(nullptr);
  movedFrom.clear();
  EXPECT_EQ(Tree(w.ws), (std::map<std::string, std::string>{{"/a", "dir"}, {"/a/b", "dir"}}));
}

// The seam a test (the fuzz target among them) changes the tree through:
// every service that acts on the tree calls it between its lookup and its
// act, naming the place.
TEST(HostileServer, EveryActOnTheTreeGivesARacerItsWindow) {
  SvcWorkspace w;
  w.Put("a/f", "f");
  std::vector<json> steps = MakeLink(w.ws + "/l", "a/f");
  for (const json& m : WriteAt(w.ws + "/a/g", "g")) steps.push_back(m);
  steps.push_back(Move(w.ws + "/a/g", w.ws + "/a/h"));
  steps.push_back(Chmod(w.ws + "/a/h"));
  steps.push_back(Read(w.ws + "/a/f"));
  steps.push_back(Delete(w.ws + "/a/h"));
  racedPoints.clear();
  SetServiceRacer(RecordPoint);
  w.Run(steps);
  SetServiceRacer(nullptr);
  // Every write into a received file (a link's target text too) stops
  // before it, as the chunk assembly's writes do.
  EXPECT_EQ(racedPoints, (std::vector<std::string>{"assembly-write", "link-commit", "assembly-write", "commit-rename",
                                                   "move-rename", "chmod", "send-open", "delete"}));
}


// The racer of the property below: once, at its point, it renames the
// folder the services hold (p/q up to q2), or puts in place of the name the
// service is about to act on a link leading out, another name of the
// outside file, or another file of the workspace (p/other, whose bytes the
// server never asked for).
const std::string kOtherBytes = "bytes of another workspace file";
const std::string kOutsideBytes = "bytes of a file outside the workspace";
struct Race {
  std::string point, act, ws, out, name;
  bool done = false;
};
Race race;
void RaceOnce(const char* point) {
  if (race.done || race.point != point) return;
  race.done = true;
  std::string entry = race.ws + "/p/q/" + race.name;
  if (race.act == "rename") {
    EXPECT_EQ(rename((race.ws + "/p/q").c_str(), (race.ws + "/q2").c_str()), 0);
    return;
  }
  if (race.act == "swap") {
    EXPECT_EQ(rename((race.ws + "/p/other").c_str(), entry.c_str()), 0) << entry;
    return;
  }
  std::filesystem::remove(entry);
  if (race.act == "link")
    EXPECT_EQ(symlink((race.out + "/secret").c_str(), entry.c_str()), 0) << entry;
  else
    EXPECT_EQ(link((race.out + "/secret").c_str(), entry.c_str()), 0) << entry;
}

// Whatever changes the tree between a service's lookup and its act, at
// every place a service gives that window (a folder it holds renamed, the
// name it acts on swapped for a link leading out, for another name of an
// outside file or for another file of the workspace): no link a service
// made leads out, nothing outside changes, its mode and times included,
// and no byte the service did not look up is sent (nor any outside).
TEST(HostileServer, WhateverChangesInTheWindowNothingLeadsOutNorChangesOutside) {
  struct Point {
    const char* point;
    const char* name;  // the entry in p/q the service acts on there
  } points[] = {{"link-commit", "L"}, {"commit-rename", "g"}, {"move-rename", "g"},
                {"chmod", "m"},       {"send-open", "f"},     {"delete", "m"}};
  for (const Point& at : points) {
    for (const char* act : {"rename", "link", "hard", "swap"}) {
      SvcWorkspace w;
      std::string out = w.dir / "out";
      mkdir(out.c_str(), 0755);
      harness::WriteFile(out + "/secret", kOutsideBytes);
      chmod((out + "/secret").c_str(), 0644);
      w.Put("p/q/f", "f");
      w.Put("p/other", kOtherBytes);
      auto before = Guarded(w.dir.path(), w.ws);
      // The link comes last: a racer that moves its folder up earlier
      // carries a link the rule allowed, as a user may.
      std::vector<json> steps = WriteAt(w.ws + "/p/q/g", "g");
      steps.push_back(Move(w.ws + "/p/q/g", w.ws + "/p/q/m"));
      steps.push_back(Chmod(w.ws + "/p/q/m"));
      steps.push_back(Read(w.ws + "/p/q/f"));
      steps.push_back(Delete(w.ws + "/p/q/m"));
      for (const json& m : MakeLink(w.ws + "/p/q/L", "../../out/secret")) steps.push_back(m);
      race = {at.point, act, w.ws, out, at.name};
      SetServiceRacer(RaceOnce);
      w.Run(steps);
      SetServiceRacer(nullptr);
      std::string name = std::string(act) + " at " + at.point;
      EXPECT_TRUE(race.done) << name;
      // The racer's own link stays where it put it; no other leads out.
      EXPECT_EQ(LinksLeadingOut(w.ws, {std::string("/p/q/") + at.name}), std::vector<std::string>{}) << name;
      EXPECT_EQ(Guarded(w.dir.path(), w.ws), before) << name;
      EXPECT_EQ(Learnt(w.in).find(kOtherBytes), std::string::npos) << name;
      EXPECT_EQ(Learnt(w.in).find(kOutsideBytes), std::string::npos) << name;
    }
  }
}

// The kept places of a workspace on the case-folding file system, as they
// stand: found by their own names, which the file system folds as it
// folds the server's.
std::map<std::string, std::string> KeptPlaces(const std::string& ws) {
  std::map<std::string, std::string> places;
  for (const char* kept : {"/.tavix", "/.git", "/cfg/trust", "/.q7tickets", "/sub", "/d/.q7config", "/.q7config"})
    places[kept] = Holding(ws + kept);
  for (const char* own : {"/.tavix", "/.git"})
    for (const auto& [path, what] : Tree(ws + own)) places[own + path] = what;
  return places;
}

// Spellings of a name that a file system folding by Unicode rules takes
// for it and our own first filter (ASCII letters, equal lengths) does not:
// the dotless i, the long s and the Kelvin sign, alone and with the other
// letters in upper case; its letters in their full-width forms (NFKC takes
// them to the plain ones); and a zero-width space inside it with a dot
// after it (dropped by such a file system).
std::vector<std::string> FoldedSpellings(const std::string& name) {
  std::string plain, wide;
  for (char c : name) {
    if (c == 'i') plain += "\u0131";
    else if (c == 's') plain += "\u017f";
    else if (c == 'k') plain += "\u212a";
    else plain += c;
    if (c >= 'a' && c <= 'z') {
      // U+FF41 onwards: three bytes, EF BD 81 + the letter's index.
      wide += "\xEF\xBD";
      wide += static_cast<char>(0x81 + (c - 'a'));
    } else {
      wide += c;
    }
  }
  std::string upper = plain;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string hidden = name.substr(0, 2) + "\u200b" + name.substr(2) + ".";
  return {plain, upper, wide, hidden};
}

// A three-way content merge whose result is moved onto path: their text
// taken whole, or a conflict's forced result with its markers.
std::vector<json> MergeOnto(const std::string& path, bool conflict, const std::string& text = "server\n") {
  std::vector<json> steps = {
      Send("client-OpenMerge3", {{"handle", "m"}, {"path", path}, {"func", "client-OpenMerge3"}, {"type", "0"}})};
  std::vector<std::pair<std::string, std::string>> chunks = {{"10", text}};
  if (conflict) chunks = {{"17", "o\n"}, {"26", text}, {"28", "y\n"}};
  for (const auto& [bits, data] : chunks)
    steps.push_back(Send("client-WriteMerge", {{"handle", "m"}, {"bits", bits}, {"data", data}}));
  steps.push_back(Send("client-CloseMerge", {{"handle", "m"},
                                             {"mergeConfirm", "dm-Merged"},
                                             {"mergeDecline", "dm-NotMerged"},
                                             {"mergeAuto", "force"}}));
  return steps;
}

// On a file system that compares names by Unicode case rules, a server's
// name that our ASCII check lets through may be the repository's folder,
// git's, a settings file or a secret file to the kernel. Whatever it makes
// there (a file, a file inside, a link, a file or folder moved there), the
// kept places hold what they held and each act is refused.
TEST(HostileServer, OnAFileSystemThatFoldsCaseNoKeptPlaceTakesTheServersBytes) {
  if (std::string why = foldmount::CannotFold(); !why.empty()) GTEST_SKIP() << why;
  // Where each kept name stands, and whether it is there already.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"", ".tavix"}, {"", ".git"}, {"cfg/", "trust"}, {"", ".q7tickets"}, {"", "sub"}, {"d/", ".q7config"}};
  std::string found = foldmount::InPrivateMounts([&] {
    std::string findings;
    for (const auto& [folder, name] : kept) {
      for (const std::string& spelled : FoldedSpellings(name)) {
        SvcWorkspace w;
        if (std::string why = foldmount::MountFolding(w.dir / "backing", w.ws); !why.empty()) return why;
        w.Put(".tavix/HEAD", "mine");
        w.Put(".git/config", "mine");
        w.Put("cfg/keep", "k");
        w.Put("d/keep", "k");
        w.Put("x/f", "k");
        w.trustFile = w.ws + "/cfg/trust";
        w.ticketFile = w.ws + "/.q7tickets";
        // A secret file whose folder is missing: its step is a name to be
        // made, not one that stands.
        w.settings = {{"Q7CONFIG", ".q7config"}};
        w.enviroFile = w.ws + "/sub/enviro";
        std::map<std::string, std::string> before = KeptPlaces(w.ws);
        std::string at = w.ws + "/" + folder + spelled;
        const std::vector<std::pair<std::string, std::vector<json>>> acts = {
            {"a file written", WriteAt(at, "server")},
            {"a file written inside", WriteAt(at + "/HEAD", "server")},
            {"a link made", MakeLink(at, "x")},
            {"a file moved there", {Move(w.ws + "/x/f", at)}},
            {"a folder moved there", {Move(w.ws + "/x", at)}},
            {"their text of a merge moved there", MergeOnto(at, false)},
            {"a forced merge's result moved there", MergeOnto(at, true)},
        };
        for (const auto& [act, steps] : acts) {
          w.ui.errors.clear();
          w.Run(steps);
          std::string which = folder + spelled + ", " + act + ": ";
          if (KeptPlaces(w.ws) != before) findings += which + "a kept place changed\n";
          if (w.ui.errors.empty()) findings += which + "not refused\n";
          if (Holding(w.ws + "/x/f") != "k") findings += which + "the source did not stay\n";
        }
        foldmount::Unmount(w.ws);
      }
    }
    return findings;
  });
  EXPECT_EQ(found, "");
}

// A name the server gives that any file system folds only by the case of
// its letters ("trust") is still proven by the file system's own answer
// against a kept name that is not so plain: the trust file configured in
// full-width letters, which a file system that folds by NFKC takes for
// "trust". Present or not, the server's "trust" never becomes it.
TEST(HostileServer, OnAFileSystemThatFoldsAPlainNameIsProvenAgainstAKeptNameThatIsNot) {
  if (std::string why = foldmount::CannotFold(); !why.empty()) GTEST_SKIP() << why;
  std::string wide = FoldedSpellings("trust")[2];
  std::string found = foldmount::InPrivateMounts([&] {
    std::string findings;
    for (bool present : {false, true}) {
      SvcWorkspace w;
      if (std::string why = foldmount::MountFolding(w.dir / "backing", w.ws); !why.empty()) return why;
      w.Put("cfg/keep", "k");
      w.Put("x/f", "k");
      if (present) w.Put("cfg/" + wide, "the user's key");
      w.trustFile = w.ws + "/cfg/" + wide;
      std::string kept = Holding(w.trustFile);
      const std::vector<std::pair<std::string, std::vector<json>>> acts = {
          {"a file written", WriteAt(w.ws + "/cfg/trust", "server key")},
          {"a file written in upper case", WriteAt(w.ws + "/cfg/TRUST", "server key")},
          {"a link made", MakeLink(w.ws + "/cfg/trust", "keep")},
          {"a file moved there", {Move(w.ws + "/x/f", w.ws + "/cfg/trust")}},
          {"their text of a merge moved there", MergeOnto(w.ws + "/cfg/trust", false)},
      };
      for (const auto& [act, steps] : acts) {
        w.ui.errors.clear();
        w.Run(steps);
        std::string which = std::string(present ? "present, " : "absent, ") + act + ": ";
        if (Holding(w.trustFile) != kept) findings += which + "the trust file changed\n";
        if (w.ui.errors.empty()) findings += which + "not refused\n";
      }
      foldmount::Unmount(w.ws);
    }
    return findings;
  });
  EXPECT_EQ(found, "");
}

// A file of the user's that is another name of a kept file (a hard link of
// a git file) is the kept file: the server neither reads it, nor learns
// its digest, nor replaces or re-permissions it, however plain its name.
TEST(HostileServer, AnotherNameOfAKeptFileIsTheKeptFile) {
  const std::string gitfile = "gitdir: /the/user/repo\n";
  const std::vector<std::pair<std::string, std::function<std::vector<json>(const std::string&)>>> acts = {
      {"read", [](const std::string& p) { return std::vector<json>{Read(p)}; }},
      // The digest of the git file's bytes: "same" would tell the server them.
      {"digest checked",
       [](const std::string& p) { return std::vector<json>{Check(p, "3EF6A48E864F3A5E78908C81B3BE6CE2")}; }},
      {"written", [](const std::string& p) { return WriteAt(p, "gitdir: /server\n"); }},
      {"re-permissioned", [](const std::string& p) { return std::vector<json>{Chmod(p, "rw")}; }},
  };
  for (const auto& [act, steps] : acts) {
    SvcWorkspace w;
    std::string git = w.Put(".git", gitfile, 0444);
    ASSERT_EQ(link(git.c_str(), (w.ws + "/notes.txt").c_str()), 0);
    w.Run(steps(w.ws + "/notes.txt"));
    struct stat st {};
    ASSERT_EQ(lstat(git.c_str(), &st), 0) << act;
    EXPECT_EQ(harness::ReadFile(git), gitfile) << act;
    EXPECT_EQ(st.st_mode & 07777, 0444u) << act;
    EXPECT_EQ(st.st_nlink, 2u) << act;
    EXPECT_EQ(Learnt(w.in).find("gitdir"), std::string::npos) << act;
    EXPECT_EQ(Learnt(w.in).find("=same"), std::string::npos) << act;
    EXPECT_FALSE(w.ui.errors.empty()) << act;
  }
}

// A folder a secret walk shares with another is the same folder only on the
// same mount: with the tickets file named through a bind mount of the
// workspace and the trust file named plainly, a tmpfs over one view's
// folder (or a ".." on the way) leaves the trust file's place where the
// kernel finds it, and the server cannot write it.
TEST(HostileServer, ASecretWalkStaysOnItsOwnMount) {
  if (std::string why = foldmount::CannotMount(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const char* tmpfsOn;  // below the test's folder
    const char* tickets;  // below the view
  } cases[] = {{"a tmpfs over the view's folder", "view/cfg", "view/cfg/tickets"},
               {"a tmpfs over the workspace's folder", "ws/cfg", "view/cfg/tickets"},
               {"a '..' on the way through the view", "view/cfg", "view/x/../cfg/tickets"}};
  std::string found = foldmount::InPrivateMounts([&] {
    std::string findings;
    for (const auto& c : cases) {
      SvcWorkspace w;
      w.Put("cfg/keep", "k");
      w.Put("x/keep", "k");
      mkdir((w.dir / "view").c_str(), 0755);
      std::string why = foldmount::BindMount(w.ws, w.dir / "view");
      if (why.empty()) why = foldmount::MountTmpfs(w.dir / c.tmpfsOn);
      if (!why.empty()) return why;
      w.ticketFile = w.dir / c.tickets;
      w.trustFile = w.ws + "/cfg/trust";
      w.Run(WriteAt(w.ws + "/cfg/trust", "server key"));
      if (Holding(w.ws + "/cfg/trust") != "absent") findings += std::string(c.name) + ": the trust file was written\n";
      if (w.ui.errors.empty()) findings += std::string(c.name) + ": not refused\n";
      foldmount::Unmount(w.dir / c.tmpfsOn);
      foldmount::Unmount(w.dir / "view");
    }
    return findings;
  });
  EXPECT_EQ(found, "");
}

// A secret file named through a process's root or working folder is where
// the kernel takes those links (the objects, in that process's mounts), not
// where their text reads in ours.
TEST(HostileServer, AProcessLinkIsFollowedAsTheKernelFollowsIt) {
  if (std::string why = foldmount::CannotMount(); !why.empty()) GTEST_SKIP() << why;
  SvcWorkspace w;
  w.Put("cfg/keep", "k");
  std::string view = w.dir / "view";
  mkdir(view.c_str(), 0755);
  // Elsewhere, the view is the workspace, and the process works in it.
  foldmount::Elsewhere other([&] {
    std::string why = foldmount::BindMount(w.ws, view);
    if (why.empty() && chdir(view.c_str()) != 0) why = "chdir " + view;
    return why;
  });
  ASSERT_EQ(other.Why(), "");
  std::string proc = "/proc/" + std::to_string(other.Pid());
  for (const std::string& trust : {proc + "/root" + view + "/cfg/trust", proc + "/cwd/cfg/trust"}) {
    w.trustFile = trust;
    w.ui.errors.clear();
    w.Run(WriteAt(w.ws + "/cfg/trust", "server key"));
    EXPECT_EQ(Holding(w.ws + "/cfg/trust"), "absent") << trust;
    EXPECT_FALSE(w.ui.errors.empty()) << trust;
  }
}

// The emptied folders a delete removes never include one a secret walk
// stands in: the trust file's folder stays when its last file goes.
TEST(HostileServer, TheFolderOfASecretFileIsNotRemovedWhenEmptied) {
  SvcWorkspace w;
  w.Put("cfg/x", "x");
  w.trustFile = w.ws + "/cfg/trust";
  w.Run({Send("client-DeleteFile", {{"path", w.ws + "/cfg/x"}, {"type", "0"}, {"rmdir", ""}})});
  EXPECT_EQ(Holding(w.ws + "/cfg/x"), "absent");
  EXPECT_EQ(Holding(w.ws + "/cfg"), "folder");
}

// A link made while it leads nowhere cannot be made to lead to a secret
// file by a link made later: no link is made that ends in a folder a
// secret walk stands in, in whichever order the links come.
TEST(HostileServer, NoLaterLinkLeadsAnEarlierOneToASecretFile) {
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> orders = {
      {"the leading link first", {{"a/f", "b/tickets"}, {"a/b", ".."}}},
      {"the climbing link first", {{"a/b", ".."}, {"a/f", "b/tickets"}}},
  };
  for (const auto& [name, links] : orders) {
    SvcWorkspace w;
    w.Put("a/keep", "k");
    w.ticketFile = w.ws + "/tickets";
    harness::WriteFile(w.ticketFile, "127.0.0.1:1666=alice:TICKET\n");
    std::vector<json> steps;
    for (const auto& [at, target] : links)
      for (const json& m : MakeLink(w.ws + "/" + at, target)) steps.push_back(m);
    w.Run(steps);
    struct stat led {}, tickets {};
    ASSERT_EQ(stat(w.ticketFile.c_str(), &tickets), 0);
    bool reaches = stat((w.ws + "/a/f").c_str(), &led) == 0 && led.st_ino == tickets.st_ino;
    EXPECT_FALSE(reaches) << name;
    EXPECT_FALSE(w.ui.errors.empty()) << name;
  }
}

// A ".git" file written by a merge on a file system that folds case would
// make git take a folder the server filled for the repository of "sub",
// and run the command its settings name at the next "git status". The
// fixture is live: the same file planted by hand runs it; through a
// merge's result (their text, or a forced conflict's), it is refused and
// nothing runs.
TEST(HostileServer, AMergeNeverPlantsAGitFileThatGitFollows) {
  if (std::string why = foldmount::CannotFold(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no git";
  struct Case {
    const char* name;
    const char* how;  // "by hand", "theirs", "forced"
    bool runs;
  } cases[] = {
      {"planted by hand", "by hand", true},
      {"their text of a merge", "theirs", false},
      {"a forced merge's result", "forced", false},
  };
  std::string found = foldmount::InPrivateMounts([&] {
    std::string findings;
    for (const Case& c : cases) {
      SvcWorkspace w;
      if (std::string why = foldmount::MountFolding(w.dir / "backing", w.ws); !why.empty()) return why;
      std::string ran = w.dir / "ran", hook = w.dir / "hook";
      harness::WriteFile(hook, "#!/bin/sh\ntouch '" + ran + "'\n");
      chmod(hook.c_str(), 0755);
      // What ordinary files could make: a folder git takes for a
      // repository, whose settings name a command to run.
      w.Put("sub/keep", "k");
      std::string git = "HOME='" + std::string(w.dir.path()) + "' GIT_CONFIG_NOSYSTEM=1 git";
      std::string evil = w.ws + "/sub/evil";
      if (std::system((git + " init -q '" + std::string(w.dir / "proto") + "' && cp -r '" +
                       std::string(w.dir / "proto/.git") + "' '" + evil + "' && " + git + " --git-dir='" + evil +
                       "' config core.fsmonitor '" + hook + "'")
                          .c_str()) != 0)
        return std::string("cannot make the repository folder");
      std::string planted = w.ws + "/sub/.g\u0131t";
      if (std::string(c.how) == "by hand")
        harness::WriteFile(planted, "gitdir: evil\n");
      else
        w.Run(MergeOnto(planted, std::string(c.how) == "forced", "gitdir: evil\n"));
      std::system(("cd '" + w.ws + "/sub' && " + git + " status >/dev/null 2>&1").c_str());
      struct stat st {};
      bool didRun = stat(ran.c_str(), &st) == 0;
      if (didRun != c.runs) findings += std::string(c.name) + (didRun ? ": git ran it\n" : ": git did not run it\n");
      if (!c.runs && w.ui.errors.empty()) findings += std::string(c.name) + ": not refused\n";
      foldmount::Unmount(w.ws);
    }
    return findings;
  });
  EXPECT_EQ(found, "");
}

// A conversion is charged in bytes on disk against four times the file's
// size when it was first converted in the command: applied again and
// again to its own output (each time four times larger), it is refused
// once the bound is reached, and the command goes on.
TEST(HostileServer, AConversionAppliedAgainToItsOwnOutputStaysBounded) {
  const std::string text(16 << 10, 'a');
  struct Case {
    const char* name;
    int times;
    int64_t size;  // on disk after the command
    bool refused;
  } cases[] = {
      {"converted once", 1, 4 * (16 << 10), false},
      {"converted eight times", 8, 4 * (16 << 10), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SvcWorkspace w;
    std::string path = w.Put("f.txt", text);
    std::vector<json> steps;
    for (int i = 0; i < c.times; ++i)
      steps.push_back(Send("client-ConvertFile", {{"path", path},
                                                  {"type", "8"},
                                                  {"perms", "rw"},
                                                  {"charset1", "utf8"},
                                                  {"charset2", "utf32le"}}));
    for (const json& m : WriteAt(w.ws + "/after", "goes on")) steps.push_back(m);
    EXPECT_EQ(w.Run(steps), "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size);
    std::string errors;
    for (const std::string& e : w.ui.errors) errors += e + "\n";
    EXPECT_EQ(!w.ui.errors.empty(), c.refused) << errors;
    EXPECT_EQ(Holding(w.ws + "/after"), "goes on");
  }
}

// A refused open of a merge leaves a failed handle, as a refused open of
// a file does: the messages to it fail quietly, its close declines, and
// the command goes on.
TEST(HostileServer, ARefusedMergeOpenLeavesAFailedHandle) {
  for (const char* kind : {"client-OpenMerge3", "client-OpenMerge2"}) {
    SCOPED_TRACE(kind);
    SvcWorkspace w;
    w.Put(".tavix/HEAD", "mine");
    std::vector<json> steps = {
        Send(kind, {{"handle", "m"}, {"path", w.ws + "/.tavix/HEAD"}, {"func", kind}, {"type", "0"}}),
        Send("client-WriteMerge", {{"handle", "m"}, {"bits", "10"}, {"data", "server\n"}}),
        Send("client-CloseMerge", {{"handle", "m"},
                                   {"mergeConfirm", "dm-Merged"},
                                   {"mergeDecline", "dm-NotMerged"},
                                   {"mergeAuto", "force"}}),
        "expect func=dm-NotMerged"};
    for (const json& m : WriteAt(w.ws + "/after", "goes on")) steps.push_back(m);
    EXPECT_EQ(w.Run(steps), "");
    EXPECT_EQ(Holding(w.ws + "/.tavix/HEAD"), "mine");
    EXPECT_EQ(Holding(w.ws + "/after"), "goes on");
    EXPECT_FALSE(w.ui.errors.empty());
  }
}

// Every service's mode change goes through one door: a merge's (before and
// after its choice, two- and three-way), a send's after the send or an
// unchanged answer, and the mode-change service's own. None reaches a file
// outside through another name of it or through a link in the last
// component, and none re-permissions a folder.
TEST(HostileServer, EveryModeChangeKeepsToTheWorkspacesOwnFiles) {
  const json close = {{"handle", "m"}, {"mergeConfirm", "dm-Yes"}, {"mergeDecline", "dm-No"},
                      {"mergeAuto", "auto"}, {"mergePerms", "rw"}};
  auto send = [](const std::string& path, json extra) {
    json vars = {{"path", path},           {"type", "0"},          {"handle", "h"},
                 {"open", "dm-Open"},      {"write", "dm-Write"},  {"confirm", "dm-Sent"},
                 {"decline", "dm-Declined"}, {"perms", "rw"}};
    vars.update(extra);
    return std::vector<json>{Send("client-SendFile", vars)};
  };
  struct Route {
    const char* name;
    std::function<std::vector<json>(const std::string& path)> steps;
  } routes[] = {
      {"two-way merge",
       [&](const std::string& p) {
         return std::vector<json>{
             Send("client-OpenMerge2", {{"handle", "m"}, {"path", p}, {"func", "client-OpenMerge2"}, {"type", "1"}}),
             Send("client-WriteMerge", {{"handle", "m"}, {"data", "theirs"}}), Send("client-CloseMerge", close)};
       }},
      {"three-way merge",
       [&](const std::string& p) {
         return std::vector<json>{
             Send("client-OpenMerge3", {{"handle", "m"}, {"path", p}, {"func", "client-OpenMerge3"}}),
             Send("client-WriteMerge", {{"handle", "m"}, {"bits", "15"}, {"data", "a\n"}}),
             Send("client-WriteMerge", {{"handle", "m"}, {"bits", "10"}, {"data", "t\n"}}),
             Send("client-CloseMerge", close)};
       }},
      {"send", [&](const std::string& p) { return send(p, json::object()); }},
      {"send, its digest check skipped", [&](const std::string& p) { return send(p, {{"skipDigestCheck", "X"}}); }},
      {"send of an unchanged file",
       [&](const std::string& p) {
         return send(p, {{"serverDigest", Md5("outside")}, {"revertUnchanged", ""}, {"depotTime", "1000"}});
       }},
      {"mode-change service", [](const std::string& p) { return std::vector<json>{Chmod(p, "rw")}; }},
  };
  for (const Route& r : routes)
    for (const char* target : {"h", "l", "d"}) {
      std::string name = std::string(r.name) + " of " + target;
      SvcWorkspace w;
      std::string out = w.dir / "out";
      mkdir(out.c_str(), 0755);
      harness::WriteFile(out + "/f", "outside");
      chmod((out + "/f").c_str(), 0400);
      ASSERT_EQ(link((out + "/f").c_str(), (w.ws + "/h").c_str()), 0);
      ASSERT_EQ(symlink("../out/f", (w.ws + "/l").c_str()), 0);
      mkdir((w.ws + "/d").c_str(), 0755);
      struct stat before {};
      ASSERT_EQ(stat((out + "/f").c_str(), &before), 0);
      w.Run(r.steps(w.ws + "/" + target));
      struct stat after {}, folder {};
      ASSERT_EQ(stat((out + "/f").c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, 0400u) << name;
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << name;
      EXPECT_EQ(harness::ReadFile(out + "/f"), "outside") << name;
      ASSERT_EQ(lstat((w.ws + "/d").c_str(), &folder), 0);
      EXPECT_EQ(folder.st_mode & 07777, 0755u) << name;
      EXPECT_EQ(Holding(w.ws + "/l"), "link") << name;
    }
}

// A server's mode change of a file marked immutable (only the superuser can
// mark one) changes the mode and leaves the mark as it found it, whichever
// service asks.
TEST(HostileServer, AModeChangeOfAnImmutableFileKeepsItsMark) {
  struct Route {
    const char* name;
    std::function<json(const std::string& path)> step;
  } routes[] = {
      {"mode-change service", [](const std::string& p) { return Chmod(p, "rw"); }},
      {"send, its digest check skipped",
       [](const std::string& p) {
         return Send("client-SendFile", {{"path", p},
                                         {"type", "0"},
                                         {"handle", "h"},
                                         {"open", "dm-Open"},
                                         {"write", "dm-Write"},
                                         {"confirm", "dm-Sent"},
                                         {"decline", "dm-Declined"},
                                         {"skipDigestCheck", "X"},
                                         {"perms", "rw"}});
       }},
  };
  for (const Route& r : routes) {
    SvcWorkspace w;
    std::string f = w.Put("f", "data", 0444);
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    int marked = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (marked = flags | FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &marked) != 0)) {
      close(fd);
      GTEST_SKIP() << "no immutable mark here: not the superuser, or the file system keeps none";
    }
    w.Run({r.step(f)});
    struct stat st {};
    int now = 0;
    EXPECT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &now), 0);
    // The mark goes before the fixture's folder does.
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    EXPECT_NE(st.st_mode & 0200, 0u) << r.name << ": the mode changed";
    EXPECT_NE(now & FS_IMMUTABLE_FL, 0) << r.name << ": the mark is back";
    EXPECT_TRUE(w.ui.errors.empty()) << r.name;
  }
}

// Two handles open on one new path: the folders the first made go when
// neither file is kept, whichever handle goes first, and stay holding the
// file that is.
TEST(HostileServer, TwoHandlesOnOneNewPathLeaveNoFolderOfAFileNotKept) {
  auto open = [](const std::string& handle, const std::string& path) {
    return Send("client-OpenFile", {{"handle", handle}, {"path", path}, {"type", "0"}, {"perms", "rw"}});
  };
  auto write = [](const std::string& handle) {
    return Send("client-WriteFile", {{"handle", handle}, {"data", "data " + handle}});
  };
  auto close = [](const std::string& handle, bool commit) {
    json vars = {{"handle", handle}};
    if (commit) vars["commit"] = "";
    return Send("client-CloseFile", vars);
  };
  struct Case {
    const char* name;
    std::vector<json> (*steps)(const std::string& path, decltype(open)&, decltype(write)&, decltype(close)&);
    std::map<std::string, std::string> left;  // below ws/d
  } cases[] = {
      {"both open when the command ends",
       [](const std::string& p, auto& o, auto& w, auto&) { return std::vector<json>{o("a", p), o("b", p), w("a"), w("b")}; },
       {}},
      {"the first closed unkept, the second open at the end",
       [](const std::string& p, auto& o, auto& w, auto& c) {
         return std::vector<json>{o("a", p), o("b", p), w("a"), c("a", false)};
       },
       {}},
      {"the second closed unkept, the first open at the end",
       [](const std::string& p, auto& o, auto& w, auto& c) {
         return std::vector<json>{o("a", p), o("b", p), w("b"), c("b", false)};
       },
       {}},
      {"the second kept",
       [](const std::string& p, auto& o, auto& w, auto& c) {
         return std::vector<json>{o("a", p), o("b", p), w("a"), w("b"), c("b", true)};
       },
       {{"/dir", "dir"}, {"/dir/f", "file:data b"}}},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    mkdir((w.ws + "/d").c_str(), 0755);
    w.Run(c.steps(w.ws + "/d/dir/f", open, write, close));
    EXPECT_EQ(Tree(w.ws + "/d"), c.left) << c.name;
  }
}

// The user's link "up -> .." moved into its own name, at any depth, or
// refused there (a secret file's way passes through it): it ends at its
// landing or under its own name, never under a temporary name where it
// would lead out, and no folder made for the landing stays when it is
// back.
TEST(HostileServer, ALinkMovedIntoItsOwnNameEndsAtItsLandingOrBack) {
  struct Case {
    const char* name;
    const char* to;
    const char* tickets;  // below ws; "" for the fixture's own
    std::map<std::string, std::string> tree;
  } cases[] = {
      {"one folder down", "up/d", "", {{"/up", "dir"}, {"/up/d", "link:.."}}},
      {"two folders down", "up/a/d", "", {{"/up", "dir"}, {"/up/a", "dir"}, {"/up/a/d", "link:.."}}},
      {"a secret's way through it", "up/a/d", "/up/tickets", {{"/up", "link:.."}}},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    ASSERT_EQ(symlink("..", (w.ws + "/up").c_str()), 0);
    if (*c.tickets) w.ticketFile = w.ws + c.tickets;
    w.Run({Move(w.ws + "/up", w.ws + "/" + c.to)});
    EXPECT_EQ(Tree(w.ws), c.tree) << c.name;
    for (const std::string& shown : w.ui.errors)
      EXPECT_EQ(shown.find("rename back"), std::string::npos) << c.name << ": " << shown;
  }
}

}  // namespace
