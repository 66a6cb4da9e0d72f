// The runner against the scripted test server's depot: one fresh connection
// per call, the server's messages classified, the workspace check.
#include "interop/tavix/runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/run.h"
#include "interop/tavix/files.h"
#include "q7server/launcher.h"

namespace tavix {
namespace {

namespace te = tavix_errors;
using builtins::Error;
using json = nlohmann::json;

// A depot with one submitted file and a workspace "ws" rooted in the
// temporary folder, served for as many connections as the test makes. The
// connection settings come from the environment, as a user's would.
class DepotTest : public ::testing::Test {
 protected:
  // The order matters: the environment is prepared first, the server reads the script and fixture
  // written before it starts, and Q7PORT can be set only once the running server can name its
  // port.
  void SetUp() override {
    harness::UseCleanTavixEnvironment(dir.path());
    std::filesystem::create_directories(root);
    // The client's Root is the same folder that flags() passes as Cwd, and the user and client
    // names must match the Q7USER and Q7CLIENT values set below. No ".tavix" entry is made in that
    // folder, so it is not itself a root that workspaceRoot would accept for file transfers.
    json fixture{{"users", {{{"User", "alice"}}}},
                 {"clients", {{{"Client", "ws"}, {"Root", root}, {"View", {"//depot/... //ws/..."}}}}},
                 {"files", {{{"depotFile", "//depot/a.txt"}, {"content", "hello\n"}}}}};
    std::ofstream(dir / "fixture.json") << fixture.dump();
    // The whole run may take minutes on a busy machine: the server stays for it.
    std::ofstream(dir / "script.json") << R"({"limit_seconds": 900})";
    server.emplace(q7server::ServerProcess::Start({.script = dir / "script.json", .logDir = dir.path(),
                                                   .depot = dir / "fixture.json", .accept = 0,
                                                   .extraArgs = {"--idle-seconds", "120"}}));
    setenv("Q7PORT", server->PortString().c_str(), 1);
    setenv("Q7CLIENT", "ws", 1);
    setenv("Q7USER", "alice", 1);
  }
  // Q7CONFIG is on the list although SetUp does not set it: initApi puts it into the process's
  // environment on the first call, and it would otherwise carry over into later tests.
  void TearDown() override {
    for (const char* name : {"Q7PORT", "Q7CLIENT", "Q7USER", "Q7CONFIG"}) unsetenv(name);
  }
  // Port, User and Client stay empty, so applyOverrides skips them and the connection takes those
  // settings from the environment.
  GlobalFlags flags() const {
    GlobalFlags f;
    f.Cwd = root;
    return f;
  }
  // The commands the server ran, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const json& line : server->Log()) {
      if (line.value("event", "") == "command") names.push_back(line.value("name", ""));
    }
    return names;
  }

  // Declaration order counts: root is built from dir, and members are destroyed in reverse, so the
  // server goes first while the folder with its script and logs still exists.
  harness::TempDir dir;
  std::string root = dir / "ws";
  // Optional because the server can start only in SetUp, after its input files are written.
  std::optional<q7server::ServerProcess> server;
};

TEST(Runner, NoServerIsTheCouldNotConnectError) {
  harness::TempDir home;
  harness::UseCleanTavixEnvironment(home.path());
  GlobalFlags flags;
  flags.Port = "127.0.0.1:1";
  // The empty list is the telling case: runQ7Command checks for it only after connecting, so with
  // no server both lists must give the connection error and not "No commands passed".
  for (std::vector<std::string> words : {std::vector<std::string>{"info"}, std::vector<std::string>{}}) {
    auto results = RunQ7Command(words, {}, flags);
    ASSERT_FALSE(results.ok());
    const auto* error = results.error().As<te::TavixError>();
    ASSERT_NE(error, nullptr) << "the connection comes first, before the words are looked at";
    EXPECT_EQ(error->Category, "connection");
    EXPECT_EQ(error->Code, 0);
    EXPECT_EQ(error->ShortDesc, "could not connect");
    // connect() passes the client library's text on unchanged as Msg; its own fallback sentence is
    // used only when that text is empty.
    EXPECT_EQ(error->Msg,
              "connect: 127.0.0.1:1: Connection refused\nTCP connect to 127.0.0.1:1 failed.\n"
              "Connect to server failed; check $Q7PORT.");
  }
  // An Error is true when it holds a failure, so this asserts that Ping failed. It goes through
  // the same connect() as the commands and gets the same typed error.
  Error pinged = Ping(home.path(), "127.0.0.1:1");
  ASSERT_TRUE(pinged);
  EXPECT_EQ(pinged.As<te::TavixError>()->ShortDesc, "could not connect");
  // This test has no fixture and so no TearDown; it must itself remove the variable that initApi
  // set.
  unsetenv("Q7CONFIG");
}

