// The ClientUser callbacks with an error channel, and File, driven as the
// client library drives them.
#include "clientlib/script/libs/q7api/clientuserlua.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/script/libs/q7api/filesyslua.h"
#include "clientlib/script/libs/q7api/q7api.h"
#include "clientlib/script/libs/q7api/q7api_test.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/script/scripttest.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/filesys.h"
#include "harness/run.h"

namespace {

using scripttest::Text;

// A host whose global u is a ClientUser set up by code.
struct User {
  explicit User(const char* code) {
    EXPECT_EQ(h.Run((std::string("u = Orlith.Core.Q7API.ClientUser.new()\n") + code).c_str()), "");
    lua_getglobal(h.L(), "u");
    ui = static_cast<ClientUserLua*>(lua53::TestObject(h.L(), -1, lua53::ClassKey<ClientUserLua>()));
    lua_pop(h.L(), 1);
    EXPECT_NE(ui, nullptr);
  }
  scripttest::Host h;
  ClientUserLua* ui = nullptr;
};

TEST(ClientUserLua, PromptAndInputDataAnswerOrFail) {
  struct Case {
    const char* name;
    const char* code;
    std::string answer;   // the buffer afterwards (it holds "old" before)
    std::string failure;  // a part of the callback's error, "" for none
  };
  const Case cases[] = {
      {"an answer", "u.Prompt = function(self, msg, old, noecho, err) return old .. msg:Fmt() .. noecho end",
       "oldquestion\n1", ""},
      {"the script's error wins over its answer",
       "u.Prompt = function(self, msg, old, noecho, err) err:Set(3, 'refused') return 'x' end", "old", "refused"},
      {"a raised error is a runtime error", "u.Prompt = function() error('boom') end", "old",
       "ClientUserLua::Prompt: "},
      {"a table is no answer", "u.InputData = function(self, err) return {} end", "old",
       "ClientUserLua::InputData"},
      {"input data", "u.InputData = function(self, err) return 'in\\0put' end", std::string("in\0put", 6), ""},
  };
  for (const Case& c : cases) {
    User u(c.code);
    StrBuf buf;
    buf.Set("old");
    Error e;
    if (std::string(c.code).find("InputData") != std::string::npos) {
      u.ui->InputData(&buf, &e);
    } else {
      Error msg;
      msg.Set({ErrorId::Pack(E_INFO, 0, 0, 0, 0), "question"});
      u.ui->Prompt(&msg, buf, 1, &e);
    }
    EXPECT_EQ(std::string(buf.Text(), static_cast<size_t>(buf.Length())), c.answer) << c.name;
    if (c.failure.empty()) {
      EXPECT_FALSE(e.Test()) << c.name << ": " << Text(e);
    } else {
      EXPECT_NE(Text(e).find(c.failure), std::string::npos) << c.name << ": " << Text(e);
    }
  }
}

TEST(ClientUserLua, OutputCallbacksNeverFailAndErrorPauseAndEditReport) {
  User u("u.OutputText = function() error('quiet') end\n"
         "u.ErrorPause = function(self, text, err) err:Set(2, 'paused ' .. text) end\n"
         "u.Edit = function(self, path, err) error('no editor for ' .. path) end\n"
         "u.data = {n = 1}\nassert(u.data.n == 1)\nassert(not pcall(function() u.data = 5 end))\n"
         "assert(not pcall(function() u.Nothing = 5 end))");
  u.ui->OutputText("abc", 3);
  Error e;
  char text[] = "stop";
  u.ui->ErrorPause(text, &e);
  EXPECT_EQ(Text(e), "paused stop");
  Error edit;
  std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
  f->Set(StrRef("/tmp/x"));
  u.ui->Edit(f.get(), &edit);
  EXPECT_NE(Text(edit).find("ClientUserLua::Edit: "), std::string::npos) << Text(edit);
  EXPECT_NE(Text(edit).find("no editor for /tmp/x"), std::string::npos) << Text(edit);
}

TEST(ClientUserLua, FileGivesAScriptFileOrOneThatRefusesToLoseData) {
  {
    User u("got = ''\nu.File = function(self, kind) local f = Orlith.Core.Q7API.FileSys.new(kind)\n"
           "f.Write = function(_, data) got = got .. data end\nreturn f end");
    std::unique_ptr<FileSys> f(u.ui->File(FST_BINARY));
    Error e;
    f->Write("abc", 3, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(u.h.Global("got"), "abc");
  }
  for (const char* code : {"u.File = function() return 5 end", "u.File = function() error('x') end"}) {
    User u(code);
    std::unique_ptr<FileSys> f(u.ui->File(FST_BINARY));
    ASSERT_NE(f, nullptr) << code;
    Error e;
    f->Write("abc", 3, &e);
    EXPECT_TRUE(e.Test()) << code;
  }
  {
    // Without a function: the library's own file.
    User u("");
    std::unique_ptr<FileSys> f(u.ui->File(FST_BINARY));
    EXPECT_EQ(dynamic_cast<FileSysLua*>(f.get()), nullptr);
  }
}

struct EditCall {
  ClientUserLua* ui;
  FileSys* file;
  std::vector<std::string> editors;
  std::vector<std::string> answers;
};

// The user's editor, which a server's edit request opens while a script's
// command runs, keeps to the script's time cap: a script that ran past it
// while the editor was open fails with the cap's error, and a stopped
// script opens no editor at all.
TEST(ClientUserLua, TheEditorKeepsToTheScriptsTimeCap) {
  harness::TempDir dir;
  std::string mark = dir / "opened";
  const char* saved = std::getenv("Q7EDITOR");
  std::string before = saved ? saved : "";
  User u("");
  u.h.host.SetMaxTime(1);
  std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
  f->Set(StrRef((dir / "form").c_str()));
  EditCall call{u.ui, f.get(), {"sleep 2; true", "touch " + mark + "; true"}, {}};
  // As the client calls it: inside the script's call of a command.
  EnterEngine(
      u.h.L(),
      [](lua_State*, void* p) {
        auto& c = *static_cast<EditCall*>(p);
        for (const std::string& editor : c.editors) {
          setenv("Q7EDITOR", editor.c_str(), 1);
          Error e;
          c.ui->Edit(c.file, &e);
          c.answers.push_back(Text(e));
        }
      },
      &call);
  if (saved) setenv("Q7EDITOR", before.c_str(), 1);
  else unsetenv("Q7EDITOR");
  EXPECT_EQ(call.answers, std::vector<std::string>(2, "Script ran over time limit of 00:00:01."));
  EXPECT_TRUE(u.h.host.IsCancelled());
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// The backstop of the caps leaves the editor alone however long it is open
// (ending the process would leave the editor on the terminal): once it
// closes the run fails with the cap's error, and the process goes on.
TEST(ClientUserLua, TheBackstopLeavesTheEditorAlone) {
  harness::TempDir dir;
  std::string form = dir / "form";
  scripttest::ChildRun run = scripttest::InChild(
      [&] {
        // Open for longer than the cap and the backstop's grace together.
        setenv("Q7EDITOR", "sleep 5; true", 1);
        User u("");
        u.h.host.SetMaxTime(1);
        std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
        f->Set(StrRef(form.c_str()));
        EditCall call{u.ui, f.get(), {}, {}};
        EnterEngine(
            u.h.L(),
            [](lua_State*, void* p) {
              auto& c = *static_cast<EditCall*>(p);
              Error e;
              c.ui->Edit(c.file, &e);
              c.answers.push_back(Text(e));
            },
            &call);
        return call.answers.empty() ? std::string("no answer") : call.answers[0];
      },
      120);
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "Script ran over time limit of 00:00:01.");
}

}  // namespace
