// The test server run as a program, driven by a small client written here:
// one smoke scenario per transport, the compression switch, and the faults in
// both directions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/run.h"
#include "q7server/codec.h"
#include "q7server/launcher.h"
#include "q7server/script.h"

namespace q7server {
namespace {

using json = nlohmann::json;

// A script that sets no limit of its own gets one far above what any test here
// takes on a busy two-processor machine (16 s): the limit only ends a run that
// went wrong, and the server's default of 30 s is too near for a test that
// moves tens of megabytes through the sanitized server.
std::string WriteScript(const harness::TempDir& dir, const json& script) {
  // Works on a copy, so the caller's script stays as it was. A limit set by the test wins: the two
  // scripts with "limit_seconds" 1 keep it, while an empty object comes out as just
  // {"limit_seconds": 300}.
  json bounded = script;
  if (bounded.is_object() && !bounded.contains("limit_seconds")) bounded["limit_seconds"] = 300;
  std::string path = dir / "script.json";
  // The stream is a temporary that dies at the end of this statement, which flushes and closes the
  // file before the path is handed out. The file name is fixed, so a second call with the same
  // directory overwrites the first script.
  std::ofstream(path) << bounded.dump(2);
  return path;
}

// A blocking client over a socket, a pipe pair or a TLS session, with the
// raw-deflate switch. It never waits for longer than the server lives: the
// server ends by itself and its end closes every stream.
class Client {
 public:
  // Connects to the loopback address of the chosen family. A failed connect is recorded as a test
  // failure but does not stop here: the client is still returned, and its later reads and writes
  // on the socket fail in turn.
  static std::unique_ptr<Client> Tcp(bool ipv6, int port) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    auto c = std::make_unique<Client>();
    // One descriptor serves both directions, which is why the destructor closes in_ alone.
    c->in_ = c->out_ = fd;
    return c;
  }
  // The descriptors stay the property of the ServerProcess, so owns_ is false and the destructor
  // leaves them open. The server object must outlive this client, because ShutdownWrite calls back
  // into it.
  static std::unique_ptr<Client> Pipes(ServerProcess& server) {
    auto c = std::make_unique<Client>();
    c->out_ = server.stdinFd();
    c->in_ = server.stdoutFd();
    c->owns_ = false;
    c->server_ = &server;
    return c;
  }
  ~Client() {
    // SSL_set_fd leaves the descriptor open when the session is freed, so the socket still needs
    // its own close, after the session that uses it is gone. The two zlib streams are ended only
    // if their init call ran.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (inflating_) inflateEnd(&zin_);
    if (deflating_) deflateEnd(&zout_);
    if (owns_ && in_ >= 0) close(in_);
  }

  // Starts TLS on the socket; returns false when the handshake fails.
  // `caFile` is what the client trusts ("localhost" must match).
  bool StartTls(const std::string& caFile, const std::string& maxVersion = "1.3") {
    // The context and session stay in place after a failed handshake and are freed by the
    // destructor. From here on ssl_ is set, so every later read, write and shutdown of this client
    // goes through TLS.
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION);
    // This list governs TLS 1.2 and below; the TLS 1.3 suites are configured separately in
    // OpenSSL. AES256-SHA comes first so that a 1.2 server willing to use it can settle on it.
    SSL_CTX_set_cipher_list(ctx_, "AES256-SHA:HIGH");
    // With an empty caFile no verification is asked for, and an OpenSSL client by default goes on
    // whatever certificate it gets. A failed handshake in those tests therefore comes from what
    // the server did, not from missing trust.
    if (!caFile.empty()) {
      SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, in_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) {
      // Empties OpenSSL's per-thread error queue, because SSL_get_error looks at that queue and a
      // leftover entry would distort the result of a later call.
      ERR_clear_error();
      return false;
    }
    return true;
  }
  std::string TlsVersion() const { return SSL_get_version(ssl_); }
  // SHA-1 of the server's DER public key as "AB:CD:...".
  std::string PeerFingerprint() const {
    // The get1 call adds a reference that X509_free gives back below. With der null,
    // i2d_X509_PUBKEY allocates the buffer itself, hence the OPENSSL_free.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    unsigned char digest[20];
    SHA1(der, static_cast<size_t>(len), digest);
    OPENSSL_free(der);
    X509_free(cert);
    std::string text;
    for (unsigned char b : digest) {
      // Two hex digits, a colon and the NUL fill the four bytes exactly. Twenty digest bytes give
      // 20 * 3 = 60 characters, and dropping the last colon leaves 59, the length the smoke test
      // checks.
      char pair[4];
      std::snprintf(pair, sizeof pair, "%02X:", b);
      text += pair;
    }
    text.pop_back();
    return text;
  }

