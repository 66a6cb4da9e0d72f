// The commands that create server objects from their forms, and the
// .q7config and .q7ignore files, run as the front end runs them against the
// scripted test server's depot, in human, json and proto.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/run.h"
#include "q7server/launcher.h"
#include "servercmds_support.h"

namespace servercreate_test {
namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using json = nlohmann::json;

// A depot with a stream depot, a mainline and a workspace "ws" on it, served
// for every connection the test makes.
class CreateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tavix workspace: without one, no command lets the server touch a
    // file (checkout makes files writable through it).
    fs::create_directories(ws + "/.tavix");
    json fixture{
        {"users", {{{"User", "alice"}, {"Email", "alice@example.com"}, {"FullName", "Alice"}}}},
        {"depots", {{{"Depot", "proj"}, {"Type", "stream"}, {"Map", "proj/..."}}}},
        {"streams",
         {{{"Stream", "//proj/main"}, {"Type", "mainline"}, {"Parent", "none"}, {"baseParent", "none"},
           {"Owner", "alice"}, {"Name", "main"}}}},
        {"clients", {{{"Client", "ws"}, {"Root", ws}, {"Owner", "alice"}, {"Stream", "//proj/main"}}}},
        {"files", {{{"depotFile", "//proj/main/a.txt"}, {"content", "hello\n"}, {"change", 3}}}}};
    // A braced list of pairs that begin with a string becomes a JSON object, so this maps the path
    // to revision 1. The client thus already has a.txt, which the checkout in the changelist test
    // builds on.
    fixture["clients"][0]["have"] = {{"//proj/main/a.txt", 1}};
    server.emplace(servercmds_support::StartDepotServer(dir, fixture));
  }

  // Goes through RunOptions because some commands read standard input, either a form or the
  // answers to prompts. Without an input argument the program gets empty input.
  RunResult inWs(std::vector<std::string> args, const std::string& input = "") {
    harness::RunOptions options = harness::CleanTavixOptions(
        home.path(), std::move(args), {{"Q7PORT", server->PortString()}, {"Q7USER", "alice"}, {"Q7CLIENT", "ws"}},
        ws);
    options.input = input;
    return harness::RunProgram(harness::BuiltProgram("bin/tavix"), options);
  }

  // This is the whole log since the server started. A test either compares it in full or remembers
  // its size first and looks at what was added.
  std::vector<std::vector<std::string>> commands() const { return servercmds_support::CommandsRun(*server); }
  // Reads the server's own state from disk on each call, so a test sees what was really stored and
  // not only what the command reported.
  json state() const { return json::parse(harness::ReadFile(dir / "state.json")); }
  static json body(const RunResult& r) { return servercmds_support::Body(r); }

  harness::TempDir home;
  harness::TempDir dir;
  std::string ws = dir / "ws";
  // Declared after dir so that it is destroyed first, while the folder holding its state still
  // exists.
  std::optional<q7server::ServerProcess> server;
};

