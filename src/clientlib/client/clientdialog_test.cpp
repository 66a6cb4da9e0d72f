// The dialog and output services, driven by the scripted test server: what
// reaches the user object (and the console user's streams), what the client
// answers, and how it treats values a server should not send.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clientlib/client/client_testutil.h"
#include "clientlib/client/clientapi.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgdm.h"
#include "clientlib/msgs/msgserver.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/mangle.h"
#include "clientlib/sys/enviro.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

using nlohmann::json;
using q7server::FrameVar;
using q7server::ServerProcess;
using namespace clienttest;

// One test server and a connection to it; the commands' replies are the
// script's, and `Frames` what the client sent.
struct Session {
  // The server must be running before the connection is made, since its port is known only then.
  // The script and the server's logs both go into dir.
  explicit Session(const json& script) {
    server = std::make_unique<ServerProcess>(
        ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()}));
    api = NewConnection(dir, server->PortString());
  }
  // Kept apart from the constructor so that a test can change the connection's environment first.
  // An ASSERT in here leaves only this function, and the test itself goes on.
  void Init() {
    Error e;
    api->Init(&e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
  }
  // Ends the connection and the server; the frames the client sent.
  std::vector<json> Finish(int* final = nullptr) {
    Error e;
    // The connection ends before the wait, because the server can't finish while the client still
    // holds it open. The frames are read last, when the log is complete. Final's result is the
    // error count that several tests check.
    int r = api->Final(&e);
    if (final) *final = r;
    status = server->Wait();
    return server->Frames("in");
  }
  // The frames named func that the client sent.
  static std::vector<json> Named(const std::vector<json>& frames, const std::string& func) {
    std::vector<json> out;
    for (const json& f : frames)
      if (f["func"] == func) out.push_back(f);
    return out;
  }
  // Declared first and so destroyed last: the server and the connection are gone before their
  // directory is removed.
  harness::TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<ClientApi> api;
  // Stays -1 until Finish has waited for the server, so a test must call Finish before it looks at
  // this.
  int status = -1;
};

// Each message takes a different path through the console user. Level 1 puts one "... " before the
// text and level 2 puts two, while text and binary data are written as they come. Only the relayed
// error goes to standard error.
TEST(ConsoleUser, EachOutputFunctionWritesItsStream) {
  Session s(Script({Serve("info", {Send("client-OutputInfo", {{"data", "plain"}}),
                                   Send("client-OutputInfo", {{"data", "one"}, {"level", "1"}}),
                                   Send("client-OutputData", {{"data", "two"}, {"level", "2"}}),
                                   Send("client-OutputText", {{"data", "text\n"}, {"trans", "no"}}),
                                   Send("client-OutputBinary", {{"data", {{"hex", "00ff0a"}}}}),
                                   Send("client-OutputError", {{"data", "oops\n"}}),
                                   Send("client-FstatInfo", {{"depotFile", "//d/f"}, {"otherOpen", "bob"}}),
                                   Send("client-Message", MessageVars(MsgClient::GotoUrl.code, "note %url%",
                                                                      {{"url", "x"}}))})}));
  s.Init();
  ClientUser console;
  // Both streams are captured before the command runs and taken back before the first check, so a
  // failure report isn't swallowed.
  CaptureFd out(1), err(2);
  s.api->Run("info", &console);
  std::string stdoutText = out.Take(), stderrText = err.Take();
  // The binary part is built with an explicit length of 3, because its first byte is zero and a
  // plain literal would end there.
  EXPECT_EQ(stdoutText, std::string("plain\n... one\n... ... two\ntext\n") + std::string("\0\xff\n", 3) +
                            "... depotFile //d/f\n... ... otherOpen bob\n\nnote x\n");
  EXPECT_EQ(stderrText, "oops\n");
  int final = -1;
  s.Finish(&final);
  // Of the eight messages, just the OutputError one adds to the count; the GotoUrl message is
  // shown without counting.
  EXPECT_EQ(final, 1) << "a relayed error text counts";
}

