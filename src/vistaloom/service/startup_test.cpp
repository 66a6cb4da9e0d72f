/*
 * Checks the parts of start-up that can run without a listener: the two ways a port is given, the
 * wait for the output path on a descriptor, and the writing of the status record. The parsing
 * tests walk tables of inputs and expected results. The path tests feed real pipes, since end of
 * input and readiness are part of what they check. The file test works in a folder of its own and
 * removes it at the end.
 */
#include "vistaloom/service/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace service {
namespace {

// The parser checks that the number fits an int, not that it is a usable port: -1 passes, while
// 99999999999 is beyond a 32-bit int and fails.
TEST(Startup, PortSetting) {
  struct Case {
    const char* text;
    bool ok;
    int port;
  } cases[] = {{"9000", true, 9000}, {"9000x", true, 9000}, {"  42", true, 42}, {"+7", true, 7},
               {"-1", true, -1},     {"abc", false, 0},     {"", false, 0},     {"x9000", false, 0},
               {"99999999999", false, 0}};
  for (const Case& c : cases) {
    int port = 0;
    std::string error;
    EXPECT_EQ(ParsePortSetting(c.text, &port, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  std::string error;
  int port = 0;
  ParsePortSetting("abc", &port, &error);
  EXPECT_EQ(error, "expected integer");
}

// The option is stricter than the environment setting: "-port=9x" ends with status 2, though
// ParsePortSetting takes "9000x" as 9000. A refused line must leave the port at the 8080 it held
// before the call.
TEST(Startup, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status, port;
  } cases[] = {
      {{}, -1, 8080},
      {{"-port", "9100"}, -1, 9100},
      {{"-port=0"}, -1, 0},
      {{"--port", "12"}, -1, 12},
      {{"serve", "-port", "1"}, -1, 8080},  // options end at the first plain argument
      {{"-h"}, 0, 8080},
      {{"-port"}, 2, 8080},
      {{"-port", "abc"}, 2, 8080},
      {{"-port=9x"}, 2, 8080},
      {{"-verbose"}, 2, 8080},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"vistaloom"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not grow or change once this loop
    // has run.
    for (auto& a : args) argv.push_back(a.data());
    int port = 8080;
    testing::internal::CaptureStderr();
    int status = ParseCommandLine(int(argv.size()), argv.data(), &port);
    std::string usage = testing::internal::GetCapturedStderr();
    std::string name = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(status, c.status) << name;
    EXPECT_EQ(port, c.port) << name;
    if (status >= 0) {
      EXPECT_NE(usage.find("-port int"), std::string::npos) << name;
    }
  }
}

std::pair<bool, std::string> readPath(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Written from a thread: more than a pipe holds may be sent, and the
  // reader may stop early.
  signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    (void)!write(fds[1], input.data(), input.size());
    // Closing the write end is what tells the reader that no second line follows; left open, the
    // reader would keep waiting.
    close(fds[1]);
  });
  std::string path, error;
  bool ok = ReadJsonOutputPath(fds[0], &path, &error);
  // Closed before the join: with 70000 bytes the reader may give up while the writer still blocks
  // on a full pipe. Closing the last read end makes that write fail, so the thread can finish.
  close(fds[0]);
  writer.join();
  return {ok, ok ? path : error};
}

TEST(Startup, OutputPathIsTheOneLineOfInput) {
  struct Case {
    std::string input;
    bool ok;
    std::string result;
  } cases[] = {
      {"/tmp/status.json\n", true, "/tmp/status.json"},
      {"/tmp/status.json", true, "/tmp/status.json"},
      {"/tmp/s.json\r\n", true, "/tmp/s.json"},
      {"", false, "stdin: no input provided"},
      {"/a\n/b\n", false, "stdin: more than one line provided"},
      {"/a\n\n", false, "stdin: more than one line provided"},
      {"/a\n/b", false, "stdin: more than one line provided"},
      {std::string(70000, 'x'), false, "stdin: error reading stdin: token too long"},
  };
  for (const Case& c : cases) {
    auto [ok, result] = readPath(c.input);
    EXPECT_EQ(ok, c.ok) << c.input.substr(0, 40);
    EXPECT_EQ(result, c.result) << c.input.substr(0, 40);
  }
}

TEST(Startup, StatusFileIsPrivateAndNeverFollowsALink) {
  namespace fs = std::filesystem;
  // The process id keeps test programs running at the same time out of each other's folder.
  fs::path dir = fs::path(testing::TempDir()) / ("status-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  nlohmann::json record = {{"message", "Server is running"}, {"port", "127.0.0.1:1"}};
  std::string error;
  // A file already there, readable by everyone, is replaced by a private one.
  std::ofstream(dir / "status.json") << "old";
  fs::permissions(dir / "status.json", fs::perms(0644));
  ASSERT_TRUE(WriteStatusFile(dir / "status.json", record, &error)) << error;
  std::ifstream in(dir / "status.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"message":"Server is running","port":"127.0.0.1:1"})");
  struct stat st {};
  ASSERT_EQ(stat((dir / "status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(dir / "victim") << "keep me";
  fs::create_symlink(dir / "victim", dir / "link.json");
  EXPECT_FALSE(WriteStatusFile(dir / "link.json", record, &error));
  EXPECT_NE(error.find("open "), std::string::npos) << error;
  std::ifstream victim(dir / "victim");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), {}), "keep me");
  // A path that is not UTF-8 still gives a record (with a replacement character).
  ASSERT_TRUE(WriteStatusFile(dir / "odd.json", {{"dir", "file:///tmp/\xff.png"}}, &error)) << error;
  // The four entries are status.json, victim, link.json and odd.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4) << "no temporary file left";
  fs::remove_all(dir);
}

TEST(Startup, StopEndsTheWaitForTheOutputPath) {
  int input[2], stop[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(stop), 0);
  // The write end stays open, so the reader cannot learn whether a second line follows; without
  // the stop descriptor the call would block.
  ASSERT_EQ(write(input[1], "/tmp/s.json\n", 12), 12);  // the line, but never the end
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  // Starts non-empty so that the check below proves the call cleared it.
  std::string path, error = "unset";
  EXPECT_FALSE(ReadJsonOutputPath(input[0], &path, &error, stop[0]));
  EXPECT_EQ(error, "");
  for (int fd : {input[0], input[1], stop[0], stop[1]}) close(fd);
}

}  // namespace
}  // namespace service
