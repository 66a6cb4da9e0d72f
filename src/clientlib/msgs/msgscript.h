// The MsgScript message catalog (subsystem 17); the lines are in msgscript.def.
#pragma once

#include "clientlib/msgs/errorid.h"

struct MsgScript {
  static constexpr int subsystem = 17;
#define MSG(name, sub, severity, generic, text) static const ErrorId name;
#include "clientlib/msgs/msgscript.def"
#undef MSG
};
