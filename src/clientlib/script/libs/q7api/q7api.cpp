/*
 * Adapts the binding functions of four Lua classes to the one signature the engine's binding steps
 * share, and hands them over as a step table through Register.
 */
#include "clientlib/script/libs/q7api/q7api.h"

#include "clientlib/script/libs/q7api/clientapilua.h"
#include "clientlib/script/libs/q7api/clientuserlua.h"
#include "clientlib/script/libs/q7api/errorlua.h"
#include "clientlib/script/libs/q7api/filesyslua.h"
#include "clientlib/script/q7script.h"
#include "clientlib/script/q7script53.h"

namespace q7api {

namespace {

void ErrorStep(lua_State* L, int table, q7script&) { ErrorLua::doBindings(L, table); }
// The name and API version are read from the host each time the step runs, so registration needs
// no host.
void ClientUserStep(lua_State* L, int table, q7script& host) {
  ClientUserLua::doBindings(L, table, host.getImplName(), host.getAPIVersion());
}
void FileSysStep(lua_State* L, int table, q7script& host) {
  FileSysLua::doBindings(L, table, host.getImplName(), host.getAPIVersion());
}
void ClientApiStep(lua_State* L, int table, q7script&) { ClientApiLua::doBindings(L, table); }

}  // namespace

// Overwrites these four fields and leaves anything else in steps as the caller set it.
void AddBindingSteps(LuaBindingSteps& steps) {
  steps.errorLua = ErrorStep;
  steps.clientUserLua = ClientUserStep;
  steps.fileSysLua = FileSysStep;
  steps.clientApiLua = ClientApiStep;
}

void Register() {
  LuaBindingSteps steps;
  AddBindingSteps(steps);
  AddLuaBindingSteps(steps);
}

}  // namespace q7api
