/*
 * Spreads one command over several extra connections and brings their reports back to the thread
 * that asked for them. clientReceiveFiles turns the server's request into arguments and a thread
 * count; Transfer starts a worker per share, and each worker sets up its own connection in
 * RunTransfer and runs the command with the transfer object as its user. The overridden user
 * methods go through Relay, which queues a call and blocks the worker until Transfer's loop has
 * run it. The queue and the count of ended workers share one mutex and one condition variable,
 * while a second lock serialises connection set-up.
 */
#include "clientlib/client/files/clienttransfer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/clientapi.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/signaler.h"

int ThreadedKeepAlive::IsAlive() { return signaler.IsIntr() ? 0 : 1; }

ThreadedTransfer::ThreadedTransfer() : ClientUser(0, -1) {}

int ThreadedTransfer::Transfer(ClientApi* api, ClientUser* ui, const char* command, StrArray& args,
                               StrDict& protocolVars, int threads, Error* e) {
  // Nothing is run and no failure is counted, but the user object is still recorded as the target
  // of later calls.
  if (threads <= 0) {
    master = ui;
    return 0;
  }
  // Saved because a relayed handler may start another transfer on this same object; the inner one
  // puts these back when it ends.
  ClientUser* outerMaster = master;
  std::thread::id outerRequester;
  {
    std::lock_guard<std::mutex> lock(mutex);
    master = ui;
    outerRequester = requester;
    requester = std::this_thread::get_id();
    // A count and not a flag: a nested transfer takes it from 1 to 2 and back to 1, so the outer
    // workers' calls are still queued.
    ++delivering;
  }
  // Interrupt clean-ups stay on while the workers run: each removes the
  // temporary file it recorded by folder and name, without touching the
  // descriptor a worker writes (FileSys::CreateEntry).
  bool extensions = api->ExtensionsEnabled();
  api->DisableExtensions();
  std::vector<std::future<int>> workers;
  int failed = 0;
  int finished = 0;  // workers ended, guarded by mutex
  for (int i = 0; i < threads; ++i) {
    try {
      // The async policy is required: a deferred task would start only at get(), and the loop
      // below would wait forever for it to end.
      workers.push_back(std::async(std::launch::async, [&] {
        // The destructor counts the worker as ended on a normal return and on an exception alike;
        // a worker left uncounted would keep the loop below waiting.
        struct Ended {
          ThreadedTransfer* t;
          int& finished;
          ~Ended() {
            std::lock_guard<std::mutex> lock(t->mutex);
            ++finished;
            t->changed.notify_all();
          }
        } ended{this, finished};
        return RunTransfer(api, this, command, args, protocolVars);
      }));
    } catch (const std::exception&) {
      // No thread for this share: like a connection that could not be
      // set up, it is one failure.
      ++failed;
    }
  }
  // This thread runs what the workers relay, one call at a time and with
  // no lock held, until every worker ended.
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Counts the workers that really started: if 4 were asked for and one thread could not be
    // created, the loop waits for 3.
    const int started = static_cast<int>(workers.size());
    for (;;) {
      changed.wait(lock, [&] { return !relayed.empty() || finished == started; });
      // The wait ends for a queued call or for the last worker, so an empty queue here means that
      // all have ended.
      if (relayed.empty()) break;
      Relayed* next = relayed.front();
      relayed.pop_front();
      // The handler may itself relay or start a transfer, and both take this mutex.
      lock.unlock();
      try {
        (*next->call)();
      } catch (...) {
        // Kept for the worker that made the call, so the loop goes on serving the others.
        next->thrown = std::current_exception();
      }
      lock.lock();
      // The entry lives on the waiting worker's stack and may be gone once the lock is released,
      // so nothing may touch it after this step.
      next->done = true;
      changed.notify_all();
    }
    --delivering;
    requester = outerRequester;
    master = outerMaster ? outerMaster : master;
  }
  // get() throws again what a worker ended with, and an exception must not
  // leave the library: a worker that ended with one adds nothing.
  for (auto& w : workers) {
    try {
      // Adds 0 or 1 per connection: with 4 asked for, one thread not started and one connection
      // failed, the total is 2.
      failed += w.get();
    } catch (...) {
    }
  }
  if (extensions) api->EnableExtensions(e);
  return failed;
}

