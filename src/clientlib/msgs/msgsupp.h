// The MsgSupp message catalog (subsystem 1); the lines are in msgsupp.def.
#pragma once

#include "clientlib/msgs/errorid.h"

struct MsgSupp {
  static constexpr int subsystem = 1;
#define MSG(name, sub, severity, generic, text) static const ErrorId name;
#include "clientlib/msgs/msgsupp.def"
#undef MSG
};
