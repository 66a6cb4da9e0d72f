// The typed wrapper: result kinds in order, bytes kept whole, dictionaries
// in key order, message code fields, a failed connect as a message error,
// and progress listeners attached and detached.
#include "q7/q7.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clientlib/client/client_testutil.h"

namespace {

using nlohmann::json;
using namespace clienttest;

// The environment, ticket and trust files all lie in the test's own TempDir, so one test does not
// see another's state. Nothing connects here: the caller calls Connect when its server is up, or
// not at all.
std::unique_ptr<q7::Q7> Wrapper(const harness::TempDir& dir, const std::string& port) {
  auto q = q7::Q7::New();
  q->SetEnviroFile(dir / "enviro");
  q->SetTicketFile(dir / "tickets");
  q->SetTrustFile(dir / "trust");
  q->SetPort(port);
  q->SetUser("alice");
  q->SetCharset("none");
  q->SetProg(q7::ProgramName(""));
  return q;
}

TEST(Q7Wrapper, ResultKindsInOrder) {
  harness::TempDir dir;
  // The first code packs severity 3 and argument count 4 in the top byte, generic 1 from bit 16,
  // subsystem 7 from bit 10 and subcode 312 in the low ten bits. The second code holds only
  // severity 3.
  json twoLines = {{"code0", std::to_string(0x34000000 | (1 << 16) | (7 << 10) | 312)},
                   {"fmt0", "first"},
                   {"code1", std::to_string(0x30000000)},
                   {"fmt1", "second"}};
  // One reply carries all four results, so the test can check that Run returns them in the order
  // they were sent.
  json script =
      Script({Serve("mixed", {Send("client-Message", twoLines),
                              Send("client-FstatInfo", {{"zeta", "1"}, {"alpha", "2"}}),
                              json{{"op", "send"}, {"func", "client-OutputBinary"},
                                   {"vars", {{"data", {{"hex", "00ff0041"}}}}}},
                              Send("client-FstatInfo", {{"specdef", "Client;code:301;;"}, {"specFormatted", ""},
                                                        {"Client", "ws"}})})});
  auto server = q7server::ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto q = Wrapper(dir, server.PortString());
  ASSERT_TRUE(q->Connect().ok());
  auto run = q->Run("mixed");
  ASSERT_TRUE(run.ok());
  const std::vector<q7::Q7Result>& r = *run;
  // Asserted, not expected: the indexing below needs all four results.
  ASSERT_EQ(r.size(), 4u);
  ASSERT_EQ(q7::ResultType(r[0]), q7::Q7RESULTTYPE_MESSAGE);
  const q7::Q7Message& m = std::get<q7::Q7Message>(r[0]);
  ASSERT_EQ(m.Count(), 2);
  EXPECT_EQ(m.SubCode(0), 312);
  EXPECT_EQ(m.Subsystem(0), 7);
  // The unique code is subsystem and subcode together: 7 * 1024 + 312 = 7480.
  EXPECT_EQ(m.UniqueCode(0), 7480);
  EXPECT_EQ(m.Generic(0), 1);
  EXPECT_EQ(m.ArgCount(0), 4);
  EXPECT_EQ(m.LineSeverity(0), 3);
  // The lines are joined by a newline, with none after the last.
  EXPECT_EQ(m.String(), "first\nsecond");
  EXPECT_EQ(q7::SeverityString(m.Severity()), "failed");
  ASSERT_EQ(q7::ResultType(r[1]), q7::Q7RESULTTYPE_DICT);
  const q7::Dictionary& d = std::get<q7::Dictionary>(r[1]);
  // The server sent zeta before alpha; walking the dictionary must give them in key order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "zeta"}));
  ASSERT_EQ(q7::ResultType(r[2]), q7::Q7RESULTTYPE_STRING);
  // The length 4 is needed: built from the bare literal, the string would end at its first zero
  // byte.
  EXPECT_EQ(std::get<q7::Q7Data>(r[2]).bytes, std::string("\0\xff\0A", 4));
  EXPECT_EQ(q7::ResultType(r[3]), q7::Q7RESULTTYPE_DICT);  // a spec form reads as a dictionary
  // The form's own entries, specdef and specFormatted, must not show up among the fields.
  EXPECT_EQ(std::get<q7::Dictionary>(r[3]), (q7::Dictionary{{"Client", "ws"}}));
  EXPECT_TRUE(q->Disconnect().ok());
  EXPECT_EQ(server.Wait(), 0);
  // Run after Disconnect has to come back with an error instead of a result.
  auto refused = q->Run("info");  // disconnected
  EXPECT_FALSE(refused.ok());
}

TEST(Q7Wrapper, AFailedConnectCarriesTheLibraryLines) {
  harness::TempDir dir;
  // Nothing is expected to listen on port 1 of the loopback address, so the connect fails without
  // a server process.
  auto q = Wrapper(dir, "127.0.0.1:1");
  builtins::Error err = q->Connect();
  // An Error that converts to true is a failure, the reverse of ok() on a result.
  ASSERT_TRUE(err);
  const q7::Q7MessageError* m = err.As<q7::Q7MessageError>();
  ASSERT_NE(m, nullptr);
  // Only a lower bound is checked, as the number of lines is the library's affair.
  EXPECT_GE(m->message.Count(), 1);
  EXPECT_GE(m->message.Severity(), q7::Q7MESSAGE_WARN);
  EXPECT_EQ(err.Message(), m->message.String());
}

TEST(Q7Wrapper, Names) {
  EXPECT_EQ(q7::ProgramName(""), "tavix/development build");
  EXPECT_EQ(q7::ProgramName("1.4.0"), "tavix/1.4.0");
  // 9 lies outside the named severities and must still give a word.
  EXPECT_EQ(q7::SeverityString(9), "unknown");
  EXPECT_EQ(q7::Q7Message().String(), "");
}

// Forms by the built-in definitions (no run of the form's command yet).
TEST(Q7Wrapper, SpecFormsBothWays) {
  // No port is set and Connect is not called: both directions work without a server.
  auto q = q7::Q7::New();
  // The numbered keys View0 and View1 stand for the lines of one View field, in order.
  const q7::Dictionary fields = {{"Client", "ws"}, {"Root", "/w/ws"}, {"View0", "//d/... //ws/..."},
                                 {"View1", "-//d/tmp/... //ws/tmp/..."}};
  auto form = q->FormatSpec("client", fields);
  ASSERT_TRUE(form.ok()) << form.error().Message();
  EXPECT_NE(form->find("View:\n\t//d/... //ws/...\n\t-//d/tmp/... //ws/tmp/...\n"), std::string::npos) << *form;
  auto parsed = q->ParseSpec("client", *form);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  // Parsing the text that was just formatted must restore the same dictionary, numbered keys
  // included.
  EXPECT_EQ(*parsed, fields);

  auto unknown = q->FormatSpec("widget", fields);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("widget"), std::string::npos) << unknown.error().Message();
  // The form lacks its Client field, and the error has to name it.
  auto incomplete = q->ParseSpec("client", "Owner:\talice\n");
  ASSERT_FALSE(incomplete.ok());
  ASSERT_NE(incomplete.error().As<q7::Q7MessageError>(), nullptr);
  EXPECT_NE(incomplete.error().Message().find("Client"), std::string::npos) << incomplete.error().Message();
}

