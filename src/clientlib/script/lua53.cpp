/*
 * Turns C++ bodies into Lua functions and C++ objects into Lua userdata, without letting a Lua
 * jump cross a live destructor. Dispatch drives each call: it builds a Call, asks the gate,
 * chooses an overload, runs the body, pushes the results through Protected, releases the objects
 * the body reached, and raises an error only after all that. The Lua registry holds the shared
 * state: the gate, the closing flag and one metatable per class, each under the address of a
 * static variable. RegisterContainers has to run before MarkClosing or StringSequence results are
 * used, and PushClass before objects of that class are pushed.
 */
#include "clientlib/script/lua53.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace lua53 {

// The string sequence container.
struct StringList {
  std::vector<std::string> items;
};

namespace {

// The userdata of an object: the owned pointer and how to delete it. Both
// are null until the metatable is set, so `__gc` of a half-made object does
// nothing. busy counts the running calls that reached the object; while it
// is not zero `__gc` only marks the object collected, and the call that
// brings busy back to zero deletes it.
struct Box {
  void* ptr;
  void (*destroy)(void*);
  int busy;
  bool collected;
};

// Takes the pointer out of the box before the destructor runs, so code that reaches the same box
// from inside the destructor finds null and cannot delete the object a second time.
void DestroyObject(Box* box) {
  void* ptr = box->ptr;
  auto* destroy = box->destroy;
  box->ptr = nullptr;
  try {
    destroy(ptr);
  } catch (...) {
    // A destructor that throws cannot be reported from a collector.
  }
}

// There is one release per hold, not per object. A body that calls Self twice on one object raises
// busy to 2 and lists the box twice, so only the second release can bring it to 0 and delete.
void ReleaseHold(void* p) {
  auto* box = static_cast<Box*>(p);
  if (--box->busy == 0 && box->collected && box->ptr) DestroyObject(box);
}

// The registry key of the closing flag (see MarkClosing).
const char kClosingKey = 0;
// The registry key of the gate (see SetGate).
const char kGateKey = 0;

// The gate's refusal of a call, or false; never raises.
bool GateRefuses(lua_State* L, std::string& why) {
  // lua_checkstack reports failure by its result instead of raising. The answer is then false and
  // the call goes on.
  if (!lua_checkstack(L, 1)) return false;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kGateKey);
  // With no gate set the registry gives nil, which lua_touserdata turns into null, so the call is
  // not refused.
  const auto* gate = static_cast<const Gate*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return gate && gate->refuses(L, why);
}

// lua_pcall hands over Lua values only, so the function and its context travel as one light
// userdata pointing at this struct in Protected's frame, which stays alive until lua_pcall
// returns.
struct ProtectedContext {
  void (*fn)(lua_State*, void*);
  void* ctx;
};

// Drops the context so that fn sees its arguments from index 1. Whatever is on the stack when fn
// returns counts as a result, including arguments it did not remove.
int ProtectedThunk(lua_State* L) {
  auto* pc = static_cast<ProtectedContext*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  pc->fn(L, pc->ctx);
  return lua_gettop(L);
}

// "file:line: " of the Lua function that called the running C function, as
// luaL_where gives it, built without calling into Lua.
std::string Where(lua_State* L) {
  lua_Debug ar;
  // Level 0 is the running C function and level 1 its caller. A caller written in C has no current
  // line, so the prefix is empty, for example when pcall calls the function directly.
  if (!lua_getstack(L, 1, &ar) || !lua_getinfo(L, "Sl", &ar) || ar.currentline <= 0) return "";
  return std::string(ar.short_src) + ":" + std::to_string(ar.currentline) + ": ";
}

// An exact argument count wins even over a catch-all listed earlier; among catch-alls the first is
// taken. With entries for 1 and 2 arguments and no catch-all, a call with 3 gives null, which
// Dispatch reports as a wrong number of arguments.
const Method* Choose(const Method* methods, int count, int argc) {
  const Method* any = nullptr;
  for (int i = 0; i < count; ++i) {
    if (methods[i].argc == argc) return &methods[i];
    if (methods[i].argc < 0 && !any) any = &methods[i];
  }
  return any;
}

struct PendingResults {
  std::vector<Value>* results;
  int slots;  // copies of the caller's stack values at 1..slots
};

