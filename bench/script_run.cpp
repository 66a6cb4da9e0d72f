// Runs one Lua file in a script host, for timing beside the lua5.3
// interpreter (bench/script-vs-lua):
//   script_run [--caps | --time-cap SECONDS] file.lua
// --caps sets a time cap of one hour and a memory cap of 4 GiB, which the
// script never reaches but which the engine checks all the same;
// --time-cap sets a time cap alone (for the waits of bench/README.md).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clientlib/script/q7script.h"
#include "clientlib/support/strbuf.h"

int main(int argc, char** argv) {
  bool caps = argc > 2 && std::strcmp(argv[1], "--caps") == 0;
  bool timeCap = argc > 3 && std::strcmp(argv[1], "--time-cap") == 0;
  int file = timeCap ? 3 : caps ? 2 : 1;
  if (argc != file + 1) {
    std::fprintf(stderr, "usage: script_run [--caps | --time-cap SECONDS] file.lua\n");
    return 2;
  }
  Error e;
  q7script host(Q7SCRIPT_LUA_53, 1, &e);
  if (caps) {
    host.SetMaxTime(3600);
    host.SetMaxMem(4096);
  }
  if (timeCap) host.SetMaxTime(static_cast<unsigned>(std::atoi(argv[2])));
  if (!e.Test()) host.doFile(argv[file], &e);
  if (e.Test()) {
    StrBuf text;
    e.Fmt(text);
    std::fprintf(stderr, "%s\n", text.Text());
    return 1;
  }
  return 0;
}
