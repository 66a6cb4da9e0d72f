// The progress sinks: what they count, the records they print in the
// machine formats, what they refuse, and the bridge's progress calls from
// the scripted server reaching them.
#include "q7/progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clientlib/client/client_testutil.h"
#include "core/builtins/color.h"
#include "q7/bridgeclient.h"

namespace {

using nlohmann::json;

// An output of the given format whose bytes are kept.
struct Captured {
  // The callback captures this, so a Captured must stay where it was built: a copy would go on
  // writing into the first one's bytes. Because bytes is declared before out, it exists before the
  // output can write and is destroyed after it.
  explicit Captured(print::Format f)
      : out(f, [this](std::string_view b) {
          bytes.append(b);
          return builtins::Error();
        }) {}
  // The bodies of the progress envelopes written so far.
  std::vector<json> Bodies() const {
    std::vector<json> bodies;
    size_t start = 0;
    // Each record ends with a line feed, and a tail without one is left out. A line that is not
    // valid JSON makes the parse throw, which fails the test.
    for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
      json line = json::parse(bytes.substr(start, nl - start));
      bodies.push_back(line);
    }
    return bodies;
  }
  std::string bytes;
  print::Output out;
};

// The body of an envelope, whatever the envelope calls it.
json Body(const json& envelope) {
  // The json type keeps its keys sorted, so with several object members the first by key is taken.
  // An envelope without one is returned itself.
  for (const auto& [k, v] : envelope.items())
    if (v.is_object()) return v;
  return envelope;
}

// Progress is whole files plus the fraction of the current one, over the total: (2 + 512/1024) / 4
// = 0.625. After the failed file it falls back to 2 / 4 = 0.5.
TEST(CountProgress, RecordsCountWholeFilesAndTheCurrentFraction) {
  Captured c(print::Format::Json);
  q7::FileTransferCountProgress p(c.out, 4);
  // "/work/dir0/" has 11 characters, which leaves "a.txt" of the full path. The later "/work/dir0"
  // has only 10, so the earlier name stays in the record.
  p.TrimFilePathDescriptionLength(11);
  for (int file = 0; file < 2; ++file) {
    p.Init(q7::Q7_PROGRESS_TYPE_SENDFILE);
    p.Description("/work/dir0/f.txt", q7::Q7_PROGRESS_UNITS_KBYTES);
    p.Total(1);
    p.Done(false);
  }
  p.Init(q7::Q7_PROGRESS_TYPE_SENDFILE);
  p.Description("/work/dir0/a.txt", q7::Q7_PROGRESS_UNITS_KBYTES);
  p.Description("/work/dir0", q7::Q7_PROGRESS_UNITS_KBYTES);  // too short: kept
  p.Total(1024);
  p.Update(512);
  p.Done(true);  // a failed file adds nothing
  p.Update(0);
  std::vector<json> bodies = c.Bodies();
  // Only the two Update calls write a record; the two files finished in the loop wrote none,
  // though they are counted.
  ASSERT_EQ(bodies.size(), 2u) << c.bytes;
  json r = Body(bodies[0]);
  EXPECT_FLOAT_EQ(r["progress"].get<float>(), 0.625f) << r;
  EXPECT_EQ(r["processedFileCount"], 2);
  EXPECT_EQ(r["totalFileCount"], 4);
  EXPECT_EQ(r["currentFile"], "a.txt");
  EXPECT_EQ(r["isDeterminate"], true);
  EXPECT_FLOAT_EQ(Body(bodies[1])["progress"].get<float>(), 0.5f);
}

