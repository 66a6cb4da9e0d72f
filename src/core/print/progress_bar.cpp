/*
 * Renders a progress line as text and redraws it in place, and animates a spinner from a
 * background thread; both write through a ConsoleSink. For the bar, Add goes through Set, which
 * either finishes or calls update, and update throttles, calls Render and pads the result before
 * writing. For the spinner, Start draws the first frame and launches the thread, and Stop ends the
 * thread before it writes the final message. The spinner's mutex guards its running flag and frame
 * counter, while the bar has no lock and belongs to one thread at a time.
 */
#include "core/print/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/builtins/color.h"
#include "core/utils/utils.h"

namespace print {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedrawInterval = std::chrono::milliseconds(66);
constexpr auto kSpinnerInterval = std::chrono::milliseconds(100);
constexpr int64_t kDefaultBarWidth = 16;
constexpr int64_t kMinFullBarWidth = 10;
constexpr int kFallbackColumns = 80;

constexpr std::array<std::string_view, 10> kBarSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                                 "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::array<std::string_view, 3> kGlobeFrames = {"🌍", "🌎", "🌏"};

// "45s", "3m07s", "2h05m".
std::string formatDuration(Clock::duration d) {
  // Fractions are cut off, so 2500 ms gives "2s"; from an hour up the seconds go too, so 7530 s
  // gives "2h05m".
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

// Display columns of a text without escape sequences; every UTF-8 character
// counts as one column.
size_t displayWidth(std::string_view text) {
  size_t width = 0;
  bool inEscape = false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (inEscape) {
      // '[' lies in the range of bytes that end a sequence but here only opens it, so it is left
      // out: "\x1b[32m" ends at 'm' and adds no width.
      if (byte >= 0x40 && byte <= 0x7E && byte != '[') inEscape = false;
    } else if (byte == 0x1B) {
      inEscape = true;
    } else if ((byte & 0xC0) != 0x80) {
      ++width;
    }
  }
  return width;
}

int terminalColumns() {
  winsize size{};
  // A terminal may report 0 columns, which is treated like a failed call.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kFallbackColumns;
}

}  // namespace

ConsoleSink ConsoleSink::Stdout() {
  ConsoleSink sink;
  sink.write = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  // Checked once, when the sink is made; the width is instead asked for at each full-width render,
  // so a resized terminal is followed.
  sink.enabled = isatty(STDOUT_FILENO) == 1;
  sink.columns = terminalColumns;
  sink.now = [] { return Clock::now(); };
  return sink;
}

ProgressBar::ProgressBar(int64_t total, ProgressBarOpts opts, ConsoleSink sink)
    : total_(total), opts_(opts), sink_(std::move(sink)) {
  // Render and update call the clock without checking it, so it must be set before anything else
  // runs.
  if (!sink_.now) sink_.now = [] { return Clock::now(); };
  start_ = sink_.now();
}

void ProgressBar::Add(int64_t n) { Set(current_ + n); }

void ProgressBar::Set(int64_t current) {
  if (finished_) return;
  current_ = current;
  // With a total of 0, Set(0) already finishes the bar; a negative total finishes only through
  // Finish.
  if (total_ >= 0 && current_ >= total_) {
    Finish();
    return;
  }
  update(false);
}

void ProgressBar::Finish() {
  if (finished_) return;
  // Set before update, which passes the flag to Render and adds the newline because of it.
  finished_ = true;
  update(true);
}

