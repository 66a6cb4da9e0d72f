// The packed error forms a server sends (text and binary): the first byte
// picks the form, the rest is the form. Whatever decodes must format, take
// further arguments, and survive being written and read again unchanged.
#include <string>

#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "fuzz.h"

namespace {

std::string Formatted(const Error& e) {
  StrBuf buf;
  e.Fmt(buf, EF_NEWLINE | EF_CODE);
  return std::string(buf.Text(), static_cast<size_t>(buf.Length()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool binary = data[0] & 1;
  StrRef in(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  Error e;
  if (binary)
    e.UnMarshall2(in);
  else
    e.UnMarshall0(in);
  if (e.GetSeverity() < E_EMPTY || e.GetSeverity() > E_FATAL) fuzz::Fail("severity outside 0..4");
  if (e.GetErrorCount() > Error::ErrorMax) fuzz::Fail("more than 20 messages");
  e.Snap();  // the input is about to go away
  std::string first = Formatted(e);

  StrBuf again;
  Error back;
  if (binary) {
    e.Marshall2(again);
    back.UnMarshall2(again);
  } else {
    e.Marshall0(again);
    back.UnMarshall0(again);
  }
  if (back.GetErrorCount() != e.GetErrorCount()) fuzz::Fail("message count changed on the way back");
  if (!binary && Formatted(back) != first) fuzz::Fail("packed text formats differently when read back");
  if (binary && back.GetErrorCount() > 0 && Formatted(back) != first)
    fuzz::Fail("packed binary formats differently when read back");
  e << "extra" << 7;
  Formatted(e);
  return 0;
}
