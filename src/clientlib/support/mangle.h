// The password scrambler: a 16-round Feistel cipher on 128-bit blocks with a
// 128-bit key, computed bit by bit. The client scrambles password answers
// and password-change values with it before they go to the server; the
// server (and the test server) uses the same fixed tables, generated once by
// scripts/gen-mangle-tables.
#pragma once

#include "clientlib/support/strbuf.h"

class Error;

class Mangle {
 public:
  Mangle();

  // One block. Scrambling plain data: at most 16 bytes; digest mode: exactly
  // 32 hexadecimal characters; unscrambling: 0 or 32 characters. The key's
  // first 16 bytes are used (zero-padded). The result is 32 upper-case
  // hexadecimal characters, or, unscrambling plain data, the text up to the
  // first zero byte. Nothing happens when e already holds an error.
  void DoIt(const StrPtr& data, const StrPtr& key, StrBuf& result, int unscramble, int digest, Error* e);
  // Text of any length, 16 bytes at a time; the result is left as it was on
  // a failure.
  void In(const StrPtr& text, const StrPtr& key, StrBuf& result, Error* e);
  void Out(const StrPtr& scrambled, const StrPtr& key, StrBuf& result, Error* e);
  // data = data XOR key, both 32 hexadecimal characters.
  void XOR(StrBuf& data, const StrPtr& key, Error* e);
  // The 16 rounds on 128 block bits and 128 key bits.
  void Getdval(int unscramble, int* m, int* k);

 private:
  int o[8];
  int pr[8];
  int s0[16];
  int s1[16];
  int s2[8];
};
