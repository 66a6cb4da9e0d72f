// The MsgRpc message catalog (subsystem 3); the lines are in msgrpc.def.
#pragma once

#include "clientlib/msgs/errorid.h"

struct MsgRpc {
  static constexpr int subsystem = 3;
#define MSG(name, sub, severity, generic, text) static const ErrorId name;
#include "clientlib/msgs/msgrpc.def"
#undef MSG
};
