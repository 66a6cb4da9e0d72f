// The thumbnail service under hostile load from local processes: more idle
// connections than it has descriptors, clients that never finish a request,
// and many picture bombs at once. The service is run as a child with its own
// descriptor limit; it must neither end nor stop answering others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness/run.h"
#include "vistaloom/service.h"

namespace vistaloom_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Connections held open by the test, closed however it ends.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() { CloseAll(); }
  void CloseAll() {
    for (int fd : fds) close(fd);
    fds.clear();
  }
};

class Loaded : public testing::Test {
 protected:
  void Start(int descriptorLimit) {
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "work/repo/.git");
    Service::Options options;
    options.args = {"-port", "0"};
    options.env = {{"TMPDIR", dir_ / "tmp"}};
    options.input = dir_ / "status.json" + "\n";
    options.descriptorLimit = descriptorLimit;
    service_ = std::make_unique<Service>(options);
    std::string text = WaitForFile(dir_ / "status.json");
    ASSERT_FALSE(text.empty()) << "no status record";
    std::string address = json::parse(text)["port"];
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }

  // Asks for the folder picture until it comes (a few tries: the service may
  // be closing older connections to make room).
  int AskForFolder() {
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/get_thumbnail?url=" +
                      EncodeTwice(dir_ / "work/repo");
    int status = 0;
    for (int i = 0; i < 50 && status != 200; ++i) {
      status = Curl({"--max-time", "60", url}).status;
      if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status;
  }

  harness::TempDir dir_;
  std::unique_ptr<Service> service_;
  int port_ = 0;
};

// True when the server has closed the socket (possibly after a short answer).
bool closedByServer(int fd) {
  char chunk[512];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

TEST_F(Loaded, IdleConnectionsPastTheDescriptorLimitNeitherEndNorBlockTheService) {
  constexpr int kLimit = 128;
  constexpr int kIdle = 300;
  ASSERT_NO_FATAL_FAILURE(Start(kLimit));
  Sockets idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    idle.fds.push_back(fd);
  }
  EXPECT_EQ(AskForFolder(), 200) << "answered while " << kIdle << " idle connections are open";
  EXPECT_TRUE(service_->Running());

  // The connections past the limit were closed to make room.
  int closed = 0;
  for (int round = 0; round < 300 && closed < kIdle - kLimit; ++round) {
    closed = 0;
    for (int fd : idle.fds) closed += closedByServer(fd) ? 1 : 0;
    if (closed < kIdle - kLimit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(closed, kIdle - kLimit);

  idle.CloseAll();
  EXPECT_EQ(AskForFolder(), 200) << "answered after they closed";
  EXPECT_EQ(service_->Stop(SIGTERM), 0);
  EXPECT_EQ(service_->Rest(), "{\"message\":\"Server shut down successfully\"}\n");
}

TEST_F(Loaded, RequestHeadThatNeverEndsIsCutOff) {
  ASSERT_NO_FATAL_FAILURE(Start(0));
  struct Case {
    std::string name, sent;
  } cases[] = {
      {"nothing sent", ""},
      {"half a request head", "GET /get_thumbnail?url=%252F HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
  };
  Sockets held;
  for (const Case& c : cases) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
  }
  for (size_t i = 0; i < held.fds.size(); ++i) {
    std::string received;
    EXPECT_TRUE(WaitForClose(held.fds[i], &received)) << cases[i].name << ": still open after a minute";
    EXPECT_EQ(received, "") << cases[i].name;
  }
  EXPECT_EQ(AskForFolder(), 200);
  EXPECT_EQ(service_->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vistaloom_test
