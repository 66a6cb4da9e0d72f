// The script host and its Lua engine: caps, error texts, the sandbox, the
// searcher of compiled-in modules and the preloaded modules.
#include "clientlib/script/q7script.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/scripttest.h"

namespace {

using scripttest::Host;
using scripttest::Text;

// A folder of its own for a test, removed afterwards.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/q7script-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const char* name, const std::string& content) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path;
};

// code run on a host of its own in a child process, with a time cap of
// seconds and a memory cap of mebibytes (0: none): the run's error text
// ("" when it succeeded), and how the child ended (killed when still
// running after limitSeconds, an outer bound that only catches a hang).
scripttest::ChildRun RunInChild(const std::string& code, unsigned seconds = 0, unsigned mebibytes = 0,
                                int limitSeconds = 300) {
  return scripttest::InChild(
      [&] {
        Host h;
        h.host.SetMaxTime(seconds);
        h.host.SetMaxMem(mebibytes);
        return h.Run(code.c_str());
      },
      limitSeconds);
}

struct NamedCode {
  const char* name;
  std::string code;
};

// Each code, run in a child with no caps, succeeds.
void ExpectEachSucceedsInAChild(std::initializer_list<NamedCode> cases) {
  for (const NamedCode& c : cases) {
    scripttest::ChildRun run = RunInChild(c.code);
    EXPECT_TRUE(run.ended) << run.How() << c.name;
    EXPECT_EQ(run.text, "") << c.name;
  }
}

TEST(ScriptHost, UnknownVersionHasNoEngine) {
  Error e;
  q7script host(Q7SCRIPT_UNKNOWN, 1, &e);
  EXPECT_EQ(Text(e), "Internal error: q7script::q7script() bad case!");
  EXPECT_EQ(host.GetImpl(), nullptr);
  EXPECT_STREQ(host.getImplName(), "no scripting engine");
  Error run;
  EXPECT_FALSE(host.doStr("x = 1", &run));
}

TEST(ScriptHost, NamesAndVersion) {
  Host h;
  EXPECT_STREQ(h.host.getImplName(), "Lua");
  EXPECT_STREQ(h.host.getImplVersion(), "5.3.6");
  EXPECT_EQ(h.host.getAPIVersion(), 2);
  EXPECT_TRUE(h.host.SupportsDebugType(q7script::DEBUG::TRACING));
  EXPECT_TRUE(h.host.SupportsDebugType(q7script::DEBUG::NONE));
  EXPECT_FALSE(h.host.SupportsDebugType(q7script::DEBUG::CRYSTAL_BALL));
}

