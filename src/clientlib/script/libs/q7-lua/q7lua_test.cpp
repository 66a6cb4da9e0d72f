// The Q7 object as scripts use it, against the scripted test server: the
// defaults, connecting and running, exception levels and their exact texts,
// the per-command variables, forms fetched, edited and saved, tagged forms
// with their definitions, and queued input answering prompts.
#include "clientlib/script/libs/q7-lua/q7lua.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clientlib/client/clientapi.h"
#include "clientlib/client/client_testutil.h"
#include "clientlib/script/libs/q7api/q7api.h"
#include "clientlib/script/scripttest.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

using nlohmann::json;
using q7server::ServerProcess;

// Message codes as the server packs them: severity, argument count,
// generic code, subsystem and sub-code.
constexpr int Code(int severity, int generic, int subsystem, int sub) {
  return (severity << 28) | (generic << 16) | (subsystem << 10) | sub;
}

json SendMessage(int code, const std::string& text) {
  return {{"op", "send"}, {"func", "client-Message"}, {"vars", {{"code0", std::to_string(code)}, {"fmt0", text}}}};
}

// The program keeps the connections its scripts make away from the user's
// own files: their enviro, tickets and trust files are in dir.
void KeepConnectionsIn(q7script& host, const std::string& dir) {
  host.GetClientApiBindCfgs().push_back([dir](ClientApi& api) {
    api.SetEnviroFile((dir + "/enviro").c_str());
    api.SetTicketFile((dir + "/tickets").c_str());
    api.SetTrustFile((dir + "/trust").c_str());
    api.SetHost("testhost");
    api.SetCharset("none");
  });
}

class Q7LuaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Q7Lua::InstallBindingSteps(); }
  static void TearDownTestSuite() { SetLuaBindingSteps(nullptr); }

  void SetUp() override { KeepConnectionsIn(h.host, dir.path()); }

  // A depot server with one user, one workspace and the given script.
  void StartServer(const json& script, const json& users = json::array({{{"User", "alice"}}})) {
    json fixture{{"users", users},
                 {"clients", {{{"Client", "ws"}, {"Root", dir / "ws"}, {"View", {"//depot/... //ws/..."}}}}},
                 {"files", {{{"depotFile", "//depot/a.txt"}, {"content", "hello\n"}}}}};
    std::string fixturePath = dir / "fixture.json";
    std::ofstream(fixturePath) << fixture.dump();
    std::string scriptPath = dir / "script.json";
    std::ofstream(scriptPath) << script.dump();
    server = std::make_unique<ServerProcess>(
        ServerProcess::Start({.script = scriptPath, .logDir = dir.path(), .depot = fixturePath, .accept = 0}));
  }

  // Runs a script that has q7, a new object set up for the server
  // (PORT), in scope; "" when it ran through.
  std::string RunWithQ7(const std::string& body) {
    std::string port = server ? server->PortString() : "127.0.0.1:1";
    std::string code = "PORT = '" + port + "'\nTRUST = '" + (dir / "my-trust") +
                       "'\nlocal q7 = Q7.Q7.new()\nq7.port = PORT\nq7.user = 'alice'\nq7.client = 'ws'\n" + body;
    return h.Run(code.c_str());
  }

  // The "user-" frames the client sent, in order.
  std::vector<json> Commands() {
    std::vector<json> out;
    for (const json& f : server->Frames("in")) {
      std::string func = f["func"];
      if (func.rfind("user-", 0) == 0) out.push_back(f);
    }
    return out;
  }

  static bool Has(const json& frame, const std::string& var) {
    for (const json& v : frame["vars"])
      if (v["name"] == var) return true;
    return false;
  }

  harness::TempDir dir;
  scripttest::Host h;
  std::unique_ptr<ServerProcess> server;
};

// A command waiting on a server that never answers ends at the time cap.
TEST_F(Q7LuaTest, AWaitOnASilentServerEndsAtTheTimeCap) {
  int fd = -1;
  std::string port = scripttest::SilentServer(fd);
  scripttest::ChildRun run = scripttest::InChild([&] {
    h.host.SetMaxTime(1);
    std::string code = "local q7 = Q7.Q7.new()\nq7.port = '" + port + "'\nq7.user = 'alice'\n"
                       "q7.exception_level = 0\nq7:connect()\nq7:run('info')\nwhile true do end";
    return h.Run(code.c_str());
  });
  close(fd);
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "Script ran over time limit of 00:00:01.");
}

