// What every round-trip test needs: the test server with a depot of files
// and client workspaces, tavix run as a user runs it in one of them, and the
// depot the server dumps after every command.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/run.h"
#include "q7server/launcher.h"

namespace serverflow {

namespace fs = std::filesystem;
using harness::RunResult;
using Json = nlohmann::json;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls each with every entry below root but the repository's own folder.
template <typename Each>
void forEachEntry(const std::string& root, Each each) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".tavix") {
      it.disable_recursion_pending();
      continue;
    }
    each(*it);
  }
}

class DepotFixture : public ::testing::Test {
 protected:
  // Starts the server with the depot's files (change 1, "first files", the
  // changes given, and whatever changes the files name) and the clients (each a client record
  // of the fixture format), and makes the tavix workspace of "ws".
  void StartServer(Json files, Json clients, Json script = Json::object(), Json moreChanges = Json::array()) {
    Json changes = {{{"change", 1}, {"user", "alice"}, {"client", "ws"}, {"status", "submitted"},
                     {"desc", "first files"}, {"time", 0}}};
    for (Json& change : moreChanges) changes.push_back(std::move(change));
    Json fixture{{"users", {{{"User", "alice"}}}},
                 {"clients", std::move(clients)},
                 {"changes", std::move(changes)},
                 {"files", std::move(files)}};
    std::ofstream(dir_ / "fixture.json") << fixture.dump();
    // A round trip runs many commands, each on connections of its own: the
    // server's default run limit (30 s) and connection count are too small
    // for it on a busy machine.
    RestartServer(std::move(script));
    RunResult made = Run({"create", "workspace", root("ws")});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }

  // Starts the server again from the fixture StartServer wrote, with the
  // script given (a server back after it was killed: its depot as the
  // fixture has it, no have-list moved).
  void RestartServer(Json script = Json::object()) {
    server_.reset();
    if (!script.contains("limit_seconds")) script["limit_seconds"] = 900;
    std::ofstream(dir_ / "script.json") << script.dump();
    server_ = std::make_unique<q7server::ServerProcess>(q7server::ServerProcess::Start(
        {.script = dir_ / "script.json", .logDir = dir_.path(), .depot = dir_ / "fixture.json",
         .dumpState = dir_ / "state.json", .accept = 0,
         .extraArgs = {"--idle-seconds", "120", "--max-connections", "1024"}}));
  }

  // The root of a client's workspace (made by the caller).
  std::string root(const std::string& client) const { return home_.path() + "/" + client; }
  std::string exchangeList(const std::string& client = "ws") const {
    return readFile(root(client) + "/.tavix/exchange.list");
  }
  // What the server holds now.
  Json state() const { return Json::parse(readFile(dir_ / "state.json")); }

  // tavix in the client's workspace (in HOME before it exists).
  RunResult Run(std::vector<std::string> args, const std::string& client = "ws") {
    std::map<std::string, std::string> env{
        {"Q7PORT", server_ ? server_->PortString() : ""}, {"Q7CLIENT", client}, {"Q7USER", "alice"}, {"NO_COLOR", "1"}};
    env.insert(env_.begin(), env_.end());
    return harness::RunTavix(home_.path(), std::move(args), env, fs::exists(root(client)) ? root(client) : home_.path());
  }
  // The body of the result in JSON; progress envelopes before it are passed
  // over.
  Json RunJson(std::vector<std::string> args, const std::string& client = "ws") {
    args.insert(args.end(), {"--format", "json"});
    RunResult r = Run(args, client);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
    size_t last = r.out.size() < 2 ? std::string::npos : r.out.rfind('\n', r.out.size() - 2);
    Json parsed = Json::parse(last == std::string::npos ? r.out : r.out.substr(last + 1), nullptr, false);
    return parsed.is_object() ? parsed["body"] : parsed;
  }

  harness::TempDir home_;
  harness::TempDir dir_;
  std::unique_ptr<q7server::ServerProcess> server_;
  // More settings every run gets (Q7CHARSET, ...).
  std::map<std::string, std::string> env_;
};

}  // namespace serverflow
