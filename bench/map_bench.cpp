// View maps: translating paths through a 1,000-line view with the search
// tree beside trying every line from the top, and disambiguating the view.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clientlib/map/maptable.h"

namespace {

// A view shaped like a large game project's: one broad line, per-folder
// lines, flattened file-type lines and excluded scratch folders.
void BuildView(MapTable& t) {
  // Inserted first, so it ranks below every later line and decides only the paths that no narrower
  // line matches.
  t.Insert(StrRef("//depot/proj/..."), StrRef("//ws/..."), MfMap);
  char l[96], r[96];
  for (int i = 1; i < 1000; ++i) {
    // The 999 values of i give distinct folder pairs: i = 407 becomes d7/s2. Folder d0/s0 gets no
    // line, since i starts at 1.
    int d = i % 200, sub = i / 200;
    MapFlag f = MfMap;
    // Tested before the multiples of 7, so i = 70 becomes an exclusion and not a flattened line.
    if (i % 10 == 0) {
      snprintf(l, sizeof(l), "//depot/proj/d%d/s%d/tmp/...", d, sub);
      snprintf(r, sizeof(r), "//ws/d%d/s%d/tmp/...", d, sub);
      f = MfUnmap;
    } else if (i % 7 == 0) {
      snprintf(l, sizeof(l), "//depot/proj/d%d/s%d/*.txt", d, sub);
      snprintf(r, sizeof(r), "//ws/flat/d%d/s%d/*.txt", d, sub);
    } else {
      snprintf(l, sizeof(l), "//depot/proj/d%d/s%d/...", d, sub);
      snprintf(r, sizeof(r), "//ws/d%d/s%d/...", d, sub);
    }
    t.Insert(StrRef(l), StrRef(r), f);
  }
}

std::vector<std::string> Paths(int n) {
  std::vector<std::string> out;
  // The fixed seed makes path i the same in every run, so the linear case's 10,000 paths are the
  // first 10,000 of the tree case.
  uint32_t x = 12345;
  for (int i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The low bits of this generator repeat after short cycles, so they are dropped before the
    // remainders are taken.
    uint32_t r = x >> 8;
    // The ranges overshoot the view on purpose: d200 to d229 and s5 have no line of their own and
    // fall to the broad one.
    std::string p = "//depot/proj/d" + std::to_string(r % 230) + "/s" + std::to_string(r / 230 % 6);
    if (r % 11 == 0) p += "/tmp";
    p += "/sub" + std::to_string(r % 13) + "/file" + std::to_string(i) + (r % 3 ? ".txt" : ".uasset");
    out.push_back(p);
  }
  return out;
}

void BM_TranslateTree(benchmark::State& state) {
  MapTable t;
  BuildView(t);
  auto paths = Paths(static_cast<int>(state.range(0)));
  StrBuf to;
  t.Translate(LHS, StrRef("//depot/proj/x"), to);  // builds the tree
  int mapped = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports one pass over the paths and not a sum over
    // iterations.
    mapped = 0;
    for (auto& p : paths) mapped += t.Translate(LHS, StrRef(p.c_str(), static_cast<int>(p.size())), to) != nullptr;
    benchmark::DoNotOptimize(mapped);
  }
  state.counters["mapped"] = mapped;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_TranslateTree)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every line from the highest down until one matches: what the tree saves.
void BM_TranslateLinear(benchmark::State& state) {
  MapTable t;
  BuildView(t);
  auto paths = Paths(static_cast<int>(state.range(0)));
  std::vector<MapItem*> lines;
  // Collected before timing, so the loop pays for matching and not for walking the table's own
  // links.
  for (MapItem* m = t.Get(0); m; m = t.GetNext(m)) lines.push_back(m);
  StrBuf to;
  int mapped = 0;
  for (auto _ : state) {
    mapped = 0;
    for (auto& p : paths) {
      StrRef path(p.c_str(), static_cast<int>(p.size()));
      for (MapItem* m : lines) {
        if (!t.Match(m->Ths(LHS), path)) continue;
        mapped += t.Translate(m, LHS, path, to);
        // The first match settles the path even if it is an exclusion; going on would let a lower
        // line map it.
        break;
      }
    }
    benchmark::DoNotOptimize(mapped);
  }
  state.counters["mapped"] = mapped;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_TranslateLinear)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Disambiguate(benchmark::State& state) {
  MapTable view;
  BuildView(view);
  int lines = 0;
  for (auto _ : state) {
    // Disambiguate changes the table, so each pass starts from a new copy of the view; the copying
    // is timed too.
    MapTable t;
    t = view;
    t.Disambiguate();
    lines = t.Count();
  }
  state.counters["lines"] = lines;
}
BENCHMARK(BM_Disambiguate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
