/*
 * Drives the telemetry hubs, the event file and the secret filters end to end, with a loopback
 * HTTP server in the place of the report service. A test typically sets the endpoint variable,
 * rebuilds the hubs through configure, acts, then compares the received request bodies, the event
 * file and the error file with what it expects. The hubs, the usage transaction and the saving
 * switch are process-wide, so the fixture resets them around its tests. Tests that need no hubs
 * call the filters directly or build a private Hub over a transport that keeps bodies in memory.
 */
#include "core/telemetry/telemetry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/record_json.h"
#include "harness/run.h"

namespace telemetry {
namespace {

namespace fs = std::filesystem;

// A tiny HTTP receiver on 127.0.0.1 that records the body of every request
// and answers with a fixed status. It serves for at most 20 seconds.
class LoopbackReceiver {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname reads it back for Endpoint(). The
  // thread starts last, when the socket is already listening, so a client may connect as soon as
  // the constructor returns.
  explicit LoopbackReceiver(int status = 200) : status_(status) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop in serve, join waits for it, and the socket closes
  // only when no thread can still poll or accept on it.
  ~LoopbackReceiver() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/1/events"; }
  // Returns a copy made under the lock, because the serving thread may append while a test is
  // reading.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  // Handles one connection at a time, so bodies_ holds the requests in the order in which they
  // were accepted.
  void serve() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{listen_, POLLIN, 0};
      // The 20 ms timeout brings the loop back to its stop_ check. A plain blocking accept would
      // leave the destructor waiting in join when no further client connects.
      if (poll(&waiting, 1, 20) <= 0) continue;
      int connection = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handle(connection);
      close(connection);
    }
  }

  // Reads one request: first up to the blank line that ends the headers, then as many body bytes
  // as Content-Length states. A client that closes early or stays silent for two seconds makes
  // recv return 0 or -1, and the request is dropped without a record or an answer.
  void handle(int connection) {
    timeval limit{2, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t wanted = 0;
    while (true) {
      if (headerEnd == std::string::npos) {
        headerEnd = request.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          std::string head = request.substr(0, headerEnd);
          // Header names are case-insensitive in HTTP, so the head is lowered before the search.
          for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
          size_t field = head.find("content-length:");
          // "content-length:" has 15 characters; stoul skips the space after it and stops at the
          // carriage return, so "content-length: 42" gives 42. Without the field the body counts
          // as empty.
          wanted = field == std::string::npos ? 0 : std::stoul(head.substr(field + 15));
        }
      }
      // The 4 is the length of the blank-line marker. With headerEnd 100 and 42 body bytes,
      // reading goes on until 146 bytes are there.
      if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + wanted) break;
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, size_t(n));
    }
    {
      // The body is recorded before the answer goes out. A client that has its answer therefore
      // finds its body in Bodies(), and tests can check right after a delivery without waiting.
      std::lock_guard lock(mu_);
      bodies_.push_back(request.substr(headerEnd + 4, wanted));
    }
    // "Connection: close" tells the client to open a new connection for its next request, since
    // handle serves one request per connection. MSG_NOSIGNAL keeps a client that has already gone
    // from killing the test program with SIGPIPE.
    std::string answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int status_;
  int listen_ = -1;
  int port_ = 0;
  // Set by the test's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards bodies_, which both threads use.
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

