// revs.list: latest revision per path; the writer gives back what was read.
#include "core/repo/refs.h"
#include "repo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const repo::Repository& r = fuzz::Repo();
  fuzz::WriteRepoFile("revs.list", fuzz::AsText(data, size));
  builtins::Result<repo::RevisionMap> revisions = repo::ReadGlobalRevisionList(r);
  if (!revisions.ok()) return 0;
  // A true result means the write failed, which ends the run quietly; only a list that was written
  // must read back.
  if (repo::WriteRevisionList(*revisions, r)) return 0;
  builtins::Result<repo::RevisionMap> again = repo::ReadGlobalRevisionList(r);
  if (!again.ok()) fuzz::Fail("a written revision list cannot be read: " + again.error().Message());
  // Compares the parsed maps, not the file text, so a rewrite that changes only the layout passes.
  if (*again != *revisions) fuzz::Fail("revision list read back differently");
  return 0;
}
