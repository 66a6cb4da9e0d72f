// The program's start-up and command tree, run as the front end runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "harness/run.h"

namespace {

using harness::RunOptions;
using harness::RunResult;

class Cli : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}, std::string input = "",
                const std::string& program = "bin/tavix") {
    RunOptions options = harness::CleanTavixOptions(home_.path(), std::move(args), env, home_.path());
    options.input = std::move(input);
    return harness::RunProgram(harness::BuiltProgram(program), options);
  }
  // A sanitizer replaces the allocator the heap profiler needs, so a
  // sanitized build checks heap profiles with the plain tavix it builds for
  // the crash test.
  RunResult RunHeapProfiled(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                            std::string input = "") {
    return Run(std::move(args), std::move(env), std::move(input), HEAP_PROFILED_PROGRAM);
  }
  std::string registry() { return harness::ReadFile(home_.path() + "/.config/Tarnwell Tavix/workdirs.yaml"); }
  harness::TempDir home_;
};

bool isFatalLine(const std::string& err, const std::string& message) {
  // "YYYY/MM/DD HH:MM:SS message\n"
  return err.size() == 20 + message.size() + 1 && err[4] == '/' && err[13] == ':' && err.substr(20) == message + "\n";
}

TEST_F(Cli, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinJson;
    std::string outStarts;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "", "Tavix is a fast, scalable, distributed version control for binaries."},
           {{"--version"}, "", "tavix version main ("},
           {{"-stdin"}, "null", "Tavix is a fast"},
           {{"-stdin", "ignored", "words"}, "[]", "Tavix is a fast"},
           {{"workdir"}, "", "Root command to manage workdirs."},
           {{"workdir", "unknown-word"}, "", "Root command to manage workdirs."},
       }) {
    RunResult r = Run(c.args, {}, c.stdinJson);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out.rfind(c.outStarts, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// The root's help lists as its own options only what is taken ahead of the
// command word; the flags every command inherits are listed apart, and each
// is taken after the command word and refused ahead of it.
TEST_F(Cli, RootHelpListsEachFlagWhereTheParserTakesIt) {
  std::string help = Run({}).out;
  size_t own = help.find("\nOptions:\n");
  size_t every = help.find("\nFlags of every command, after the command word");
  size_t commands = help.find("\nSubcommands:\n");
  ASSERT_NE(own, std::string::npos) << help;
  ASSERT_NE(every, std::string::npos) << help;
  ASSERT_NE(commands, std::string::npos) << help;
  ASSERT_TRUE(own < every && every < commands) << help;
  // The names of the flags a section lists: "  -c,--config TEXT   help".
  auto flagsIn = [&help](size_t from, size_t to) {
    std::vector<std::string> names;
    std::istringstream lines(help.substr(from, to - from));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  -", 0) != 0) continue;
      std::string spelled = line.substr(2, line.find(' ', 2) - 2);
      for (size_t start = 0; start <= spelled.size();) {
        size_t comma = std::min(spelled.find(',', start), spelled.size());
        names.push_back(spelled.substr(start, comma - start));
        start = comma + 1;
      }
    }
    return names;
  };
  std::vector<std::string> ownFlags = flagsIn(own, every);
  EXPECT_EQ(ownFlags, (std::vector<std::string>{"-h", "--help", "--version"}));
  for (const std::string& flag : ownFlags) {
    RunResult r = Run({flag});
    EXPECT_EQ(r.status, 0) << flag << ": " << r.err;
    EXPECT_NE(r.out + r.err, "") << flag;  // the process flags' usage goes to standard error
  }

  harness::WriteFile(home_.path() + "/empty", "");
  const std::map<std::string, std::string> values = {
      {"--workdir", home_.path()},       {"--log-level", "warn"},    {"--args-input", home_.path() + "/empty"},
      {"--format", "json"},              {"--prompt", "never"},      {"--config", home_.path() + "/empty"},
      {"-c", home_.path() + "/empty"},   {"--profiletype", ""},      {"--profilepath", home_.path() + "/profile"}};
  std::vector<std::string> inherited = flagsIn(every, commands);
  EXPECT_GE(inherited.size(), 10u) << help;
  for (const std::string& flag : inherited) {
    std::vector<std::string> given = {flag};
    if (auto value = values.find(flag); value != values.end()) given.push_back(value->second);
    std::vector<std::string> after = {"query", "workdirs"};
    after.insert(after.end(), given.begin(), given.end());
    RunResult taken = Run(after);
    EXPECT_EQ(taken.status, 0) << flag << ": " << taken.err;
    std::vector<std::string> ahead = given;
    ahead.insert(ahead.end(), {"query", "workdirs"});
    RunResult refused = Run(ahead);
    EXPECT_EQ(refused.status, 2) << flag;
    EXPECT_NE(refused.err.find("flag provided but not defined"), std::string::npos) << flag << ": " << refused.err;
  }
}

TEST_F(Cli, StartUpFailuresKeepStandardOutputEmpty) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string errHas;
  };
  for (const Case& c : std::vector<Case>{
           {{"-stdin"}, R"({"a":1})", 1, "error:failed to parse JSON input: "},
           {{"-stdin"}, R"(["workdir", 3])", 1, "error:failed to parse JSON input: "},
           // Arguments from standard input get the process-flag parse too.
           {{"-stdin"}, R"(["-h"])", 0, "Usage of "},
           {{"-stdin", "workdir"}, R"(["-bogus", "workdir"])", 2, "flag provided but not defined: -bogus"},
           {{"-bogus", "workdir"}, "", 2, "flag provided but not defined: -bogus"},
           {{"--format", "json", "workdir"}, "", 2, "flag provided but not defined: -format"},
           {{"-version"}, "", 1, "Error: "},
           {{"-v"}, "", 2, "flag provided but not defined: -v"},
           {{"workdir", "add", "--format", "JSON"}, "", 1, "invalid value for --format"},
           {{"workdir", "add", "--prompt", "sometimes"}, "", 1, "invalid value for --prompt"},
           {{"nosuch"}, "", 1, "Error: unknown command \"nosuch\" for \"tavix\""},
           {{"workdir", "add", "--nosuch"}, "", 1, "Error: unknown flag: --nosuch"},
           {{"workdir", "--profiletype", "gpu", "add"}, "", 1, "failure"},
           {{"workdir", "--profiletype", "cpu", "add"}, "", 1, "--profilepath required"},
       }) {
    RunResult r = Run(c.args, {}, c.input);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.err;
  }
  EXPECT_TRUE(isFatalLine(Run({"workdir", "add", "--format", "JSON"}).err, "invalid value for --format"));
}

