// stages/<stage>/stage.hashes, the stage receipt.
#include "core/repo/stagefiles.h"
#include "repo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteRepoFile("stages/main/stage.hashes", fuzz::AsText(data, size));
  (void)repo::ReadOrCreateStageHashes(fuzz::Repo(), "main");
  // The result of the read is dropped, so refused input passes and only a crash counts.
  return 0;
}
