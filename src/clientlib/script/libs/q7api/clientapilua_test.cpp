// Scripts with connections of their own, against the scripted test server:
// a ClientUser whose functions record what commands show, "info", a sync
// into a script-defined file, and the argument shapes of both API levels.
#include "clientlib/script/libs/q7api/clientapilua.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "clientlib/client/client_testutil.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/script/libs/q7api/q7api.h"
#include "clientlib/script/libs/q7api/q7api_test.h"
#include "clientlib/script/scripttest.h"
#include "clientlib/sys/enviro.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

using clienttest::MessageVars;
using clienttest::Send;
using clienttest::Serve;
using nlohmann::json;
using q7server::ServerProcess;

// A host whose connections keep to dir (enviro, tickets, trust, workspace).
struct ScriptHost : scripttest::Host {
  // Sets up the host so that each ClientApi a script makes is configured before the script sees
  // it. The callback holds copies of root and ws because it runs later, whenever a script calls
  // new, when the constructor's own variables are gone.
  ScriptHost(int api, const harness::TempDir& dir, const std::string& ws) : Host(api) {
    std::string root = dir.path();
    ClientApiBindCfg keep = [root, ws](ClientApi& a) {
      a.SetEnviroFile((root + "/enviro").c_str());
      a.SetTicketFile((root + "/tickets").c_str());
      a.SetTrustFile((root + "/trust").c_str());
      a.SetCharset("none");
      a.SetHost("testhost");
      a.GetEnviro()->Update("Q7CLIENTPATH", ws.c_str());
    };
    host.ConfigBinding(Q7SCRIPT_CLIENTAPI, q7_any(keep), &e);
  }
};

// The script: handlers that record into the global `seen`, "info", then a
// sync into files the script makes. Level 1 functions get no object.
constexpr const char* kScript = R"(
local Q = Orlith.Core.Q7API
seen = {}
local ui = Q.ClientUser.new()
local function args(...)
  if LEVEL == 1 then return ... end
  assert(select(1, ...) == ui, 'the object comes first')
  return select(2, ...)
