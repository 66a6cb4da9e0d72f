// What the network layer's files read of the process settings: the debug
// levels of its two areas and the tunables that more than one of its files
// read. One definition each, since a unity build compiles those files
// together.
#pragma once

#include "clientlib/support/debug.h"
#include "clientlib/support/tunable.h"

inline int NetLevel() { return q7debug.GetLevel(DT_NET); }
inline int SslLevel() { return q7debug.GetLevel(DT_SSL); }
inline int Tunable(const char* name) { return q7tunable.GetLevel(name); }

// Read on every send, receive, exchange or connection: found by name once.
inline const Q7TunableRef kAutotune("net.autotune");
inline const Q7TunableRef kMaxWait("net.maxwait");