// Each layer registers its own steps; in either order, and after a
// reset, an engine gets the namespace's classes and the Q7 object model.
TEST(Q7LuaSteps, RegistrationsAddUpInAnyOrder) {
  const struct {
    const char* name;
    void (*first)();
    void (*second)();
  } cases[] = {
      {"client classes first", q7api::Register, Q7Lua::InstallBindingSteps},
      {"object model first", Q7Lua::InstallBindingSteps, q7api::Register},
  };
  for (const auto& c : cases) {
    SetLuaBindingSteps(nullptr);
    c.first();
    c.second();
    scripttest::Host h;
    EXPECT_EQ(h.Run("assert(Orlith.Core.Q7API.ClientApi and Orlith.Core.Q7API.Error and Q7.Q7 and Q7.Map and Q7.Message)"),
              "")
        << c.name;
  }
  SetLuaBindingSteps(nullptr);
  Q7Lua::InstallBindingSteps();
  scripttest::Host alone;
  EXPECT_EQ(alone.Global("Orlith.Core.Q7API.ClientApi"), "nil");
  EXPECT_NE(alone.Global("Q7.Map"), "nil");
  SetLuaBindingSteps(nullptr);
}

TEST_F(Q7LuaTest, NewObjectsHaveTheirDefaults) {
  EXPECT_EQ(RunWithQ7(R"(
    assert(q7.api_level == 97 and q7.exception_level == 2)
    assert(q7.tagged and q7.streams and q7.graph and not q7.track)
    assert(q7.prog == "unnamed q7lua script" and q7.version == "")
    assert(q7.maxresults == 0 and q7.maxscanrows == 0 and q7.maxlocktime == 0 and q7.debug == 0)
    local ok, err = pcall(function() return q7.server_level end)
    assert(not ok and err == "Q7.server_level - Not connected to a Tarnwell Server.", err)
    ok, err = pcall(function() return q7.server_unicode end)
    assert(err == "Q7.server_unicode - Not connected to a Tarnwell Server.", err)
    ok, err = pcall(function() return q7.server_case_sensitive end)
    assert(err == "Q7.server_case_sensitive - Not connected to a Tarnwell Server.", err)
    local viaMethod = Q7.Q7:new()
    assert(viaMethod.api_level == 97)
    ok, err = pcall(Q7.Q7.new, 5)
    assert(not ok and err:find("table expected"), err)
    ok, err = pcall(function() q7.cwd = "/" end)
    assert(not ok and err:find("readonly property 'cwd'"), err)
    ok, err = pcall(function() return q7.input end)
    assert(not ok and err:find("writeonly property 'input'"), err)
  )"),
            "");
}

