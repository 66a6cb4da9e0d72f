// The error object and its message identifiers as Lua classes.
//
// `Orlith.Core.Q7API` receives, in this order, the read-only table
// `ErrorSeverity`, the class `ErrorId` and the class `Error`. An `Error`
// object holds its library error through a shared pointer, so a binding
// that hands a script an error for one call (a callback's error channel)
// can read it back afterwards even when the script keeps the object.
//
// Invariants:
// - An `ErrorId` object is a copy of the identifier, format text included:
//   it stays valid after its error is collected or reset.
// - `Error:Set` copies the format text at once; nothing an error holds
//   refers to a Lua string.
#pragma once

#include <memory>
#include <string>

#include "clientlib/script/lua53.h"
#include "clientlib/support/error.h"

// The userdata behind a Lua `Error`.
struct ErrorLuaObject {
  std::shared_ptr<Error> error = std::make_shared<Error>();
};

// The userdata behind a Lua `ErrorId`.
struct ErrorIdLuaObject {
  int code = 0;
  bool hasFmt = false;
  std::string fmt;
};

class ErrorLua {
 public:
  // Stores ErrorSeverity, ErrorId and Error into the table at index ns.
  static void doBindings(lua_State* L, int ns);

  // A Lua object sharing e (so the script and the binding see one error).
  static lua53::Value Share(const std::shared_ptr<Error>& e);
  // A Lua object holding its own copy of e, texts included.
  static lua53::Value Copy(const Error& e);
  // The error of the Error object at index i of a call (raises when it is
  // not one).
  static Error* Arg(lua53::Call& c, int i);
};
