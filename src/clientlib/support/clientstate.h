// The state bits a client object of the bridge or of scripts keeps about
// its connection, and their defaults. Both kinds of object start with
// tagged output, streams and graph support asked for, and forget what the
// server told them (connected, a command run, Unicode, case folding) at
// every connect and disconnect.
#pragma once

struct ClientState {
  enum Bits : int {
    S_TAGGED = 1,
    S_CONNECTED = 2,
    S_CMDRUN = 4,
    S_UNICODE = 8,
    S_CASEFOLDING = 16,
    S_TRACK = 32,
    S_STREAMS = 64,
    S_GRAPH = 128,
    S_INITIAL_STATE = S_TAGGED | S_STREAMS | S_GRAPH,
    S_RESET_MASK = S_CONNECTED | S_CMDRUN | S_UNICODE | S_CASEFOLDING,
  };
};

static_assert(ClientState::S_INITIAL_STATE == 193 && ClientState::S_RESET_MASK == 30);
