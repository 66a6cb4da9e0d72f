// Whole messages over the buffered stream: a 5-byte header (a check byte,
// the XOR of the four length bytes, then the payload length little-endian)
// in front of each payload.
#pragma once

#include "clientlib/net/netbuffer.h"

class RpcTransport : public NetBuffer {
 public:
  // Largest payload a sender writes and a receiver accepts; the smallest a
  // receiver accepts (one variable with a one-letter name and value).
  static constexpr uint32_t MaxPayload = 0x1FFFFFFE;
  static constexpr uint32_t MinPayload = 11;

  explicit RpcTransport(NetTransport* t) : NetBuffer(t) {}
  ~RpcTransport() override = default;

  using NetBuffer::Receive;
  using NetBuffer::Send;
  void Send(const StrPtr* payload, Error* re, Error* se);
  // Lowers the largest payload this side sends (never above MaxPayload), so
  // that the refusal of an oversized message can be reached with a small one.
  void LimitPayload(uint32_t n) { sendMax = n < MaxPayload ? n : MaxPayload; }
  // 1 a whole message, 0 the stream ended before a header, -1 a framing
  // failure (in re). A message longer than net.rcvbufmaxsize is refused by
  // its header, before any of it is held. Once its first byte is here, at
  // least kLeastBytesPerWait of it must arrive within every longest wait
  // (MaxWaitMs) until it is whole: the length its header announces buys
  // no time. A wait or deadline that ends it names the server.
  int Receive(StrBuf* payload, Error* re, Error* se);
  // Called as each piece of a message's payload (at most net.rcvbufsize)
  // has arrived, with the piece's size; when it returns true (re set) the
  // message is given up and the receive direction with it: a message
  // counts toward a bound while it arrives, not only once it is whole.
  void SetPieceCheck(bool (*check)(void* context, int64_t bytes, Error* re), void* context) {
    pieceCheck = check;
    pieceContext = context;
  }
  static constexpr int kLeastBytesPerWait = 16384;
  // The server as the user named it; its address where no name was given.
  StrBuf ServerName();

 private:
  // The failure of the message under way, too slow to arrive.
  Error OverdueError() override;
  // Adds which server went silent to a failed wait.
  void NameServer(Error* re);
  uint32_t sendMax = MaxPayload;
  // The message under way: its length (the header's while that is not yet
  // read) and when its first byte came.
  int64_t receivingBytes = 0;
  long long receivingSinceMs = 0;
  bool (*pieceCheck)(void*, int64_t, Error*) = nullptr;
  void* pieceContext = nullptr;
};