  void StartDeflate() {
    // Negative window bits select raw deflate, with neither zlib header nor checksum, and 15 is
    // the largest window. StartInflate has to use the same form, or inflate would look for a
    // header that is not there.
    deflateInit2(&zout_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    deflating_ = true;
  }
  // Takes effect for bytes read from the stream after this call. Whatever Read already holds in
  // plain_ is handed out as it is, so call this when the server has nothing more in flight: in
  // both compression tests the server is then waiting for the client's next message.
  void StartInflate() {
    inflateInit2(&zin_, -15);
    inflating_ = true;
  }

  void SendRaw(const std::string& bytes) { WriteAll(bytes); }
  void Send(const std::vector<Var>& vars) {
    std::string frame = EncodeFrame(vars);
    if (!deflating_) return WriteAll(frame);
    // One deflate call has to take the whole frame, so the buffer is larger than the input: data
    // that does not compress grows by block headers, and the flush adds a marker.
    std::string out(frame.size() + 1024, '\0');
    zout_.next_in = reinterpret_cast<Bytef*>(frame.data());
    zout_.avail_in = static_cast<uInt>(frame.size());
    zout_.next_out = reinterpret_cast<Bytef*>(out.data());
    zout_.avail_out = static_cast<uInt>(out.size());
    // The flush pushes out everything compressed so far and ends on a byte boundary, so the server
    // can decode this frame without waiting for the next one. Without it zlib could hold the bytes
    // back and both sides would wait.
    deflate(&zout_, Z_FULL_FLUSH);
    out.resize(out.size() - zout_.avail_out);
    WriteAll(out);
  }
  // Ends the client's sending side while its reading side stays open, so the server sees the end
  // of the stream and its remaining output can still be read. Under TLS the close_notify goes out
  // first, while the socket can still carry it. A pipe has no half close, so the server object
  // closes its stdin instead.
  void ShutdownWrite() {
    if (ssl_) SSL_shutdown(ssl_);
    if (owns_) {
      shutdown(out_, SHUT_WR);
    } else {
      server_->CloseStdin();
    }
  }

  // Exactly n bytes, or fewer at the end of the stream.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      // Bytes left over from an earlier read are served first, since one read from the stream may
      // hold several frames or part of one. A read of 65536 bytes that starts with a 22-byte frame
      // leaves the rest here for the next call.
      if (plainPos_ < plain_.size()) {
        size_t take = std::min(n - out.size(), plain_.size() - plainPos_);
        out.append(plain_, plainPos_, take);
        plainPos_ += take;
        continue;
      }
      plain_.clear();
      plainPos_ = 0;
      char buf[65536];
      long r = ReadSome(buf, sizeof buf);
      // End of stream and read errors are treated alike: the caller gets what was collected so far
      // and tells the difference by its length.
      if (r <= 0) break;
      if (!inflating_) {
        plain_.assign(buf, static_cast<size_t>(r));
        continue;
      }
      zin_.next_in = reinterpret_cast<Bytef*>(buf);
      zin_.avail_in = static_cast<uInt>(r);
      // Goes round again while input remains or the output buffer came back full, because a full
      // buffer may mean that inflate has more to give. 100000 bytes of repeated text shrink to
      // very little, so one small read can fill dec more than once.
      do {
        char dec[65536];
        zin_.next_out = reinterpret_cast<Bytef*>(dec);
        zin_.avail_out = sizeof dec;
        int z = inflate(&zin_, Z_SYNC_FLUSH);
        // Z_BUF_ERROR means that no progress was possible, which is normal on the extra round
        // after an exactly full buffer. Any other result, the end of the deflate stream included,
        // ends the read with what was already collected.
        if (z != Z_OK && z != Z_BUF_ERROR) return out;
        plain_.append(dec, sizeof dec - zin_.avail_out);
      } while (zin_.avail_in > 0 || zin_.avail_out == 0);
    }
    return out;
  }

  // One whole frame's message; nullopt at the end of the stream.
  std::optional<Message> ReadFrame() {
    // A frame is a 5-byte header followed by the payload, whose length the header carries. Fewer
    // than 5 bytes means the stream ended, also when it ended part way through a header.
    std::string header = Read(5);
    if (header.size() < 5) return std::nullopt;
    HeaderCheck h = DecodeHeader(reinterpret_cast<const unsigned char*>(header.data()));
    EXPECT_EQ(h.error, "");
    // Without a valid length the start of the next frame is unknown, so nothing more can be read
    // as frames after this.
    if (!h.error.empty()) return std::nullopt;
    ParseResult parsed = ParsePayload(Read(h.length));
    EXPECT_EQ(parsed.error, "");
    return parsed.message;
  }

  // Stops at the first frame that cannot be read, so it returns once the server has closed the
  // stream and blocks until then.
  std::vector<std::string> ReadFuncsToEnd() {
    std::vector<std::string> funcs;
    while (auto m = ReadFrame()) funcs.push_back(m->Func());
    return funcs;
  }

  // Everything until the end of the stream.
  std::string ReadToEnd() { return Read(SIZE_MAX); }

 private:
  long ReadSome(char* buf, size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r <= 0) {
        // Must be asked straight after the failing SSL_read, before the error queue is cleared,
        // since SSL_get_error depends on both. The value tells a proper close_notify from a
        // connection that was just dropped.
        lastTlsError_ = SSL_get_error(ssl_, r);
        ERR_clear_error();
      }
      return r;
    }
    return read(in_, buf, n);
  }
  void WriteAll(const std::string& bytes) {
    size_t done = 0;
    // A single write may take only part of the data, so the loop carries on from done. A failed
    // write returns silently: in the fault tests the server may hang up first, and the tests judge
    // the outcome by the reply, the exit status and the log.
    while (done < bytes.size()) {
      long r = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                    : write(out_, bytes.data() + done, bytes.size() - done);
      if (r <= 0) return;
      done += static_cast<size_t>(r);
    }
  }

 public:
  // Public so that a test can look at it; it holds the SSL_get_error code of the latest SSL_read
  // that returned no data, and stays 0 if there was none.
  int lastTlsError_ = 0;

 private:
  int in_ = -1;
  int out_ = -1;
  bool owns_ = true;
  // Set by Pipes alone; ShutdownWrite uses it exactly when owns_ is false, so the two must be
  // changed together.
  ServerProcess* server_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool inflating_ = false;
  bool deflating_ = false;
  z_stream zin_{};
  z_stream zout_{};
  // Decoded bytes not yet handed out, starting at plainPos_. Read refills it only once plainPos_
  // has reached the end, so nothing is lost when it is cleared.
  std::string plain_;
  size_t plainPos_ = 0;
};

// The order matters to the encoded bytes: EncodeFrame gets the variables as a list, with "func"
// last in each message here.
const std::vector<Var> kProtocol{{"cmpfile", ""}, {"client", "97"}, {"sndbuf", "319488"}, {"rcvbuf", "319488"},
                                 {"autoTune", "1"}, {"func", "protocol"}};
// The variable with the empty name is deliberate: it carries a plain argument, and the log check
// looks it up again under "".
const std::vector<Var> kUserInfo{{"", "-s"}, {"client", "ws"}, {"user", "alice"}, {"func", "user-info"}};