TEST_F(DepotTest, EmptyCommandListConnectsAndFails) {
  auto results = RunQ7Command({}, {}, flags());
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error().Message(), "No commands passed");
  // A false Error means success. The empty address leaves the port to Q7PORT, which shows that the
  // failure above came from the empty word list and not from the connection.
  EXPECT_FALSE(Ping(root, ""));
}

TEST_F(DepotTest, AFailedMessageFailsTheCallWithItsText) {
  auto results = RunQ7Command({"frobnicate"}, {}, flags());
  ASSERT_FALSE(results.ok());
  // No typed error: the message was neither captured nor merged, so handleQ7Results reported it
  // through its plain fallback.
  EXPECT_EQ(results.error().As<te::TavixError>(), nullptr);
  // The final line feed is the one handleQ7Results appends to each message it gathers. With
  // tracing enabled, the text would also begin with the severity and codes.
  EXPECT_EQ(results.error().Message(), "Unknown command.  Try 'q7 help' for info.\n");
}

TEST_F(DepotTest, AWarningStaysAmongTheResults) {
  auto results = RunQ7Command({"add", "//depot/a.txt"}, {}, flags());
  ASSERT_TRUE(results.ok()) << results.error().Message();
  auto messages = UnpackQ7ResponseMessages(*results);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(Is<CannotAddExistingFileError>(messages[0]));
  EXPECT_EQ(messages[0].SeverityString, "warn");
  // Together the two helpers must reduce the warning to the bare depot path, which is how a caller
  // can tell which file it concerns.
  EXPECT_EQ(RemoveRevisionFromFilepath(RemoveTrailingDashContent(messages[0].Message)), "//depot/a.txt");
}

TEST_F(DepotTest, ACapturedMessageIsItsTypedError) {
  auto results = RunQ7Command({"change", "-d", "999"}, {}, flags());
  ASSERT_FALSE(results.ok());
  const auto* error = results.error().As<te::TavixError>();
  ASSERT_NE(error, nullptr);
  // The category has to be checked along with the code: 0 is also the code of the "could not
  // connect" error in the connection category.
  EXPECT_EQ(error->Category, "changelists");
  EXPECT_EQ(error->Code, 0);
}

TEST_F(DepotTest, EveryCallIsItsOwnConnection) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunQ7Command({"info"}, {}, flags()).ok());
  int accepted = 0;
  // Each comparison adds 0 or 1, so this counts the log's "accepted" lines. Three calls give 3
  // because runQ7Command owns its connection locally and drops it on return.
  for (const json& line : server->Log()) accepted += line.value("event", "") == "accepted";
  EXPECT_EQ(accepted, 3);
}

TEST_F(DepotTest, TheConfigurationFileDefaultIsSetInTheProcessOnly) {
  // With the variable already set, initApi would skip its lookup and the default would go
  // untested.
  unsetenv("Q7CONFIG");
  ASSERT_TRUE(RunQ7Command({"info"}, {}, flags()).ok());
  ASSERT_NE(getenv("Q7CONFIG"), nullptr);
  EXPECT_STREQ(getenv("Q7CONFIG"), ".q7config");
  EXPECT_FALSE(std::filesystem::exists(dir / ".q7enviro")) << "the user's enviro file is not written";
}

