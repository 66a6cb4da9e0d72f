/*
 * Holds a TLS private key, certificate and issuer chain, and either loads them from a directory,
 * creates a self-signed pair there, or takes a peer's certificate and judges it. The local path
 * checks directory and file ownership and modes before reading PEM files, then derives a
 * fingerprint from the public key. On the peer path, SetCertificate runs the library's chain
 * verification with a callback that records one result per depth; ValidateChain later turns that
 * record into an error, and ValidateSubject matches names. Two ownership flags decide what is
 * freed, because copies and peer certificates are borrowed. Errors accumulate in the caller's
 * Error object, which is tested between steps.
 */
#include "clientlib/net/netsslcredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "clientlib/msgs/msgos.h"
#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netsettings.h"
#include "clientlib/net/netutils.h"
#include "clientlib/net/sslapi.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/hostenv.h"

namespace {


// These names are resolved under sslDir. The key and certificate must both exist for a load, while
// the config file is optional and read only during generation.
const char* const kKeyFile = "privatekey.txt";
const char* const kCertFile = "certificate.txt";
const char* const kConfigFile = "config.txt";

// The TLS library, loaded on first use; null after reporting why it cannot be.
const SslApi* Lib(Error* e) { return SslApi::Load("the TLS credentials", e); }

// Formats the newest entry of OpenSSL's per-thread error queue, then empties the queue so that
// stale entries are not blamed for a later failure. A second call for the same failure therefore
// yields empty text.
StrBuf OpenSslErrorText(const SslApi& lib) {
  StrBuf out;
  unsigned long code = lib.ERR_peek_last_error();
  if (code) {
    char buf[256];
    lib.ERR_error_string_n(code, buf, sizeof(buf));
    out.Set(buf);
  }
  lib.ERR_clear_error();
  return out;
}

// Only writes a debug line, and only at SSL debug level 1 or above; the error itself stays with
// the caller, which still has to return.
void Failed(const char* step, Error* e) {
  if (SslLevel() >= 1) {
    StrBuf text;
    if (e->Test()) e->Fmt(text);
    q7debug.printf("%s Failed: %s\n", step, text.Text());
  }
}

StrBuf OneLineName(const SslApi& lib, X509_NAME* name) {
  StrBuf out;
  if (!name) return out;
  BIO* mem = lib.BIO_new(lib.BIO_s_mem());
  if (!mem) return out;
  lib.X509_NAME_print_ex(mem, name, 0, XN_FLAG_ONELINE);
  char* data = nullptr;
  // BIO_CTRL_INFO returns a pointer into the memory BIO's own buffer, which is not
  // null-terminated. The length must therefore be passed along, and the text taken before
  // BIO_free.
  long n = lib.BIO_ctrl(mem, BIO_CTRL_INFO, 0, &data);
  if (n > 0) out.Set(data, static_cast<int>(n));
  lib.BIO_free(mem);
  return out;
}

// Renders a certificate time through a memory BIO, as OneLineName does for names. A null time or a
// failed print gives an empty string, so callers need no separate error path.
StrBuf AsnTime(const SslApi& lib, const ASN1_TIME* t) {
  StrBuf out;
  if (!t) return out;
  BIO* mem = lib.BIO_new(lib.BIO_s_mem());
  if (!mem) return out;
  if (lib.ASN1_TIME_print(mem, t)) {
    char* data = nullptr;
    long n = lib.BIO_ctrl(mem, BIO_CTRL_INFO, 0, &data);
    if (n > 0) out.Set(data, static_cast<int>(n));
  }
  lib.BIO_free(mem);
  return out;
}

// The verification failures that come from building the chain (an issuer
// that is missing, not trusted, or self-signed) rather than from a
// certificate that is bad in itself.
bool IsChainBuildingError(int code) {
  switch (code) {
    case 2: case 18: case 19: case 20: case 21: case 22: case 26: case 79:
      return true;
    default:
      return false;
  }
}

// Appends the one certificate field that explains the failure: the issuer for a missing issuer, or
// the date bound that was broken. Other codes, including 0, add nothing, so callers test the
// length before printing.
void CertificateErrorDetails(const SslApi& lib, X509* cert, int code, StrBuf& out) {
  if (!cert) return;
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      out << "issuer= " << OneLineName(lib, lib.X509_get_issuer_name(cert));
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      out << "notBefore=" << AsnTime(lib, lib.X509_get0_notBefore(cert));
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      out << "notAfter=" << AsnTime(lib, lib.X509_get0_notAfter(cert));
      break;
    default:
      break;
  }
}

// Process-wide slot number under which a verification context carries its NetSslCredentials
// object. It is allocated once through the flag below and stays -1 until then.
int g_verifyIdx = -1;
std::once_flag g_verifyIdxOnce;

