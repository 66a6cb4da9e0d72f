/*
 * Carries the connection over TLS for both the connecting and the accepting side, with the library
 * reached through SslApi. An endpoint's Connect or Accept makes a transport and sets up its side's
 * context, which is built once under a mutex and shared by the process. The handshake waits until
 * the first SendOrReceive, which then moves bytes both ways and waits on the socket only for what
 * the library asked for. Close ends the session before the socket. The library queues errors per
 * thread, so the queue is cleared before each handshake, read or write call.
 */
#include "clientlib/net/netssl.h"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netsettings.h"
#include "clientlib/net/sslapi.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

// Null until the first successful SslServerInit or SslClientInit; after that every session of that
// side is made from the same context.
SSL_CTX* NetSslTransport::sServerCtx = nullptr;
SSL_CTX* NetSslTransport::sClientCtx = nullptr;

namespace {


// Held for the whole of either init, so two threads opening their first connections cannot both
// build a context.
std::mutex g_ctxMutex;

// Strong key exchange with authenticated encryption first; the older
// ciphers stay after them for servers that offer nothing else.
const char* const kClientCipherList =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:AES256-SHA:CAMELLIA256-SHA:HIGH:!aNULL:!eNULL:!MD5";

// The library cuts a longer message to the buffer and still ends it with a null.
StrBuf ErrText(unsigned long code) {
  char buf[256];
  SslApi::Get().ERR_error_string_n(code, buf, sizeof(buf));
  return StrBuf(buf);
}

// Taken from the steady clock, so a change of the system's time neither shortens nor stretches a
// timeout.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The key log is per thread: it is opened for each line, owner-only, and
// only when the setting names a file (from the environment or the command
// line; configuration files cannot set it).
void KeyLog(const SSL*, const char* line) {
  StrBuf path = q7tunable.GetString("ssl.keylog.file");
  if (!path.Length()) return;
  static std::once_flag warned;
  std::call_once(warned, [&] {
    fprintf(stderr, "Warning: TLS session keys are being written to %s (ssl.keylog.file).\n", path.Text());
  });
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_APPEND
  // puts each line at the end of what other connections have written.
  int fd = open(path.Text(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // The open may have found an existing file, to which the 0600 mode did not apply. Keys are
  // written only to a regular file owned by the effective user, after access for group and others
  // is removed.
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && S_ISREG(st.st_mode)) {
    if (st.st_mode & 077) fchmod(fd, 0600);
    // The line and its newline go out in one write, so that lines appended by other threads do not
    // land between them.
    std::string text(line);
    text += "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
  }
  close(fd);
}

// Pairs a protocol version as the settings write it, 12 for TLS 1.2, with the option that turns
// that version off.
struct VersionOpt {
  int version;
  uint64_t option;
  const char* name;
};
const VersionOpt kVersions[] = {
    {10, SSL_OP_NO_TLSv1, "NO_TLSv1.0"},
    {11, SSL_OP_NO_TLSv1_1, "NO_TLSv1.1"},
    {12, SSL_OP_NO_TLSv1_2, "NO_TLSv1.2"},
    {13, SSL_OP_NO_TLSv1_3, "NO_TLSv1.3"},
};

// Logs one setup step from level 3 up. It peeks at the error queue rather than taking from it, so
// that CheckCtxErrors can still find and report the same error.
void Step(const char* role, const char* step, bool ok) {
  if (SslLevel() < 3) return;
  if (ok)
    q7debug.printf("NetSslTransport::Ssl%sInit %s: Successfully called\n", role, step);
  else
    q7debug.printf("NetSslTransport::Ssl%sInit %s Failed: %s\n", role, step,
                   ErrText(SslApi::Get().ERR_peek_last_error()).Text());
}

// Builds a context for the role "Client" or "Server"; the role picks the version settings and
// labels the log lines. The caller owns the result, which is null when the library could not make
// one.
SSL_CTX* CreateAndInitializeSslContext(const SslApi& lib, const char* role) {
  SSL_CTX* ctx = lib.SSL_CTX_new(lib.TLS_method());
  Step(role, "SSL_CTX_new", ctx != nullptr);
  if (!ctx) return nullptr;
  // Partial writes let SSL_write return once some of the data is sent, which is why SendOrReceive
  // advances sendPtr by the returned count. The moving buffer mode allows a write to be retried
  // from another address, as the caller may have moved its buffer between calls.
  lib.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  lib.SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
  bool client = !strcmp(role, "Client");
  int min = Tunable("ssl.tls.version.min");
  int max = Tunable("ssl.tls.version.max");
  if (client) {
    // The client's own setting wins when it is set, and its default applies when neither setting
    // is. Only a general setting standing alone reaches the client: with just
    // ssl.tls.version.min=12 set, min stays 12.
    if (q7tunable.IsSet("ssl.client.tls.version.min") || !q7tunable.IsSet("ssl.tls.version.min"))
      min = Tunable("ssl.client.tls.version.min");
    if (q7tunable.IsSet("ssl.client.tls.version.max") || !q7tunable.IsSet("ssl.tls.version.max"))
      max = Tunable("ssl.client.tls.version.max");
  }
  // The minimum is held between 10 and 13, the versions in the table. The maximum needs only a
  // lower bound, since a larger value excludes nothing.
  if (min < 10) min = 10;
  if (min > 13) min = 13;
  if (max < 10) max = 10;
  if (SslLevel() >= 1) q7debug.printf("NetSslTransport::Ssl%sInit tlsmin=%d, tlsmax=%d\n", role, min, max);
  // Protocols older than TLS 1.2 are refused by the library's default
  // security level; they are reached only when a setting asks for them.
  if (min < 12 || max <= 11) lib.SSL_CTX_set_security_level(ctx, 0);
  // Turns off each version outside the range: with min 12 and max 13, TLS 1.0 and 1.1 are disabled
  // and the other two stay available.
  for (const VersionOpt& v : kVersions)
    if (v.version < min || v.version > max) {
      lib.SSL_CTX_set_options(ctx, v.option);
      Step(role, v.name, true);
    }
  if (Tunable("ssl.enable.etm") == 0) lib.SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
  // The callback reads the setting on each call, so a key log asked for
  // after the first connection is written too, and none is written unasked.
  lib.SSL_CTX_set_keylog_callback(ctx, KeyLog);
  return ctx;
}

// A failed read or write below the session: the library's queued error, the
// peer's end of the connection, or the system's error. Returns the value
// SendOrReceive returns.
int SyscallFailure(const char* op, int n, int err, unsigned long code, const ErrorId& failed, Error* e) {
  if (code) {
    // A queued library error explains more than errno does, so it is reported first. It returns 0,
    // while the two endings below return 1 with the error set.
    e->Net(op, ErrText(code).Text());
    e->Set(failed);
    return 0;
  }
  if (n == 0) {
    // The peer dropped the connection without ending the session.
    errno = ECONNRESET;
    StrBuf text;
    text << "SSL_" << op << " encountered an EOF.";
    e->Net(op, text.Text());
    return 1;
  }
  // The caller saved errno right after the failed call. It is put back because the library calls
  // made since may have changed it.
  errno = err;
  StrBuf text;
  e->Net(op, Error::StrError(text, err).Text());
  return 1;
}

}  // namespace

// NetSslEndPoint

NetSslEndPoint::~NetSslEndPoint() { delete serverCredentials; }

void NetSslEndPoint::GetExpiration(StrBuf& buf) {
  buf.Clear();
  if (serverCredentials) serverCredentials->GetExpiration(buf);
}

void NetSslEndPoint::GetMyFingerprint(StrBuf& value) {
  value.Clear();
  if (serverCredentials) value = *serverCredentials->GetFingerprint();
}

// The key and certificate are read before the socket starts to listen, so a server without usable
// credentials fails here rather than at its first client. Credentials already present are kept and
// not read again.
void NetSslEndPoint::Listen(Error* e) {
  isAccepted = false;
  if (!serverCredentials) {
    serverCredentials = new NetSslCredentials(false);
    serverCredentials->ReadCredentials(e);
    if (e->Test()) return;
  }
  NetTcpEndPoint::Listen(e);
}

void NetSslEndPoint::ListenCheck(Error* e) { e->Set(MsgRpc::SslInvalid) << ppaddr.String(); }

void NetSslEndPoint::MoreSocketSetup(int sock, AddrType, Error*) {
  if (q7debug.GetLevel(DT_NET) >= 1) q7debug.printf("NetSslEndPoint::MoreSocketSetup(%d)\n", sock);
}

// Opens the socket and prepares the client context, but exchanges no TLS messages yet. A transport
// is returned even when the context could not be set up: the caller has to test the error, and
// DoHandshake refuses to go on without a context.
NetTransport* NetSslEndPoint::Connect(Error* e) {
  int sock = BindOrConnect(AT_CONNECT, e);
  if (sock < 0) {
    e->Set(MsgRpc::TcpConnect) << ppaddr.HostPort();
    return nullptr;
  }
  // The library writes to the socket with plain writes, so a peer that has gone away would
  // otherwise raise SIGPIPE and end the process. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  NetSslTransport* t = new NetSslTransport(sock, false);
  t->SetPortParser(ppaddr);
  t->SetPeer(connected, connectedLen);
  t->SetForksAtOpen(forksBeforeSocket);
  t->SslClientInit(e);
  return t;
}

// Takes one waiting connection and wraps it in an accepting transport; the handshake itself runs
// later, at the first send or receive.
NetTransport* NetSslEndPoint::Accept(KeepAlive*, Error* e) {
  int t;
  do {
    // A signal can interrupt the wait without anything being wrong with the listening socket, so
    // the call is repeated.
    t = accept(s, nullptr, nullptr);
  } while (t < 0 && errno == EINTR);
  if (t < 0) {
    e->Net("accept", "socket");
    e->Set(MsgRpc::SslAccept) << ppaddr.String();
    return nullptr;
  }
  // Keeps programs started later by this process from inheriting the connection and holding it
  // open.
  fcntl(t, F_SETFD, FD_CLOEXEC);
  SetupSocket(t, GetSocketFamily(t), AT_LISTEN, e);
  static const NetSslCredentials kNone(true);
  // The transport receives pointers to the endpoint's cipher strings and reads them during the
  // handshake, so the endpoint must live at least that long.
  NetSslTransport* tr = new NetSslTransport(t, true, serverCredentials ? *serverCredentials : kNone,
                                            customCipherList.Length() ? &customCipherList : nullptr,
                                            customCipherSuites.Length() ? &customCipherSuites : nullptr);
  tr->SetPortParser(ppaddr);
  tr->SslServerInit(GetListenAddress(2), e);
  return tr;
}

// NetSslTransport

NetSslTransport::NetSslTransport(int sock, bool accepted, const StrPtr* cipherList, const StrPtr* cipherSuites)
    : NetTcpTransport(sock, accepted),
      cipherSuite("encrypted"),
      credentials(false),
      customCipherList(cipherList),
      customCipherSuites(cipherSuites) {}

NetSslTransport::NetSslTransport(int sock, bool accepted, const NetSslCredentials& cred, const StrPtr* cipherList,
                                 const StrPtr* cipherSuites)
    : NetTcpTransport(sock, accepted),
      cipherSuite("encrypted"),
      credentials(cred),
      customCipherList(cipherList),
      customCipherSuites(cipherSuites) {}

// The session has to be released here: once this destructor is done, the base class no longer
// reaches this class's Close.
NetSslTransport::~NetSslTransport() { Close(); }

// The index is the value SSL_get_error returns, so the order of the names must not change. Codes
// outside 0 to 12 give "(unknown)".
const char* NetSslTransport::GetSslErrorName(int code) {
  static const char* const names[] = {" (None)",          " (SSL_Protocol)", " (Want_Read)",
                                      " (Want_Write)",    " (Want_X509_Lookup)", " (Syscall)",
                                      " (Zero_Return)",   " (Want_Connect)", " (Want_Accept)",
                                      " (Want_Async)",    " (Want_Async_Job)", " (Want_Client_Hello_CB",
                                      " (Want_Retry_Verify"};
  return code >= 0 && code <= 12 ? names[code] : "(unknown)";
}

// Unpacks the library's packed number, with the major version in the top four bits and the next
// two parts in a byte each: 0x1010106f becomes "1.1.1".
void NetSslTransport::GetVersionString(StrBuf& out, unsigned long version) {
  out.Clear();
  out << static_cast<int>((version >> 28) & 0xf) << "." << static_cast<int>((version >> 20) & 0xff) << "."
      << static_cast<int>((version >> 12) & 0xff);
}

// Loads the library and refuses one older than 1.0.0. The compile-time version is only logged, not
// compared.
void NetSslTransport::ValidateRuntimeVsCompiletimeSSLVersion(Error* e) {
  const SslApi* lib = SslApi::Load("the connecting client", e);
  if (!lib) return;
  unsigned long runtime = lib->OpenSSL_version_num();
  if (SslLevel() >= 1) {
    StrBuf rt, ct;
    GetVersionString(rt, runtime);
    GetVersionString(ct, OPENSSL_VERSION_NUMBER);
    q7debug.printf("OpenSSL run-time version %s, compile-time version %s\n", rt.Text(), ct.Text());
  }
  // The shift drops the patch and status bits, so only the three main parts count: 0x0090819f
  // becomes 0x908, which is below 0x10000 and refused.
  if ((runtime >> 12) < (0x10000000UL >> 12)) e->Set(MsgRpc::SslLibMismatch) << "1.0.0";
}

// Empties the thread's error queue into the caller's error and tells whether anything was
// reported.
bool NetSslTransport::CheckCtxErrors(const char* step, Error* e) {
  if (!SslApi::Loaded()) return false;  // nothing can have failed in the library
  bool any = false;
  while (unsigned long code = SslApi::Get().ERR_get_error()) {
    // Reading PEM data until none is left ends with this "no start line" entry, so it is skipped
    // and does not count as a failure.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) continue;
    StrBuf text = ErrText(code);
    if (SslLevel() >= 2) q7debug.printf("%s: %s\n", step, text.Text());
    e->Set(MsgRpc::SslCtx) << text;
    any = true;
  }
  return any;
}

// Sets up the context for outgoing connections. Only the first success does the work: later calls
// return at once, so changes to the version or CA settings after that have no effect on it.
void NetSslTransport::SslClientInit(Error* e) {
  std::lock_guard<std::mutex> lock(g_ctxMutex);
  if (sClientCtx) return;
  const SslApi* lib = SslApi::Load("the connecting client", e);
  if (!lib) return;
  ValidateRuntimeVsCompiletimeSSLVersion(e);
  if (e->Test()) {
    if (SslLevel() >= 1)
      q7debug.printf("%s Version mismatch between compile OpenSSL version and runtime OpenSSL version.\n", Side());
    return;
  }
  sClientCtx = CreateAndInitializeSslContext(*lib, "Client");
  if (!sClientCtx) {
    e->Set(MsgRpc::SslCtx) << "the connecting client";
    return;
  }
  // Trust anchors for the chain check: the configured CA folder or file,
  // else the system's trusted roots.
  StrBuf caPath = q7tunable.GetString("ssl.client.ca.path");
  struct stat st {};
  bool loaded = false;
  if (caPath.Length() && stat(caPath.Text(), &st) == 0) {
    // A folder and a single file need different library calls. If the configured path is missing
    // or fails to load, the system's roots are used instead; if those fail too, that is only
    // logged and the context stays.
    loaded = S_ISDIR(st.st_mode) ? lib->SSL_CTX_load_verify_dir(sClientCtx, caPath.Text()) == 1
                                 : lib->SSL_CTX_load_verify_file(sClientCtx, caPath.Text()) == 1;
    if (!loaded && SslLevel() >= 1) q7debug.printf("NetSslTransport::SslClientInit loading %s failed\n", caPath.Text());
  }
  if (!loaded && lib->SSL_CTX_set_default_verify_paths(sClientCtx) != 1 && SslLevel() >= 1)
    q7debug.printf("NetSslTransport::SslClientInit loading the system's trusted roots failed\n");
  // A failed attempt at loading roots leaves entries in the queue, which a later check on this
  // thread would take for its own.
  lib->ERR_clear_error();
}

// Sets up the context for accepted connections from this transport's credentials. Later
// connections reuse it, together with the key, certificate and chain loaded the first time.
void NetSslTransport::SslServerInit(StrPtr*, Error* e) {
  std::lock_guard<std::mutex> lock(g_ctxMutex);
  if (sServerCtx) return;
  const SslApi* lib = SslApi::Load("the accepting server", e);
  if (!lib) return;
  credentials.ReadCredentials(e);
  if (e->Test()) {
    StrBuf text;
    e->Fmt(text);
    if (SslLevel() >= 1) q7debug.printf("%s Failed: %s\n", "NetSslTransport::SslServerInit ReadCredentials", text.Text());
    e->Set(MsgRpc::SslCtx) << "the accepting server";
    return;
  }
  SSL_CTX* ctx = CreateAndInitializeSslContext(*lib, "Server");
  if (!ctx) {
    e->Set(MsgRpc::SslCtx) << "the accepting server";
    return;
  }
  // The context is still local at this point, so a failure frees it and leaves sServerCtx null;
  // the next connection then tries again.
  if (lib->SSL_CTX_use_PrivateKey(ctx, credentials.GetPrivateKey()) != 1 ||
      lib->SSL_CTX_use_certificate(ctx, credentials.GetCertificate()) != 1) {
    CheckCtxErrors("NetSslTransport::SslServerInit", e);
    e->Set(MsgRpc::SslCtx) << "the accepting server";
    lib->SSL_CTX_free(ctx);
    return;
  }
  for (int i = 0; i < credentials.ChainCount(); ++i)
    if (X509* c = credentials.GetChain(i)) {
      // Adding a chain certificate hands one reference to the context without taking a new one.
      // The extra reference keeps the credentials' own copy valid after the context is freed.
      lib->X509_up_ref(c);
      lib->SSL_CTX_ctrl(ctx, SSL_CTRL_EXTRA_CHAIN_CERT, 0, c);
    }
  // The server does not ask its clients for a certificate.
  lib->SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Published only when fully configured, so no session can be made from a context without its key
  // or chain.
  sServerCtx = ctx;
}

const char* NetSslTransport::ProtocolVersion() const { return ssl ? SslApi::Get().SSL_get_version(ssl) : ""; }

// Only the connecting side learns a fingerprint from its peer; on an accepted connection the value
// is left empty.
void NetSslTransport::GetPeerFingerprint(StrBuf& value) {
  value.Clear();
  if (!isAccepted) value = *credentials.GetFingerprint();
}

// Looks at what the client sent first. If it was not TLS, clientNotSsl makes SendOrReceive use the
// plain transport from then on.
void NetSslTransport::ClientMismatch(Error* e) {
  PeekResults r = CheckForHandshake(t);
  if (r == PeekCleartext) {
    e->Set(MsgRpc::SslCleartext);
    clientNotSsl = true;
  } else if (r == PeekTimeout && SslLevel() >= 1) {
    q7debug.printf("%s NetSslTransport::ClientMismatch peek failed or timed out\n", Side());
  }
}

// The socket stays open, because its BIO was made with BIO_NOCLOSE; closing it is left to
// NetTcpTransport::Close. Calling this without a session does nothing.
void NetSslTransport::FreeSession() {
  if (ssl) SslApi::Get().SSL_free(ssl);  // frees the attached BIO too
  ssl = nullptr;
  bio = nullptr;
}

// Creates the session on the shared context, runs the handshake and, when connecting, takes in the
// server's certificate. It does nothing if a session exists or the socket is closed. After a
// failure there is no session again, and the error is set.
void NetSslTransport::DoHandshake(Error* e) {
  if (ssl || t < 0) return;
  SSL_CTX* ctx = isAccepted ? sServerCtx : sClientCtx;
  if (!ctx) {
    if (!e->Test()) e->Set(MsgRpc::SslCtx) << (isAccepted ? "the accepting server" : "the connecting client");
    return;
  }
  const SslApi& lib = SslApi::Get();
  // Frees the session first, then adds a general error only if nothing more exact was reported.
  auto fail = [&] {
    FreeSession();
    if (!e->Test()) {
      if (isAccepted)
        e->Set(MsgRpc::SslAcceptFailed) << PortString() << "";
      else
        e->Set(MsgRpc::SslConnectFailed) << PortString() << "" << "";
    }
  };
  ssl = lib.SSL_new(ctx);
  if (!ssl) {
    e->Net("NetSslTransport::DoHandshake SSL_new", ErrText(lib.ERR_get_error()).Text());
    lastRead = 1;
    return fail();
  }
  if (isAccepted) {
    // A list given by the endpoint comes first, then the choice made by ssl.secondary.suite. This
    // list governs TLS 1.2 and older; TLS 1.3 suites are set separately below.
    const char* list = customCipherList ? customCipherList->Text()
                       : Tunable("ssl.secondary.suite") == 1 ? "CAMELLIA256-SHA"
                                                             : "AES256-SHA";
    lib.SSL_set_cipher_list(ssl, list);
    // With zero tickets, a TLS 1.3 server sends no session tickets after the handshake.
    lib.SSL_set_num_tickets(ssl, 0);
    if (customCipherSuites) lib.SSL_set_ciphersuites(ssl, customCipherSuites->Text());
  } else {
    lib.SSL_set_cipher_list(ssl, kClientCipherList);
    StrBuf host(portParser.Host());
    // A port string such as "1666" has no host, so "localhost" is sent as the server name.
    if (!host.Length()) host.Set("localhost");
    lib.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host.Text());
  }
  if (SslLevel() >= 2) {
    q7debug.printf("List of Cipher Suites supported:\n");
    const auto* ciphers = reinterpret_cast<const OPENSSL_STACK*>(lib.SSL_get_ciphers(ssl));
    for (int i = 0; ciphers && i < lib.OPENSSL_sk_num(ciphers); ++i)
      q7debug.printf("  Priority %d: %s\n", i + 1,
                     lib.SSL_CIPHER_get_name(static_cast<const SSL_CIPHER*>(lib.OPENSSL_sk_value(ciphers, i))));
  }
  bio = lib.BIO_new_socket(t, BIO_NOCLOSE);
  if (!bio) {
    e->Net("NetSslTransport::DoHandshake BIO_new_socket", ErrText(lib.ERR_get_error()).Text());
    lastRead = 1;
    return fail();
  }
  // The session now owns the BIO, used for both directions, and frees it in FreeSession.
  lib.SSL_set_bio(ssl, bio, bio);
  bool blocking = Tunable("ssl.handshake.blocking") == 1;
  // On a blocking socket the library waits inside the handshake call itself. Nonblocking mode is
  // restored before the result is looked at, so a failure does not leave the socket blocking.
  if (blocking) SetBlocking(true);
  bool ok = SslHandshake(e);
  if (blocking) SetBlocking(false);
  if (!ok) return fail();
  if (isAccepted) return;
  // The certificate stays owned by the session; the credentials refer to it.
  X509* cert = lib.SSL_get0_peer_certificate(ssl);
  // The credentials receive the certificate, the chain and the context's store of trusted roots.
  // An error reported there ends the session just as a failed handshake does.
  credentials.SetCertificate(cert, lib.SSL_get_peer_cert_chain(ssl), lib.SSL_CTX_get_cert_store(ctx), e);
  if (e->Test()) return fail();
  if (SslLevel() >= 1)
    q7debug.printf("NetSslTransport::DoHandshake %s certificate received\n",
                   credentials.IsSelfSigned() ? "self-signed" : "chain");
}

