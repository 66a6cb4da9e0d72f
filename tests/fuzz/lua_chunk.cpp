// Arbitrary text run as a script chunk under the host's caps (one second,
// 32 MiB). Whatever it does, the run ends, reports a failure with a message,
// never holds more memory than the cap grants, and the engine comes apart
// cleanly. A step that outlives a cap by the backstop's grace is a failure
// of its own (the default action would end the process without a report). The file, process, network and module-path entries are removed
// first: the input is a script with the scripts' full access otherwise.
#include <string>

#include "clientlib/script/capbackstop.h"
#include "clientlib/script/q7script.h"
#include "clientlib/support/strbuf.h"
#include "fuzz.h"

namespace {

const char kConfine[] =
    "os.execute, os.remove, os.rename, os.tmpname, os.getenv = nil, nil, nil, nil, nil\n"
    "io, loadfile, dofile = nil, nil, nil\n"
    "lsqlite3.open = nil\n"
    "lcurl, package.loaded.lcurl, package.loaded['lcurl.safe'] = nil, nil, nil\n"
    "_G['lcurl.safe'] = nil\n"
    "package.path = ''\n";

[[noreturn]] void Overran(const Error&) { fuzz::Fail("a step outlived the script's cap by the backstop's grace"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string code(reinterpret_cast<const char*>(data), size);
  if (code.find('\0') != std::string::npos) return 0;  // runs take C strings
  SetCapOverrunAction(Overran);
  Error e;
  q7script host(Q7SCRIPT_LUA_53, 1, &e);
  if (e.Test()) fuzz::Fail("the engine could not be built");
  host.SetMaxTime(1);
  host.SetMaxMem(32);
  if (!host.doStr(kConfine, &e)) fuzz::Fail("the confinement chunk failed");
  Error run;
  bool ok = host.doStr(code.c_str(), &run);
  if (host.GetCurMem() > host.GetMaxMem()) fuzz::Fail("the engine holds more than the memory cap");
  if (ok && run.Test()) fuzz::Fail("a run that succeeded reported an error");
  if (run.Test()) {
    StrBuf text;
    run.Fmt(text);
    if (text.Length() == 0) fuzz::Fail("a failed run without a message");
  }
  return 0;
}
