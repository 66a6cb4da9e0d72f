// The MsgDm2 message catalog (subsystem 19); the lines are in msgdm2.def.
#pragma once

#include "clientlib/msgs/errorid.h"

struct MsgDm2 {
  static constexpr int subsystem = 19;
#define MSG(name, sub, severity, generic, text) static const ErrorId name;
#include "clientlib/msgs/msgdm2.def"
#undef MSG
};