json SmokeScript() {
  // In nlohmann's brace syntax a list becomes an object when each of its elements is a pair
  // starting with a string, and an array otherwise. That makes "vars" an object and "steps" an
  // array; a changed brace level can silently turn one into the other.
  return {{"limit_seconds", 60},
          {"server", {{"xfiles", "7"}, {"server2", "59"}}},
          {"steps",
           {"expect func=user-info client=ws user? !password",
            {{"op", "send"}, {"func", "client-Message"}, {"vars", {{"code0", "268435456"}, {"fmt0", "hello world"}}}},
            "send release"}}};
}

// The client side of the smoke script: protocol, a command, a flush; then it
// reads until the server is done.
void PlaySmokeClient(Client& client) {
  // All three messages go out before anything is read, so the server has the flush waiting while
  // it still works through the script's steps.
  client.Send(kProtocol);
  client.Send(kUserInfo);
  // The flush counter is built from the real size of the encoded frame. Here that is 5 + 8 + 14 +
  // 15 + 19 = 61 bytes, the header and then four variables, each taking name, NUL, 4 length bytes,
  // value and NUL. So fseq is 61 + 60 = 121.
  size_t userInfoBytes = EncodeFrame(kUserInfo).size();
  client.Send({{"himark", "2000"}, {"fseq", std::to_string(userInfoBytes + 60)}, {"func", "flush1"}});

  auto protocol = client.ReadFrame();
  // An ASSERT leaves only this function, not the test that called it, which goes on to wait for
  // the server. The 60-second limit in the script then ends a run that stopped half way.
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->Func(), "protocol");
  EXPECT_EQ(*protocol->Find("xfiles"), "7");
  EXPECT_EQ(*protocol->Find("server2"), "59");
  auto message = client.ReadFrame();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Func(), "client-Message");
  EXPECT_EQ(*message->Find("fmt0"), "hello world");
  auto release = client.ReadFrame();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->Func(), "release");
  // The flush2 comes after the release, because user-info was sent before flush1 and the steps it
  // sets off are played first. It must return the counters of flush1 unchanged.
  auto flush2 = client.ReadFrame();
  ASSERT_TRUE(flush2);
  EXPECT_EQ(flush2->Func(), "flush2");
  EXPECT_EQ(*flush2->Find("fseq"), std::to_string(userInfoBytes + 60));
  EXPECT_EQ(*flush2->Find("himark"), "2000");
  // Tells the server that no more will come; without it the server would still have an open
  // connection when the test waits for its exit.
  client.ShutdownWrite();
}

// Call this after Wait, when the server has ended and its log is complete.
void CheckSmokeLog(const ServerProcess& server) {
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  std::vector<std::string> in, out;
  for (const json& f : server.Frames("in")) in.push_back(f["func"]);
  for (const json& f : server.Frames("out")) out.push_back(f["func"]);
  EXPECT_EQ(in, (std::vector<std::string>{"protocol", "user-info", "flush1"}));
  EXPECT_EQ(out, (std::vector<std::string>{"protocol", "client-Message", "release", "flush2"}));
  // Guards the index [1] below, since a failed EXPECT above would let the test run on with a
  // shorter list.
  ASSERT_EQ(in.size(), 3u);
  json userInfo = server.Frames("in")[1];
  EXPECT_EQ(FrameVar(userInfo, "user"), "alice");
  EXPECT_EQ(FrameVar(userInfo, ""), "-s");
}

std::string TransportName(Transport t) {
  const char* names[] = {"Tcp", "Tcp6", "Tls", "Tls6", "Stdio"};
  // The enumerator's number is used as the index, so the names must stay in the order of
  // Transport's declaration and grow with it.
  return names[static_cast<int>(t)];
}

class TransportSmoke : public ::testing::TestWithParam<Transport> {};

TEST_P(TransportSmoke, ProtocolCommandFlushAndRelease) {
  harness::TempDir dir;
  ServerOptions options{.script = WriteScript(dir, SmokeScript()), .logDir = dir.path(), .transport = GetParam()};
  const Certificates* certs = nullptr;
  // Certificates are fetched for the TLS run alone, and certs stays null otherwise; the later uses
  // sit behind the same condition.
  if (GetParam() == Transport::Tls) {
    certs = &SharedCertificates();
    options.cert = certs->signedCert;
    options.key = certs->signedKey;
    options.chain = certs->chain;
    options.tlsMax = "1.3";
  }
  ServerProcess server = ServerProcess::Start(options);
  std::unique_ptr<Client> client;
  if (GetParam() == Transport::Stdio) {
    client = Client::Pipes(server);
  } else {
    client = Client::Tcp(GetParam() == Transport::Tcp6, server.port());
  }
  if (GetParam() == Transport::Tls) {
    // The client trusts the CA certificate, not the server's own, so the handshake passes only if
    // the server's certificate can be traced to that CA. The self-signed tests instead pass the
    // server's certificate itself as the trusted one.
    ASSERT_TRUE(client->StartTls(certs->caCert));
    EXPECT_EQ(client->TlsVersion(), "TLSv1.3");
    EXPECT_EQ(client->PeerFingerprint(), certs->signedFingerprint);
    EXPECT_EQ(certs->signedFingerprint.size(), 59u);
  }
  PlaySmokeClient(*client);
  // The exit status is awaited before the log is read. Status 0 stands for a script that ran as
  // written; the fault tests further down expect 1.
  EXPECT_EQ(server.Wait(), 0);
  CheckSmokeLog(server);
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportSmoke,
                         ::testing::Values(Transport::Tcp, Transport::Tcp6, Transport::Stdio, Transport::Tls),
                         [](const auto& info) { return TransportName(info.param); });

