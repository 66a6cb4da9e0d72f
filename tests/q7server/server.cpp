// q7server: a scripted version server for tests. It accepts one connection
// (loopback TCP, TLS, or standard input/output), plays the script's steps,
// answers the message layer's own functions itself, logs every frame in both
// directions as one JSON line, and always ends by itself.
//
// Exit status: 0 the script ran to its end with no fault; 1 a fault by the peer
// or an expectation not met (the log says which); 2 bad usage or setup.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <set>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "q7server/codec.h"
#include "q7server/depot.h"
#include "q7server/handlers.h"
#include "q7server/script.h"

namespace q7server {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

Clock::time_point g_deadline;
// A connection on which nothing arrives for this long is given up (0 = no limit).
int g_idleMs = 0;

// Internal control flow of one run; none of these leave the program.
struct TimeUp {};
struct PeerGone {
  std::string why;
};
struct Fault {
  std::string why;
};
// A handler dropped the connection on purpose (fault injection).
struct Dropped {};

int MsLeft() {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events`; throws TimeUp at the deadline and
// Fault when the idle limit passes first.
void WaitFd(int fd, short events) {
  auto idleEnd = Clock::now() + std::chrono::milliseconds(g_idleMs);
  for (;;) {
    int left = MsLeft();
    if (left == 0) throw TimeUp{};
    if (g_idleMs > 0 && Clock::now() >= idleEnd) {
      throw Fault{"idle limit of " + std::to_string(g_idleMs / 1000.0) + " s reached: the peer sent nothing"};
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, std::min(left, 500));
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw PeerGone{std::string("poll: ") + std::strerror(errno)};
  }
}

bool IsUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || (extra == 1 && c < 0xC2)) return false;
    if (i + extra >= s.size() && extra > 0) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// One JSON object per line, flushed at once so a test can read the log while
// the server still runs. Connections served at the same time share the file.
class LogFile {
 public:
  explicit LogFile(const std::string& path) : out_(path, std::ios::trunc) {}
  bool ok() const { return static_cast<bool>(out_); }
  // Values above this size are logged as their size and first 32 bytes.
  size_t valueLimit = 1 << 20;
  void Write(const json& line) { WriteLine(line.dump(-1, ' ', false, json::error_handler_t::replace)); }
  // A line already written as JSON.
  void WriteLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << line << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// The log as one connection writes it: with "conn" (its number from 0) in
// every line when the script serves more than one connection.
class Log {
 public:
  Log(LogFile& file, int conn) : file_(&file), conn_(conn) {}

  void Write(json line) {
    if (conn_ >= 0) line["conn"] = conn_;
    file_->Write(line);
  }
  void Event(const std::string& event, json extra = json::object()) {
    json line{{"event", event}};
    for (auto it = extra.begin(); it != extra.end(); ++it) line[it.key()] = it.value();
    Write(line);
  }
  void Frame(const char* dir, const Message& m, size_t payloadSize) { Frame(dir, m.vars, m.Func(), payloadSize); }
  void Frame(const char* dir, const std::vector<Var>& all, const std::string& func, size_t payloadSize) {
    // Every frame is logged, on the way to answering it: written straight,
    // the line costs a small part of building its document, and its bytes
    // are the document's. A text that is not plain UTF-8 takes the document.
    std::string line;
    if (FrameLine(dir, all, func, payloadSize, line)) {
      file_->WriteLine(line);
      return;
    }
    json vars = json::array();
    for (const Var& v : all) {
      json var{{"name", v.name}};
      if (v.value.size() > file_->valueLimit) {
        var["size"] = v.value.size();
        var["head"] = ToHex(v.value.substr(0, 32));
      } else if (IsUtf8(v.value)) {
        var["value"] = v.value;
      } else {
        var["hex"] = ToHex(v.value);
      }
      vars.push_back(std::move(var));
    }
    Write(json{{"dir", dir}, {"func", func}, {"size", payloadSize}, {"vars", std::move(vars)}});
  }

 private:
  // The line Frame's document gives, "conn" included; false when a text
  // cannot be written as it stands.
  bool FrameLine(const char* dir, const std::vector<Var>& all, const std::string& func, size_t payloadSize,
                 std::string& line) const {
    line = "{\"dir\":";
    if (!AppendJsonString(line, dir)) return false;
    line += ",\"func\":";
    if (!AppendJsonString(line, func)) return false;
    line += ",\"size\":" + std::to_string(payloadSize) + ",\"vars\":[";
    for (size_t i = 0; i < all.size(); ++i) {
      const Var& v = all[i];
      line += i == 0 ? "{\"name\":" : ",{\"name\":";
      if (!AppendJsonString(line, v.name)) return false;
      if (v.value.size() > file_->valueLimit) {
        line += ",\"size\":" + std::to_string(v.value.size()) + ",\"head\":\"" + ToHex(v.value.substr(0, 32)) + '"';
      } else if (IsUtf8(v.value)) {
        line += ",\"value\":";
        if (!AppendJsonString(line, v.value)) return false;
      } else {
        line += ",\"hex\":\"" + ToHex(v.value) + '"';
      }
      line += '}';
    }
    line += ']';
    if (conn_ >= 0) line += ",\"conn\":" + std::to_string(conn_);
    line += '}';
    return true;
  }

  LogFile* file_;
  int conn_;
};

// A connected byte stream: plain descriptors or a TLS session over a socket.
// While it waits for room to write it keeps reading into an inbox, as a
// duplex peer does, so a client that writes before it reads never deadlocks
// against a large answer.
class Channel {
 public:
  virtual ~Channel() = default;
  // Up to n bytes; 0 at the end of the stream.
  size_t Read(char* buf, size_t n) {
    if (inboxPos_ < inbox_.size()) {
      size_t take = std::min(n, inbox_.size() - inboxPos_);
      std::memcpy(buf, inbox_.data() + inboxPos_, take);
      inboxPos_ += take;
      if (inboxPos_ == inbox_.size()) {
        inbox_.clear();
        inboxPos_ = 0;
      }
      return take;
    }
    if (!inboxError_.empty()) throw Fault{inboxError_};
    if (inboxEof_) return 0;
    return ReadDirect(buf, n);
  }
  // Writes all n bytes in as few writes as the peer allows.
  virtual void Write(const char* p, size_t n) = 0;
  virtual void Close() = 0;
  virtual void SendCloseNotify() {}
  // Closes without any goodbye of the protocol below.
  virtual void Abort() { Close(); }

 protected:
  // Blocks until at least one byte or the end of the stream.
  virtual size_t ReadDirect(char* buf, size_t n) = 0;
  // Reads what can be read without waiting into the inbox.
  virtual void ReadAvailable() = 0;

  // Waits until `writeFd` takes bytes, reading from `readFd` meanwhile.
  void WaitWritable(int writeFd, int readFd) {
    for (;;) {
      int left = MsLeft();
      if (left == 0) throw TimeUp{};
      bool readToo = !inboxEof_ && inboxError_.empty() && inbox_.size() < kInboxLimit;
      pollfd p[2] = {{writeFd, POLLOUT, 0}, {readFd, POLLIN, 0}};
      int r = poll(p, readToo ? 2 : 1, std::min(left, 500));
      if (r < 0 && errno != EINTR) throw PeerGone{std::string("poll: ") + std::strerror(errno)};
      if (r <= 0) continue;
      if (readToo && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadAvailable();
      if (p[0].revents & (POLLOUT | POLLHUP | POLLERR)) return;
    }
  }

  static constexpr size_t kInboxLimit = 256u << 20;
  std::string inbox_;
  size_t inboxPos_ = 0;
  bool inboxEof_ = false;
  std::string inboxError_;
};

class FdChannel : public Channel {
 public:
  FdChannel(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {
    fcntl(readFd_, F_SETFL, fcntl(readFd_, F_GETFL) | O_NONBLOCK);
    if (writeFd_ != readFd_) fcntl(writeFd_, F_SETFL, fcntl(writeFd_, F_GETFL) | O_NONBLOCK);
  }
  ~FdChannel() override { Close(); }

  void Write(const char* p, size_t n) override {
    while (n > 0) {
      ssize_t r = write(writeFd_, p, n);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR) throw PeerGone{std::string("write: ") + std::strerror(errno)};
      WaitWritable(writeFd_, readFd_);
    }
  }
  void Close() override {
    if (readFd_ >= 0) close(readFd_);
    if (writeFd_ >= 0 && writeFd_ != readFd_) close(writeFd_);
    readFd_ = writeFd_ = -1;
  }

 protected:
  size_t ReadDirect(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = read(readFd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == ECONNRESET) return 0;
      if (errno != EAGAIN && errno != EINTR) throw PeerGone{std::string("read: ") + std::strerror(errno)};
      WaitFd(readFd_, POLLIN);
    }
  }
  void ReadAvailable() override {
    char buf[65536];
    ssize_t r = read(readFd_, buf, sizeof buf);
    if (r > 0) {
      inbox_.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || errno == ECONNRESET) {
      inboxEof_ = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      inboxError_ = std::string("read: ") + std::strerror(errno);
    }
  }

  int readFd_;
  int writeFd_;
};

std::string SslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

class TlsChannel : public Channel {
 public:
  TlsChannel(SSL_CTX* ctx, int fd, Log log) : fd_(fd), log_(log), ssl_(SSL_new(ctx)) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl_, fd_);
    // A write may be retried after reads in between (see WaitWritable).
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~TlsChannel() override { Close(); }

  // The handshake runs on first use, so a script that starts silent leaves the
  // client waiting in its own handshake.
  void Handshake() {
    if (done_) return;
    for (;;) {
      ERR_clear_error();
      int r = SSL_accept(ssl_);
      if (r == 1) break;
      if (!WaitForSession(r)) {
        std::string detail = SslErrors();
        throw Fault{"TLS handshake failed" + (detail.empty() ? std::string() : ": " + detail)};
      }
    }
    done_ = true;
    log_.Event("tls", {{"version", SSL_get_version(ssl_)}, {"cipher", SSL_get_cipher_name(ssl_)}});
  }

  size_t ReadDirect(char* buf, size_t n) override {
    Handshake();
    for (;;) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
      if (r > 0) return static_cast<size_t>(r);
      if (WaitForSession(r)) continue;
      if (EndOfStream(r)) return 0;
      throw Fault{"TLS read failed: " + SslErrors()};
    }
  }
  void ReadAvailable() override {
    char buf[65536];
    ERR_clear_error();
    int r = SSL_read(ssl_, buf, sizeof buf);
    if (r > 0) {
      inbox_.append(buf, static_cast<size_t>(r));
      return;
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (EndOfStream(r)) {
      inboxEof_ = true;
      return;
    }
    inboxError_ = "TLS read failed: " + SslErrors();
  }
  void Write(const char* p, size_t n) override {
    Handshake();
    while (n > 0) {
      ERR_clear_error();
      int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_WRITE) {
        WaitWritable(fd_, fd_);
      } else if (!WaitForSession(r)) {
        throw PeerGone{"TLS write failed: " + SslErrors()};
      }
    }
  }
  void Abort() override {
    notified_ = true;
    Close();
  }
  void SendCloseNotify() override {
    Handshake();
    ERR_clear_error();
    SSL_shutdown(ssl_);
    notified_ = true;
  }
  // Answers the peer's close notification with ours, as a TLS peer does; an
  // abrupt close (the "close" step) sends none.
  void Close() override {
    if (ssl_ && peerNotified_ && !notified_) SSL_shutdown(ssl_);
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // True, with the event logged, when the result `r` of a read is the end of
  // the peer's stream: its close notification, or a socket simply closed.
  bool EndOfStream(int r) {
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) {
      log_.Event("tls-close-notify-received");
      peerNotified_ = true;
      return true;
    }
    if ((err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) ||
        (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      log_.Event("tls-eof-without-close-notify");
      return true;
    }
    return false;
  }

  // Waits for the socket when the session asked to; false when the result
  // `r` of a session call is not such a request.
  bool WaitForSession(int r) {
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      WaitFd(fd_, POLLIN);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      WaitFd(fd_, POLLOUT);
    } else {
      return false;
    }
    return true;
  }

  int fd_;
  Log log_;
  SSL* ssl_;
  bool done_ = false;
  bool peerNotified_ = false;
  bool notified_ = false;
};

// The message stream over a channel: exact reads, buffered writes, and the
// raw-deflate switch of each direction (window bits -15, one never-ended
// stream per direction, every flush a full flush).
class Stream {
 public:
  explicit Stream(Channel& channel) : channel_(channel) {}
  ~Stream() {
    if (inflating_) inflateEnd(&zin_);
    if (deflating_) deflateEnd(&zout_);
  }

  void StartInflate() {
    if (inflating_) return;
    std::memset(&zin_, 0, sizeof zin_);
    if (inflateInit2(&zin_, -15) != Z_OK) throw Fault{"inflateInit2 failed"};
    inflating_ = true;
  }
  void StartDeflate() {
    if (deflating_) return;
    std::memset(&zout_, 0, sizeof zout_);
    if (deflateInit2(&zout_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw Fault{"deflateInit2 failed"};
    }
    deflating_ = true;
  }
  void SetDribble(bool on, long byteMs = 0) {
    dribble_ = on;
    dribbleMs_ = on ? byteMs : 0;
  }

  // Reads up to n bytes into `out` (appending); fewer only at the end of the stream.
  size_t Read(std::string& out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (inflating_) {
        if (plainPos_ < plain_.size()) {
          size_t take = std::min(n - got, plain_.size() - plainPos_);
          out.append(plain_, plainPos_, take);
          plainPos_ += take;
          got += take;
          continue;
        }
        plain_.clear();
        plainPos_ = 0;
        if (rawPos_ == raw_.size() && !Fill()) return got;
        Inflate();
        continue;
      }
      if (rawPos_ < raw_.size()) {
        size_t take = std::min(n - got, raw_.size() - rawPos_);
        out.append(raw_, rawPos_, take);
        rawPos_ += take;
        got += take;
        continue;
      }
      if (!Fill()) return got;
    }
    return got;
  }

  void Write(const std::string& bytes) {
    if (!deflating_) {
      pending_ += bytes;
      return;
    }
    Deflate(bytes, Z_NO_FLUSH);
  }

  void Flush() {
    if (deflating_) Deflate(std::string(), Z_FULL_FLUSH);
    if (pending_.empty()) return;
    // Cleared after the write, so its capacity serves the next message.
    struct Clear {
      std::string& s;
      ~Clear() { s.clear(); }
    } clear{pending_};
    if (!dribble_) {
      channel_.Write(pending_.data(), pending_.size());
      return;
    }
    for (char c : pending_) {
      channel_.Write(&c, 1);
      if (dribbleMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(dribbleMs_, MsLeft())));
    }
  }

  // Bytes straight to the channel, past compression (for malformed input).
  void WriteRaw(const std::string& bytes) {
    Flush();
    pending_ = bytes;
    bool deflating = deflating_;
    deflating_ = false;
    Flush();
    deflating_ = deflating;
  }

 private:
  bool Fill() {
    if (rawPos_ == raw_.size()) {
      raw_.clear();
      rawPos_ = 0;
    }
    char buf[65536];
    size_t r = channel_.Read(buf, sizeof buf);
    raw_.append(buf, r);
    return r > 0;
  }

  void Inflate() {
    char buf[65536];
    zin_.next_in = reinterpret_cast<Bytef*>(raw_.data() + rawPos_);
    zin_.avail_in = static_cast<uInt>(raw_.size() - rawPos_);
    do {
      zin_.next_out = reinterpret_cast<Bytef*>(buf);
      zin_.avail_out = sizeof buf;
      int r = inflate(&zin_, Z_SYNC_FLUSH);
      if (r == Z_STREAM_END) throw Fault{"the peer ended its compressed stream"};
      if (r != Z_OK && r != Z_BUF_ERROR) throw Fault{std::string("inflate failed: ") + (zin_.msg ? zin_.msg : "")};
      plain_.append(buf, sizeof buf - zin_.avail_out);
    } while (zin_.avail_out == 0);
    rawPos_ = raw_.size() - zin_.avail_in;
  }

  void Deflate(const std::string& bytes, int flush) {
    char buf[65536];
    zout_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zout_.avail_in = static_cast<uInt>(bytes.size());
    do {
      zout_.next_out = reinterpret_cast<Bytef*>(buf);
      zout_.avail_out = sizeof buf;
      int r = deflate(&zout_, flush);
      if (r != Z_OK && r != Z_BUF_ERROR) throw Fault{"deflate failed"};
      pending_.append(buf, sizeof buf - zout_.avail_out);
    } while (zout_.avail_out == 0 || zout_.avail_in > 0);
  }

  Channel& channel_;
  bool dribble_ = false;
  long dribbleMs_ = 0;
  bool inflating_ = false;
  bool deflating_ = false;
  z_stream zin_{};
  z_stream zout_{};
  std::string raw_;
  size_t rawPos_ = 0;
  std::string plain_;
  size_t plainPos_ = 0;
  std::string pending_;
};

bool IsDigits(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsBuiltin(const std::string& func) {
  return func == "protocol" || func == "flush1" || func == "flush2" || func == "compress1" ||
         func == "compress2" || func == "release" || func == "release2" || func == "echo";
}

// What the connections of one run share in depot mode: the handlers over
// the one depot, and how often each scripted command override was used.
struct DepotRun {
  Handlers* handlers = nullptr;
  std::mutex mu;
  std::vector<int> overrideUses;
};

// --- marks between connections ---
// Names set by "mark" steps, shared by every connection of the run, so that
// one connection's steps can wait ("await") for what another has done.
struct Marks {
  std::mutex mu;
  std::condition_variable changed;
  std::set<std::string> set;
};
Marks& RunMarks() {
  static Marks marks;
  return marks;
}

// One connection played through the script; in depot mode its commands then
// run through the script's overrides or the built-in handlers.
class Session : public Peer {
 public:
  Session(const Script& script, const std::vector<Step>& steps, Log log, Channel& channel, DepotRun* depot = nullptr,
          std::string address = "")
      : script_(script), steps_(steps), log_(log), channel_(channel), stream_(channel), depot_(depot),
        address_(std::move(address)) {}

  // Peer, for the handlers.
  void Send(const std::vector<Var>& vars) override { Send(vars, nullptr); }
  std::optional<Message> Reply() override {
    for (;;) {
      auto m = ReceiveAndRun();
      if (!m) return m;
      std::string func = m->Func();
      if (IsBuiltin(func)) continue;
      if (func.compare(0, 5, "user-") == 0) {
        // A pipelined command: it runs after the current one.
        commands_.push_back(std::move(*m));
        continue;
      }
      return m;
    }
  }
  void Event(const std::string& event, json extra) override { log_.Event(event, std::move(extra)); }
  void Problem(const std::string& what) override {
    ++problems_;
    log_.Event("error", {{"what", what}});
  }
  void Drop() override {
    stream_.Flush();
    channel_.Abort();
    closed_ = true;
    log_.Event("closed");
    throw Dropped{};
  }
  int ServerLevel() const override {
    for (const Var& v : script_.server) {
      if (v.name == "server2" && IsDigits(v.value)) return std::stoi(v.value);
    }
    return 0;
  }
  std::string Address() const override { return address_; }

  // Runs the steps, then reads what the peer still sends until it closes.
  int Run() {
    try {
      for (const Step& step : steps_) {
        log_.Event("step", {{"step", step.text}});
        if (!RunStep(step)) return Finish();
      }
      Drain();
    } catch (const TimeUp&) {
      if (!silent_) Problem(waitingFor_.empty() ? "time limit reached" : "time limit reached while waiting for " + waitingFor_);
    } catch (const PeerGone& g) {
      Problem("connection lost: " + g.why);
    } catch (const Fault& f) {
      Problem(f.why);
    } catch (const Dropped&) {
    }
    return Finish();
  }

 private:
  int Finish() {
    channel_.Close();
    log_.Event("end", {{"status", problems_ ? 1 : 0}});
    return problems_ ? 1 : 0;
  }

  // Returns false when the script must stop (a failed expectation or a close).
  bool RunStep(const Step& step) {
    switch (step.kind) {
      case StepKind::Expect:
        return Expect(step);
      case StepKind::Send: {
        std::vector<Var> vars;
        for (const ScriptVar& v : step.vars) vars.push_back({v.name, v.value.bytes});
        vars.push_back({"func", step.func});
        Send(vars, &step);
        if (step.times > 1) return SendAgain(vars, step);
        return !closed_;
      }
      case StepKind::SendRaw:
        stream_.WriteRaw(step.raw);
        log_.Event("sendraw", {{"hex", ToHex(step.raw)}});
        return true;
      case StepKind::Sleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(step.ms, MsLeft())));
        return true;
      case StepKind::Mark: {
        std::lock_guard<std::mutex> lock(RunMarks().mu);
        RunMarks().set.insert(step.mark);
        RunMarks().changed.notify_all();
        return true;
      }
      case StepKind::Await: {
        std::unique_lock<std::mutex> lock(RunMarks().mu);
        bool set = RunMarks().changed.wait_for(lock, std::chrono::milliseconds(MsLeft()),
                                               [&] { return RunMarks().set.count(step.mark) > 0; });
        if (!set) Problem("time limit reached while waiting for the mark " + step.mark);
        return set;
      }
      case StepKind::Close:
        channel_.Abort();
        closed_ = true;
        log_.Event("closed");
        return false;
      case StepKind::TlsCloseNotify:
        stream_.Flush();
        channel_.SendCloseNotify();
        log_.Event("tls-close-notify-sent");
        return true;
      case StepKind::Silent: {
        silent_ = true;
        long ms = step.ms < 0 ? MsLeft() : std::min<long>(step.ms, MsLeft());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        silent_ = false;
        if (step.ms < 0) {
          closed_ = true;
          return false;
        }
        return true;
      }
      case StepKind::Dribble:
        stream_.SetDribble(step.on, step.byteMs);
        return true;
    }
    return true;
  }

  // The rest of a repeated send, as a flood of records: unlogged frame by
  // frame (the log would outgrow the disk), ended by the time limit or by a
  // client that hangs up; one "repeated" event counts what went out.
  bool SendAgain(const std::vector<Var>& vars, const Step& step) {
    long sent = 1;
    quietFrames_ = true;
    struct Done {
      Session& s;
      long& sent;
      ~Done() {
        s.quietFrames_ = false;
        s.log_.Event("repeated", {{"times", sent}});
      }
    } done{*this, sent};
    while (sent < step.times && !closed_) {
      if (MsLeft() == 0) throw TimeUp{};
      Send(vars, &step);
      ++sent;
    }
    return !closed_;
  }

  // Sends one message; the first message other than "protocol" is preceded
  // by this server's own protocol message.
  void Send(const std::vector<Var>& vars, const Step* step) {
    std::string func;
    for (const Var& v : vars) {
      if (v.name == "func") {
        func = v.value;
        break;
      }
    }
    if (!protocolSent_ && func != "protocol" && script_.sendProtocol) {
      std::vector<Var> proto = script_.server;
      proto.push_back({"func", "protocol"});
      protocolSent_ = true;
      Send(proto, nullptr);
    }
    if (func == "protocol") protocolSent_ = true;
    if (func == "release") releaseSent_ = true;
    // The frame is built in one buffer kept from message to message: large
    // file data then costs one copy, not a fresh allocation each time.
    // A repeated send (quietFrames_) sends the same variables each time, so
    // its frame is built once.
    std::string& frame = frameBuf_;
    if (!quietFrames_ || step == nullptr || step != framedStep_) {
      frame.assign(5, '\0');
      for (const Var& v : vars) AppendVar(frame, v.name, v.value);
      frame.replace(0, 5, EncodeHeader(step && step->length ? *step->length : static_cast<uint32_t>(frame.size() - 5),
                                       step ? step->check : std::nullopt));
      framedStep_ = step;
    }
    size_t payloadSize = frame.size() - 5;
    if (!quietFrames_) log_.Frame("out", vars, func, payloadSize);
    if (step && step->cut) {
      stream_.Write(frame.substr(0, std::min(*step->cut, frame.size())));
      stream_.Flush();
      channel_.Abort();
      closed_ = true;
      log_.Event("closed", {{"after_bytes", std::min(*step->cut, frame.size())}});
      return;
    }
    stream_.Write(frame);
    stream_.Flush();
    if (func == "flush1") {
      Message m{vars};
      const std::string* fseq = m.Find("fseq");
      const std::string* rseq = m.Find("rseq");
      flushesSent_.push_back({fseq ? *fseq : "", rseq ? *rseq : ""});
    }
    // Our own compression request: everything after it goes out compressed.
    if (func == "compress1") {
      stream_.StartDeflate();
      log_.Event("compress", {{"direction", "send"}});
    }
  }

  // Reads one frame; nullopt at a clean end of stream between frames.
  std::optional<Message> Receive() {
    std::string header;
    size_t got = stream_.Read(header, 5);
    if (got == 0) {
      log_.Event("eof");
      return std::nullopt;
    }
    if (got < 5) throw Fault{"end of stream inside a frame header after " + std::to_string(got) + " of 5 bytes"};
    HeaderCheck h = DecodeHeader(reinterpret_cast<const unsigned char*>(header.data()));
    if (!h.error.empty()) throw Fault{"not a frame: " + h.error + " (header " + ToHex(header) + ")"};
    // Read in pieces so an announced length never reserves memory before the
    // bytes arrive.
    std::string payload;
    while (payload.size() < h.length) {
      size_t want = std::min<size_t>(h.length - payload.size(), 1 << 20);
      if (stream_.Read(payload, want) < want) {
        throw Fault{"end of stream inside a payload after " + std::to_string(payload.size()) + " of " +
                    std::to_string(h.length) + " bytes"};
      }
    }
    ParseResult parsed = ParsePayload(payload);
    log_.Frame("in", parsed.message, payload.size());
    if (!parsed.error.empty()) throw Fault{"malformed message: " + parsed.error};
    if (!parsed.message.Find("func")) throw Fault{"message without func"};
    bytesSinceFlush_ += 5 + payload.size();
    ++messagesSinceFlush_;
    return std::move(parsed.message);
  }

  // The message layer's own functions, answered as a peer does.
  void Builtin(const Message& m) {
    std::string func = m.Func();
    if (func == "flush1") {
      // The flush itself is not part of what it acknowledges.
      uint64_t bytes = bytesSinceFlush_ - std::min<uint64_t>(bytesSinceFlush_, lastFrameSize_);
      uint64_t messages = messagesSinceFlush_ ? messagesSinceFlush_ - 1 : 0;
      // A flush forced by the sender (no duplex bytes since the last one)
      // carries one byte more than it sent, so that it goes out at all.
      CheckCounter(m, "fseq", 60, bytes + 61);
      CheckCounter(m, "rseq", 1, messages);
      CheckCounter(m, "himark", 0, 0xFFFFFFFFull);
      bytesSinceFlush_ = 0;
      messagesSinceFlush_ = 0;
      std::vector<Var> reply;
      for (const Var& v : m.vars) {
        if (!v.name.empty() && v.name != "func" && v.name != "data") reply.push_back(v);
      }
      reply.push_back({"func", "flush2"});
      Send(reply, nullptr);
    } else if (func == "flush2") {
      if (flushesSent_.empty()) {
        Problem("flush2 without a flush1 sent");
        return;
      }
      auto [fseq, rseq] = flushesSent_.front();
      flushesSent_.pop_front();
      const std::string* gotF = m.Find("fseq");
      const std::string* gotR = m.Find("rseq");
      if ((gotF ? *gotF : "") != fseq || (gotR ? *gotR : "") != rseq) {
        Problem("flush2 fseq/rseq '" + (gotF ? *gotF : "") + "'/'" + (gotR ? *gotR : "") + "' do not echo the flush1's '" +
                fseq + "'/'" + rseq + "'");
      }
    } else if (func == "compress1") {
      stream_.StartInflate();
      log_.Event("compress", {{"direction", "receive"}});
      Send({{"func", "compress2"}}, nullptr);
      stream_.StartDeflate();
      log_.Event("compress", {{"direction", "send"}});
    } else if (func == "compress2") {
      stream_.StartInflate();
      log_.Event("compress", {{"direction", "receive"}});
    } else if (func == "protocol") {
      for (const char* name : {"sndbuf", "rcvbuf"}) {
        const std::string* v = m.Find(name);
        if (v && !IsDigits(*v)) Problem(std::string("protocol ") + name + " '" + *v + "' is not a number");
      }
    }
  }

  void CheckCounter(const Message& m, const char* name, uint64_t low, uint64_t high) {
    const std::string* v = m.Find(name);
    if (!v) return;
    if (!IsDigits(*v)) {
      Problem(std::string("flush1 ") + name + " '" + *v + "' is not a number");
      return;
    }
    uint64_t n = std::stoull(*v);
    if (n < low || n > high) {
      Problem(std::string("flush1 ") + name + " " + *v + " outside " + std::to_string(low) + ".." + std::to_string(high));
    }
  }

  std::optional<Message> ReceiveAndRun() {
    size_t before = bytesSinceFlush_;
    auto m = Receive();
    if (!m) return m;
    lastFrameSize_ = bytesSinceFlush_ - before;
    Builtin(*m);
    return m;
  }

  bool Expect(const Step& step) {
    waitingFor_ = step.func.empty() ? std::string("a message") : "func=" + step.func;
    for (;;) {
      auto m = ReceiveAndRun();
      if (!m) {
        Problem("end of stream while waiting for " + waitingFor_);
        return false;
      }
      std::string func = m->Func();
      if (IsBuiltin(func) && func != step.func && !step.func.empty()) continue;
      waitingFor_.clear();
      if (!step.func.empty() && func != step.func) {
        Problem("expected func=" + step.func + ", got func=" + func);
        return false;
      }
      for (const ScriptVar& want : step.vars) {
        const std::string* got = nullptr;
        for (const Var& v : m->vars) {
          if (v.name == want.name) {
            got = &v.value;
            break;
          }
        }
        if (!got) {
          Problem("func=" + func + ": variable '" + want.name + "' missing");
          return false;
        }
        if (!want.value.any && *got != want.value.bytes) {
          Problem("func=" + func + ": variable '" + want.name + "' is '" + *got + "', expected '" + want.value.bytes + "'");
          return false;
        }
      }
      for (const std::string& name : step.absent) {
        if (m->Find(name)) {
          Problem("func=" + func + ": variable '" + name + "' present, expected absent");
          return false;
        }
      }
      return true;
    }
  }

  void Drain() {
    for (;;) {
      std::optional<Message> m;
      if (!commands_.empty()) {
        m = std::move(commands_.front());
        commands_.pop_front();
      } else {
        m = ReceiveAndRun();
      }
      if (!m) return;
      std::string func = m->Func();
      if (IsBuiltin(func)) continue;
      if (depot_ && func.compare(0, 5, "user-") == 0) {
        RunCommand(*m);
        if (closed_) return;
        continue;
      }
      log_.Event("unscripted", {{"func", func}});
    }
  }

  // One command: a script's override when one matches, else the built-in handler.
  void RunCommand(const Message& m) {
    std::string name = m.Func().substr(5);
    std::vector<std::string> args;
    for (const Var& v : m.vars) {
      if (v.name.empty()) args.push_back(v.value);
    }
    const CommandOverride* over = nullptr;
    {
      std::lock_guard<std::mutex> lock(depot_->mu);
      for (size_t i = 0; i < script_.commands.size(); ++i) {
        const CommandOverride& c = script_.commands[i];
        if (!c.Matches(name, args) || (c.times >= 0 && depot_->overrideUses[i] >= c.times)) continue;
        ++depot_->overrideUses[i];
        over = &c;
        break;
      }
    }
    log_.Event("command", {{"name", name}, {"args", args}, {"by", over ? "script" : "builtin"}});
    if (!over) {
      depot_->handlers->Run(m, *this, conn_);
      return;
    }
    releaseSent_ = false;
    for (const Step& step : over->steps) {
      log_.Event("step", {{"step", step.text}});
      if (!RunStep(step)) return;
    }
    if (!releaseSent_ && !closed_) Send({{"func", "release"}}, nullptr);
  }

  const Script& script_;
  const std::vector<Step>& steps_;
  Log log_;
  Channel& channel_;
  Stream stream_;
  bool protocolSent_ = false;
  bool closed_ = false;
  bool silent_ = false;
  int problems_ = 0;
  std::string waitingFor_;
  uint64_t bytesSinceFlush_ = 0;
  uint64_t messagesSinceFlush_ = 0;
  uint64_t lastFrameSize_ = 0;
  std::deque<std::pair<std::string, std::string>> flushesSent_;
  DepotRun* depot_;
  std::string address_;
  ConnState conn_;
  std::deque<Message> commands_;
  bool releaseSent_ = false;
  bool quietFrames_ = false;  // frames of a repeated send go unlogged
  std::string frameBuf_;
  const Step* framedStep_ = nullptr;  // the step whose frame frameBuf_ holds
};

struct Options {
  std::string script;
  std::string log;
  bool stdio = false;
  bool ipv6 = false;
  bool tls = false;
  std::string cert, key, chain;
  // "modern" (TLS 1.2 to 1.3, the library's cipher choice, session tickets
  // sent after the handshake) or "legacy" (TLS 1.2 only, "AES256-SHA", no
  // tickets); the switches below override single settings of either.
  std::string tlsProfile = "modern";
  std::string tlsMin, tlsMax;
  std::optional<std::string> cipher;
  std::string ciphersuites;
  int tickets = -1;  // -1: the profile's
  std::string depot;      // the fixture; empty = no depot, script only
  std::string dumpState;  // where the depot is dumped after every command
  int accept = -1;        // connections to serve; 0 = until idle; -1 = the script's count
  int maxConnections = 64;
  double idleSeconds = 0;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "q7server: %s\n"
               "usage: q7server [--script FILE] --log FILE [--depot FIXTURE [--dump-state FILE]]\n"
               "       [--accept N] [--max-connections N] [--idle-seconds S]\n"
               "       [--stdio | [--ipv6] [--tls --cert F --key F [--chain F] [--tls-profile modern|legacy]\n"
               "       [--tls-min 1.2|1.3] [--tls-max 1.2|1.3] [--tls-tickets N] [--cipher LIST] [--ciphersuites LIST]]]\n",
               why.c_str());
  std::exit(2);
}

int Number(const std::string& flag, const std::string& text, int low, int high) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) {
    Usage(flag + " needs a number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<int>(v);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--script") o.script = next();
    else if (a == "--log") o.log = next();
    else if (a == "--stdio") o.stdio = true;
    else if (a == "--ipv6") o.ipv6 = true;
    else if (a == "--tls") o.tls = true;
    else if (a == "--cert") o.cert = next();
    else if (a == "--key") o.key = next();
    else if (a == "--chain") o.chain = next();
    else if (a == "--tls-min") o.tlsMin = next();
    else if (a == "--tls-max") o.tlsMax = next();
    else if (a == "--cipher") o.cipher = next();
    else if (a == "--ciphersuites") o.ciphersuites = next();
    else if (a == "--tls-profile") o.tlsProfile = next();
    else if (a == "--tls-tickets") o.tickets = Number(a, next(), 0, 16);
    else if (a == "--depot") o.depot = next();
    else if (a == "--dump-state") o.dumpState = next();
    else if (a == "--accept") o.accept = Number(a, next(), 0, 1024);
    else if (a == "--max-connections") o.maxConnections = Number(a, next(), 1, 1024);
    else if (a == "--idle-seconds") o.idleSeconds = Number(a, next(), 0, 3600);
    else Usage("unknown argument " + a);
  }
  if ((o.script.empty() && o.depot.empty()) || o.log.empty()) Usage("--log and --script or --depot are required");
  if (o.tlsProfile != "modern" && o.tlsProfile != "legacy") Usage("--tls-profile is modern or legacy");
  bool legacy = o.tlsProfile == "legacy";
  if (o.tlsMin.empty()) o.tlsMin = "1.2";
  if (o.tlsMax.empty()) o.tlsMax = legacy ? "1.2" : "1.3";
  if (!o.cipher) o.cipher = legacy ? "AES256-SHA" : "";
  if (o.tickets < 0) o.tickets = legacy ? 0 : 2;
  if (o.tls && (o.cert.empty() || o.key.empty())) Usage("--tls needs --cert and --key");
  if (o.tls && o.stdio) Usage("--tls and --stdio exclude each other");
  return o;
}

int TlsVersion(const std::string& v) {
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  Usage("TLS version must be 1.2 or 1.3, got " + v);
}

SSL_CTX* MakeTlsContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "q7server: %s: %s\n", what.c_str(), SslErrors().c_str());
    std::exit(2);
  };
  if (!ctx) fail("cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx, TlsVersion(o.tlsMin));
  SSL_CTX_set_max_proto_version(ctx, TlsVersion(o.tlsMax));
  if (SSL_CTX_use_certificate_file(ctx, o.cert.c_str(), SSL_FILETYPE_PEM) != 1) fail("cannot read certificate " + o.cert);
  if (SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1) fail("cannot read key " + o.key);
  if (SSL_CTX_check_private_key(ctx) != 1) fail("key " + o.key + " does not match certificate " + o.cert);
  if (!o.chain.empty()) {
    FILE* f = std::fopen(o.chain.c_str(), "r");
    if (!f) fail("cannot open chain " + o.chain);
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(ctx, x);
    std::fclose(f);
    ERR_clear_error();
  }
  if (!o.cipher->empty() && SSL_CTX_set_cipher_list(ctx, o.cipher->c_str()) != 1) fail("bad cipher list " + *o.cipher);
  if (!o.ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, o.ciphersuites.c_str()) != 1) {
    fail("bad cipher suites " + o.ciphersuites);
  }
  // TLS 1.3 servers send their session tickets after the handshake, at the
  // first exchange of data; a client must cope with them arriving then.
  SSL_CTX_set_num_tickets(ctx, static_cast<size_t>(o.tickets));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// Listens on loopback only, on a port the system picks, with the system's
// longest queue: a burst of connections must not be dropped and retried.
int Listen(bool ipv6, int& port) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}

// The first bytes of a TLS connection: a handshake record (22) of version 3.1..3.4.
bool LooksLikeTlsHello(const unsigned char* p) { return p[0] == 22 && p[1] == 3 && p[2] >= 1 && p[2] <= 4; }

// Peeks at the first three bytes the client sends; false at the deadline or
// when the client closed first.
bool Peek3(int fd, unsigned char out[3]) {
  for (;;) {
    ssize_t r = recv(fd, out, 3, MSG_PEEK);
    if (r == 3) return true;
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
    try {
      if (r <= 0) {
        WaitFd(fd, POLLIN);
        continue;
      }
      // Some bytes but not three: wait for more, unless the client has
      // already closed its side.
      pollfd p{fd, POLLRDHUP, 0};
      if (poll(&p, 1, 5) > 0 && (p.revents & (POLLRDHUP | POLLHUP))) return false;
      if (MsLeft() == 0) throw TimeUp{};
    } catch (const TimeUp&) {
      return false;
    }
  }
}

// The next connection, or -1 at the time limit.
int Accept(int listener) {
  try {
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
      }
      if (errno != EAGAIN && errno != EINTR) Usage(std::string("accept: ") + std::strerror(errno));
      WaitFd(listener, POLLIN);
    }
  } catch (const TimeUp&) {
    return -1;
  }
}

// One accepted connection: the check of what the client speaks, then the steps.
int Serve(const Options& o, const Script& script, const std::vector<Step>& steps, SSL_CTX* ctx, int fd, Log log,
          DepotRun* depot, const std::string& address) {
  log.Event("accepted");
  bool firstSilent = !steps.empty() && steps.front().kind == StepKind::Silent;
  bool firstWrites = !steps.empty() && steps.front().kind == StepKind::SendRaw;
  unsigned char first[3];
  if (!firstSilent && (o.tls || (script.checkTlsHello && !firstWrites)) && Peek3(fd, first)) {
    bool tlsHello = LooksLikeTlsHello(first);
    if (!o.tls && tlsHello) {
      // A cleartext server cannot answer a TLS client: it hangs up.
      log.Event("error", {{"what", "TLS hello on a cleartext port"}});
      shutdown(fd, SHUT_RDWR);
      close(fd);
      log.Event("end", {{"status", 1}});
      return 1;
    }
    if (o.tls && !tlsHello) {
      // The client must learn why: the answer goes out unencrypted.
      log.Event("error", {{"what", "cleartext client on a TLS port"}});
      FdChannel plain(fd, fd);
      Stream stream(plain);
      log.Frame("out", Message{script.cleartextReply}, EncodePayload(script.cleartextReply).size());
      try {
        stream.Write(EncodeFrame(script.cleartextReply));
        stream.Flush();
        // Hang up only after the client has, so our close cannot reset the
        // connection before the client read the reply.
        shutdown(fd, SHUT_WR);
        std::string rest;
        while (stream.Read(rest, 65536) > 0) rest.clear();
      } catch (...) {
      }
      log.Event("end", {{"status", 1}});
      return 1;
    }
  }
  if (o.tls) {
    TlsChannel channel(ctx, fd, log);
    return Session(script, steps, log, channel, depot, address).Run();
  }
  FdChannel channel(fd, fd);
  return Session(script, steps, log, channel, depot, address).Run();
}

int Main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  // Messages of file data are megabytes each: served from the heap, their
  // memory is reused instead of being mapped and faulted in afresh.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);

  json doc = json::object();
  std::string baseDir = ".";
  if (!o.script.empty()) {
    std::ifstream in(o.script);
    if (!in) Usage("cannot read script " + o.script);
    try {
      doc = json::parse(in);
    } catch (const std::exception& e) {
      Usage("script " + o.script + " is not JSON: " + e.what());
    }
    if (o.script.find('/') != std::string::npos) baseDir = o.script.substr(0, o.script.rfind('/'));
  }
  std::string error;
  auto script = ParseScript(doc, baseDir, error);
  if (!script) Usage("script " + o.script + ": " + error);

  Depot depot;
  std::unique_ptr<Handlers> handlers;
  DepotRun depotRun;
  if (!o.depot.empty()) {
    std::ifstream in(o.depot);
    if (!in) Usage("cannot read fixture " + o.depot);
    try {
      if (!depot.Load(json::parse(in), error)) Usage("fixture " + o.depot + ": " + error);
    } catch (const std::exception& e) {
      Usage("fixture " + o.depot + " is not JSON: " + e.what());
    }
    handlers = std::make_unique<Handlers>(depot, o.dumpState, script->faults);
    handlers->DumpState();
    depotRun.handlers = handlers.get();
    depotRun.overrideUses.assign(script->commands.size(), 0);
  }

  LogFile logFile(o.log);
  if (!logFile.ok()) Usage("cannot write log " + o.log);
  logFile.valueLimit = script->logValueLimit;
  g_deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(script->limitSeconds * 1000));
  g_idleMs = static_cast<int>(o.idleSeconds * 1000);
  // Whatever happens below, the process ends a little after its limit.
  alarm(static_cast<unsigned>(script->limitSeconds) + 10);

  DepotRun* run = handlers ? &depotRun : nullptr;
  Log mainLog(logFile, -1);
  if (o.stdio) {
    mainLog.Event("start", {{"transport", "stdio"}});
    FdChannel channel(0, 1);
    return Session(*script, script->connections[0], mainLog, channel, run).Run();
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(o.tls ? MakeTlsContext(o) : nullptr, SSL_CTX_free);
  int port = 0;
  int listener = Listen(o.ipv6, port);
  if (listener < 0) Usage(std::string("cannot listen on loopback: ") + std::strerror(errno));
  std::string address = (o.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
  std::printf("%d\n", port);
  std::fflush(stdout);
  mainLog.Event("start", {{"transport", o.tls ? "tls" : "tcp"}, {"address", o.ipv6 ? "::1" : "127.0.0.1"}, {"port", port}});
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);

  // How many connections: the script's, or --accept (0: until no connection
  // has been open for the idle limit, 2 s without one), never above the cap.
  const size_t scripted = script->connections.size();
  const bool untilIdle = o.accept == 0;
  size_t count = o.accept > 0 ? static_cast<size_t>(o.accept) : scripted;
  if (untilIdle) count = static_cast<size_t>(o.maxConnections);
  count = std::min(count, static_cast<size_t>(o.maxConnections));
  const bool numbered = count > 1 || untilIdle;
  // How long a server serving until idle waits for its first connection.
  constexpr int kFirstConnectionMs = 30000;
  static const std::vector<Step> kNoSteps;

  // Each connection is served on its own thread, and that thread is the one
  // that accepts it: it waits on the listener before the connection comes,
  // so a client's first message is answered without first waiting for a
  // thread to start. One thread waits at a time (the next is started once
  // this one has its connection), so connections are numbered in the order
  // they arrive, and a client may hold several at once.
  enum class Waited { Accepted, Idle, TimeUp };
  std::vector<std::thread> threads;
  std::vector<int> statuses(count, 1);
  std::atomic<int> open{0};
  for (size_t i = 0; i < count; ++i) {
    Log log(logFile, numbered ? static_cast<int>(i) : -1);
    const std::vector<Step>& steps = i < scripted ? script->connections[i] : kNoSteps;
    std::promise<Waited> waited;
    std::future<Waited> outcome = waited.get_future();
    threads.emplace_back([&, i, log, waited = std::move(waited)]() mutable {
      int fd = -1;
      if (untilIdle) {
        // Ends when nothing is open and nothing arrives for the idle time.
        int quietMs = g_idleMs > 0 ? g_idleMs : 2000;
        auto quietSince = Clock::now();
        while (fd < 0 && MsLeft() > 0) {
          pollfd p{listener, POLLIN, 0};
          if (poll(&p, 1, 100) > 0) {
            fd = Accept(listener);
            break;
          }
          if (open > 0) quietSince = Clock::now();
          // The first connection is given longer: a client started on a busy
          // machine may take more than the idle time to connect at all.
          int waitMs = i == 0 ? std::max(quietMs, kFirstConnectionMs) : quietMs;
          if (Clock::now() - quietSince >= std::chrono::milliseconds(waitMs)) break;
        }
        if (fd < 0) {
          waited.set_value(Waited::Idle);
          return;
        }
      } else {
        fd = Accept(listener);
      }
      if (fd < 0) {
        waited.set_value(Waited::TimeUp);
        return;
      }
      ++open;
      waited.set_value(Waited::Accepted);
      statuses[i] = Serve(o, *script, steps, ctx.get(), fd, log, run, address);
      --open;
    });
    Waited result = outcome.get();
    if (result == Waited::Idle) {
      statuses.resize(i);
      break;
    }
    if (result == Waited::TimeUp) {
      log.Event("error", {{"what", "time limit reached while waiting for a connection"}});
      log.Event("end", {{"status", 1}});
      break;
    }
  }
  close(listener);
  for (std::thread& t : threads) t.join();
  if (handlers) handlers->DumpState();
  int status = 0;
  for (int s : statuses) status = std::max(status, s);
  return status;
}

}  // namespace
}  // namespace q7server

int main(int argc, char** argv) { return q7server::Main(argc, argv); }
