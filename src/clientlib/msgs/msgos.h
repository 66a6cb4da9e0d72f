// The MsgOs message catalog (subsystem 0); the lines are in msgos.def.
#pragma once

#include "clientlib/msgs/errorid.h"

struct MsgOs {
  static constexpr int subsystem = 0;
#define MSG(name, sub, severity, generic, text) static const ErrorId name;
#include "clientlib/msgs/msgos.def"
#undef MSG
};
