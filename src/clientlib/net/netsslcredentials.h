// One side's TLS identity: own key and certificate read from (or generated
// into) the credentials folder, or the peer certificate a handshake
// delivered, with its verification record and key fingerprint. The
// fingerprint (SHA-1 of the DER public key as "AB:CD:..." pairs) is what the
// trust file records for a server, so it stays the same when a certificate
// is renewed with the same key.
#pragma once

#include <vector>

#include "clientlib/support/strbuf.h"

class Error;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;
struct stack_st_X509;

class NetSslCredentials {
 public:
  explicit NetSslCredentials(bool test = false);
  NetSslCredentials(const NetSslCredentials& rhs);
  NetSslCredentials& operator=(const NetSslCredentials& rhs);
  ~NetSslCredentials();

  // Own credentials.
  void ReadCredentials(Error* e);
  void GenerateCredentials(Error* e);
  void HaveCredentials(Error* e);
  void GetCredentialFilepaths(StrBuf& keyFile, StrBuf& certFile) const;
  void ValidateSslDir(Error* e);
  void ValidateCredentialFiles(Error* e);
  void CompareDirUid(Error* e);
  void CompareFileUids(Error* e);
  void ValidateCertDateRange(X509* cert, Error* e);
  void GetExpiration(StrBuf& buf);
  // Reads config.txt of the credentials folder into the generation fields.
  void ParseConfig(Error* e);

  EVP_PKEY* GetPrivateKey() { return privateKey; }
  X509* GetCertificate() { return certificate; }
  const StrPtr* GetFingerprint() const { return &fingerprint; }
  X509* GetChain(int i) const { return i >= 0 && i < static_cast<int>(chain.size()) ? chain[i] : nullptr; }
  int ChainCount() const { return static_cast<int>(chain.size()); }
  void SetOwnCert(bool v) { ownCert = v; }
  void SetOwnKey(bool v) { ownKey = v; }
  void SetCertC(const StrBuf& v) { certC = v; }
  void SetCertCN(const StrBuf& v) { certCN = v; }
  void SetCertL(const StrBuf& v) { certL = v; }
  void SetCertO(const StrBuf& v) { certO = v; }
  void SetCertST(const StrBuf& v) { certST = v; }
  void SetSslDir(const StrPtr* dir) { sslDir = dir ? StrBuf(*dir) : StrBuf(); }
  int GetCertEX() const { return certEX; }
  int GetCertSV() const { return certSV; }
  int GetCertUnits() const { return certUNITS; }

  // Peer credentials.
  void SetCertificate(X509* cert, stack_st_X509* peerChain, X509_STORE* store, Error* e);
  void GetFingerprintFromCert(Error* e);
  bool IsSelfSigned() const;
  void ValidateChain(bool ignoreChainErrors, Error* e);
  void ValidateSubject(const StrPtr* name, const StrPtr* address, Error* e);
  // The verification result recorded for a chain depth (-1: not examined).
  int GetVerify(int depth) const {
    return depth >= 0 && depth < static_cast<int>(verify.size()) ? verify[depth] : -1;
  }
  void SetCertValid(int depth, int code, X509* cert);

  static int verify_callback(int ok, X509_STORE_CTX* ctx);
  static int GetSSLVerifyCbIdx();

 private:
  void FreeOwned();
  void MakeSslCredentials(Error* e);
  void WriteCredentials(Error* e);
  void Describe(int depth, int code, StrBuf& out);

  EVP_PKEY* privateKey = nullptr;
  X509* certificate = nullptr;
  std::vector<X509*> chain;
  std::vector<int> verify;
  StrBuf fingerprint;
  StrBuf certC, certCN, certST, certL, certO;
  int certEX = 730;
  int certSV = 0;
  int certUNITS = 86400;
  bool ownKey = false;
  bool ownCert = false;
  StrBuf sslDir;
};
