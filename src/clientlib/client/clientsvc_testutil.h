// A workspace and one command against the scripted server, for the tests of
// the file-check, reconcile, alt-sync and authentication services: the
// server sends the given messages and the test reads back what the client
// answered.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "clientlib/client/client_testutil.h"
#include "clientlib/sys/enviro.h"

namespace clienttest {

using q7server::FrameVar;

struct SvcWorkspace {
  harness::TempDir dir;
  std::string ws = dir / "ws";
  Recorder ui;
  std::vector<nlohmann::json> in;  // the frames the server read
  nlohmann::json server = {{"server2", "59"}};
  std::vector<std::pair<std::string, std::string>> settings;
  std::string charset;  // the connection's character set when not "none"
  // The connection's tickets and trust files when not the fixture's own.
  std::string ticketFile, trustFile;
  // The connection's enviro file when not the fixture's own.
  std::string enviroFile;
  // What a test does to the connection before it is opened, and after.
  std::function<void(ClientApi&)> setUp, opened;

  SvcWorkspace() { mkdir(ws.c_str(), 0755); }

  std::string Put(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    std::string path = ws + "/" + rel;
    for (size_t slash = path.find('/', ws.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    harness::WriteFile(path, data);
    chmod(path.c_str(), mode);
    return path;
  }

  // Runs "cmd" with these steps between the command and "release"; "" when
  // the server saw no fault, else its errors.
  std::string Run(const std::vector<nlohmann::json>& steps, const std::string& cmd = "svc", int limit = 300) {
    nlohmann::json script = Script({Serve(cmd, steps)}, limit);
    script["server"] = server;
    q7server::ServerProcess srv =
        q7server::ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
    auto api = NewConnection(dir, srv.PortString());
    api->GetEnviro()->Update("Q7CLIENTPATH", ws.c_str());
    for (const auto& [k, v] : settings) api->GetEnviro()->Update(k.c_str(), v.c_str());
    if (!charset.empty()) api->SetCharset(charset.c_str());
    if (!ticketFile.empty()) api->SetTicketFile(ticketFile.c_str());
    if (!trustFile.empty()) api->SetTrustFile(trustFile.c_str());
    if (!enviroFile.empty()) api->GetEnviro()->SetEnviroFile(enviroFile.c_str());
    if (setUp) setUp(*api);
    Error e;
    api->Init(&e);
    if (opened) opened(*api);
    api->Run(cmd.c_str(), &ui);
    api->Final(&e);
    int status = srv.Wait();
    in = srv.Frames("in");
    std::string errs;
    for (const auto& s : srv.Errors()) errs += s + "\n";
    return status == 0 ? "" : errs;
  }

  // The client's frames of function func, in order.
  std::vector<nlohmann::json> Replies(const std::string& func) const {
    std::vector<nlohmann::json> out;
    for (const auto& f : in)
      if (f.value("func", "") == func) out.push_back(f);
    return out;
  }
};

}  // namespace clienttest
