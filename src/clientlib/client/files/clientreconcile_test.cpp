// Reconcile against the test server: the depot's reconcile finds exactly
// the edited, deleted and added files of a large tree; the add pass sends
// batches of at most 1000 files; the summary walk reports new folders once;
// the exact match finds moved files; nothing outside the workspace is walked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clientsvc_testutil.h"
#include "clientlib/support/digest.h"

namespace {

using namespace clienttest;
using nlohmann::json;
using q7server::ServerProcess;

// The indexed values of name in a frame, in index order.
std::vector<std::string> Indexed(const json& frame, const std::string& name) {
  std::vector<std::string> out;
  // Probes name0, name1 and so on, and ends at the first index the frame lacks. Values after a gap
  // are not seen, and a name without any indexed value gives an empty list, which the tests
  // compare against to show that no file was reported.
  for (int i = 0;; ++i) {
    bool found = false;
    for (const json& v : frame["vars"])
      if (v.value("name", "") == name + std::to_string(i)) {
        out.push_back(FrameVar(frame, name + std::to_string(i)));
        found = true;
        break;
      }
    if (!found) return out;
  }
}

json Add(const std::string& dir, json extra = json::object()) {
  json vars = {{"dir", dir}, {"confirm", "dm-Add"}, {"traverse", ""}, {"mapTable0", dir + "/..."}};
  // A key in extra replaces the default of the same name, while a new one such as mapTable1 stands
  // beside mapTable0. Map lines must be numbered without a gap, because the client reads them
  // until the first missing index.
  vars.update(extra);
  return Send("client-ReconcileAdd", vars);
}

// Edits, deletes and adds are made on disk after the fixture is built from the original contents,
// and each is noted in want under its depot path. The run then has to report those paths and no
// other.
TEST(Reconcile, ADepotTreeOf2000FilesFindsEditsDeletesAndAddsExactly) {
  harness::TempDir dir;
  std::string ws = dir / "ws";
  mkdir(ws.c_str(), 0755);
  json files = json::array();
  json have = json::object();
  for (int i = 0; i < 2000; ++i) {
    // Spreads the files over d0 to d19, a hundred in each: file 77 becomes d17/f77.txt and file
    // 1500 becomes d0/f1500.txt. The loops below must use the same formula to hit existing files.
    std::string rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
    std::string content = "file " + std::to_string(i) + "\n";
    files.push_back({{"depotFile", "//depot/" + rel}, {"content", content}});
    have["//depot/" + rel] = 1;
    // From the 21st file on the folder is already there and mkdir fails; the result is ignored on
    // purpose of the loop, which needs the folder to exist and not to be new.
    mkdir((ws + "/d" + std::to_string(i % 20)).c_str(), 0755);
    harness::WriteFile(ws + "/" + rel, content);
  }
  json fixture = {{"users", {{{"User", "alice"}}}},
                  {"clients", {{{"Client", "ws"}, {"Root", ws}, {"Owner", "alice"},
                                {"View", {"//depot/... //ws/..."}}, {"have", have}}}},
                  {"files", files}};
  harness::WriteFile(dir / "depot.json", fixture.dump());
  std::map<std::string, std::string> want;
  for (int i : {3, 77, 1500}) {
    std::string rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
    // The new text is 8 bytes long, just like "file 77\n", so the size cannot reveal that edit and
    // the content has to. The other two files held 7 and 10 bytes.
    harness::WriteFile(ws + "/" + rel, "changed\n");
    want["//depot/" + rel] = "edit";
  }
  for (int i : {4, 999}) {
    std::string rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
    unlink((ws + "/" + rel).c_str());
    want["//depot/" + rel] = "delete";
  }
  // A move: one file gone, the same content under a new name.
  unlink((ws + "/d5/f5.txt").c_str());
  // Both halves of the move are expected under their own names, as a plain delete and a plain add.
  want["//depot/d5/f5.txt"] = "delete";
  harness::WriteFile(ws + "/d5/moved.txt", "file 5\n");
  want["//depot/d5/moved.txt"] = "add";
  mkdir((ws + "/newdir").c_str(), 0755);
  for (const char* rel : {"new.txt", "newdir/a", "newdir/b"}) {
    harness::WriteFile(ws + "/" + rel, "new\n");
    want[std::string("//depot/") + rel] = "add";
  }

  // A generous limit: only a hang guard.
  json script = {{"steps", json::array()}, {"limit_seconds", 600}};
  ServerProcess server = ServerProcess::Start(
      {.script = WriteScript(dir, script), .logDir = dir.path(), .depot = dir / "depot.json", .accept = 1});
  auto api = NewConnection(dir, server.PortString());
  api->GetEnviro()->Update("Q7CLIENTPATH", ws.c_str());
  Error e;
  api->Init(&e);
  Recorder ui;
  // SetArgv is given an array of char*, which a string literal cannot initialise, so the flag
  // lives in a writable array.
  char n[] = "-n";
  char* argv[] = {n};
  api->SetArgv(1, argv);
  api->Run("reconcile", &ui);
  EXPECT_EQ(api->Final(&e), 0) << ErrText(e);
  server.Wait();
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  EXPECT_EQ(ui.errors, std::vector<std::string>{});
  std::map<std::string, std::string> got;
  for (const std::string& line : ui.infos) {
    std::vector<std::string> words;
    // Keeps what follows the first colon. Without a colon, find gives npos and adding 1 wraps to
    // 0, so the whole line is kept.
    std::string rest = line.substr(line.find(':') + 1);
    // Splits at single spaces. At the last word q is npos, so substr takes the rest and p becomes
    // npos, which ends the loop.
    for (size_t p = 0, q; p != std::string::npos; p = q == std::string::npos ? q : q + 1) {
      q = rest.find(' ', p);
      words.push_back(rest.substr(p, q == std::string::npos ? q : q - p));
    }
    // Word 0 is the depot path and word 3 the action, matching the keys and values of want.
    // Shorter lines carry no action and are passed over.
    if (words.size() >= 4) got[words[0]] = words[3];
  }
  // Comparing whole maps makes an unchanged file that is reported fail the test just as a missed
  // change does.
  EXPECT_EQ(got, want);
}

// The two counts cover both ends of the batching: 2500 leaves a rest of 500, while 2000 is used up
// by two full messages. The closing confirm is sent regardless, so the second case ends with an
// empty message.
TEST(ReconcileAdd, BatchesOfAThousand) {
  for (int count : {2500, 2000}) {
    SvcWorkspace w;
    for (int i = 0; i < count; ++i) w.Put("f" + std::to_string(i), "x");
    ASSERT_EQ(w.Run({Add(w.ws)}), "") << count;
    std::vector<size_t> sizes;
    std::set<std::string> names;
    for (const json& f : w.Replies("dm-Add")) {
      // Numbering restarts at 0 in every message, which Indexed depends on. The last size would be
      // wrong if names from the message before were sent again.
      auto files = Indexed(f, "file");
      sizes.push_back(files.size());
      names.insert(files.begin(), files.end());
    }
    if (count == 2500)
      EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
    else
      EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 0}));
    // Together with the sizes, the count of distinct names shows that no file was lost or sent
    // twice across a batch boundary.
    EXPECT_EQ(names.size(), static_cast<size_t>(count));
  }
}

