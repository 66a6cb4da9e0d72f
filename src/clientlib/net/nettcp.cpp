#include "clientlib/net/nettcp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sock_diag.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <mutex>
#include <cstring>
#include <thread>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netipaddr.h"
#include "clientlib/net/netsettings.h"
#include "clientlib/net/netutils.h"
#include "clientlib/support/bitarray.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

namespace {

// Read on every exchange or connection: found by name once.
const Q7TunableRef kKeepAliveDisable("net.keepalive.disable");

// Elapsed milliseconds of one wait (monotonic, so clock changes do not cut
// or stretch a time-out).
class WaitTimer {
 public:
  WaitTimer() : start(std::chrono::steady_clock::now()) {}
  long long Ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  std::chrono::steady_clock::time_point start;
};

// Once per process: a write to a closed peer must fail with EPIPE rather
// than end the process.
void IgnoreSigPipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Forks of this process, counted on both sides of each fork. A socket made
// when the count was the same as at its close is held by this process
// alone (sockets are close-on-exec), so closing it ends the connection and
// no half-close is needed to tell the peer.
std::atomic<unsigned> forkCount{0};

void CountFork() { forkCount.fetch_add(1, std::memory_order_relaxed); }

unsigned ForksSoFar() {
  static const bool counting = pthread_atfork(nullptr, CountFork, CountFork) == 0;
  // Without the count every close half-closes first, as if a fork had been.
  return counting ? forkCount.load(std::memory_order_relaxed) : ~0u;
}

void NumericAddress(const sockaddr* sa, StrBuf& out) { NetUtils::GetAddress(sa->sa_family, sa, 2, out); }

// Whether the host is an IPv4 or IPv6 address literal (no name to look up).
bool IsNumericHost(const StrPtr& host) {
  if (!host.Length()) return false;
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.Text(), buf) == 1 || inet_pton(AF_INET6, host.Text(), buf) == 1;
}

// Whether a readable socket has bytes waiting (as opposed to the peer's end
// of stream).
int Pending(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) < 0) return 0;
  return n;
}

bool PollReadableNow(int fd, bool& failed) {
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, 0);
  failed = r < 0;
  return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

// NetTcpSelector

NetTcpSelector::NetTcpSelector(int f) : fd(f) {
  int bits = fd + 1 > 1024 ? fd + 1 : 1024;
  rfd = new BitArray(bits);
  wfd = new BitArray(bits);
}

NetTcpSelector::~NetTcpSelector() {
  delete rfd;
  delete wfd;
}

int NetTcpSelector::Select(int& read, int& write, int ms) {
  // poll has no descriptor-number ceiling; the bit sets stay as the
  // documented shape of the selector.
  for (;;) {
    pollfd p{fd, 0, 0};
    if (read) p.events |= POLLIN;
    if (write) p.events |= POLLOUT;
    int r = poll(&p, 1, ms < 0 ? -1 : ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      read = write = 0;
      return 0;
    }
    bool err = p.revents & (POLLERR | POLLHUP | POLLNVAL);
    read = read && ((p.revents & POLLIN) || err);
    write = write && ((p.revents & POLLOUT) || err);
    return 1;
  }
}

// NetTcpEndPoint

NetTcpEndPoint::NetTcpEndPoint(Error* e) {
  if (int r = NetUtils::InitNetwork()) {
    StrBuf code;
    code << r;
    e->Net("Network initialization failure", code.Text());
  }
}

NetTcpEndPoint::~NetTcpEndPoint() {
  Unlisten();
  NetUtils::CleanupNetwork();
}

StrPtr* NetTcpEndPoint::GetHost() {
  ipAddr.Set(ppaddr.Host());
  return &ipAddr;
}

StrBuf NetTcpEndPoint::GetPrintableHost() {
  StrBuf h(ppaddr.Host());
  if (h.Length() && h[0] != '[' && NetUtils::IsIpV6Address(h.Text())) {
    StrBuf b;
    b << "[" << h << "]";
    return b;
  }
  return h;
}

StrPtr* NetTcpEndPoint::GetListenAddress(int flags) {
  listenAddress.Set("unknown");
  if (s < 0) return &listenAddress;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    NetUtils::GetAddress(ss.ss_family, reinterpret_cast<sockaddr*>(&ss), flags, listenAddress);
  return &listenAddress;
}

