// The bridge against the scripted test server: what a command sends, the
// result items of a run and their order, saved input, the refusals of Run,
// client-side failures that must fail the run, and progress reaching its
// adapter.
#include "q7/bridgeclient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clientlib/client/client_testutil.h"
#include "harness/run.h"
#include "q7/text_test.h"
#include "q7server/launcher.h"

namespace {

using nlohmann::json;
using namespace clienttest;
using q7::Q7BridgeClientApi;
using q7::Q7BridgeResult;
using q7::Q7BridgeResults;
using q7::Q7BridgeResultType;

using q7test::Text;

// One bridge connected to a server playing `script`.
struct Bridge {
  explicit Bridge(const json& script)
      : server(q7server::ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()})) {
    // The three file paths point into the temporary directory, which keeps the connection off the
    // tester's own settings, tickets and trust files.
    ClientApi& c = api.Connection();
    c.SetEnviroFile((dir / "enviro").c_str());
    c.SetTicketFile((dir / "tickets").c_str());
    c.SetTrustFile((dir / "trust").c_str());
    c.SetPort(server.PortString().c_str());
    c.SetUser("alice");
    c.SetClient("ws");
    c.SetHost("testhost");
    c.SetCharset("none");
  }

  // The frames the client sent, once the conversation has ended.
  std::vector<json> Finish() {
    // Ending the conversation lets the server finish, so Wait can return; the frames are read
    // after that, when the log is complete.
    EXPECT_TRUE(api.Disconnect().ok());
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.Errors(), std::vector<std::string>{});
    return server.Frames("in");
  }

  // Members are built in this order and destroyed in reverse. The server's start writes the script
  // into `dir`, and `api` closes its connection before the server object and the directory go
  // away.
  harness::TempDir dir;
  q7server::ServerProcess server;
  Q7BridgeClientApi api;
};

// The kinds of a result list and a readable form of each item.
std::vector<std::string> Describe(const Q7BridgeResults& r) {
  std::vector<std::string> out;
  for (int i = 0; i < r.Count(); ++i) {
    const Q7BridgeResult* item = r.Get(i);
    // The leading number is the item's type: in the tests below 0 is text, 1 a tracking line, 2 a
    // dictionary, 3 a message and 4 a form. A message adds its severity, so "3:1 note x" is a
    // message of severity 1.
    std::string d = std::to_string(static_cast<int>(item->type)) + ":";
    if (item->str) d += Text(*item->str);
    if (StrDict* dict = item->dict ? item->dict.get() : item->spec ? item->spec->Dict() : nullptr) {
      StrRef var, val;
      for (int j = 0; dict->GetVar(j, var, val); ++j) d += Text(var) + "=" + Text(val) + ";";
    }
    if (item->err) d += std::to_string(item->err->GetSeverity()) + " " + ErrText(*item->err);
    out.push_back(d);
  }
  return out;
}

TEST(BridgeRun, FirstCommandCarriesTheBridgeVariables) {
  Bridge b(Script({Serve("info", {InfoRecord("ws")}), Serve("info")}));
  ASSERT_TRUE(b.api.Connect().ok());
  b.api.SetProg("tavix/development build");
  ASSERT_TRUE(b.api.Run("info").ok());
  // Changed between two runs on one connection: RunCmd reads the settings again for the second.
  // Level 81 passes the streams gate (70) and fails the graph gate (82).
  b.api.SetMaxResults(5);
  b.api.SetApiLevel(81);
  ASSERT_TRUE(b.api.Run("info").ok());
  std::vector<json> in = b.Finish();
  std::vector<json> users;
  for (const json& f : in)
    if (f["func"] == "user-info") users.push_back(f);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(q7server::FrameVar(users[0], "tag"), "");
  EXPECT_EQ(q7server::FrameVar(users[0], "enableStreams"), "");
  EXPECT_EQ(q7server::FrameVar(users[0], "enableGraph"), "");
  EXPECT_EQ(q7server::FrameVar(users[0], "prog"), "tavix/development build");
  EXPECT_EQ(q7server::FrameVar(users[1], "maxResults"), "5");
  EXPECT_EQ(q7server::FrameVar(users[1], "enableStreams"), "");
  // enableGraph is sent with an empty value, so its absence is looked for by name and not by
  // value.
  bool graph = false;
  for (const json& v : users[1]["vars"]) graph |= v["name"] == "enableGraph";
  EXPECT_FALSE(graph);
}

