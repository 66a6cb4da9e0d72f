// Runs a program the way the desktop front end does: given arguments,
// environment and standard input, and captures the exact bytes it writes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace harness {

struct RunResult {
  std::string out;   // standard output, byte for byte
  std::string err;   // standard error
  int status = -1;   // exit status, or 128 + signal when killed
};

struct RunOptions {
  std::vector<std::string> args;          // without the program itself
  std::map<std::string, std::string> env; // added to (or replacing) the base environment
  std::vector<std::string> unsetEnv;      // removed from the base environment
  std::string input;                      // written to standard input, then closed
  std::string cwd;                        // working directory; empty = the test's own
  bool inheritEnv = true;                 // start from this process's environment
  int timeoutSeconds = 120;               // killed after this long
};

// Path of a program built in this build tree (e.g. "src/main/tavix").
std::string BuiltProgram(const std::string& relative);

RunResult RunProgram(const std::string& program, const RunOptions& options);
// Starts the program in the background with the same environment and
// working directory, its input and output on /dev/null (the timeout does
// not apply); the caller waits for it. -1 when it cannot be started.
pid_t StartProgram(const std::string& program, const RunOptions& options);

// How a user runs tavix in a clean environment: HOME and XDG_CONFIG_HOME
// inside `home`, and none of the variables the program reads (every TAVIX_*
// one, the report endpoint included; NO_COLOR; FORCE_COLOR) unless `env`
// sets them. The working directory is cwd, or the test's own when empty.
RunOptions CleanTavixOptions(const std::string& home, std::vector<std::string> args,
                             const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
RunResult RunTavix(const std::string& home, std::vector<std::string> args,
                   const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
// The same clean environment for this process, for tests that run commands
// in-process: sets HOME and XDG_CONFIG_HOME, removes the rest.
void UseCleanTavixEnvironment(const std::string& home);

// A fresh folder under the temporary folder, removed with everything in it
// when the object goes, by the process that made it only (a forked child
// that ends through exit() leaves its parent's folder alone); use it as HOME
// so no test sees the developer's own settings.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  pid_t owner_;
};

// Captures what this process writes to standard output (descriptor 1, stdio
// included) from construction until Take, which restores standard output.
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
  std::string Take();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// Writes a file, creating its folders.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace harness