// Positions are absolute within a file, so an update adds only the distance from the one before:
// going from 10 to 30 KB adds 20 * 1024 = 20480 bytes. The sum runs on across files.
TEST(SizeProgress, UnitsScaleThePositionsToBytes) {
  Captured c(print::Format::Json);
  q7::FileTransferSizeProgress p(c.out, 1 << 20);
  p.Update(7);  // before any description the units are bytes
  EXPECT_EQ(p.ProcessedBytes(), 7);
  p.Init(q7::Q7_PROGRESS_TYPE_RECVFILE);
  p.Description("a.bin", q7::Q7_PROGRESS_UNITS_KBYTES);
  p.Total(40);
  p.Update(10);
  EXPECT_EQ(p.ProcessedBytes(), 7 + 10240);
  p.Update(30);
  EXPECT_EQ(p.ProcessedBytes(), 7 + 10240 + 20480);
  p.Init(q7::Q7_PROGRESS_TYPE_RECVFILE);  // a new file starts at 0
  p.Description("b.bin", q7::Q7_PROGRESS_UNITS_MBYTES);
  p.Update(5);
  EXPECT_EQ(p.ProcessedBytes(), 7 + 10240 + 20480 + 5 * 1048576);
  json last = Body(c.Bodies().back());
  EXPECT_EQ(last["currentFile"], "b.bin");
  // The record gives the position in the file's own units, 5 for 5 MB, not in bytes. The processed
  // bytes are by now above the total of 1048576, and the total is still reported as it was given.
  EXPECT_EQ(last["currentFilePosition"], 5);
  EXPECT_EQ(last["totalSize"], 1 << 20);
}

// Chunk units keep the display active, and the chunk position still shows in the record. Only the
// byte sum leaves them out, since a chunk has no known size here.
TEST(SizeProgress, AChunkedSendStaysActive) {
  Captured c(print::Format::Json);
  q7::FileTransferSizeProgress p(c.out, 100);
  p.Init(q7::Q7_PROGRESS_TYPE_RECVFILE);
  p.Description("big.bin", q7::Q7_PROGRESS_UNITS_DELTAS);
  EXPECT_TRUE(p.Active());
  p.Total(8);
  p.Update(3);
  EXPECT_EQ(p.ProcessedBytes(), 0);  // chunk counts are no bytes
  EXPECT_EQ(Body(c.Bodies().back())["currentFilePosition"], 3);
}

// A refused type or unit turns the sink inactive and says so in the human output. Type and units
// are both given before the check, so the test does not depend on which call refuses.
TEST(Progress, RefusedTypesAndUnits) {
  struct Case {
    int type;
    int units;
    bool active;
    std::string said;
  };
  const Case cases[] = {
      {q7::Q7_PROGRESS_TYPE_COMPUTATION, q7::Q7_PROGRESS_UNITS_KBYTES, false, "Wrong progress type"},
      {q7::Q7_PROGRESS_TYPE_SENDFILE, q7::Q7_PROGRESS_UNITS_FILES, false, "Unexpected units"},
      {q7::Q7_PROGRESS_TYPE_SENDFILE, q7::Q7_PROGRESS_UNITS_KBYTES, true, ""},
  };
  for (const Case& k : cases) {
    Captured c(print::Format::Human);
    q7::FileTransferCountProgress p(c.out, 2, print::ConsoleSink{});
    p.Init(k.type);
    p.Description("x", k.units);
    EXPECT_EQ(p.Active(), k.active) << k.type << " " << k.units;
    // Searching for an empty text succeeds in any string, so the accepted case needs its own check
    // that nothing was written.
    if (k.said.empty())
      EXPECT_EQ(c.bytes, "");
    else
      EXPECT_NE(c.bytes.find(k.said), std::string::npos) << c.bytes;
  }
  Captured proto(print::Format::Proto);
  q7::FileTransferCountProgress p(proto.out, 2);
  p.Init(0);
  p.Update(1);
  EXPECT_EQ(proto.bytes, "");  // no progress records in proto
}

// The arguments are the text, the length of the prefix to drop and the longest result. A text
// shorter than the prefix stays whole, and one of exactly that length becomes empty. The dots
// count towards the limit: 6 leaves room for the last 3 characters.
TEST(Progress, TrimDescription) {
  EXPECT_EQ(q7::TrimDescription("abc", 5, 64), "abc");
  EXPECT_EQ(q7::TrimDescription("/work/a.txt", 6, 64), "a.txt");
  EXPECT_EQ(q7::TrimDescription("/work/", 6, 64), "");
  EXPECT_EQ(q7::TrimDescription("abcdefghij", 0, 6), "...hij");
}

