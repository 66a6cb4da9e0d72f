// The file transfers a server would spread over parallel connections, run
// instead on one extra connection on the calling thread, so the callbacks of
// a script's user object never run on another thread.
//
// The extra connection is set up as the threaded transfer sets up each of
// its own (same server, user, workspace name, confinement root, settings
// files and charset); only the number of connections and the thread differ.
#pragma once

#include "clientlib/client/files/clienttransfer.h"

class ClientTransferLua : public ThreadedTransfer {
 public:
  // The server's thread count is not used: one extra connection carries all
  // of the transfer. 1 when it failed (reported to ui), 0 when it
  // succeeded; 0 and no connection when the server asked for none.
  int Transfer(ClientApi* api, ClientUser* ui, const char* command, StrArray& args, StrDict& protocolVars,
               int threads, Error* e) override;

  // Failures of the extra connection go straight to the requesting user
  // object: there is no other thread to guard against.
  void HandleError(Error* err) override;

 private:
  ClientUser* requester = nullptr;
};
