// parents.list: version hash and its parents, in creation order.
#include "core/repo/refs.h"
#include "repo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteRepoFile("parents.list", fuzz::AsText(data, size));
  (void)repo::ReadParentsList(fuzz::Repo());
  return 0;
}
