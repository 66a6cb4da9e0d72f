#include "clientlib/support/digest.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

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

template <int N>
int DigestValue<N>::Compare(const DigestValue& other) const {
  return memcmp(data, other.data, N);
}

template <int N>
void DigestValue<N>::FromString(const StrPtr* text) {
  Clear();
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

template class DigestValue<20>;
template class DigestValue<32>;

// EvpDigester

namespace {

// Looking an algorithm up walks OpenSSL's provider tables, which costs
// more than digesting a small file, and digests are made per file sent or
// received: the algorithms this library uses are looked up once, on first
// use, and kept for the life of the process (a context takes its own
// reference). nullptr for any other name, or when the lookup failed.
const EVP_MD* KeptDigest(const char* algorithm) {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!strcmp(algorithm, "MD5")) return md5;
  if (!strcmp(algorithm, "SHA1")) return sha1;
  if (!strcmp(algorithm, "SHA256")) return sha256;
  return nullptr;
}

}  // namespace

EvpDigester::EvpDigester(const char* name, int size, bool upper, Error* e)
    : algorithm(name), length(size), upperCase(upper) {
  Init(e);
}

EvpDigester::~EvpDigester() { EVP_MD_CTX_free(ctx); }

void EvpDigester::Init(Error* e) {
  EVP_MD_CTX_free(ctx);
  ctx = nullptr;
  const EVP_MD* kept = KeptDigest(algorithm);
  EVP_MD* fetched = kept ? nullptr : EVP_MD_fetch(nullptr, algorithm, nullptr);
  const EVP_MD* md = kept ? kept : fetched;
  EVP_MD_CTX* c = md ? EVP_MD_CTX_new() : nullptr;
  if (c && EVP_DigestInit_ex(c, md, nullptr) == 1) {
    ctx = c;
  } else {
    EVP_MD_CTX_free(c);
    if (e) e->Set(MsgSupp::DigestInitFailed) << algorithm;
  }
  EVP_MD_free(fetched);
}

void EvpDigester::Update(const unsigned char* bytes, size_t n) {
  if (ctx && n) EVP_DigestUpdate(ctx, bytes, n);
}

bool EvpDigester::Finish(unsigned char* out) {
  if (!ctx) return false;
  unsigned int written = 0;
  return EVP_DigestFinal_ex(ctx, out, &written) == 1 && static_cast<int>(written) == length;
}

void EvpDigester::Final(StrBuf& out) {
  out.Clear();
  unsigned char raw[EVP_MAX_MD_SIZE];
  if (!Finish(raw)) return;
  if (upperCase)
    StrOps::OtoX(raw, length, out);
  else
    StrOps::OtoXlower(raw, length, out);
}

void EvpDigester::Final(unsigned char* out) {
  memset(out, 0, static_cast<size_t>(length));
  unsigned char raw[EVP_MAX_MD_SIZE];
  if (Finish(raw)) memcpy(out, raw, static_cast<size_t>(length));
}

MD5& MD5::operator=(const MD5& other) {
  if (this == &other) return *this;
  if (other.ctx) {
    if (!ctx) ctx = EVP_MD_CTX_new();
    if (ctx) EVP_MD_CTX_copy_ex(ctx, other.ctx);
  }
  bits = other.bits;
  return *this;
}

void Sha1Digester::Final(Sha1& out) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  if (!ctx) return;
  out.Clear();
  if (Finish(raw)) out.Import(raw);
}

void Sha256Digester::Final(Sha256& out) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  if (!ctx) return;
  out.Clear();
  if (Finish(raw)) out.Import(raw);
}

// BLAKE3

BLAKE3::BLAKE3() : hasher(new blake3_hasher) { blake3_hasher_init(static_cast<blake3_hasher*>(hasher)); }

BLAKE3::~BLAKE3() { delete static_cast<blake3_hasher*>(hasher); }

void BLAKE3::Update(const char* bytes, int length) {
  if (length > 0) blake3_hasher_update(static_cast<blake3_hasher*>(hasher), bytes, static_cast<size_t>(length));
}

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
    while (got < sizeof(pool)) {
      ssize_t n = getrandom(bytes + got, sizeof(pool) - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
      else if (errno != EINTR) break;
    }
    left = 64;
  }
  return pool[--left] & 0x7FFFFFFFu;
}

}  // namespace

int Random::Integer(int low, int high) {
  int savedErrno = errno;
  // Unsigned, so that a range spanning most of int does not overflow.
  uint32_t span = static_cast<uint32_t>(high) - static_cast<uint32_t>(low) + 1u;
  uint32_t r = NextRandom();
  errno = savedErrno;
  return static_cast<int>(static_cast<uint32_t>(low) + (span ? r % span : r));
}

void Random::String(StrBuf* out, int length, char low, char high) {
  out->Clear();
  if (length <= 0) return;
  char* p = out->Alloc(length);
  for (int i = 0; i < length; ++i) p[i] = static_cast<char>(Integer(static_cast<unsigned char>(low), static_cast<unsigned char>(high)));
  out->Terminate();
}
