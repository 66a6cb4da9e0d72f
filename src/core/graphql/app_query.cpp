// The application record queried by `query app graphql`.
#include <fmt/format.h>

#include <map>

#include "app/app.h"
#include "core/graphql/graphql.h"

namespace graphql {
namespace {

struct appInfo {
  std::string Name;
  std::string Version;
  std::string FullVersion;
  std::string BuildSettings;
  template <class V>
  void Fields(V& v) {
    v("Name", "name", Name);
    v("Version", "version", Version);
    v("FullVersion", "fullVersion", FullVersion);
    v("BuildSettings", "buildSettings", BuildSettings);
  }
};

constexpr std::string_view kDefaultAppQuery = "{ app { version fullversion, buildsettings name } }";

}  // namespace

Result<std::string> QueryApp(std::string_view query) {
  appInfo info;
  info.Name = "tavix";
  info.Version = app::Version();
  // A build without a stamped version reports itself as such.
  if (info.Version.empty() || info.Version == "unknown") info.Version = "development build";
  info.FullVersion = app::GetFulllVersionInfo();
  std::map<std::string, std::string> settings;
  if (app::GetBuildSettings(&settings)) {
    for (const auto& [key, value] : settings) info.BuildSettings += fmt::format("{}={}]\n", key, value);
  }
  Result<std::string> text = ExecuteGraphQlQuery("app", query.empty() ? kDefaultAppQuery : query, info);
  if (!text.ok()) return builtins::ThrowErr(text.error());
  return text;
}

}  // namespace graphql