TEST_F(Cli, ArgumentsFromStdinAndEnvironment) {
  std::filesystem::create_directories(home_.path() + "/two words");
  // -stdin replaces the command line.
  RunResult fromStdin = Run({"-stdin", "workdir", "remove"},
                            {}, R"(["workdir","add","proj",")" + home_.path() + R"("])");
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.out << fromStdin.err;
  EXPECT_NE(registry().find("proj: " + home_.path()), std::string::npos) << registry();

  // TAVIX_CMDARGS replaces everything, -stdin included, and keeps quoted blanks.
  RunResult fromEnv = Run({"-stdin"},
                          {{"TAVIX_LOAD_ENV", "yes"},
                           {"TAVIX_CMDARGS", "workdir add spaced \"" + home_.path() + "/two words\""}},
                          R"(["workdir","remove","proj"])");
  EXPECT_EQ(fromEnv.status, 0) << fromEnv.out << fromEnv.err;
  EXPECT_NE(registry().find("spaced: " + home_.path() + "/two words"), std::string::npos) << registry();
  EXPECT_NE(registry().find("proj:"), std::string::npos) << "the -stdin arguments must not have run";

  // An empty TAVIX_CMDARGS leaves only the program: help, status 0. Without
  // TAVIX_LOAD_ENV it is ignored.
  RunResult empty = Run({"workdir", "add", "x"}, {{"TAVIX_LOAD_ENV", "true"}, {"TAVIX_CMDARGS", ""}});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out.rfind("Tavix is a fast", 0), 0u);
  RunResult ignored = Run({"workdir"}, {{"TAVIX_LOAD_ENV", "false"}, {"TAVIX_CMDARGS", "workdir add a b"}});
  EXPECT_EQ(ignored.status, 0);
  EXPECT_EQ(ignored.out.rfind("Root command to manage workdirs.", 0), 0u);
}

