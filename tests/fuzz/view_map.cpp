// A view as a server sends it and paths to put through it: any lines parse,
// translate both ways, list their translations, join and disambiguate
// without reading outside their texts or captures. Input: view lines
// ("<type><left> <right>", type "-" exclude, "+" overlay, "&" one-to-many,
// anything else include; at most 16 lines), a line "----", paths one a line.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/map/mapapi.h"
#include "clientlib/support/error.h"
#include "clientlib/support/vararray.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  MapApi map;
  for (const std::string& line : fuzz::Lines(parts[0], 16)) {
    if (line.empty()) continue;
    MapType t = line[0] == '-' ? MapExclude : line[0] == '+' ? MapOverlay : line[0] == '&' ? MapOneToMany : MapInclude;
    std::string rest = line.substr(1);
    size_t space = rest.find(' ');
    std::string left = rest.substr(0, space);
    std::string right = space == std::string::npos ? left : rest.substr(space + 1);
    map.Insert(StrRef(left.c_str()), StrRef(right.c_str()), t);
    Error e;
    map.Validate(StrRef(left.c_str()), &e);
  }
  int n = map.Count();
  for (int i = 0; i < n; ++i)
    if (!map.GetLeft(i) || !map.GetRight(i) || map.GetType(i) == MapNone) fuzz::Fail("a line of the map reads as none");
  if (map.GetLeft(n) || map.GetType(-1) != MapNone) fuzz::Fail("a line past the end reads as a line");
  for (const std::string& path : fuzz::Lines(parts[1], 16)) {
    for (MapDir d : {MapLeftRight, MapRightLeft}) {
      StrBuf to;
      int one = map.Translate(StrRef(path.c_str()), to, d);
      StrArray all(4);
      int many = map.Translate(StrRef(path.c_str()), all, d);
      if (one && !many) fuzz::Fail("a translated path has no translation in the list");
    }
  }
  Error e;
  std::unique_ptr<MapApi> joined(MapApi::Join(&map, MapLeftRight, &map, MapRightLeft, &e));
  joined->Count();
  std::unique_ptr<MapStrings> strings(map.Table()->Strings(LHS));
  return 0;
}
