// The known-host check against the scripted test server's TLS listener:
// trusted, unknown, changed and replacement keys in the trust file, and the
// certificate checks that stand in for an entry.
#include "clientlib/rpc/rpckeycheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netsslcredentials.h"
#include "clientlib/net/nettransport.h"
#include "clientlib/rpc/rpc.h"
#include "clientlib/rpc/rpc_testutil.h"
#include "clientlib/rpc/rpcservice.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

using rpctest::ErrText;

const q7server::Certificates& Certs() { return q7server::SharedCertificates(); }

// The client's trust anchors (read at the first TLS connection of the
// process) are the test CA.
class TestCa : public ::testing::Environment {
 public:
  // An environment is set up before the first test runs, so the path is in place whichever test
  // connects first, even when a filter picks just one.
  void SetUp() override { q7tunable.Set(("ssl.client.ca.path=" + Certs().caCert).c_str()); }
};
// Registered while the program's globals are initialized, ahead of the test run. googletest owns
// the object and deletes it.
const auto* const kTestCaEnv = ::testing::AddGlobalTestEnvironment(new TestCa);

// The trust text with NUM, WRI and KEY replaced by the numeric address, the
// written address and the key.
std::string Substitute(std::string text, const std::string& numeric, const std::string& written,
                       const std::string& key) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"NUM", numeric}, {"WRI", written}, {"KEY", key}})
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

