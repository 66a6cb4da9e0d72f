// Build information the program carries.
#pragma once

#include <map>
#include <string>

namespace app {

// The settings of the build record (revision, commit time, modified, target
// os and arch, compiler, build type); false when the build has no record.
bool GetBuildSettings(std::map<std::string, std::string>* settings);

// "main (linux x64, <commit time>, <8 chars of revision>[, workdir modified])",
// or "invalid build info" without a build record.
std::string GetFulllVersionInfo();

// The version stamped at build time ("unknown" when none).
std::string Version();

}  // namespace app
