// Command-pipe ports ("rsh:" one local socket, "jsh:" two pipes): connecting
// starts the command as a child process and speaks the protocol over its
// standard input and output; the program started that way accepts on its
// own standard input and output.
#pragma once

#include <sys/types.h>

#include "clientlib/net/nettransport.h"

class NetTcpSelector;

// The child started by a connect: from an argument vector, never through a
// shell, with its standard error left alone.
class NetPipeChild {
 public:
  NetPipeChild() = default;
  NetPipeChild(const NetPipeChild&) = delete;
  NetPipeChild& operator=(const NetPipeChild&) = delete;
  // Waits for the child after its descriptors were closed.
  ~NetPipeChild();
  // solo: one socket pair for both directions; else two pipes. On success
  // readFd and writeFd are the parent's ends.
  bool Run(const StrPtr& command, bool solo, int& readFd, int& writeFd, Error* e);
  pid_t Pid() const { return pid; }

 private:
  pid_t pid = -1;
};

class NetStdioEndPoint : public NetEndPoint {
 public:
  NetStdioEndPoint(bool isJsh, Error* e);
  ~NetStdioEndPoint() override;

  StrPtr* GetListenAddress(int flags) override;
  StrPtr* GetHost() override { return nullptr; }
  void Listen(Error* e) override;
  void ListenCheck(Error*) override {}
  void Unlisten() override {}
  NetTransport* Connect(Error* e) override;
  NetTransport* Accept(KeepAlive* keepAlive, Error* e) override;
  int IsSingle() override { return 1; }

 private:
  bool soloFD;
  StrBuf addr;
  NetPipeChild* rc = nullptr;
};

class NetStdioTransport : public NetTransport {
 public:
  NetStdioTransport(int r, int t, bool accepted);
  ~NetStdioTransport() override;

  int IsAlive() override;
  bool HasAddress() override { return false; }
  StrPtr* GetAddress(int flags) override;
  StrPtr* GetPeerAddress(int flags) override;
  bool IsAccepted() override { return isAccepted; }
  void Send(const char* buf, int n, Error* e) override;
  int Receive(char* buf, int n, Error* e) override;
  // Each wait of the exchange ends by the deadline it carries.
  int SendOrReceive(NetIoPtrs& io, Error* se, Error* re) override;
  void Close() override;
  void SetBreak(KeepAlive* b) override { breakCallback = b; }
  int GetSendBuffering() override { return 2048; }
  int GetRecvBuffering() override { return 2048; }
  void SetMaxWait(int ms) override { maxWait = ms; }

 private:
  StrPtr* AddressOf(int flags, bool peer);
  // What SetMaxWait gave, else net.maxwait, in milliseconds (0 = none),
  // cut to the deadline of the exchange under way.
  int MaxWaitMs() const;
  int maxWait = -1;
  const NetIoPtrs* exchange = nullptr;

  bool isAccepted;
  int r;
  int t;
  KeepAlive* breakCallback = nullptr;
  StrBuf addr;
  NetTcpSelector* selector;
};