std::string ProgressBar::Render(bool final) const {
  auto number = [this](int64_t value) {
    return opts_.ShowBytes ? utils::ByteToString(value) : fmt::to_string(value);
  };
  const Clock::duration elapsed = sink_.now() - start_;

  std::string head;
  std::string tail;
  if (opts_.ShowCount) {
    tail += total_ >= 0 ? fmt::format(" ({}/{})", number(current_), number(total_))
                        : fmt::format(" ({})", number(current_));
  } else if (opts_.ShowBytes) {
    tail += fmt::format(" ({})", number(current_));
  }
  if (final) {
    tail += fmt::format(" [{}]", formatDuration(elapsed));
  } else if (opts_.PredictTime) {
    std::string remaining = "?";
    // Before any progress there is no rate to extend, and the division would be by zero, so "?"
    // stays.
    if (total_ > 0 && current_ > 0) {
      // Assumes a steady rate: 4 s spent on 5 of 10 gives 4 * 5 / 5 = 4 s left.
      auto left = elapsed * std::max<int64_t>(total_ - current_, 0) / current_;
      remaining = formatDuration(left);
    }
    tail += fmt::format(" [{}:{}]", formatDuration(elapsed), remaining);
  }
  if (!description_.empty()) tail += " " + description_;

  if (total_ < 0) {
    head = std::string(kBarSpinnerFrames[frame_ % kBarSpinnerFrames.size()]);
    if (tail.empty()) tail = fmt::format(" {}", number(current_));
    return head + tail;
  }

  // A total of 0 counts as complete, which also avoids dividing by zero.
  int64_t percent = total_ == 0 ? 100 : std::clamp<int64_t>(current_ * 100 / total_, 0, 100);
  head = fmt::format("{:3}% ", percent);
  int64_t width = opts_.Width > 0 ? opts_.Width : kDefaultBarWidth;
  if (opts_.IsFullWidth) {
    int columns = sink_.columns ? sink_.columns() : kFallbackColumns;
    // Two columns for the bar's ends, one left free so the line never wraps.
    int64_t room = columns - static_cast<int64_t>(displayWidth(head) + displayWidth(tail)) - 3;
    // With 40 columns, a 5-column head and a 9-column tail, room is 40 - 14 - 3 = 23.
    width = std::max(room, kMinFullBarWidth);
  }
  // Rounds down: 3 of 10 at width 16 fills 48 / 10 = 4 cells.
  int64_t filled = total_ == 0 ? width : std::clamp<int64_t>(current_ * width / total_, 0, width);
  std::string bar;
  for (int64_t i = 0; i < filled; ++i) bar += "█";
  return head + "|" + builtins::Green(bar) + std::string(static_cast<size_t>(width - filled), ' ') + "|" + tail;
}

void ProgressBar::update(bool force) {
  if (!sink_.enabled || !sink_.write) return;
  Clock::time_point now = sink_.now();
  // The first draw and the forced final one skip the interval check.
  if (!force && drawn_ && now - lastDraw_ < kRedrawInterval) return;
  std::string text = Render(finished_);
  size_t width = displayWidth(text);
  std::string line = "\r" + text;
  // Blank out what a longer earlier line left behind.
  if (width < lastWidth_) line.append(lastWidth_ - width, ' ');
  if (finished_) line += '\n';
  sink_.write(line);
  // Padding is not counted, since the blanks need no erasing next time.
  lastWidth_ = width;
  lastDraw_ = now;
  // Advances per draw, not per call, so throttled updates skip no frame.
  ++frame_;
  drawn_ = true;
}

ProgressBar CreateProgressBar(int64_t total, ProgressBarOpts opts) {
  return ProgressBar(total, opts, ConsoleSink::Stdout());
}

ProgressSpinner::ProgressSpinner(std::string label, std::string finalMessage, ConsoleSink sink)
    : label_(std::move(label)), finalMessage_(std::move(finalMessage)), sink_(std::move(sink)) {}

ProgressSpinner::~ProgressSpinner() { Stop(); }

void ProgressSpinner::Start() {
  // running_ stays false here, so a later Stop writes nothing either.
  if (!sink_.enabled || !sink_.write) return;
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  // Drawn before the thread exists, so a frame appears even when Stop follows at once.
  drawFrame();
  thread_ = std::thread([this] { run(); });
}

void ProgressSpinner::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    // Changed under the lock so run cannot miss it between its check and its wait. The lock is
    // released before join, because run needs it to return, and the final message comes after join
    // so no frame can overwrite it.
    running_ = false;
  }
  wake_.notify_all();
  thread_.join();
  sink_.write("\r\x1b[K" + finalMessage_);
}

void ProgressSpinner::run() {
  // The wait releases the lock and takes it back before returning; false means the interval passed
  // while still running, so a frame is due.
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kSpinnerInterval, [this] { return !running_; })) drawFrame();
}

// Both callers hold mutex_, which keeps frame_ consistent between Start and the thread.
void ProgressSpinner::drawFrame() {
  sink_.write(fmt::format("\r  {} {}", kGlobeFrames[frame_ % kGlobeFrames.size()], label_));
  ++frame_;
}

std::unique_ptr<ProgressSpinner> GetProgressSpinner(std::string label, std::string finalMessage) {
  return std::make_unique<ProgressSpinner>(std::move(label), std::move(finalMessage), ConsoleSink::Stdout());
}

}  // namespace print