TEST(ConsoleUser, QuietSuppressesInformationButNeverErrors) {
  Session s(Script({Serve("info", {Send("client-OutputInfo", {{"data", "hidden"}}),
                                   Send("client-OutputError", {{"data", "shown\n"}})})}));
  s.Init();
  ClientUser console;
  // Set on the user object, not on the connection. The client still delivers both messages, and
  // the user object holds back the first.
  console.SetQuiet();
  CaptureFd out(1), err(2);
  s.api->Run("info", &console);
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(err.Take(), "shown\n");
  s.Finish();
}

// Three parts and one closing record must arrive as a single record. This relies on Recorder not
// taking the parts itself, so the client has to gather them.
TEST(Records, PartialRecordsReachTheUserAsOne) {
  Session s(Script({Serve("fstat", {Send("client-FstatPartial", {{"a", "1"}}), Send("client-FstatPartial", {{"b", "2"}}),
                                    Send("client-FstatPartial", {{"c", "3"}}), Send("client-FstatInfo", {{"d", "4"}}),
                                    Send("client-FstatInfo", {{"e", "5"}})})}));
  s.Init();
  Recorder ui;
  s.api->Run("fstat", &ui);
  ASSERT_EQ(ui.stats.size(), 2u);
  EXPECT_EQ(ui.Stat(0, "a"), "1");
  EXPECT_EQ(ui.Stat(0, "c"), "3");
  EXPECT_EQ(ui.Stat(0, "d"), "4");
  // Field "a" belonged to the first record. Finding it here would mean the gathered parts weren't
  // cleared after they were shown.
  EXPECT_EQ(ui.Stat(1, "a"), "") << "a complete record starts afresh";
  EXPECT_EQ(ui.Stat(1, "e"), "5");
  s.Finish();
}

struct PromptCase {
  const char* name;
  json vars;            // of client-Prompt (confirm is added)
  std::string answer;   // what the user types
  // A function and not a fixed string, since the peer address contains the server's port, which
  // isn't known until the case runs.
  std::string (*expected)(const std::string& peer);
  bool hasDaddr;
  // What the user object is told the answer becomes: only a prompt with a
  // one-time token is a challenge a password given beforehand may answer.
  const char* use;
};

// Runs one prompt for each way the server can ask and compares the exact bytes of the answer. The
// digest cases show the layers from the inside out: the password, then the token if there is one,
// then the peer address.
TEST(Prompt, AnswerFormsByWhatTheServerAsks) {
  const PromptCase cases[] = {
      {"plain question", {{"data", "Continue? "}}, "yes", [](const std::string&) { return std::string("yes"); }, false,
       "plain"},
      {"text mentioning a password", {{"data", "Enter PassWord: "}}, "hunter2",
       [](const std::string&) { return Md5("hunter2"); }, false, "plain"},
      {"no echo", {{"data", "Secret: "}, {"noecho", ""}}, "s3", [](const std::string&) { return Md5("s3"); }, false,
       "plain"},
      {"empty answer stays empty", {{"data", "Password: "}}, "", [](const std::string&) { return std::string(); },
       false, "plain"},
      // Without a token the answer is the password's digest bound to no
      // challenge: the server may reuse it.
      {"digest with the peer address", {{"data", "Password: "}, {"digest", ""}}, "pw",
       [](const std::string& peer) { return Md5(Md5("pw") + peer); }, true, "plain"},
      {"digest with a challenge", {{"data", "Password: "}, {"digest", "C0FFEE"}}, "pw",
       [](const std::string& peer) { return Md5(Md5(Md5("pw") + "C0FFEE") + peer); }, true, "challenge"},
      {"digest of the first 16 bytes", {{"data", "Password: "}, {"digest", "AB"}, {"truncate", ""}},
       "abcdefghijklmnopqrst", [](const std::string& peer) { return Md5(Md5(Md5("abcdefghijklmnop") + "AB") + peer); },
       true, "challenge"},
      {"scrambled", {{"data", "Password: "}, {"mangle", "seed"}, {"user", "bob"}}, "pw",
       [](const std::string&) {
         // Rebuilds the expected value by hand: the key is the MD5 of mangle and user joined,
         // "seed" and "bob", and the password is then mangled with it.
         StrBuf key, out;
         MD5 md5;
         md5.Update(StrRef("seedbob"));
         md5.Final(key);
         Error e;
         Mangle().In(StrRef("pw"), key, out, &e);
         return std::string(out.Text());
       },
       false, "scrambled"},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    json vars = c.vars;
    vars["confirm"] = "dm-Answer";
    // A new session for each case, so that a secret saved by one digest prompt can't enter the
    // scrambled answer of another.
    Session s(Script({Serve("login", {Send("client-Prompt", vars), "expect func=dm-Answer"})}));
    s.Init();
    Recorder ui;
    ui.answers = {c.answer};
    s.api->Run("login", &ui);
    EXPECT_EQ(ui.errors, std::vector<std::string>{});
    auto answers = Session::Named(s.Finish(), "dm-Answer");
    EXPECT_EQ(s.status, 0);
    ASSERT_EQ(answers.size(), 1u);
    // The address the client sees for its peer: the loopback address and the test server's port.
    // It has to match byte for byte, since it is part of the digest.
    std::string peer = "127.0.0.1:" + std::to_string(s.server->port());
    EXPECT_EQ(FrameVar(answers[0], "data"), c.expected(peer));
    // FrameVar gives an empty string for a variable that wasn't sent, so this also checks that the
    // plain and scrambled answers carry no address.
    EXPECT_EQ(FrameVar(answers[0], "daddr"), c.hasDaddr ? peer : "");
    // The user object must be told the use and the port before it is asked, and exactly once per
    // prompt.
    EXPECT_EQ(ui.uses, std::vector<std::string>{std::string(c.use) + " from " + s.server->PortString()});
  }
}

