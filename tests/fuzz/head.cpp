// HEAD: the target line, then the restore records.
#include <vector>

#include "core/repo/refs.h"
#include "repo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const repo::Repository& r = fuzz::Repo();
  fuzz::WriteRepoFile("HEAD", fuzz::AsText(data, size));
  builtins::Result<repo::HeadFile> head = repo::ReadHeadFile(r);
  if (!head.ok()) return 0;
  // The records read can be written again under the same target.
  std::vector<repo::RestoredVersionItem> records;
  for (const auto& [path, item] : head->RestoredItems) records.push_back(item);
  if (repo::WriteHeadFile(head->Target, r)) return 0;
  if (repo::AppendRestoreRecordsToHead(records, r)) return 0;
  builtins::Result<repo::HeadFile> again = repo::ReadHeadFile(r);
  if (!again.ok()) fuzz::Fail("a written HEAD cannot be read: " + again.error().Message());
  if (again->Target != head->Target) fuzz::Fail("HEAD target read back differently");
  fuzz::ExpectSameRecords(head->RestoredItems, again->RestoredItems, "HEAD restore records");
  return 0;
}