TEST(ReconcileAdd, MapLinesAndDigests) {
  SvcWorkspace w;
  w.Put("keep.txt", "abc");
  w.Put("drop.log", "x");
  w.Put("sub/deep.txt", "y");
  ASSERT_EQ(w.Run({Add(w.ws, {{"mapTable1", "-" + w.ws + "/*.log"}, {"sendDigest", ""}, {"sendTime", ""}}),
                   Add(w.ws, {{"traverse", nullptr}})}),
            "");
  auto replies = w.Replies("dm-Add");
  ASSERT_EQ(replies.size(), 2u);
  // drop.log matches the including first line too, but the "-" line after it takes it out. The
  // order follows from the walk, which sorts the entries of each folder.
  EXPECT_EQ(Indexed(replies[0], "file"), (std::vector<std::string>{w.ws + "/keep.txt", w.ws + "/sub/deep.txt"}));
  EXPECT_EQ(Indexed(replies[0], "digest")[0], Md5("abc"));
  EXPECT_EQ(Indexed(replies[0], "time").size(), 2u);
}

// The settings file (by its name) and the repository folders are never
// listed, not even when the server asks to skip the ignore rules, and not
// in a summary walk.
TEST(ReconcileAdd, NeverListsTheSettingsFileOrRepositoryFolders) {
  // Has to be set before the requests run, since each walk reads the name of the settings file
  // when it is constructed.
  setenv("Q7CONFIG", ".q7config", 1);
  SvcWorkspace w;
  w.Put("keep.txt", "abc");
  w.Put(".q7config", "Q7CLIENT=ws\n");
  // A copy in a sub-folder counts as well, because the rule compares the last path component. The
  // .git folder is likewise placed one level down.
  w.Put("sub/.q7config", "Q7CLIENT=ws\n");
  w.Put(".tavix/HEAD", "main\n");
  w.Put("sub/.git/config", "x");
  ASSERT_EQ(w.Run({Add(w.ws, {{"traverse", ""}}), Add(w.ws, {{"traverse", ""}, {"skipIgnore", ""}}),
                   Add(w.ws, {{"traverse", ""}, {"summary", ""}})}),
            "");
  unsetenv("Q7CONFIG");
  auto replies = w.Replies("dm-Add");
  ASSERT_EQ(replies.size(), 3u);
  // In the summary reply, sub yields no "sub/..." entry, since everything in it is barred from
  // listing. keep.txt lies directly in the walked folder and so keeps its own name.
  for (const json& reply : replies) EXPECT_EQ(Indexed(reply, "file"), std::vector<std::string>{w.ws + "/keep.txt"});
}

