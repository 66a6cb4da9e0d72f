// The MsgDm message catalog (subsystem 6); the lines are in msgdm.def.
#pragma once

#include "clientlib/msgs/errorid.h"

struct MsgDm {
  static constexpr int subsystem = 6;
#define MSG(name, sub, severity, generic, text) static const ErrorId name;
#include "clientlib/msgs/msgdm.def"
#undef MSG
};
