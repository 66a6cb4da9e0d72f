// Helpers of the script tests: a host with a Lua engine, and runs whose
// failure text is easy to compare.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "clientlib/script/q7script.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/support/strbuf.h"

namespace scripttest {

inline std::string Text(const Error& e) {
  StrBuf buf;
  e.Fmt(buf);
  return std::string(buf.Text(), buf.Length());
}

// Lua: attempt_all(list) calls each {name, function} of list in protected
// mode and answers "name: ran" or "name: <error without its position>",
// joined by "|".
inline constexpr const char* kAttemptAll = R"(
function attempt_all(list)
  local out = {}
  for _, a in ipairs(list) do
    local ok, err = pcall(a[2])
    out[#out + 1] = a[1] .. ': ' .. (ok and 'ran' or tostring(err):gsub('^.-:%d+: ', ''))
  end
  return table.concat(out, '|')
end
)";

struct Host {
  explicit Host(int api = 2) : host(Q7SCRIPT_LUA_53, api, &e) { EXPECT_FALSE(e.Test()) << Text(e); }

  lua_State* L() { return static_cast<lua_State*>(host.GetImpl()->getState()); }

  // Runs code; "" when it succeeded, else the error's text.
  std::string Run(const char* code) {
    Error run;
    bool ok = host.doStr(code, &run);
    EXPECT_EQ(ok, !run.Test()) << code << ": " << Text(run);
    return ok ? "" : Text(run);
  }

  // The global name's value as a string ("nil" when absent), via tostring.
  std::string Global(const char* name) {
    std::string code = std::string("__probe = tostring(") + name + ")";
    EXPECT_EQ(Run(code.c_str()), "");
    lua_getglobal(L(), "__probe");
    std::string out = lua_tostring(L(), -1) ? lua_tostring(L(), -1) : "";
    lua_pop(L(), 1);
    return out;
  }

  Error e;
  q7script host;
};

}  // namespace scripttest
