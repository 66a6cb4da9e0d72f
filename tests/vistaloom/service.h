// Runs the vistaloom service the way the desktop front end does and talks to
// it over HTTP: a started process with pipes on its standard streams, raw
// requests over a socket, and curl for the ordinary ones.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vistaloom_test {

std::string ServiceProgram();

class Service {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;       // written to standard input
    bool closeInput = true;  // then closed
    // Above 0: the service runs under this limit of open descriptors (set
    // for it alone by prlimit; the test's own limit stays as it is).
    int descriptorLimit = 0;
  };
  explicit Service(const Options& options);
  ~Service();  // kills a service still running

  // The next line of standard output; "" when the output ended or nothing
  // came within a minute.
  std::string ReadLine();
  // Sends a signal and waits for the exit; returns the exit status (128 +
  // signal when killed) and keeps the rest of standard output in Rest().
  // A service still running after a minute is killed (status 137).
  int Stop(int signal);
  int Wait();
  // True while the process has not ended.
  bool Running();
  const std::string& Rest() const { return rest_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_, rest_;
};

// Waits (up to a minute) for a file to exist and be non-empty; returns its content.
std::string WaitForFile(const std::string& path);

// Sends raw bytes to 127.0.0.1:port and returns everything received until the
// server closes, or until nothing came for `patience` (a hang guard). With
// halfClose the sending side is shut after the request.
std::string RawRequest(int port, const std::string& request, bool halfClose = false, int patienceSeconds = 60);

struct CurlResult {
  int status = 0;
  std::string headers;  // lower-cased header block
  std::string body;
};
CurlResult Curl(const std::vector<std::string>& args);

// A path percent-encoded twice, the way the front end sends it.
std::string EncodeTwice(const std::string& path);

// A port that was free a moment ago.
int FreePort();

// A connected socket to 127.0.0.1:port, or -1 with errno set.
int Connect(int port);

// Reads from a connected socket until the peer closes it or a minute passes;
// false on the timeout. What was read goes to *received when given.
bool WaitForClose(int fd, std::string* received = nullptr);

}  // namespace vistaloom_test
