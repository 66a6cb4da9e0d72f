// Commands run in this process through cmd::Execute, the way a caller that
// runs several commands in one process does, compared with the same commands
// run as separate processes of the built program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/root.h"
#include "core/builtins/color.h"
#include "core/builtins/log.h"
#include "core/builtins/throw.h"
#include "core/repo/versionrecords.h"
#include "core/telemetry/telemetry.h"
#include "harness/run.h"

namespace cmd {
namespace {

struct Ran {
  std::string out;
  int status = -1;
  Ending ending = Ending::Normal;
  std::string fatalMessage;
  Reply reply;
};

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::UseCleanTavixEnvironment(home_.path());
    builtins::SetColorEnabled(false);
    workdir_ = home_ / "w";
    ASSERT_EQ(runHere({"create", "workspace", workdir_}).status, 0);
    harness::WriteFile(workdir_ + "/a.psd", "layers");
    harness::WriteFile(workdir_ + "/maps/b.tga", "pixels");
  }
  void TearDown() override { builtins::SetTraceEnabled(false); }

  // Runs a command line in this process, its output captured.
  Ran runHere(std::vector<std::string> args) {
    args.insert(args.begin(), "tavix");
    Ran ran;
    print::Output out(print::Format::Human, [&ran](std::string_view bytes) {
      ran.out.append(bytes);
      return builtins::Error();
    });
    Outcome outcome = Execute(args, out);
    ran.status = outcome.status;
    ran.ending = outcome.ending;
    ran.fatalMessage = outcome.fatalMessage;
    ran.reply = std::move(outcome.reply);
    return ran;
  }
  // The same command line as a process of its own.
  harness::RunResult runProcess(const std::vector<std::string>& args) {
    return harness::RunTavix(home_.path(), args, {}, workdir_);
  }
  std::vector<std::string> inWorkspace(std::vector<std::string> args) {
    args.insert(args.end(), {"--workdir", workdir_});
    return args;
  }

  harness::TempDir home_;
  std::string workdir_;
};

// Commands that read the repository answer the same, byte for byte, whether
// they run one after the other in this process or each in a process of its
// own: nothing of one run (its format, its trace switch, its flags, the
// configuration it read) stays behind for the next.
TEST_F(ExecuteTest, CommandsInARowAnswerAsSeparateProcesses) {
  ASSERT_EQ(runHere(inWorkspace({"stage", "a.psd", "maps/b.tga"})).status, 0);
  ASSERT_EQ(runHere(inWorkspace({"create", "version", "-m", "first"})).status, 0);
  harness::WriteFile(workdir_ + "/a.psd", "more layers");

  const std::vector<std::vector<std::string>> sequence = {
      inWorkspace({"status", "--format", "json"}),
      inWorkspace({"restore", "item", "nosuch", "a.psd", "--trace", "--format", "yaml"}),
      inWorkspace({"status"}),
      inWorkspace({"get", "versions", "--format", "proto"}),
      inWorkspace({"compare", "versions", "HEAD"}),
      inWorkspace({"query", "repo", "-s", "head,references", "--format", "json-pretty"}),
      inWorkspace({"log", "head"}),
  };
  std::vector<Ran> here;
  for (const auto& args : sequence) here.push_back(runHere(args));
  for (size_t i = 0; i < sequence.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(sequence[i]));
    harness::RunResult process = runProcess(sequence[i]);
    const Ran& ran = here[i];
    EXPECT_EQ(ran.status, process.status);
    if (sequence[i][1] == "item") {
      // The trace names the call sites of this test program's build; the
      // rest must agree.
      EXPECT_EQ(ran.out.substr(0, ran.out.find("trace:")), process.out.substr(0, process.out.find("trace:")));
    } else {
      EXPECT_EQ(ran.out, process.out);
    }
  }
}

TEST_F(ExecuteTest, TheReplyCarriesTheResultRecord) {
  ASSERT_EQ(runHere(inWorkspace({"stage", "a.psd"})).status, 0);
  Ran created = runHere(inWorkspace({"create", "version", "-m", "first", "--format", "json"}));
  ASSERT_EQ(created.status, 0) << created.out;
  const repo::CmdCreateVersion* version = created.reply.Get<repo::CmdCreateVersion>();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->Version.Message, "first");
  EXPECT_NE(created.out.find(version->Version.Hash), std::string::npos) << created.out;
  EXPECT_EQ(created.reply.Get<repo::CmdCreateTrack>(), nullptr);

  Ran track = runHere(inWorkspace({"create", "track", "art"}));
  ASSERT_EQ(track.status, 0) << track.out;
  ASSERT_NE(track.reply.Get<repo::CmdCreateTrack>(), nullptr);
  EXPECT_EQ(track.reply.Get<repo::CmdCreateTrack>()->NewHead.Hash, version->Version.Hash);
}

// How each kind of ending reaches the caller; none of them ends this process.
TEST_F(ExecuteTest, EndingsAreReturned) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Ending ending;
    int status;
    std::string out;
    std::string fatalMessage;
  };
  const Case cases[] = {
      {"success", inWorkspace({"unstage", "a.psd"}), Ending::Normal, 0,
       "unstaged 0 items\n    a.psd (not unstaged because item wasn't staged)\n", ""},
      {"failed command", {"compare", "versions", "--workdir", home_ / "nowhere"}, Ending::Failed, 1,
       "no repo found at " + (home_ / "nowhere") + "\n", ""},
      {"unknown flag", {"status", "--no-such-flag"}, Ending::Framework, 1, "", ""},
      {"refused format", inWorkspace({"status", "--format", "xml"}), Ending::Fatal, 1, "",
       "invalid value for --format"},
      {"empty format", {"create", "track", "--format", "", "--workdir", workdir_}, Ending::Fatal, 1, "",
       "error marshalling error: unsupported print format"},
  };
  for (const Case& c : cases) {
    Ran ran = runHere(c.args);
    EXPECT_EQ(ran.ending, c.ending) << c.name;
    EXPECT_EQ(ran.status, c.status) << c.name;
    EXPECT_EQ(ran.out, c.out) << c.name;
    EXPECT_EQ(ran.fatalMessage, c.fatalMessage) << c.name;
  }
}

