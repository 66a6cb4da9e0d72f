// The client classes for Lua as binding steps of the script engine.
#pragma once

struct LuaBindingSteps;

namespace q7api {

// Sets the steps of the error, ClientUser, FileSys and ClientApi classes.
void AddBindingSteps(LuaBindingSteps& steps);
// Registers them for every engine built from now on (keeping the steps
// that other layers registered).
void Register();

}  // namespace q7api
