// File transfer through the client connection beside raw baselines, in one
// run (see README.md, "transfer_bench"). An in-process server on loopback
// plays the server's side of a sync (files sent to the client) and of a
// submit (files asked of the client); the baselines move the same bytes
// over a plain loopback socket, with the MD5 the transfer computes and the
// file writes or reads it does, and copy the same tree with `cp -r`.
//
//   transfer_bench [MiB of the large file] [number of small files] [cases]
//
// cases: a comma-separated choice of large, small, parallel and delta
// (default: all of them), so one case can be profiled alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/client/clientapi.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/net/nettransport.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/chunkmap.h"
#include "clientlib/sys/enviro.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string dir;

// What the server side of one connection does with it.
using Serve = std::function<void(RpcTransport&)>;

void SendFrame(RpcTransport& t, const std::vector<std::pair<std::string, StrRef>>& vars) {
  static thread_local RpcSendBuffer msg;
  msg.Clear();
  for (const auto& [n, v] : vars) msg.SetVar(StrRef(n.c_str()), v);
  Error re, se;
  t.Send(msg.GetBuffer(), &re, &se);
}

// Reads until a message with this function arrives (or the end).
void ReadUntil(RpcTransport& t, const char* func) {
  RpcRecvBuffer msg;
  Error re, se;
  for (;;) {
    msg.GetBuffer()->Clear();
    if (t.Receive(msg.GetBuffer(), &re, &se) != 1) return;
    msg.Parse(&re);
    StrPtr* f = msg.GetVar("func");
    if (f && *f == func) return;
  }
}