int ThreadedTransfer::RunTransfer(ClientApi* api, ClientUser* ui, const char* command, StrArray& args,
                                  StrDict& protocolVars) {
  auto extra = std::make_unique<ClientApi>();
  Error e;
  {
    std::lock_guard<std::mutex> lock(setupLock);
    StrRef var, val;
    for (int i = 0; protocolVars.GetVar(i, var, val); ++i) extra->SetProtocol(var.Text(), val.Text());
    extra->SetProtocol("api", "99999");
    extra->SetProtocol("enableStreams", "");
    extra->SetProtocol("enableGraph", "");
    extra->SetProtocol("expandAndmaps", "");
    if (int trans = api->GetTrans()) extra->SetTrans(trans, -2, -2, -2);
    Client* from = api->GetConnection();
    from->LendServerTo(*extra->GetConnection());
    extra->SetUser(&api->GetUser());
    extra->SetClient(&api->GetClient());
    // The extra connection writes the same workspace: same root to be
    // confined to, same folder, same settings files, same charset.
    extra->GetEnviro()->Update("Q7CLIENTPATH", from->GetClientPath().Text());
    extra->SetCwd(&api->GetCwd());
    extra->SetTicketFile(&from->GetTicketFile());
    extra->SetTrustFile(&from->GetTrustFile());
    if (api->GetCharset().Length()) extra->SetCharset(&api->GetCharset());
    extra->SetProtocolV("tag");
    extra->SetProg(&api->GetProg());
    extra->Init(&e);
    extra->SetVersion(&api->GetVersion());
    KeepAlive* brk = api->GetBreak();
    extra->SetBreak(brk ? brk : &keepAlive);
  }
  // Tested after the set-up lock is released, since reporting blocks until the requesting thread
  // has run the call, and other workers can set up meanwhile.
  if (e.Test()) {
    HandleError(&e);
    return 1;
  }
  std::vector<char*> argv;
  // These pointers lead into the caller's array, which the workers share and which outlives them
  // because Transfer waits for them.
  for (int i = 0; i < args.Count(); ++i) argv.push_back(args.Edit(i)->Text());
  extra->SetArgv(static_cast<int>(argv.size()), argv.data());
  extra->Run(command, ui);
  extra->Final(&e);
  if (e.Test()) {
    HandleError(&e);
    return 1;
  }
  // However many errors the connection had, it counts as one failure.
  return extra->GetErrors() ? 1 : 0;
}

void ThreadedTransfer::Relay(const std::function<void()>& call) {
  std::unique_lock<std::mutex> lock(mutex);
  // The requesting thread must not queue, as it would wait for itself; with no transfer waiting,
  // nobody would serve the queue.
  if (delivering == 0 || std::this_thread::get_id() == requester) {
    lock.unlock();
    call();
    return;
  }
  // A stack entry is enough because this call does not return before the entry is marked done.
  Relayed mine{&call};
  relayed.push_back(&mine);
  changed.notify_all();
  changed.wait(lock, [&] { return mine.done; });
  if (mine.thrown) std::rethrow_exception(mine.thrown);
}

void ThreadedTransfer::HandleError(Error* err) {
  Relay([&] { master->HandleError(err); });
}

void ThreadedTransfer::Message(Error* err) {
  Relay([&] { master->Message(err); });
}

void ThreadedTransfer::OutputError(const char* errBuf) {
  Relay([&] { master->OutputError(errBuf); });
}

void ThreadedTransfer::OutputInfo(char level, const char* data) {
  Relay([&] { master->OutputInfo(level, data); });
}

void ThreadedTransfer::OutputBinary(const char* data, int length) {
  Relay([&] { master->OutputBinary(data, length); });
}