TEST(ScriptHost, FmtDuration) {
  Host h;
  const struct {
    scriptTime_t ns;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},
      {3723LL * 1000000000, "01:02:03"},
      {100LL * 3600 * 1000000000, "100:00:00"},
      {59900000000LL, "00:00:59"},
      {30LL * 1000000000, "00:00:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.host.fmtDuration(c.ns), c.text) << c.ns;
  EXPECT_EQ(h.host.fmtMem(67108864), "67108864");
}

TEST(ScriptHost, CapsInSixtyFourBits) {
  Host h;
  const struct {
    unsigned mebibytes;
    scriptMem_t bytes;
  } cases[] = {{0, 0}, {64, 67108864}, {4096, 4294967296ULL}, {4095, 4293918720ULL}, {0xFFFFFFFFu, 0xFFFFFFFFULL << 20}};
  for (const auto& c : cases) {
    h.host.SetMaxMem(c.mebibytes);
    EXPECT_EQ(h.host.GetMaxMem(), c.bytes) << c.mebibytes;
  }
  h.host.SetMaxTime(30);
  EXPECT_EQ(h.host.GetMaxTime(), 30000000000LL);
  h.host.SetMaxTime(0);
  EXPECT_EQ(h.host.GetMaxTime(), 0);
}

TEST(ScriptHost, DebugNames) {
  const struct {
    const char* text;
    bool ok;
    q7script::DEBUG type;
  } cases[] = {
      {"none", true, q7script::DEBUG::NONE},
      {"tracing", true, q7script::DEBUG::TRACING},
      {"crystal_ball", true, q7script::DEBUG::CRYSTAL_BALL},
      {"Tracing", false, q7script::DEBUG::CRYSTAL_BALL},
      {"", false, q7script::DEBUG::CRYSTAL_BALL},
  };
  for (const auto& c : cases) {
    q7script::DEBUG out = q7script::DEBUG::CRYSTAL_BALL;
    EXPECT_EQ(q7script::DebugStrToEnum(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.type) << c.text;
    if (c.ok) {
      std::string back;
      EXPECT_TRUE(q7script::DebugEnumToStr(c.type, back));
      EXPECT_EQ(back, c.text);
    }
  }
  std::string untouched = "keep";
  EXPECT_FALSE(q7script::DebugEnumToStr(static_cast<q7script::DEBUG>(7), untouched));
  EXPECT_EQ(untouched, "keep");
}

TEST(ScriptHost, ConfigBindingLists) {
  Host h;
  int calls = 0;
  h.host.ConfigBinding(Q7SCRIPT_LUA53, LuaBindCfg([&](SCR_BINDING_LUA_OPTS) { return ++calls > 0; }), &h.e);
  EXPECT_FALSE(h.e.Test());
  EXPECT_EQ(h.host.GetLuaBindCfgs().size(), 1u);

  Error wrongType;
  h.host.ConfigBinding(Q7SCRIPT_CLIENTAPI, q7_any(5), &wrongType);
  EXPECT_EQ(Text(wrongType).rfind("Internal error: q7script::ConfigBinding() error! ", 0), 0u) << Text(wrongType);
  EXPECT_TRUE(h.host.GetClientApiBindCfgs().empty());

  Error unknown;
  h.host.ConfigBinding(static_cast<SCR_BINDING_LIBNAME>(9), q7_any(), &unknown);
  EXPECT_EQ(Text(unknown), "Internal error: q7script::ConfigBinding() bad case!");
}

TEST(ScriptHost, RunWithFailedErrorIsRefused) {
  Host h;
  Error e;
  e.Set(MsgScript::GenericFatal) << "earlier";
  EXPECT_FALSE(h.host.doStr("ran = true", &e));
  EXPECT_EQ(Text(e), "Error object passed to scripting already set with an error.\nScript error:  earlier.");
  EXPECT_EQ(h.Global("ran"), "nil");
  Error fn;
  fn.Set(MsgScript::GenericFatal) << "earlier";
  EXPECT_FALSE(h.host.doScriptFn("print", &fn).has_value());
}

TEST(ScriptEngine, ErrorTexts) {
  Host h;
  const struct {
    const char* code;
    const char* prefix;
  } cases[] = {
      {"x = ", "Lua runtime error:  syntax error: [string \"x = \"]:1: unexpected symbol near <eof>"},
      {"error('boom')", "Lua runtime error:  runtime error: [string \"error('boom')\"]:1: boom\nstack traceback:"},
      {"error({})", "Lua runtime error:  runtime error: (error object is a table value)"},
      {"local t = nil; t.x = 1", "Lua runtime error:  runtime error: [string \"local t = nil; t.x = 1\"]:1: attempt "
                                 "to index a nil value (local 't')"},
  };
  for (const auto& c : cases) {
    std::string text = h.Run(c.code);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.code << " gave " << text;
    EXPECT_EQ(text.back(), '.') << text;
  }
}

TEST(ScriptEngine, ScriptFunctions) {
  Host h;
  ASSERT_EQ(h.Run("function answer() return 42 end\nfunction fails() error('no', 0) end\nnotfn = 3"), "");
  EXPECT_TRUE(h.host.fnExists("answer"));
  EXPECT_FALSE(h.host.fnExists("notfn"));
  EXPECT_FALSE(h.host.fnExists("missing"));
  Error e;
  q7_any result = h.host.doScriptFn("answer", &e);
  ASSERT_TRUE(result.has_value());
  lua_Integer value = 0;
  EXPECT_TRUE(std::any_cast<lua53::Ref>(result).GetInteger(value));
  EXPECT_EQ(value, 42);

  // A reference that outlives its engine reads nil.
  q7_any kept;
  {
    Host gone;
    ASSERT_EQ(gone.Run("function name() return 'text' end"), "");
    Error ok;
    kept = gone.host.doScriptFn("name", &ok);
    std::string text;
    EXPECT_TRUE(std::any_cast<lua53::Ref>(kept).GetString(text));
    EXPECT_EQ(text, "text");
  }
  EXPECT_TRUE(std::any_cast<lua53::Ref>(kept).IsNil());

  Error number;
  EXPECT_FALSE(h.host.doStr("error(1.5)", &number));
  EXPECT_EQ(Text(number).rfind("Lua runtime error:  runtime error: 1.5", 0), 0u) << Text(number);

  Error failed;
  EXPECT_FALSE(h.host.doScriptFn("fails", &failed).has_value());
  EXPECT_EQ(Text(failed).rfind("Lua runtime error:  no\nstack traceback:", 0), 0u) << Text(failed);
  Error missing;
  EXPECT_FALSE(h.host.doScriptFn("missing", &missing).has_value());
  EXPECT_NE(Text(missing).find("attempt to call a nil value"), std::string::npos) << Text(missing);
}

TEST(ScriptEngine, EndlessLoopStopsAtTimeCapAndHostStaysCancelled) {
  Host h;
  h.host.SetMaxTime(1);
  EXPECT_EQ(h.Run("while true do end"), "Script ran over time limit of 00:00:01.");
  EXPECT_TRUE(h.host.IsCancelled());
  EXPECT_GE(h.host.GetCurTime(), 1000000000LL);
  // A later run does not execute without caps: it is refused.
  EXPECT_EQ(h.Run("ran = true"), "Script ran over time limit of 00:00:01.");
  Error e;
  EXPECT_FALSE(h.host.doScriptFn("print", &e).has_value());
  EXPECT_EQ(Text(e), "Script ran over time limit of 00:00:01.");
}

TEST(ScriptEngine, CaughtTimeCapStillStopsTheScript) {
  Host h;
  h.host.SetMaxTime(1);
  EXPECT_EQ(h.Run("while true do pcall(function() while true do end end) end"),
            "Script ran over time limit of 00:00:01.");
  Host co;
  co.host.SetMaxTime(1);
  EXPECT_EQ(co.Run("local c = coroutine.wrap(function() while true do end end)\nwhile true do pcall(c) end"),
            "Script ran over time limit of 00:00:01.");
}

// A message handler is the script's code like any other: it runs under the
// caps, and once a cap has tripped not at all. (Lua calls the handler of an
// error raised by the hook with the hook off, where a loop runs for ever.)
TEST(ScriptEngine, MessageHandlersRunUnderTheCaps) {
  const std::string loop = "function() while true do end end";
  const std::string grow = "function() local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000) .. i end end";
  const char* timeTrip = "Script ran over time limit of 00:00:01.";
  const struct {
    const char* name;
    std::string code;
    unsigned seconds;
    unsigned mebibytes;
    const char* error;
  } cases[] = {
      {"the body raises an error", "xpcall(error, " + loop + ", 'x')", 1, 0, timeTrip},
      {"the body trips the time cap", "xpcall(" + loop + ", " + loop + ")", 1, 0, timeTrip},
      {"an inner pcall catches a memory trip",
       "xpcall(function() pcall(" + grow + ") while true do end end, " + loop + ")", 0, 16,
       "Script ran over memory limit of 16777216 bytes."},
  };
  for (const auto& c : cases) {
    scripttest::ChildRun run = RunInChild(c.code, c.seconds, c.mebibytes, 60);
    EXPECT_TRUE(run.ended) << run.How() << c.name;
    EXPECT_EQ(run.text, c.error) << c.name;
  }
  // The same handler in a finalizer that runs as the host closes: the close
  // ends at the cap and fails with its error.
  scripttest::ChildRun closing = scripttest::InChild(
      [&] {
        Host h;
        h.host.SetMaxTime(1);
        std::string code = "keep = setmetatable({}, {__gc = function() xpcall(error, " + loop + ", 'x') end})";
        std::string made = h.Run(code.c_str());
        Error closed;
        h.host.Close(&closed);
        return made + "closed: " + Text(closed);
      },
      60);
  EXPECT_TRUE(closing.ended) << closing.How();
  EXPECT_EQ(closing.text, std::string("closed: ") + timeTrip);
}

// xpcall answers as Lua's does: the handler's answer, the body's results,
// a yield across it, its argument check, nested handlers.
TEST(ScriptEngine, XpcallAnswersAsLuasDoes) {
  Host h;
  EXPECT_EQ(h.Run(R"(
    local ok, m = xpcall(error, function(e) return 'handled ' .. e end, 'x')
    assert(not ok and m == 'handled x')
    local r = table.pack(xpcall(function(...) return ... end, print, 1, nil, 3))
    assert(r.n == 4 and r[1] == true and r[2] == 1 and r[3] == nil and r[4] == 3)
    local co = coroutine.wrap(function() return xpcall(function() coroutine.yield(1) return 2 end, print) end)
    assert(co() == 1)
    local ok2, v = co()
    assert(ok2 == true and v == 2)
    local bad, err = pcall(xpcall, print)
    assert(not bad and err:find("bad argument #2 to 'xpcall'", 1, true), err)
    local _, nested = xpcall(function()
      local _, e = xpcall(error, function(e) return 'in ' .. e end, 'y')
      error(e, 0)
    end, function(e) return 'out ' .. e end)
    assert(nested == 'out in y', nested)
  )"),
            "");
}

// A coroutine made before the time cap was set is checked once resumed
// under it, as one made after.
TEST(ScriptEngine, CoroutinesMadeBeforeTheCapStopAtIt) {
  const struct {
    const char* name;
    const char* make;
    const char* resume;
  } cases[] = {
      {"resume", "co = coroutine.create(function() coroutine.yield() while true do end end)\ncoroutine.resume(co)",
       "coroutine.resume(co)"},
      {"wrap", "co = coroutine.wrap(function() coroutine.yield() while true do end end)\nco()", "co()"},
  };
  for (const auto& c : cases) {
    scripttest::ChildRun run = scripttest::InChild(
        [&] {
          Host h;
          std::string made = h.Run(c.make);
          h.host.SetMaxTime(1);
          return made + h.Run(c.resume);
        },
        60);
    EXPECT_TRUE(run.ended) << run.How() << c.name;
    EXPECT_EQ(run.text, "Script ran over time limit of 00:00:01.") << c.name;
  }
}

// Lua runs finalizers with hooks off: the cap must still stop an endless
// finalizer, whether it runs in a collection the script asks for, in one
// that an allocation starts, or while the host closes.
TEST(ScriptEngine, TimeCapHoldsInsideFinalizers) {
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"full collection", "setmetatable({}, {__gc = function() while true do end end})\ncollectgarbage()"},
      {"finalizer catches the cap",
       "setmetatable({}, {__gc = function() while true do pcall(function() while true do end end) end end})\n"
       "collectgarbage()"},
      {"collection started by allocations",
       "setmetatable({}, {__gc = function() while true do end end})\nlocal t = {}\n"
       "for i = 1, 1e7 do t[i % 100] = {} end"},
  };
  for (const auto& c : cases) {
    scripttest::ChildRun run = RunInChild(c.code, 1);
    EXPECT_TRUE(run.ended) << run.How() << c.name;
    EXPECT_EQ(run.text, "Script ran over time limit of 00:00:01.") << c.name;
  }
  scripttest::ChildRun closing = scripttest::InChild([] {
    std::string text;
    {
      Host h;
      h.host.SetMaxTime(1);
      text = h.Run("keep = setmetatable({}, {__gc = function() while true do end end})");
    }
    return text + "closed";
  });
  EXPECT_TRUE(closing.ended) << closing.How();
  EXPECT_EQ(closing.text, "closed");
}

// Finalizers keep Lua's meaning: each runs once, with its table, the one
// the metatable holds when the table is collected; protected metatables
// stay protected.
TEST(ScriptEngine, FinalizersRunAsLuaRunsThem) {
  Host h;
  EXPECT_EQ(h.Run("local seen = {}\n"
                  "local t = setmetatable({name = 'a'}, {__gc = function(o) seen[#seen + 1] = o.name end})\n"
                  "t = nil\ncollectgarbage()\ncollectgarbage()\nassert(table.concat(seen) == 'a')\n"
                  "local mt = {__gc = function() seen[#seen + 1] = 'old' end}\n"
                  "local u = setmetatable({}, mt)\nassert(getmetatable(u) == mt and rawget(mt, '__gc'))\n"
                  "mt.__gc = function() seen[#seen + 1] = 'new' end\nu = nil\ncollectgarbage()\n"
                  "assert(table.concat(seen, ',') == 'a,new', table.concat(seen, ','))\n"
                  "local p = setmetatable({}, {__metatable = 'locked'})\n"
                  "local ok, err = pcall(setmetatable, p, {})\nassert(not ok and err:find('protected metatable'))\n"
                  "assert(getmetatable(setmetatable({}, nil)) == nil)\n"
                  "setmetatable({}, {__gc = function() error('from gc') end})\n"
                  "local ok2, err2 = pcall(collectgarbage)\nassert(not ok2 and err2:find('from gc'), err2)"),
            "");
}

