// Dotenv files loaded into the environment at start-up.
#include "fuzz.h"
#include "main/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)startup::ParseDotenv(fuzz::AsText(data, size));
  return 0;
}
