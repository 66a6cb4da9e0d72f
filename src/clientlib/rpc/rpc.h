// One connection of the message layer.
//
// An `Rpc` is a dictionary: setting variables builds the next outgoing
// message, getting them reads the message being dispatched. `Invoke` sends
// the built message under a function name; `Dispatch` receives messages and
// runs, for each, the handler its "func" names (the service's tables, newest
// first, then the built-ins). The first message on a connection is always
// the "protocol" message.
//
// Flow control: messages sent in duplex mode are counted until the peer
// acknowledges them ("flush1" out, "flush2" back). A "flush1" goes out once
// more than the low mark was sent since the last one, and the sender stops
// to receive only when more than the high mark is unacknowledged, so both
// directions keep flowing without a wait per message.
//
// Send and receive failures are kept apart (`se`, `re`); once either is
// above E_INFO nothing more is sent on the connection.
#pragma once

#include <cstdint>
#include <memory>

#include "clientlib/rpc/rpcservice.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"

class KeepAlive;
class NetSslCredentials;
class RpcRecvBuffer;
class RpcSendBuffer;
class RpcTransport;
class StrPtrArray;
class Timer;
namespace heapuse {
class CommandBudget;
}

enum RpcType {
  RPC_CLIENT = 0,
  RPC_REMOTE,
  RPC_PX,
  RPC_RH,
  RPC_BACKGROUND,
  RPC_PXCLIENT,
  RPC_RPL,
  RPC_BROKER,
  RPC_BROKER_TO_SERVER,
  RPC_RMTAUTH,
  RPC_SANDBOX,
  RPC_X3,
  RPC_UNKNOWN,
  RPC_DMRPC
};

// Transfer figures of one connection, or the sum of several, as the caller
// asked for them (`Rpc::GetTrack`, `ForceGetTrack`, `AddTrack`).
struct RpcTrack {
  int trackable = 0;
  int64_t sendCount = 0, sendBytes = 0, recvCount = 0, recvBytes = 0;
  int rpc_hi_mark_fwd = 0, rpc_hi_mark_rev = 0;
  int sendTime = 0, recvTime = 0;  // milliseconds
  Error sendError, recvError;
  int duplexFrecv = 0, duplexRrecv = 0;
  int sendDirectTotal = 0, recvDirectTotal = 0;
  int64_t sendDirectBytes = 0, recvDirectBytes = 0;
};

// Debug-line prefixes, by RpcType.
extern const char* const RpcTypeNames[];

class Rpc : public StrDict {
 public:
  enum DispatchFlag { DfComplete = 0, DfDuplex = 1, DfFlush = 2, DfOver = 3, DfContain = 4 };

  explicit Rpc(RpcService* service);
  ~Rpc() override;

  // StrDict: gets read the received message, sets build the outgoing one.
  StrPtr* VGetVar(const StrPtr& var) override;
  void VSetVar(const StrPtr& var, const StrPtr& val) override;
  void VRemoveVar(const StrPtr& var) override;
  int VGetVarX(int i, StrRef& var, StrRef& val) override;
  void VClear() override;
  void VReset() override;
  int VGetCount() override;

  virtual StrPtr* GetAddress(int flags);
  virtual StrPtr* GetPeerAddress(int flags);
  virtual void Invoke(const char* func);
  virtual int GetArgc();
  virtual const StrPtrArray* GetArgv();
  virtual RpcType GetRpcType() { return RPC_UNKNOWN; }

  void Connect(Error* e);
  void Disconnect();

  void SetProtocolDynamic(const char* var, const StrRef& value);
  void ClearProtocolDynamic(const char* var);

  void SetBreak(KeepAlive* k);
  KeepAlive* GetBreak() const { return keep; }
  KeepAlive* GetKeepAlive();

  // Forwarders to the transport; harmless when not connected.
  void DoHandshake(Error* e);
  void ClientMismatch(Error* e);
  void SetMaxWait(int ms);
  void GetEncryptionType(StrBuf& value);
  void GetPeerFingerprint(StrBuf& value);
  NetSslCredentials* GetPeerCredentials();
  bool HasAddress();
  int GetPortNum();
  bool IsSockIPv6();
  int GetRecvBuffering();
  int GetInfo(StrBuf* b);
  void GetExpiration(StrBuf& buf);

  // Checks the connected server's key against the trust file trustFile;
  // leaves e empty when the server is trusted (see RpcKeyCheck).
  void CheckKnownHost(Error* e, const StrRef& trustFile);

  // Transfer statistics. A tracking level picks the thresholds (Tracker)
  // above which the figures are worth reporting: any error, the number of
  // messages, the megabytes of messages or of files.
  void TrackStart();
  static void TrackStart(RpcTrack* t);
  int Trackable(int level);
  static int Trackable(int level, RpcTrack* t);
  void TrackReport(int level, StrBuf& out);
  static void TrackReport(int level, const char* tag, RpcTrack* t, StrBuf& out);
  void GetTrack(int level, RpcTrack* t);
  void ForceGetTrack(RpcTrack* t);
  void AddTrack(RpcTrack* t);