// Owner and exact permission bits of a path, without following a link at
// its end (a link in place of a key file is refused as not secure).
bool StatPath(const StrBuf& path, struct stat& st) { return lstat(path.Text(), &st) == 0; }

// Adds a slash only where one is needed: "/a" and "/a/" both give "/a/config.txt". An empty
// directory gives the bare name, which is relative to the working directory.
StrBuf Join(const StrBuf& dir, const char* name) {
  StrBuf out(dir);
  if (out.Length() && out.Text()[out.Length() - 1] != '/') out << "/";
  out << name;
  return out;
}

// Strips blanks, tabs and line ends from both sides. For "  ab \n", b is 2 and e is 3, so two
// characters are kept; input that is all white space gives an empty string.
StrBuf Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return StrBuf();
  size_t e = s.find_last_not_of(" \t\r\n");
  std::string t = s.substr(b, e - b + 1);
  return StrBuf(t.c_str());
}

}  // namespace

// The verify record starts as five slots of -1, where -1 means that no result was recorded for
// that depth. Test mode returns before the host name or the environment is consulted, so its
// values don't depend on the machine.
NetSslCredentials::NetSslCredentials(bool test)
    : verify(5, -1), certC("US"), certST("CA"), certL("Fernhollow"), certO("Tarnwell Autogen Cert") {
  if (test) {
    certCN.Set("TestHost");
    sslDir.Set("/tmp/4kssldir");
    return;
  }
  StrBuf host;
  if (HostEnv().GetHost(host)) certCN.Set(host);
  Enviro enviro;
  if (const StrPtr* service = Enviro::GetCachedServerName()) enviro.BeServer(service);
  if (const char* dir = enviro.Get("Q7SSLDIR")) sslDir.Set(dir);
}

// Copies the raw key and certificate pointers without duplicating the objects or taking a
// reference, so the source must outlive the copy's use of them. Verification results are not
// carried over; the copy starts with an unrecorded state.
NetSslCredentials::NetSslCredentials(const NetSslCredentials& rhs)
    : privateKey(rhs.privateKey),
      certificate(rhs.certificate),
      chain(rhs.chain),
      verify(5, -1),
      fingerprint(rhs.fingerprint),
      certC(rhs.certC),
      certCN(rhs.certCN),
      certST(rhs.certST),
      certL(rhs.certL),
      certO(rhs.certO),
      certEX(rhs.certEX),
      sslDir(rhs.sslDir) {}

// The self-assignment test is essential, since FreeOwned would otherwise release the very objects
// about to be copied. Afterwards this object is a borrower: both flags are false, and the
// right-hand side keeps whatever ownership it had.
NetSslCredentials& NetSslCredentials::operator=(const NetSslCredentials& rhs) {
  if (this == &rhs) return *this;
  FreeOwned();
  privateKey = rhs.privateKey;
  certificate = rhs.certificate;
  chain = rhs.chain;
  ownKey = ownCert = false;
  fingerprint = rhs.fingerprint;
  certC = rhs.certC;
  certCN = rhs.certCN;
  certST = rhs.certST;
  certL = rhs.certL;
  certO = rhs.certO;
  certEX = rhs.certEX;
  sslDir = rhs.sslDir;
  return *this;
}

NetSslCredentials::~NetSslCredentials() { FreeOwned(); }

// Frees what is owned and merely forgets what is borrowed. ownCert covers the certificate and its
// chain together, and chain entries may be null because SetCertValid can leave gaps. Clearing the
// pointers and flags makes a second call harmless, and the library is touched only when something
// is owned.
void NetSslCredentials::FreeOwned() {
  if (ownKey && privateKey) SslApi::Get().EVP_PKEY_free(privateKey);
  privateKey = nullptr;
  if (ownCert) {
    if (certificate) SslApi::Get().X509_free(certificate);
    for (X509* c : chain)
      if (c) SslApi::Get().X509_free(c);
  }
  certificate = nullptr;
  chain.clear();
  ownKey = ownCert = false;
}

void NetSslCredentials::GetCredentialFilepaths(StrBuf& keyFile, StrBuf& certFile) const {
  keyFile = Join(sslDir, kKeyFile);
  certFile = Join(sslDir, kCertFile);
}

// The fingerprint is required along with the key and certificate, so a pair whose fingerprint was
// not computed counts as no credentials.
void NetSslCredentials::HaveCredentials(Error* e) {
  if (!privateKey || !certificate || !fingerprint.Length()) e->Set(MsgRpc::SslNoCredentials);
}