// One handshake with a test server, then the check against a trust file.
struct Checked {
  // Certificate, key and fingerprint must belong together, so one flag picks all three.
  Checked(bool signedCert, const std::string& trustText, const std::string& portPrefix = "ssl:")
      : Checked(signedCert ? Certs().signedCert : Certs().selfCert, signedCert ? Certs().signedKey : Certs().selfKey,
                signedCert ? Certs().signedFingerprint : Certs().selfFingerprint, trustText, portPrefix) {}
  Checked(const std::string& cert, const std::string& key, const std::string& keyFingerprint,
          const std::string& trustText, const std::string& portPrefix = "ssl:") {
    // The client is sent no messages: the handshake alone yields the fingerprint that the check
    // needs.
    nlohmann::json script = {{"send_protocol", false}, {"steps", {"tls-close-notify"}}};
    std::string scriptPath = dir / "script.json";
    std::ofstream(scriptPath) << script.dump();
    server = std::make_unique<q7server::ServerProcess>(q7server::ServerProcess::Start(
        {.script = scriptPath,
         .logDir = dir.path(),
         .transport = q7server::Transport::Tls,
         .cert = cert,
         .key = key}));
    numeric = "127.0.0.1:" + std::to_string(server->port());
    written = "localhost:" + std::to_string(server->port());
    fingerprint = keyFingerprint;
    trustPath = dir / "trust";
    std::string text = Substitute(trustText, numeric, written, fingerprint);
    // Empty text creates no file at all, so those cases run against a missing trust file, which
    // Trust() also reads as "".
    if (!text.empty()) std::ofstream(trustPath) << text;
    Error e;
    ep.reset(NetEndPoint::Create((portPrefix + written).c_str(), &e));
    t.reset(ep->Connect(&e));
    // A failed handshake leaves t non-null, and its text is kept in connectError with any connect
    // failure.
    if (t) t->DoHandshake(&e);
    connectError = ErrText(e);
  }
  // Each call starts with a fresh Error and reuses the same handshake, so a test can check twice
  // and see what the first check did to the file.
  Error Check() {
    Error e;
    RpcKeyCheck::CheckKnownHost(t.get(), &e, StrRef(trustPath.c_str()));
    return e;
  }
  std::string Trust() const {
    std::ifstream in(trustPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Members are destroyed in reverse order: the transport, its endpoint, the server, and last the
  // directory that the server logs to.
  harness::TempDir dir;
  std::unique_ptr<q7server::ServerProcess> server;
  std::string numeric, written, fingerprint, trustPath, connectError;
  std::unique_ptr<NetEndPoint> ep;
  std::unique_ptr<NetTransport> t;
};

TEST(KnownHost, TrustFileEntries) {
  // Twenty hex pairs, the shape of a real fingerprint, but not that of the test key.
  const std::string other = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
  // The numeric form is looked up first, so a wrong key there ends the check even though the
  // written entry would have matched. A replacement entry for some other key is passed over and is
  // not a mismatch.
  struct Case {
    const char* name;
    std::string trust;
    // Null means the check must leave the Error empty.
    const ErrorId* expected;
    const char* host;  // the address form the message names
  } cases[] = {
      {"trusted numeric", "NUM=**++**:KEY\n", nullptr, nullptr},
      {"trusted written", "WRI=**++**:KEY\n", nullptr, nullptr},
      {"empty file", "", &MsgRpc::HostKeyUnknown, "NUM"},
      {"mismatch numeric beats written", "NUM=**++**:" + other + "\nWRI=**++**:KEY\n", &MsgRpc::HostKeyMismatch, "NUM"},
      {"mismatch written", "WRI=**++**:" + other + "\n", &MsgRpc::HostKeyMismatch, "WRI"},
      {"other replacement is unknown", "NUM=++++++:" + other + "\n", &MsgRpc::HostKeyUnknown, "NUM"},
  };
  for (const Case& c : cases) {
    Checked k(false, c.trust);
    ASSERT_TRUE(k.t) << k.connectError;
    Error e = k.Check();
    if (!c.expected) {
      EXPECT_FALSE(e.Test()) << c.name << ": " << ErrText(e);
    } else {
      EXPECT_TRUE(e.CheckIds(*c.expected)) << c.name << ": " << ErrText(e);
      // A mismatch names the form whose entry conflicted, while an unknown key is reported under
      // the numeric address.
      std::string host = std::string(c.host) == "NUM" ? k.numeric : k.written;
      EXPECT_NE(ErrText(e).find("'" + host + "'"), std::string::npos) << c.name << ": " << ErrText(e);
      EXPECT_NE(ErrText(e).find(k.fingerprint), std::string::npos) << c.name;
    }
    // Only a matching replacement key rewrites the trust file, and none of these cases has one.
    EXPECT_EQ(k.Trust(), Substitute(c.trust, k.numeric, k.written, k.fingerprint))
        << c.name << ": the check changed the file";
  }
}

// The connection checks the server it holds the same way: a trusted key
// passes, an unknown one is reported, and the trust file is left as it was.
TEST(KnownHost, TheConnectionChecksItsServer) {
  for (bool trusted : {true, false}) {
    harness::TempDir dir;
    nlohmann::json script = {{"send_protocol", false}, {"steps", {"tls-close-notify"}}};
    std::string scriptPath = dir / "script.json";
    std::ofstream(scriptPath) << script.dump();
    auto server = q7server::ServerProcess::Start({.script = scriptPath,
                                                  .logDir = dir.path(),
                                                  .transport = q7server::Transport::Tls,
                                                  .cert = Certs().selfCert,
                                                  .key = Certs().selfKey});
    std::string numeric = "127.0.0.1:" + std::to_string(server.port());
    // Unlike in Checked, the untrusted case still creates the file, with nothing in it.
    std::string trustText = trusted ? numeric + "=**++**:" + Certs().selfFingerprint + "\n" : "";
    std::string trustPath = dir / "trust";
    std::ofstream(trustPath) << trustText;

    Error e;
    RpcService service;
    service.SetEndpoint(("ssl:localhost:" + std::to_string(server.port())).c_str(), &e);
    Rpc rpc(&service);
    // Each step runs only if the one before succeeded, so the assertion below prints the first
    // failure. The handshake has to be done before the check can see a key.
    if (!e.Test()) rpc.Connect(&e);
    if (!e.Test()) rpc.DoHandshake(&e);
    ASSERT_FALSE(e.Test()) << ErrText(e);

    // A separate Error keeps the verdict on the key apart from the connection steps.
    Error check;
    rpc.CheckKnownHost(&check, StrRef(trustPath.c_str()));
    if (trusted) {
      EXPECT_FALSE(check.Test()) << ErrText(check);
    } else {
      EXPECT_TRUE(check.CheckIds(MsgRpc::HostKeyUnknown)) << ErrText(check);
    }
    std::ifstream in(trustPath);
    std::stringstream held;
    held << in.rdbuf();
    EXPECT_EQ(held.str(), trustText);
    rpc.Disconnect();
  }
}

TEST(KnownHost, UnknownMessageTextIsExact) {
  Checked k(false, "");
  ASSERT_TRUE(k.t) << k.connectError;
  Error e = k.Check();
  // The message shows the numeric address although the client dialed localhost.
  EXPECT_EQ(ErrText(e), "The authenticity of '" + k.numeric +
                            "' can't be established,\nthis may be your first attempt to connect to this Q7PORT.\n"
                            "The fingerprint for the key sent to your client is\n" +
                            k.fingerprint);
}

TEST(KnownHost, ReplacementKeyIsPromotedOnce) {
  // The replacement stands under the written form, so the check first finds nothing under the
  // numeric one. The unrelated first entry is there to show that an update leaves other lines
  // alone.
  Checked k(false, "other:1=**++**:AA\nWRI=++++++:KEY\n");
  ASSERT_TRUE(k.t) << k.connectError;
  Error e = k.Check();
  EXPECT_FALSE(e.Test()) << ErrText(e);
  // The key moved from the replacement field to the trusted one under the same address, and the
  // replacement line is gone.
  EXPECT_EQ(k.Trust(), "other:1=**++**:AA\n" + k.written + "=**++**:" + k.fingerprint + "\n");
  // This time the key matches the trusted entry directly, so nothing is left to promote.
  Error again = k.Check();
  EXPECT_FALSE(again.Test()) << ErrText(again);
}

TEST(KnownHost, CertificateSignedByATrustedAuthorityStandsInForAnEntry) {
  {
    // With no trust entry, acceptance can come only from the chain and the subject name.
    Checked k(true, "");
    ASSERT_TRUE(k.t) << k.connectError;
    Error e = k.Check();
    EXPECT_FALSE(e.Test()) << ErrText(e);
  }
  {
    // At level 0 the same certificate is not looked at, so the missing entry makes the key
    // unknown.
    q7tunable.Set("ssl.client.cert.validate=0");
    Checked k(true, "");
    ASSERT_TRUE(k.t) << k.connectError;
    Error e = k.Check();
    // Unset before the check below, so the setting does not reach later tests.
    q7tunable.Unset("ssl.client.cert.validate");
    EXPECT_TRUE(e.CheckIds(MsgRpc::HostKeyUnknown)) << ErrText(e);
  }
}

// A certificate the trusted authority signed for another host does not
// stand in for an entry; an entry for its key still does.
TEST(KnownHost, CertificateForAnotherNameNeedsAnEntry) {
  for (bool entry : {false, true}) {
    SCOPED_TRACE(entry);
    // This certificate is paired with the same key as the signed one, so signedFingerprint fits it
    // too. The fingerprint follows the key and not the name, which is why the entry is enough: it
    // matches before the certificate is examined.
    Checked k(Certs().wrongNameCert, Certs().signedKey, Certs().signedFingerprint, entry ? "NUM=**++**:KEY\n" : "");
    ASSERT_TRUE(k.t) << k.connectError;
    Error e = k.Check();
    if (entry) {
      EXPECT_FALSE(e.Test()) << ErrText(e);
    } else {
      // The subject failure does not end the check, so both errors are present: the reason the
      // certificate was refused, and the unknown key that remains.
      EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBadSubject)) << ErrText(e);
      EXPECT_TRUE(e.CheckIds(MsgRpc::HostKeyUnknown)) << ErrText(e);
      EXPECT_NE(ErrText(e).find("elsewhere.example"), std::string::npos) << ErrText(e);
    }
  }
}

