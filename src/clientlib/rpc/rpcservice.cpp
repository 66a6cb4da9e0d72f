/*
 * Handles the message layer's own functions, looks up handlers by name, and holds the endpoint and
 * protocol variables that a connection starts from. An RpcService puts the built-in table into its
 * dispatcher first, and callers then add tables that take precedence over it. A lookup walks the
 * tables from the newest to the oldest until it reaches the ones the trie covers, which the trie
 * then answers for. Most endpoint calls pass straight through and give a neutral result while no
 * endpoint is set, so SetEndpoint has to come before Listen for a port to be opened.
 */
#include "clientlib/rpc/rpcservice.h"

#include <cstring>
#include <memory>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/nettransport.h"
#include "clientlib/rpc/rpc.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/tnode.h"
#include "clientlib/support/vararray.h"

namespace {

// The receive side is switched first, then the reply goes out, and the send side follows.
// Switching the send side before InvokeOne would put "compress2" itself behind the switch.
void RpcCompress1(Rpc* rpc, Error* e) {
  // The peer's "compress1" was its last raw message; our answer is our
  // last raw one.
  rpc->GotRecvCompressed(e);
  rpc->InvokeOne("compress2");
  rpc->GotSendCompressed(e);
}

void RpcCompress2(Rpc* rpc, Error* e) { rpc->GotRecvCompressed(e); }

// Answers "flush1" with "flush2"; RpcFlush2 is the handler that takes such an answer on the side
// that asked.
void RpcFlush1(Rpc* rpc, Error*) {
  rpc->CopyVars();
  rpc->Invoke("flush2");
}

void RpcFlush2(Rpc* rpc, Error*) { rpc->GotFlushed(); }

void RpcProtocol(Rpc* rpc, Error*) {
  // "server2" takes precedence, and "server" is read only when it is absent. With neither variable
  // the protocol level is left as it was.
  StrPtr* level = rpc->GetVar("server2");
  if (!level) level = rpc->GetVar("server");
  if (level) rpc->SetServerProtocol(level->Atoi());
}

// Serves both "release" and "release2": it sends no reply and only marks the dispatch loop as
// ended.
void RpcRelease(Rpc* rpc, Error*) { rpc->SetEndDispatch(); }

}  // namespace

// "echo" is not here: it would print peer-chosen text on standard output,
// which carries machine output. A connection that wants it adds its own
// entry that shows the text through its user interface.
const RpcDispatch rpcServices[] = {
    {"compress1", RpcCompress1}, {"compress2", RpcCompress2}, {"flush1", RpcFlush1},
    {"flush2", RpcFlush2},       {"protocol", RpcProtocol},   {"release", RpcRelease},
    {"release2", RpcRelease},    {nullptr, nullptr},
};

AltDispatcher::AltDispatcher() : trieNode(new Tnode) {}

AltDispatcher::~AltDispatcher() { delete trieNode; }

// Stores pointers into the table, not copies, so the table must outlive the trie. The entry with
// the null name ends the walk.
void AltDispatcher::Add(const RpcDispatch* table) {
  for (const RpcDispatch* d = table; d->opName; ++d)
    trieNode->insert(d->opName, const_cast<RpcDispatch*>(d));
}

// Trim has to run before the flag is set, because Find chooses between the plain and the trimmed
// search by that flag.
void AltDispatcher::Final() {
  trieNode->Trim();
  final = 1;
}

const RpcDispatch* AltDispatcher::Find(const char* name) const {
  if (!final) return static_cast<const RpcDispatch*>(trieNode->search(name));
  return static_cast<const RpcDispatch*>(trieNode->trimsearch(name));
}

RpcDispatcher::RpcDispatcher() : dispatches(new VarArray) {}

// Frees the trie and the list of tables; the tables themselves belong to whoever added them.
RpcDispatcher::~RpcDispatcher() {
  delete altDispatcher;
  delete dispatches;
}

void RpcDispatcher::Add(const RpcDispatch* table) { dispatches->Put(const_cast<RpcDispatch*>(table)); }

// Returns null when no table has the name. With three tables and a trie built after the second,
// altindex is 1: table 2 is searched entry by entry, then the trie answers for tables 1 and 0, and
// its miss is final.
const RpcDispatch* RpcDispatcher::Find(const char* name) const {
  for (int i = dispatches->Count() - 1; i >= 0; --i) {
    // The trie stands for this table and every older one.
    if (altDispatcher && i == altindex) return altDispatcher->Find(name);
    for (auto* d = static_cast<const RpcDispatch*>(dispatches->Get(i)); d->opName; ++d)
      if (!std::strcmp(name, d->opName)) return d;
  }
  return nullptr;
}

// Rebuilds the trie from the tables present now. A table added afterwards gets an index above
// altindex, so it is still searched first and can override what the trie holds.
void RpcDispatcher::AddAltDispatcher() {
  ClearAltDispatcher();
  if (!dispatches->Count()) return;
  altDispatcher = new AltDispatcher;
  // Oldest first: a later insertion of the same name wins, as the newest
  // table does in the linear search.
  for (int i = 0; i < dispatches->Count(); ++i)
    altDispatcher->Add(static_cast<const RpcDispatch*>(dispatches->Get(i)));
  altDispatcher->Final();
  altindex = dispatches->Count() - 1;
}

