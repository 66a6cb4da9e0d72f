/*
 * Builds the facade over an owned or a borrowed connection, deletes it only when owned, and sends
 * the dictionary calls to GetTranslated(), so each variable access passes through that view.
 */
#include "clientlib/client/clientapi.h"

ClientApi::ClientApi() : client(new Client) {}

ClientApi::ClientApi(Enviro* enviro) : client(new Client(enviro)) {}

ClientApi::ClientApi(ClientUser* u) : client(new Client), ui(u) {}

ClientApi::ClientApi(Client* c) : client(c), ourClient(0) {}

ClientApi::~ClientApi() {
  if (ourClient) delete client;
}

StrPtr* ClientApi::VGetVar(const StrPtr& var) { return client->GetTranslated()->GetVar(var); }

void ClientApi::VSetVar(const StrPtr& var, const StrPtr& val) { client->GetTranslated()->SetVar(var, val); }

int ClientApi::VGetCount() { return client->GetTranslated()->GetCount(); }
