/*
 * Runs a command as a child process and carries a byte stream over its standard input and output,
 * or serves as the started program on its own descriptors 0 and 1. Connect has NetPipeChild spawn
 * the command, then wraps the parent's descriptors in a NetStdioTransport; the accepting side
 * calls Listen before Accept. The endpoint keeps the child while the transport owns the
 * descriptors, so the transport should be closed before the endpoint goes, or the child sees no
 * end of input. Send and Receive take their time limit from MaxWaitMs, which SendOrReceive
 * shortens through the exchange pointer.
 */
#include "clientlib/net/netstdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/net/netsettings.h"
#include "clientlib/net/nettcp.h"
#include "clientlib/net/netutils.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/runcommand.h"

namespace {
constexpr int kMaxWords = 256;

void CloseBoth(int fds[2]) {
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
}
}  // namespace

// NetPipeChild

NetPipeChild::~NetPipeChild() {
  if (pid <= 0) return;
  // The child normally ends once its input closed; one that does not is
  // stopped rather than waited for forever.
  int status;
  // Polls 200 times at 10 ms, so a child gets about two seconds to exit. An error other than EINTR
  // means there is nothing left to reap.
  for (int i = 0; i < 200; ++i) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool NetPipeChild::Run(const StrPtr& command, bool solo, int& readFd, int& writeFd, Error* e) {
  StrBuf words;
  char* argv[kMaxWords + 1];
  int argc = StrOps::Words(words, command.Text(), argv, kMaxWords);
  if (argc <= 0) {
    e->Set(MsgSupp::MissingCmd);
    return false;
  }
  argv[argc] = nullptr;

  // The -1 entries let CloseBoth run on any failure path: if the second pipe2 fails, only the
  // first pair is closed, and in solo mode b stays unopened.
  int a[2] = {-1, -1}, b[2] = {-1, -1};
  if (solo) {
    // Without close-on-exec the child would inherit the parent's ends too, hold its own input open
    // and never read end of file.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) < 0) {
      e->Sys("socketpair", "rsh");
      return false;
    }
  } else if (pipe2(a, O_CLOEXEC) < 0 || pipe2(b, O_CLOEXEC) < 0) {
    e->Sys("pipe", "jsh");
    CloseBoth(a);
    return false;
  }
  // Child ends: solo a[1] for both; pipes: reads a[0] (our writes go to
  // a[1]), writes b[1] (we read b[0]). A program that cannot be started is
  // reported now, not later as a partner that went away.
  int childIn = solo ? a[1] : a[0];
  int childOut = solo ? a[1] : b[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies; the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, childIn, 0);
  posix_spawn_file_actions_adddup2(&actions, childOut, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals stay ignored across exec, and Connect and Listen ignore SIGPIPE in this
  // process, so the child has it put back to the default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  int err = SpawnChild(&child, argv[0], argv, &actions, &attr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    CloseBoth(a);
    CloseBoth(b);
    // Set after the closes, which may themselves change errno.
    errno = err;
    e->Sys("Execution Failed", command.Text());
    return false;
  }
  // Recorded only once the spawn succeeded, so after a failed Run the destructor has no process to
  // wait for.
  pid = child;
  if (solo) {
    // The parent drops its copies of the child's ends; while it held one, a read would not report
    // end of file after the child exits.
    close(a[1]);
    readFd = writeFd = a[0];
  } else {
    close(a[0]);
    close(b[1]);
    readFd = b[0];
    writeFd = a[1];
  }
  return true;
}

// NetStdioEndPoint

NetStdioEndPoint::NetStdioEndPoint(bool isJsh, Error* e) : soloFD(!isJsh) {
  if (int r = NetUtils::InitNetwork()) {
    StrBuf code;
    code << r;
    e->Net("Network initialization failure", code.Text());
  }
}

NetStdioEndPoint::~NetStdioEndPoint() {
  NetUtils::CleanupNetwork();
  delete rc;
}

StrPtr* NetStdioEndPoint::GetListenAddress(int) {
  addr.Set("unknown");
  return &addr;
}

void NetStdioEndPoint::Listen(Error*) {
  isAccepted = true;
  // A write to a departed peer then fails with EPIPE, which Send reports, instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  // Whatever the program prints must not mix with the protocol on the one
  // descriptor it shares with its peer.
  if (soloFD) dup2(2, 1);
}

// In solo mode descriptor 0 is the shared socket and serves both directions, since Listen has
// pointed 1 at standard error.
NetTransport* NetStdioEndPoint::Accept(KeepAlive*, Error*) {
  return new NetStdioTransport(0, soloFD ? 0 : 1, true);
}

NetTransport* NetStdioEndPoint::Connect(Error* e) {
  const StrPtr& cmd = ppaddr.Host();
  if (NetLevel() >= 1) q7debug.printf("NetStdioEndPoint: cmd='%s'\n", cmd.Text());
  // Reconnecting first ends the previous child, which can block for about two seconds if that
  // child does not exit.
  delete rc;
  rc = new NetPipeChild;
  int r = -1, w = -1;
  if (!rc->Run(cmd, soloFD, r, w, e)) return nullptr;
  signal(SIGPIPE, SIG_IGN);
  return new NetStdioTransport(r, w, false);
}