// A loopback listener; each accepted connection is served on its own
// thread by serve(number of the connection).
class Server {
 public:
  explicit Server(std::function<void(RpcTransport&, int)> serve) : serve_(std::move(serve)) {
    Error e;
    listener_.reset(NetEndPoint::Create("127.0.0.1:0", &e));
    listener_->Listen(&e);
    port = listener_->GetListenAddress(2)->Text();
    thread_ = std::thread([this] {
      for (int n = 0; !stop_; ++n) {
        Error ae;
        NetTransport* t = listener_->Accept(nullptr, &ae);
        if (!t) continue;
        if (stop_) {
          delete t;
          break;
        }
        workers_.emplace_back([this, t, n] {
          RpcTransport rpc(t);
          ReadUntil(rpc, "protocol");
          ReadUntil(rpc, n == 0 ? "user-sync" : "user-transmit");
          SendFrame(rpc, {{"server2", StrRef("59")}, {"func", StrRef("protocol")}});
          serve_(rpc, n);
          SendFrame(rpc, {{"func", StrRef("release")}});
          Error re, se;
          rpc.Flush(&re, &se);
          ReadUntil(rpc, "release2");
          rpc.Close();
        });
      }
    });
  }
  ~Server() {
    stop_ = true;
    Error e;
    std::unique_ptr<NetEndPoint> wake(NetEndPoint::Create(port.c_str(), &e));
    delete wake->Connect(&e);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::string port;

 private:
  std::function<void(RpcTransport&, int)> serve_;
  std::unique_ptr<NetEndPoint> listener_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
};

// Runs "sync" against the server; the connection is confined to root.
void RunSync(const std::string& port, const std::string& root) {
  ClientApi api;
  api.SetEnviroFile((dir + "/enviro").c_str());
  api.SetTicketFile((dir + "/tickets").c_str());
  api.SetTrustFile((dir + "/trust").c_str());
  api.SetPort(port.c_str());
  api.SetUser("bench");
  api.SetClient("ws");
  api.SetCharset("none");
  api.GetEnviro()->Update("Q7CLIENTPATH", root.c_str());
  Error e;
  api.Init(&e);
  ClientUser ui;
  api.Run("sync", &ui);
  api.Final(&e);
  if (e.Test()) std::fprintf(stderr, "sync failed\n");
}

std::string Md5Hex(const std::string& data) {
  MD5 m;
  m.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  StrBuf out;
  m.Final(out);
  return out.Text();
}

// The server's side of sending files to the client: each file open,
// written in pieces of at most piece bytes, closed with its digest checked.
struct Payload {
  std::vector<std::string> names;
  std::string content;  // every file has this content
  std::string digest;   // its MD5, computed once outside the timings
  size_t piece = 1 << 20;
};

void SendFiles(RpcTransport& t, const Payload& p, const std::string& root, size_t from, size_t to, size_t step) {
  const std::string& digest = p.digest;
  for (size_t i = from; i < to; i += step) {
    std::string path = root + "/" + p.names[i];
    SendFrame(t, {{"handle", StrRef("sync")},
                  {"path", StrRef(path.c_str())},
                  {"type", StrRef("1")},
                  {"perms", StrRef("rw")},
                  {"digest", StrRef(digest.c_str())},
                  {"func", StrRef("client-OpenFile")}});
    for (size_t at = 0; at < p.content.size(); at += p.piece) {
      size_t n = std::min(p.piece, p.content.size() - at);
      SendFrame(t, {{"handle", StrRef("sync")},
                    {"data", StrRef(p.content.data() + at, static_cast<int>(n))},
                    {"func", StrRef("client-WriteFile")}});
    }
    SendFrame(t, {{"handle", StrRef("sync")}, {"commit", StrRef("")}, {"func", StrRef("client-CloseFile")}});
  }
}

// The server's side of a submit: each file asked for, read to its end.
// With ahead = 1 the server waits for each file's confirm before asking
// for the next one; with more, it keeps that many asks on their way, as a
// server streaming its asks under duplex flow control does (the asks are
// small, so the window stays far below the socket buffers and neither side
// can block the other).
void AskFiles(RpcTransport& t, const Payload& p, const std::string& root, size_t ahead = 1) {
  size_t asked = 0, confirmed = 0;
  while (confirmed < p.names.size()) {
    while (asked < p.names.size() && asked - confirmed < ahead) {
      std::string path = root + "/" + p.names[asked++];
      SendFrame(t, {{"path", StrRef(path.c_str())},
                    {"handle", StrRef("h")},
                    {"open", StrRef("dm-Open")},
                    {"write", StrRef("dm-Write")},
                    {"confirm", StrRef("dm-Ok")},
                    {"decline", StrRef("dm-No")},
                    {"type", StrRef("1")},
                    {"func", StrRef("client-SendFile")}});
    }
    Error re, se;
    t.Flush(&re, &se);
    ReadUntil(t, "dm-Ok");
    ++confirmed;
  }
}

// A plain loopback socket pair: the sender writes bytes, the receiver
// reads them into its sink.
double RawLoopback(int64_t bytes, const std::function<void(const char*, size_t)>& sink,
                   const std::function<size_t(char*, size_t)>& source) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(ls, 1);
  socklen_t len = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  auto start = Clock::now();
  std::thread sender([&] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::vector<char> buf(1 << 20);
    for (int64_t left = bytes; left > 0;) {
      size_t n = source(buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      for (size_t off = 0; off < n;) off += static_cast<size_t>(write(s, buf.data() + off, n - off));
      left -= static_cast<int64_t>(n);
    }
    close(s);
  });
  int c = accept(ls, nullptr, nullptr);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) sink(buf.data(), static_cast<size_t>(n));
  sender.join();
  close(c);
  close(ls);
  return Seconds(start);
}

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

double CpTree(const std::string& from, const std::string& to) {
  Run("rm -rf " + to);
  Run("sync");
  auto start = Clock::now();
  Run("cp -r " + from + " " + to);
  return Seconds(start);
}

void MakeTree(const std::string& root, const Payload& p) {
  Run("rm -rf " + root);
  mkdir(root.c_str(), 0755);
  for (const std::string& name : p.names) {
    std::string path = root + "/" + name;
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << p.content;
  }
}

// User and system time of the whole process (both sides) so far.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long MaxRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