// Requires an existing directory with mode exactly 0700 or 0500, owned by the effective user. The
// 07777 mask keeps the setuid, setgid and sticky bits in the comparison, so 02700 is refused just
// as 0750 is. Because stat is used, a link to a suitable directory is accepted.
void NetSslCredentials::ValidateSslDir(Error* e) {
  struct stat st {};
  if (!sslDir.Length() || stat(sslDir.Text(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    e->Set(MsgRpc::SslBadDir);
    Failed("NetSslCredentials::ValidateSslDir", e);
    return;
  }
  int perm = st.st_mode & 07777;
  if (perm != 0700 && perm != 0500) {
    e->Set(MsgRpc::SslBadFsSecurity);
    Failed("NetSslCredentials::ValidateSslDir", e);
    return;
  }
  CompareDirUid(e);
}

// Compares with the effective user id, the identity under which files are opened. A directory that
// cannot be examined is reported as having a bad owner.
void NetSslCredentials::CompareDirUid(Error* e) {
  struct stat st {};
  if (stat(sslDir.Text(), &st) != 0 || st.st_uid != geteuid()) e->Set(MsgRpc::SslCredsBadOwner);
}

void NetSslCredentials::CompareFileUids(Error* e) {
  StrBuf key, cert;
  GetCredentialFilepaths(key, cert);
  struct stat ks {}, cs {};
  if (!StatPath(key, ks) || !StatPath(cert, cs) || ks.st_uid != geteuid() || cs.st_uid != geteuid()) {
    e->Set(MsgRpc::SslCredsBadOwner);
    return;
  }
  CompareDirUid(e);
}

// Checks existence, then ownership, then type and mode, so the first problem found decides the
// message. An error already present on entry is kept and nothing is checked. Since StatPath does
// not follow links, a link fails the regular-file test.
void NetSslCredentials::ValidateCredentialFiles(Error* e) {
  if (e->Test()) return;
  StrBuf key, cert;
  GetCredentialFilepaths(key, cert);
  struct stat ks {}, cs {};
  if (!StatPath(key, ks) || !StatPath(cert, cs)) {
    e->Set(MsgRpc::SslBadKeyFile);
    return;
  }
  CompareFileUids(e);
  if (e->Test()) return;
  for (const struct stat* st : {&ks, &cs}) {
    int perm = st->st_mode & 07777;
    if (!S_ISREG(st->st_mode) || (perm != 0600 && perm != 0400)) {
      e->Set(MsgRpc::SslBadFsSecurity);
      return;
    }
  }
}

// X509_cmp_current_time returns 0 for a time it cannot parse, and both comparisons count 0 as a
// failure, so an unreadable date is rejected like an expired one. A null certificate gives the
// same error.
void NetSslCredentials::ValidateCertDateRange(X509* cert, Error* e) {
  const SslApi* lib = Lib(e);
  if (!lib) return;
  // Strictly inside the range: notBefore earlier than now, notAfter later.
  if (!cert || lib->X509_cmp_current_time(lib->X509_get0_notBefore(cert)) >= 0 ||
      lib->X509_cmp_current_time(lib->X509_get0_notAfter(cert)) <= 0)
    e->Set(MsgRpc::SslCertBadDates);
}

void NetSslCredentials::GetExpiration(StrBuf& buf) {
  buf.Clear();
  if (!certificate) return;
  const SslApi& lib = SslApi::Get();
  buf = AsnTime(lib, lib.X509_get0_notAfter(certificate));
}

// Replaces the held credentials with those on disk: first the key, then the leaf certificate, then
// any further certificates in the same file as the chain. A failure after the old credentials are
// released can leave a partly filled object, so callers must look at the Error before using it.
void NetSslCredentials::ReadCredentials(Error* e) {
  StrBuf keyPath, certPath;
  GetCredentialFilepaths(keyPath, certPath);
  ValidateSslDir(e);
  if (e->Test()) return;
  ValidateCredentialFiles(e);
  if (e->Test()) {
    Failed("NetSslCredentials::ReadCredentials ValidateCredentialFiles", e);
    return;
  }
  const SslApi* lib = Lib(e);
  if (!lib) return;
  // Placed after the directory and file checks and the library load, so a failure in any of those
  // leaves the earlier credentials in place.
  FreeOwned();
  FILE* fp = fopen(keyPath.Text(), "re");
  if (!fp) {
    e->Net("fopen", keyPath.Text());
    e->Set(MsgRpc::SslBadKeyFile);
    return;
  }
  privateKey = lib->PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr);
  fclose(fp);
  ownKey = true;
  if (!privateKey) {
    e->Set(MsgOs::Net2) << "NetSslCredentials::ReadCredentials PEM_read_PrivateKey" << OpenSslErrorText(*lib) << ""
                        << "";
    e->Set(MsgRpc::SslBadKeyFile);
    return;
  }
  // Only RSA, EC, Ed25519 and Ed448 keys are accepted. A rejected key remains held and owned, and
  // is freed by the next FreeOwned.
  int type = lib->EVP_PKEY_get_base_id(privateKey);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519 && type != EVP_PKEY_ED448) {
    e->Set(MsgRpc::SslKeyNotRSA);
    return;
  }
  fp = fopen(certPath.Text(), "re");
  if (!fp) {
    e->Net("fopen", certPath.Text());
    e->Set(MsgRpc::SslBadKeyFile);
    return;
  }
  // Set before parsing so that the early returns below leave the certificate and any chain entries
  // to FreeOwned.
  ownCert = true;
  certificate = lib->PEM_read_X509(fp, nullptr, nullptr, nullptr);
  if (!certificate) {
    fclose(fp);
    e->Set(MsgOs::Net2) << "NetSslCredentials::ReadCredentials PEM_read_X509" << OpenSslErrorText(*lib) << "" << "";
    e->Set(MsgRpc::SslBadKeyFile);
    return;
  }
  ValidateCertDateRange(certificate, e);
  // Reads further PEM certificates until the reader returns null or a date check fails; a bad leaf
  // date means the loop never runs. An extra certificate with bad dates is still pushed, so that
  // it is freed along with the chain.
  while (!e->Test()) {
    X509* extra = lib->PEM_read_X509(fp, nullptr, nullptr, nullptr);
    if (!extra) break;
    ValidateCertDateRange(extra, e);
    chain.push_back(extra);
  }
  lib->ERR_clear_error();  // the end of the file reads as "no start line"
  fclose(fp);
  if (e->Test()) return;
  GetFingerprintFromCert(e);
}