void NetTcpEndPoint::MoreSocketSetup(int sock, AddrType, Error*) {
  if (NetLevel() >= 1) q7debug.printf("%s NetTcpEndPoint::MoreSocketSetup(%d)\n", Side(), sock);
}

bool NetTcpEndPoint::GetAddrInfo(AddrType type, NetAddrInfo& ai, Error* e) {
  e->Clear();
  const StrPtr& port = ai.Port();
  if (port.Length() && port.IsNumeric()) {
    long long v = 0;
    for (const char* p = port.Text(); *p; ++p) {
      v = v * 10 + (*p - '0');
      if (v >= 65536) break;
    }
    if (v >= 65536) {
      e->Set(MsgRpc::TcpPortInvalid) << port;
      return false;
    }
  }
  int family = ppaddr.MustIPv4() ? AF_INET : ppaddr.MustIPv6() ? AF_INET6 : AF_UNSPEC;
  int flags = AI_ALL;
  // A numeric address needs no name service: AI_NUMERICHOST keeps the
  // resolver off NSS, and leaving out AI_ADDRCONFIG spares the netlink
  // query of the machine's interfaces that glibc makes for it on every call
  // (a third of the cost of opening a loopback connection).
  const bool numeric = IsNumericHost(ai.Host());
  if (numeric)
    flags |= AI_NUMERICHOST;
  else if (!ppaddr.WantIPv6())
    flags |= AI_ADDRCONFIG;
  if (type == AT_LISTEN || type == AT_CHECK) {
    flags |= AI_PASSIVE;
    if (ppaddr.MayIPv4() && ppaddr.MayIPv6()) flags |= AI_V4MAPPED;
  }
  ai.SetHintsFamily(family);
  ai.SetHintsFlags(flags);
  if (NetLevel() >= 1)
    q7debug.printf("NetTcpEndPoint::GetAddrInfo(port=[%s]:%s, family=%d, flags=0x%x)\n", ai.Host().Text(),
                   port.Text(), family, flags);
  if (ai.GetInfo(e)) return true;
  if (ai.GetStatus() == EAI_BADFLAGS) {
    flags = numeric ? AI_NUMERICHOST : 0;
    if (type == AT_LISTEN || type == AT_CHECK) flags |= AI_PASSIVE;
    if (!numeric && !ppaddr.WantIPv6()) flags |= AI_ADDRCONFIG;
    ai.SetHintsFlags(flags);
    if (NetLevel() >= 1)
      q7debug.printf("%s NetTcpEndPoint::GetAddrInfo(port=[%s]:%s, family=%d, flags=0x%x) [retry]\n", Side(),
                     ai.Host().Text(), port.Text(), family, flags);
    e->Clear();
    if (ai.GetInfo(e)) return true;
  }
  if (ai.GetStatus() == EAI_NONAME && (flags & AI_ADDRCONFIG)) {
    flags &= ~AI_ADDRCONFIG;
    ai.SetHintsFlags(flags);
    if (NetLevel() >= 1)
      q7debug.printf("%s NetTcpEndPoint::GetAddrInfo(port=[%s]:%s, family=%d, flags=0x%x) [retry-2]\n", Side(),
                     ai.Host().Text(), port.Text(), family, flags);
    e->Clear();
    return ai.GetInfo(e);
  }
  return false;
}

const addrinfo* NetTcpEndPoint::GetMatchingAddrInfo(const NetAddrInfo& ai, int family, bool useAlternate) {
  const addrinfo* r = ai.begin();
  if (!r) return nullptr;
  if (useAlternate && family == 0) {
    family = r->ai_family == AF_INET6 ? AF_INET : AF_INET6;
    r = r->ai_next;
  }
  for (; r; r = r->ai_next)
    if (!family || r->ai_family == family) return r;
  return nullptr;
}

