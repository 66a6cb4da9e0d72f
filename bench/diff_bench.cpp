// The client library's text diff beside the system diff.
//
// Two pairs of files under $TMPDIR (default /tmp), removed at the end:
// - Lines1M: 1,000,000 distinct lines of about 30 bytes, and a copy with
//   1,000 scattered edits (a third each changed, inserted and deleted lines);
// - Big100M: about 100 MB of lines of about 40 bytes, and a copy with one
//   changed line in the middle.
// Each case writes the unified form to /dev/null. The counters give the
// changed lines of each script (deleted plus added) and, for our diff, the
// heap held by the analysis (both line tables and the snakes) against the
// size of the two line indexes (16 bytes per line: hash and offset); for
// the system diff, its peak resident size as /usr/bin/time reports it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clientlib/diff/diff.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/filesys.h"

namespace {

std::string root;

struct Pair {
  std::string a, b;
  int64_t lines = 0;
};
Pair lines1m, big100m;

std::string Line(std::mt19937_64& gen, int64_t i, int width) {
  std::string s = "line " + std::to_string(i) + " ";
  while (static_cast<int>(s.size()) < width - 1) s += static_cast<char>('a' + gen() % 26);
  return s + "\n";
}

void Write(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
}

void MakeFiles() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/diff-bench.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) std::abort();
  root = buf.data();

  std::mt19937_64 gen(7);
  std::vector<std::string> a;
  for (int64_t i = 0; i < 1000000; ++i) a.push_back(Line(gen, i, 30));
  std::vector<std::string> b = a;
  for (int i = 0; i < 1000; ++i) {
    size_t at = 500 + static_cast<size_t>(i) * 999 + gen() % 400;
    switch (i % 3) {
      case 0:
        b[at] = "changed " + b[at];
        break;
      case 1:
        b[at] = "inserted\n" + b[at];
        break;
      default:
        b[at].clear();
        break;
    }
  }
  std::string ta, tb;
  for (auto& l : a) ta += l;
  for (auto& l : b) tb += l;
  lines1m = {root + "/l1m.a", root + "/l1m.b", 1000000};
  Write(lines1m.a, ta);
  Write(lines1m.b, tb);

  ta.clear();
  int64_t n = 0;
  while (ta.size() < 100000000) ta += Line(gen, n++, 40);
  tb = ta;
  size_t mid = tb.find('\n', tb.size() / 2) + 1;
  tb[mid + 3] = '#';
  big100m = {root + "/big.a", root + "/big.b", n};
  Write(big100m.a, ta);
  Write(big100m.b, tb);
  std::string warm = "cat '" + root + "'/* > /dev/null";
  if (std::system(warm.c_str()) != 0) std::abort();
}

int ChangedLines(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  int n = 0;
  char line[4096];
  while (std::fgets(line, sizeof(line), f)) n += (line[0] == '-' || line[0] == '+') && line[1] != line[0];
  std::fclose(f);
  return n;
}

// Heap in use, large blocks (mapped by malloc on their own) included.
size_t Heap() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void Ours(benchmark::State& state, const Pair* p) {
  size_t heap = 0;
  for (auto _ : state) {
    size_t before = Heap();
    std::unique_ptr<FileSys> fa(FileSys::Create(FST_BINARY)), fb(FileSys::Create(FST_BINARY));
    fa->Set(StrRef(p->a.c_str()));
    fb->Set(StrRef(p->b.c_str()));
    DiffFlags flags("u");
    Error e;
    Diff d;
    d.SetInput(fa.get(), fb.get(), flags, &e);
    heap = Heap() - before;
    d.SetOutput("/dev/null", &e);
    d.DiffWithFlags(flags);
    d.CloseOutput(&e);
    if (e.Test()) state.SkipWithError("diff failed");
  }
  std::string out = root + "/ours.out";
  {
    std::unique_ptr<FileSys> fa(FileSys::Create(FST_BINARY)), fb(FileSys::Create(FST_BINARY));
    fa->Set(StrRef(p->a.c_str()));
    fb->Set(StrRef(p->b.c_str()));
    DiffFlags flags("u");
    Error e;
    Diff d;
    d.SetInput(fa.get(), fb.get(), flags, &e);
    d.SetOutput(out.c_str(), &e);
    d.DiffWithFlags(flags);
    d.CloseOutput(&e);
  }
  state.counters["changed"] = ChangedLines(out);
  state.counters["heapMB"] = static_cast<double>(heap) / 1e6;
  state.counters["indexMB"] = static_cast<double>(p->lines) * 2 * 16 / 1e6;
}

void System(benchmark::State& state, const Pair* p) {
  std::string cmd = "diff -u '" + p->a + "' '" + p->b + "' > /dev/null";
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) > 1) state.SkipWithError("diff failed");
  }
  std::string out = root + "/system.out";
  std::string rss = root + "/system.rss";
  std::string save = "/usr/bin/time -f %M -o '" + rss + "' diff -u '" + p->a + "' '" + p->b + "' > '" + out + "'";
  if (std::system(save.c_str()) < 0) std::abort();
  long kb = 0;
  // The size is the last line; a line about diff's exit status 1 (the
  // files differ) may come first.
  if (FILE* f = std::fopen(rss.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), f)) kb = std::atol(line);
    std::fclose(f);
  }
  state.counters["changed"] = ChangedLines(out);
  state.counters["maxrssMB"] = static_cast<double>(kb) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  MakeFiles();
  benchmark::RegisterBenchmark("BM_Diff/Lines1M", Ours, &lines1m)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_SystemDiff/Lines1M", System, &lines1m)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_Diff/Big100M", Ours, &big100m)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_SystemDiff/Big100M", System, &big100m)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string clean = "rm -rf '" + root + "'";
  return std::system(clean.c_str()) == 0 ? 0 : 1;
}