// Overrides the certificate fields from "name = value" lines. A file that cannot be opened is not
// an error and leaves the current values. Each line is split at its first '=', so "O=a=b" sets the
// value "a=b".
void NetSslCredentials::ParseConfig(Error* e) {
  FILE* fp = fopen(Join(sslDir, kConfigFile).Text(), "re");
  if (!fp) return;
  char line[4096];
  while (fgets(line, sizeof(line), fp)) {
    std::string s(line);
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    StrBuf name = Trim(s.substr(0, eq));
    StrBuf value = Trim(s.substr(eq + 1));
    std::string n(name.Text());
    // A comment line that contains '=' gets this far: "# CN=x" yields the name "# CN", which the
    // leading '#' excludes.
    if (n.empty() || n[0] == '#') continue;
    if (n == "C") certC = value;
    else if (n == "CN") certCN = value;
    else if (n == "ST") certST = value;
    else if (n == "L") certL = value;
    else if (n == "O") certO = value;
    else if (n == "EX") {
      // strtol gives 0 when there are no digits, so non-numeric text fails the lower bound along
      // with zero and negative values. The upper bound protects the cast to int.
      long v = strtol(value.Text(), nullptr, 10);
      if (v < 1 || v > INT_MAX) {
        e->Set(MsgRpc::SslCfgExpire) << value;
        break;
      }
      certEX = static_cast<int>(v);
    } else if (n == "SV") {
      // A start offset in days from the moment of generation; MakeSslCredentials multiplies it by
      // 86400. UNITS does not apply to it.
      certSV = static_cast<int>(strtol(value.Text(), nullptr, 10));
    } else if (n == "UNITS") {
      // Stored as seconds per unit, so that the lifetime is simply EX times UNITS: EX=2 with
      // UNITS=hours gives 7200 seconds.
      std::string u(value.Text());
      if (u == "secs") certUNITS = 1;
      else if (u == "mins") certUNITS = 60;
      else if (u == "hours") certUNITS = 3600;
      else if (u == "days") certUNITS = 86400;
      else {
        e->Set(MsgRpc::SslCfgUnits) << value;
        break;
      }
    } else if (SslLevel() >= 1) {
      q7debug.printf("NetSslCredentials::ParseConfig unknown option %s\n", n.c_str());
    }
  }
  fclose(fp);
  // Tested after the loop because EX and UNITS may come in either order. Dividing avoids the
  // overflow being tested for: with days, INT_MAX / 86400 is 24855, so 24855 days pass and 24856
  // are refused.
  if (!e->Test() && certEX > INT_MAX / certUNITS) e->Set(MsgRpc::SslCfgExpire) << certEX;
}