int NetTcpEndPoint::CreateSocket(AddrType type, const NetAddrInfo& ai, int family, bool useAlternate, Error* e) {
  const addrinfo* r = GetMatchingAddrInfo(ai, family, useAlternate);
  if (!r) return -1;
  StrBuf where;
  NumericAddress(r->ai_addr, where);
  if (NetLevel() >= 1)
    q7debug.printf("%s NetTcpEndPoint try socket(%d, %d, %d, %s)\n", Side(), r->ai_family, r->ai_socktype,
                   r->ai_protocol, where.Text());
  // Counted before the socket exists: a fork from another thread in between
  // is then seen at the close.
  forksBeforeSocket = ForksSoFar();
  int sock = socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
  if (sock < 0) {
    int err = errno;
    if (NetLevel() >= 1) {
      StrBuf text;
      Error::StrError(text, err);
      q7debug.printf("%s NetTcpEndPoint socket(%d, %d, %d) failed, error = %s\n", Side(), r->ai_family,
                     r->ai_socktype, r->ai_protocol, text.Text());
    }
    errno = err;
    e->Net("socket", "create");
    return -1;
  }
  SetupSocket(sock, r->ai_family, type, e);
  bool v6 = r->ai_family == AF_INET6;
  int rc;
  if (type == AT_CONNECT) {
    do {
      rc = connect(sock, r->ai_addr, r->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    connectedLen = 0;
    if (rc == 0 && r->ai_addrlen <= sizeof(connected)) {
      memcpy(&connected, r->ai_addr, r->ai_addrlen);
      connectedLen = r->ai_addrlen;
    }
  } else {
    rc = bind(sock, r->ai_addr, r->ai_addrlen);
  }
  if (rc == 0) return sock;
  int err = errno;
  const char* op = type == AT_CONNECT ? (v6 ? "connect (IPv6)" : "connect") : (v6 ? "bind (IPv6)" : "bind");
  errno = err;
  if (v6)
    e->Net2(op, where.Text());
  else
    e->Net(op, where.Text());
  close(sock);
  errno = err;
  return -1;
}

void NetTcpEndPoint::SetupSocket(int sock, int family, AddrType type, Error* e) {
  if (NetLevel() >= 1) q7debug.printf("%s NetTcpEndPoint::SetupSocket(%d)\n", Side(), sock);
  if (kAutotune.Get() == 0) {
    int want = Tunable("net.tcpsize");
    int have = 0;
    socklen_t len = sizeof(have);
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &have, &len) == 0 && have < want)
      NetUtils::setsockopt("NetTcpEndPoint", sock, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want), "SO_SNDBUF");
    len = sizeof(have);
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 && have < want)
      NetUtils::setsockopt("NetTcpEndPoint", sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want), "SO_RCVBUF");
  }
  if (type == AT_LISTEN || type == AT_CHECK) {
    int one = 1;
    NetUtils::setsockopt("NetTcpEndPoint", sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one), "SO_REUSEADDR");
    if (Tunable("net.reuseport"))
      NetUtils::setsockopt("NetTcpEndPoint", sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one), "SO_REUSEPORT");
  }
  if (type == AT_LISTEN && family == AF_INET6) {
    int only = ppaddr.MustIPv6() ? 1 : 0;
    if (NetLevel() >= 1) q7debug.printf("%s NetTcpEndPoint setsockopt(IPV6_V6ONLY, %d)\n", Side(), only);
    NetUtils::setsockopt("NetTcpEndPoint", sock, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only), "IPV6_V6ONLY");
  }
  MoreSocketSetup(sock, type, e);
}

int NetTcpEndPoint::BindOrConnect(AddrType type, Error* e) {
  resolveHost.Set(ppaddr.Host());
  resolvePort.Set(ppaddr.Port());
  if (type == AT_CHECK) {
    if (!resolveHost.Length()) resolveHost.Set(ppaddr.HostPort());
    resolvePort.Clear();
  } else if (!ppaddr.IsValid(e)) {
    return -1;
  }
  NetAddrInfo ai(resolveHost, resolvePort);
  if (!GetAddrInfo(type, ai, e)) return -1;
  int target = ppaddr.MustRfc3484() ? 0 : ppaddr.PreferIPv6() ? AF_INET6 : AF_INET;
  int sock = CreateSocket(type, ai, target, false, e);
  if (sock < 0) {
    if (ppaddr.MustRfc3484())
      sock = CreateSocket(type, ai, 0, true, e);
    else if (target == AF_INET && ppaddr.MayIPv6())
      sock = CreateSocket(type, ai, AF_INET6, false, e);
    else if (target == AF_INET6 && ppaddr.MayIPv4())
      sock = CreateSocket(type, ai, AF_INET, false, e);
  }
  if (sock < 0) return -1;
  e->Clear();
  return sock;
}