TEST(Prompt, ARepeatedPromptIsAskedAgainNeverAnsweredWithTheLastAnswer) {
  // The first answer is the password of a login challenge; a server that
  // then asks for "the same again" must not get it, in clear or digested.
  json challenge = Send("client-Prompt", {{"data", "Password: "}, {"digest", "C0FFEE"}, {"confirm", "dm-Answer"}});
  // Carries neither "digest" nor "mangle", so the answer to it would go out in clear. That makes
  // it the prompt that would give away a remembered password.
  json again = Send("client-Prompt", {{"data", "Name: "}, {"confirm", "dm-Again"}, {"noprompt", ""}});
  Session s(Script({Serve("one", {challenge, "expect func=dm-Answer", again, "expect func=dm-Again"}),
                    Serve("two", {again})},
                   20));
  s.Init();
  Recorder ui;
  // Two answers for three prompts: the third finds none left, which Recorder reports as the end of
  // input.
  ui.answers = {"hunter2", "carol"};
  s.api->Run("one", &ui);
  EXPECT_EQ(ui.prompts, (std::vector<std::string>{"Password: ", "Name: "})) << "noprompt asks like any prompt";
  s.api->Run("two", &ui);
  // The third question was put to the user even though no answer was left, so it too was asked and
  // not filled in from before.
  EXPECT_EQ(ui.prompts.size(), 3u);
  ASSERT_EQ(ui.errors.size(), 1u) << "no answer left: end of input, nothing sent";
  EXPECT_NE(ui.errors[0].find("EOF reading terminal."), std::string::npos) << ui.errors[0];
  auto frames = s.Finish();
  auto again2 = Session::Named(frames, "dm-Again");
  ASSERT_EQ(again2.size(), 1u);
  EXPECT_EQ(FrameVar(again2[0], "data"), "carol");
  // Looks through everything the client sent, not just the answers. The digest alone counts as a
  // leak as well. The proper answer to the challenge doesn't contain it, because the token and the
  // address are hashed in.
  for (const json& f : frames) {
    for (const std::string& leaked : {std::string("hunter2"), Md5("hunter2")})
      EXPECT_EQ(f.dump().find(leaked), std::string::npos) << f.dump();
  }
  EXPECT_EQ(s.api->GetConnection()->GetPBuf().Length(), 0);
}

TEST(Prompt, RebuildsTheQuestionFromAMessage) {
  // These variables carry a message code and its format and no "data", so the client has to build
  // the question itself.
  json vars = MessageVars(MsgClient::Confirm.code, MsgClient::Confirm.fmt);
  vars["confirm"] = "dm-Answer";
  Session s(Script({Serve("resolve", {Send("client-Prompt", vars), "expect func=dm-Answer"})}));
  s.Init();
  Recorder ui;
  ui.answers = {"y"};
  s.api->Run("resolve", &ui);
  EXPECT_EQ(ui.prompts, std::vector<std::string>{"This overrides your changes: confirm accept (y/n)? "});
  auto answers = Session::Named(s.Finish(), "dm-Answer");
  ASSERT_EQ(answers.size(), 1u);
  // The answer goes back as typed, since the question asks for echo and doesn't contain "pass".
  EXPECT_EQ(FrameVar(answers[0], "data"), "y");
}

