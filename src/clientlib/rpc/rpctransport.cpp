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

namespace {

// The slowest average rate a message may arrive at once its first byte is
// here, beyond the wait any message is given: a large message on a slow
// line still arrives, a peer that trickles bytes does not hold the
// connection for ever.
constexpr long long kMinBytesPerSecond = 16384;

}  // namespace

int RpcTransport::Receive(StrBuf* payload, Error* re, Error* se) {
  struct EndDeadline {
    RpcTransport& t;
    ~EndDeadline() { t.ClearReceiveDeadline(); }
  } end{*this};
  unsigned char h[5];
  // The first byte may take as long as any wait; the rest of the message is
  // due by a deadline from then on.
  int got = NetBuffer::Receive(reinterpret_cast<char*>(h), 1, re, se);
  long long start = SteadyMs();
  long long wait = MaxWaitMs();
  if (got) {
    if (wait) SetReceiveDeadline(start + wait, Overdue(5, wait));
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
  if (wait) {
    long long allowed = wait + static_cast<long long>(n) * 1000 / kMinBytesPerSecond;
    SetReceiveDeadline(start + allowed, Overdue(n, allowed));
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
      NameServer(re);
      return -1;
    }
    left -= piece;
  }
  return 1;
}

Error RpcTransport::Overdue(int64_t bytes, long long allowedMs) {
  Error e;
  e.Set(MsgRpc::ServerStalled) << ServerName() << static_cast<long long>(bytes) << (allowedMs + 500) / 1000;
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