NetTransport* NetTcpEndPoint::Connect(Error* e) {
  int sock = BindOrConnect(AT_CONNECT, e);
  if (sock < 0) {
    e->Set(MsgRpc::TcpConnect) << ppaddr.HostPort();
    return nullptr;
  }
  if (NetLevel() >= 1) q7debug.printf("%s NetTcpEndpoint connect on %d\n", Side(), sock);
  IgnoreSigPipe();
  NetTcpTransport* t = new NetTcpTransport(sock, false);
  t->SetPortParser(ppaddr);
  t->SetPeer(connected, connectedLen);
  t->SetForksAtOpen(forksBeforeSocket);
  return t;
}

void NetTcpEndPoint::Listen(Error* e) {
  isAccepted = true;
  s = BindOrConnect(AT_LISTEN, e);
  if (s < 0) {
    e->Set(MsgRpc::TcpListen) << ppaddr.HostPort();
    return;
  }
  if (listen(s, Tunable("net.backlog")) < 0) {
    e->Net("listen", ppaddr.String().Text());
    StrBuf where(*GetListenAddress(2));
    close(s);
    s = -1;
    e->Set(MsgRpc::TcpListen) << where;
    return;
  }
  IgnoreSigPipe();
  if (NetLevel() >= 1) q7debug.printf("%s NetTcpEndPoint %s listening\n", Side(), GetListenAddress(2)->Text());
}

void NetTcpEndPoint::ListenCheck(Error* e) {
  int sock = BindOrConnect(AT_CHECK, e);
  if (sock >= 0) close(sock);
}

void NetTcpEndPoint::Unlisten() {
  if (s >= 0) close(s);
  s = -1;
}

NetTransport* NetTcpEndPoint::Accept(KeepAlive* keepAlive, Error* e) {
  if (NetLevel() >= 1) q7debug.printf("%s NetTcpEndpoint accept on %d\n", Side(), s);
  NetTcpSelector selector(s);
  for (;;) {
    if (keepAlive) {
      if (!keepAlive->IsAlive()) {
        e->Set(MsgRpc::Break);
        return nullptr;
      }
      int rd = 1, wr = 0;
      int r = selector.Select(rd, wr, 500);
      if (r < 0) {
        e->Sys("select", "accept");
        return nullptr;
      }
      if (r == 0) continue;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int t = accept4(s, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (t >= 0) {
      SetupSocket(t, GetSocketFamily(t), AT_LISTEN, e);
      NetTcpTransport* tr = new NetTcpTransport(t, true);
      tr->SetPortParser(ppaddr);
      tr->SetPeer(peer, len <= sizeof(peer) ? len : 0);
      return tr;
    }
    if (errno == EINTR) continue;
    e->Net("accept", "socket");
    e->Set(MsgRpc::TcpAccept);
    return nullptr;
  }
}

int NetTcpEndPoint::GetSocketFamily(int sock, int& family) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    family = 0;
    return errno;
  }
  family = ss.ss_family;
  return 0;
}

int NetTcpEndPoint::GetSocketFamily(int sock) {
  int family = 0;
  GetSocketFamily(sock, family);
  return family;
}

bool NetTcpEndPoint::IsLocalHost(const char* portString, AddrType type) {
  if (!portString || !*portString) return true;
  NetPortParser pp(portString);
  if (pp.MustRSH() || pp.MustJSH() || !pp.Host().Length()) return true;
  const StrPtr& h = pp.Host();
  if (h[0] == ':' || (h[0] == '[' && h.Length() > 1 && h[1] == ':')) {
    bool local = NetUtils::IsLocalAddress(h.Text(), false);
    if (NetLevel() >= 1) q7debug.printf("NetTcpEndPoint::IsLocalAddress(%s) = %s\n", h.Text(), local ? "true" : "false");
    return local;
  }
  NetPortParser saved = ppaddr;
  ppaddr = pp;
  StrBuf host(pp.Host()), port(pp.Port());
  NetAddrInfo ai(host, port);
  Error e;
  bool ok = GetAddrInfo(type, ai, &e);
  ppaddr = saved;
  if (!ok) return false;
  for (const addrinfo* r = ai.begin(); r; r = r->ai_next) {
    StrBuf text;
    NetUtils::GetAddress(r->ai_family, r->ai_addr, 0, text);
    bool local = NetUtils::IsLocalAddress(text.Text(), false);
    if (NetLevel() >= 1) q7debug.printf("NetTcpEndPoint::IsLocalAddress(%s) = %s\n", text.Text(), local ? "true" : "false");
    if (local) return true;
  }
  return false;
}

