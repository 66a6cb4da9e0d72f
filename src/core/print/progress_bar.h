// Progress display of the "human" format: a bar for work of known (or
// unknown) size and a spinner for waits. Both draw only when standard output
// is a terminal; otherwise they write nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/builtins/record.h"

namespace print {

struct ProgressBarOpts {
  builtins::Int Width = 0;   // bar width in characters; 16 when 0 or less
  bool IsFullWidth = false;  // use the whole terminal width instead of Width
  bool ShowBytes = false;    // show progress as data sizes
  bool ShowCount = false;    // show the count done and the total
  bool PredictTime = false;  // show the predicted remaining time

  template <class V>
  void Fields(V& v) {
    v("Width", "Width", Width);
    v("IsFullWidth", "IsFullWidth", IsFullWidth);
    v("ShowBytes", "ShowBytes", ShowBytes);
    v("ShowCount", "ShowCount", ShowCount);
    v("PredictTime", "PredictTime", PredictTime);
  }
};

// Where a display writes, and whether it draws at all. The defaults are
// standard output and "standard output is a terminal".
struct ConsoleSink {
  std::function<void(std::string_view)> write;
  bool enabled = false;
  // The terminal's width in columns, asked for when a bar uses the full width.
  std::function<int()> columns;
  std::function<std::chrono::steady_clock::time_point()> now;

  static ConsoleSink Stdout();
};

// A progress bar the caller advances and finishes. It redraws on the caller's
// thread, at most every 66 ms, and draws nothing before the first update. A
// total of -1 means unknown: the bar then shows a spinner instead.
class ProgressBar {
 public:
  ProgressBar(int64_t total, ProgressBarOpts opts, ConsoleSink sink);

  void Add(int64_t n);
  void Set(int64_t current);
  // A text shown after the counts (the current item, say); it shows from
  // the next redraw.
  void Describe(std::string text) { description_ = std::move(text); }
  // Draws the final state with the elapsed time and ends the line. Later
  // calls do nothing.
  void Finish();

  int64_t Current() const { return current_; }
  bool IsFinished() const { return finished_; }

  // The text of one redraw (without the leading carriage return).
  std::string Render(bool final) const;

 private:
  void update(bool force);

  int64_t total_;
  ProgressBarOpts opts_;
  ConsoleSink sink_;
  int64_t current_ = 0;
  bool finished_ = false;
  std::string description_;
  size_t frame_ = 0;
  size_t lastWidth_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool drawn_ = false;
};

ProgressBar CreateProgressBar(int64_t total, ProgressBarOpts opts);

// A spinner that cycles globe frames every 100 ms on a thread of its own,
// drawn as "  <frame> <label>". Stopping it erases its line and writes the
// final message unchanged (callers end it with a newline).
class ProgressSpinner {
 public:
  ProgressSpinner(std::string label, std::string finalMessage, ConsoleSink sink);
  ~ProgressSpinner();
  ProgressSpinner(const ProgressSpinner&) = delete;
  ProgressSpinner& operator=(const ProgressSpinner&) = delete;

  void Start();
  void Stop();

 private:
  void run();
  void drawFrame();

  std::string label_;
  std::string finalMessage_;
  ConsoleSink sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  size_t frame_ = 0;
  std::thread thread_;
};

std::unique_ptr<ProgressSpinner> GetProgressSpinner(std::string label, std::string finalMessage);

}  // namespace print