TEST_F(Cli, WorkdirAddAndRemove) {
  std::filesystem::create_directories(home_.path() + "/proj");
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string outHas;
    std::string registryHas;
  };
  for (const Step& s : std::vector<Step>{
           {{"workdir", "add", "one"}, 1, "Invalid number of arguments. Expected 2, got 1", ""},
           {{"workdir", "add", "a", "b", "c"}, 1, "Invalid number of arguments. Expected 2, got 3", ""},
           {{"workdir", "add", "proj", "~/missing"}, 1, "does not exist.", ""},
           {{"workdir", "add", "proj", "~/proj"}, 0, "", "proj: ~/proj"},
           {{"workdir", "add", "proj", "~/proj"}, 1, "", "proj: ~/proj"},
           {{"workdir", "add", "--overwrite", "--force", "proj", "/nowhere"}, 0, "", "proj: /nowhere"},
           {{"workdir", "remove"}, 1, "Expected 1, got 0", "proj: /nowhere"},
           {{"workdir", "remove", "a", "b"}, 1, "Expected 1, got 2", "proj: /nowhere"},
           {{"workdir", "remove", "proj"}, 0, "", ""},
       }) {
    RunResult r = Run(s.args);
    EXPECT_EQ(r.status, s.status) << testing::PrintToString(s.args) << r.out;
    if (s.status == 0) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(r.out.find(s.outHas), std::string::npos) << testing::PrintToString(s.args) << r.out;
    if (!s.registryHas.empty()) {
      EXPECT_NE(registry().find(s.registryHas), std::string::npos) << registry();
    }
  }
  EXPECT_EQ(registry().find("proj:"), std::string::npos) << registry();
}

