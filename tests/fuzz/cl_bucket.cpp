// Bucket files of the changelist cache: the quick reader and the general one
// agree on every input (the same records, or both count it absent), and so
// does the quick reader into buffers an earlier input left behind.
#include "cmd/changelist_bucket.h"
#include "core/repo/cache.h"
#include "repo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const repo::Repository& r = fuzz::Repo();
  std::string_view text = fuzz::AsText(data, size);
  fuzz::WriteRepoFile("cache/cls_64.json", text);
  std::vector<tavix::CmdGetChangelist> general;
  builtins::Result<repo::CacheInformation> meta = repo::ReadCachedJsonFile("cls_64.json", general, r);
  builtins::Result<std::vector<tavix::CmdGetChangelist>> quick = cmd::ReadClBucket(r, "cls_64.json");
  if (meta.ok() != quick.ok()) fuzz::Fail("the quick and the general reader disagree on decoding");
  if (!quick.ok() && !quick.error().IsNotExist()) fuzz::Fail("an undecodable bucket is not reported as absent");
  if (quick.ok()) fuzz::ExpectSameRecords(general, *quick, "bucket");
  // Read again into buffers the previous input left behind: the same verdict
  // and the same records.
  static cmd::ClBucketBuffers reused;
  builtins::Error again = cmd::ReadClBucketInto(r, "cls_64.json", reused);
  if (!again != quick.ok()) fuzz::Fail("a reader with reused buffers decides otherwise");
  if (quick.ok()) {
    std::vector<tavix::CmdGetChangelist> read(reused.entries.begin(),
                                              reused.entries.begin() + static_cast<ptrdiff_t>(reused.count));
    fuzz::ExpectSameRecords(*quick, read, "bucket read into reused buffers");
  }
  return 0;
}
