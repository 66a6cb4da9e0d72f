// TLS credentials and the TLS transport: fingerprints held against the
// openssl command's, the credentials folder's checks and generation, chain
// and subject checks on certificates made for each case, and connections
// between this library's own endpoints.
#include "clientlib/net/netssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/msgs/msgos.h"
#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netbuffer.h"
#include "clientlib/net/testtransport.h"
#include "clientlib/support/error.h"
#include "clientlib/support/errortext_test.h"
#include "clientlib/support/tunable.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

using supporttest::ErrText;

// Gives null both for a file that cannot be opened and for one without a readable certificate, so
// callers assert on the result. Of a file with several certificates the first is read. The caller
// owns the result and frees it, usually through CertPtr.
X509* ReadCert(const std::string& path) {
  FILE* fp = fopen(path.c_str(), "r");
  if (!fp) return nullptr;
  X509* c = PEM_read_X509(fp, nullptr, nullptr, nullptr);
  fclose(fp);
  return c;
}

// Null on failure, as with ReadCert. There is no owning wrapper for keys here, so each test that
// reads one calls EVP_PKEY_free itself.
EVP_PKEY* ReadKey(const std::string& path) {
  FILE* fp = fopen(path.c_str(), "r");
  if (!fp) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr);
  fclose(fp);
  return k;
}

// Lets a CertPtr free its certificate when a test leaves early through a failed ASSERT.
struct X509Deleter {
  void operator()(X509* c) const { X509_free(c); }
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;

// A certificate for the subject checks and the date checks: common name,
// alternative names ("DNS:…", "IP:…" in the openssl configuration form),
// validity from `startDays` to `endDays` around now, signed by `key`.
CertPtr MakeCert(EVP_PKEY* key, const char* cn, const char* san, long startDays = -1, long endDays = 2,
                 const std::vector<unsigned char>& rawIp = {}) {
  X509* c = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3, the version that may carry the
  // alternative name extension added below.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  // The offset is in seconds from now. The defaults of -1 and 2 days give a window from yesterday
  // to the day after tomorrow, so a small clock difference does not matter; -10 and -1 give a
  // certificate that ended yesterday.
  X509_gmtime_adj(X509_getm_notBefore(c), startDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), endDays * 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  if (cn) X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed with the key whose public
  // half it holds, so each certificate made here is self-signed.
  X509_set_issuer_name(c, name);
  if (san) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san);
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Builds the address entry by hand because the configuration form used for `san` takes an
  // address as text and can yield just the 4 or 16 bytes of a real one. This way an entry of any
  // length, such as 8 bytes, can be made.
  if (!rawIp.empty()) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ip, rawIp.data(), static_cast<int>(rawIp.size()));
    // Ownership moves step by step: `ip` now belongs to `g`, and the push gives `g` to `names`.
    // The single GENERAL_NAMES_free below therefore frees all three, and freeing `ip` or `g`
    // separately would free them twice. The extension holds its own encoded copy.
    GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    sk_GENERAL_NAME_push(names, g);
    X509_add1_ext_i2d(c, NID_subject_alt_name, names, 0, 0);
    GENERAL_NAMES_free(names);
  }
  // Signing comes last because the signature covers every field set above; a change after it would
  // make the signature invalid.
  X509_sign(c, key, EVP_sha256());
  return CertPtr(c);
}

// One shared set of keys and certificates, with the fingerprints expected for them.
const q7server::Certificates& Certs() { return q7server::SharedCertificates(); }

// A credentials folder holding the given key and certificate files, with
// the folder and file modes given.
std::string MakeSslDir(const harness::TempDir& tmp, const std::string& key, const std::string& certText,
                       mode_t dirMode = 0700, mode_t fileMode = 0600) {
  std::string d = tmp / "ssl";
  // The folder starts as 0700 and gets its real mode last, since a mode such as 0500 would stop
  // the two files from being created in it. The modes are set with chmod because, unlike those
  // given at creation, they are not reduced by the umask.
  mkdir(d.c_str(), 0700);
  harness::WriteFile(d + "/privatekey.txt", harness::ReadFile(key));
  harness::WriteFile(d + "/certificate.txt", certText);
  chmod((d + "/privatekey.txt").c_str(), fileMode);
  chmod((d + "/certificate.txt").c_str(), fileMode);
  chmod(d.c_str(), dirMode);
  return d;
}

TEST(SslCredentials, FingerprintIsTheSha1OfThePublicKeyAsTheOpensslCommandComputesIt) {
  // Runs the same check on the self-signed and the CA-signed certificate, since the fingerprint
  // depends on the key and not on who signed it.
  for (const auto& [pem, expected] : {std::pair{Certs().selfCert, Certs().selfFingerprint},
                                      std::pair{Certs().signedCert, Certs().signedFingerprint}}) {
    CertPtr cert(ReadCert(pem));
    ASSERT_TRUE(cert);
    NetSslCredentials cred(true);
    Error e;
    cred.SetCertificate(cert.get(), nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    EXPECT_EQ(std::string(cred.GetFingerprint()->Text()), expected);
    // A SHA-1 digest has 20 bytes: 40 hex digits and 19 colons between the pairs make 59
    // characters.
    EXPECT_EQ(cred.GetFingerprint()->Length(), 59);
    // Without a store no verification ran, so nothing says self-signed.
    EXPECT_FALSE(cred.IsSelfSigned());
  }
}

// Loads a certificate and gives its fingerprint, or "!" and the error text, which can equal no
// fingerprint and so shows the reason in a failed comparison. With `out` the caller keeps the
// loaded credentials for further checks. With a store the certificate is also verified against it.
std::string Fingerprint(X509* cert, X509_STORE* store = nullptr, NetSslCredentials* out = nullptr) {
  NetSslCredentials local(true);
  NetSslCredentials& cred = out ? *out : local;
  Error e;
  cred.SetCertificate(cert, nullptr, store, &e);
  return e.Test() ? "!" + ErrText(e) : cred.GetFingerprint()->Text();
}

TEST(SslCredentials, RenewedCertificateWithTheSameKeyKeepsItsFingerprint) {
  EVP_PKEY* key = ReadKey(Certs().selfKey);
  ASSERT_TRUE(key);
  // Name, serial number and dates are this certificate's own; just the key is shared with the one
  // on file. An equal fingerprint shows that none of the other fields enter the digest.
  CertPtr renewed = MakeCert(key, "other-name", nullptr, -1, 30);
  EXPECT_EQ(Fingerprint(renewed.get()), Certs().selfFingerprint);
  EVP_PKEY_free(key);
}

TEST(SslCredentials, CertificateOutsideItsDatesIsRefused) {
  EVP_PKEY* key = ReadKey(Certs().selfKey);
  ASSERT_TRUE(key);
  // The first window ended yesterday and the second starts tomorrow, so both the expired and the
  // not yet valid side are covered.
  for (auto [start, end] : {std::pair{-10L, -1L}, std::pair{1L, 10L}}) {
    CertPtr c = MakeCert(key, "localhost", nullptr, start, end);
    NetSslCredentials cred(true);
    Error e;
    cred.SetCertificate(c.get(), nullptr, nullptr, &e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBadDates)) << ErrText(e);
    // A refused certificate must not stay in the object, where a later call could take it for an
    // accepted one.
    EXPECT_EQ(cred.GetCertificate(), nullptr);
  }
  EVP_PKEY_free(key);
}

