// Packed integers and strings as a peer sends them: every unpacking
// operation reads within its input, consumes what it says, and packing what
// was read gives the same bytes back for the fixed-width forms.
#include <string>

#include "clientlib/support/strops.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StrRef in(reinterpret_cast<const char*>(data), static_cast<int>(size));
  while (in.Length() > 0) {
    int before = in.Length();
    const char* at = in.Text();
    int kind = static_cast<unsigned char>(at[0]) % 7;
    in += 1;
    StrRef view;
    StrBuf copy, repacked;
    switch (kind) {
      case 0: {
        int v = StrOps::UnpackInt(in);
        if (in.Text() != at + 1) {
          StrOps::PackInt(repacked, v);
          if (std::string(repacked.Text(), 4) != std::string(at + 1, 4)) fuzz::Fail("PackInt round trip");
        }
        break;
      }
      case 1:
        StrOps::UnpackInt64(in);
        break;
      case 2:
        StrOps::UnpackIntV(in);
        break;
      case 3:
        StrOps::UnpackIntA(in);
        break;
      case 4:
        StrOps::UnpackString(in, view);
        if (view.Length() && (view.Text() < at || view.End() > at + before)) fuzz::Fail("string outside the input");
        break;
      case 5:
        StrOps::UnpackStringA(in, copy);
        break;
      default: {
        char chars[16];
        StrOps::UnpackChar(in, chars, sizeof(chars));
      }
    }
    if (in.Length() < 0 || in.Length() > before) fuzz::Fail("consumed more than the input");
  }
  return 0;
}
