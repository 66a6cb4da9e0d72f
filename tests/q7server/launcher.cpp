/*
 * Runs the test server as a child process and gives tests its address, its exit status and its
 * parsed log. CommandLine turns the options into arguments, ServerProcess::Start spawns them with
 * standard output on a pipe, and then either reads the port from that pipe or keeps the pipe ends
 * for a stdio client. Log, Frames and Errors read the log file as it stands at that moment, so a
 * test that needs the whole log calls Wait first. The certificate part runs the make-certs script,
 * either for one test's folder or once a day for a folder that test programs share under a file
 * lock.
 */
#include "q7server/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "buildroot/buildroot.h"
#include "q7server/codec.h"

extern char** environ;

namespace q7server {

namespace {

bool IsTls(Transport t) { return t == Transport::Tls || t == Transport::Tls6; }

// Runs a program found through PATH, without a shell, so arguments need no quoting. Returns its
// exit status, or -1 when it cannot be started or a signal ended it.
int RunCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers lead into args, which must outlive the spawn; posix_spawnp takes non-const
  // pointers but does not change the strings.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string ProgramPath() { return buildroot::Built(Q7SERVER_PROGRAM); }

// Options left empty are omitted, so the server's own defaults or its script decide them.
// extraArgs come last.
std::vector<std::string> CommandLine(const ServerOptions& o) {
  std::vector<std::string> args{ProgramPath(), "--log", o.logDir + "/q7server.log"};
  if (!o.script.empty()) args.insert(args.end(), {"--script", o.script});
  if (!o.depot.empty()) args.insert(args.end(), {"--depot", o.depot});
  if (!o.dumpState.empty()) args.insert(args.end(), {"--dump-state", o.dumpState});
  // 0 is a real value here and is passed on; a negative number leaves the choice to the script.
  if (o.accept >= 0) args.insert(args.end(), {"--accept", std::to_string(o.accept)});
  if (o.transport == Transport::Stdio) args.push_back("--stdio");
  if (o.transport == Transport::Tcp6 || o.transport == Transport::Tls6) args.push_back("--ipv6");
  if (IsTls(o.transport)) {
    args.insert(args.end(), {"--tls", "--cert", o.cert, "--key", o.key});
    if (!o.tlsProfile.empty()) args.insert(args.end(), {"--tls-profile", o.tlsProfile});
    if (!o.chain.empty()) args.insert(args.end(), {"--chain", o.chain});
    if (!o.tlsMin.empty()) args.insert(args.end(), {"--tls-min", o.tlsMin});
    if (!o.tlsMax.empty()) args.insert(args.end(), {"--tls-max", o.tlsMax});
    if (!o.cipher.empty()) args.insert(args.end(), {"--cipher", o.cipher});
    if (!o.ciphersuites.empty()) args.insert(args.end(), {"--ciphersuites", o.ciphersuites});
  }
  args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
  return args;
}

std::string ShellCommand(const ServerOptions& options) {
  std::string text;
  for (const std::string& arg : CommandLine(options)) {
    if (!text.empty()) text += ' ';
    text += '\'';
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : arg) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

// A file that cannot be opened gives an empty list; a line that is not valid JSON throws
// nlohmann's parse error.
std::vector<nlohmann::json> ReadLog(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

ServerProcess ServerProcess::Start(const ServerOptions& options) {
  // A client that writes to a server which already hung up (a fault test)
  // must see EPIPE, not die of the signal.
  signal(SIGPIPE, SIG_IGN);
  ServerProcess server;
  server.transport_ = options.transport;
  // Must be the same path that CommandLine passes with "--log", or Log() would look at the wrong
  // file.
  server.logPath_ = options.logDir + "/q7server.log";
  std::vector<std::string> args = CommandLine(options);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2], in[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children, which would otherwise hold the pipe open
  // and hide the end of the stream. The copies made by dup2 on 0 and 1 do not carry the flag, so
  // the server keeps those.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  bool stdio = options.transport == Transport::Stdio;
  if (stdio && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (stdio) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  int rc = posix_spawn(&server.pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With our copy of the write end still open, the read below would not see the end of the stream
  // when the server dies before printing its port.
  close(out[1]);
  if (stdio) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    if (stdio) close(in[1]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    throw std::runtime_error("cannot start the test server");
  }
  // From here the object owns both pipe ends, and port_ stays 0.
  if (stdio) {
    server.toServer_ = in[1];
    server.fromServer_ = out[0];
    return server;
  }

  // The first line is the port. A generous bound only guards against a
  // server that never starts; it is not a measure of speed.
  std::string line;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // The two minutes apply to one byte, not to the whole line. A timeout, an error or the end of
    // the stream leaves the loop with what has arrived, and the check after it judges that.
    if (poll(&p, 1, 120000) <= 0) break;
    char c;
    ssize_t r = read(out[0], &c, 1);
    if (r <= 0 || c == '\n') break;
    line.push_back(c);
  }
  close(out[0]);
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << "the test server printed no port (got '" << line << "'); exit status " << server.Wait();
    throw std::runtime_error("the test server did not start");
  }
  server.port_ = std::stoi(line);
  return server;
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      port_(other.port_),
      toServer_(other.toServer_),
      fromServer_(other.fromServer_),
      transport_(other.transport_),
      logPath_(std::move(other.logPath_)),
      parsedLog_(std::move(other.parsedLog_)) {
  // The moved-from object must neither kill the server nor close the descriptors when it is
  // destroyed, as the new one now owns them.
  other.pid_ = -1;
  other.toServer_ = other.fromServer_ = -1;
}

// Kills a server that was not waited for, then reaps it so that no zombie stays behind. A test
// that wants the server's own exit status has to call Wait before this.
ServerProcess::~ServerProcess() {
  CloseStdio();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

// The IPv6 address is in brackets to keep its colons apart from the one before the port: port 4000
// with Tls6 gives "ssl6:[::1]:4000".
std::string ServerProcess::PortString() const {
  bool v6 = transport_ == Transport::Tcp6 || transport_ == Transport::Tls6;
  std::string prefix = IsTls(transport_) ? (v6 ? "ssl6:" : "ssl:") : "";
  return prefix + (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

void ServerProcess::CloseStdin() {
  if (toServer_ >= 0) close(toServer_);
  // -1 marks the end as closed, so that CloseStdio or the destructor does not close a descriptor
  // number that may since belong to something else.
  toServer_ = -1;
}

void ServerProcess::CloseStdio() {
  if (toServer_ >= 0) close(toServer_);
  if (fromServer_ >= 0) close(fromServer_);
  toServer_ = fromServer_ = -1;
}

int ServerProcess::Wait() {
  // After the first successful wait pid_ is -1, so later calls return the stored status, and the
  // destructor sends no signal to a process id that may have been reused.
  if (pid_ <= 0) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return status_;
  }
  pid_ = -1;
  // A server ended by SIGKILL (9) gives 137, as a shell would report it.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

struct ServerProcess::ParsedLog {
  off_t size;
  timespec changed;
  std::vector<nlohmann::json> lines;
};

std::vector<nlohmann::json> ServerProcess::Log() const {
  struct stat st {};
  if (stat(logPath_.c_str(), &st) != 0) return ReadLog(logPath_);
  if (!parsedLog_ || parsedLog_->size != st.st_size || parsedLog_->changed.tv_sec != st.st_mtim.tv_sec ||
      parsedLog_->changed.tv_nsec != st.st_mtim.tv_nsec) {
    // The size and time were taken before the file is read. Lines appended in between are thus
    // returned now, and the older key makes the next call parse again.
    parsedLog_ = std::make_shared<const ParsedLog>(ParsedLog{st.st_size, st.st_mtim, ReadLog(logPath_)});
  }
  return parsedLog_->lines;
}

std::vector<nlohmann::json> ServerProcess::Frames(const std::string& dir) const {
  std::vector<nlohmann::json> frames;
  for (nlohmann::json& line : Log()) {
    // Log() returned a copy, so moving lines out of it leaves the cached log intact.
    if (line.value("dir", "") == dir) frames.push_back(std::move(line));
  }
  return frames;
}

std::vector<std::string> ServerProcess::Errors() const {
  std::vector<std::string> errors;
  for (const nlohmann::json& line : Log()) {
    if (line.value("event", "") == "error") errors.push_back(line.value("what", ""));
  }
  return errors;
}

// The first variable of that name decides. Hex that does not decode gives an empty string too, so
// the caller cannot tell it from a missing or empty value.
std::string FrameVar(const nlohmann::json& frame, const std::string& name) {
  for (const nlohmann::json& var : frame["vars"]) {
    if (var["name"] != name) continue;
    if (var.contains("value")) return var["value"];
    if (var.contains("hex")) return FromHex(var["hex"].get<std::string>()).value_or("");
    return std::string();
  }
  return std::string();
}

Certificates::Certificates(const std::string& dir) : Certificates(dir, Made::No) {}

// The file names are those make-certs writes, so they have to change together with that script.
// chain and caCert name the same file.
Certificates::Certificates(const std::string& dir, Made made)
    : selfCert(dir + "/self.pem"),
      selfKey(dir + "/self.key"),
      caCert(dir + "/ca.pem"),
      caKey(dir + "/ca.key"),
      signedCert(dir + "/server.pem"),
      signedKey(dir + "/server.key"),
      chain(dir + "/ca.pem"),
      wrongNameCert(dir + "/wrongname.pem") {
  if (made == Made::No) {
    int rc = RunCommand({"sh", buildroot::Sourced("tests/q7server/make-certs"), dir});
    if (rc != 0) {
      ADD_FAILURE() << "make-certs " << dir << " failed with status " << rc;
      throw std::runtime_error("cannot make test certificates");
    }
  }
  // Read in both modes, after the script has run if it had to; a missing file leaves the
  // fingerprint empty.
  std::getline(std::ifstream(dir + "/self.fp"), selfFingerprint);
  std::getline(std::ifstream(dir + "/server.fp"), signedFingerprint);
}

namespace {

// Each test runs as a process of its own, and making three RSA keys takes
// more processor time than most tests do, so the keys are made once a day for
// every test program of the build: in a folder beside the server program
// named after the day (UTC) they were made. The certificates are valid for
// two days and a folder is only taken on its own day, so none is used past
// its validity; folders of the days before yesterday are removed. The first
// process of the day makes them under a lock, in a folder of its own that is
// renamed into place once whole.
std::string SharedKeysFolder() {
  const std::string program = ProgramPath();
  const std::string root = program.substr(0, program.rfind('/')) + "/test-keys";
  if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + root + ": " + std::strerror(errno));
  }
  // Whole days since the epoch: a time of 1700000000 gives 19675, hence "day-19675".
  const long today = static_cast<long>(time(nullptr) / 86400);
  const std::string dir = root + "/day-" + std::to_string(today);
  // A flock lock lasts until the last descriptor of this open file is closed. Close-on-exec keeps
  // the commands run below from inheriting one and prolonging the lock.
  int lock = open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::runtime_error("cannot open the lock of " + root + ": " + std::strerror(errno));
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lock);
      throw std::runtime_error("cannot lock " + root + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  // Checked under the lock, so a process that waited while another made the keys finds them here
  // and skips the work.
  bool ready = stat(dir.c_str(), &st) == 0;
  if (!ready) {
    const std::string making = root + "/making-" + std::to_string(getpid());
    // An earlier process with the same id may have left a half-made folder.
    RunCommand({"rm", "-rf", making});
    int rc = RunCommand({"sh", buildroot::Sourced("tests/q7server/make-certs"), making});
    // Both names are in the same folder, so the rename is a single step and the day's folder does
    // not appear half filled.
    ready = rc == 0 && rename(making.c_str(), dir.c_str()) == 0;
    if (!ready) ADD_FAILURE() << "make-certs " << making << " failed with status " << rc;
    RunCommand({"rm", "-rf", making});
    if (DIR* folder = opendir(root.c_str())) {
      while (dirent* entry = readdir(folder)) {
        long day = 0;
        // On day 100 this removes day-98 and keeps day-99, which a program started before midnight
        // may still be using. "lock" and the "making-" folders do not match the pattern.
        if (std::sscanf(entry->d_name, "day-%ld", &day) == 1 && day < today - 1) {
          RunCommand({"rm", "-rf", root + "/" + entry->d_name});
        }
      }
      closedir(folder);
    }
  }
  close(lock);
  if (!ready) throw std::runtime_error("cannot make test certificates");
  return dir;
}

}  // namespace

const Certificates& SharedCertificates() {
  // Made at the first call, once per process, even with several threads. If making them throws,
  // the next call tries again.
  static const Certificates keys(SharedKeysFolder(), Certificates::Made::Yes);
  return keys;
}

}  // namespace q7server
