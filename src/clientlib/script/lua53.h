// The binding layer between C++ and the Lua 5.3 state.
//
// Lua is built as C: a Lua error, an out-of-memory failure inside any lua_*
// call that allocates, and `lua_error` itself leave by `longjmp`, which skips
// the destructors of every C++ frame it crosses. This layer keeps such jumps
// away from C++ objects:
//
// - A bound function is a C++ body `void(Call&)` run by one trampoline. The
//   body reads its arguments through `Call`, which never raises (a bad
//   argument throws `lua53::Error` with Lua's usual text), and hands its
//   results back as `Value`s. The trampoline runs the body inside `try`; when
//   the body has returned or thrown and its locals are destroyed, the results
//   are pushed inside a nested protected call, and a failure is raised with
//   `lua_error` as the very last step, when no C++ object is alive.
// - C++ code outside a binding reaches Lua only through `Protected` (a
//   function that may raise, holding no C++ object with a destructor, run in
//   protected mode) and `PCall` (a call with the traceback handler).
// - Inside a body only non-raising calls are used directly: type tests,
//   `lua_to*` on values of the right type, pushes of nil, booleans, numbers
//   and light userdata within the checked stack, and raw reads.
//
// Conversions follow what scripts rely on: a number is not a string and a
// string is not a number; an integer argument takes an integer, or a float
// whose value is an exact integer.
//
// Classes (`ClassSpec`): objects are full userdata holding an owned pointer;
// their metatable's `__gc` deletes it, unless a call that reached the object
// through `Call::Self` is still running (a callback of it made a collection
// run, or a finalizer called it): the last such call to end deletes it then.
// getmetatable answers false for them, so no script can reach that `__gc`
// while C++ code uses the object. The class table holds the methods and
// stays open, so later code may add or remove members; properties have a
// getter and a setter, and a missing one makes the property read-only or
// write-only with an error on the refused access. Several methods of one
// name are overloads chosen by the number of arguments.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lua53 {

// What a binding body throws to raise a Lua error with this message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// As Error, but the message is raised exactly as it stands, without the
// caller's "file:line: " in front: for texts scripts compare.
class ExactError : public Error {
 public:
  using Error::Error;
};

class Value;
using Fields = std::vector<std::pair<Value, Value>>;

// A result of a binding, pushed after the body's locals are gone.
class Value {
 public:
  enum class Kind { Nil, Boolean, Integer, Number, String, Slot, Table, Object, Custom };

  Value() = default;
  Value(Value&& o) noexcept;
  Value& operator=(Value&& o) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  static Value Nil() { return Value(); }
  static Value Boolean(bool b);
  static Value Integer(lua_Integer i);
  static Value Number(double n);
  static Value String(std::string s);
  // A copy of the value at this (absolute) stack index of the body's
  // frame; only as a result itself, not inside a table.
  static Value Slot(int index);
  // A new table with these entries.
  static Value Table(Fields fields);
  // A new object of the registered class T, owning obj. then, when given,
  // runs with the new object on top once Lua owns it (it may raise).
  template <class T>
  static Value Object(T* obj, std::function<void(lua_State*)> then = nullptr);
  // Anything else: fn pushes exactly one value and may raise.
  static Value Custom(std::function<void(lua_State*)> fn);

  Kind GetKind() const { return kind; }
  int SlotIndex() const { return static_cast<int>(integer); }
  // Pushes the value; may raise, so only inside a protected call. An object
  // is handed over to Lua by the push.
  void Push(lua_State* L);

 private:
  Kind kind = Kind::Nil;
  bool boolean = false;
  lua_Integer integer = 0;
  double number = 0;
  std::string text;
  Fields fields;
  void* object = nullptr;
  void (*destroy)(void*) = nullptr;
  const void* classKey = nullptr;
  std::function<void(lua_State*)> custom;
};

// Arguments and results of one call of a bound function.
class Call {
 public:
  Call(lua_State* L, const char* name) : state(L), fnName(name), argc(lua_gettop(L)) {}

  lua_State* State() const { return state; }
  const char* Name() const { return fnName; }
  int Count() const { return argc; }
  int Type(int i) const { return lua_type(state, i); }
  bool IsNoneOrNil(int i) const { return lua_type(state, i) <= LUA_TNIL; }

  std::string_view String(int i) const;
  // None or nil gives def.
  std::string_view OptString(int i, std::string_view def) const;
  lua_Integer Integer(int i) const;
  lua_Integer OptInteger(int i, lua_Integer def) const;
  double Number(int i) const;
  bool Boolean(int i) const;
  // Lua's truth: everything but nil and false.
  bool Truthy(int i) const { return lua_toboolean(state, i) != 0; }
  void CheckFunction(int i) const;
  void CheckTable(int i) const;
  // The object at index i, which must belong to the class T.
  template <class T>
  T& Self(int i = 1) const;

