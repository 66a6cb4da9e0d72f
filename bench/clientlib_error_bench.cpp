// The client library's error object and tunables on the paths every server
// message and every limit check takes: setting and formatting a message,
// carrying an error through the packed wire forms, reading a tunable.
#include <benchmark/benchmark.h>

#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgdm.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/tunable.h"

namespace {

void BM_ErrorSetAndFormat(benchmark::State& state) {
  StrBuf out;
  for (auto _ : state) {
    Error e;
    e.Set(MsgClient::DigestMisMatch) << "//depot/art/texture.png" << "0123456789ABCDEF" << "FEDCBA9876543210";
    e.Set(MsgDm::ExPROTECT2) << "ignored" << "3";
    e.Fmt(out, EF_NEWLINE);
    benchmark::DoNotOptimize(out.Text());
  }
}
BENCHMARK(BM_ErrorSetAndFormat);

Error TwoMessages() {
  Error e;
  e.Set(MsgClient::DigestMisMatch) << "//depot/art/texture.png" << "0123456789ABCDEF" << "FEDCBA9876543210";
  e.Set(MsgClient::MkDir) << "/work/art";
  return e;
}

void BM_PackedTextRoundTrip(benchmark::State& state) {
  Error e = TwoMessages();
  StrBuf wire;
  for (auto _ : state) {
    wire.Clear();
    e.Marshall0(wire);
    Error back;
    back.UnMarshall0(wire);
    benchmark::DoNotOptimize(back.GetErrorCount());
  }
}
BENCHMARK(BM_PackedTextRoundTrip);

void BM_PackedBinaryRoundTrip(benchmark::State& state) {
  Error e = TwoMessages();
  StrBuf wire;
  for (auto _ : state) {
    wire.Clear();
    e.Marshall2(wire);
    Error back;
    back.UnMarshall2(wire);
    benchmark::DoNotOptimize(back.GetErrorCount());
  }
}
BENCHMARK(BM_PackedBinaryRoundTrip);

void BM_DictionaryRoundTrip(benchmark::State& state) {
  Error e = TwoMessages();
  for (auto _ : state) {
    StrBufDict message;
    e.Marshall1(message);
    Error back;
    back.UnMarshall1(message);
    benchmark::DoNotOptimize(back.GetErrorCount());
  }
}
BENCHMARK(BM_DictionaryRoundTrip);

// A name late in the table, as the transports read theirs.
void BM_TunableByName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(q7tunable.GetLevel("zlib.compression.level"));
}
BENCHMARK(BM_TunableByName);

void BM_DebugGate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(q7debug.GetLevel(DT_RPC));
}
BENCHMARK(BM_DebugGate);

}  // namespace

BENCHMARK_MAIN();
