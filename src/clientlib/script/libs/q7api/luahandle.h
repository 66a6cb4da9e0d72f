// What the client classes for Lua share: script functions and tables kept
// by C++ objects, calls of script functions from C++, and the way back from
// a C++ object to the Lua object that wraps it.
//
// Rules (those of lua53.h, applied to calls that start in C++):
// - A `Handle` is a registry reference plus the engine's state cell; once
//   the engine is closed it reads as empty, so a C++ object may outlive its
//   engine without touching freed memory.
// - `ScriptCall` pushes the function and its arguments and calls it inside a
//   protected call; everything that may raise runs there. The results (or
//   the error message) stay on the stack until the `ScriptCall` is gone.
// - A call starting in C++ while a script's binding runs (a command the
//   script started) uses that script's running thread, so a callback made
//   from inside a coroutine does not run on the suspended main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "clientlib/script/lua53.h"
#include "clientlib/support/handlers.h"
#include "clientlib/support/strbuf.h"

class ClientApi;
class ClientUser;
class FileSys;
class impl53;
class q7script;

namespace q7api {

class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  bool Empty() const;
  // Keeps the value at index i of the call; nil (or none) empties the
  // handle. Raises (throws lua53::Error) only when Lua has no memory left.
  void Set(lua53::Call& c, int i);
  // The same from outside a binding; false when Lua has no memory left.
  bool Take(lua_State* L, int i);
  void Reset();
  // Pushes the value, nil when empty; needs one free stack slot.
  void Push(lua_State* L) const;
  // The value as a result of a binding.
  lua53::Value Get() const;
  // The main thread of the engine, or null once it is closed.
  lua_State* State() const { return cell ? *cell : nullptr; }

 private:
  std::shared_ptr<lua_State*> cell;
  int ref = LUA_NOREF;
};

// The thread of the engine of main that C++ calls should use now.
lua_State* ThreadFor(lua_State* main);
// The main thread of L's engine.
lua_State* MainThread(lua_State* L);

// Marks the running thread of a binding as the one callbacks use while it
// lives.
class ActiveThread {
 public:
  explicit ActiveThread(lua_State* running);
  ~ActiveThread();
  ActiveThread(const ActiveThread&) = delete;
  ActiveThread& operator=(const ActiveThread&) = delete;

 private:
  lua_State* savedMain;
  lua_State* savedThread;
};

// One call of a script function from C++.
class ScriptCall {
 public:
  // On the engine of fn (whose handle must not be empty).
  explicit ScriptCall(const Handle& fn);
  ~ScriptCall();
  ScriptCall(const ScriptCall&) = delete;
  ScriptCall& operator=(const ScriptCall&) = delete;

  // Calls the function with args (pushed in order), keeping nresults
  // results; the status of the call (LUA_OK when it returned).
  int Run(std::vector<lua53::Value> args, int nresults);
  lua_State* State() const { return L; }
  // The stack index of result i (1-based), valid after a successful Run.
  int Result(int i) const { return base + i; }

  // Result readers that never raise: false when the result has another type.
  bool String(int i, std::string& out) const;
  bool Integer(int i, lua_Integer& out) const;

 private:
  const Handle& fn;
  lua_State* L;
  int base;
};

// Remembers (weakly) the Lua object that wraps ptr, which is on top of the
// stack; may raise.
void RememberSelf(lua_State* L, const void* ptr);
// The Lua object that wraps ptr as a result (nil when it is gone).
lua53::Value SelfValue(const void* ptr);

// The host of L's engine.
q7script& HostOf(lua_State* L);

// The user's editor (ClientUser's own Edit of ui), which a server's edit
// request opens while the script running on the thread runs a command: a
// wait on the person at the terminal that no cap can cut short. A stopped
// script opens none; the backstop leaves the wait alone (it would leave the
// editor on the terminal) and watches the script again with the time left
// once it closes; a run that went past the time cap while it was open fails
// with the cap's error, never succeeds.
void EditOutsideTheCaps(ClientUser& ui, FileSys* f1, Error* e);

// Raises for a command-pipe port ("rsh:", "jsh:") other than the user's
// own (q7script::UserPort): connecting runs the port's text as a program,
// and a script may no more name one than a settings file may. what names
// the setting in the message.
void CheckPipePort(lua_State* L, const StrPtr& port, const char* what);

// Sets up a connection a script makes: the host's configuration callbacks
// run on it, in the order of the list as it stands now, and then it is
// confined (Client::ConfineSecrets), so that the user's password, tickets
// and sign-on answer only the user's server (q7script::UserPort), and
// what the callbacks gave it counts as the user's.
void SetUpConnection(q7script& host, ClientApi& api);

// While it lives, every wait of api's commands on the server ends when the
// script's time cap is reached, which is then recorded as the cap's trip:
// a silent server cannot hold a script past its cap.
class CapBreak : public KeepAlive {
 public:
  CapBreak(lua_State* L, ClientApi& api);
  ~CapBreak() override;
  CapBreak(const CapBreak&) = delete;
  CapBreak& operator=(const CapBreak&) = delete;

  int IsAlive() override;
  // Never longer than the time left under the cap.
  int PollMs() override;

 private:
  impl53& engine;
  ClientApi& api;
  KeepAlive* saved;
};

}  // namespace q7api
