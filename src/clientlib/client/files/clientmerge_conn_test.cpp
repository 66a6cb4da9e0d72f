// Resolve scenarios against the scripted test server: open, write and
// close a merge with each automatic mode and interactively, and action
// resolves with the server's marshalled texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "clientlib/client/client_testutil.h"
#include "clientlib/msgs/errorid.h"
#include "clientlib/support/digest.h"
#include "harness/run.h"

namespace {

using clienttest::ErrText;
using clienttest::Md5;
using clienttest::NewConnection;
using clienttest::Recorder;
using clienttest::Script;
using clienttest::Send;
using clienttest::Serve;
using clienttest::WriteScript;
using json = nlohmann::json;
using q7server::ServerProcess;

// A workspace under dir with the client path set to it.
std::string MergeWorkspace(const harness::TempDir& dir) {
  // Both parts matter to the callers: f.txt equals your side of either chunk list in MergeSteps,
  // and the enviro file names ws as the client path, the tree a merge target has to lie in. A test
  // that puts the path elsewhere gets its open refused.
  std::string ws = dir / "ws";
  harness::WriteFile(ws + "/f.txt", "a\nb\ny\n");
  harness::WriteFile(dir / "enviro", "Q7CLIENTPATH=" + ws + "\n");
  return ws;
}

// The messages of one content resolve of path: both sides changed, no
// conflict (their "t" after "a", your "y" at the end), or a conflict.
std::vector<json> MergeSteps(const std::string& path, const json& close, bool conflict) {
  // The `theirName` sent here comes back in the result file, as the tail of the marker line "====
  // THEIRS //d/f.txt#2" that a forced conflict leaves behind.
  std::vector<json> steps = {Send("client-OpenMerge3", {{"handle", "m"}, {"path", path}, {"func", "client-OpenMerge3"},
                                                       {"theirName", "//d/f.txt#2"}})};
  // The bit sets say which texts a chunk goes into. In the clean list 15 goes to each side, 10 = 8
  // + 2 is their change and 12 = 8 + 4 is yours. The conflict list adds 16 to the three disputed
  // chunks: 17 ends up under ORIGINAL, 26 = 16 + 10 under THEIRS and 28 = 16 + 12 under YOURS.
  // Either way your side adds up to "a\nb\ny\n", the content MergeWorkspace wrote, so keep the two
  // in step.
  std::vector<std::pair<int, std::string>> chunks =
      conflict ? std::vector<std::pair<int, std::string>>{{15, "a\nb\n"}, {17, "o\n"}, {26, "t\n"}, {28, "y\n"}}
               : std::vector<std::pair<int, std::string>>{{15, "a\n"}, {10, "t\n"}, {15, "b\n"}, {12, "y\n"}};
  // Chunks go out in file order, since each text is appended where the merge stands. The bits
  // travel as decimal text, the form `Write` takes.
  for (const auto& [bits, text] : chunks)
    steps.push_back(Send("client-WriteMerge", {{"handle", "m"}, {"bits", std::to_string(bits)}, {"data", text}}));
  // Works on a copy, so the caller's table entry stays as it was. A null `close`, which is what {}
  // gives in the interactive cases, turns into an object at the first assignment. Without a
  // `mergeAuto` in it the user is asked.
  json c = close;
  c["handle"] = "m";
  c["mergeConfirm"] = "dm-Yes";
  c["mergeDecline"] = "dm-No";
  steps.push_back(Send("client-CloseMerge", c));
  return steps;
}

// Runs "resolve" against script; the server's exit status. The connection
// is gone when it returns, and with it whatever its handles held.
int ResolveWith(const harness::TempDir& dir, const json& script, Recorder& ui) {
  // The server has to be up before the connection is made, because its port is known only once it
  // runs.
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto api = NewConnection(dir, server.PortString());
  Error e;
  api->Init(&e);
  // A failed Init is recorded but does not stop the run: the ASSERT macros need a function
  // returning void, and this one returns the status.
  EXPECT_FALSE(e.Test()) << ErrText(e);
  api->Run("resolve", &ui);
  api->Final(&e);
  // Destroying the connection here, before the function returns, is what lets callers list the
  // workspace and count on the delete-on-close files being gone.
  api.reset();
  int status = server.Wait();
  // The server's complaints are printed as a help in reading a failure. They do not fail the test
  // by themselves; callers judge by the returned status.
  for (const auto& err : server.Errors()) std::cerr << "server: " << err << "\n";
  return status;
}

// Each row pairs a way of closing the merge with the answer the server must receive and the bytes
// left in the workspace file. The rows differ in three inputs: whether the chunks conflict, the
// automatic mode if there is one, and the user's answers.
TEST(ResolveScenarios, ContentMergeEachModeAndInteractive) {
  // The clean chunk list joined in order: "a", their "t", "b", your "y". The auto row also takes
  // its expected digest from this string.
  const std::string merged = "a\nt\nb\ny\n";
  struct Case {
    const char* name;
    bool conflict;
    json close;
    std::vector<std::string> answers;
    std::string expect;  // the client's answer, as a script step
    std::string file;    // the workspace file afterwards
    bool errorShown;
  };
  // Safe declines because chunks 10 and 12 show a change on each side, while auto accepts the same
  // chunks as they do not conflict. Force takes the conflict with its marker lines and reports it
  // as an edit. For "at" the file becomes chunks 15 and 26, "a\nb\nt\n", and the "y" answers the
  // confirmation that follows. An empty answer takes the suggested merge. With no answers the
  // prompt fails, which declines and leaves the file alone.
  const Case cases[] = {
      {"safe skips changes on both sides", false, {{"mergeAuto", "safe"}}, {}, "expect func=dm-No !mergeHow",
       "a\nb\ny\n", false},
      {"auto takes the merge", false, {{"mergeAuto", "auto"}}, {},
       "expect func=dm-Yes mergeHow=merged digest=" + Md5(merged), merged, false},
      {"force takes a conflict as edited", true, {{"mergeAuto", "force"}}, {}, "expect func=dm-Yes mergeHow=edit !digest",
       "a\nb\n>>>> ORIGINAL \no\n==== THEIRS //d/f.txt#2\nt\n==== YOURS \ny\n<<<<\n", false},
      {"interactive at, confirmed", true, {}, {"at", "y"}, "expect func=dm-Yes mergeHow=theirs force=yes",
       "a\nb\nt\n", false},
      {"interactive from saved input", false, {}, {""}, "expect func=dm-Yes mergeHow=merged", merged, false},
      {"interactive with no input left declines", true, {}, {}, "expect func=dm-No", "a\nb\ny\n", true},
  };
  // Each row gets its own directory, server and connection, so a file changed by one row cannot
  // reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    std::string ws = MergeWorkspace(dir);
    json script = Script({Serve("resolve", MergeSteps(ws + "/f.txt", c.close, c.conflict)), {c.expect}}, 30);
    // The steps of ResolveWith are spelled out here because this test compares the server's error
    // list itself, which that helper only prints.
    ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
    auto api = NewConnection(dir, server.PortString());
    Error e;
    api->Init(&e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    Recorder ui;
    ui.answers = c.answers;
    api->Run("resolve", &ui);
    api->Final(&e);
    // The server is waited for first, so its error list is complete when it is compared on the
    // next line.
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.Errors(), std::vector<std::string>{});
    EXPECT_EQ(harness::ReadFile(ws + "/f.txt"), c.file);
    // The conditional guards the index: the message is built from the first error only when there
    // is one.
    EXPECT_EQ(!ui.errors.empty(), c.errorShown) << (ui.errors.empty() ? "" : ui.errors[0]);
    if (c.errorShown) {
      EXPECT_EQ(ui.errors.back(), "EOF reading terminal.");
    }
  }
}

