// The MsgClientLocal message catalog (subsystem 10); the lines are in msgclientlocal.def.
#pragma once

#include "clientlib/msgs/errorid.h"

struct MsgClientLocal {
  static constexpr int subsystem = 10;
#define MSG(name, sub, severity, generic, text) static const ErrorId name;
#include "clientlib/msgs/msgclientlocal.def"
#undef MSG
};
