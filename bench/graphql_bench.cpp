// GraphQL queries with many aliases, as `query app graphql` and `query repo
// graphql` run them: parse, validate, execute and write the answer. Each case
// runs at 100,000 aliases and at ten times that; the time per alias must stay
// the same (items_per_second of both sizes alike).
//
//   AliasesOfAField/N      { app { a0: name a1: name ... } }
//   AliasesOfTypename/N    { app { a0: __typename a1: __typename ... } }
//   AliasesOfAnObject/N    { repo { a0: head { hash target } ... } }
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/graphql/graphql.h"

namespace {

struct benchHead {
  std::string Hash = std::string(64, 'a');
  std::string Target = "main";
  template <class V>
  void Fields(V& v) {
    v("Hash", "hash", Hash);
    v("Target", "target", Target);
  }
};

struct benchRepo {
  benchHead Head;
  template <class V>
  void Fields(V& v) {
    v("Head", "head", Head);
  }
};

std::string aliasedQuery(std::string_view root, std::string_view selection, int64_t count) {
  std::string query = "{ ";
  query += root;
  query += " { ";
  for (int64_t i = 0; i < count; ++i) {
    query += 'a';
    query += std::to_string(i);
    query += ": ";
    query += selection;
    query += ' ';
  }
  query += "} }";
  return query;
}

template <class Record>
void runAliases(benchmark::State& state, std::string_view root, std::string_view selection, const Record& record) {
  std::string query = aliasedQuery(root, selection, state.range(0));
  size_t answer = 0;
  for (auto _ : state) {
    auto text = graphql::ExecuteGraphQlQuery(root, query, record);
    if (!text.ok()) {
      state.SkipWithError(text.error().Message().c_str());
      return;
    }
    answer = text->size();
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["answer_MB"] = double(answer) / 1e6;
}

void AliasesOfAField(benchmark::State& state) {
  graphql::appInfo app{"tavix", "main", "main (linux x64)", ""};
  runAliases(state, "app", "name", app);
}

void AliasesOfTypename(benchmark::State& state) {
  graphql::appInfo app{"tavix", "main", "main (linux x64)", ""};
  runAliases(state, "app", "__typename", app);
}

void AliasesOfAnObject(benchmark::State& state) { runAliases(state, "repo", "head { hash target }", benchRepo{}); }

}  // namespace

BENCHMARK(AliasesOfAField)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(AliasesOfTypename)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(AliasesOfAnObject)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
