// The way back to the server: reconcile version opens a version's changes in
// a new pending changelist, submit changelist submits it and records it as a
// submit of that version; changelist editing. Run as a user runs them,
// against the test server's depot, which is dumped after every command so
// the test can see exactly what the server holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "q7server/depot.h"
#include "serverflow/flow.h"

namespace {

using namespace serverflow;

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // Synced files are read-only until opened; the user makes them writable.
  if (fs::exists(path)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file below a root but the repository's own folder: path -> bytes.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> files;
  forEachEntry(root, [&](const fs::directory_entry& entry) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = readFile(entry.path().string());
  });
  return files;
}

class Submit : public DepotFixture {
 protected:
  // The depot's files, two workspaces "ws" and "ws2" mapping all of it, and
  // the tavix workspace of "ws" (synced when `sync`).
  void Start(Json files, bool sync = true, Json script = Json::object()) {
    Json clients = Json::array();
    for (const char* name : {"ws", "ws2"}) {
      fs::create_directories(root(name));
      clients.push_back({{"Client", name}, {"Root", root(name)}, {"View", {std::string("//depot/... //") + name + "/..."}}});
    }
    StartServer(std::move(files), clients, std::move(script));
    if (sync) RunJson({"sync"});
  }

  std::string ws(const std::string& path) const { return root("ws") + "/" + path; }

  // The error body of a failing run in JSON.
  Json RunError(std::vector<std::string> args) {
    args.insert(args.end(), {"--format", "json"});
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args) << "\n" << r.out << r.err;
    for (const std::string& text : {r.out, r.err}) {
      size_t start = text.find('{');
      if (start == std::string::npos) continue;
      Json parsed = Json::parse(text.substr(start), nullptr, false);
      if (!parsed.is_discarded()) return parsed;
    }
    return Json();
  }
  // A new version of everything the workspace holds.
  std::string CreateVersion(const std::string& message) {
    RunResult staged = Run({"stage", "."});
    EXPECT_EQ(staged.status, 0) << staged.out << staged.err;
    Json version = RunJson({"create", "version", "-m", message});
    return version["version"].value("hash", std::string());
  }

  // The head revision of each depot file the server holds, deleted ones left
  // out: depot path -> MD5 digest.
  std::map<std::string, std::string> depotHead() const {
    std::map<std::string, Json> newest;
    Json held = state();
    for (const Json& rev : held["files"]) {
      std::string path = rev["depotFile"];
      if (!newest.count(path) || newest[path]["rev"] < rev["rev"]) newest[path] = rev;
    }
    std::map<std::string, std::string> head;
    for (const auto& [path, rev] : newest) {
      std::string action = rev["action"];
      if (action != "delete" && action != "move/delete") head[path] = rev["digest"];
    }
    return head;
  }

  harness::TempDir home_;
  harness::TempDir dir_;
  std::unique_ptr<q7server::ServerProcess> server_;
};

Json fourFiles() {
  return Json{{{"depotFile", "//depot/a.txt"}, {"change", 1}, {"content", "alpha\n"}},
              {{"depotFile", "//depot/art/b.png"}, {"change", 1}, {"content", "bravo-bytes"}},
              {{"depotFile", "//depot/c.bin"}, {"change", 1}, {"content", "charlie"}},
              {{"depotFile", "//depot/keep.txt"}, {"change", 1}, {"content", "kept\n"}}};
}

std::set<std::string> reconciledSet(const Json& result) {
  std::set<std::string> entries;
  for (const Json& file : result["reconciledFiles"]) {
    entries.insert(file["action"].get<std::string>() + " " + file["file"].get<std::string>() +
                   (file.contains("renamedFrom") ? " <- " + file["renamedFrom"].get<std::string>() : ""));
  }
  return entries;
}

// The whole round trip, against a server that sends its messages in either
// form.
class RoundTrip : public Submit, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(MessageForms, RoundTrip, ::testing::Values("dictionary", "packed"));