// A run builds only the commands its command line names, yet help, the
// version and the commands answer as with the whole tree.
TEST_F(ExecuteTest, OnlyTheNamedCommandsAreBuiltWithoutChangingAnswers) {
  const std::vector<std::string> everyCommand = {"workdir", "submit", "stage", "unstage", "status", "query",
                                                 "render", "create", "config", "update", "get", "log",
                                                 "include", "exclude", "compare", "restore"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool listsEveryCommand;
    std::string begins;
  };
  const Case cases[] = {
      {"version alone", {"--version"}, false, "tavix version "},
      {"version after a persistent flag", {"--format", "json", "-v"}, false, "tavix version "},
      {"version and help", {"--version", "--help"}, true, ""},
      {"help", {"--help"}, true, ""},
      {"no arguments", {}, true, ""},
      {"version switched off", {"--version=false"}, true, ""},
      {"a group", {"--no-color", "query"}, false, ""},
      {"help of a command", {"--trace", "create", "--help"}, false, ""},
  };
  for (const Case& c : cases) {
    Ran ran = runHere(c.args);
    EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.out;
    EXPECT_EQ(ran.out.rfind(c.begins, 0), 0u) << c.name << ": " << ran.out;
    if (c.listsEveryCommand) {
      for (const std::string& word : everyCommand) {
        EXPECT_NE(ran.out.find("  " + word + " "), std::string::npos) << c.name << " lacks " << word << ": " << ran.out;
      }
    }
  }
  Ran group = runHere({"query"});
  EXPECT_NE(group.out.find("workdirs"), std::string::npos) << group.out;
  Ran create = runHere({"create", "--help"});
  for (const char* sub : {"workspace", "version", "track", "config"}) {
    EXPECT_NE(create.out.find(sub), std::string::npos) << sub << ": " << create.out;
  }
  Ran workdirs = runHere({"--format", "json", "query", "workdirs"});
  EXPECT_EQ(workdirs.status, 0) << workdirs.out;
  EXPECT_NE(workdirs.out.find("\"data\""), std::string::npos) << workdirs.out;
}

// Only the program itself starts again for a memory profile: a command run
// in-process ends with the reason, and this process goes on.
TEST_F(ExecuteTest, MemoryProfileInProcessNeverStartsTheProcessAgain) {
  Ran ran = runHere({"workdir", "--profiletype", "memory", "--profilepath", home_ / "heap.prof"});
  EXPECT_EQ(ran.ending, Ending::Fatal);
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.fatalMessage.find("is not this process's allocator") != std::string::npos ||
              ran.fatalMessage.find("this build has no heap profiler") != std::string::npos)
      << ran.fatalMessage;
}

// A traced program error is still that error: --trace adds the trace and
// leaves the message, category and code alone.
TEST_F(ExecuteTest, TraceAddsOnlyTheTrace) {
  Ran plain = runHere(inWorkspace({"restore", "item", "nosuch", "a.psd", "--format", "json"}));
  Ran traced = runHere(inWorkspace({"restore", "item", "nosuch", "a.psd", "--format", "json", "--trace"}));
  ASSERT_EQ(plain.status, 1);
  ASSERT_EQ(traced.status, 1);
  std::string before = plain.out.substr(0, plain.out.find("\"trace\":"));
  EXPECT_EQ(traced.out.substr(0, traced.out.find("\"trace\":")), before);
  EXPECT_NE(traced.out.find("\"trace\":\"Error in ["), std::string::npos) << traced.out;
}

// A log level asked for by one run is not the next run's, and the run that
// sends the usage reports stops only its own events from being kept.
TEST_F(ExecuteTest, ALogLevelLastsOnlyForItsRun) {
  ASSERT_EQ(runHere(inWorkspace({"status", "--log-level", "error"})).status, 0);
  EXPECT_EQ(builtins::GetLogLevel(), builtins::LogLevel::kError);
  ASSERT_EQ(runHere(inWorkspace({"status"})).status, 0);
  EXPECT_EQ(builtins::GetLogLevel(), builtins::LogLevel::kInfo);

  runHere(inWorkspace({"submit", "reports"}));
  EXPECT_FALSE(telemetry::FileHub_SaveEvents);
  ASSERT_EQ(runHere(inWorkspace({"status"})).status, 0);
  EXPECT_TRUE(telemetry::FileHub_SaveEvents);
}

// The usage report learns of the repository a command opened through the
// invocation; opening it does not reach for process state.
TEST_F(ExecuteTest, OpenedRepositoryIsRecordedForTheUsageReport) {
  telemetry::FileHubTransaction = std::make_shared<telemetry::Transaction>(nullptr, "main", "main");
  ASSERT_EQ(runHere(inWorkspace({"status"})).status, 0);
  EXPECT_EQ(telemetry::FileHubTransaction->Data.at(std::string(telemetry::kCommondirKey)), workdir_ + "/.tavix");
  EXPECT_EQ(telemetry::FileHubTransaction->Name, "status");
  telemetry::FileHubTransaction.reset();
}

}  // namespace
}  // namespace cmd