// The user's merge program gets names it can open: the files of a merge
// the server opened are shown by their workspace paths, not by names that
// only this process could resolve.
TEST(ResolveScenarios, TheUsersMergeProgramOpensTheMergeFiles) {
  harness::TempDir dir;
  std::string ws = MergeWorkspace(dir);
  // The script exits with 3 unless its first three arguments can be read, then copies the second
  // to the fourth. The second is their file and the fourth the result, so a successful run leaves
  // their text as the merge.
  std::string merger = dir / "merge.sh";
  harness::WriteFile(merger, "#!/bin/sh\nfor f in \"$1\" \"$2\" \"$3\"; do test -r \"$f\" || exit 3; done\ncp \"$2\" \"$4\"\n");
  ASSERT_EQ(chmod(merger.c_str(), 0755), 0);
  // The old value is copied into a string before setenv, as the pointer from getenv may no longer
  // hold after the environment changes.
  const char* old = std::getenv("Q7MERGE");
  std::string saved = old ? old : "";
  // The variable is process-wide, so it is put back below. No ASSERT stands between here and the
  // restore, since an early return would leave it set for later tests.
  setenv("Q7MERGE", merger.c_str(), 1);
  json script = Script({Serve("resolve", MergeSteps(ws + "/f.txt", json::object(), false)),
                        {"expect func=dm-Yes mergeHow=merged"}},
                       30);
  Recorder ui;
  // "m" runs the merge program and returns to the prompt; "am" then accepts the result it wrote.
  ui.answers = {"m", "am"};
  EXPECT_EQ(ResolveWith(dir, script, ui), 0);
  // An unset variable and an empty one are different states, so the original pointer decides
  // between setting and unsetting.
  if (old) {
    setenv("Q7MERGE", saved.c_str(), 1);
  } else {
    unsetenv("Q7MERGE");
  }
  EXPECT_EQ(ui.errors, std::vector<std::string>{});
  // Their side is chunks 15, 10 and 15, "a\nt\nb\n". The absent "y" shows that the program's copy
  // was taken and not the client's own merge, which would end in "y".
  EXPECT_EQ(harness::ReadFile(ws + "/f.txt"), "a\nt\nb\n") << "the merge program's result is the file";
}