TEST_P(RoundTrip, GivesByteIdenticalTrees) {
  Start(fourFiles(), true, Json{{"message_form", GetParam()}});
  writeFile(ws("a.txt"), "alpha\nmore\n");
  writeFile(ws("new/n.txt"), "brand new");
  writeFile(ws("new/blob.bin"), std::string("\0\1\2binary\0\xff", 10));
  fs::remove(ws("c.bin"));
  fs::rename(ws("art/b.png"), ws("art/moved.png"));
  std::string hash = CreateVersion("my changes");
  ASSERT_FALSE(hash.empty());

  Json reconciled = RunJson({"reconcile", "version"});
  std::string change = reconciled["change"];
  ASSERT_FALSE(change.empty());
  EXPECT_EQ(reconciled["description"], "my changes");
  // Only synced so far: the server's status decides, and reports the move
  // as a move (its source by depot path).
  EXPECT_EQ(reconciledSet(reconciled), (std::set<std::string>{"move art/moved.png <- art/b.png", "add new/n.txt",
                                                              "add new/blob.bin", "delete c.bin", "edit a.txt"}));

  Json submitted = RunJson({"submit", "cl", "#" + change});
  std::string depotChange = submitted["submittedChange"];
  ASSERT_FALSE(depotChange.empty());
  EXPECT_EQ(submitted["submittedFiles"].size(), 6u) << submitted.dump();
  // The server asked the client for the type of each new file.
  std::map<std::string, std::string> types;
  Json held = state();
  for (const Json& rev : held["files"]) types[rev["depotFile"]] = rev["type"];
  EXPECT_EQ(types["//depot/new/n.txt"], "text");
  EXPECT_EQ(types["//depot/new/blob.bin"], "binary");
  EXPECT_NE(exchangeList().find("0:" + hash + ":" + depotChange + "\n"), std::string::npos) << exchangeList();

  // The server holds exactly the workspace's bytes.
  std::map<std::string, std::string> expected;
  for (const auto& [path, bytes] : tree(root("ws"))) expected["//depot/" + path] = q7server::Md5Hex(bytes);
  EXPECT_EQ(depotHead(), expected);

  // Another workspace synced from the server gets the same tree.
  RunResult made = Run({"create", "workspace", root("ws2")}, "ws2");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  Json synced = RunJson({"sync"}, "ws2");
  EXPECT_EQ(synced["change"], depotChange);
  EXPECT_EQ(tree(root("ws2")), tree(root("ws")));

  // The same version is not reconciled again; with the flag it may be, but
  // the server already has everything.
  Json again = RunError({"reconcile", "version"});
  EXPECT_EQ(again.dump().find("\"submit\"") != std::string::npos, true) << again.dump();
  EXPECT_NE(again.dump().find("was already submitted as Changelist " + depotChange), std::string::npos) << again.dump();
  EXPECT_NE(again.dump().find(hash), std::string::npos) << again.dump();  // the payload's full hash
}

