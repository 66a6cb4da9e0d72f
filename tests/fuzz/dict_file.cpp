// A dictionary file ("name=value" lines) as a user or another program may
// have written it: whatever loads must save and load back to the same
// entries, values with line breaks and awkward names included.
#include <cstdio>
#include <string>
#include <vector>

#include "clientlib/support/strdict.h"
#include "fuzz.h"

namespace {

std::vector<std::string> Entries(StrDict& d) {
  std::vector<std::string> out;
  StrRef var, val;
  for (int i = 0; d.GetVar(i, var, val); ++i) {
    out.emplace_back(var.Text(), static_cast<size_t>(var.Length()));
    out.emplace_back(val.Text(), static_cast<size_t>(val.Length()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!in) return 0;
  StrBufDict first;
  first.Load(in);
  fclose(in);

  char* saved = nullptr;
  size_t savedSize = 0;
  FILE* out = open_memstream(&saved, &savedSize);
  first.Save(out);
  fclose(out);

  FILE* again = fmemopen(saved, savedSize, "r");
  StrBufDict second;
  if (again) {
    second.Load(again);
    fclose(again);
  }
  free(saved);
  if (Entries(first) != Entries(second)) fuzz::Fail("saved entries load back different");
  return 0;
}
