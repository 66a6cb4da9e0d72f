// The thumbnail service under hostile load from local processes: more idle
// connections than it has descriptors, clients that never finish a request,
// and many picture bombs at once. The service is run as a child with its own
// descriptor limit; it must neither end nor stop answering others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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
  void Start(int descriptorLimit, std::map<std::string, std::string> env = {}) {
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "work/repo/.git");
    Service::Options options;
    options.args = {"-port", "0"};
    options.env = env;
    options.env["TMPDIR"] = dir_ / "tmp";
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

  // The status line of a GET of the thumbnail of `path`, on a connection of
  // its own. A request may wait long in the workers' queue behind pictures
  // that each wait seconds for decode memory: the patience is a hang guard.
  std::string StatusOf(const std::string& path) {
    std::string response = RawRequest(port_, "GET /get_thumbnail?maxSize=64&url=" + EncodeTwice(path) +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                                 "\r\nConnection: close\r\n\r\n",
                                      false, 600);
    return response.substr(0, response.find("\r\n"));
  }

  harness::TempDir dir_;
  std::unique_ptr<Service> service_;
  int port_ = 0;
};

std::string bigEndian(uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
  return bigEndian(uint32_t(data.size())) + body + bigEndian(crc);
}

// A true PNG of width x height transparent pixels: a small file that decodes
// to width * height * 4 bytes.
std::string blankPng(uint32_t width, uint32_t height) {
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string row(1 + size_t(width) * 4, '\0'), idat;
  char out[1 << 16];
  for (uint32_t y = 0; y <= height; ++y) {
    bool last = y == height;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : uInt(row.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x06\0\0\0", 5);
  return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header) + pngChunk("IDAT", idat) + pngChunk("IEND", "");
}

// The peak resident memory of a process, in bytes.
int64_t peakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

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

TEST_F(Loaded, RequestsSentAheadAreAllAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start(0));
  std::string one = "GET /get_thumbnail?maxSize=16&url=" + EncodeTwice(dir_ / "work/repo") +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Few enough that all of them fit the socket buffers whatever the answers hold.
  constexpr int kRequests = 300;
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += one + (i + 1 == kRequests ? "Connection: close\r\n\r\n" : "\r\n");
  std::string response = RawRequest(port_, all);
  int answered = 0;
  for (size_t at = response.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = response.find("HTTP/1.1 200 OK", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_TRUE(service_->Running());
}

TEST_F(Loaded, ManyPictureBombsAtOnceStayWithinTheDecodeBudget) {
  // Decodes running at once hold at most 256 MiB; 64 MiB more covers the rest
  // of the requests and the sanitizers' bookkeeping, whose quarantine of freed
  // memory is kept small here so that the peak shows what is really held.
  constexpr int64_t kCeiling = int64_t(320) << 20;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  std::string asan = std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=16";
  ASSERT_NO_FATAL_FAILURE(Start(0, {{"ASAN_OPTIONS", asan}}));
  // 144 MB of pixels each, in a 140 KB file.
  harness::WriteFile(dir_ / "work/bomb.png", blankPng(6000, 6000));
  // 120 MB whose header claims more pixels than any picture may have: refused
  // before it is read.
  {
    std::ofstream big(dir_ / "work/big.png", std::ios::binary);
    std::string header = bigEndian(30000) + bigEndian(30000) + std::string("\x08\x06\0\0\0", 5);
    big << "\x89PNG\r\n\x1a\n" << pngChunk("IHDR", header);
  }
  fs::resize_file(dir_ / "work/big.png", 120u << 20);
  EXPECT_EQ(StatusOf(dir_ / "work/repo"), "HTTP/1.1 200 OK");
  int64_t before = peakMemory(service_->Pid());
  ASSERT_GT(before, 0);

  struct Ask {
    std::string path;
    std::string status;
  };
  std::vector<Ask> asks;
  // 64 at once want 56 x 144 MB, far past the budget. The event loops read
  // every request at once; the decodes queue for the workers.
  for (int i = 0; i < 64; ++i) asks.push_back({dir_ / (i % 8 == 7 ? "work/big.png" : "work/bomb.png"), ""});
  std::vector<std::thread> clients;
  for (Ask& ask : asks) clients.emplace_back([&] { ask.status = StatusOf(ask.path); });
  for (std::thread& client : clients) client.join();

  int decoded = 0;
  for (const Ask& ask : asks) {
    // Busy is a fair answer to a bomb; an icon (or the picture) is 200.
    EXPECT_TRUE(ask.status == "HTTP/1.1 200 OK" || ask.status == "HTTP/1.1 503 Service Unavailable") << ask.status;
    decoded += ask.status == "HTTP/1.1 200 OK" && ask.path.ends_with("bomb.png") ? 1 : 0;
  }
  EXPECT_GT(decoded, 0) << "some bombs were decoded, one after another";
  int64_t grown = peakMemory(service_->Pid()) - before;
  EXPECT_LT(grown, kCeiling) << "peak memory grew by " << (grown >> 20) << " MiB";
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(StatusOf(dir_ / "work/repo"), "HTTP/1.1 200 OK");
  EXPECT_EQ(service_->Stop(SIGTERM), 0);
}

// Large pictures waiting for decode memory hold no worker thread and leave
// the small requests their own room: with 40 requests at once for a picture
// of 36 megapixels (a 140 KB file, one decode of which fills what large
// pictures may hold), a small picture and a plain folder are answered while
// most of the large ones still wait.
TEST_F(Loaded, SmallRequestsAreAnsweredWhileLargeOnesWait) {
  ASSERT_NO_FATAL_FAILURE(Start(0));
  harness::WriteFile(dir_ / "work/large.png", blankPng(6000, 6000));
  harness::WriteFile(dir_ / "work/small.png", blankPng(64, 64));
  fs::create_directories(dir_ / "work/plain");
  constexpr int kLarge = 40;
  std::atomic<int> largeDone{0};
  std::vector<std::string> largeStatus(kLarge);
  std::vector<std::thread> clients;
  for (std::string& status : largeStatus) {
    clients.emplace_back([&] {
      status = StatusOf(dir_ / "work/large.png");
      ++largeDone;
    });
  }
  // Only so that the large ones are in flight first; nothing is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  struct Small {
    std::string path, status;
    int largeWaiting = 0;
  } smalls[] = {{dir_ / "work/small.png", "", 0}, {dir_ / "work/plain", "", 0}};
  for (Small& small : smalls) {
    small.status = StatusOf(small.path);
    small.largeWaiting = kLarge - largeDone;
  }
  for (std::thread& client : clients) client.join();
  for (const Small& small : smalls) {
    EXPECT_EQ(small.status, "HTTP/1.1 200 OK") << small.path;
    EXPECT_GT(small.largeWaiting, kLarge / 2) << small.path << " was answered only after most large ones";
  }
  int made = 0;
  for (const std::string& status : largeStatus) {
    EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable") << status;
    made += status == "HTTP/1.1 200 OK" ? 1 : 0;
  }
  EXPECT_GT(made, 0) << "large pictures are made one after another";
  std::cout << made << " of " << kLarge << " large pictures made; the small ones were answered with "
            << smalls[0].largeWaiting << " and " << smalls[1].largeWaiting << " large ones waiting\n";
  EXPECT_TRUE(service_->Running());
}

// A 21 KB asset package whose embedded picture is one row of 6300 pixels,
// shown as a square of that row (159 MB as pixels). Many at once are answered
// with the picture or as busy, and the service's memory grows by no more than
// the decode budget and what a request needs besides.
TEST_F(Loaded, AssetStripsAtOnceStayWithinTheDecodeBudget) {
  constexpr int64_t kCeiling = int64_t(320) << 20;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  std::string asan = std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=16";
  ASSERT_NO_FATAL_FAILURE(Start(0, {{"ASAN_OPTIONS", asan}}));
  std::string strip = blankPng(6300, 1);
  harness::WriteFile(dir_ / "work/strip.uasset", std::string(21000 - strip.size(), 'x') + strip);
  EXPECT_EQ(StatusOf(dir_ / "work/repo"), "HTTP/1.1 200 OK");
  int64_t before = peakMemory(service_->Pid());
  ASSERT_GT(before, 0);

  std::vector<std::string> statuses(16);
  std::vector<std::thread> clients;
  for (std::string& status : statuses) clients.emplace_back([&] { status = StatusOf(dir_ / "work/strip.uasset"); });
  for (std::thread& client : clients) client.join();
  int answered = 0;
  for (const std::string& status : statuses) {
    EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable") << status;
    answered += status == "HTTP/1.1 200 OK" ? 1 : 0;
  }
  EXPECT_GT(answered, 0);
  int64_t grown = peakMemory(service_->Pid()) - before;
  std::cout << answered << " of 16 answered with the picture; peak memory grew by " << (grown >> 20) << " MiB\n";
  EXPECT_LT(grown, kCeiling) << "peak memory grew by " << (grown >> 20) << " MiB";
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(service_->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vistaloom_test
