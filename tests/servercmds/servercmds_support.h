// Helpers the server command tests share: what the scripted test server ran
// and what a command printed.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/run.h"
#include "q7server/launcher.h"

namespace servercmds_support {

// The words of every command the server ran, in order, without the
// connection's own handshake.
inline std::vector<std::vector<std::string>> CommandsRun(const q7server::ServerProcess& server) {
  std::vector<std::vector<std::string>> all;
  for (const nlohmann::json& line : server.Log()) {
    if (line.value("event", "") != "command" || line.value("name", "") == "discover") continue;
    std::vector<std::string> words{line.value("name", "")};
    for (const nlohmann::json& arg : line.value("args", nlohmann::json::array())) words.push_back(arg.get<std::string>());
    all.push_back(words);
  }
  return all;
}

// The body of a command's JSON envelope.
inline nlohmann::json Body(const harness::RunResult& r) {
  nlohmann::json parsed = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << r.out;
  return parsed.is_discarded() ? nlohmann::json() : parsed.value("body", nlohmann::json());
}

// The entry of `list` whose `key` is `value`, or null.
inline nlohmann::json FindIn(const nlohmann::json& list, const std::string& key, const std::string& value) {
  for (const nlohmann::json& entry : list) {
    if (entry.value(key, "") == value) return entry;
  }
  return nullptr;
}

// A server holding `fixture` as its depot, serving every connection a test
// makes; its log, script and state dump (state.json) live in `dir`.
inline q7server::ServerProcess StartDepotServer(const harness::TempDir& dir, const nlohmann::json& fixture) {
  std::ofstream(dir / "fixture.json") << fixture.dump();
  std::ofstream(dir / "script.json") << R"({"limit_seconds": 280})";
  return q7server::ServerProcess::Start({.script = dir / "script.json",
                                         .logDir = dir.path(),
                                         .depot = dir / "fixture.json",
                                         .dumpState = dir / "state.json",
                                         .accept = 0,
                                         .extraArgs = {"--idle-seconds", "120"}});
}

}  // namespace servercmds_support
