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
  };
  explicit Service(const Options& options);
  ~Service();  // kills a service still running

  // The next line of standard output; "" when the output ended or nothing
  // came within a minute.
  std::string ReadLine();
  // Sends a signal and waits for the exit; returns the exit status (128 +
  // signal when killed) and keeps the rest of standard output in Rest().
  int Stop(int signal);
  int Wait();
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
// server closes. With halfClose the sending side is shut after the request.
std::string RawRequest(int port, const std::string& request, bool halfClose = false);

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

}  // namespace vistaloom_test