// Also the one run of the Tls6 transport, which the parameterized smoke test leaves out.
TEST(Tls, SelfSignedKeyTls12WithTheLegacyCipher) {
  harness::TempDir dir;
  const Certificates& certs = SharedCertificates();
  json script{{"steps", {"expect func=protocol", "send release"}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script),
                                               .logDir = dir.path(),
                                               .transport = Transport::Tls6,
                                               .cert = certs.selfCert,
                                               .key = certs.selfKey,
                                               .tlsProfile = "legacy"});
  EXPECT_EQ(server.PortString(), "ssl6:[::1]:" + std::to_string(server.port()));
  auto client = Client::Tcp(true, server.port());
  // The client offers up to TLS 1.3 here, so the 1.2 seen below is the result of the server's
  // "legacy" profile and not of a client limit.
  ASSERT_TRUE(client->StartTls(certs.selfCert));
  EXPECT_EQ(client->TlsVersion(), "TLSv1.2");
  EXPECT_EQ(client->PeerFingerprint(), certs.selfFingerprint);
  client->Send(kProtocol);
  for (const char* func : {"protocol", "release"}) {
    auto m = client->ReadFrame();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Func(), func);
  }
  client->ShutdownWrite();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  // Stays false if the log has no "tls" line at all, so a missing line fails the test just as a
  // wrong cipher does.
  bool sawCipher = false;
  for (const json& line : server.Log()) {
    if (line.value("event", "") == "tls") sawCipher = line["cipher"] == "AES256-SHA";
  }
  EXPECT_TRUE(sawCipher);
}

TEST(Tls, CloseNotifyEndsTheClientsReadCleanly) {
  harness::TempDir dir;
  const Certificates& certs = SharedCertificates();
  json script{{"steps", {"expect func=protocol", "send release", "tls-close-notify"}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script),
                                               .logDir = dir.path(),
                                               .transport = Transport::Tls,
                                               .cert = certs.selfCert,
                                               .key = certs.selfKey});
  auto client = Client::Tcp(false, server.port());
  ASSERT_TRUE(client->StartTls(certs.selfCert));
  client->Send(kProtocol);
  // Reads on past the release until the stream ends, which is what makes the client's last
  // SSL_read report how the server closed.
  EXPECT_EQ(client->ReadFuncsToEnd(), (std::vector<std::string>{"protocol", "release"}));
  // SSL_ERROR_ZERO_RETURN means that a close_notify arrived. A bare close of the socket would give
  // a different code, so this proves that the "tls-close-notify" step did its work.
  EXPECT_EQ(client->lastTlsError_, SSL_ERROR_ZERO_RETURN);
  // Closes the client's socket before the wait, so that the server is not left with an open peer.
  client.reset();
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Tls, HandshakeFailureIsLogged) {
  harness::TempDir dir;
  const Certificates& certs = SharedCertificates();
  // The server takes TLS 1.3 only; the client stops at 1.2.
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, {{"steps", {"expect func=protocol"}}}),
                                               .logDir = dir.path(),
                                               .transport = Transport::Tls,
                                               .cert = certs.selfCert,
                                               .key = certs.selfKey,
                                               .tlsMin = "1.3",
                                               .tlsMax = "1.3"});
  auto client = Client::Tcp(false, server.port());
  // The certificate is trusted, so the version ranges, which do not meet, are the reason for this
  // failure.
  EXPECT_FALSE(client->StartTls(certs.selfCert, "1.2"));
  EXPECT_EQ(server.Wait(), 1);
  auto errors = server.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("TLS handshake failed"), std::string::npos) << errors[0];
}

TEST(Tls, SilentServerNeverCompletesTheHandshake) {
  harness::TempDir dir;
  const Certificates& certs = SharedCertificates();
  // The one-second limit is what ends this run: SSL_connect blocks for an answer until the server
  // exits and its socket closes.
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, {{"limit_seconds", 1}, {"steps", {"silent"}}}),
                                               .logDir = dir.path(),
                                               .transport = Transport::Tls,
                                               .cert = certs.selfCert,
                                               .key = certs.selfKey});
  auto client = Client::Tcp(false, server.port());
  EXPECT_FALSE(client->StartTls(certs.selfCert));
  // Reaching the limit in a "silent" step is the planned end, so the status is 0 and not 1. The
  // missing "tls" line then shows that no handshake was completed on the server's side.
  EXPECT_EQ(server.Wait(), 0);
  for (const json& line : server.Log()) EXPECT_NE(line.value("event", ""), "tls");
}

TEST(Tls, CleartextClientIsToldUnencrypted) {
  harness::TempDir dir;
  const Certificates& certs = SharedCertificates();
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, {{"steps", json::array()}}),
                                               .logDir = dir.path(),
                                               .transport = Transport::Tls,
                                               .cert = certs.selfCert,
                                               .key = certs.selfKey});
  auto client = Client::Tcp(false, server.port());
  // Sent without StartTls, so the first bytes on the TLS port are an ordinary frame. The server
  // answers in the same clear form, which is why ReadFrame can parse the reply.
  client->Send(kProtocol);
  auto reply = client->ReadFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Func(), "client-Message");
  EXPECT_NE(reply->Find("fmt0")->find("server using SSL"), std::string::npos);
  EXPECT_EQ(*reply->Find("code0"), "807799848");
  client.reset();
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{"cleartext client on a TLS port"});
}

TEST(Tls, HelloToACleartextPortIsHungUpOn) {
  harness::TempDir dir;
  ServerProcess server =
      ServerProcess::Start({.script = WriteScript(dir, {{"steps", {"expect func=protocol"}}}), .logDir = dir.path()});
  auto client = Client::Tcp(false, server.port());
  // No CA file is given, so trust plays no part and the handshake fails because the server hangs
  // up on the hello.
  EXPECT_FALSE(client->StartTls(""));
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{"TLS hello on a cleartext port"});
}

