/*
 * Pins the byte layouts written by the Pack functions, then checks that the Unpack functions take
 * the same bytes back. The fixed cases compare hex text, so the round trip cannot hide an error
 * that packing and unpacking share. Each Unpack call shortens the view it is given, which is why
 * the tests read in packing order and check the remaining length. Hex, digest and Base64
 * conversions follow, with an external tool as the Base64 reference.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "clientlib/support/strops.h"

namespace {

// Copies by length, so zero bytes inside packed data survive into the comparison.
std::string Bytes(const StrPtr& s) { return std::string(s.Text(), static_cast<size_t>(s.Length())); }

std::string Hex(const std::string& bytes) {
  StrBuf out;
  StrOps::OtoX(StrRef(bytes.data(), static_cast<int>(bytes.size())), out);
  return out.Text();
}

struct PackCase {
  const char* name;
  void (*pack)(StrBuf&);
  const char* hex;  // the packed bytes
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

class PackedBytes : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackedBytes, AreFixed) {
  StrBuf out;
  GetParam().pack(out);
  EXPECT_EQ(Hex(Bytes(out)), GetParam().hex);
  // The counted bytes must be followed by a zero byte that the length leaves out.
  EXPECT_EQ(out.Text()[out.Length()], 0);
}

// Integers go low byte first. PackIntV uses four bytes up to 0x7FFFFFFF. Above that it writes the
// low 31 bits with the top bit set as a mark, then the value shifted right by 31: 1<<31 gives
// 0x80000000 and 1, hence 00000080 01000000. A negative value packs as zero. The "A" forms write
// decimal text ending in a zero byte, so -15 is 2D 31 35 00. PackChar stops after the first zero
// byte or at its count, whichever comes first.
INSTANTIATE_TEST_SUITE_P(
    Forms, PackedBytes,
    ::testing::Values(
        PackCase{"int_minus_two", [](StrBuf& b) { StrOps::PackInt(b, -2); }, "FEFFFFFF"},
        PackCase{"int_max", [](StrBuf& b) { StrOps::PackInt(b, 0x7FFFFFFF); }, "FFFFFF7F"},
        PackCase{"int64", [](StrBuf& b) { StrOps::PackInt64(b, 0x0102030405060708LL); }, "0807060504030201"},
        PackCase{"int64_min", [](StrBuf& b) { StrOps::PackInt64(b, INT64_MIN); }, "0000000000000080"},
        PackCase{"intv_small", [](StrBuf& b) { StrOps::PackIntV(b, 5); }, "05000000"},
        PackCase{"intv_2_31", [](StrBuf& b) { StrOps::PackIntV(b, 1LL << 31); }, "0000008001000000"},
        PackCase{"intv_max31", [](StrBuf& b) { StrOps::PackIntV(b, 0x7FFFFFFF); }, "FFFFFF7F"},
        PackCase{"intv_max63", [](StrBuf& b) { StrOps::PackIntV(b, INT64_MAX); }, "FFFFFFFFFFFFFFFF"},
        PackCase{"intv_negative", [](StrBuf& b) { StrOps::PackIntV(b, -7); }, "00000000"},
        PackCase{"inta", [](StrBuf& b) { StrOps::PackIntA(b, -15); }, "2D313500"},
        PackCase{"string", [](StrBuf& b) { StrOps::PackString(b, StrRef("abc")); }, "03000000616263"},
        PackCase{"string_a", [](StrBuf& b) { StrOps::PackStringA(b, StrRef("abc")); }, "3300616263"},
        PackCase{"octet", [](StrBuf& b) { StrOps::PackOctet(b, StrRef("\x01\x02", 2)); }, "0102"},
        PackCase{"char_nul_inside", [](StrBuf& b) { StrOps::PackChar(b, "ab\0cd", 5); }, "616200"},
        PackCase{"char_no_nul", [](StrBuf& b) { StrOps::PackChar(b, "abcdef", 3); }, "616263"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unpack, ReadsBackWhatWasPacked) {
  StrBuf b;
  StrOps::PackInt(b, -2);
  StrOps::PackIntV(b, 5);
  StrOps::PackIntV(b, 1LL << 31);
  StrOps::PackIntV(b, INT64_MAX);
  StrOps::PackInt64(b, -3);
  StrOps::PackIntA(b, -15);
  StrOps::PackString(b, StrRef("abc"));
  StrOps::PackStringA(b, StrRef("xyz"));
  StrOps::PackChar(b, "hi", 10);
  StrOps::PackOctet(b, StrRef("oct"));
  // The packed bytes carry no type tags, so the reads below must follow the order of the writes
  // above. This view refers to the bytes of b, which must stay unchanged until the last read.
  StrRef in(b.Text(), b.Length());
  EXPECT_EQ(StrOps::UnpackInt(in), -2);
  EXPECT_EQ(StrOps::UnpackIntV(in), 5);
  EXPECT_EQ(StrOps::UnpackIntV(in), 1LL << 31);
  EXPECT_EQ(StrOps::UnpackIntV(in), INT64_MAX);
  EXPECT_EQ(StrOps::UnpackInt64(in), -3);
  const char* before = in.Text();
  EXPECT_EQ(StrOps::UnpackIntA(in), -15);
  // Three characters of "-15" and the closing zero byte are consumed.
  EXPECT_EQ(in.Text() - before, 4);
  StrRef view;
  // Skips the four length bytes, to where the text of "abc" starts.
  const char* at = in.Text() + 4;
  StrOps::UnpackString(in, view);
  EXPECT_EQ(Bytes(view), "abc");
  EXPECT_EQ(view.Text(), at);  // a view, not a copy
  StrBuf copy;
  StrOps::UnpackStringA(in, copy);
  EXPECT_EQ(Bytes(copy), "xyz");
  char chars[10] = {};
  StrOps::UnpackChar(in, chars, 10);
  EXPECT_STREQ(chars, "hi");
  char octet[] = "___";
  // An octet field has no stored length. The three bytes announced here decide how much is read,
  // and the array's own terminator stays in place.
  StrOps::UnpackOctet(in, StrRef(octet, 3));
  EXPECT_STREQ(octet, "oct");
  EXPECT_EQ(in.Length(), 0);
}

TEST(Unpack, ShortInputsReadZeroAndConsumeNothing) {
  // A number that needs more bytes than are left reads as zero and leaves the view where it was.
  StrRef three("\x01\x02\x03", 3);
  EXPECT_EQ(StrOps::UnpackInt(three), 0);
  EXPECT_EQ(three.Length(), 3);
  EXPECT_EQ(StrOps::UnpackInt64(three), 0);
  EXPECT_EQ(three.Length(), 3);
  StrRef marked("\x00\x00\x00\x80\x01", 5);  // a marked value without 8 bytes
  EXPECT_EQ(StrOps::UnpackIntV(marked), 0);
  EXPECT_EQ(marked.Length(), 5);
  StrRef empty("", 0);
  EXPECT_EQ(StrOps::UnpackIntA(empty), 0);
  StrRef noNul("42", 2);
  // Without a closing zero byte the digits run to the end of the input, and all of them are
  // consumed.
  EXPECT_EQ(StrOps::UnpackIntA(noNul), 42);
  EXPECT_EQ(noNul.Length(), 0);
  // Lengths beyond the input, or negative, take what is left.
  StrRef tooLong("\x10\x00\x00\x00" "ab", 6);
  StrRef view;
  StrOps::UnpackString(tooLong, view);
  EXPECT_EQ(Bytes(view), "ab");
  // The literal is split because a hex escape takes every hex digit that follows, and "c" and "d"
  // are hex digits.
  StrRef negative("\xff\xff\xff\xff" "cd", 6);
  StrOps::UnpackString(negative, view);
  EXPECT_EQ(Bytes(view), "cd");
  StrRef shortLength("\x01\x00", 2);
  StrOps::UnpackString(shortLength, view);
  // Two bytes cannot hold the four-byte length, so the view, which held "cd", becomes empty and
  // the input is not advanced.
  EXPECT_EQ(view.Length(), 0);
  EXPECT_EQ(shortLength.Length(), 2);
  // A huge decimal length wraps without undefined behaviour.
  StrRef huge("99999999999999999999\0x", 22);
  StrOps::UnpackStringA(huge, view);
  // Only "x" follows the zero byte, so whatever the wrapped length is, the result has one byte at
  // most.
  EXPECT_LE(view.Length(), 1);
}

TEST(Hex, BothCasesAndDecoding) {
  std::string bytes("\x00\x1f\xff", 3);
  StrRef in(bytes.data(), 3);
  StrBuf upper, lower;
  StrOps::OtoX(in, upper);
  StrOps::OtoXlower(in, lower);
  EXPECT_STREQ(upper.Text(), "001FFF");
  EXPECT_STREQ(lower.Text(), "001fff");
  StrBuf back;
  StrOps::XtoO(lower, back);
  EXPECT_EQ(Bytes(back), bytes);
  StrBuf odd;
  StrOps::XtoO(StrRef("4142F"), odd);
  // The fifth digit has no partner and is dropped: 41 and 42 give "AB".
  EXPECT_EQ(Bytes(odd), "AB");
  unsigned char raw[2];
  StrOps::XtoO("a0Bf", raw, 2);
  EXPECT_EQ(raw[0], 0xA0);
  EXPECT_EQ(raw[1], 0xBF);
  EXPECT_EQ(StrOps::XtoO('c'), 12);
  EXPECT_EQ(StrOps::OtoX(static_cast<unsigned char>(11)), 'B');
  EXPECT_EQ(StrOps::OtoXlower(static_cast<unsigned char>(11)), 'b');
}

TEST(Hex, DigestRecognition) {
  std::string digest(32, 'a');
  EXPECT_TRUE(StrOps::IsDigest(StrRef(digest.c_str())));
  EXPECT_FALSE(StrOps::IsDigest(StrRef(digest.substr(1).c_str())));
  digest[5] = 'g';
  EXPECT_FALSE(StrOps::IsDigest(StrRef(digest.c_str())));
  EXPECT_TRUE(StrOps::IsSha1(StrRef("abc123")));
  // Six and forty digits are accepted, while five and forty-one are refused.
  EXPECT_FALSE(StrOps::IsSha1(StrRef("abc12")));
  EXPECT_TRUE(StrOps::IsSha1(StrRef(std::string(40, 'F').c_str())));
  EXPECT_FALSE(StrOps::IsSha1(StrRef(std::string(41, 'F').c_str())));
}

TEST(Base64, LengthsAndSamples) {
  // Lengths are without padding: four bytes are one full group of four characters plus two for the
  // byte left over, so six.
  EXPECT_EQ(StrOps::Base64Len(0), 0);
  EXPECT_EQ(StrOps::Base64Len(1), 2);
  EXPECT_EQ(StrOps::Base64Len(2), 3);
  EXPECT_EQ(StrOps::Base64Len(3), 4);
  EXPECT_EQ(StrOps::Base64Len(4), 6);
  StrBuf out;
  StrOps::OtoBase64(reinterpret_cast<const unsigned char*>("abc"), 3, out);
  EXPECT_STREQ(out.Text(), "YWJj");
  out.Clear();
  StrOps::OtoBase64(reinterpret_cast<const unsigned char*>("ab"), 2, out);
  EXPECT_STREQ(out.Text(), "YWI");
}

// The system's base64 tool (with its "=" padding removed) is the reference.
std::string CoreutilsBase64(const std::string& bytes) {
  char path[] = "/tmp/tavix-b64-XXXXXX";
  int fd = mkstemp(path);
  // The "<" is outside the Base64 alphabet, so a failed setup shows up as a mismatch and cannot
  // pass as a result.
  if (fd < 0) return "<mkstemp failed>";
  FILE* f = fdopen(fd, "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  // Closing flushes the buffered bytes, which the command started below has to find in the file.
  fclose(f);
  // -w0 turns off line wrapping, which would otherwise put newlines inside the longer results.
  std::string command = std::string("base64 -w0 ") + path;
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  int c;
  while (p && (c = fgetc(p)) != EOF) out.push_back(static_cast<char>(c));
  if (p) pclose(p);
  remove(path);
  while (!out.empty() && (out.back() == '=' || out.back() == '\n')) out.pop_back();
  return out;
}

TEST(Base64, MatchesCoreutilsAndRoundTrips) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  for (int len : {0, 1, 2, 3, 4, 5, 31, 32, 33, 100, 1000}) {
    std::string bytes(static_cast<size_t>(len), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    StrBuf out;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    StrOps::OtoBase64(raw, len, out);
    EXPECT_EQ(out.Length(), StrOps::Base64Len(len));
    EXPECT_EQ(std::string(out.Text()), CoreutilsBase64(bytes)) << "length " << len;
    // The extra byte keeps the buffer non-empty for length 0.
    std::vector<unsigned char> back(static_cast<size_t>(len) + 1);
    StrOps::Base64toO(out.Text(), back.data(), len);
    EXPECT_EQ(std::string(back.begin(), back.begin() + len), bytes) << "length " << len;
  }
}

}  // namespace
