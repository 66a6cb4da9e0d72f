/*
 * Gives scripts view maps over MapApi while holding them to the script's time and memory caps.
 * Text is split into a left side, a right side and a type, charged to the engine and then
 * inserted. Reads and translations go to the library map, and Settle afterwards charges the lines
 * the library made beyond those inserted. Budget has to run before the first insert, since without
 * an engine nothing is charged. The Lua functions at the end unpack arguments and call these
 * methods, with a shorter route for translate.
 */
#include "clientlib/script/libs/q7-lua/q7mapmaker.h"

#include <lua.hpp>

#include <memory>

#include "clientlib/script/lua53.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/support/strbuf.h"

namespace Q7Lua {

namespace {

StrBuf Buf(std::string_view text) {
  StrBuf b;
  b.Set(text.data(), static_cast<int>(text.size()));
  return b;
}

std::string OptionalText(const StrPtr* s) { return s ? std::string(s->Text(), static_cast<size_t>(s->Length())) : ""; }

MapType PrefixType(char c) {
  switch (c) {
    case '&': return MapOneToMany;
    case '+': return MapOverlay;
    case '-': return MapExclude;
    default: return MapInclude;
  }
}

const char* Prefix(MapType t) {
  switch (t) {
    case MapExclude: return "-";
    case MapOverlay: return "+";
    case MapOneToMany: return "&";
    default: return "";
  }
}

// Tabs do not count, because SplitMapping separates sides at spaces alone.
bool HasBlank(const std::string& s) { return s.find(' ') != std::string::npos; }

// One side of the two-text insert: leading blanks and tabs skipped, quotes
// dropped, a prefix at the first kept position sets the type.
std::string ReadSide(std::string_view text, MapType& type) {
  std::string side;
  bool quoted = false;
  bool started = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!started && !quoted && (c == ' ' || c == '\t')) continue;
    // Tested inside quotes too. Without a prefix, type keeps the value the caller passed in, and a
    // second prefix character is text: "--x" excludes "-x".
    if (!started && (c == '&' || c == '+' || c == '-')) {
      started = true;
      type = PrefixType(c);
      continue;
    }
    started = true;
    side += c;
  }
  return side;
}

}  // namespace

// Takes over the source's engine before copying, so the copied lines are charged to the same
// script.
Q7MapMaker::Q7MapMaker(Q7MapMaker& other) {
  Budget(other.engine);
  try {
    CopyFrom(other);
  } catch (...) {
    // No destructor runs for an object whose constructor throws.
    ChargeTo(insertedBytes, 0);
    throw;
  }
}

// Refunds both charges, and -1 makes the next Settle measure again even when the new lines number
// as many as the old.
void Q7MapMaker::Clear() {
  map.Clear();
  ChargeTo(insertedBytes, 0);
  ChargeTo(madeBytes, 0);
  insertedLines = 0;
  settledLines = -1;
}

// The hook captures this and the map is given the address of the member, so the object must stay
// where it is; copies set up a hook of their own.
void Q7MapMaker::Budget(impl53* e) {
  engine = e;
  if (!engine) return;
  progress = [this](int linesMade) { return Progress(linesMade); };
  map.SetProgress(&progress);
}

// What a line of a map holds, for the memory cap, as measured with the
// allocator (q7mapmaker_test.cpp checks it): the line with its two halves,
// their blocks and their places in the search trees, and per byte of its
// texts the text itself and each half's parsed form (12 bytes a character).
constexpr uint64_t kLineBytes = 512;
constexpr uint64_t kTextByteBytes = 15;

uint64_t LineBytes(uint64_t textBytes) { return kLineBytes + kTextByteBytes * textBytes; }

// workBytes can still be held if work stopped before a Settle. The engine is called here, so it
// has to outlive its maps.
Q7MapMaker::~Q7MapMaker() {
  if (engine) engine->RefundMem(insertedBytes + madeBytes + workBytes);
}

// Passes only the difference to the engine: going from 1000 to 1400 charges 400, going back to 0
// refunds 1400. A refusal leaves held as it was, so it keeps matching what the engine has been
// charged.
bool Q7MapMaker::ChargeTo(uint64_t& held, uint64_t bytes) {
  if (!engine) return true;
  if (bytes <= held) {
    engine->RefundMem(held - bytes);
    held = bytes;
    return true;
  }
  if (!engine->ChargeMem(bytes - held)) return false;
  held = bytes;
  return true;
}

