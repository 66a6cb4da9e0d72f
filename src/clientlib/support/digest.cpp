/*
 * Computes MD5, SHA-1, SHA-256 and BLAKE3 digests, holds finished ones as values, and draws random
 * numbers. An OpenSSL digester runs from Init through any number of Updates to one Final; the
 * Final overloads all go through Finish, which picks the algorithm by the context's kind and
 * leaves the context spent until the next Init. A null context marks a digester that did not
 * start, and Update and Finish test for it. The random functions share a pool per thread, so they
 * need no lock.
 */
#include "clientlib/support/digest.h"

// OpenSSL's functions for each algorithm rather than its generic digest
// interface: the generic one reaches algorithms through OpenSSL's providers,
// which would link every algorithm OpenSSL has into the program and make each
// start of it relocate their tables. These carry only the algorithm.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "blake3.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"

// DigestValue

template <int N>
void DigestValue<N>::Clear() {
  memset(data, 0, N);
}

template <int N>
void DigestValue<N>::Import(const unsigned char* bytes) {
  memcpy(data, bytes, N);
}

template <int N>
void DigestValue<N>::Export(unsigned char* bytes) const {
  memcpy(bytes, data, N);
}

// The order is that of unsigned bytes from the first on; only the sign of a nonzero result has
// meaning.
template <int N>
int DigestValue<N>::Compare(const DigestValue& other) const {
  return memcmp(data, other.data, N);
}

template <int N>
void DigestValue<N>::FromString(const StrPtr* text) {
  Clear();
  // The check comes before decoding, so a text of the wrong length, such as 64 characters for a
  // 20-byte value that needs 40, never reaches data.
  if (text->Length() != 2 * N) return;
  StrOps::XtoO(text->Text(), data, N);
}

template <int N>
void DigestValue<N>::Fmt(StrBuf& out) const {
  out.Clear();
  StrOps::OtoXlower(data, N, out);
}

template <int N>
int DigestValue<N>::IsSet() const {
  for (unsigned char b : data)
    if (b) return 1;
  return 0;
}

// The member templates are defined only in this source file, so other sources link against these
// two instantiations. Another digest size needs its own line here.
template class DigestValue<20>;
template class DigestValue<32>;

// EvpDigester

struct EvpDigester::Context {
  // Names the union member in use; Update and Finish rely on it matching the Init call that was
  // made.
  enum class Kind { Md5, Sha1, Sha256 } kind;
  union {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA256_CTX sha256;
  };
};

EvpDigester::EvpDigester(const char* name, int size, bool upper, Error* e)
    : algorithm(name), length(size), upperCase(upper) {
  Init(e);
}

EvpDigester::~EvpDigester() { delete ctx; }

// The old context goes first, so a failed start leaves ctx null rather than a stale digest in
// progress. Name and length must both match: "SHA1" with a length other than 20 starts nothing and
// is reported like an unknown name.
void EvpDigester::Init(Error* e) {
  delete ctx;
  ctx = nullptr;
  auto c = std::make_unique<Context>();
  bool started = false;
  if (!strcmp(algorithm, "MD5") && length == MD5_DIGEST_LENGTH) {
    c->kind = Context::Kind::Md5;
    started = MD5_Init(&c->md5) == 1;
  } else if (!strcmp(algorithm, "SHA1") && length == SHA_DIGEST_LENGTH) {
    c->kind = Context::Kind::Sha1;
    started = SHA1_Init(&c->sha1) == 1;
  } else if (!strcmp(algorithm, "SHA256") && length == SHA256_DIGEST_LENGTH) {
    c->kind = Context::Kind::Sha256;
    started = SHA256_Init(&c->sha256) == 1;
  }
  if (started) {
    ctx = c.release();
  } else if (e) {
    e->Set(MsgSupp::DigestInitFailed) << algorithm;
  }
}

void EvpDigester::Update(const unsigned char* bytes, size_t n) {
  if (!ctx || !n) return;
  switch (ctx->kind) {
    case Context::Kind::Md5: MD5_Update(&ctx->md5, bytes, n); break;
    case Context::Kind::Sha1: SHA1_Update(&ctx->sha1, bytes, n); break;
    case Context::Kind::Sha256: SHA256_Update(&ctx->sha256, bytes, n); break;
  }
}

// Finishing leaves the context spent, as the generic interface does: the
// digester is started again by Init.
bool EvpDigester::Finish(unsigned char* out) {
  if (!ctx) return false;
  switch (ctx->kind) {
    case Context::Kind::Md5: return MD5_Final(out, &ctx->md5) == 1;
    case Context::Kind::Sha1: return SHA1_Final(out, &ctx->sha1) == 1;
    case Context::Kind::Sha256: return SHA256_Final(out, &ctx->sha256) == 1;
  }
  return false;
}

