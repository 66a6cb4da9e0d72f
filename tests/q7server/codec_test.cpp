// The test server's codec against bytes written out by hand.
#include "q7server/codec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace q7server {
namespace {

// value() throws on malformed hex, so a typing slip in a test's bytes fails that test instead of
// passing as an empty string.
std::string Hex(const std::string& h) { return FromHex(h).value(); }

TEST(Codec, ReleaseFrameIsTheKnownTwentyTwoBytes) {
  // Check byte 11, length 17, then "func" and its NUL (5 bytes), the value length 7 (4 bytes),
  // "release" and its NUL (8 bytes): 5 + 4 + 8 = 17.
  EXPECT_EQ(ToHex(EncodeFrame({{"func", "release"}})), "111100000066756e63000700000072656c6561736500");
}

TEST(Codec, VariablesKeepOrderDuplicatesNulsAndPositionals) {
  // The explicit size 3 keeps the NUL inside the value; built from the literal alone, the string
  // would end after "x".
  std::vector<Var> vars{{"", "first"}, {"a", std::string("x\0y", 3)}, {"a", "second"}, {"", ""}, {"func", "f"}};
  std::string payload = EncodePayload(vars);
  // name NUL, length, value, NUL: six bytes of overhead per variable.
  EXPECT_EQ(payload.size(), (0 + 5) + (1 + 3) + (1 + 6) + 0 + (4 + 1) + 5 * 6);
  ParseResult parsed = ParsePayload(payload);
  ASSERT_EQ(parsed.error, "");
  // ASSERT rather than EXPECT, because the loop below indexes the parsed variables by the size of
  // the input.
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
  // In "all ones" the four length bytes cancel to 0 under XOR, so the check byte 00 is right and
  // only the length range can refuse the header. The EncodeHeader cases likewise carry a correct
  // check byte and test the range alone.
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
  // The override replaces only the check byte, which would be 11 here; the length bytes stay as
  // computed.
  EXPECT_EQ(ToHex(EncodeHeader(17, 0x10)), "1011000000");
}

TEST(Codec, MalformedPayloadsKeepWhatCameBefore) {
  // A complete variable in front of each bad tail, to show that a fault does not discard what was
  // already parsed.
  const std::string good = Hex("6100 01000000 78 00");  // a = "x"
  struct Case {
    const char* name;
    std::string tail;
    const char* error;
  };
  // The no-room case announces 2 bytes and has exactly 2 left, so the value fits but 2 + 1 > 2 for
  // its NUL. The last case has that byte, but it is 01.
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
  // Mixed case, a blank and a line break in one input; the expected string needs its size because
  // it starts with a NUL.
  EXPECT_EQ(FromHex("00 Ff\n10").value(), std::string("\0\xff\x10", 3));
  // Three digits leave half a byte over, so the length alone refuses it.
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
}

// The log's lines are written straight where they can be: every text that
// is strictly valid UTF-8 must come out as the JSON library's writer gives
// it, and every other must be refused (the library would replace bytes).
TEST(Codec, JsonStringsAsTheLibraryWritesThemOrRefused) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain", "user-client"},
      {"quote and backslash", "a\"b\\c"},
      {"short escapes", "\b\f\n\r\t"},
      {"other controls", std::string("\0\x01\x1f\x0b", 4)},
      {"delete and slash", "\x7f/"},
      {"two-byte", "caf\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac and \xef\xbf\xbd"},
      {"four-byte", "\xf0\x9f\x98\x80"},
      {"highest", "\xf4\x8f\xbf\xbf"},
      {"lone continuation", "a\x80"},
      {"cut sequence", "\xe2\x82"},
      {"overlong two-byte", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"overlong four-byte", "\xf0\x80\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above the last code point", "\xf4\x90\x80\x80"},
      {"no such lead byte", "\xf8\x88\x80\x80\x80"},
      {"latin-1", "caf\xe9"},
  };
  for (const auto& c : cases) {
    std::string library;
    bool valid = true;
    try {
      // Indent -1 gives the compact form, false leaves non-ASCII unescaped, and strict makes dump
      // throw a type_error on invalid UTF-8, which serves as the reference verdict.
      library = nlohmann::ordered_json(c.text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::type_error&) {
      valid = false;
    }
    // Starting from "x" shows both that the function appends rather than overwrites and that a
    // refusal adds nothing.
    std::string ours = "x";
    EXPECT_EQ(AppendJsonString(ours, c.text), valid) << c.name;
    EXPECT_EQ(ours, valid ? "x" + library : "x") << c.name;
  }
}

}  // namespace
}  // namespace q7server