// Every test runs with its own HOME, no proxy, saving switched on and hubs
// built for the given endpoint (none by default).
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(proxy);
    }
    // The folder has to exist beforehand: saveSentryEvent skips a missing folder instead of
    // creating it.
    fs::create_directories(commondir());
    // A test that switches saving off would otherwise affect the tests that run after it in the
    // same process.
    FileHub_SaveEvents = true;
    configure("");
  }
  // The transaction is bound to the file hub, so it is released before Configure replaces that
  // hub. The endpoint is unset first, so that the rebuilt remote hub no longer points at a
  // receiver that is gone.
  void TearDown() override {
    FileHubTransaction.reset();
    unsetenv("TAVIX_REPORT_ENDPOINT");
    Configure();
  }

  // The variable must be set before the hubs are built, because the remote hub takes its endpoint
  // from it. An empty string stands for no endpoint.
  void configure(const std::string& endpoint) {
    setenv("TAVIX_REPORT_ENDPOINT", endpoint.c_str(), 1);
    Configure();
  }
  std::string commondir() const { return home / "ws/.tavix"; }
  std::string eventFile() const { return commondir() + "/telemetryEvents.json"; }
  std::string errFile() const { return commondir() + "/errTelemetryEvents.json"; }

  // Builds the smallest event that counts as usage: the transaction type, a name, and an id
  // derived from it, so "b" gets "id-b" and can be recognised after a round trip.
  static Event usageEvent(const std::string& name) {
    Event event;
    event.Type = std::string(kTransactionType);
    event.Transaction = name;
    event.EventID = "id-" + name;
    return event;
  }
  // The text one saved event takes up in the event file. Expected contents are built from it, so
  // these comparisons check whole lines without fixing the JSON layout.
  static std::string line(const Event& event) { return EventJson(event).value() + "\n"; }
  // Turns JSON text back into an Event. An Error converts to true when it holds a failure, so
  // EXPECT_FALSE here means that decoding succeeded.
  static Event decode(const std::string& text) {
    Event event;
    EXPECT_FALSE(utils::FromJson(utils::Json::parse(text), event)) << text;
    return event;
  }

  harness::TempDir home;
};

// The folder word must stand between two separators and match in case, so "/homestead/x" and
// "/users/bob/x" stay. A name may be empty ("/Users/" gives "/..."), and the separator after a
// name can open the next match: "/Users/bob/Users/carol" gives "/.../...". The last case shows
// that the separator is the caller's choice.
TEST(RemoveUserSubstring, ReplacesEveryUserName) {
  struct Case {
    const char* separator;
    const char* value;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"/", "", ""},
           {"/", "/tmp/work/project", "/tmp/work/project"},
           {"/", "/Users/bob/Projects/Game", "/.../Projects/Game"},
           {"/", "/Users/bob", "/..."},
           {"/", "/Users/", "/..."},
           {"/", "/Volumes/Data/Users/bob/x", "/Volumes/Data/.../x"},
           {"/", "/home/alice/work/game", "/.../work/game"},
           {"/", "/home/alice", "/..."},
           {"/", "/Users/bob/a:/home/alice/b", "/.../a:/.../b"},
           {"/", "/Users/bob/a /Users/carol/b", "/.../a /.../b"},
           {"/", "/Users/bob/Users/carol", "/.../..."},
           {"/", "/homestead/x", "/homestead/x"},
           {"/", "/users/bob/x", "/users/bob/x"},
           {"\\", "C:\\Users\\bob\\work", "C:\\...\\work"},
       }) {
    EXPECT_EQ(removeUserSubstring(c.separator, c.value), c.want) << c.value;
  }
}

// Pins down what is left alone as well: a tag other than "transaction" keeps its path, and the
// user name field survives while the e-mail address is cleared. The second exception checks that
// an empty value passes through.
TEST(FilterEvent, CleansTransactionTagNameExceptionsAndEmail) {
  Event event;
  event.Tags = {{"transaction", "/Users/bob/work"}, {"other", "/Users/bob/keep"}};
  event.Transaction = "/home/bob/ws";
  event.Exception = {{"error", "open /home/bob/ws/a.txt: denied", std::nullopt}, {"error", "", std::nullopt}};
  event.User = User{"42", "bob@example.com", "bob"};
  Event cleaned = filterEvent(event);
  EXPECT_EQ(cleaned.Tags["transaction"], "/.../work");
  EXPECT_EQ(cleaned.Tags["other"], "/Users/bob/keep");
  EXPECT_EQ(cleaned.Transaction, "/.../ws");
  EXPECT_EQ(cleaned.Exception[0].Value, "open /.../ws/a.txt: denied");
  EXPECT_EQ(cleaned.Exception[1].Value, "");
  EXPECT_EQ(cleaned.User->Email, "");
  EXPECT_EQ(cleaned.User->Username, "bob");
}

