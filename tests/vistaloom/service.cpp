/*
 * Starts the service as a child process with pipes on its standard input and output, and gives
 * tests the helpers to talk to it and to end it. The constructor spawns the child and writes its
 * input; ReadLine and Wait then share buffer_, so bytes read past one line are kept for the next
 * call and end up in rest_ once Wait has drained the output. Wait also sets pid_ to -1, which
 * keeps the destructor from killing or reaping a second time. The free functions work from a port,
 * path or descriptor and keep no state between calls.
 */
#include "vistaloom/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness/run.h"

extern char** environ;

namespace vistaloom_test {

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

std::string ServiceProgram() { return harness::BuiltProgram("bin/vistaloom"); }

Service::Service(const Options& options) {
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps the parent's ends out of the child. If the child inherited its own copy of
  // inPipe[1], closing in_ here would not give it an end of input.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so these ends survive the exec as
  // descriptors 0 and 1.
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  std::vector<std::string> argStore{ServiceProgram()};
  if (options.descriptorLimit > 0) {
    std::string limit = std::to_string(options.descriptorLimit);
    // A limit of 64 gives "/usr/bin/prlimit --nofile=64:64 -- program", which sets the soft and
    // the hard limit alike. prlimit then execs the program, so pid_ still names the service.
    argStore.insert(argStore.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
  }
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers refer into argStore, which must not change from here until the spawn.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    // The split is at the first '=', so a value that contains further ones stays whole.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // No test sees the developer's own plug-ins, thumbnail cache or port.
  env.erase("THUMBNAIL_PORT");
  env["XDG_CONFIG_HOME"] = "/nonexistent/vistaloom-test-config";
  env["XDG_CACHE_HOME"] = "/nonexistent/vistaloom-test-cache";
  // Applied last, so a test can override the two folders above or set THUMBNAIL_PORT again.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  // A separate loop, because growing envStore while taking pointers could move the strings.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, argStore[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here too. An outPipe[1] left open in this process would keep reads
  // of out_ from ever reaching the end of output.
  close(inPipe[0]);
  close(outPipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argStore[0]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (!options.input.empty()) (void)!write(in_, options.input.data(), options.input.size());
  if (options.closeInput) {
    close(in_);
    in_ = -1;
  }
}

Service::~Service() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

std::string Service::ReadLine() {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // Looks in the buffer before polling, since one read may have brought several lines. An
    // unfinished last line stays in buffer_, where Wait still picks it up for Rest().
    size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, int(left.count())) <= 0) return "";
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer_.append(chunk, size_t(n));
  }
}

int Service::Stop(int signal) {
  kill(pid_, signal);
  return Wait();
}

// Reads the output to its end before reaping: a child blocked on a full pipe would never exit.
int Service::Wait() {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{out_, POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0) {
      // SIGKILL is signal 9, so the return value below becomes 128 + 9 = 137.
      kill(pid_, SIGKILL);
      break;
    }
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer_.append(chunk, size_t(n));
  }
  rest_ = buffer_;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Service::Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::string WaitForFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path, std::ios::binary);
    // A file that is not there yet reads as empty, so it is simply tried again after the pause.
    std::string content((std::istreambuf_iterator<char>(in)), {});
    if (!content.empty()) return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, which callers are told to look at.
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool WaitForClose(int fd, std::string* received) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // Both an orderly end (0) and an error such as a reset (-1) count as closed.
    if (n <= 0) return true;
    if (received) received->append(chunk, size_t(n));
  }
}

std::string RawRequest(int port, const std::string& request, bool halfClose, int patienceSeconds) {
  int fd = Connect(port);
  if (fd < 0) return "";
  // A half-closed request leaves corked and goes out with the end of the
  // stream in one segment: the service never sees the request without it,
  // however the two threads are scheduled.
  int one = 1;
  if (halfClose) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (halfClose) shutdown(fd, SHUT_WR);
  std::string response;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit starts anew with each chunk, so it bounds a silence and not the whole response.
    if (poll(&p, 1, patienceSeconds * 1000) <= 0) break;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    response.append(chunk, size_t(n));
  }
  close(fd);
  return response;
}

CurlResult Curl(const std::vector<std::string>& args) {
  harness::TempDir dir;
  harness::RunOptions options;
  // Headers and body go to files, which leaves the status code alone on standard output.
  options.args = {"-s", "-D", dir / "headers", "-o", dir / "body", "-w", "%{http_code}"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  harness::RunResult run = harness::RunProgram("/usr/bin/curl", options);
  CurlResult result;
  result.status = std::atoi(run.out.c_str());
  result.headers = harness::ReadFile(dir / "headers");
  // Lower-cased as a whole, values included, so tests must search for lower-case text.
  std::transform(result.headers.begin(), result.headers.end(), result.headers.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  result.body = harness::ReadFile(dir / "body");
  return result;
}

std::string EncodeTwice(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += char(c);
    } else {
      char hex[8];
      // A space becomes "%2520": the first decoding gives "%20", the second the space. A slash
      // becomes "%252F".
      std::snprintf(hex, sizeof hex, "%%25%02X", c);
      out += hex;
    }
  }
  return out;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, which lets the kernel choose one; getsockname then tells
  // which.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace vistaloom_test
