// What a command reports, as the callback object collects it: messages by
// severity, tracking lines, tagged records, queued input answering prompts
// and form requests, and local diffs.
#include "clientlib/script/libs/q7-lua/clientuserq7lua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientlib/script/libs/q7-lua/specmgrq7lua.h"
#include "clientlib/support/errortext_test.h"
#include "clientlib/support/strdict.h"
#include "clientlib/sys/filesys.h"
#include "harness/run.h"

namespace {

using Q7Lua::ClientUserQ7Lua;
using Q7Lua::InputEntry;
using Q7Lua::LuaNode;
using Q7Lua::SpecMgrQ7Lua;

// The warning and the failure are checked again through Q7Error: the second Pack argument comes
// back as the generic code (17 for kFail) and the last two as the message id, 6 * 1024 + 8 for
// kWarn.
const ErrorId kInfo = {ErrorId::Pack(E_INFO, 0, 0, 6, 7), "all is well"};
const ErrorId kWarn = {ErrorId::Pack(E_WARN, 0, 0, 6, 8), "careful"};
const ErrorId kFail = {ErrorId::Pack(E_FAILED, 17, 0, 6, 9), "it broke"};

using supporttest::ErrText;

// The output entries that are strings ("<table>" for tables).
std::vector<std::string> Output(const ClientUserQ7Lua& ui) {
  std::vector<std::string> out;
  for (const LuaNode& n : ui.results->output) out.push_back(n.isTable ? "<table>" : n.text);
  return out;
}

class ClientUserQ7LuaTest : public ::testing::Test {
 protected:
  void SetUp() override { ui.Reset(); }
  // The spec manager is declared before ui, which is built with its address: members are destroyed
  // in reverse order, so ui goes first and never holds a dangling pointer.
  SpecMgrQ7Lua specs;
  ClientUserQ7Lua ui{&specs};
};

TEST_F(ClientUserQ7LuaTest, TransfersRunOnOneConnectionOfItsOwn) {
  // The one-connection transfer keeps the result on the script's thread;
  // the user object owns it (the sanitizers see a leak or double free).
  EXPECT_NE(dynamic_cast<Q7Lua::ClientTransferQ7Lua*>(ui.GetTransfer()), nullptr);
  // A second user object with its own spec manager shows that the transfer object is not shared
  // between users.
  SpecMgrQ7Lua other;
  ClientUserQ7Lua second{&other};
  EXPECT_NE(second.GetTransfer(), ui.GetTransfer());
}

// Sends one message of each severity and expects each text in its own list, while
// results->messages keeps all three in order of arrival. That is why index 1 is the warning and
// index 2 the failure.
TEST_F(ClientUserQ7LuaTest, MessagesGoByTheirSeverity) {
  for (const ErrorId* id : {&kInfo, &kWarn, &kFail}) {
    Error e;
    e.Set(*id);
    ui.Message(&e);
  }
  EXPECT_EQ(Output(ui), std::vector<std::string>{"all is well"});
  EXPECT_EQ(ui.results->warnings, std::vector<std::string>{"careful"});
  EXPECT_EQ(ui.results->errors, std::vector<std::string>{"it broke"});
  ASSERT_EQ(ui.results->messages.size(), 3u);
  Q7Lua::Q7Error warning(ui.results->messages[1]);
  EXPECT_EQ(warning.Inspect(), "[Gen:0/Sev:2]: careful");
  EXPECT_EQ(warning.MsgId(), 6 * 1024 + 8);
  Q7Lua::Q7Error failure(ui.results->messages[2]);
  EXPECT_EQ(failure.Inspect(), "[Gen:17/Sev:3]: it broke");
  ui.Reset();
  EXPECT_TRUE(ui.results->messages.empty());
  // A copy outlives the result it came from.
  EXPECT_EQ(failure.ToS(), "it broke");
  // Neither the E_FAILED message nor the Reset makes the user object report itself as no longer
  // alive.
  EXPECT_EQ(ui.IsAlive(), 1);
}

// Each case feeds its texts one call at a time and compares both lists. In the third case the
// first text alone would give the tracking lines a and b, but the second, with its empty line,
// goes whole to the output and the lines already collected are gone too.
TEST_F(ClientUserQ7LuaTest, TrackingLinesAreTakenFromTheirOwnTexts) {
  struct Case {
    const char* name;
    bool track;
    std::vector<std::string> texts;
    std::vector<std::string> output;
    std::vector<std::string> trackLines;
  } cases[] = {
      {"two tracking lines", true, {"--- a\n--- b\n"}, {}, {"a", "b"}},
      {"bytes after the last newline are dropped", true, {"--- a\n--- b"}, {}, {"a"}},
      {"an empty line makes it output", true, {"--- a\n--- b\n", "--- a\n\n"}, {"--- a\n\n"}, {}},
      {"tracking off", false, {"--- a\n"}, {"--- a\n"}, {}},
      {"too short", true, {"--- "}, {"--- "}, {}},
      {"plain text", true, {"hello\n"}, {"hello\n"}, {}},
  };
  for (const Case& c : cases) {
    // Results pile up across OutputText calls, so each case must start from an empty result.
    ui.Reset();
    ui.track = c.track;
    for (const std::string& t : c.texts) ui.OutputText(t.data(), static_cast<int>(t.size()));
    EXPECT_EQ(Output(ui), c.output) << c.name;
    EXPECT_EQ(ui.results->track, c.trackLines) << c.name;
  }
}

// Three dictionaries go in and two tables come out: depotFile0 and depotFile1 fold into one
// numbered depotFile entry, the form is parsed by the specdef it carries, and the broken form
// gives an error instead of output.
TEST_F(ClientUserQ7LuaTest, TaggedRecordsBecomeTables) {
  ui.cmd.Set("thing");
  StrBufDict plain;
  plain.SetVar("depotFile0", "//a");
  plain.SetVar("depotFile1", "//b");
  ui.OutputStat(&plain);
  StrBufDict form;
  form.SetVar("specdef", "Name;code:1;rq;;Parts;code:2;type:wlist;;");
  form.SetVar("data", "Name:\tn1\n\nParts:\n\tp1\n\tp2\n");
  ui.OutputStat(&form);
  StrBufDict broken;
  broken.SetVar("specdef", "Name;code:1;rq;;");
  broken.SetVar("data", "Other:\tx\n");
  ui.OutputStat(&broken);
  // An ASSERT rather than an EXPECT, because the lines below index both entries.
  ASSERT_EQ(ui.results->output.size(), 2u);
  EXPECT_EQ(ui.results->output[0].Field("depotFile")->items.size(), 2u);
  EXPECT_EQ(ui.results->output[1].Field("Name")->text, "n1");
  // List entries are numbered from 1 as in Lua, so p1 is at 1 and p2 at 2.
  EXPECT_EQ(ui.results->output[1].Field("Parts")->items.at(2).text, "p2");
  // The definition is filed under the command's name; the broken form's
  // parse failure is collected as an error.
  EXPECT_EQ(*specs.SpecDef("thing"), "Name;code:1;rq;;");
  EXPECT_EQ(ui.results->ErrorCount(), 1);
}

TEST_F(ClientUserQ7LuaTest, QueuedInputAnswersInOrderAndThenRunsOut) {
  ui.SetInput({InputEntry::Kind::Text, "first", {}});
  ui.SetInput({});  // neither text nor table: skipped
  ui.SetInput({InputEntry::Kind::Text, "second", {}});
  StrBuf answer;
  Error e;
  ui.Prompt(StrRef("one? "), answer, 1, 0, &e);
  EXPECT_EQ(std::string(answer.Text()), "first");
  ui.Prompt(StrRef("two? "), answer, 0, 0, &e);
  EXPECT_EQ(std::string(answer.Text()), "second");
  ASSERT_FALSE(e.Test());
  // The two text entries are used up and the empty one was not queued, so this prompt finds
  // nothing and sets an error instead of leaving an old answer to be taken as new.
  ui.Prompt(StrRef("three? "), answer, 0, 0, &e);
  EXPECT_EQ(ErrText(e), "No user-input supplied.");
  EXPECT_EQ(e.GetSeverity(), E_FAILED);

  // A table is formatted with the definition filed under the command.
  ui.cmd.Set("job");
  LuaNode job = LuaNode::Table();
  job.fields["Job"] = LuaNode::String("job9");
  job.fields["Status"] = LuaNode::String("open");
  job.fields["User"] = LuaNode::String("alice");
  job.fields["Description"] = LuaNode::String("Do it.");
  ui.SetInput({InputEntry::Kind::Table, "", job});
  // A fresh Error is needed, since e still holds the failure of the third prompt.
  Error ok;
  StrBuf form;
  ui.InputData(&form, &ok);
  ASSERT_FALSE(ok.Test()) << ErrText(ok);
  EXPECT_NE(std::string(form.Text()).find("Job:\tjob9"), std::string::npos) << form.Text();

  // Input left at the end of a command is dropped.
  ui.SetInput({InputEntry::Kind::Text, "left over", {}});
  ui.Finished();
  EXPECT_TRUE(ui.input.empty());
}

TEST_F(ClientUserQ7LuaTest, LocalDiffsAddTheirLines) {
  harness::TempDir dir;
  harness::WriteFile(dir / "a.txt", "one\ntwo\nthree\n");
  harness::WriteFile(dir / "b.txt", "one\n2\nthree\n");
  std::unique_ptr<FileSys> a(FileSys::Create(FST_TEXT));
  std::unique_ptr<FileSys> b(FileSys::Create(FST_TEXT));
  a->Set((dir / "a.txt").c_str());
  b->Set((dir / "b.txt").c_str());
  Error e;
  char flags[] = "";
  ui.Diff(a.get(), b.get(), 0, flags, &e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  EXPECT_EQ(Output(ui), (std::vector<std::string>{"2c2", "< two", "---", "> 2"}));

  ui.Reset();
  // The length is given because the data starts with a NUL byte; built from the bare literal the
  // string would be empty.
  harness::WriteFile(dir / "a.bin", std::string("\0\1\2", 3));
  harness::WriteFile(dir / "b.bin", std::string("\0\1\3", 3));
  std::unique_ptr<FileSys> x(FileSys::Create(FST_BINARY));
  std::unique_ptr<FileSys> y(FileSys::Create(FST_BINARY));
  x->Set((dir / "a.bin").c_str());
  y->Set((dir / "b.bin").c_str());
  ui.Diff(x.get(), y.get(), 0, flags, &e);
  EXPECT_EQ(Output(ui), std::vector<std::string>{"(... files differ ...)"});
  ui.Reset();
  // The same three bytes as a.bin under another name: equal binary files add no line at all, not
  // even a notice.
  harness::WriteFile(dir / "c.bin", std::string("\0\1\2", 3));
  std::unique_ptr<FileSys> same(FileSys::Create(FST_BINARY));
  same->Set((dir / "c.bin").c_str());
  ui.Diff(x.get(), same.get(), 0, flags, &e);
  EXPECT_TRUE(Output(ui).empty());
}

}  // namespace
