// stages/<stage>/stage.list: a list read back after writing is the list written.
#include "core/repo/stagefiles.h"
#include "repo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const repo::Repository& r = fuzz::Repo();
  builtins::AbsPath stageDir = r.Commondir.Join("stages", "main");
  fuzz::WriteRepoFile("stages/main/stage.list", fuzz::AsText(data, size));
  builtins::Result<repo::StageList> list = repo::ReadStageList(stageDir);
  if (!list.ok()) return 0;
  // Line numbers change with the written order, so they are not compared.
  for (auto& [path, item] : *list) item.Order = 0;
  if (repo::WriteStageList(stageDir, *list)) return 0;
  builtins::Result<repo::StageList> again = repo::ReadStageList(stageDir);
  if (!again.ok()) fuzz::Fail("a written stage list cannot be read: " + again.error().Message());
  for (auto& [path, item] : *again) item.Order = 0;
  fuzz::ExpectSameRecords(*list, *again, "stage list");
  return 0;
}
