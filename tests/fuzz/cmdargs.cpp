// TAVIX_CMDARGS: one record of blank-separated, optionally quoted fields.
#include "fuzz.h"
#include "main/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)startup::ParseBlankSeparatedRecord(fuzz::AsText(data, size));
  return 0;
}
