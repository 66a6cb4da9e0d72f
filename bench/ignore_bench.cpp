// Ignore files: a reconcile-style walk of 100,000 paths in 1,000 folders
// against 50 rules (30 in the workspace's top ignore file, 15 in each top
// folder's own file, 5 in an absolute file), counting the existence tests
// the object makes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "clientlib/support/strbuf.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/ignore.h"

namespace {

constexpr int kTop = 10, kSub = 10, kLeaf = 10, kFilesPerFolder = 100;

class CountingIgnore : public Ignore {
 public:
  long probes = 0;
  long opens = 0;
  std::set<std::string> probedFolders;

 protected:
  int FileExists(const StrPtr& path) override {
    ++probes;
    std::string p = path.Text();
    probedFolders.insert(p.substr(0, p.rfind('/')));
    return Ignore::FileExists(path);
  }
  FileSys* OpenFile(const StrPtr& path) override {
    ++opens;
    return Ignore::OpenFile(path);
  }
};

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) std::abort();
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

struct Workspace {
  std::string root;
  std::string names;
  std::vector<std::string> folders;  // walk order: a folder, then its files
  Workspace() {
    char tmpl[] = "/tmp/tavix-ignore-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root = tmpl;
    std::string ws = root + "/ws";
    mkdir(ws.c_str(), 0755);
    WriteText(ws + "/.q7ignore",
              "# build products\n*.o\n*.obj\n*.pdb\n*.ilk\n*.ipch\n*.sdf\n*.opensdf\n*.VC.db\n*.suo\n*.user\n"
              "# scratch\n*.tmp\n*.log\n!keep.log\n*.swp\n*~\n*.bak\n*.orig\n*.rej\n*.pyc\n"
              "__pycache__/\n.DS_Store\nThumbs.db\n/out\n/Binaries/\nbuild/\nIntermediate/\nSaved/\n"
              "DerivedDataCache/\ncache/\n");
    WriteText(root + "/global-rules", "*.blend1\n*.autosave\n*.crdownload\ntemp*/\n*.part\n");
    for (int t = 0; t < kTop; ++t) {
      std::string top = ws + "/d" + std::to_string(t);
      mkdir(top.c_str(), 0755);
      std::string rules;
      for (int r = 0; r < 13; ++r) rules += "*.x" + std::to_string(t) + std::to_string(r) + "\n";
      rules += "raw/\n!important.psd\n";
      WriteText(top + "/q7ignore.txt", rules);
      folders.push_back(top);
      for (int s = 0; s < kSub; ++s) {
        std::string sub = top + "/s" + std::to_string(s);
        mkdir(sub.c_str(), 0755);
        for (int l = 0; l < kLeaf; ++l) {
          std::string leaf = sub + "/l" + std::to_string(l);
          mkdir(leaf.c_str(), 0755);
          folders.push_back(leaf);
        }
      }
    }
    names = ".q7ignore;q7ignore.txt;" + root + "/global-rules";
  }
  ~Workspace() {
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root.c_str());
  }
};

const char* const kExtensions[] = {".uasset", ".png", ".o", ".log", ".psd", ".tmp", ".fbx", ".x31", ".blend1", ".wav"};

// One walk: each folder asked about, then its files (only leaf folders hold
// files here); returns the number rejected.
long Walk(Ignore& ig, const Workspace& w) {
  StrRef names(w.names.c_str());
  long rejected = 0;
  std::string path;
  for (const std::string& folder : w.folders) {
    rejected += ig.RejectDir(StrRef(folder.c_str()), names, ".q7config");
    if (folder.find("/l") == std::string::npos) continue;
    for (int i = 0; i < kFilesPerFolder; ++i) {
      path = folder + "/file" + std::to_string(i) + kExtensions[i % 10];
      rejected += ig.Reject(StrRef(path.c_str()), names, ".q7config");
    }
  }
  return rejected;
}

// A fresh object per walk: every ignore file read, every folder new.
void BM_IgnoreWalkCold(benchmark::State& state) {
  Workspace w;
  long probes = 0, opens = 0, rejected = 0, folders = 0;
  for (auto _ : state) {
    CountingIgnore ig;
    rejected = Walk(ig, w);
    probes = ig.probes;
    opens = ig.opens;
    folders = static_cast<long>(ig.probedFolders.size());
  }
  long paths = static_cast<long>(kTop) * kSub * kLeaf * kFilesPerFolder;
  state.SetItemsProcessed(state.iterations() * paths);
  state.counters["paths"] = static_cast<double>(paths);
  state.counters["rejected"] = static_cast<double>(rejected);
  state.counters["probes"] = static_cast<double>(probes);
  state.counters["opens"] = static_cast<double>(opens);
  // Existence tests per relative name (two) per folder probed: 1 when no
  // folder is probed twice.
  state.counters["probed_folders"] = static_cast<double>(folders);
  state.counters["probes_per_name_folder"] = folders ? static_cast<double>(probes) / (2.0 * folders) : 0;
}
BENCHMARK(BM_IgnoreWalkCold)->Unit(benchmark::kMillisecond);

// The same walk again on one object: every file and folder known.
void BM_IgnoreWalkWarm(benchmark::State& state) {
  Workspace w;
  CountingIgnore ig;
  Walk(ig, w);
  long before = ig.probes + ig.opens;
  for (auto _ : state) benchmark::DoNotOptimize(Walk(ig, w));
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kTop) * kSub * kLeaf * kFilesPerFolder);
  state.counters["file_system_calls"] = static_cast<double>(ig.probes + ig.opens - before);
}
BENCHMARK(BM_IgnoreWalkWarm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
