// The thumbnail service end to end: started as the front end starts it,
// asked over real sockets with curl and a raw client, stopped by signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "harness/run.h"
#include "vistaloom/service.h"

namespace vistaloom_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Searching backwards from position 0 can match at the start alone, so this is a prefix test.
bool isPng(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

// Builds one PNG chunk: length, type, data, checksum. The length counts the data alone while the
// checksum covers type and data, so an empty IEND chunk has length 0 and takes 12 bytes in all.
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
  auto bigEndian = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  return bigEndian(uint32_t(data.size())) + body + bigEndian(crc);
}

std::string deflated(const std::string& bytes) {
  // compressBound gives the worst case for the buffer; compress then writes the real length back
  // into size, and the string is cut to it.
  uLongf size = compressBound(uLong(bytes.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()), uLong(bytes.size()));
  out.resize(size);
  return out;
}

// A service started with the status file path on standard input, its record
// read, and its temporary files kept under the test's own folder.
class Running : public testing::Test {
 protected:
  // Leaves every test of this fixture with a service that is known to be up and whose port is in
  // port_. The status file is what makes this possible: the service picks its port itself and
  // reports it there.
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work/repo/.git");
    // "a+b" here and "a b.txt" below differ in the character that a decoding too many or too few
    // would confuse; PathsAreDecodedTwice relies on both.
    fs::create_directories(dir_ / "work/a+b");
    harness::WriteFile(dir_ / "work/a b.txt", "plain text");
    Service::Options options;
    // Port 0 lets the system choose, so tests running side by side do not collide.
    options.args = {"-port", "0"};
    options.env = {{"TMPDIR", dir_ / "tmp"}, {"HOME", dir_ / "home"}, {"XDG_CACHE_HOME", dir_ / "home/.cache"}};
    // The slash binds tighter than the plus, so this is the path followed by a line end.
    // closeInput keeps its default, so the input ends after this one line.
    options.input = dir_ / "status.json" + "\n";
    service_ = std::make_unique<Service>(options);
    std::string text = WaitForFile(dir_ / "status.json");
    // A fatal failure in SetUp keeps the test body from running, so the tests may take status_ and
    // port_ as set.
    ASSERT_FALSE(text.empty()) << "no status record";
    status_ = json::parse(text);
    std::string address = status_["port"];
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }

  std::string Url(const std::string& query) { return "http://127.0.0.1:" + std::to_string(port_) + query; }
  std::string Path(const std::string& name) { return dir_ / name; }
  std::string Twice(const std::string& path) { return EncodeTwice(path); }

  harness::TempDir dir_;
  // Declared after dir_ and therefore destroyed before it: the service is killed and reaped while
  // its folder object still exists.
  std::unique_ptr<Service> service_;
  json status_;
  int port_ = 0;
};

TEST_F(Running, StatusRecordNamesThePortAndTheIconFiles) {
  EXPECT_EQ(status_["message"], "Server is running");
  EXPECT_EQ(status_["pid"], std::to_string(service_->Pid()));
  EXPECT_TRUE(status_["loaded"].is_array());
  EXPECT_NE(port_, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "status.json").c_str(), &st), 0);
  // The mask leaves the permission bits, which must give access to the owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> icons;
  for (const char* key : {"dir", "file", "up"}) {
    std::string uri = status_[key];
    ASSERT_EQ(uri.rfind("file://" + dir_.path() + "/tmp/", 0), 0u) << uri;
    icons.push_back(uri.substr(7));
    EXPECT_TRUE(isPng(harness::ReadFile(icons.back()))) << key;
  }
  // The indexes follow the order of the keys in the loop: dir, file, up.
  EXPECT_NE(icons[0].find("/generic_dir_"), std::string::npos);
  EXPECT_NE(icons[1].find("/generic_document_"), std::string::npos);
  EXPECT_NE(icons[2].find("/up_dir_"), std::string::npos);

  // Rest() is filled while Stop waits, so Stop has to come first. The exact comparison also shows
  // that a start with a good status path prints nothing else on standard output.
  EXPECT_EQ(service_->Stop(SIGTERM), 0);
  EXPECT_EQ(service_->Rest(), "{\"message\":\"Server shut down successfully\"}\n");
  // The paths were collected while the service ran; a normal shutdown removes the icon files.
  for (const std::string& icon : icons) EXPECT_FALSE(fs::exists(icon)) << icon;
}

