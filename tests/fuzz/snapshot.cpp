// The repository files a snapshot reads together, and target expressions
// resolved against them. One input holds, cut at "----" lines: HEAD,
// refs/main, parents.list, revs.list, exchange.list and the targets (one per
// line).
#include <string>
#include <vector>

#include "core/repo/listfile.h"
#include "core/repo/snapshot.h"
#include "repo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts = fuzz::SplitParts(fuzz::AsText(data, size), 6);
  fuzz::WriteRepoFile("HEAD", parts[0]);
  fuzz::WriteRepoFile("refs/main", parts[1]);
  fuzz::WriteRepoFile("parents.list", parts[2]);
  fuzz::WriteRepoFile("revs.list", parts[3]);
  fuzz::WriteRepoFile("exchange.list", parts[4]);
  builtins::Result<repo::RepositorySnapshot> snapshot = fuzz::Repo().TakeSnapshotOnlyMeta({});
  if (!snapshot.ok()) return 0;
  (void)snapshot->GetHeadVersionHash();
  (void)snapshot->IsDetachedHead();
  // Only resolution: loading would read the version files the targets name.
  for (std::string_view target : repo::splitListLines(parts[5])) {
    (void)repo::ResolveTarget(target, {}, *snapshot);
    (void)repo::ResolveTarget(target, {.EmptyHashIfRepoEmpty = true}, *snapshot);
  }
  return 0;
}