// Builds an RSA key and a self-signed certificate in memory, doing nothing if both are already
// held. Lib must succeed first, as each later step goes through the loaded library.
void NetSslCredentials::MakeSslCredentials(Error* e) {
  if (privateKey && certificate) return;
  const SslApi* lib = Lib(e);
  if (!lib) return;
  // Every failing step leaves through here, so that a half-built pair is released and both
  // pointers return to null.
  auto fail = [&](const char* step) {
    e->Net(step, "failed");
    e->Set(MsgRpc::SslCertGen);
    if (privateKey) lib->EVP_PKEY_free(privateKey);
    if (certificate) lib->X509_free(certificate);
    privateKey = nullptr;
    certificate = nullptr;
  };
  privateKey = lib->EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(4096));
  if (!privateKey) return fail("EVP_RSA_gen");
  certificate = lib->X509_new();
  if (!certificate) return fail("X509_new");
  // X.509 versions are encoded from zero, so 2 means version 3.
  if (!lib->X509_set_version(certificate, 2)) return fail("X509_set_version");
  if (!lib->ASN1_INTEGER_set(lib->X509_get_serialNumber(certificate), 1)) return fail("ASN1_INTEGER_set");
  if (!lib->X509_gmtime_adj(lib->X509_getm_notBefore(certificate), static_cast<long>(certSV) * 86400))
    return fail("X509_gmtime_adj");
  // The lifetime counts from now, not from notBefore, so moving the start with SV does not move
  // the end.
  if (!lib->X509_gmtime_adj(lib->X509_getm_notAfter(certificate), static_cast<long>(certUNITS) * certEX))
    return fail("X509_gmtime_adj");
  if (!lib->X509_set_pubkey(certificate, privateKey)) return fail("X509_set_pubkey");
  // The returned name belongs to the certificate, so entries added to it change the certificate
  // directly and it must not be freed here.
  X509_NAME* name = lib->X509_get_subject_name(certificate);
  const std::pair<const char*, const StrBuf*> fields[] = {
      {"C", &certC}, {"ST", &certST}, {"L", &certL}, {"O", &certO}, {"CN", &certCN}};
  for (const auto& [field, value] : fields)
    if (!lib->X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(value->Text()), -1, -1, 0))
      return fail("X509_NAME_add_entry_by_txt");
  // Using the subject as issuer makes the certificate self-signed. The name is copied, so this has
  // to follow the loop that fills in the subject.
  if (!lib->X509_set_issuer_name(certificate, name)) return fail("X509_set_issuer_name");
  // Signing comes last because the signature covers the fields set above; a change made after it
  // would invalidate the certificate.
  if (!lib->X509_sign(certificate, privateKey, lib->EVP_sha1())) return fail("X509_sign");
}

// Writes the key first, then the certificate. If the second write fails the key file is removed,
// because GenerateCredentials refuses a directory that holds either file and a leftover key would
// block a retry.
void NetSslCredentials::WriteCredentials(Error* e) {
  StrBuf keyPath, certPath;
  GetCredentialFilepaths(keyPath, certPath);
  const SslApi& lib = SslApi::Get();
  // Created owner-only and exclusively: the key is never readable by others,
  // not even for the moment between creating and restricting the file.
  auto write = [&](const StrBuf& path, bool key) {
    int fd = open(path.Text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!fp) {
      if (fd >= 0) close(fd);
      e->Net("fopen", path.Text());
      if (!key) e->Set(MsgRpc::SslCertGen);
      return false;
    }
    int ok = key ? lib.PEM_write_PrivateKey(fp, privateKey, nullptr, nullptr, 0, nullptr, nullptr)
                 : lib.PEM_write_X509(fp, certificate);
    // fflush must precede fsync: it moves stdio's buffer to the kernel, and fsync then forces that
    // data to disk. A failure of either counts as a failed write, and the partial file is removed.
    if (fflush(fp) != 0 || fsync(fd) != 0) ok = 0;
    fclose(fp);
    if (!ok) {
      unlink(path.Text());
      e->Net(key ? "PEM_write_PrivateKey" : "PEM_write_X509", path.Text());
      e->Set(MsgRpc::SslCertGen);
      return false;
    }
    // The umask may have removed bits from the mode given to open. This restores exactly 0600, one
    // of the two modes that ValidateCredentialFiles accepts.
    chmod(path.Text(), 0600);
    return true;
  };
  if (!write(keyPath, true)) return;
  if (!write(certPath, false)) unlink(keyPath.Text());
}

// Creates a new pair in sslDir and never replaces an existing one: if either file name is taken,
// even by a dangling link, it stops. ParseConfig has to run before MakeSslCredentials, which reads
// the fields it sets.
void NetSslCredentials::GenerateCredentials(Error* e) {
  ValidateSslDir(e);
  if (e->Test()) return;
  StrBuf keyPath, certPath;
  GetCredentialFilepaths(keyPath, certPath);
  struct stat st {};
  if (lstat(keyPath.Text(), &st) == 0 || lstat(certPath.Text(), &st) == 0) {
    e->Set(MsgRpc::SslDirHasCreds);
    return;
  }
  ParseConfig(e);
  if (e->Test()) return;
  MakeSslCredentials(e);
  if (e->Test()) return;
  WriteCredentials(e);
  if (e->Test()) return;
  // From here on FreeOwned releases the generated key and certificate.
  ownKey = ownCert = true;
}

