// The local trust command against a TLS test server whose keys the
// openssl command makes at test time: each option, a changed key refused
// without -f, and the trust file's entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "clientlib/client/clientsvc_testutil.h"
#include "clientlib/support/tunable.h"

namespace {

using namespace clienttest;
using nlohmann::json;
using q7server::ServerProcess;

// Certificates of these tests' own, not the shared ones: the program's test
// environment makes the shared CA a trust anchor, and a key it signed would
// need no trust entry.
struct TrustCerts {
  // Declared before certs because members are built in order and the keys are written inside this
  // folder.
  harness::TempDir dir;
  q7server::Certificates certs{dir / "keys"};
};

// Built on first use and kept for the process, so the keys are made once and each server that uses
// the signed certificate shows the same fingerprint.
TrustCerts& SharedCerts() {
  static TrustCerts certs;
  return certs;
}

// One TLS server and one folder with its trust file. Each Trust call opens a new connection to
// that server, so a later call sees the entries an earlier one left.
struct TrustRun {
  harness::TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::string address;  // numeric address and port
  // Replaced on each Trust call, so text, prompts and errors belong to the latest run alone.
  std::unique_ptr<Recorder> uiPtr = std::make_unique<Recorder>();
  Recorder& ui() { return *uiPtr; }
  int errors = 0;
  std::string error;

  explicit TrustRun(bool selfSigned = false, bool chain = false) {
    TrustCerts& c = SharedCerts();
    // No steps are scripted because the client carries out the trust command itself.
    json script = {{"steps", json::array()}, {"limit_seconds", 300}};
    server = std::make_unique<ServerProcess>(ServerProcess::Start(
        {.script = WriteScript(dir, script),
         .logDir = dir.path(),
         .transport = q7server::Transport::Tls,
         .cert = selfSigned ? c.certs.selfCert : c.certs.signedCert,
         .key = selfSigned ? c.certs.selfKey : c.certs.signedKey,
         .chain = chain ? c.certs.chain : "",
         .accept = 0,
         // Connections may be seconds apart on a busy machine.
         .extraArgs = {"--idle-seconds", "120"}}));
    // Stays numeric even when a test connects by host name, since the primary entry is stored
    // under this form.
    address = "127.0.0.1:" + std::to_string(server->port());
  }

  std::string port;  // the connection's port setting; the server's when empty

  // Takes args by value because SetArgv wants writable pointers, which must stay valid until Run
  // returns.
  void Trust(std::vector<std::string> args, std::vector<std::string> answers = {}) {
    auto api = NewConnection(dir, port.empty() ? server->PortString() : port);
    Error e;
    api->Init(&e);
    // A failed ASSERT leaves only this function, not the calling test, which then goes on with the
    // results of the previous run.
    ASSERT_FALSE(e.Test()) << ErrText(e);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    api->SetArgv(static_cast<int>(argv.size()), argv.data());
    uiPtr = std::make_unique<Recorder>();
    uiPtr->answers = answers;
    api->Run("trust", uiPtr.get());
    errors = api->GetErrors();
    error.clear();
    for (const auto& s : uiPtr->errors) error += s + "\n";
  }

  std::string File() { return harness::ReadFile(dir / "trust"); }
};

// Holds for servers started with selfSigned false; a self-signed one shows a different key.
const std::string& Signed() { return SharedCerts().certs.signedFingerprint; }

// The calls build on one another: the entry stored first is recognised, then listed, then removed.
TEST(Trust, ANewKeyAcceptedAndThenKnown) {
  TrustRun t;
  t.Trust({"-y"});
  EXPECT_EQ(t.errors, 0) << t.error;
  // The match stops at the opening parenthesis, so it does not depend on whether the host or the
  // numeric form follows.
  EXPECT_NE(t.ui().text.find("The fingerprint of the server of your Q7PORT setting\n'ssl:" + t.address + "' ("),
            std::string::npos)
      << t.ui().text;
  EXPECT_NE(t.ui().text.find("That fingerprint is " + Signed() + "\n"), std::string::npos) << t.ui().text;
  EXPECT_NE(t.ui().text.find("Added trust for Q7PORT 'ssl:" + t.address + "' ("), std::string::npos) << t.ui().text;
  // An entry reads address, "=", user, ":", fingerprint. The address and the fingerprint hold
  // colons themselves, so the test matches the whole run of text.
  EXPECT_NE(t.File().find(t.address + "=**++**:" + Signed()), std::string::npos) << t.File();
  struct stat st {};
  ASSERT_EQ(stat((t.dir / "trust").c_str(), &st), 0);
  // The mask keeps the group and other bits: mode 0600 gives 0, while 0644 would give 044.
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may read it";

  // No answer is supplied, so this passes only if a known key is accepted before the question is
  // reached.
  t.Trust({});
  EXPECT_EQ(t.ui().text, "Trust already established.\n");
  t.Trust({"-l"});
  EXPECT_NE(t.ui().text.find(t.address + " " + Signed()), std::string::npos) << t.ui().text;
  t.Trust({"-d"});
  EXPECT_NE(t.ui().text.find("Removed trust for Q7PORT 'ssl:" + t.address), std::string::npos) << t.ui().text;
  // Looks for the user part rather than the fingerprint, so an entry left under a host name would
  // be noticed too.
  EXPECT_EQ(t.File().find("**++**"), std::string::npos) << t.File();
}

TEST(Trust, TheQuestionAndRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> answers;
    bool stored;
  } cases[] = {
      {"yes", {}, {"yes"}, true},
      {"y", {}, {"y"}, true},
      {"capital Yes refuses", {}, {"Yes"}, false},
      {"no answer", {}, {}, false},
      {"-n", {"-n"}, {}, false},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, since an entry stored by an earlier one would end the command
    // before the question.
    TrustRun t;
    t.Trust(c.args, c.answers);
    // Each way of refusing counts exactly one error.
    EXPECT_EQ(t.errors, c.stored ? 0 : 1) << c.name;
    bool stored = t.File().find("**++**:" + Signed()) != std::string::npos;
    EXPECT_EQ(stored, c.stored) << c.name;
    bool asked = !t.ui().prompts.empty();
    // Only the cases without options reach the question; "-n" settles it beforehand, and "no
    // answer" is asked but has nothing to reply.
    EXPECT_EQ(asked, c.args.empty()) << c.name;
    if (asked) {
      EXPECT_EQ(t.ui().prompts[0], "Are you sure you want to establish trust (yes/no)? ") << c.name;
    }
  }
}

