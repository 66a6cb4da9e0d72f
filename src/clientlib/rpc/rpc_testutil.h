// Small helpers shared by the message layer's tests.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "clientlib/support/error.h"
#include "clientlib/support/errortext_test.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace rpctest {

using supporttest::ErrText;

inline std::string WriteScript(const harness::TempDir& dir, const nlohmann::json& script) {
  std::string path = dir / "script.json";
  std::ofstream(path) << script.dump();
  return path;
}

// The server's command line as one text, for a command-pipe port.
inline std::string CommandText(const q7server::ServerOptions& o) {
  std::string text;
  for (const std::string& w : q7server::CommandLine(o)) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace rpctest
