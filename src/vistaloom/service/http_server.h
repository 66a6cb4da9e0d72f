// The connection layer of the thumbnail service: a listener on the IPv4
// loopback address, one thread per connection, HTTP/1.1 with keep-alive,
// request parsing with bounded headers and bodies, and a graceful shutdown
// that lets requests in flight finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "vistaloom/service/handler.h"

namespace service {

// Request bodies above this many bytes are answered 413 without being read.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderBytes = 16 * 1024;

class HttpServer {
 public:
  using HandlerFn = std::function<Response(const Request&)>;

  explicit HttpServer(HandlerFn handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on 127.0.0.1:port (0: a free port). Returns the
  // failure text, or "" when listening.
  std::string Listen(int port);
  // The bound address, such as "127.0.0.1:8080".
  std::string Address() const;
  int Port() const { return port_; }

  // Accepts connections until Shutdown. Returns "" after a shutdown, or the
  // text of the failure that stopped it.
  std::string Serve();

  // Stops accepting, closes idle connections and waits for the requests in
  // flight to be answered. False when they were not done by the deadline.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Connection {
    int fd = -1;
    bool busy = false;
  };
  void serveConnection(int fd);
  bool beginRequest(Connection* connection);
  void endRequest(Connection* connection);

  HandlerFn handler_;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<Connection*> connections_;
  bool stopping_ = false;
};

}  // namespace service
