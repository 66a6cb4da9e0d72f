// The view-map class scripts see as `Q7.Map`: ordered lines mapping paths
// of a left space onto a right space, written in the text form that views
// use ("-" exclude, "+" overlay, "&" one-to-many in front of the left side;
// a side holding a blank inside double quotes), over the library's MapApi.
//
// The lines a script reads back (count, lhs, rhs, to_a, reverse, copies) are
// those of the map after the library has made it unambiguous, in the
// library's order, so they can differ from the lines inserted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clientlib/map/mapapi.h"

class impl53;
struct lua_State;

namespace Q7Lua {

class Q7MapMaker {
 public:
  Q7MapMaker() = default;
  // A new map holding a copy of each line of other (left, right, type).
  explicit Q7MapMaker(Q7MapMaker& other);
  Q7MapMaker& operator=(const Q7MapMaker&) = delete;

  // One whole line in the view text form.
  void Insert(std::string_view line);
  // The two sides, each read by itself; a prefix on either sets the type.
  void Insert(std::string_view left, std::string_view right);
  void Clear() { map.Clear(); }
  int Count() { return map.Count(); }
  bool IsEmpty() { return Count() == 0; }
  // False when no line maps the path.
  bool Translate(std::string_view path, std::string& out, bool forward = true);
  // The same into a buffer of the map's own: the translated text, or null.
  // Valid until the next call.
  const StrBuf* Translate(const char* path, size_t length, bool forward);
  bool Includes(std::string_view path);
  void Reverse();
  std::vector<std::string> Lhs();
  std::vector<std::string> Rhs();
  std::vector<std::string> ToArray();
  // a joined with b: the left space of a onto the right space of b.
  static Q7MapMaker* Join(Q7MapMaker& a, Q7MapMaker& b);

  // Splits one text line into its sides; the right side is empty when the
  // line has one side only.
  static void SplitMapping(std::string_view line, std::string& left, std::string& right);

  // Stores `Map` in the table at index `table` (the global Q7).
  static void doBindings(lua_State* L, int table);

  // Holds the work on the map's lines to the caps of the engine's script:
  // making a map unambiguous is quadratic in its lines.
  void Budget(impl53* engine);

  MapApi map;

 private:
  void CopyFrom(Q7MapMaker& other);
  bool Progress(int linesMade);

  impl53* engine = nullptr;
  MapProgress progress;

  StrBuf translated;
};

}  // namespace Q7Lua
