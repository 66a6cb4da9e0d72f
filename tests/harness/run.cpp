/*
 * Starts programs with a chosen environment and gathers their output, and holds the file,
 * temporary-folder and standard-output helpers that tests use around that. RunTavix builds its
 * options with CleanTavixOptions and passes them to RunProgram, which, like StartProgram, prepares
 * the child's standard streams and leaves the launch to spawnProgram. RunProgram then feeds the
 * input and drains both outputs in one poll loop before it collects the exit status.
 */
#include "harness/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "buildroot/buildroot.h"

extern char** environ;

namespace harness {

std::string BuiltProgram(const std::string& relative) { return buildroot::Built(relative); }

namespace {

// Inherited variables come first, then unsetEnv is removed, then env is added, so a name in both
// lists ends up set. Entries split at the first '=': "A=b=c" is A with the value "b=c".
std::vector<std::string> buildEnv(const RunOptions& options) {
  std::map<std::string, std::string> env;
  if (options.inheritEnv) {
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts `program` with the arguments, environment and folder of `options`
// and the standard streams `actions` gives it; errno-style code back.
int spawnProgram(const std::string& program, const RunOptions& options, posix_spawn_file_actions_t* actions,
                 pid_t* pid) {
  // File actions run before the program is executed, so a relative `program` is looked up from
  // this folder.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(actions, options.cwd.c_str());
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers lead into argStore, which has to be complete by now: growing it later could move
  // the strings.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(options);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(pid, program.c_str(), actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(actions);
  return rc;
}

}  // namespace

pid_t StartProgram(const std::string& program, const RunOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  return spawnProgram(program, options, &actions, &pid) == 0 ? pid : -1;
}

RunResult RunProgram(const std::string& program, const RunOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these descriptors out of the child, while the dup2 copies on 0, 1 and 2 lack
  // the flag and stay open. A child that kept inPipe[1] would never see the end of its own input.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = 0;
  int rc = spawnProgram(program, options, &actions, &pid);
  // The parent drops the child's ends: while it held a write end itself, the reads below would
  // never meet end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }

  RunResult result;
  // A child that ends without reading its input would otherwise kill the test by SIGPIPE. With the
  // signal ignored the write fails with EPIPE, and the loop gives up on the rest. The setting
  // stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int inFd = inPipe[1];
  if (options.input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write could stop on a full pipe while the child waits for its output to be
    // drained, and neither would move on.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool killed = false;
  char buffer[65536];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // The 200 ms limit brings the loop round to the deadline check even when the child is silent.
    // After a kill the loop goes on, so output already in the pipes is still collected.
    int ready = poll(fds, nfds_t(n), 200);
    if (ready < 0 && errno != EINTR) break;
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < n; ++i) {
      // Other events than POLLIN count too: a closed pipe may report POLLHUP alone, and the read
      // then returns the 0 that closes the descriptor.
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += size_t(w);
        if (w < 0 && errno != EAGAIN) written = options.input.size();
        if (written >= options.input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        (fds[i].fd == outFd ? result.out : result.err).append(buffer, size_t(r));
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == outFd) {
          close(outFd);
          outFd = -1;
        } else {
          close(errFd);
          errFd = -1;
        }
      }
    }
  }
  // Both outputs can close with input still unsent; a child that reads on needs this end of file
  // before it can finish.
  if (inFd >= 0) close(inFd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // SIGKILL, signal 9, gives 137, which is also what a run killed at its time-out reports.
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavix-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  owner_ = getpid();
}

TempDir::~TempDir() {
  if (getpid() != owner_) return;
  std::error_code ec;
  // Tests may leave read-only files and folders behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // permissions follows links, so without this check a link would change the mode of its target,
    // perhaps outside the folder.
    if (!it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

CaptureStdout::CaptureStdout() {
  std::fflush(stdout);
  std::string pattern = (std::filesystem::temp_directory_path() / "tavix-stdout-XXXXXX").string();
  file_ = mkstemp(pattern.data());
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  // The open descriptor keeps the file alive; without a name it vanishes with the process, even
  // after a crash.
  unlink(pattern.c_str());
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

CaptureStdout::~CaptureStdout() { Take(); }

std::string CaptureStdout::Take() {
  // A saved_ below 0 marks a capture already taken: a further call, the destructor's included,
  // returns an empty string and leaves the descriptors alone.
  if (saved_ < 0) return {};
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = pread(file_, buffer, sizeof buffer, off_t(out.size()))) > 0) out.append(buffer, size_t(n));
  close(file_);
  file_ = -1;
  return out;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Read straight into a string of the file's size: tests read files of many
// megabytes, which a stream copies several times over as it grows.
std::string ReadFile(const std::string& path) {
  std::string content;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives the same empty string as an empty one.
  if (fd < 0) return content;
  struct stat st;
  // One byte more than the size, so that the read that finds the end needs
  // no room of its own.
  content.resize(fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t used = 0;
  for (;;) {
    // Reached when the file grew or reports no size: 10,000 bytes reported as 0 start with 4096
    // and go through 8192 to 16384.
    if (used == content.size()) content.resize(content.size() * 2);
    ssize_t got = read(fd, content.data() + used, content.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  content.resize(used);
  return content;
}

namespace {

// The variables of this process that tavix would read.
std::vector<std::string> tavixVariables() {
  std::vector<std::string> names = {"NO_COLOR", "FORCE_COLOR"};
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("TAVIX_")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace

RunOptions CleanTavixOptions(const std::string& home, std::vector<std::string> args,
                             const std::map<std::string, std::string>& env, const std::string& cwd) {
  RunOptions options;
  options.args = std::move(args);
  options.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}};
  for (const auto& [key, value] : env) options.env[key] = value;
  for (std::string& name : tavixVariables()) {
    if (!env.count(name)) options.unsetEnv.push_back(std::move(name));
  }
  options.cwd = cwd;
  return options;
}

RunResult RunTavix(const std::string& home, std::vector<std::string> args,
                   const std::map<std::string, std::string>& env, const std::string& cwd) {
  return RunProgram(BuiltProgram("bin/tavix"), CleanTavixOptions(home, std::move(args), env, cwd));
}

void UseCleanTavixEnvironment(const std::string& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  // The names are collected before the first unsetenv, which changes the environ list they come
  // from.
  for (const std::string& name : tavixVariables()) unsetenv(name.c_str());
}

}  // namespace harness
