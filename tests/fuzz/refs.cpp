// refs/<track>: one JSON object per track.
#include "core/repo/refs.h"
#include "repo_fixture.h"

// Stores the input as track main, then reads it with no track named and again by name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteRepoFile("refs/main", fuzz::AsText(data, size));
  (void)repo::readRefs(std::nullopt, fuzz::Repo());
  (void)repo::readRefs(std::string("main"), fuzz::Repo());
  return 0;
}