// The path begins with the workspace's own name and leaves it through "..", so a plain prefix
// comparison would accept it. The open has to fail before a temporary file is made beside the
// target.
TEST(ResolveScenarios, AMergeOutsideTheWorkspaceWritesNothing) {
  harness::TempDir dir;
  MergeWorkspace(dir);
  harness::WriteFile(dir / "outside.txt", "keep\n");
  json script = Script({Serve("resolve", {Send("client-OpenMerge3", {{"handle", "m"},
                                                                      {"path", dir / "ws/../outside.txt"},
                                                                      {"func", "client-OpenMerge3"}})})},
                       30);
  Recorder ui;
  EXPECT_EQ(ResolveWith(dir, script, ui), 0);
  // This has to be an ASSERT, because the next line indexes the first error.
  ASSERT_EQ(ui.errors.size(), 1u);
  EXPECT_NE(ui.errors[0].find("is not inside permitted filesystem path"), std::string::npos) << ui.errors[0];
  // Temporary files go beside the target, here the top directory, so its full listing is compared.
  // The entries other than the target are the test's own: settings, script, server log and
  // workspace.
  std::set<std::string> names;
  for (const auto& ent : std::filesystem::directory_iterator(dir.path())) names.insert(ent.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"enviro", "outside.txt", "q7server.log", "script.json", "ws"}));
  EXPECT_EQ(harness::ReadFile(dir / "outside.txt"), "keep\n");
}

