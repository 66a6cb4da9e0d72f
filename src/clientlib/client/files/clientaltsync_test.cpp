// The alt-sync agent against a small Python agent, run as a child process
// and reached through a local socket: each request line byte for byte, the
// reply table, the results the server gets back, and the quit line.
#include "clientlib/client/files/clientaltsync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clientlib/client/clientsvc_testutil.h"
#include "clientlib/support/strdict.h"

namespace {

using namespace clienttest;
using nlohmann::json;

// The reply is picked by the request's operation from REPLIES, and an unlisted operation gets
// plain success. Each line is logged and flushed before it is answered, so the log shows what
// arrived even when the reply is bad. "two" writes two reply lines for one request, which leaves
// the second waiting for whoever asks next. In socket mode READY is created only after listen, and
// a single connection is accepted within 60 seconds, so one started agent serves one run.
const char kAgent[] = R"PY(#!/usr/bin/env python3
"""A small alt-sync agent for the client's tests.

Usage: altsync_agent.py LOG child
       altsync_agent.py LOG socket PATH READY

Every request line is appended to LOG exactly as received; the reply
depends on the request's "altSync" operation. "socket" listens on the
Unix-domain socket PATH and creates the file READY once it listens.
"""
import json
import socket
import sys

REPLIES = {
    "check": {"result": "success", "checkFile": "virtual"},
    "checkexists": {"result": "success", "checkFile": "exists"},
    "sync": {"result": 0, "out": "v", "list0": "a", "list1": "b", "n": 5, "flag": True, "frac": 1.5},
    "fail": {"result": "error", "error": "disk full"},
    "handback": {"result": True, "handback": "pass"},
    "odd": {"result": "maybe"},
    "none": {"other": 1},
}


def serve(log, reader, writer):
    for line in reader:
        log.write(line)
        log.flush()
        op = json.loads(line).get("altSync")
        if op == "quit":
            return
        if op == "bad":
            writer.write(b"not json\n")
        elif op == "two":
            writer.write(b'{"result":"success","x":"1"}\n{"result":"success","x":"2"}\n')
        else:
            writer.write((json.dumps(REPLIES.get(op, {"result": "success"})) + "\n").encode())
        writer.flush()


def main():
    with open(sys.argv[1], "ab") as log:
        if sys.argv[2] == "child":
            serve(log, sys.stdin.buffer, sys.stdout.buffer)
            return
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(sys.argv[3])
        server.listen(1)
        open(sys.argv[4], "w").close()
        server.settimeout(60)
        conn, _ = server.accept()
        stream = conn.makefile("rwb")
        serve(log, stream, stream)


main()
)PY";

// A closing newline adds no empty last element: "a\nb\n" gives "a" and "b". A last line without a
// newline is kept, and empty text gives no lines, so callers check the size before indexing.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t p = 0, q; p < text.size(); p = q + 1) {
    q = text.find('\n', p);
    if (q == std::string::npos) q = text.size();
    out.push_back(text.substr(p, q - p));
  }
  return out;
}

// Members of extra replace the defaults of the same name, because update runs last. A successful
// request is answered to "dm-AltSync", the name the tests pass to Replies.
json AltSync(const std::string& op, json extra = json::object()) {
  json vars = {{"altSync", op}, {"confirm", "dm-AltSync"}};
  vars.update(extra);
  return Send("client-AltSync", vars);
}

TEST(AltSync, RequestValuesAreTyped) {
  StrBufDict d;
  // The values sit on the edges of the typing rule: "007" has a leading zero and "1.5" is no
  // integer, so both stay strings, and so does the 24-digit number, which no 64-bit integer can
  // hold. The lone byte 0xff is invalid UTF-8 and must come out as the three bytes of U+FFFD.
  for (auto [k, v] : std::vector<std::pair<const char*, const char*>>{
           {"zeros", "007"}, {"seven", "7"}, {"minus", "-7"}, {"zero", "0"}, {"yes", "true"},
           {"no", "false"}, {"frac", "1.5"}, {"big", "123456789012345678901234"}, {"bad", "caf\xff"}})
    d.SetVar(k, v);
  // The variables were set in another order, so this also proves that members are sorted by name.
  EXPECT_EQ(ClientAltSyncHandler::RequestLine(d),
            "{\"bad\":\"caf\xef\xbf\xbd\",\"big\":\"123456789012345678901234\",\"frac\":\"1.5\",\"minus\":-7,"
            "\"no\":false,\"seven\":7,\"yes\":true,\"zero\":0,\"zeros\":\"007\"}\n");
}