// Pattern matching keeps Lua 5.3's results and errors: each case is the
// call, its arguments, and what the stock interpreter answers.
TEST(ScriptEngine, PatternMatchingAnswersAsLuaDoes) {
  Host h;
  ASSERT_EQ(h.Run(
      "local function show(...) local t = table.pack(...) for i=1,t.n do t[i]=tostring(t[i]) end return table.concat(t, ',') end\n"
      "local function try(f, ...) local r = table.pack(pcall(f, ...)) if r[1] then return show(table.unpack(r, 2, r.n)) end return 'error: ' .. tostring(r[2]):gsub('^[^\\n]-:%d+: ', '') end\n"
      "local function gm(s, p) local o = {} for a, b in string.gmatch(s, p) do o[#o+1] = tostring(a) .. (b and ('/' .. tostring(b)) or '') end return table.concat(o, ' ') end\n"
      "local cases = {\n"
      " {'find plain text', string.find, 'hello world', 'o w'},\n"
      " {'find repetition', string.find, 'hello', 'l+'},\n"
      " {'find captures', string.find, 'THE (quick) fox', '%((%a+)%)'},\n"
      " {'find init negative', string.find, 'hello', 'l', -2},\n"
      " {'find plain flag', string.find, 'a.b', '.', 1, true},\n"
      " {'find number subject', string.find, 12345, '34'},\n"
      " {'find past the end', string.find, 'abc', 'c', 10},\n"
      " {'find anchored', string.find, 'aab', '^a+'},\n"
      " {'find end anchor', string.find, 'aab', 'b$'},\n"
      " {'find frontier', string.find, 'THE (quick) fox', '%f[%a]%a+', 5},\n"
      " {'find back reference', string.find, 'say \"hi\" ok', '([\"\\'])(.-)%1'},\n"
      " {'find lazy', string.find, '<a><b>', '<.->'},\n"
      " {'find optional', string.find, 'color colour', 'colou?r', 2},\n"
      " {'find class set', string.find, 'x = 0x1F;', '[%x]+', 5},\n"
      " {'find negated set', string.find, 'abc123', '[^%a]+'},\n"
      " {'find range', string.find, 'zzAbc', '[a-c]+'},\n"
      " {'match pairs', string.match, 'key = value', '(%w+)%s*=%s*(%w+)'},\n"
      " {'match balanced', string.match, 'f(a(b)c)d', '%b()'},\n"
      " {'match positions', string.match, 'hello', '()ll()'},\n"
      " {'match none', string.match, 'hello', 'z'},\n"
      " {'match init', string.match, 'a1b2', '%d', 3},\n"
      " {'match dollar inside', string.match, 'a$b', 'a$b'},\n"
      " {'gsub string', string.gsub, 'abc', '%w', '%0%0'},\n"
      " {'gsub table', string.gsub, 'hello world', 'o', {o = '0'}},\n"
      " {'gsub empty pattern', string.gsub, 'abc', '', '-'},\n"
      " {'gsub star', string.gsub, 'abc', '%w*', '-'},\n"
      " {'gsub star spaces', string.gsub, 'hello world', '%w*', '<%0>'},\n"
      " {'gsub one capture index', string.gsub, 'xxx', 'x', '%1'},\n"
      " {'gsub function', string.gsub, 'abc', '%w', function(c) if c == 'b' then return 'B' end end},\n"
      " {'gsub function captures', string.gsub, 'a=1, b=2', '(%w+)=(%w+)', function(k, v) return v .. '=' .. k end},\n"
      " {'gsub anchored', string.gsub, 'aaa', '^a', 'b'},\n"
      " {'gsub max', string.gsub, 'aaa', 'a', 'b', 2},\n"
      " {'gsub percent', string.gsub, 'a', 'a', '%%'},\n"
      " {'gsub number repl', string.gsub, 'a.a', '%.', 5},\n"
      " {'gsub position capture', string.gsub, 'abc', '()b', '%1'},\n"
      " {'gsub bad capture', string.gsub, 'abc', 'b', '%2'},\n"
      " {'gsub bad capture with one', string.gsub, 'abc', '(b)', '%2'},\n"
      " {'gsub bad percent', string.gsub, 'abc', 'b', '%x'},\n"
      " {'gsub bad value', string.gsub, 'abc', 'b', function() return {} end},\n"
      " {'gsub bad repl', string.gsub, 'abc', 'b', true},\n"
      " {'malformed bracket', string.find, 'abc', '[a'},\n"
      " {'malformed percent', string.find, 'abc', 'a%'},\n"
      " {'unfinished capture', string.find, 'abc', '(a'},\n"
      " {'invalid pattern capture', string.find, 'abc', 'a)'},\n"
      " {'frontier without set', string.find, 'abc', '%fa'},\n"
      " {'balance without args', string.find, 'abc', '%b('},\n"
      " {'invalid capture index', string.find, 'abc', '%1'},\n"
      " {'too complex', string.find, string.rep('a', 300), string.rep('a?', 300) .. string.rep('a', 300)},\n"
      " {'gmatch words', gm, 'one two  three', '%a+'},\n"
      " {'gmatch pairs', gm, 'a=1, b=2', '(%w+)=(%w+)'},\n"
      " {'gmatch empty', gm, 'abc', '%w*'},\n"
      " {'gmatch caret', gm, '^a^a', '^a'},\n"
      " {'gmatch positions', gm, 'aXbX', '()X'},\n"
      "}\n"
      "local out = {}\n"
      "for _, c in ipairs(cases) do out[#out + 1] = c[1] .. ' => ' .. try(table.unpack(c, 2)) end\n"
      "results = table.concat(out, '\\n')\n"
      "\n"),
            "");
  EXPECT_EQ(h.Global("results"),
      "find plain text => 5,7\n"
      "find repetition => 3,4\n"
      "find captures => 5,11,quick\n"
      "find init negative => 4,4\n"
      "find plain flag => 2,2\n"
      "find number subject => 3,4\n"
      "find past the end => nil\n"
      "find anchored => 1,2\n"
      "find end anchor => 3,3\n"
      "find frontier => 6,10\n"
      "find back reference => 5,8,\",hi\n"
      "find lazy => 1,3\n"
      "find optional => 7,12\n"
      "find class set => 5,5\n"
      "find negated set => 4,6\n"
      "find range => 4,5\n"
      "match pairs => key,value\n"
      "match balanced => (a(b)c)\n"
      "match positions => 3,5\n"
      "match none => nil\n"
      "match init => 2\n"
      "match dollar inside => a$b\n"
      "gsub string => aabbcc,3\n"
      "gsub table => hell0 w0rld,2\n"
      "gsub empty pattern => -a-b-c-,4\n"
      "gsub star => -,1\n"
      "gsub star spaces => <hello> <world>,2\n"
      "gsub one capture index => xxx,3\n"
      "gsub function => aBc,3\n"
      "gsub function captures => 1=a, 2=b,2\n"
      "gsub anchored => baa,1\n"
      "gsub max => bba,2\n"
      "gsub percent => %,1\n"
      "gsub number repl => a5a,1\n"
      "gsub position capture => a2c,1\n"
      "gsub bad capture => error: invalid capture index %2\n"
      "gsub bad capture with one => error: invalid capture index %2\n"
      "gsub bad percent => error: invalid use of '%' in replacement string\n"
      "gsub bad value => error: invalid replacement value (a table)\n"
      "gsub bad repl => error: bad argument #3 to 'string.gsub' (string/function/table expected)\n"
      "malformed bracket => error: malformed pattern (missing ']')\n"
      "malformed percent => error: malformed pattern (ends with '%')\n"
      "unfinished capture => error: unfinished capture\n"
      "invalid pattern capture => nil\n"
      "frontier without set => error: missing '[' after '%f' in pattern\n"
      "balance without args => error: malformed pattern (missing arguments to '%b')\n"
      "invalid capture index => error: invalid capture index %1\n"
      "too complex => error: pattern too complex\n"
      "gmatch words => one two three\n"
      "gmatch pairs => a/1 b/2\n"
      "gmatch empty => abc\n"
      "gmatch caret => ^a ^a\n"
      "gmatch positions => 2 4");
}

// One search with a pathological pattern ends at the time cap, in each of
// the four functions.
TEST(ScriptEngine, PatternMatchingStopsAtTimeCap) {
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"find", "string.find(S, P)"},
      {"match", "string.match(S, P)"},
      {"gmatch", "for m in string.gmatch(S, P) do end"},
      {"gsub", "string.gsub(S, P, 'x')"},
      {"caught", "while true do pcall(string.find, S, P) end"},
  };
  for (const auto& c : cases) {
    Host h;
    h.host.SetMaxTime(1);
    std::string code = std::string("S = string.rep('a', 5000)\nP = string.rep('(.-)', 12) .. 'x'\n") + c.code;
    EXPECT_EQ(h.Run(code.c_str()), "Script ran over time limit of 00:00:01.") << c.name;
  }
  // Steps whose cost grows with the subject or the pattern: a balance that
  // scans to the subject's end from every start, a set of a mebibyte read
  // for every character it is tried on.
  const char* set = "local set = '[' .. ('a'):rep(1 << 20) .. 'b]*c'\nlocal s = ('b'):rep(100000)\n";
  const std::string longSteps[] = {
      "string.find(('('):rep(4 << 20), '%b()')",
      std::string(set) + "string.find(s, set)",
      std::string(set) + "string.gsub(s, set, '')",
  };
  for (const std::string& code : longSteps) {
    scripttest::ChildRun run = RunInChild(code, 1, 0, 60);
    EXPECT_TRUE(run.ended) << run.How() << code;
    EXPECT_EQ(run.text, "Script ran over time limit of 00:00:01.") << code;
  }
}

