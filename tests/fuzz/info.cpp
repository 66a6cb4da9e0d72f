// info.json of the common folder.
#include "repo_fixture.h"

// Runs ReadInfo on the input and drops the result, so refusing it is fine.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const repo::Repository& r = fuzz::Repo();
  fuzz::WriteRepoFile("info.json", fuzz::AsText(data, size));
  (void)repo::ReadInfo(r.Commondir);
  return 0;
}