TEST(Tls, CleartextBytesToATlsClientFailItsHandshake) {
  harness::TempDir dir;
  // The raw bytes spell one whole release frame: check byte 11, length 11000000 (17, low byte
  // first), then "func" with its NUL, length 07000000 and "release" with its NUL. With
  // check_tls_hello off the server plays its steps instead of refusing the hello, so the handshake
  // fails on the client's side and the server ends with 0.
  json script{{"check_tls_hello", false}, {"steps", {"sendraw 1111000000 66756e6300 07000000 72656c6561736500", "close"}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto client = Client::Tcp(false, server.port());
  EXPECT_FALSE(client->StartTls(""));
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Compression, BothDirectionsSwitchToRawDeflate) {
  harness::TempDir dir;
  // "tavix " is 6 bytes, so 100000 bytes are 16666 full repeats and 4 bytes more. It compresses
  // well and unpacks to more than the client's 65536-byte buffer, which exercises the repeat loop
  // in Read.
  json script{{"steps",
               {"expect func=user-info",
                {{"op", "send"}, {"func", "client-OutputText"}, {"vars", {{"data", {{"repeat", "tavix "}, {"size", 100000}}}}}},
                "send release"}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto client = Client::Tcp(false, server.port());
  client->Send(kProtocol);
  // compress1 itself still travels in the clear; the client compresses from the next message on.
  // The server's compress2 is likewise read in the clear, and inflating starts right after it.
  client->Send({{"func", "compress1"}});
  client->StartDeflate();
  auto protocol = client->ReadFrame();
  ASSERT_TRUE(protocol);
  auto compress2 = client->ReadFrame();
  ASSERT_TRUE(compress2);
  EXPECT_EQ(compress2->Func(), "compress2");
  client->StartInflate();
  // The script sends nothing until it sees user-info, and that is sent only after StartInflate, so
  // no compressed bytes can land in the client's plain buffer too early.
  client->Send(kUserInfo);
  auto text = client->ReadFrame();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Find("data")->size(), 100000u);
  EXPECT_EQ(text->Find("data")->substr(0, 12), "tavix tavix ");
  auto release = client->ReadFrame();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->Func(), "release");
  client->ShutdownWrite();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
}

TEST(Compression, ServerStartsTheSwitch) {
  harness::TempDir dir;
  json script{{"steps", {"expect func=protocol", "send compress1", "expect func=compress2", "expect func=user-info",
                         "send client-OutputText data=packed", "send release"}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto client = Client::Tcp(false, server.port());
  client->Send(kProtocol);
  auto protocol = client->ReadFrame();
  // The script waits for compress2 after this message, so nothing further has been read ahead when
  // StartInflate is called.
  auto compress1 = client->ReadFrame();
  ASSERT_TRUE(protocol && compress1);
  EXPECT_EQ(compress1->Func(), "compress1");
  // What a peer does on compress1: decompress what arrives, answer
  // uncompressed, then compress what it sends.
  client->StartInflate();
  // Must come before StartDeflate: Send compresses as soon as deflating_ is set.
  client->Send({{"func", "compress2"}});
  client->StartDeflate();
  client->Send(kUserInfo);
  auto text = client->ReadFrame();
  auto release = client->ReadFrame();
  ASSERT_TRUE(text && release);
  EXPECT_EQ(*text->Find("data"), "packed");
  EXPECT_EQ(release->Func(), "release");
  client->ShutdownWrite();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  // user-info is the last message the client sent and came in compressed, so finding its value in
  // the log shows that the server decoded the stream properly.
  EXPECT_EQ(FrameVar(server.Frames("in").back(), "user"), "alice");
}

// A client that writes a lot before it reads, while the server sends a large
// answer: the server keeps reading while it waits to write, so neither side
// stalls (over TLS too).
class Duplex : public ::testing::TestWithParam<Transport> {};

TEST_P(Duplex, ServerReadsWhileItWaitsToWrite) {
  harness::TempDir dir;
  // 16 MiB one way against 8 pieces of 1 MiB the other, meant to be far more than socket buffers
  // take up. A server that stopped reading while its own write was blocked would leave both sides
  // stuck until the limit.
  const size_t answer = 16u << 20;
  const int pieces = 8;
  json steps = {"expect func=user-start",
                {{"op", "send"}, {"func", "client-OutputBinary"}, {"vars", {{"data", {{"repeat", "z"}, {"size", answer}}}}}}};
  // One expectation for each piece, so the release goes out only after all eight bulk messages
  // were read and matched.
  for (int i = 0; i < pieces; ++i) steps.push_back("expect func=user-bulk");
  steps.push_back("send release");
  ServerOptions options{.script = WriteScript(dir, {{"steps", steps}}), .logDir = dir.path(), .transport = GetParam()};
  const Certificates* certs = nullptr;
  if (GetParam() == Transport::Tls) {
    certs = &SharedCertificates();
    options.cert = certs->selfCert;
    options.key = certs->selfKey;
  }
  ServerProcess server = ServerProcess::Start(options);
  auto client = Client::Tcp(false, server.port());
  if (GetParam() == Transport::Tls) {
    ASSERT_TRUE(client->StartTls(certs->selfCert));
  }
  client->Send(kProtocol);
  client->Send({{"func", "user-start"}});
  // Blocking writes with no read in between: they can finish only if the server keeps draining
  // them while its large answer is stuck.
  for (int i = 0; i < pieces; ++i) client->Send({{"data", std::string(1u << 20, 'q')}, {"func", "user-bulk"}});
  auto protocol = client->ReadFrame();
  auto big = client->ReadFrame();
  auto release = client->ReadFrame();
  ASSERT_TRUE(protocol && big && release);
  EXPECT_EQ(big->Find("data")->size(), answer);
  EXPECT_EQ(release->Func(), "release");
  client->ShutdownWrite();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  // protocol and user-start plus the eight pieces, ten frames in all.
  EXPECT_EQ(server.Frames("in").size(), 2u + pieces);
}

INSTANTIATE_TEST_SUITE_P(Transports, Duplex, ::testing::Values(Transport::Tcp, Transport::Tls),
                         [](const auto& info) { return TransportName(info.param); });

// What the client sends is held to the frame rules; each fault is logged and
// the connection dropped, as a peer does.
TEST(ClientFaults, AreLoggedAndEndTheConnection) {
  // 22 bytes: a 5-byte header and a payload of 4 + 1 + 4 + 7 + 1 = 17. The cut cases count from
  // this, so 12 bytes sent means the header and 7 of 17.
  std::string release = EncodeFrame({{"func", "release"}});
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Each case breaks one rule and keeps the rest valid, so that the intended check is the one that
  // fires. A payload of 11 is accepted as a length, and those cases fill it exactly: "6600" (2) +
  // length (4) + 5 more bytes. A value length of 9 with 5 bytes left reaches past the end, and a
  // length of 4 followed by 01 lacks the closing NUL.
  const Case cases[] = {
      {"bad check byte", "\x10" + release.substr(1), "bad check byte"},
      {"length too short", EncodeHeader(10) + std::string(10, 'x'), "payload length 10 outside"},
      {"length too long", EncodeHeader(0x1FFFFFFF), "payload length 536870911 outside"},
      {"negative value length", EncodeHeader(11) + FromHex("6600 ffffffff 0000000000").value(), "negative value length"},
      {"missing value NUL", EncodeHeader(11) + FromHex("6600 04000000 78787878 01").value(), "no terminating NUL"},
      {"name without NUL", EncodeHeader(11) + "abcdefghijk", "has no NUL"},
      {"value longer than the payload", EncodeHeader(11) + FromHex("6600 09000000 7878787878").value(), "reaches past"},
      {"end inside the header", release.substr(0, 3), "inside a frame header after 3 of 5"},
      {"end after two bytes", release.substr(0, 2), "inside a frame header after 2 of 5"},
      {"end inside the payload", release.substr(0, 12), "inside a payload after 7 of 17"},
      {"no func", EncodeFrame({{"fun", "release"}}), "message without func"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    ServerProcess server =
        ServerProcess::Start({.script = WriteScript(dir, {{"steps", {"expect func=release"}}}), .logDir = dir.path()});
    auto client = Client::Tcp(false, server.port());
    client->SendRaw(c.bytes);
    // For the cut cases the end of the stream is the fault itself: until it comes, the server can
    // only wait for the missing bytes.
    client->ShutdownWrite();
    // Takes whatever the server sends and returns when it has closed the connection.
    client->ReadToEnd();
    EXPECT_EQ(server.Wait(), 1);
    auto errors = server.Errors();
    // Exactly one error is expected, as the connection is dropped at the first fault. The message
    // is matched by a part of it, so its surrounding words may change.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  }
}

TEST(ClientFaults, ScriptMismatchesAndBadFlushCounters) {
  struct Case {
    const char* name;
    std::vector<std::vector<Var>> messages;
    json steps;
    const char* error;
  };
  // The flush cases show the counter's rules: fseq starts at 60 and may not pass what was sent, so
  // 500 after one 61-byte message is refused. "rseq 1 outside 1..0" is an empty range, as no
  // message came before the flush. A flush2 must repeat the value asked for, so 61 does not answer
  // 70.
  const Case cases[] = {
      {"wrong function", {kProtocol, {{"func", "user-other"}}}, {"expect func=user-info"}, "expected func=user-info, got func=user-other"},
      {"wrong value", {kUserInfo}, {"expect func=user-info client=other"}, "'client' is 'ws', expected 'other'"},
      {"missing variable", {kUserInfo}, {"expect func=user-info host?"}, "'host' missing"},
      {"variable that must be absent", {kUserInfo}, {"expect func=user-info !user"}, "'user' present"},
      {"fseq above what was sent", {kUserInfo, {{"fseq", "500"}, {"func", "flush1"}}}, json::array(), "fseq 500 outside 60.."},
      {"fseq not a number", {{{"fseq", "12x"}, {"func", "flush1"}}}, json::array(), "fseq '12x' is not a number"},
      {"rseq without messages", {{{"fseq", "60"}, {"rseq", "1"}, {"func", "flush1"}}}, json::array(), "rseq 1 outside 1..0"},
      {"flush2 not echoing", {{{"fseq", "61"}, {"func", "flush2"}}}, {"send flush1 fseq=70", "expect func=flush2"}, "do not echo"},
      {"end before the expectation", {kProtocol}, {"expect func=user-info"}, "end of stream while waiting for func=user-info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, {{"steps", c.steps}}), .logDir = dir.path()});
    auto client = Client::Tcp(false, server.port());
    for (const auto& m : c.messages) client->Send(m);
    client->ShutdownWrite();
    client->ReadToEnd();
    EXPECT_EQ(server.Wait(), 1);
    auto errors = server.Errors();
    // Unlike the test above, this does not insist on a single error; the first one has to name the
    // fault.
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  }
}

// Faults the server sends on purpose, seen byte for byte by the client.
TEST(ServerFaults, ReachTheClientAsWritten) {
  std::string release = EncodeFrame({{"func", "release"}});
  struct Case {
    const char* name;
    json steps;
    std::string bytes;
  };
  // The expected bytes come from the same encoder with one change each: cut 9 keeps the header and
  // the 4 letters of "func", and "length" replaces the announced length while the 17 payload bytes
  // stay. The dribble cases expect the plain frames, since a byte stream does not show where one
  // write ended. The hex case gives std::string an explicit length because its value starts with a
  // NUL.
  const Case cases[] = {
      {"bad check byte", {{{"op", "send"}, {"func", "release"}, {"check", 0}}}, std::string(1, '\0') + release.substr(1)},
      {"announced length", {{{"op", "send"}, {"func", "release"}, {"length", 536870911}}},
       EncodeHeader(536870911) + release.substr(5)},
      {"cut inside the payload", {{{"op", "send"}, {"func", "release"}, {"cut", 9}}}, release.substr(0, 9)},
      {"cut inside the header", {{{"op", "send"}, {"func", "release"}, {"cut", 2}}}, release.substr(0, 2)},
      {"raw bytes", {"sendraw 11 ffffffff"}, FromHex("11ffffffff").value()},
      {"one byte per write", {"dribble", "send release", "dribble off", "send release2"},
       release + EncodeFrame({{"func", "release2"}})},
      {"value from hex", {"send client-Ack data:hex=00ff"}, EncodeFrame({{"data", std::string("\0\xff", 2)}, {"func", "client-Ack"}})},
      {"one byte at a time with a pause", {{{"op", "dribble"}, {"byte_ms", 1}}, "send release"}, release},
      {"a send repeated", {{{"op", "send"}, {"func", "release"}, {"times", 3}}}, release + release + release},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    // The client sends nothing, so the server's close leaves no unread bytes.
    json script{{"send_protocol", false}, {"check_tls_hello", false}, {"steps", c.steps}};
    // Ends the stream from the server's side; ReadToEnd below returns only when that happens.
    script["steps"].push_back("close");
    ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
    auto client = Client::Tcp(false, server.port());
    // Compared as hex so that a failure prints readable text even for NULs and other unprintable
    // bytes.
    EXPECT_EQ(ToHex(client->ReadToEnd()), ToHex(c.bytes));
    EXPECT_EQ(server.Wait(), 0);
  }
}

TEST(ServerFaults, ARepeatedSendLogsOneFrameAndItsCount) {
  harness::TempDir dir;
  json script{{"send_protocol", false},
              {"check_tls_hello", false},
              {"steps", {{{"op", "send"}, {"func", "client-OutputInfo"}, {"vars", {{"data", "x"}}}, {"times", 1000}}, "close"}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto client = Client::Tcp(false, server.port());
  std::string frame = EncodeFrame({{"data", "x"}, {"func", "client-OutputInfo"}});
  // Each frame is 5 + 11 + 27 = 43 bytes, so 43000 bytes in all: the repeats do reach the wire,
  // although the log holds one frame.
  EXPECT_EQ(client->ReadToEnd().size(), 1000 * frame.size());
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Frames("out").size(), 1u);
  // -1 is no possible count, so a log without a "repeated" line fails the check below.
  int repeated = -1;
  for (const json& line : server.Log())
    if (line.value("event", "") == "repeated") repeated = line["times"];
  EXPECT_EQ(repeated, 1000);
}

TEST(ServerFaults, HostileOptionsOnTheWrongStepAreRefused) {
  // Four refusals: "times" on a step that is not a send, a count of zero, "byte_ms" on a step that
  // is not a dribble, and a negative pause.
  for (json step : {json{{"op", "expect"}, {"times", 2}}, json{{"op", "send"}, {"func", "x"}, {"times", 0}},
                    json{{"op", "send"}, {"func", "x"}, {"byte_ms", 5}}, json{{"op", "dribble"}, {"byte_ms", -1}}}) {
    std::string error;
    // Goes through text to turn the plain json value into the ordered_json that ParseScript is
    // given here.
    auto doc = nlohmann::ordered_json::parse(json{{"steps", {step}}}.dump());
    EXPECT_FALSE(ParseScript(doc, ".", error)) << step.dump();
    EXPECT_FALSE(error.empty()) << step.dump();
  }
}

TEST(ServerFaults, PayloadAbove64MiB) {
  harness::TempDir dir;
  // One byte more than 64 MiB, 67108865. The size is odd, so repeating "ab" ends on an "a" and the
  // last three bytes are "aba", which shows that the tail was neither cut nor padded.
  const size_t size = (64u << 20) + 1;
  json script{{"send_protocol", false},
              {"steps", {{{"op", "send"}, {"func", "client-OutputBinary"}, {"vars", {{"data", {{"repeat", "ab"}, {"size", size}}}}}}}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto client = Client::Tcp(false, server.port());
  client->Send(kProtocol);
  auto m = client->ReadFrame();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Find("data")->size(), size);
  EXPECT_EQ(m->Find("data")->substr(size - 3), "aba");
  client->ShutdownWrite();
  EXPECT_EQ(server.Wait(), 0);
  // With send_protocol off the large message is the first frame out, and "data" its first
  // variable.
  json logged = server.Frames("out").at(0)["vars"][0];
  EXPECT_EQ(logged["size"], size);  // large values are logged by size, not in full
}

TEST(ServerFaults, SilentPeerEndsAtTheScriptsLimit) {
  harness::TempDir dir;
  ServerProcess server = ServerProcess::Start(
      {.script = WriteScript(dir, {{"limit_seconds", 1}, {"steps", {"silent"}}}), .logDir = dir.path()});
  auto client = Client::Tcp(false, server.port());
  client->Send(kProtocol);
  // Blocks until the server's limit of one second ends the stream. An empty result means that not
  // even the server's own protocol message was sent.
  EXPECT_EQ(client->ReadToEnd(), "");
  EXPECT_EQ(server.Wait(), 0);
  // The client did send a message, but a silent server does not take it in as a frame, so none is
  // logged.
  EXPECT_TRUE(server.Frames("in").empty());
}

// A script may serve several connections; each runs on its own as soon as it
// is accepted, so the second finishes while the first still waits.
TEST(Server, ServesSeveralConnectionsAtOnce) {
  harness::TempDir dir;
  json script{{"connections",
               {{{"steps", {"expect func=protocol", "send release"}}},
                {{"steps", {"expect func=protocol", "send release2"}}}}}};
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  // The order of the two connects decides which script each gets: the first connection is number 0
  // and ends with "release", the second is number 1 and ends with "release2".
  auto first = Client::Tcp(false, server.port());
  auto second = Client::Tcp(false, server.port());
  // The second client goes first on purpose. If connections were served one after another, it
  // would wait for the first, which has sent nothing yet, and the read below would hang until the
  // limit.
  second->Send(kProtocol);
  EXPECT_EQ(second->ReadFrame()->Func(), "protocol");
  EXPECT_EQ(second->ReadFrame()->Func(), "release2");
  second->ShutdownWrite();
  // The second stream ends while the server is still running for the first, so one finished
  // connection is closed on its own.
  EXPECT_EQ(second->ReadFrame(), std::nullopt);
  first->Send(kProtocol);
  EXPECT_EQ(first->ReadFrame()->Func(), "protocol");
  EXPECT_EQ(first->ReadFrame()->Func(), "release");
  first->ShutdownWrite();
  EXPECT_EQ(server.Wait(), 0);
  std::vector<std::pair<int, std::string>> sent;
  for (const json& f : server.Frames("out")) sent.emplace_back(f["conn"], f["func"]);
  // The log keeps the order of sending, in which the second connection comes first. Sorting by
  // connection number, then by name, makes the comparison independent of how the two were
  // interleaved.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::pair<int, std::string>>{{0, "protocol"}, {0, "release"}, {1, "protocol"}, {1, "release2"}}));
}

// A command-pipe port starts the server itself through the shell.
TEST(Server, RunsFromItsShellCommandOverStdio) {
  harness::TempDir dir;
  // The quote and the space are the point of this name: the command goes through a real shell, so
  // ShellCommand must quote both paths correctly for the run to work.
  std::string folder = dir / "it's here";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string script = folder + "/script.json";
  // Written directly and not through WriteScript, because the file has to lie in the awkward
  // folder. It thus keeps the server's default time limit.
  std::ofstream(script) << json{{"steps", {"expect func=protocol", "send release"}}}.dump();
  ServerOptions options{.script = script, .logDir = folder, .transport = Transport::Stdio};
  // The input is one protocol frame, after which the server's stdin ends; over pipes that takes
  // the place of ShutdownWrite.
  harness::RunResult r = harness::RunProgram("/bin/sh", {.args = {"-c", ShellCommand(options)},
                                                         .input = EncodeFrame(kProtocol)});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole of stdout is compared, so any stray text printed there would fail the test as it
  // would spoil the stream for a real client.
  EXPECT_EQ(ToHex(r.out), ToHex(EncodeFrame({{"server2", "59"}, {"func", "protocol"}}) + EncodeFrame({{"func", "release"}})));
  auto log = ReadLog(folder + "/q7server.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), (json{{"event", "end"}, {"status", 0}}));
}

TEST(Server, RefusesABadScript) {
  harness::TempDir dir;
  std::string path = WriteScript(dir, {{"steps", {"jump high"}}});
  // Run directly and not through ServerProcess, because a refused script means that no server
  // comes up to connect to. Status 2 sets this apart from the 1 of a session that failed, and
  // steps are counted from 1 in the message.
  harness::RunResult r = harness::RunProgram(ProgramPath(), {.args = {"--script", path, "--log", dir / "log"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("step 1: unknown step 'jump'"), std::string::npos) << r.err;
}

// Depot mode through the launcher: a fixture in, a sync through the server,
// the frames and the dumped state out.
TEST(Depot, SyncThroughTheLauncherIsLoggedAndDumped) {
  harness::TempDir dir;
  // This directory is not created: the test client collects the file's content in memory and
  // writes nothing to disk.
  std::string root = dir / "ws";
  json fixture{{"users", {{{"User", "bob"}}}},
               {"clients", {{{"Client", "ws"}, {"Root", root}, {"View", {"//depot/... //ws/..."}}}}},
               {"files", {{{"depotFile", "//depot/a.txt"}, {"content", "hello\n"}}}}};
  std::string fixturePath = dir / "fixture.json";
  std::ofstream(fixturePath) << fixture.dump();
  std::string dumpPath = dir / "state.json";
  // The script is an empty object, so WriteScript adds just the limit; the answers come from the
  // depot fixture.
  ServerProcess server = ServerProcess::Start({.script = WriteScript(dir, json::object()), .logDir = dir.path(),
                                               .depot = fixturePath, .dumpState = dumpPath});
  auto client = Client::Tcp(false, server.port());
  client->Send(kProtocol);
  client->Send({{"client", "ws"}, {"user", "bob"}, {"cwd", root}, {"tag", ""}, {"func", "user-sync"}});
  std::string data;
  // Plays the client's part until the server releases it. Messages other than the three handled
  // here are read and passed over.
  for (;;) {
    auto m = client->ReadFrame();
    ASSERT_TRUE(m.has_value());
    std::string func = m->Func();
    if (func == "release") break;
    // Appended, as a file's content may arrive in more than one message.
    if (func == "client-WriteFile") data += *m->Find("data");
    // The server's question carries in "confirm" the function it wants called back. The reply
    // returns every variable except "func", so that the server gets its own values back, and puts
    // the confirm value in as the new "func". Without this reply the sync would not go on to
    // record the file.
    if (func == "client-Ack") {
      std::vector<Var> reply;
      for (const Var& v : m->vars) {
        if (v.name != "func") reply.push_back(v);
      }
      reply.push_back({"func", *m->Find("confirm")});
      client->Send(reply);
    }
  }
  EXPECT_EQ(data, "hello\n");
  // Read after the release but while the connection is still open, so the dump must be complete by
  // the time the release is sent. "have" then maps the synced file to its revision 1.
  json state = json::parse(std::ifstream(dumpPath));
  EXPECT_EQ(state["clients"][0]["have"], (json{{"//depot/a.txt", 1}}));
  client->ShutdownWrite();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  auto opens = server.Frames("out");
  auto open = std::find_if(opens.begin(), opens.end(), [](const json& f) { return f["func"] == "client-OpenFile"; });
  // Stops the test before the iterator is used, in case no file was opened.
  ASSERT_NE(open, opens.end());
  // The view maps //depot/... to //ws/..., so //depot/a.txt lands directly under the client's root
  // as a.txt.
  EXPECT_EQ(FrameVar(*open, "path"), root + "/a.txt");
  // The MD5 of "hello\n" in upper-case hex; a change to the content in the fixture needs a new
  // value here.
  EXPECT_EQ(FrameVar(*open, "digest"), "B1946AC92492D2347C6235B4D2611184");
}

}  // namespace
}  // namespace q7server
