// The extension loader: patterns, which files it takes, the hooks around a
// connection's commands, what every kind of hook answer becomes, the
// client-extension API and single sign-on through an extension.
#include "clientlib/client/clientscript/clientscriptlua.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/client_testutil.h"
#include "clientlib/dmec/extensionclient.h"
#include "clientlib/script/lua53.h"
#include "clientlib/script/scripttest.h"
#include "clientlib/msgs/msgdm.h"
#include "clientlib/support/debug.h"
#include "clientlib/sys/enviro.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

using clienttest::ErrText;
using clienttest::Recorder;
using clienttest::Send;
using clienttest::Serve;
using q7server::ServerProcess;

// GoogleTest calls SetUp once, before the first test runs. Q7EXTENSIONS is removed from the
// environment first, so that patterns set in the shell of whoever runs the tests don't bring
// further extensions into the clients made here. Connections made before `Install` would not use
// the Lua loader.
struct Installed : ::testing::Environment {
  void SetUp() override {
    unsetenv("Q7EXTENSIONS");
    ClientScriptLua::Install();
  }
};
// GoogleTest takes ownership of the environment object, so nothing here deletes it. The variable
// is never read; its initializer is what registers the environment, during static initialization
// and so before the tests start.
const auto* const kInstalled = ::testing::AddGlobalTestEnvironment(new Installed);

// The explicit chmod gives the file exactly the bits of `mode`, whatever the umask is. The tests
// of group-writable and world-writable files depend on that. The path is returned so that a call
// can be used where the path is needed.
std::string WriteExt(const std::string& path, const std::string& code, mode_t mode = 0644) {
  harness::WriteFile(path, code);
  chmod(path.c_str(), mode);
  return path;
}

// Text without a comma is one pattern, kept with its blanks. With a comma, blanks at the start of
// a piece and before the comma are dropped, but those at the end of the last piece stay: " a , b "
// gives "a" and "b ". Pieces that are empty or blank yield no pattern.
TEST(ExtensionLoader, PatternText) {
  struct Case {
    const char* text;
    std::vector<std::string> patterns;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {" a b ", {" a b "}},
      {"a,,b", {"a", "b"}},
      {" a , b ", {"a", "b "}},
      {"/x/a,", {"/x/a"}},
      {" , ", {}},
      {",b", {"b"}},
      {"a , ,  c", {"a", "c"}},
  };
  Client client;
  for (const Case& c : cases) {
    // A new object for each case, because SetSearchPattern adds to the patterns already there.
    ClientScript s(&client);
    s.SetSearchPattern(c.text);
    EXPECT_EQ(s.GetPatterns(), c.patterns) << "'" << c.text << "'";
    // CanLoad follows from the patterns: a text such as " , " leaves none, so there is nothing to
    // load.
    EXPECT_EQ(s.CanLoad(), !c.patterns.empty()) << "'" << c.text << "'";
  }
  // Two calls on one object add up in call order: "a", then "b,c", gives a, b, c.
  ClientScript s(&client);
  s.SetSearchPattern("a");
  s.SetSearchPattern("b,c");
  EXPECT_EQ(s.GetPatterns(), (std::vector<std::string>{"a", "b", "c"}));
}