TEST(RpcUtility, GeneratesCredentialsThenPrintsTheirFingerprint) {
  harness::TempDir dir;
  std::string ssl = dir / "ssl";
  ASSERT_EQ(mkdir(ssl.c_str(), 0700), 0);
  // Generate writes and reads the credentials in this directory. The variable is process-wide and
  // stays set until the last call to run.
  setenv("Q7SSLDIR", ssl.c_str(), 1);
  // Generate prints straight to stdout, so the output is captured around the call and returned for
  // comparison.
  auto run = [](RpcUtilityType type, Error* e) {
    testing::internal::CaptureStdout();
    RpcUtility::Generate(type, e);
    return testing::internal::GetCapturedStdout();
  };

  // Nothing generated yet: the failure is left, nothing printed.
  Error none;
  // This has to come before any credentials are made, since it depends on the directory being
  // empty.
  EXPECT_EQ(run(Generate_Fingerprint, &none), "");
  EXPECT_TRUE(none.Test());
  Error idle;
  EXPECT_EQ(run(Generate_Uninitialized, &idle), "");
  EXPECT_FALSE(idle.Test()) << ErrText(idle);
  // The uninitialized type did nothing, so no key file appeared.
  EXPECT_NE(access((ssl + "/privatekey.txt").c_str(), F_OK), 0);

  Error made;
  // Making credentials is silent; only the fingerprint type prints.
  EXPECT_EQ(run(Generate_Credentials, &made), "");
  ASSERT_FALSE(made.Test()) << ErrText(made);
  Error shown;
  std::string out = run(Generate_Fingerprint, &shown);
  unsetenv("Q7SSLDIR");
  EXPECT_FALSE(shown.Test()) << ErrText(shown);
  // Works out the expected value independently of the client: the SHA-1 of the certificate's
  // public key in DER form, as upper-case pairs joined by colons.
  std::string fp = harness::RunProgram(
      "/bin/sh", {.args = {"-c", "openssl x509 -in \"$1/certificate.txt\" -pubkey -noout | openssl pkey -pubin -outform DER "
                                 "| openssl dgst -sha1 -r | cut -c1-40 | tr a-f A-F | sed 's/../&:/g; s/:$//'",
                           "sh", ssl}}).out;
  // 40 hex digits make 20 pairs, which with 19 colons and the final newline come to 60. That
  // newline also matches the one Generate prints, so the whole strings can be compared.
  ASSERT_EQ(fp.size(), 60u) << fp;
  EXPECT_EQ(out, "Fingerprint: " + fp);
}

