// Tagged records and forms as scripts receive them: the input is a form
// definition, a line "----", tagged variables one "name=value" a line (as a
// server sends them), a line "----", then a view line. Numbered names build
// nested arrays without fault, the three control variables never reach a
// table, a record converts with any definition or is refused, and a view
// line of any text inserts and reads back.
#include <string>

#include "clientlib/script/libs/q7-lua/q7mapmaker.h"
#include "clientlib/script/libs/q7-lua/specmgrq7lua.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 3);
  std::string definition(parts[0]);
  StrBufDict record;
  for (const std::string& line : fuzz::Lines(parts[1], 200)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    record.SetVar(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
  }
  Q7Lua::SpecMgrQ7Lua specs;
  Q7Lua::LuaNode flat = specs.StrDictToHash(&record);
  for (const char* hidden : {"specdef", "func", "specFormatted"})
    if (flat.Field(hidden)) fuzz::Fail("a control variable reached the table");
  (void)flat.ToValue();
  Q7Lua::LuaNode spec;
  if (specs.StrDictToSpec(&record, definition, spec)) {
    specs.AddSpecDef("fuzz", definition);
    StrBuf form;
    Error e;
    specs.SpecToString("fuzz", spec, form, &e);
  }

  Q7Lua::Q7MapMaker map;
  std::string line(parts[2]);
  map.Insert(line);
  map.Insert(line, line);
  (void)map.ToArray();
  (void)map.Lhs();
  std::string out;
  map.Translate(line, out);
  return 0;
}
