// What a received file costs in its held folder: written under a temporary
// name and renamed into place, through FileSys named by the folder's
// descriptor and a name (the *at calls), beside the same through a
// descriptor's /proc text (how such files were named before) and beside
// the bare system calls; and the secret files' place check that every
// created, linked or renamed entry asks, with four configured paths.
//
// Runs under $TMPDIR (default /tmp); 1,000 names are written over and over.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/support/error.h"
#include "clientlib/sys/dirbeneath.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/secretfiles.h"

namespace {

constexpr int kNames = 1000;
const std::string kContent(4096, 'x');

struct Fixture {
  std::string root;
  std::shared_ptr<DirHandle> ws;
  std::vector<std::string> names;
  SecretFiles secrets;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/heldfolder-bench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) std::abort();
    root = buf.data();
    for (const char* d : {"/home", "/ws", "/ws/art", "/ws/art/textures"}) mkdir((root + d).c_str(), 0755);
    int fd = open((root + "/ws/art/textures").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) std::abort();
    ws = std::make_shared<DirHandle>(fd, root + "/ws/art/textures");
    for (int i = 0; i < kNames; ++i) names.push_back("f" + std::to_string(i) + ".png");
    // The tickets and trust files and the enviro file in the home folder,
    // and a settings file at the workspace's root.
    for (const char* p : {"/home/.q7tickets", "/home/.q7trust", "/home/.q7enviro", "/ws/.q7config"}) {
      secrets.Add(root + p);
      FILE* f = std::fopen((root + p).c_str(), "w");
      if (f) std::fclose(f);
    }
  }
  ~Fixture() {
    std::string rm = "rm -rf '" + root + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root.c_str());
  }
};

Fixture& Fix() {
  static Fixture f;
  return f;
}

// Writes one file under a temporary name and renames it into place, the
// two objects named as name says.
template <typename Name>
void Write(benchmark::State& state, Name name) {
  Fixture& fx = Fix();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& target = fx.names[i++ % fx.names.size()];
    std::unique_ptr<FileSys> tmp(FileSys::Create(FST_BINARY));
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    name(*tmp, "tmp." + target);
    name(*f, target);
    tmp->Perms(FPM_RW);
    Error e;
    tmp->Open(FOM_WRITE, &e);
    tmp->Write(kContent.data(), static_cast<int>(kContent.size()), &e);
    tmp->Close(&e);
    tmp->Rename(f.get(), &e);
    if (e.Test()) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeldFolderAndName(benchmark::State& state) {
  Write(state, [](FileSys& f, const std::string& name) { f.SetIn(Fix().ws, name); });
}

void BM_ProcText(benchmark::State& state) {
  std::string folder = "/proc/self/fd/" + std::to_string(Fix().ws->Fd()) + "/";
  Write(state, [&folder](FileSys& f, const std::string& name) { f.Set(StrRef((folder + name).c_str())); });
}

void BM_BareSystemCalls(benchmark::State& state) {
  Fixture& fx = Fix();
  int dir = fx.ws->Fd();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& target = fx.names[i++ % fx.names.size()];
    std::string tmp = "tmp." + target;
    int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && write(fd, kContent.data(), kContent.size()) == static_cast<ssize_t>(kContent.size());
    ok = fd >= 0 && close(fd) == 0 && ok;
    if (!ok || renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SecretPlaceCheck(benchmark::State& state) {
  Fixture& fx = Fix();
  size_t i = 0;
  for (auto _ : state) {
    bool secret = fx.secrets.Names(fx.ws->Fd(), fx.names[i++ % fx.names.size()], nullptr);
    benchmark::DoNotOptimize(secret);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same with the folders on the way held from one question to the next,
// as a connection's services ask it: each is taken again after one lookup.
void BM_SecretPlaceCheckHeld(benchmark::State& state) {
  Fixture& fx = Fix();
  SecretFiles secrets = fx.secrets;
  secrets.Share(SecretFiles::NewHeld());
  size_t i = 0;
  for (auto _ : state) {
    bool secret = secrets.Names(fx.ws->Fd(), fx.names[i++ % fx.names.size()], nullptr);
    benchmark::DoNotOptimize(secret);
  }
  state.SetItemsProcessed(state.iterations());
}

// One lookup of a missing name in an open folder: the unit the checks
// above are made of.
void BM_OneLookup(benchmark::State& state) {
  Fixture& fx = Fix();
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(fstatat(fx.ws->Fd(), "absent", &st, AT_SYMLINK_NOFOLLOW));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HeldFolderAndName)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ProcText)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BareSystemCalls)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SecretPlaceCheck)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SecretPlaceCheckHeld)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OneLookup)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
