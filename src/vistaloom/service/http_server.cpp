#include "vistaloom/service/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpServer::HttpServer(HandlerFn handler) : handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

std::string HttpServer::Listen(int port) {
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  if (port < 0 || port > 65535) return where + "invalid port";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return where + "socket: " + std::strerror(errno);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::string error = where + "bind: " + std::strerror(errno);
    close(fd);
    return error;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    std::string error = where + "listen: " + std::strerror(errno);
    close(fd);
    return error;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(fd);
    return where + "pipe: " + std::strerror(errno);
  }
  listenFd_ = fd;
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  port_ = ntohs(address.sin_port);
  return "";
}

std::string HttpServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string HttpServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::string("poll: ") + std::strerror(errno);
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return "";
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Running out of descriptors or memory is passing: wait and go on.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return std::string("accept: ") + std::strerror(errno);
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
      std::thread([this, fd] { serveConnection(fd); }).detach();
    } catch (const std::system_error&) {
      close(fd);
    }
  }
}

bool HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  if (wakeWrite_ >= 0) (void)!write(wakeWrite_, "x", 1);
  for (Connection* connection : connections_) {
    if (!connection->busy) ::shutdown(connection->fd, SHUT_RDWR);
  }
  return changed_.wait_until(lock, deadline, [this] { return connections_.empty(); });
}

bool HttpServer::beginRequest(Connection* connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  connection->busy = true;
  return true;
}

void HttpServer::endRequest(Connection* connection) {
  std::lock_guard lock(mutex_);
  connection->busy = false;
}

namespace {

// The client has gone when its side of the connection reads as closed.
bool peerClosed(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

http::response<http::string_body> toBeast(const Response& response, unsigned version, bool keepAlive) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers) out.insert(name, value);
  out.body() = response.body;
  out.keep_alive(keepAlive);
  out.prepare_payload();
  return out;
}

}  // namespace

void HttpServer::serveConnection(int fd) {
  Connection connection{fd, false};
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    connections_.insert(&connection);
  }
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  beast::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) close(fd);
  beast::flat_buffer buffer;
  bool open = !ec;
  while (open) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::body_limit) {  // a declared length over the limit
        http::write(socket, toBeast(MessageResponse(413, "Request Entity Too Large"), 11, false), ec);
      } else if (ec == http::error::header_limit) {
        http::write(socket, toBeast(MessageResponse(431, "Request Header Fields Too Large"), 11, false), ec);
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof && buffer.size() > 0) {
        http::write(socket, toBeast(MessageResponse(400, "Bad Request"), 11, false), ec);
      }
      break;
    }
    if (!beginRequest(&connection)) break;
    auto& header = parser.get();
    if (parser.content_length() && *parser.content_length() > kMaxBodyBytes) {
      http::write(socket, toBeast(MessageResponse(413, "Request Entity Too Large"), header.version(), false), ec);
      endRequest(&connection);
      break;
    }
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, header.version()};
      http::write(socket, proceed, ec);
    }
    if (!parser.is_done()) http::read(socket, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::body_limit) {
        http::write(socket, toBeast(MessageResponse(413, "Request Entity Too Large"), header.version(), false), ec);
      } else {
        http::write(socket, toBeast(MessageResponse(400, "Bad Request"), header.version(), false), ec);
      }
      endRequest(&connection);
      break;
    }
    http::request<http::string_body> message = parser.release();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      request.headers.emplace(name, std::string(field.value()));  // the first of repeated fields counts
    }
    request.body = std::move(message.body());
    request.context.clientGone = [fd] { return peerClosed(fd); };
    bool keepAlive = message.keep_alive();
    Response response = handler_(request);
    http::write(socket, toBeast(response, message.version(), keepAlive), ec);
    endRequest(&connection);
    open = !ec && keepAlive;
    std::lock_guard lock(mutex_);
    if (stopping_) open = false;
  }
  socket.close(ec);
  std::lock_guard lock(mutex_);
  connections_.erase(&connection);
  changed_.notify_all();
}

}  // namespace service
