/*
 * Turns the TAVIX_BUILD_* macros into a map of settings and a one-line version text, with an empty
 * revision marking a build that has no record.
 */
#include "app/app.h"

#include <fmt/format.h>

#include "app/buildinfo.h"

namespace app {

bool GetBuildSettings(std::map<std::string, std::string>* settings) {
  std::string revision = TAVIX_BUILD_REVISION;
  if (revision.empty()) return false;
  *settings = {
      {"vcs.revision", revision},        {"vcs.time", TAVIX_BUILD_COMMIT_TIME},
      {"vcs.modified", TAVIX_BUILD_MODIFIED}, {"target.os", TAVIX_BUILD_OS},
      {"target.arch", TAVIX_BUILD_ARCH},      {"compiler", TAVIX_BUILD_COMPILER},
      {"build.type", TAVIX_BUILD_TYPE},
  };
  return true;
}

std::string Version() {
  std::string version = TAVIX_BUILD_VERSION;
  return version.empty() ? "unknown" : version;
}

std::string GetFulllVersionInfo() {
  std::map<std::string, std::string> settings;
  if (!GetBuildSettings(&settings)) return "invalid build info";
  // The revision is not empty here, since GetBuildSettings succeeded; one shorter than eight
  // characters is shown whole, because substr stops at the end of the string.
  std::string revision = settings["vcs.revision"].substr(0, 8);
  std::string modified = settings["vcs.modified"] == "true" ? ", workdir modified" : "";
  return fmt::format("{} ({} {}, {}, {}{})", Version(), settings["target.os"], settings["target.arch"], settings["vcs.time"],
                     revision, modified);
}

}  // namespace app
