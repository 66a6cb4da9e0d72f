// The MsgServer message catalog (subsystem 7); the lines are in msgserver.def.
#pragma once

#include "clientlib/msgs/errorid.h"

struct MsgServer {
  static constexpr int subsystem = 7;
#define MSG(name, sub, severity, generic, text) static const ErrorId name;
#include "clientlib/msgs/msgserver.def"
#undef MSG
};