// NetStdioTransport

NetStdioTransport::NetStdioTransport(int rfd, int tfd, bool accepted)
    : isAccepted(accepted), r(rfd), t(tfd), selector(new NetTcpSelector(rfd)) {}

NetStdioTransport::~NetStdioTransport() {
  Close();
  delete selector;
}

int NetStdioTransport::IsAlive() {
  if (r < 0) return 0;
  pollfd p{r, POLLIN, 0};
  int n = poll(&p, 1, 0);
  if (n < 0) return 0;
  // Readable with no bytes pending means end of file. A peer that hung up but left unread data
  // still counts as alive, so the data can be fetched.
  if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
    int pending = 0;
    if (ioctl(r, FIONREAD, &pending) < 0 || pending == 0) return 0;
  }
  return 1;
}

StrPtr* NetStdioTransport::AddressOf(int flags, bool peer) {
  addr.Set("unknown");
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? getpeername(r, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(r, reinterpret_cast<sockaddr*>(&ss), &len);
  // Pipes fail the lookup and local sockets have another family, so both keep "unknown"; only an
  // inherited internet socket yields an address.
  if (rc == 0 && (ss.ss_family == AF_INET || ss.ss_family == AF_INET6))
    NetUtils::GetAddress(ss.ss_family, reinterpret_cast<sockaddr*>(&ss), flags & 3, addr);
  return &addr;
}

StrPtr* NetStdioTransport::GetAddress(int flags) { return AddressOf(flags, false); }
StrPtr* NetStdioTransport::GetPeerAddress(int flags) { return AddressOf(flags, true); }

void NetStdioTransport::Send(const char* buf, int n, Error* e) {
  if (NetLevel() >= 4) q7debug.printf("NetStdioTransport send %d bytes\n", n);
  // The descriptor blocks. With a longest wait, each write waits for room
  // first and is at most what room guarantees to take at once (a page of a
  // pipe, a quarter of a socket's buffer), so a peer that stops reading
  // ends the send at the limit instead of holding it for ever.
  int wait = MaxWaitMs();
  int done = 0;
  while (done < n) {
    int piece = n - done;
    if (wait) {
      pollfd p{t, POLLOUT, 0};
      int ready = poll(&p, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        e->Set(MsgRpc::MaxWait) << "send" << wait / 1000;
        return;
      }
      // With 4096 for PIPE_BUF, a 10000-byte send goes out as 4096, 4096 and 1808, with a wait
      // before each.
      piece = std::min(piece, PIPE_BUF);
    }
    ssize_t w = write(t, buf + done, piece);
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    e->Sys("write", "socket stdio");
    e->Set(MsgRpc::TcpSend);
    return;
  }
}

int NetStdioTransport::MaxWaitMs() const {
  // A negative maxWait means unset. The product is formed in 64 bits and capped: 3000000 seconds
  // would be 3000000000 ms and becomes 2147483647.
  int wait = maxWait >= 0 ? maxWait
                          : static_cast<int>(std::min<long long>(
                                static_cast<long long>(q7tunable.GetLevel("net.maxwait")) * 1000, 2147483647));
  return exchange ? exchange->WaitMs(wait) : wait;
}

int NetStdioTransport::SendOrReceive(NetIoPtrs& io, Error* se, Error* re) {
  exchange = &io;
  int moved = NetTransport::SendOrReceive(io, se, re);
  exchange = nullptr;
  return moved;
}

// Returns 0 without an error at end of file, 0 with an error on a break or timeout, and -1 with an
// error when the read fails, so callers must check e as well.
int NetStdioTransport::Receive(char* buf, int n, Error* e) {
  int wait = MaxWaitMs();
  if (breakCallback || wait) {
    int poll = breakCallback && breakCallback->PollMs() > 0 ? breakCallback->PollMs() : 500;
    // Waiting goes in slices so the callback is asked regularly; a 200 ms limit without a callback
    // shortens the 500 ms slice to 200.
    if (wait && wait < poll) poll = wait;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      int rd = 1, wr = 0;
      int s = selector->Select(rd, wr, poll);
      if (s < 0) {
        e->Sys("select", "socket stdio");
        return 0;
      }
      if (breakCallback && !breakCallback->IsAlive()) {
        e->Set(MsgRpc::Break);
        return 0;
      }
      if (rd) break;
      if (wait && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(wait)) {
        e->Set(MsgRpc::MaxWait) << "receive" << wait / 1000;
        return 0;
      }
    }
  }
  ssize_t got;
  do {
    got = read(r, buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    e->Sys("read", "socket stdio");
    e->Set(MsgRpc::TcpRecv);
  }
  if (NetLevel() >= 4) q7debug.printf("NetStdioTransport recv %d bytes\n", static_cast<int>(got));
  return static_cast<int>(got);
}

void NetStdioTransport::Close() {
  if (r >= 0) close(r);
  // In solo mode both names hold one descriptor; closing it twice could hit an unrelated file that
  // has since reused the number.
  if (t >= 0 && t != r) close(t);
  r = t = -1;
}
