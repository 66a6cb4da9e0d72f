// The error classes as scripts see them.
#include <gtest/gtest.h>

#include "clientlib/script/libs/q7api/q7api.h"
#include "clientlib/script/libs/q7api/q7api_test.h"
#include "clientlib/script/scripttest.h"

namespace {

using scripttest::Host;

// Each row is a whole script with its own asserts. Fmt lists the newest message first, so setting
// 'a' and then 'b' reads 'b\na\n', while the severity stays at the higher value 3. In the
// warning's id, 536870912 is 2 shifted left by 28 bits: severity 2 with the other fields zero. In
// the CheckId row the ids match although their texts differ ('x' against 'a' and 'b').
TEST(ErrorLua, ScriptsSetReadAndFormatErrors) {
  struct Case {
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {"a new error is empty",
       "local E = Orlith.Core.Q7API.Error\nlocal e = E.new()\n"
       "assert(e:Fmt() == '' and e:GetErrorCount() == 0 and e:GetId(0) == nil and e:FmtSeverity() == 'empty')\n"
       "assert(e:Test() == false and tostring(e) == '')"},
      {"a warning",
       "local S = Orlith.Core.Q7API.ErrorSeverity\nlocal e = Orlith.Core.Q7API.Error.new()\n"
       "e:Set(S.E_WARN, 'w')\nassert(e:Test() == true and e:IsWarning() == 1 and e:IsError() == 0)\n"
       "assert(e:Fmt() == 'w\\n' and e:FmtSeverity() == 'warning')"},
      {"the most severe message decides",
       "local S = Orlith.Core.Q7API.ErrorSeverity\nlocal e = Orlith.Core.Q7API.Error.new()\n"
       "e:Set(S.E_FAILED, 'a')\ne:Set(S.E_INFO, 'b')\n"
       "assert(e:GetSeverity() == 3 and e:GetErrorCount() == 2 and e:Fmt() == 'b\\na\\n')"},
      {"fatal reads as error",
       "local e = Orlith.Core.Q7API.Error.new()\ne:Set(4, 'x')\nassert(e:FmtSeverity() == 'error' and e:IsFatal() == 1)"},
      {"at most twenty messages, the last replaces the twentieth",
       "local e = Orlith.Core.Q7API.Error.new()\nfor i = 1, 21 do e:Set(3, 'm' .. i) end\n"
       "assert(e:GetErrorCount() == 20 and e:GetId(19):fmt() == 'm21')"},
      {"Clear resets the severity only",
       "local e = Orlith.Core.Q7API.Error.new()\ne:Set(3, 'a')\nlocal id = e:GetId(0)\ne:Clear()\n"
       "assert(e:Fmt() == '' and e:Test() == false and e:CheckIds(id) == 0)\n"
       "assert(e:GetErrorCount() == 1 and e:GetId(0):fmt() == 'a')"},
      {"the id of a warning",
       "local e = Orlith.Core.Q7API.Error.new()\ne:Set(2, 'w')\nlocal id = e:GetId(0)\n"
       "assert(id:Severity() == 2 and id:code() == 536870912 and id:SubCode() == 0 and id:SubSystem() == 0)\n"
       "assert(id:Generic() == 0 and id:ArgCount() == 0 and id:UniqueCode() == 0)"},
      {"CheckId looks at the first message, CheckIds at all",
       "local E = Orlith.Core.Q7API.Error\nlocal other = E.new()\nother:Set(3, 'x')\n"
       "local e = E.new()\ne:Set(3, 'a')\ne:Set(3, 'b')\n"
       "assert(e:CheckId(other:GetId(0)) == 1 and e:CheckIds(other:GetId(0)) == 1)\n"
       "assert(E.new():CheckIds(other:GetId(0)) == 0)"},
      {"a clone is independent",
       "local e = Orlith.Core.Q7API.Error.new()\ne:Set(3, 'a')\nlocal c = e:clone()\ne:Clear()\ne:Set(2, 'z')\n"
       "assert(c:Fmt() == 'a\\n' and c:GetSeverity() == 3)"},
      {"an id outlives its error",
       "local e = Orlith.Core.Q7API.Error.new()\ne:Set(3, 'kept')\nlocal id = e:GetId(0)\ne = nil\n"
       "collectgarbage()\ncollectgarbage()\nassert(id:fmt() == 'kept')"},
      {"the format text is the error's own",
       "local e = Orlith.Core.Q7API.Error.new()\ndo local t = string.rep('q', 40) .. 'x'\ne:Set(3, t) end\n"
       "for i = 1, 1000 do local _ = string.rep('z', 41) .. i end\ncollectgarbage()\ncollectgarbage()\n"
       "assert(e:Fmt() == string.rep('q', 40) .. 'x\\n')"},
      {"a new ErrorId", "local id = Orlith.Core.Q7API.ErrorId.new()\nassert(id:code() == 0 and id:fmt() == '')"},
  };
  // The limit row sets 21 messages: the count stops at 20 and index 19, the last slot, reads 'm21'
  // because the final Set overwrote 'm20'.
  for (const Case& c : cases) {
    // A fresh host for each row keeps globals and garbage of one script from reaching the next.
    Host h;
    // A failed assert inside the script comes back from Run as text, so comparing with the empty
    // string checks the asserts too.
    EXPECT_EQ(h.Run(c.code), "") << c.name;
  }
}

// The rows cover a write to the read-only table, a severity above 4 (the rows above accept 4), a
// string where an integer is due ('2' is not converted), a method called without its object, and a
// missing format text.
TEST(ErrorLua, MisuseRaisesLuaErrors) {
  const char* cases[] = {
      "Orlith.Core.Q7API.ErrorSeverity.E_WARN = 7",
      "local e = Orlith.Core.Q7API.Error.new()\ne:Set(5, 'x')",
      "local e = Orlith.Core.Q7API.Error.new()\ne:Set('2', 'x')",
      "local e = Orlith.Core.Q7API.Error.new()\ne.Fmt()",
      "local e = Orlith.Core.Q7API.Error.new()\ne:Set(2)",
  };
  for (const char* code : cases) {
    Host h;
    EXPECT_NE(h.Run(code), "") << code;
  }
  // The refused write must also leave no trace: after the pcall E_WARN still reads 2. The loop
  // counts zero entries, so the constants can be read by name but pairs does not list them.
  Host h;
  EXPECT_EQ(h.Run("pcall(function() Orlith.Core.Q7API.ErrorSeverity.E_WARN = 7 end)\n"
                  "assert(Orlith.Core.Q7API.ErrorSeverity.E_WARN == 2)\n"
                  "local n = 0\nfor _ in pairs(Orlith.Core.Q7API.ErrorSeverity) do n = n + 1 end\nassert(n == 0)"),
            "");
}

// Lua compares tables by identity, so these asserts hold when both names lead to the same class
// object; a second class with equal contents would fail them.
TEST(ErrorLua, LevelOneAliases) {
  Host h(1);
  EXPECT_EQ(h.Run("assert(Tarnwell.Error == Orlith.Core.Q7API.Error)\n"
                  "assert(Tarnwell.ErrorSeverity == Orlith.Core.Q7API.ErrorSeverity)\n"
                  "assert(Tarnwell.FileSysLua == Orlith.Core.Q7API.FileSys)\n"
                  "assert(Tarnwell.ClientUserLua == Orlith.Core.Q7API.ClientUser)\n"
                  "assert(Tarnwell.ClientApiLua == Orlith.Core.Q7API.ClientApi)"),
            "");
}

}  // namespace
