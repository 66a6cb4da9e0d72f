// stages/main/status.cache, read by the status of a small workspace whose
// staged entries differ from the working files only in their times, so the
// status looks up every working file in the cache.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "core/repo/snapshot.h"
#include "core/repo/status.h"
#include "repo_fixture.h"

namespace {

// Working files with fixed times (ms since 1970), so that seeds can name them.
struct WorkFile {
  const char* path;
  const char* content;
  int64_t mtimeMs;
};
constexpr WorkFile kFiles[] = {
    {"a.txt", "alpha", 1700000000123},
    {"dir/b.bin", "bravo!", 1700000000456},
    {"dir/sub/c.psd", "", 1700000000789},
};

void makeWorkspace(const repo::Repository& r) {
  std::string stageList;
  std::string stageHashes;
  for (const WorkFile& file : kFiles) {
    std::string path = r.Workdir.String() + "/" + file.path;
    fuzz::WriteFile(path, file.content);
    timespec times[2] = {{file.mtimeMs / 1000, (file.mtimeMs % 1000) * 1000000},
                         {file.mtimeMs / 1000, (file.mtimeMs % 1000) * 1000000}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    // Staged a day earlier with the same size.
    int64_t staged = file.mtimeMs - 86400000;
    size_t size = std::string_view(file.content).size();
    stageList += fmt::format("F:f{}:{}:{}:{}:-:\n", size, file.path, size, staged);
    stageHashes += fmt::format("f{}:{}:{}:{}:{}\n", size, file.path, std::string(64, '0'), size, staged);
  }
  fuzz::WriteRepoFile("stages/main/stage.list", stageList);
  fuzz::WriteRepoFile("stages/main/stage.hashes", stageHashes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const repo::Repository& r = fuzz::Repo();
  static const bool made = (makeWorkspace(r), true);
  (void)made;
  fuzz::WriteRepoFile("stages/main/status.cache", fuzz::AsText(data, size));
  builtins::Result<repo::RepositorySnapshot> snapshot = r.TakeSnapshotWithHead({});
  if (!snapshot.ok()) fuzz::Fail("no snapshot of the fuzzing repository: " + snapshot.error().Message());
  builtins::Result<repo::StatusItems> items = snapshot->Status(repo::StatusFilterDefault, {});
  // A cache, whatever it holds, never fails the status.
  if (!items.ok()) fuzz::Fail("status failed: " + items.error().Message());
  return 0;
}