void PushResults(lua_State* L, void* p) {
  auto& pending = *static_cast<PendingResults*>(p);
  luaL_checkstack(L, static_cast<int>(pending.results->size()) + 1, "too many results");
  // All values are pushed while the slot copies still sit at 1..slots, because Slot values name
  // them by absolute index. Only then are the copies removed, each removal at index 1 shifting the
  // next one down, so that just the results remain.
  for (Value& v : *pending.results) v.Push(L);
  for (int i = 0; i < pending.slots; ++i) lua_remove(L, 1);
}

// Slot results name the body's stack, which the protected push cannot see:
// copies go along as its arguments, and the slots are renumbered to them.
int PassSlots(lua_State* L, std::vector<Value>& results) {
  int slots = 0;
  for (Value& v : results) slots += v.GetKind() == Value::Kind::Slot;
  if (slots == 0) return 0;
  // This runs inside Dispatch's try block, so a full stack becomes an ordinary C++ exception.
  if (!lua_checkstack(L, slots + 4)) throw Error("stack overflow");
  int next = 0;
  for (Value& v : results) {
    if (v.GetKind() != Value::Kind::Slot) continue;
    // Slot indices are absolute, so the copies pushed before do not change what they name. Results
    // Slot(1), Integer, Slot(5) push two copies, and the slots become Slot(1) and Slot(2).
    lua_pushvalue(L, v.SlotIndex());
    v = Value::Slot(++next);
  }
  return slots;
}

// Copying the text into Lua allocates and may raise, so it runs under Protected; if it does raise,
// Lua's own error value takes the place of the message.
void PushMessage(lua_State* L, void* p) {
  const auto& message = *static_cast<const std::string*>(p);
  lua_pushlstring(L, message.data(), message.size());
}

// The trampoline of every bound function. Upvalue 1 is the first of the
// overloads, upvalue 2 their count; further upvalues belong to the body.
int Dispatch(lua_State* L) {
  // These two plain integers carry the outcome out of the block, past the destructors that run at
  // its end.
  int status = LUA_OK;
  int nresults = 0;
  {
    const auto* methods = static_cast<const Method*>(lua_touserdata(L, lua_upvalueindex(1)));
    int count = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
    // The argument count is taken from the stack top here, so nothing may be pushed before this
    // line. The name in messages is that of the first overload, which all of them share.
    Call call(L, methods->name);
    std::string message;
    bool failed = true;
    int slots = 0;
    try {
      if (std::string why; GateRefuses(L, why)) throw ExactError(why);
      const Method* m = Choose(methods, count, call.Count());
      if (!m) throw Error("wrong number of arguments to '" + std::string(methods->name) + "'");
      m->body(call);
      slots = PassSlots(L, call.Results());
      failed = false;
    } catch (const std::bad_alloc&) {
      message = "not enough memory";
    } catch (const ExactError& ex) {
      message = ex.what();
    } catch (const std::exception& ex) {
      message = Where(L) + ex.what();
    } catch (...) {
      message = Where(L) + "unknown C++ exception";
    }
    if (failed) {
      status = Protected(L, PushMessage, &message, 1);
      // Pushing the message succeeded, but the call itself failed, so the status must not stay
      // LUA_OK. A failed push keeps its own status.
      if (status == LUA_OK) status = LUA_ERRRUN;
    } else {
      // Protected consumes the slot copies, so the results begin below them. For pairs on a
      // sequence the stack holds the argument and one copy: top is 2 and base 1; three results
      // make top 4 and nresults 3.
      int base = lua_gettop(L) - slots;
      PendingResults pending{&call.Results(), slots};
      status = Protected(L, PushResults, &pending, LUA_MULTRET, slots);
      nresults = lua_gettop(L) - base;
    }
    // The holds last until the results are pushed, so a collection triggered by the pushing cannot
    // delete an object the body reached. A deletion that was put off happens here, before any
    // jump.
    call.ReleaseObjects();
  }
  // Every C++ object of the call is gone: the error may jump now.
  if (status != LUA_OK) return lua_error(L);
  return nresults;
}

