// The program against hostile servers: one message that names an absurd
// offset, floods of records, a server that stops answering or trickles its
// bytes, a request for thousands of connections. Every run must end by
// itself with a clear error (status 1, not a signal), under a CPU limit, with
// a peak memory far below what the server asked for. The limits are
// generous: a busy machine must not fail these tests, a missing bound must.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using Json = nlohmann::json;

// What a run of the program came to: its output and its peak memory.
struct Bounded {
  RunResult run;
  long peakKiB = -1;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServerBounds : public ::testing::Test {
 protected:
  // A depot server whose command "hostile" runs `steps` (then "release"
  // unless the steps ended the connection); every other command is the
  // built-in one. Served until the test ends.
  void StartServer(Json steps, Json extra = Json::object(), const std::string& command = "hostile") {
    Json fixture{{"users", {{{"User", "alice"}}}},
                 {"clients", {{{"Client", "ws"}, {"Root", home_.path()}, {"View", {"//depot/... //ws/..."}}}}}};
    std::ofstream(dir_ / "fixture.json") << fixture.dump();
    Json script{{"limit_seconds", 600},
                {"commands", {{{"command", command}, {"steps", std::move(steps)}}}}};
    script.update(extra);
    std::ofstream(dir_ / "script.json") << script.dump();
    server_ = std::make_unique<q7server::ServerProcess>(q7server::ServerProcess::Start(
        {.script = dir_ / "script.json", .logDir = dir_.path(), .depot = dir_ / "fixture.json", .accept = 0,
         .extraArgs = {"--idle-seconds", "120", "--max-connections", "1024"}}));
  }

  // `tavix q7 hostile` under a CPU limit, its peak memory measured. The
  // output format comes before the command word: what follows it is the
  // server's.
  Bounded RunHostile(std::map<std::string, std::string> env = {}, const std::string& format = "json",
                     const std::string& command = "hostile") {
    return RunBounded({"q7", "--format", format, command}, std::move(env));
  }

  // The program with `args` in the workspace under a CPU limit, its peak
  // memory measured.
  Bounded RunBounded(std::vector<std::string> args, std::map<std::string, std::string> env) {
    env.insert({{"Q7PORT", server_->PortString()}, {"Q7CLIENT", "ws"}, {"Q7USER", "alice"}, {"NO_COLOR", "1"}});
    // A sanitized build keeps freed memory aside (256 MiB by default), which
    // would hide what the program itself holds.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") + "quarantine_size_mb=4";
    std::string peakFile = dir_ / "peak.txt";
    fs::remove(peakFile);
    harness::RunOptions options =
        harness::CleanTavixOptions(home_.path(), std::move(args), env, home_.path());
    options.args.insert(options.args.begin(), {"--cpu=120", "--", "/usr/bin/time", "-f", "%M", "-o", peakFile,
                                               harness::BuiltProgram("bin/tavix")});
    options.timeoutSeconds = 300;
    Bounded b;
    b.run = harness::RunProgram("/usr/bin/prlimit", options);
    std::string peak = readFile(peakFile);
    // The last line holds the figure; a line before it says how a killed
    // program ended.
    size_t last = peak.find_last_not_of("\n");
    size_t start = last == std::string::npos ? std::string::npos : peak.rfind('\n', last);
    std::string figure = last == std::string::npos ? "" : peak.substr(start == std::string::npos ? 0 : start + 1);
    b.peakKiB = figure.empty() ? -1 : std::stol(figure);
    return b;
  }

  // The connections the server accepted.
  int Accepted() const {
    int n = 0;
    for (const Json& line : server_->Log()) n += line.value("event", "") == "accepted";
    return n;
  }

  harness::TempDir home_;
  harness::TempDir dir_;
  std::unique_ptr<q7server::ServerProcess> server_;
};

// The program's memory at rest, sanitizers included, is well below this;
// what each case guards against is far above it.
constexpr long kBoundKiB = 400 * 1024;

void ExpectClearFailure(const Bounded& b, const std::string& says) {
  EXPECT_EQ(b.run.status, 1) << b.run.out << b.run.err;
  EXPECT_NE((b.run.out + b.run.err).find(says), std::string::npos) << says << "\n" << b.run.out << b.run.err;
  EXPECT_GT(b.peakKiB, 0);
  EXPECT_LT(b.peakKiB, kBoundKiB) << b.run.out << b.run.err;
}

TEST_F(ServerBounds, APartialVariableAtAnAbsurdOffsetIsRefusedWithoutSettingMemoryAside) {
  struct Case {
    const char* name;
    Json vars;
  } cases[] = {
      {"an offset past 32 bits",
       {{"handle", "v"}, {"size", "4000000000"}, {"count", "2"}, {"sequence", "1"}, {"offset", "3000000000"},
        {"data", "x"}}},
      {"an offset at the end of 64 bits",
       {{"handle", "v"}, {"size", "100"}, {"count", "2"}, {"sequence", "1"}, {"offset", "9223372036854775807"},
        {"data", "x"}}},
      {"a size that is no number",
       {{"handle", "v"}, {"size", "lots"}, {"count", "1"}, {"sequence", "0"}, {"offset", "0"}, {"data", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer({{{"op", "send"}, {"func", "client-WriteVarPartial"}, {"vars", c.vars}}});
    ExpectClearFailure(RunHostile(), "Data received out of boundaries.");
    server_.reset();
  }
  // The largest variable a message can hold, announced in two parts, with
  // one byte at its very end: the byte is kept, not the half gigabyte
  // before it. The variable never completes, which is no failure.
  StartServer({{{"op", "send"},
                {"func", "client-WriteVarPartial"},
                {"vars",
                 {{"handle", "v"}, {"size", "536870910"}, {"count", "2"}, {"sequence", "1"}, {"offset", "536870909"},
                  {"data", "x"}}}}});
  Bounded b = RunHostile();
  EXPECT_EQ(b.run.status, 0) << b.run.out << b.run.err;
  EXPECT_LT(b.peakKiB, kBoundKiB);
}

// The wait is made small through the environment or a tunable, so each case
// is quick; what is tested is that the command ends, and why. How long it
// took is tested apart (below), where the gap between the promise and the
// old behaviour is wide enough for a margin that a busy machine cannot use
// up.
TEST_F(ServerBounds, AServerThatStopsAnsweringOrTricklesEndsTheCommandNamingServerAndLimit) {
  std::string enviro = dir_ / "enviro";
  std::ofstream(enviro) << "net.maxwait=2\n";
  struct Case {
    const char* name;
    Json steps;
    std::map<std::string, std::string> env;
    std::string says;
  } cases[] = {
      {"silent, limit from the environment", {"silent"}, {{"TAVIX_NET_MAXWAIT", "2"}}, "sent nothing for 2 seconds"},
      {"silent, limit from a tunable", {"silent"}, {{"Q7ENVIRO", enviro}}, "sent nothing for 2 seconds"},
      // One byte every 300 ms: no single wait comes near the limit, but no
      // message is ever whole in time, and the messages never end.
      {"trickling",
       {{{"op", "dribble"}, {"byte_ms", 300}},
        {{"op", "send"}, {"func", "client-OutputInfo"}, {"vars", {{"data", "one more line"}}}, {"times", 100000}}},
       {{"TAVIX_NET_MAXWAIT", "2"}},
       "sent too slowly"},
  };
  // Each case is due 2 seconds after its wait began; the margin covers
  // starting the program and connecting on a busy machine.
  constexpr double kDueSeconds = 2, kMarginSeconds = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.steps);
    auto start = std::chrono::steady_clock::now();
    Bounded b = RunHostile(c.env);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, kDueSeconds) << b.run.err;
    EXPECT_LT(seconds, kDueSeconds + kMarginSeconds) << b.run.err;
    ExpectClearFailure(b, c.says);
    EXPECT_NE((b.run.out + b.run.err).find(server_->PortString()), std::string::npos) << b.run.out << b.run.err;
    EXPECT_NE((b.run.out + b.run.err).find("net.maxwait"), std::string::npos) << b.run.out << b.run.err;
    server_.reset();
  }
}

// A message that has begun is due within net.maxwait (plus a second per
// 16 KiB): each wait for its next byte lasts at most what is left of that,
// so one byte every 8.9 seconds under a wait of 9 seconds ends the command
// about 9 seconds after the first byte, not after the byte that comes
// past the deadline (at 17.8 seconds). The margin covers starting the
// program and connecting on a busy machine.
TEST_F(ServerBounds, ABegunMessageEndsTheCommandByItsDeadline) {
  constexpr int kWaitSeconds = 9;
  constexpr double kMarginSeconds = 7.5;
  StartServer({{{"op", "dribble"}, {"byte_ms", 8900}},
               {{"op", "send"}, {"func", "client-OutputInfo"}, {"vars", {{"data", "one line"}}}}});
  auto start = std::chrono::steady_clock::now();
  Bounded b = RunHostile({{"TAVIX_NET_MAXWAIT", std::to_string(kWaitSeconds)}});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ExpectClearFailure(b, "was not whole after " + std::to_string(kWaitSeconds) + " seconds");
  EXPECT_GE(seconds, kWaitSeconds - 1) << b.run.err;
  EXPECT_LT(seconds, kWaitSeconds + kMarginSeconds) << b.run.err;
}

// A server that answers with whole messages that bring nothing (keep-alive
// pings) without end: the command ends once net.maxwait passed without a
// record, text, message or file byte. A slow answer that does bring
// records, each within the wait, runs to its end.
TEST_F(ServerBounds, AnAnswerThatMakesNoProgressEndsAfterTheWait) {
  Json pings = Json::array();
  for (int i = 0; i < 120; ++i) {
    pings.push_back({{"op", "send"}, {"func", "client-Ping"}});
    pings.push_back({{"op", "sleep"}, {"ms", 500}});
  }
  StartServer(pings);
  Bounded b = RunHostile({{"TAVIX_NET_MAXWAIT", "2"}}, "human");
  ExpectClearFailure(b, "sent no records, text or file data for 2 seconds");
  EXPECT_NE((b.run.out + b.run.err).find(server_->PortString()), std::string::npos) << b.run.out << b.run.err;
  server_.reset();

  Json records = Json::array();
  for (int i = 0; i < 4; ++i) {
    records.push_back({{"op", "send"}, {"func", "client-Ping"}});
    records.push_back({{"op", "sleep"}, {"ms", 1200}});
    records.push_back({{"op", "send"}, {"func", "client-OutputInfo"}, {"vars", {{"data", "line " + std::to_string(i)}}}});
  }
  StartServer(records);
  b = RunHostile({{"TAVIX_NET_MAXWAIT", "2"}}, "human");
  EXPECT_EQ(b.run.status, 0) << b.run.out << b.run.err;
  EXPECT_NE(b.run.out.find("line 3"), std::string::npos) << b.run.out << b.run.err;
}

TEST_F(ServerBounds, AskingForThousandsOfTransferConnectionsGetsTheCap) {
  struct Case {
    std::map<std::string, std::string> env;
    int cap;
  } cases[] = {{{}, 8}, {{{"Q7ENVIRO", dir_ / "enviro"}}, 3}};
  std::ofstream(dir_ / "enviro") << "net.parallel.max=3\n";
  // File services, a transfer among them, go only to a tavix workspace.
  fs::create_directories(home_ / ".tavix");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    // The extra connections run "transmit", which this server does not
    // know: each fails, and so does the transfer. Only a command that
    // transfers files is given file services at all, so the script is
    // the server's "sync".
    StartServer({{{"op", "send"}, {"func", "client-ReceiveFiles"}, {"vars", {{"token", "t"}, {"peer", "5000"}}}}},
                Json::object(), "sync");
    Bounded b = RunHostile(c.env, "json", "sync");
    EXPECT_EQ(b.run.status, 1) << b.run.out << b.run.err;
    EXPECT_LT(b.peakKiB, kBoundKiB);
    // The command's own connection and the transfer's.
    EXPECT_EQ(Accepted(), 1 + c.cap) << b.run.out << b.run.err;
    server_.reset();
  }
}

