// Connections of a script: the Lua class `ClientApi`.
//
// A script makes an object, sets its connection settings, connects with
// `Init` and an `Error`, runs commands with `Run` and a `ClientUser`, and
// closes with `Final`. Each object owns its connection; the collector
// deletes it. The host's ClientApi configuration callbacks run on every new
// object, in the order they were registered.
#pragma once

#include "clientlib/client/clientapi.h"
#include "clientlib/script/lua53.h"

class ClientApiLua : public ClientApi {
 public:
  ClientApiLua() = default;
  ~ClientApiLua() override = default;

  // Stores the class ClientApi into the table at index ns.
  static void doBindings(lua_State* L, int ns);

  // Caps the protocol variable "api" (0: no cap).
  void restrictAPI(int max) { apiMax = max; }
  void fSetProtocol(const char* name, const char* value);

  int apiMax = 0;
  // Commands of this connection running now: while one runs, its callbacks
  // may not finish, restart or reuse the connection under it.
  int running = 0;
};