// Hashes the DER encoding of the public key structure with SHA-1 and writes it as colon-separated
// hex. Since only the key is hashed, a renewed certificate that keeps its key keeps its
// fingerprint.
void NetSslCredentials::GetFingerprintFromCert(Error* e) {
  if (!certificate) {
    e->Set(MsgRpc::SslNoCredentials);
    return;
  }
  const SslApi* lib = Lib(e);
  if (!lib) return;
  X509_PUBKEY* pub = lib->X509_get_X509_PUBKEY(certificate);
  // With a null output pointer i2d_X509_PUBKEY only reports the encoded size, which is checked
  // before the buffer is allocated.
  int len = pub ? lib->i2d_X509_PUBKEY(pub, nullptr) : 0;
  if (len <= 0 || len > 20480) {
    e->Net("GetFingerprintFromCert cert zero or too big", "failed");
    e->Set(MsgRpc::SslGetPubKey);
    return;
  }
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  // The call advances p past the bytes it writes, so the digest below starts from der.data()
  // instead. A length that differs from the first pass is treated as an error.
  if (lib->i2d_X509_PUBKEY(pub, &p) != len) {
    e->Net("GetFingerprintFromCert OVERRUN", "failed");
    e->Set(MsgRpc::SslGetPubKey);
    return;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (!lib->EVP_Digest(der.data(), der.size(), md, &mdLen, lib->EVP_sha1(), nullptr) || mdLen != 20) {
    e->Net("GetFingerprintFromCert EVP_Digest", "failed");
    e->Set(MsgRpc::SslGetPubKey);
    return;
  }
  static const char hex[] = "0123456789ABCDEF";
  fingerprint.Clear();
  // The high four bits pick the first digit and the low four the second: 0x4F becomes "4F". Twenty
  // bytes make 40 digits and 19 colons, 59 characters in all.
  for (unsigned int i = 0; i < mdLen; ++i) {
    if (i) fingerprint << ":";
    char pair[3] = {hex[md[i] >> 4], hex[md[i] & 15], 0};
    fingerprint << pair;
  }
}

// SetCertificate stores the object under this index and verify_callback fetches it with the same
// one. call_once keeps concurrent first users from allocating two different indexes.
int NetSslCredentials::GetSSLVerifyCbIdx() {
  std::call_once(g_verifyIdxOnce, [] {
    g_verifyIdx =
        SslApi::Get().CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509_STORE_CTX, 0, nullptr, nullptr, nullptr, nullptr);
  });
  return g_verifyIdx;
}

// Records one verification result. Depth 0 is the peer's own certificate, held in certificate, so
// issuers are shifted by one: depth 2 goes to verify[2] and chain[1], and chain[0] stays null if
// depth 1 has not been seen. A later result for the same depth replaces the earlier one.
void NetSslCredentials::SetCertValid(int depth, int code, X509* cert) {
  if (depth < 0 || depth > 100) return;  // a peer's chain is bounded by the library; keep the record so
  if (depth >= static_cast<int>(verify.size())) verify.resize(depth + 1, -1);
  verify[depth] = code;
  if (depth >= 1) {
    if (static_cast<int>(chain.size()) < depth) chain.resize(depth, nullptr);
    chain[depth - 1] = cert;
  }
}

// Called by the library during X509_verify_cert. It recovers the object from the context, stores 0
// for a pass or the error code for a failure, and returns ok unchanged. Returning a failure as it
// came makes the library stop verifying, so depths not yet visited keep -1.
int NetSslCredentials::verify_callback(int ok, X509_STORE_CTX* ctx) {
  const SslApi& lib = SslApi::Get();
  auto* self = static_cast<NetSslCredentials*>(lib.X509_STORE_CTX_get_ex_data(ctx, GetSSLVerifyCbIdx()));
  if (!self) return ok;
  X509* cert = lib.X509_STORE_CTX_get_current_cert(ctx);
  int code = lib.X509_STORE_CTX_get_error(ctx);
  int depth = lib.X509_STORE_CTX_get_error_depth(ctx);
  self->SetCertValid(depth, ok ? 0 : code, cert);
  if (SslLevel() >= 2) {
    StrBuf line;
    line << "depth=" << depth << " "
         << (cert ? OneLineName(lib, lib.X509_get_subject_name(cert)) : StrBuf(" <no cert>"));
    q7debug.printf("%s\n", line.Text());
    if (!ok) q7debug.printf("verify error:num=%d:%s\n", code, lib.X509_verify_cert_error_string(code));
    StrBuf details;
    CertificateErrorDetails(lib, cert, code, details);
    if (details.Length()) q7debug.printf("%s\n", details.Text());
    if (ok) q7debug.printf("verify return:%d\n", ok);
  }
  return ok;
}