TEST(Trust, AChangedKeyNeedsForce) {
  TrustRun t;
  const std::string old = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD";
  // Written straight into the file under the server's address, so the check finds a changed key
  // rather than an unknown one.
  harness::WriteFile(t.dir / "trust", t.address + "=**++**:" + old + "\n");
  // -y answers the question but does not replace force, so the run ends before asking.
  t.Trust({"-y"});
  EXPECT_EQ(t.errors, 1);
  EXPECT_NE(t.ui().text.find("Can't trust mismatched Q7PORT key without the '-f' force option.\n"), std::string::npos)
      << t.ui().text;
  // The mismatch arrives as an error message, while the hint about -f is plain output text; hence
  // the two different places searched.
  EXPECT_NE(t.error.find("IDENTIFICATION HAS CHANGED"), std::string::npos) << t.error;
  EXPECT_NE(t.File().find(old), std::string::npos);
  t.Trust({"-f", "-y"});
  // The mismatch is still shown on this run, but showing it does not count as an error.
  EXPECT_EQ(t.errors, 0) << t.error;
  EXPECT_NE(t.File().find(t.address + "=**++**:" + Signed()), std::string::npos) << t.File();
}

TEST(Trust, OptionsThatDoNotCombine) {
  // The first list spells out its type so that the element type can be deduced; the others convert
  // to it. The middle pair is refused because a value allows no counted option, the outer two
  // because they count 2.
  for (std::vector<std::string> args : {std::vector<std::string>{"-y", "-n"}, {"-i", "AA:BB", "-l"}, {"-d", "-l"}}) {
    TrustRun t;
    t.Trust(args);
    EXPECT_NE(t.error.find("Too many options on command!"), std::string::npos) << args[0] << args[1];
    EXPECT_NE(t.error.find("Only one of -y -n -d -l -i is allowed."), std::string::npos) << t.error;
    // The options are refused before the trust file is touched.
    EXPECT_FALSE(harness::ReadFile(t.dir / "trust").size() > 0);
  }
}

TEST(Trust, ReplacementEntriesAndAGivenValue) {
  TrustRun t;
  // The value is not the server's fingerprint. It is stored as given, with no question and no -y.
  t.Trust({"-r", "-i", "11:22:33"});
  EXPECT_NE(t.ui().text.find("Added trust for Q7PORT"), std::string::npos) << t.ui().text << t.error;
  EXPECT_NE(t.File().find(t.address + "=++++++:11:22:33"), std::string::npos) << t.File();
  t.Trust({"-r", "-l"});
  EXPECT_NE(t.ui().text.find(t.address + " 11:22:33"), std::string::npos) << t.ui().text;
  // Without -r the list covers only the trusted entries, and none was made here.
  t.Trust({"-l"});
  EXPECT_EQ(t.ui().text, "") << "the trusted list holds no replacement";
}

TEST(Trust, HelpNeedsNoTls) {
  TrustRun t;
  t.Trust({"-h"});
  // Exactly one message: help returns before any report about the key.
  ASSERT_EQ(t.ui().infos.size(), 1u);
  EXPECT_NE(t.ui().infos[0].find("trust -- Establish trust of an SSL connection"), std::string::npos);
}

TEST(Trust, NameModes) {
  struct Case {
    const char* name;
    int mode;
    bool selfSigned;
    bool primary, host;  // entries expected
    const char* error;
  } cases[] = {
      {"mode 0", 0, false, true, false, nullptr},
      {"mode 1", 1, false, true, true, nullptr},
      {"mode 2", 2, false, false, true, nullptr},
      {"mode 1 self-signed", 1, true, true, false, nullptr},
      {"mode 2 self-signed", 2, true, false, false, "Cannot trust self-signed certificate by hostname!"},
  };
  for (const Case& c : cases) {
    TrustRun t(c.selfSigned, true);
    std::string host = "localhost:" + std::to_string(t.server->port());
    // Connecting by name gives the client a host form to store; a numeric port setting would not
    // exercise it.
    t.port = "ssl:" + host;
    // The tunable is shared by the whole process, so it is set just around the run and unset
    // before the checks, leaving later tests with the default.
    q7tunable.Set(("ssl.client.trust.name=" + std::to_string(c.mode)).c_str());
    t.Trust({"-y"});
    q7tunable.Unset("ssl.client.trust.name");
    std::string file = t.File();
    EXPECT_EQ(file.find(t.address + "=**++**:") != std::string::npos, c.primary) << c.name << "\n" << file;
    EXPECT_EQ(file.find(host + "=**++**:") != std::string::npos, c.host)
        << c.name << "\n" << file << t.ui().text << t.error;
    // A null error means only that no particular text is looked for.
    if (c.error) {
      EXPECT_NE(t.error.find(c.error), std::string::npos) << c.name << ": " << t.error;
    }
  }
}

}  // namespace