void ThreadedTransfer::OutputText(const char* data, int length) {
  Relay([&] { master->OutputText(data, length); });
}

void ThreadedTransfer::OutputStat(StrDict* varList) {
  Relay([&] { master->OutputStat(varList); });
}

int ThreadedTransfer::OutputStatPartial(StrDict* varList) {
  int answer = 0;
  // Capturing the local by reference works because Relay returns only after the call has run.
  Relay([&] { answer = master->OutputStatPartial(varList); });
  return answer;
}

int ThreadedTransfer::WantsWrittenFiles() {
  int wanted = 0;
  Relay([&] { wanted = master->WantsWrittenFiles(); });
  return wanted;
}

void ThreadedTransfer::FileWritten(const StrPtr& path, uint64_t dev, uint64_t ino, const StrPtr& md5) {
  Relay([&] { master->FileWritten(path, dev, ino, md5); });
}

ClientProgress* ThreadedTransfer::CreateProgress(int type, int64_t size) {
  // Asked directly on the calling thread, not relayed; the result is null when the user object
  // does not support parallel progress.
  return master->CanParallelProgress() ? master->CreateProgress(type, size) : nullptr;
}

ClientProgress* ThreadedTransfer::CreateProgress(int type) {
  return master->CanParallelProgress() ? master->CreateProgress(type) : nullptr;
}

// The variables of the request become the arguments of "transmit" and
// the protocol variables of each extra connection.
void clientReceiveFiles(Client* client, Error* e) {
  StrPtr* token = client->GetVar("token", e);
  StrPtr* peer = client->GetVar("peer", e);
  if (e->Test()) {
    client->OutputError(e);
    return;
  }
  // Each connection is a thread and a socket: the server asks, the user's
  // net.parallel.max decides how many at most.
  int64_t asked = 0;
  // A count that cannot be read becomes 0, which makes ThreadedTransfer run nothing.
  if (!StrPtr::Atoi64Lite(peer->Text(), &asked)) asked = 0;
  // With a limit of 4, a request for 20 gives 4 and one for -3 gives 0.
  int threads = static_cast<int>(std::clamp<int64_t>(asked, 0, q7tunable.GetLevel("net.parallel.max")));
  StrArray args;
  args.Put()->Set(StrBuf() << "-t" << *token);
  if (StrPtr* v = client->GetVar("blockCount")) args.Put()->Set(StrBuf() << "-b" << *v);
  if (StrPtr* v = client->GetVar("scanSize")) args.Put()->Set(StrBuf() << "-s" << *v);
  if (client->GetVar("clientSend")) args.Put()->Set("-r");
  if (client->GetVar("doPublish")) args.Put()->Set("-p");
  StrBufDict vars;
  if (client->GetVar("proxyload")) vars.SetVar("proxyload", "");
  if (client->GetVar("proxyverbose")) vars.SetVar("proxyverbose", "");
  if (StrPtr* app = client->GetVar("app")) vars.SetVar("app", *app);
  StrPtr* confirmVar = client->GetVar("confirm");
  StrBuf confirm;
  if (confirmVar) confirm.Set(*confirmVar);

  ClientUser* ui = client->GetUi();
  std::unique_ptr<ThreadedTransfer> own;
  // The user object may bring its own transfer; otherwise a ThreadedTransfer is made that lasts
  // for this call only.
  ClientTransfer* transfer = ui->GetTransfer();
  if (!transfer) {
    own = std::make_unique<ThreadedTransfer>();
    transfer = own.get();
  }
  ClientApi api(client);
  int failed = transfer->Transfer(&api, ui, "transmit", args, vars, threads, e);
  // A result of -1 with an error set is the one failing case not counted here; -1 without an
  // error, a positive count, or 0 with an error all count, and only then is the confirm sent.
  if ((failed != -1 && e->Test()) || (failed != 0 && !e->Test())) {
    client->CountError();
    if (confirmVar) client->Confirm(&confirm);
  }
}
