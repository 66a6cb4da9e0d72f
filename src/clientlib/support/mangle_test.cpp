/*
 * Checks the cipher through its properties rather than against stored output: the tables are
 * permutations, unscrambling restores text and digests, and keys are cut or padded to 16 bytes.
 * Further cases cover refused parameters, which must leave the result buffer alone, and the
 * hexadecimal XOR.
 */
#include "clientlib/support/mangle.h"

#include <gtest/gtest.h>

#include <string>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/mangle_tables.h"

namespace {

// Passes explicit lengths, so a key with zero bytes in it reaches the cipher whole. The scrambled
// text is hexadecimal and can be returned as a plain C string.
std::string Scrambled(Mangle& m, const std::string& text, const std::string& key) {
  StrBuf out;
  Error e;
  m.In(StrRef(text.data(), static_cast<int>(text.size())), StrRef(key.data(), static_cast<int>(key.size())), out, &e);
  EXPECT_FALSE(e.Test());
  return out.Text();
}

TEST(Mangle, TablesHaveTheirShape) {
  auto isPermutation = [](const int* v, int n) {
    std::string seen(static_cast<size_t>(n), '0');
    for (int i = 0; i < n; ++i) {
      // An out-of-range value or one met before fails; n distinct values within 0 to n - 1 must be
      // a permutation.
      if (v[i] < 0 || v[i] >= n || seen[static_cast<size_t>(v[i])] == '1') return false;
      seen[static_cast<size_t>(v[i])] = '1';
    }
    return true;
  };
  EXPECT_TRUE(isPermutation(mangle_tables::o, 8));
  EXPECT_TRUE(isPermutation(mangle_tables::pr, 8));
  EXPECT_TRUE(isPermutation(mangle_tables::s0, 16));
  EXPECT_TRUE(isPermutation(mangle_tables::s1, 16));
  int unscrambling[16];
  // Builds the table Getdval uses when unscrambling, with s2 laid over entries 4 to 11 of s1.
  for (int i = 0; i < 16; ++i) unscrambling[i] = i >= 4 && i < 12 ? mangle_tables::s2[i - 4] : mangle_tables::s1[i];
  EXPECT_TRUE(isPermutation(unscrambling, 16));
}

TEST(Mangle, InAndOutRoundTrip) {
  Mangle m;
  for (const std::string text : {"p", "secret password", "exactly16bytes!!", "a rather longer passphrase of 45 characters.", ""}) {
    std::string scrambled = Scrambled(m, text, "key of the user");
    // Each block begun costs 32 characters: 1, 15 or 16 bytes give 32, and the empty text gives (0
    // + 15) / 16 * 32 = 0.
    EXPECT_EQ(scrambled.size(), (text.size() + 15) / 16 * 32) << text;
    StrBuf back;
    Error e;
    Mangle other;
    other.Out(StrRef(scrambled.c_str()), StrRef("key of the user"), back, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(std::string(back.Text()), text);
  }
  // Unscrambling leaves the object scrambling as before.
  std::string before = Scrambled(m, "again", "k");
  StrBuf back;
  Error e;
  m.Out(StrRef(before.c_str()), StrRef("k"), back, &e);
  EXPECT_EQ(Scrambled(m, "again", "k"), before);
  EXPECT_NE(Scrambled(m, "again", "K"), before);
}

TEST(Mangle, KeysAreSixteenBytesZeroPadded) {
  Mangle m;
  EXPECT_EQ(Scrambled(m, "pw", "0123456789abcdefEXTRA"), Scrambled(m, "pw", "0123456789abcdef"));
  // Five key bytes plus eleven zero bytes make the 16 that DoIt would pad to by itself.
  EXPECT_EQ(Scrambled(m, "pw", "abcde"), Scrambled(m, "pw", std::string("abcde") + std::string(11, '\0')));
  EXPECT_EQ(Scrambled(m, "17 bytes of text!", "k").size(), 64u);
}

TEST(Mangle, DigestModeRoundTrips) {
  Mangle m;
  StrRef value("0123456789ABCDEF0123456789ABCDEF");
  StrBuf scrambled, back;
  Error e;
  m.DoIt(value, StrRef("digest of pw"), scrambled, 0, 1, &e);
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(scrambled.Length(), 32);
  // With digest set, unscrambling returns all 16 bytes as hexadecimal instead of text cut at the
  // first zero byte.
  m.DoIt(scrambled, StrRef("digest of pw"), back, 1, 1, &e);
  EXPECT_STREQ(back.Text(), value.Text());
}

TEST(Mangle, ParameterBreachesFail) {
  Mangle m;
  struct {
    const char* data;
    // In order: 17 bytes where 16 fit, digests of 31 and 33 characters, 32 characters with a G
    // among them, and scrambled text that is neither empty nor 32 long.
    int unscramble, digest;
  } cases[] = {{"17 bytes of text!", 0, 0},
               {"0123456789ABCDEF0123456789ABCDE", 0, 1},
               {"0123456789ABCDEF0123456789ABCDEF0", 0, 1},
               {"0123456789ABCDEF0123456789ABCDEG", 0, 1},
               {"abc", 1, 0}};
  for (const auto& c : cases) {
    StrBuf result("untouched");
    Error e;
    m.DoIt(StrRef(c.data), StrRef("k"), result, c.unscramble, c.digest, &e);
    EXPECT_TRUE(e.CheckId(MsgSupp::BadMangleParams)) << c.data;
    EXPECT_TRUE(e.IsFatal());
    EXPECT_STREQ(result.Text(), "untouched");
  }
  // An error already held: nothing happens.
  Error held;
  held.Set(MsgSupp::BadMangleParams);
  StrBuf result("untouched");
  m.DoIt(StrRef("fine"), StrRef("k"), result, 0, 0, &held);
  EXPECT_STREQ(result.Text(), "untouched");
  // In stops at the first failure and leaves its result.
  StrBuf in("kept");
  m.In(StrRef("x"), StrRef("k"), in, &held);
  EXPECT_STREQ(in.Text(), "kept");
}

TEST(Mangle, Xor) {
  Mangle m;
  StrBuf data("0123456789ABCDEF0123456789ABCDEF");
  Error e;
  // Hexadecimal input may be in either case, so equal values written differently still cancel to
  // zero.
  m.XOR(data, StrRef("0123456789abcdef0123456789abcdef"), &e);
  EXPECT_FALSE(e.Test());
  EXPECT_STREQ(data.Text(), "00000000000000000000000000000000");
  StrBuf other("FF00FF00FF00FF00FF00FF00FF00FF00");
  m.XOR(other, StrRef("0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F"), &e);
  EXPECT_STREQ(other.Text(), "F00FF00FF00FF00FF00FF00FF00FF00F");
  Error bad;
  // One digit short, so the key fails the 32-character check.
  m.XOR(other, StrRef("0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0"), &bad);
  EXPECT_TRUE(bad.CheckId(MsgSupp::BadMangleParams));
}

}  // namespace