// The bar shows the current file without the working directory, cut to the
// description limit, with control characters escaped.
TEST(Progress, TheBarShowsTheTrimmedDescription) {
  struct Case {
    int workdirLen;
    int limit;
    const char* desc;
    std::string shown;
  };
  // In the second case the limit of 8 holds three dots and the last five characters, "a.txt". In
  // the third, the escape, bell and carriage return must come out as visible text, or a file name
  // could drive the terminal.
  const Case cases[] = {
      {6, 64, "/work/dir/a.txt", "dir/a.txt"},
      {0, 8, "/work/dir/a.txt", "...a.txt"},
      {6, 64, "/work/d\x1b]0;x\x07\r.txt", "d\\x1b]0;x\\a\\r.txt"},
  };
  for (const Case& k : cases) {
    std::string screen;
    // The bar is drawn through this sink and not through the captured output. A fixed width of 80
    // columns keeps the result independent of the terminal the test runs in.
    print::ConsoleSink sink;
    sink.write = [&screen](std::string_view b) { screen.append(b); };
    sink.enabled = true;
    sink.columns = [] { return 80; };
    sink.now = [] { return std::chrono::steady_clock::now(); };
    Captured c(print::Format::Human);
    q7::FileTransferCountProgress p(c.out, 1, sink);
    p.TrimFilePathDescriptionLength(k.workdirLen);
    p.SetMaxDescriptionLength(k.limit);
    p.Init(q7::Q7_PROGRESS_TYPE_SENDFILE);
    p.Description(k.desc, q7::Q7_PROGRESS_UNITS_KBYTES);
    p.Total(10);
    p.Update(5);
    // The bar holds more than the name, so the test looks for the name within it, colour codes
    // included.
    EXPECT_NE(screen.find(builtins::Gray(k.shown)), std::string::npos) << screen;
  }
}

TEST(Progress, BridgeCallsReachTheSink) {
  using namespace clienttest;
  // The enviro, ticket and trust files all go below this folder, so the test does not depend on
  // the user's own settings.
  harness::TempDir dir;
  // The three messages share the handle "p" and make up one file: its start with a total of 4, a
  // position of 2, and an end without failure. One file at 2 / 4 gives the expected 0.5.
  json script = Script({Serve("sync", {Send("client-Progress", {{"handle", "p"}, {"type", "1"}, {"desc", "a.bin"},
                                                                  {"units", "3"}, {"total", "4"}}),
                                       Send("client-Progress", {{"handle", "p"}, {"update", "2"}}),
                                       Send("client-Progress", {{"handle", "p"}, {"done", "0"}})})});
  auto server = q7server::ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  Captured c(print::Format::Json);
  q7::FileTransferCountProgress sink(c.out, 1);
  // Declared after the sink and before the client, so on leaving the test the client goes first,
  // while the adapter and sink its callbacks use still exist.
  q7::Q7ProgressAdapter adapter(&sink);
  q7::Q7BridgeClientApi api;
  ClientApi& conn = api.Connection();
  conn.SetEnviroFile((dir / "enviro").c_str());
  conn.SetTicketFile((dir / "tickets").c_str());
  conn.SetTrustFile((dir / "trust").c_str());
  conn.SetPort(server.PortString().c_str());
  conn.SetCharset("none");
  api.SetProgress(adapter.Record());
  ASSERT_TRUE(api.Connect().ok());
  ASSERT_TRUE(api.Run("sync").ok());
  EXPECT_TRUE(api.Disconnect().ok());
  EXPECT_EQ(server.Wait(), 0);
  std::vector<json> bodies = c.Bodies();
  // Of the three messages only the one with an update gives a record; the start and the end are
  // silent.
  ASSERT_EQ(bodies.size(), 1u) << c.bytes;
  EXPECT_FLOAT_EQ(Body(bodies[0])["progress"].get<float>(), 0.5f);
  EXPECT_EQ(Body(bodies[0])["currentFile"], "a.bin");
  // The file ended well: the next update counts it whole.
  sink.Update(0);
  EXPECT_EQ(Body(c.Bodies().back())["processedFileCount"], 1);
}

}  // namespace
