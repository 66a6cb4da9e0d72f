// exchange.list: versions exchanged with the server under changelist numbers.
#include "core/repo/refs.h"
#include "repo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteRepoFile("exchange.list", fuzz::AsText(data, size));
  (void)repo::ReadExchangeList(fuzz::Repo());
  return 0;
}