TEST(ScriptEngine, MemoryCapRefusesGrowthWhileFreesWork) {
  Host h;
  h.host.SetMaxMem(64);
  // Well over the cap in all, but never more than 16 MiB at once.
  ASSERT_EQ(h.Run("for i = 1, 12 do\n  local t = {}\n  for j = 1, 16 do t[j] = string.rep('x', 1024 * 1024 - 64) .. j end\n"
                  "  t = nil\n  collectgarbage()\nend"),
            "");
  EXPECT_LT(h.host.GetCurMem(), 8u * 1024 * 1024);
  EXPECT_FALSE(h.host.IsCancelled());
  EXPECT_EQ(h.Run("t = {}\nfor j = 1, 1000 do t[j] = string.rep('x', 1024 * 1024) .. j end"),
            "Script ran over memory limit of 67108864 bytes.");
  EXPECT_LE(h.host.GetCurMem(), h.host.GetMaxMem());
  // Frees still go through after the trip.
  scriptMem_t before = h.host.GetCurMem();
  lua_pushnil(h.L());
  lua_setglobal(h.L(), "t");
  lua_gc(h.L(), LUA_GCCOLLECT, 0);
  EXPECT_LT(h.host.GetCurMem(), before / 2);
}

TEST(ScriptEngine, MemoryCapHoldsAfterTheTrip) {
  // Lua retries a refused request after a full collection: the retry of a
  // doubling string must be refused as well.
  Host h;
  h.host.SetMaxMem(32);
  EXPECT_EQ(h.Run("local s = 'x'\nwhile true do s = s .. s end"), "Script ran over memory limit of 33554432 bytes.");
  EXPECT_LE(h.host.GetCurMem(), h.host.GetMaxMem());
}

// A coroutine that trips the memory cap and catches the error stops as
// well: without a time cap it has no hook of its own.
TEST(ScriptEngine, MemoryCapStopsCoroutines) {
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"resume",
       "local co = coroutine.create(function()\n"
       "  pcall(function() local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000) .. i end end)\n"
       "  while true do end\nend)\ncoroutine.resume(co)\nwhile true do end"},
      {"wrap, nested",
       "local inner = coroutine.wrap(function()\n"
       "  pcall(function() local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000) .. i end end)\n"
       "  while true do end\nend)\n"
       "local outer = coroutine.wrap(function() pcall(inner) while true do end end)\npcall(outer)\nwhile true do end"},
      {"made before, resumed after",
       "local co = coroutine.wrap(function() while true do coroutine.yield() end end)\nco()\n"
       "local tripped = coroutine.wrap(function()\n"
       "  pcall(function() local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000) .. i end end)\n"
       "  while true do pcall(co) end\nend)\ntripped()"},
  };
  for (const auto& c : cases) {
    scripttest::ChildRun run = RunInChild(c.code, 0, 16);
    EXPECT_TRUE(run.ended) << run.How() << c.name;
    EXPECT_EQ(run.text, "Script ran over memory limit of 16777216 bytes.") << c.name;
  }
}

// A finalizer that catches the memory trip stops at its next instruction,
// as a coroutine does: without a time cap it has no hook of its own.
TEST(ScriptEngine, MemoryCapStopsFinalizers) {
  Host h;
  h.host.SetMaxMem(16);
  EXPECT_EQ(h.Run("setmetatable({}, {__gc = function()\n"
                  "  pcall(function() local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000) .. i end end)\n"
                  "  ranOn = true\n"
                  "  for i = 1, 3e7 do end\n"
                  "end})\ncollectgarbage()"),
            "Script ran over memory limit of 16777216 bytes.");
  lua_getglobal(h.L(), "ranOn");
  EXPECT_TRUE(lua_isnil(h.L(), -1)) << "the finalizer ran on after the trip";
  lua_pop(h.L(), 1);
}

TEST(ScriptEngine, NoCapsNeverTrip) {
  Host h;
  EXPECT_EQ(h.Run("local t = {}\nfor i = 1, 200000 do t[i] = tostring(i) end\nfor i = 1, 3000000 do end"), "");
  EXPECT_FALSE(h.host.checkTime());
  EXPECT_FALSE(h.host.checkMem());
  EXPECT_GT(h.host.GetCurTime(), 0);
  EXPECT_GT(h.host.GetCurMem(), 0u);
  // Instructions and calls are counted only while a time cap needs it.
  EXPECT_EQ(lua_gethookmask(h.L()), 0);
  h.host.SetMaxTime(60);
  EXPECT_EQ(lua_gethookcount(h.L()), 32768);
  EXPECT_EQ(lua_gethookmask(h.L()), LUA_MASKCOUNT | LUA_MASKCALL);
  h.host.SetMaxTime(0);
  EXPECT_EQ(lua_gethookmask(h.L()), 0);
}

TEST(ScriptEngine, OsExitInChunkAndFunction) {
  Host h;
  // A chunk that calls os.exit ends quietly: false, and nothing reported.
  Error e;
  EXPECT_FALSE(h.host.doStr("os.exit(1)", &e));
  EXPECT_FALSE(e.Test());
  ASSERT_EQ(h.Run("function leave() os.exit(0) end"), "");
  Error fn;
  EXPECT_FALSE(h.host.doScriptFn("leave", &fn).has_value());
  EXPECT_EQ(Text(fn), "The Lua os.execute() function was called.");
  EXPECT_EQ(h.Run("ok, err = pcall(os.exit)\nmsg = err"), "");
  EXPECT_NE(h.Global("msg").find("The os_exit() function is unavailable."), std::string::npos);
  EXPECT_EQ(h.Run("ok, err = pcall(os.setlocale, 'C')\nmsg = err"), "");
  EXPECT_NE(h.Global("msg").find("The os_setlocale() function is unavailable."), std::string::npos);
}

TEST(ScriptEngine, OsExitKeptPendingWhenACallbackSaysSo) {
  Host h;
  int asked = 0;
  h.host.ConfigBinding(Q7SCRIPT_LUA53, LuaBindCfg([&](SCR_BINDING_LUA_OPTS o) {
                         ++asked;
                         return o != SCR_BINDING_LUA_OPTS::OS_EXIT;
                       }),
                       &h.e);
  ASSERT_EQ(h.Run("function twice() pcall(os.exit) os.exit() end"), "");
  Error e;
  EXPECT_FALSE(h.host.doScriptFn("twice", &e).has_value());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Text(e), "The Lua os.execute() function was called.");
}

// Finalizers that run while the host closes cannot make objects: Lua
// would free those without their own finalizer, leaking what they hold.
TEST(ScriptEngine, FinalizersWhileClosingMakeNoObjects) {
  TempDir dir;
  std::string report = dir.path + "/report";
  {
    Host h;
    std::string code = "REPORT = '" + report + "'\n" +
                       "keep = setmetatable({}, {__gc = function()\n"
                       "  local results = {}\n"
                       "  for _, make in ipairs({lsqlite3.open_memory, function() return lcurl.easy() end}) do\n"
                       "    local ok, err = pcall(make)\n"
                       "    results[#results + 1] = tostring(ok) .. ' ' .. tostring(err):gsub('^.-:%d+: ', '')\n"
                       "  end\n"
                       "  local f = io.open(REPORT, 'w')\n  f:write(table.concat(results, '|'))\n  f:close()\n"
                       "end})";
    ASSERT_EQ(h.Run(code.c_str()), "");
  }
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "false no object can be made while the script engine closes|"
            "false no object can be made while the script engine closes");
}

// A finalizer that runs as the host closes gets clean answers from the os
// library, and nothing is written to standard error: os.execute starts no
// program while the engine closes, os.exit is refused as ever.
TEST(ScriptEngine, FinalizersWhileClosingCallTheOsLibraryCleanly) {
  TempDir dir;
  std::string report = dir.path + "/report", errors = dir.path + "/errors", ran = dir.path + "/ran";
  scripttest::ChildRun run = scripttest::InChild([&] {
    int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
    {
      Host h;
      std::string code = "REPORT, RAN = '" + report + "', '" + ran + "'\n" +
                         "keep = setmetatable({}, {__gc = function()\n"
                         "  local function try(f) local ok, err = pcall(f)\n"
                         "    return tostring(ok) .. ' ' .. tostring(err):gsub('^.-:%d+: ', '') end\n"
                         "  local f = io.open(REPORT, 'w')\n"
                         "  f:write(try(function() return os.execute('touch ' .. RAN) end), '|', try(os.exit))\n"
                         "  f:close()\n"
                         "end})";
      h.Run(code.c_str());
    }
    return std::string("closed");
  });
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "closed");
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "false os.execute: no program is started while the script engine closes|"
            "false The os_exit() function is unavailable.");
  EXPECT_FALSE(std::filesystem::exists(ran));
  std::ifstream err(errors);
  std::string written((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "");
}

