// A hostile server against the file services: scripts that try to reach the
// outside through folders swapped by another connection, through links the
// user or the server made, and into the workspace's own history and
// settings. After every script the outside folder and the workspace's own
// files are byte for byte what they were.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clientlib/client/clientsvc_testutil.h"
#include "clientlib/client/clienttransfer_testutil.h"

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
  for (const char* own : {"/.tavix", "/.git"})
    for (const auto& [path, what] : Tree(ws + own)) all[std::string(own) + path] = what;
  for (const char* file : {"/.q7config", "/sub/.q7config", "/h"}) {
    struct stat st {};
    all[file] = lstat((ws + file).c_str(), &st) == 0 ? harness::ReadFile(ws + file) : "absent";
  }
  return all;
}

json Walk(const std::string& dir) {
  std::string map = dir.back() == '/' ? dir + "..." : dir + "/...";
  return Send("client-ReconcileAdd", {{"dir", dir}, {"confirm", "dm-Add"}, {"traverse", ""}, {"mapTable0", map}});
}

json Check(const std::string& path, const std::string& digest) {
  return Send("client-CheckFile", {{"path", path},
                                   {"type", "0"},
                                   {"digest", digest},
                                   {"digestType", "md5"},
                                   {"confirm", "dm-Check"}});
}

json Read(const std::string& path) {
  return Send("client-SendFile", {{"path", path},
                                  {"type", "0"},
                                  {"handle", "h"},
                                  {"open", "dm-Open"},
                                  {"write", "dm-Write"},
                                  {"confirm", "dm-Sent"},
                                  {"decline", "dm-Declined"}});
}

json Delete(const std::string& path) { return Send("client-DeleteFile", {{"path", path}, {"type", "0"}}); }

std::vector<json> MakeLink(const std::string& path, const std::string& target) {
  return {Send("client-OpenFile", {{"handle", "l"}, {"path", path}, {"type", "4"}}),
          Send("client-WriteFile", {{"handle", "l"}, {"data", target + "\n"}}),
          Send("client-CloseFile", {{"handle", "l"}, {"commit", ""}})};
}

json Move(const std::string& from, const std::string& to) {
  return Send("client-MoveFile", {{"path", from}, {"path2", to}, {"type", "0"}, {"confirm", "dm-Moved"}});
}

// Every value the client sent back, as one text: what the server learnt.
std::string Learnt(const std::vector<json>& frames) {
  std::string all;
  for (const json& f : frames)
    for (const json& v : f["vars"]) all += v.value("value", "") + "\n";
  return all;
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
       {"secret", "same"}},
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
  for (const json& m : MakeLink(ws + "/x/l", "..")) swapper.push_back(m);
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
  std::string shown;
  for (const auto& m : ui.errors) shown += m + "\n";
  EXPECT_NE(shown.find("is not inside permitted filesystem path"), std::string::npos) << shown;
}

}  // namespace
