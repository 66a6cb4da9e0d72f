// Digests and random values.
//
// Every digester has one shape: create, feed bytes, finish as raw bytes or
// as hexadecimal text. MD5, SHA-1 and SHA-256 run on OpenSSL's generic
// digest interface; BLAKE3 on the official BLAKE3 sources. Text forms: MD5
// and BLAKE3 in upper-case hexadecimal, SHA-1 and SHA-256 in lower case.
// A digester whose algorithm could not be set up accepts every call and
// produces an empty text or zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clientlib/support/strbuf.h"

class Error;

// A finished SHA-1 (20 bytes) or SHA-256 (32 bytes) digest.
template <int N>
class DigestValue {
 public:
  static constexpr int kLength = N;
  DigestValue() { Clear(); }
  explicit DigestValue(const unsigned char* bytes) { Import(bytes); }
  void Clear();
  void Import(const unsigned char* bytes);
  void Export(unsigned char* bytes) const;
  int Compare(const DigestValue& other) const;
  // Decodes exactly 2N hexadecimal characters; anything else leaves the
  // value cleared.
  void FromString(const StrPtr* text);
  // Lower-case hexadecimal.
  void Fmt(StrBuf& out) const;
  int IsSet() const;

  unsigned char data[N];
};

using Sha1 = DigestValue<20>;
using Sha256 = DigestValue<32>;

// One OpenSSL digest: the algorithm's name ("MD5", "SHA1" or "SHA256"), raw
// length and text case.
class EvpDigester {
 public:
  EvpDigester(const EvpDigester&) = delete;
  EvpDigester& operator=(const EvpDigester&) = delete;
  ~EvpDigester();

  // Starts a context for the algorithm; a failure (an algorithm not named
  // above) is reported into e when one is given.
  void Init(Error* e);
  void Update(const StrPtr& bytes) { Update(bytes.UText(), static_cast<size_t>(bytes.Length())); }
  void Update(const unsigned char* bytes, size_t n);
  // The text form; empty without a context.
  void Final(StrBuf& out);
  // The raw digest; zeros without a context.
  void Final(unsigned char* out);

 protected:
  EvpDigester(const char* algorithm, int length, bool upperCase, Error* e);
  bool Finish(unsigned char* out);
  // The longest raw digest of the three.
  static constexpr int kMostBytes = 32;

  struct Context;
  Context* ctx = nullptr;
  const char* algorithm;
  int length;
  bool upperCase;
};

class MD5 : public EvpDigester {
 public:
  MD5() : EvpDigester("MD5", 16, true, nullptr) {}
  explicit MD5(Error* e) : EvpDigester("MD5", 16, true, e) {}
  MD5& operator=(const MD5& other);
  void Init(Error* e) {
    bits = 0;
    EvpDigester::Init(e);
  }
  void Update(const StrPtr& bytes) { Update(bytes.UText(), static_cast<size_t>(bytes.Length())); }
  void Update(const unsigned char* bytes, size_t n) {
    bits += static_cast<int64_t>(n);
    EvpDigester::Update(bytes, n);
  }
  // Bytes fed so far.
  int64_t Count() const { return bits; }

 private:
  int64_t bits = 0;
};

class Sha1Digester : public EvpDigester {
 public:
  Sha1Digester() : EvpDigester("SHA1", 20, false, nullptr) {}
  explicit Sha1Digester(Error* e) : EvpDigester("SHA1", 20, false, e) {}
  using EvpDigester::Final;
  void Final(Sha1& out);
};

class Sha256Digester : public EvpDigester {
 public:
  Sha256Digester() : EvpDigester("SHA256", 32, false, nullptr) {}
  explicit Sha256Digester(Error* e) : EvpDigester("SHA256", 32, false, e) {}
  using EvpDigester::Final;
  void Final(Sha256& out);
};

class BLAKE3 {
 public:
  BLAKE3();
  BLAKE3(const BLAKE3&) = delete;
  BLAKE3& operator=(const BLAKE3&) = delete;
  ~BLAKE3();
  void Update(const StrPtr& bytes) { Update(bytes.Text(), bytes.Length()); }
  void Update(const char* bytes, int length);
  // 64 upper-case hexadecimal characters.
  void Final(StrBuf& out);
  // 32 raw bytes.
  void Final(unsigned char* out);
  static void Digest(const char* bytes, int length, unsigned char* out);

 private:
  void* hasher;
};

// Random values from the kernel's generator (getrandom), so that threads
// and processes never share a sequence.
class Random {
 public:
  // low + (r mod (high - low + 1)) for r in 0 to 2^31 - 1.
  static int Integer(int low, int high);
  // length characters in low..high; empty for a length of 0 or less.
  static void String(StrBuf* out, int length, char low, char high);
};