// Repeats the accept or connect call until it finishes, fails or runs out of time, waiting between
// tries for the socket direction the library named. Returns false with the error set.
bool NetSslTransport::SslHandshake(Error* e) {
  const SslApi& lib = SslApi::Get();
  const char* const side = isAccepted ? "accept" : "connect";
  long long timeout = static_cast<long long>(Tunable("ssl.client.timeout")) * 1000;
  int maxWait = GetMaxWait();
  // The handshake limit is in milliseconds, and a longer net.maxwait extends it only if that was
  // chosen. With ssl.client.timeout at 30 and a chosen wait of 60000, the limit becomes 60000.
  if (maxWait > timeout && MaxWaitChosen()) timeout = maxWait;
  // One wait lasts at most half a second, so the time limit is checked regularly: a maxWait of 200
  // is used as it is, while 0 or 60000 gives 500.
  int poll = maxWait >= 1 && maxWait <= 500 ? maxWait : 500;
  long long counter = 0;
  int wantRd = 0, wantWr = 0;
  auto failWith = [&](const char* reason, unsigned long code, int err) {
    StrBuf text;
    if (code) {
      text = ErrText(code);
    } else {
      Error::StrError(text, err);
      errno = err;
      e->Net(side, text.Text());
    }
    if (isAccepted)
      e->Set(MsgRpc::SslAcceptFailed) << reason << text;
    else
      e->Set(MsgRpc::SslConnectFailed) << PortString() << reason << text;
    return false;
  };
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left from earlier work
    // could turn a plain retry into a failure.
    lib.ERR_clear_error();
    int r = isAccepted ? lib.SSL_accept(ssl) : lib.SSL_connect(ssl);
    unsigned long code = lib.ERR_peek_error();
    // Saved at once, before the calls below can change it.
    int err = errno;
    if (lib.SSL_is_init_finished(ssl) || r == 1) return true;
    int kind = lib.SSL_get_error(ssl, r);
    if (SslLevel() >= 3) q7debug.printf("%s SslHandshake(0) r=%d error=%d%s\n", Side(), r, kind, GetSslErrorName(kind));
    bool wait = false;
    switch (kind) {
      case SSL_ERROR_NONE:
        return true;
      // Wait for exactly what the library asked for: a wait that also
      // took a ready write side would return at once while the peer's
      // reply is still on its way.
      case SSL_ERROR_WANT_READ:
        wantRd = 1;
        wantWr = 0;
        wait = true;
        break;
      case SSL_ERROR_WANT_WRITE:
        wantRd = 0;
        wantWr = 1;
        wait = true;
        break;
      case SSL_ERROR_WANT_CONNECT:
      case SSL_ERROR_WANT_ACCEPT:
        wantRd = wantWr = 1;
        wait = true;
        break;
      case SSL_ERROR_SYSCALL:
        // An interrupted or not yet ready call is not a failure; SSL_want tells which direction to
        // wait for before trying again.
        if (r == -1 && (err == EINTR || err == EAGAIN)) {
          wantRd = lib.SSL_want(ssl) == SSL_READING;
          wantWr = lib.SSL_want(ssl) == SSL_WRITING;
          if (!wantRd && !wantWr) return failWith("(syscall failed: not readable or writable)", code, err);
          wait = true;
          break;
        }
        // A peer with no TLS version in common gets its own message, in addition to the general
        // handshake error.
        if (code && ERR_GET_LIB(code) == ERR_LIB_SSL &&
            (ERR_GET_REASON(code) == SSL_R_UNSUPPORTED_PROTOCOL || ERR_GET_REASON(code) == SSL_R_NO_PROTOCOLS_AVAILABLE)) {
          e->Set(MsgRpc::SslProtocolError) << PortString() << ErrText(code);
          return failWith("(TLS protocol)", code, err);
        }
        // The peer hung up in the middle of the handshake.
        if (r == 0 && !code) {
          e->Set(MsgRpc::SslCloseEOF) << *GetPeerAddress(2);
          // A hang-up can leave errno at zero, which would read as success, so ECONNRESET takes
          // its place.
          return failWith("(connection closed)", code, err ? err : ECONNRESET);
        }
        return failWith("(syscall failed: no retry)", code, err);
      case SSL_ERROR_ZERO_RETURN:
        e->Set(MsgRpc::SslProtocolError) << PortString() << (code ? ErrText(code) : StrBuf());
        e->Set(MsgRpc::SslCloseEOF) << *GetPeerAddress(2);
        return failWith("(connection closed)", code, err ? err : ECONNRESET);
      default: {
        StrBuf detail;
        const char* reason = "";
        if (kind == SSL_ERROR_SSL) {
          StrBuf proto;
          if (code) proto << ErrText(code) << " {" << static_cast<long long>(code) << "}";
          e->Set(MsgRpc::SslProtocolError) << PortString() << proto;
          reason = "(SSL protocol error)";
          detail << " (SSL protocol error)";
        } else if (code) {
          detail << "{" << GetSslErrorName(kind) << ": " << ErrText(code) << ": " << static_cast<long long>(code) << "}";
        }
        if (code)
          detail << " [" << ErrText(code) << " {" << static_cast<long long>(code) << "}]";
        else if (kind != SSL_ERROR_SSL) {
          StrBuf sys;
          detail << " (" << Error::StrError(sys, err) << ")";
        }
        if (isAccepted)
          e->Set(MsgRpc::SslAcceptFailed) << reason << detail;
        else
          e->Set(MsgRpc::SslConnectFailed) << PortString() << reason << detail;
        return false;
      }
    }
    if (!wait) continue;
    long long before = NowMs();
    // Select overwrites its arguments with what is ready, so it works on copies.
    int rd = wantRd, wr = wantWr;
    int s = selector->Select(rd, wr, poll);
    counter += NowMs() - before;
    if (s < 0) {
      e->Sys("select", "socket");
      return false;
    }
    // The first ten or so milliseconds are retried without a pause, so a quick handshake is not
    // slowed. After that each round sleeps one millisecond, which is added to the counter.
    if (counter < 11) continue;
    if (counter > timeout) {
      if (isAccepted)
        e->Set(MsgRpc::SslAcceptTimeout) << PortString();
      else
        e->Set(MsgRpc::SslConnectTimeout) << PortString();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    counter += 1;
  }
}