TEST(Prompt, WithoutTextOrMessageTheCommandEndsAndNothingIsSent) {
  Session s(Script({Serve("login", {Send("client-Prompt", {{"confirm", "dm-Answer"}})})}, 20));
  s.Init();
  Recorder ui;
  // An answer is ready, so a prompt shown by mistake would succeed and be noticed by the checks
  // below.
  ui.answers = {"x"};
  s.api->Run("login", &ui);
  ASSERT_EQ(ui.errors.size(), 1u);
  // The message names "data" although the message form was tried as well: the error from the first
  // lookup is the one reported.
  EXPECT_NE(ui.errors[0].find("Required parameter 'data' not set!"), std::string::npos) << ui.errors[0];
  EXPECT_TRUE(ui.prompts.empty());
  EXPECT_TRUE(Session::Named(s.Finish(), "dm-Answer").empty());
}

// The opposite of the test above: the question is well formed and the user is asked, but gives no
// answer. The error has to reach the user, and the server must not receive an empty answer in its
// place.
TEST(Prompt, EndOfInputIsLeftAndNoAnswerIsSent) {
  Session s(Script({Serve("login", {Send("client-Prompt", {{"data", "Q? "}, {"confirm", "dm-Answer"}})})}, 20));
  s.Init();
  Recorder ui;  // no answers: end of input
  s.api->Run("login", &ui);
  ASSERT_EQ(ui.errors.size(), 1u);
  EXPECT_NE(ui.errors[0].find("EOF reading terminal."), std::string::npos) << ui.errors[0];
  EXPECT_TRUE(Session::Named(s.Finish(), "dm-Answer").empty());
}

// Records the progress calls a command makes.
class ProgressLog : public Recorder {
 public:
  // Writes each call into the log it points to. The entry made by the destructor lets a test see
  // when the client gives up a display, and whether it does so once.
  struct Display : ClientProgress {
    explicit Display(std::vector<std::string>* log) : log(log) {}
    ~Display() override { log->push_back("deleted"); }
    void Description(const StrPtr* d, int units) override {
      log->push_back(std::string("desc ") + d->Text() + " " + std::to_string(units));
    }
    void Total(int64_t t) override { log->push_back("total " + std::to_string(t)); }
    int Update(int64_t p) override {
      log->push_back("update " + std::to_string(p));
      // Returning 0 lets the client carry on.
      return 0;
    }
    void Done(int fail) override { log->push_back("done " + std::to_string(fail)); }
    std::vector<std::string>* log;
  };
  // The client owns what is returned here: it deletes the display on "done" or when the handlers
  // are released.
  ClientProgress* CreateProgress(int type) override {
    log.push_back("create " + std::to_string(type));
    return new Display(&log);
  }
  std::vector<std::string> log;
};

// Follows two handles through five messages. The second message for "p" sends no type and must
// reach the display that exists. After "done" the same name starts a new one.
TEST(Progress, AHandleKeepsOneDisplayUntilDone) {
  Session s(Script({Serve("sync", {Send("client-Progress", {{"handle", "p"}, {"type", "3"}, {"desc", "sync"}, {"units", "1"}, {"total", "10"}}),
                                   Send("client-Progress", {{"handle", "p"}, {"update", "4"}}),
                                   Send("client-Progress", {{"handle", "p"}, {"done", "0"}}),
                                   Send("client-Progress", {{"handle", "p"}, {"type", "3"}, {"update", "1"}}),
                                   Send("client-Progress", {{"handle", "q"}, {"type", "2"}, {"done", "1"}})})}));
  s.Init();
  ProgressLog ui;
  s.api->Run("sync", &ui);
  // "done" of "0" arrives as 1 and "1" as 2. Handle "q" is created and finished by a single
  // message. The last "deleted" is the second display of "p", which never got its "done" and is
  // released before Run returns.
  EXPECT_EQ(ui.log, (std::vector<std::string>{"create 3", "desc sync 1", "total 10", "update 4", "done 1", "deleted",
                                              "create 3", "update 1", "create 2", "done 2", "deleted",
                                              "deleted"}));
  EXPECT_EQ(ui.errors, std::vector<std::string>{});
  s.Finish();
}

