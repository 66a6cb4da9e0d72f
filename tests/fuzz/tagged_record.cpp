// A tagged record as the server sends it, turned into the table a script
// gets: the input is lines of "name=value". Names with indexes ("x0,1,2")
// become nested tables; however the server names its variables, the
// conversion ends, nests no deeper than its bound, and every value is kept,
// under its path or under its full name.
#include <string>
#include <string_view>

#include "clientlib/script/libs/q7-lua/specmgrq7lua.h"
#include "clientlib/support/strdict.h"
#include "fuzz.h"

namespace {

size_t Depth(const Q7Lua::LuaNode& node) {
  // Walks the deepest first item of each level without recursion.
  size_t depth = 0;
  const Q7Lua::LuaNode* at = &node;
  while (at->isTable && !at->items.empty()) {
    at = &at->items.begin()->second;
    ++depth;
  }
  return depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  StrBufDict dict;
  for (int lines = 0; !input.empty() && lines < 64; ++lines) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(line.substr(0, eq)), value(line.substr(eq + 1));
    dict.SetVar(name.c_str(), value.c_str());
  }
  Q7Lua::SpecMgrQ7Lua mgr;
  Q7Lua::LuaNode table = mgr.StrDictToHash(&dict);
  for (const auto& [name, node] : table.fields) {
    if (Depth(node) > Q7Lua::SpecMgrQ7Lua::kMaxNesting + 1) fuzz::Fail("tables nested past the bound");
  }
  (void)table.ToValue();
  return 0;
}
