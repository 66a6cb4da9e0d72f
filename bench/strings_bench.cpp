// The client library's strings and sort beside the standard library:
// appends to a StrBuf beside std::string, SCompare in the insensitive mode
// beside strcasecmp, and VVarArray::Sort of 10^6 depot paths beside std::sort
// with the same comparison.

#include <benchmark/benchmark.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "clientlib/support/strbuf.h"
#include "clientlib/support/vararray.h"

namespace {

// --- appends ---------------------------------------------------------------

// Pieces of the sizes a command builds its messages from.
const std::vector<std::string>& Pieces() {
  // Built on the first call and shared from then on. The fixed seed gives both append benchmarks
  // the same pieces, and both fetch them before their timed loop, so building them is not
  // measured.
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> p;
    std::mt19937 rng(1);
    // Lengths run from 1 to 40, so no piece is empty. The letter cycles through the alphabet: i =
    // 27 gives 27 % 26 = 1, a run of 'b'.
    for (int i = 0; i < 1024; ++i) p.emplace_back(1 + rng() % 40, static_cast<char>('a' + i % 26));
    return p;
  }();
  return pieces;
}

// The buffer is created inside the timed loop, so each iteration pays for growing from empty as
// well as for copying.
void BM_StrBufAppend(benchmark::State& state) {
  const auto& pieces = Pieces();
  const int64_t n = state.range(0);
  for (auto _ : state) {
    StrBuf b;
    for (int64_t i = 0; i < n; ++i) {
      // The mask wraps the index over the 1024 pieces: i = 1024 maps back to 0. It works only
      // while the piece count is a power of two and the mask is one less.
      const std::string& p = pieces[static_cast<size_t>(i) & 1023];
      b.Append(p.data(), static_cast<int>(p.size()));
    }
    benchmark::DoNotOptimize(b.Text());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StrBufAppend)->Arg(16)->Arg(1024)->Arg(1 << 20);

void BM_StdStringAppend(benchmark::State& state) {
  const auto& pieces = Pieces();
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::string b;
    for (int64_t i = 0; i < n; ++i) b.append(pieces[static_cast<size_t>(i) & 1023]);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdStringAppend)->Arg(16)->Arg(1024)->Arg(1 << 20);

// Numbers are the other common append (variable values, counts).
void BM_StrBufAppendNumbers(benchmark::State& state) {
  for (auto _ : state) {
    StrBuf b;
    // The largest product is 1023 * 7919 = 8101137, well inside int, so the numbers have one to
    // seven digits.
    for (int i = 0; i < 1024; ++i) b << i * 7919;
    benchmark::DoNotOptimize(b.Text());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_StrBufAppendNumbers);

void BM_StdStringAppendNumbers(benchmark::State& state) {
  for (auto _ : state) {
    std::string b;
    // The temporary string from to_string is part of the measured cost.
    for (int i = 0; i < 1024; ++i) b += std::to_string(i * 7919);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_StdStringAppendNumbers);

// --- comparisons ------------------------------------------------------------

// Depot paths that share long prefixes and differ in case now and then, as
// the paths of one workspace do.
std::vector<std::string> MakePaths(size_t n, unsigned seed) {
  // "Art" and "art" are equal when case is folded and differ when it is not. The modulus below
  // must match the number of entries.
  static const char* const dirs[] = {"Art", "art", "Textures", "Models", "Audio", "Levels", "src", "Source"};
  std::mt19937 rng(seed);
  std::vector<std::string> paths;
  paths.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string p = "//depot/Game/";
    int depth = 1 + static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) {
      p += dirs[rng() % 8];
      p += '/';
    }
    // The extension's case varies too, giving paths such as //depot/Game/art/src/file_42.PNG.
    // Nothing prevents duplicates.
    p += "file_" + std::to_string(rng() % 100000) + (rng() % 2 ? ".png" : ".PNG");
    paths.push_back(std::move(p));
  }
  return paths;
}

const std::vector<std::string>& ComparePaths() {
  static const std::vector<std::string> paths = MakePaths(4096, 7);
  return paths;
}

// Compares every path with the next one through compare.
template <typename Compare>
void ComparePairs(benchmark::State& state, Compare compare) {
  const auto& paths = ComparePaths();
  int64_t sum = 0;
  for (auto _ : state) {
    // Each result counts as 0 or 1, and the sum keeps the comparisons from being optimized away.
    // Writing i + 1 < size() rather than i < size() - 1 avoids unsigned wraparound on an empty
    // list. 4096 paths make 4095 comparisons.
    for (size_t i = 0; i + 1 < paths.size(); ++i) sum += compare(paths[i].c_str(), paths[i + 1].c_str()) < 0;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size() - 1));
}

