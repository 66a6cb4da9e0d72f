#include "vistaloom/service/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kConnectionCeiling = 1024;
// Pause before accepting again after the process ran out of descriptors.
constexpr auto kAcceptRetry = std::chrono::milliseconds(20);
constexpr size_t kReadChunk = 4096;
// How often connections are checked for overdue reads and writes.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);

size_t connectionsForDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kConnectionCeiling;
  size_t descriptors = size_t(limit.rlim_cur);
  // Requests open files and plug-ins hold descriptors of their own.
  size_t reserve = std::min<size_t>(descriptors / 2, 96);
  return std::clamp<size_t>(descriptors - reserve, 1, kConnectionCeiling);
}

int threadsForMachine() { return std::clamp(int(std::thread::hardware_concurrency()), 2, 8); }
// Half as many loops as processors, at least two. The service listens on
// loopback only, so its clients run on the same machine: a loop that has to
// wait for a processor holds every connection it serves, and once the loops
// and the clients' threads outnumber the processors such waits make the
// slowest answers (a scheduler tick each). With half, the clients keep
// processors of their own.
int loopsForMachine() { return std::max(2, threadsForMachine() / 2); }

// The answer to a request whose handler failed.
Response internalError() { return MessageResponse(500, "Internal Server Error"); }

// The client has gone when its connection was reset. The end of its stream
// is no sign: a client may shut its sending side after the request and
// still read the answer. (One that closed altogether looks the same until
// the answer meets its reset; what it asked for is bounded like any other
// request.)
bool peerClosed(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

using BeastResponse = http::response<http::string_body>;

// Takes the body over rather than copying it (a picture is most of an
// answer's bytes).
std::shared_ptr<BeastResponse> toBeast(Response&& response, unsigned version, bool keepAlive) {
  auto out = std::make_shared<BeastResponse>(static_cast<http::status>(response.status), version);
  for (const auto& [name, value] : response.headers) out->insert(name, value);
  // Answers are pictures and JSON; a browser must never take them for a page.
  out->set("X-Content-Type-Options", "nosniff");
  out->body() = std::move(response.body);
  out->keep_alive(keepAlive);
  out->prepare_payload();
  return out;
}

Request toRequest(http::request<http::string_body>&& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace(name, std::string(field.value()));  // the first of repeated fields counts
  }
  request.body = std::move(message.body());
  return request;
}

bool outOfResources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// A fixed set of threads that run jobs in the order they came, and jobs put
// aside until a condition holds (room in the decode budget) or their time
// is up, which hold no thread meanwhile. Waking a
// sleeping thread costs more than a short job (a plug-in that answers in
// microseconds), so one thread that runs out of work looks for more for a
// moment before it sleeps, and a job wakes a sleeper only when no thread is
// looking: a stream of short jobs is run by a thread or two without a
// wake-up per job, while long ones (decodes) still get a thread each.
class WorkerPool {
 public:
  explicit WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  // Jobs still queued are dropped unrun; running ones finish first.
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    bool wake = sleeping_ > 0 && !looking_;
    lock.unlock();
    if (wake) wake_.notify_one();
  }

  // Runs `job` once `ready` holds (looked at whenever a job ends, and a few
  // times a second) or at `until`, whichever comes first.
  void Park(std::function<void()> job, std::function<bool()> ready, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    parked_.push_back(Parked{std::move(job), std::move(ready), until});
    lock.unlock();
    wake_.notify_one();  // a sleeper now sleeps with a timeout
  }

 private:
  static constexpr auto kLookFor = std::chrono::microseconds(100);
  static constexpr auto kParkedLook = std::chrono::milliseconds(20);

  struct Parked {
    std::function<void()> job;
    std::function<bool()> ready;
    Clock::time_point until;
  };

  // Moves parked jobs that may run now to the queue. Called with the lock.
  void unpark() {
    if (parked_.empty()) return;
    Clock::time_point now = Clock::now();
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->until <= now || it->ready()) {
        queue_.push_back(std::move(it->job));
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
    queued_.store(queue_.size(), std::memory_order_release);
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!queue_.empty()) {
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        // More wait and no thread is free to take them.
        bool wake = !queue_.empty() && sleeping_ > 0 && !looking_;
        lock.unlock();
        if (wake) wake_.notify_one();
        job();
        job = nullptr;  // what it holds goes before the lock is taken
        lock.lock();
        // The job may have handed back decode memory that a parked one needs.
        size_t before = queue_.size();
        unpark();
        if (queue_.size() > before + 1 && sleeping_ > 0) wake_.notify_all();
        continue;
      }
      if (!looking_) {
        looking_ = true;
        lock.unlock();
        for (auto until = Clock::now() + kLookFor;
             queued_.load(std::memory_order_acquire) == 0 && Clock::now() < until;) {
          std::this_thread::yield();
        }
        lock.lock();
        looking_ = false;
        if (!queue_.empty()) continue;
      }
      ++sleeping_;
      if (parked_.empty()) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || !parked_.empty(); });
      } else {
        wake_.wait_for(lock, kParkedLook, [this] { return stopping_ || !queue_.empty(); });
        unpark();
      }
      --sleeping_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::list<Parked> parked_;
  std::atomic<size_t> queued_{0};  // the queue's length, read without the lock while looking
  int sleeping_ = 0;
  bool looking_ = false;  // a thread looks for work before it sleeps
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