TEST_F(DepotTest, TheWorkspaceCheckComparesResolvedPaths) {
  std::filesystem::create_symlink(root, dir / "link");
  // The sibling's name begins with "ws" on purpose: a comparison by string prefix would wrongly
  // accept it as the workspace.
  std::filesystem::create_directories(dir / "ws2");
  struct Case {
    std::string dir;
    bool passes;
  };
  // "ws/sub" is never created. resolvedPath copes with such a path because weakly_canonical
  // follows links only in the part that exists and tidies the rest by text; a separator left at
  // the end is then stripped.
  const Case cases[] = {
      {root, true},
      {root + "/", true},
      {dir / "link", true},
      {dir / "ws2", false},
      {dir / "ws/sub/..", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // The active client is "ws" in every case: the check builds its own flags from the directory
    // and the version alone, so the client comes from Q7CLIENT.
    Error err = VerifyCurrentClientCwd(builtins::NewAbsPath(c.dir));
    EXPECT_EQ(!err, c.passes) << err.Message();
    if (c.passes) continue;
    const auto* error = err.As<te::TavixError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Code, te::ErrorCodeConnection_ClientNotInWorkspace);
    // The message quotes the directory as the caller gave it; the resolved form serves only for
    // the comparison.
    EXPECT_EQ(error->Msg, "The current active client ws has the root location " + root +
                              ". The current vorn workspace is located at " + c.dir +
                              ". Please create a client or set the Q7CLIENT in a .q7config file.");
  }
}

TEST_F(DepotTest, ANewEmptyChangelistHasTheServersNumber) {
  // Two server calls lie behind this: "change -o" fetches the form, which gets the description and
  // loses its Files section, and "change -i" sends it back. The number is the second word of the
  // server's report.
  auto change = CreateNewEmptyChangelist("first words", flags());
  ASSERT_TRUE(change.ok()) << change.error().Message();
  EXPECT_EQ(*change, "2");
  auto described = RunQ7Command({"describe", "-s", *change}, {}, flags());
  ASSERT_TRUE(described.ok());
  auto changes = UnpackQ7Response<Q7ChangesResponse>(*described);
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->Records.size(), 1u);
  EXPECT_EQ(changes->Records[0].Status, "pending");
  // Only the 11 characters of "first words" are compared, so whatever the server adds after them,
  // such as a line feed, does not matter.
  EXPECT_EQ(changes->Records[0].Desc.substr(0, 11), "first words");
}

TEST_F(DepotTest, FstatCompletesTheRecords) {
  auto records = Fstat({"//depot/a.txt"}, root, flags());
  ASSERT_TRUE(records.ok()) << records.error().Message();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].FileAbsPath, root + "/a.txt");
  EXPECT_EQ((*records)[0].FileRelPath, "a.txt");
  EXPECT_TRUE((*records)[0].IsMapped);
  // One unknown file fails the whole call, even though the other one exists.
  auto missing = Fstat({"//depot/a.txt", "//depot/none.txt"}, root, flags());
  ASSERT_FALSE(missing.ok());
  const auto* error = missing.error().As<te::TavixError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Category, "files");
  EXPECT_EQ(error->ShortDesc, "no such file");
  // The port overrides the running server with an address where connecting fails, so success here
  // proves that no connection was tried.
  auto none = Fstat({}, root, GlobalFlags{.Port = "127.0.0.1:1"});
  EXPECT_TRUE(none.ok()) << "no files: no server call";
}

TEST_F(DepotTest, TheProgramNameCarriesTheVersion) {
  GlobalFlags f = flags();
  f.Version = "1.2.3";
  ASSERT_TRUE(RunQ7Command({"info"}, {}, f).ok());
  ASSERT_TRUE(RunQ7Command({"info"}, {}, flags()).ok());
  std::vector<std::string> programs;
  // The filter leaves one frame for each run, in the order the server received them, so the first
  // program name belongs to the run with a version.
  for (const json& frame : server->Frames("in")) {
    if (frame.value("func", "") == "user-info") programs.push_back(q7server::FrameVar(frame, "prog"));
  }
  EXPECT_EQ(programs, (std::vector<std::string>{"tavix/1.2.3", "tavix/development build"}));
}

// --- steps without a server ----------------------------------------------------