struct AgentRun {
  // The workspace must stay the first member: the two paths below are built from its folder, and
  // members are initialised in order of declaration.
  SvcWorkspace w;
  std::string agent = w.dir / "agent.py";
  std::string log = w.dir / "agent.log";
  AgentRun() { harness::WriteFile(agent, kAgent); }
};

TEST(AltSync, AChildAgentGetsEachRequestAndTheQuitLine) {
  AgentRun a;
  a.w.settings = {{"Q7ALTSYNC", "python3 " + a.agent + " " + a.log + " child"}};
  // The order of the messages matters. "two" leaves its second reply line unread, so the closing
  // "sync" is answered by that line, with x as "2", and not by its own reply. A request added
  // after this pair would also get an answer one step late.
  ASSERT_EQ(a.w.Run({AltSync("sync", {{"altSyncResults", "out,list*,n,flag,frac"},
                                      {"num", "007"},
                                      {"handle", "h"},
                                      {"lbrRec", "x"},
                                      {"n7", "7"}}),
                     AltSync("fail"), AltSync("odd"), AltSync("bad"), AltSync("handback"),
                     Send("client-CheckFile", {{"path", a.w.ws + "/f"}, {"confirm", "dm-Check"}, {"altSync", "check"}}),
                     AltSync("two"), AltSync("sync", {{"altSyncResults", "x"}})}),
            "");
  auto lines = Lines(harness::ReadFile(a.log));
  // Eight messages reach the agent and the quit line follows, which makes nine.
  ASSERT_GE(lines.size(), 9u) << harness::ReadFile(a.log);
  json first = json::parse(lines[0]);
  // The port is read back from the request itself, so the comparison below checks its place and
  // that it is sent as a string, not its value.
  std::string port = first.value("port", "");
  // The handle, lbrRec and confirm variables of the message are absent here: they are not passed
  // on to the agent.
  EXPECT_EQ(lines[0], "{\"altSync\":\"sync\",\"altSyncResults\":\"out,list*,n,flag,frac\",\"client\":\"ws\","
                      "\"n7\":7,\"num\":\"007\",\"port\":\"" + port + "\",\"server\":59,\"user\":\"alice\"}");
  EXPECT_EQ(lines.back(), "{\"altSync\":\"quit\"}");

  auto replies = a.w.Replies("dm-AltSync");
  // The failed requests ("fail", "odd" and "bad") send no confirmation, so index 1 is the
  // hand-back and index 3 the last "sync".
  ASSERT_EQ(replies.size(), 4u) << "sync, a hand-back without a taker, two and sync";
  EXPECT_EQ(FrameVar(replies[0], "status"), "pass");
  EXPECT_EQ(FrameVar(replies[0], "out"), "v");
  EXPECT_EQ(FrameVar(replies[0], "list0"), "a");
  EXPECT_EQ(FrameVar(replies[0], "list1"), "b");
  EXPECT_EQ(FrameVar(replies[0], "n"), "5");
  EXPECT_EQ(FrameVar(replies[0], "flag"), "true");
  EXPECT_EQ(FrameVar(replies[0], "frac"), "") << "a fraction is not a reply variable";
  EXPECT_EQ(FrameVar(replies[1], "status"), "fail");
  EXPECT_EQ(FrameVar(replies[3], "x"), "2") << "the second line of one read answers the next request";

  auto checks = a.w.Replies("dm-Check");
  ASSERT_EQ(checks.size(), 1u);
  // The normal check answers only "missing", "exists" or "same", so "virtual" can come only from
  // the agent's checkFile. The message named no type, hence the default "text".
  EXPECT_EQ(FrameVar(checks[0], "status"), "virtual");
  EXPECT_EQ(FrameVar(checks[0], "type"), "text");

  std::string shown;
  // The messages are joined so that the searches below depend neither on their order nor on their
  // number.
  for (const auto& m : a.w.ui.errors) shown += m + "\n";
  EXPECT_NE(shown.find("AltSync Error: disk full"), std::string::npos) << shown;
  EXPECT_NE(shown.find("AltSync Error: JSON response contains invalid 'result' value: {\"result\": \"maybe\"}"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("AltSync Error: Invalid JSON response: not json"), std::string::npos) << shown;
  EXPECT_NE(shown.find("AltSync Error: Cannot passthrough AltSync command: handback"), std::string::npos) << shown;
}

// The agent's answer is acknowledged as the file services acknowledge: the
// time of the file last written goes with it (once), and a handle that saw
// a failure declines.
TEST(AltSync, TheAcknowledgementCarriesTheSyncTimeAndDeclinesAFailedHandle) {
  AgentRun a;
  a.w.settings = {{"Q7ALTSYNC", "python3 " + a.agent + " " + a.log + " child"}};
  // Builds the three messages that transfer one file under the given handle. The time in the open
  // message is the one expected back as syncTime.
  auto receive = [](const std::string& path, const std::string& handle) {
    return std::vector<json>{
        Send("client-OpenFile", {{"handle", handle}, {"path", path}, {"type", "1"}, {"time", "1700000000"}}),
        Send("client-WriteFile", {{"handle", handle}, {"data", "x"}}),
        Send("client-CloseFile", {{"handle", handle}, {"commit", ""}})};
  };
  std::vector<json> steps = receive(a.w.ws + "/f", "sync");
  // Both requests name the handle of the finished transfer: the first takes its time, and the
  // second finds none left.
  steps.push_back(AltSync("sync", {{"handle", "sync"}, {"decline", "dm-Declined"}}));
  steps.push_back(AltSync("sync", {{"handle", "sync"}, {"decline", "dm-Declined"}}));
  // The same handle name is used for a file outside the root. That transfer is refused, so the
  // next request goes to "dm-Declined" and not to "dm-AltSync".
  for (const json& m : receive(a.w.dir / "outside", "sync")) steps.push_back(m);
  steps.push_back(AltSync("sync", {{"handle", "sync"}, {"decline", "dm-Declined"}}));
  ASSERT_EQ(a.w.Run(steps), "");
  auto replies = a.w.Replies("dm-AltSync");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(FrameVar(replies[0], "syncTime"), "1700000000");
  EXPECT_EQ(FrameVar(replies[0], "status"), "pass");
  EXPECT_EQ(FrameVar(replies[1], "syncTime"), "") << "sent once";
  auto declined = a.w.Replies("dm-Declined");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(FrameVar(declined[0], "syncTime"), "");
  // Only one message is shown for the whole refused transfer; its write and close add none of
  // their own.
  ASSERT_EQ(a.w.ui.errors.size(), 1u);
  EXPECT_NE(a.w.ui.errors[0].find("is not inside permitted filesystem path"), std::string::npos) << a.w.ui.errors[0];
}

TEST(AltSync, UnsetDeclines) {
  SvcWorkspace w;
  // With no agent configured, the answer goes to the decline function when one is named and
  // otherwise to confirm, so each of the two requests yields one reply.
  ASSERT_EQ(w.Run({AltSync("sync", {{"decline", "dm-Decline"}}), AltSync("sync")}), "");
  auto declined = w.Replies("dm-Decline");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(FrameVar(declined[0], "status"), "unset");
  ASSERT_EQ(w.Replies("dm-AltSync").size(), 1u);
}

// Starts the agent listening on a local socket of a's folder and sets the
// connection to reach it there; its process.
pid_t SocketAgent(AgentRun& a) {
  std::string sock = a.w.dir / "agent.sock";
  std::string ready = a.w.dir / "ready";
  pid_t pid = fork();
  if (pid == 0) {
    execlp("python3", "python3", a.agent.c_str(), a.log.c_str(), "socket", sock.c_str(), ready.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit ends the child at once, without running the exit
    // handlers or flushing the buffers copied from the test process.
    _exit(127);
  }
  // Waits up to 30 seconds (3000 steps of 10 ms) for the ready file, so the client does not
  // connect before the agent listens. A failed fork skips the wait.
  for (int i = 0; pid > 0 && i < 3000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(10000);
  a.w.settings = {{"Q7ALTSYNC", "pipe:" + sock}};
  return pid;
}

// Waits for the agent to end (it ends on the quit line); false when it did
// not within a generous bound, and then it is ended.
bool AgentEnded(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
  // If the loop already reaped the agent, this call returns -1 because no such child is left,
  // which also counts as ended. Only 0 means it is still running.
  if (waitpid(pid, &status, WNOHANG) != 0) return true;
  kill(pid, SIGKILL);
  // Blocks until the killed process is reaped, so no zombie stays behind.
  waitpid(pid, &status, 0);
  return false;
}

TEST(AltSync, AnAgentOnALocalSocket) {
  AgentRun a;
  pid_t pid = SocketAgent(a);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(a.w.Run({AltSync("sync", {{"altSyncResults", "out"}})}), "");
  auto replies = a.w.Replies("dm-AltSync");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(FrameVar(replies[0], "out"), "v");
  if (!AgentEnded(pid)) ADD_FAILURE() << "the agent did not get the quit line";
  auto lines = Lines(harness::ReadFile(a.log));
  ASSERT_EQ(lines.size(), 2u);
  // The agent also stops when the connection closes, so its exit alone does not prove that the
  // quit line was sent; this entry does.
  EXPECT_EQ(lines[1], "{\"altSync\":\"quit\"}");
}

// A path the server names reaches the agent only when the file services
// would take it: a path outside the root, one climbing out, or one naming
// the workspace's own history is refused and never sent.
TEST(AltSync, TheServersPathsAreCheckedBeforeTheAgentSeesThem) {
  AgentRun a;
  pid_t pid = SocketAgent(a);
  ASSERT_GT(pid, 0);
  // The last entry spells the history folder in capitals and below a subfolder, so the refusal
  // must ignore case and look at each part of the path.
  const std::string refused[] = {a.w.dir / "outside", a.w.ws + "/../outside", a.w.ws + "/.tavix/HEAD",
                                 a.w.ws + "/d/.GIT/config"};
  std::vector<json> steps;
  for (const std::string& p : refused) steps.push_back(AltSync("sync", {{"path", p}}));
  // Here the first path is acceptable, so a check that stopped at "path" would let the bad "path2"
  // through.
  for (const std::string& p : refused) steps.push_back(AltSync("sync", {{"path", a.w.ws + "/f"}, {"path2", p}}));
  steps.push_back(AltSync("sync", {{"path", a.w.ws + "/f"}, {"path2", a.w.ws + "/d/g"}}));
  ASSERT_EQ(a.w.Run(steps), "");
  // The log is read only after the agent has ended, when no more lines can be added to it.
  EXPECT_TRUE(AgentEnded(pid));
  auto lines = Lines(harness::ReadFile(a.log));
  // Of the nine requests only the last one arrives, followed by the quit line.
  ASSERT_EQ(lines.size(), 2u) << harness::ReadFile(a.log);
  EXPECT_EQ(json::parse(lines[0]).value("path2", ""), a.w.ws + "/d/g");
  EXPECT_EQ(a.w.Replies("dm-AltSync").size(), 1u);
  // Four paths, each tried as "path" and as "path2", give eight messages, one for each refusal.
  EXPECT_EQ(a.w.ui.errors.size(), 2 * std::size(refused));
}

TEST(AltSync, APipeSettingThatIsNotTheUsersSocketIsRefused) {
  SvcWorkspace w;
  // The file exists, so the refusal comes from its not being a socket and not from a missing path.
  harness::WriteFile(w.dir / "plain", "");
  w.settings = {{"Q7ALTSYNC", "pipe:" + std::string(w.dir / "plain")}};
  ASSERT_EQ(w.Run({AltSync("sync")}), "");
  // Unlike an unset agent, one that is configured but cannot be started leaves the request without
  // a confirmation.
  EXPECT_EQ(w.Replies("dm-AltSync").size(), 0u);
  ASSERT_EQ(w.ui.errors.size(), 1u);
  EXPECT_EQ(w.ui.errors[0], "AltSync Error: Failed to start AltSync agent.");
}

}  // namespace