// getmetatable answers false for objects: a script that could reach the
// metatable could call `__gc` on an object that C++ code is still using, or
// replace the members every object of the class relies on.
void ProtectMetatable(lua_State* L, int meta) {
  // Made absolute because the pushed boolean would shift a relative index such as the -1 that
  // RegisterContainers passes.
  meta = lua_absindex(L, meta);
  lua_pushboolean(L, 0);
  lua_setfield(L, meta, "__metatable");
}

void PushOverloads(lua_State* L, const Method* first, int count) {
  lua_pushlightuserdata(L, const_cast<Method*>(first));
  lua_pushinteger(L, count);
  lua_pushcclosure(L, Dispatch, 2);
}

int CollectObject(lua_State* L) {
  auto* box = static_cast<Box*>(lua_touserdata(L, 1));
  if (!box || !box->ptr) return 0;
  // A call of the object runs below this finalizer: deleting the object now
  // would free it under that call.
  if (box->busy > 0) {
    // Lua does not run the finalizer again for this userdata, so from here on ReleaseHold has to
    // do the deleting.
    box->collected = true;
    return 0;
  }
  DestroyObject(box);
  return 0;
}

// Members of an object: the class table's entries, then the properties.
// Upvalue 3 is the class table, 4 the properties, 5 their count.
const Property* FindProperty(lua_State* L, std::string_view name) {
  const auto* props = static_cast<const Property*>(lua_touserdata(L, lua_upvalueindex(4)));
  int count = static_cast<int>(lua_tointeger(L, lua_upvalueindex(5)));
  for (int i = 0; i < count; ++i) {
    if (name == props[i].name) return &props[i];
  }
  return nullptr;
}

// The class table is asked first, so a method hides a property of the same name. For a property
// the getter gets this same Call: the object is argument 1 and the key argument 2.
void ObjectIndex(Call& c) {
  lua_State* L = c.State();
  // The raw read replaces the key on top with the value found, so a copy is used and argument 2
  // stays in place for the property search. Being raw, it ignores a metatable on the class table
  // and cannot raise.
  lua_pushvalue(L, 2);
  if (lua_rawget(L, lua_upvalueindex(3)) != LUA_TNIL) {
    // The value stays on the stack on purpose, as the Slot names it until PassSlots copies it.
    c.Return(Value::Slot(lua_gettop(L)));
    return;
  }
  lua_pop(L, 1);
  // Returning no result makes the index expression nil, both for keys that are not strings and for
  // unknown names.
  if (c.Type(2) != LUA_TSTRING) return;
  const Property* p = FindProperty(L, c.String(2));
  if (!p) return;
  if (!p->get) throw Error("cannot read from a writeonly property '" + std::string(p->name) + "'");
  p->get(c);
}

// Looks at properties only, so assigning to the name of a method through an object is refused as
// well. The setter finds the new value as argument 3.
void ObjectNewIndex(Call& c) {
  const Property* p = c.Type(2) == LUA_TSTRING ? FindProperty(c.State(), c.String(2)) : nullptr;
  if (!p) {
    throw Error("cannot set member '" + std::string(c.Type(2) == LUA_TSTRING ? c.String(2) : "?") +
                "' of this object: it has no such property");
  }
  if (!p->set) throw Error("cannot write to a readonly property '" + std::string(p->name) + "'");
  p->set(c);
}

void ReadOnlyAssign(Call&) { throw Error("attempt to modify a read-only table"); }

constexpr Method kObjectIndex[] = {{"__index", ObjectIndex}};
constexpr Method kObjectNewIndex[] = {{"__newindex", ObjectNewIndex}};
constexpr Method kReadOnlyAssign[] = {{"__newindex", ReadOnlyAssign}};


void SequenceIndex(Call& c) {
  auto& seq = c.Self<StringList>();
  if (c.Type(2) != LUA_TNUMBER) return;
  lua_Integer i = lua_tointeger(c.State(), 2);
  // The lower bound is tested before the cast, so a negative index cannot turn into a huge size. A
  // float such as 1.5 has already become 0 in lua_tointeger and yields nil, while 2.0 reads item
  // 2.
  if (i >= 1 && static_cast<size_t>(i) <= seq.items.size()) c.Return(Value::String(seq.items[i - 1]));
}

void SequenceLength(Call& c) {
  c.Return(Value::Integer(static_cast<lua_Integer>(c.Self<StringList>().items.size())));
}