// Verification against a store holding the test CA.
struct CaStore {
  CaStore() : store(X509_STORE_new()) {
    X509* ca = ReadCert(Certs().caCert);
    X509_STORE_add_cert(store, ca);
    // The store holds its own reference to the certificate, so the one from ReadCert is released
    // here and the other goes with the store.
    X509_free(ca);
  }
  ~CaStore() { X509_STORE_free(store); }
  X509_STORE* store;
};

TEST(SslCredentials, ChainCheckOfSignedSelfSignedAndExpiredIssuer) {
  CaStore ca;
  {
    CertPtr leaf(ReadCert(Certs().signedCert));
    NetSslCredentials cred(true);
    Fingerprint(leaf.get(), ca.store, &cred);
    // Index 0 is the certificate itself and index 1 its issuer. Zero in both means that each level
    // verified, so the chain check passes whether or not self-signed certificates are tolerated.
    EXPECT_EQ(cred.GetVerify(0), 0);
    EXPECT_EQ(cred.GetVerify(1), 0);
    EXPECT_FALSE(cred.IsSelfSigned());
    for (bool ignore : {false, true}) {
      Error e;
      cred.ValidateChain(ignore, &e);
      EXPECT_FALSE(e.Test()) << ErrText(e);
    }
  }
  {
    CertPtr self(ReadCert(Certs().selfCert));
    NetSslCredentials cred(true);
    Fingerprint(self.get(), ca.store, &cred);
    // Here index 0 holds a nonzero result and index 1 holds -1, against 0 and 0 for the CA-signed
    // certificate above. In this state IsSelfSigned answers true.
    EXPECT_EQ(cred.GetVerify(0), 18);
    EXPECT_EQ(cred.GetVerify(1), -1);
    EXPECT_TRUE(cred.IsSelfSigned());
    // The same credentials are checked twice, which shows that the flag alone decides. With true a
    // self-signed certificate passes; with false it gives SslCertBadChain at E_FAILED, a lower
    // severity than the E_FATAL of the case below.
    Error ignored;
    cred.ValidateChain(true, &ignored);
    EXPECT_FALSE(ignored.Test()) << ErrText(ignored);
    Error strict;
    cred.ValidateChain(false, &strict);
    EXPECT_TRUE(strict.CheckIds(MsgRpc::SslCertBadChain)) << ErrText(strict);
    EXPECT_EQ(strict.GetSeverity(), E_FAILED);
  }
  {
    // A certificate that is bad in itself (expired issuer) is fatal in both modes.
    NetSslCredentials cred(true);
    CertPtr leaf(ReadCert(Certs().signedCert));
    // Loaded without a store, so no verification result exists yet. The next line sets the
    // issuer's result by hand, which spares the test a CA that has really expired.
    Fingerprint(leaf.get(), nullptr, &cred);
    cred.SetCertValid(1, 10, nullptr);
    for (bool ignore : {false, true}) {
      Error e;
      cred.ValidateChain(ignore, &e);
      EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBad)) << ErrText(e);
      EXPECT_EQ(e.GetSeverity(), E_FATAL);
    }
  }
}

TEST(SslCredentials, SubjectMatchesByNameAddressWildcardAndAlternativeNames) {
  EVP_PKEY* key = ReadKey(Certs().selfKey);
  ASSERT_TRUE(key);
  // A plain name compares without regard to case. A wildcard stands for exactly one label, so
  // "*.example.com" takes Build.example.com but neither example.com nor a.b.example.com, and the
  // part after the star must agree in case, which is why build.EXAMPLE.com fails. A common name
  // may also be an address, as in the second row. The alternative names are tried when the common
  // name does not fit.
  struct Case {
    const char* cn;
    const char* san;
    const char* name;
    const char* address;
    bool match;
  } cases[] = {
      {"Build.Example.com", nullptr, "build.example.COM", nullptr, true},
      {"10.1.2.3", nullptr, "other", "10.1.2.3", true},
      {"*.example.com", nullptr, "Build.example.com", nullptr, true},
      {"*.example.com", nullptr, "build.EXAMPLE.com", nullptr, false},
      {"*.example.com", nullptr, "example.com", nullptr, false},
      {"*.example.com", nullptr, "a.b.example.com", nullptr, false},
      {"wrong-name", nullptr, "localhost", "127.0.0.1", false},
      {"wrong-name", "DNS:LocalHost", "localhost", nullptr, true},
      {"wrong-name", "IP:127.0.0.1", "elsewhere", "127.0.0.1", true},
      {"wrong-name", "IP:::1", nullptr, "::1", true},
      {"wrong-name", "DNS:other,IP:10.0.0.1", "localhost", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    CertPtr cert = MakeCert(key, c.cn, c.san);
    NetSslCredentials cred(true);
    Fingerprint(cert.get(), nullptr, &cred);
    StrBuf name(c.name ? c.name : ""), address(c.address ? c.address : "");
    Error e;
    // A null in the table is passed as a null pointer and not as an empty string, so the rows
    // without a name or an address test a check where that value is absent.
    cred.ValidateSubject(c.name ? &name : nullptr, c.address ? &address : nullptr, &e);
    // `match` is the wanted outcome, so it is compared with the absence of an error.
    EXPECT_EQ(!e.Test(), c.match) << c.cn << " / " << (c.name ? c.name : "-") << ": " << ErrText(e);
    if (!c.match) {
      EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBadSubject)) << ErrText(e);
    }
  }
  // Eight bytes are neither an IPv4 address (4) nor an IPv6 address (16). Such an entry must be
  // reported as malformed and not passed over as one that simply does not match.
  CertPtr odd = MakeCert(key, "wrong-name", nullptr, -1, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  NetSslCredentials cred(true);
  Fingerprint(odd.get(), nullptr, &cred);
  StrBuf address("127.0.0.1");
  Error e;
  cred.ValidateSubject(nullptr, &address, &e);
  EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertMalformed)) << ErrText(e);
  EVP_PKEY_free(key);
}

