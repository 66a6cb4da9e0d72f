// The MsgDb message catalog (subsystem 4); the lines are in msgdb.def.
#pragma once

#include "clientlib/msgs/errorid.h"

struct MsgDb {
  static constexpr int subsystem = 4;
#define MSG(name, sub, severity, generic, text) static const ErrorId name;
#include "clientlib/msgs/msgdb.def"
#undef MSG
};
