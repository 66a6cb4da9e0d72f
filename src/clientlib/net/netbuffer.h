// The buffered stream over one transport: exact-length reads and gathered
// writes, each direction optionally raw deflate. Every exchange hands both
// the bytes to send and the room to receive into to the transport, so the
// connection keeps receiving while it waits to send.
#pragma once

#include "clientlib/net/nettransport.h"
#include "clientlib/support/error.h"

#include <cstdint>
#include <string>

struct z_stream_s;

// The debug dump of one direction of the stream (net level 5), with the
// values of secret variables (passwords, tickets, tokens, second factors)
// written as "***". The message layer frames a variable as its name, NUL,
// four length bytes (least significant first), the value and NUL; a dump
// may hold any part of a frame, so the last bytes of the previous dump are
// kept to recognise a name cut at its end, and a secret value that runs on
// past a dump is masked in the dumps that follow.
class NetDumpMask {
 public:
  void Dump(const char* what, const char* p, int n);
  // The dumped text of p[0..n) after the bytes seen before, masked.
  StrBuf Masked(const char* p, int n);

 private:
  std::string tail;
  unsigned long long maskLeft = 0;
};

class NetBuffer : public NetTransport {
 public:
  explicit NetBuffer(NetTransport* transport);
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;
  ~NetBuffer() override;

  void Send(const char* buf, int n, Error* re, Error* se);
  void Send(const char* buf, int n, Error* e) override { Send(buf, n, e, e); }
  // n on success; 0 when the stream ended or failed first.
  int Receive(char* buf, int n, Error* re, Error* se);
  int Receive(char* buf, int n, Error* e) override { return Receive(buf, n, e, e); }
  void Flush(Error* re, Error* se);
  void Flush(Error* e) { Flush(e, e); }
  int Fill(Error* re, Error* se);
  void SetBufferSizes(int recvSize, int sendSize);
  void ResizeBuffer();
  void SendCompression(Error* e);
  void RecvCompression(Error* e);
  void Shutdown(Error* re, Error* se) override;
  void Shutdown(Error* e) { Shutdown(e, e); }
  int IsAlive() override;
  bool DuplexReady() override;
  int RecvReady() const { return broken ? 0 : static_cast<int>(ioPtrs.recvPtr - recvPtr); }

  bool HasAddress() override { return transport->HasAddress(); }
  StrPtr* GetAddress(int flags) override { return transport->GetAddress(flags); }
  StrPtr* GetPeerAddress(int flags) override { return transport->GetPeerAddress(flags); }
  int GetPortNum() override { return transport->GetPortNum(); }
  bool IsSockIPv6() override { return transport->IsSockIPv6(); }
  void Close() override { transport->Close(); }
  void SetBreak(KeepAlive* b) override { transport->SetBreak(b); }
  int GetSendBuffering() override { return transport->GetSendBuffering(); }
  int GetRecvBuffering() override { return transport->GetRecvBuffering(); }
  void GetBuffering(int& send, int& recv) override { transport->GetBuffering(send, recv); }
  void GetEncryptionType(StrBuf& v) override { transport->GetEncryptionType(v); }
  void GetPeerFingerprint(StrBuf& v) override { transport->GetPeerFingerprint(v); }
  NetSslCredentials* GetPeerCredentials() override { return transport->GetPeerCredentials(); }
  int GetInfo(StrBuf* b) override { return transport->GetInfo(b); }
  void ClientMismatch(Error* e) override {
    if (transport) transport->ClientMismatch(e);
  }
  void DoHandshake(Error* e) override {
    if (transport) transport->DoHandshake(e);
  }
  bool IsAccepted() override { return transport ? transport->IsAccepted() : false; }
  int GetFd() override { return transport ? transport->GetFd() : -1; }

  int SendCapacity() const { return sendBuf.Length(); }
  int RecvCapacity() const { return recvBuf.Length(); }

  void SetMaxWait(int ms) override {
    maxWait = ms;
    if (transport) transport->SetMaxWait(ms);
  }
  // The longest wait for bytes in milliseconds (0 = none): what SetMaxWait
  // gave, else net.maxwait.
  int MaxWaitMs() const;
  // A receive that still needs bytes at this moment of the steady clock
  // (milliseconds; 0 = never) fails with OverdueError instead of waiting
  // on. A peer that trickles bytes keeps every single wait short, so each
  // wait alone cannot end it. With everyBytes, the deadline moves to
  // windowMs after each moment another everyBytes bytes of input were
  // taken (bytes of the wire, so a trickle of compressed bytes that
  // inflate to much buys nothing): what keeps a receive going is what
  // arrives, never what the peer says will.
  void SetReceiveDeadline(long long atMs, int everyBytes = 0, int windowMs = 0) {
    deadlineMs = atMs;
    deadlineEvery = everyBytes;
    deadlineWindowMs = windowMs;
    takenSinceDeadline = 0;
  }
  void ClearReceiveDeadline() { deadlineMs = 0; }
  // Gives up the receive direction after input that cannot be framed:
  // what is buffered is dropped and later receives fail at once, instead
  // of reading on from the middle of a refused message.
  void AbandonReceive() {
    broken = true;
    recvPtr = ioPtrs.recvPtr = recvBuf.Text();
  }
  static long long SteadyMs();

 protected:
  // The failure of a receive whose deadline passed.
  virtual Error OverdueError();

 private:
  // Counts bytes of input taken toward the receive deadline's next move.
  void Taken(int n) {
    if (!deadlineEvery || !deadlineMs) return;
    takenSinceDeadline += n;
    if (takenSinceDeadline < deadlineEvery) return;
    takenSinceDeadline = 0;
    deadlineMs = SteadyMs() + deadlineWindowMs;
  }
  // True (with re set) when the receive deadline has passed.
  bool Overdue(Error* re);
  // One transport exchange; a zero return with no error recorded means the
  // peer ended the stream, which is reported in err (when given). With
  // writeFirst the room to receive is read into only when the write would
  // block (see NetIoPtrs).
  int Exchange(Error* re, Error* se, Error* endErr, bool writeFirst = false);
  void CompactSend();
  void CompactRecv();
  char* SendStart() { return sendBuf.Text(); }
  char* SendLimit() { return sendBuf.Text() + sendBuf.Length(); }
  char* RecvStart() { return recvBuf.Text(); }
  // Deflates input into the free send space; false with se set on failure.
  bool DeflateInto(const char*& data, int& n, int flush, Error* se);
  void BreakStream(Error* re);

  NetTransport* transport;
  char* recvPtr;
  NetIoPtrs ioPtrs;
  StrBuf sendBuf, recvBuf;
  int compressing = 0;
  z_stream_s* zin = nullptr;
  z_stream_s* zout = nullptr;
  // Set while a large write is sent straight from the caller's memory.
  bool direct = false;
  // Set once compressed input could not be decoded (bytes raw inflate
  // rejects, or bytes after the end of the peer's stream): nothing after
  // them can be read, so what is buffered is dropped and every later
  // receive fails at once instead of retrying the same bytes for ever.
  bool broken = false;
  NetDumpMask sendDump, recvDump;
  int maxWait = -1;
  long long deadlineMs = 0;
  int deadlineEvery = 0;
  int deadlineWindowMs = 0;
  int64_t takenSinceDeadline = 0;
};