TEST_F(Running, AnswersOverTheWire) {
  std::string repo = Twice(Path("work/repo"));
  // One request per entry, with curl's arguments spelled out. An empty type or bodyStart leaves
  // that check out, as for the refusals where the status is what matters. The oversized body has
  // 70000 bytes against a limit of 65536.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string type;      // content type, "" when not checked
    std::string bodyStart;
  } cases[] = {
      {"folder with .git, raw", {Url("/get_thumbnail?url=" + repo)}, 200, "image/png", "\x89PNG"},
      {"base64", {Url("/get_thumbnail?format=base64&url=" + repo)}, 200, "text/plain; charset=UTF-8",
       "data:image/png;base64,iVBORw0KGgo"},
      {"maxSize and isDir", {Url("/get_thumbnail?maxSize=32&isDir=1&url=" + Twice(Path("work/a+b")))}, 200,
       "image/png", "\x89PNG"},
      {"POST", {"-H", "Content-Type: application/json", "--data", json{{"url", Path("work/repo")}}.dump(),
                Url("/get_thumbnail")}, 200, "image/png", "\x89PNG"},
      {"missing url", {Url("/get_thumbnail")}, 400, "application/json", "\"missing url parameter\""},
      {"not found", {Url("/get_thumbnail/")}, 404, "application/json", "{\"message\":\"Not Found\"}"},
      {"wrong method", {"-X", "PUT", Url("/get_thumbnail")}, 405, "application/json", "{\"message\":\"Method"},
      {"preflight", {"-X", "OPTIONS", "-H", "Origin: http://localhost:3000", "-H", "Access-Control-Request-Method: POST",
                     Url("/get_thumbnail")}, 204, "", ""},
      {"foreign origin", {"-H", "Origin: https://evil.example", Url("/get_thumbnail?url=" + repo)}, 403, "", ""},
      {"rebound host", {"-H", "Host: evil.example:" + std::to_string(port_), Url("/get_thumbnail?url=" + repo)},
       403, "", ""},
      {"body over 64 KiB", {"--data-binary", std::string(70000, 'x'), Url("/get_thumbnail")}, 413, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResult result = Curl(c.args);
    EXPECT_EQ(result.status, c.status);
    if (!c.type.empty()) {
      std::string type = c.type;
      // Curl() lower-cases the header block, so "charset=UTF-8" has to be lowered as well before
      // it can be found.
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
      EXPECT_NE(result.headers.find("content-type: " + type), std::string::npos) << result.headers;
    }
    // With an empty bodyStart this compares two empty strings and passes.
    EXPECT_EQ(result.body.substr(0, c.bodyStart.size()), c.bodyStart);
    if (c.status == 200) {
      EXPECT_NE(result.headers.find("cache-control: public, max-age=1800"), std::string::npos);
    }
    // Outside the condition on purpose: refusals and errors must carry this header as well as
    // pictures.
    EXPECT_NE(result.headers.find("x-content-type-options: nosniff"), std::string::npos) << result.headers;
  }
}

TEST_F(Running, PathsAreDecodedTwice) {
  // %252Fa%252Bb names ".../a+b"; a single encoding turns "+" into a space.
  CurlResult twice = Curl({Url("/get_thumbnail?maxSize=40&url=" + Twice(Path("work/a+b")))});
  // The same folder with isDir=1 gives the picture a folder gets. Equal bytes mean the first
  // request, which had no such hint, recognised the path as a folder.
  CurlResult folderIcon = Curl({Url("/get_thumbnail?maxSize=40&isDir=1&url=" + Twice(Path("work/a+b")))});
  EXPECT_EQ(twice.body, folderIcon.body) << "the folder was found";
  // The first decoding turns "%2B" into "+", the second turns that into a space, so the request
  // ends up at "a b.txt".
  CurlResult single = Curl({Url("/get_thumbnail?maxSize=40&url=" + Twice(Path("work/a")) + "%2Bb.txt")});
  CurlResult text = Curl({Url("/get_thumbnail?maxSize=40&url=" + Twice(Path("work/a b.txt")))});
  EXPECT_EQ(single.body, text.body) << "a once-encoded + is a space";
}