TEST(ScriptEngine, Sandbox) {
  Host h;
  EXPECT_EQ(h.Run("assert(io.popen == nil)\nassert(package.loadlib == nil)\nassert(package.cpath == '')\n"
                  "assert(#package.searchers == 3)\nassert(debug == nil and utf8 == nil and bit32 == nil)"),
            "");
  // Bytecode is refused by every loader.
  EXPECT_EQ(h.Run("local f, err = load(string.dump(function() return 1 end))\n"
                  "assert(f == nil and err:find('attempt to load a binary chunk'))\n"
                  "f, err = load(string.dump(function() return 1 end), 'x', 'b')\n"
                  "assert(f == nil and err:find('attempt to load a binary chunk'))\n"
                  "assert(load('return 7')() == 7)\n"
                  "local env = {}\nload('y = 2', 'c', 'bt', env)()\nassert(env.y == 2 and y == nil)"),
            "");
  TempDir dir;
  std::string chunk = dir.path + "/compiled.luac";
  std::string code = "local f = io.open('" + chunk + "', 'wb')\nf:write(string.dump(function() leaked = true end))\n"
                     "f:close()\nlocal g, err = loadfile('" + chunk + "')\nassert(g == nil and err:find('binary chunk'))\n"
                     "local ok, derr = pcall(dofile, '" + chunk + "')\nassert(not ok and derr:find('binary chunk'))";
  EXPECT_EQ(h.Run(code.c_str()), "");
  Error e;
  EXPECT_FALSE(h.host.doFile(chunk.c_str(), &e));
  EXPECT_NE(Text(e).find("attempt to load a binary chunk (mode is 't')"), std::string::npos) << Text(e);
  EXPECT_EQ(h.Global("leaked"), "nil");
  std::string text = dir.File("plain.lua", "return 3");
  std::string run = "assert(dofile('" + text + "') == 3)";
  EXPECT_EQ(h.Run(run.c_str()), "");
}

TEST(ScriptEngine, OsExecuteRunsWithoutAShell) {
  Host h;
  TempDir dir;
  EXPECT_EQ(h.Run("a, b, c = os.execute('true')\nassert(a == true and b == 'exit' and c == 0)\n"
                  "a, b, c = os.execute(\"sh -c 'exit 3'\")\nassert(a == nil and b == 'exit' and c == 3)\n"
                  "assert(os.execute() == false and os.execute('   ') == false)"),
            "");
  // Shell syntax is no syntax: ";" and ">" are parts of arguments.
  std::string code = "os.execute('touch " + dir.path + "/a;touch " + dir.path + "/b >" + dir.path + "/c')";
  EXPECT_EQ(h.Run(code.c_str()), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/a"));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/c"));
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/a;touch"));
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/b"));
  std::string failure = h.Run("os.execute('/nonexistent/program x')");
  EXPECT_NE(failure.find("q7/os_execute: Execution Failed: /nonexistent/program x: No such file or directory"),
            std::string::npos)
      << failure;
}

TEST(ScriptEngine, OsExecuteChildIsStoppedAtTimeCap) {
  Host h;
  TempDir dir;
  h.host.SetMaxTime(1);
  std::string pidFile = dir.path + "/pid";
  std::string code = "os.execute(\"sh -c 'echo $$ > " + pidFile + "; exec sleep 60'\")";
  EXPECT_EQ(h.Run(code.c_str()), "Script ran over time limit of 00:00:01.");
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Stopped and reaped: the process is gone, not a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// An interrupt of the host ends a running child of os.execute: the child
// runs in a process group of its own, which the terminal's interrupt does
// not reach, so the interrupt's clean-ups end it (as they do when the
// backstop of the caps ends the process).
TEST(ScriptEngine, AnInterruptEndsTheRunningChildOfOsExecute) {
  TempDir dir;
  std::string pidFile = dir.path + "/pid";
  pid_t host = fork();
  if (host == 0) {
    Host h;
    h.Run(("os.execute(\"sh -c 'echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile +
           "; exec sleep 60'\")")
              .c_str());
    _exit(0);
  }
  pid_t child = 0;
  for (int i = 0; i < 600 && child <= 0; ++i) {
    std::ifstream in(pidFile);
    in >> child;
    if (child <= 0) usleep(100000);
  }
  ASSERT_GT(child, 0);
  kill(host, SIGINT);
  int status = 0;
  waitpid(host, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
  // Ended, and reaped by whoever adopted it, within a generous bound.
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = kill(child, 0) != 0 && errno == ESRCH;
    if (!gone) usleep(100000);
  }
  EXPECT_TRUE(gone) << "the child of os.execute outlived the interrupted host";
  if (!gone) kill(child, SIGKILL);
}

TEST(ScriptEngine, InlineSearcher) {
  Host h;
  EXPECT_EQ(h.Run("local c = require 'cURL'\nassert(type(c.easy) == 'function' and c.OPT_URL ~= nil)\n"
                  "assert(require('cURL.safe') ~= c)\nassert(type(require('cURL.utils').split) == 'function')\n"
                  "local ap = require 'argparse'\nlocal p = ap('prog')\np:argument('input')\np:flag('-v --verbose')\n"
                  "local args = p:parse({'file.txt', '-v'})\nassert(args.input == 'file.txt' and args.verbose == true)"),
            "");
  EXPECT_EQ(h.Run("ok, err = pcall(require, 'no.such.module')\nmsg = err"), "");
  std::string msg = h.Global("msg");
  EXPECT_EQ(msg.rfind("module 'no.such.module' not found:", 0), 0u) << msg;
  EXPECT_EQ(msg.substr(msg.size() - std::string("no.such.module").size()), "no.such.module") << msg;
  EXPECT_NE(msg.find("no field package.preload['no.such.module']"), std::string::npos) << msg;

  TempDir dir;
  dir.File("cURL.lua", "return 'from the path'");
  Host path;
  std::string code = "package.path = '" + dir.path + "/?.lua'\nassert(require('cURL') == 'from the path')\n"
                     "local f = io.open('" + dir.path + "/compiled.lua', 'wb')\n"
                     "f:write(string.dump(function() return 'bytecode' end))\nf:close()\n"
                     "local ok, err = pcall(require, 'compiled')\n"
                     "assert(not ok and err:find(\"error loading module 'compiled' from file\") and "
                     "err:find('binary chunk'))\nok, err = pcall(require, 'absent')\n"
                     "assert(err:find(\"no file '" + dir.path + "/absent.lua'\", 1, true))";
  EXPECT_EQ(path.Run(code.c_str()), "");
}

TEST(ScriptEngine, Environment) {
  Host level1(1);
  EXPECT_EQ(level1.Run("assert(type(Orlith.Core.Q7API) == 'table')\nassert(type(Tarnwell) == 'table')\n"
                       "assert(type(Q7) == 'table')"),
            "");
  Host level2(2);
  EXPECT_EQ(level2.Run("assert(Tarnwell == nil and type(Orlith.Core.Q7API) == 'table')"), "");
}

void AddMarker(lua_State* L, int table, q7script& host) {
  lua_pushinteger(L, host.getAPIVersion());
  lua_setfield(L, table, "ClientApi");
}

TEST(ScriptEngine, BindingStepsFillTheNamespace) {
  LuaBindingSteps steps;
  steps.clientApiLua = AddMarker;
  steps.q7Lua = AddMarker;
  SetLuaBindingSteps(&steps);
  Host h(1);
  SetLuaBindingSteps(nullptr);
  EXPECT_EQ(h.Run("assert(Orlith.Core.Q7API.ClientApi == 1)\nassert(Tarnwell.ClientApiLua == 1)\n"
                  "assert(Q7.ClientApi == 1)"),
            "");
}

TEST(ScriptModules, Cjson) {
  Host h;
  EXPECT_EQ(h.Run("local t = cjson.decode(cjson.encode({a = {1, 2, 3}, b = 'x'}))\n"
                  "assert(t.a[3] == 3 and t.b == 'x')\nassert(_G['cjson.safe'] == require('cjson.safe'))\n"
                  "assert(require('cjson') == cjson)\nlocal v, err = _G['cjson.safe'].decode('{')\n"
                  "assert(v == nil and type(err) == 'string')\nassert(not pcall(cjson.decode, '{'))"),
            "");
}

// lua-cjson recurses on the C stack once per nesting level: a script may
// lower the depth limits but not raise them past what the stack holds, so
// deep documents and tables are Lua errors, in every instance of the
// module. Run in a child: before the fix these ended the process.
TEST(ScriptModules, CjsonDepthStaysWithinTheStack) {
  ExpectEachSucceedsInAChild({
      {"limits are clamped",
       "assert(cjson.decode_max_depth(1e6) == 1000 and cjson.encode_max_depth(1e6) == 1000)\n"
       "assert(cjson.decode_max_depth('2000') == 1000)\n"
       "assert(cjson.decode_max_depth(20) == 20 and cjson.decode_max_depth() == 20)\n"
       "assert(not pcall(cjson.decode, string.rep('[', 21) .. string.rep(']', 21)))"},
      {"deep document",
       "cjson.decode_max_depth(1e6)\nlocal ok, err = pcall(cjson.decode, string.rep('[', 200000))\n"
       "assert(not ok and err:find('too many nested'), err)"},
      {"deep document, safe module",
       "local safe = _G['cjson.safe']\nsafe.decode_max_depth(1e6)\n"
       "local v, err = safe.decode(string.rep('[', 200000))\nassert(v == nil and err:find('too many nested'), err)"},
      {"deep document, new instance",
       "local j = cjson.new()\nassert(j.decode_max_depth(1e6) == 1000)\n"
       "assert(not pcall(j.decode, string.rep('{\"a\":', 200000)))"},
      {"deep table",
       "cjson.encode_max_depth(1e6)\nlocal t = {}\nfor i = 1, 200000 do t = {t} end\n"
       "local ok, err = pcall(cjson.encode, t)\nassert(not ok and err:find('excessive nesting'), err)"},
      {"deep table, safe instance",
       "local j = _G['cjson.safe'].new()\nj.encode_max_depth(1e6)\nlocal t = {}\n"
       "for i = 1, 200000 do t = {a = t} end\nlocal v, err = j.encode(t)\n"
       "assert(v == nil and err:find('excessive nesting'), err)"},
  });
}

// lua-cjson's text buffer lives outside Lua's allocator and ends the
// process when an allocation fails: an encode that would not fit under the
// memory cap trips the cap before the buffer grows, and without a cap a
// text too long for the buffer is a Lua error. Small and ordinary encodes
// are untouched, the kept buffer's setting included.
TEST(ScriptModules, CjsonEncodeStaysWithinTheMemoryCap) {
  const struct {
    const char* name;
    const char* code;
  } capped[] = {
      {"one string many times",
       "local s = string.rep('x', 65536)\nlocal t = {}\nfor i = 1, 2^14 do t[i] = s end\ncjson.encode(t)"},
      {"escapes", "local s = string.rep('\\1', 2^20)\ncjson.encode({s, s, s, s})"},
      {"sparse array", "cjson.encode_sparse_array(true, 0)\ncjson.encode({[1e8] = 1})"},
      {"safe module", "local s = string.rep('x', 65536)\nlocal t = {}\nfor i = 1, 2^14 do t[i] = s end\n"
                      "_G['cjson.safe'].encode(t)"},
  };
  for (const auto& c : capped) {
    scripttest::ChildRun run = RunInChild(c.code, 0, 16);
    EXPECT_TRUE(run.ended) << run.How() << c.name;
    EXPECT_EQ(run.text, "Script ran over memory limit of 16777216 bytes.") << c.name;
    EXPECT_LT(run.peakGrowthKiB, scripttest::kCappedPeakKiB) << c.name;
  }
  scripttest::ChildRun uncapped =
      RunInChild("cjson.encode_sparse_array(true, 0)\n"
                 "local ok, err = pcall(cjson.encode, {[2^40] = 1})\nassert(not ok and err:find('too long'), err)\n"
                 "local safe = _G['cjson.safe']\nsafe.encode_sparse_array(true, 0)\n"
                 "local v, err2 = safe.encode({[2^40] = 1})\nassert(v == nil and err2:find('too long'))");
  EXPECT_TRUE(uncapped.ended) << uncapped.How();
  EXPECT_EQ(uncapped.text, "");
  Host h;
  h.host.SetMaxMem(16);
  EXPECT_EQ(h.Run("local t = {a = {1, 2, 3}, b = 'x\\n/', c = cjson.null, [5] = true}\n"
                  "local text = cjson.encode(t)\nlocal back = cjson.decode(text)\n"
                  "assert(back.a[3] == 3 and back.b == 'x\\n/' and back.c == cjson.null and back['5'] == true, text)\n"
                  "assert(cjson.encode_keep_buffer() == true)\nassert(cjson.encode({[1] = 1, [3] = 3}) == '[1,null,3]')\n"
                  "local s = string.rep('y', 2^20)\nassert(#cjson.encode({s, s}) == 2 * 2^20 + 7)\n"
                  "assert(cjson.encode_keep_buffer(false) == false and cjson.encode({}) == '{}')"),
            "");
}

TEST(ScriptModules, Sqlite) {
  Host h;
  EXPECT_EQ(h.Run("local db = lsqlite3.open_memory()\n"
                  "assert(db:exec('create table t (id integer, name text)') == lsqlite3.OK)\n"
                  "local s = db:prepare('insert into t values (?, ?)')\n"
                  "for i, n in ipairs({'one', 'two', 'three'}) do\n"
                  "  assert(s:bind_values(i, n) == lsqlite3.OK and s:step() == lsqlite3.DONE)\n  s:reset()\nend\n"
                  "assert(s:finalize() == lsqlite3.OK)\nlocal names = {}\n"
                  "for row in db:nrows('select * from t order by id') do names[#names + 1] = row.name end\n"
                  "assert(table.concat(names, ',') == 'one,two,three')\nlocal sum = 0\n"
                  "for id, name in db:urows('select id, name from t') do sum = sum + id end\nassert(sum == 6)\n"
                  "for row in db:rows('select name from t where id = 2') do assert(row[1] == 'two') end\n"
                  "local seen = 0\nassert(db:exec('select * from t', function(u, n, v, c) seen = seen + 1 "
                  "assert(u == 'data' and n == 2 and c[2] == 'name') return 0 end, 'data') == lsqlite3.OK)\n"
                  "assert(seen == 3)\nlocal q = db:prepare('select count(*) from t')\nassert(q:step() == lsqlite3.ROW)\n"
                  "assert(q:get_values()[1] == 3 and q:get_value(0) == 3)\nq:finalize()\n"
                  "assert(db:prepare('select * from missing') == nil)\nassert(db:errmsg():find('no such table'))\n"
                  "local ok, err = pcall(db.exec, db, 'select 1', function() error('row failed', 0) end)\n"
                  "assert(not ok and err == 'row failed')\nassert(db:close() == lsqlite3.OK)"),
            "");
}

// A database closed by its own exec's row function would be left open
// for good: the close is refused, and the database closes afterwards.
TEST(ScriptModules, SqliteCloseInsideItsOwnExecIsRefused) {
  Host h;
  EXPECT_EQ(h.Run("local db = lsqlite3.open_memory()\nlocal refused\n"
                  "db:exec('select 1 union all select 2', function()\n"
                  "  local ok, err = pcall(db.close, db)\n  refused = err\n  return 0\nend)\n"
                  "assert(refused:find('cannot be closed inside its own exec'), refused)\n"
                  "assert(db:isopen() and db:close() == lsqlite3.OK and not db:isopen())"),
            "");
}

// SQLite's memory counts against the script's memory cap: an in-memory
// database grown without bound ends the script with the cap's error.
TEST(ScriptModules, SqliteMemoryCountsAgainstTheCap) {
  scripttest::ChildRun run = scripttest::InChild([] {
    Host h;
    h.host.SetMaxMem(16);
    return h.Run("local db = lsqlite3.open_memory()\ndb:exec('create table t(x)')\n"
                 "db:exec('with recursive c(i) as (select 1 union all select i + 1 from c limit 1000000) "
                 "insert into t select randomblob(1000) from c')");
  });
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "Script ran over memory limit of 16777216 bytes.");
  EXPECT_LT(run.peakGrowthKiB, scripttest::kCappedPeakKiB);
}