TEST_F(CreateCommands, DepotFromTheDefaultFormOfAStreamDepot) {
  RunResult human = inWs({"create", "depot", "art"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_NE(human.out.find("Depot art saved."), std::string::npos) << human.out;
  EXPECT_TRUE(human.out.ends_with("\n\n")) << "an empty line after the messages";
  // Without --type the form is requested for a stream depot. The form that comes back is then sent
  // in with -i, so creating takes two commands. Comparing the whole log works only because this is
  // the first command of the test.
  std::vector<std::vector<std::string>> expected{{"depot", "-o", "-t", "stream", "art"}, {"depot", "-i"}};
  EXPECT_EQ(commands(), expected);
  EXPECT_EQ(servercmds_support::FindIn(state()["depots"], "Depot", "art")["Type"], "stream");

  RunResult machine = inWs({"create", "depot", "tex", "--type", "local", "--format", "json"});
  ASSERT_EQ(machine.status, 0) << machine.out << machine.err;
  EXPECT_EQ(body(machine)[0]["message"], "Depot tex saved.") << machine.out;
  EXPECT_EQ(servercmds_support::FindIn(state()["depots"], "Depot", "tex")["Type"], "local");

  // A format that cannot express the messages leaves the output empty but does not make the
  // command fail.
  RunResult proto = inWs({"create", "depot", "snd", "--format", "proto"});
  EXPECT_EQ(proto.status, 0) << proto.err;
  EXPECT_EQ(proto.out, "") << "no protobuf message for a message list";
}

TEST_F(CreateCommands, EverySpecKindRoundTripsThroughAnEditedFormFile) {
  // form is the text handed over and create the command that takes it. listKey names the list in
  // the server's state, key and value pick the entry there, and field and want say what it must
  // contain.
  struct Case {
    std::string name;
    std::string form;
    std::vector<std::string> create;
    std::string listKey, key, value, field, want;
  };
  // The client case passes its name and root on the command line as well, because the command asks
  // for both even with a form. The changelist is looked up by its client, since the form says only
  // "new" and the server gives the number.
  const std::vector<Case> cases = {
      {"depot", "Depot:\tmodels\nType:\tlocal\nMap:\tmodels/...\nDescription:\n\tedited by hand\n",
       {"create", "depot"}, "depots", "Depot", "models", "Description", "edited by hand"},
      {"stream", "Stream:\t//proj/dev\nOwner:\talice\nName:\tdev\nParent:\t//proj/main\nType:\tdevelopment\n"
                     "Description:\n\tfrom a file\nOptions:\tallsubmit unlocked toparent fromparent mergedown\n",
       {"create", "stream"}, "streams", "Stream", "//proj/dev", "Parent", "//proj/main"},
      {"user", "User:\tbob\nEmail:\tbob@example.com\nFullName:\tBob Builder\n", {"create", "user"}, "users",
       "User", "bob", "FullName", "Bob Builder"},
      {"client", "Client:\tother\nOwner:\talice\nRoot:\t" + ws + "/other\nStream:\t//proj/main\n"
                     "Options:\tnoclobber noallwrite nocompress unlocked nomodtime normdir\n",
       {"create", "client", "other", ws + "/other"}, "clients", "Client", "other", "Stream", "//proj/main"},
      {"changelist", "Change:\tnew\nClient:\tws\nUser:\talice\nStatus:\tnew\nDescription:\n\tFrom a file\n",
       {"create", "changelist"}, "changes", "client", "ws", "desc", "From a file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / (c.name + ".spec");
    std::ofstream(path) << c.form;
    std::vector<std::string> viaFile = c.create;
    viaFile.insert(viaFile.end(), {"--spec-file", path, "--format", "json"});
    // The log is shared by all cases, so the size before the command marks where its own part
    // begins.
    size_t before = commands().size();
    RunResult r = inWs(viaFile);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto all = commands();
    std::vector<std::vector<std::string>> sent(all.begin() + long(before), all.end());
    // A form given by the user takes the place of the one fetched with -o, so saving is the only
    // exchange left.
    ASSERT_EQ(sent.size(), 1u) << "no default form is fetched";
    EXPECT_EQ(sent[0][1], "-i");
    json entry = servercmds_support::FindIn(state()[c.listKey], c.key, c.value);
    // FindIn gives a null value when no entry matches. Stopping here prints the list instead of
    // failing on a missing field.
    ASSERT_FALSE(entry.is_null()) << state()[c.listKey];
    EXPECT_EQ(entry[c.field], c.want);

    // The same form through standard input.
    std::vector<std::string> viaStdin = c.create;
    // By now the object exists from the file run, so this also covers saving a form over an
    // existing object. The changelist is the exception, as "new" asks for another one.
    viaStdin.push_back("--spec-stdin");
    RunResult piped = inWs(viaStdin, c.form);
    EXPECT_EQ(piped.status, 0) << piped.out << piped.err;
  }
}

TEST_F(CreateCommands, BothFormSourcesAreRefusedBeforeAnyServerContact) {
  // The form file exists, so the refusal can only come from giving both sources.
  std::ofstream(dir / "x.spec") << "Depot:\tx\n";
  for (std::string what : {"depot", "stream", "user", "changelist"}) {
    SCOPED_TRACE(what);
    // No name is given either, yet the message is about the two sources: that check comes before
    // the one for a missing name.
    RunResult r = inWs({"create", what, "--spec-file", dir / "x.spec", "--spec-stdin"});
    EXPECT_EQ(r.status, 1);
    std::string want = "To create a " + what +
                       " after a q7 spec, please provide a path to a spec file on disk OR a spec via stdin.\n\nRUN\n\n"
                       "  tavix create " + what + " --spec-file /path/to/my/spec.txt\n\nOR\n\n  cat "
                       "/path/to/my/spec.txt | tavix create " + what + " --spec-stdin";
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  }
  // Kept out of the loop because a client needs a name and a root before its flags are looked at.
  RunResult client = inWs({"create", "client", "c", ".", "--spec-file", dir / "x.spec", "--spec-stdin"});
  EXPECT_EQ(client.status, 1);
  // The log is empty for the whole test, which covers the five refused commands together.
  EXPECT_EQ(commands(), std::vector<std::vector<std::string>>{});
}

TEST_F(CreateCommands, StreamFromItsDefaultForm) {
  // --parent becomes -P, --type becomes -t, and --cl 3 is attached to the stream name as @3 when
  // the default form is requested.
  RunResult r = inWs({"create", "stream", "//proj/dev", "--type", "development", "--parent", "//proj/main",
                      "--cl", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::vector<std::string>> expected{
      {"stream", "-o", "-P", "//proj/main", "-t", "development", "//proj/dev@3"}, {"stream", "-i"}};
  EXPECT_EQ(commands(), expected);
  json stream = servercmds_support::FindIn(state()["streams"], "Stream", "//proj/dev");
  EXPECT_EQ(stream["Type"], "development");
  EXPECT_EQ(stream["Parent"], "//proj/main");

  struct Refusal {
    std::vector<std::string> args;
    std::string text;
  };
  // Each entry has one thing wrong that its message names. The second one gives a valid type, for
  // example, so that only the missing slashes at the start of the name can be the reason.
  const std::vector<Refusal> refusals = {
      {{"create", "stream"}, "Missing a stream name since no stream spec was provided."},
      {{"create", "stream", "proj/x", "--type", "mainline"}, "A stream name has to start with '//depotname/'."},
      {{"create", "stream", "//proj/x"}, "Please provide a stream type using the --type flag."},
      {{"create", "stream", "//proj/x", "--type", "development", "--parent", "proj/main"},
       "A parent stream name has to start with '//depotname/'."},
      {{"create", "depot"}, "Missing a depot name."},
      {{"create", "user"}, "Missing a username."},
  };
  // The successful create above has already left two commands in the log, so the test compares
  // sizes and does not expect an empty log.
  size_t before = commands().size();
  for (const Refusal& refusal : refusals) {
    RunResult refused = inWs(refusal.args);
    EXPECT_EQ(refused.status, 1) << refusal.text;
    EXPECT_NE(refused.out.find(refusal.text), std::string::npos) << refused.out;
  }
  EXPECT_EQ(commands().size(), before) << "refused before any server contact";
}

TEST_F(CreateCommands, UserWithFlagsOrPromptedAnswers) {
  RunResult r = inWs({"create", "user", "bob", "--email", "bob@example.com", "--full-name", "Bob B"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(r.out.ends_with("\n\n")) << "no empty line after a user's messages";
  // The form is requested without a user name while the command runs as alice, so the name, email
  // and full name have to be replaced before it is sent back. If the name were kept, the save
  // would change alice and not create bob, which is why her email is checked below.
  std::vector<std::vector<std::string>> expected{{"user", "-o"}, {"user", "-i", "-f"}};
  EXPECT_EQ(commands(), expected);
  json bob = servercmds_support::FindIn(state()["users"], "User", "bob");
  EXPECT_EQ(bob["Email"], "bob@example.com");
  EXPECT_EQ(bob["FullName"], "Bob B");
  EXPECT_EQ(servercmds_support::FindIn(state()["users"], "User", "alice")["Email"], "alice@example.com") << "alice's own form untouched";

  // The two input lines answer the prompts in order, the email first and the full name second.
  RunResult prompted = inWs({"create", "user", "carol", "--prompt", "always"}, "carol@example.com\nCarol C\n");
  ASSERT_EQ(prompted.status, 0) << prompted.out << prompted.err;
  EXPECT_EQ(servercmds_support::FindIn(state()["users"], "User", "carol")["FullName"], "Carol C");

  // With prompting switched off and no flags there is nowhere to take the email and full name
  // from, so the command fails and no user is stored.
  RunResult refused = inWs({"create", "user", "dave", "--prompt", "never"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(servercmds_support::FindIn(state()["users"], "User", "dave").is_null());
}

TEST_F(CreateCommands, ClientFromAStreamFormWithItsConfigFile) {
  std::string root = dir / "newws";
  // The relative path of the config file is taken from the root of the new client and not from the
  // working directory, which is ws here. Neither the root nor its cfg folder has been made by the
  // test.
  RunResult r = inWs({"create", "client", "newws", root, "--stream", "//proj/main", "--q7config", "cfg/.q7config",
                      "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::vector<std::string>> expected{{"client", "-S", "//proj/main", "-o", "newws"}, {"client", "-i"}};
  EXPECT_EQ(commands(), expected);
  json client = servercmds_support::FindIn(state()["clients"], "Client", "newws");
  // Without flags, clobber and allwrite are both switched off explicitly.
  EXPECT_EQ(client["Options"], "noclobber noallwrite nocompress unlocked nomodtime normdir");
  EXPECT_EQ(client["Root"], root);
  // For a client the JSON is a single object whose message keeps its newline. The depot command
  // answers with a list instead.
  EXPECT_EQ(body(r)["message"], "Client newws saved.\n");
  // The port and user come from the environment of the command, the client name from its argument.
  EXPECT_EQ(harness::ReadFile(root + "/cfg/.q7config"),
            "Q7PORT=" + server->PortString() + "\nQ7USER=alice\nQ7CLIENT=newws\n");

  // The client already exists on the server, but that is not the reason for the refusal: the run
  // below without --q7config saves it again.
  RunResult again = inWs({"create", "client", "newws", root, "--stream", "//proj/main", "--q7config",
                          "cfg/.q7config", "--clobber", "--allwrite"});
  EXPECT_EQ(again.status, 1) << "an existing config file without --overwrite";
  EXPECT_NE(again.out.find("already exists and the command was called without --overwrite"), std::string::npos);
  EXPECT_EQ(commands().size(), 2u) << "refused before contacting the server";

  // --overwrite removes the obstacle of the existing file, so what fails now is the connection to
  // the server named by --port.
  RunResult overwrite = inWs({"create", "client", "newws", root, "--stream", "//proj/main", "--q7config",
                              "cfg/.q7config", "--overwrite", "--clobber", "--allwrite", "--port", "other:1"});
  EXPECT_EQ(overwrite.status, 1) << "the --port override is the server the client talks to";
  RunResult human = inWs({"create", "client", "newws", root, "--stream", "//proj/main", "--clobber", "--allwrite"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  // The two flags change only the first two options; the other four stay as they were.
  EXPECT_EQ(servercmds_support::FindIn(state()["clients"], "Client", "newws")["Options"],
            "clobber allwrite nocompress unlocked nomodtime normdir");
  EXPECT_TRUE(human.out.ends_with("\n\n")) << human.out;

  RunResult proto = inWs({"create", "client", "newws", root, "--stream", "//proj/main", "--format", "proto"});
  ASSERT_EQ(proto.status, 0) << proto.err;
  EXPECT_NE(proto.out.find("Client newws saved."), std::string::npos);

  RunResult noStream = inWs({"create", "client", "x", root});
  EXPECT_EQ(noStream.status, 1);
  EXPECT_NE(noStream.out.find("Please provide a stream using the --stream flag."), std::string::npos);
  // The form file does not exist, but the count of arguments is checked first, so the missing root
  // is what gets reported.
  RunResult oneArg = inWs({"create", "client", "x", "--spec-file", dir / "none"});
  EXPECT_EQ(oneArg.status, 1);
  EXPECT_NE((oneArg.out + oneArg.err).find("requires at least 2 arg(s), only received 1"), std::string::npos)
      << oneArg.out << oneArg.err;
}

// The root as typed, relative to where the command runs, is stored as the
// absolute folder it names: a workspace made with "." syncs, and keeps
// syncing.
TEST_F(CreateCommands, ARelativeRootIsStoredAbsolute) {
  // Like inWs, but with the working directory and the client chosen per call, because both decide
  // what a relative root means and which client is used.
  auto in = [&](const std::string& cwd, const std::string& client, std::vector<std::string> args) {
    harness::RunOptions options = harness::CleanTavixOptions(
        home.path(), std::move(args), {{"Q7PORT", server->PortString()}, {"Q7USER", "alice"}, {"Q7CLIENT", client}},
        cwd);
    return harness::RunProgram(harness::BuiltProgram("bin/tavix"), options);
  };
  struct Case {
    const char* name;
    const char* client;
    const char* typed;
  } cases[] = {
      {"dot", "ws9", "."},
      {"dot and slash", "ws10", "./"},
      {"a sub-folder", "ws11", "sub"},
      {"up and down again", "ws12", "../ws12/./sub/.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cwd = dir / c.client;
    // Creates the working directory together with the sub-folder that two of the cases mention.
    fs::create_directories(cwd + "/sub");
    RunResult made = in(cwd, c.client, {"create", "client", c.client, c.typed, "--stream", "//proj/main"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // Only "sub" names a different folder. The others come back to the working directory:
    // "../ws12/./sub/.." goes up, into ws12 again, into sub and out of it. The stored root must
    // contain no dots and no slash at the end.
    std::string expected = std::string(c.typed) == "sub" ? cwd + "/sub" : cwd;
    EXPECT_EQ(servercmds_support::FindIn(state()["clients"], "Client", c.client)["Root"], expected);
  }

  // The workspace made with "." syncs its files and is up to date after.
  std::string ws9 = dir / "ws9";
  // The sync below records its exchange under .tavix, so the folder has to be a tavix workspace
  // first.
  ASSERT_EQ(in(ws9, "ws9", {"create", "workspace", ws9}).status, 0);
  RunResult synced = in(ws9, "ws9", {"sync", "--format", "json"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_EQ(harness::ReadFile(ws9 + "/a.txt"), "hello\n");
  std::string exchanges = harness::ReadFile(ws9 + "/.tavix/exchange.list");
  // rfind with position 0 can match only at the very start, so this tests that the file begins
  // with "1:".
  EXPECT_EQ(exchanges.rfind("1:", 0), 0u) << exchanges;
  // The fields of a line are separated by colons, so two in a row would mean a field with nothing
  // in it.
  EXPECT_EQ(exchanges.find("::"), std::string::npos) << "no empty hash: " << exchanges;
  RunResult again = in(ws9, "ws9", {"sync"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

TEST_F(CreateCommands, ChangelistTakesTheOpenedFilesOfTheDefaultChangelist) {
  // The server believes the client has revision 1 of this file, so it is put on disk with the
  // depot's content before it is checked out.
  std::ofstream(ws + "/a.txt") << "hello\n";
  RunResult opened = inWs({"checkout", "a.txt"});
  ASSERT_EQ(opened.status, 0) << opened.out << opened.err;
  // Both names run the same command. The first run takes the opened file out of the default
  // changelist, so the second one creates a changelist without it.
  for (std::string alias : {"changelist", "cl"}) {
    SCOPED_TRACE(alias);
    size_t before = commands().size();
    RunResult r = inWs({"create", alias, "-m", "Fix", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto all = commands();
    std::vector<std::vector<std::string>> sent(all.begin() + long(before), all.end());
    std::vector<std::vector<std::string>> expected{{"change", "-o"}, {"change", "-i"}};
    EXPECT_EQ(sent, expected);
    EXPECT_NE(body(r)[0]["message"].get<std::string>().find("created"), std::string::npos) << r.out;
  }
  json changes = state()["changes"];
  // Guards the subtraction below: the size is unsigned, and with fewer than two entries the index
  // would wrap around.
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[changes.size() - 2]["desc"], "Fix\n");
  // The last two changes are those of the loop, so the one before the last belongs to the first
  // run. The file must still be in it after the second run.
  int first = changes[changes.size() - 2]["change"];
  EXPECT_EQ(servercmds_support::FindIn(state()["opened"], "depotFile", "//proj/main/a.txt")["change"], first)
      << "the form went back with its Files section";

  RunResult human = inWs({"create", "cl", "-m", "Again"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_NE(human.out.find("created."), std::string::npos) << human.out;
  RunResult proto = inWs({"create", "cl", "-m", "Quiet", "--format", "proto"});
  EXPECT_EQ(proto.status, 0);
  EXPECT_EQ(proto.out, "");
}

TEST_F(CreateCommands, Q7ConfigWritesOnlyTheGivenCredentials) {
  struct Case {
    std::vector<std::string> flags;
    std::string content;
  };
  // Port, user and client are all set in the environment of the command, yet a value is written
  // only if its flag is given. This differs from create client --q7config, which fills in the port
  // and user itself. The order in the file is fixed: port, user, client.
  const std::vector<Case> cases = {
      {{"--client", "ws"}, "Q7CLIENT=ws\n"},
      {{"--port", "ssl:host:1666", "--user", "bob", "--client", "ws"}, "Q7PORT=ssl:host:1666\nQ7USER=bob\nQ7CLIENT=ws\n"},
      {{"--user", "bob"}, "Q7USER=bob\n"},
  };
  // Gives each case a file name of its own, because a name already in use would be refused.
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "cfg" + std::to_string(n++);
    // The argument is the path of the file itself, so the result is a file called cfg0 and not a
    // folder containing .q7config.
    std::vector<std::string> args{"create", "q7config", name, "--format", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = inWs(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(harness::ReadFile(ws + "/" + name), c.content) << "a relative path lands in the working directory";
    EXPECT_EQ(body(r)["message"], "Created a Q7CONFIG file at " + ws + "/" + name);
  }
  RunResult exists = inWs({"create", "q7config", "cfg0", "--client", "x"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_NE(exists.out.find(".q7config file already exists."), std::string::npos);
  // --overwrite permits replacing the file, but with no values to write the command stops before
  // touching it, as the unchanged content below shows.
  RunResult none = inWs({"create", "q7config", "cfg0", "--overwrite"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("No q7 credentials provided."), std::string::npos);
  EXPECT_EQ(harness::ReadFile(ws + "/cfg0"), "Q7CLIENT=ws\n") << "the existing file stays";
  // An absolute path is used as it is and reaches the same cfg0 as the relative one did.
  RunResult replaced = inWs({"create", "q7config", ws + "/cfg0", "--overwrite", "--client", "y"});
  ASSERT_EQ(replaced.status, 0) << replaced.out;
  EXPECT_NE(replaced.out.find("Created a Q7CONFIG file at " + ws + "/cfg0"), std::string::npos);
  EXPECT_EQ(harness::ReadFile(ws + "/cfg0"), "Q7CLIENT=y\n");
  EXPECT_EQ(commands(), std::vector<std::vector<std::string>>{}) << "no server contact";
}

TEST_F(CreateCommands, Q7IgnoreIsWrittenOnceAndSilently) {
  fs::create_directories(ws + "/sub");
  // Here the argument is a folder, and .q7ignore is added to it. The folder has to exist already:
  // the last case shows that a missing one is reported and not created.
  RunResult r = inWs({"create", "q7ignore", "sub", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Success prints nothing even when JSON is asked for, so a caller has to go by the exit status.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(harness::ReadFile(ws + "/sub/.q7ignore"), "# Files to ignore by Tarnwell.\n*.swp\n.tavix\n.tavixconfig.yaml\n");
  RunResult again = inWs({"create", "q7ignore", "sub"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find(".q7ignore file already exists."), std::string::npos);
  RunResult missing = inWs({"create", "q7ignore", "nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("nowhere does not exist."), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace servercreate_test
