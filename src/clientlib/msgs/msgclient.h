// The MsgClient message catalog (subsystem 8); the lines are in msgclient.def.
#pragma once

#include "clientlib/msgs/errorid.h"

struct MsgClient {
  static constexpr int subsystem = 8;
#define MSG(name, sub, severity, generic, text) static const ErrorId name;
#include "clientlib/msgs/msgclient.def"
#undef MSG
};
