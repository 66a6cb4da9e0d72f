// The alt-sync agent's reply lines: the first byte picks the operation the
// request named, the rest is the line the agent sent back. Whatever the
// agent writes, the outcome is success or failure, a failure carries a
// message that formats, and only the reply's own members come back as
// results.
#include <string>

#include "clientlib/client/files/clientaltsync.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const ops[] = {"check", "sync", "transfer", "reconcile", "shelve", "unshelve", "quit", ""};
  std::string op = ops[data[0] % (sizeof ops / sizeof ops[0])];
  StrRef line(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  StrBufDict results;
  bool pass = false;
  Error e;
  int result = ClientAltSyncHandler::DecodeReply(line, op, &results, &pass, &e);
  if (result != 0 && result != 1) fuzz::Fail("an outcome other than success or failure");
  if (e.Test() && results.GetCount() > 0) fuzz::Fail("results taken from a reply that failed");
  if (result == 0 && e.Test()) fuzz::Fail("success with a message");
  if (static_cast<size_t>(results.GetCount()) > size) fuzz::Fail("more results than the reply could hold");
  StrBuf text;
  e.Fmt(text, EF_NEWLINE | EF_CODE);
  StrRef name, value;
  for (int i = 0; results.GetVar(i, name, value); ++i)
    if (value.Length() > static_cast<int>(size)) fuzz::Fail("a result longer than the reply");
  return 0;
}