int NetTcpEndPoint::OpenUnixSocket(const StrBuf& path, Error& e) {
  if (!path.Length()) {
    e.Set(MsgRpc::UnixDomainOpen) << "open" << "invalid filename";
    return -1;
  }
  sockaddr_un addr{};
  if (path.Length() >= static_cast<int>(sizeof(addr.sun_path))) {
    e.Set(MsgRpc::UnixDomainOpen) << "open" << "invalid filename";
    return -1;
  }
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    StrBuf text;
    e.Set(MsgRpc::UnixDomainOpen) << "socket" << Error::StrError(text);
    return -1;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.Text(), path.Length());
  for (int retries = 0;; ++retries) {
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return sock;
    int err = errno;
    if ((err == ECONNREFUSED || err == ENOENT) && retries < 9) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    StrBuf text;
    e.Set(MsgRpc::UnixDomainOpen) << "connect" << Error::StrError(text, err);
    close(sock);
    return -1;
  }
}

// NetTcpTransport

NetTcpTransport::NetTcpTransport(int sock, bool fromAccept)
    : t(sock), selector(new NetTcpSelector(sock)), isAccepted(fromAccept), forksAtOpen(ForksSoFar()) {
  int on = kKeepAliveDisable.Get() ? 0 : 1;
  if (NetLevel() >= 1)
    q7debug.printf(on ? "%s NetTcpTransport: enabling TCP keepalives\n" : "%s NetTcpTransport: disabling TCP keepalives\n",
                   Side());
  NetUtils::setsockopt("NetTcpTransport", t, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on), "SO_KEEPALIVE");
  if (NetLevel() >= 1) {
    if (Tunable("net.keepalive.count"))
      q7debug.printf("%s NetTcpTransport: this system does not support setting TCP keepalive count\n", Side());
    if (Tunable("net.keepalive.idle"))
      q7debug.printf("%s NetTcpTransport: this system does not support setting TCP keepalive idle time\n", Side());
    if (Tunable("net.keepalive.interval"))
      q7debug.printf("%s NetTcpTransport: this system does not support setting TCP keepalive interval\n", Side());
  }
  // Messages go out whole when the buffer is flushed; waiting for the
  // peer's acknowledgement before sending the rest of a flush (Nagle's
  // rule) met the peer's delayed acknowledgement and cost 40 ms on every
  // request/answer turn that crossed a segment boundary.
  int nodelay = 1;
  NetUtils::setsockopt("NetTcpTransport", t, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay), "TCP_NODELAY");
  SetBlocking(false);
  if (NetLevel() >= 1) {
    StrBuf me(*GetAddress(2)), peer(*GetPeerAddress(2));
    q7debug.printf("%s NetTcpTransport %s connected to %s\n", Side(), me.Text(), peer.Text());
  }
}

NetTcpTransport::~NetTcpTransport() {
  Close();
  delete selector;
}

void NetTcpTransport::SetBlocking(bool blocking) {
  // One call that touches only the non-blocking flag (reading the flags
  // first and writing them back took two).
  int on = blocking ? 0 : 1;
  if (ioctl(t, FIONBIO, &on) < 0) {
    StrBuf text;
    q7debug.printf("NetTcpTransport::SetSockBlocking: FIONBIO failed, error=\"%s\" (%d)\n", Error::StrError(text).Text(), errno);
  }
}

void NetTcpTransport::SetPeer(const sockaddr_storage& addr, socklen_t len) {
  peerLen = len <= sizeof(peer) ? len : 0;
  if (peerLen) memcpy(&peer, &addr, peerLen);
}

