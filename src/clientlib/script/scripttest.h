// Helpers of the script tests: a host with a Lua engine, and runs whose
// failure text is easy to compare.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "clientlib/script/q7script.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/support/strbuf.h"

namespace scripttest {

inline std::string Text(const Error& e) {
  StrBuf buf;
  e.Fmt(buf);
  return std::string(buf.Text(), buf.Length());
}

// Lua: attempt_all(list) calls each {name, function} of list in protected
// mode and answers "name: ran" or "name: <error without its position>",
// joined by "|".
inline constexpr const char* kAttemptAll = R"(
function attempt_all(list)
  local out = {}
  for _, a in ipairs(list) do
    local ok, err = pcall(a[2])
    out[#out + 1] = a[1] .. ': ' .. (ok and 'ran' or tostring(err):gsub('^.-:%d+: ', ''))
  end
  return table.concat(out, '|')
end
)";

// A loopback server that accepts connections (the kernel completes them)
// and never answers: "127.0.0.1:<port>". Close fd afterwards.
inline std::string SilentServer(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 8);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// The bound of a capped script's peak growth in the tests: a 16 MiB cap,
// with room for the sanitizers' red zones and quarantine of freed blocks.
// The faults it catches grew by gibibytes.
inline constexpr long kCappedPeakKiB = 384 * 1024;

// What a script run in a child process gave back.
struct ChildRun {
  std::string text;     // what the child's function answered
  bool ended = false;   // true: the child exited with status 0
  long peakGrowthKiB = 0;  // the child's peak resident set over the parent's at the fork
  int status = -1;      // the child's exit status; -1 when it did not exit
  int signal = 0;       // the signal that ended it, if one did
  bool killed = false;  // still running at the outer limit, and killed then
  std::string threads;  // when killed: what its threads were doing

  // How the child ended, for a failure's message.
  std::string How() const {
    if (killed) return "the child was still running at the limit; its threads:\n" + threads;
    if (signal != 0) return "the child was ended by signal " + std::to_string(signal) + "; ";
    return "the child exited with status " + std::to_string(status) + "; ";
  }
};

// The first line of a file ("" when it cannot be read).
inline std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The folders of a process's threads under /proc ("self": this process).
inline std::vector<std::string> TaskFolders(const std::string& pid) {
  std::vector<std::string> folders;
  std::string tasks = "/proc/" + pid + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* task = readdir(dir))
      if (task->d_name[0] != '.') folders.push_back(tasks + "/" + task->d_name);
    closedir(dir);
  }
  return folders;
}

// What the threads of a process that did not end were doing: each one's
// name, state, kernel wait and system call, and their stacks when gdb is
// on the machine (bounded: gdb is given a minute).
inline std::string ThreadsOf(pid_t pid) {
  std::string out;
  for (const std::string& at : TaskFolders(std::to_string(pid))) {
    std::string stat = FirstLine(at + "/stat");
    size_t close = stat.rfind(')');
    std::string state = close == std::string::npos ? "?" : stat.substr(close + 2, 1);
    out += at.substr(at.rfind('/') + 1) + " " + FirstLine(at + "/comm") + " state " + state + " wchan " +
           FirstLine(at + "/wchan") + " syscall " + FirstLine(at + "/syscall") + "\n";
  }
  if (access("/usr/bin/gdb", X_OK) != 0) return out;
  std::string command = "timeout 60 /usr/bin/gdb -q -batch -p " + std::to_string(pid) +
                        " -ex 'thread apply all bt' 2>&1";
  if (FILE* gdb = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while (out.size() < (256u << 10) && (n = fread(buf, 1, sizeof buf, gdb)) > 0) out.append(buf, n);
    pclose(gdb);
  }
  return out;
}

inline long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Runs body(fd) in a child process, fd the write end of a pipe whose bytes
// become the run's text; body ends the child. The limit is an outer bound
// that only catches a hang (the child is killed then); nothing is asserted
// about the time taken.
inline ChildRun InChildWithPipe(const std::function<void(int fd)>& body, int limitSeconds = 300) {
  ChildRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  long baseKiB = ResidentKiB();
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    body(out[1]);
    _exit(0);
  }
  close(out[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  bool open = true;
  while (open && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) open = false;
    if (n > 0) run.text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      run.threads = ThreadsOf(pid);
      run.killed = true;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      return run;
    }
    usleep(20000);
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.ended = run.status == 0;
  run.peakGrowthKiB = usage.ru_maxrss - baseKiB;
  return run;
}

// Runs fn in a child process: a script that hangs or crashes there cannot
// take the test binary with it. Its text is what fn answered.
inline ChildRun InChild(const std::function<std::string()>& fn, int limitSeconds = 300) {
  return InChildWithPipe(
      [&](int fd) {
        std::string text = fn();
        for (size_t done = 0; done < text.size();) {
          ssize_t n = write(fd, text.data() + done, text.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      },
      limitSeconds);
}

struct Host {
  explicit Host(int api = 2) : host(Q7SCRIPT_LUA_53, api, &e) { EXPECT_FALSE(e.Test()) << Text(e); }

  lua_State* L() { return static_cast<lua_State*>(host.GetImpl()->getState()); }

  // Runs code; "" when it succeeded, else the error's text.
  std::string Run(const char* code) {
    Error run;
    bool ok = host.doStr(code, &run);
    EXPECT_EQ(ok, !run.Test()) << code << ": " << Text(run);
    return ok ? "" : Text(run);
  }

  // The global name's value as a string ("nil" when absent), via tostring.
  std::string Global(const char* name) {
    std::string code = std::string("__probe = tostring(") + name + ")";
    EXPECT_EQ(Run(code.c_str()), "");
    lua_getglobal(L(), "__probe");
    std::string out = lua_tostring(L(), -1) ? lua_tostring(L(), -1) : "";
    lua_pop(L(), 1);
    return out;
  }

  Error e;
  q7script host;
};

}  // namespace scripttest