end
local function note(s) seen[#seen + 1] = s end
ui.OutputInfo = function(...) local level, text = args(...) note('info ' .. type(level) .. ' ' .. level .. ' ' .. text) end
ui.OutputBinary = function(...) local data, n = args(...) note('binary ' .. #data .. ' ' .. n) end
ui.OutputStat = function(...)
  local stat = args(...)
  local names = {}
  for k, v in pairs(stat) do names[#names + 1] = k end
  note('stat ' .. table.concat(names, ',') .. ' ' .. stat.clientName .. ' ' .. type(stat))
end
ui.Message = function(...) local err = args(...) note('message ' .. err:GetSeverity() .. ' ' .. err:Fmt()) end
ui.HandleError = function(...) local err = args(...) note('error ' .. err:Fmt()) end
written = {}
ui.File = function(...)
  local kind = args(...)
  local f = Q.FileSys.new(kind)
  f.Write = function(...)
    local data, n, err
    if LEVEL == 1 then data, n, err = ... else local _; _, data, n, err = ... end
    written[#written + 1] = data
  end
  return f
end
local api = Q.ClientApi.new()
api:SetPort(PORT)
api:SetUser('alice')
api:SetClient('ws')
assert(api:Null() == '')
local e = Q.Error.new()
assert(api:Init(e) == 0, e:Fmt())
assert(api:GetUser() == 'alice' and api:GetPort() == PORT)
api:Run('info', ui)
api:Run('sync', ui)
assert(api:Final() == 0)
)";

// The messages of one file transfer, tied together by the shared handle. The last one asks the
// client to answer dm-Ok when all steps before it worked and dm-Failed otherwise, so a server
// script that expects dm-Ok also checks the open, the write and the close.
json SyncOne(const std::string& path, const std::string& data) {
  return {Send("client-OpenFile", {{"handle", "sync"}, {"path", path}, {"type", "0"}, {"perms", "rw"}}),
          Send("client-WriteFile", {{"handle", "sync"}, {"data", data}}),
          Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}),
          Send("client-Ack", {{"handle", "sync"}, {"confirm", "dm-Ok"}, {"decline", "dm-Failed"}})};
}

// Call this after kScript has run, because it joins the tables seen and written which that script
// makes. The joining happens in Lua so that Global has plain strings to read. The result is the
// notes, then " / ", then the data written.
std::string Seen(scripttest::Host& h) {
  EXPECT_EQ(h.Run("seen_text = table.concat(seen, '|')\nwritten_text = table.concat(written, '+')"), "");
  return h.Global("seen_text") + " / " + h.Global("written_text");
}

TEST(ClientApiLua, AScriptRunsInfoAndASyncIntoItsOwnFiles) {
  // Both API levels must give the same record. They differ in the arguments: at level 2 each
  // function gets its object first, which args in the script checks and strips.
  for (int level : {1, 2}) {
    harness::TempDir dir;
    std::string ws = dir / "ws";
    mkdir(ws.c_str(), 0755);
    json sync = json::array();
    // The order matters: the server waits for the sync command, sends the file, and releases the
    // client only after its dm-Ok has come in.
    sync.push_back("expect func=user-sync");
    for (const json& m : SyncOne(ws + "/f.txt", "hello\n")) sync.push_back(m);
    sync.push_back("expect func=dm-Ok");
    sync.push_back("send release");
    // The binary data 610062 is the letter a, a zero byte and the letter b. The script notes
    // "binary 3 3", the length of the string and the length passed beside it, so a zero byte must
    // not cut the data short.
    json script = clienttest::Script(
        {Serve("info", {Send("client-OutputInfo", {{"data", "plain"}, {"level", "1"}}),
                        Send("client-OutputBinary", {{"data", {{"hex", "610062"}}}}),
                        Send("client-FstatInfo", {{"clientName", "ws"}, {"userName", "alice"}}),
                        Send("client-Message", MessageVars(MsgClient::GotoUrl.code, "note %url%", {{"url", "x"}}))}),
         sync});
    ServerProcess server =
        ServerProcess::Start({.script = clienttest::WriteScript(dir, script), .logDir = dir.path()});
    ScriptHost h(level, dir, ws);
    // LEVEL and PORT are globals that kScript reads, so their assignments are put in front of its
    // text and run first.
    std::string setup = "LEVEL = " + std::to_string(level) + "\nPORT = '" + server.PortString() + "'\n";
    EXPECT_EQ(h.Run((setup + kScript).c_str()), "") << "level " << level;
    // The level of OutputInfo reaches the script as a string, hence "string 1", and the stat
    // object is userdata whose keys come in the order the server sent them. The sync adds no note,
    // only the text after the slash.
    EXPECT_EQ(Seen(h),
              "info string 1 plain|binary 3 3|stat clientName,userName ws userdata|message 1 note x\n / hello\n")
        << "level " << level;
    EXPECT_EQ(server.Wait(), 0) << "level " << level;
  }
}

TEST(ClientApiLua, ObjectsAndSettings) {
  harness::TempDir dir;
  ScriptHost h(2, dir, dir.path());
  int made = 0;
  Error e;
  // This callback joins the one ScriptHost registered and does not replace it. It counts the
  // objects made.
  h.host.ConfigBinding(Q7SCRIPT_CLIENTAPI, q7_any(ClientApiBindCfg([&made](ClientApi&) { ++made; })), &e);
  // Both A.new(1, 2, 3) and A:new() make an object, so extra arguments do no harm. The two ports
  // show that settings belong to one object. SetPort refuses the number 5 instead of turning it
  // into a string, and a method absent from the class reads as nil.
  EXPECT_EQ(h.Run("local A = Orlith.Core.Q7API.ClientApi\nlocal a, b = A.new(1, 2, 3), A:new()\n"
                  "a:SetPort('one:1')\nb:SetPort('two:2')\nassert(a:GetPort() == 'one:1' and b:GetPort() == 'two:2')\n"
                  "a:SetProtocol('x')\na:SetProtocol('api', '90')\na:SetVar('k', 'v')\n"
                  "assert(not pcall(a.SetPort, a, 5))\nassert(a.EnableExtensions == nil)"),
            "");
  // Two objects and a count of two: the callback ran once for each.
  EXPECT_EQ(made, 2);
}

TEST(ClientApiLua, TheApiCapLowersOnlyTheApiVariable) {
  harness::TempDir dir;
  ServerProcess server = ServerProcess::Start(
      {.script = clienttest::WriteScript(dir, clienttest::Script({Serve("info")})), .logDir = dir.path()});
  // The object is made in C++ without a script host, so no configuration callback runs and the
  // settings that keep it inside the temporary directory are made by hand.
  ClientApiLua api;
  api.SetEnviroFile((dir / "enviro").c_str());
  api.SetTicketFile((dir / "tickets").c_str());
  api.SetTrustFile((dir / "trust").c_str());
  api.SetCharset("none");
  api.SetPort(server.PortString().c_str());
  // The cap has to come before the values, since fSetProtocol compares with it at the moment of
  // the call. Of the three values below only "api" changes, from 95 to 90; "tag" keeps the same 95
  // because the cap looks at the name as well.
  api.restrictAPI(90);
  api.fSetProtocol("api", "95");
  api.fSetProtocol("tag", "95");
  api.fSetProtocol("other", "80");
  Error e;
  api.Init(&e);
  ASSERT_FALSE(e.Test()) << scripttest::Text(e);
  clienttest::Recorder ui;
  api.Run("info", &ui);
  api.Final(&e);
  EXPECT_EQ(server.Wait(), 0);
  // The check reads what the server received, not what the client stored. The protocol variables
  // are in the first frame.
  std::vector<json> in = server.Frames("in");
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(q7server::FrameVar(in[0], "api"), "90");
  EXPECT_EQ(q7server::FrameVar(in[0], "tag"), "95");
  EXPECT_EQ(q7server::FrameVar(in[0], "other"), "80");
  api.restrictAPI(90);
  api.fSetProtocol("api", "80");
}

// A callback of a running command reaches for the objects that command
// uses: nothing it can call frees or restarts them, and each attempt is a
// Lua error the callback can catch, while the command runs to its end.
TEST(ClientApiLua, ObjectsInUseCannotBeFreedOrRestartedByTheirCallbacks) {
  // Two lines of output are needed: the first one sets off the attempts from inside the callback,
  // and the second arrives only if the connection still works after them.
  harness::TempDir dir;
  json script = clienttest::Script({Serve("info", {Send("client-OutputInfo", {{"data", "first"}, {"level", "0"}}),
                                                   Send("client-OutputInfo", {{"data", "second"}, {"level", "0"}})})});
  ServerProcess server = ServerProcess::Start({.script = clienttest::WriteScript(dir, script), .logDir = dir.path()});
  ScriptHost h(2, dir, dir.path());
  // kAttemptAll goes in front because the script calls attempt_all, whose result it keeps in
  // refused. The script also checks that getmetatable gives false for these objects, which is what
  // keeps their finalizers out of its reach.
  std::string code = scripttest::kAttemptAll + ("PORT = '" + server.PortString() + "'\n") + R"(
local Q = Orlith.Core.Q7API
local api, ui = Q.ClientApi.new(), Q.ClientUser.new()
assert(getmetatable(api) == false and getmetatable(ui) == false)
assert(getmetatable(Q.Error.new()) == false)
local attempts = {
  {'api finalizer', function() getmetatable(api).__gc(api) end},
  {'ui finalizer', function() getmetatable(ui).__gc(ui) end},
  {'Final', function() api:Final() end},
  {'Init', function() api:Init(Q.Error.new()) end},
  {'Run', function() api:Run('info', ui) end},
}
lines = {}
ui.OutputInfo = function(self, level, text)
  lines[#lines + 1] = text
  if #lines == 1 then refused = attempt_all(attempts) end
end
api:SetPort(PORT)
assert(api:Init(Q.Error.new()) == 0)
api:Run('info', ui)
assert(api:Final() == 0)
lines = table.concat(lines, ',')
)";
  ASSERT_EQ(h.Run(code.c_str()), "");
  // Both lines in order mean that the refused calls did not disturb the command.
  EXPECT_EQ(h.Global("lines"), "first,second");
  // The refusals stand in the order of the attempts. The two finalizer attempts fail in Lua
  // itself, by indexing the false that getmetatable returned; the other three are stopped by the
  // running count, and their text names the method called.
  EXPECT_EQ(h.Global("refused"),
            "api finalizer: attempt to index a boolean value|"
            "ui finalizer: attempt to index a boolean value|"
            "Final: ClientApi:Final cannot be called while a command of this connection runs|"
            "Init: ClientApi:Init cannot be called while a command of this connection runs|"
            "Run: ClientApi:Run cannot be called while a command of this connection runs");
  EXPECT_EQ(server.Wait(), 0);
}

// A connection, its callback object and a table whose finalizer runs a
// command with them become garbage together; the callback asks for a
// collection, which runs the finalizers of both objects: they live until
// the command has ended, and are gone then. Run in a child: before the fix the process ended
// with a use after free.
TEST(ClientApiLua, ObjectsCollectedDuringTheirCommandLiveUntilItEnds) {
  harness::TempDir dir;
  json script = clienttest::Script({Serve("info", {Send("client-OutputInfo", {{"data", "first"}, {"level", "0"}}),
                                                   Send("client-OutputInfo", {{"data", "second"}, {"level", "0"}})})});
  ServerProcess server = ServerProcess::Start({.script = clienttest::WriteScript(dir, script), .logDir = dir.path()});
  // The child process keeps a crash away from the other tests: it shows up as a run that has not
  // ended normally.
  scripttest::ChildRun run = scripttest::InChild([&] {
    ScriptHost h(2, dir, dir.path());
    // Lua finalizes in the reverse order of marking, so holder, made last, goes first and can
    // still use api and ui in its finalizer. The variable ran becomes true only if both objects
    // refuse use once the command is over, and the final assert also wants both lines of output.
    std::string code = "PORT = '" + server.PortString() + "'\n" + R"(
local Q = Orlith.Core.Q7API
local api, ui = Q.ClientApi.new(), Q.ClientUser.new()
lines = {}
ui.OutputInfo = function(self, level, text)
  collectgarbage()
  lines[#lines + 1] = text
end
api:SetPort(PORT)
assert(api:Init(Q.Error.new()) == 0)
local holder = setmetatable({api = api, ui = ui}, {__gc = function(h)
  h.api:Run('info', h.ui)
  ran = not pcall(h.api.GetPort, h.api) and not pcall(function() return h.ui.data end)
end})
api, ui, holder = nil, nil, nil
collectgarbage()
collectgarbage()
assert(ran and table.concat(lines, ',') == 'first,second', table.concat(lines, ','))
)";
    // A script without errors returns an empty string, so the suffix is what tells a finished
    // child from one that died before it could report.
    return h.Run(code.c_str()) + "|end";
  });
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "|end");
  EXPECT_EQ(server.Wait(), 0);
}