void RpcDispatcher::ClearAltDispatcher() {
  delete altDispatcher;
  altDispatcher = nullptr;
  // Find never visits index -1, so without a trie it searches every table linearly.
  altindex = -1;
}

// The built-in table goes in first, as the oldest, so that any table added later can override its
// entries.
RpcService::RpcService() : dispatcher(new RpcDispatcher), protoSendBuffer(new RpcSendBuffer) {
  dispatcher->Add(rpcServices);
}

RpcService::~RpcService() {
  delete dispatcher;
  delete endPoint;
  delete protoSendBuffer;
}

// Replaces the endpoint, dropping the previous one even if the new one cannot be made. The port
// string is recorded in either case, so GetEndpoint tells what was asked for, not what succeeded.
void RpcService::SetEndpoint(const char* portString, Error* e) {
  delete endPoint;
  endPoint = NetEndPoint::Create(portString, e);
  endPointAddr.Set(portString);
}

void RpcService::Dispatcher(const RpcDispatch* table) { dispatcher->Add(table); }

void RpcService::AddAltDispatcher() { dispatcher->AddAltDispatcher(); }

void RpcService::SetProtocol(const char* var, const StrRef& value) { protoSendBuffer->SetVar(var, value); }

void RpcService::SetProtocol(const char* var, const char* value) { SetProtocol(var, StrRef(value)); }

void RpcService::SetProtocol(const char* var, int value) {
  // The number's text lives in this local, which must last until the call below returns.
  StrNum n(value);
  SetProtocol(var, StrRef(n.Text(), n.Length()));
}

void RpcService::SetProtocol(const char* var) { SetProtocol(var, StrRef("")); }

// For "a=b=c" the name is "a" and the value "b=c".
void RpcService::SetProtocolV(const char* text) {
  const char* eq = std::strchr(text, '=');
  if (!eq) {
    SetProtocol(text);
    return;
  }
  // The name is copied out because it ends at the "=" and not at a terminator.
  StrBuf name;
  name.Set(text, static_cast<int>(eq - text));
  SetProtocol(name.Text(), StrRef(eq + 1));
}

// Without an endpoint the service still counts as listening and no error is set. When the endpoint
// fails to listen, the error names its host and port and the mode falls back to RPC_NOOPEN.
void RpcService::Listen(Error* e) {
  openFlag = RPC_LISTEN;
  if (!endPoint) return;
  endPoint->Listen(e);
  if (e->Test()) {
    e->Set(MsgRpc::Listen) << endPoint->GetPortParser().HostPort();
    openFlag = RPC_NOOPEN;
  }
}

void RpcService::ListenCheck(Error* e) {
  if (endPoint) endPoint->ListenCheck(e);
}

void RpcService::Unlisten() {
  if (endPoint) endPoint->Unlisten();
}

int RpcService::IsSingle() { return endPoint ? endPoint->IsSingle() : 0; }

int RpcService::IsSSL() { return endPoint ? endPoint->IsSSL() : 0; }

StrPtr* RpcService::GetListenAddress(int flags) { return endPoint ? endPoint->GetListenAddress(flags) : nullptr; }

void RpcService::GetMyFingerprint(StrBuf& value) {
  value.Clear();
  if (endPoint) endPoint->GetMyFingerprint(value);
}

void RpcService::GetExpiration(StrBuf& buf) {
  if (endPoint) endPoint->GetExpiration(buf);
}

void RpcService::SetCiphers(StrPtr* cipherList, StrPtr* cipherSuites) {
  if (!endPoint) return;
  endPoint->SetCipherList(cipherList);
  endPoint->SetCipherSuites(cipherSuites);
}

// Makes a temporary endpoint just to parse the port string; host stays empty when that fails.
void RpcService::GetHost(StrPtr* portString, StrBuf& host, Error* e) {
  host.Clear();
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(portString->Text(), e));
  if (!e->Test() && ep) host.Set(ep->GetPrintableHost());
}

StrBuf RpcService::GetMyQualifiedQ7Port(StrBuf& serverSpecAddress, Error& e) {
  if (!endPoint) {
    e.Set(MsgRpc::BadQ7Port) << "no endpoint";
    return StrBuf();
  }
  return endPoint->GetPortParser().GetQualifiedQ7Port(serverSpecAddress, e);
}

// Returns true only when newAddr was written: the address names a host and this machine could not
// listen on it, so the host is cut out, as in "h:1666" to ":1666". An address without a host, or
// one that passes the probe, gives false and leaves newAddr alone.
bool RpcService::MakeAddrListenable(const StrPtr& oldAddr, StrBuf& newAddr, Error*) {
  NetPortParser pp(StrRef(oldAddr.Text(), oldAddr.Length()));
  if (!pp.Host().Length()) return false;
  // The probe's failure is an expected answer, so it is kept here and not passed to the caller.
  Error te;
  RpcService probe;
  probe.SetEndpoint(oldAddr.Text(), &te);
  if (!te.Test()) probe.ListenCheck(&te);
  if (!te.Test()) return false;
  StrOps::Replace(newAddr, oldAddr, pp.Host(), StrRef(""));
  return true;
}
