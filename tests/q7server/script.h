// What one run of the test server does: its settings and its steps, read from
// a JSON script (the language is described in README.md beside this file).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "q7server/codec.h"
#include "q7server/handlers.h"

namespace q7server {

// One value in a script: the bytes to send, or, in an expectation, the bytes
// required (`any` = the variable must be present with any value).
struct ScriptValue {
  std::string bytes;
  bool any = false;
};

struct ScriptVar {
  std::string name;
  ScriptValue value;
};

enum class StepKind { Expect, Send, SendRaw, Sleep, Close, TlsCloseNotify, Silent, Dribble, Mark, Await };

struct Step {
  StepKind kind = StepKind::Expect;
  std::string func;                 // Expect, Send
  std::vector<ScriptVar> vars;      // Expect: required values; Send: variables before "func"
  std::vector<std::string> absent;  // Expect: names that must not be present
  std::string raw;                  // SendRaw
  long ms = -1;                     // Sleep, Silent (-1 = until the time limit)
  bool on = true;                   // Dribble
  // Hostile peers (bounds of the client): a Send repeated this many times
  // (only the first frame is logged, then one "repeated" event), and a
  // pause after every byte while dribbling.
  long times = 1;
  long byteMs = 0;
  // Send faults: a wrong check byte, a different announced length, or only the
  // first `cut` bytes of the frame followed by the end of the connection.
  std::optional<uint8_t> check;
  std::optional<uint32_t> length;
  std::optional<size_t> cut;
  std::string text;  // the step as written, for the log
  // --- marks between connections ---
  std::string mark;  // Mark: the name set; Await: the name waited for
};

// A command a script takes over from the built-in handlers: "user-" +
// `command` whose positional arguments match `args` one by one (glob
// patterns; absent = any arguments). Its steps run instead of the handler.
struct CommandOverride {
  std::string command;
  std::vector<std::string> args;
  bool anyArgs = true;
  int times = -1;  // how many runs it takes over; -1 = every run
  std::vector<Step> steps;
  bool Matches(const std::string& name, const std::vector<std::string>& argv) const;
};

bool Glob(const std::string& pattern, const std::string& text);

struct Script {
  double limitSeconds = 30;
  bool sendProtocol = true;
  std::vector<Var> server;         // the protocol variables this server announces
  bool checkTlsHello = true;       // cleartext port: refuse a TLS hello
  std::vector<Var> cleartextReply; // TLS port: what a cleartext client is told
  // The steps of each connection, in the order they are accepted; one
  // connection unless the script lists several.
  std::vector<std::vector<Step>> connections;
  // Depot mode (a fixture is loaded): the commands the script takes over,
  // the faults of the built-in handlers, the answer to "discover".
  std::vector<CommandOverride> commands;
  Faults faults;
  // Logged values above this size are logged as their size and first bytes.
  size_t logValueLimit = 1 << 20;
};

// Reads a script; relative file values are resolved against `baseDir`.
// Returns nullopt and sets `error` on a malformed script.
std::optional<Script> ParseScript(const nlohmann::ordered_json& doc, const std::string& baseDir,
                                  std::string& error);

}  // namespace q7server