  StrBuf* MakeVar(const char* var);
  // Bytes sent including the frame header; 0 when nothing was sent.
  int InvokeOne(const char* func);
  void InvokeDuplex(const char* func);
  void InvokeDuplexPlus(const char* func, int extra);
  void InvokeDuplexRev(const char* func);
  void InvokeOver(const char* func);
  void FlushDuplex();
  void Release() { Invoke("release"); }
  void ReleaseFinal() { Invoke("release2"); }
  void CopyVars();
  void Loopback(Error* e);

  void Dispatch(DispatchFlag flag, RpcDispatcher* d);
  void Dispatch();
  // The bounds of one command's answer, from now until EndCommandBounds:
  // what the process holds beyond what it held now may not pass
  // cmd.memory.limit (measured, see heapuse.h), and the server must make
  // progress (a record, text, a message or file bytes; not keep-alives,
  // flow control, progress bars or the parts of what is not yet whole)
  // at least once every net.maxwait. Either failure ends the command with
  // an error naming the server and the limit.
  //
  // The memory bound is the whole process's, one for the command: a
  // connection that starts while another one's command is bounded (the
  // extra connections of a parallel transfer) joins its budget and measures
  // from the same baseline (heapuse::CommandBudget), and once one of them
  // finds the process over the limit, each ends at its next message. A
  // message counts while it arrives, piece by piece, not only once whole.
  void StartCommandBounds();
  void EndCommandBounds();
  // Whether the process now holds more than cmd.memory.limit beyond what it
  // held when the command began; sets e (naming the server) when it does.
  // False whenever no command is bounded.
  bool HeldTooMuch(Error* e);
  void DispatchOne(RpcDispatcher* d, bool passError);
  void RunCallback(const RpcDispatch* entry, Error& e);

  StrPtr* GetArgi(int i);
  StrPtr* GetArgi(int i, Error* e);

  bool Active();
  bool DispatchReady();
  bool DuplexDispatchReady(int mark);
  bool Dropped();
  int SuspendDispatch(int on);
  int PriorityDispatch(int on);
  void GotFlushed();
  void SetHiMark(int sndbuf, int rcvbuf);

  void StartCompression(Error* e);
  void GotSendCompressed(Error* e);
  void GotRecvCompressed(Error* e);

  void FlushTransport();
  void ShutdownTransport();

  void SetForwarder(void* f) { forward = f; }
  void* GetForwarder() const { return forward; }

  // Connection state and figures (read by the tracking and the client).
  int GetServerProtocol() const { return protocolServer; }
  void SetServerProtocol(int level) { protocolServer = level; }
  void SetEndDispatch() { endDispatch = 1; }
  const Error* GetSendError() const { return &se; }
  const Error* GetRecvError() const { return &re; }
  const Error* GetLastError() const { return &le; }
  const Error* GetHandlerError() const { return &ue; }
  int64_t GetSendCount() const { return sendCount; }
  int64_t GetSendBytes() const { return sendBytes; }
  int64_t GetRecvCount() const { return recvCount; }
  int64_t GetRecvBytes() const { return recvBytes; }
  int GetSendTime() const { return sendTime; }
  int GetRecvTime() const { return recvTime; }
  int GetHiMarkFwd() const { return rpc_hi_mark_fwd; }
  int GetHiMarkRev() const { return rpc_hi_mark_rev; }
  int GetLowMark() const { return rpc_lo_mark; }
  int GetDuplexFrecv() const { return duplexFrecv; }
  int GetDuplexRrecv() const { return duplexRrecv; }
  RpcTransport* GetTransport() const { return transport; }

 protected:
  int protocolServer = 0;
  int recvBuffering = 0;
  RpcService* service;
  RpcTransport* transport = nullptr;
  void* forward = nullptr;
  RpcSendBuffer* sendBuffer;
  RpcRecvBuffer* recvBuffer;
  StrDict* protoDynamic;
  int duplexFsend = 0, duplexFrecv = 0, duplexRsend = 0, duplexRrecv = 0;
  int dispatchDepth = 0;
  int endDispatch = 0;
  int suspendDispatch = 0;
  int priorityDispatch = 0;
  int protocolSent = 0;
  Error se, re, ue, le;
  int rpc_lo_mark, rpc_hi_mark_fwd, rpc_hi_mark_rev;
  int64_t sendCount = 0, sendBytes = 0, recvCount = 0, recvBytes = 0;
  int sendTime = 0, recvTime = 0;
  Timer* timer;
  KeepAlive* keep = nullptr;
  int sendDirectTotal = 0, recvDirectTotal = 0;
  int64_t sendDirectBytes = 0, recvDirectBytes = 0;

 private:
  static void RpcCleanup(void* self);
  const char* Prefix();
  void Delay(const char* what);
  void SendProtocol();
  // All of the connection's figures as they stand, errors included.
  RpcTrack Figures() const;
  bool cleanupRegistered = false;
  int ElapsedMs();
  // Checks a command's bounds after the message func was handled: when one
  // broke, re says which and the connection's receiving is given up.
  void WithinBounds(const StrPtr& func);
  // The transport's check as each piece of a message arrives.
  static bool PieceArrived(void* self, int64_t bytes, Error* re);
  bool boundsOn = false;
  std::shared_ptr<heapuse::CommandBudget> budget;
  long long progressAtMs = 0;
};
