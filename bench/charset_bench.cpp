// Character-set conversion beside the C library's iconv, on the same 100 MB
// of text, both converting in 64 KiB pieces into a buffer as the file layer
// does.
//
//   BM_Convert/<case>/<engine>  engine 0: the library's converters, 1: iconv
//
// Cases: 0 UTF-8 -> UTF-16LE, 1 UTF-16LE -> UTF-8, 2 UTF-8 -> CP1252,
// 3 CP1252 -> UTF-8, 4 UTF-8 -> Shift-JIS, 5 Shift-JIS -> UTF-8,
// 6 UTF-8 -> CP936, 7 CP936 -> UTF-8. The Western text is mostly ASCII
// with accented letters; the CJK text is mostly ideographs and kana with
// ASCII markup between them.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <memory>
#include <string>
#include <vector>

#include "clientlib/i18n/charset.h"

namespace {

using CS = CharSetApi;

constexpr size_t kSize = 100'000'000;
constexpr size_t kPiece = 64 << 10;

struct Case {
  CS::CharSet from, to;
  const char* iconvFrom;
  const char* iconvTo;
  bool cjk;
};

const Case kCases[] = {
    {CS::UTF_8, CS::UTF_16_LE, "UTF-8", "UTF-16LE", false},   {CS::UTF_16_LE, CS::UTF_8, "UTF-16LE", "UTF-8", false},
    {CS::UTF_8, CS::WIN_US_ANSI, "UTF-8", "CP1252", false},   {CS::WIN_US_ANSI, CS::UTF_8, "CP1252", "UTF-8", false},
    {CS::UTF_8, CS::SHIFTJIS, "UTF-8", "CP932", true},        {CS::SHIFTJIS, CS::UTF_8, "CP932", "UTF-8", true},
    {CS::UTF_8, CS::CP936, "UTF-8", "CP936", true},           {CS::CP936, CS::UTF_8, "CP936", "UTF-8", true},
};

std::string Repeat(const std::string& unit) {
  std::string s;
  s.reserve(kSize + unit.size());
  while (s.size() < kSize) s += unit;
  return s;
}

// UTF-8 source text.
const std::string& Western() {
  static const std::string text = Repeat(
      "The caf\xC3\xA9 on the corner serves cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e and a na\xC3\xAFve espresso.\n"
      "Line two of the asset manifest: textures/albedo_01.png, meshes/hero.fbx, 42 items.\n");
  return text;
}

const std::string& Japanese() {
  static const std::string text = Repeat(
      "<p>\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA7"
      "\xE3\x81\x99\xE3\x80\x82\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\xA8\xE3\x81\x8B\xE3\x81\xAA</p>\n");
  return text;
}

const std::string& Chinese() {
  static const std::string text = Repeat(
      "<p>\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC\xE7\x9A\x84\xE8\xBD\xAC\xE6\x8D\xA2\xE9\x80\x9F\xE5\xBA\xA6"
      "\xE6\xB5\x8B\xE8\xAF\x95\xE3\x80\x82</p>\n");
  return text;
}

// The source text of a case in its own set (converted once, by iconv).
const std::string& Source(int c) {
  static std::vector<std::unique_ptr<std::string>> cache(std::size(kCases));
  if (cache[static_cast<size_t>(c)]) return *cache[static_cast<size_t>(c)];
  const Case& k = kCases[c];
  const std::string& utf8 = k.to == CS::SHIFTJIS || k.from == CS::SHIFTJIS ? Japanese()
                            : k.to == CS::CP936 || k.from == CS::CP936     ? Chinese()
                                                                           : Western();
  auto out = std::make_unique<std::string>();
  if (k.from == CS::UTF_8) {
    *out = utf8;
  } else {
    iconv_t h = iconv_open(k.iconvFrom, "UTF-8");
    out->resize(utf8.size() * 2);
    char* in = const_cast<char*>(utf8.data());
    size_t il = utf8.size();
    char* op = out->data();
    size_t ol = out->size();
    iconv(h, &in, &il, &op, &ol);
    out->resize(out->size() - ol);
    iconv_close(h);
  }
  cache[static_cast<size_t>(c)] = std::move(out);
  return *cache[static_cast<size_t>(c)];
}

void BM_Convert(benchmark::State& state) {
  int c = static_cast<int>(state.range(0));
  bool useIconv = state.range(1) != 0;
  const Case& k = kCases[c];
  const std::string& src = Source(c);
  std::vector<char> out(kPiece * 4);
  std::unique_ptr<CharSetCvt> cvt(CharSetCvt::FindCvt(k.from, k.to));
  iconv_t h = iconv_open(k.iconvTo, k.iconvFrom);
  for (auto _ : state) {
    const char* s = src.data();
    const char* end = src.data() + src.size();
    size_t produced = 0;
    while (s < end) {
      // A character cut at a piece's end is taken up by the next piece.
      const char* before = s;
      const char* pe = end - s > static_cast<long>(kPiece) ? s + kPiece : end;
      if (useIconv) {
        char* in = const_cast<char*>(s);
        size_t il = static_cast<size_t>(pe - s);
        char* op = out.data();
        size_t ol = out.size();
        iconv(h, &in, &il, &op, &ol);
        produced += out.size() - ol;
        s = in;
      } else {
        char* t = out.data();
        cvt->ResetErr();
        cvt->Cvt(&s, pe, &t, out.data() + out.size());
        produced += static_cast<size_t>(t - out.data());
      }
      if (s == before) state.SkipWithError("the conversion stopped");
      if (s == before) break;
    }
    benchmark::DoNotOptimize(produced);
  }
  iconv_close(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

BENCHMARK(BM_Convert)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
