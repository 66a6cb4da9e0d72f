// The view-map class scripts see as `Q7.Map`: ordered lines mapping paths
// of a left space onto a right space, written in the text form that views
// use ("-" exclude, "+" overlay, "&" one-to-many in front of the left side;
// a side holding a blank inside double quotes), over the library's MapApi.
//
// The lines a script reads back (count, lhs, rhs, to_a, reverse, copies) are
// those of the map after the library has made it unambiguous, in the
// library's order, so they can differ from the lines inserted.
#pragma once

#include <cstdint>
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
  void Clear();
  int Count() {
    int n = map.Count();
    Settle();
    return n;
  }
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

  // Holds the map to the caps of the engine's script: making a map
  // unambiguous is quadratic work that can make quadratically many lines,
  // and the lines it holds count against the memory cap.
  void Budget(impl53* engine);
  // Charges the lines the map holds now, after work that made them.
  void Settle();
  ~Q7MapMaker();

  MapApi map;

 private:
  void CopyFrom(Q7MapMaker& other);
  bool Progress(int linesMade);

  // Moves the charge held in `held` to bytes; false when the cap refuses.
  bool ChargeTo(uint64_t& held, uint64_t bytes);
  // Charges one line inserted with its texts; raises (a Lua error) when the
  // memory cap refuses it.
  void Charge(size_t textBytes);

  impl53* engine = nullptr;
  MapProgress progress;
  // Charged to the script: the lines inserted with their texts, the lines
  // the map holds beyond them, and the lines of work in progress.
  uint64_t insertedBytes = 0;
  int insertedLines = 0;
  uint64_t madeBytes = 0;
  uint64_t workBytes = 0;
  int settledLines = -1;  // the lines counted by the last Settle

  StrBuf translated;
};

}  // namespace Q7Lua
