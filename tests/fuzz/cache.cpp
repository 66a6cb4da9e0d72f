// cache/<name> envelopes and actions/<name> records.
#include "core/repo/cache.h"
#include "repo_fixture.h"

// Stores the same input as a cache file and as an action record, then reads the cache untyped and
// typed, and the record last; only the typed cache read's outcome is judged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const repo::Repository& r = fuzz::Repo();
  std::string_view text = fuzz::AsText(data, size);
  fuzz::WriteRepoFile("cache/c.json", text);
  fuzz::WriteRepoFile("actions/pending_cl1", text);
  utils::Json any;
  (void)repo::ReadCachedJsonFile("c.json", any, r);
  // Shared by both typed reads, so the record is read into an object the cache read may already
  // have filled.
  repo::PendingChangelistAction action;
  builtins::Result<repo::CacheInformation> meta = repo::ReadCachedJsonFile("c.json", action, r);
  // A cache that cannot be decoded counts as absent.
  if (!meta.ok() && !meta.error().IsNotExist()) fuzz::Fail("undecodable cache is not reported as absent");
  (void)repo::ReadActionJsonFile("pending_cl1", action, r);
  return 0;
}
