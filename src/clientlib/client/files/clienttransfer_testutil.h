// A sync against the scripted server whose request asks for transfer
// connections: the tests of every ClientTransfer share it.
#pragma once

#include <string>
#include <vector>

#include "clientlib/client/gate/clientwrite_testutil.h"

namespace clienttest {

// Each connection's steps begin with the protocol exchange.
inline std::vector<json> TransferSteps(std::vector<json> steps) {
  steps.insert(steps.begin(), "expect func=protocol");
  return steps;
}

// Serves "sync" whose only message is request; transmits are the extra
// connections the server then accepts, each given by its steps, and after
// the steps of the main connection that follow the request. Run returns the
// server's status and keeps the frames the server received in sent.
struct TransferSync {
  Workspace w;
  int Run(const json &request, const std::vector<std::vector<json>> &transmits, const std::vector<json> &after,
          ClientUser *ui) {
    json conns = json::array();
    std::vector<json> main{"expect func=user-sync", request};
    main.insert(main.end(), after.begin(), after.end());
    main.push_back("send release");
    conns.push_back({{"steps", TransferSteps(main)}});
    for (const auto &t : transmits) conns.push_back({{"steps", TransferSteps(t)}});
    ServerProcess server = ServerProcess::Start(
        {.script = WriteScript(w.dir, {{"limit_seconds", 60}, {"connections", conns}}), .logDir = w.dir.path()});
    auto api = NewConnection(w.dir, server.PortString());
    api->GetEnviro()->Update("Q7CLIENTPATH", w.ws.c_str());
    Error e;
    api->Init(&e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    api->Run("sync", ui);
    api->Final(&e);
    int status = server.Wait();
    for (const auto &s : server.Errors()) ADD_FAILURE() << s;
    sent = server.Frames("in");
    return status;
  }
  std::vector<json> sent;
};

}  // namespace clienttest