// Adopts a peer's certificate without taking ownership, so the caller must keep it alive while
// this object uses it. Bad dates or a failed fingerprint leave certificate null. Chain failures
// are not reported through e; they go into the verify record for ValidateChain, and without a
// store no verification runs.
void NetSslCredentials::SetCertificate(X509* cert, stack_st_X509* peerChain, X509_STORE* store, Error* e) {
  if (!cert) {
    e->Set(MsgRpc::SslNoCredentials);
    return;
  }
  const SslApi* lib = Lib(e);
  if (!lib) return;
  // Clears results of an earlier certificate, which would otherwise be read as belonging to this
  // one.
  std::fill(verify.begin(), verify.end(), -1);
  // Releases the old certificate and chain as FreeOwned would, but keeps the private key. This
  // must happen before ownCert is cleared below.
  if (ownCert) {
    if (certificate) lib->X509_free(certificate);
    for (X509* c : chain)
      if (c) lib->X509_free(c);
  }
  chain.clear();
  certificate = cert;
  ownCert = false;
  ValidateCertDateRange(certificate, e);
  if (e->Test()) {
    certificate = nullptr;
    return;
  }
  GetFingerprintFromCert(e);
  if (e->Test()) {
    certificate = nullptr;
    fingerprint.Clear();
    return;
  }
  if (!store) return;
  X509_STORE_CTX* ctx = lib->X509_STORE_CTX_new();
  if (!ctx) return;
  if (lib->X509_STORE_CTX_init(ctx, store, cert, peerChain)) {
    // The callback and the object pointer are set after X509_STORE_CTX_init, which initializes
    // both fields, and before X509_verify_cert, which uses them.
    lib->X509_STORE_CTX_set_verify_cb(ctx, verify_callback);
    lib->X509_STORE_CTX_set_ex_data(ctx, GetSSLVerifyCbIdx(), this);
    lib->X509_verify_cert(ctx);  // the outcome is read from the record
  }
  lib->X509_STORE_CTX_free(ctx);
  // A failed verification can leave entries in the error queue, which a later TLS call on this
  // thread could mistake for its own.
  lib->ERR_clear_error();
}

// Judged from the verify record, not by comparing names: there is a result at depth 0 and none at
// depth 1. It is false until a verification has recorded something.
bool NetSslCredentials::IsSelfSigned() const { return GetVerify(0) != -1 && GetVerify(1) == -1; }

// Undoes the shift made by SetCertValid, taking depth 0 from certificate and depth d from chain
// entry d - 1.
void NetSslCredentials::Describe(int depth, int code, StrBuf& out) {
  X509* cert = depth == 0 ? certificate : GetChain(depth - 1);
  out << "depth=" << depth << " ";
  if (!cert) {
    out << " <no cert>";
    return;
  }
  const SslApi& lib = SslApi::Get();
  out << OneLineName(lib, lib.X509_get_subject_name(cert));
  StrBuf details;
  CertificateErrorDetails(lib, cert, code, details);
  if (details.Length()) out << " " << details;
}

// Walks the record from the leaf upward and reports the first failure that is not ignored. An
// ignored chain-building error does not end the walk, so a different failure at a greater depth is
// still reported.
void NetSslCredentials::ValidateChain(bool ignoreChainErrors, Error* e) {
  if (SslLevel() >= 2) q7debug.printf("NetSslCredentials::ValidateChain checking for verify errors\n");
  if (e->Test()) return;
  for (int d = 0;; ++d) {
    int code = GetVerify(d);
    if (code == 0) continue;
    // An unrecorded depth ends the walk only beyond the end of the chain. If only depth 2 was
    // recorded, chain has two entries, so depths 0 and 1 are passed over and the code at depth 2
    // is still found.
    if (code == -1) {
      if (static_cast<int>(chain.size()) < d + 1) return;
      continue;
    }
    const SslApi* lib = Lib(e);
    if (!lib) return;
    StrBuf desc;
    Describe(d, code, desc);
    bool chainError = IsChainBuildingError(code);
    if (ignoreChainErrors && chainError) {
      if (SslLevel() >= 2)
        q7debug.printf("%s ignoring failure: %s: %s %s\n", "NetSslCredentials::ValidateChain",
                       lib->X509_verify_cert_error_string(code), lib->X509_verify_cert_error_string(code), desc.Text());
      continue;
    }
    char codeText[256];
    lib->ERR_error_string_n(static_cast<unsigned long>(code), codeText, sizeof(codeText));
    e->Set(MsgOs::Net2) << "NetSslCredentials::ValidateChain X509_verify_cert" << codeText
                        << lib->X509_verify_cert_error_string(code) << desc;
    e->Set(chainError ? MsgRpc::SslCertBadChain : MsgRpc::SslCertBad);
    return;
  }
}

