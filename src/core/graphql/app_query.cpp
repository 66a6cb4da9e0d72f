// The application record queried by `query app graphql`.
#include <fmt/format.h>

#include <map>

#include "core/graphql/graphql.h"

namespace graphql {
namespace {

constexpr std::string_view kDefaultAppQuery = "{ app { version fullversion, buildsettings name } }";

}  // namespace

Result<std::string> QueryApp(std::string_view query, const appInfo& info) {
  Result<std::string> text = ExecuteGraphQlQuery("app", query.empty() ? kDefaultAppQuery : query, info);
  if (!text.ok()) return builtins::ThrowErr(text.error());
  return text;
}

}  // namespace graphql
