// versions/<hash> (JSON) with its revision list versions/<hash>-revs.list,
// given as one input: the version file, a "----" line, the revision list.
#include <string>

#include "core/repo/version.h"
#include "repo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string hash(64, 'a');
  std::vector<std::string_view> parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  fuzz::WriteRepoFile("versions/" + hash, parts[0]);
  fuzz::WriteRepoFile("versions/" + hash + "-revs.list", parts[1]);
  (void)repo::readVersions({hash}, std::nullopt, true, fuzz::Repo());
  builtins::Result<repo::JsonVersion> stored = repo::ReadJsonVersionByHash(hash, fuzz::Repo());
  if (stored.ok()) (void)repo::JsonVersionToVersion(nullptr, *stored);
  return 0;
}
