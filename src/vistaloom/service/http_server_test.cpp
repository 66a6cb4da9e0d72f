#include "vistaloom/service/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace service {
namespace {

using std::chrono::seconds;
// Only a guard against a hang: nothing here waits this long when it works.
constexpr auto kHangGuard = seconds(60);

// A gate that slow work waits at until the test opens it.
class Gate {
 public:
  // Marks one arrival and waits for the opening; false when the guard ran out.
  bool Pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    expired_ = !changed_.wait_for(lock, kHangGuard, [this] { return open_; });
    return !expired_;
  }
  // True when a waiter gave up before the opening.
  bool Expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  bool WaitForArrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return arrived_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
  bool expired_ = false;
};

Response textResponse(const std::string& text) {
  Response response;
  response.Set("Content-Type", "text/plain");
  response.body = text;
  return response;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes; what came so far when the
// guard runs out.
std::string readToClose(int fd) {
  std::string received;
  char chunk[4096];
  auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, size_t(n));
  }
  return received;
}

// What the server sends until it has sent `end`, closed or the guard ran out.
std::string readUntil(int fd, const std::string& end) {
  std::string received;
  char chunk[4096];
  auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (!received.ends_with(end) && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, size_t(n));
  }
  return received;
}

std::string body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// A served HttpServer whose handler answers "/quick" at once and leaves
// "/slow/<name>" for a worker, which waits at the gate.
class Served : public testing::Test {
 protected:
  void Serve(ServerLimits limits) {
    server_ = std::make_unique<HttpServer>(
        [this](const Request& request) {
          if (request.target == "/big") return textResponse(std::string(kBigAnswer, 'b'));
          if (request.target.starts_with("/room/")) {
            // Made only once the test gives room; until then busy, and to
            // be run again when there is room.
            Response later;
            later.deferred = [this, name = request.target.substr(6)] {
              ++roomTries_;
              if (room_) return textResponse("made " + name);
              Response busy = textResponse("busy " + name);
              busy.status = 503;
              busy.roomFreed = [this] { return room_.load(); };
              return busy;
            };
            return later;
          }
          if (request.target.starts_with("/slow/")) {
            Response later;
            later.deferred = [this, name = request.target.substr(6)] {
              if (name == "throws") throw std::runtime_error("failed");
              return gate_.Pass() ? textResponse("slow " + name) : textResponse("gate never opened");
            };
            return later;
          }
          return textResponse("quick");
        },
        limits);
    ASSERT_EQ(server_->Listen(0), "");
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    gate_.Open();
    if (!server_) return;
    EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + kHangGuard));
    serving_.join();
    EXPECT_EQ(served_, "");
  }

  // A new connection that has sent a GET of `target`, asking to close after
  // the answer when `last`.
  int Send(const std::string& target, bool last = true) {
    int fd = connectTo(server_->Port());
    EXPECT_GE(fd, 0);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + (last ? "Connection: close\r\n" : "") + "\r\n";
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    return fd;
  }
  std::string Answer(int fd) {
    std::string received = readToClose(fd);
    close(fd);
    return received;
  }

  static constexpr size_t kBigAnswer = 8u << 20;
  std::atomic<bool> room_{false};
  std::atomic<int> roomTries_{0};
  Gate gate_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  std::string served_;
};

TEST_F(Served, ASlowAnswerHoldsNoOtherConnectionOfItsLoop) {
  // One loop serves both connections and the one worker is held.
  ASSERT_NO_FATAL_FAILURE(Serve({.threads = 1, .workers = 1}));
  int slow = Send("/slow/picture");
  ASSERT_TRUE(gate_.WaitForArrivals(1));

  for (int i = 0; i < 3; ++i) {
    std::string quick = Answer(Send("/quick"));
    EXPECT_EQ(quick.substr(0, quick.find("\r\n")), "HTTP/1.1 200 OK") << "quick request " << i;
    EXPECT_EQ(body(quick), "quick") << "quick request " << i;
    EXPECT_FALSE(gate_.Expired()) << "quick request " << i << " was answered only after the slow one gave up";
  }

  gate_.Open();
  std::string answer = Answer(slow);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(answer), "slow picture");
}

TEST_F(Served, SlowAnswersRunSideBySide) {
  ASSERT_NO_FATAL_FAILURE(Serve({.threads = 1, .workers = 3}));
  int first = Send("/slow/a");
  ASSERT_TRUE(gate_.WaitForArrivals(1));
  int second = Send("/slow/b");
  int third = Send("/slow/c");
  EXPECT_TRUE(gate_.WaitForArrivals(3)) << "a held job kept the others waiting";
  gate_.Open();
  EXPECT_EQ(body(Answer(first)), "slow a");
  EXPECT_EQ(body(Answer(second)), "slow b");
  EXPECT_EQ(body(Answer(third)), "slow c");
}

TEST_F(Served, SlowAnswersKeepTheirOrderOnAKeptAliveConnection) {
  ASSERT_NO_FATAL_FAILURE(Serve({.threads = 1, .workers = 2}));
  gate_.Open();
  int fd = connectTo(server_->Port());
  ASSERT_GE(fd, 0);
  std::string requests;
  const char* targets[] = {"/slow/1", "/quick", "/slow/2", "/slow/throws", "/slow/3"};
  for (const char* target : targets) requests += "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), ssize_t(requests.size()));
  std::string answers = Answer(fd);
  std::vector<std::string> bodies;
  for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
    size_t length = answers.find("Content-Length: ", at);
    ASSERT_NE(length, std::string::npos);
    size_t start = answers.find("\r\n\r\n", at) + 4;
    bodies.push_back(answers.substr(start, std::stoul(answers.substr(length + 16))));
  }
  std::vector<std::string> expected = {"slow 1", "quick", "slow 2", "{\"message\":\"Internal Server Error\"}\n",
                                       "slow 3", "quick"};
  EXPECT_EQ(bodies, expected);
}