// The round trip once more on a Unicode server with a client whose content
// charset is not UTF-8: text of the unicode type lands in the client's
// charset, goes back as UTF-8, and the second workspace gets the same bytes.
TEST_F(Submit, RoundTripInANonUtf8ClientCharset) {
  env_["Q7CHARSET"] = "iso8859-1";
  Json files{{{"depotFile", "//depot/cafe.txt"}, {"change", 1}, {"type", "unicode"}, {"content", "caf\xc3\xa9\n"}},
             {{"depotFile", "//depot/plain.txt"}, {"change", 1}, {"content", "plain\n"}},
             {{"depotFile", "//depot/still.txt"}, {"change", 1}, {"type", "unicode"},
              {"content", "d\xc3\xa9j\xc3\xa0 vu\n"}},
             {{"depotFile", "//depot/old/name.txt"}, {"change", 1}, {"type", "unicode"}, {"content", "moved\n"}}};
  Start(files, true, Json{{"server", {{"server2", "59"}, {"xfiles", "7"}, {"unicode", "1"}}}});
  EXPECT_EQ(readFile(ws("cafe.txt")), "caf\xe9\n");
  EXPECT_EQ(readFile(ws("still.txt")), "d\xe9j\xe0 vu\n");
  EXPECT_EQ(readFile(ws("plain.txt")), "plain\n");

  // Synced files are unchanged in the server's eyes: only the edit, the new
  // file and the move are reconciled.
  writeFile(ws("cafe.txt"), "caf\xe9 cr\xe8me\n");
  writeFile(ws("naive.txt"), "na\xefve et s\xfbr\n");
  fs::create_directories(ws("new"));
  fs::rename(ws("old/name.txt"), ws("new/name.txt"));
  std::string hash = CreateVersion("accents");
  ASSERT_FALSE(hash.empty());
  Json reconciled = RunJson({"reconcile", "version"});
  EXPECT_EQ(reconciledSet(reconciled), (std::set<std::string>{"edit cafe.txt", "add naive.txt",
                                                              "move new/name.txt <- old/name.txt"}))
      << reconciled.dump();
  Json submitted = RunJson({"submit", "cl", reconciled["change"]});
  std::string depotChange = submitted["submittedChange"];
  ASSERT_FALSE(depotChange.empty());
  EXPECT_NE(exchangeList().find("0:" + hash + ":" + depotChange + "\n"), std::string::npos) << exchangeList();

  // The server holds UTF-8; the new file was typed as the client detected it.
  EXPECT_EQ(depotHead(), (std::map<std::string, std::string>{
                             {"//depot/cafe.txt", q7server::Md5Hex("caf\xc3\xa9 cr\xc3\xa8me\n")},
                             {"//depot/plain.txt", q7server::Md5Hex("plain\n")},
                             {"//depot/naive.txt", q7server::Md5Hex("na\xc3\xafve et s\xc3\xbbr\n")},
                             {"//depot/still.txt", q7server::Md5Hex("d\xc3\xa9j\xc3\xa0 vu\n")},
                             {"//depot/new/name.txt", q7server::Md5Hex("moved\n")}}));
  std::map<std::string, std::string> types;
  Json held = state();
  for (const Json& rev : held["files"]) types[rev["depotFile"]] = rev["type"];
  EXPECT_EQ(types["//depot/naive.txt"], "unicode");

  // Nothing is left to reconcile: the server finds every file as submitted.
  Json status = RunJson({"get", "q7status"});
  EXPECT_EQ(status.dump().find("cafe.txt"), std::string::npos) << status.dump();

  RunResult made = Run({"create", "workspace", root("ws2")}, "ws2");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  Json synced = RunJson({"sync"}, "ws2");
  EXPECT_EQ(synced["change"], depotChange);
  EXPECT_EQ(tree(root("ws2")), tree(root("ws")));

  // A client that converts nothing would store its own bytes: refused.
  env_["Q7CHARSET"] = "none";
  writeFile(root("ws2") + "/cafe.txt", "caf\xe9 au lait\n");
  RunResult refused = Run({"sync", "--force"}, "ws2");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE((refused.out + refused.err).find("Unicode server permits only unicode enabled clients."), std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(readFile(root("ws2") + "/cafe.txt"), "caf\xe9 au lait\n");
}

// The server asks the client whether its ignore rules let a file be added;
// the walk of a reconcile honours them on its own.
TEST_F(Submit, AddAndReconcileHonourTheClientsIgnoreFile) {
  env_["Q7IGNORE"] = ".q7ignore";
  Start(fourFiles());
  writeFile(ws(".q7ignore"), "*.tmp\nbuild/\n");
  writeFile(ws("notes.txt"), "notes");
  writeFile(ws("scratch.tmp"), "scratch");
  writeFile(ws("build/out.o"), "object");
  auto opened = [&] {
    std::set<std::string> files;
    Json held = state();
    for (const Json& o : held["opened"]) files.insert(o["depotFile"].get<std::string>() + " " + o["action"].get<std::string>());
    return files;
  };

  RunResult preview = Run({"q7", "reconcile", "-n"});
  EXPECT_NE(preview.out.find("notes.txt"), std::string::npos) << preview.out << preview.err;
  for (const char* ignored : {"scratch.tmp", "out.o"}) EXPECT_EQ(preview.out.find(ignored), std::string::npos) << preview.out;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;  // a refused file is a notice, not a failure
    std::set<std::string> opened;
  } cases[] = {
      {"ignored files refused, the others opened",
       {"q7", "add", "notes.txt", "scratch.tmp", "build/out.o"}, 0,
       {"//depot/notes.txt add"}},
      {"rules passed over with -I", {"q7", "add", "-I", "scratch.tmp"}, 0,
       {"//depot/notes.txt add", "//depot/scratch.tmp add"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(opened(), c.opened);
    if (c.opened.size() == 1) {
      for (const char* ignored : {"scratch.tmp - ignored file can't be added.", "out.o - ignored file can't be added."})
        EXPECT_NE((r.out + r.err).find(ignored), std::string::npos) << r.out << r.err;
    }
  }
}

// A move goes back only when the client finds the place it was moved from
// free: a folder with something in it there keeps both halves of the move
// open and the workspace as it is.
TEST_F(Submit, ARevertOfAMoveNeedsItsSourcesPlaceFree) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder where the file was" : "the place is free");
    server_.reset();
    fs::remove_all(root("ws"));
    fs::remove_all(root("ws2"));
    Start(fourFiles());
    fs::rename(ws("keep.txt"), ws("moved.txt"));
    RunResult reconciled = Run({"q7", "reconcile", "-m"});
    ASSERT_EQ(reconciled.status, 0) << reconciled.out << reconciled.err;
    Json before = state()["opened"];
    ASSERT_EQ(before.size(), 2u) << before.dump();
    if (folder) writeFile(ws("keep.txt/other.txt"), "mine");

    RunResult reverted = Run({"q7", "revert", "//depot/..."});
    std::string shown = reverted.out + reverted.err;
    if (folder) {
      EXPECT_NE(shown.find("Can't revert moved file " + ws("moved.txt")), std::string::npos) << shown;
      EXPECT_NE(shown.find("since the original file " + ws("keep.txt")), std::string::npos) << shown;
      EXPECT_NE(shown.find("Directory " + ws("keep.txt") + " is not empty."), std::string::npos) << shown;
      EXPECT_EQ(readFile(ws("moved.txt")), "kept\n");
      EXPECT_EQ(readFile(ws("keep.txt/other.txt")), "mine");
      EXPECT_EQ(state()["opened"], before);
    } else {
      EXPECT_EQ(reverted.status, 0) << shown;
      EXPECT_FALSE(fs::exists(ws("moved.txt")));
      EXPECT_EQ(readFile(ws("keep.txt")), "kept\n");
      EXPECT_EQ(state()["opened"], Json::array());
    }
  }
}