TEST(SslCredentials, FolderAndFileModesAndContents) {
  std::string cert = harness::ReadFile(Certs().selfCert);
  // A null `expected` means that the folder is accepted. Modes stricter than the usual 0700 and
  // 0600 pass too; 0755 on the folder or 0644 on the files lets others in, and either one alone is
  // enough for a refusal.
  struct Case {
    mode_t dir, file;
    const ErrorId* expected;
  } cases[] = {
      {0700, 0600, nullptr},
      {0500, 0400, nullptr},
      {0755, 0600, &MsgRpc::SslBadFsSecurity},
      {0700, 0644, &MsgRpc::SslBadFsSecurity},
  };
  for (const Case& c : cases) {
    harness::TempDir tmp;
    std::string d = MakeSslDir(tmp, Certs().selfKey, cert, c.dir, c.file);
    NetSslCredentials cred(true);
    StrBuf dir(d.c_str());
    cred.SetSslDir(&dir);
    Error e;
    cred.ReadCredentials(&e);
    // Gives the owner write access again after the 0500 case; without it the files in the folder
    // could not be deleted when the temporary folder is cleaned up.
    chmod(d.c_str(), 0700);
    if (!c.expected) {
      EXPECT_FALSE(e.Test()) << ErrText(e);
      EXPECT_EQ(std::string(cred.GetFingerprint()->Text()), Certs().selfFingerprint);
      Error have;
      cred.HaveCredentials(&have);
      EXPECT_FALSE(have.Test());
    } else {
      EXPECT_TRUE(e.CheckIds(*c.expected)) << std::oct << c.dir << "/" << c.file << ": " << ErrText(e);
    }
  }
  // Chain certificates follow the server's own in the same file.
  harness::TempDir tmp;
  std::string d = MakeSslDir(tmp, Certs().signedKey,
                             harness::ReadFile(Certs().signedCert) + harness::ReadFile(Certs().caCert) +
                                 harness::ReadFile(Certs().selfCert));
  NetSslCredentials cred(true);
  StrBuf dir(d.c_str());
  cred.SetSslDir(&dir);
  Error e;
  cred.ReadCredentials(&e);
  EXPECT_FALSE(e.Test()) << ErrText(e);
  // The file holds three certificates. The first is the server's own and the other two are counted
  // as chain, including one that did not sign it: reading the file collects what follows and does
  // not check that it belongs.
  EXPECT_EQ(cred.ChainCount(), 2);
  EXPECT_EQ(std::string(cred.GetFingerprint()->Text()), Certs().signedFingerprint);

  // A missing folder, and a folder without the files.
  NetSslCredentials none(true);
  StrBuf missing((tmp / "nope").c_str());
  // The same object is pointed at two folders in turn, each time with a fresh Error. A folder that
  // does not exist gives SslBadDir; one that exists but is empty gives the key file's error,
  // although the certificate is missing as well.
  none.SetSslDir(&missing);
  Error e2;
  none.ReadCredentials(&e2);
  EXPECT_TRUE(e2.CheckIds(MsgRpc::SslBadDir)) << ErrText(e2);
  std::string empty = tmp / "empty";
  mkdir(empty.c_str(), 0700);
  StrBuf emptyDir(empty.c_str());
  none.SetSslDir(&emptyDir);
  Error e3;
  none.ReadCredentials(&e3);
  EXPECT_TRUE(e3.CheckIds(MsgRpc::SslBadKeyFile)) << ErrText(e3);
}

TEST(SslCredentials, ConfigurationLimits) {
  // The lifetime, EX times the unit in seconds, must fit a signed 32-bit number, at most
  // 2147483647. 24855 days are 2147472000 seconds and fit; 24856 days are 2147558400 and do not.
  // For hours the limit lies between 596523 (2147482800) and 596524 (2147486400). The numbers in
  // the refused rows are not looked at.
  struct Case {
    const char* config;
    const ErrorId* expected;
    int ex, units, sv;
  } cases[] = {
      {"EX=24855\n", nullptr, 24855, 86400, 0},
      {"EX=24856\n", &MsgRpc::SslCfgExpire, 0, 0, 0},
      {"EX = 596523\r\nUNITS = hours\r\n", nullptr, 596523, 3600, 0},
      {"EX=596524\nUNITS=hours\n", &MsgRpc::SslCfgExpire, 0, 0, 0},
      {"EX=0\n", &MsgRpc::SslCfgExpire, 0, 0, 0},
      {"EX=abc\n", &MsgRpc::SslCfgExpire, 0, 0, 0},
      {"UNITS=weeks\n", &MsgRpc::SslCfgUnits, 0, 0, 0},
      {"# EX=0\nno equals sign\nSV=-1\nUNITS=secs\nEX=60\n", nullptr, 60, 1, -1},
  };
  for (const Case& c : cases) {
    harness::TempDir tmp;
    harness::WriteFile(tmp / "config.txt", c.config);
    NetSslCredentials cred(true);
    StrBuf dir(tmp.path().c_str());
    cred.SetSslDir(&dir);
    Error e;
    // The rows also fix how lines are read. Spaces around the equals sign and a carriage return at
    // the end are dropped, and comment lines and lines without an equals sign are skipped. EX may
    // come before UNITS, so the limit has to be applied with the final unit: 596523 would be far
    // too many days but is accepted as hours.
    cred.ParseConfig(&e);
    if (c.expected) {
      EXPECT_TRUE(e.CheckIds(*c.expected)) << c.config << ErrText(e);
    } else {
      EXPECT_FALSE(e.Test()) << c.config << ErrText(e);
      EXPECT_EQ(cred.GetCertEX(), c.ex);
      // The unit is kept as its length in seconds: 86400 when the file names none, 3600 for hours,
      // 1 for secs.
      EXPECT_EQ(cred.GetCertUnits(), c.units);
      EXPECT_EQ(cred.GetCertSV(), c.sv);
    }
  }
  harness::TempDir tmp;
  harness::WriteFile(tmp / "config.txt", "EX=24856\n");
  NetSslCredentials cred(true);
  StrBuf dir(tmp.path().c_str());
  cred.SetSslDir(&dir);
  Error e;
  cred.ParseConfig(&e);
  // The message must quote the value as written in the file, so that the user can find it.
  EXPECT_NE(ErrText(e).find("invalid EX value \"24856\""), std::string::npos) << ErrText(e);
}