void EvpDigester::Final(StrBuf& out) {
  out.Clear();
  unsigned char raw[kMostBytes];
  if (!Finish(raw)) return;
  if (upperCase)
    StrOps::OtoX(raw, length, out);
  else
    StrOps::OtoXlower(raw, length, out);
}

void EvpDigester::Final(unsigned char* out) {
  // Zeroed up front so that the caller gets defined bytes when Finish fails; out must have room
  // for length bytes.
  memset(out, 0, static_cast<size_t>(length));
  unsigned char raw[kMostBytes];
  if (Finish(raw)) memcpy(out, raw, static_cast<size_t>(length));
}

// (openssl/md5.h declares a function MD5 as well, hence the trailing type.)
auto MD5::operator=(const MD5& other) -> MD5& {
  if (this == &other) return *this;
  if (other.ctx) {
    // The context is a plain struct, so assigning it copies the digest in progress, and both
    // objects can then be fed and finished independently.
    if (!ctx) ctx = new Context;
    *ctx = *other.ctx;
  }
  bits = other.bits;
  return *this;
}

void Sha1Digester::Final(Sha1& out) {
  unsigned char raw[kMostBytes];
  if (!ctx) return;
  out.Clear();
  if (Finish(raw)) out.Import(raw);
}

void Sha256Digester::Final(Sha256& out) {
  unsigned char raw[kMostBytes];
  if (!ctx) return;
  out.Clear();
  if (Finish(raw)) out.Import(raw);
}

// BLAKE3

BLAKE3::BLAKE3() : hasher(new blake3_hasher) { blake3_hasher_init(static_cast<blake3_hasher*>(hasher)); }

BLAKE3::~BLAKE3() { delete static_cast<blake3_hasher*>(hasher); }

// Lengths of zero or less are ignored; a negative one cast to size_t would become a huge count.
void BLAKE3::Update(const char* bytes, int length) {
  if (length > 0) blake3_hasher_update(static_cast<blake3_hasher*>(hasher), bytes, static_cast<size_t>(length));
}

// Finalizing does not change the hasher, so more bytes may be fed afterwards, and a repeated call
// gives the same digest.
void BLAKE3::Final(unsigned char* out) { blake3_hasher_finalize(static_cast<blake3_hasher*>(hasher), out, BLAKE3_OUT_LEN); }

void BLAKE3::Final(StrBuf& out) {
  unsigned char raw[BLAKE3_OUT_LEN];
  Final(raw);
  out.Clear();
  StrOps::OtoX(raw, BLAKE3_OUT_LEN, out);
}

void BLAKE3::Digest(const char* bytes, int length, unsigned char* out) {
  BLAKE3 one;
  one.Update(bytes, length);
  one.Final(out);
}

// Random

namespace {

// 31 random bits, from a per-thread pool refilled by getrandom.
uint32_t NextRandom() {
  thread_local uint32_t pool[64];
  thread_local int left = 0;
  if (left == 0) {
    size_t got = 0;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(pool);
    // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop
    // continues from where the last call stopped.
    while (got < sizeof(pool)) {
      ssize_t n = getrandom(bytes + got, sizeof(pool) - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
      else if (errno != EINTR) break;
    }
    left = 64;
  }
  // Words are handed out from the end of the pool: left is 64 after a refill, so pool[63] goes
  // first and pool[0] last.
  return pool[--left] & 0x7FFFFFFFu;
}

}  // namespace

int Random::Integer(int low, int high) {
  // A refill may set errno, which callers should not notice.
  int savedErrno = errno;
  // Unsigned, so that a range spanning most of int does not overflow.
  uint32_t span = static_cast<uint32_t>(high) - static_cast<uint32_t>(low) + 1u;
  uint32_t r = NextRandom();
  errno = savedErrno;
  // For -3 to 3 the span is 7, so r = 10 gives -3 + 3 = 0. The full int range wraps the span to 0,
  // and r is then used directly because a remainder by 0 is undefined.
  return static_cast<int>(static_cast<uint32_t>(low) + (span ? r % span : r));
}

void Random::String(StrBuf* out, int length, char low, char high) {
  out->Clear();
  if (length <= 0) return;
  char* p = out->Alloc(length);
  // The bounds go through unsigned char so that characters above 127 count upwards even where char
  // is signed.
  for (int i = 0; i < length; ++i) p[i] = static_cast<char>(Integer(static_cast<unsigned char>(low), static_cast<unsigned char>(high)));
  out->Terminate();
}
