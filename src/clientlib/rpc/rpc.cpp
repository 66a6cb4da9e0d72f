/*
 * Runs one connection's messages: outgoing ones are built in sendBuffer, incoming ones are read
 * into recvBuffer and passed to the handler registered for their func variable. Connect makes the
 * transport, Invoke and its variants send, and Dispatch reads until its mode is satisfied. For
 * flow control, duplexFsend counts what no flush1 has announced yet and duplexFrecv what the peer
 * has not acknowledged; GotFlushed lowers the latter. Send failures are kept in se and receive
 * failures in re, and later sends and loops consult both. While a command's bounds are on,
 * arriving data is also checked for memory held and for lack of progress.
 */
#include "clientlib/rpc/rpc.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/nettransport.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/rpc/rpckeycheck.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/heapuse.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/errorlog.h"
#include "clientlib/sys/signaler.h"

// Indexed by the RPC type, so an entry's place must match its enumerator; Prefix checks the range
// before it looks here.
const char* const RpcTypeNames[] = {"",       "rmt: ",  "px: ",  "",      "bgd: ", "pxc: ",   "rpl: ",
                                    "bs: ",   "bc: ",   "rauth: ", "sbx: ", "x3: ",  "ukn: ", "dmrpc: "};

namespace {

int RpcLevel() { return q7debug.GetLevel(DT_RPC); }

// Read on every message or connection: found by name once.
const Q7TunableRef kDelay("rpc.delay");
const Q7TunableRef kAutotune("net.autotune");
const Q7TunableRef kHiMark("rpc.himark");
const Q7TunableRef kLowMark("rpc.lowmark");
const Q7TunableRef kRcvBufMaxSize("net.rcvbufmaxsize");
const Q7TunableRef kMemoryLimitMiB("cmd.memory.limit");

// Messages that bring the user nothing by themselves: flow control and
// keep-alives, and the parts of a variable or record that is
// not yet whole. A server that sends only these makes no progress.
bool MakesNoProgress(const StrPtr& func) {
  // A name that is not listed counts as progress, so a new message that brings the user nothing
  // has to be added here to be recognised.
  static const char* const kinds[] = {"flush1",          "flush2",         "protocol",
                                      "client-Ping",     "client-Ack",
                                      "client-Crypto",   "client-ChunkMap", "client-WriteVarPartial",
                                      "client-FstatPartial"};
  for (const char* kind : kinds)
    if (func == kind) return true;
  return false;
}

// Strictly above: an error of severity E_INFO itself does not stop InvokeOne from sending.
bool Above(const Error& e, ErrorSeverity s) { return e.GetSeverity() > s; }

void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back into ts, so the loop sleeps only the
  // rest. For 1500 ms, ts starts as 1 s and 500000000 ns.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

Rpc::Rpc(RpcService* s)
    : service(s),
      sendBuffer(new RpcSendBuffer),
      recvBuffer(new RpcRecvBuffer),
      protoDynamic(new StrBufDict),
      timer(new Timer) {
  // Both directions start at the configured mark; SetHiMark may raise them once buffer sizes are
  // known.
  rpc_hi_mark_fwd = rpc_hi_mark_rev = kHiMark.Get();
  rpc_lo_mark = kLowMark.Get();
}

Rpc::~Rpc() {
  // Unregistered first, so that a later interrupt does not call RpcCleanup on an object that is
  // being destroyed.
  if (cleanupRegistered) signaler.DeleteOnIntr(this);
  Disconnect();
  delete sendBuffer;
  delete recvBuffer;
  delete protoDynamic;
  delete timer;
}

// recvBuffer is null while Dispatch has set the outer message aside and has not read one of its
// own, so the readers here answer as if no variable were there.
StrPtr* Rpc::VGetVar(const StrPtr& var) { return recvBuffer ? recvBuffer->GetVar(var) : nullptr; }

void Rpc::VSetVar(const StrPtr& var, const StrPtr& val) { sendBuffer->SetVar(var, val); }

void Rpc::VRemoveVar(const StrPtr& var) {
  if (recvBuffer) recvBuffer->RemoveVar(var);
}

int Rpc::VGetVarX(int i, StrRef& var, StrRef& val) { return recvBuffer && recvBuffer->GetVar(i, var, val); }

void Rpc::VClear() { sendBuffer->Clear(); }

void Rpc::VReset() { sendBuffer->Reset(); }

int Rpc::VGetCount() { return recvBuffer ? recvBuffer->GetCount() : 0; }

int Rpc::GetArgc() { return recvBuffer ? recvBuffer->GetArgc() : 0; }

const StrPtrArray* Rpc::GetArgv() { return recvBuffer ? recvBuffer->GetArgv() : nullptr; }

StrPtr* Rpc::GetArgi(int i) {
  const StrPtrArray* a = GetArgv();
  // Negative indexes and those past the last argument give null, which the overload below turns
  // into an error.
  return a && i >= 0 && i < a->Count() ? const_cast<StrPtr*>(a->Get(i)) : nullptr;
}

StrPtr* Rpc::GetArgi(int i, Error* e) {
  StrPtr* a = GetArgi(i);
  if (!a) e->Set(MsgRpc::NoPoss);
  return a;
}

const char* Rpc::Prefix() {
  int t = GetRpcType();
  return t >= RPC_CLIENT && t <= RPC_DMRPC ? RpcTypeNames[t] : "";
}

void Rpc::Connect(Error* e) {
  if (transport) {
    e->Set(MsgRpc::Reconn);
    return;
  }
  // Nothing of an earlier connection may carry over: an old error in re or se would make InvokeOne
  // discard messages, and old counters would wait for acknowledgements that the new peer never
  // owes. Clearing protocolSent makes the first message be preceded by protocol again.
  sendBuffer->Clear();
  protocolSent = 0;
  re.Clear();
  se.Clear();
  duplexFsend = duplexFrecv = duplexRsend = duplexRrecv = 0;
  dispatchDepth = 0;
  endDispatch = 0;

  // Registered once per object: a reconnect reuses the registration, and
  // the destructor removes it. Registered before connecting: the first
  // registration of the process starts the interrupt watcher's thread, and
  // started here that work is done before the server is waiting for our
  // first message rather than between the connect and that message. An
  // interrupt before the transport exists finds nothing to clean up.
  if (service->openFlag == RPC_CONNECT && !cleanupRegistered) {
    signaler.OnIntr(RpcCleanup, this);
    cleanupRegistered = true;
  }

  NetTransport* t = nullptr;
  if (!service->endPoint) {
    // No port was ever given: the same as a service that was never opened.
    e->Set(MsgRpc::Unconn);
  } else if (service->openFlag == RPC_CONNECT) {
    t = service->endPoint->Connect(e);
  } else if (service->openFlag == RPC_LISTEN) {
    t = service->endPoint->Accept(keep, e);
  } else {
    e->Set(MsgRpc::Unconn);
  }
  // No transport and no error counts as a closed connection, so t is not null past the next block.
  if (!e->Test() && !t) e->Set(MsgRpc::Closed);
  if (e->Test()) {
    delete t;
    re = *e;
    se = *e;
    return;
  }

  transport = new RpcTransport(t);
  // Lets the memory bound be tested while a message is still arriving, not just after it has been
  // handled.
  transport->SetPieceCheck(&Rpc::PieceArrived, this);
  if (keep) transport->SetBreak(keep);
  transport->SetBufferSizes(rpc_hi_mark_fwd, rpc_hi_mark_rev);
}

void Rpc::Disconnect() {
  if (!transport) return;
  // Queued output is flushed before the close. The pointer is then nulled, which makes a second
  // call do nothing, such as the destructor's, and allows a new Connect.
  transport->Flush(&se, &se);
  transport->Close();
  delete transport;
  transport = nullptr;
}

// Called through the signaler on an interrupt. The transport is flushed and shut down but not
// deleted, because the interrupted code may still be using it; Disconnect remains its owner.
void Rpc::RpcCleanup(void* self) {
  Rpc* r = static_cast<Rpc*>(self);
  if (!r->transport) return;
  r->transport->Flush(&r->se, &r->se);
  r->transport->Shutdown(&r->se, &r->se);
}

// These variables are added when SendProtocol builds its message, so a change made after that
// message has gone out waits for the next connection.
void Rpc::SetProtocolDynamic(const char* var, const StrRef& value) { protoDynamic->ReplaceVar(StrRef(var), value); }

void Rpc::ClearProtocolDynamic(const char* var) { protoDynamic->RemoveVar(var); }

void Rpc::SetBreak(KeepAlive* k) {
  // Remembered even without a transport, since Connect hands it to Accept and to the transport it
  // makes.
  keep = k;
  if (transport) transport->SetBreak(k);
}

KeepAlive* Rpc::GetKeepAlive() { return transport; }

void Rpc::DoHandshake(Error* e) {
  if (transport) transport->DoHandshake(e);
}

void Rpc::ClientMismatch(Error* e) {
  if (transport) transport->ClientMismatch(e);
}

void Rpc::SetMaxWait(int ms) {
  if (transport) transport->SetMaxWait(ms);
}

void Rpc::GetEncryptionType(StrBuf& value) {
  value.Clear();
  if (transport) transport->GetEncryptionType(value);
}

void Rpc::GetPeerFingerprint(StrBuf& value) {
  value.Clear();
  if (transport) transport->GetPeerFingerprint(value);
}

NetSslCredentials* Rpc::GetPeerCredentials() { return transport ? transport->GetPeerCredentials() : nullptr; }

bool Rpc::HasAddress() { return transport && transport->HasAddress(); }

StrPtr* Rpc::GetAddress(int flags) { return transport ? transport->GetAddress(flags) : nullptr; }

StrPtr* Rpc::GetPeerAddress(int flags) { return transport ? transport->GetPeerAddress(flags) : nullptr; }

int Rpc::GetPortNum() { return transport ? transport->GetPortNum() : -1; }

bool Rpc::IsSockIPv6() { return transport && transport->IsSockIPv6(); }

int Rpc::GetRecvBuffering() { return transport ? transport->GetRecvBuffering() : 0; }

int Rpc::GetInfo(StrBuf* b) { return transport ? transport->GetInfo(b) : 0; }

void Rpc::GetExpiration(StrBuf& buf) {
  buf.Clear();
  service->GetExpiration(buf);
}

StrBuf* Rpc::MakeVar(const char* var) { return sendBuffer->MakeVar(StrRef(var)); }

void Rpc::CopyVars() {
  if (recvBuffer) sendBuffer->CopyVars(recvBuffer);
}

// Turns the message being built into the received one, without the transport: the bytes are
// copied, parsed and then cleared from sendBuffer. The previous received message is lost, so
// pointers into it must not be used afterwards.
void Rpc::Loopback(Error* e) {
  if (sendBuffer->IsOpen()) sendBuffer->EndVar();
  if (!recvBuffer) recvBuffer = new RpcRecvBuffer;
  recvBuffer->Clear();
  recvBuffer->CopyBuffer(sendBuffer->GetBuffer());
  recvBuffer->Parse(e);
  sendBuffer->Clear();
}

int Rpc::ElapsedMs() {
  int64_t t = timer->Time();
  // Clamped so that the sums never go down and the cast fits an int: 3000000000 ms becomes
  // 1073741824, and a negative reading becomes 0.
  return static_cast<int>(std::clamp<int64_t>(t, 0, 1 << 30));
}

void Rpc::Delay(const char* what) {
  int ms = kDelay.Get();
  if (!ms) return;
  q7debug.Event();
  q7debug.printf("Delaying RPC %s by %dms configured with 'rpc.delay'\n", what, ms);
  SleepMs(ms);
}

void Rpc::SendProtocol() {
  // Built in a buffer of its own, because InvokeOne calls this while the caller's message is
  // already waiting in sendBuffer.
  RpcSendBuffer p;
  p.CopyBuffer(service->protoSendBuffer);
  StrRef var, val;
  for (int i = 0; protoDynamic->GetVar(i, var, val); ++i) p.SetVar(var, val);
  int sendSize = 0, recvSize = 0;
  transport->GetBuffering(sendSize, recvSize);
  p.SetVar("sndbuf", StrNum(sendSize));
  p.SetVar("rcvbuf", StrNum(recvSize));
  if (kAutotune.Get()) p.SetVar("autoTune", StrRef("1"));
  p.SetVar("func", StrRef("protocol"));
  if (RpcLevel() >= 2) q7debug.printf("%sRpc invoking protocol\n", Prefix());
  timer->Start();
  Delay("send");
  transport->Send(p.GetBuffer(), &re, &se);
  sendTime += ElapsedMs();
}

// Sends what sendBuffer holds under the given name and returns its size for the duplex counters,
// or 0 when it could not be sent. Each way out leaves sendBuffer empty, so a discarded message
// cannot leak its variables into the next one.
int Rpc::InvokeOne(const char* func) {
  if (Above(se, E_INFO) || Above(re, E_INFO) || !transport) {
    sendBuffer->Clear();
    return 0;
  }
  // The first message of a connection is preceded by protocol, unless the caller is sending
  // protocol itself.
  if (!protocolSent && std::strcmp(func, "protocol")) SendProtocol();
  protocolSent = 1;
  sendBuffer->SetVar("func", StrRef(func));
  if (RpcLevel() >= 2) q7debug.printf("%sRpc invoking %s\n", Prefix(), func);

  timer->Start();
  Delay("send");
  if (sendBuffer->IsOpen()) sendBuffer->EndVar();
  transport->Send(sendBuffer->GetBuffer(), &re, &se);

  if (Above(se, E_INFO) && se.CheckId(MsgRpc::TooBig)) {
    // Nothing of the message went out; the peer gets the failure instead,
    // as a message to show.
    AssertLog.Report(&se, EL_TAGGED | EL_HOOK);
    // Saved before se is cleared. If se stayed set, the check below would return 0 and later calls
    // would discard their messages, although the connection still works.
    Error tooBig = se;
    se.Clear();
    sendBuffer->Clear();
    StrBufDict d;
    tooBig.Marshall1(d, 0);
    StrRef var, val;
    for (int i = 0; d.GetVar(i, var, val); ++i) sendBuffer->SetVar(var, val);
    sendBuffer->SetVar("func", StrRef("client-Message"));
    transport->Send(sendBuffer->GetBuffer(), &re, &se);
  }

  sendTime += ElapsedMs();
  if (Above(se, E_INFO)) {
    sendBuffer->Clear();
    return 0;
  }
  // Taken before the buffer is cleared; a buffer of 100 bytes counts as 105. After an oversized
  // message this is the size of the replacement.
  int n = sendBuffer->GetBufferSize() + 5;
  sendBuffer->Clear();
  sendCount += 1;
  sendBytes += n;
  return n;
}

void Rpc::Invoke(const char* func) {
  // Read before the send. Only while a reverse count is outstanding does a plain Invoke take part
  // in the duplex accounting; otherwise the message goes uncounted and Dispatch is not entered.
  int hadRev = duplexRrecv;
  int sz = InvokeOne(func);
  if (!hadRev) return;
  duplexFrecv += sz;
  duplexFsend += sz;
  Dispatch(DfDuplex, service->dispatcher);
}

void Rpc::InvokeDuplexPlus(const char* func, int extra) {
  // The extra amount makes both counters reach their marks sooner than the message alone would:
  // 105 bytes sent with an extra of 1000 count as 1105.
  int sz = InvokeOne(func) + extra;
  duplexFrecv += sz;
  duplexFsend += sz;
  Dispatch(DfDuplex, service->dispatcher);
}

void Rpc::InvokeDuplex(const char* func) { InvokeDuplexPlus(func, 0); }

void Rpc::InvokeDuplexRev(const char* func) {
  // The reverse counters grow by one for each call, not by bytes. A nonzero duplexRrecv makes
  // Dispatch use the reverse high mark, so both are raised before the send leads there.
  duplexRrecv += 1;
  duplexRsend += 1;
  InvokeDuplex(func);
}

void Rpc::InvokeOver(const char* func) {
  int sz = InvokeOne(func);
  duplexFrecv += sz;
  duplexFsend += sz;
  // With DfOver the low mark is 0, so the bytes just counted are announced at once, but no reply
  // is waited for unless sending has failed.
  Dispatch(DfOver, service->dispatcher);
}

void Rpc::FlushDuplex() {
  if (duplexFrecv <= 0) return;
  // The extra 1 makes duplexFsend positive even when an earlier flush1 has announced everything.
  // Dispatch therefore sends one more, marked flushHard, and reads until duplexFrecv is down to
  // zero.
  duplexFrecv += 1;
  duplexFsend += 1;
  Dispatch(DfFlush, service->dispatcher);
}

void Rpc::Dispatch() { Dispatch(DfComplete, service->dispatcher); }

void Rpc::Dispatch(DispatchFlag flag, RpcDispatcher* d) {
  // Handlers may send and so come back here. The outermost call raises the depth to 1 and one made
  // from its handler to 2; a third returns at once, which bounds the recursion. DfContain loops do
  // not add to the depth.
  if (dispatchDepth > 1 || !transport) return;
  if (flag != DfContain) ++dispatchDepth;
  const char* plus = flag == DfContain ? "+" : "";
  if (RpcLevel() >= 5)
    q7debug.printf("%s>>> Dispatch(%d%s) %d/%d %d/%d %d\n", Prefix(), dispatchDepth, plus, duplexFsend, duplexFrecv,
                   duplexRsend, duplexRrecv, flag);

  // For DfDuplex with a low mark of 700 and a high mark of 2000, a flush1 goes out when more than
  // 700 bytes are unannounced, and reading is considered when more than 2000 are unacknowledged.
  // The other modes announce any positive amount. The high mark is told to the peer only when the
  // low mark is not 0.
  int lo = flag == DfDuplex ? rpc_lo_mark : 0;
  int hi = flag == DfFlush ? 0 : duplexRrecv ? rpc_hi_mark_rev : rpc_hi_mark_fwd;
  int announce = lo ? hi : 0;

  // The outer level's message stays readable after this level returns,
  // also when an exception from a user object's callback unwinds the loop.
  struct RestoreOuter {
    Rpc* rpc;
    RpcRecvBuffer* saved;
    ~RestoreOuter() {
      delete rpc->recvBuffer;
      rpc->recvBuffer = saved;
    }
  } restoreOuter{this, recvBuffer};
  // A new buffer is made below only when there is something to receive, so a call that only sends
  // allocates none.
  recvBuffer = nullptr;
  bool autotune = kAutotune.Get() != 0;

  while (!endDispatch) {
    // A receive error does not end the loop while the transport still reports input ready.
    if (re.GetSeverity() >= E_WARN && (!transport || !transport->RecvReady())) break;

    if (duplexFsend > lo && se.GetSeverity() <= E_INFO) {
      if (RpcLevel() >= 5) q7debug.printf("%sRpc flush %d bytes\n", Prefix(), duplexFsend);
      SetVar("himark", announce);
      if (flag == DfFlush) SetVar("flushHard");
      // Both counters grow by the same amount before fseq is taken, which keeps what is announced
      // equal to what must be acknowledged: 800 unannounced bytes go out as fseq 860, and an
      // answer with 860 removes exactly that from duplexFrecv.
      duplexFrecv += 60;
      duplexFsend += 60;
      if (duplexFsend) SetVar("fseq", duplexFsend);
      if (duplexRsend) SetVar("rseq", duplexRsend);
      duplexFsend = duplexRsend = 0;
      // InvokeOne and not Invoke, which could enter Dispatch again. Its size is ignored because
      // the counters were already adjusted above.
      InvokeOne("flush1");
      continue;
    }

    bool receive = false;
    // DfComplete reads until endDispatch or an error stops it. DfDuplex reads only above the high
    // mark, and then only if input is ready or priorityDispatch is set, so a sender is not held up
    // needlessly. DfFlush reads until everything is acknowledged, DfContain until a handler's
    // error in le reaches E_WARN.
    switch (flag) {
      case DfComplete:
        receive = true;
        break;
      case DfDuplex:
        receive = duplexFrecv > hi && (priorityDispatch || (transport && transport->DuplexReady()));
        break;
      case DfFlush:
        receive = duplexFrecv != 0;
        break;
      case DfContain:
        receive = le.GetSeverity() < E_WARN;
        break;
      case DfOver:
        break;
    }
    // After a failed send, drain what the peer still sends.
    if (se.GetSeverity() >= E_WARN) receive = true;
    if (!receive) break;

    if (!recvBuffer) recvBuffer = new RpcRecvBuffer;
    DispatchOne(d, flag == DfContain);
    if (transport && autotune) transport->ResizeBuffer();
  }

  if (RpcLevel() >= 5)
    q7debug.printf("%s<<< Dispatch(%d%s) %d/%d %d/%d %d\n", Prefix(), dispatchDepth, plus, duplexFsend, duplexFrecv,
                   duplexRsend, duplexRrecv, flag);
  if (flag == DfContain) {
    // A nested level leaves endDispatch set, so the request to stop also ends the outer loop, and
    // only the outermost level clears it. A DfContain loop uses up the request itself.
    endDispatch = 0;
  } else if (--dispatchDepth == 0) {
    endDispatch = 0;
  }
}

void Rpc::DispatchOne(RpcDispatcher* d, bool passError) {
  timer->Start();
  Delay("receive");
  if (!recvBuffer) recvBuffer = new RpcRecvBuffer;
  recvBuffer->Clear();
  int r = transport ? transport->Receive(recvBuffer->GetBuffer(), &re, &se) : 0;
  recvTime += ElapsedMs();
  if (r <= 0) {
    // An error that the transport reported is kept; otherwise Closed is recorded, because re is
    // what stops the loop in Dispatch.
    if (re.GetSeverity() <= E_INFO) re.Set(MsgRpc::Closed);
    return;
  }
  recvCount += 1;
  recvBytes += recvBuffer->GetBufferSize();

  Error pe;
  recvBuffer->Parse(&pe);
  if (pe.Test()) {
    // A message that cannot be parsed, or that has no func, counts as a failure of the connection
    // and not of a handler, so it goes into re.
    re = pe;
    return;
  }
  StrPtr* f = GetVar("func", &pe);
  if (!f) {
    re = pe;
    return;
  }
  // A handler may read a new message into this buffer (Loopback).
  StrBuf func(*f);
  if (RpcLevel() >= 2) q7debug.printf("%sRpc dispatch %s\n", Prefix(), func.Text());

  // Once the message is handled (its failure reported too), the command's
  // bounds are checked.
  struct CheckBounds {
    Rpc* rpc;
    const StrBuf& func;
    ~CheckBounds() { rpc->WithinBounds(func); }
  } checkBounds{this, func};
  ue.Clear();
  const RpcDispatch* entry = d->Find(func.Text());
  // A dispatcher may register funcHandler to take the functions it has no entry for.
  if (!entry) entry = d->Find("funcHandler");
  if (entry) {
    RunCallback(entry, ue);
    // Kept beyond this message, since the DfContain loop looks at le to decide whether to read on.
    le = ue;
    if (ue.GetSeverity() < E_WARN) return;
    if (ue.IsFatal()) ue.Set(MsgRpc::Operat) << entry->opName;
  } else {
    ue.Set(MsgRpc::UnReg) << func;
  }
  // Under DfContain the code that runs the loop deals with a handler's failure, so errorHandler is
  // not called.
  if (passError) return;
  if (const RpcDispatch* eh = d->Find("errorHandler")) {
    RunCallback(eh, ue);
  } else {
    // Nobody takes it: the process's assertion log (standard error unless
    // the program set a log file; never standard output).
    AssertLog.Report(&ue, EL_TAGGED | EL_HOOK);
  }
}

void Rpc::RunCallback(const RpcDispatch* entry, Error& e) { entry->function(this, &e); }

void Rpc::StartCommandBounds() {
  boundsOn = true;
  // A command that an exception left unfinished holds no budget into this
  // one.
  budget.reset();
  budget = heapuse::CommandBudget::Join();
  // The time without progress is measured from here, so idle time before the command does not
  // count against it.
  progressAtMs = NetBuffer::SteadyMs();
}

void Rpc::EndCommandBounds() {
  boundsOn = false;
  budget.reset();
}

bool Rpc::HeldTooMuch(Error* e) {
  // Widened before the shift, so that large limits do not overflow an int: 4096 MiB becomes
  // 4294967296 bytes.
  int64_t limit = static_cast<int64_t>(kMemoryLimitMiB.Get()) << 20;
  if (!boundsOn || !budget || !budget->Over(limit)) return false;
  e->Set(MsgRpc::ServerHeldTooMuch) << (transport ? transport->ServerName() : StrBuf()) << kMemoryLimitMiB.Get();
  return true;
}

bool Rpc::PieceArrived(void* self, int64_t bytes, Error* re) {
  Rpc* rpc = static_cast<Rpc*>(self);
  if (!rpc->boundsOn || !rpc->budget) return false;
  // Count comes first because it must record the bytes in any case; with the operands swapped, a
  // true Spent would skip it.
  bool measure = rpc->budget->Count(0, bytes) || rpc->budget->Spent();
  if (!measure || !rpc->HeldTooMuch(re)) return false;
  // Switched off after the first report, so WithinBounds does not raise the same failure again for
  // this command.
  rpc->boundsOn = false;
  return true;
}

void Rpc::WithinBounds(const StrPtr& func) {
  if (!boundsOn || !transport) return;
  long long now = NetBuffer::SteadyMs();
  // Done before the time is checked, so a useful message that arrives late still resets the wait
  // instead of failing the command.
  if (!MakesNoProgress(func)) progressAtMs = now;
  Error broken;
  int waitMs = transport->MaxWaitMs();
  // The allocator is read every few messages or megabyte that the command's
  // connections received together, not for each message: reading it walks
  // glibc's free lists. The bytes were counted as they arrived.
  bool measure = budget->Count(1, 0) || budget->Spent();
  // A wait of 0 turns this bound off. With 30000 ms and the last progress at 5000, the bound is
  // broken from 35000 on and reported as 30 seconds.
  if (waitMs && now - progressAtMs >= waitMs) {
    broken.Set(MsgRpc::ServerNoProgress) << transport->ServerName() << waitMs / 1000;
  } else if (!measure || !HeldTooMuch(&broken)) {
    return;
  }
  // Nothing more of this answer is read: what is buffered could only add
  // to what broke the bound.
  re = broken;
  transport->AbandonReceive();
  boundsOn = false;
}

// After a receive error the connection still counts as active while input is ready, matching the
// test at the top of Dispatch's loop.
bool Rpc::Active() {
  if (endDispatch) return false;
  if (re.GetSeverity() < E_WARN) return true;
  return transport && transport->RecvReady() > 0;
}

bool Rpc::DispatchReady() { return !endDispatch && transport && transport->DuplexReady(); }

bool Rpc::DuplexDispatchReady(int mark) {
  if (duplexFrecv <= mark) return false;
  if (priorityDispatch) return true;
  return transport && transport->DuplexReady();
}

// A failed send alone is not yet a drop: while acknowledgements are outstanding, the peer's last
// messages may still be read.
bool Rpc::Dropped() { return Above(re, E_INFO) || (se.GetSeverity() >= E_WARN && duplexFrecv == 0); }

int Rpc::SuspendDispatch(int on) {
  // The old setting is returned so that a caller can put it back afterwards; PriorityDispatch
  // works the same way.
  int was = suspendDispatch;
  suspendDispatch = on;
  return was;
}

int Rpc::PriorityDispatch(int on) {
  int was = priorityDispatch;
  priorityDispatch = on;
  return was;
}

void Rpc::GotFlushed() {
  // The peer's figures are trusted only as far as they go: an
  // acknowledgement never takes a counter below zero or makes it grow.
  auto acknowledge = [this](const char* name, int& counter) {
    StrPtr* v = GetVar(name);
    if (!v) return;
    int64_t n = v->Atoi64();
    // With 860 outstanding, an answer of 900 subtracts 860 and one of -5 subtracts nothing. The
    // inner max keeps the clamp's upper bound from falling below 0.
    counter -= static_cast<int>(std::clamp<int64_t>(n, 0, std::max(counter, 0)));
  };
  acknowledge("fseq", duplexFrecv);
  acknowledge("rseq", duplexRrecv);
}

void Rpc::SetHiMark(int sndbuf, int rcvbuf) {
  // A mark the user has set explicitly wins over anything worked out from buffer sizes.
  if (q7tunable.IsSet("rpc.himark")) return;
  int64_t himark = kHiMark.Get();
  // The peer's sizes decide how much we let run unacknowledged: never more
  // than a receive buffer may grow to.
  int64_t cap = std::max<int64_t>(himark, kRcvBufMaxSize.Get());
  int64_t ours = transport ? transport->GetRecvBuffering() : 0;
  // The forward mark follows our own receive buffer and the reverse mark the peer's, each less the
  // low mark. With a low mark of 700 and a himark of 2000, a buffer of 10000 gives 9300 if the cap
  // allows it, and one of 2500 stays at 2000.
  rpc_hi_mark_fwd = static_cast<int>(std::clamp<int64_t>(ours - rpc_lo_mark, himark, cap));
  rpc_hi_mark_rev = static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(rcvbuf) - rpc_lo_mark, himark, cap));
  if (transport) transport->SetBufferSizes(rpc_hi_mark_fwd, rpc_hi_mark_rev);
  if (RpcLevel() >= 1)
    q7debug.printf("%sRpc himark: snd+rcv server %d+%d client %d+%d = %d/%d\n", Prefix(),
                   transport ? transport->GetSendBuffering() : 0, transport ? transport->GetRecvBuffering() : 0,
                   sndbuf, rcvbuf, rpc_hi_mark_fwd, rpc_hi_mark_rev);
}

void Rpc::StartCompression(Error* e) {
  // Sent before the switch, so that compress1 itself still travels in the form the peer expects at
  // that point.
  Invoke("compress1");
  GotSendCompressed(e);
}

void Rpc::GotSendCompressed(Error* e) {
  if (transport) transport->SendCompression(e);
}

void Rpc::GotRecvCompressed(Error* e) {
  if (transport) transport->RecvCompression(e);
}

void Rpc::FlushTransport() {
  // Errors of both directions go into se here, so a failure while flushing leaves re, and with it
  // the reading of remaining input, untouched.
  if (transport) transport->Flush(&se, &se);
}

void Rpc::ShutdownTransport() {
  if (transport) transport->Shutdown(&se, &se);
}

void Rpc::CheckKnownHost(Error* e, const StrRef& trustFile) {
  RpcKeyCheck::CheckKnownHost(transport, e, trustFile, Prefix());
}