void BM_SCompareInsensitive(benchmark::State& state) {
  // The folding mode is static state that outlives this benchmark, so it is set here, before the
  // timed loop, rather than assumed.
  StrPtr::SetCaseFolding(StrPtr::ST_WINDOWS);
  ComparePairs(state, [](const char* a, const char* b) { return StrPtr::SCompare(a, b); });
}
BENCHMARK(BM_SCompareInsensitive);

void BM_Strcasecmp(benchmark::State& state) { ComparePairs(state, strcasecmp); }
BENCHMARK(BM_Strcasecmp);

void BM_SCompareSensitive(benchmark::State& state) {
  StrPtr::SetCaseFolding(StrPtr::ST_UNIX);
  ComparePairs(state, [](const char* a, const char* b) { return StrPtr::SCompare(a, b); });
  // Puts the shared mode back to insensitive, so that code running later does not inherit the
  // sensitive one.
  StrPtr::SetCaseFolding(StrPtr::ST_WINDOWS);
}
BENCHMARK(BM_SCompareSensitive);

void BM_Strcmp(benchmark::State& state) { ComparePairs(state, strcmp); }
BENCHMARK(BM_Strcmp);

// --- sort -------------------------------------------------------------------

class PathArray : public VVarArray {
 public:
  // The array's elements are the char pointers themselves, not pointers to them as in a qsort
  // callback, so one cast is enough.
  int Compare(const void* a, const void* b) const override {
    return StrPtr::SCompare(static_cast<const char*>(a), static_cast<const char*>(b));
  }
  // Nothing to free: the pointers belong to the strings held by SortPaths.
  void Destroy(void*) const override {}
};

// The values travel as benchmark arguments and are cast back from state.range(0).
enum Order { kRandom, kSorted, kReversed };

// The result borrows its pointers from paths, which must outlive it unchanged. Presorting uses the
// current folding mode, so callers set the mode first; otherwise "sorted" input could be out of
// order for the timed sort.
std::vector<const char*> Input(const std::vector<std::string>& paths, Order order) {
  std::vector<const char*> items;
  items.reserve(paths.size());
  for (const auto& p : paths) items.push_back(p.c_str());
  if (order != kRandom) {
    std::sort(items.begin(), items.end(), [](const char* a, const char* b) { return StrPtr::SCompare(a, b) < 0; });
    if (order == kReversed) std::reverse(items.begin(), items.end());
  }
  return items;
}

const std::vector<std::string>& SortPaths() {
  // A million strings, built once and kept until exit, so the borrowed pointers stay valid across
  // both sort benchmarks.
  static const std::vector<std::string> paths = MakePaths(1000000, 11);
  return paths;
}

void BM_VVarArraySort(benchmark::State& state) {
  StrPtr::SetCaseFolding(StrPtr::ST_WINDOWS);
  const auto input = Input(SortPaths(), static_cast<Order>(state.range(0)));
  PathArray a;
  for (auto _ : state) {
    // Refilling is needed because the previous iteration left the array sorted; without it, every
    // later iteration would measure sorted input. The pause keeps the refill out of the result.
    state.PauseTiming();
    a.Clear();
    for (const char* p : input) a.Put(const_cast<char*>(p));
    state.ResumeTiming();
    a.Sort();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_VVarArraySort)->Arg(kRandom)->Arg(kSorted)->Arg(kReversed)->Unit(benchmark::kMillisecond);

void BM_StdSort(benchmark::State& state) {
  StrPtr::SetCaseFolding(StrPtr::ST_WINDOWS);
  const auto input = Input(SortPaths(), static_cast<Order>(state.range(0)));
  std::vector<const char*> items;
  for (auto _ : state) {
    state.PauseTiming();
    // Restores the unsorted order by copying pointers, not path text.
    items = input;
    state.ResumeTiming();
    std::sort(items.begin(), items.end(), [](const char* a, const char* b) { return StrPtr::SCompare(a, b) < 0; });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_StdSort)->Arg(kRandom)->Arg(kSorted)->Arg(kReversed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