// Builds the wire form of a message as a server would send it. `args` has to match the number of
// %name% parameters in `fmt`, hence the 1 passed for the texts that take a value.
std::string Marshalled(const char* fmt, int args = 0) {
  ErrorId id{ErrorId::Pack(E_INFO, 0, args, 6, 1), fmt};
  Error m;
  m.Set(id);
  StrBuf out;
  m.Marshall2(out);
  // The length is passed along so that a zero byte in the marshalled form would not cut the string
  // short.
  return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

// The client shows the type and the two choices, then prompts until an answer matches an option.
// The merge choice has no texts here, which leaves "at", "ay" and skip.
TEST(ResolveScenarios, ActionResolveWithMarshalledMessages) {
  // `rAutoResult` holds the name of an option variable, not its text, and the client's
  // `rUserResult` answers in the same form. So the suggestion "rOptTheirs" appears to the user as
  // "at", the text of that variable.
  json vars = {{"rActionType", Marshalled("move")},
               {"rAutoResult", "rOptTheirs"},
               {"rActionTheirs", Marshalled("move to //d/new")},
               {"rActionYours", Marshalled("keep //d/old")},
               {"rPromptTheirs", Marshalled("at: %action%", 1)},
               {"rPromptYours", Marshalled("ay: %action%", 1)},
               {"rPromptType", Marshalled("Resolving %type%", 1)},
               {"rOptTheirs", Marshalled("at")},
               {"rOptYours", Marshalled("ay")},
               {"rOptSkip", Marshalled("s")},
               {"rOptAuto", Marshalled("a")},
               {"rOptHelp", Marshalled("?")},
               {"rUserPrompt", Marshalled("Accept(at/ay) Skip(s) Help(?) %'['%%default%%']'%: ", 1)},
               {"rUserError", Marshalled("%answer% is not an option.", 1)},
               {"rUserHelp", Marshalled("help for %type%", 1)},
               {"confirm", "dm-Yes"},
               {"decline", "dm-No"}};
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string expect;
    size_t prompts;
  };
  // The count includes each repeated prompt: "zz" is refused and "?" shows the help, so "ay" is
  // the third. A prompt that finds no input counts too, which is why the last row expects 1 with
  // no answers. Skipping is sent with the decline function.
  const Case cases[] = {
      {"empty answer takes the suggestion", {""}, "expect func=dm-Yes rUserResult=rOptTheirs", 1},
      {"an unknown answer, help, then yours", {"zz", "?", "ay"}, "expect func=dm-Yes rUserResult=rOptYours", 3},
      {"no input left skips", {}, "expect func=dm-No rUserResult=rOptSkip", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    MergeWorkspace(dir);
    json script = Script({Serve("resolve", {Send("client-ActionResolve", vars)}), {c.expect}}, 30);
    ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
    auto api = NewConnection(dir, server.PortString());
    Error e;
    api->Init(&e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    Recorder ui;
    ui.answers = c.answers;
    api->Run("resolve", &ui);
    api->Final(&e);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.Errors(), std::vector<std::string>{});
    // An ASSERT, since the first prompt is indexed next. That prompt's "[at]" is the default
    // parameter put between the quoted brackets of `rUserPrompt`.
    ASSERT_EQ(ui.prompts.size(), c.prompts);
    EXPECT_EQ(ui.prompts[0], "Accept(at/ay) Skip(s) Help(?) [at]: ");
    // A lower bound, because the help row shows more text after these three. The order checked is
    // type, their choice, your choice.
    ASSERT_GE(ui.infos.size(), 3u);
    EXPECT_EQ(ui.infos[0], "Resolving move");
    EXPECT_EQ(ui.infos[1], "at: move to //d/new");
    EXPECT_EQ(ui.infos[2], "ay: keep //d/old");
  }
}

}  // namespace