TEST_F(Served, ShutdownWaitsForASlowAnswerInFlight) {
  ASSERT_NO_FATAL_FAILURE(Serve({.threads = 1, .workers = 1}));
  int slow = Send("/slow/late");
  ASSERT_TRUE(gate_.WaitForArrivals(1));
  // Not done while the gate is shut, however long it is given.
  EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now()));
  gate_.Open();
  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + kHangGuard));
  EXPECT_EQ(body(Answer(slow)), "slow late");
  serving_.join();
  server_.reset();
}

TEST_F(Served, ConnectionsPastTheCapCloseTheLongestWaitingOrAre503WhenAllAreBusy) {
  // One loop, so connections begin to wait in the order they connect.
  ASSERT_NO_FATAL_FAILURE(Serve({.maxConnections = 3, .threads = 1, .workers = 3}));
  int first = connectTo(server_->Port());
  ASSERT_GE(first, 0);
  int busy = Send("/slow/busy");
  ASSERT_TRUE(gate_.WaitForArrivals(1));
  int second = connectTo(server_->Port());
  ASSERT_GE(second, 0);

  // The connection waiting longest makes room, never the one being served.
  int third = connectTo(server_->Port());
  ASSERT_GE(third, 0);
  EXPECT_EQ(Answer(first), "") << "the longest waiting connection was not closed";
  int fourth = connectTo(server_->Port());
  ASSERT_GE(fourth, 0);
  EXPECT_EQ(Answer(second), "") << "the next longest waiting connection was not closed";

  // Every connection busy: the next one is told so.
  std::string request = "GET /slow/late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int fd : {third, fourth}) {
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  ASSERT_TRUE(gate_.WaitForArrivals(3));
  std::string refused = Answer(connectTo(server_->Port()));
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 503 Service Unavailable");

  gate_.Open();
  std::string served = Answer(busy);
  EXPECT_EQ(body(served), "slow busy");
  EXPECT_EQ(body(Answer(third)), "slow late");
  EXPECT_EQ(body(Answer(fourth)), "slow late");
}

TEST_F(Served, ShutdownClosesEveryWaitingConnectionOnEveryLoop) {
  ASSERT_NO_FATAL_FAILURE(Serve({.threads = 3, .workers = 1}));
  // Never sent a request, one half sent, one kept alive after an answer.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connectTo(server_->Port()));
  int partial = connectTo(server_->Port());
  ASSERT_EQ(send(partial, "GET /qu", 7, MSG_NOSIGNAL), 7);
  int kept = Send("/quick", false);
  ASSERT_TRUE(readUntil(kept, "\r\n\r\nquick").ends_with("quick"));

  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + kHangGuard));
  serving_.join();
  server_.reset();
  for (int fd : idle) EXPECT_EQ(Answer(fd), "");
  EXPECT_EQ(Answer(partial), "");
  EXPECT_EQ(Answer(kept), "");
}

// Work that waits for room in the decode budget is put aside: the one
// worker serves others meanwhile, and the work is made once there is room.
TEST_F(Served, WorkWaitingForRoomHoldsNoWorker) {
  ASSERT_NO_FATAL_FAILURE(Serve({.threads = 1, .workers = 1, .roomPatience = std::chrono::milliseconds(60'000)}));
  int first = Send("/room/a");
  int second = Send("/room/b");
  gate_.Open();
  EXPECT_EQ(body(Answer(Send("/slow/other"))), "slow other") << "served while two wait for room";
  for (int i = 0; i < 6000 && roomTries_ < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(roomTries_, 2) << "each tried once, then put aside without running again";
  room_ = true;
  EXPECT_EQ(body(Answer(first)), "made a");
  EXPECT_EQ(body(Answer(second)), "made b");
}

TEST_F(Served, WorkThatFindsNoRoomInTimeIsAnsweredBusy) {
  ASSERT_NO_FATAL_FAILURE(Serve({.threads = 1, .workers = 1, .roomPatience = std::chrono::milliseconds(100)}));
  std::string answer = Answer(Send("/room/c"));
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(answer), "busy c");
}

// Clients that ask for large answers and never read them: what their answers
// hold together stays within the limit, the connections whose answers have
// waited longest are closed, and the latest are answered whole when read.
TEST_F(Served, UnreadAnswersPastTheMemoryLimitCloseTheSlowestConnections) {
  constexpr int64_t kLimit = int64_t(20) << 20;
  ASSERT_NO_FATAL_FAILURE(Serve({.threads = 1, .maxHeldAnswerBytes = kLimit}));
  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // a slow reader's window
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(server_->Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    clients.push_back(fd);
    std::string request = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    // The answer has begun: its rest is held before the next one is taken up.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, int(std::chrono::milliseconds(kHangGuard).count())), 1);
  }
  for (int i = 0; i < 6000 && server_->HeldAnswerBytes() > kLimit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(server_->HeldAnswerBytes(), kLimit);
  for (int i = 0; i < 6; ++i) {
    size_t received = body(Answer(clients[size_t(i)])).size();
    if (i < 4) {
      EXPECT_LT(received, kBigAnswer) << "client " << i << " was not closed";
    } else {
      EXPECT_EQ(received, kBigAnswer) << "client " << i;
    }
  }
  EXPECT_EQ(server_->HeldAnswerBytes(), 0);
}

}  // namespace
}  // namespace service