TEST_F(Q7LuaTest, FailuresWithoutAConnectionFollowTheExceptionLevel) {
  EXPECT_EQ(RunWithQ7(R"(
    local ok, err = pcall(function() q7:run("info") end)
    assert(not ok and err == "Q7#run - not connected.", err)
    q7.exception_level = 0
    assert(q7:run("info") == false)
    assert(#q7.errors == 0)
    ok, err = pcall(function() q7:disconnect() end)
    assert(ok)
    q7.exception_level = 2
    ok, err = pcall(function() q7:disconnect() end)
    assert(not ok and err == "Q7#disconnect - not connected", err)
    q7.exception_level = 1
    assert(q7:disconnect() == true)
    ok, err = pcall(function() q7:parse_spec("nosuch", "") end)
    assert(err == "Q7#parse_spec - No spec definition for nosuch objects.", err)
    ok, err = pcall(function() q7:format_spec("nosuch", {}) end)
    assert(err == "Q7#format_spec - No spec definition for nosuch objects.", err)
    ok, err = pcall(function() q7:parse_spec("job", "Bogus:\tx\n") end)
    assert(not ok and err:find("^Q7#parse_spec %- "), err)
    q7.exception_level = 0
    assert(q7:parse_spec("nosuch", "") == false)
    assert(q7:format_spec("nosuch", {}) == false)
    -- A connection that cannot be made: false at level 0, its text kept.
    assert(q7:connect() == false)
    assert(#q7.errors == 1 and #q7.errors[1] > 0)
    q7.exception_level = 1
    ok, err = pcall(function() q7:connect() end)
    assert(not ok and err:find("^Q7#connect %- "), err)
    local before = q7.charset
    q7.charset = "none"
    assert(q7.charset == before)
    ok, err = pcall(function() q7.charset = "klingon" end)
    assert(not ok and err == "Unknown or unsupported charset: klingon", err)
    q7.track = true
    assert(q7.track)
  )"),
            "");
}

TEST_F(Q7LuaTest, FormsConvertBetweenTextAndTables) {
  EXPECT_EQ(RunWithQ7(R"(
    local job = q7:parse_spec("job", "Job:\tjob001\n\nStatus:\topen\n\nUser:\talice\n\nDescription:\n\tFix it.\n")
    assert(job.Job == "job001" and job.Status == "open" and job.Description == "Fix it.\n")
    local change = {Change = "new", Description = "Two\nlines", Files = {"//depot/a.txt", "//depot/b.txt"},
                    Jobs = "not a list", Client = 5}
    local text = q7:format_spec("change", change)
    assert(text:find("Files:\n\t//depot/a.txt\n\t//depot/b.txt\n"), text)
    assert(not text:find("Jobs:"), text)
    assert(not text:find("Client:"), text)
    local back = q7:parse_spec("change", text)
    assert(back.Files[2] == "//depot/b.txt" and back.Change == "new")
  )"),
            "");
}

TEST_F(Q7LuaTest, CommandsRunAndRaiseByExceptionLevel) {
  json script{{"commands",
               {{{"command", "sync"},
                 {"args", {"-n"}},
                 {"steps", {SendMessage(Code(2, 0, 6, 1), "careful: 100% of nothing")}}},
                {{"command", "widget"},
                 {"steps",
                  {{{"op", "send"},
                    {"func", "client-FstatInfo"},
                    {"vars",
                     {{"specdef", "Name;code:1;rq;;Parts;code:2;type:wlist;;"},
                      {"data", "Name:\tw1\n\nParts:\n\tbolt\n\tnut\n"}}}}}}}}}};
  StartServer(script);
  EXPECT_EQ(RunWithQ7(R"(
    assert(q7:connect())
    local ok, err = pcall(function() q7:connect() end)
    assert(not ok and err == "Q7#connect - Tarnwell client already connected!", err)
    assert(q7:is_connected())
    local unicode = q7.server_unicode
    assert(unicode == false and q7.server_unicode == false)
    assert(q7.server_level == 59 and q7.server_case_sensitive == true)

    local info = q7:run("info")
    assert(type(info[1]) == "table" and info[1].userName == "alice", tostring(info[1]))

    -- A warning: the output at level 1, a raise at level 2.
    q7.exception_level = 1
    local out = q7:run("sync", "-n")
    assert(type(out) == "table" and #out == 0)
    assert(#q7.warnings == 1 and q7.warnings[1] == "careful: 100% of nothing")
    local m = q7.messages[1]
    assert(m:serverity() == 2 and m:generic() == 0 and m:msgid() == 6 * 1024 + 1)
    assert(m:inspect() == "[Gen:0/Sev:2]: careful: 100% of nothing", m:inspect())
    q7.exception_level = 2
    ok, err = pcall(function() q7:run("sync", "-n") end)
    assert(not ok and err == 'Q7#run - Warnings during command execution: "q7 sync -n"', err)
    assert(q7.warnings[1] == "careful: 100% of nothing")

    -- A failed command raises with its command line; the results stay.
    ok, err = pcall(function() q7:run("bogus", "100%d", "x") end)
    assert(not ok and err == 'Q7#run - Errors during command execution: "q7 bogus 100%d x"', err)
    assert(#q7.errors == 1 and q7.errors[1]:find("Unknown command"), q7.errors[1])
    local kept = q7.messages[1]
    assert(kept:serverity() == 3)
    -- An argument that is not a string is refused before anything runs.
    ok, err = pcall(function() q7:run("files", 5) end)
    assert(not ok and err:find("string expected, got number"), err)
    assert(#q7.errors == 1)
    q7:reset()
    assert(#q7.errors == 0 and kept:to_s():find("Unknown command"))
    q7.exception_level = 0
    out = q7:run("bogus")
    assert(type(out) == "table" and #q7.errors == 1)

    -- A tagged form with its definition: the parsed form, and the
    -- definition filed under the command's name.
    q7.exception_level = 2
    ok, err = pcall(function() q7:parse_spec("widget", "Name:\tx\n") end)
    assert(err == "Q7#parse_spec - No spec definition for widget objects.", err)
    local w = q7:run("widget", "-o")[1]
    assert(w.Name == "w1" and w.Parts[1] == "bolt" and w.Parts[2] == "nut")
    assert(q7:parse_spec("widget", "Name:\tw2\n").Name == "w2")

    -- The track switch is fixed once connected.
    q7.exception_level = 0
    q7.track = true
    assert(q7.track == false)
    q7.exception_level = 1
    ok, err = pcall(function() q7.track = true end)
    assert(err == "Q7.track - Can't change performance tracking once you've connected.", err)

    assert(q7:disconnect())
    assert(not q7:is_connected())
    -- A disconnect forgets the definitions the server sent.
    ok, err = pcall(function() q7:parse_spec("widget", "Name:\tx\n") end)
    assert(err == "Q7#parse_spec - No spec definition for widget objects.", err)
  )"),
            "");
  std::vector<std::string> names;
  for (const json& f : Commands()) names.push_back(f["func"]);
  // The first read of a server fact ran "info" once; later reads did not.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "user-info");
  EXPECT_EQ(names[1], "user-info");
  EXPECT_EQ(names[2], "user-sync");
}

TEST_F(Q7LuaTest, PerCommandVariablesFollowTheOptions) {
  StartServer(json::object());
  EXPECT_EQ(RunWithQ7(R"(
    assert(q7:connect())
    q7.api_level = 69
    q7:run("info")
    q7.api_level = 70
    q7:run("info")
    q7.api_level = 81
    q7:run("info")
    q7.api_level = 82
    q7.maxresults = 5
    q7.version = "1.2"
    q7:run("info")
    q7.tagged = false
    q7.streams = false
    q7.graph = false
    q7.maxresults = 0
    q7.prog = "lister"
    q7:run("info")
  )"),
            "");
  std::vector<json> cmds = Commands();
  ASSERT_EQ(cmds.size(), 5u);
  struct Expect {
    bool tag, streams, graph, maxResults;
  } expected[] = {{true, false, false, false},
                  {true, true, false, false},
                  {true, true, false, false},
                  {true, true, true, true},
                  {false, false, false, false}};
  for (size_t i = 0; i < cmds.size(); ++i) {
    EXPECT_EQ(Has(cmds[i], "tag"), expected[i].tag) << i;
    EXPECT_EQ(Has(cmds[i], "enableStreams"), expected[i].streams) << i;
    EXPECT_EQ(Has(cmds[i], "enableGraph"), expected[i].graph) << i;
    EXPECT_EQ(Has(cmds[i], "maxResults"), expected[i].maxResults) << i;
  }
  EXPECT_EQ(q7server::FrameVar(cmds[0], "prog"), "unnamed q7lua script");
  EXPECT_EQ(q7server::FrameVar(cmds[4], "prog"), "lister");
  EXPECT_EQ(q7server::FrameVar(cmds[3], "maxResults"), "5");
}

TEST_F(Q7LuaTest, SpecsAreFetchedEditedAndSaved) {
  StartServer(json::object());
  EXPECT_EQ(RunWithQ7(R"(
    assert(q7:connect())
    local spec = q7:run("client", "-o")[1]
    assert(spec.Client == "ws" and spec.View[1] == "//depot/... //ws/...", tostring(spec.View))
    spec.Description = "Edited by a script."
    spec.View[2] = "//depot/extra/... //ws/extra/..."
    q7.input = spec
    local saved = q7:run("client", "-i")
    assert(saved[1] == "Client ws saved.", tostring(saved[1]))
    assert(q7.messages[1]:serverity() == 1)
    local again = q7:run("client", "-o")[1]
    assert(again.Description:find("Edited by a script.", 1, true), again.Description)
    assert(again.View[2] == "//depot/extra/... //ws/extra/...")
    -- Input left over never reaches a later command.
    q7.input = spec
    q7:run("info")
    -- The client library takes a request it cannot answer as fatal: the
    -- object is left unconnected.
    local ok, err = pcall(function() q7:run("client", "-i") end)
    assert(not ok and q7.errors[1]:find("No user-input supplied.", 1, true), tostring(q7.errors[1]))
    assert(not q7:is_connected())
  )"),
            "");
}

TEST_F(Q7LuaTest, QueuedInputAnswersPrompts) {
  StartServer(json::object());
  EXPECT_EQ(RunWithQ7(R"(
    assert(q7:connect())
    q7.input = ""
    q7.input = 5
    q7.input = "s3cret\ns3cret\n"
    local out = q7:run("passwd")
    assert(out[1] == "Password updated.", tostring(out[1]))
  )"),
            "");
}

TEST_F(Q7LuaTest, TrackingProtocolVariablesAndSettings) {
  json script{{"commands",
               {{{"command", "tracked"},
                 {"steps", {{{"op", "send"}, {"func", "client-OutputText"}, {"vars", {{"data", "--- a\n--- b\n"}}}}}}}}}};
  StartServer(script);
  std::string trust = dir / "my-trust";
  setenv("Q7TRUST", trust.c_str(), 1);
  setenv("Q7PASSWD", "from-the-environment", 1);
  std::string result = RunWithQ7(R"(
    assert(q7.trust_file == TRUST, q7.trust_file)
    assert(q7:env("Q7TRUST") == TRUST)
    assert(q7:env("Q7_NO_SUCH_SETTING") == nil)
    -- A password from the settings never reaches the script.
    assert(q7:env("Q7PASSWD") == nil and q7:env("q7passwd") == nil)
    assert(q7.password == "")
    q7.password = "typed"
    assert(q7.password == "typed")
    q7.ticket_file = TRUST .. "-tickets"
    assert(q7.ticket_file == TRUST .. "-tickets")
    q7.track = true
    q7:protocol("extraVar", "x1")
    q7:protocol("flagVar")
    assert(q7:connect())
    local out = q7:run("tracked")
    local t = q7.track_output
    assert(#out == 0 and #t == 2 and t[1] == "a" and t[2] == "b", #t)
    assert(q7:is_ignored("//ws/a.txt") == false)
    assert(type(q7.cwd) == "string" and #q7.cwd > 0)
  )");
  unsetenv("Q7TRUST");
  unsetenv("Q7PASSWD");
  EXPECT_EQ(result, "");
  json protocol;
  for (const json& f : server->Frames("in"))
    if (f["func"] == "protocol") protocol = f;
  ASSERT_FALSE(protocol.is_null());
  EXPECT_TRUE(Has(protocol, "track"));
  EXPECT_EQ(q7server::FrameVar(protocol, "extraVar"), "x1");
  EXPECT_TRUE(Has(protocol, "flagVar"));
}

// The Q7 settings that name files keep to the rules of the script's
// openers: no other secret file of the client (its own tickets, trust and
// enviro files may be named again), no FIFO (the enviro file is read at
// once, the assignment would wait), no procfs file, no name with a NUL;
// and no secret variable is read through a NUL after its name, from the
// environment or from the enviro file.
TEST(Q7LuaFiles, SettingsThatNameFilesKeepToTheOpenersRules) {
  harness::TempDir dir;
  std::string home = dir.path();
  std::ofstream(home + "/.q7tickets") << "127.0.0.1:1666=alice:TICKET-77aa\n";
  std::ofstream(home + "/.q7enviro") << "Q7PASSWD=ENVIRO-PW-41ab\nQ7USER=alice\n";
  std::string fifo = home + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  scripttest::ChildRun run = scripttest::InChild(
      [&] {
        setenv("HOME", home.c_str(), 1);
        for (const char* name : {"Q7TICKETS", "Q7TRUST", "Q7ENVIRO", "Q7PASSWD", "Q7CONFIG"}) unsetenv(name);
        Q7Lua::InstallBindingSteps();
        scripttest::Host h;
        h.host.SetMaxTime(5);
        std::string code = "HOME, FIFO = '" + home + "', '" + fifo + "'\n" + R"(
          local q7 = Q7.Q7.new()
          assert(q7:env('Q7USER') == 'alice')
          for _, base in ipairs{'Q7PASSWD', 'q7passwd'} do
            for i = 0, #base do
              assert(q7:env(base:sub(1, i) .. '\0' .. base:sub(i + 1)) == nil, i)
              assert(q7:env(base:sub(1, i) .. '\0') == nil, i)
            end
          end
          local tickets, enviro = HOME .. '/.q7tickets', HOME .. '/.q7enviro'
          local common = {FIFO, '/proc/self/environ', '/proc/self/status', HOME .. '/x\0y'}
          local bad = {
            enviro_file = {tickets, HOME .. '/./.q7tickets', HOME .. '//.q7trust'},
            ticket_file = {enviro, HOME .. '//.q7trust'},
            trust_file = {tickets, enviro},
            ignore_file = {'.q7tickets', '.Q7ENVIRO', 'a;.q7enviro', tickets, 'x:' .. enviro, HOME .. '//.q7trust'},
          }
          for setting, names in pairs(bad) do
            for _, n in ipairs(common) do names[#names + 1] = n end
            local before = q7[setting]
            for _, n in ipairs(names) do
              local ok, err = pcall(function() q7[setting] = n end)
              assert(not ok and tostring(err):find('not open to scripts'), setting .. ' = ' .. n .. ': ' .. tostring(err))
              assert(q7[setting] == before, setting)
            end
          end
          -- Their own files, other files and no file at all are fine.
          q7.ticket_file = tickets
          q7.enviro_file = enviro
          q7.trust_file = HOME .. '/.q7trust'
          q7.ignore_file = '.q7ignore;' .. HOME .. '/my-ignores'
          q7.enviro_file = HOME .. '/other-enviro'
          assert(q7:env('Q7USER') ~= 'alice')
        )";
        std::string error = h.Run(code.c_str());
        SetLuaBindingSteps(nullptr);
        return error + "|";
      },
      60);
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "|");
}

// A script names no command-pipe port (connecting would run its text as a
// program, as a settings file may not either): not through `q7.port`,
// `ClientApi:SetPort` or an enviro file it names; the user's own port is
// left alone.
TEST(Q7LuaPorts, AScriptNamesNoCommandPipePort) {
  harness::TempDir dir;
  std::string home = dir.path();
  std::string out = home + "/ran";
  scripttest::ChildRun run = scripttest::InChild(
      [&] {
        setenv("HOME", home.c_str(), 1);
        for (const char* name : {"Q7TICKETS", "Q7TRUST", "Q7ENVIRO", "Q7CONFIG"}) unsetenv(name);
        unsetenv("Q7PORT");
        setenv("Q7PASSWD", "PORT-PW-33c0", 1);
        q7api::Register();
        Q7Lua::InstallBindingSteps();
        scripttest::Host h;
        h.host.SetMaxTime(20);
        std::string code = "HOME, OUT = '" + home + "', '" + out + "'\n" + R"(
          local q7 = Q7.Q7.new()
          q7.exception_level = 0
          local api = Orlith.Core.Q7API.ClientApi.new()
          for _, port in ipairs{'rsh:sh -c env>' .. OUT, 'jsh:env', 'RSH:env', 'Jsh:env', 'rsh', 'jsh'} do
            local ok, err = pcall(function() q7.port = port end)
            assert(not ok and tostring(err):find('command%-pipe port'), port .. ': ' .. tostring(err))
            ok, err = pcall(api.SetPort, api, port)
            assert(not ok and tostring(err):find('command%-pipe port'), port .. ': ' .. tostring(err))
          end
          assert(not q7.port:find('sh') and not api:GetPort():find('sh'))
          local f = assert(io.open(HOME .. '/my-enviro', 'w'))
          f:write('Q7PORT=rsh:sh -c env>' .. OUT .. '\n')
          f:close()
          local other = Q7.Q7.new()
          other.exception_level = 0
          other.enviro_file = HOME .. '/my-enviro'
          local ok, err = pcall(other.connect, other)
          assert(not ok and tostring(err):find('command%-pipe port') or not other.port:find('^rsh'),
                 other.port .. ': ' .. tostring(err))
        )";
        std::string error = h.Run(code.c_str());
        SetLuaBindingSteps(nullptr);
        struct stat st {};
        return error + "|" + (stat(out.c_str(), &st) == 0 ? "a child ran" : "");
      },
      120);
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "|");
}

// Runs code as the user whose settings are env (HOME is dir, every other
// setting of the client unset, dir the working folder), in a child process;
// the run's error, "|" and the global RESULT. A program that names the
// user's server itself gives programPort.
std::string RunAsUser(const harness::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& code, const std::string& programPort = "") {
  scripttest::ChildRun run = scripttest::InChild(
      [&] {
        for (const char* name : {"Q7PORT", "Q7PASSWD", "Q7TICKETS", "Q7TRUST", "Q7ENVIRO", "Q7CONFIG", "Q7CHARSET"})
          unsetenv(name);
        setenv("HOME", dir.path().c_str(), 1);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        if (chdir(dir.path().c_str()) != 0) return std::string("cannot enter the folder");
        q7api::Register();
        Q7Lua::InstallBindingSteps();
        scripttest::Host h;
        KeepConnectionsIn(h.host, dir.path());
        if (!programPort.empty()) h.host.SetUserPort(programPort);
        std::string error = h.Run(code.c_str());
        std::string result = h.Global("RESULT");
        SetLuaBindingSteps(nullptr);
        return error + "|" + result;
      },
      120);
  return run.ended ? run.text : "the child did not end";
}

// A script's connection through the Q7 object (KIND 'Q7') or the ClientApi
// class runs COMMAND on PORT as alice, with OWN as its own password unless
// it is empty; RESULT holds the command's errors, one a line.
constexpr const char* kRunOnOwnConnection = R"(
local errors = {}
if KIND == 'Q7' then
  local q7 = Q7.Q7.new()
  q7.port, q7.user, q7.client = PORT, 'alice', 'ws'
  if OWN ~= '' then q7.password = OWN end
  q7.exception_level = 0
  assert(q7:connect())
  q7:run(COMMAND)
  errors = q7.errors
  q7:disconnect()
else
  local Q = Orlith.Core.Q7API
  local api = Q.ClientApi.new()
  api:SetPort(PORT)
  api:SetUser('alice')
  api:SetClient('ws')
  if OWN ~= '' then api:SetPassword(OWN) end
  local ui = Q.ClientUser.new()
  ui.HandleError = function(_, err) errors[#errors + 1] = err:Fmt() end
  ui.Message = function(_, err) errors[#errors + 1] = err:Fmt() end
  assert(api:Init(Q.Error.new()) == 0)
  api:Run(COMMAND, ui)
  api:Final()
end
RESULT = table.concat(errors, '\n')
)";

std::string OwnConnectionRun(const std::string& kind, const std::string& port, const std::string& own,
                             const std::string& command) {
  return "KIND, PORT, OWN, COMMAND = '" + kind + "', '" + port + "', '" + own + "', '" + command + "'\n" +
         kRunOnOwnConnection;
}

// The user's password and tickets prove the user only to the user's own
// server: the port of the user's settings (the environment or the enviro
// file; a configuration file found up the tree does not count) when the
// script's engine was built. A connection a script makes to any other port
// answers the challenge with nothing of the user's, only with a password
// the script set itself, and the script is told why.
TEST(Q7LuaSecrets, TheUsersSecretsProveTheUserOnlyToTheUsersServer) {
  enum Named { InEnvironment, InEnviroFile, ByTheProgram, InConfigFile, Elsewhere };
  struct Case {
    const char* name;
    Named serverNamed;  // where the user's settings name the server the script connects to
    bool passwordSetting, ticket;
    std::string own;  // the script's own password
    bool proved;
  } cases[] = {
      {"the password setting proves the user to the user's server", InEnvironment, true, false, "", true},
      {"a ticket proves the user to the user's server", InEnvironment, false, true, "", true},
      {"the user's enviro file names the server", InEnviroFile, true, false, "", true},
      {"the program names the server from its command line", ByTheProgram, true, false, "", true},
      {"the password setting and another server", Elsewhere, true, false, "", false},
      {"a ticket for that very server and another server", Elsewhere, false, true, "", false},
      {"a configuration file's port is not the user's", InConfigFile, true, false, "", false},
      {"the script's own password proves it anywhere", Elsewhere, true, true, clienttest::kAlicePassword, true},
  };
  for (const Case& c : cases) {
    for (std::string kind : {"Q7", "ClientApi"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind);
      harness::TempDir dir;
      ServerProcess server = clienttest::StartProvingDepot(dir);
      const std::string port = server.PortString();
      std::vector<std::pair<std::string, std::string>> env;
      if (c.serverNamed == InEnvironment) env.emplace_back("Q7PORT", port);
      if (c.serverNamed == Elsewhere || c.serverNamed == ByTheProgram) env.emplace_back("Q7PORT", "127.0.0.1:1");
      if (c.serverNamed == InEnviroFile) harness::WriteFile(dir / ".q7enviro", "Q7PORT=" + port + "\n");
      if (c.serverNamed == InConfigFile) {
        harness::WriteFile(dir / ".q7config", "Q7PORT=" + port + "\n");
        env.emplace_back("Q7CONFIG", ".q7config");
      }
      if (c.passwordSetting) env.emplace_back("Q7PASSWD", clienttest::kAlicePassword);
      if (c.ticket) clienttest::StoreAlicesTicket(dir, port);
      std::string result = RunAsUser(dir, env, OwnConnectionRun(kind, port, c.own, "changes"),
                                     c.serverNamed == ByTheProgram ? port : "");
      server.Wait();
      EXPECT_EQ(server.Errors(), std::vector<std::string>{});
      std::vector<std::string> digests = clienttest::DigestsSent(server);
      if (c.proved) {
        EXPECT_EQ(result, "|");
        EXPECT_FALSE(digests.empty());
        continue;
      }
      EXPECT_EQ(digests, std::vector<std::string>{}) << "a digest of the user's secret went to another server";
      EXPECT_NE(result.find("Server " + port + " is not the user's own server"), std::string::npos) << result;
    }
  }
}

// The extra connections of a parallel transfer talk to the server of the
// command that asked for them, with what answers that server on the
// command's own connection: a script's connection to another server lends
// them nothing of the user's.
TEST(Q7LuaSecrets, AParallelTransferLendsNoMoreThanItsCommandHas) {
  const json askForATransfer = clienttest::Send("client-ReceiveFiles", {{"token", "abc"}, {"peer", "1"}});
  const json challenge = clienttest::Send("client-Crypto", {{"token", "CHALLENGE"}, {"confirm", "dm-Crypto"}});
  const json script = {{"commands",
                        {{{"command", "sync"}, {"steps", {askForATransfer}}},
                         {{"command", "transmit"}, {"steps", {challenge, "expect func=dm-Crypto"}}}}}};
  for (bool usersServer : {false, true}) {
    SCOPED_TRACE(usersServer ? "the user's server" : "another server");
    harness::TempDir dir;
    std::string scriptPath = dir / "script.json";
    std::ofstream(scriptPath) << script.dump();
    json fixture{{"users", {{{"User", "alice"}}}},
                 {"clients", {{{"Client", "ws"}, {"Root", dir / "ws"}, {"View", {"//depot/... //ws/..."}}}}}};
    std::string fixturePath = dir / "fixture.json";
    std::ofstream(fixturePath) << fixture.dump();
    ServerProcess server =
        ServerProcess::Start({.script = scriptPath, .logDir = dir.path(), .depot = fixturePath, .accept = 2});
    const std::string port = server.PortString();
    mkdir((dir / "ws").c_str(), 0755);
    std::string result = RunAsUser(dir,
                                   {{"Q7PORT", usersServer ? port : "127.0.0.1:1"},
                                    {"Q7PASSWD", clienttest::kAlicePassword},
                                    {"Q7CLIENTPATH", dir / "ws"}},
                                   OwnConnectionRun("Q7", port, "", "sync"));
    server.Wait();
    EXPECT_EQ(server.Errors(), std::vector<std::string>{});
    std::vector<std::string> digests = clienttest::DigestsSent(server);
    EXPECT_EQ(digests.size(), usersServer ? 1u : 0u) << result;
  }
}

}  // namespace