// Moves data both ways until something has moved, an error is set, or nothing is left to do,
// running the handshake first if there is no session. The pointers in io advance by what was
// moved. Handshake and write errors go to se; read, select and cancel errors go to re.
int NetSslTransport::SendOrReceive(NetIoPtrs& io, Error* se, Error* re) {
  if (clientNotSsl) return NetTcpTransport::SendOrReceive(io, se, re);
  if (t < 0) return 0;
  int maxWait = io.WaitMs(GetMaxWait());
  if (!ssl) {
    DoHandshake(se);
    if (se->Test()) return 0;
  }
  const SslApi& lib = SslApi::Get();
  long long start = NowMs();
  int poll = maxWait >= 1 && maxWait <= 500 ? maxWait : 500;
  // A break callback sets the pace of the polling, as it is asked only once per round.
  if (breakCallback && breakCallback->PollMs() > 0) poll = breakCallback->PollMs();
  // The socket readiness each of SSL_read and SSL_write needs before it is
  // tried again, kept apart: a read that consumed messages carrying no data
  // (the session tickets a TLS 1.3 server sends after the handshake) waits
  // for more bytes while a queued write goes out at once. The wait is on
  // exactly what the library asked for, so a ready socket always leads to
  // a call that consumes or sends something, and the loop never spins.
  enum class Need { Readable, Writable };
  Need readNeed = Need::Readable, writeNeed = Need::Writable;
  for (;;) {
    // A direction takes part only while it has room or data and no error, so after a failed write
    // the other direction can still go on.
    bool doRead = io.recvPtr < io.recvEnd && !re->Test();
    bool doWrite = io.sendPtr < io.sendEnd && !se->Test();
    if (!doRead && !doWrite) return 0;
    // Bytes the session already decrypted are read without a wait.
    int pending = doRead ? lib.SSL_pending(ssl) : 0;
    int readable = (doRead && readNeed == Need::Readable) || (doWrite && writeNeed == Need::Readable);
    int writable = (doRead && readNeed == Need::Writable) || (doWrite && writeNeed == Need::Writable);
    // No wait when decrypted bytes are at hand, a limited one when a time limit or a break
    // callback must be checked, and otherwise an endless one.
    int ms = pending ? 0 : maxWait || (doRead && breakCallback) ? poll : -1;
    // Shortens the last wait to the time left: with a limit of 30000 and 29800 gone, a poll of 500
    // becomes 200. It is at least 1, since a negative value would mean no limit.
    if (maxWait && ms > 0) ms = static_cast<int>(std::max(1LL, std::min<long long>(ms, maxWait - (NowMs() - start))));
    if (selector->Select(readable, writable, ms) < 0) {
      re->Sys("select", "socket");
      return 0;
    }
    if (maxWait && NowMs() - start >= maxWait) {
      // Zero here makes Close skip its wait for the peer's last bytes.
      lastRead = 0;
      Error* target = doRead ? re : se;
      target->Set(MsgRpc::MaxWait) << (doRead ? "receive" : "send") << maxWait / 1000;
      return 0;
    }
    if (doRead && breakCallback && !breakCallback->IsAlive()) {
      lastRead = 0;
      re->Set(MsgRpc::Break);
      return 0;
    }
    if (SslLevel() >= 5)
      q7debug.printf("%s NetSslTransport pending=%d r=%d w=%d doRead=%d doWrite=%d readNeedsW=%d writeNeedsR=%d\n",
                     Side(), pending, readable, writable, doRead, doWrite, readNeed == Need::Writable,
                     writeNeed == Need::Readable);
    // Both ways ready: take what arrived, then still write what waits, as
    // the plain transport does.
    bool moved = false;
    // Pending bytes justify a read even if the socket itself shows nothing, because they have
    // already left it.
    if (doRead && (pending || (readNeed == Need::Readable ? readable : writable))) {
      lib.ERR_clear_error();
      int n = lib.SSL_read(ssl, io.recvPtr, static_cast<int>(io.recvEnd - io.recvPtr));
      int err = errno;
      int kind = lib.SSL_get_error(ssl, n);
      switch (kind) {
        case SSL_ERROR_NONE:
          lastRead = 1;
          io.recvPtr += n;
          moved = n > 0;
          readNeed = Need::Readable;
          break;
        case SSL_ERROR_WANT_READ:
          readNeed = Need::Readable;
          break;
        case SSL_ERROR_WANT_WRITE:
          readNeed = Need::Writable;
          break;
        case SSL_ERROR_SYSCALL: {
          unsigned long code = lib.ERR_get_error();
          if (n < 0 && (err == EINTR || err == EAGAIN)) {
            readNeed = Need::Readable;
            break;
          }
          return SyscallFailure("read", n, err, code, MsgRpc::SslRecv, re);
        }
        // The peer ended the session in the proper way, so this is the end of the data and no
        // error is set.
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        default: {
          if (kind == SSL_ERROR_SSL) {
            unsigned long code = lib.ERR_peek_error();
            re->Set(MsgRpc::SslProtocolError) << PortString() << (code ? ErrText(code) : StrBuf());
          }
          if (n != 0 || readNeed == Need::Writable) {
            re->Net("read", "socket");
            re->Set(MsgRpc::SslRecv);
          } else if (!re->Test()) {
            re->Set(MsgRpc::SslRecv);
          }
          return 0;
        }
      }
    }
    // After an unfinished write the library expects the same data again; sendPtr has not moved, so
    // the retry offers it.
    if (doWrite && (writeNeed == Need::Writable ? writable : readable)) {
      lib.ERR_clear_error();
      int n = lib.SSL_write(ssl, io.sendPtr, static_cast<int>(io.sendEnd - io.sendPtr));
      int err = errno;
      int kind = lib.SSL_get_error(ssl, n);
      switch (kind) {
        case SSL_ERROR_NONE:
          lastRead = 0;
          io.sendPtr += n;
          moved = moved || n > 0;
          writeNeed = Need::Writable;
          break;
        case SSL_ERROR_WANT_READ:
          writeNeed = Need::Readable;
          break;
        case SSL_ERROR_WANT_WRITE:
          writeNeed = Need::Writable;
          break;
        case SSL_ERROR_SYSCALL: {
          writeNeed = Need::Writable;
          unsigned long code = lib.ERR_get_error();
          if (n < 0 && (err == EINTR || err == EAGAIN)) break;
          int r = SyscallFailure("write", n, err, code, MsgRpc::SslSend, se);
          // Bytes read earlier in this round must still reach the caller, so the result is 1 and
          // the write error stays in se.
          return moved ? 1 : r;
        }
        case SSL_ERROR_ZERO_RETURN:
          return moved ? 1 : 0;
        default: {
          if (kind == SSL_ERROR_SSL) {
            unsigned long code = lib.ERR_peek_error();
            se->Set(MsgRpc::SslProtocolError) << PortString() << (code ? ErrText(code) : StrBuf());
          }
          se->Net("write", "socket");
          se->Set(MsgRpc::SslSend);
          return moved ? 1 : 0;
        }
      }
    }
    // If nothing moved, the loop goes round again with the needs just recorded.
    if (moved) return 1;
  }
}

