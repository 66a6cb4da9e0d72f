// Parallel transfer: the server asks the client to open extra connections,
// each running "transmit" with a token on its own thread, over which the
// server carries its share of a command's file transfers.
//
// Invariants: the requesting user object is called from one thread, the
// requesting one, and with no lock held: a worker hands each relayed call
// to that thread, which runs them one at a time while it waits for the
// workers (a handler that runs another command, even one that transfers
// in parallel through this same object, waits on nothing); each extra
// connection is confined to the same workspace root as the requesting one,
// since it writes the same workspace; interrupt clean-ups stay on while the
// workers run, so a signal leaves none of their temporary files behind.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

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
  int WantsWrittenFiles() override;
  void FileWritten(const StrPtr& path, uint64_t dev, uint64_t ino, const StrPtr& md5) override;

  // One extra connection: 1 when it failed, 0 when it succeeded.
  int RunTransfer(ClientApi* api, ClientUser* ui, const char* command, StrArray& args,
                  StrDict& protocolVars);

 private:
  // A call of the requesting user object, handed by a worker to the
  // requesting thread.
  struct Relayed {
    const std::function<void()>* call;
    bool done = false;
    std::exception_ptr thrown;
  };
  // Runs call on the requesting thread while a transfer waits there for
  // its workers (the worker waits until it ran, and an exception it threw
  // is thrown again in the worker); at once on the calling thread
  // otherwise.
  void Relay(const std::function<void()>& call);

  ClientUser* master = nullptr;
  // Connections are set up one at a time.
  std::mutex setupLock;
  // Guards the fields below; never held while a relayed call runs.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Relayed*> relayed;
  int delivering = 0;  // transfers waiting for their workers
  std::thread::id requester;
  ThreadedKeepAlive keepAlive;
};
