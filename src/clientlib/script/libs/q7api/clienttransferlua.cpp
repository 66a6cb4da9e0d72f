#include "clientlib/script/libs/q7api/clienttransferlua.h"

int ClientTransferLua::Transfer(ClientApi* api, ClientUser* ui, const char* command, StrArray& args,
                                StrDict& protocolVars, int threads, Error*) {
  // With no peers asked for, the server waits for no connection.
  if (threads <= 0) return 0;
  requester = ui;
  const int failed = RunTransfer(api, ui, command, args, protocolVars);
  requester = nullptr;
  return failed;
}

void ClientTransferLua::HandleError(Error* err) {
  if (requester) requester->HandleError(err);
}
