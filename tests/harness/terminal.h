// Runs a built program on a pseudo-terminal, as a person at a keyboard runs
// it: the terminal is its standard input, output and error (and its
// controlling terminal), and each answer is typed once its prompt shows.
#pragma once

#include <string>
#include <vector>

#include "harness/run.h"

namespace harness {

struct Answer {
  std::string prompt;  // answered once this text has appeared on the screen
  std::string typed;
  bool hidden;         // typed only once the program has switched echo off
};

struct TerminalRun {
  std::string screen;  // everything the terminal showed
  int status = -1;
};

// Runs `program` with the options' arguments, environment and working
// directory (not its input or time-out). A prompt that never shows fails the
// test; a program that does not end within two minutes is killed.
TerminalRun RunOnTerminal(const std::string& program, const RunOptions& options, const std::vector<Answer>& answers);

}  // namespace harness
