// The script engine: building an engine with every library, binding and
// preload, beside a bare Lua state; one call of a script function from
// C++, without a time cap and under one (each such entry is then watched
// by the backstop); see README.md.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include "clientlib/script/q7script.h"

namespace {

void BM_EngineCreate(benchmark::State& state) {
  for (auto _ : state) {
    Error e;
    q7script host(Q7SCRIPT_LUA_53, 1, &e);
    benchmark::DoNotOptimize(host.GetImpl());
  }
}
BENCHMARK(BM_EngineCreate)->Unit(benchmark::kMicrosecond);

void BM_BareLuaState(benchmark::State& state) {
  for (auto _ : state) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    benchmark::DoNotOptimize(L);
    lua_close(L);
  }
}
BENCHMARK(BM_BareLuaState)->Unit(benchmark::kMicrosecond);

// Argument: the time cap in seconds (0: none).
void BM_ScriptFunctionCall(benchmark::State& state) {
  Error e;
  q7script host(Q7SCRIPT_LUA_53, 1, &e);
  host.SetMaxTime(static_cast<unsigned>(state.range(0)));
  host.doStr("function answer() return 1 end", &e);
  for (auto _ : state) {
    Error run;
    benchmark::DoNotOptimize(host.doScriptFn("answer", &run));
  }
}
BENCHMARK(BM_ScriptFunctionCall)->Arg(0)->Arg(3600)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
