// Line-ending translation of buffered text files.
//
//   BM_TextWrite/<ending>  256 MiB of text (lines of 0 to 119 bytes, LF ends)
//                          written through a text file of the line ending,
//                          in 64 KiB pieces, to a sink that drops the bytes
//   BM_TextRead/<ending>   the same content in the line ending's disk form
//                          (CR LF for the mixed form), read back through the
//                          text file in 64 KiB pieces from memory
// Endings: 0 LF (a plain copy), 1 CR, 2 CR LF, 3 mixed (CR LF and lone CR
// read as LF). The file layer's own work is measured: no disk is involved.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/support/error.h"
#include "clientlib/sys/filesys.h"

namespace {

constexpr size_t kSize = 256u << 20;
constexpr int kPiece = 64 << 10;
const int kTypes[] = {FST_TEXT | FST_L_LF, FST_TEXT | FST_L_CR, FST_TEXT | FST_L_CRLF, FST_TEXT | FST_L_LFCRLF};

const std::string& Content() {
  static const std::string text = [] {
    std::string s;
    s.reserve(kSize);
    uint32_t x = 1;
    while (s.size() < kSize) {
      x = x * 1103515245u + 12345u;
      size_t len = (x >> 16) % 120;
      for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + (i + x) % 26);
      s += '\n';
    }
    s.resize(kSize);
    return s;
  }();
  return text;
}

// The mixed form is read from CR LF text, its costly case.
std::string DiskForm(int type) {
  const std::string& in = Content();
  if ((type & FST_L_MASK) == FST_L_LFCRLF) type = FST_TEXT | FST_L_CRLF;
  if ((type & FST_L_MASK) != FST_L_CR && (type & FST_L_MASK) != FST_L_CRLF) return in;
  std::string out;
  out.reserve(in.size() + in.size() / 40);
  for (char c : in) {
    if (c != '\n') {
      out += c;
    } else {
      out += '\r';
      if ((type & FST_L_MASK) == FST_L_CRLF) out += '\n';
    }
  }
  return out;
}

// Stands in for the disk: drops what is written, serves reads from memory.
class Memory : public FileSysBuffer {
 public:
  explicit Memory(const std::string* src) : src(src) {}
  void Release() override {}
  void Open(StrPtr*, FileOpenMode, Error*) override { at = 0; }
  void Write(const char*, int, Error*) override {}
  int Read(char* buf, int len, Error*) override {
    size_t n = src ? std::min(static_cast<size_t>(len), src->size() - at) : 0;
    if (n) std::memcpy(buf, src->data() + at, n);
    at += n;
    return static_cast<int>(n);
  }
  void Close(Error*) override {}
  const std::string* src;
  size_t at = 0;
};

void BM_TextWrite(benchmark::State& state) {
  int type = kTypes[state.range(0)];
  const std::string& text = Content();
  for (auto _ : state) {
    std::unique_ptr<FileSys> f(FileSys::Create(static_cast<FileSysType>(type), new Memory(nullptr)));
    f->Set("bench");
    Error e;
    f->Open(FOM_WRITE, &e);
    for (size_t at = 0; at < text.size(); at += kPiece) f->Write(text.data() + at, kPiece, &e);
    f->Close(&e);
    if (e.Test()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_TextWrite)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_TextRead(benchmark::State& state) {
  int type = kTypes[state.range(0)];
  const std::string disk = DiskForm(type);
  std::vector<char> buf(kPiece);
  size_t total = 0;
  for (auto _ : state) {
    std::unique_ptr<FileSys> f(FileSys::Create(static_cast<FileSysType>(type), new Memory(&disk)));
    f->Set("bench");
    Error e;
    f->Open(FOM_READ, &e);
    total = 0;
    for (;;) {
      int n = f->Read(buf.data(), kPiece, &e);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    f->Close(&e);
    if (e.Test() || total != kSize) state.SkipWithError("read back the wrong size");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_TextRead)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