class Connection;

struct HttpServer::Impl {
  Impl(HandlerFn handlerFn, ServerLimits serverLimits)
      : handler(std::move(handlerFn)),
        limits(serverLimits),
        maxConnections(limits.maxConnections ? limits.maxConnections : connectionsForDescriptorLimit()),
        loops(makeLoops(limits.threads > 0 ? limits.threads : loopsForMachine())),
        workers(limits.workers > 0 ? limits.workers : threadsForMachine()),
        acceptor(*loops[0]),
        retry(*loops[0]),
        sweeper(*loops[0]) {}

  // The listener's loop, then one loop per thread for the connections.
  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(int threads) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (int i = 0; i <= threads; ++i) made.push_back(std::make_unique<asio::io_context>(1));
    return made;
  }
  asio::io_context& nextLoop() {
    next = next % (loops.size() - 1) + 1;
    return *loops[next];
  }
  void stop() {
    for (auto& loop : loops) loop->stop();
  }

  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  // Closes the connection that has waited longest for a request; false when
  // none waits.
  bool evictOldest();
  void sweep();
  void closed(Connection* connection);
  // Counts an answer of `bytes` that waits for its client; past the limit,
  // closes the connections whose answers have waited longest.
  void holdAnswer(Connection* connection, int64_t bytes);
  // Its answer was taken, or the connection closed.
  void answerTaken(Connection* connection);

  HandlerFn handler;
  ServerLimits limits;
  size_t maxConnections;
  // Each loop is run by one thread, so a connection needs no lock of its
  // own; the listener's loop never runs a handler, so accepting, making room
  // and the sweep go on while pictures are made.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Declared after the loops: destroyed first, it lets a running job end
  // (its hand-back to a loop then queues and is dropped) while the loops and
  // their sockets still exist.
  WorkerPool workers;
  size_t next = 0;  // the loop that took the last connection
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  asio::steady_timer sweeper;

  // Read by every request without the mutex: a lock that all loops take for
  // every request makes them wait for each other, and for long when its
  // holder is preempted.
  std::atomic<bool> stopping{false};

  // Taken only to open, close and sweep connections and to make room.
  std::mutex mutex;
  std::condition_variable changed;
  size_t open = 0;
  bool listenerClosed = false;
  std::string failure;
  std::list<std::weak_ptr<Connection>> connections;  // every open one
  int64_t heldAnswerBytes = 0;
  int64_t closingAnswerBytes = 0;  // held by connections chosen to be closed
};

