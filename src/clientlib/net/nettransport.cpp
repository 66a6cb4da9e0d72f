/*
 * Supplies what a transport shares whatever its kind of stream: the wait limit of an exchange, a
 * one-step exchange built on Send and Receive, the TLS check of a connection's first bytes, and
 * the choice of endpoint class.
 */
#include "clientlib/net/nettransport.h"

#include <algorithm>
#include <chrono>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netstdio.h"
#include "clientlib/net/netssl.h"
#include "clientlib/net/nettcp.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"

int NetIoPtrs::WaitMs(int maxWaitMs) const {
  if (!deadlineMs) return maxWaitMs;
  long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  long long left = std::max(1LL, deadlineMs - now);
  // With 300 ms left, a maxWaitMs of 1000 gives 300, and a maxWaitMs of 0 gives 300 too, since 0
  // sets no limit of its own.
  return static_cast<int>(maxWaitMs && maxWaitMs < left ? maxWaitMs : std::min(left, 2147483647LL));
}

int NetTransport::SendOrReceive(NetIoPtrs& io, Error* se, Error* re) {
  if (io.sendPtr < io.sendEnd && !se->Test()) {
    Send(io.sendPtr, static_cast<int>(io.sendEnd - io.sendPtr), se);
    if (!se->Test()) {
      // Send reports no count, so success is taken to mean that the whole region went out.
      io.sendPtr = io.sendEnd;
      return 1;
    }
  }
  if (io.recvPtr < io.recvEnd && !re->Test()) {
    int n = Receive(io.recvPtr, static_cast<int>(io.recvEnd - io.recvPtr), re);
    if (n > 0) {
      io.recvPtr += n;
      return 1;
    }
  }
  return 0;
}

NetTransport::PeekResults NetTransport::CheckForHandshake(int fd) {
  unsigned char b[3];
  int n = Peek(fd, reinterpret_cast<char*>(b), 3);
  // A failed Peek (-1) lands here as well, so b is only read once all three bytes are filled.
  if (n < 3) {
    if (q7debug.GetLevel(DT_SSL) >= 1) q7debug.printf("Peek return %d bytes.\n", n);
    return PeekTimeout;
  }
  // A TLS record opens with its type, 22 for a handshake, then version 3.1 to 3.4: 16 03 01 in hex
  // matches.
  if (b[0] == 22 && b[1] == 3 && b[2] >= 1 && b[2] <= 4) return PeekSSL;
  if (q7debug.GetLevel(DT_SSL) >= 1) q7debug.printf("Peek signature not SSL.\n");
  return PeekCleartext;
}

NetEndPoint* NetEndPoint::Create(const char* portString, Error* e) {
  NetPortParser pp(portString);
  NetEndPoint* ep;
  if (pp.MustRSH() || pp.MustJSH())
    ep = new NetStdioEndPoint(pp.MustJSH(), e);
  else if (pp.MustSSL())
    ep = new NetSslEndPoint(e);
  else
    ep = new NetTcpEndPoint(e);
  // Set after construction, so an endpoint's constructor cannot use the parsed port.
  ep->ppaddr = pp;
  return ep;
}
