// Starting the scripted test server from a C++ test:
//
//   q7server::TempDir dir;
//   q7server::ServerProcess server = q7server::ServerProcess::Start({.script = path, .logDir = dir.path()});
//   ... connect a client to "127.0.0.1:" + std::to_string(server.port()) ...
//   EXPECT_EQ(server.Wait(), 0);
//   auto frames = server.Frames("in");  // what the client sent, decoded
//
// For TLS, `Certificates` makes keys at test time with the openssl command.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace q7server {

enum class Transport { Tcp, Tcp6, Tls, Tls6, Stdio };

struct ServerOptions {
  std::string script;             // path of the JSON script
  std::string logDir;             // the log is written here as q7server.log
  Transport transport = Transport::Tcp;
  std::string cert, key, chain;   // TLS
  // "legacy" (TLS 1.2 only, "AES256-SHA", no TLS 1.3 session tickets) or
  // "modern" (TLS 1.2 to 1.3 with session tickets sent after the handshake,
  // what the server program does by default and what real servers do).
  // Tests meet what the client meets in the field unless they ask for "legacy".
  std::string tlsProfile = "modern";
  std::string tlsMin, tlsMax;     // "1.2" or "1.3"; empty = the profile's
  std::string cipher, ciphersuites;
  // Depot mode: the fixture, where the depot is dumped after every command,
  // and how many connections to serve (0 = until idle; -1 = the script's).
  std::string depot, dumpState;
  int accept = -1;
  std::vector<std::string> extraArgs;
};

// Path of the built server program.
std::string ProgramPath();

// The server's command line for these options (for a command-pipe port that
// starts the server itself), as an argument vector and as one shell-quoted text.
std::vector<std::string> CommandLine(const ServerOptions& options);
std::string ShellCommand(const ServerOptions& options);

// The lines of a server log, parsed (for a server that a client started).
std::vector<nlohmann::json> ReadLog(const std::string& path);

class ServerProcess {
 public:
  // Starts the server. For TCP and TLS it returns once the server listens
  // (its first output line, the port, has been read); for stdio, stdinFd()
  // and stdoutFd() are the ends to talk through. Aborts the test on failure.
  // Ignores SIGPIPE in the calling process.
  static ServerProcess Start(const ServerOptions& options);

  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&&) = delete;
  ~ServerProcess();

  int port() const { return port_; }
  // "127.0.0.1:PORT", "[::1]:PORT" (with "ssl:" / "ssl6:" in front for TLS).
  std::string PortString() const;
  int stdinFd() const { return toServer_; }
  int stdoutFd() const { return fromServer_; }
  const std::string& logPath() const { return logPath_; }

  // Closes our end of the server's standard input (it then sees the end of
  // the stream), or both pipe ends.
  void CloseStdin();
  void CloseStdio();
  // Waits for the server to end by itself and returns its exit status
  // (128 + signal when killed). It always ends within its script's limit.
  int Wait();
  // Every log line so far, parsed. The file is parsed again only when its
  // size or time of change differs from the last read: a test that asks for
  // the frames and then the errors of a server that moved megabytes parses
  // its log once.
  std::vector<nlohmann::json> Log() const;
  // The logged frames of one direction ("in" = sent by the client).
  std::vector<nlohmann::json> Frames(const std::string& dir) const;
  // The logged errors' texts.
  std::vector<std::string> Errors() const;

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  int status_ = -1;
  int port_ = 0;
  int toServer_ = -1;
  int fromServer_ = -1;
  Transport transport_ = Transport::Tcp;
  std::string logPath_;
  struct ParsedLog;
  mutable std::shared_ptr<const ParsedLog> parsedLog_;
};

// The value of a logged variable (text, or the bytes of a hex-logged value);
// empty when the frame has no such variable.
std::string FrameVar(const nlohmann::json& frame, const std::string& name);

// Keys and certificates made with the openssl command in a folder: a
// self-signed server certificate, and a CA with a server certificate it signed
// (`chain` holds the CA certificate). Subject name "localhost". The
// fingerprints (SHA-1 of the DER public key, "AB:CD:...", 59 characters) are
// computed by the openssl command too, apart from any code under test.
struct Certificates {
  // Makes them in dir (created if missing).
  explicit Certificates(const std::string& dir);
  // Made::Yes: the certificates make-certs made in dir earlier.
  enum class Made { No, Yes };
  Certificates(const std::string& dir, Made made);
  std::string selfCert, selfKey, selfFingerprint;
  std::string caCert, caKey;
  std::string signedCert, signedKey, signedFingerprint, chain;
  // Signed by the CA for another host name, with signedKey.
  std::string wrongNameCert;
};

// Certificates shared by every test program of the build (the openssl command
// makes RSA keys, which takes a moment): made once a day, beside the server
// program. Read them; a test that changes a key or certificate makes its own.
const Certificates& SharedCertificates();

}  // namespace q7server