// Accepts the certificate if its common name equals the name or address, if a wildcard common name
// covers the name, or if a subject alternative name matches. With no certificate, or neither name
// nor address, it returns without an error. CCompare returns 0 on equality, hence the negations.
void NetSslCredentials::ValidateSubject(const StrPtr* name, const StrPtr* address, Error* e) {
  if (!certificate || (!name && !address)) return;
  const SslApi* lib = Lib(e);
  if (!lib) return;
  if (SslLevel() >= 2) q7debug.printf("NetSslCredentials::ValidateSubject checking for subject match\n");
  // Zero-filled so that a certificate without a common name gives an empty string.
  char cnBuf[256] = {};
  lib->X509_NAME_get_text_by_NID(lib->X509_get_subject_name(certificate), NID_commonName, cnBuf, sizeof(cnBuf));
  StrBuf cn(cnBuf);
  if ((name && !StrPtr::CCompare(name->Text(), cn.Text())) || (address && !StrPtr::CCompare(address->Text(), cn.Text()))) {
    if (SslLevel() >= 2) q7debug.printf("NetSslCredentials::ValidateSubject matched: CN == %s\n", cn.Text());
    return;
  }
  // A wildcard stands for exactly one leading label of the name.
  if (name && cn.Length() > 2 && cn.Text()[0] == '*' && cn.Text()[1] == '.') {
    // For "*.example.com", "build.example.com" leaves ".example.com" from its first dot and
    // matches, while "x.build.example.com" leaves ".build.example.com" and does not.
    const char* dot = strchr(name->Text(), '.');
    if (dot && !strcmp(dot, cn.Text() + 1)) {
      if (SslLevel() >= 2)
        q7debug.printf("NetSslCredentials::ValidateSubject matched: Wildcard CN (%s) == %s\n", cn.Text(), name->Text());
      return;
    }
  }
  auto* names =
      static_cast<GENERAL_NAMES*>(lib->X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(names);
  bool matched = false;
  for (int i = 0; names && i < lib->OPENSSL_sk_num(stack) && !matched && !e->Test(); ++i) {
    const auto* g = static_cast<const GENERAL_NAME*>(lib->OPENSSL_sk_value(stack, i));
    if (g->type == GEN_DNS && name) {
      const char* text = reinterpret_cast<const char*>(lib->ASN1_STRING_get0_data(g->d.dNSName));
      int len = lib->ASN1_STRING_length(g->d.dNSName);
      // ASN.1 strings carry their own length and may contain a zero byte. A 12-byte name with a
      // zero at offset 5 gives strnlen 5, and is refused as malformed instead of being compared as
      // a shorter name.
      if (static_cast<int>(strnlen(text, static_cast<size_t>(len))) != len) {
        e->Set(MsgRpc::SslCertMalformed);
        break;
      }
      matched = !StrPtr::CCompare(std::string(text, static_cast<size_t>(len)).c_str(), name->Text());
      if (matched && SslLevel() >= 2) q7debug.printf("NetSslCredentials::ValidateSubject matched: SAN == %s\n", name->Text());
    } else if (g->type == GEN_IPADD && address) {
      int len = lib->ASN1_STRING_length(g->d.iPAddress);
      // The address is stored as raw bytes: 4 for IPv4 and 16 for IPv6. It is converted to text so
      // that it can be compared with the caller's address string.
      if (len != 4 && len != 16) {
        e->Set(MsgRpc::SslCertMalformed);
        break;
      }
      StrBuf ip;
      NetUtils::IpBytesToStr(lib->ASN1_STRING_get0_data(g->d.iPAddress), len == 16, ip);
      matched = !StrPtr::CCompare(ip.Text(), address->Text());
      if (matched && SslLevel() >= 2) q7debug.printf("NetSslCredentials::ValidateSubject matched: SAN == %s\n", ip.Text());
    }
  }
  // The loop leaves by break, not return, so that the decoded list is freed on the malformed paths
  // too.
  if (names) lib->GENERAL_NAMES_free(names);
  if (matched || e->Test()) return;
  e->Set(MsgRpc::SslCertBadSubject) << cn << (name ? StrBuf(*name) : StrBuf());
}
