// The test server's codec against bytes written out by hand.
#include "q7server/codec.h"

#include <gtest/gtest.h>

namespace q7server {
namespace {

std::string Hex(const std::string& h) { return FromHex(h).value(); }

TEST(Codec, ReleaseFrameIsTheKnownTwentyTwoBytes) {
  EXPECT_EQ(ToHex(EncodeFrame({{"func", "release"}})), "111100000066756e63000700000072656c6561736500");
}

TEST(Codec, VariablesKeepOrderDuplicatesNulsAndPositionals) {
  std::vector<Var> vars{{"", "first"}, {"a", std::string("x\0y", 3)}, {"a", "second"}, {"", ""}, {"func", "f"}};
  std::string payload = EncodePayload(vars);
  // name NUL, length, value, NUL: six bytes of overhead per variable.
  EXPECT_EQ(payload.size(), (0 + 5) + (1 + 3) + (1 + 6) + 0 + (4 + 1) + 5 * 6);
  ParseResult parsed = ParsePayload(payload);
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.message.vars.size(), vars.size());
  for (size_t i = 0; i < vars.size(); ++i) {
    EXPECT_EQ(parsed.message.vars[i].name, vars[i].name) << i;
    EXPECT_EQ(parsed.message.vars[i].value, vars[i].value) << i;
  }
  EXPECT_EQ(*parsed.message.Find("a"), std::string("x\0y", 3));  // the first of two
  EXPECT_EQ(parsed.message.Func(), "f");
  EXPECT_EQ(parsed.message.Find(""), nullptr);  // positionals are not found by name
}

TEST(Codec, HeaderChecks) {
  struct Case {
    const char* name;
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {"release", Hex("1111000000"), true},
      {"wrong check byte", Hex("1011000000"), false},
      {"ten bytes is too short", EncodeHeader(10), false},
      {"eleven bytes is the least", EncodeHeader(11), true},
      {"largest payload", EncodeHeader(0x1FFFFFFE), true},
      {"one past the largest", EncodeHeader(0x1FFFFFFF), false},
      {"all ones", Hex("00ffffffff"), false},
  };
  for (const Case& c : cases) {
    HeaderCheck h = DecodeHeader(reinterpret_cast<const unsigned char*>(c.header.data()));
    EXPECT_EQ(h.error.empty(), c.ok) << c.name << ": " << h.error;
  }
  EXPECT_EQ(ToHex(EncodeHeader(17, 0x10)), "1011000000");
}

TEST(Codec, MalformedPayloadsKeepWhatCameBefore) {
  const std::string good = Hex("6100 01000000 78 00");  // a = "x"
  struct Case {
    const char* name;
    std::string tail;
    const char* error;
  };
  const Case cases[] = {
      {"name without NUL", "abc", "has no NUL"},
      {"length cut off", Hex("6200 0100"), "cut off"},
      {"negative length", Hex("6200 ffffffff 00"), "negative"},
      {"value past the end", Hex("6200 05000000 7878 00"), "reaches past"},
      {"length fits but no room for the NUL", Hex("6200 02000000 7878"), "reaches past"},
      {"value without NUL", Hex("6200 01000000 78 01"), "no terminating NUL"},
  };
  for (const Case& c : cases) {
    ParseResult parsed = ParsePayload(good + c.tail);
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.name << ": " << parsed.error;
    ASSERT_EQ(parsed.message.vars.size(), 1u) << c.name;
    EXPECT_EQ(parsed.message.vars[0].value, "x") << c.name;
  }
}

TEST(Codec, Hex) {
  EXPECT_EQ(FromHex("00 Ff\n10").value(), std::string("\0\xff\x10", 3));
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
}

}  // namespace
}  // namespace q7server