// All requests go through one run because the add pass relies on the list the edit checks left
// behind; the flush that drops this list therefore comes last.
TEST(ReconcileEdit, AnswersAndTheAddPassSkipsWhatItSaw) {
  SvcWorkspace w;
  std::string same = w.Put("same.txt", "same\n");
  std::string edited = w.Put("edited.txt", "new\n");
  w.Put("added.txt", "added\n");
  std::string link = w.ws + "/link";
  ASSERT_EQ(symlink("same.txt", link.c_str()), 0);
  struct stat st {};
  stat(same.c_str(), &st);
  std::string mtime = std::to_string(st.st_mtime);
  auto edit = [&](const std::string& path, json extra) {
    json vars = {{"path", path}, {"type", "0"}, {"confirm", "dm-Edit"}};
    vars.update(extra);
    return Send("client-ReconcileEdit", vars);
  };
  ASSERT_EQ(w.Run({edit(same, {{"digest", Md5("same\n")}, {"time", "12345"}}),
                   edit(same, {{"digest", "00000000000000000000000000000000"}, {"time", mtime}}),
                   edit(edited, {{"digest", Md5("old\n")}}), edit(w.ws + "/gone.txt", {{"digest", Md5("x")}}),
                   edit(link, {{"digest", Md5("same\n")}}), Add(w.ws), Send("client-ReconcileFlush")}),
            "");
  auto replies = w.Replies("dm-Edit");
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(FrameVar(replies[0], "status"), "same");
  EXPECT_EQ(FrameVar(replies[0], "time"), mtime) << "a matching digest sends the file's time";
  EXPECT_EQ(FrameVar(replies[1], "status"), "same") << "a matching time is trusted without reading";
  EXPECT_EQ(FrameVar(replies[2], "status"), "exists");
  EXPECT_EQ(FrameVar(replies[3], "status"), "missing");
  // The content behind the link has the requested digest, but the differing kind of file settles
  // the answer before any digest is computed.
  EXPECT_EQ(FrameVar(replies[4], "status"), "exists") << "a link where a file was";
  auto adds = w.Replies("dm-Add");
  ASSERT_EQ(adds.size(), 1u);
  // same.txt, edited.txt and the link were recorded by the edit checks, so the walk skips them.
  EXPECT_EQ(Indexed(adds[0], "file"), std::vector<std::string>{w.ws + "/added.txt"});
  // The check of gone.txt raised the handle's delete count, and a count other than zero adds sizes
  // to the add reply. "added\n" has 6 bytes.
  EXPECT_EQ(Indexed(adds[0], "fileSize"), std::vector<std::string>{"6"}) << "a missing file asks for sizes";
}