// Counts the calls it gets.
struct Counting : q7::Q7Progress {
  void Init(int) override { ++calls; }
  void Description(const std::string&, int) override { ++calls; }
  void Total(int64_t) override { ++calls; }
  void Update(int64_t) override { ++calls; }
  void Done(bool f) override {
    ++calls;
    failed = f;
  }
  // Shared by all five callbacks, so the test checks their total, not which of them ran.
  int calls = 0;
  // Starts as true so that a false after the run proves Done was called with false.
  bool failed = true;
};

TEST(Q7Wrapper, ProgressListenersAttachAndDetach) {
  harness::TempDir dir;
  // The two messages start a progress with its type, description and total, then update and end
  // it: five listener calls are expected in all.
  json steps = {Send("client-Progress", {{"handle", "p"}, {"type", "1"}, {"desc", "a"}, {"units", "3"},
                                         {"total", "4"}}),
                Send("client-Progress", {{"handle", "p"}, {"update", "2"}, {"done", "0"}})};
  json script = Script({Serve("one", steps), Serve("two", steps)});
  auto server = q7server::ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  auto q = Wrapper(dir, server.PortString());
  Counting first, second;
  // The wrapper gets only an address, so a listener has to live for as long as it is attached.
  q->SetProgress(&first);
  q->SetProgress(&second);  // replaces the first
  ASSERT_TRUE(q->Connect().ok());
  ASSERT_TRUE(q->Run("one").ok());
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 5);
  EXPECT_FALSE(second.failed);
  // Null detaches the listener; the same steps run again and the count must stay at 5.
  q->SetProgress(nullptr);
  ASSERT_TRUE(q->Run("two").ok());
  EXPECT_EQ(second.calls, 5);
  EXPECT_TRUE(q->Disconnect().ok());
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
