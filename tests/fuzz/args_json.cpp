// Arguments given as a JSON array on standard input (-stdin).
#include "fuzz.h"
#include "main/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)startup::parseArgsJson(fuzz::AsText(data, size));
  return 0;
}