TEST(ScriptModules, SqliteStopsAtTimeCap) {
  Host h;
  h.host.SetMaxTime(1);
  EXPECT_EQ(h.Run("local db = lsqlite3.open_memory()\n"
                  "db:exec('with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c')"),
            "Script ran over time limit of 00:00:01.");
}

// A TCP socket bound to a free loopback port; its port number.
int BindLoopback(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// One HTTP response for one connection on a loopback port, served by a
// process of its own: the tests fork children of their own while it
// serves, and a fork while another thread of the process allocates can
// leave the child waiting on the sanitizer allocator's lock for ever.
class LoopbackServer {
 public:
  LoopbackServer() {
    port = BindLoopback(fd);
    listen(fd, 1);
    int line[2];
    if (pipe(line) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(line[0]);
      Serve(line[1]);
      _exit(0);
    }
    close(line[1]);
    lineFd = line[0];
  }
  ~LoopbackServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (lineFd >= 0) close(lineFd);
    close(fd);
  }
  // The request's first line, once the one connection was served.
  std::string FirstLine() {
    std::string line;
    char buf[256];
    for (ssize_t n; lineFd >= 0 && (n = read(lineFd, buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
    return line;
  }
  int fd = -1;
  int port = 0;

 private:
  void Serve(int lineOut) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    (void)!write(c, reply.data(), reply.size());
    close(c);
    std::string first = request.substr(0, request.find("\r\n"));
    (void)!write(lineOut, first.data(), first.size());
  }
  pid_t pid = -1;
  int lineFd = -1;
};

TEST(ScriptModules, CurlGetFromLoopback) {
  Host h;
  LoopbackServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/path?q=1";
  std::string code = "local body = {}\nlocal e = lcurl.easy{url = '" + url +
                     "', writefunction = function(s) body[#body + 1] = s end}\n"
                     "assert(e:perform() == e)\nassert(e:getinfo_response_code() == 200)\n"
                     "assert(e:getinfo(lcurl.INFO_CONTENT_TYPE) == 'text/plain')\n"
                     "assert(table.concat(body) == 'hello')\nassert(e:escape('a b') == 'a%20b')\ne:close()";
  EXPECT_EQ(h.Run(code.c_str()), "");
  EXPECT_EQ(server.FirstLine(), "GET /path?q=1 HTTP/1.1");
}

TEST(ScriptModules, CurlFailuresRaiseOrReturn) {
  Host h;
  // A port nothing listens on: bound, never listening.
  int fd = -1;
  std::string url = "http://127.0.0.1:" + std::to_string(BindLoopback(fd)) + "/";
  std::string code = "local ok, err = pcall(function() lcurl.easy{url = '" + url +
                     "'}:perform() end)\nassert(not ok and err:find('%[CURL%-EASY%]'))\n"
                     "local r, e = _G['lcurl.safe'].easy{url = '" + url +
                     "'}:perform()\nassert(r == nil and e:find('Couldn'))\n"
                     "local c = require('cURL.safe')\nlocal r2, e2 = c.easy{url = '" + url +
                     "'}:perform()\nassert(r2 == nil and type(e2) == 'string')";
  EXPECT_EQ(h.Run(code.c_str()), "");
  close(fd);
}

TEST(ScriptModules, CurlStopsAtTimeCap) {
  // A server that accepts and never answers.
  int fd = -1;
  int port = BindLoopback(fd);
  listen(fd, 1);
  Host h;
  h.host.SetMaxTime(1);
  std::string code = "lcurl.easy{url = 'http://127.0.0.1:" + std::to_string(port) + "/'}:perform()";
  EXPECT_EQ(h.Run(code.c_str()), "Script ran over time limit of 00:00:01.");
  EXPECT_NE(h.host.getElapsedTime(), "");
  EXPECT_GE(h.host.GetCurTime(), 1000000000LL);
  close(fd);
}

// The write function of a transfer reaches for its own handle: closing,
// resetting, re-running or reconfiguring it under libcurl is a Lua error,
// and the transfer completes with the whole body.
TEST(ScriptModules, CurlHandleCannotBeChangedInsideItsOwnTransfer) {
  Host h;
  LoopbackServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  std::string code = std::string(scripttest::kAttemptAll) + "local e\nlocal attempts = {\n"
                     "  {'close', function() e:close() end},\n"
                     "  {'reset', function() e:reset() end},\n"
                     "  {'perform', function() e:perform() end},\n"
                     "  {'setopt', function() e:setopt_url('http://127.0.0.1:1/') end},\n"
                     "  {'setopt table', function() e:setopt{writefunction = print} end},\n"
                     "}\nbody = ''\n"
                     "e = lcurl.easy{url = '" + url + "', writefunction = function(s)\n"
                     "  body = body .. s\n  refused = attempt_all(attempts)\nend}\n"
                     "assert(e:perform() == e and e:getinfo_response_code() == 200)\ne:close()";
  ASSERT_EQ(h.Run(code.c_str()), "");
  EXPECT_EQ(h.Global("body"), "hello");
  EXPECT_EQ(h.Global("refused"),
            "close: lcurl: close cannot be called inside a callback of the handle's own transfer|"
            "reset: lcurl: reset cannot be called inside a callback of the handle's own transfer|"
            "perform: lcurl: perform cannot be called inside a callback of the handle's own transfer|"
            "setopt: lcurl: setopt_url cannot be called inside a callback of the handle's own transfer|"
            "setopt table: lcurl: setopt cannot be called inside a callback of the handle's own transfer");
}

// An object and a table whose finalizer calls it become garbage together;
// a callback of that call asks for a collection, which runs the object's
// own finalizer: the object lives until its call has ended, and is freed
// then (a later call finds it gone). Run in a child: before the fix this
// was a use after free.
TEST(ScriptModules, ObjectsOutliveTheirRunningCallsWhenCollected) {
  LoopbackServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  ExpectEachSucceedsInAChild({
      {"curl write function",
       "local e = lcurl.easy{url = '" + url + "', writefunction = function(s)\n"
       "  collectgarbage()\n  body = (body or '') .. s\nend}\n"
       "local holder = setmetatable({e = e}, {__gc = function(h)\n"
       "  done = h.e:perform() == h.e\n  gone = not pcall(h.e.getinfo_response_code, h.e)\nend})\n"
       "e, holder = nil, nil\ncollectgarbage()\ncollectgarbage()\n"
       "assert(done and gone and body == 'hello', tostring(done))"},
      {"sqlite row function",
       "local db = lsqlite3.open_memory()\n"
       "local holder = setmetatable({db = db}, {__gc = function(h)\n  rows = 0\n"
       "  done = h.db:exec('select 1 union all select 2', function()\n"
       "    collectgarbage()\n    rows = rows + 1\n    return 0\n  end)\n"
       "  gone = not pcall(h.db.isopen, h.db)\nend})\n"
       "db, holder = nil, nil\ncollectgarbage()\ncollectgarbage()\n"
       "assert(done == lsqlite3.OK and gone and rows == 2, tostring(done))"},
  });
}

TEST(ScriptModules, CurlWrapperGet) {
  Host h;
  LoopbackServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/w";
  std::string code = "local cURL = require 'cURL'\nlocal got = ''\nlocal e = cURL.easy{url = '" + url +
                     "', httpheader = {['X-Test'] = 'yes'}}\n"
                     "e:perform{writefunction = function(s) got = got .. s end}\n"
                     "assert(got == 'hello' and e:getinfo_response_code() == 200)";
  EXPECT_EQ(h.Run(code.c_str()), "");
}

// A trip is final: after the time cap trips inside one call, the next call
// made with no Lua instruction between (`table.sort` calls its comparator,
// here `pcall`, from C) refuses at once with the trip's error, for every
// call that can wait: no second child runs, no second transfer waits.
TEST(ScriptEngine, ATripIsFinalForEveryBlockingCall) {
  TempDir dir;
  int fd = -1;
  int port = BindLoopback(fd);
  listen(fd, 4);
  std::string count = dir.path + "/count";
  struct Case {
    const char* name;
    std::string setup;  // makes ARG and F: the sort calls F(ARG) twice
  } cases[] = {
      {"os.execute", "F, ARG = os.execute, \"sh -c 'echo ran >> " + count + "; sleep 10'\""},
      {"lcurl", "ARG = lcurl.easy{url = 'http://127.0.0.1:" + std::to_string(port) + "/'}\nF = ARG.perform"},
      {"sqlite", "local db = lsqlite3.open_memory()\nARG = db:prepare('with recursive c(x) as (select 1 union all "
                 "select x + 1 from c) select count(*) from c')\nF = ARG.step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = c.setup + "\ntable.sort({ARG, F, F}, pcall)";
    scripttest::ChildRun run = RunInChild(code, 1);
    EXPECT_TRUE(run.ended) << run.How();
    EXPECT_EQ(run.text, "Script ran over time limit of 00:00:01.");
  }
  std::ifstream in(count);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "ran\n");
  close(fd);
}

// Reading and compiling a long chunk runs no instruction, and a long
// comment allocates nothing: load (of a string or of a reader's pieces)
// and loadfile ask the caps between the pieces they read, so a cap that
// passes meanwhile stops the script there, not after the chunk is made.
TEST(ScriptEngine, LoadingALongChunkStopsAtTheTimeCap) {
  TempDir dir;
  const std::string comment = "--" + std::string(8 << 20, 'x') + "\n";
  const std::string file = dir.File("long.lua", comment);
  const struct {
    const char* name;
    std::string code;
  } cases[] = {
      {"load of a string", "local f = load(COMMENT)"},
      {"load of a reader's pieces",
       "local n = 0\nlocal f = load(function() n = n + 1 if n == 1 then return COMMENT end end)"},
      {"loadfile", "local f = loadfile('" + file + "')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.host.SetMaxTime(1);
    lua_pushlstring(h.L(), comment.data(), comment.size());
    lua_setglobal(h.L(), "COMMENT");
    // Past the cap without coming back to a check.
    lua_register(h.L(), "sleep_past_the_cap", [](lua_State*) {
      usleep(1200000);
      return 0;
    });
    std::string code = "sleep_past_the_cap()\n" + c.code + "\nloaded = true";
    EXPECT_EQ(h.Run(code.c_str()), "Script ran over time limit of 00:00:01.");
    EXPECT_EQ(lua_getglobal(h.L(), "loaded"), LUA_TNIL);
    lua_pop(h.L(), 1);
  }
  // Otherwise they answer as Lua's own.
  Host h;
  EXPECT_EQ(h.Run(R"lua(
    local function fails(...) local f, err = load(...) assert(f == nil) return err end
    assert(load('return 1 + 1')() == 2 and load('return ...', 'name', 'b')(7) == 7)
    local parts = {'return ', 'x', ' + ', '1'}
    local i = 0
    local f = load(function() i = i + 1 return parts[i] end, '=parts', 't', {x = 41})
    assert(f() == 42)
    i = 0
    assert(load(function() i = i + 1 if i == 1 then return 'return 5' end return '' end)() == 5)
    assert(load(function() return nil end)() == nil)
    assert(fails('x = ', '=chunk') == "chunk:1: unexpected symbol near <eof>")
    assert(fails('x = ') == [[[string "x = "]:1: unexpected symbol near <eof>]])
    assert(fails(function() return {} end):find('reader function must return a string', 1, true))
    assert(fails(string.dump(function() end)):find('attempt to load a binary chunk'))
    assert(fails(function() error('reader failed') end):find('reader failed'))
    assert(not pcall(load, {}))
    local env = {}
    load('y = 3', 'n', 't', env)()
    assert(env.y == 3 and y == nil)
    assert(fails(12) == [[[string "12"]:1: unexpected symbol near '12']])
  )lua"),
            "");
}

// One library call runs within the caps: an empty string.rep makes nothing
// whatever its count, and the shifts of table.move, table.insert and
// table.remove stop at the time cap, over metamethods that are C functions
// (no Lua instruction runs) and over a plain table whose __len answers
// near 2^63 (nothing is called, nothing allocated). All answer as Lua's do.
TEST(ScriptEngine, SingleLibraryCallsAreBounded) {
  ExpectEachSucceedsInAChild({
      {"rep", R"(
        assert(string.rep('', math.maxinteger) == '' and string.rep('', 2^31) == '')
        assert(string.rep('', math.maxinteger, '') == '' and ('x'):rep(0) == '' and ('x'):rep(-5) == '')
        assert(string.rep('ab', 3) == 'ababab' and string.rep('ab', 3, ',') == 'ab,ab,ab')
        assert(string.rep('', 3, ',') == ',,' and string.rep('x', 1, ',') == 'x')
        assert(not pcall(string.rep, 'x', math.maxinteger) and not pcall(string.rep, 'x', 1.5))
        assert(#string.rep('abc', 300000) == 900000)
      )"},
      {"move", R"(
        local function same(a, b) return table.concat(a, ',') == b end
        assert(same(table.move({1, 2, 3, 4, 5}, 1, 3, 3), '1,2,1,2,3'))
        assert(same(table.move({1, 2, 3, 4, 5}, 3, 5, 1), '3,4,5,4,5'))
        assert(same(table.move({1, 2, 3}, 1, 3, 2, {9}), '9,1,2,3'))
        assert(same(table.move({1, 2}, 2, 1, 1), '1,2'))
        local seen = {}
        local proxy = setmetatable({}, {__index = function(_, k) return k * 10 end,
                                        __newindex = function(_, k, v) seen[k] = v end})
        table.move(proxy, 1, 3, 5, proxy)
        assert(seen[5] == 10 and seen[7] == 30)
        assert(not pcall(table.move, {}, 1, math.maxinteger, 2) and not pcall(table.move, 1, 1, 1, 1))
      )"},
      {"insert and remove", R"lua(
        local function same(a, b) return table.concat(a, ',') == b end
        local function fails(f, ...)
          local ok, err = pcall(f, ...)
          return not ok and err:gsub('^.-:%d+: ', '')
        end
        local t = {1, 2, 3}
        table.insert(t, 4)
        table.insert(t, 1, 0)
        table.insert(t, 3, 'x')
        assert(same(t, '0,1,x,2,3,4'))
        assert(table.remove(t, 1) == 0 and table.remove(t) == 4 and table.remove(t, 2) == 'x')
        assert(same(t, '1,2,3') and table.remove({}) == nil and table.remove({}, 1) == nil)
        local seen = {}
        local proxy = setmetatable({}, {__index = function(_, k) return k end, __len = function() return 3 end,
                                        __newindex = function(_, k, v) seen[#seen + 1] = k .. '=' .. tostring(v) end})
        table.insert(proxy, 2, 'y')
        assert(table.remove(proxy, 1) == 1)
        assert(same(seen, '4=3,3=2,2=y,1=2,2=3,3=nil'), table.concat(seen, ' '))
        assert(fails(table.insert, {}, 3, 1) == "bad argument #2 to 'table.insert' (position out of bounds)")
        assert(fails(table.insert, {}, 1, 2, 3) == "wrong number of arguments to 'insert'")
        assert(fails(table.remove, {}, 5) == "bad argument #1 to 'table.remove' (position out of bounds)")
        assert(fails(table.insert, 1, 1) == "bad argument #1 to 'table.insert' (table expected, got number)")
        assert(fails(table.remove, setmetatable({}, {__len = function() return 1.5 end})) ==
               'object length is not an integer')
      )lua"},
  });
  scripttest::ChildRun rep =
      RunInChild("string.rep('', math.maxinteger)\nstring.rep('', 2^31, '')\nwhile true do end", 1, 64);
  EXPECT_TRUE(rep.ended) << rep.How();
  EXPECT_EQ(rep.text, "Script ran over time limit of 00:00:01.");
  // Loops of library functions over proxies whose metamethods are C
  // functions, or over a plain table that only claims a length: no Lua
  // instruction runs, nothing is allocated.
  const char* proxy = "local t = setmetatable({}, {__index = rawequal, __newindex = rawequal, "
                      "__len = function() return (1 << 31) - 2 end})\n";
  const char* claimed = "local t = setmetatable({}, {__len = function() return math.maxinteger - 1 end})\n";
  const struct {
    const char* table;
    const char* call;
  } loops[] = {
      {proxy, "table.move(t, 1, math.maxinteger - 1, 2)"}, {proxy, "table.move({}, 1, math.maxinteger - 1, 2)"},
      {proxy, "table.sort(t, rawequal)"}, {proxy, "table.insert(t, 1, true)"}, {proxy, "table.remove(t, 1)"},
      {claimed, "table.insert(t, 1, true)"}, {claimed, "table.remove(t, 1)"},
  };
  for (const auto& loop : loops) {
    scripttest::ChildRun run = RunInChild(std::string(loop.table) + loop.call, 1, 64, 60);
    EXPECT_TRUE(run.ended) << run.How() << loop.table << loop.call;
    EXPECT_EQ(run.text, "Script ran over time limit of 00:00:01.") << loop.table << loop.call;
  }
}

// A child of os.execute that leaves its process group (here: joins the
// host's) and ignores SIGTERM is ended by its own id at the cap, and the
// wait for it ends.
TEST(ScriptEngine, OsExecuteChildThatLeavesItsGroupIsStopped) {
  TempDir dir;
  std::string pidFile = dir.path + "/pid";
  std::string code = "os.execute(\"perl -e '$SIG{TERM} = q(IGNORE); setpgrp(0, getpgrp(getppid())) or die; "
                     "open(my $f, q(>), q(" + pidFile + ")); print $f $$; close($f); sleep 60'\")";
  scripttest::ChildRun run = scripttest::InChild(
      [&] {
        Host h;
        h.host.SetMaxTime(2);
        return h.Run(code.c_str());
      },
      40);
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "Script ran over time limit of 00:00:02.");
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), -1);
}

// SQLite's steps that one call cannot interrupt are bounded: instr,
// replace and trim find their pattern or set in time linear in their text,
// printf writes a long %c at once (or fails at once when it is too long),
// all answering as SQLite's do (sqltext_test.cpp), and LIKE and GLOB take
// patterns of at most 64 bytes. Each long step below, run under a 20 s cap
// (a busy machine's margin), succeeds: SQLite's own ran for minutes, or 2^31
// appends, and the run then ended with the cap's error.
TEST(ScriptModules, SqliteSingleStepsAreBounded) {
  ExpectEachSucceedsInAChild({{"instr", R"lua(
    local db = lsqlite3.open_memory()
    local function one(sql)
      for v in db:urows('select ' .. sql) do return v end
    end
    local cases = {
      {"instr('hello', 'l')", 3}, {"instr('hello', 'z')", 0}, {"instr('hello', '')", 1},
      {"instr('', 'a')", 0}, {"instr('héllo', 'l')", 3}, {"instr('aé', 'é')", 2},
      {"instr(x'00010203', x'0203')", 3}, {"instr(x'c3a9', x'a9')", 2}, {"instr(12345, 34)", 3},
      {"instr(null, 'a')", nil}, {"instr('a', null)", nil}, {"instr('abcabc', 'cab')", 3},
    }
    for _, c in ipairs(cases) do
      local got = one(c[1])
      assert(got == c[2], c[1] .. ' = ' .. tostring(got))
    end
    local long = "'" .. string.rep('%a', 33) .. "'"
    assert(db:exec('select 1 where \'a\' like ' .. long) ~= lsqlite3.OK)
    assert(db:exec('select 1 where \'a\' glob ' .. long:gsub('%%', '*')) ~= lsqlite3.OK)
    assert(db:exec("select 1 where 'a' like '" .. string.rep('%', 63) .. "a'") == lsqlite3.OK)
  )lua"}});
  const struct {
    const char* sql;
    const char* answer;
  } steps[] = {
      {"select instr(A, N)", "0"},
      {"select length(replace(A, N, 'x'))", "4194304"},
      {"select length(trim(A, S))", "0"},
      {"select length(rtrim(A, S))", "0"},
      {"select length(ltrim(A || 'x', S))", "1"},
      {"select coalesce(printf('%.*c', 2147483647, 'x'), 'none')", "none"},
  };
  for (const auto& step : steps) {
    // A: 4 MiB of 'a'; N: 2 MiB of 'a' and a 'b'; S: 2 MiB of 'b' and an 'a'.
    std::string code = std::string("local db = lsqlite3.open_memory()\n") +
                       "db:exec(\"create temp table t(A, N, S)\")\n"
                       "local stmt = db:prepare('insert into t values (?, ?, ?)')\n"
                       "stmt:bind_values(('a'):rep(1 << 22), ('a'):rep(1 << 21) .. 'b', ('b'):rep(1 << 21) .. 'a')\n"
                       "assert(stmt:step() == lsqlite3.DONE)\nstmt:finalize()\n"
                       "for got in db:urows(\"" + step.sql + " from t\") do\n"
                       "  assert(tostring(got) == '" + step.answer + "', got)\nend";
    scripttest::ChildRun run = RunInChild(code, 20, 64, 120);
    EXPECT_TRUE(run.ended) << run.How() << step.sql;
    EXPECT_EQ(run.text, "") << step.sql;
  }
}

}  // namespace