TEST(BridgeRun, EverythingReportedBecomesItemsInOrder) {
  // The definition, specFormatted and the field come in one message, which ends as a form item.
  // The test on definitions below shows a definition with plain variables and no specFormatted
  // ending as a dictionary.
  json spec = Send("client-FstatInfo", {{"specdef", "Client;code:301;;"}, {"specFormatted", ""}, {"Client", "ws"}});
  Bridge b(Script({Serve("mixed", {Send("client-FstatInfo", {{"depotFile", "//d/a"}, {"rev", "3"}}),
                                   Send("client-OutputText", {{"data", "plain text"}}),
                                   json{{"op", "send"}, {"func", "client-OutputBinary"},
                                        {"vars", {{"data", {{"hex", "6100620063"}}}}}},
                                   Send("client-Message", MessageVars(0x10000000 | (1 << 24), "note %a%", {{"a", "x"}})),
                                   Send("client-Message", MessageVars(0x20000000, "careful")),
                                   Send("client-Message", MessageVars(0x30000000, "broken")),
                                   Send("client-OutputInfo", {{"data", "info line"}}),
                                   Send("client-OpenUrl", {{"url", "https://example.test/x"}}), spec})}));
  ASSERT_TRUE(b.api.Connect().ok());
  testing::internal::CaptureStdout();
  auto run = b.api.Run("mixed");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(out, "");  // nothing received reaches standard output
  const Q7BridgeResults& r = **run;
  std::vector<std::string> d = Describe(r);
  ASSERT_EQ(d.size(), 9u) << testing::PrintToString(d);
  EXPECT_EQ(d[0], "2:depotFile=//d/a;rev=3;");
  EXPECT_EQ(d[1], "0:plain text");
  // The hex data is a, 0, b, 0, c. With "0:" in front that makes 7 bytes, and the explicit length
  // keeps the string from ending at the first zero.
  EXPECT_EQ(d[2], std::string("0:a\0b\0c", 7));
  EXPECT_EQ(d[3], "3:1 note x");
  EXPECT_EQ(d[4], "3:2 careful");
  EXPECT_EQ(d[5], "3:3 broken");
  EXPECT_EQ(d[6], "3:1 info line");
  EXPECT_NE(d[7].find("https://example.test/x"), std::string::npos) << d[7];
  EXPECT_EQ(d[8], "4:Client=ws;");
  // The nine items add up: 3 notices (the note, the info line and the URL), 1 warning, 1 error, 1
  // dictionary, 1 form and 2 texts, the binary one included.
  EXPECT_EQ(r.infoCount, 3);
  EXPECT_EQ(r.warnCount, 1);
  EXPECT_EQ(r.errorCount, 1);
  EXPECT_EQ(r.dictCount, 1);
  EXPECT_EQ(r.specCount, 1);
  EXPECT_EQ(r.stringCount, 2);
  b.Finish();
}

// What the connection reports through HandleError keeps its own severity:
// the server's notices in the packed form stay notices, and failures stay
// failures, whoever raised them.
TEST(BridgeRun, PackedMessagesKeepTheirSeverity) {
  struct Case {
    const char* name;
    int severity;
    int errors, warnings, infos;
  } cases[] = {
      {"failure", E_FAILED, 1, 0, 0},
      {"warning (up to date)", E_WARN, 0, 1, 0},
      {"notice (logged in)", E_INFO, 0, 0, 1},
      {"fatal", E_FATAL, 1, 0, 0},
  };
  // Each case gets its own server and bridge, so the counts start from zero. Failed and fatal both
  // raise errorCount; the severity printed in the item still tells them apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error relayed;
    relayed.Set(ErrorId{c.severity << 28, "some text"});
    StrBuf packed;
    relayed.Marshall0(packed);
    Bridge b(Script({Serve("sync", {Send("client-HandleError", {{"data", Text(packed)}})})}));
    ASSERT_TRUE(b.api.Connect().ok());
    auto run = b.api.Run("sync");
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(Describe(**run), std::vector<std::string>{"3:" + std::to_string(c.severity) + " some text"});
    EXPECT_EQ((*run)->errorCount, c.errors);
    EXPECT_EQ((*run)->warnCount, c.warnings);
    EXPECT_EQ((*run)->infoCount, c.infos);
    b.Finish();
  }
}

