// A form definition and form text, as a server sends them: the input is the
// definition, a line "----", then the form text. A definition that decodes
// re-encodes to a canonical form that decodes to itself; any text parses or
// is refused with an error, and what was stored formats without fault.
#include <string>

#include "clientlib/support/error.h"
#include "clientlib/support/spec.h"
#include "clientlib/support/strdict.h"
#include "fuzz.h"

namespace {

std::string Values(StrDict& dict) {
  std::string out;
  StrRef var, val;
  for (int i = 0; dict.GetVar(i, var, val); ++i)
    out += std::string(var.Text(), static_cast<size_t>(var.Length())) + "=" +
           std::string(val.Text(), static_cast<size_t>(val.Length())) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  std::string definition(parts[0]);
  std::string text(parts[1]);
  Error e;
  Spec spec(definition.c_str(), "", &e);
  StrBuf encoded;
  spec.Encode(&encoded);
  if (e.Test()) return 0;

  // The canonical encoding decodes to the same definition.
  Error again;
  Spec reread(encoded.Text(), "", &again);
  StrBuf reencoded;
  reread.Encode(&reencoded);
  if (again.Test() || std::string(reencoded.Text()) != encoded.Text()) fuzz::Fail("encoding does not round-trip");

  SpecDataTable parsed;
  Error parseError;
  spec.Parse(text.c_str(), &parsed, &parseError, 1);
  StrBuf form;
  spec.Format(&parsed, &form);
  StrBufDict copied;
  spec.Format(&parsed, &copied);
  (void)Values(copied);
  return 0;
}