TEST(KnownHost, CleartextPassesAndTlsWithoutKeyFails) {
  // A cleartext transport: nothing to check, even with a file that would not match.
  harness::TempDir dir;
  nlohmann::json script = {{"send_protocol", false}, {"steps", {"expect func=protocol"}}};
  std::ofstream(dir / "script.json") << script.dump();
  q7server::ServerProcess server =
      q7server::ServerProcess::Start({.script = dir / "script.json", .logDir = dir.path()});
  Error ce;
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(server.PortString().c_str(), &ce));
  std::unique_ptr<NetTransport> t(ep->Connect(&ce));
  ASSERT_TRUE(t) << ErrText(ce);
  Error e;
  // The trust file does not exist, and the check passes because it returns before opening it.
  RpcKeyCheck::CheckKnownHost(t.get(), &e, StrRef((dir / "missing").c_str()));
  EXPECT_FALSE(e.Test()) << ErrText(e);
  // The script still expects a protocol message that is not going to come, so the connection is
  // closed before the server is waited for.
  t->Close();

  server.Wait();

  // A TLS transport whose handshake failed has no key: never trusted. A
  // server of its own: the first one may already have ended with its
  // connection.
  q7server::ServerProcess cleartext =
      q7server::ServerProcess::Start({.script = dir / "script.json", .logDir = dir.path()});
  Error se;
  // Speaking TLS to a cleartext listener makes the handshake fail after the connection itself has
  // succeeded, which gives a transport without a peer key.
  std::unique_ptr<NetEndPoint> sep(NetEndPoint::Create(("ssl:" + cleartext.PortString()).c_str(), &se));
  std::unique_ptr<NetTransport> st(sep->Connect(&se));
  ASSERT_TRUE(st) << ErrText(se);
  st->DoHandshake(&se);
  // The rest of the test depends on this failure, because a completed handshake would supply a
  // fingerprint.
  EXPECT_TRUE(se.Test());
  Error ke;
  RpcKeyCheck::CheckKnownHost(st.get(), &ke, StrRef((dir / "missing").c_str()));
  // The missing key is reported as an unknown host, so such a connection is not mistaken for the
  // cleartext one that passed above.
  EXPECT_TRUE(ke.CheckIds(MsgRpc::HostKeyUnknown)) << ErrText(ke);
  cleartext.Wait();
}

}  // namespace