int NetTcpTransport::GetMaxWait() {
  if (maxWait < 0) maxWait = static_cast<int>(std::min<long long>(static_cast<long long>(kMaxWait.Get()) * 1000, 2147483647));
  return maxWait;
}

bool NetTcpTransport::MaxWaitChosen() const { return maxWaitSet || q7tunable.IsSet("net.maxwait"); }

int NetTcpTransport::IsAlive() {
  if (t < 0) return 0;
  bool failed;
  bool readable = PollReadableNow(t, failed);
  if (failed) return 0;
  if (readable && Pending(t) == 0) return 0;
  return 1;
}

void NetTcpTransport::ClientMismatch(Error* e) {
  if (CheckForHandshake(t) != PeekSSL) return;
  errno = EPROTO;
  e->Net("accept", "socket");
  e->Set(MsgRpc::TcpPeerSsl);
  Shutdown();
  CloseSocket();
}

StrPtr* NetTcpTransport::GetAddress(int flags) {
  myAddr.Set("unknown");
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (t >= 0 && getsockname(t, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    NetUtils::GetAddress(ss.ss_family, reinterpret_cast<sockaddr*>(&ss), flags, myAddr);
  return &myAddr;
}

StrPtr* NetTcpTransport::GetPeerAddress(int flags) {
  if (flags & 4) {
    peerAddr.Set(portParser.Host());
    if (flags & 2) peerAddr << ":" << portParser.Port();
    return &peerAddr;
  }
  peerAddr.Set("unknown");
  if (t >= 0 && peerLen) {
    NetUtils::GetAddress(peer.ss_family, reinterpret_cast<const sockaddr*>(&peer), flags, peerAddr);
    return &peerAddr;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (t < 0 || getpeername(t, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    if (NetLevel() >= 1) {
      StrBuf text;
      q7debug.printf("Unable to get peer address: %s\n", Error::StrError(text).Text());
    }
    return &peerAddr;
  }
  if (len > sizeof(ss)) {
    if (NetLevel() >= 1) q7debug.printf("Unable to get peer address since addrlen > sizeof addr.\n");
    return &peerAddr;
  }
  NetUtils::GetAddress(ss.ss_family, reinterpret_cast<sockaddr*>(&ss), flags, peerAddr);
  return &peerAddr;
}

// The socket's own address; false (with a debug line) when it cannot be read.
static bool OwnAddress(int sock, sockaddr_storage& ss) {
  socklen_t len = sizeof(ss);
  if (sock >= 0 && getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0) return true;
  if (NetLevel() >= 1) {
    StrBuf text;
    q7debug.printf("Unable to get sockname: %s\n", Error::StrError(text).Text());
  }
  return false;
}

int NetTcpTransport::GetPortNum() {
  sockaddr_storage ss{};
  return OwnAddress(t, ss) ? NetUtils::GetInPort(reinterpret_cast<sockaddr*>(&ss)) : -1;
}

bool NetTcpTransport::IsSockIPv6() {
  sockaddr_storage ss{};
  return OwnAddress(t, ss) && ss.ss_family == AF_INET6;
}

void NetTcpTransport::Send(const char* buf, int n, Error* e) {
  NetIoPtrs io;
  io.sendPtr = const_cast<char*>(buf);
  io.sendEnd = io.sendPtr + n;
  while (io.sendPtr < io.sendEnd)
    if (!SendOrReceive(io, e, e)) break;
  // Every byte is written or the caller hears why not (a closed socket too).
  if (io.sendPtr < io.sendEnd && !e->Test()) e->Set(MsgRpc::TcpSend);
}

int NetTcpTransport::Receive(char* buf, int n, Error* e) {
  NetIoPtrs io;
  io.recvPtr = buf;
  io.recvEnd = buf + n;
  SendOrReceive(io, e, e);
  int got = static_cast<int>(io.recvPtr - buf);
  if (got > 0) return got;
  return e->Test() ? -1 : 0;
}

int NetTcpTransport::SendLowWater() {
#ifdef __linux__
  // Linux fixes the send low-water mark at one byte (it cannot be set), so
  // asking the socket for it is a system call that can only answer 1.
  return 1;
#else
  int low = 0;
  socklen_t len = sizeof(low);
  if (getsockopt(t, SOL_SOCKET, SO_SNDLOWAT, &low, &len) != 0) low = 0;
  return low;
#endif
}

int NetTcpTransport::GetSendBuffering() {
  int size = 0;
  socklen_t len = sizeof(size);
  if (getsockopt(t, SOL_SOCKET, SO_SNDBUF, &size, &len) < 0) return 4096;
  return size - SendLowWater();
}

int NetTcpTransport::GetRecvBuffering() {
  int size = 0;
  socklen_t len = sizeof(size);
  if (getsockopt(t, SOL_SOCKET, SO_RCVBUF, &size, &len) < 0) return 4096;
  return size;
}

void NetTcpTransport::GetBuffering(int& send, int& recv) {
#if defined(__linux__) && defined(SO_MEMINFO)
  // The socket's memory figures hold both buffer sizes, the very values
  // SO_SNDBUF and SO_RCVBUF report: one system call instead of two.
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof(mem);
  if (getsockopt(t, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 && len > SK_MEMINFO_SNDBUF * sizeof(uint32_t)) {
    send = static_cast<int>(mem[SK_MEMINFO_SNDBUF]) - SendLowWater();
    recv = static_cast<int>(mem[SK_MEMINFO_RCVBUF]);
    return;
  }
#endif
  send = GetSendBuffering();
  recv = GetRecvBuffering();
}

bool NetTcpTransport::DuplexReady() { return kAutotune.Get() < 2; }

int NetTcpTransport::SendOrReceive(NetIoPtrs& io, Error* se, Error* re) {
  int wantRead = io.recvPtr < io.recvEnd;
  if (wantRead && re->Test()) wantRead = t >= 0 && Pending(t) > 0;
  int wantWrite = io.sendPtr < io.sendEnd && !se->Test();
  int wait = io.WaitMs(GetMaxWait());
  if (t < 0 || (!wantRead && !wantWrite)) return 0;
  WaitTimer timer;
  int poll = wait >= 1 && wait <= 500 ? wait : 500;
  if (breakCallback && breakCallback->PollMs() > 0) poll = breakCallback->PollMs();
  bool autotune = kAutotune.Get() != 0;

  // A send with nothing to receive, or one whose receive room is there only
  // in case the write blocks: write before asking the poller, which is
  // needed only when the socket's buffer is full. (Otherwise, with a receive
  // wanted too, the poll below tells what arrived, so both move in one
  // exchange.)
  if (wantWrite && (!wantRead || io.writeFirst)) {
    ssize_t n = write(t, io.sendPtr, io.sendEnd - io.sendPtr);
    if (n > 0) {
      if (NetLevel() >= 4) q7debug.printf("%s NetTcpTransport send %d bytes\n", Side(), static_cast<int>(n));
      lastRead = 0;
      io.sendPtr += n;
      return 1;
    }
    if (n < 0 && !IsRetryError(errno)) {
      se->Net("write", "socket");
      se->Set(MsgRpc::TcpSend);
      return 0;
    }
  }

  for (;;) {
    int rd = wantRead, wr = wantWrite;
    int ms = wait == 0 && !(wantRead && breakCallback) ? -1 : poll;
    // The last poll ends with the wait, not up to a poll later.
    if (wait && ms > 0) ms = std::max(1, std::min(ms, wait - static_cast<int>(timer.Ms())));
    int r = selector->Select(rd, wr, ms);
    if (r < 0) {
      re->Sys("select", "socket");
      return 0;
    }
    if (r == 0 && wait != 0 && timer.Ms() >= wait) {
      lastRead = 0;
      StrBuf secs;
      secs << wait / 1000;
      re->Set(MsgRpc::MaxWait) << (wantRead ? "receive" : "send") << secs;
      return 0;
    }
    if (wantRead && breakCallback && !breakCallback->IsAlive()) {
      lastRead = 0;
      re->Set(MsgRpc::Break);
      return 0;
    }
    if (!rd && !wr) continue;

    int wrote = 0, readIn = 0;
    bool writeFailed = false;
    // Both ways ready: take what arrived, then still write what waits.
    // Returning after the read alone would hold our queued bytes (a peer's
    // flush acknowledgement, say) for as long as the other side keeps
    // sending, and stall a sender that waits for them.
    bool readFirst = autotune && rd && wr;
    for (int pass = 0; pass < 2; ++pass) {
      bool doRead = readFirst ? pass == 0 : pass == 1;
      if (!doRead && wr) {
        ssize_t n = write(t, io.sendPtr, io.sendEnd - io.sendPtr);
        if (n > 0) {
          if (NetLevel() >= 4) q7debug.printf("%s NetTcpTransport send %d bytes\n", Side(), static_cast<int>(n));
          lastRead = 0;
          io.sendPtr += n;
          wrote = 1;
          if (autotune && !rd) return 1;
        } else if (n < 0 && IsRetryError(errno)) {
          // nothing moved this time
        } else {
          se->Net("write", "socket");
          se->Set(MsgRpc::TcpSend);
          writeFailed = true;
        }
      } else if (doRead && rd) {
        ssize_t n = read(t, io.recvPtr, io.recvEnd - io.recvPtr);
        if (n > 0) {
          if (NetLevel() >= 4) q7debug.printf("%s NetTcpTransport recv %d bytes\n", Side(), static_cast<int>(n));
          lastRead = re->Test() ? Pending(t) > 0 : 1;
          io.recvPtr += n;
          if (!readFirst) return 1;
          readIn = 1;
          continue;
        }
        if (n == 0) {
          // The peer ended its sending side; bytes of ours that wait to go
          // out may still be read by it, so a pending write goes on.
          if (wrote || !wantWrite || writeFailed) return wrote;
          wantRead = 0;
          continue;
        }
        if (IsRetryError(errno)) {
          if (wrote) return 1;
          break;
        }
        re->Net("read", "socket");
        re->Set(MsgRpc::TcpRecv);
        return wrote;
      }
    }
    if (wrote || readIn) return 1;
    if (writeFailed) return 0;
  }
}

void NetTcpTransport::Close() {
  if (t < 0) return;
  if (NetLevel() >= 1) {
    StrBuf me(*GetAddress(2)), peer(*GetPeerAddress(2));
    q7debug.printf("%s NetTcpTransport %s closing %s\n", Side(), me.Text(), peer.Text());
    q7debug.printf("%s NetTcpTransport lastRead=%d\n", Side(), lastRead);
  }
  if (lastRead) {
    int rd = 1, wr = 0;
    if (selector->Select(rd, wr, Tunable("net.maxclosewait")) > 0 && rd) {
      char c;
      (void)read(t, &c, 1);
    }
  }
  CloseSocket();
}

void NetTcpTransport::CloseSocket() {
  if (t < 0) return;
  // A child made by a fork since the socket was opened may hold it still:
  // then only a half-close tells the peer that this side is done. (With no
  // fork, the close alone does, and the shutdown call is saved.)
  if (ForksSoFar() != forksAtOpen || ForksSoFar() == ~0u) Shutdown();
  close(t);
  t = -1;
}

void NetTcpTransport::Shutdown() {
  if (NetLevel() >= 1)
    q7debug.printf("%s *** NetTcpTransport::Shutdown(): t=%d, shutdownCalled=%d, %s <--> %s\n", Side(), t,
                   shutdownCalled ? 1 : 0, myAddr.Text(), peerAddr.Text());
  if (shutdownCalled || t < 0 || isAccepted) return;
  if (NetLevel() >= 1)
    q7debug.printf("%s NetTcpTransport shutting down connection: %s <--> %s\n", Side(), myAddr.Text(), peerAddr.Text());
  shutdownCalled = true;
  shutdown(t, SHUT_WR);
}

int NetTcpTransport::Peek(int fd, char* buf, int n) {
  ssize_t r = -1;
  for (int tries = 0; tries <= 200; ++tries) {
    r = recv(fd, buf, n, MSG_PEEK);
    if (r >= 0 || !IsRetryError(errno)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (r < 0 && q7debug.GetLevel(DT_SSL) >= 1) q7debug.printf("%s Peek error is: %d\n", Side(), errno);
  return static_cast<int>(r);
}

bool NetTcpTransport::IsRetryError(int err) { return err == EINTR || err == EAGAIN; }