namespace {

using clienttest::ErrText;
using clienttest::NewConnection;
using clienttest::Recorder;
using clienttest::Script;
using clienttest::Send;
using clienttest::Serve;
using clienttest::WriteScript;
using json = nlohmann::json;
using q7server::ServerProcess;

// Runs "resolve" with these server messages and then the expectation;
// true when the server saw the script through.
bool RunResolve(const harness::TempDir& dir, const std::vector<json>& steps, const std::string& expect,
                Recorder& ui) {
  // The expectation is the script's last step, so status 0 means the client's answer matched and
  // not just that the messages were sent.
  return ResolveWith(dir, Script({Serve("resolve", steps), {expect}}, 30), ui) == 0;
}

// With no chunks to compare, the choice rests on digests: the base digest comes with the open and
// is held against your file and against the content received. Yours equal to base takes theirs,
// theirs equal to base keeps yours. When both differ the merge is skipped, even under "force".
TEST(ResolveScenarios, TwoFileMergeByDigests) {
  const std::string base = "base\x01", theirs = "theirs\x02", edited = "yours\x03";
  struct Case {
    const char* name;
    std::string yours;  // the workspace file before
    std::string sent;   // their content
    const char* mode;
    std::string expect;
    std::string file;  // the workspace file afterwards
  } cases[] = {
      {"only theirs changed: theirs taken", base, theirs, "safe",
       "expect func=dm-Yes mergeHow=theirs digest=" + Md5(theirs), theirs},
      {"only yours changed: yours kept", edited, base, "auto", "expect func=dm-Yes mergeHow=yours", edited},
      {"both changed: skipped", edited, theirs, "force", "expect func=dm-No", edited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    std::string ws = dir / "ws";
    std::string path = ws + "/f.bin";
    harness::WriteFile(path, c.yours);
    harness::WriteFile(dir / "enviro", "Q7CLIENTPATH=" + ws + "\n");
    std::vector<json> steps = {
        Send("client-OpenMerge2",
             {{"handle", "m"}, {"path", path}, {"func", "client-OpenMerge2"}, {"type", "1"}, {"digest", Md5(base)}}),
        Send("client-WriteMerge", {{"handle", "m"}, {"data", c.sent}}),
        Send("client-CloseMerge",
             {{"handle", "m"}, {"mergeConfirm", "dm-Yes"}, {"mergeDecline", "dm-No"}, {"mergeAuto", c.mode}})};
    Recorder ui;
    EXPECT_TRUE(RunResolve(dir, steps, c.expect, ui));
    EXPECT_EQ(harness::ReadFile(path), c.file);
    // The merge wrote their content to a temporary file in this directory. Either it was moved
    // over f.bin or it must be gone, so one name remains in each row.
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(ws)) left.insert(entry.path().filename());
    EXPECT_EQ(left, std::set<std::string>{"f.bin"}) << "temporary files left";
  }
}

// Follows one character through both encodings: é is the single byte E9 in the workspace file and
// C3 A9 in the server's text. No chunk carries a change of yours alone, so auto settles on their
// side.
TEST(ResolveScenarios, AMergedUnicodeFileIsWrittenInTheContentCharset) {
  harness::TempDir dir;
  std::string ws = dir / "ws";
  std::string path = ws + "/f.txt";
  harness::WriteFile(path, "caf\xE9\n");
  harness::WriteFile(dir / "enviro", "Q7CLIENTPATH=" + ws + "\n");
  // Type "8" is Unicode text; charset 2 is iso8859-1. The server's texts
  // are UTF-8; both sides changed the same way, so the merge is theirs.
  std::vector<json> steps = {
      Send("client-OpenMerge3",
           {{"handle", "m"}, {"path", path}, {"func", "client-OpenMerge3"}, {"type", "8"}, {"charset", "2"}}),
      Send("client-WriteMerge", {{"handle", "m"}, {"bits", "15"}, {"data", "caf\xC3\xA9\n"}}),
      Send("client-WriteMerge", {{"handle", "m"}, {"bits", "10"}, {"data", "na\xC3\xAFve\n"}}),
      Send("client-CloseMerge",
           {{"handle", "m"}, {"mergeConfirm", "dm-Yes"}, {"mergeDecline", "dm-No"}, {"mergeAuto", "auto"},
            {"charset", "2"}})};
  Recorder ui;
  EXPECT_TRUE(RunResolve(dir, steps, "expect func=dm-Yes mergeHow=theirs", ui));
  // Each accented letter must be one byte again, E9 and EF. Seeing C3 A9 or C3 AF here would mean
  // the server's UTF-8 was written without conversion.
  EXPECT_EQ(harness::ReadFile(path), "caf\xE9\nna\xEFve\n");
}

// Runs the same bad code on each side of the protocol level where the client becomes strict, 53
// and 54.
TEST(ResolveScenarios, ABadTypeCodeFailsOnlyAgainstNewServers) {
  for (int level : {53, 54}) {
    SCOPED_TRACE(level);
    harness::TempDir dir;
    std::string ws = dir / "ws";
    std::string path = ws + "/f.bin";
    harness::WriteFile(path, "yours");
    harness::WriteFile(dir / "enviro", "Q7CLIENTPATH=" + ws + "\n");
    // The protocol message has to come first, as the level it sets decides how the open that
    // follows reads its type.
    std::vector<json> steps = {
        Send("protocol", {{"server2", std::to_string(level)}}),
        Send("client-OpenMerge2", {{"handle", "m"}, {"path", path}, {"func", "client-OpenMerge2"}, {"type", "binaryXY"}}),
        Send("client-WriteMerge", {{"handle", "m"}, {"data", "theirs"}}),
        Send("client-CloseMerge",
             {{"handle", "m"}, {"mergeConfirm", "dm-Yes"}, {"mergeDecline", "dm-No"}, {"mergeAuto", "auto"}})};
    Recorder ui;
    // Level 53: the code reads as binary and the merge goes on (the files
    // differ and there is no base digest, so it is skipped). Level 54: the
    // open fails as a whole and the command ends.
    bool completed = RunResolve(dir, steps, "expect func=dm-No", ui);
    // The errors are joined so that one search covers them all, whatever their number or order.
    std::string errors;
    for (const auto& err : ui.errors) errors += err;
    // `completed` is checked for level 53 only. At 54 the command ends at the failed open, so the
    // answer the script waits for does not come.
    if (level == 53) {
      EXPECT_TRUE(completed);
      EXPECT_EQ(errors.find("Bad filetype"), std::string::npos) << errors;
    } else {
      EXPECT_NE(errors.find("Bad filetype code: binaryXY"), std::string::npos) << errors;
    }
    // Holds for both levels: a skipped merge and a refused open each leave your file untouched.
    EXPECT_EQ(harness::ReadFile(path), "yours");
  }
}

// What the workspace holds, by name: a temporary file left behind shows as
// a "tmp." entry.
std::set<std::string> Names(const std::string& ws) {
  // Walks subdirectories as well and keeps paths relative to the workspace, so the result can be
  // compared with fixed names whatever the temporary directory is called.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ws))
    names.insert(std::filesystem::relative(entry.path(), ws).string());
  return names;
}

// A handle name taken over by another kind of handle: the object it held is
// destroyed there and then, and whatever temporary file it had written goes
// with it. Nothing but the workspace's own files remains after the command.
TEST(ResolveScenarios, AHandleNameTakenByAnotherKindDropsTheTemporaryFilesOfTheFirst) {
  // The steps need the workspace path, which exists only once the row runs, so each row holds a
  // function. Lambdas without captures convert to this plain pointer type.
  struct Case {
    const char* name;
    std::vector<json> (*steps)(const std::string& ws);
  } cases[] = {
      {"a merge opened over an open file",
       [](const std::string& ws) {
         // Neither the file nor the merge is closed. The file's temporary goes when the merge
         // takes the handle "h", the merge's own when the connection ends.
         return std::vector<json>{
             Send("client-OpenFile", {{"handle", "h"}, {"path", ws + "/new.txt"}, {"type", "0"}}),
             Send("client-WriteFile", {{"handle", "h"}, {"data", "partial"}}),
             Send("client-OpenMerge3", {{"handle", "h"}, {"path", ws + "/f.txt"}, {"func", "client-OpenMerge3"}}),
             Send("client-WriteMerge", {{"handle", "h"}, {"bits", "15"}, {"data", "a\n"}})};
       }},
      {"a two-file merge opened over an open file",
       [](const std::string& ws) {
         // Both handles aim at the existing f.txt, so this row also shows that "partial" does not
         // reach a file already there.
         return std::vector<json>{
             Send("client-OpenFile", {{"handle", "h"}, {"path", ws + "/f.txt"}, {"type", "0"}}),
             Send("client-WriteFile", {{"handle", "h"}, {"data", "partial"}}),
             Send("client-OpenMerge2",
                  {{"handle", "h"}, {"path", ws + "/f.txt"}, {"func", "client-OpenMerge2"}, {"type", "1"}})};
       }},
      {"a progress indicator over an open file",
       [](const std::string& ws) {
         // The new holder of the handle writes no file of its own, so anything left over here
         // would come from the open file.
         return std::vector<json>{
             Send("client-OpenFile", {{"handle", "h"}, {"path", ws + "/new.txt"}, {"type", "0"}}),
             Send("client-WriteFile", {{"handle", "h"}, {"data", "partial"}}),
             Send("client-Progress", {{"handle", "h"}, {"type", "3"}, {"desc", "sync"}, {"total", "10"}})};
       }},
      {"a file opened over an open merge",
       [](const std::string& ws) {
         // The reverse order, and the one row that closes with a commit: the dropped merge must
         // not disturb the file that takes its handle, and new.txt is kept.
         return std::vector<json>{
             Send("client-OpenMerge3", {{"handle", "m"}, {"path", ws + "/f.txt"}, {"func", "client-OpenMerge3"}}),
             Send("client-WriteMerge", {{"handle", "m"}, {"bits", "15"}, {"data", "a\n"}}),
             Send("client-OpenFile", {{"handle", "m"}, {"path", ws + "/new.txt"}, {"type", "0"}}),
             Send("client-WriteFile", {{"handle", "m"}, {"data", "whole"}}),
             Send("client-CloseFile", {{"handle", "m"}, {"commit", ""}})};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    std::string ws = MergeWorkspace(dir);
    Recorder ui;
    // A merge left open goes with the connection, and its files with it.
    EXPECT_EQ(ResolveWith(dir, Script({Serve("resolve", c.steps(ws))}, 30), ui), 0);
    std::set<std::string> names = Names(ws);
    // Erasing a name that is absent does nothing, so the other rows pass through here unchanged.
    names.erase("new.txt");  // committed by the last case only
    EXPECT_EQ(names, std::set<std::string>{"f.txt"});
    EXPECT_EQ(harness::ReadFile(ws + "/f.txt"), "a\nb\ny\n");
  }
}

}  // namespace
