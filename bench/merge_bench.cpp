// The client's three-way merge object beside `diff3 -m` (GNU diffutils).
//
// Base: 100,000 distinct lines of about 30 bytes; theirs and yours each
// change 1 % of the lines, scattered and never the same line. The merge
// object is fed the chunk stream a server sends for that merge (common runs,
// each side's replaced and new lines) and writes base, their and result
// files beside a workspace file; diff3 -m reads the three files, computes
// both diffs and writes the merge to /dev/null. Files live under $TMPDIR
// (default /tmp) and are removed at the end.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "clientlib/client/files/clientmerge.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/support/error.h"

namespace {

constexpr int kLines = 100000;

struct Chunk {
  int bits;
  std::string text;
};

struct Fixture {
  std::string dir, base, theirs, yours;
  std::vector<Chunk> chunks;
};

std::string Line(int i, const char* tag) { return std::string(tag) + " line " + std::to_string(i) + " of the file\n"; }

Fixture* Make() {
  auto* f = new Fixture;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp ? tmp : "/tmp") + "/mergebenchXXXXXX";
  f->dir = mkdtemp(templ.data());
  std::string b, t, y, common;
  auto flush = [&] {
    if (!common.empty()) f->chunks.push_back({15, common});
    common.clear();
  };
  for (int i = 0; i < kLines; ++i) {
    std::string base = Line(i, "base");
    b += base;
    if (i % 100 == 17) {
      flush();
      std::string their = Line(i, "their");
      t += their;
      y += base;
      f->chunks.push_back({5, base});
      f->chunks.push_back({10, their});
    } else if (i % 100 == 71) {
      flush();
      std::string your = Line(i, "your");
      t += base;
      y += your;
      f->chunks.push_back({3, base});
      f->chunks.push_back({12, your});
    } else {
      t += base;
      y += base;
      common += base;
    }
  }
  flush();
  f->base = f->dir + "/base";
  f->theirs = f->dir + "/theirs";
  f->yours = f->dir + "/yours";
  std::ofstream(f->base) << b;
  std::ofstream(f->theirs) << t;
  std::ofstream(f->yours) << y;
  return f;
}

Fixture* fixture = nullptr;

void BM_ClientMerge3(benchmark::State& state) {
  ClientUser ui;
  for (auto _ : state) {
    Error e;
    std::unique_ptr<ClientMerge> m(ClientMerge::Create(&ui, FST_TEXT, FST_TEXT, CMT_3WAY));
    StrBuf path(StrRef(fixture->yours.c_str()));
    m->Open(path, &e, nullptr, 0);
    for (const Chunk& c : fixture->chunks) {
      StrBuf bits;
      bits << c.bits;
      m->Write(StrRef(c.text.data(), static_cast<int>(c.text.size())), &bits, &e);
    }
    m->Close(&e);
    if (e.Test() || m->GetYourChunks() != kLines / 100) state.SkipWithError("merge failed");
  }
  state.counters["chunks"] = static_cast<double>(fixture->chunks.size());
}

void BM_Diff3(benchmark::State& state) {
  std::string cmd = "diff3 -m '" + fixture->yours + "' '" + fixture->base + "' '" + fixture->theirs + "' > /dev/null";
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) > 1) state.SkipWithError("diff3 failed");
  }
}

BENCHMARK(BM_ClientMerge3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diff3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fixture = Make();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string clean = "rm -rf '" + fixture->dir + "'";
  return std::system(clean.c_str()) == 0 ? 0 : 1;
}