TEST_F(Submit, AfterASubmitOnlyTheNewChangesAreReconciled) {
  Start(fourFiles());
  writeFile(ws("a.txt"), "first edit\n");
  CreateVersion("one");
  Json first = RunJson({"reconcile", "version"});
  RunJson({"submit", "changelist", first["change"]});

  writeFile(ws("keep.txt"), "kept, edited\n");
  fs::remove(ws("a.txt"));
  fs::rename(ws("art/b.png"), ws("art/renamed.png"));
  CreateVersion("two");
  Json reconciled = RunJson({"reconcile", "version", "-m", "second round"});
  EXPECT_EQ(reconciled["description"], "second round");
  EXPECT_EQ(reconciledSet(reconciled),
            (std::set<std::string>{"edit keep.txt", "delete a.txt", "move art/renamed.png <- art/b.png"}));

  // Reconciled already: refused while that changelist is pending.
  Json twice = RunError({"reconcile", "version"});
  EXPECT_NE(twice.dump().find("was already reconciled to Changelist " + reconciled["change"].get<std::string>()),
            std::string::npos)
      << twice.dump();
  RunJson({"submit", "cl", "@" + reconciled["change"].get<std::string>()});
  EXPECT_EQ(depotHead().count("//depot/a.txt"), 0u);
  EXPECT_EQ(depotHead()["//depot/keep.txt"], q7server::Md5Hex("kept, edited\n"));
  EXPECT_EQ(depotHead().count("//depot/art/b.png"), 0u);
  EXPECT_EQ(depotHead()["//depot/art/renamed.png"], q7server::Md5Hex("bravo-bytes"));

  // Nothing changed since: no changelist is made.
  std::string versionMessageFile = home_.path() + "/message.txt";
  std::ofstream(versionMessageFile) << "from a file";
  Json empty = RunError({"reconcile", "version", "--ignore-mapped-cl"});
  EXPECT_NE(empty.dump().find("No files were changed since the last submitted version."), std::string::npos)
      << empty.dump();
  size_t changes = state()["changes"].size();
  RunResult both = Run({"reconcile", "version", "-m", "x", "-f", versionMessageFile});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE((both.out + both.err).find("You cannot specify both --message and --message-file."), std::string::npos);
  EXPECT_EQ(state()["changes"].size(), changes);
}

