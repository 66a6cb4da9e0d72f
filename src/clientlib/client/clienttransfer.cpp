#include "clientlib/client/clienttransfer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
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
  master = ui;
  if (threads <= 0) return 0;
  // Interrupt clean-ups stay on while the workers run: each removes the
  // temporary file it recorded by folder and name, without touching the
  // descriptor a worker writes (FileSys::CreateEntry).
  bool extensions = api->ExtensionsEnabled();
  api->DisableExtensions();
  std::vector<std::future<int>> workers;
  int failed = 0;
  for (int i = 0; i < threads; ++i) {
    try {
      workers.push_back(std::async(std::launch::async, [&] {
        return RunTransfer(api, this, command, args, protocolVars);
      }));
    } catch (const std::exception&) {
      // No thread for this share: like a connection that could not be
      // set up, it is one failure.
      ++failed;
    }
  }
  // get() throws again what a worker ended with, and an exception must not
  // leave the library: a worker that ended with one adds nothing.
  for (auto& w : workers) {
    try {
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
    std::lock_guard<std::mutex> lock(mutex);
    StrRef var, val;
    for (int i = 0; protocolVars.GetVar(i, var, val); ++i) extra->SetProtocol(var.Text(), val.Text());
    extra->SetProtocol("api", "99999");
    extra->SetProtocol("enableStreams", "");
    extra->SetProtocol("enableGraph", "");
    extra->SetProtocol("expandAndmaps", "");
    if (int trans = api->GetTrans()) extra->SetTrans(trans, -2, -2, -2);
    extra->SetPort(&api->GetPort());
    extra->SetUser(&api->GetUser());
    extra->SetClient(&api->GetClient());
    Client* from = api->GetConnection();
    if (api->GetPassword().Length()) {
      extra->SetPassword(&api->GetPassword());
      // A ticket stays known as one: it answers only what a ticket may.
      extra->GetConnection()->SetTicketKey(from->GetTicketKey());
    }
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
  if (e.Test()) {
    HandleError(&e);
    return 1;
  }
  std::vector<char*> argv;
  for (int i = 0; i < args.Count(); ++i) argv.push_back(args.Edit(i)->Text());
  extra->SetArgv(static_cast<int>(argv.size()), argv.data());
  extra->Run(command, ui);
  extra->Final(&e);
  if (e.Test()) {
    HandleError(&e);
    return 1;
  }
  return extra->GetErrors() ? 1 : 0;
}

void ThreadedTransfer::HandleError(Error* err) {
  std::lock_guard<std::mutex> lock(mutex);
  master->HandleError(err);
}

void ThreadedTransfer::Message(Error* err) {
  std::lock_guard<std::mutex> lock(mutex);
  master->Message(err);
}

void ThreadedTransfer::OutputError(const char* errBuf) {
  std::lock_guard<std::mutex> lock(mutex);
  master->OutputError(errBuf);
}

void ThreadedTransfer::OutputInfo(char level, const char* data) {
  std::lock_guard<std::mutex> lock(mutex);
  master->OutputInfo(level, data);
}

void ThreadedTransfer::OutputBinary(const char* data, int length) {
  std::lock_guard<std::mutex> lock(mutex);
  master->OutputBinary(data, length);
}

void ThreadedTransfer::OutputText(const char* data, int length) {
  std::lock_guard<std::mutex> lock(mutex);
  master->OutputText(data, length);
}

void ThreadedTransfer::OutputStat(StrDict* varList) {
  std::lock_guard<std::mutex> lock(mutex);
  master->OutputStat(varList);
}

int ThreadedTransfer::OutputStatPartial(StrDict* varList) {
  std::lock_guard<std::mutex> lock(mutex);
  return master->OutputStatPartial(varList);
}

ClientProgress* ThreadedTransfer::CreateProgress(int type, int64_t size) {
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
  if (!StrPtr::Atoi64Lite(peer->Text(), &asked)) asked = 0;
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
  ClientTransfer* transfer = ui->GetTransfer();
  if (!transfer) {
    own = std::make_unique<ThreadedTransfer>();
    transfer = own.get();
  }
  ClientApi api(client);
  int failed = transfer->Transfer(&api, ui, "transmit", args, vars, threads, e);
  if ((failed != -1 && e->Test()) || (failed != 0 && !e->Test())) {
    client->CountError();
    if (confirmVar) client->Confirm(&confirm);
  }
}