// One step of pairs: the key is the 1-based index of the previous item, which is also the 0-based
// index of the next. With three items nil gives 1 and items[0], 2 gives 3 and items[2], and 3
// gives nothing, which ends the loop.
void SequenceNext(Call& c) {
  auto& seq = c.Self<StringList>();
  lua_Integer i = c.IsNoneOrNil(2) ? 0 : c.Integer(2);
  if (i < 0 || static_cast<size_t>(i) >= seq.items.size()) return;
  c.Return(Value::Integer(i + 1));
  c.Return(Value::String(seq.items[i]));
}

constexpr Method kSequenceNext[] = {{"next", SequenceNext}};

void SequencePairs(Call& c) {
  // Called for its type check: a wrong argument fails here instead of at the first step of the
  // loop.
  c.Self<StringList>();
  // Making the closure allocates and may raise, so it is left to the protected push of the
  // results.
  c.Return(Value::Custom([](lua_State* L) { PushFunction(L, kSequenceNext); }));
  c.Return(Value::Slot(1));
  c.Return(Value::Nil());
}

constexpr Method kSequenceMeta[] = {
    {"__index", SequenceIndex}, {"__len", SequenceLength}, {"__pairs", SequencePairs}};

}  // namespace

// The member initializers have already set object to null, so the assignment finds nothing to
// delete.
Value::Value(Value&& o) noexcept { *this = std::move(o); }

Value& Value::operator=(Value&& o) noexcept {
  if (this == &o) return *this;
  // An object still owned by the target is deleted first, as its pointer is about to be
  // overwritten.
  if (object && destroy) destroy(object);
  kind = o.kind;
  boolean = o.boolean;
  integer = o.integer;
  number = o.number;
  text = std::move(o.text);
  fields = std::move(o.fields);
  // The source must give up the pointer, or both destructors would delete the object.
  object = std::exchange(o.object, nullptr);
  destroy = o.destroy;
  classKey = o.classKey;
  custom = std::move(o.custom);
  return *this;
}

// Deletes an object that never reached Lua, for example because an earlier result could not be
// pushed.
Value::~Value() {
  if (object && destroy) destroy(object);
}

Value Value::Boolean(bool b) {
  Value v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}

Value Value::Integer(lua_Integer i) {
  Value v;
  v.kind = Kind::Integer;
  v.integer = i;
  return v;
}