// Called by the library during its work; false tells it to stop. The engine is not tested for null
// because the hook is set up only where there is one.
bool Q7MapMaker::Progress(int linesMade) {
  q7script& host = engine->Host();
  if (host.IsCancelled()) return false;
  if (host.GetMaxTime() != 0 && host.checkTime()) {
    engine->TimeCapReached("Q7.Map scriptCancel block");
    return false;
  }
  // The lines made are alike to those inserted; they are copied once more
  // when the work ends.
  uint64_t perLine = insertedLines > 0 ? insertedBytes / static_cast<uint64_t>(insertedLines) : kLineBytes;
  // With 10 inserted lines charged 11120 bytes, perLine is 1112, and 500 lines made hold 2 * 500 *
  // 1112 = 1112000 bytes. A refused charge ends the work too.
  return ChargeTo(workBytes, 2 * static_cast<uint64_t>(linesMade) * perLine);
}

void Q7MapMaker::Settle() {
  if (!engine) return;
  // The work is over once a caller gets here, so its charge goes before the lasting lines are
  // measured; otherwise both would count at once.
  if (workBytes != 0) ChargeTo(workBytes, 0);
  // Translations in a loop leave the lines as they are: nothing to do.
  int lines = map.Count();
  if (lines == settledLines) return;
  settledLines = lines;
  MapTable* table = map.Table();
  uint64_t held = 0;
  for (MapItem* m = table->Get(0); m; m = table->GetNext(m)) {
    held += LineBytes(static_cast<uint64_t>(m->Ths(LHS)->Length() + m->Ths(RHS)->Length()));
  }
  // Inserted lines are already paid for, so only the surplus is charged: 15000 held against 11120
  // inserted gives 3880, and a map that shrank gives 0.
  ChargeTo(madeBytes, held > insertedBytes ? held - insertedBytes : 0);
}

// Counting comes first because it makes the source's lines, which Settle then charges to the
// source.
void Q7MapMaker::CopyFrom(Q7MapMaker& other) {
  int n = other.map.Count();
  other.Settle();
  for (int i = 0; i < n; ++i) {
    const StrPtr* left = other.map.GetLeft(i);
    const StrPtr* right = other.map.GetRight(i);
    Charge(static_cast<size_t>(left->Length() + right->Length()));
    map.Insert(*left, *right, other.map.GetType(i));
  }
}

// A space outside quotes ends the left side for good and later ones are dropped, so "a b c" gives
// "a" and "bc", and a leading space gives an empty left side.
void Q7MapMaker::SplitMapping(std::string_view line, std::string& left, std::string& right) {
  left.clear();
  right.clear();
  bool quoted = false;
  bool inLeft = true;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == ' ' && !quoted) {
      inLeft = false;
      continue;
    }
    (inLeft ? left : right) += c;
  }
}

void Q7MapMaker::Insert(std::string_view line) {
  std::string left, right;
  SplitMapping(line, left, right);
  MapType type = left.empty() ? MapInclude : PrefixType(left[0]);
  if (type != MapInclude) left.erase(0, 1);
  // Has to follow the prefix removal: "-//depot/x/..." then maps //depot/x/... onto itself, not
  // onto a path starting with "-".
  if (right.empty()) right = left;
  Charge(left.size() + right.size());
  map.Insert(Buf(left), Buf(right), type);
}

// Runs before the library insert, so a refused line is never stored, and insertedLines goes up
// only for lines that were accepted.
void Q7MapMaker::Charge(size_t textBytes) {
  uint64_t bytes = insertedBytes + LineBytes(textBytes);
  if (!ChargeTo(insertedBytes, bytes)) throw lua53::Error("Q7.Map: the line does not fit in the script's memory limit");
  ++insertedLines;
}

// Both sides share one type and the right is read last, so its prefix wins: "-//a/..." with
// "+//b/..." is an overlay. An empty right side stays empty here, unlike in the one-text form.
void Q7MapMaker::Insert(std::string_view left, std::string_view right) {
  MapType type = MapInclude;
  std::string l = ReadSide(left, type);
  std::string r = ReadSide(right, type);
  Charge(l.size() + r.size());
  map.Insert(Buf(l), Buf(r), type);
}

bool Q7MapMaker::Translate(std::string_view path, std::string& out, bool forward) {
  StrBuf from = Buf(path);
  StrBuf to;
  bool found = map.Translate(from, to, forward ? MapLeftRight : MapRightLeft);
  // Settles before the result is looked at, since a lookup that finds nothing can still have made
  // the map's lines.
  Settle();
  if (!found) return false;
  out.assign(to.Text(), static_cast<size_t>(to.Length()));
  return true;
}