// A client that shuts its sending side after the request still reads: it
// gets its picture, on the precomputed path and on the slow one alike.
TEST_F(Running, HalfClosedClientIsAnswered) {
  // The repository folder and the text file stand for the two ways a picture is made, so both have
  // to survive the half-close.
  for (const std::string& path : {Path("work/repo"), Path("work/a b.txt")}) {
    SCOPED_TRACE(path);
    std::string request = "GET /get_thumbnail?url=" + Twice(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port_) + "\r\n\r\n";
    // The true closes the sending side right after the request; what comes back was therefore sent
    // to a client that had already finished sending.
    std::string response = RawRequest(port_, request, true);
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response.substr(0, 200);
    // The picture must start directly after the blank line that ends the headers.
    EXPECT_NE(response.find("\r\n\r\n\x89PNG"), std::string::npos);
  }
}

// A project's screenshot comes back only as a picture the service made: a
// link planted where the screenshot is expected, to a file of the test's own
// or to /etc/passwd, and bytes that are no picture get the project icon,
// whatever the Origin; a real screenshot is written again.
TEST_F(Running, ProjectScreenshotNeverBringsBackAFileAsRead) {
  std::string secret = "secret words of this test";
  harness::WriteFile(Path("work/secret.txt"), secret);
  fs::create_directories(Path("work/empty"));
  harness::WriteFile(Path("work/empty/Game.uproject"), "{}");
  // A project without a Saved folder gives the icon that the cases below are compared with. It has
  // to be a real picture, or equal bodies would prove nothing.
  CurlResult icon = Curl({Url("/get_thumbnail?url=" + Twice(Path("work/empty/Game.uproject")))});
  ASSERT_EQ(icon.status, 200);
  ASSERT_TRUE(isPng(icon.body));

  struct Case {
    std::string name;
    std::string link;     // the screenshot is a link to this, when set
    std::string content;  // else a file of this content
  } cases[] = {
      {"link to a file of the test's own", Path("work/secret.txt"), ""},
      {"link to /etc/passwd", "/etc/passwd", ""},
      {"a file that is no picture", "", secret},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, p0 to p2, so no planted file or earlier answer can
    // affect the next.
    std::string dir = Path("work/p" + std::to_string(n++));
    fs::create_directories(dir + "/Saved");
    harness::WriteFile(dir + "/Game.uproject", "{}");
    if (!c.link.empty()) {
      fs::create_symlink(c.link, dir + "/Saved/AutoScreenshot.png");
    } else {
      harness::WriteFile(dir + "/Saved/AutoScreenshot.png", c.content);
    }
    // The empty string means no Origin header at all; "null" is sent literally, as browsers do for
    // pages without an origin of their own.
    for (const char* origin : {"", "null"}) {
      std::vector<std::string> args = {Url("/get_thumbnail?url=" + Twice(dir + "/Game.uproject"))};
      if (*origin) args.insert(args.begin(), {"-H", std::string("Origin: ") + origin});
      CurlResult answer = Curl(args);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, icon.body) << "the project icon";
      // Equality with the icon already excludes a leak; these two searches make a failure say
      // which file came through. "root:" is how the superuser's entry in /etc/passwd begins.
      EXPECT_EQ(answer.body.find("secret"), std::string::npos);
      EXPECT_EQ(answer.body.find("root:"), std::string::npos);
    }
  }
  // A project file that is not there gets no screenshot either.
  CurlResult missing = Curl({Url("/get_thumbnail?url=" + Twice(Path("work/p0/Other.uproject")))});
  // Folder p0 does have an entry at the screenshot's place, so the answer depends on the project
  // file being there and not on the folder alone.
  EXPECT_EQ(missing.body, icon.body);

  // A real screenshot: a PNG, written again (its text chunk is not kept).
  std::string shot = "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", std::string("\0\0\0\x02\0\0\0\x02\x08\x02\0\0\0", 13)) +
                     pngChunk("tEXt", std::string("secret\0words", 12)) + pngChunk("IDAT", deflated(std::string("\0\x10\x20\x30\x40\x50\x60\0\x10\x20\x30\x40\x50\x60", 14))) +
                     pngChunk("IEND", "");
  // The picture built above is 2 x 2 pixels with 3 bytes each. A row is one filter byte and 6
  // colour bytes, so the two rows make the 14 bytes that are compressed.
  fs::create_directories(Path("work/real/Saved"));
  harness::WriteFile(Path("work/real/Game.uproject"), "{}");
  harness::WriteFile(Path("work/real/Saved/AutoScreenshot.png"), shot);
  CurlResult real = Curl({Url("/get_thumbnail?url=" + Twice(Path("work/real/Game.uproject")))});
  EXPECT_EQ(real.status, 200);
  EXPECT_TRUE(isPng(real.body));
  // It must differ from the icon, which shows that the screenshot was used, and from the file,
  // which shows that it was encoded anew. The missing "secret" confirms that the text chunk was
  // dropped.
  EXPECT_NE(real.body, icon.body);
  EXPECT_NE(real.body, shot);
  EXPECT_EQ(real.body.find("secret"), std::string::npos);
}