TEST(TicketsFile, EntriesInFileOrder) {
  harness::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: success
    std::vector<std::vector<std::string>> entries;
  };
  // A line splits at its first "=", so colons in the port are harmless:
  // "ssl:host:1667=bob:BBBB:extra" gives port "ssl:host:1667", then user "bob" up to the next
  // colon and ticket "BBBB" up to the one after, with "extra" dropped. A malformed line fails the
  // whole read, so the good entry before the empty line is lost too.
  const Case cases[] = {
      {"two", "host:1666=alice:AAAA\r\nssl:host:1667=bob:BBBB:extra\n", "",
       {{"host:1666", "alice", "AAAA"}, {"ssl:host:1667", "bob", "BBBB"}}},
      {"no final line feed", "h=u:T", "", {{"h", "u", "T"}}},
      {"empty line", "h=u:T\n\nh2=u:T\n", "Error reading ticket entry", {}},
      {"no equals", "host:1666\n", "Error reading ticket entry", {}},
      {"no colon", "host=alice\n", "Error reading ticket entry", {}},
      {"equals in the ticket part", "h=u:a=b\n", "", {{"h", "u", "a=b"}}},
      {"empty file", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream truncates the file left by the previous case and is closed at the end
    // of the statement, so the content is on disk before it is read.
    std::ofstream(dir / "tickets") << c.content;
    auto entries = ReadTicketsFileAt(dir / "tickets");
    if (!c.error.empty()) {
      ASSERT_FALSE(entries.ok());
      EXPECT_EQ(entries.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(entries.ok()) << entries.error().Message();
    ASSERT_EQ(entries->size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ((*entries)[i].Port, c.entries[i][0]);
      EXPECT_EQ((*entries)[i].User, c.entries[i][1]);
      EXPECT_EQ((*entries)[i].Ticket, c.entries[i][2]);
    }
  }
  // A missing file is an error, unlike the empty file above, which succeeds with no entries.
  auto missing = ReadTicketsFileAt(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "Cannot read tickets file.");
}

TEST(SubmitResponse, SummaryKeysFromAnyDictionaryFilesInOrder) {
  std::vector<q7::Q7Result> results = {
      q7::Dictionary{{"change", "7"}, {"locked", "0"}},
      q7::Dictionary{{"depotFile", "//d/a"}, {"action", "add"}, {"rev", "1"}},
      q7::Q7Data{"text"},
      q7::Dictionary{{"depotFile", "//d/b"}, {"action", "edit"}, {"rev", "3"}},
      q7::Dictionary{{"submittedChange", "9"}},
  };
  auto submitted = processSubmitResponse(results);
  ASSERT_TRUE(submitted.ok());
  // The change number survives the later "submittedChange" dictionary: dictionaries without
  // "action" fill the same record, and keys absent from one leave earlier values alone. The Q7Data
  // result is skipped.
  EXPECT_EQ(submitted->Change, "7");
  EXPECT_EQ(submitted->Locked, "0");
  EXPECT_EQ(submitted->SubmittedChange, "9");
  ASSERT_EQ(submitted->SubmittedFiles.size(), 2u);
  EXPECT_EQ(submitted->SubmittedFiles[1].DepotFile, "//d/b");
}

q7::Q7Message infoMessage(int severity, const std::string& text) {
  q7::Q7Message m;
  m.severity = severity;
  m.lines.push_back({severity, 0, text});
  return m;
}

TEST(NewChangelist, NumberFromTheServersReport) {
  struct Case {
    std::vector<q7::Q7Result> results;
    std::string change;  // empty: an error
  };
  // The number is the second word without a leading "#" or "@", and at least three words are
  // required: "Change @12 created with files." gives "12", while "Change 4711" is refused. The
  // severity must be info, so the same sentence as a warning fails.
  const Case cases[] = {
      {{infoMessage(q7::Q7MESSAGE_INFO, "Change 4711 created.")}, "4711"},
      {{infoMessage(q7::Q7MESSAGE_INFO, "Change #4711 created.")}, "4711"},
      {{infoMessage(q7::Q7MESSAGE_INFO, "Change @12 created with files.")}, "12"},
      {{infoMessage(q7::Q7MESSAGE_INFO, "Change 4711")}, ""},
      {{infoMessage(q7::Q7MESSAGE_WARN, "Change 4711 created.")}, ""},
      {{q7::Dictionary{{"change", "5"}}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto change = createdChangelist(c.results);
    if (c.change.empty()) {
      EXPECT_FALSE(change.ok()) << "an empty number would be the default changelist";
    } else {
      ASSERT_TRUE(change.ok()) << change.error().Message();
      EXPECT_EQ(*change, c.change);
    }
  }
  EXPECT_EQ(createdChangelist({}).error().Message(), "No response from q7 while creating changelist");
}

TEST(NewChangelist, TheFilesSectionIsRemoved) {
  // The heading, both tabbed lines and the one empty line after them go; the empty line before the
  // heading stays and separates the remaining fields.
  EXPECT_EQ(removeFilesSection("Change:\tnew\n\nFiles:\n\t//d/a\t# edit\n\t//d/b\n\nDescription:\n\tx\n"),
            "Change:\tnew\n\nDescription:\n\tx\n");
  EXPECT_EQ(removeFilesSection("Change:\tnew\n\nFiles:\n"), "Change:\tnew\n\n");
  // Only a line that is exactly "Files:" opens the section, so the same word indented inside a
  // description is kept.
  EXPECT_EQ(removeFilesSection("Description:\n\tFiles:\n"), "Description:\n\tFiles:\n");
  EXPECT_EQ(removeFilesSection("Change:\tnew\n"), "Change:\tnew\n");
}

TEST(FileWords, EachOperationsWords) {
  Q7OpenOptions inChange{.Changelist = "12"};
  // This option adds "-k" to edit and delete but changes nothing for add and reconcile, as the
  // expectations below show.
  Q7OpenOptions offline{.ChangedOffline = true};
  using Words = std::vector<std::string>;
  // The changelist option precedes the files, and ignore patterns come last, each with a "-" in
  // front.
  EXPECT_EQ(AddWords({"a", "b"}, {"*.tmp"}, inChange), (Words{"add", "-c", "12", "a", "b", "-*.tmp"}));
  EXPECT_EQ(AddWords({"a"}, {}, offline), (Words{"add", "a"}));
  EXPECT_EQ(EditWords({"a"}, offline), (Words{"edit", "-k", "a"}));
  EXPECT_EQ(DeleteWords({"a"}, Q7OpenOptions{.Changelist = "3", .ChangedOffline = true}),
            (Words{"delete", "-c", "3", "-k", "a"}));
  EXPECT_EQ(ReconcileWords({"a"}, Q7OpenOptions{.Changelist = "3", .ChangedOffline = true}),
            (Words{"reconcile", "-c", "3", "a"}));
}

TEST(FstatRecords, RelativePathsOtherOpensAndFlags) {
  struct Case {
    const char* name;
    std::string clientFile, base, rel;
  };
  // A path becomes relative only when the base ends at a folder boundary: "/wx/f.txt" is not under
  // "/w" and stays whole, as does any other path outside the base.
  const Case cases[] = {
      {"inside", "/w/dir/f.txt", "/w", "dir/f.txt"},
      {"base with a slash", "/w/dir/f.txt", "/w/", "dir/f.txt"},
      {"the base itself", "/w", "/w", ""},
      {"shorter", "/w", "/w/dir", "/w"},
      {"sibling with the same prefix", "/wx/f.txt", "/w", "/wx/f.txt"},
      {"outside", "/elsewhere/f.txt", "/w", "/elsewhere/f.txt"},
      {"root base", "/f.txt", "/", "f.txt"},
  };
  for (const Case& c : cases) {
    auto records = fstatRecords({q7::Dictionary{{"clientFile", c.clientFile}}}, c.base);
    ASSERT_TRUE(records.ok());
    EXPECT_EQ((*records)[0].FileRelPath, c.rel) << c.name;
  }
  auto records = fstatRecords({q7::Dictionary{{"otherOpen", "2"},
                                              {"otherOpen0", "bob@ws2"},
                                              {"otherAction0", "edit"},
                                              {"otherChange0", "default"},
                                              {"ourLock", ""}},
                               q7::Dictionary{{"otherOpen", "x"}},
                               q7::Dictionary{{"otherOpen", "99999999999"}}},
                              "/w");
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 3u);
  const Q7FstatResponse& first = (*records)[0];
  // The key's presence sets the flag, even with an empty value; IsMapped is false because its key
  // is absent.
  EXPECT_TRUE(first.OurLock);
  EXPECT_FALSE(first.IsMapped);
  ASSERT_EQ(first.OtherOpens.size(), 2u);
  EXPECT_EQ(first.OtherOpens[0].OtherOpen, "bob@ws2");
  EXPECT_EQ(first.OtherOpens[0].OtherAction, "edit");
  // The count says 2 but only index 0 has details, so the second entry exists with empty fields.
  EXPECT_EQ(first.OtherOpens[1].OtherOpen, "");
  EXPECT_TRUE((*records)[1].OtherOpens.empty());
  EXPECT_LE((*records)[2].OtherOpens.size(), 1u) << "a count beyond the dictionary adds no unbounded list";
}

}  // namespace
}  // namespace tavix
