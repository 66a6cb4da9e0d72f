#include "clientlib/rpc/rpctransport.h"

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

void RpcTransport::Send(const StrPtr* payload, Error* re, Error* se) {
  uint32_t n = static_cast<uint32_t>(payload->Length());
  if (n > sendMax) {
    se->Set(MsgRpc::TooBig);
    return;
  }
  unsigned char h[5];
  h[1] = n & 0xFF;
  h[2] = (n >> 8) & 0xFF;
  h[3] = (n >> 16) & 0xFF;
  h[4] = (n >> 24) & 0xFF;
  h[0] = h[1] ^ h[2] ^ h[3] ^ h[4];
  NetBuffer::Send(reinterpret_cast<const char*>(h), 5, re, se);
  if (se->Test()) return;
  NetBuffer::Send(payload->Text(), payload->Length(), re, se);
}

int RpcTransport::Receive(StrBuf* payload, Error* re, Error* se) {
  unsigned char h[5];
  if (!NetBuffer::Receive(reinterpret_cast<char*>(h), 5, re, se)) return 0;
  if (h[0] != (h[1] ^ h[2] ^ h[3] ^ h[4])) {
    re->Set(MsgRpc::NotQ7);
    return -1;
  }
  uint32_t n = h[1] | (h[2] << 8) | (h[3] << 16) | (static_cast<uint32_t>(h[4]) << 24);
  if (n < MinPayload || n > MaxPayload) {
    re->Set(MsgRpc::NotQ7);
    return -1;
  }
  // Grown piece by piece as bytes arrive: an announced length reserves
  // nothing before its bytes are here.
  uint32_t left = n;
  while (left) {
    static const Q7TunableRef kPiece("net.rcvbufsize");
    int piece = kPiece.Get();
    if (piece <= 0 || static_cast<uint32_t>(piece) > left) piece = static_cast<int>(left);
    char* room = payload->Alloc(piece);
    if (!NetBuffer::Receive(room, piece, re, se)) {
      re->Set(MsgRpc::Read);
      return -1;
    }
    left -= piece;
  }
  return 1;
}