Value Value::Number(double n) {
  Value v;
  v.kind = Kind::Number;
  v.number = n;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::Slot(int index) {
  Value v;
  v.kind = Kind::Slot;
  v.integer = index;
  return v;
}

Value Value::Table(Fields f) {
  Value v;
  v.kind = Kind::Table;
  v.fields = std::move(f);
  return v;
}

Value Value::Custom(std::function<void(lua_State*)> fn) {
  Value v;
  v.kind = Kind::Custom;
  v.custom = std::move(fn);
  return v;
}

void Value::Push(lua_State* L) {
  switch (kind) {
    case Kind::Nil:
      lua_pushnil(L);
      return;
    case Kind::Boolean:
      lua_pushboolean(L, boolean);
      return;
    case Kind::Integer:
      lua_pushinteger(L, integer);
      return;
    case Kind::Number:
      lua_pushnumber(L, number);
      return;
    case Kind::String:
      lua_pushlstring(L, text.data(), text.size());
      return;
    case Kind::Slot:
      lua_pushvalue(L, static_cast<int>(integer));
      return;
    case Kind::Table:
      // Room for the table, a key and a value. A nested table makes its own check when it is
      // pushed in turn.
      luaL_checkstack(L, 3, "table too deep");
      lua_createtable(L, 0, static_cast<int>(fields.size()));
      // Entries are stored in order by raw sets, so the later of two equal keys wins, and a nil
      // key raises.
      for (auto& [key, value] : fields) {
        key.Push(L);
        value.Push(L);
        lua_rawset(L, -3);
      }
      return;
    case Kind::Object:
      // Ownership is dropped only after PushObject has returned. If it raises, this Value still
      // owns the object and its destructor deletes it. The extra function runs after the handover,
      // so when it raises, the object is left to the collector.
      PushObject(L, object, destroy, classKey);
      object = nullptr;
      if (custom) custom(L);
      return;
    case Kind::Custom:
      custom(L);
      return;
  }
}

// The type test comes first because lua_tolstring would turn a number into a string in place. The
// view points into Lua's own string, so it must not be used once that string may be collected.
std::string_view Call::String(int i) const {
  if (lua_type(state, i) != LUA_TSTRING) TypeError(i, "string");
  size_t len = 0;
  const char* s = lua_tolstring(state, i, &len);
  return {s, len};
}

std::string_view Call::OptString(int i, std::string_view def) const {
  return IsNoneOrNil(i) ? def : String(i);
}

lua_Integer Call::Integer(int i) const {
  if (lua_type(state, i) != LUA_TNUMBER) TypeError(i, "number");
  int isInteger = 0;
  lua_Integer v = lua_tointegerx(state, i, &isInteger);
  if (!isInteger) ArgError(i, "number has no integer representation");
  return v;
}

lua_Integer Call::OptInteger(int i, lua_Integer def) const { return IsNoneOrNil(i) ? def : Integer(i); }

double Call::Number(int i) const {
  if (lua_type(state, i) != LUA_TNUMBER) TypeError(i, "number");
  return lua_tonumber(state, i);
}

bool Call::Boolean(int i) const {
  if (lua_type(state, i) != LUA_TBOOLEAN) TypeError(i, "boolean");
  return lua_toboolean(state, i) != 0;
}

void Call::CheckFunction(int i) const {
  if (lua_type(state, i) != LUA_TFUNCTION) TypeError(i, "function");
}

void Call::CheckTable(int i) const {
  if (lua_type(state, i) != LUA_TTABLE) TypeError(i, "table");
}

// Arguments are counted with the object of a method call as number 1.
void Call::ArgError(int i, const std::string& message) const {
  throw Error("bad argument #" + std::to_string(i) + " to '" + fnName + "' (" + message + ")");
}

void Call::TypeError(int i, const char* expected) const {
  const char* got = lua_type(state, i) == LUA_TNONE ? "no value" : lua_typename(state, lua_type(state, i));
  ArgError(i, std::string(expected) + " expected, got " + got);
}

namespace {

// metatable must be an absolute or pseudo index, since the object's own metatable is pushed before
// the comparison. An object already deleted fails the test too, because its ptr is null.
Box* TestBox(lua_State* L, int i, int metatable) {
  auto* box = static_cast<Box*>(lua_touserdata(L, i));
  // lua_touserdata also answers for light userdata, which have no Box behind them, so the full
  // type is checked before the box is read.
  if (!box || lua_type(L, i) != LUA_TUSERDATA || !lua_getmetatable(L, i)) return nullptr;
  bool same = lua_rawequal(L, -1, metatable);
  lua_pop(L, 1);
  return same && box->ptr ? box : nullptr;
}

Box* TestBox(lua_State* L, int i, const void* key) {
  // Pushing the metatable would shift a relative index. For an unregistered key nil is pushed,
  // which equals no metatable, so the result is null.
  i = lua_absindex(L, i);
  lua_rawgetp(L, LUA_REGISTRYINDEX, key);
  Box* box = TestBox(L, i, lua_gettop(L));
  lua_pop(L, 1);
  return box;
}

}  // namespace

void* TestObjectOf(lua_State* L, int i, int metatable) {
  Box* box = TestBox(L, i, metatable);
  return box ? box->ptr : nullptr;
}

// Unlike CheckObject this takes no hold, so the caller must keep the object reachable for as long
// as it uses the pointer.
void* TestObject(lua_State* L, int i, const void* key) {
  Box* box = TestBox(L, i, key);
  return box ? box->ptr : nullptr;
}

void Call::ReleaseObjects() {
  for (int k = 0; k < holdCount; ++k) ReleaseHold(holds[k]);
  for (void* box : moreHolds) ReleaseHold(box);
  holdCount = 0;
  moreHolds.clear();
}

void* Call::CheckObject(int i, const void* key, const char*) const {
  // The userdata is argument i of this call, so its block outlives the
  // call even when the object is collected meanwhile.
  if (Box* box = TestBox(state, i, key)) {
    if (holdCount < kInlineHolds) {
      holds[holdCount++] = box;
    } else {
      // The box is listed before busy is raised: if the vector cannot grow, the exception leaves
      // no count behind that ReleaseObjects would never undo. The first four holds need no
      // allocation.
      moreHolds.push_back(box);
    }
    ++box->busy;
    return box->ptr;
  }
  const char* expected = "object";
  int top = lua_gettop(state);
  // PushClass keeps the class name at index 1 of the metatable as a light userdata, so it can be
  // read here without allocating or raising. An unregistered class is called "object".
  if (lua_rawgetp(state, LUA_REGISTRYINDEX, key) == LUA_TTABLE &&
      lua_rawgeti(state, -1, 1) == LUA_TLIGHTUSERDATA) {
    expected = static_cast<const char*>(lua_touserdata(state, -1));
  }
  // One or two values were pushed, depending on how far the test got; resetting the top covers
  // both.
  lua_settop(state, top);
  TypeError(i, expected);
}

int Protected(lua_State* L, void (*fn)(lua_State*, void*), void* ctx, int nresults, int nargs) {
  if (!lua_checkstack(L, 3)) {
    lua_pop(L, nargs);
    lua_pushnil(L);  // within the extra slots Lua keeps beyond the limit
    return LUA_ERRMEM;
  }
  ProtectedContext pc{fn, ctx};
  lua_pushcfunction(L, ProtectedThunk);
  // Each new value is moved below the arguments. With arguments a and b the stack goes from a b to
  // thunk a b, then to thunk context a b, the order lua_pcall expects.
  lua_insert(L, -1 - nargs);
  lua_pushlightuserdata(L, &pc);
  lua_insert(L, -1 - nargs);
  return lua_pcall(L, 1 + nargs, nresults, 0);
}

int Traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (!msg) {
    // An error object that can describe itself is replaced by that description, without a
    // traceback. Other values that are neither string nor number get a text naming their type.
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, msg, 1);
  return 1;
}

