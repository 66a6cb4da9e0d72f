// AppleSingle and AppleDouble streams as a server sends them, split into
// entries in pieces of any size and gathered again. No input crashes or
// loops; a stream that splits cleanly gathers into a stream that splits
// into the same entries and gathers into the same bytes again.
//
// Input: the first byte picks the piece size (1 to 256); the rest is the
// stream.
#include <string>

#include "clientlib/support/error.h"
#include "clientlib/sys/fileapple.h"
#include "fuzz.h"

namespace {

// Splits a stream into a fresh gatherer and reads it back; false when the
// stream is refused.
bool Regather(const std::string& in, size_t piece, std::string& out) {
  AppleForkSplit split;
  AppleForkCombine combine;
  split.AddHandler(&combine);
  Error e;
  for (size_t at = 0; at < in.size() && !e.Test(); at += piece) {
    size_t n = in.size() - at < piece ? in.size() - at : piece;
    split.Write(in.data() + at, static_cast<int>(n), &e);
  }
  split.Done(&e);
  if (e.Test()) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    int n = combine.Read(buf, sizeof(buf), &e);
    if (e.Test()) fuzz::Fail("reading back a gathered stream failed");
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = static_cast<size_t>(data[0]) + 1;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string once, twice;
  if (!Regather(in, piece, once)) return 0;
  if (once.size() > in.size() + 26 + 12) fuzz::Fail("gathering made more than the stream held");
  if (!Regather(once, 4096, twice)) fuzz::Fail("a gathered stream is refused");
  if (twice != once) fuzz::Fail("a gathered stream does not gather into the same bytes");
  return 0;
}