// The racer of the test below: once, when a checked file is about to be
// read, another name of the outside file takes its name.
std::string checkedName, outsideName;
void SwapAtCheckRead(const char* point) {
  if (checkedName.empty() || std::string(point) != "check-read") return;
  // link fails when the target name exists, so the old name has to go first. A hard link leaves a
  // regular file under the name, so the swap does not show in the file's kind, only in its
  // identity.
  unlink(checkedName.c_str());
  EXPECT_EQ(link(outsideName.c_str(), checkedName.c_str()), 0);
  // Emptying the name makes later calls do nothing and tells the test that the swap took place.
  checkedName.clear();
}

// A digest is of the file the look-up found, read through what was
// checked: whatever takes its name before the read (here another name of a
// file outside), the server learns nothing of it. The edit check and the
// existence check do not answer "same", the exact match finds nothing, and
// the add pass sends no digest of it.
TEST(Reconcile, ADigestIsOfTheFileTheLookupFoundWhateverTakesItsName) {
  const std::string kOutside = "bytes of a file outside the workspace\n";
  struct Case {
    const char* name;
    // Takes the path as an argument, as every case gets a fresh workspace and the path is not
    // known until the loop runs.
    std::function<json(const std::string& f)> ask;
    const char* reply;
    const char* var;  // the variable that must not tell of the outside file
  } cases[] = {
      {"the edit check",
       [&](const std::string& f) {
         // Asks with the digest of the outside bytes, so an answer of "same" would confirm what
         // that file holds.
         return Send("client-ReconcileEdit",
                     {{"path", f}, {"type", "0"}, {"digest", Md5(kOutside)}, {"confirm", "dm-Edit"}});
       },
       "dm-Edit", "status"},
      {"the existence check",
       [&](const std::string& f) {
         return Send("client-CheckFile", {{"path", f}, {"type", "0"}, {"digest", Md5(kOutside)}, {"confirm", "dm-Edit"}});
       },
       "dm-Edit", "status"},
      {"the exact match",
       [&](const std::string& f) {
         return Send("client-ExactMatch",
                     {{"digest", Md5(kOutside)}, {"confirm", "dm-Edit"}, {"type", "0"}, {"toFile0", f}, {"index0", "0"}});
       },
       "dm-Edit", "toFile"},
      {"the add pass with digests",
       [&](const std::string& f) { return Add(f.substr(0, f.rfind('/')), {{"sendDigest", ""}}); }, "dm-Add",
       "digest0"},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    outsideName = w.dir / "outside";
    harness::WriteFile(outsideName, kOutside);
    checkedName = w.Put("f", "the workspace file\n");
    // The racer clears checkedName during the run, so the request and the checks below use this
    // copy.
    std::string f = checkedName;
    SetServiceRacer(SwapAtCheckRead);
    ASSERT_EQ(w.Run({c.ask(f)}), "") << c.name;
    SetServiceRacer(nullptr);
    // If the swap had not happened, the three checks below would pass without proving anything.
    EXPECT_TRUE(checkedName.empty()) << c.name << ": the racer ran";
    auto replies = w.Replies(c.reply);
    ASSERT_EQ(replies.size(), 1u) << c.name;
    std::string told = FrameVar(replies[0], c.var);
    // One set of checks serves all cases: "same" is the telling answer of the two status checks,
    // the path that of the exact match, and the digest that of the add pass.
    EXPECT_NE(told, "same") << c.name;
    EXPECT_NE(told, f) << c.name;
    EXPECT_NE(told, Md5(kOutside)) << c.name;
  }
}