TEST_F(TelemetryTest, UpdateTransactionNamesAfterTheCommand) {
  UpdateTransaction("tavix status");  // no transaction yet: nothing happens
  EXPECT_EQ(FileHubTransaction, nullptr);

  StartTransaction();
  EXPECT_EQ(FileHubTransaction->Name, "main");
  EXPECT_EQ(FileHubTransaction->Op, "main");
  struct Case {
    const char* path;
    const char* want;
  };
  // The words after the first are joined with "_", and a path with fewer than two words gives
  // "unknown". The cases share one transaction, so each also shows that the former name is fully
  // replaced, as "unknown" is by "status".
  for (const Case& c : std::vector<Case>{{"tavix", "unknown"},
                                         {"tavix1", "unknown"},
                                         {"", "unknown"},
                                         {"tavix status", "status"},
                                         {"tavix create version", "create_version"},
                                         {"tavix submit reports", "submit_reports"}}) {
    UpdateTransaction(c.path);
    EXPECT_EQ(FileHubTransaction->Name, c.want) << c.path;
    EXPECT_EQ(FileHubTransaction->Op, c.want) << c.path;
    EXPECT_EQ(FileHubTransaction->Description, c.want) << c.path;
  }
}

TEST_F(TelemetryTest, FinishedTransactionOfARepositoryRunIsSavedOnce) {
  StartTransaction();
  UpdateTransaction("tavix status");
  FileHubTransaction->SetData(std::string(kCommondirKey), commondir());
  FileHubTransaction->SetData("other", "kept");
  FinishTransaction();
  // The second call must do nothing; the count of one line feed below would be two if it saved the
  // event again.
  FinishTransaction();

  std::string content = harness::ReadFile(eventFile());
  ASSERT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
  // The mode bits must be 0644: the owner writes, the others may read.
  EXPECT_EQ(fs::status(eventFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  Event saved = decode(content);
  EXPECT_EQ(saved.Type, "transaction");
  EXPECT_EQ(saved.Transaction, "status");
  EXPECT_EQ(saved.ServerName, "cli");
  EXPECT_FALSE(saved.EventID.empty());
  ASSERT_TRUE(saved.Trace.has_value());
  EXPECT_EQ(saved.Trace->Op, "status");
  // The common folder entry tells the file hub where to save and is taken out before the event is
  // written. The neighbouring entry "other" shows that the rest of the data stays.
  EXPECT_EQ(saved.Trace->Data.count(std::string(kCommondirKey)), 0u);
  EXPECT_EQ(saved.Trace->Data["other"], "kept");
  EXPECT_EQ(content.find(commondir()), std::string::npos) << "the common folder must not be saved";
}

// One check at the end covers the three runs, because a dropped event must not even leave an empty
// file behind.
TEST_F(TelemetryTest, NothingIsSavedWithoutRepositoryOrWithSavingOff) {
  StartTransaction();
  UpdateTransaction("tavix workdir add");
  FinishTransaction();  // no common folder: dropped

  StartTransaction();
  FileHubTransaction->SetData(std::string(kCommondirKey), "");
  FinishTransaction();  // empty common folder: dropped

  FileHub_SaveEvents = false;
  StartTransaction();
  FileHubTransaction->SetData(std::string(kCommondirKey), commondir());
  FinishTransaction();

  EXPECT_FALSE(fs::exists(eventFile()));
}

TEST_F(TelemetryTest, FileHubDropsFatalEventsAndSendsNothing) {
  LoopbackReceiver receiver;
  // The endpoint is set so that a file hub that did send would reach the receiver and be noticed.
  configure(receiver.Endpoint());
  Event fatal;
  fatal.Level = std::string(kLevelFatal);
  fatal.Trace = TraceContext{};
  // The fatal event names a common folder too, so a missing folder cannot be the reason why it is
  // not saved.
  fatal.Trace->Data[std::string(kCommondirKey)] = commondir();
  EXPECT_FALSE(redirectEvent(fatal, nullptr).has_value());
  EXPECT_TRUE(FileHub->CaptureEvent(fatal).empty());

  Event usage = usageEvent("status");
  usage.Trace = TraceContext{};
  usage.Trace->Data[std::string(kCommondirKey)] = commondir();
  // The returned id is empty even though the event is saved: the filter writes it to the file and
  // then drops it, so for the hub nothing was sent.
  EXPECT_TRUE(FileHub->CaptureEvent(usage).empty());
  EXPECT_FALSE(FileHub->Flush(std::chrono::seconds(2)));

  EXPECT_TRUE(receiver.Bodies().empty());
  std::string content = harness::ReadFile(eventFile());
  EXPECT_EQ(decode(content).Transaction, "status") << "only the usage event is saved";
}

// Covers two ways a secret is found: by the option in front of it in running text ("--password
// hunter2") and by the key of a data entry ("ticket"). The final searches go over the raw line, so
// a copy in some other field would fail them.
TEST_F(TelemetryTest, SavedEventsLoseUserNamesAndSecrets) {
  StartTransaction();
  FileHubTransaction->Name = "/home/bob/work/game";
  FileHubTransaction->Description = "login --password hunter2";
  FileHubTransaction->SetData(std::string(kCommondirKey), commondir());
  FileHubTransaction->SetData("ticket", "T-123");
  FinishTransaction();
  std::string content = harness::ReadFile(eventFile());
  Event saved = decode(content);
  EXPECT_EQ(saved.Transaction, "/.../work/game");
  EXPECT_EQ(saved.Trace->Description, "login --password [Filtered]");
  EXPECT_EQ(saved.Trace->Data["ticket"], "[Filtered]");
  EXPECT_EQ(content.find("hunter2"), std::string::npos);
  EXPECT_EQ(content.find("T-123"), std::string::npos);
}

TEST_F(TelemetryTest, SaveAppendsWholeLines) {
  saveSentryEvent(commondir(), usageEvent("one"));
  saveSentryEvent(commondir(), usageEvent("<two&>"));
  std::string content = harness::ReadFile(eventFile());
  EXPECT_EQ(content, line(usageEvent("one")) + line(usageEvent("<two&>")));
  // The comparison above builds its expectation with the same encoder, so it cannot show whether
  // the escaping takes place; this looks for the escaped characters themselves.
  EXPECT_NE(content.find("\\u003ctwo\\u0026\\u003e"), std::string::npos) << content;

  // A line cut short by an earlier run keeps the next event on its own line.
  harness::WriteFile(eventFile(), "{\"event_id\":\"cut");
  // The file does not end in a line feed, so the saver writes one before its event. Without it the
  // new event would be glued to the damaged text and be lost with it.
  saveSentryEvent(commondir(), usageEvent("three"));
  EXPECT_EQ(harness::ReadFile(eventFile()), "{\"event_id\":\"cut\n" + line(usageEvent("three")));

  // Backslashes in the folder are separators.
  fs::create_directories(home / "ws/other");
  saveSentryEvent(home / "ws\\other", usageEvent("four"));
  EXPECT_EQ(harness::ReadFile(home / "ws/other/telemetryEvents.json"), line(usageEvent("four")));

  // A folder that does not exist is silently skipped.
  saveSentryEvent(home / "missing", usageEvent("five"));
  EXPECT_FALSE(fs::exists(home / "missing"));
}

// On a full disk a line is kept whole or not at all. The file-size limit
// stands in for the full disk: a write stops part-way at it.
TEST_F(TelemetryTest, SaveOnAFullDiskLeavesNoHalfLine) {
  saveSentryEvent(commondir(), usageEvent("one"));
  const std::string before = harness::ReadFile(eventFile());
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // A write beyond the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored the write fails with an error instead, as it would on a full disk.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  // The rooms run from no byte at all to 40. The event carries its 23-character name twice, in the
  // transaction and in the id, so its line is longer than 40 bytes and does not fit in any round.
  for (rlim_t room : {rlim_t(0), rlim_t(1), rlim_t(12), rlim_t(40)}) {
    struct rlimit limit = old;
    // Lowers just the soft limit; the hard limit stays, so the old value can be set again without
    // privileges.
    limit.rlim_cur = rlim_t(before.size()) + room;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    saveSentryEvent(commondir(), usageEvent("two, which does not fit"));
    // The limit holds for the whole process, so it is lifted before anything else, such as the
    // test's own output, writes to a file.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(harness::ReadFile(eventFile()), before) << room;
  }
  ASSERT_EQ(sigaction(SIGXFSZ, &saved, nullptr), 0);
  // The failed attempts must leave nothing behind that disturbs the next save, not even a stray
  // line feed.
  saveSentryEvent(commondir(), usageEvent("three"));
  EXPECT_EQ(harness::ReadFile(eventFile()), before + line(usageEvent("three")));
}

// A FIFO in place of the event file holds neither the saving command nor
// the submission.
TEST_F(TelemetryTest, AFifoInPlaceOfTheEventFileHoldsNothing) {
  LoopbackReceiver receiver;
  configure(receiver.Endpoint());
  // Opening a FIFO normally blocks until the other end is opened too, and here nobody opens it: a
  // plain open in either call below would hang the test.
  ASSERT_EQ(mkfifo(eventFile().c_str(), 0644), 0);
  saveSentryEvent(commondir(), usageEvent("one"));
  Error err = ProcessEvents(commondir());
  EXPECT_EQ(err.Message(), "cannot submit reports: " + eventFile() + " is not a regular file; move it away");
  EXPECT_TRUE(receiver.Bodies().empty());
}

// A last line cut short (by an older build, or a killed command) holds no
// event: the whole events before it are sent and the submission succeeds.
TEST_F(TelemetryTest, ReplaySkipsATornLastLine) {
  LoopbackReceiver receiver;
  configure(receiver.Endpoint());
  std::string whole = line(usageEvent("a"));
  // The second line is the first 12 characters of an event, an object that is opened and not
  // closed, with no line feed after it.
  harness::WriteFile(eventFile(), whole + line(usageEvent("b")).substr(0, 12));
  Error err = ProcessEvents(commondir());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(receiver.Bodies().size(), 1u);
  EXPECT_EQ(decode(receiver.Bodies()[0]).Transaction, "a");
  EXPECT_EQ(fs::file_size(eventFile()), 0u);
  EXPECT_FALSE(fs::exists(errFile()));
}

TEST_F(TelemetryTest, ReplaySendsEveryEventAndEmptiesTheFile) {
  LoopbackReceiver receiver;
  configure(receiver.Endpoint());
  // The extra line feed makes an empty line between "a" and "b"; it is skipped, which leaves three
  // events to send.
  std::string content = line(usageEvent("a")) + "\n" + line(usageEvent("b")) + line(usageEvent("c"));
  content.pop_back();  // the last line may lack its line feed
  harness::WriteFile(eventFile(), content);

  Error err = ProcessEvents(commondir());
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> bodies = receiver.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(decode(bodies[0]).Transaction, "a");
  EXPECT_EQ(decode(bodies[1]).EventID, "id-b");
  EXPECT_EQ(decode(bodies[2]).Transaction, "c");
  EXPECT_TRUE(fs::exists(eventFile()));
  EXPECT_EQ(fs::file_size(eventFile()), 0u);
  EXPECT_FALSE(fs::exists(errFile()));
}

// Starts without an event file: a first submission succeeds with nothing to send and leaves a file
// of length 0.
TEST_F(TelemetryTest, ReplayWithoutEventFileCreatesAnEmptyOne) {
  LoopbackReceiver receiver;
  configure(receiver.Endpoint());
  ASSERT_FALSE(ProcessEvents(commondir()));
  EXPECT_TRUE(receiver.Bodies().empty());
  EXPECT_EQ(fs::file_size(eventFile()), 0u);
}

TEST_F(TelemetryTest, ReplayStopsAtALineThatIsNotAnEvent) {
  LoopbackReceiver receiver;
  configure(receiver.Endpoint());
  // Events are sent as they are read, so "a" and "b" are out before the bad line ends the replay,
  // and "d" is not sent.
  const std::string content = line(usageEvent("a")) + line(usageEvent("b")) + "not json\n" + line(usageEvent("d"));
  harness::WriteFile(eventFile(), content);
  harness::WriteFile(errFile(), "an earlier failure\n");

  Error err = ProcessEvents(commondir());
  EXPECT_EQ(err.Message(), "Error submitting reports, report file moved to errTelemetryEvents.json");
  EXPECT_EQ(receiver.Bodies().size(), 2u) << "the events before the bad line are sent";
  EXPECT_FALSE(fs::exists(eventFile()));
  // The file is moved as a whole, including the two events already delivered, and replaces the
  // earlier error file instead of being added to it.
  EXPECT_EQ(harness::ReadFile(errFile()), content);
}

TEST_F(TelemetryTest, ReplayThatTheServiceRefusesKeepsTheEvents) {
  LoopbackReceiver receiver(500);
  configure(receiver.Endpoint());
  const std::string content = line(usageEvent("a")) + line(usageEvent("b"));
  harness::WriteFile(eventFile(), content);

  Error err = ProcessEvents(commondir());
  EXPECT_EQ(err.Message(), "Error submitting reports, report file moved to errTelemetryEvents.json");
  // At least one request must have reached the receiver. Whether the second event is still sent
  // after the first refusal is left open.
  EXPECT_GE(receiver.Bodies().size(), 1u);
  EXPECT_EQ(harness::ReadFile(errFile()), content);
}

TEST_F(TelemetryTest, ReplayToAnUnreachableServiceKeepsTheEvents) {
  int port = 0;
  {
    LoopbackReceiver closed;  // a port on this machine that nobody listens on afterwards
    port = std::stoi(closed.Endpoint().substr(17));
  }
  configure("http://127.0.0.1:" + std::to_string(port) + "/api/1/events");
  harness::WriteFile(eventFile(), line(usageEvent("a")));
  Error err = ProcessEvents(commondir());
  EXPECT_EQ(err.Message(), "Error submitting reports, report file moved to errTelemetryEvents.json");
  EXPECT_TRUE(fs::exists(errFile()));
}

// Events leave the file only once delivered: without a usable endpoint none
// can be, and the file stays as it is.
TEST_F(TelemetryTest, ReplayWithoutAUsableEndpointKeepsTheEvents) {
  const std::string saved = line(usageEvent("a")) + line(usageEvent("b"));
  // The fixture has built the hubs with an empty endpoint, so the first replay runs without one.
  harness::WriteFile(eventFile(), saved);
  EXPECT_EQ(ProcessEvents(commondir()).Message(),
            "cannot submit reports: no report endpoint is set (TAVIX_REPORT_ENDPOINT); the saved events stay in "
            "telemetryEvents.json");
  EXPECT_EQ(harness::ReadFile(eventFile()), saved);

  configure("ftp://127.0.0.1/events");  // no client can be built
  EXPECT_EQ(SentryHub->GetClient(), nullptr);
  Error err = ProcessEvents(commondir());
  EXPECT_TRUE(err.Message().starts_with("cannot submit reports: the report endpoint ")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(" is not an http or https address; the saved events stay in telemetryEvents.json"))
      << err.Message();
  EXPECT_EQ(harness::ReadFile(eventFile()), saved);
  EXPECT_FALSE(fs::exists(errFile()));

  // Nothing to deliver needs no endpoint.
  configure("");
  // Blank lines hold no event, so the missing endpoint does not matter and the file is emptied
  // like a delivered one.
  harness::WriteFile(eventFile(), "\n  \n");
  EXPECT_FALSE(ProcessEvents(commondir()));
  EXPECT_EQ(fs::file_size(eventFile()), 0u);
}

// The endpoint may be set after the hubs were built (by the .env file).
TEST_F(TelemetryTest, ReplayUsesTheEndpointSetAfterStartUp) {
  harness::WriteFile(eventFile(), line(usageEvent("a")));
  setenv("TAVIX_REPORT_ENDPOINT", "ftp://127.0.0.1/events", 1);
  EXPECT_TRUE(ProcessEvents(commondir()).Message().find("ftp://") != std::string::npos);
  EXPECT_EQ(SentryHub->GetClient(), nullptr);
}

TEST_F(TelemetryTest, ReplayThatCannotMoveTheFileRemovesIt) {
  configure("http://127.0.0.1:9/events");
  harness::WriteFile(eventFile(), "broken\n");
  // Writing a file below the error file's path makes that path a folder, and a file cannot be
  // renamed onto a folder.
  harness::WriteFile(errFile() + "/occupied", "x");  // a folder in the way of the rename
  Error err = ProcessEvents(commondir());
  EXPECT_EQ(err.Message(),
            "Error submitting reports, couldn't move report file telemetryEvents.json, but was able to remove file");
  EXPECT_FALSE(fs::exists(eventFile()));
}

TEST_F(TelemetryTest, ReplayOfACorruptFileFailsCleanly) {
  // Valid JSON that is no object, fields of the wrong type, broken UTF-8, an unterminated string,
  // and nesting deep enough to exhaust the stack of a recursive reader. The explicit length 3 is
  // needed because the first byte is zero and would otherwise end the string.
  const std::vector<std::string> corrupt = {
      "null\n",
      "[]\n",
      "42\n",
      "{\"tags\": 5}\n",
      "{\"trace\": {\"data\": 7}}\n",
      "{\"exception\": [{\"stacktrace\": {\"frames\": [1]}}]}\n",
      "{\"event_id\": \"\xff\xfe\"}\n",
      std::string("\x00\x01\x02", 3),
      std::string(100000, '[') + "\n",
      "{\"extra\": {\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}}\n",
      "{\"event_id\": \"unterminated\n",
  };
  configure("http://127.0.0.1:9/events");
  // A failed replay moves the event file away, so each round writes it afresh, and the move
  // replaces the error file of the round before.
  for (const std::string& content : corrupt) {
    harness::WriteFile(eventFile(), content);
    Error err = ProcessEvents(commondir());
    EXPECT_EQ(err.Message(), "Error submitting reports, report file moved to errTelemetryEvents.json")
        << content.substr(0, 40);
    EXPECT_EQ(harness::ReadFile(errFile()), content);
  }
}

// A transport that keeps what it is given.
class KeepingTransport : public Transport {
 public:
  // The vector is borrowed, so it must outlive the transport; the test declares it before the hub
  // and thus destroys it after.
  explicit KeepingTransport(std::vector<std::string>* kept) : kept_(kept) {}
  bool Send(std::string body) override {
    kept_->push_back(std::move(body));
    return true;
  }
  Error Flush(std::chrono::milliseconds) override { return {}; }

 private:
  std::vector<std::string>* kept_;
};

// Takes the stack one call below its caller. Inlining would merge that call into the test body and
// change which frame comes last in the result.
[[gnu::noinline]] std::vector<Frame> handOver() {
  std::vector<Frame> frames = captureStack();
  asm volatile("" ::: "memory");  // keeps this frame: no tail call
  return frames;
}

TEST(Crash, FatalEventCarriesTheStackWithoutTheHandOver) {
  std::vector<std::string> sent;
  ClientOptions options;
  // Installs the remote hub's filter on a private hub, so the hand-over frames are removed without
  // a network or the global hubs.
  options.BeforeSend = sentryEvent;
  Hub hub(std::make_unique<Client>(options, std::make_unique<KeepingTransport>(&sent)));
  std::string id = hub.Recover(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_FALSE(id.empty());
  ASSERT_EQ(sent.size(), 1u);
  Event event;
  ASSERT_FALSE(utils::FromJson(utils::Json::parse(sent[0]), event));
  EXPECT_EQ(event.Level, "fatal");
  EXPECT_EQ(event.ServerName, "cli");
  ASSERT_EQ(event.Exception.size(), 1u);
  EXPECT_EQ(event.Exception[0].Type, "std::runtime_error");
  EXPECT_EQ(event.Exception[0].Value, "boom");
  ASSERT_TRUE(event.Exception[0].Stacktrace.has_value());
  const std::vector<Frame>& frames = event.Exception[0].Stacktrace->Frames;
  EXPECT_FALSE(frames.empty());
  // Frames that come from the hand-over are known by their source text, so none of the remaining
  // frames may carry it.
  for (const Frame& frame : frames) EXPECT_NE(frame.ContextLine, kHandOverCall) << frame.Function;

  // Without the filter the hand-over frame is the innermost one: here the
  // test body, in the test program itself.
  std::vector<Frame> raw = handOver();
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back().ContextLine, kHandOverCall);
  EXPECT_EQ(raw.back().Module, EntryModule());
  // Ties the test to the name of its program: building it under another name fails here.
  EXPECT_EQ(EntryModule(), "core_telemetry_test");
}

TEST(Crash, SentryEventRemovesOnlyHandOverFramesOfTheEntryModule) {
  Frame outer{.Function = "main", .Module = EntryModule()};
  // Has the same source text as the hand-over but belongs to another module, so it must stay.
  Frame library{.Function = "lib", .Module = "libother.so", .ContextLine = std::string(kHandOverCall)};
  // The text in front of the call shows that the source line need not equal the hand-over call
  // exactly. The second exception below has no stack, which the filter must cope with.
  Frame handOver{.Function = "recover", .Module = EntryModule(), .ContextLine = "x " + std::string(kHandOverCall)};
  Event fatal;
  fatal.Level = "fatal";
  fatal.Exception = {{"t", "v", Stacktrace{{outer, library, handOver}}}, {"t", "w", std::nullopt}};
  Event sent = *sentryEvent(fatal, nullptr);
  ASSERT_EQ(sent.Exception[0].Stacktrace->Frames.size(), 2u);
  EXPECT_EQ(sent.Exception[0].Stacktrace->Frames[0].Function, "main");
  EXPECT_EQ(sent.Exception[0].Stacktrace->Frames[1].Function, "lib");

  // sentryEvent takes its event by value, so "fatal" still has its three frames here. With the
  // level "error" they must all remain.
  Event error = fatal;
  error.Level = "error";
  EXPECT_EQ(sentryEvent(error, nullptr)->Exception[0].Stacktrace->Frames.size(), 3u);
}

TEST_F(TelemetryTest, ReportCrashSendsOneFatalEvent) {
  LoopbackReceiver receiver;
  configure(receiver.Endpoint());
  StartTransaction();
  // Gives the transaction a common folder, so the missing event file at the end shows that the
  // crash itself was dropped and not merely left without a place to go.
  FileHubTransaction->SetData(std::string(kCommondirKey), commondir());
  ReportCrash(std::make_exception_ptr(std::logic_error("cannot open https://bob:pw@host/x as /home/bob")));
  std::vector<std::string> bodies = receiver.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  Event event = decode(bodies[0]);
  EXPECT_EQ(event.Level, "fatal");
  EXPECT_EQ(event.Exception.at(0).Type, "std::logic_error");
  // The user part of the address is hidden, but "/home/bob" stays: removing user names belongs to
  // the saving of events, not to the remote hub.
  EXPECT_EQ(event.Exception.at(0).Value, "cannot open https://[Filtered]@host/x as /home/bob");
  EXPECT_FALSE(fs::exists(eventFile())) << "the file hub drops the crash";
}

TEST(RedactSecrets, HidesSecretValues) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A key word alone is not enough: "the token was refused" stays, while "password=" or
  // "--password " hides the value after it. That value ends at a space, comma, quote or "&",
  // except after "Authorization:", where the rest of the line goes. In addresses the part between
  // "://" and "@" is hidden, so a plain mail address is kept.
  for (const Case& c : std::vector<Case>{
           {"plain text", "plain text"},
           {"the token was refused", "the token was refused"},
           {"password=hunter2", "password=[Filtered]"},
           {"login --password hunter2 --user bob", "login --password [Filtered] --user bob"},
           {"login -password=hunter2", "login -password=[Filtered]"},
           {"PASSWORD: hunter2", "PASSWORD: [Filtered]"},
           {"{\"access_token\": \"abc.def\"}", "{\"access_token\": \"[Filtered]\"}"},
           {"url?ticket=T1&x=2", "url?ticket=[Filtered]&x=2"},
           {"api_key=k1, next", "api_key=[Filtered], next"},
           {"Authorization: Bearer abc def\nnext", "Authorization: [Filtered]\nnext"},
           {"sent bearer xyz", "sent bearer [Filtered]"},
           {"https://user:pw@example.com/path", "https://[Filtered]@example.com/path"},
           {"git+ssh://tok@host:22/repo and http://plain/x", "git+ssh://[Filtered]@host:22/repo and http://plain/x"},
           {"mail bob@example.com", "mail bob@example.com"},
           {"secret-project/file.txt", "secret-project/file.txt"},
       }) {
    EXPECT_EQ(RedactSecretsInText(c.text), c.want) << c.text;
  }
}

TEST(Endpoint, DisplayDropsTheUserPart) {
  EXPECT_EQ(EndpointForDisplay("https://0123abcd@reports.example/42"), "https://reports.example/42");
  EXPECT_EQ(EndpointForDisplay("http://127.0.0.1:80/x"), "http://127.0.0.1:80/x");
  // The scheme decides first, and its case does not matter ("HTTPS" is accepted). A space makes an
  // address unusable, whereas an empty endpoint is valid and gives a client that sends nothing.
  EXPECT_FALSE(Client::New(ClientOptions{"ftp://x"}).ok());
  EXPECT_FALSE(Client::New(ClientOptions{"http://a b"}).ok());
  EXPECT_TRUE(Client::New(ClientOptions{""}).ok());
  EXPECT_TRUE(Client::New(ClientOptions{"HTTPS://reports.example/1"}).ok());
}

}  // namespace
}  // namespace telemetry