TEST_F(Submit, FirstSubmissionAsksTheServersStatus) {
  // Nothing synced: the workspace's files are new to the server.
  Start(Json::array(), false);
  writeFile(ws("one.txt"), "1");
  writeFile(ws("dir/two.txt"), "22");
  std::string hash = CreateVersion("from scratch");
  Json reconciled = RunJson({"reconcile", "version"});
  EXPECT_EQ(reconciledSet(reconciled), (std::set<std::string>{"add one.txt", "add dir/two.txt"}));
  Json submitted = RunJson({"submit", "cl", reconciled["change"]});
  EXPECT_EQ(exchangeList(), "0:" + hash + ":" + submitted["submittedChange"].get<std::string>() + "\n");
  EXPECT_EQ(depotHead(), (std::map<std::string, std::string>{{"//depot/one.txt", q7server::Md5Hex("1")},
                                                             {"//depot/dir/two.txt", q7server::Md5Hex("22")}}));
}

TEST_F(Submit, ARefusedSubmitLeavesTheRepositoryAsItWas) {
  // a.txt has a newer revision than the one synced: the submit is out of date.
  Json files{{{"depotFile", "//depot/a.txt"}, {"change", 1}, {"content", "one\n"}},
             {{"depotFile", "//depot/a.txt"}, {"change", 2}, {"content", "two\n"}}};
  Start(files, false);
  RunJson({"sync", "1"});
  writeFile(ws("a.txt"), "mine\n");
  CreateVersion("mine");
  Json reconciled = RunJson({"reconcile", "version"});
  std::string before = exchangeList();
  std::map<std::string, std::string> repositoryBefore;
  for (const auto& [path, bytes] : tree(ws(".tavix"))) repositoryBefore[path] = bytes;

  RunResult refused = Run({"submit", "cl", reconciled["change"]});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(exchangeList(), before);
  std::map<std::string, std::string> repositoryAfter;
  for (const auto& [path, bytes] : tree(ws(".tavix"))) repositoryAfter[path] = bytes;
  for (const auto& [path, bytes] : repositoryBefore) {
    if (path.starts_with("cache")) continue;  // server caches may be refreshed
    EXPECT_EQ(repositoryAfter[path], bytes) << path;
  }
  EXPECT_EQ(depotHead()["//depot/a.txt"], q7server::Md5Hex("two\n"));
}