// Three bad values in three places: a required type, an optional total and an optional size. None
// of them may end the command, so the last message has to come through.
TEST(ServerValues, BadNumbersAreShownNotUsed) {
  Session s(Script({Serve("sync", {Send("client-Progress", {{"handle", "p"}, {"type", "many"}}),
                                   Send("client-Progress", {{"handle", "q"}, {"type", "1"}, {"total", "99999999999"}}),
                                   Send("client-Ping", {{"fileSize", "lots"}}), "expect func=dm-Ping",
                                   Send("client-OutputInfo", {{"data", "still here"}})})}));
  s.Init();
  ProgressLog ui;
  s.api->Run("sync", &ui);
  // The type stops its message before a display is created. The total is a number but exceeds
  // INT_MAX, so it gets the other wording.
  EXPECT_EQ(ui.errors, (std::vector<std::string>{"The server sent a bad value for 'type' (not a number).",
                                                 "The server sent a bad value for 'total' (out of range).",
                                                 "The server sent a bad value for 'fileSize' (not a number)."}));
  EXPECT_EQ(ui.infos, std::vector<std::string>{"0:still here"}) << "the command goes on";
  auto pings = Session::Named(s.Finish(), "dm-Ping");
  ASSERT_EQ(pings.size(), 1u);
  // The ping is answered even though its size was bad, just without a payload.
  EXPECT_EQ(FrameVar(pings[0], "desc"), "");
}

// A missing required variable is fatal, unlike the bad numbers above: the connection ends instead
// of moving on to the next message.
TEST(ServerValues, AMissingRequiredVariableEndsTheCommand) {
  Session s(Script({Serve("info", {Send("client-OutputInfo", {{"level", "1"}})}), Serve("info", {InfoRecord("ws")})},
                   20));
  s.Init();
  Recorder first, second;
  s.api->Run("info", &first);
  ASSERT_EQ(first.errors.size(), 1u);
  // Both texts are looked for in the same entry, since the cause and the notice of the disconnect
  // reach the user as one error.
  EXPECT_NE(first.errors[0].find("Required parameter 'data' not set!"), std::string::npos) << first.errors[0];
  EXPECT_NE(first.errors[0].find("Fatal client error; disconnecting!"), std::string::npos) << first.errors[0];
  s.Finish();
}

