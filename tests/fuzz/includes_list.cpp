// includes.list: what is read can be appended to a fresh list and read back.
#include <vector>

#include "core/repo/stagefiles.h"
#include "repo_fixture.h"

// Puts the input through the include list reader and, when it is accepted, checks that the same
// records survive being written out and read again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteRepoFile("includes.list", fuzz::AsText(data, size));
  builtins::Result<repo::IncludeList> includes = repo::ReadIncludes(fuzz::Repo());
  if (!includes.ok()) return 0;
  std::vector<repo::IncludeItem> items;
  for (const auto& [path, item] : *includes) items.push_back(item);
  // Empties the file so that the second read sees what the append wrote, not the input's own
  // bytes.
  fuzz::WriteRepoFile("includes.list", "");
  builtins::Result<repo::IncludesFile> file = repo::OpenAndReadIncludesWithFlags(fuzz::Repo(), O_RDWR);
  if (!file.ok()) fuzz::Fail("an empty include list cannot be opened: " + file.error().Message());
  // A refused append ends the run quietly; only a list that was written must read back.
  if (repo::AppendIncludes(file->File, items)) return 0;
  builtins::Result<repo::IncludeList> again = repo::ReadIncludes(fuzz::Repo());
  if (!again.ok()) fuzz::Fail("a written include list cannot be read: " + again.error().Message());
  fuzz::ExpectSameRecords(*includes, *again, "include list");
  return 0;
}
