// The script engine: building an engine with every library, binding and
// preload, beside a bare Lua state; see README.md.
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

}  // namespace

BENCHMARK_MAIN();