TEST(BridgeRun, ClientSideFailuresFailTheRun) {
  Bridge b(Script({Serve("sync", {Send("client-OutputError", {{"data", "cannot write //d/a"}})})}));
  ASSERT_TRUE(b.api.Connect().ok());
  auto run = b.api.Run("sync");
  // The run itself is ok although the command failed: callers find the failure in errorCount and
  // in the items.
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(Describe(**run), std::vector<std::string>{"3:3 cannot write //d/a"});
  EXPECT_EQ((*run)->errorCount, 1);
  b.Finish();
}

// The server asks for a form to be edited: nothing is started, the server
// hears the refusal and the run fails with a clear message.
TEST(BridgeRun, AnEditFromTheServerFailsWithoutStartingAnEditor) {
  Bridge b(Script({Serve("client", {Send("client-EditData", {{"data", "Description: old\n"},
                                                             {"confirm", "dm-Edited"},
                                                             {"decline", "dm-Declined"}}),
                                    "expect func=dm-Declined"})}));
  // The editor script would create this file, so its absence after the run shows that the editor
  // was not started. The script is made executable, since otherwise a failed start would look the
  // same.
  std::string marker = b.dir / "editor-ran";
  std::string editor = b.dir / "editor.sh";
  harness::WriteFile(editor, "#!/bin/sh\ntouch '" + marker + "'\n");
  chmod(editor.c_str(), 0700);
  setenv("Q7EDITOR", editor.c_str(), 1);
  ASSERT_TRUE(b.api.Connect().ok());
  auto run = b.api.Run("client");
  // The variable belongs to the whole process, so it goes away before the checks on the run, which
  // may leave the test early.
  unsetenv("Q7EDITOR");
  ASSERT_TRUE(run.ok());
  std::vector<std::string> d = Describe(**run);
  ASSERT_EQ(d.size(), 1u) << testing::PrintToString(d);
  EXPECT_EQ(d[0].substr(0, 4), "3:3 ");
  EXPECT_NE(d[0].find("but a server run has no editor."), std::string::npos) << d[0];
  EXPECT_FALSE(std::filesystem::exists(marker));
  b.Finish();
}

TEST(BridgeRun, SavedInputIsConsumedInOrderAndTheRestDropped) {
  // Traced through: "first" answers A, "second" answers B, and "third" is left when the run ends.
  // The script for "one" expects no dm-C, because there is no input left to answer with.
  json ask1 = Send("client-Prompt", {{"data", "A? "}, {"confirm", "dm-A"}});
  json ask2 = Send("client-Prompt", {{"data", "B? "}, {"confirm", "dm-B"}});
  json ask3 = Send("client-Prompt", {{"data", "C? "}, {"confirm", "dm-C"}});
  Bridge b(Script({Serve("two", {ask1, "expect func=dm-A", ask2, "expect func=dm-B"}),
                   Serve("one", {ask3})}));
  ASSERT_TRUE(b.api.Connect().ok());
  // Input is saved before the run, so the Reset at the start of Run must not drop it.
  for (const char* line : {"first", "second", "third"}) b.api.AppendInput(line);
  ASSERT_TRUE(b.api.Run("two").ok());
  EXPECT_EQ(b.api.User().InputLeft(), 0u);  // "third" dropped at the end
  auto run = b.api.Run("one");
  ASSERT_TRUE(run.ok());
  // No input left: the prompt fails with end-of-input, no answer is sent.
  std::vector<std::string> d = Describe(**run);
  ASSERT_EQ(d.size(), 1u) << testing::PrintToString(d);
  EXPECT_NE(d[0].find("EOF reading terminal."), std::string::npos) << d[0];
  EXPECT_EQ((*run)->errorCount, 1);
  std::vector<json> in = b.Finish();
  std::vector<std::string> answers;
  // dm-C is collected too, so an answer to the third prompt would make the comparison fail.
  for (const json& f : in)
    if (f["func"] == "dm-A" || f["func"] == "dm-B" || f["func"] == "dm-C") answers.push_back(f["func"]);
  EXPECT_EQ(answers, (std::vector<std::string>{"dm-A", "dm-B"}));
}