// Ends the session, then the socket. A second call returns at once, which lets the destructor call
// it after an explicit close.
void NetSslTransport::Close() {
  if (t < 0) return;
  if (SslLevel() >= 1) {
    StrBuf me(*GetAddress(2)), peer(*GetPeerAddress(2));
    q7debug.printf("%s NetSslTransport %s closing %s\n", Side(), me.Text(), peer.Text());
  }
  // If the last transfer was a read, waits up to net.maxclosewait for the peer to send or hang up,
  // and takes at most one byte. It reads the socket directly, so it must run before the socket is
  // closed.
  auto drain = [&] {
    if (!lastRead) return;
    int rd = 1, wr = 0;
    if (selector->Select(rd, wr, Tunable("net.maxclosewait")) > 0 && rd) {
      char c;
      ssize_t n = read(t, &c, 1);
      (void)n;
    }
  };
  drain();
  if (ssl) {
    const SslApi& lib = SslApi::Get();
    // Answers with a closing message only if the peer has already sent its own; otherwise the
    // session is dropped without sending one.
    if (lib.SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)
      lib.SSL_shutdown(ssl);
    else
      lib.SSL_set_quiet_shutdown(ssl, 1);
    FreeSession();
  }
  drain();
  // Leaves no entries behind for the next connection handled by this thread.
  if (SslApi::Loaded()) SslApi::Get().ERR_clear_error();
  NetTcpTransport::Close();
}