int PCall(lua_State* L, int nargs, int nresults) {
  // The index of the function. The handler is inserted there and moves the function up by one:
  // with top 5 and 2 arguments both the function's old place and the handler's new one are 3.
  int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, Traceback);
  lua_insert(L, base);
  int status = lua_pcall(L, nargs, nresults, base);
  lua_remove(L, base);
  return status;
}

std::string ErrorText(lua_State* L) {
  int t = lua_type(L, -1);
  if (t == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    return std::string(s, len);
  }
  // Numbers are formatted here because lua_tolstring would convert the value on the stack in
  // place, which allocates and may raise.
  if (t == LUA_TNUMBER) {
    if (lua_isinteger(L, -1)) return std::to_string(lua_tointeger(L, -1));
    char text[64];
    std::snprintf(text, sizeof text, LUA_NUMBER_FMT, static_cast<double>(lua_tonumber(L, -1)));
    return text;
  }
  return std::string("(error object is a ") + lua_typename(L, t) + " value)";
}

void PushFunction(lua_State* L, std::span<const Method> methods) {
  PushOverloads(L, methods.data(), static_cast<int>(methods.size()));
}

void SetFunctions(lua_State* L, int t, std::span<const Method> methods) {
  t = lua_absindex(L, t);
  for (size_t i = 0; i < methods.size();) {
    // Finds the end of a run of equal names, which becomes one function. Entries new, describe,
    // describe give the runs 0..1 and 1..3. Equal names that are not adjacent would make two
    // functions, the later replacing the earlier.
    size_t j = i + 1;
    while (j < methods.size() && std::strcmp(methods[j].name, methods[i].name) == 0) ++j;
    PushOverloads(L, &methods[i], static_cast<int>(j - i));
    lua_setfield(L, t, methods[i].name);
    i = j;
  }
}