// In the first case fresh is not among the depot folders, so a.txt is enough to report "fresh/..."
// and deeper is never entered. The known folder is searched file by file and old.txt is
// recognised. With skipCurrent, that same a.txt is reported as "..." of the walked folder and ends
// the whole walk before top.txt.
TEST(ReconcileAdd, TheSummaryWalk) {
  struct Case {
    const char* name;
    json extra;
    std::vector<std::string> want;  // relative to the workspace
  } cases[] = {
      {"new folder once, new top file by name", {{"depotDirs0", "known"}}, {"fresh/...", "top.txt"}},
      {"skipCurrent stops at the first", {{"depotDirs0", "known"}, {"skipCurrent", ""}}, {"..."}},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    w.Put("known/old.txt", "x");
    w.Put("fresh/a.txt", "x");
    w.Put("fresh/deeper/b.txt", "x");
    w.Put("top.txt", "x");
    json extra = c.extra;
    extra["summary"] = "";
    // Depot files are matched by full path, whereas depotDirs0 is relative to the walked folder.
    // Leaving this out would make old.txt look new and add "known/..." to the first case.
    extra["depotFiles0"] = w.ws + "/known/old.txt";
    ASSERT_EQ(w.Run({Add(w.ws, extra)}), "") << c.name;
    auto replies = w.Replies("dm-Add");
    ASSERT_EQ(replies.size(), 1u) << c.name;
    std::vector<std::string> want;
    for (const auto& rel : c.want) want.push_back(w.ws + "/" + rel);
    EXPECT_EQ(Indexed(replies[0], "file"), want) << c.name;
  }
}

// b and c hold the same content, and the search stops at b, returning the index sent along with
// it. The second request has no digest, so every candidate is passed over and the reply names no
// file.
TEST(ExactMatch, TheFirstCandidateWithTheDigest) {
  SvcWorkspace w;
  std::string a = w.Put("a", "one"), b = w.Put("b", "two"), c = w.Put("c", "two");
  auto match = [&](json extra) {
    json vars = {{"confirm", "dm-Match"}, {"type", "0"}, {"toFile0", a}, {"index0", "0"},
                 {"toFile1", b},          {"index1", "1"},  {"toFile2", c}, {"index2", "2"}};
    vars.update(extra);
    return Send("client-ExactMatch", vars);
  };
  ASSERT_EQ(w.Run({match({{"digest", Md5("two")}}), match(json::object())}), "");
  auto replies = w.Replies("dm-Match");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(FrameVar(replies[0], "toFile"), b);
  EXPECT_EQ(FrameVar(replies[0], "index"), "1");
  EXPECT_EQ(FrameVar(replies[1], "toFile"), "");
}

// Tries three ways out: a direct path, a link inside the workspace, and a path with "..".
TEST(ReconcileAdd, AFolderOutsideTheWorkspaceIsNeverWalked) {
  SvcWorkspace w;
  std::string outside = w.dir / "outside";
  mkdir(outside.c_str(), 0755);
  harness::WriteFile(outside + "/secret", "x");
  ASSERT_EQ(symlink(outside.c_str(), (w.ws + "/out").c_str()), 0);
  ASSERT_EQ(w.Run({Add(outside), Add(w.ws + "/out"), Add(w.ws + "/../outside")}), "");
  auto replies = w.Replies("dm-Add");
  ASSERT_EQ(replies.size(), 3u) << "the server is still answered";
  EXPECT_EQ(Indexed(replies[0], "file"), std::vector<std::string>{});
  // A link given as the folder is reported under its own name after the attempt to open it as a
  // folder fails. This branch applies the ignore rules but not the map, whose pattern here covers
  // just what lies below the link.
  EXPECT_EQ(Indexed(replies[1], "file"), std::vector<std::string>{w.ws + "/out"}) << "the link itself, not its folder";
  EXPECT_EQ(Indexed(replies[2], "file"), std::vector<std::string>{});
  // The first and third requests each report an error; for the link, the error of the failed
  // folder look-up is cleared once the entry itself is found.
  EXPECT_EQ(w.ui.errors.size(), 2u);
}

}  // namespace