TEST(BridgeRun, RefusedWhenNotConnectedOrInsideARun) {
  Q7BridgeClientApi idle;
  idle.Results().AddOutput("stale", 5);
  auto refused = idle.Run("info");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(idle.Results().Count(), 0);  // emptied before the state is looked at
  EXPECT_EQ(idle.Run("info", 0, nullptr), nullptr);
  Error e;
  EXPECT_EQ(idle.Disconnect(&e), 1);

  // A run asked for from a progress callback of the running command.
  struct Reentry : q7::Q7BridgeProgress {
    Q7BridgeClientApi* api = nullptr;
    bool refused = false;
  } adapter;
  // The adapter carries what the callback needs, because the lambda captures nothing and gets the
  // base pointer, which it casts back.
  adapter.cbInit = [](q7::Q7BridgeProgress* p, int) {
    auto* self = static_cast<Reentry*>(p);
    self->refused = !self->api->Run("info").ok();
  };
  Bridge b(Script({Serve("sync", {Send("client-OutputText", {{"data", "kept"}}),
                                  Send("client-Progress", {{"handle", "p"}, {"type", "1"}, {"done", "0"}})})}));
  adapter.api = &b.api;
  b.api.SetProgress(&adapter);
  ASSERT_TRUE(b.api.Connect().ok());
  auto run = b.api.Run("sync");
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(adapter.refused);
  // The text received before the refused call is still there, so that call did not reset the list.
  EXPECT_EQ(Describe(**run), std::vector<std::string>{"0:kept"});
  b.Finish();
}

TEST(BridgeRun, ServerFactsAreLearnedFromTheFirstCommand) {
  // The script serves "info" once, so the getters after the first must answer from what was
  // learned and not run it again.
  json script = Script({Serve("info", {InfoRecord("ws")})});
  script["server"] = {{"server2", "59"}, {"unicode", "1"}, {"nocase", "0"}};
  Bridge b(script);
  ASSERT_TRUE(b.api.Connect().ok());
  EXPECT_EQ(b.api.GetServerLevel(), 59);  // runs "info"
  EXPECT_EQ(b.api.Results().dictCount, 1);
  // ServerUnicode returns the flag bit itself, here 8, and not 1.
  EXPECT_EQ(b.api.ServerUnicode(), 8);
  EXPECT_EQ(b.api.ServerCaseSensitive(), 0);  // "nocase" of any value folds
  EXPECT_EQ(b.api.SetTrack(1), 0);            // not while connected
  b.Finish();
  EXPECT_EQ(b.api.Flags() & Q7BridgeClientApi::S_RESET_MASK, 0);
}