TEST(Ping, PayloadIsCappedAndEchoesWhatWasSent) {
  struct Case {
    const char* name;
    json vars;
    int payload;  // -1: no "desc"
  };
  const Case cases[] = {
      {"capped", {{"fileSize", "5000000"}, {"token", "t"}, {"time", "12"}}, 1000000},
      {"small", {{"fileSize", "10"}}, 10},
      {"negative", {{"fileSize", "-5"}}, -1},
      {"none", {{"value", "v"}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(Script({Serve("ping", {Send("client-Ping", c.vars), "expect func=dm-Ping"})}));
    s.Init();
    Recorder ui;
    s.api->Run("ping", &ui);
    auto pings = Session::Named(s.Finish(), "dm-Ping");
    ASSERT_EQ(pings.size(), 1u);
    bool hasDesc = false;
    // The names are searched because FrameVar gives an empty string both for a missing variable
    // and for an empty one, and the negative case must send no "desc" at all.
    for (const json& v : pings[0]["vars"]) hasDesc = hasDesc || v["name"] == "desc";
    EXPECT_EQ(hasDesc, c.payload >= 0);
    if (c.payload >= 0) {
      EXPECT_EQ(FrameVar(pings[0], "desc"), std::string(static_cast<size_t>(c.payload), 'b'));
    }
    // The values come back as the server wrote them. In the capped case "fileSize" is still
    // 5000000, although the payload has 1000000 bytes.
    for (const auto& [k, v] : c.vars.items()) EXPECT_EQ(FrameVar(pings[0], k), v.get<std::string>()) << k;
  }
}

// The refused addresses come first, so the last one also shows that a refusal doesn't end the
// command.
TEST(OpenUrl, OnlyWebAddressesReachTheUser) {
  Session s(Script({Serve("login", {Send("client-OpenUrl", {{"url", "ftp://example.com/x"}}),
                                    Send("client-OpenUrl", {{"url", "file:///etc/passwd"}}),
                                    Send("client-OpenUrl", {{"url", "https://example.com/sso?x=1"}})})}));
  s.Init();
  Recorder ui;
  s.api->Run("login", &ui);
  EXPECT_EQ(ui.urls, std::vector<std::string>{"https://example.com/sso?x=1"});
  EXPECT_EQ(ui.errors, (std::vector<std::string>{"Can't navigate to URL: protocol must either be http or https!",
                                                 "Can't navigate to URL: protocol must either be http or https!"}));
  s.Finish();
}

TEST(Relays, ErrorsAndPausesReachTheUser) {
  Error relayed;
  relayed.Set(MsgClient::NoMerger);
  StrBuf wire;
  // Packs the error into the single string that clientHandleError unpacks. It is binary, so the
  // script has to carry it as hex.
  relayed.Marshall0(wire);
  std::string hex;
  for (int i = 0; i < wire.Length(); ++i) {
    static const char kDigits[] = "0123456789abcdef";
    // Made unsigned before the shift: a negative char would give a negative index into the digits.
    unsigned char c = static_cast<unsigned char>(wire.Text()[i]);
    // High half first: the byte 0x0a becomes "0a".
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  Session s(Script({Serve("x", {Send("client-HandleError", {{"data", {{"hex", hex}}}})})}));
  s.Init();
  Recorder ui;
  s.api->Run("x", &ui);
  EXPECT_EQ(ui.errors, std::vector<std::string>{"No merge program specified with $Q7MERGE or $MERGE."});
  int final = -1;
  s.Finish(&final);
  // The error is above a warning, so relaying it counts as one error for the connection.
  EXPECT_EQ(final, 1);
}

TEST(InputData, TheUsersInputGoesToTheConfirmFunction) {
  class Input : public Recorder {
   public:
    // Stands in for reading the form from standard input, so the test needs no real input.
    void InputData(StrBuf* buf, Error*) override { buf->Set("form text\n"); }
  };
  Session s(Script({Serve("client", {Send("client-InputData", {{"confirm", "dm-Input"}}), "expect func=dm-Input"})}));
  s.Init();
  Input ui;
  s.api->Run("client", &ui);
  auto inputs = Session::Named(s.Finish(), "dm-Input");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(FrameVar(inputs[0], "data"), "form text\n");
}

TEST(EditData, TheEditedFormGoesBackWithItsComparison) {
  harness::TempDir tools;
  // The program replaces the contents of the file named by its first argument, as a user who saves
  // a changed form would.
  std::string editor = WriteProgram(tools / "editor", "printf 'Description: edited\\n' > \"$1\"\n");
  Session s(Script({Serve("client", {Send("client-EditData", {{"data", "Description: old\n"}, {"confirm", "dm-Edited"}, {"decline", "dm-Declined"}, {"compare", ""}}),
                                     "expect func=dm-Edited"})}));
  // Set before Init and on this connection's own environment, so the editor of the machine that
  // runs the tests isn't used.
  s.api->GetEnviro()->Update("Q7EDITOR", editor.c_str());
  s.Init();
  Recorder ui;
  s.api->Run("client", &ui);
  EXPECT_EQ(ui.errors, std::vector<std::string>{});
  auto edited = Session::Named(s.Finish(), "dm-Edited");
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(FrameVar(edited[0], "data"), "Description: edited\n");
  // The server sent "compare" with an empty value. That it was sent is enough to ask for the
  // comparison.
  EXPECT_EQ(FrameVar(edited[0], "compare"), "diff");
}

// The file the server's text is edited in is the user's alone, whether or
// not the server asks for the answer, and goes when the edit is done.
TEST(EditData, TheFileEditedIsTheUsersAloneAndGoes) {
  class Seeing : public Recorder {
   public:
    // Looks at the file while it exists, since it is gone by the time Run returns. The file isn't
    // changed.
    void Edit(FileSys* f, Error*) override {
      path = f->Name();
      struct stat st {};
      // If the file can't be examined the mode becomes 07777, so the check for 0600 fails instead
      // of passing on a default.
      mode = lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    }
    std::string path;
    mode_t mode = 0;
  };
  for (bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "answered" : "not answered");
    json vars = {{"data", "Description: old\n"}, {"decline", "dm-Declined"}};
    if (confirm) vars["confirm"] = "dm-Edited";
    std::vector<json> steps = {Send("client-EditData", vars)};
    // Without "confirm" the client sends no answer after a successful edit, so a script that
    // waited for one would never finish.
    if (confirm) steps.push_back("expect func=dm-Edited");
    Session s(Script({Serve("client", steps)}));
    s.Init();
    Seeing ui;
    s.api->Run("client", &ui);
    s.Finish();
    ASSERT_FALSE(ui.path.empty());
    // Read and write for the owner, nothing for anyone else.
    EXPECT_EQ(ui.mode, 0600u);
    struct stat st {};
    // lstat has to fail here: the file must be gone whether or not an answer was sent.
    EXPECT_NE(lstat(ui.path.c_str(), &st), 0) << ui.path;
  }
}

// The server keeps where it is in a dialog in the variables it sends with
// the question; every answer carries them back, each once, beside the
// answer's own "data" (and "compare").
TEST(Dialog, EveryAnswerCarriesBackTheServersVariables) {
  // Types its input, and edits a form (or fails to).
  class Answering : public Recorder {
   public:
    void InputData(StrBuf* buf, Error*) override { buf->Set("typed\n"); }
    // Either fails, which sends the client down the "decline" path, or rewrites the file in place
    // without starting an editor.
    void Edit(FileSys* f, Error* e) override {
      if (failEdit) {
        e->Set(MsgClient::Eof);
        return;
      }
      StrRef text("Description: edited\n");
      f->WriteFile(&text, e);
    }
    bool failEdit = false;
  };
  // Variables the client has no need to understand. They take part in no answer of their own, so
  // they can only come back if the client returns what it was sent.
  const json state = {{"spec", "client"}, {"state", "s7"}, {"user", "bob"}};
  struct Case {
    const char* name;
    const char* func;   // the service the server calls
    json vars;          // beside the server's state and "confirm"
    bool failEdit;
    const char* answer; // the function the client calls back
    json want;          // the answer's own variables
  } cases[] = {
      {"prompt", "client-Prompt", {{"data", "Continue? "}}, false, "dm-Answer", {{"data", "yes"}}},
      {"input", "client-InputData", json::object(), false, "dm-Answer", {{"data", "typed\n"}}},
      {"edited form", "client-EditData", {{"data", "Description: old\n"}, {"compare", ""}, {"decline", "dm-Declined"}},
       false, "dm-Answer", {{"data", "Description: edited\n"}, {"compare", "diff"}}},
      {"failed edit", "client-EditData", {{"data", "Description: old\n"}, {"compare", "x"}, {"decline", "dm-Declined"}},
       true, "dm-Declined", {{"data", ""}, {"compare", "diff"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json vars = c.vars;
    // The server's state is merged into the variables of each case, and further down into the
    // expected ones, so that the table lists just what differs.
    vars.update(state);
    vars["confirm"] = "dm-Answer";
    Session s(Script({Serve("client", {Send(c.func, vars), std::string("expect func=") + c.answer})}));
    s.Init();
    Answering ui;
    // Used by the prompt case alone; the other services take their text from the overrides above.
    ui.answers = {"yes"};
    ui.failEdit = c.failEdit;
    s.api->Run("client", &ui);
    auto answers = Session::Named(s.Finish(), c.answer);
    EXPECT_EQ(s.status, 0);
    ASSERT_EQ(answers.size(), 1u);
    std::map<std::string, int> seen;
    // Counts how often each name occurs, because FrameVar gives one value and wouldn't reveal a
    // variable sent twice. "compare" is the risky one, as both the server and the answer set it.
    for (const json& v : answers[0]["vars"]) ++seen[v.value("name", "")];
    json want = c.want;
    want.update(state);
    // The server's "confirm" is state like the rest and comes back too, even in the failed edit,
    // where the function called is dm-Declined.
    want["confirm"] = "dm-Answer";
    for (const auto& [k, v] : want.items()) {
      EXPECT_EQ(FrameVar(answers[0], k), v.get<std::string>()) << k;
      EXPECT_EQ(seen[k], 1) << k;
    }
  }
}

TEST(ZeroSync, ServerValuesAreArgumentsNeverTheProgram) {
  harness::TempDir tools;
  std::string out = tools / "args";
  // Puts every argument in brackets, so the output shows where one ends and the next begins.
  std::string prog = WriteProgram(tools / "trigger", "for a in \"$@\"; do printf '[%s]' \"$a\" >> " + out +
                                                         "; done\n");
  // The name holds a space and a semicolon, which would split the argument or start a second
  // command if a shell saw the expanded line.
  json saved = MessageVars(MsgDm::DomainSave.code, MsgDm::DomainSave.fmt,
                           {{"domainType", "Client"}, {"domainName", "ws; touch pwned"}, {"zerosync", "1"}});
  // The same message without "zerosync": it is shown to the user but must not start the program.
  json savedNoFlag = MessageVars(MsgDm::DomainSave.code, MsgDm::DomainSave.fmt,
                                 {{"domainType", "Client"}, {"domainName", "other"}});
  Session s(Script({Serve("client", {Send("client-Message", saved), Send("client-Message", savedNoFlag)})}));
  s.api->GetEnviro()->Update("Q7ZEROSYNC", (prog + " %domainName% fixed %missing%").c_str());
  s.Init();
  Recorder ui;
  s.api->Run("client", &ui);
  EXPECT_EQ(ui.errors, std::vector<std::string>{});
  EXPECT_EQ(ui.infos, (std::vector<std::string>{"Client ws; touch pwned saved.", "Client other saved."}));
  // The name arrives as one argument, the fixed word is untouched, and a variable the server
  // didn't send stays as written. "other" doesn't appear, so the second message ran nothing.
  EXPECT_EQ(harness::ReadFile(out), "[ws; touch pwned][fixed][%missing%]");
  s.Finish();
}

TEST(ZeroSync, AServerValueInTheProgramWordIsNotExpanded) {
  json saved = MessageVars(MsgDm::DomainSave.code, MsgDm::DomainSave.fmt,
                           {{"domainType", "Client"}, {"domainName", "ws"}, {"zerosync", "/bin/echo"}});
  Session s(Script({Serve("client", {Send("client-Message", saved)})}));
  // The program word itself names a server variable. If it were expanded, the server could choose
  // what runs, here /bin/echo.
  s.api->GetEnviro()->Update("Q7ZEROSYNC", "%zerosync% hello");
  s.Init();
  Recorder ui;
  s.api->Run("client", &ui);
  ASSERT_EQ(ui.errors.size(), 1u);
  // The error quotes the word unexpanded, which shows that the client tried to start a program of
  // that literal name.
  EXPECT_NE(ui.errors[0].find("%zerosync%"), std::string::npos) << ui.errors[0];
  s.Finish();
}

TEST(Protocol, WhatTheServerDeclaredIsAnswered) {
  struct Case {
    json server;
    const char* nocase;    // null: no value
    const char* unicode;
    const char* security;
  };
  const Case cases[] = {
      {{{"server2", "59"}}, nullptr, "0", "0"},
      {{{"server2", "59"}, {"nocase", ""}, {"unicode", ""}, {"security", "3"}}, "1", "1", "3"},
  };
  for (const Case& c : cases) {
    json script = Script({Serve("info")});
    // Replaces the variables the test server declares about itself, which clientProtocol reads.
    script["server"] = c.server;
    Session s(script);
    s.Init();
    Recorder ui;
    s.api->Run("info", &ui);
    // "nocase" has no value at all when the server didn't declare it, while "unicode" and
    // "security" then read "0". The first case checks that difference.
    const StrPtr* nocase = s.api->GetProtocol("nocase");
    EXPECT_EQ(nocase ? std::string(nocase->Text()) : "(none)", c.nocase ? c.nocase : "(none)");
    EXPECT_EQ(std::string(s.api->GetProtocol("unicode")->Text()), c.unicode);
    EXPECT_EQ(std::string(s.api->GetProtocol("security")->Text()), c.security);
    EXPECT_EQ(std::string(s.api->GetProtocol("server2")->Text()), "59");
    // A name the client doesn't know gives null and not an empty string.
    EXPECT_EQ(s.api->GetProtocol("elsewhere"), nullptr);
    s.Finish();
  }
}

}  // namespace
