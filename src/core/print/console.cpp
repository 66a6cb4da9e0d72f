/*
 * Asks questions on standard input and shapes text for people to read. StdinString and StdinSecret
 * first check the process-wide prompt mode, then write the label, then read byte by byte until the
 * line ends; StdinFromPipe skips the mode check and returns what one read delivers. Reads bypass
 * stdio buffering, so bytes that were not consumed stay available to the next reader. Wrapping and
 * shortening work on their arguments alone and take no part in prompting.
 */
#include "core/print/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "core/builtins/throw.h"

namespace print {

namespace {

constexpr size_t kStdinBufferSize = 4096;

std::mutex promptMutex;
std::string promptMode = "auto";

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// read(2) on standard input, repeated when a signal interrupts it.
ssize_t readStdin(char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

void writeLabel(std::string_view label) {
  if (label.empty()) return;
  detail::writeStdout(std::string(label) + " ");
}

// An empty error, which tests false, means the prompt may go ahead. Callers check it before
// writing the label, so a refused prompt neither prints nor reads.
builtins::Error refusedPrompt() {
  if (AllowPrompt()) return {};
  return builtins::Throw("process called with --no-prompt");
}

// Restores the terminal settings it was given when it goes out of scope.
class EchoOff {
 public:
  explicit EchoOff(const termios& saved) : saved_(saved) {}
  ~EchoOff() { tcsetattr(STDIN_FILENO, TCSANOW, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_;
};

}  // namespace

namespace detail {
void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Without the flush, a label lacking a newline could stay in the stdio buffer while the
  // following read waits for the answer.
  std::fflush(stdout);
}
}  // namespace detail

void SetPromptMode(std::string mode) {
  std::lock_guard lock(promptMutex);
  promptMode = std::move(mode);
}

std::string PromptMode() {
  std::lock_guard lock(promptMutex);
  return promptMode;
}

bool AllowPrompt() {
  std::string mode = PromptMode();
  if (mode == "always") return true;
  if (mode == "auto") return utils::IsTerminal();
  return false;
}

builtins::Result<std::string> StdinFromPipe() {
  char buffer[kStdinBufferSize];
  for (;;) {
    ssize_t n = readStdin(buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<size_t>(n));
    if (n == 0) return std::string();
    return builtins::ThrowErr(builtins::Error::FromErrno(errno, "read", "standard input"));
  }
}

builtins::Result<std::string> StdinString(std::string_view label) {
  if (builtins::Error err = refusedPrompt()) return err;
  writeLabel(label);
  // One byte at a time, so nothing after the newline is taken from standard
  // input: a later prompt or reader of a pipe still finds the following lines.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = readStdin(&c, 1);
    if (n < 0) return builtins::ThrowErr(builtins::Error::FromErrno(errno, "read", "standard input"));
    if (n == 0) return builtins::Throw("read standard input: end of input before a newline");
    if (c == '\n') break;
    line += c;
  }
  return std::string(trimSpace(line));
}

builtins::Result<std::string> StdinSecret(std::string_view label) {
  if (builtins::Error err = refusedPrompt()) return err;
  writeLabel(label);

  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) {
    // errno is captured before writeStdout, whose calls may overwrite it. The newline ends the
    // line the label was left on.
    builtins::Error err = builtins::Error::FromErrno(errno, "read secret from", "standard input");
    detail::writeStdout("\n");
    return builtins::ThrowErr(err);
  }
  termios quiet = saved;
  // Clearing ECHO hides the typing. ICANON has the terminal deliver edited lines, ISIG keeps
  // Ctrl-C working, and ICRNL turns the carriage return of the Enter key into the newline that
  // ends the loop below.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    builtins::Error err = builtins::Error::FromErrno(errno, "switch echo off on", "standard input");
    detail::writeStdout("\n");
    return builtins::ThrowErr(err);
  }

  std::string line;
  builtins::Error failure;
  {
    // The inner scope puts the terminal settings back on every way out of the loop, before the
    // closing newline is written.
    EchoOff restore(saved);
    for (;;) {
      char c;
      ssize_t n = readStdin(&c, 1);
      if (n < 0) {
        failure = builtins::Error::FromErrno(errno, "read", "standard input");
        break;
      }
      if (n == 0) {
        // End of input is a failure only when nothing was collected; a partial line is accepted as
        // the secret.
        if (line.empty()) failure = builtins::Error::New("read standard input: end of input");
        break;
      }
      if (c == '\n') break;
      if (c == '\b') {
        if (!line.empty()) line.pop_back();
        continue;
      }
      line += c;
    }
  }
  detail::writeStdout("\n");
  if (failure) return builtins::ThrowErr(failure);
  return line;
}

std::string WrapStringWithIndent(std::string_view input, builtins::Int width, std::string_view indent) {
  if (width <= 0) return std::string(input);
  const size_t limit = static_cast<size_t>(width);
  std::string out;
  std::string_view rest = input;
  while (rest.size() > limit) {
    // A blank right after the first width bytes still ends a line of exactly
    // width bytes.
    size_t cut = rest.substr(0, limit + 1).rfind(' ');
    if (cut == std::string_view::npos || cut == 0) {
      // With "ééééé" and width 3, byte 3 is the second half of a character, so cut drops to 2.
      // With width 1 it would drop to 0, and the forward loop then moves it to 2.
      cut = limit;
      // Never split a UTF-8 character; a word of one wide character is kept whole.
      while (cut > 0 && isContinuationByte(rest[cut])) --cut;
      if (cut == 0) {
        cut = limit;
        while (cut < rest.size() && isContinuationByte(rest[cut])) ++cut;
      }
    }
    out.append(indent).append(trimSpace(rest.substr(0, cut))).append("\n");
    rest = trimSpace(rest.substr(cut));
  }
  out.append(indent).append(rest);
  return out;
}

// For 13 characters starts[6] ends the head and starts[13 - 6] begins the tail, so "0123456789abc"
// becomes "012345...789abc" and just the "6" is left out.
std::string ShortenPrintableHash(std::string_view hash) {
  // Byte offsets where each character begins; a stray byte counts as one.
  std::vector<size_t> starts;
  starts.reserve(hash.size());
  for (size_t i = 0; i < hash.size(); ++i) {
    if (i == 0 || !isContinuationByte(hash[i])) starts.push_back(i);
  }
  if (starts.size() <= 12) return std::string(hash);
  std::string out(hash.substr(0, starts[6]));
  out += "...";
  out += hash.substr(starts[starts.size() - 6]);
  return out;
}

}  // namespace print
