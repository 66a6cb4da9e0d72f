// The connected byte stream (NetTransport) and the endpoint that yields one
// by connecting or accepting (NetEndPoint). NetEndPoint::Create picks the
// endpoint class from the port string's prefix: command pipe, TLS or TCP.
#pragma once

#include "clientlib/net/netportparser.h"
#include "clientlib/support/handlers.h"
#include "clientlib/support/strbuf.h"

class Error;
class NetSslCredentials;

// The regions of one exchange: bytes to send run from sendPtr up to
// sendEnd, free room to receive into from recvPtr up to recvEnd. The
// transport advances sendPtr and recvPtr past what it moved.
struct NetIoPtrs {
  char* sendPtr = nullptr;
  char* sendEnd = nullptr;
  char* recvPtr = nullptr;
  char* recvEnd = nullptr;
  // The room to receive is offered only so that a peer that is itself
  // sending cannot stall a write that fills the socket: the transport may
  // write first and leave the reading to a later exchange unless the write
  // would block.
  bool writeFirst = false;
  // When the message being received is due (the steady clock in
  // milliseconds, as NetBuffer::SteadyMs; 0 = none): no wait of the
  // exchange lasts past it.
  long long deadlineMs = 0;
  // The longest wait of this exchange: maxWaitMs (0 = none), cut to what is
  // left before the deadline, and never 0 once a deadline is set (it is
  // passed: a millisecond, so the caller sees it at once).
  int WaitMs(int maxWaitMs) const;
};

class NetTransport : public KeepAlive {
 public:
  enum PeekResults { PeekTimeout = 0, PeekSSL = 1, PeekCleartext = 2 };

  ~NetTransport() override = default;
  int IsAlive() override = 0;
  void Clear() override {}
  int PollMs() override { return 500; }
  virtual void ClientMismatch(Error*) {}
  virtual void SetMaxWait(int) {}
  virtual void DoHandshake(Error*) {}
  virtual bool HasAddress() = 0;
  virtual StrPtr* GetAddress(int flags) = 0;
  virtual StrPtr* GetPeerAddress(int flags) = 0;
  virtual int GetPortNum() { return -1; }
  virtual bool IsSockIPv6() { return false; }
  virtual bool IsAccepted() = 0;
  virtual void Send(const char* buf, int n, Error* e) = 0;
  // Bytes read, 0 at the end of the stream, -1 with e set.
  virtual int Receive(char* buf, int n, Error* e) = 0;
  virtual void Close() = 0;
  virtual void SetBreak(KeepAlive* breakCallback) = 0;
  virtual int GetSendBuffering() = 0;
  virtual int GetRecvBuffering() = 0;
  // Both of the above at once (one question to the socket where it can).
  virtual void GetBuffering(int& send, int& recv) {
    send = GetSendBuffering();
    recv = GetRecvBuffering();
  }
  virtual void Shutdown(Error*, Error*) {}
  virtual void GetEncryptionType(StrBuf& value) { value.Clear(); }
  virtual void GetPeerFingerprint(StrBuf& value) { value.Clear(); }
  virtual NetSslCredentials* GetPeerCredentials() { return nullptr; }
  // One exchange: whatever the stream allows of sending and receiving.
  // Returns 0 when nothing could move (the failure, if any, is in se or re).
  virtual int SendOrReceive(NetIoPtrs& io, Error* se, Error* re);
  virtual bool DuplexReady() { return true; }
  virtual int GetInfo(StrBuf*) { return 0; }
  virtual int GetFd() { return -1; }
  virtual int Peek(int, char*, int) { return -1; }

  PeekResults CheckForHandshake(int fd);
};

class NetEndPoint {
 public:
  // Never null; failures of construction are in e, and an invalid port
  // string is reported when the endpoint is used.
  static NetEndPoint* Create(const char* portString, Error* e);

  NetEndPoint() = default;
  NetEndPoint(const NetEndPoint&) = delete;
  NetEndPoint& operator=(const NetEndPoint&) = delete;

  virtual void GetExpiration(StrBuf& buf) { buf.Clear(); }
  virtual ~NetEndPoint() = default;
  virtual StrPtr* GetListenAddress(int flags) = 0;
  virtual StrPtr* GetHost() = 0;
  virtual StrBuf GetPrintableHost() {
    StrPtr* h = GetHost();
    return h ? StrBuf(*h) : StrBuf();
  }
  virtual void GetMyFingerprint(StrBuf& value) { value.Clear(); }
  virtual void SetCipherList(const StrPtr*) {}
  virtual void SetCipherSuites(const StrPtr*) {}
  virtual bool IsAccepted() { return isAccepted; }
  virtual void Listen(Error* e) = 0;
  virtual void ListenCheck(Error* e) = 0;
  virtual void Unlisten() = 0;
  virtual NetTransport* Connect(Error* e) = 0;
  virtual NetTransport* Accept(KeepAlive* keepAlive, Error* e) = 0;
  virtual int IsSingle() = 0;
  virtual int IsSSL() { return 0; }
  virtual int GetFd() { return -1; }

  NetPortParser& GetPortParser() { return ppaddr; }

 protected:
  NetPortParser ppaddr;
  bool isAccepted = false;
};