// One client connection, served by the thread of its loop; the list places
// are guarded by the server's mutex.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl* server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), fd_(socket_.native_handle()) {}

  void Start() {
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  }

  // Closes the connection when it still waits for a request; else it may be
  // chosen again.
  void Evict() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (self->waitingForRequest_) return self->finish();
      std::lock_guard lock(self->server_->mutex);
      self->evictionChosen = false;
    });
  }

  // Since when (steady clock ticks) it waits for a request or reads a head;
  // 0 while a request is served.
  int64_t WaitingSince() const { return waitingSince_.load(std::memory_order_relaxed); }

  // Closes the connection when what it waits for is overdue.
  void CloseIfOverdue(Clock::time_point now) {
    if (!Overdue(now)) return;
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), now] {
      if (self->Overdue(now)) self->finish();
    });
  }
  bool Overdue(Clock::time_point now) const {
    int64_t deadline = deadline_.load(std::memory_order_relaxed);
    return deadline != 0 && deadline < now.time_since_epoch().count();
  }

  // Closes the connection when its answer still waits for the client.
  void CloseIfHolding() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (self->holding_) self->finish();
    });
  }

  // Guarded by the server's mutex.
  std::list<std::weak_ptr<Connection>>::iterator openAt;
  bool evictionChosen = false;  // closing it to make room was asked for
  int64_t heldBytes = 0;        // of an answer that waits for the client
  int64_t heldSince = 0;        // steady clock ticks
  bool closingForMemory = false;

 private:
  // A shutdown sets `stopping` before it asks every connection to close if
  // waiting, and that ask runs on this loop: either this sees `stopping` or
  // the ask comes after and finds the connection waiting.
  void waitForRequest() {
    if (server_->stopping.load()) return finish();
    waitingForRequest_ = true;
    waitingSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    idle_ = buffer_.size() == 0;
    expiresAfter(firstRequest_ || !idle_ ? server_->limits.headerTimeout : server_->limits.idleTimeout);
    readHead();
  }

  // Parses what has come, else reads more. The read is asynchronous but
  // tried at once when the socket may hold data (the reactor keeps track),
  // so a request that is there is answered without waiting on the loop, and
  // one that is not yet there costs no extra system call: after an answer
  // the socket is only read once readiness is reported.
  void readHead() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != http::error::need_more) return onHead(ec);
    }
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(beast::error_code ec, size_t n) {
    if (ec == asio::error::operation_aborted) return finish();
    if (ec == asio::error::eof) {
      return onHead(buffer_.size() > 0 ? http::error::partial_message : http::error::end_of_stream);
    }
    if (ec) return onHead(ec);
    buffer_.commit(n);
    if (idle_) {
      idle_ = false;
      expiresAfter(server_->limits.headerTimeout);  // the head has begun
    }
    readHead();
  }

  // No longer closed to make room; false when the server is stopping.
  bool beginRequest() {
    waitingForRequest_ = false;
    waitingSince_.store(0, std::memory_order_relaxed);
    return !server_->stopping.load();
  }

  void onHead(beast::error_code ec) {
    if (!beginRequest()) return finish();
    if (ec) {
      if (ec == http::error::body_limit) return answerAndClose(413, "Request Entity Too Large", 11);
      if (ec == http::error::header_limit) return answerAndClose(431, "Request Header Fields Too Large", 11);
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
          ec != asio::error::operation_aborted && buffer_.size() > 0) {
        return answerAndClose(400, "Bad Request", 11);
      }
      return finish();
    }
    firstRequest_ = false;
    auto& header = parser_->get();
    if (parser_->content_length() && *parser_->content_length() > kMaxBodyBytes) {
      return answerAndClose(413, "Request Entity Too Large", header.version());
    }
    if (parser_->is_done()) return handle();
    expiresAfter(server_->limits.transferTimeout);
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, header.version());
      http::async_write(socket_, *proceed, [self = shared_from_this(), proceed](beast::error_code ec, size_t) {
        if (ec) return self->finish();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      unsigned version = self->parser_->get().version();
      if (ec == http::error::body_limit) return self->answerAndClose(413, "Request Entity Too Large", version);
      if (ec) return self->answerAndClose(400, "Bad Request", version);
      self->handle();
    });
  }

  // The handler runs on this loop and answers quick requests at once; slow
  // work goes to the workers, and the loop serves its other connections
  // until the answer comes back. Nothing closes the connection meanwhile: it
  // is neither waiting for a request (eviction) nor under a deadline (the
  // sweep), so its descriptor stays this client's for clientGone.
  void handle() {
    http::request<http::string_body> message = parser_->release();
    unsigned version = message.version();
    bool keepAlive = message.keep_alive();
    Request request = toRequest(std::move(message));
    int fd = fd_;
    request.context.clientGone = [fd] { return peerClosed(fd); };
    deadline_.store(0, std::memory_order_relaxed);
    Response response;
    try {
      response = server_->handler(request);
    } catch (...) {
      response = internalError();
    }
    if (!response.deferred) return write(toBeast(std::move(response), version, keepAlive));
    auto work = std::make_shared<Deferred>(Deferred{shared_from_this(), std::move(response.deferred), version,
                                                    keepAlive, Clock::now() + server_->limits.roomPatience});
    server_->workers.Post([work] { runDeferred(work); });
  }

  struct Deferred {
    std::shared_ptr<Connection> connection;
    std::function<Response()> work;
    unsigned version;
    bool keepAlive;
    Clock::time_point until;  // when waiting for room ends with the busy answer
  };

  // On a worker: makes the answer, or puts the work aside until there may
  // be room for it.
  static void runDeferred(const std::shared_ptr<Deferred>& deferred) {
    Response done;
    try {
      done = deferred->work();
    } catch (...) {
      done = internalError();
    }
    Connection& self = *deferred->connection;
    if (done.roomFreed && Clock::now() < deferred->until && !self.server_->stopping.load()) {
      self.server_->workers.Park([deferred] { runDeferred(deferred); }, std::move(done.roomFreed), deferred->until);
      return;
    }
    auto answer = toBeast(std::move(done), deferred->version, deferred->keepAlive);
    asio::post(self.socket_.get_executor(), [self = deferred->connection, answer] { self->write(answer); });
  }

  void write(const std::shared_ptr<BeastResponse>& answer) {
    expiresAfter(server_->limits.transferTimeout);
    auto serializer = std::make_shared<http::serializer<false, http::string_body>>(*answer);
    beast::error_code ec;
    // Most answers fit the socket's buffer at once; the rest waits on the loop.
    while (!ec && !serializer->is_done()) http::write_some(socket_, *serializer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      holding_ = true;
      server_->holdAnswer(this, int64_t(answer->body().size()) + kHeadBytes);
      http::async_write(socket_, *serializer, [self = shared_from_this(), answer, serializer](beast::error_code ec, size_t) {
        self->afterWrite(ec, answer->keep_alive());
      });
      return;
    }
    afterWrite(ec, answer->keep_alive());
  }

  // What an answer's head takes besides its body, as counted.
  static constexpr int64_t kHeadBytes = 512;

  void afterWrite(beast::error_code ec, bool keepAlive) {
    if (holding_) {
      holding_ = false;
      server_->answerTaken(this);
    }
    if (ec || !keepAlive) return finish();
    // Requests sent ahead are taken one loop turn at a time, never by
    // recursion.
    if (buffer_.size() > 0) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
      return;
    }
    waitForRequest();
  }

  void answerAndClose(int status, const char* text, unsigned version) {
    write(toBeast(MessageResponse(status, text), version, false));
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    if (holding_) {
      holding_ = false;
      server_->answerTaken(this);
    }
    waitingForRequest_ = false;
    waitingSince_.store(0, std::memory_order_relaxed);
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    server_->closed(this);
  }

  // Deadlines are checked by the server's sweep rather than a timer per
  // operation: arming and cancelling a timer for every read and write costs
  // more than answering a small request.
  void expiresAfter(std::chrono::milliseconds timeout) {
    deadline_.store((Clock::now() + timeout).time_since_epoch().count(), std::memory_order_relaxed);
  }

  HttpServer::Impl* server_;
  tcp::socket socket_;
  std::atomic<int64_t> deadline_{0};  // steady clock ticks; 0: none
  std::atomic<int64_t> waitingSince_{0};
  int fd_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool firstRequest_ = true;
  bool idle_ = false;  // waiting for the first byte of a request
  bool waitingForRequest_ = false;
  bool holding_ = false;  // an answer waits for the client to read it
  bool closed_ = false;
};