void PushClass(lua_State* L, const void* key, const ClassSpec& spec) {
  luaL_checkstack(L, 8, "class");
  lua_newtable(L);  // the class table
  int cls = lua_gettop(L);
  SetFunctions(L, cls, spec.methods);
  lua_newtable(L);  // the metatable of objects
  int meta = lua_gettop(L);
  // Only the pointer is stored, so the name, like the method and property arrays, must live as
  // long as the state.
  lua_pushlightuserdata(L, const_cast<char*>(spec.name));
  lua_rawseti(L, meta, 1);
  lua_pushstring(L, spec.name);
  lua_setfield(L, meta, "__name");
  // Lua marks an object for finalization only if `__gc` is already in the metatable when the
  // metatable is set, so it belongs here, before any object exists.
  lua_pushcfunction(L, CollectObject);
  lua_setfield(L, meta, "__gc");
  ProtectMetatable(L, meta);
  for (const Method* m : {kObjectIndex, kObjectNewIndex}) {
    // Without properties a member is a plain entry of the class table:
    // looking it up needs no call into C++, which keeps method calls cheap.
    if (m == kObjectIndex && spec.properties.empty()) {
      lua_pushvalue(L, cls);
      lua_setfield(L, meta, "__index");
      continue;
    }
    // The order of these five values is fixed: Dispatch reads the first two, ObjectIndex the
    // third, and FindProperty the last two.
    lua_pushlightuserdata(L, const_cast<Method*>(m));
    lua_pushinteger(L, 1);
    lua_pushvalue(L, cls);
    lua_pushlightuserdata(L, const_cast<Property*>(spec.properties.data()));
    lua_pushinteger(L, static_cast<lua_Integer>(spec.properties.size()));
    lua_pushcclosure(L, Dispatch, 5);
    lua_setfield(L, meta, m->name);
  }
  lua_pushvalue(L, meta);
  lua_rawsetp(L, LUA_REGISTRYINDEX, key);
  // Drops the metatable, now kept by the registry, and leaves the class table as the single
  // result.
  lua_settop(L, cls);
}

void PushEnumTable(lua_State* L, std::span<const std::pair<const char*, lua_Integer>> values) {
  luaL_checkstack(L, 4, "enum");
  lua_newtable(L);
  lua_createtable(L, 0, 3);
  // The values live in a second table behind `__index`, and the visible table stays empty. An
  // entry in the visible table could be overwritten without `__newindex` being asked, and pairs
  // would list it.
  lua_createtable(L, 0, static_cast<int>(values.size()));
  for (const auto& [name, value] : values) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, name);
  }
  lua_setfield(L, -2, "__index");
  PushFunction(L, kReadOnlyAssign);
  lua_setfield(L, -2, "__newindex");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
}

void PushObject(lua_State* L, void* obj, void (*destroy)(void*), const void* key) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kClosingKey);
  bool closing = lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (closing) luaL_error(L, "no object can be made while the script engine closes");
  auto* box = static_cast<Box*>(lua_newuserdata(L, sizeof(Box)));
  // The fields are cleared before the metatable is set, because an error or a collection may come
  // before the object is attached.
  box->ptr = nullptr;
  box->destroy = nullptr;
  box->busy = 0;
  box->collected = false;
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) != LUA_TTABLE) luaL_error(L, "class not registered");
  lua_setmetatable(L, -2);
  // Comes after the last step that may raise, so the object never has two owners.
  box->ptr = obj;
  box->destroy = destroy;
}

// A null gate is stored as a null pointer, which GateRefuses takes as no gate.
void SetGate(lua_State* L, const Gate* gate) {
  lua_pushlightuserdata(L, const_cast<Gate*>(gate));
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kGateKey);
}

void MarkClosing(lua_State* L) {
  // The key exists from the start (RegisterContainers), so this assignment
  // allocates nothing and cannot raise.
  lua_pushboolean(L, 1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kClosingKey);
}

void RegisterContainers(lua_State* L) {
  luaL_checkstack(L, 4, "containers");
  lua_pushboolean(L, 0);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kClosingKey);
  lua_newtable(L);
  // The same layout as PushClass makes, so CheckObject finds the name for its message.
  lua_pushlightuserdata(L, const_cast<char*>("sequence"));
  lua_rawseti(L, -2, 1);
  lua_pushstring(L, "sequence");
  lua_setfield(L, -2, "__name");
  lua_pushcfunction(L, CollectObject);
  lua_setfield(L, -2, "__gc");
  ProtectMetatable(L, -1);
  SetFunctions(L, -1, kSequenceMeta);
  lua_rawsetp(L, LUA_REGISTRYINDEX, ClassKey<StringList>());
}

Value StringSequence(std::vector<std::string> items) {
  return Value::Object(new StringList{std::move(items)});
}

}  // namespace lua53
