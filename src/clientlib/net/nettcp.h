// TCP endpoint and transport. The socket is non-blocking and every wait
// goes through select, so a wait honours net.maxwait and the caller's
// keep-alive; SendOrReceive moves bytes in whichever direction the socket
// allows, which keeps both peers flowing while one of them waits to send.
#pragma once

#include <sys/socket.h>

#include "clientlib/net/nettransport.h"

class BitArray;
class NetAddrInfo;
struct addrinfo;

enum AddrType { AT_LISTEN = 0, AT_CHECK = 1, AT_CONNECT = 2 };

class NetTcpSelector {
 public:
  explicit NetTcpSelector(int fd);
  NetTcpSelector(const NetTcpSelector&) = delete;
  NetTcpSelector& operator=(const NetTcpSelector&) = delete;
  ~NetTcpSelector();
  // -1 failure, 0 timeout (both flags cleared), 1 with each flag set to
  // whether that condition holds. A negative ms waits without limit.
  int Select(int& read, int& write, int ms);

 private:
  BitArray* rfd;
  BitArray* wfd;
  int fd;
};

class NetTcpEndPoint : public NetEndPoint {
 public:
  explicit NetTcpEndPoint(Error* e);
  ~NetTcpEndPoint() override;

  StrPtr* GetListenAddress(int flags) override;
  StrPtr* GetHost() override;
  StrBuf GetPrintableHost() override;
  bool IsAccepted() override { return isAccepted; }
  void Listen(Error* e) override;
  void ListenCheck(Error* e) override;
  void Unlisten() override;
  NetTransport* Connect(Error* e) override;
  NetTransport* Accept(KeepAlive* keepAlive, Error* e) override;
  int IsSingle() override { return 0; }
  int GetFd() override { return s; }
  virtual void MoreSocketSetup(int sock, AddrType type, Error* e);

  bool GetAddrInfo(AddrType type, NetAddrInfo& ai, Error* e);
  int BindOrConnect(AddrType type, Error* e);
  int CreateSocket(AddrType type, const NetAddrInfo& ai, int family, bool useAlternate, Error* e);
  void SetupSocket(int sock, int family, AddrType type, Error* e);
  const addrinfo* GetMatchingAddrInfo(const NetAddrInfo& ai, int family, bool useAlternate);
  static int GetSocketFamily(int sock, int& family);
  static int GetSocketFamily(int sock);
  bool IsLocalHost(const char* portString, AddrType type);
  static int OpenUnixSocket(const StrBuf& path, Error& e);

 protected:
  const char* Side() const { return isAccepted ? "-> " : "<- "; }

  int s = -1;
  StrBuf listenAddress;
  StrBuf ipAddr;
  // The host and port texts of the last resolution (NetAddrInfo keeps views).
  StrBuf resolveHost, resolvePort;
  // The address the last connect reached, handed to its transport so that
  // asking for the peer's address costs no system call.
  sockaddr_storage connected{};
  socklen_t connectedLen = 0;
  // The process's fork count just before the last socket was made, handed
  // to its transport (see NetTcpTransport::CloseSocket).
  unsigned forksBeforeSocket = 0;
};

class NetTcpTransport : public NetTransport {
 public:
  NetTcpTransport(int sock, bool fromAccept);
  ~NetTcpTransport() override;

  int IsAlive() override;
  void ClientMismatch(Error* e) override;
  void SetMaxWait(int ms) override {
    maxWait = ms;
    maxWaitSet = true;
  }
  int GetMaxWait();
  // Whether the wait was chosen (SetMaxWait, or net.maxwait set) rather
  // than left at the default, which a TLS handshake does not stretch to.
  bool MaxWaitChosen() const;
  bool HasAddress() override { return true; }
  StrPtr* GetAddress(int flags) override;
  StrPtr* GetPeerAddress(int flags) override;
  int GetPortNum() override;
  bool IsSockIPv6() override;
  bool IsAccepted() override { return isAccepted; }
  void Send(const char* buf, int n, Error* e) override;
  int Receive(char* buf, int n, Error* e) override;
  void Close() override;
  void SetBreak(KeepAlive* b) override { breakCallback = b; }
  int GetSendBuffering() override;
  int GetRecvBuffering() override;
  void GetBuffering(int& send, int& recv) override;
  void Shutdown(Error*, Error*) override { Shutdown(); }
  void Shutdown();
  void CloseSocket();
  int SendOrReceive(NetIoPtrs& io, Error* se, Error* re) override;
  bool DuplexReady() override;
  int GetInfo(StrBuf*) override { return 0; }
  int GetFd() override { return t; }
  int Peek(int fd, char* buf, int n) override;
  static bool IsRetryError(int err);

  void SetPortParser(const NetPortParser& pp) { portParser = pp; }
  // The peer's address as connect or accept gave it; unset (length 0), the
  // socket is asked.
  void SetPeer(const sockaddr_storage& addr, socklen_t len);
  // The fork count from before the socket was made, when the maker knows
  // it (otherwise the count at the transport's making stands).
  void SetForksAtOpen(unsigned forks) { forksAtOpen = forks; }
  const NetPortParser& GetPortParser() const { return portParser; }

 protected:
  const char* Side() const { return isAccepted ? "-> " : "<- "; }
  void SetBlocking(bool blocking);
  // What the send buffer keeps back from a writer (the socket's low-water
  // mark).
  int SendLowWater();

  int t;
  KeepAlive* breakCallback = nullptr;
  int lastRead = 0;
  NetTcpSelector* selector;
  bool isAccepted;
  bool shutdownCalled = false;
  StrBuf myAddr, peerAddr;
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  NetPortParser portParser;
  int maxWait = -1;
  bool maxWaitSet = false;
  // The process's fork count when the socket was handed over (see
  // CloseSocket).
  unsigned forksAtOpen;
};
