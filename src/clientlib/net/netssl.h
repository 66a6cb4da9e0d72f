// TLS endpoint and transport: TCP connections whose bytes pass through an
// OpenSSL session. The handshake runs on first use without blocking in the
// library (select with bounded slices, so its time limit holds), and the
// connecting side keeps the server's certificate and key fingerprint for
// the known-host check.
#pragma once

#include "clientlib/net/netsslcredentials.h"
#include "clientlib/net/nettcp.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

class NetSslEndPoint : public NetTcpEndPoint {
 public:
  explicit NetSslEndPoint(Error* e) : NetTcpEndPoint(e) {}
  void GetExpiration(StrBuf& buf) override;
  ~NetSslEndPoint() override;
  void GetMyFingerprint(StrBuf& value) override;
  void SetCipherList(const StrPtr* s) override { customCipherList = s ? StrBuf(*s) : StrBuf(); }
  void SetCipherSuites(const StrPtr* s) override { customCipherSuites = s ? StrBuf(*s) : StrBuf(); }
  void Listen(Error* e) override;
  void ListenCheck(Error* e) override;
  NetTransport* Connect(Error* e) override;
  NetTransport* Accept(KeepAlive* keepAlive, Error* e) override;
  int IsSSL() override { return 1; }
  void MoreSocketSetup(int sock, AddrType type, Error* e) override;

 private:
  NetSslCredentials* serverCredentials = nullptr;
  StrBuf customCipherList;
  StrBuf customCipherSuites;
};

class NetSslTransport : public NetTcpTransport {
 public:
  NetSslTransport(int sock, bool accepted, const StrPtr* cipherList = nullptr, const StrPtr* cipherSuites = nullptr);
  NetSslTransport(int sock, bool accepted, const NetSslCredentials& cred, const StrPtr* cipherList = nullptr,
                  const StrPtr* cipherSuites = nullptr);
  ~NetSslTransport() override;
  void ClientMismatch(Error* e) override;
  void DoHandshake(Error* e) override;
  void Close() override;
  void GetEncryptionType(StrBuf& value) override { value = cipherSuite; }
  void GetPeerFingerprint(StrBuf& value) override;
  NetSslCredentials* GetPeerCredentials() override { return &credentials; }
  int SendOrReceive(NetIoPtrs& io, Error* se, Error* re) override;

  void SslClientInit(Error* e);
  void SslServerInit(StrPtr* listenAddress, Error* e);
  // The session's negotiated protocol, for diagnostics and tests ("" without one).
  const char* ProtocolVersion() const;

  static const char* GetSslErrorName(int code);
  static void GetVersionString(StrBuf& out, unsigned long version);
  static void ValidateRuntimeVsCompiletimeSSLVersion(Error* e);
  static bool CheckCtxErrors(const char* step, Error* e);

 private:
  bool SslHandshake(Error* e);
  void FreeSession();
  StrBuf PortString() const { return portParser.String(); }

  BIO* bio = nullptr;
  SSL* ssl = nullptr;
  StrBuf cipherSuite;
  bool clientNotSsl = false;
  NetSslCredentials credentials;
  const StrPtr* customCipherList = nullptr;
  const StrPtr* customCipherSuites = nullptr;

  static SSL_CTX* sServerCtx;
  static SSL_CTX* sClientCtx;
};
