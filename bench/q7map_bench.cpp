// View maps from Lua: 100,000 paths translated through a 50-line view by a
// script through `Q7.Map`, beside the same translation through MapApi from
// C++; see README.md.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "clientlib/map/mapapi.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/script/libs/q7-lua/q7lua.h"
#include "clientlib/script/q7script.h"
#include "clientlib/script/q7script53.h"

namespace {

// One broad line, per-folder lines and excluded scratch folders.
std::vector<std::pair<std::string, std::string>> ViewLines() {
  std::vector<std::pair<std::string, std::string>> lines{{"//depot/proj/...", "//ws/..."}};
  char l[96], r[96];
  for (int i = 1; i < 50; ++i) {
    bool exclude = i % 10 == 0;
    snprintf(l, sizeof(l), "%s//depot/proj/d%d/...", exclude ? "-" : "", i);
    snprintf(r, sizeof(r), "//ws/dir%d/...", i);
    lines.emplace_back(l, r);
  }
  return lines;
}

// Depot paths of a game project: folders several levels deep and asset
// names of some length (most translated paths are above 40 bytes). With
// `shortNames` the same folders hold names like "f123.txt", so most
// translated paths are between 32 and 40 bytes.
std::vector<std::string> Paths(int n, bool shortNames) {
  static const char* const kKinds[] = {"Textures/T_", "Meshes/SM_", "Materials/M_", "Animations/A_", "Audio/S_"};
  std::vector<std::string> out;
  uint32_t x = 2463534242u;
  for (int i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::string p = "//depot/proj/d" + std::to_string(x % 60) + "/";
    if (shortNames) {
      p += "s" + std::to_string(x % 7) + "/f" + std::to_string(i) + ".txt";
    } else {
      p += std::string("Content/") + kKinds[x % 5] + "Asset_" + std::to_string(x % 9973) + "_v" + std::to_string(i) +
           (x % 3 ? ".uasset" : ".png");
    }
    out.push_back(std::move(p));
  }
  return out;
}

void BM_MapApiTranslate(benchmark::State& state) {
  MapApi map;
  for (const auto& [l, r] : ViewLines()) {
    MapType t = l[0] == '-' ? MapExclude : MapInclude;
    std::string left = t == MapExclude ? l.substr(1) : l;
    map.Insert(StrRef(left.c_str()), StrRef(r.c_str()), t);
  }
  auto paths = Paths(static_cast<int>(state.range(0)), state.range(1) != 0);
  StrBuf to;
  int mapped = 0;
  for (auto _ : state) {
    mapped = 0;
    for (const std::string& p : paths)
      mapped += map.Translate(StrRef(p.c_str(), static_cast<int>(p.size())), to, MapLeftRight);
    benchmark::DoNotOptimize(mapped);
  }
  state.counters["mapped"] = mapped;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_MapApiTranslate)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

void SetStrings(lua_State* L, const char* name, const std::vector<std::string>& items) {
  lua_createtable(L, static_cast<int>(items.size()), 0);
  for (size_t i = 0; i < items.size(); ++i) {
    lua_pushlstring(L, items[i].data(), items[i].size());
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setglobal(L, name);
}

// The script's loop over the paths with `call` as the body's call, in a
// state that also holds the map of the view.
void RunLuaLoop(benchmark::State& state, const char* call) {
  Q7Lua::InstallBindingSteps();
  Error e;
  q7script host(Q7SCRIPT_LUA_53, 2, &e);
  auto* L = static_cast<lua_State*>(host.GetImpl()->getState());
  std::vector<std::string> lines;
  for (const auto& [l, r] : ViewLines()) lines.push_back(l + " " + r);
  SetStrings(L, "lines", lines);
  SetStrings(L, "paths", Paths(static_cast<int>(state.range(0)), state.range(1) != 0));
  std::string script =
      "map = Q7.Map.new()\n"
      "for _, line in ipairs(lines) do map:insert(line) end\n"
      "function run()\n"
      "  local m, ps, n, sub = map, paths, 0, string.sub\n"
      "  for i = 1, #ps do if " +
      std::string(call) +
      " then n = n + 1 end end\n"
      "  mapped = n\n"
      "end\n";
  host.doStr(script.c_str(), &e);
  for (auto _ : state) {
    host.doStr("run()", &e);
  }
  if (e.Test()) state.SkipWithError("the script failed");
  lua_getglobal(L, "mapped");
  state.counters["mapped"] = static_cast<double>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  SetLuaBindingSteps(nullptr);
}

void BM_LuaMapTranslate(benchmark::State& state) { RunLuaLoop(state, "m:translate(ps[i])"); }
BENCHMARK(BM_LuaMapTranslate)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

// The same loop calling a library function that returns a new string of
// about the translated length (the path less its first six bytes, where the
// view turns "//depot/proj/dN" into "//ws/dirN"), without translating: what
// the script pays per path for the loop, a call and a result string.
void BM_LuaStringLoop(benchmark::State& state) { RunLuaLoop(state, "sub(ps[i], 7)"); }
BENCHMARK(BM_LuaStringLoop)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
