// The parallel folder walk beside find on one tree of 100,000 files (100
// folders of 10 sub-folders of 100 files, a few hidden names among them),
// built under $TMPDIR (default /tmp) before the runs and removed after them.
// Every run reads a warm page cache.
//
// find -type f needs no per-file stat (the folder listing gives the type);
// the walk reads the full facts of every file. find with -printf of size and
// time stats every file too, which is the like-for-like comparison.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ioutils/ioutils.h"

extern char** environ;

namespace {

constexpr int topFolders = 100;
constexpr int subFolders = 10;
constexpr int filesPerFolder = 100;

std::string treeRoot;

void writeFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, path.data(), 8) != 8) std::abort();
  close(fd);
}

void buildTree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavix-walk-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  treeRoot = pattern;
  for (int top = 0; top < topFolders; ++top) {
    for (int sub = 0; sub < subFolders; ++sub) {
      std::string dir = treeRoot + "/d" + std::to_string(top) + "/s" + std::to_string(sub);
      std::filesystem::create_directories(dir);
      for (int file = 0; file < filesPerFolder; ++file) {
        // One name in fifty is hidden, as dot files are in a real workspace.
        std::string name = (file % 50 == 0 ? ".f" : "f") + std::to_string(file) + ".bin";
        writeFile(dir + "/" + name);
      }
    }
  }
}

int runFind(const std::vector<std::string>& args) {
  std::vector<std::string> store{"find"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void setCounters(benchmark::State& state, size_t items) {
  state.counters["items"] = double(items);
  state.counters["items_per_s"] = benchmark::Counter(double(items), benchmark::Counter::kIsIterationInvariantRate);
}

// Times walk(), a walk of the tree, and counts what it lists.
template <class Walk>
void timeWalk(benchmark::State& state, const Walk& walk) {
  size_t items = 0;
  for (auto _ : state) {
    auto walked = walk();
    if (!walked.ok()) {
      state.SkipWithError(walked.error().Message().c_str());
      return;
    }
    items = walked->size();
    benchmark::DoNotOptimize(walked->begin());
  }
  setCounters(state, items);
}

void BM_DirWalk(benchmark::State& state, ioutils::WalkOpts opts) {
  timeWalk(state, [&] {
    return ioutils::DirWalk(builtins::NewAbsPath(treeRoot), opts, ioutils::SymlinkPolicy::Dont_FollowSymlinks);
  });
}
BENCHMARK_CAPTURE(BM_DirWalk, Files, ioutils::WalkOpts::Files)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DirWalk, FilesDirsNodeId,
                  ioutils::WalkOpts::Files | ioutils::WalkOpts::Dirs | ioutils::WalkOpts::RequestUniqueNodeId)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DirWalkR(benchmark::State& state) {
  timeWalk(state, [] {
    return ioutils::DirWalkR(builtins::NewAbsPath(treeRoot), ioutils::WalkOpts::Files,
                             ioutils::SymlinkPolicy::Dont_FollowSymlinks);
  });
}
BENCHMARK(BM_DirWalkR)->Unit(benchmark::kMillisecond)->UseRealTime();

// The walk the status makes: the items in path order.
void BM_DirWalkSorted(benchmark::State& state) {
  timeWalk(state, [] {
    return ioutils::DirWalkSorted(builtins::NewAbsPath(treeRoot), ioutils::WalkOpts::Files,
                                  ioutils::SymlinkPolicy::Dont_FollowSymlinks);
  });
}
BENCHMARK(BM_DirWalkSorted)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Find(benchmark::State& state, std::vector<std::string> expression) {
  std::vector<std::string> args{treeRoot, "-mindepth", "1"};
  args.insert(args.end(), expression.begin(), expression.end());
  for (auto _ : state) {
    if (runFind(args) != 0) {
      state.SkipWithError("find failed");
      return;
    }
  }
  setCounters(state, size_t(topFolders) * subFolders * filesPerFolder * 49 / 50);
}
BENCHMARK_CAPTURE(BM_Find, TypeOnly, std::vector<std::string>{"!", "-name", ".*", "-type", "f", "-print"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Find, WithStat,
                  std::vector<std::string>{"!", "-name", ".*", "-type", "f", "-printf", "%p %s %T@ %i\\n"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  buildTree();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(treeRoot, ec);
  return 0;
}
