/*
 * Checks how debug output is buffered, routed, cloned and masked, and where the usage thresholds
 * lie. The output tests install a configuration on the test's own thread, print through the global
 * q7debug and read the finished lines back from a vector, filled by the Collect hook or by a
 * RecordingSink. Because installation is per thread and ends with the configuration's lifetime,
 * one test's sink does not reach into the next.
 */
#include "clientlib/support/debug.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Collected {
  std::vector<std::string> lines;
};

void Collect(void* context, const StrPtr* text) {
  static_cast<Collected*>(context)->lines.emplace_back(text->Text(), static_cast<size_t>(text->Length()));
}

// A clone appends to the same vector as its original, so a test can see the order of lines written
// through either one.
class RecordingSink : public DebugLogSink {
 public:
  explicit RecordingSink(std::vector<std::string>* out) : out_(out) {}
  void LogWrite(const StrPtr& text, int) override { out_->emplace_back(text.Text()); }
  DebugLogSink* CloneSink() const override { return new RecordingSink(out_); }

 private:
  std::vector<std::string>* out_;
};

TEST(Debug, LinesWaitForTheirNewline) {
  Collected got;
  // Declared after the collector, so it is destroyed first and never holds a pointer to a dead
  // one.
  Q7DebugConfig config;
  config.SetOutputHook(&got, Collect);
  config.Install();
  q7debug.printf("partial %d", 1);
  EXPECT_TRUE(got.lines.empty());
  q7debug.printf(" and the rest\n");
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_EQ(got.lines[0], "partial 1 and the rest\n");
  std::string longText(500, 'x');
  q7debug.printf("%s\n", longText.c_str());
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[1], longText + "\n");
}

TEST(Debug, PrintfKeepsErrno) {
  Collected got;
  Q7DebugConfig config;
  config.SetOutputHook(&got, Collect);
  config.Install();
  // Set after Install, so only the printf below can disturb it.
  errno = EACCES;
  q7debug.printf("line\n");
  EXPECT_EQ(errno, EACCES);
}

TEST(Debug, ConfigurationIsPerThreadAndUninstallsItself) {
  {
    Q7DebugConfig config;
    config.Install();
    EXPECT_EQ(q7debughelp, &config);
  }
  // The inner block has ended, so the configuration's destructor has already run here.
  EXPECT_EQ(q7debughelp, nullptr);
  EXPECT_EQ(Q7DebugConfig::ThreadClone(), nullptr);
}

TEST(Debug, ClonesOwnACopyOfTheErrorLog) {
  std::vector<std::string> written;
  RecordingSink sink(&written);
  Q7DebugConfig config;
  config.SetErrorLog(&sink);
  config.Install();
  Q7DebugConfig* clone = Q7DebugConfig::ThreadClone();
  ASSERT_NE(clone, nullptr);
  q7debug.printf("from the original\n");
  // From here the clone is this thread's configuration, and the next line goes through its sink
  // instead of config's.
  clone->Install();
  q7debug.printf("from the clone\n");
  delete clone;
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], "from the original\n");
  EXPECT_EQ(written[1], "from the clone\n");
}

TEST(Debug, SecretsAreMasked) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"password", true}, {"Q7PASSWD", true}, {"oldPassword", true}, {"ticket", true},
      {"token", true},    {"secondFactor", true}, {"otp", true},     {"client", false},
      {"user", false},    {"footprint", false},   {"depotFile", false},
  };
  // "footprint" contains the letters "otp", so a plain substring search for that name would
  // wrongly mask it.
  for (const auto& c : cases) {
    EXPECT_EQ(Q7Debug::IsSecret(StrRef(c.name)), c.secret) << c.name;
    StrRef value("hunter2");
    EXPECT_STREQ(Q7Debug::Masked(StrRef(c.name), value).Text(), c.secret ? "***" : "hunter2") << c.name;
  }
}

TEST(Debug, TrackerThresholds) {
  Tracker high(9);
  EXPECT_EQ(high.Over(TT_RPC_MSGS, 10000), 1);
  EXPECT_EQ(high.Level(), 5);
  EXPECT_EQ(high.Over(TT_RPC_MSGS, 9999), 0);
  Tracker off(-1);
  EXPECT_EQ(off.Over(TT_RPC_MSGS, 999999999), 0);
  EXPECT_EQ(off.Over(TT_DB_LOCKS, 1), 1);
  Tracker low(-4);
  // The constructor stores the level as given; only a call to Over clamps it, here from -4 to -1.
  EXPECT_EQ(low.Level(), -4);
  low.Over(TT_RPC_ERRORS, 0);
  EXPECT_EQ(low.Level(), -1);
  // A higher level needs a larger amount: 10 is enough at level 2 but not at level 3.
  EXPECT_EQ(Tracker(2).Over(TT_RPC_MBYTES, 10), 1);
  EXPECT_EQ(Tracker(3).Over(TT_RPC_MBYTES, 10), 0);
  EXPECT_EQ(Tracker(0).Over(TT_RPC_MBYTES, 1), 1);
  EXPECT_EQ(Tracker::UsersToLevel(4), 2);
  EXPECT_EQ(Tracker::UsersToLevel(99), 3);
  EXPECT_EQ(Tracker::UsersToLevel(999), 4);
  EXPECT_EQ(Tracker::UsersToLevel(1000), 5);
}

}  // namespace
