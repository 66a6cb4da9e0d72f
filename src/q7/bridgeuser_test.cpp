// The user object on its own: output-handler answers and the alive mark,
// diffs as text items, merge data for both kinds of resolve, an edit the
// server asks for, and single sign-on replies.
#include "q7/bridgeuser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/client/client_testutil.h"
#include "clientlib/sys/filesys.h"
#include "harness/run.h"
#include "q7/text_test.h"

namespace {

using q7::Q7BridgeClientUser;
using q7::Q7BridgeResultType;

using q7test::Text;

// Flattens the result list into strings of type number, colon and text, so that a test can compare
// a whole list in one expectation. A text item holding "2c2" becomes "0:2c2". A dictionary shows
// only as "dict", so its variables are not compared.
std::vector<std::string> Items(q7::Q7BridgeResults& r) {
  std::vector<std::string> out;
  for (int i = 0; i < r.Count(); ++i) {
    const q7::Q7BridgeResult* item = r.Get(i);
    std::string d = std::to_string(static_cast<int>(item->type)) + ":";
    if (item->str) d += Text(*item->str);
    if (item->err) d += clienttest::ErrText(*item->err);
    if (item->dict) d += "dict";
    out.push_back(d);
  }
  return out;
}

// The spec manager is declared first because the user object is built with its address. Members
// are built in order and destroyed in reverse, so the manager outlives the object that points to
// it.
struct User {
  q7::Q7BridgeSpecMgr specs;
  Q7BridgeClientUser ui{&specs};
};

// A handler answering `answer` to every kind, counting its calls.
struct Answering : q7::Q7BridgeHandler {
  // The callbacks are plain function pointers, so these lambdas can capture nothing and reach the
  // answer and the counter through the record they are handed. The track and spec callbacks stay
  // null.
  explicit Answering(int a) : answer(a) {
    cbHandleBin = [](q7::Q7BridgeHandler* h, const char*, int) { return Self(h)->Count(); };
    cbHandleMsg = [](q7::Q7BridgeHandler* h, Error*) { return Self(h)->Count(); };
    cbHandleStat = [](q7::Q7BridgeHandler* h, StrDict*) { return Self(h)->Count(); };
    cbHandleText = [](q7::Q7BridgeHandler* h, const char*) { return Self(h)->Count(); };
  }
  // The downcast holds because the record passed back is the base part of the Answering that was
  // installed; the context field is not needed.
  static Answering* Self(q7::Q7BridgeHandler* h) { return static_cast<Answering*>(h); }
  int Count() {
    ++calls;
    return answer;
  }
  int answer;
  int calls = 0;
};

// Makes one output call for each callback that Answering sets, so a full pass counts four calls.
// The binary piece has a zero byte in the middle, which is why its length is passed along with it.
void ReportEveryKind(Q7BridgeClientUser& ui) {
  Error msg;
  msg.Set(ErrorId{0x20000000, "careful"});
  ui.Message(&msg);
  ui.OutputText("text", 4);
  ui.OutputBinary("b\0n", 3);
  StrBufDict tagged;
  tagged.SetVar("depotFile", "//d/a");
  ui.OutputStat(&tagged);
}

TEST(BridgeHandler, AnswersDecideWhatIsKept) {
  struct Case {
    int answer;
    size_t kept;
    int alive;
  };
  // Answer 0 keeps all four items, 1 keeps none and lets the command go on, and 2 keeps none and
  // ends it.
  for (const Case& c : {Case{0, 4, 1}, Case{1, 0, 1}, Case{2, 0, 0}}) {
    SCOPED_TRACE(c.answer);
    User u;
    Answering handler(c.answer);
    u.ui.SetHandler(&handler);
    ReportEveryKind(u.ui);
    // The count is four for the cancelling answer too: the first output already clears the alive
    // mark, yet the three calls after it still reach the handler. Cancelling shows in IsAlive and
    // does not block later output calls.
    EXPECT_EQ(handler.calls, 4);
    EXPECT_EQ(Items(u.ui.Results()).size(), c.kept);
    EXPECT_EQ(u.ui.IsAlive(), c.alive);
  }
}

TEST(BridgeHandler, OnlyANewRunOrAdapterRevivesACancelledCommand) {
  User u;
  Answering cancel(2);
  u.ui.SetHandler(&cancel);
  ReportEveryKind(u.ui);
  ASSERT_EQ(u.ui.IsAlive(), 0);
  q7::Q7BridgeResolveHandler resolve;
  // Unlike SetHandler and SetProgress, this setter leaves the alive mark alone, so the cancel from
  // the first pass must still stand.
  u.ui.SetResolveHandler(&resolve);
  EXPECT_EQ(u.ui.IsAlive(), 0);
  q7::Q7BridgeProgress progress;
  u.ui.SetProgress(&progress);
  EXPECT_EQ(u.ui.IsAlive(), 1);
  // The cancelling handler is still installed, so this pass cancels the command again and gives
  // Reset something to revive.
  ReportEveryKind(u.ui);
  // Reset also empties the results, so the list compared at the end can hold nothing but the
  // failure reported after it.
  u.ui.Reset();
  EXPECT_EQ(u.ui.IsAlive(), 1);
  // Client-side failures never pass through the handler.
  Error failure;
  failure.Set(ErrorId{0x30000000, "cannot write"});
  u.ui.HandleError(&failure);
  EXPECT_EQ(Items(u.ui.Results()), std::vector<std::string>{"3:cannot write"});
}

// Trace lines name the operations and the handler's answers, never the
// output itself (it may hold a ticket).
TEST(BridgeHandler, TraceLines) {
  User u;
  Answering cancel(2);
  u.ui.SetHandler(&cancel);
  u.ui.SetDebug(2);
  // A line nobody reads gives Finished something to drop, which accounts for the last line of the
  // expected trace.
  u.ui.AppendInput("unused");
  testing::internal::CaptureStderr();
  u.ui.OutputText("ticket 1234", 11);
  u.ui.Finished();
  std::string traced = testing::internal::GetCapturedStderr();
  // The whole text is compared, so both the order of the steps and the absence of the ticket text
  // are checked: the operation, the callback about to be called, its answer, then the cancel.
  EXPECT_EQ(traced,
            "[Q7] OutputText()\n[Q7] CallOutputMethod(text)\n[Q7] CallOutputMethod returned 2\n"
            "[Q7] CallOutputMethod cancelled\n[Q7] Finished()\n[Q7] Cleaning up saved input\n");
  // The handler stays installed and is still consulted; at level 0 only the trace lines go away.
  u.ui.SetDebug(0);
  testing::internal::CaptureStderr();
  u.ui.OutputText("quiet", 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(BridgeDiff, ResultsAreTextItems) {
  harness::TempDir dir;
  harness::WriteFile(dir / "a.txt", "one\ntwo\nthree\n");
  harness::WriteFile(dir / "b.txt", "one\n2\nthree\n");
  // The length is given because the content starts with a zero byte; built from the bare literal,
  // the string would end there and the file would be empty.
  harness::WriteFile(dir / "a.bin", std::string("\0\1\2", 3));
  harness::WriteFile(dir / "same.bin", std::string("\0\1\2", 3));
  harness::WriteFile(dir / "b.bin", std::string("\0\1\3", 3));
  struct Case {
    const char* name;
    FileSysType type;
    const char* f1;
    const char* f2;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"equal binaries", FST_BINARY, "a.bin", "same.bin", {}},
      {"different binaries", FST_BINARY, "a.bin", "b.bin", {"0:(... files differ ...)"}},
      {"texts", FST_TEXT, "a.txt", "b.txt", {"0:2c2", "0:< two", "0:---", "0:> 2"}},
      {"equal texts", FST_TEXT, "a.txt", "a.txt", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    std::unique_ptr<FileSys> f1(FileSys::Create(c.type));
    std::unique_ptr<FileSys> f2(FileSys::Create(c.type));
    f1->Set((dir / c.f1).c_str());
    f2->Set((dir / c.f2).c_str());
    Error e;
    // Standard output is captured to show that the differences go into the results only. Nothing
    // may be printed, whichever kind of file is compared.
    testing::internal::CaptureStdout();
    u.ui.Diff(f1.get(), f2.get(), 0, nullptr, &e);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(e.Test()) << clienttest::ErrText(e);
    EXPECT_EQ(Items(u.ui.Results()), c.items);
  }
  // A file that cannot be read fails the run.
  User u;
  std::unique_ptr<FileSys> f1(FileSys::Create(FST_TEXT));
  std::unique_ptr<FileSys> f2(FileSys::Create(FST_TEXT));
  f1->Set((dir / "missing.txt").c_str());
  f2->Set((dir / "a.txt").c_str());
  Error e;
  u.ui.Diff(f1.get(), f2.get(), 0, nullptr, &e);
  // The failure is looked for in the results, where the error count must be exactly one, and the
  // items are printed if it is not.
  ASSERT_EQ(u.ui.Results().errorCount, 1) << testing::PrintToString(Items(u.ui.Results()));
}

TEST(BridgeEdit, AServerRunHasNoEditor) {
  User u;
  std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
  f->Set("/w/spec.tmp");
  Error e;
  // An editor is named in the environment so that the refusal cannot come from a missing setting:
  // the edit must fail even with one configured.
  setenv("Q7EDITOR", "/bin/false", 1);
  u.ui.Edit(f.get(), &e);
  // Removed ahead of the checks, so the setting does not reach later tests in the same process.
  unsetenv("Q7EDITOR");
  EXPECT_EQ(e.GetSeverity(), E_FAILED);
  EXPECT_EQ(clienttest::ErrText(e), "The server asked to edit /w/spec.tmp, but a server run has no editor.");
}

TEST(BridgeMergeData, ContentAndActionResolves) {
  User u;
  StrBufDict call;
  call.SetVar("baseName", "//d/a#1");
  call.SetVar("yourName", "//ws/a");
  u.ui.SetVarList(&call);

  std::unique_ptr<ClientMerge> merge(ClientMerge::Create(&u.ui, FST_TEXT, FST_TEXT, CMT_3WAY));
  q7::Q7BridgeMergeData content(&u.ui, merge.get());
  EXPECT_EQ(content.GetContentResolveStatus(), 1);
  EXPECT_EQ(content.GetActionResolveStatus(), 0);
  EXPECT_STREQ(content.GetBaseName(), "//d/a#1");
  EXPECT_STREQ(content.GetYourName(), "//ws/a");
  EXPECT_EQ(content.GetTheirName(), nullptr);
  EXPECT_EQ(content.GetResultPath(), nullptr);  // no such file yet
  EXPECT_EQ(content.GetMergeAction(), nullptr);
  // Only names that have a value are listed: theirName was not set and has no line. The order is
  // fixed by the text, your name before the base name, although the base name was set first.
  EXPECT_STREQ(content.GetString(), "Q7BridgeMergeData - Content\nyourName: //ws/a\nbaseName: //d/a#1\n");

  ClientResolveA action(&u.ui);
  Error type;
  type.Set(ErrorId{0x10000000, "move/delete"});
  action.SetType(type);
  q7::Q7BridgeMergeData actionData(&u.ui, &action);
  EXPECT_EQ(actionData.GetYourName(), nullptr);  // even with yourName in the call
  EXPECT_EQ(actionData.GetYourPath(), nullptr);
  EXPECT_EQ(actionData.RunMergeTool(), 0);
  // This one is an assertion, not an expectation, because the next line dereferences the pointer
  // and a null would crash the test run.
  ASSERT_NE(actionData.GetType(), nullptr);
  EXPECT_EQ(clienttest::ErrText(*actionData.GetType()), "move/delete");
  EXPECT_NE(std::string(actionData.GetString()).find("Q7BridgeMergeData - Action\n"), std::string::npos);
  EXPECT_NE(std::string(actionData.GetString()).find("\ttype: \tmove/delete\n"), std::string::npos)
      << actionData.GetString();
  // Takes the dictionary off the user object before the end of the scope, where `call`, declared
  // after `u`, is destroyed first.
  u.ui.SetVarList(nullptr);
}

TEST(BridgeResolve, TheAdapterAnswersAndOddAnswersQuit) {
  struct Resolver : q7::Q7BridgeResolveHandler {
    int answer = 0;
    bool sawContent = false;
  };
  User u;
  Resolver r;
  r.cbResolve = [](q7::Q7BridgeResolveHandler* h, q7::Q7BridgeMergeData* data) {
    auto* self = static_cast<Resolver*>(h);
    // Overwritten on each call, so the check after the loop speaks for the last one.
    self->sawContent = data->GetContentResolveStatus() == 1;
    return self->answer;
  };
  u.ui.SetResolveHandler(&r);
  std::unique_ptr<ClientMerge> merge(ClientMerge::Create(&u.ui, FST_TEXT, FST_TEXT, CMT_3WAY));
  Error e;
  for (int answer : {int{CMS_THEIRS}, int{CMS_YOURS}, 9, -1}) {
    r.answer = answer;
    // An answer from CMS_QUIT to CMS_YOURS is returned unchanged. Anything outside that range,
    // such as -1, must come back as CMS_QUIT, so a stray number from an adapter is not taken for a
    // choice.
    const int expected = answer >= CMS_QUIT && answer <= CMS_YOURS ? answer : CMS_QUIT;
    EXPECT_EQ(u.ui.Resolve(merge.get(), &e), expected) << answer;
  }
  EXPECT_TRUE(r.sawContent);
}

// Without an adapter an action resolve asked for as a preview stays a
// preview: nothing is asked and nothing chosen.
TEST(BridgeResolve, APreviewStaysAPreview) {
  User u;
  ClientResolveA action(&u.ui);
  Error type;
  type.Set(ErrorId{0x10000000, "move/delete"});
  action.SetType(type);
  // A saved line waits on purpose: a resolve that asked its question would consume it, and the
  // count of lines left would fall to 0.
  u.ui.AppendInput("at");
  Error e;
  EXPECT_EQ(u.ui.Resolve(&action, 1, &e), CMS_SKIP);
  EXPECT_FALSE(e.Test()) << clienttest::ErrText(e);
  EXPECT_EQ(u.ui.InputLeft(), 1u);  // the saved answer was not used
}

// A password given for the run answers the server's login challenge and no
// other question: a plain or scrambled answer, or input data, would reach
// the server whole. Lines saved for the run's dialog answer anything.
TEST(BridgePrompt, ASecretAnswersOnlyTheLoginChallenge) {
  using Use = ClientUser::PromptUse;
  struct Case {
    const char* name;
    Use use;
    std::vector<std::string> lines, secrets;
    std::string answer;  // empty: the prompt fails with `failure`
    std::string failure;
    size_t left;
  };
  // The prompt carries raw control bytes, and the message must show them as visible text: byte
  // 0x1b as the four characters \x1b, byte 0x07 as \a. The doubled backslashes here stand for
  // those visible ones.
  const std::string kept = "Server ssl:h:1 asks: Name\\x1b]0;x\\a?\nThe password given for this command answers "
                           "only the server's login challenge, and there is no terminal to ask.";
  // The last column is InputLeft, which adds unused lines and unused secrets. In the first case
  // the challenge takes "pw" ahead of the saved line, so the line remains and 1 is left. With no
  // secret given at all, the failure is plain end-of-input instead of the explanation.
  const Case cases[] = {
      {"challenge takes the secret", ClientUser::PROMPT_CHALLENGE, {"line"}, {"pw"}, "pw", "", 1},
      {"challenge takes a dialog line", ClientUser::PROMPT_CHALLENGE, {"line"}, {}, "line", "", 0},
      {"plain prompt takes a dialog line", ClientUser::PROMPT_PLAIN, {"line"}, {"pw"}, "line", "", 1},
      {"plain prompt never the secret", ClientUser::PROMPT_PLAIN, {}, {"pw"}, "", kept, 1},
      {"scrambled prompt never the secret", ClientUser::PROMPT_SCRAMBLED, {}, {"pw"}, "", kept, 1},
      {"nothing saved", ClientUser::PROMPT_CHALLENGE, {}, {}, "", "EOF reading terminal.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    for (const std::string& line : c.lines) u.ui.AppendInput(line.c_str());
    for (const std::string& secret : c.secrets) u.ui.AppendSecret(secret.c_str());
    // The use set here decides whether a secret may answer. The prompt below asks for no echo in
    // every case, so hiding the typed text alone does not release the secret.
    u.ui.SetPromptContext(c.use, StrRef("ssl:h:1"));
    StrBuf answer;
    Error e;
    u.ui.Prompt(StrRef("Name\x1b]0;x\x07?"), answer, 1, 0, &e);
    EXPECT_EQ(Text(answer), c.answer);
    EXPECT_EQ(e.Test() ? clienttest::ErrText(e) : "", c.failure);
    EXPECT_EQ(u.ui.InputLeft(), c.left);
  }

  User u;
  u.ui.AppendSecret("pw");
  StrBuf data;
  Error e;
  u.ui.InputData(&data, &e);
  EXPECT_EQ(Text(data), "") << "input data never takes the secret";
  // Once the secret answered the challenge, a later question still says why
  // nothing answers it.
  u.ui.SetPromptContext(ClientUser::PROMPT_CHALLENGE, StrRef("ssl:h:1"));
  u.ui.Prompt(StrRef("Password: "), data, 1, 0, &e);
  EXPECT_EQ(Text(data), "pw");
  u.ui.SetPromptContext(ClientUser::PROMPT_PLAIN, StrRef("ssl:h:1"));
  // No secret is stored any more at this point. The explanation rests on hadSecret, which
  // AppendSecret sets and which stays set after the secret is used; without it the message would
  // be end-of-input.
  u.ui.Prompt(StrRef("Name\x1b]0;x\x07?"), data, 1, 0, &e);
  EXPECT_EQ(e.Test() ? clienttest::ErrText(e) : "", kept);
  u.ui.Finished();
  EXPECT_EQ(u.ui.InputLeft(), 0u) << "what a command did not use is dropped";
}

TEST(BridgeSSO, ReplyIsCopiedAndReleased) {
  struct Sso : q7::Q7BridgeSSOHandler {
    std::string seen;
  };
  auto* sso = new Sso;
  // The reply has to come from malloc, as strdup provides, because Authorize releases it after
  // copying; handing back a literal would break that release. The limit of 100 passed below is
  // above 5, so the reply is "token".
  sso->cbSSOAuthorize = [](q7::Q7BridgeSSOHandler* h, StrDict* vars, int maxLength, char** reply) {
    StrPtr* user = vars->GetVar("user");
    static_cast<Sso*>(h)->seen = user ? user->Text() : "";
    *reply = strdup(maxLength > 5 ? "token" : "");
    return static_cast<int>(q7::CSS_PASS);
  };
  User u;
  u.ui.SetSSOHandler(sso);  // the user object frees it
  StrBufDict vars;
  vars.SetVar("user", "alice");
  // Starts with old text to show that the reply replaces the content and is not appended to it.
  StrBuf result("stale");
  auto* installed = static_cast<q7::Q7BridgeSSOHandler*>(u.ui.GetSSOHandler());
  EXPECT_EQ(installed->Authorize(vars, 100, result), q7::CSS_PASS);
  EXPECT_EQ(Text(result), "token");
  EXPECT_EQ(sso->seen, "alice");
  // An adapter without a callback answers CSS_SKIP and empties the result, so "token" from the
  // call before must be gone. It is never installed, so it can live on the stack.
  q7::Q7BridgeSSOHandler silent;
  EXPECT_EQ(silent.Authorize(vars, 100, result), q7::CSS_SKIP);
  EXPECT_EQ(result.Length(), 0);

  // Replacing deletes the old adapter; installing none hands it back.
  auto* mine = new q7::Q7BridgeSSOHandler;
  // The user object deletes `sso` here, so neither `sso` nor `installed` may be used from this
  // point on.
  u.ui.SetSSOHandler(mine);
  u.ui.SetSSOHandler(nullptr);
  EXPECT_EQ(u.ui.GetSSOHandler(), nullptr);
  delete mine;
}

}  // namespace
