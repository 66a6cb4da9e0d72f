// Parallel transfer: the server asks the client to open extra connections,
// each running "transmit" with a token on its own thread, over which the
// server carries its share of a command's file transfers.
//
// Invariants: the requesting user object is called from one thread at a
// time (every relayed call takes the transfer's lock); each extra
// connection is confined to the same workspace root as the requesting one,
// since it writes the same workspace; interrupt clean-ups stay on while the
// workers run, so a signal leaves none of their temporary files behind.
#pragma once

#include <mutex>

#include "clientlib/client/clientuser.h"
#include "clientlib/support/handlers.h"

class Client;

// Alive until an interrupt arrives.
class ThreadedKeepAlive : public KeepAlive {
 public:
  int IsAlive() override;
};

// The default transfer: one thread and one connection per share, every
// report relayed to the requesting user object.
class ThreadedTransfer : public ClientTransfer, public ClientUser {
 public:
  ThreadedTransfer();

  int Transfer(ClientApi* api, ClientUser* ui, const char* command, StrArray& args,
               StrDict& protocolVars, int threads, Error* e) override;

  void HandleError(Error* err) override;
  void Message(Error* err) override;
  void OutputError(const char* errBuf) override;
  void OutputInfo(char level, const char* data) override;
  void OutputBinary(const char* data, int length) override;
  void OutputText(const char* data, int length) override;
  void OutputStat(StrDict* varList) override;
  int OutputStatPartial(StrDict* varList) override;
  ClientProgress* CreateProgress(int type, int64_t size) override;
  ClientProgress* CreateProgress(int type) override;

  // One extra connection: 1 when it failed, 0 when it succeeded.
  int RunTransfer(ClientApi* api, ClientUser* ui, const char* command, StrArray& args,
                  StrDict& protocolVars);

 private:
  ClientUser* master = nullptr;
  std::mutex mutex;
  ThreadedKeepAlive keepAlive;
};