void HttpServer::Impl::accept() {
  acceptor.async_accept(nextLoop().get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (stopping.load()) return;
  if (ec) {
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket) {
      std::lock_guard lock(mutex);
      failure = "accept: " + ec.message();
      stop();
      return;
    }
    // Out of descriptors or memory, or a connection that went away: passing.
    if (outOfResources(ec)) evictOldest();
    retry.expires_after(kAcceptRetry);
    retry.async_wait([this](beast::error_code waited) {
      if (!waited) accept();
    });
    return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  bool room;
  {
    std::lock_guard lock(mutex);
    room = open < maxConnections;
    if (room) ++open;
  }
  if (!room && evictOldest()) {
    std::lock_guard lock(mutex);
    ++open;
    room = true;
  }
  if (room) {
    auto connection = std::make_shared<Connection>(this, std::move(socket));
    {
      std::lock_guard lock(mutex);
      connection->openAt = connections.insert(connections.end(), connection);
    }
    connection->Start();
  } else {
    // Every connection is busy with a request: say so rather than queue.
    // The socket is new, so the short answer fits its buffer at once.
    static const std::string kBusy = [] {
      std::string body = MessageResponse(503, "Service Unavailable").body;
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) +
             "\r\nRetry-After: 1\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
    }();
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(kBusy), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  accept();
}

// A look through every connection, but only when the cap is reached: the
// requests themselves keep no ordered list that they would all have to lock.
bool HttpServer::Impl::evictOldest() {
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard lock(mutex);
    int64_t oldestSince = 0;
    for (const auto& weak : connections) {
      auto connection = weak.lock();
      if (!connection || connection->evictionChosen) continue;
      int64_t since = connection->WaitingSince();
      if (since != 0 && (!oldest || since < oldestSince)) {
        oldest = std::move(connection);
        oldestSince = since;
      }
    }
    if (!oldest) return false;
    oldest->evictionChosen = true;
  }
  oldest->Evict();
  return true;
}