// A registry kept elsewhere behind a link is written where the link leads;
// the link stays.
TEST_F(Cli, LinkedRegistryIsWrittenThroughTheLink) {
  namespace fs = std::filesystem;
  fs::create_directories(home_.path() + "/proj");
  ASSERT_EQ(Run({"workdir", "add", "one", "~/proj"}).status, 0);
  const std::string registryPath = home_.path() + "/.config/Tarnwell Tavix/workdirs.yaml";
  const std::string shared = home_.path() + "/shared/workdirs.yaml";
  fs::create_directories(home_.path() + "/shared");
  fs::rename(registryPath, shared);
  fs::create_symlink(shared, registryPath);

  RunResult added = Run({"workdir", "add", "two", "~/proj"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_TRUE(fs::is_symlink(registryPath));
  std::string content = harness::ReadFile(shared);
  EXPECT_NE(content.find("one: ~/proj"), std::string::npos) << content;
  EXPECT_NE(content.find("two: ~/proj"), std::string::npos) << content;
}

// A heap profile asked for by the environment is taken with sampling on:
// without it the profiler writes a profile that can hold no data.
TEST_F(Cli, HeapProfileIsSampled) {
  const std::string profile = home_.path() + "/heap.prof";
  RunResult r = RunHeapProfiled({"workdir"}, {{"TAVIX_MEMORY_PROFILE", profile}});
  ASSERT_EQ(r.status, 0) << r.err;
  // "heap profile: <objects>: <bytes> [...] @ heap_v2/<sampling period>"
  std::string content = harness::ReadFile(profile);
  ASSERT_EQ(content.rfind("heap profile:", 0), 0u) << content.substr(0, 300);
  size_t period = content.find("@ heap_v2/");
  ASSERT_NE(period, std::string::npos) << content.substr(0, 300);
  EXPECT_GT(std::stol(content.substr(period + 10)), 0) << content.substr(0, 300);
  EXPECT_EQ(content.find("sampling turned off"), std::string::npos) << content.substr(0, 300);
}

// Heap sampling needs its allocator from the first allocation, so a memory
// profile starts the program again with it: the command still runs once,
// with the arguments the first process resolved (here from standard input,
// which can be read only once), and logs one line.
TEST_F(Cli, MemoryProfileRunsTheCommandOnceWithItsResolvedArguments) {
  const std::string profile = home_.path() + "/heap.prof";
  const std::string log = home_.path() + "/exec.log";
  RunResult r = RunHeapProfiled({"-stdin", "ignored"}, {{"TAVIX_EXEC_LOG", log}},
                                 "[\"workdir\", \"--profiletype\", \"memory\", \"--profilepath\", \"" + profile +
                                     "\"]");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Root command to manage workdirs."), std::string::npos) << r.out;
  EXPECT_EQ(harness::ReadFile(profile).rfind("heap profile:", 0), 0u);
  EXPECT_EQ(harness::ReadFile(log), harness::BuiltProgram(HEAP_PROFILED_PROGRAM) +
                                        " workdir --profiletype memory --profilepath " + profile + " (exitcode =>0)\n");
}

// The CPU profiler is loaded only when a profile is asked for, by the
// environment or by the persistent flags; either way the run is profiled.
TEST_F(Cli, CpuProfileIsWrittenWhenAskedFor) {
  const std::string byEnvironment = home_.path() + "/env.prof";
  const std::string byFlag = home_.path() + "/flag.prof";
  RunResult env = Run({"workdir"}, {{"TAVIX_CPU_PROFILE", byEnvironment}});
  ASSERT_EQ(env.status, 0) << env.err;
  RunResult flag = Run({"workdir", "--profiletype", "cpu", "--profilepath", byFlag});
  ASSERT_EQ(flag.status, 0) << flag.err;
  for (const std::string& profile : {byEnvironment, byFlag}) {
    EXPECT_FALSE(harness::ReadFile(profile).empty()) << profile;
  }
}

// A persistent flag given twice takes its last value; an empty value written
// with "=" reaches the checks of the program instead of the flag parser.
TEST_F(Cli, RepeatedAndEmptyFlagValues) {
  RunResult repeated = Run({"workdir", "add", "x", "--format", "json", "--format", "yaml"});
  EXPECT_EQ(repeated.status, 1);
  EXPECT_EQ(repeated.out.rfind("header:", 0), 0u) << repeated.out << repeated.err;
  RunResult empty = Run({"workdir", "add", "x", "--format="});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(isFatalLine(empty.err, "error marshalling error: unsupported print format")) << empty.err;
}

TEST_F(Cli, ErrorsFollowTheOutputFormat) {
  RunResult json = Run({"workdir", "add", "x", "--format", "json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\"header\":{\"name\":\"tavix_errors.TavixError\",\"type\":\"error\",\"exitCode\":1},"
            "\"body\":{\"category\":\"unknown\",\"code\":0,\"shortDesc\":\"\",\"message\":\"Invalid number of "
            "arguments. Expected 2, got 1\",\"trace\":\"\"}}\n");
  RunResult traced = Run({"workdir", "add", "x", "--format", "json", "--trace"});
  EXPECT_NE(traced.out.find("\"trace\":\"Error in ["), std::string::npos) << traced.out;
}

TEST_F(Cli, ExecLogLineIsPrivateAndNamesTheExitCode) {
  std::string log = home_.path() + "/exec.log";
  RunResult failed = Run({"workdir", "add", "x", "--format", "json"}, {{"TAVIX_EXEC_LOG", log}});
  EXPECT_EQ(failed.status, 1);
  RunResult ok = Run({"workdir"}, {{"TAVIX_EXEC_LOG", log}});
  EXPECT_EQ(ok.status, 0);
  std::string logged = harness::ReadFile(log);
  std::string program = harness::BuiltProgram("bin/tavix");
  EXPECT_EQ(logged, program + " workdir add x --format json (exitcode =>1)\n" + program + " workdir (exitcode =>0)\n");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

namespace {

TEST_F(Cli, ArgsInputAddsOneArgumentPerLine) {
  ASSERT_EQ(Run({"create", "workspace", home_.path() + "/ws"}).status, 0);
  harness::WriteFile(home_.path() + "/ws/a.txt", "a");
  harness::WriteFile(home_.path() + "/ws/with blank.txt", "b");
  harness::WriteFile(home_.path() + "/ws/not-listed.txt", "c");
  // Empty lines are no pathspecs (one would select the whole workspace).
  harness::WriteFile(home_.path() + "/paths.txt", "\nwith blank.txt\n\n");
  RunResult staged = Run({"stage", "a.txt", "--args-input", home_.path() + "/paths.txt", "--workdir",
                          home_.path() + "/ws", "--format", "json"});
  ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
  RunResult status = Run({"status", "--workdir", home_.path() + "/ws", "--format", "json"});
  ASSERT_EQ(status.status, 0) << status.out;
  // Staged items differ from the base between HEAD and stage; the unlisted one only in the workdir.
  EXPECT_NE(status.out.find("\"path\":\"with blank.txt\""), std::string::npos) << status.out;
  size_t unlisted = status.out.find("\"path\":\"not-listed.txt\"");
  ASSERT_NE(unlisted, std::string::npos) << status.out;
  std::string stageList = harness::ReadFile(home_.path() + "/ws/.tavix/stages/main/stage.list");
  EXPECT_NE(stageList.find("a.txt"), std::string::npos) << stageList;
  EXPECT_NE(stageList.find("with blank.txt"), std::string::npos) << stageList;
  EXPECT_EQ(stageList.find("not-listed.txt"), std::string::npos) << stageList;
}

}  // namespace