// A server that takes the connection and never answers holds a command
// only until the script's time cap.
TEST(ClientApiLua, AWaitOnASilentServerEndsAtTheTimeCap) {
  harness::TempDir dir;
  int fd = -1;
  // The socket is opened before the child starts and closed after it is done, so the connection is
  // accepted for the whole run and the wait is for an answer that does not come.
  std::string port = scripttest::SilentServer(fd);
  scripttest::ChildRun run = scripttest::InChild([&] {
    ScriptHost h(2, dir, dir.path());
    // The cap is one second, which the message expected below shows as 00:00:01.
    h.host.SetMaxTime(1);
    // The endless loop is there for the case that Run returns when its wait is broken off: the
    // script then still cannot finish by itself, and the time limit is what ends it.
    std::string code = "local Q = Orlith.Core.Q7API\nlocal api, ui = Q.ClientApi.new(), Q.ClientUser.new()\n"
                       "api:SetPort('" + port + "')\napi:Init(Q.Error.new())\napi:Run('info', ui)\n"
                       "while true do end";
    return h.Run(code.c_str());
  });
  close(fd);
  // Without the break on the connection the child would hang in its wait. Ending at all is
  // therefore the first check, and the text then shows that the cap was the reason.
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "Script ran over time limit of 00:00:01.");
}

}  // namespace
