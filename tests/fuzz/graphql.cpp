// GraphQL query texts: parsed alone, then validated and run over a small
// repository-like record graph and over the application record.
#include "core/graphql/ast.h"
#include "core/graphql/fixture_test_util.h"
#include "core/graphql/graphql.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query = fuzz::AsText(data, size);
  (void)graphql::Parse(query);
  static graphql::fixture::Calls calls;
  static const graphql::fixture::Graph graph = graphql::fixture::MakeGraph(&calls);
  (void)graphql::ExecuteGraphQlQuery("repo", query, graph);
  (void)graphql::QueryApp(query, graphql::appInfo{"tavix", "1.0", "1.0", ""});
  return 0;
}
