/*
 * Checks the exact text the bar and the spinner write, using a fake console that records each
 * write and supplies a clock moved by hand. Bar tests advance that clock to pass or miss the
 * redraw interval, then compare the recorded lines or call Render directly. Spinner tests run the
 * real thread on real time, so they fix only the first and last writes. Two tests also use the
 * standard output sink while output is captured.
 */
#include "core/print/progress_bar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/builtins/color.h"
#include "harness/run.h"

namespace print {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A display that records what it writes and runs on a clock the test moves.
struct FakeConsole {
  std::vector<std::string> writes;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  int columns = 60;

  // The functions capture this, so the console must stay in place and outlive every display that
  // uses its sink.
  ConsoleSink Sink(bool enabled = true) {
    ConsoleSink sink;
    sink.write = [this](std::string_view text) { writes.emplace_back(text); };
    sink.enabled = enabled;
    sink.columns = [this] { return columns; };
    sink.now = [this] { return now; };
    return sink;
  }
  std::string All() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
};

class ProgressBarTest : public ::testing::Test {
 protected:
  // Without colour the expected lines can be written as plain text.
  void SetUp() override { builtins::SetColorEnabled(false); }
  void TearDown() override { builtins::SetColorEnabled(savedColor); }
  // Initialised when the fixture is constructed, before SetUp changes the setting, so TearDown
  // restores the earlier value.
  bool savedColor = builtins::ColorEnabled();
  FakeConsole console;
};

TEST_F(ProgressBarTest, DrawsFromTheFirstUpdateAtMostEvery66ms) {
  ProgressBar bar(10, {}, console.Sink());
  EXPECT_TRUE(console.writes.empty());  // nothing before the first update

  bar.Add(1);
  ASSERT_EQ(console.writes.size(), 1u);
  // 1 of 10 at the default width fills 16 / 10 = 1 cell, rounded down.
  EXPECT_EQ(console.writes[0], "\r 10% |█               |");

  console.now += milliseconds(10);
  bar.Add(1);
  EXPECT_EQ(console.writes.size(), 1u);  // too soon

  // 76 ms have now passed since the last draw; the skipped update did not restart the interval.
  console.now += milliseconds(66);
  bar.Add(1);
  ASSERT_EQ(console.writes.size(), 2u);
  // The count moved from 1 to 3 between draws: the skipped redraw lost no progress, and 3 * 16 /
  // 10 fills 4 cells.
  EXPECT_EQ(console.writes[1], "\r 30% |████            |");
  EXPECT_EQ(bar.Current(), 3);
}

TEST_F(ProgressBarTest, CompletionShowsElapsedTimeAndEndsTheLine) {
  ProgressBar bar(4, {}, console.Sink());
  bar.Add(2);
  // The 2500 ms are cut to whole seconds, hence "[2s]" below.
  console.now += milliseconds(2500);
  bar.Add(2);  // reaching the total finishes the bar, however soon
  EXPECT_TRUE(bar.IsFinished());
  ASSERT_EQ(console.writes.size(), 2u);
  EXPECT_EQ(console.writes[1], "\r100% |████████████████| [2s]\n");
  bar.Add(1);
  bar.Finish();
  EXPECT_EQ(console.writes.size(), 2u);
}

TEST_F(ProgressBarTest, OptionsShapeTheLine) {
  struct Case {
    const char* name;
    int64_t total;
    ProgressBarOpts opts;
    int64_t current;
    std::string want;
    std::string description = "";
  };
  const Case cases[] = {
      {"width", 8, {.Width = 4}, 4, " 50% |██  |"},
      {"width zero means 16", 2, {.Width = 0}, 1, " 50% |████████        |"},
      {"count", 10, {.ShowCount = true}, 5, " 50% |████████        | (5/10)"},
      {"bytes and count", 4000, {.Width = 2, .ShowBytes = true, .ShowCount = true}, 2000, " 50% |█ | (2K/4K)"},
      {"bytes alone", 4000, {.Width = 2, .ShowBytes = true}, 2000, " 50% |█ | (2K)"},
      {"predicted time", 10, {.Width = 2, .PredictTime = true}, 5, " 50% |█ | [4s:4s]"},
      {"described", 10, {.Width = 2, .ShowCount = true}, 5, " 50% |█ | (5/10) dir/a.txt", "dir/a.txt"},
  };
  for (const Case& c : cases) {
    FakeConsole fake;
    ProgressBar bar(c.total, c.opts, fake.Sink());
    // The bar took its start time at construction, so each case has 4 s elapsed; 5 of 10 done then
    // predicts another 4 s.
    fake.now += std::chrono::seconds(4);
    bar.Describe(c.description);
    bar.Set(c.current);
    // Render returns the text alone, without the carriage return and padding that update adds.
    EXPECT_EQ(bar.Render(false), c.want) << c.name;
  }
}

TEST_F(ProgressBarTest, FullWidthFillsTheTerminalWithoutWrapping) {
  for (int columns : {40, 80, 120}) {
    FakeConsole fake;
    fake.columns = columns;
    ProgressBar bar(100, {.IsFullWidth = true, .ShowCount = true}, fake.Sink());
    bar.Set(50);
    std::string line = bar.Render(false);
    size_t width = 0;
    // Counts the bytes that start a UTF-8 character; this equals the columns only because colour
    // is off and no escape sequences occur.
    for (char c : line) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // One column stays free: at 40 columns the line is 5 + 1 + 23 + 1 + 9 = 39 wide.
    EXPECT_EQ(width, static_cast<size_t>(columns - 1)) << line;
  }
}

TEST_F(ProgressBarTest, UnknownTotalAnimatesBrailleFrames) {
  ProgressBar bar(-1, {.ShowCount = true}, console.Sink());
  // The eleventh entry repeats the first, to check that the ten frames wrap around.
  const std::vector<std::string> frames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏", "⠋"};
  for (size_t i = 0; i < frames.size(); ++i) {
    // Longer than the redraw interval, so every Add draws and moves on by one frame.
    console.now += milliseconds(100);
    bar.Add(1);
    ASSERT_EQ(console.writes.size(), i + 1);
    EXPECT_EQ(console.writes[i], "\r" + frames[i] + " (" + std::to_string(i + 1) + ")");
  }
  bar.Finish();
  EXPECT_EQ(console.writes.back().back(), '\n');
}

TEST_F(ProgressBarTest, ShorterLinesBlankOutTheRestOfTheLongerOne) {
  ProgressBar bar(-1, {.ShowCount = true}, console.Sink());
  bar.Set(12345);
  console.now += milliseconds(100);
  bar.Set(1);
  // The first line took 9 columns and this one takes 5, so 4 blanks follow.
  EXPECT_EQ(console.writes[1], "\r⠙ (1)    ");
}

TEST_F(ProgressBarTest, DrawsNothingWhenNotATerminal) {
  ProgressBar bar(10, {.ShowCount = true}, console.Sink(false));
  bar.Add(5);
  bar.Finish();
  EXPECT_TRUE(console.writes.empty());

  harness::CaptureStdout capture;  // standard output is a file here
  ProgressBar real = CreateProgressBar(3, {});
  // Reaching the total forces a final draw, so only the disabled sink keeps the output empty.
  real.Add(3);
  EXPECT_EQ(capture.Take(), "");
}

TEST(ProgressSpinner, DrawsGlobeFramesThenErasesAndWritesTheFinalMessage) {
  FakeConsole console;
  {
    ProgressSpinner spinner("Fetching", "done\n", console.Sink());
    spinner.Start();
    spinner.Stop();
    // Neither this second call nor the destructor's may write the message again.
    spinner.Stop();
  }
  ASSERT_GE(console.writes.size(), 2u);
  EXPECT_EQ(console.writes.front(), "\r  🌍 Fetching");
  // How many frames the thread adds depends on timing, so the writes between first and last need
  // only be valid frames.
  for (size_t i = 1; i + 1 < console.writes.size(); ++i) {
    EXPECT_TRUE(console.writes[i] == "\r  🌍 Fetching" || console.writes[i] == "\r  🌎 Fetching" ||
                console.writes[i] == "\r  🌏 Fetching")
        << console.writes[i];
  }
  EXPECT_EQ(console.writes.back(), "\r\x1b[Kdone\n");
}

TEST(ProgressSpinner, WritesNothingWhenNotATerminal) {
  FakeConsole console;
  ProgressSpinner spinner("Fetching", "done\n", console.Sink(false));
  spinner.Start();
  spinner.Stop();
  EXPECT_TRUE(console.writes.empty());

  harness::CaptureStdout capture;
  auto real = GetProgressSpinner("Fetching", "done\n");
  real->Start();
  real->Stop();
  EXPECT_EQ(capture.Take(), "");
}

TEST(ProgressSpinner, StopsWhenDestroyedWhileRunning) {
  // Declared outside the block so the writes can be read after the spinner is gone; its destructor
  // has joined the thread by then, so nothing else touches them.
  FakeConsole console;
  {
    ProgressSpinner spinner("x", "bye", console.Sink());
    spinner.Start();
  }
  EXPECT_EQ(console.writes.back(), "\r\x1b[Kbye");
}

}  // namespace
}  // namespace print
