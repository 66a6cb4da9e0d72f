// The rows of the service table whose services this client does not offer
// yet: each answers with MsgClient::NotBuilt (see clientservice.h). A
// service that is built moves out of this file into its own.
#include "clientlib/client/client.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/msgs/msgclient.h"

void clientNotBuilt(Client* client, Error* e) {
  StrPtr* func = client->GetVar("func");
  e->Set(MsgClient::NotBuilt) << (func ? func->Text() : "?");
}

void clientAckMatch(Client* c, Error* e) { clientNotBuilt(c, e); }