TEST(SslCredentials, GenerationWritesOwnerOnlyFilesAndNeverOverwrites) {
  harness::TempDir tmp;
  std::string d = tmp / "ssl";
  // The folder must already exist with an owner-only mode; generation puts the files into it.
  mkdir(d.c_str(), 0700);
  // Sets only some of the subject's fields, so that the check of the result covers both configured
  // and default ones.
  harness::WriteFile(d + "/config.txt", "CN=build.example.com\nO=Test Org\nEX=3\n");
  NetSslCredentials gen(true);
  StrBuf dir(d.c_str());
  gen.SetSslDir(&dir);
  Error e;
  gen.GenerateCredentials(&e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  for (const char* f : {"/privatekey.txt", "/certificate.txt"}) {
    // The mode is checked on the files as written. 0600 must come from the generator itself, since
    // nothing here changes it afterwards.
    struct stat st {};
    ASSERT_EQ(stat((d + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // What the openssl command reads back: subject order, serial, key size.
  harness::RunResult r = harness::RunProgram(
      "/bin/sh", {.args = {"-c", "openssl x509 -in \"$1/certificate.txt\" -noout -subject -serial -text -nameopt compat "
                                 "| grep -E 'subject=|serial=|Public-Key|Signature Algorithm' | sort -u",
                           "sh", d}});
  // O and CN come from config.txt; C, ST and L are not set there and are the generator's defaults.
  // The order of the fields is part of the check.
  EXPECT_NE(r.out.find("subject=/C=US/ST=CA/L=Fernhollow/O=Test Org/CN=build.example.com"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("serial=01"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4096 bit"), std::string::npos) << r.out;

  // A fresh object reads the files back, so the check covers what is on disk and not what the
  // generating object still holds in memory.
  NetSslCredentials read(true);
  read.SetSslDir(&dir);
  Error re;
  read.ReadCredentials(&re);
  EXPECT_FALSE(re.Test()) << ErrText(re);
  // Computes the fingerprint without the library: take the public key, write it as DER, hash it
  // with SHA-1, then turn the 40 hex digits into upper case pairs with colons and drop the last
  // colon. The output ends in a newline, which the comparison adds on its side.
  std::string fp = harness::RunProgram(
      "/bin/sh", {.args = {"-c", "openssl x509 -in \"$1/certificate.txt\" -pubkey -noout | openssl pkey -pubin -outform DER "
                                 "| openssl dgst -sha1 -r | cut -c1-40 | tr a-f A-F | sed 's/../&:/g; s/:$//'",
                           "sh", d}}).out;
  EXPECT_EQ(std::string(read.GetFingerprint()->Text()) + "\n", fp);

  // Only a certificate present: still refused, nothing written.
  unlink((d + "/privatekey.txt").c_str());
  NetSslCredentials again(true);
  again.SetSslDir(&dir);
  Error ae;
  again.GenerateCredentials(&ae);
  EXPECT_TRUE(ae.CheckIds(MsgRpc::SslDirHasCreds)) << ErrText(ae);
  EXPECT_NE(access((d + "/privatekey.txt").c_str(), F_OK), 0);
}

// Connections to the scripted test server's TLS listener.

std::string WriteScript(const harness::TempDir& dir, const nlohmann::json& script) {
  std::string path = dir / "script.json";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before a server is started on it.
  std::ofstream(path) << script.dump();
  return path;
}

// The first logged line whose event has this name, or a JSON null when there is none. Lines
// without an event field count as having an empty one. Tests that look for something at the end of
// a connection call Wait first, so that the log is complete.
nlohmann::json Event(const q7server::ServerProcess& server, const std::string& name) {
  for (const nlohmann::json& line : server.Log())
    if (line.value("event", "") == name) return line;
  return nullptr;
}

bool HasEvent(const q7server::ServerProcess& server, const std::string& name) { return !Event(server, name).is_null(); }

// Connects in its constructor. On failure `t` stays null and `e` says why, so tests assert on `t`
// before using it. A connected client has not yet done a TLS handshake; the first transfer or an
// explicit DoHandshake runs it. `t` is declared after `ep` and is therefore destroyed first.
struct Client {
  explicit Client(const std::string& port) {
    ep.reset(NetEndPoint::Create(port.c_str(), &e));
    if (!e.Test()) t.reset(ep->Connect(&e));
  }
  // Reads until the end of the stream or a failure: the bytes read.
  std::string ReadAll(Error* re) {
    std::string all;
    char buf[4096];
    for (;;) {
      int n = t->Receive(buf, sizeof(buf), re);
      // Zero is the end of the stream and a negative count a failure; both stop the loop, and `re`
      // tells them apart. What was read before a failure is still returned.
      if (n <= 0) return all;
      all.append(buf, static_cast<size_t>(n));
    }
  }
  Error e;
  std::unique_ptr<NetEndPoint> ep;
  std::unique_ptr<NetTransport> t;
};

struct TlsCase {
  const char* name;
  // Given to the server as both its lowest and its highest version, so exactly one version can be
  // agreed on and the logged one can be predicted from it.
  const char* tlsMin;
  bool signedCert;
};

class AgainstTestServer : public ::testing::TestWithParam<TlsCase> {};

TEST_P(AgainstTestServer, HandshakeFingerprintAndCloseNotifyBothWays) {
  harness::TempDir dir;
  const TlsCase& c = GetParam();
  nlohmann::json script = {{"send_protocol", false}, {"steps", {"tls-close-notify"}}};
  q7server::ServerProcess server = q7server::ServerProcess::Start(
      {.script = WriteScript(dir, script),
       .logDir = dir.path(),
       .transport = q7server::Transport::Tls,
       .cert = c.signedCert ? Certs().signedCert : Certs().selfCert,
       .key = c.signedCert ? Certs().signedKey : Certs().selfKey,
       .chain = c.signedCert ? Certs().chain : "",
       .tlsMin = c.tlsMin,
       .tlsMax = c.tlsMin});
  Client client(server.PortString());
  ASSERT_TRUE(client.t) << ErrText(client.e);
  Error re;
  // The server's close notification ends the stream cleanly.
  EXPECT_EQ(client.ReadAll(&re), "");
  EXPECT_FALSE(re.Test()) << ErrText(re);
  StrBuf fp, enc;
  client.t->GetPeerFingerprint(fp);
  client.t->GetEncryptionType(enc);
  EXPECT_EQ(std::string(fp.Text()), c.signedCert ? Certs().signedFingerprint : Certs().selfFingerprint);
  // The transport reports this fixed word and not the name of the negotiated cipher.
  EXPECT_STREQ(enc.Text(), "encrypted");
  NetSslCredentials* peer = client.t->GetPeerCredentials();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->IsSelfSigned(), !c.signedCert);
  client.t->Close();
  // Waiting for the server to exit comes before reading its events, since the reply to its
  // notification is the last thing it logs.
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  nlohmann::json tls = Event(server, "tls");
  ASSERT_FALSE(tls.is_null());
  EXPECT_EQ(tls["version"], std::string("TLSv") + c.tlsMin);
  // Our reply to the server's notification.
  EXPECT_TRUE(HasEvent(server, "tls-close-notify-received"));
}

INSTANTIATE_TEST_SUITE_P(Versions, AgainstTestServer,
                         ::testing::Values(TlsCase{"tls12_self", "1.2", false}, TlsCase{"tls13_signed", "1.3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsTransport, PrefersEcdheWithAeadWhenTheServerOffersIt) {
  harness::TempDir dir;
  nlohmann::json script = {{"send_protocol", false}, {"steps", {"tls-close-notify"}}};
  // The server's list holds older suites without forward secrecy beside the ECDHE ones with GCM. A
  // common cipher exists either way, so the one agreed on shows the preference and not just a lack
  // of choice.
  q7server::ServerProcess server = q7server::ServerProcess::Start(
      {.script = WriteScript(dir, script),
       .logDir = dir.path(),
       .transport = q7server::Transport::Tls,
       .cert = Certs().selfCert,
       .key = Certs().selfKey,
       .tlsMax = "1.2",  // the choice among TLS 1.2 ciphers is what this checks
       .cipher = "AES256-SHA:CAMELLIA256-SHA:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"});
  Client client(server.PortString());
  ASSERT_TRUE(client.t) << ErrText(client.e);
  Error re;
  // Runs the handshake and reads to the end; the result does not matter here because the server's
  // log gives the cipher.
  client.ReadAll(&re);
  client.t->Close();
  EXPECT_EQ(server.Wait(), 0);
  nlohmann::json tls = Event(server, "tls");
  ASSERT_FALSE(tls.is_null());
  // rfind with position 0 looks at the start of the string alone, so this asks whether the name
  // begins with the prefix.
  EXPECT_EQ(tls["cipher"].get<std::string>().rfind("ECDHE-RSA-AES", 0), 0u) << tls.dump();
  EXPECT_NE(tls["cipher"].get<std::string>().find("GCM"), std::string::npos) << tls.dump();
}

TEST(TlsTransport, ServerThatDropsTheConnectionWithoutNotificationIsAFailure) {
  harness::TempDir dir;
  nlohmann::json script = {{"send_protocol", false}, {"steps", {"sendraw 68656c6c6f", "close"}}};
  q7server::ServerProcess server = q7server::ServerProcess::Start({.script = WriteScript(dir, script),
                                                                   .logDir = dir.path(),
                                                                   .transport = q7server::Transport::Tls,
                                                                   .cert = Certs().selfCert,
                                                                   .key = Certs().selfKey});
  Client client(server.PortString());
  ASSERT_TRUE(client.t) << ErrText(client.e);
  Error re;
  // Data that arrived before the connection dropped is still delivered. The failure shows on the
  // following read, so a cut-off stream cannot pass for a complete one.
  EXPECT_EQ(client.ReadAll(&re), "hello");
  // The library reports the missing notification as an unexpected end.
  EXPECT_TRUE(re.CheckIds(MsgRpc::SslProtocolError)) << ErrText(re);
  EXPECT_NE(ErrText(re).find("unexpected eof"), std::string::npos) << ErrText(re);
  client.t->Close();
  EXPECT_EQ(server.Wait(), 0);
}

TEST(TlsTransport, TlsClientAtACleartextPortFailsTheHandshake) {
  harness::TempDir dir;
  nlohmann::json script = {{"send_protocol", false}, {"steps", {"expect func=protocol"}}};
  q7server::ServerProcess server =
      q7server::ServerProcess::Start({.script = WriteScript(dir, script), .logDir = dir.path()});
  // Connecting succeeds because it is plain TCP. The wrong protocol shows up in the first Send,
  // which has to run the handshake before it can pass on its byte.
  Client client("ssl:" + server.PortString());
  ASSERT_TRUE(client.t) << ErrText(client.e);
  Error se;
  client.t->Send("x", 1, &se);
  EXPECT_TRUE(se.CheckIds(MsgRpc::SslConnectFailed)) << ErrText(se);
  StrBuf fp;
  client.t->GetPeerFingerprint(fp);
  // No certificate was received, so the fingerprint is empty and cannot match a known host.
  EXPECT_EQ(fp.Length(), 0);
  client.t->Close();
  // The exit status is not checked: the script expects a protocol message that this client does
  // not send.
  server.Wait();
}

TEST(TlsTransport, SilentServerEndsTheHandshakeAtTheTimeLimit) {
  harness::TempDir dir;
  nlohmann::json script = {{"limit_seconds", 20}, {"steps", {"silent"}}};
  q7server::ServerProcess server = q7server::ServerProcess::Start({.script = WriteScript(dir, script),
                                                                   .logDir = dir.path(),
                                                                   .transport = q7server::Transport::Tls,
                                                                   .cert = Certs().selfCert,
                                                                   .key = Certs().selfKey});
  // Set before the client exists, so that the limit holds for its handshake.
  q7tunable.Set("ssl.client.timeout=1");
  Client client(server.PortString());
  ASSERT_TRUE(client.t) << ErrText(client.e);
  Error se;
  client.t->Send("x", 1, &se);
  // The tunables are shared by the whole process, so the limit is removed as soon as the call
  // under test has returned, before the results are examined.
  q7tunable.Unset("ssl.client.timeout");
  EXPECT_TRUE(se.CheckIds(MsgRpc::SslConnectTimeout)) << ErrText(se);
  EXPECT_NE(ErrText(se).find("SSL connect to " + server.PortString() + " timed out."), std::string::npos)
      << ErrText(se);
  client.t->Close();
}

TEST(TlsTransport, ExpiredServerCertificateFailsTheHandshake) {
  harness::TempDir dir;
  EVP_PKEY* key = ReadKey(Certs().selfKey);
  ASSERT_TRUE(key);
  // Name and address would both fit the server and the key is the right one, so the dates are the
  // one reason left to refuse this certificate.
  CertPtr expired = MakeCert(key, "localhost", "DNS:localhost,IP:127.0.0.1", -10, -1);
  EVP_PKEY_free(key);
  std::string certPath = dir / "expired.pem";
  FILE* fp = fopen(certPath.c_str(), "w");
  ASSERT_TRUE(fp);
  PEM_write_X509(fp, expired.get());
  fclose(fp);
  nlohmann::json script = {{"send_protocol", false}, {"steps", {"tls-close-notify"}}};
  q7server::ServerProcess server = q7server::ServerProcess::Start({.script = WriteScript(dir, script),
                                                                   .logDir = dir.path(),
                                                                   .transport = q7server::Transport::Tls,
                                                                   .cert = certPath,
                                                                   .key = Certs().selfKey});
  Client client(server.PortString());
  ASSERT_TRUE(client.t) << ErrText(client.e);
  Error e;
  client.t->DoHandshake(&e);
  EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBadDates)) << ErrText(e);
  StrBuf fp2;
  client.t->GetPeerFingerprint(fp2);
  // Even though a certificate did arrive, a refused one must leave no fingerprint behind for the
  // known-host check.
  EXPECT_EQ(fp2.Length(), 0);
  client.t->Close();
  server.Wait();
}

// Both ends in this process: the listening side reads its credentials from
// Q7SSLDIR.
class OwnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    sslDir = MakeSslDir(tmp, Certs().signedKey,
                        harness::ReadFile(Certs().signedCert) + harness::ReadFile(Certs().caCert));
    // Must be set before Listen, which reads the credentials. TearDown removes it so that other
    // tests in the process do not see the folder.
    setenv("Q7SSLDIR", sslDir.c_str(), 1);
    // Port 0 lets the system pick a free one, and Port() reads back which it was. An error from
    // either call stays in `e`, which is why each test using this fixture first asserts that it is
    // clear.
    ep.reset(NetEndPoint::Create("ssl:127.0.0.1:0", &e));
    ep->Listen(&e);
  }
  void TearDown() override { unsetenv("Q7SSLDIR"); }
  // The prefix chooses the client's protocol: "ssl:" for TLS, an empty one for a cleartext client
  // at the same port.
  std::string Port(const char* prefix) { return std::string(prefix) + ep->GetListenAddress(2)->Text(); }

  harness::TempDir tmp;
  std::string sslDir;
  Error e;
  std::unique_ptr<NetEndPoint> ep;
};

TEST_F(OwnServer, ExchangeBothWaysAndAbruptClose) {
  ASSERT_FALSE(e.Test()) << ErrText(e);
  StrBuf mine;
  ep->GetMyFingerprint(mine);
  EXPECT_EQ(std::string(mine.Text()), Certs().signedFingerprint);
  std::unique_ptr<NetTransport> server;
  std::string got;
  Error ae, sre;
  // Accepting runs in a second thread because the handshake needs both ends to take part at the
  // same time; in one thread each end would wait for the other.
  std::thread acceptor([&] {
    server.reset(ep->Accept(nullptr, &ae));
    if (!server) return;
    char buf[64];
    // A stream may deliver the five bytes in several pieces, so it reads until all have come or
    // the connection ends.
    while (got.size() < 5) {
      int n = server->Receive(buf, sizeof(buf), &sre);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    Error se;
    // One megabyte is at least 64 TLS records of at most 16 KiB, so sending and receiving must
    // both carry on across many partial transfers. The client's byte count shows whether all of it
    // came through.
    std::string big(1 << 20, 'z');
    server->Send(big.data(), static_cast<int>(big.size()), &se);
    server->Close();
  });
  Client client(Port("ssl:"));
  ASSERT_TRUE(client.t) << ErrText(client.e);
  Error se, re;
  client.t->Send("hello", 5, &se);
  EXPECT_FALSE(se.Test()) << ErrText(se);
  std::string back = client.ReadAll(&re);
  // The thread writes `server`, `got`, `ae` and `sre`; they may be read once it has been joined.
  acceptor.join();
  ASSERT_TRUE(server) << ErrText(ae);
  EXPECT_FALSE(sre.Test()) << ErrText(sre);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(back.size(), 1u << 20);
  // The server closed without a notification of its own.
  EXPECT_TRUE(re.Test());
  StrBuf fp;
  client.t->GetPeerFingerprint(fp);
  EXPECT_EQ(std::string(fp.Text()), Certs().signedFingerprint);
  server.reset();
}

TEST_F(OwnServer, CleartextClientIsToldInTheClear) {
  ASSERT_FALSE(e.Test()) << ErrText(e);
  std::unique_ptr<NetTransport> server;
  Error mismatch;
  std::thread acceptor([&] {
    Error ae;
    server.reset(ep->Accept(nullptr, &ae));
    if (!server) return;
    // Called before anything has been read. The client's first bytes are zeros, which cannot begin
    // a TLS handshake record, and that is how the mismatch is found. After it the transport sends
    // without encryption, so that the client can read the explanation.
    server->ClientMismatch(&mismatch);
    Error se;
    server->Send("plain", 5, &se);
    server->Close();
  });
  Client client(Port(""));
  ASSERT_TRUE(client.t) << ErrText(client.e);
  Error se, re;
  // The length is given because the text starts with zero bytes, at which a C string would end.
  client.t->Send("\0\0\0\0\0hello", 10, &se);
  std::string back = client.ReadAll(&re);
  acceptor.join();
  EXPECT_TRUE(mismatch.CheckIds(MsgRpc::SslCleartext)) << ErrText(mismatch);
  EXPECT_EQ(ErrText(mismatch), "Failed client connect, server using SSL.\nClient must add SSL protocol prefix to Q7PORT.");
  EXPECT_EQ(back, "plain");
}

TEST_F(OwnServer, KeyLogOnlyWhenAskedOwnerOnly) {
  ASSERT_FALSE(e.Test()) << ErrText(e);
  std::string log = tmp / "keys.log";
  // Both ends run in this process, so the setting applies to the client and the server alike.
  q7tunable.Set(("ssl.keylog.file=" + log).c_str());
  std::unique_ptr<NetTransport> server;
  std::thread acceptor([&] {
    Error ae;
    server.reset(ep->Accept(nullptr, &ae));
    if (!server) return;
    char buf[8];
    Error re;
    server->Receive(buf, sizeof(buf), &re);
  });
  Client client(Port("ssl:"));
  ASSERT_TRUE(client.t) << ErrText(client.e);
  Error se;
  client.t->Send("k", 1, &se);
  acceptor.join();
  // Removed after both ends are done, so the whole first handshake falls under the setting. The
  // second connection below uses the same endpoint and must add nothing: the setting has to be
  // looked at for each connection and not just when the TLS context is made.
  q7tunable.Unset("ssl.keylog.file");
  EXPECT_FALSE(se.Test()) << ErrText(se);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = harness::ReadFile(log);
  // Key log lines begin with a label such as CLIENT_RANDOM, so this shows that secrets were really
  // written and not merely that the file was created.
  EXPECT_NE(text.find("CLIENT_"), std::string::npos) << text;
  // Unasked, nothing more is written.
  size_t before = text.size();
  std::thread again([&] {
    Error ae;
    std::unique_ptr<NetTransport> s2(ep->Accept(nullptr, &ae));
    char buf[8];
    Error re;
    if (s2) s2->Receive(buf, sizeof(buf), &re);
  });
  Client second(Port("ssl:"));
  ASSERT_TRUE(second.t);
  Error se2;
  second.t->Send("k", 1, &se2);
  again.join();
  EXPECT_EQ(harness::ReadFile(log).size(), before);
}

// A peer that goes quiet once the session is up: the transfer ends at the
// wait limit, or when the caller's keep-alive object says it gave up.
TEST_F(OwnServer, QuietPeerAfterTheHandshakeEndsAtTheWaitLimitOrOnBreak) {
  ASSERT_FALSE(e.Test()) << ErrText(e);
  for (bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive);
    // Keeps the server's end open until the client has its result. If the thread returned earlier,
    // its transport would close and the client would see the end of the stream instead of reaching
    // its limit.
    std::promise<void> clientDone;
    std::thread acceptor([&, done = clientDone.get_future()] {
      Error ae;
      std::unique_ptr<NetTransport> server(ep->Accept(nullptr, &ae));
      if (!server) return;
      char buf[8];
      Error re;
      // Reads the client's one byte, which completes the handshake on this side; after that the
      // server sends nothing.
      server->Receive(buf, 1, &re);
      done.wait();
    });
    // The two rounds end the wait in different ways: the first through the limit of one second,
    // the second through the break object with no such limit set.
    if (!keepAlive) q7tunable.Set("net.maxwait=1");
    Client client(Port("ssl:"));
    Error se, re;
    int n = 0;
    GivesUpSoon giveUp;
    // Tests the pointer instead of asserting, because an ASSERT would leave the function with the
    // thread still running, and destroying a thread that was not joined ends the process. The
    // assertion follows after the join.
    if (client.t) {
      client.t->Send("k", 1, &se);
      if (keepAlive) client.t->SetBreak(&giveUp);
      char buf[8];
      n = client.t->Receive(buf, sizeof(buf), &re);
    }
    q7tunable.Unset("net.maxwait");
    clientDone.set_value();
    acceptor.join();
    ASSERT_TRUE(client.t) << ErrText(client.e);
    EXPECT_FALSE(se.Test()) << ErrText(se);
    EXPECT_EQ(n, -1);
    if (keepAlive) {
      EXPECT_TRUE(re.CheckIds(MsgRpc::Break)) << ErrText(re);
      EXPECT_NE(ErrText(re).find("TCP receive interrupted by client."), std::string::npos) << ErrText(re);
    } else {
      EXPECT_TRUE(re.CheckIds(MsgRpc::MaxWait)) << ErrText(re);
      EXPECT_NE(ErrText(re).find("TCP receive exceeded maximum configured duration of 1 seconds."), std::string::npos)
          << ErrText(re);
    }
    client.t->Close();
  }
}

TEST_F(OwnServer, NothingToMoveReturnsAtOnceAndCloseEndsTheSessionOnce) {
  ASSERT_FALSE(e.Test()) << ErrText(e);
  std::thread acceptor([&] {
    Error ae;
    std::unique_ptr<NetTransport> server(ep->Accept(nullptr, &ae));
    if (!server) return;
    char buf[8];
    Error re;
    // The client sends no data, so this read runs the server's side of the handshake and then
    // lasts until the client closes.
    server->Receive(buf, sizeof(buf), &re);  // until the client closes
  });
  Client client(Port("ssl:"));
  ASSERT_TRUE(client.t) << ErrText(client.e);
  // ProtocolVersion belongs to NetSslTransport and not to its base. The cast holds because an
  // endpoint made with the "ssl:" prefix connects with that type.
  auto* tls = static_cast<NetSslTransport*>(client.t.get());
  Error he;
  tls->DoHandshake(&he);
  ASSERT_FALSE(he.Test()) << ErrText(he);
  EXPECT_STRNE(tls->ProtocolVersion(), "");

  // Neither bytes to send nor room to receive: nothing to wait for.
  NetIoPtrs none;
  Error se, re;
  // Must return zero with no error on either side; waiting on the socket here would hang, since
  // neither end is about to send.
  EXPECT_EQ(tls->SendOrReceive(none, &se, &re), 0);
  EXPECT_FALSE(se.Test() || re.Test());

  tls->Close();
  // Close frees the session, so there is no version to report any more. The second Close then
  // finds nothing left to end and must not free it again.
  EXPECT_STREQ(tls->ProtocolVersion(), "");
  tls->Close();
  acceptor.join();
}

// The protocol versions come from the tunables when the process makes its
// TLS contexts, once; so each case runs in a process of its own, both ends
// in it, and prints what the handshake gave.
TEST_F(OwnServer, VersionTunablesChooseTheProtocol) {
  ASSERT_FALSE(e.Test()) << ErrText(e);
  // In this style the child process starts the test program afresh and runs this test from its
  // beginning. A plain fork would inherit TLS contexts that earlier tests had already made, and
  // the tunables would come too late.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The outcome is the highest version both ends allow. In the second case the server stops at 1.1
  // while the client starts at 1.2, so there is none and the handshake is refused. In the last the
  // server goes up to 1.3 but the client stops at 1.2, which gives TLSv1.2.
  const struct {
    const char* tunables;
    const char* outcome;
  } cases[] = {
      // Both ends lowered: an old protocol is reached only when asked for.
      {"ssl.tls.version.min=10,ssl.tls.version.max=11", "TLSv1.1"},
      // A server lowered alone: the client keeps its own minimum.
      {"ssl.tls.version.min=10,ssl.tls.version.max=11,ssl.client.tls.version.min=12", "refused"},
      {"ssl.tls.version.max=13", "TLSv1.3"},
      {"ssl.tls.version.max=13,ssl.client.tls.version.max=12", "TLSv1.2"},
  };
  // Runs in the child process only and ends it, so it does not return to the test. The tunables
  // are set before the first connection, while the contexts do not exist yet.
  auto handshake = [this](const char* tunables) {
    q7tunable.Set(tunables);
    std::thread acceptor([&] {
      Error ae;
      std::unique_ptr<NetTransport> server(ep->Accept(nullptr, &ae));
      if (server) server->DoHandshake(&ae);
    });
    Client client(Port("ssl:"));
    // Starts from the connect error, so a client that could not even connect counts as refused and
    // the null transport is not touched.
    Error he = client.e;
    if (client.t) client.t->DoHandshake(&he);
    std::string outcome =
        he.Test() ? "refused" : static_cast<NetSslTransport*>(client.t.get())->ProtocolVersion();
    if (client.t) client.t->Close();
    acceptor.join();
    // Written to standard error because that is the stream EXPECT_EXIT compares with its pattern.
    fprintf(stderr, "outcome <%s>\n", outcome.c_str());
    fflush(stderr);
    // This process is the death test's own run of the test: its fixture's
    // folder (a key in it) is not removed by an exit that runs no
    // destructors.
    std::error_code ec;
    std::filesystem::remove_all(tmp.path(), ec);
    std::_Exit(0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunables);
    EXPECT_EXIT(handshake(c.tunables), ::testing::ExitedWithCode(0), std::string("outcome <") + c.outcome + ">");
  }
}

// Peers that send what our own listener never sends: session tickets after
// a TLS 1.3 handshake (OpenSSL's default is two), which arrive while the
// client has a request queued and no reply to read yet. Every exchange
// runs under a wait limit (so a stall fails instead of hanging) and the
// whole run under a processor-time guard far above its real cost (so a
// loop that spins until the wait limit fails too).

double ThreadCpuSeconds() {
  // Counts the processor time of the calling thread alone. A server running in another thread or
  // process is left out, so the figure shows whether the client's own loop was spinning.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr int kExchangeWaitMs = 20000;
constexpr double kCpuGuardSeconds = 8.0;

// The client as the message layer drives it: a buffered stream that hands
// the transport its queued bytes and its room to receive together. After
// the handshake it gives what the server sends unasked (TLS 1.3 session
// tickets) a moment to arrive, so the first request is queued while they
// wait to be read. Each line is sent and the peer's reply read back; the
// first failure is returned, or "" when every reply matched.
std::string ExchangeLines(std::unique_ptr<NetTransport> t, int count,
                          const std::function<std::string(std::string)>& reply, std::string* version) {
  Error he;
  // Done explicitly so that the version can be read and the tickets can arrive before any request
  // is queued.
  t->DoHandshake(&he);
  if (he.Test()) return "handshake: " + ErrText(he);
  *version = static_cast<NetSslTransport*>(t.get())->ProtocolVersion();
  pollfd unasked{t->GetFd(), POLLIN, 0};
  // Returns as soon as something can be read, or after half a second. The result is not used: a
  // peer that sends no tickets runs into the time limit, and that is a normal case.
  poll(&unasked, 1, 500);
  t->SetMaxWait(kExchangeWaitMs);
  // The stream takes over the transport and `t` is null from here on, so everything that needs the
  // transport itself stands above this line.
  NetBuffer stream(t.release());
  for (int i = 0; i < count; ++i) {
    // Varies the length of the padding: 0, 37, 74 and so on up to 296 for the ninth line, then 33
    // for the tenth, so that requests of many sizes are tried.
    std::string line = "exchange " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 37 % 300), 'x');
    // The reply is worked out before the newline is added to the line, because a reversing peer
    // leaves the newline at the end: "ab" comes back as "ba" and a newline.
    std::string expected = reply(line) + "\n";
    line += "\n";
    Error se, re;
    stream.Send(line.data(), static_cast<int>(line.size()), &re, &se);
    // Pushes the request out of the buffer. Without it the line could stay there while the client
    // waits for a reply to it.
    stream.Flush(&re, &se);
    if (se.Test() || re.Test()) return "exchange " + std::to_string(i) + " send: " + ErrText(se) + ErrText(re);
    std::string got(expected.size(), '\0');
    // Asks for exactly as many bytes as the reply should have, so anything less means that the
    // stream ended or failed before the reply was complete.
    if (stream.Receive(got.data(), static_cast<int>(got.size()), &re, &se) != static_cast<int>(got.size()))
      return "exchange " + std::to_string(i) + " receive: " + (re.Test() ? ErrText(re) : "end of stream");
    if (got != expected) return "exchange " + std::to_string(i) + " got " + got;
  }
  stream.Close();
  return "";
}

// A TLS 1.3 echo server on plain OpenSSL, in a thread, with its default
// session tickets.
class TicketingServer {
 public:
  TicketingServer() {
    ctx = SSL_CTX_new(TLS_server_method());
    // With 1.3 as the minimum a client cannot fall back to 1.2, where tickets are sent within the
    // handshake and the case under test would not arise.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx, 2);
    // Failures are recorded with ADD_FAILURE because the ASSERT macros return from the function,
    // which a constructor does not allow. Construction goes on and the test fails either way.
    if (SSL_CTX_use_certificate_file(ctx, Certs().selfCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, Certs().selfKey.c_str(), SSL_FILETYPE_PEM) != 1)
      ADD_FAILURE() << "cannot load the test certificate";
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in `addr` is zero, so the system picks one, and getsockname then writes the chosen
    // port back into the same structure.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on the loopback address";
    port = ntohs(addr.sin_port);
    // Started last, since the thread uses the context and the listening socket at once.
    server = std::thread([this] { Serve(); });
  }
  ~TicketingServer() {
    // Wakes the thread if it is still waiting in accept because no client came. The socket and the
    // context are released after the join, as the thread may use both until then.
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);
    SSL_CTX_free(ctx);
  }
  std::string Port() const { return "ssl:127.0.0.1:" + std::to_string(port); }
  std::string version;

 private:
  void Serve() {
    // Serves a single connection and then ends, so each test needs a server of its own.
    int s = accept(listener, nullptr, nullptr);
    if (s < 0) return;
    // A bound on a client that stops talking, so the thread always ends.
    timeval limit{60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    if (SSL_accept(ssl) == 1) {
      version = SSL_get_version(ssl);
      char buf[4096];
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof(buf));
        // SSL_write by default reports success only when the whole buffer is written, so any other
        // count is a failure and ends the echo.
        if (n <= 0 || SSL_write(ssl, buf, n) != n) break;
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
    // SSL_set_fd does not hand the socket over, so SSL_free leaves it open and it is closed here.
    close(s);
  }

  SSL_CTX* ctx = nullptr;
  int listener = -1;
  int port = 0;
  std::thread server;
};

TEST(TlsTransport, SessionTicketsAfterATls13HandshakeDoNotHoldTheQueuedRequest) {
  TicketingServer server;
  double cpuBefore = ThreadCpuSeconds();
  Client client(server.Port());
  ASSERT_TRUE(client.t) << ErrText(client.e);
  std::string version;
  // The peer echoes, so the expected reply is the line itself. The transport moves into the
  // function, and `client.t` is null afterwards.
  std::string failure = ExchangeLines(std::move(client.t), 50, [](std::string s) { return s; }, &version);
  double cpu = ThreadCpuSeconds() - cpuBefore;
  EXPECT_EQ(failure, "");
  EXPECT_LT(cpu, kCpuGuardSeconds);
  EXPECT_EQ(version, "TLSv1.3");
  EXPECT_EQ(server.version, "TLSv1.3");
}

// The openssl command's own server, reversing each line it receives.
class OpensslServer {
 public:
  explicit OpensslServer(const std::vector<std::string>& options) {
    std::string outPath = dir / "s_server.out";
    // Port 0 lets the system choose, one accepted connection ends the command, and -rev makes it
    // send each line back reversed.
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "0", "-naccept", "1", "-rev",
                                     "-cert", Certs().selfCert, "-key", Certs().selfKey};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so the options are inserted beforehand: adding
    // to the vector later could move the strings and leave the pointers dangling.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input comes from /dev/null so that the command cannot read the test's own. Its output goes
    // to a file, in which the constructor then looks for the port.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The listening line names the port the system chose: "ACCEPT [::]:<port>".
    for (int waited = 0; pid > 0 && waited < 200 && !port; ++waited) {
      std::string text = harness::ReadFile(outPath);
      size_t at = text.find("ACCEPT ");
      size_t end = at == std::string::npos ? at : text.find('\n', at);
      // Waits for the end of the line, since the file may be read while the port is half written.
      // The last colon before the newline is the one in front of the port, as the address itself
      // may contain colons: "[::]:40123" gives 40123.
      if (end != std::string::npos) {
        port = atoi(text.c_str() + text.rfind(':', end) + 1);
        break;
      }
      // At most 200 rounds of 50 ms, so about ten seconds. After that the port stays 0, which the
      // test checks.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~OpensslServer() {
    // This guard matters: kill with -1 would signal every process the user is allowed to signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    // Collects the child so that it does not remain as a zombie. If it has already ended after its
    // one connection, its number stays reserved until this call, so the signal above cannot reach
    // another process.
    waitpid(pid, &status, 0);
  }
  std::string Port() const { return "ssl:127.0.0.1:" + std::to_string(port); }
  harness::TempDir dir;
  pid_t pid = -1;
  int port = 0;
};

bool HaveOpensslCommand() {
  harness::RunResult r = harness::RunProgram("/bin/sh", {.args = {"-c", "command -v openssl"}});
  return r.status == 0;
}

// `version` and `tickets` are passed to the openssl command as they stand; `name` becomes part of
// the test's name.
struct OpensslCase {
  const char* name;
  const char* version;
  const char* tickets;
};

class AgainstOpensslServer : public ::testing::TestWithParam<OpensslCase> {};

TEST_P(AgainstOpensslServer, ManyExchangesEachWithinTheWaitLimit) {
  // Skips instead of failing, because the command is a tool of the machine and not part of the
  // library under test.
  if (!HaveOpensslCommand()) GTEST_SKIP() << "no openssl command";
  const OpensslCase& c = GetParam();
  OpensslServer server({c.version, "-num_tickets", c.tickets});
  // Without a process or a port there is nothing to connect to, so the test stops here and does
  // not report a misleading connection error.
  ASSERT_GT(server.pid, 0);
  ASSERT_GT(server.port, 0);
  double cpuBefore = ThreadCpuSeconds();
  Client client(server.Port());
  ASSERT_TRUE(client.t) << ErrText(client.e);
  std::string version;
  std::string failure = ExchangeLines(
      std::move(client.t), 8, [](std::string s) { return std::string(s.rbegin(), s.rend()); }, &version);
  double cpu = ThreadCpuSeconds() - cpuBefore;
  EXPECT_EQ(failure, "");
  EXPECT_LT(cpu, kCpuGuardSeconds);
  // One side is made a std::string so that the texts are compared; two plain character pointers
  // would compare as addresses.
  EXPECT_EQ(version, c.version == std::string("-tls1_3") ? "TLSv1.3" : "TLSv1.2");
}

INSTANTIATE_TEST_SUITE_P(VersionsAndTickets, AgainstOpensslServer,
                         ::testing::Values(OpensslCase{"tls12_tickets", "-tls1_2", "2"},
                                           OpensslCase{"tls12_no_tickets", "-tls1_2", "0"},
                                           OpensslCase{"tls13_tickets", "-tls1_3", "2"},
                                           OpensslCase{"tls13_no_tickets", "-tls1_3", "0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