// Records without end, plain and compressed (where they take almost nothing
// of the wire), and one message of zeros far larger than its compressed
// bytes: each ends at the limit that decides, named in the error. The
// limits are set small through the user's settings file so the runs are
// quick.
TEST_F(ServerBounds, FloodsOfRecordsAndHugeMessagesEndAtALimitNamedInTheError) {
  std::ofstream(dir_ / "enviro") << "cmd.memory.limit=16\nnet.rcvbufmaxsize=4194304\n";
  const Json compress = {{"op", "send"}, {"func", "compress1"}};
  auto flood = [](const std::string& func, Json vars) {
    return Json{{"op", "send"}, {"func", func}, {"vars", std::move(vars)}, {"times", 100000000}};
  };
  const Json record = {{"depotFile", "//depot/a/file"}, {"headRev", "1"}, {"desc", {{"repeat", "text "}, {"size", 600}}}};
  struct Case {
    const char* name;
    Json steps;
    std::string says;
  } cases[] = {
      // A list of one step is spelled as an array: a braced list of one
      // value copies the value under some compilers.
      {"tagged records", Json::array({flood("client-FstatInfo", record)}), "cmd.memory.limit: 16 MiB"},
      {"tagged records, compressed", {compress, flood("client-FstatInfo", record)}, "cmd.memory.limit: 16 MiB"},
      {"lines of text, compressed", {compress, flood("client-OutputInfo", {{"data", {{"repeat", "line "}, {"size", 300}}}})},
       "cmd.memory.limit: 16 MiB"},
      {"a record never finished", {compress, flood("client-FstatPartial", record)}, "cmd.memory.limit: 16 MiB"},
      {"a message of zeros, compressed",
       {compress, {{"op", "send"}, {"func", "client-OutputBinary"}, {"vars", {{"data", {{"repeat", std::string(1, '\0')}, {"size", 64 << 20}}}}}}},
       "more than net.rcvbufmaxsize (4194304 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.steps);
    ExpectClearFailure(RunHostile({{"Q7ENVIRO", dir_ / "enviro"}}), c.says);
    server_.reset();
  }
}

// What a command holds is measured, not estimated from the names and values
// it received: records of any shape, variables sent in parts and never
// finished, and records never finished all end the command at
// cmd.memory.limit. The program's peak stays under kRestKiB (the sanitized
// program at rest with its connection peaks at 145-185 MB) plus kCopies
// times the limit: what was held, and as the command ends its copy for
// the printer and the JSON text made of it. Before the limit was measured,
// near-empty records reached gigabytes.
TEST_F(ServerBounds, WhatACommandHoldsIsMeasuredWhateverItsShape) {
  constexpr long kLimitMiB = 16;
  constexpr long kRestKiB = 200 * 1024;
  constexpr long kCopies = 6;
  std::ofstream(dir_ / "enviro") << "cmd.memory.limit=" << kLimitMiB << "\n";
  const Json compress = {{"op", "send"}, {"func", "compress1"}};
  auto flood = [](const std::string& func, Json vars) {
    return Json{{"op", "send"}, {"func", func}, {"vars", std::move(vars)}, {"times", 100000000}};
  };
  Json manyFields = Json::object();
  for (int i = 0; i < 40; ++i) manyFields["f" + std::to_string(i)] = "1";
  // Two variables of 200 MiB announced, sent in parts of 1 MiB, never
  // finished: 40 parts of each are five times the limit, which ends the
  // command long before the last (a longer script only makes the server
  // slower to start on a busy machine).
  Json parts = Json::array({compress});
  for (int i = 0; i < 40; ++i) {
    for (const char* handle : {"v", "w"}) {
      parts.push_back({{"op", "send"},
                       {"func", "client-WriteVarPartial"},
                       {"vars",
                        {{"handle", handle},
                         {"size", std::to_string(200 << 20)},
                         {"count", "201"},
                         {"sequence", std::to_string(i)},
                         {"offset", std::to_string(static_cast<int64_t>(i) << 20)},
                         {"data", {{"repeat", "x"}, {"size", 1 << 20}}}}}});
    }
  }
  struct Case {
    const char* name;
    Json steps;
  } cases[] = {
      {"near-empty tagged records", {compress, flood("client-FstatInfo", {{"a", "1"}})}},
      {"tagged records of many short fields", {compress, flood("client-FstatInfo", manyFields)}},
      {"one-letter lines of text", {compress, flood("client-OutputInfo", {{"data", "x"}})}},
      {"a record of tiny fields never finished", {compress, flood("client-FstatPartial", {{"a", "1"}})}},
      {"variables in parts never finished", parts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.steps);
    Bounded b = RunHostile({{"Q7ENVIRO", dir_ / "enviro"}});
    EXPECT_EQ(b.run.status, 1) << b.run.out << b.run.err;
    EXPECT_NE((b.run.out + b.run.err).find("cmd.memory.limit: 16 MiB"), std::string::npos) << b.run.out << b.run.err;
    EXPECT_GT(b.peakKiB, 0);
    EXPECT_LT(b.peakKiB, kRestKiB + kCopies * kLimitMiB * 1024) << b.run.err.substr(0, 2000);
    std::cerr << c.name << ": peak " << b.peakKiB / 1024 << " MiB\n";
    server_.reset();
  }
}

// The memory limit is one figure for the whole process and the whole
// command: the same flood of records never finished ends alike on one
// connection and on the 8 connections of a parallel transfer (each of
// which once measured from its own start, counting what the others already
// held as free), and one message far larger than the limit is counted while
// it arrives, so it ends there instead of costing its length several times.
// Each case's peak is compared with the same program and connections
// ending at once (its rest), in the human format, which holds nothing for
// printing: the growth stays within the limit plus one stated margin.
TEST_F(ServerBounds, OneMemoryLimitForTheWholeProcessOnEveryConnection) {
  constexpr long kLimitMiB = 64;
  // What the allocator (here the sanitizer's, with its redzones and shadow)
  // takes beyond the bytes it counts, plus what the connections add between
  // two paced reads of the figure: measured up to 0.4 times the limit on one
  // connection and 0.8 times on nine on a quiet machine, 1.14 times on nine
  // with the machine's processors twice oversubscribed (the pacing is in
  // wall time, so a slow read spaces the checks further apart). The bound
  // stays below what the nine reached when each measured from its own
  // start (about 3.1 limits).
  constexpr long kMarginKiB = kLimitMiB * 1024 * 3 / 2;
  std::ofstream(dir_ / "enviro") << "cmd.memory.limit=" << kLimitMiB << "\n";
  fs::create_directories(home_ / ".tavix");
  const Json compress = {{"op", "send"}, {"func", "compress1"}};
  const Json record = {{"depotFile", "//depot/a/file"}, {"headRev", "1"}, {"desc", {{"repeat", "text "}, {"size", 600}}}};
  const Json flood = {{"op", "send"}, {"func", "client-FstatPartial"}, {"vars", record}, {"times", 100000000}};
  const Json huge = {{"op", "send"},
                     {"func", "client-FstatInfo"},
                     {"vars", {{"depotFile", "//depot/a/file"}, {"desc", {{"repeat", "text "}, {"size", 90 << 20}}}}}};
  // The parallel case: the command's connection holds about three
  // quarters of the limit in a record it never finishes, then asks for 8
  // more connections, each of which runs the server's "transmit", scripted
  // as given (the scripts of both commands replace the list StartServer
  // makes). Measured from their own start, the 8 would count what the
  // first holds as free and the process would reach about one and three
  // quarter limits; measured from the command's start, they end once they
  // add the last quarter.
  const Json receiveFiles = {{"op", "send"}, {"func", "client-ReceiveFiles"}, {"vars", {{"token", "t"}, {"peer", "8"}}}};
  Json holdThenAskForEight = {compress, flood, receiveFiles};
  holdThenAskForEight[1]["times"] = 60000;
  auto transmit = [&](Json first, Json steps) {
    return Json{{"commands",
                 {{{"command", "sync"}, {"steps", std::move(first)}},
                  {{"command", "transmit"}, {"steps", std::move(steps)}}}}};
  };
  struct Case {
    const char* name;
    std::string command;
    Json steps, extra;  // the flood
    Json restSteps, restExtra;  // the same connections, ending at once
  } cases[] = {
      {"records never finished, one connection", "hostile", {compress, flood}, Json::object(), Json::array(),
       Json::object()},
      {"records never finished, 8 parallel connections", "sync", Json::array(),
       transmit(holdThenAskForEight, {compress, flood}), Json::array(),
       transmit(Json::array({receiveFiles}), Json::array())},
      {"one record of 90 MiB", "hostile", Json::array({huge}), Json::object(), Json::array(), Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.restSteps, c.restExtra, c.command);
    Bounded rest = RunHostile({{"Q7ENVIRO", dir_ / "enviro"}}, "human", c.command);
    server_.reset();
    StartServer(c.steps, c.extra, c.command);
    Bounded b = RunHostile({{"Q7ENVIRO", dir_ / "enviro"}}, "human", c.command);
    server_.reset();
    EXPECT_EQ(b.run.status, 1) << b.run.out << b.run.err;
    EXPECT_NE((b.run.out + b.run.err).find("cmd.memory.limit: 64 MiB"), std::string::npos)
        << b.run.out.substr(0, 2000) << b.run.err.substr(0, 2000);
    ASSERT_GT(rest.peakKiB, 0);
    ASSERT_GT(b.peakKiB, 0);
    EXPECT_LT(b.peakKiB - rest.peakKiB, kLimitMiB * 1024 + kMarginKiB) << "rest " << rest.peakKiB << " KiB";
    std::cerr << c.name << ": peak " << b.peakKiB / 1024 << " MiB, at rest " << rest.peakKiB / 1024 << " MiB\n";
  }
}

// A header that announces a message of 100 MiB buys no time: the message
// must keep arriving, at least 16 KiB in every net.maxwait, so one byte
// every 3 s ends the command at the wait (4 s here) after the first byte,
// where it once ran the wait plus a second per 16 KiB announced (6,400 s).
// The margin covers starting the program and connecting on a busy machine.
TEST_F(ServerBounds, AnAnnouncedLengthBuysABegunMessageNoTime) {
  constexpr int kWaitSeconds = 4;
  constexpr int kMarginSeconds = 16;
  // The header (104,857,600 bytes, check byte 0x46) and the start of a
  // variable come at once, then a byte every 3 s.
  std::string trickle;
  for (int i = 0; i < 200; ++i) trickle += "78";
  StartServer({{{"op", "sendraw"}, {"hex", "4600004006" "6461746100"}},
               {{"op", "dribble"}, {"byte_ms", 3000}},
               {{"op", "sendraw"}, {"hex", trickle}}});
  auto start = std::chrono::steady_clock::now();
  Bounded b = RunHostile({{"TAVIX_NET_MAXWAIT", std::to_string(kWaitSeconds)}});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ExpectClearFailure(b, "sent too slowly");
  EXPECT_NE((b.run.out + b.run.err).find("less than 16384 bytes of it came in the last 4 seconds"), std::string::npos)
      << b.run.out << b.run.err;
  EXPECT_GE(seconds, kWaitSeconds - 1) << b.run.err;
  EXPECT_LT(seconds, kWaitSeconds + kMarginSeconds) << b.run.err;
}

// People see records as they come: a stream far larger than what a command
// may hold is printed whole, in the memory of one record, and the command
// ends with the server's end, or with the wait limit when the server then
// falls silent (what came before it still shown).
TEST_F(ServerBounds, ARecordStreamPastTheLimitIsPrintedAsItComes) {
  std::ofstream(dir_ / "enviro") << "cmd.memory.limit=2\n";
  const Json compress = {{"op", "send"}, {"func", "compress1"}};
  constexpr int kRecords = 20000;
  auto stream = [&](const std::string& func, Json vars) {
    return Json{{"op", "send"}, {"func", func}, {"vars", std::move(vars)}, {"times", kRecords}};
  };
  const Json record = {{"depotFile", "//depot/a/file"}, {"headRev", "1"}, {"desc", {{"repeat", "text "}, {"size", 600}}}};
  struct Case {
    const char* name;
    Json steps;
    std::string shownAs;
    std::string eachEnds;  // what only the end of each record's block holds
    int status;
    std::string says;
  } cases[] = {
      {"tagged records", Json::array({stream("client-FstatInfo", record)}), "dictionary", "headRev    1\n\n", 0, ""},
      {"tagged records, compressed", {compress, stream("client-FstatInfo", record)}, "dictionary", "headRev    1\n\n",
       0, ""},
      {"lines of text, compressed",
       {compress, stream("client-OutputInfo", {{"data", {{"repeat", "line "}, {"size", 600}}}})},
       "message",
       "(UniqueCode 46082) \n\n",
       0,
       ""},
      {"tagged records, then silence", {compress, stream("client-FstatInfo", record), "silent"}, "dictionary",
       "headRev    1\n\n", 1,
       "sent nothing for 2 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.steps);
    Bounded b = RunHostile({{"Q7ENVIRO", dir_ / "enviro"}, {"TAVIX_NET_MAXWAIT", "2"}}, "human");
    EXPECT_EQ(b.run.status, c.status) << b.run.err;
    EXPECT_EQ(b.run.err.find("cmd.memory.limit"), std::string::npos) << b.run.err;
    EXPECT_NE((b.run.err + b.run.out).find(c.says), std::string::npos) << b.run.err;
    // Every record shown whole, the first ten by their place, the rest as
    // "another".
    auto occurrences = [&](const std::string& what) {
      size_t n = 0;
      for (size_t at = b.run.out.find(what); at != std::string::npos; at = b.run.out.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(occurrences(" responded with "), static_cast<size_t>(kRecords));
    EXPECT_EQ(occurrences(c.eachEnds), static_cast<size_t>(kRecords)) << b.run.out.substr(0, 2000);
    EXPECT_EQ(occurrences("responded with first " + c.shownAs), 1u);
    EXPECT_EQ(occurrences("responded with another " + c.shownAs), static_cast<size_t>(kRecords - 10));
    EXPECT_GT(b.peakKiB, 0);
    EXPECT_LT(b.peakKiB, kBoundKiB);
    server_.reset();
  }

  // A listing shown a record at a time: the conflicts to resolve.
  const Json conflict = {{"fromFile", "//depot/a/file"},
                         {"clientFile", {{"repeat", "/ws/a/deep/folder"}, {"size", 600}}},
                         {"contentResolveType", "3waytext"},
                         {"startFromRev", "1"},
                         {"endFromRev", "2"}};
  StartServer(Json::array({stream("client-FstatInfo", conflict)}), Json::object(), "resolve");
  Bounded b = RunBounded({"get", "conflicts"}, {{"Q7ENVIRO", dir_ / "enviro"}});
  EXPECT_EQ(b.run.status, 0) << b.run.err;
  size_t shown = 0;
  for (size_t at = b.run.out.find("between revision #1 and #2\n\n"); at != std::string::npos;
       at = b.run.out.find("between revision #1 and #2\n\n", at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, static_cast<size_t>(kRecords));
  EXPECT_EQ(b.run.out.rfind("\n//depot/a/file [/ws/a/deep/folder", 0), 0u) << b.run.out.substr(0, 300);
  EXPECT_LT(b.peakKiB, kBoundKiB);
}

}  // namespace