const StrBuf* Q7MapMaker::Translate(const char* path, size_t length, bool forward) {
  StrRef from(path, static_cast<int>(length));
  bool found = map.Translate(from, translated, forward ? MapLeftRight : MapRightLeft);
  Settle();
  return found ? &translated : nullptr;
}

bool Q7MapMaker::Includes(std::string_view path) {
  std::string out;
  return Translate(path, out, true) || Translate(path, out, false);
}

void Q7MapMaker::Reverse() {
  MapApi swapped;
  if (engine) swapped.SetProgress(&progress);
  int n = map.Count();
  for (int i = 0; i < n; ++i) swapped.Insert(*map.GetRight(i), *map.GetLeft(i), map.GetType(i));
  // Clears the library map alone: the swapped lines hold the same texts, so the charge for
  // inserted ones stays and Settle adjusts the rest.
  map.Clear();
  n = swapped.Count();
  for (int i = 0; i < n; ++i) map.Insert(*swapped.GetLeft(i), *swapped.GetRight(i), swapped.GetType(i));
  Settle();
}

std::vector<std::string> Q7MapMaker::Lhs() {
  std::vector<std::string> out;
  int n = Count();
  for (int i = 0; i < n; ++i) {
    std::string left = OptionalText(map.GetLeft(i));
    // The prefix goes inside the quotes, and each side is quoted for its own blanks, whereas
    // ToArray quotes both sides if either has one.
    std::string quote = HasBlank(left) ? "\"" : "";
    out.push_back(quote + Prefix(map.GetType(i)) + left + quote);
  }
  return out;
}

std::vector<std::string> Q7MapMaker::Rhs() {
  std::vector<std::string> out;
  int n = Count();
  for (int i = 0; i < n; ++i) {
    std::string right = OptionalText(map.GetRight(i));
    out.push_back(HasBlank(right) ? "\"" + right + "\"" : right);
  }
  return out;
}

std::vector<std::string> Q7MapMaker::ToArray() {
  std::vector<std::string> out;
  int n = Count();
  for (int i = 0; i < n; ++i) {
    std::string left = OptionalText(map.GetLeft(i));
    std::string right = OptionalText(map.GetRight(i));
    const char* prefix = Prefix(map.GetType(i));
    if (HasBlank(left) || HasBlank(right)) {
      out.push_back("\"" + std::string(prefix) + left + "\" \"" + right + "\"");
    } else {
      out.push_back(prefix + left + " " + right);
    }
  }
  return out;
}

// Works on copies of both maps and charges the result to the script of a. The caller owns the
// returned map.
Q7MapMaker* Q7MapMaker::Join(Q7MapMaker& a, Q7MapMaker& b) {
  Q7MapMaker left(a);
  Q7MapMaker right(b);
  MapApi* joined = MapApi::Join(&left.map, MapLeftRight, &right.map, MapLeftRight);
  // Owned before the loop, where a refused charge throws. A null join gives an empty map.
  std::unique_ptr<MapApi> owned(joined);
  auto result = std::make_unique<Q7MapMaker>();
  result->Budget(a.engine);
  if (joined) {
    int n = joined->Count();
    for (int i = 0; i < n; ++i) {
      const StrPtr* l = joined->GetLeft(i);
      const StrPtr* r = joined->GetRight(i);
      result->Charge(static_cast<size_t>(l->Length() + r->Length()));
      result->map.Insert(*l, *r, joined->GetType(i));
    }
  }
  return result.release();
}

