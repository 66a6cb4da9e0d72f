#include "clientlib/client/clientscript.h"

#include "clientlib/client/client.h"
#include "clientlib/sys/enviro.h"

ClientScript::ClientScript(Client* client) : client(client) {
  if (const char* pattern = client->GetEnviro()->Get("Q7EXTENSIONS")) searchPattern.Set(pattern);
}

ClientScript::~ClientScript() = default;

void ClientScript::LoadScripts(bool, Error*) {}

ClientScriptAction ClientScript::Run(const char*, const char*, ClientUser*, bool, Error*, int* ran) {
  if (ran) *ran = 0;
  return ClientScriptAction::PASS;
}