template <typename F>
double Best(int runs, F f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int small = argc > 2 ? std::atoi(argv[2]) : 10000;
  std::string cases = argc > 3 ? argv[3] : "large,small,parallel,delta";
  auto want = [&](const char* c) { return ("," + cases + ",").find(std::string(",") + c + ",") != std::string::npos; };
  char tmpl[] = "/tmp/transfer_bench_XXXXXX";
  dir = mkdtemp(tmpl);
  std::string ws = dir + "/ws";
  mkdir(ws.c_str(), 0755);

  Payload large;
  large.names = {"large.bin"};
  large.content.resize(static_cast<size_t>(mib) << 20);
  // Random bytes (xorshift): content a chunker cuts as it would real data.
  uint64_t x = 88172645463325252ull;
  for (char& c : large.content) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  large.digest = Md5Hex(large.content);
  Payload tree;
  tree.content.assign(4096, 'f');
  for (int i = 0; i < small; ++i) tree.names.push_back("d" + std::to_string(i / 100) + "/f" + std::to_string(i));
  tree.digest = Md5Hex(tree.content);
  int64_t treeBytes = static_cast<int64_t>(tree.content.size()) * small;

  std::printf("%-44s %10s %10s %8s\n", "case", "seconds", "baseline", "ratio");
  auto row = [](const char* name, double t, double base, bool higherIsBetter = false) {
    std::printf("%-44s %10.3f %10.3f %8.2f\n", name, t, base, higherIsBetter ? base / t : t / base);
  };

  if (want("large")) {
    // Receive of one large file.
    long rssBefore = MaxRssMiB();
    double recvLarge = Best(3, [&] {
      Run("rm -rf " + ws + " && mkdir " + ws);
      Server server([&](RpcTransport& t, int) { SendFiles(t, large, ws, 0, 1, 1); });
      auto start = Clock::now();
      RunSync(server.port, ws);
      return Seconds(start);
    });
    long rssAfter = MaxRssMiB();
    double rawLarge = Best(3, [&] {
      std::string out = dir + "/raw.bin";
      int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      MD5 md5;
      size_t at = 0;
      double t = RawLoopback(
          static_cast<int64_t>(large.content.size()),
          [&](const char* b, size_t n) {
            md5.Update(reinterpret_cast<const unsigned char*>(b), n);
            if (write(fd, b, n) < 0) std::perror("write");
          },
          [&](char* b, size_t n) {
            std::copy(large.content.data() + at, large.content.data() + at + n, b);
            at += n;
            return n;
          });
      close(fd);
      return t;
    });
    row("receive 1 file (speed ratio, goal >= 0.8)", recvLarge, rawLarge, true);
    std::printf("%-44s %10ld MiB (the large content itself: %lld MiB)\n", "  peak memory grew by", rssAfter - rssBefore,
                static_cast<long long>(mib));

    // Send of the same large file.
    double sendLarge = Best(3, [&] {
      Server server([&](RpcTransport& t, int) { AskFiles(t, large, ws); });
      auto start = Clock::now();
      RunSync(server.port, ws);
      return Seconds(start);
    });
    double rawSendLarge = Best(3, [&] {
      std::string in = ws + "/large.bin";
      int fd = open(in.c_str(), O_RDONLY);
      MD5 md5;
      double t = RawLoopback(
          static_cast<int64_t>(large.content.size()), [&](const char*, size_t) {},
          [&](char* b, size_t n) {
            ssize_t got = read(fd, b, n);
            md5.Update(reinterpret_cast<const unsigned char*>(b), static_cast<size_t>(got));
            return static_cast<size_t>(got);
          });
      close(fd);
      return t;
    });
    row("send 1 file (speed ratio, goal >= 0.8)", sendLarge, rawSendLarge, true);
    unlink((ws + "/large.bin").c_str());
  }

  // Many small files, one connection and four.
  MakeTree(dir + "/tree", tree);
  auto receiveTree = [&] {
    Run("rm -rf " + ws + " && mkdir " + ws);
    Server server([&](RpcTransport& t, int) { SendFiles(t, tree, ws, 0, tree.names.size(), 1); });
    auto start = Clock::now();
    RunSync(server.port, ws);
    return Seconds(start);
  };
  if (want("small")) {
    double cp = Best(3, [&] { return CpTree(dir + "/tree", dir + "/copy"); });
    double rawTree = Best(3, [&] {
      return RawLoopback(treeBytes, [](const char*, size_t) {}, [](char*, size_t n) { return n; });
    });
    double recvTree = Best(3, receiveTree);
    row("receive small files (time ratio, goal <= 1.5)", recvTree, cp + rawTree);
    auto sendTree = [&](size_t ahead) {
      return Best(3, [&] {
        Server server([&](RpcTransport& t, int) { AskFiles(t, tree, ws, ahead); });
        auto start = Clock::now();
        RunSync(server.port, ws);
        return Seconds(start);
      });
    };
    row("send small files, 32 asks ahead (time ratio, goal <= 1.5)", sendTree(32), cp + rawTree);
    row("send small files, one ask at a time (time ratio)", sendTree(1), cp + rawTree);
  }
  if (want("parallel")) {
    // Four connections, each given every fourth file (so all four write
    // the same folder at once) or a quarter of the tree in one piece (each
    // its own folders); one connection between them, so all three see the
    // same load.
    auto receiveOnFour = [&](bool interleaved) {
      Run("rm -rf " + ws + " && mkdir " + ws);
      Server server([&](RpcTransport& t, int n) {
        if (n == 0) {
          SendFrame(t, {{"token", StrRef("tok")}, {"peer", StrRef("4")}, {"func", StrRef("client-ReceiveFiles")}});
          Error re, se;
          t.Flush(&re, &se);
          return;
        }
        size_t count = tree.names.size(), share = static_cast<size_t>(n - 1);
        if (interleaved)
          SendFiles(t, tree, ws, share, count, 4);
        else
          SendFiles(t, tree, ws, share * count / 4, (share + 1) * count / 4, 1);
      });
      auto start = Clock::now();
      RunSync(server.port, ws);
      return Seconds(start);
    };
    double one = 1e30, mixed = 1e30, apart = 1e30, oneCpu = 0, mixedCpu = 0, apartCpu = 0;
    auto timed = [](double& best, double& cpu, const std::function<double()>& f) {
      double before = CpuSeconds();
      best = std::min(best, f());
      cpu += CpuSeconds() - before;
    };
    for (int round = 0; round < 3; ++round) {
      timed(mixed, mixedCpu, [&] { return receiveOnFour(true); });
      timed(one, oneCpu, receiveTree);
      timed(apart, apartCpu, [&] { return receiveOnFour(false); });
    }
    row("receive small files on 4 connections, every fourth file (x faster, goal >= 2.5)", mixed, one, true);
    row("receive small files on 4 connections, a quarter each (x faster, goal >= 2.5)", apart, one, true);
    std::printf("%-44s %.3f / %.3f / %.3f (one / every fourth / a quarter; both sides, mean of 3)\n",
                "  processor seconds", oneCpu / 3, mixedCpu / 3, apartCpu / 3);
  }

  // Delta transfer: the chunks of a new revision that the old one lacks,
  // with 1 % of the file changed in one place.
  if (want("delta")) {
    std::string oldPath = dir + "/old.bin", newPath = dir + "/new.bin";
    std::ofstream(oldPath, std::ios::binary) << large.content;
    std::string changed = large.content;
    size_t span = changed.size() / 100, at = changed.size() / 3;
    for (size_t i = at; i < at + span; ++i) changed[i] = static_cast<char>(~changed[i]);
    std::ofstream(newPath, std::ios::binary) << changed;
    ChunkMap oldMap, newMap;
    Error e;
    StrRef op(oldPath.c_str()), np(newPath.c_str());
    auto start = Clock::now();
    oldMap.Create(&op, &e);
    newMap.Create(&np, &e);
    double mapTime = Seconds(start);
    std::unique_ptr<VVarArray> missing(newMap.Diff(oldMap, &e));
    int64_t bytes = 0;
    for (int i = 0; i < missing->Count(); ++i) bytes += static_cast<ChunkMap::Chunk*>(missing->Get(i))->size;
    std::printf("%-44s %9.2f %% of %lld MiB in %d of %zu chunks (both maps built in %.2f s)\n",
                "delta: chunks sent for 1 % changed (goal < 3 %)", 100.0 * static_cast<double>(bytes) / static_cast<double>(changed.size()),
                static_cast<long long>(mib), missing->Count(), newMap.ChunkCount(), mapTime);
  }
  Run("rm -rf " + dir);
  return 0;
}