// Forms the server sends: the definition is filed under the command that
// produced it and serves FormatSpec until the disconnect.
TEST(BridgeSpecs, ReceivedFormsAndTheirDefinitions) {
  // Colour is the field by which the test tells this definition from the built-in one. In the
  // second form below, Client is left out although the definition marks it rq.
  const std::string def = "Client;code:301;rq;;Root;code:307;type:line;;Colour;code:399;;View;code:311;type:wlist;words:2;;";
  Bridge b(Script({Serve("client", {Send("client-FstatInfo", {{"specdef", def},
                                                              {"data", "Client:\tws\n\nRoot:\t/w\n\nView:\n\t//d/... //ws/...\n"}}),
                                    Send("client-FstatInfo", {{"specdef", def}, {"data", "Root:\t/w\n"}}),
                                    Send("client-FstatInfo", {{"specdef", def}, {"Client", "other"}})})}));
  ASSERT_TRUE(b.api.Connect().ok());
  auto run = b.api.Run("client", {"-o"});
  ASSERT_TRUE(run.ok());
  std::vector<std::string> d = Describe(**run);
  ASSERT_EQ(d.size(), 3u) << testing::PrintToString(d);
  // The one line of View comes out as View0: lines of this list field are numbered from 0.
  EXPECT_EQ(d[0], "4:Client=ws;Root=/w;View0=//d/... //ws/...;");
  EXPECT_EQ(d[1].substr(0, 4), "3:3 ") << d[1];  // a form its definition rejects fails the run
  EXPECT_EQ(d[2], "2:Client=other;");          // a definition alone: the other variables

  StrBufDict fields;
  fields.SetVar("Client", "ws2");
  fields.SetVar("Root", "/x");
  fields.SetVar("Colour", "red");
  StrBuf form;
  Error e;
  ASSERT_EQ(b.api.FormatSpec("client", &fields, &form, &e), 1);
  EXPECT_EQ(Text(form), "Client:\tws2\n\nRoot:\t/x\n\nColour:\tred\n");
  // No definition is filed under "widget", so FormatSpec sets the reason in `e`. FormatSpec judges
  // success by the error it is given, so the later call takes a fresh one.
  EXPECT_EQ(b.api.FormatSpec("widget", &fields, &form, &e), 0);
  EXPECT_TRUE(e.Test());
  EXPECT_EQ(fields.GetCount(), 3);

  b.Finish();
  // The built-in definition is back and has no Colour field.
  Error again;
  ASSERT_EQ(b.api.FormatSpec("client", &fields, &form, &again), 1);
  EXPECT_EQ(Text(form).find("Colour"), std::string::npos) << Text(form);
  EXPECT_NE(Text(form).find("Client:\tws2"), std::string::npos) << Text(form);
}

// A handler that cancels stops the command; the object then starts a fresh
// conversation so the next run can go on.
TEST(BridgeRun, ACancelledCommandReconnects) {
  // The pause between the texts gives the cancel time to end the connection before "b" is sent.
  json first = Script({Serve("sync", {Send("client-OutputText", {{"data", "a"}}), "sleep 2000",
                                      Send("client-OutputText", {{"data", "b"}})})});
  json second = Script({Serve("info", {InfoRecord("ws")})});
  // Two conversations are scripted: the first is broken off by the cancel, the second is the one
  // Run opens by itself afterwards.
  Bridge b({{"limit_seconds", 60}, {"connections", {{{"steps", first["steps"]}}, {{"steps", second["steps"]}}}}});
  Q7BridgeClientApi& api = b.api;
  struct Cancel : q7::Q7BridgeHandler {
    int texts = 0;
  } cancel;
  cancel.cbHandleText = [](q7::Q7BridgeHandler* h, const char*) {
    ++static_cast<Cancel*>(h)->texts;
    // The answer 2 cancels the command here; the count shows how many texts came before that took
    // effect.
    return 2;
  };
  api.SetHandler(&cancel);
  ASSERT_TRUE(api.Connect().ok());
  auto run = api.Run("sync");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(cancel.texts, 1);  // "b" never arrived
  // Reconnecting goes through Disconnect, which empties the list, so items received before the
  // cancel are gone too.
  EXPECT_EQ((*run)->Count(), 0);
  EXPECT_EQ(api.Connected(), 1);
  auto next = api.Run("info");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ((*next)->dictCount, 1);
  EXPECT_TRUE(api.Disconnect().ok());
  // Finish would demand a server status of 0 and no errors, which a conversation cut short need
  // not give.
  b.server.Wait();
}

