// The reconcile add pass's folder walk beside `find . -type f -newer` on
// trees of 10,000 and 100,000 unchanged files (folders of 100 files),
// built under $TMPDIR (default /tmp) before the runs and removed after them.
// Every run reads a warm page cache.
//
// "Unchanged" means the edit pass saw every file: the walk's known list
// holds them all and it finds nothing new, as on a workspace with no new
// files. No digests are asked for, so no file is opened. find -newer stats
// every file too (to compare its time), which is the like-for-like
// comparison.
//
// The counter peak_rss_kb is the process's peak resident memory after the
// case: the 10,000-file cases run first, so the 100,000-file figure shows
// how far memory grows with the tree.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/files/clientreconcile.h"
#include "clientlib/sys/enviro.h"

extern char** environ;

namespace {

constexpr int filesPerFolder = 100;

std::map<int, std::string> trees;  // file count -> root

void writeFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, "12345678", 8) != 8) std::abort();
  close(fd);
}

const std::string& Tree(int files) {
  std::string& root = trees[files];
  if (!root.empty()) return root;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavix-reconcile-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  root = pattern;
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/d" + std::to_string(i / filesPerFolder / 10) + "/s" +
                      std::to_string(i / filesPerFolder % 10);
    if (i % filesPerFolder == 0) std::filesystem::create_directories(dir);
    writeFile(dir + "/f" + std::to_string(i) + ".bin");
  }
  // The reference file of find -newer, older than nothing in the tree.
  writeFile(root + "/.reference");
  return root;
}

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_ReconcileWalk(benchmark::State& state) {
  int files = static_cast<int>(state.range(0));
  const std::string& root = Tree(files);
  Enviro enviro;
  // The workspace: without one, the walk takes no name at all.
  enviro.Update("Q7CLIENTPATH", root.c_str());
  Client client(&enviro);
  // What the edit pass would have listed: every file.
  std::vector<std::string> known;
  std::vector<ReconcileFound> all;
  {
    ReconcileWalk w(&client);
    w.traverse = true;
    w.noIgnore = true;
    w.AddMapLine(StrRef((root + "/...").c_str()));
    int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    w.Run(root, dir, all);
    close(dir);
  }
  for (const ReconcileFound& f : all) known.push_back(f.name);
  for (auto _ : state) {
    ReconcileWalk w(&client);
    w.traverse = true;
    w.noIgnore = state.range(1) == 0;
    w.AddMapLine(StrRef((root + "/...").c_str()));
    w.known = known;
    w.SortKnown();
    std::vector<ReconcileFound> found;
    int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    w.Run(root, dir, found);
    close(dir);
    if (!found.empty()) state.SkipWithError("an unchanged tree has new files");
  }
  state.SetItemsProcessed(state.iterations() * files);
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}

void BM_FindNewer(benchmark::State& state) {
  const std::string& root = Tree(static_cast<int>(state.range(0)));
  std::string reference = root + "/.reference";
  for (auto _ : state) {
    std::vector<std::string> store{"find", ".", "-type", "f", "-newer", reference};
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Arguments: files, then 1 when the ignore rules are consulted.
BENCHMARK(BM_ReconcileWalk)->Args({10000, 0})->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindNewer)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [files, root] : trees) std::filesystem::remove_all(root);
  return 0;
}