  [[noreturn]] void ArgError(int i, const std::string& message) const;
  [[noreturn]] void TypeError(int i, const char* expected) const;

  void Return(Value v) { results.push_back(std::move(v)); }
  std::vector<Value>& Results() { return results; }

  // Ends the call's hold on the objects it reached, deleting those that
  // were collected meanwhile. The trampoline calls it once the body's
  // locals and results are gone.
  void ReleaseObjects();

 private:
  void* CheckObject(int i, const void* classKey, const char* className) const;

  lua_State* state;
  const char* fnName;
  int argc;
  std::vector<Value> results;
  // The userdata of the objects reached, each still on this call's stack.
  static constexpr int kInlineHolds = 4;
  mutable void* holds[kInlineHolds] = {};
  mutable int holdCount = 0;
  mutable std::vector<void*> moreHolds;
};

using Body = void (*)(Call&);

// One bound function. Entries of one name side by side are overloads: the
// one whose argc equals the number of arguments is called (-1 takes any).
struct Method {
  const char* name;
  Body body;
  int argc = -1;
};

struct Property {
  const char* name;
  Body get;  // null: write-only
  Body set;  // null: read-only
};

struct ClassSpec {
  const char* name;
  std::span<const Method> methods;
  std::span<const Property> properties;
};

// The registry key of a class.
template <class T>
const void* ClassKey() {
  static const char key = 0;
  return &key;
}

// Runs fn(L, ctx) in protected mode; fn may raise, and must hold no C++
// object with a destructor while it calls into Lua. The top nargs values
// are moved into fn's frame, where they are at 1..nargs. Returns Lua's
// status; on failure the error value is on top of the stack. With nresults
// LUA_MULTRET what fn left on the stack stays there.
int Protected(lua_State* L, void (*fn)(lua_State*, void*), void* ctx, int nresults = 0, int nargs = 0);

// The traceback message handler: the message with the stack traceback.
int Traceback(lua_State* L);

// Calls the function below its nargs arguments in protected mode with the
// traceback handler; on failure the message is on top.
int PCall(lua_State* L, int nargs, int nresults);

// The text of the error value on top of the stack (a string or a number as
// it is; any other value is named by its type). Does not pop it.
std::string ErrorText(lua_State* L);

// These push and may raise: use them inside Protected or a binding's
// Custom value.
//
// A function of the overloads in methods (all of one name), which must
// outlive the state.
void PushFunction(lua_State* L, std::span<const Method> methods);
// Sets the functions of methods into the table at index t, overloads of one
// name joined.
void SetFunctions(lua_State* L, int t, std::span<const Method> methods);
// Registers the class (metatable under key) and pushes its class table.
void PushClass(lua_State* L, const void* key, const ClassSpec& spec);
// A read-only table of names and integers: reading works, assigning raises,
// pairs yields nothing.
void PushEnumTable(lua_State* L, std::span<const std::pair<const char*, lua_Integer>> values);
// Registers the container classes of the state (once, at its start).
void RegisterContainers(lua_State* L);

// A new userdata of the class registered under key, owning obj, which
// destroy deletes. obj is owned by Lua once this returns; if it raises,
// obj is still the caller's. Refused (raises) once the state is closing.
void PushObject(lua_State* L, void* obj, void (*destroy)(void*), const void* key);

// A state's gate, asked before the body of every bound function runs:
// true refuses the call, which raises why as it stands (a stopped script's
// calls end at once, also those made with no Lua instruction between, as
// `table.sort(t, pcall)` makes them). gate must outlive the state; it is
// kept in the registry, so every thread of the state has it. Never raises
// once set (setting it allocates).
struct Gate {
  bool (*refuses)(lua_State* L, std::string& why);
};
void SetGate(lua_State* L, const Gate* gate);

// Marks the state as closing, just before lua_close: the finalizers that
// run then can no longer make objects, which Lua would free without
// running their `__gc` (leaking what they own). Never raises.
void MarkClosing(lua_State* L);

template <class T>
Value Value::Object(T* obj, std::function<void(lua_State*)> then) {
  Value v;
  v.kind = Kind::Object;
  v.object = obj;
  v.destroy = [](void* p) { delete static_cast<T*>(p); };
  v.classKey = ClassKey<T>();
  v.custom = std::move(then);
  return v;
}

template <class T>
T& Call::Self(int i) const {
  return *static_cast<T*>(CheckObject(i, ClassKey<T>(), nullptr));
}

// A result: a read-only sequence of strings owned by Lua, with 1-based
// indexing, the length operator, ipairs and pairs.
Value StringSequence(std::vector<std::string> items);

// The object of class T at index i, or null (no error).
void* TestObject(lua_State* L, int i, const void* key);
// The same for a caller that holds the class's metatable at index
// metatable (an upvalue, say), so the registry is not searched.
void* TestObjectOf(lua_State* L, int i, int metatable);

}  // namespace lua53
