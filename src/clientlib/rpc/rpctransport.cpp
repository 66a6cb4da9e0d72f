#include "clientlib/rpc/rpctransport.h"

#include <algorithm>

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

namespace {

// Room a large message leaves behind is given back before the next message
// rather than held while smaller ones follow.
constexpr int kRoomKept = 4 << 20;

}  // namespace

int RpcTransport::Receive(StrBuf* payload, Error* re, Error* se) {
  struct EndDeadline {
    RpcTransport& t;
    ~EndDeadline() { t.ClearReceiveDeadline(); }
  } end{*this};
  if (payload->BufSize() > kRoomKept) payload->Reset();
  payload->Clear();
  unsigned char h[5];
  // The first byte may take as long as any wait; from then on the message
  // must keep arriving: kLeastBytesPerWait in every wait, header included.
  int got = NetBuffer::Receive(reinterpret_cast<char*>(h), 1, re, se);
  long long wait = MaxWaitMs();
  receivingBytes = 5;
  receivingSinceMs = SteadyMs();
  if (got) {
    if (wait) SetReceiveDeadline(receivingSinceMs + wait, kLeastBytesPerWait, static_cast<int>(wait));
    got = NetBuffer::Receive(reinterpret_cast<char*>(h) + 1, 4, re, se);
  }
  if (!got) {
    NameServer(re);
    return 0;
  }
  if (h[0] != (h[1] ^ h[2] ^ h[3] ^ h[4])) {
    re->Set(MsgRpc::NotQ7);
    AbandonReceive();
    return -1;
  }
  uint32_t n = h[1] | (h[2] << 8) | (h[3] << 16) | (static_cast<uint32_t>(h[4]) << 24);
  if (n < MinPayload || n > MaxPayload) {
    re->Set(MsgRpc::NotQ7);
    AbandonReceive();
    return -1;
  }
  // Counted after decompression: a frame of zeros costs its full length
  // here however little of the wire it took.
  static const Q7TunableRef kMaxMessage("net.rcvbufmaxsize");
  if (n > static_cast<uint32_t>(kMaxMessage.Get())) {
    re->Set(MsgRpc::ServerMessageTooLarge) << ServerName() << static_cast<long long>(n) << kMaxMessage.Get();
    AbandonReceive();
    return -1;
  }
  receivingBytes = n;
  // Room is made as bytes arrive, so an announced length sets little aside
  // before its bytes are here: the room doubles while less than a quarter
  // of the message has arrived, then takes the whole length at once. Growth
  // by small steps would copy the message again and again and hold two
  // copies at the last step; this way a message costs its length, and for
  // the moment of the last step at most half of it more.
  static const Q7TunableRef kPiece("net.rcvbufsize");
  uint32_t left = n;
  while (left) {
    int piece = kPiece.Get();
    if (piece <= 0 || static_cast<uint32_t>(piece) > left) piece = static_cast<int>(left);
    uint64_t have = static_cast<uint64_t>(payload->Length());
    if (have + piece + 1 > static_cast<uint64_t>(payload->BufSize())) {
      uint64_t room = have * 4 >= n ? n : std::min<uint64_t>(n, std::max<uint64_t>(2 * have, have + piece));
      payload->BlockAlloc(static_cast<int>(room + 1 - have));
      payload->SetLength(static_cast<int>(have));
    }
    char* into = payload->Alloc(piece);
    if (!NetBuffer::Receive(into, piece, re, se)) {
      re->Set(MsgRpc::Read);
      NameServer(re);
      return -1;
    }
    left -= piece;
    if (pieceCheck && pieceCheck(pieceContext, piece, re)) {
      AbandonReceive();
      return -1;
    }
  }
  return 1;
}

Error RpcTransport::OverdueError() {
  Error e;
  long long seconds = (SteadyMs() - receivingSinceMs + 500) / 1000;
  e.Set(MsgRpc::ServerStalled) << ServerName() << static_cast<long long>(receivingBytes) << seconds
                               << kLeastBytesPerWait << MaxWaitMs() / 1000;
  return e;
}

StrBuf RpcTransport::ServerName() {
  StrBuf named(*GetPeerAddress(6));
  if (named.Length() && named.Text()[0] != ':') return named;
  return StrBuf(*GetPeerAddress(2));
}

void RpcTransport::NameServer(Error* re) {
  if (!re->CheckId(MsgRpc::MaxWait)) return;
  re->Set(MsgRpc::ServerSilent) << ServerName() << MaxWaitMs() / 1000;
}
