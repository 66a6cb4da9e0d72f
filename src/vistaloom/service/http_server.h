// The connection layer of the thumbnail service: a listener on the IPv4
// loopback address, HTTP/1.1 with keep-alive, request parsing with bounded
// headers and bodies, and a graceful shutdown that lets requests in flight
// finish.
//
// Connections are spread over a few event loops, each run by one thread, and
// the listener has a loop of its own. A loop reads, parses and writes, and
// runs the handler, which answers quick requests at once; the slow rest of an
// answer (`Response::deferred`: reading and decoding a picture, a plug-in, a
// wait for decode memory) goes to a small pool of worker threads, and the
// loop writes the answer when it is made. So a slow picture holds up no other
// connection, the listener, the connection cap or the timeouts. The workers'
// queue holds at most one request per connection (a connection reads its next
// request only after answering the last), so the connection cap bounds it. A
// connection costs its socket and a little memory, never a thread or
// descriptors of its own. Any local process can connect, so what connections
// may hold is bounded:
// - at most `maxConnections` are open; a connection past that takes the
//   place of the one that has waited longest for its next request, and is
//   answered 503 when every connection is busy with a request;
// - a request head must arrive within `headerTimeout` of the connection or
//   of its first byte, and a kept-alive connection may wait `idleTimeout`
//   for its next request;
// - running out of descriptors when accepting makes room the same way and
//   tries again shortly, instead of failing;
// - answers waiting for clients that do not read them hold at most
//   `maxHeldAnswerBytes` together; past it, the connections whose answers
//   have waited longest are closed.
// Work that finds no room in the decode budget does not wait on a worker:
// it is put aside and run again once there may be room, so waiting large
// pictures never hold the threads that small requests need.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "vistaloom/service/handler.h"

namespace service {

// Request bodies above this many bytes are answered 413 without being read.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderBytes = 16 * 1024;

struct ServerLimits {
  // 0: from the process's descriptor limit, keeping room for the files the
  // handler opens, and at most 1024.
  size_t maxConnections = 0;
  // Event loops (one thread each) for the connections; 0: half as many as
  // the machine has processors, between 2 and 4.
  int threads = 0;
  // Threads that run the slow part of answers; 0: as many as the machine has
  // processors, between 2 and 8 (the work is mostly decoding).
  int workers = 0;
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds idleTimeout{60'000};
  // A response (or the rest of a request body) must move within this time.
  std::chrono::milliseconds transferTimeout{30'000};
  // How long work put aside for room (Response::roomFreed) may wait before
  // its busy answer is sent.
  std::chrono::milliseconds roomPatience{5'000};
  // The bytes of answers not yet taken by their clients, all connections
  // together: the service's memory budget.
  int64_t maxHeldAnswerBytes = int64_t(256) << 20;
};

class HttpServer {
 public:
  // Called on an event loop: returns the answer, or one whose `deferred`
  // work, run by a worker, makes it.
  using HandlerFn = std::function<Response(const Request&)>;

  explicit HttpServer(HandlerFn handler, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on 127.0.0.1:port (0: a free port). Returns the
  // failure text, or "" when listening.
  std::string Listen(int port);
  // The bound address, such as "127.0.0.1:8080".
  std::string Address() const;
  int Port() const { return port_; }

  // Runs the event loop until Shutdown. Returns "" after a shutdown, or the
  // text of the failure that stopped it.
  std::string Serve();

  // The bytes of answers written in part, waiting for their clients to read.
  int64_t HeldAnswerBytes() const;

  // Stops accepting (new connections are refused), closes connections that
  // wait for a request and waits for the requests in flight to be answered.
  // False when they were not done by the deadline.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;  // the event loop and the connections, in the .cpp

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace service