// The version is the part between the last two dots of a name that ends in ".lua", and it must be
// exactly "53". So "tool.5.3.lua" fails because that part is "3", and "53.lua" because it has no
// dot before the number. The match is case-sensitive, and the stem may be empty, as in ".53.lua".
TEST(ExtensionLoader, ScriptVersionOfAFileName) {
  struct Case {
    const char* name;
    unsigned version;
  };
  const Case cases[] = {
      {"tool.53.lua", ClientScript::Q7SCRIPT_LUA_53}, {"/a.b/tool.53.lua", ClientScript::Q7SCRIPT_LUA_53},
      {"tool.53.LUA", ClientScript::Q7SCRIPT_UNKNOWN}, {"tool.lua", ClientScript::Q7SCRIPT_UNKNOWN},
      {"tool.5.3.lua", ClientScript::Q7SCRIPT_UNKNOWN}, {"53.lua", ClientScript::Q7SCRIPT_UNKNOWN},
      {"x.53 .lua", ClientScript::Q7SCRIPT_UNKNOWN},   {".53.lua", ClientScript::Q7SCRIPT_LUA_53},
      {"tool.53.lua.bak", ClientScript::Q7SCRIPT_UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientScript::scrVerFromFileName(c.name), c.version) << c.name;
}

// A pattern is the start of a path, so ext/tool finds both tool.53.lua and tool2.53.lua, and
// ext/tool2 finds the second one again. The pattern that ends in a slash adds nothing to the
// result. The file tool.lua is left out because its name carries no version.
TEST(ExtensionLoader, OnlySafeFilesOfAbsolutePatternsAreFound) {
  harness::TempDir dir;
  std::string ext = dir / "ext";
  mkdir(ext.c_str(), 0755);
  WriteExt(ext + "/tool.53.lua", "");
  WriteExt(ext + "/tool2.53.lua", "");
  // Mode 0646 lets others write and 0664 on the next line lets the group write; either bit is
  // enough for the file to be ignored.
  WriteExt(ext + "/toolw.53.lua", "", 0646);
  WriteExt(ext + "/toolg.53.lua", "", 0664);
  WriteExt(ext + "/tool.lua", "");
  symlink((ext + "/tool.53.lua").c_str(), (ext + "/toollink.53.lua").c_str());
  mkdir((ext + "/tooldir.53.lua").c_str(), 0755);
  Client client;
  ClientScript s(&client);
  s.SetSearchPattern(("tool, " + ext + "/tool, " + ext + "/, " + ext + "/tool2").c_str());
  // The reasons for ignoring a file are debug output on descriptor 2, so the level must be raised
  // and the descriptor captured before the search. The level goes back to 0 afterwards to keep
  // later tests quiet.
  q7debug.SetLevel("exts=1");
  clienttest::CaptureFd err(2);
  Error e;
  ClientScript::Found found = s.FindLooseExts(StrRef(ext.c_str()), true, &e);
  std::string said = err.Take();
  q7debug.SetLevel("exts=0");
  // The same file found by two patterns is listed twice.
  ClientScript::Found expected = {{ext + "/tool.53.lua", 1}, {ext + "/tool2.53.lua", 1}, {ext + "/tool2.53.lua", 1}};
  EXPECT_EQ(found, expected);
  // Ignoring a file is not a failure: the search leaves the error unset and goes on with the other
  // files.
  EXPECT_FALSE(e.Test());
  for (const std::string& why :
       {std::string("Extension pattern 'tool' ignored: only absolute patterns are searched."),
        "Extension " + ext + "/toolw.53.lua ignored: others may write to it.",
        "Extension " + ext + "/toolg.53.lua ignored: others may write to it.",
        "Extension " + ext + "/toollink.53.lua ignored: it cannot be opened (or is a symbolic link).",
        "Extension " + ext + "/tooldir.53.lua ignored: it is not a regular file."}) {
    EXPECT_NE(said.find(why), std::string::npos) << why << "\nin:\n" << said;
  }
}

// An extension runs only from a folder nobody else may write, and what
// runs is read from the descriptor the checks were made on.
TEST(ExtensionLoader, ExtensionsAreReadOnlyFromSafeFilesInSafeFolders) {
  harness::TempDir dir;
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t fileMode;
    bool link;
    const char* why;  // "" when the file may run
  };
  const Case cases[] = {
      {"private folder", 0700, 0644, false, ""},
      {"shared-readable folder", 0755, 0600, false, ""},
      {"folder writable by the group", 0775, 0644, false, "others may write to its folder"},
      {"folder writable by all", 0777, 0644, false, "others may write to its folder"},
      {"sticky folder writable by all", 01777, 0644, false, "others may write to its folder"},
      {"file writable by others", 0755, 0666, false, "others may write to it"},
      {"a symbolic link", 0755, 0644, true, "it cannot be opened (or is a symbolic link)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string folder = dir / ("f" + std::to_string(n++));
    // The folder starts as 0700 and gets the mode of the case only once its files are written.
    // mkdir applies the umask, which would usually strip the write bits that these cases are
    // about; the later chmod does not.
    mkdir(folder.c_str(), 0700);
    // The target of the link has other content than the regular tool.53.lua, and its name doesn't
    // match the pattern used below, so it can't be loaded in place of tool.53.lua and raise the
    // count.
    std::string target = WriteExt(folder + "/real.53.lua", "x = 1\n", c.fileMode);
    std::string file = folder + "/tool.53.lua";
    if (c.link) {
      symlink(target.c_str(), file.c_str());
    } else {
      WriteExt(file, "#!/usr/bin/env lua\nx = 1\n", c.fileMode);
    }
    chmod(folder.c_str(), c.folderMode);
    std::string code, why;
    // ReadExtension returns true exactly in the cases that leave `why` empty. The text it hands
    // back still has the "#!" line, so dropping that line is left to whoever runs the code.
    EXPECT_EQ(ClientScript::ReadExtension(file, code, why), std::string(c.why).empty()) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    if (why.empty()) {
      EXPECT_EQ(code, "#!/usr/bin/env lua\nx = 1\n") << c.name;
    }

    // The same file goes through the whole loader as well. A refused file shows up as a count of
    // 0, not as an error, so a connection with such a pattern still works but without the
    // extension.
    Client client;
    ClientScriptLua loader(&client);
    loader.SetSearchPattern(file.c_str());
    Error e;
    loader.LoadScripts(false, &e);
    EXPECT_FALSE(e.Test()) << c.name << ": " << ErrText(e);
    EXPECT_EQ(loader.GetExts(), std::string(c.why).empty() ? 1 : 0) << c.name;
    chmod(folder.c_str(), 0700);
  }
}

// A loader of one connection (not connected) over extension files.
// The extensions of codes, loaded for a connection (to port, when given).
struct Loaded {
  // Writes the codes as e0.53.lua, e1.53.lua and so on and joins their full paths with commas, so
  // the load order is the order of `codes` and paths[i] belongs to codes[i]. An empty list gives
  // an empty pattern and a loader with no extensions. A failed load is left in `e` for the test to
  // check.
  explicit Loaded(const std::vector<std::string>& codes, const char* port = nullptr) {
    std::string patterns;
    for (size_t i = 0; i < codes.size(); ++i) {
      std::string path = dir / ("e" + std::to_string(i) + ".53.lua");
      WriteExt(path, codes[i]);
      paths.push_back(path);
      patterns += (i ? "," : "") + path;
    }
    if (port) client.SetPort(port);
    loader = std::make_unique<ClientScriptLua>(&client);
    // The patterns must be set before LoadScripts, which takes the files to load from them.
    loader->SetSearchPattern(patterns.c_str());
    loader->LoadScripts(false, &e);
  }
  // The order of the members matters, as they are destroyed in reverse: the loader goes before the
  // client it was given a pointer to, and the folder with the extension files goes last.
  harness::TempDir dir;
  Client client;
  std::unique_ptr<ClientScriptLua> loader;
  std::vector<std::string> paths;
  Error e;
};

// An extension's messages name its file and line, the first line of a
// script that starts with '#' is skipped, as when Lua runs the file.
TEST(ExtensionLoader, MessagesOfAnExtensionNameItsFileAndLine) {
  Loaded l({"#!/usr/bin/env lua\nfunction preCommand()\n  error('broken')\nend"});
  ASSERT_FALSE(l.e.Test()) << ErrText(l.e);
  Error e;
  EXPECT_EQ(l.loader->Run("preCommand", "info", nullptr, false, &e), ClientScriptAction::FAIL);
  EXPECT_NE(ErrText(e).find(l.paths[0] + ":3: broken"), std::string::npos) << ErrText(e);
}

// Each case defines one hook with the given body and runs it. Without debug hooks, integers above
// REPLACE (3) become UNKNOWN; with them, 5 is ABORT and 7 passes through as it is. The cases
// around 2^32 show that the range is checked on the full 64-bit integer: cut to 32 bits,
// 4294967297 would be 1, which is FAIL.
TEST(ExtensionLoader, WhatEachHookAnswerBecomes) {
  struct Case {
    const char* name;
    const char* hook;
    const char* body;
    ClientScriptAction action;
    std::string message;  // a part of the error's text ("" when none); %p is the file
    // Calls EnableDebugHooks on the client, which changes what an answer above 3 becomes.
    bool debugHooks = false;
    const char* second = nullptr;  // a second extension, asked after the first
  };
  const Case cases[] = {
      {"pass", "preCommand", "return 2", ClientScriptAction::PASS, ""},
      {"replace before a command", "preCommand", "return 3", ClientScriptAction::REPLACE, ""},
      {"replace after it", "postCommand", "return 3", ClientScriptAction::FAIL,
       "Extension '%p:0' has a coding error:  Client Extension can't return REPLACE for the postCommand hook"},
      {"replace at zero sync", "zeroSync", "return 3", ClientScriptAction::FAIL,
       "can't return REPLACE for the zeroSync hook"},
      {"fail", "preCommand", "return 1", ClientScriptAction::FAIL,
       "Command rejected in 'preCommand' by client Extension (%p)."},
      {"nothing", "preCommand", "", ClientScriptAction::FAIL,
       "Client Extension (%p) failed:  no return from callback"},
      {"a float", "preCommand", "return 2.5", ClientScriptAction::FAIL, "no return from callback"},
      {"an integral float", "preCommand", "return 2.0", ClientScriptAction::FAIL, "no return from callback"},
      {"a boolean", "preCommand", "return true", ClientScriptAction::FAIL,
       "Callback returned bad data: cb: 'preCommand', err: "},
      {"a string", "preCommand", "return '2'", ClientScriptAction::FAIL, "Callback returned bad data"},
      {"a table", "preCommand", "return {a = 'b'}", ClientScriptAction::FAIL, "Callback returned bad data"},
      {"debug actions without debug hooks", "preCommand", "return 5", ClientScriptAction::UNKNOWN, ""},
      {"zero", "preCommand", "return 0", ClientScriptAction::UNKNOWN, ""},
      // Numbers past the actions answer at once, as UNKNOWN without debug
      // hooks; the command is sent.
      {"past the actions", "preCommand", "return 7", ClientScriptAction::UNKNOWN, ""},
      {"past the actions, later hooks not asked", "preCommand", "return 7", ClientScriptAction::UNKNOWN, "", false,
       "function preCommand() error('asked') end"},
      {"below the actions", "preCommand", "return -1", static_cast<ClientScriptAction>(-1), ""},
      {"2^32 + 1, FAIL in 32 bits", "preCommand", "return 4294967297", ClientScriptAction::UNKNOWN, ""},
      {"2^32 + 2, PASS in 32 bits", "postCommand", "return 4294967298", ClientScriptAction::UNKNOWN, ""},
      {"the largest integer", "preCommand", "return math.maxinteger", ClientScriptAction::UNKNOWN, ""},
      {"the smallest integer", "preCommand", "return math.mininteger", ClientScriptAction::UNKNOWN, ""},
      {"a debug action with debug hooks", "preCommand", "return 5", ClientScriptAction::ABORT, "", true},
      {"past the actions with debug hooks", "preCommand", "return 7", static_cast<ClientScriptAction>(7), "", true},
      {"2^32 + 1 with debug hooks", "preCommand", "return 4294967297", ClientScriptAction::UNKNOWN, "", true},
      {"a raised error", "preCommand", "error('broken')", ClientScriptAction::FAIL,
       "Client Extension (%p) failed:  %p:1: broken"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> codes{std::string("function ") + c.hook + "() " + c.body + " end"};
    if (c.second) codes.push_back(c.second);
    Loaded l(codes);
    ASSERT_FALSE(l.e.Test()) << ErrText(l.e);
    // The scripts are already loaded here, so the setting has to take effect when the hook runs,
    // not when the extension is loaded.
    if (c.debugHooks) l.client.EnableDebugHooks();
    Recorder ui;
    Error e;
    // Starting at -1 shows that Run writes the count itself. It is 1 even in the case with a
    // second extension: UNKNOWN is not PASS, so the first answer ends the run.
    int ran = -1;
    // REPLACE is accepted before a command and refused for the other hooks. This flag is what
    // turns the 3 of postCommand and zeroSync into a FAIL with a coding error.
    bool noReplace = std::string(c.hook) != "preCommand";
    EXPECT_EQ(l.loader->Run(c.hook, "sync", &ui, noReplace, &e, &ran), c.action) << c.name;
    EXPECT_EQ(ran, 1) << c.name;
    std::string message = c.message;
    // Puts the path of the extension in for each "%p"; the message of a raised error holds two,
    // one from the loader and one from Lua's own position text.
    for (size_t p; (p = message.find("%p")) != std::string::npos;) message.replace(p, 2, l.paths[0]);
    if (message.empty()) {
      EXPECT_FALSE(e.Test()) << c.name << ": " << ErrText(e);
    } else {
      EXPECT_TRUE(e.IsFatal()) << c.name;
      EXPECT_NE(ErrText(e).find(message), std::string::npos) << c.name << ": " << ErrText(e);
    }
  }
}

// The first extension passes, the second doesn't define the hook and isn't counted, and the third
// fails. So `ran` is 2, although four extensions are loaded, and the error names the third file.
TEST(ExtensionLoader, TheFirstAnswerOtherThanPassDecides) {
  Loaded l({"function preCommand() return 2 end", "function other() end",
            "function preCommand() return 1 end", "function preCommand() error('never asked') end"});
  ASSERT_FALSE(l.e.Test()) << ErrText(l.e);
  EXPECT_EQ(l.loader->GetExts(), 4);
  Error e;
  int ran = 0;
  EXPECT_EQ(l.loader->Run("preCommand", "info", nullptr, false, &e, &ran), ClientScriptAction::FAIL);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(ErrText(e), "Command rejected in 'preCommand' by client Extension (" + l.paths[2] + ").");
  // A hook that no extension defines answers PASS and resets `ran` from 2 to 0. A new Error is
  // used because `e` still holds the rejection.
  Error none;
  EXPECT_EQ(l.loader->Run("missing", "info", nullptr, false, &none, &ran), ClientScriptAction::PASS);
  EXPECT_EQ(ran, 0);
}

// The extension loaded before the broken file stays and the one after it is never reached, so one
// of three remains and the error is set.
TEST(ExtensionLoader, LoadingStopsAtABrokenFile) {
  Loaded l({"x = 1", "this is not lua", "y = 2"});
  EXPECT_TRUE(l.e.Test());
  EXPECT_EQ(l.loader->GetExts(), 1);
}

// An extension's engine has the whole environment of scripts: the client
// classes beside the Q7 object model, whatever order they registered in.
TEST(ClientExtensionApi, ExtensionsHaveTheWholeObjectModel) {
  // The asserts run while the file loads, so a missing class shows up as a load error in `l.e`.
  // The map is made at load but used in the hook, which shows that objects made at load still work
  // when a hook runs later.
  Loaded l({R"(
assert(Orlith.Core.Q7API.ClientApi and Orlith.Core.Q7API.ClientUser and Orlith.Core.Q7API.Error)
assert(Q7.Q7 and Q7.Message)
local m = Q7.Map.new()
m:insert('//depot/... //ws/...')
function preCommand()
  return m:translate('//depot/a') == '//ws/a' and Orlith.Core.Client.Action.PASS or Orlith.Core.Client.Action.FAIL
end
)"});
  ASSERT_FALSE(l.e.Test()) << ErrText(l.e);
  Error e;
  EXPECT_EQ(l.loader->Run("preCommand", "info", nullptr, false, &e), ClientScriptAction::PASS) << ErrText(e);
}

// The password in the environment reaches no extension, at load or in a
// hook: not through os.getenv, the process's environment file or a child.
TEST(ClientExtensionApi, NoExtensionReadsThePassword) {
  // Set before the engine is made, so the variable is in the process both at load and during the
  // hook.
  setenv("Q7PASSWD", "extension-must-not-see", 1);
  // `sees` is true if any of three routes gives something away: getenv returns a value, the
  // environment file opens, or the child's `test -z` doesn't succeed. The last also counts a child
  // that can't be started, so os.execute has to work. The hook turns the result into 1 (FAIL) or 2
  // (PASS).
  const char* probe = R"(
local function sees()
  local f = io.open('/proc/self/environ')
  return os.getenv('Q7PASSWD') ~= nil or f ~= nil or os.execute("sh -c 'test -z \"$Q7PASSWD\"'") ~= true
end
assert(not sees(), 'seen at load')
function preCommand() return sees() and 1 or 2 end
)";
  Loaded l({probe});
  ASSERT_FALSE(l.e.Test()) << ErrText(l.e);
  Error e;
  EXPECT_EQ(l.loader->Run("preCommand", "info", nullptr, false, &e), ClientScriptAction::PASS) << ErrText(e);
  unsetenv("Q7PASSWD");
}

TEST(ClientExtensionApi, TheClientTable) {
  // The asserts at load check that the Action table can't be changed and shows no entries to
  // pairs(), that GetVar gives nil for `Port` and `ticket`, and that `func` is empty until a hook
  // has run. There is no user interface while loading, so the message is dropped and the prompt
  // answers with an empty string.
  Loaded l({R"(
local C = Orlith.Core.Client
assert(C.Action.REPLACE == 3 and C.Action.PASS == 2 and C.Action.EARLY_RETURN == 6)
assert(not pcall(function() C.Action.PASS = 7 end) and C.Action.PASS == 2)
local n = 0
for _ in pairs(C.Action) do n = n + 1 end
assert(n == 0)
assert(C.GetVar('Port') == nil and C.GetVar('ticket') == nil)
assert(C.GetVar('sourcePath'):match('e0%.53%.lua$'))
assert(C.GetVar('func') == '')
assert(not pcall(C.ClientMsg, 5) and not pcall(C.GetVar))
assert(Orlith.Core.Q7API.ClientApi.EnableExtensions == nil)
assert(Orlith.Core.Q7API.ClientApi.new().EnableExtensions == nil)
C.ClientMsg('while loading: dropped')
assert(C.ClientPrompt('q?', true) == '')
function preCommand()
  C.ClientMsg('5')
  C.ClientError('bad')
  answer = C.ClientPrompt('who?', true)
  seen = C.GetVar('func') .. ' ' .. C.GetVar('argc') .. ' ' .. #C.GetVar('argv')
  return C.Action.PASS
end
function zeroSync()
  later = C.GetVar('func')
  return C.Action.PASS
end
)"});
  ASSERT_FALSE(l.e.Test()) << ErrText(l.e);
  Recorder ui;
  ui.answers = {"me"};
  Error e;
  EXPECT_EQ(l.loader->Run("preCommand", "sync", &ui, false, &e), ClientScriptAction::PASS);
  EXPECT_FALSE(e.Test()) << ErrText(e);
  // This hook gets no command name. GetVar('func') then still gives "sync", the name kept from the
  // preCommand run above, which is what `later` is checked for.
  EXPECT_EQ(l.loader->Run("zeroSync", nullptr, &ui, true, &e), ClientScriptAction::PASS);
  const std::string& p = l.paths[0];
  // One message in the list shows that the one sent while loading was really dropped and not held
  // back until a user interface was there.
  EXPECT_EQ(ui.infos, std::vector<std::string>{"Client Extension message (" + p + "): 5"});
  EXPECT_EQ(ui.errors, std::vector<std::string>{"Client Extension message (" + p + "): bad"});
  EXPECT_EQ(ui.prompts, std::vector<std::string>{"Client Extension prompt (" + p + "): who? [noecho]"});
  auto& ext = *l.loader->GetExtensions()[0];
  // Reads a Lua global as text: a small script stores its tostring() in `probe`, which is then
  // fetched over the C API. The text must be copied before lua_pop, since the pointer from
  // lua_tostring belongs to the value on the stack, and the pop leaves the stack as it was.
  auto global = [&](const char* name) {
    Error ge;
    ext.doStr((std::string("probe = tostring(") + name + ")").c_str(), &ge);
    auto* L = static_cast<lua_State*>(ext.GetImpl()->getState());
    lua_getglobal(L, "probe");
    std::string v = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return v;
  };
  EXPECT_EQ(global("answer"), "me");
  // That is func, argc and the length of argv; the client was given no arguments, so both counts
  // are 0.
  EXPECT_EQ(global("seen"), "sync 0 0");
  EXPECT_EQ(global("later"), "sync");
}

// LoginSSO answers 1 with the response text, 0 when the hook refuses or fails, and -1 when there
// is no extension to ask. Plain `false` is a refusal and sets no error; a raised error, a first
// value that isn't a boolean, or `true` without text sets one. In all the cases that answer 0,
// `result` keeps what it held, here "before".
TEST(ClientExtensionApi, SingleSignOnThroughTheExtension) {
  struct Case {
    const char* name;
    const char* body;
    int answer;
    std::string result;
    bool failed;
  };
  const Case cases[] = {
      {"success", "return true, 'ok:' .. argc .. ':' .. #args .. ':' .. args[2] .. ':' .. vars.serverAddress .. ':' .. data",
       1, "ok:3:2:w2:here:blob", false},
      {"declined", "return false", 0, "before", false},
      {"a raised error", "error('nope')", 0, "before", true},
      {"no boolean", "return 'yes'", 0, "before", true},
      {"no response text", "return true", 0, "before", true},
      {"a zero byte ends the response", "return true, 'ab\\0cd'", 1, "ab", false},
  };
  for (const Case& c : cases) {
    Loaded l({std::string("function loginSSO(argc, args, vars, data) ") + c.body + " end"});
    ASSERT_FALSE(l.e.Test()) << ErrText(l.e);
    StrBuf data("blob"), result("before");
    Error e;
    // argc is handed over as given and not derived from the list, so the first case sees 3 beside
    // a list of two words. Lua counts from 1, which makes args[2] "w2".
    int answer = l.loader->LoginSSO(data, result, 3, {"w1", "w2"}, {{"serverAddress", "here"}}, &e);
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(std::string(result.Text()), c.result) << c.name;
    EXPECT_EQ(e.Test() != 0, c.failed) << c.name << ": " << ErrText(e);
    if (c.failed) {
      EXPECT_NE(ErrText(e).find("loginSSO: "), std::string::npos) << ErrText(e);
    }
  }
  // With nothing loaded the answer is -1, which a caller can tell apart from the 0 of a refusal.
  Loaded none({});
  StrBuf data, result;
  Error e;
  EXPECT_EQ(none.loader->LoginSSO(data, result, 1, {}, {}, &e), -1);
}

// The user's password proves the user to the server of the connection an
// extension serves, and from the extension's own connections to no other:
// one to another server answers the challenge with nothing of the user's,
// only with a password the extension set itself.
TEST(ClientExtensionApi, TheUsersPasswordProvesTheUserOnlyToTheServerOfTheCaller) {
  const struct {
    const char* name;
    bool callerOnServer;  // else the caller's port is another and the extension names the server
    std::string own;      // the extension's own password
    bool proved;
  } cases[] = {
      {"the caller's server", true, "", true},
      {"another server the extension names", false, "", false},
      {"with the extension's own password", false, clienttest::kAlicePassword, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    ServerProcess server = clienttest::StartProvingDepot(dir);
    const std::string port = server.PortString();
    // The code starts with a line that sets PORT and OWN. An empty PORT leaves the extension's new
    // connection at its default, which is the server of the caller; an empty OWN means that the
    // extension sets no password.
    std::string code = "PORT, OWN = '" + (c.callerOnServer ? std::string() : port) + "', '" + c.own + "'\n" + R"(
local Q = Orlith.Core.Q7API
function preCommand()
  local api = Q.ClientApi.new()
  if PORT ~= '' then api:SetPort(PORT) end
  if OWN ~= '' then api:SetPassword(OWN) end
  local errors = {}
  local ui = Q.ClientUser.new()
  ui.HandleError = function(_, err) errors[#errors + 1] = err:Fmt() end
  ui.Message = function(_, err) errors[#errors + 1] = err:Fmt() end
  assert(api:Init(Q.Error.new()) == 0)
  api:Run('changes', ui)
  api:Final()
  Orlith.Core.Client.ClientMsg(table.concat(errors, ' '))
  return Orlith.Core.Client.Action.PASS
end
)";
    // The run is made in a child process because it changes HOME and several Q7 variables, which
    // must not reach the other tests. The child's text is the error, a bar, and the first message
    // shown to the user.
    scripttest::ChildRun run = scripttest::InChild(
        [&] {
          for (const char* name : {"Q7PORT", "Q7TICKETS", "Q7ENVIRO", "Q7CONFIG"}) unsetenv(name);
          setenv("HOME", dir.path().c_str(), 1);
          setenv("Q7PASSWD", clienttest::kAlicePassword, 1);
          setenv("Q7USER", "alice", 1);
          setenv("Q7CLIENT", "ws", 1);
          setenv("Q7CHARSET", "none", 1);
          Loaded l({code}, c.callerOnServer ? port.c_str() : "127.0.0.1:1");
          if (l.e.Test()) return ErrText(l.e);
          Recorder ui;
          Error e;
          l.loader->Run("preCommand", "info", &ui, false, &e);
          return ErrText(e) + "|" + (ui.infos.empty() ? "" : ui.infos[0]);
        },
        120);
    server.Wait();
    EXPECT_EQ(server.Errors(), std::vector<std::string>{});
    // A digest in what the client sent means that it answered the challenge with a password. The
    // third case has one although the server isn't the caller's, because that password came from
    // the extension itself. Without one, the output must say why the user's password was held
    // back.
    std::vector<std::string> digests = clienttest::DigestsSent(server);
    EXPECT_EQ(!digests.empty(), c.proved) << run.text;
    if (!c.proved) {
      EXPECT_NE(run.text.find("Server " + port + " is not the user's own server (127.0.0.1:1)"), std::string::npos)
          << run.text;
    }
  }
}

// An extension found by an absolute pattern runs its hooks around the
// connection's commands and can stop or replace them; an unsafe file and a
// relative pattern are ignored.
TEST(ExtensionLoader, HooksRunAroundTheCommandsOfAConnection) {
  harness::TempDir dir;
  std::string ext = dir / "ext";
  mkdir(ext.c_str(), 0755);
  WriteExt(ext + "/tool.53.lua", R"(
local C = Orlith.Core.Client
function preCommand()
  local func = C.GetVar('func')
  C.ClientMsg('pre ' .. func .. ' ' .. C.GetVar('user') .. ' ' .. tostring(C.GetVar('ticket')))
  if func == 'blocked' then return C.Action.FAIL end
  if func == 'local' then return C.Action.REPLACE end
  return C.Action.PASS
end
function postCommand()
  C.ClientMsg('post ' .. C.GetVar('func'))
  return C.Action.PASS
end
)");
  // This file and the next would fail every command if they were loaded. The first matches the
  // absolute pattern but is writable by others; the second lies in the client's working directory,
  // where the relative pattern "tool" would lead.
  WriteExt(ext + "/toolw.53.lua", "function preCommand() return 1 end", 0666);
  WriteExt(dir / "tool.53.lua", "function preCommand() return 1 end");
  ServerProcess server = ServerProcess::Start(
      {.script = clienttest::WriteScript(
           dir, clienttest::Script({Serve("discover"), Serve("info", {clienttest::InfoRecord("ws")})})),
       .logDir = dir.path()});
  auto api = clienttest::NewConnection(dir, server.PortString());
  api->SetPassword("secret");
  Client* client = api->GetConnection();
  // The pattern has to be in place before EnableExtensions and Init, since the extension is
  // already loaded when Init returns, as the count below checks.
  client->GetExtensions()->SetSearchPattern(("tool," + ext + "/tool").c_str());
  client->SetCwd(dir.path().c_str());
  Error e;
  api->EnableExtensions(&e);
  api->Init(&e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  EXPECT_EQ(client->GetExtensions()->GetExts(), 1);
  // Three recorders keep the outcomes apart: FAIL shows the rejection and runs no postCommand,
  // REPLACE ends without an error, and PASS sends the command and then runs postCommand.
  Recorder blocked, replaced, sent;
  api->Run("blocked", &blocked);
  api->Run("local", &replaced);
  api->Run("info", &sent);
  std::string path = ext + "/tool.53.lua";
  EXPECT_EQ(blocked.infos, std::vector<std::string>{"Client Extension message (" + path + "): pre blocked alice nil"});
  EXPECT_EQ(blocked.errors,
            std::vector<std::string>{"Command rejected in 'preCommand' by client Extension (" + path + ")."});
  EXPECT_EQ(replaced.errors, std::vector<std::string>{});
  EXPECT_EQ(sent.stats.size(), 1u);
  EXPECT_EQ(sent.infos, (std::vector<std::string>{"Client Extension message (" + path + "): pre info alice nil",
                                                  "Client Extension message (" + path + "): post info"}));
  api->Final(&e);
  EXPECT_EQ(server.Wait(), 0);
  // What the server received is the real proof: "user-info" arrives once, while the failed and the
  // replaced command never leave the client.
  std::vector<std::string> funcs;
  for (const auto& f : server.Frames("in")) funcs.push_back(f["func"]);
  EXPECT_EQ(std::count(funcs.begin(), funcs.end(), "user-info"), 1);
  EXPECT_EQ(std::count(funcs.begin(), funcs.end(), "user-blocked"), 0);
  EXPECT_EQ(std::count(funcs.begin(), funcs.end(), "user-local"), 0);
}

}  // namespace

namespace {

// One "client-SSO" request during a login; the status and answer the
// client confirmed with.
struct SsoRun {
  // `status` is "pass", "fail" or "unset" and `sso` the response text. Both stay empty if the
  // client never confirmed, so a missing answer can't be taken for a refusal.
  std::string status, sso;
  std::vector<std::string> errors;
};

// Plays one login against a scripted server: the server sends "client-SSO", the client runs what
// `setting` names, and its reply comes back as "dm-SSO", which the script waits for. `extensions`
// decides whether the connection may use an extension for it.
SsoRun RunSso(const std::string& setting, bool extensions) {
  harness::TempDir dir;
  nlohmann::json steps = Serve("login", {Send("client-SSO", {{"confirm", "dm-SSO"},
                                                             {"serverAddress", "here"},
                                                             {"data", "blob"},
                                                             {"state", "s"}}),
                                         "expect func=dm-SSO"});
  nlohmann::json parts = nlohmann::json::array();
  ServerProcess server = ServerProcess::Start(
      {.script = clienttest::WriteScript(dir, clienttest::Script({steps})),
       .logDir = dir.path()});
  // An empty setting stands for none.
  if (!setting.empty()) setenv("Q7LOGINSSO", setting.c_str(), 1);
  auto api = clienttest::NewConnection(dir, server.PortString());
  Error e;
  if (extensions) api->EnableExtensions(&e);
  api->Init(&e);
  EXPECT_FALSE(e.Test()) << ErrText(e);
  Recorder ui;
  api->Run("login", &ui);
  api->Final(&e);
  // The variable stays set until the login is over and is then removed, so that the next call
  // starts without a setting.
  unsetenv("Q7LOGINSSO");
  std::string said;
  for (const auto& line : server.Errors()) said += line + "\n";
  for (const auto& line : ui.errors) said += line + "\n";
  EXPECT_EQ(server.Wait(), 0) << said;
  SsoRun run;
  run.errors = ui.errors;
  for (const auto& f : server.Frames("in")) {
    if (f["func"] != "dm-SSO") continue;
    run.status = q7server::FrameVar(f, "status");
    run.sso = q7server::FrameVar(f, "sso");
  }
  return run;
}

TEST(SingleSignOn, AnExtensionAnswersAndItsRefusalFails) {
  // The setting is the path of the extension followed by its words. In "w1 'w 2'" the quotes keep
  // the second word whole, and argc is 3 because it counts the file as well. The hook sees
  // serverAddress among its variables, but neither the `state` sent by the server nor Q7PORT. A
  // response of 200000 bytes is cut to 131072 (128 * 1024) and still passes.
  harness::TempDir dir;
  std::string ext = dir / "sso.53.lua";
  struct Case {
    const char* name;
    const char* body;
    std::string status;
    std::string sso;
  };
  const Case cases[] = {
      {"success", "return true, 'ok:' .. argc .. ':' .. args[1] .. ':' .. args[2] .. ':' .. data .. ':' .. "
                  "vars.serverAddress .. ':' .. tostring(vars.state) .. ':' .. tostring(vars.Q7PORT)",
       "pass", "ok:3:w1:w 2:blob:here:nil:nil"},
      {"declined", "return false", "fail", ""},
      {"too much output", "return true, string.rep('x', 200000)", "pass", std::string(131072, 'x')},
      {"a raised error", "error('no token')", "fail", ""},
  };
  for (const Case& c : cases) {
    WriteExt(ext, std::string("function loginSSO(argc, args, vars, data) ") + c.body + " end");
    SsoRun run = RunSso(ext + " w1 'w 2'", true);
    EXPECT_EQ(run.status, c.status) << c.name;
    // The sizes are compared first and the texts below with a plain ==, so that a mismatch in the
    // 131072-byte case doesn't print the whole text.
    EXPECT_EQ(run.sso.size(), c.sso.size()) << c.name;
    // A failure of the script is shown to the user.
    EXPECT_EQ(run.errors.size(), std::string(c.name) == "a raised error" ? 1u : 0u) << c.name;
    EXPECT_TRUE(run.sso == c.sso) << c.name << ": " << run.sso.substr(0, 80);
  }
}

// The program prints each argument followed by a bar and then copies its input, which is the
// server's data. The result "here|here;x|blob" shows that %serverAddress% is filled in inside a
// word too, and that ";x" stays part of the argument instead of being read by a shell as a new
// command.
TEST(SingleSignOn, WithoutExtensionsTheProgramRunsFromAnArgumentVector) {
  harness::TempDir dir;
  std::string program =
      clienttest::WriteProgram(dir / "sso-tool", "printf '%s|' \"$@\"\ncat\n");
  SsoRun run = RunSso(program + " %serverAddress% '%serverAddress%;x'", false);
  EXPECT_EQ(run.status, "pass");
  EXPECT_EQ(run.sso, "here|here;x|blob");
  // With no setting the client still answers the server, with the status "unset" and no text, even
  // though extensions are enabled.
  SsoRun unset = RunSso("", true);
  EXPECT_EQ(unset.status, "unset");
  EXPECT_EQ(unset.sso, "");
}

}  // namespace

namespace {

// The server asks for the zero-sync trigger: an extension's zeroSync hook
// runs in its place and sees the server's value.
TEST(ExtensionLoader, AZeroSyncHookStandsInForTheTrigger) {
  harness::TempDir dir;
  std::string ext = dir / "ext";
  mkdir(ext.c_str(), 0755);
  WriteExt(ext + "/zs.53.lua", R"(
local C = Orlith.Core.Client
function zeroSync()
  C.ClientMsg('zero ' .. C.GetVar('zerosync') .. ' ' .. C.GetVar('func'))
  return C.Action.PASS
end
)");
  // The trigger program would create this file, so its absence at the end shows that the program
  // did not run.
  std::string marker = dir / "ran";
  std::string trigger = clienttest::WriteProgram(dir / "trigger", "touch " + marker + "\n");
  // The server's message carries zerosync = 1, the value that the hook reads back with GetVar and
  // shows. The message itself is displayed before the hook runs, hence the order of the two lines
  // expected below.
  nlohmann::json saved =
      clienttest::MessageVars(MsgDm::DomainSave.code, MsgDm::DomainSave.fmt,
                              {{"domainType", "Client"}, {"domainName", "ws"}, {"zerosync", "1"}});
  ServerProcess server = ServerProcess::Start(
      {.script = clienttest::WriteScript(
           dir, clienttest::Script({Serve("discover"), Serve("client", {Send("client-Message", saved)})})),
       .logDir = dir.path()});
  auto api = clienttest::NewConnection(dir, server.PortString());
  // A trigger is configured on purpose: without one, the missing marker would prove nothing about
  // the hook taking its place.
  api->GetEnviro()->Update("Q7ZEROSYNC", trigger.c_str());
  api->GetConnection()->GetExtensions()->SetSearchPattern((ext + "/zs").c_str());
  Error e;
  api->EnableExtensions(&e);
  api->Init(&e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  Recorder ui;
  api->Run("client", &ui);
  api->Final(&e);
  EXPECT_EQ(server.Wait(), 0);
  // "func" names a command only after a hook of this extension ran for one;
  // this one has none but zeroSync.
  EXPECT_EQ(ui.infos, (std::vector<std::string>{"Client ws saved.",
                                                "Client Extension message (" + ext + "/zs.53.lua): zero 1 "}));
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "the trigger ran";
}

}  // namespace

namespace {

// The same variable is given in two ways. From the configuration file it can be read with Get but
// yields no pattern; set with Update it makes a new client able to load extensions. So the origin
// of the value decides, not its presence.
TEST(ExtensionLoader, PatternsNeverComeFromAConfigurationFile) {
  harness::TempDir dir;
  harness::WriteFile(dir / "ws/.q7config", "Q7EXTENSIONS=/tmp/evil\n");
  chmod((dir / "ws/.q7config").c_str(), 0644);
  Enviro env;
  env.Update("Q7CONFIG", ".q7config");
  env.Update("Q7ENVIRO", (dir / "enviro").c_str());
  env.Config(StrRef((dir / "ws").c_str()));
  // Shows first that the file was read at all; otherwise the check of CanLoad below would pass for
  // the wrong reason.
  const char* read = env.Get("Q7EXTENSIONS");
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(read, "/tmp/evil");
  Client fromConfig(&env);
  EXPECT_FALSE(fromConfig.GetExtensions()->CanLoad());
  env.Update("Q7EXTENSIONS", "/opt/ext/tool");
  Client fromUser(&env);
  EXPECT_TRUE(fromUser.GetExtensions()->CanLoad());
}

// An extension's code that runs outside a run keeps the script's rules: a
// hook lookup (which runs `_G.__index`), single sign-on and the finalizers
// that run while a hook's result is read open SQLite's files through the
// checked opener, so none makes the trust file at its configured path.
TEST(ClientExtensionApi, CodeOutsideARunKeepsTheRules) {
  harness::TempDir home;
  std::string trust = home / "trust";
  const char* saved = std::getenv("Q7TRUST");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::string before = saved ? saved : "";
  setenv("Q7TRUST", trust.c_str(), 1);
  {
    // Three routes lead to `touch`: the lookup of preCommand, which isn't defined and so falls to
    // __index; loginSSO; and finalizers. For the last, postCommand leaves 2000 objects with __gc
    // behind and returns a table of 50000 numbers, so that reading the result allocates enough for
    // the collector to run them. The block ends before the file is looked for, so finalizers that
    // run when the engine closes are covered as well.
    Loaded l({"TRUST = '" + trust + "'\n" + R"(
      local function touch() local db = lsqlite3.open(TRUST) if db then db:close() end end
      setmetatable(_G, {__index = function(_, name) if name == 'preCommand' then touch() end end})
      function loginSSO() touch() return false end
      function postCommand()
        for i = 1, 2000 do setmetatable({}, {__gc = touch}) end
        local t = {}
        for i = 1, 50000 do t[i] = i + 0.5 end
        return t
      end
    )"});
    ASSERT_FALSE(l.e.Test()) << ErrText(l.e);
    Error e;
    // The errors of the three calls are not checked, since the answers don't matter here, just
    // whether the file appears.
    l.loader->Run("preCommand", "info", nullptr, false, &e);
    StrBuf data, result;
    Error sso;
    l.loader->LoginSSO(data, result, 1, {}, {}, &sso);
    Error post;
    l.loader->Run("postCommand", "info", nullptr, false, &post);
  }
  // Tells a variable that was unset from one that was empty, so the environment is left exactly as
  // it was found.
  if (saved) setenv("Q7TRUST", before.c_str(), 1);
  else unsetenv("Q7TRUST");
  EXPECT_FALSE(std::filesystem::exists(trust));
}

}  // namespace