// The Lua side. Argument counts include the map itself.
namespace {

using lua53::Call;
using lua53::Value;

Q7MapMaker& Maker(Call& c) { return c.Self<Q7MapMaker>(1); }

lua53::Fields Array(const std::vector<std::string>& items) {
  lua53::Fields fields;
  lua_Integer i = 1;
  for (const std::string& s : items) fields.emplace_back(Value::Integer(i++), Value::String(s));
  return fields;
}

// A new map held to the caps of the script that makes it.
Q7MapMaker* Budgeted(Call& c, Q7MapMaker* map) {
  map->Budget(EngineOfState(c.State()));
  return map;
}

void New0(Call& c) { c.Return(Value::Object(Budgeted(c, new Q7MapMaker))); }

// One argument: a map to copy, or the class table (`Q7.Map:new()`).
void New1(Call& c) {
  if (lua53::TestObject(c.State(), 1, lua53::ClassKey<Q7MapMaker>())) {
    c.Return(Value::Object(new Q7MapMaker(Maker(c))));
    return;
  }
  c.CheckTable(1);
  c.Return(Value::Object(Budgeted(c, new Q7MapMaker)));
}

// `Q7.Map:new(other)`.
void New2(Call& c) { c.Return(Value::Object(new Q7MapMaker(c.Self<Q7MapMaker>(2)))); }

void Insert1(Call& c) { Maker(c).Insert(c.String(2)); }
void Insert2(Call& c) { Maker(c).Insert(c.String(2), c.String(3)); }
void Clear(Call& c) { Maker(c).Clear(); }
void Count(Call& c) { c.Return(Value::Integer(Maker(c).Count())); }
void IsEmpty(Call& c) { c.Return(Value::Boolean(Maker(c).IsEmpty())); }

void TranslateTo(Call& c, bool forward) {
  std::string out;
  if (Maker(c).Translate(c.String(2), out, forward)) c.Return(Value::String(std::move(out)));
  else c.Return(Value::Nil());
}
void Translate1(Call& c) { TranslateTo(c, true); }
void Translate2(Call& c) { TranslateTo(c, c.Boolean(3)); }
void Reverse(Call& c) { Maker(c).Reverse(); }
void Includes(Call& c) { c.Return(Value::Boolean(Maker(c).Includes(c.String(2)))); }
void Lhs(Call& c) { c.Return(Value::Table(Array(Maker(c).Lhs()))); }
void Rhs(Call& c) { c.Return(Value::Table(Array(Maker(c).Rhs()))); }
void ToA(Call& c) { c.Return(Value::Table(Array(Maker(c).ToArray()))); }
void Join2(Call& c) { c.Return(Value::Object(Q7MapMaker::Join(Maker(c), c.Self<Q7MapMaker>(2)))); }
// The first argument is not used, so Q7.Map:join(a, b) and m:join(a, b) give the same map.
void Join3(Call& c) {
  c.Return(Value::Object(Q7MapMaker::Join(c.Self<Q7MapMaker>(2), c.Self<Q7MapMaker>(3))));
}

// Overloads are told apart by the number, the argument count including self: m:insert(line) is 2
// and m:insert(left, right) is 3.
constexpr lua53::Method kMakerMethods[] = {
    {"new", New0, 0},           {"new", New1, 1},           {"new", New2, 2},       {"insert", Insert1, 2},
    {"insert", Insert2, 3},     {"clear", Clear, 1},        {"count", Count, 1},    {"isempty", IsEmpty, 1},
    {"translate", Translate1, 2}, {"translate", Translate2, 3}, {"reverse", Reverse, 1}, {"includes", Includes, 2},
    {"lhs", Lhs, 1},            {"rhs", Rhs, 1},            {"to_a", ToA, 1},       {"join", Join2, 2},
    {"join", Join3, 3},
};

// `translate` is what scripts call in loops over many paths, so its usual
// forms skip the general trampoline: no C++ object with a destructor is
// alive when this calls into Lua (the map's own buffer holds the result).
// Anything else goes to the overloads, upvalue 1, for their checks and
// errors. Upvalue 2 is the metatable of maps, which the registry would
// otherwise be searched for on every call.
int TranslateFast(lua_State* L) {
  int n = lua_gettop(L);
  auto* map = static_cast<Q7MapMaker*>(lua53::TestObjectOf(L, 1, lua_upvalueindex(2)));
  if (!map || (n != 2 && n != 3) || lua_type(L, 2) != LUA_TSTRING || (n == 3 && lua_type(L, 3) != LUA_TBOOLEAN)) {
    // The overload moves below the arguments and the call consumes them, so what remains on the
    // stack is exactly its results.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, n, LUA_MULTRET);
    return lua_gettop(L);
  }
  size_t length = 0;
  const char* path = lua_tolstring(L, 2, &length);
  const StrBuf* out = map->Translate(path, length, n == 2 || lua_toboolean(L, 3));
  if (!out) {
    lua_pushnil(L);
  } else {
    lua_pushlstring(L, out->Text(), static_cast<size_t>(out->Length()));
  }
  return 1;
}

}  // namespace

void Q7MapMaker::doBindings(lua_State* L, int table) {
  lua53::PushClass(L, lua53::ClassKey<Q7MapMaker>(), {"Map", kMakerMethods, {}});
  int cls = lua_gettop(L);
  // The order of these two pushes fixes the upvalue numbers TranslateFast reads, and PushClass
  // must have run for the metatable to be in the registry.
  lua_getfield(L, cls, "translate");
  lua_rawgetp(L, LUA_REGISTRYINDEX, lua53::ClassKey<Q7MapMaker>());
  lua_pushcclosure(L, TranslateFast, 2);
  lua_setfield(L, cls, "translate");
  lua_setfield(L, table, "Map");
}

}  // namespace Q7Lua
