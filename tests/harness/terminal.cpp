/*
 * Runs a program on a pseudo-terminal and types the answers to its prompts. RunOnTerminal forks,
 * and one loop in the parent alternates between looking for the next prompt in the screen text so
 * far and reading more of that text. Prompts are answered strictly in the order given.
 */
#include "harness/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace harness {
namespace {

// Whether the terminal behind `master` echoes what is typed.
bool echoing(int master) {
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  // Unknown settings count as echoing, here and when tcgetattr fails, so a hidden answer is held
  // back rather than shown.
  if (slave < 0) return true;
  termios settings{};
  bool on = tcgetattr(slave, &settings) != 0 || (settings.c_lflag & ECHO) != 0;
  close(slave);
  return on;
}

}  // namespace

TerminalRun RunOnTerminal(const std::string& program, const RunOptions& options, const std::vector<Answer>& answers) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const std::string& name : options.unsetEnv) unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    std::string path = program;
    std::vector<char*> argv{path.data()};
    std::vector<std::string> args = options.args;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails; _exit keeps the child from running on as a second copy of the
    // test program.
    _exit(127);
  }
  TerminalRun run;
  if (pid < 0) return run;
  size_t next = 0;
  size_t searchFrom = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a hang guard only
  for (;;) {
    if (next < answers.size()) {
      size_t at = run.screen.find(answers[next].prompt, searchFrom);
      // A prompt can show before the program switches echo off; the answer then waits for a later
      // round.
      if (at != std::string::npos && (!answers[next].hidden || !echoing(master))) {
        std::string line = answers[next].typed + "\n";
        EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        // Searching on from behind this prompt makes two equal prompts in a row need two
        // appearances on the screen.
        searchFrom = at + answers[next].prompt.size();
        ++next;
        continue;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "the program did not end; screen so far:\n" << run.screen;
      break;
    }
    pollfd readable{master, POLLIN, 0};
    // The short wait also lets the loop ask about echo again, since switching it off brings no
    // output to read.
    if (poll(&readable, 1, 20) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    run.screen.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_EQ(next, answers.size()) << "prompts not seen; screen:\n" << run.screen;
  return run;
}

}  // namespace harness