TEST_F(Running, HostileInputIsRefusedAndTheServiceGoesOn) {
  // A tiny PNG whose header claims 100000 x 100000 pixels.
  std::string ihdr("IHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x06\0\0\0", 17);
  // The checksum covers the type and the 13 data bytes, 17 in all. It is computed correctly so
  // that the header is not rejected for a bad checksum before its size is looked at.
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), uInt(ihdr.size())));
  // The 8 signature bytes are followed by the chunk length, 0x0d = 13, which leaves out the 4
  // bytes of the type.
  std::string bomb = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12) + ihdr;
  // Most significant byte first: the shifts are 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) bomb += char(crc >> (24 - 8 * i));
  // The end chunk follows the header directly; there is no pixel data, so the file stays tiny
  // whatever size it claims.
  harness::WriteFile(Path("work/bomb.png"), bomb + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  CurlResult answer = Curl({Url("/get_thumbnail?maxSize=64&url=" + Twice(Path("work/bomb.png")))});
  // A picture that cannot be used is no error for the client: it still gets status 200 and an
  // icon.
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(isPng(answer.body)) << "the drawn document icon";

  std::string garbage = RawRequest(port_, "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
  std::string noHost = RawRequest(port_, "GET /get_thumbnail?url=%252F HTTP/1.0\r\n\r\n");
  // HTTP/1.0 permits a request without a Host header, so this one parses and is then refused
  // because it names no host.
  EXPECT_EQ(noHost.rfind("HTTP/1.0 403", 0), 0u) << noHost;

  // The same process must still serve an ordinary request after all of the above, and then end
  // normally.
  EXPECT_EQ(Curl({Url("/get_thumbnail?url=" + Twice(Path("work/repo")))}).status, 200);
  EXPECT_EQ(service_->Stop(SIGINT), 0);
}

// Builds options for tests that start their own service. closeInput stays true and no descriptor
// limit is set; a test that needs otherwise changes the result before starting.
Service::Options plain(std::vector<std::string> args, std::map<std::string, std::string> env, std::string input) {
  Service::Options options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.input = std::move(input);
  return options;
}

TEST(Startup, StdinWithoutExactlyOneLineIsReportedAndTheServiceRuns) {
  harness::TempDir dir;
  struct Case {
    std::string input, message;
  } cases[] = {
      {"", "{\"message\":\"stdin: no input provided\"}"},
      {dir / "a.json\n" + dir / "b.json\n", "{\"message\":\"stdin: more than one line provided\"}"},
  };
  for (const Case& c : cases) {
    // A new service for each case, because standard input is read once at the start.
    Service service(plain({"-port", "0"}, {{"TMPDIR", dir.path()}}, c.input));
    EXPECT_EQ(service.ReadLine(), c.message);
    // The message is a report and not a fatal error: the service is still there to be stopped and
    // exits with 0.
    EXPECT_EQ(service.Stop(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(dir / "a.json"));
  }
}

TEST(Startup, StopSignalDoesNotWaitForStandardInput) {
  harness::TempDir dir;
  // The port has to be chosen beforehand, because this test does not wait for a status record that
  // would name it.
  int port = FreePort();
  Service::Options options = plain({"-port", std::to_string(port)}, {{"TMPDIR", dir.path()}}, dir / "status.json\n");
  options.closeInput = false;  // the front end never closes its end
  Service service(options);
  bool listening = false;
  // At most 3000 tries with 20 ms between them, about a minute. The signal must not be sent
  // earlier, since a process that has not set up its handling would be killed by it and not exit
  // with 0.
  for (int i = 0; i < 3000 && !listening; ++i) {
    int fd = Connect(port);
    listening = fd >= 0;
    if (fd >= 0) close(fd);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listening);
  EXPECT_EQ(service.Stop(SIGTERM), 0);
  EXPECT_EQ(service.Rest(), "{\"message\":\"Server shut down successfully\"}\n");
  EXPECT_FALSE(fs::exists(dir / "status.json")) << "the path's line never ended";
}

TEST(Startup, TempFolderThatTakesNoFilesLeavesTheIconsOut) {
  harness::TempDir dir;
  // No ordinary file can be created in /proc, whatever the user's rights, so writing the icons
  // fails here even for root.
  Service service(plain({"-port", "0"}, {{"TMPDIR", "/proc"}}, dir / "status.json\n"));
  json status = json::parse(WaitForFile(dir / "status.json"));
  // The keys stay in the record with the bare scheme and no path, so a reader still finds all
  // three.
  EXPECT_EQ(status["dir"], "file://");
  EXPECT_EQ(status["file"], "file://");
  EXPECT_EQ(status["up"], "file://");
  EXPECT_EQ(status["message"], "Server is running");
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

TEST(Startup, PortFromEnvironmentAndOption) {
  harness::TempDir dir;
  {
    // The variable is checked even though -port is given as well: the bad value ends the service.
    Service service(plain({"-port", "0"}, {{"THUMBNAIL_PORT", "abc"}, {"TMPDIR", dir.path()}}, ""));
    EXPECT_EQ(service.ReadLine(), "{\"error\":\"Failed to parse port from env: expected integer\"}");
    // No signal is sent; the service must end by itself, with status 1.
    EXPECT_EQ(service.Wait(), 1);
  }
  int port = FreePort();
  {
    // No -port here, so the variable decides. Its leading digits are used and the rest ignored:
    // "40000x" means port 40000.
    Service service(plain({}, {{"THUMBNAIL_PORT", std::to_string(port) + "x"}, {"TMPDIR", dir.path()}},
                          dir / "status.json\n"));
    json status = json::parse(WaitForFile(dir / "status.json"));
    EXPECT_EQ(status["port"], "127.0.0.1:" + std::to_string(port));

    // The same port again cannot be had.
    Service second(plain({"-port", std::to_string(port)}, {{"TMPDIR", dir.path()}}, ""));
    std::string line = second.ReadLine();
    // Only the beginning is compared, because the reason after it comes from the system.
    EXPECT_EQ(line.rfind("{\"error\":\"Server failed to start: ", 0), 0u) << line;
    EXPECT_EQ(second.Wait(), 1);
    // The first service held the port while the second one tried, so it may be stopped only now.
    EXPECT_EQ(service.Stop(SIGTERM), 0);
  }
  {
    Service service(plain({"-port=nine"}, {{"TMPDIR", dir.path()}}, ""));
    // A bad command line gives status 2, apart from the 1 used for a bad variable or a busy port.
    EXPECT_EQ(service.Wait(), 2);
  }
}

TEST(Startup, TerminalGetsTheIndentedRecordAndTheBanner) {
  harness::TempDir dir;
  // script gives the service a terminal as standard input.
  std::string command = "TMPDIR=" + dir.path() + " " + ServiceProgram() + " -port 0";
  // Started through /usr/bin/script by way of the service's own argv would be
  // awkward; run script directly instead.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child's output goes into the pipe and its input is /dev/null, so script does not touch
    // the terminal of the test run.
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // With -e, script exits with the status of the command it ran, which the last check relies on.
    execl("/usr/bin/script", "script", "-qec", command.c_str(), "/dev/null", nullptr);
    // Reached when exec failed. _exit leaves without running the exit handlers copied from the
    // test process.
    _exit(127);
  }
  // Without this the pipe would keep a writer in this process and the draining loop below would
  // never see its end.
  close(out[1]);
  std::string text;
  char chunk[4096];
  // Reads until both texts have come, since the banner may arrive in several pieces and stopping
  // at its first line would cut off the rest.
  while (text.find("Thumbnail Viewer is ready!") == std::string::npos ||
         text.find("/get_thumbnail?url=/path/to/your/file") == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, size_t(n));
  }
  EXPECT_NE(text.find("  \"message\": \"Server is running\""), std::string::npos) << text;
  EXPECT_NE(text.find("\xE2\x9C\x85 Thumbnail Viewer is ready!"), std::string::npos) << text;
  size_t pidAt = text.find("\"pid\": \"");
  ASSERT_NE(pidAt, std::string::npos) << text;
  // The searched text has 8 characters, so the number starts right behind it, and stoi stops at
  // the closing quote. The signal goes to the service itself; pid is the process of script.
  kill(std::stoi(text.substr(pidAt + 8)), SIGTERM);
  // Drains until script has closed its end, so that it cannot block on a full pipe while this
  // process waits for it.
  while (read(out[0], chunk, sizeof chunk) > 0) {
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vistaloom_test