TEST_F(Submit, TheDefaultChangelistIsTiedOnlyWhenItHoldsTheVersionsChanges) {
  Start(fourFiles());
  // The version's one change, moved into the default changelist: tied.
  writeFile(ws("a.txt"), "edited\n");
  std::string hash = CreateVersion("edit a");
  std::string change = RunJson({"reconcile", "version"})["change"];
  RunJson({"update", "changelist", change, "--remove", "//depot/a.txt"});
  std::string before = exchangeList();
  Json submitted = RunJson({"submit", "changelist", "-m", "from the default changelist"});
  EXPECT_EQ(exchangeList(), before + "0:" + hash + ":" + submitted["submittedChange"].get<std::string>() + "\n");
  RunJson({"remove", "changelist", change});

  // The workspace no longer holds the version's bytes of the opened file:
  // submitted, but not recorded as the version.
  writeFile(ws("keep.txt"), "kept, edited\n");
  CreateVersion("edit keep");
  change = RunJson({"reconcile", "version"})["change"];
  RunJson({"update", "changelist", change, "--remove", "//depot/keep.txt"});
  writeFile(ws("keep.txt"), "edited again, never a version\n");
  before = exchangeList();
  RunResult untied = Run({"submit", "changelist", "-m", "stray"});
  EXPECT_EQ(untied.status, 0) << untied.out << untied.err;
  EXPECT_NE(untied.out.find("was not recorded as a submit of version"), std::string::npos) << untied.out;
  EXPECT_EQ(exchangeList(), before);
  EXPECT_EQ(depotHead()["//depot/keep.txt"], q7server::Md5Hex("edited again, never a version\n"));
}

TEST_F(Submit, RefusedBeforeAnythingIsSent) {
  Start(fourFiles());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {"number and message", {"submit", "cl", "12", "-m", "x"}, "The --message flag does not overwrite"},
      {"neither", {"submit", "changelist"}, "Please provide a message for the default changelist"},
      {"not a number", {"submit", "cl", "1a"}, "is not a changelist number"},
      {"update without number", {"update", "changelist"}, "Missing changelist number."},
      {"remove without number", {"remove", "changelist"}, "Missing changelist number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(state()["lastChange"], 1);
}

TEST_F(Submit, ChangelistsAreEditedAndRemoved) {
  Start(fourFiles());
  writeFile(ws("a.txt"), "edited\n");
  CreateVersion("edit a");
  Json reconciled = RunJson({"reconcile", "version"});
  std::string change = reconciled["change"];

  // A new description.
  RunResult described = Run({"update", "cl", "#" + change, "--message", "better words"});
  ASSERT_EQ(described.status, 0) << described.out << described.err;
  EXPECT_EQ(described.out, "Updated Changelist description.\n\n");
  bool found = false;
  Json held = state();
  for (const Json& c : held["changes"]) {
    if (std::to_string(c["change"].get<int>()) == change) {
      EXPECT_EQ(c["desc"], "better words\n");
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // Files moved out and back.
  Json removed = RunJson({"update", "changelist", change, "--remove", "//depot/a.txt"});
  ASSERT_EQ(removed["moved"].size(), 1u) << removed.dump();
  EXPECT_EQ(removed["moved"][0]["change"], "default");
  Json added = RunJson({"update", "changelist", change, "--add", "//depot/a.txt"});
  ASSERT_EQ(added["moved"].size(), 1u) << added.dump();
  EXPECT_EQ(added["moved"][0]["change"], change);

  // A changelist with open files stays.
  Json refused = RunError({"remove", "changelist", change});
  EXPECT_NE(refused.dump().find("has open files"), std::string::npos) << refused.dump();
  EXPECT_NE(refused.dump().find("\"changelists\""), std::string::npos) << refused.dump();

  // Empty ones go, named as typed.
  RunJson({"update", "changelist", change, "--remove", "//depot/a.txt"});
  Json second = RunJson({"reconcile", "version", "--ignore-mapped-cl"});
  RunJson({"update", "changelist", second["change"], "--remove", "//depot/a.txt"});
  RunResult deleted = Run({"remove", "cl", change, "@" + second["change"].get<std::string>()});
  EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_EQ(deleted.out, "Succesfully deleted changelists " + change + ", @" + second["change"].get<std::string>() + ".\n");
  Json after = state();
  for (const Json& c : after["changes"]) EXPECT_EQ(c["status"], "submitted") << c.dump();
}

}  // namespace