void HttpServer::Impl::sweep() {
  sweeper.expires_after(kSweepInterval);
  sweeper.async_wait([this](beast::error_code ec) {
    if (ec) return;
    Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<Connection>> overdue;
    {
      std::lock_guard lock(mutex);
      for (const auto& weak : connections) {
        if (auto connection = weak.lock(); connection && connection->Overdue(now)) overdue.push_back(connection);
      }
    }
    for (auto& connection : overdue) connection->CloseIfOverdue(now);
    sweep();
  });
}

void HttpServer::Impl::holdAnswer(Connection* connection, int64_t bytes) {
  std::vector<std::shared_ptr<Connection>> slowest;
  {
    std::lock_guard lock(mutex);
    connection->heldBytes = bytes;
    connection->heldSince = Clock::now().time_since_epoch().count();
    heldAnswerBytes += bytes;
    // Oldest first, until what the others hold fits: a walk through every
    // connection, but only past the limit.
    while (heldAnswerBytes - closingAnswerBytes > limits.maxHeldAnswerBytes) {
      std::shared_ptr<Connection> oldest;
      for (const auto& weak : connections) {
        auto other = weak.lock();
        if (!other || other->heldBytes == 0 || other->closingForMemory) continue;
        if (!oldest || other->heldSince < oldest->heldSince) oldest = std::move(other);
      }
      if (!oldest) break;
      oldest->closingForMemory = true;
      closingAnswerBytes += oldest->heldBytes;
      slowest.push_back(std::move(oldest));
    }
  }
  for (auto& other : slowest) other->CloseIfHolding();
}

void HttpServer::Impl::answerTaken(Connection* connection) {
  std::lock_guard lock(mutex);
  heldAnswerBytes -= connection->heldBytes;
  if (connection->closingForMemory) closingAnswerBytes -= connection->heldBytes;
  connection->heldBytes = 0;
  connection->closingForMemory = false;
}

void HttpServer::Impl::closed(Connection* connection) {
  std::lock_guard lock(mutex);
  connections.erase(connection->openAt);
  --open;
  changed.notify_all();
}

HttpServer::HttpServer(HandlerFn handler, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

HttpServer::~HttpServer() { impl_->stop(); }

std::string HttpServer::Listen(int port) {
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  if (port < 0 || port > 65535) return where + "invalid port";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  beast::error_code ec;
  impl_->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
    return where + ec.message();
  }
  port_ = ntohs(address.sin_port);
  return "";
}

int64_t HttpServer::HeldAnswerBytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heldAnswerBytes;
}

std::string HttpServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string HttpServer::Serve() {
  asio::dispatch(impl_->acceptor.get_executor(), [this] {
    impl_->accept();
    impl_->sweep();
  });
  // The loop ends when the shutdown has closed every connection, or on a
  // failure of the listener.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : impl_->loops) guards.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> more;
  for (size_t i = 1; i < impl_->loops.size(); ++i) {
    more.emplace_back([loop = impl_->loops[i].get()] { loop->run(); });
  }
  impl_->loops[0]->run();
  for (std::thread& thread : more) thread.join();
  std::lock_guard lock(impl_->mutex);
  return impl_->failure;
}

bool HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& impl = *impl_;
  impl.stopping.store(true);
  // Those that serve a request close once it is answered.
  std::vector<std::shared_ptr<Connection>> waiting;
  {
    std::lock_guard lock(impl.mutex);
    for (const auto& weak : impl.connections) {
      if (auto connection = weak.lock()) waiting.push_back(std::move(connection));
    }
  }
  // Closing the listener makes new connections fail at once instead of
  // waiting in its queue.
  asio::dispatch(impl.acceptor.get_executor(), [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.retry.cancel();
    std::lock_guard lock(impl.mutex);
    impl.listenerClosed = true;
    impl.changed.notify_all();
  });
  for (auto& connection : waiting) connection->Evict();
  waiting.clear();
  std::unique_lock lock(impl.mutex);
  bool drained = impl.changed.wait_until(lock, deadline, [&impl] { return impl.open == 0 && impl.listenerClosed; });
  if (drained) impl.stop();
  return drained;
}

}  // namespace service