// The object's own settings: the ticket file it keeps, character sets it
// knows or refuses, and its trace lines.
TEST(BridgeSettings, TicketFileCharsetAndTraces) {
  harness::TempDir dir;
  Q7BridgeClientApi api;
  // Set first, so that SetEnv writes into the temporary directory.
  api.SetEnviroFile((dir / "enviro").c_str());
  ASSERT_EQ(api.SetEnv("Q7TICKETS", (dir / "t1").c_str()), 1);
  EXPECT_STREQ(api.GetEnv("Q7TICKETS"), (dir / "t1").c_str());
  EXPECT_EQ(api.GetTicketFile(), dir / "t1");
  // Changing the setting after the first read has no effect on the kept path; SetTicketFile
  // replaces it.
  ASSERT_EQ(api.SetEnv("Q7TICKETS", (dir / "t2").c_str()), 1);
  EXPECT_EQ(api.GetTicketFile(), dir / "t1");  // kept
  api.SetTicketFile((dir / "t3").c_str());
  EXPECT_EQ(api.GetTicketFile(), dir / "t3");

  struct Case {
    const char* name;
    int answer;
    const char* charset;
  };
  // The rows share one object and their order counts: "klingon" is refused, so the "utf8" of the
  // row before must still stand.
  const Case cases[] = {{"utf8", 1, "utf8"}, {"klingon", 0, "utf8"}, {"none", 1, "none"}, {"", 1, "none"},
                        {nullptr, 1, "none"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "null");
    EXPECT_EQ(api.SetCharset(c.name), c.answer);
    EXPECT_EQ(Text(api.Connection().GetCharset()), c.charset);
  }

  api.SetDebug(1);
  testing::internal::CaptureStderr();
  // The trace comes before the connection test, so a refused run still prints its line. The vector
  // lives until the end of the full expression, long enough for the call.
  EXPECT_EQ(api.Run("files", 1, std::vector<char*>{const_cast<char*>("//d/..."), nullptr}.data()), nullptr);
  Error e;
  api.Disconnect(&e);
  api.SetDebug(0);
  api.Disconnect(&e);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Q7] Executing \"q7 files //d/...\"\n[Q7] Disconnect\n");
}

TEST(BridgeSettings, FailureHookBuildsItsTextByLevelAndNothingReachesOutput) {
  Q7BridgeClientApi api;
  EXPECT_EQ(api.GetExceptionLevel(), 2);
  struct Case {
    int level;
    const char* where;
    const char* message;
    const char* text;
  };
  // Levels 1 and 2 build the text alike and 0 gives an empty one. Null parts count as empty, which
  // leaves "[] ".
  const Case cases[] = {{2, "SetCharset", "Unknown or unsupported charset: klingon",
                         "[SetCharset] Unknown or unsupported charset: klingon"},
                        {1, "FormatSpec", "bad", "[FormatSpec] bad"},
                        {1, nullptr, nullptr, "[] "},
                        {0, "FormatSpec", "bad", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    api.SetExceptionLevel(c.level);
    EXPECT_EQ(api.Except(c.where, c.message), c.text);
  }

  // An operation that calls the hook still answers its failure, and the
  // hook's text goes nowhere.
  api.SetExceptionLevel(2);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(api.SetCharset("klingon"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(BridgeResults, TrackLinesWithTrackingOn) {
  struct Case {
    bool track;
    std::string text;
    std::vector<std::string> items;
  };
  // Row by row: complete lines lose "--- " and the newline and become track items; a last line
  // without its newline gives no item; a line of just "---" turns the whole text into one plain
  // item; with tracking off the text stays plain.
  const Case cases[] = {
      {true, "--- alpha\n--- beta\n", {"1:alpha", "1:beta"}},
      {true, "--- alpha\n--- beta", {"1:alpha"}},
      {true, "--- alpha\n---\n", {"0:--- alpha\n---\n"}},
      {false, "--- alpha\n", {"0:--- alpha\n"}},
  };
  for (const Case& c : cases) {
    // The user object is bound to `specs`, so `specs` must be declared first and outlive it.
    q7::Q7BridgeSpecMgr specs;
    q7::Q7BridgeClientUser ui(&specs);
    ui.SetTrack(c.track);
    ui.OutputText(c.text.data(), static_cast<int>(c.text.size()));
    EXPECT_EQ(Describe(ui.Results()), c.items) << c.text;
  }
}

TEST(StderrMute, SilencesAndRestores) {
  testing::internal::CaptureStderr();
  {
    // Muting happens inside gtest's capture, so the restore must bring back the captured
    // descriptor for "shown" to end up there. The closing brace ends the mute before that line is
    // written.
    q7::StderrMute mute;
    fputs("hidden\n", stderr);
  }
  fputs("shown\n", stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown\n");
  restore_stderr(nullptr);  // nothing to restore: no effect
}

}  // namespace
