/*
 * Writes sample records with marshalFormat and decodes the bytes with DecodeText, so that a format
 * is judged by what a reader gets back; where the exact bytes matter, as for YAML layout and
 * MessagePack widths, they are compared directly. The records below share the Fields pattern: one
 * visitor call per field, with its name, its key, its value and optional omit marks. MessagePack
 * expectations use the names, the other formats the keys. The last tests hold the directly written
 * JSON of AppendJson and JsonWriter against marshalFormat. Tests that write times set TZ for the
 * whole process first, because the expected text depends on the zone.
 */
#include "core/print/marshal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/print/decode_test_util.h"

namespace print {
namespace {

using testing::DecodeText;

// The nested record of the samples. Tests build it as {path, size}, so the order of the two
// members matters to them as much as the keys do.
struct Inner {
  std::string Path;
  builtins::Int Size = 0;
  template <class V>
  void Fields(V& v) {
    v("Path", "path", Path);
    v("Size", "size", Size);
  }
};

// The walk casts an enum to its underlying type, so On is written as the unsigned 16-bit number 7
// and not as a name.
enum class Mode : uint16_t { Off = 0, On = 7 };

// One field of every kind the record declarations allow.
struct MarshalSample {
  [[maybe_unused]] static constexpr std::string_view kTypeName = "print.Sample";
  std::string Name;
  // builtins::Int has to stay distinguishable from int64_t: BSON narrows this one by value, while
  // Wide keeps 64 bits even when it holds 1.
  builtins::Int Small = 0;
  builtins::Int Large = 0;
  int64_t Wide = 0;
  int32_t Narrow = 0;
  uint32_t Flags = 0;
  uint8_t Byte = 0;
  Mode State = Mode::Off;
  bool Done = false;
  double Ratio = 0;
  float Progress = 0;
  std::vector<std::string> Paths;
  std::map<std::string, Inner> ByPath;
  std::optional<Inner> Missing;
  std::string Note;
  std::string Secret;
  utils::Json Extra;
  template <class V>
  void Fields(V& v) {
    v("Name", "name", Name);
    v("Small", "small", Small);
    v("Large", "large", Large);
    v("Wide", "wide", Wide);
    v("Narrow", "narrow", Narrow);
    v("Flags", "flags", Flags);
    v("Byte", "byte", Byte);
    v("State", "state", State);
    v("Done", "done", Done);
    v("Ratio", "ratio", Ratio);
    v("Progress", "progress", Progress);
    v("Paths", "paths", Paths);
    v("ByPath", "byPath", ByPath);
    // Has no omit mark, so an empty optional is still written, as null.
    v("Missing", "missing", Missing);
    v("Note", "note", Note, builtins::kOmitEmpty);
    // Left out wherever records are written by key, whatever it holds. MessagePack ignores the
    // mark and writes it.
    v("Secret", "secret", Secret, builtins::kNever);
    v("Extra", "extra", Extra, builtins::kOmitEmpty);
  }
};

// Carries the same awkward texts once as list items and once as map keys, since the two go through
// WriteText and WriteKey.
struct Texts {
  std::vector<std::string> List;
  std::map<std::string, builtins::Int> Keys;
  template <class V>
  void Fields(V& v) {
    v("List", "list", List);
    v("Keys", "keys", Keys);
  }
};

// A double without a fraction, one large and one small enough to need an exponent, and a float
// that is exact in binary.
struct Numbers {
  double Whole = 3;
  double Huge = 1e20;
  double Tiny = -2.5e-7;
  float Half = 0.5f;
  template <class V>
  void Fields(V& v) {
    v("Whole", "whole", Whole);
    v("Huge", "huge", Huge);
    v("Tiny", "tiny", Tiny);
    v("Half", "half", Half);
  }
};

// One field for each number type the walk tells apart. The names are one character long so that
// the expected MessagePack bytes stay short: a key is 0xa1 and one letter.
struct Widths {
  builtins::Int Default = 1;
  int64_t I64 = 2;
  int32_t I32 = 3;
  int16_t I16 = 4;
  int8_t I8 = 5;
  uint64_t U64 = 6;
  uint32_t U32 = 7;
  uint16_t U16 = 8;
  uint8_t U8 = 9;
  float F32 = 1;
  double F64 = 1;
  template <class V>
  void Fields(V& v) {
    v("D", "d", Default);
    v("a", "a", I64);
    v("b", "b", I32);
    v("c", "c", I16);
    v("e", "e", I8);
    v("f", "f", U64);
    v("g", "g", U32);
    v("h", "h", U16);
    v("i", "i", U8);
    v("j", "j", F32);
    v("k", "k", F64);
  }
};

struct Ints {
  // The lowest value an int32 can hold; Over is one past the highest, 2147483647. Together they
  // mark where BSON changes from int32 to int64.
  builtins::Int Fits = -2147483648LL;
  builtins::Int Over = 2147483648LL;
  int64_t Wide = 0;
  int32_t Narrow = 0;
  template <class V>
  void Fields(V& v) {
    v("Fits", "fits", Fits);
    v("Over", "over", Over);
    v("Wide", "wide", Wide);
    v("Narrow", "narrow", Narrow);
  }
};

// Puts a map inside a record, so that a key from data is written below the top level.
struct Keyed {
  std::map<std::string, builtins::Int> Values;
  template <class V>
  void Fields(V& v) {
    v("Values", "values", Values);
  }
};

MarshalSample sample() {
  MarshalSample s;
  s.Name = "main <&>";
  s.Small = 7;
  // Beyond 32 bits, so BSON has to write this builtins::Int as int64, while Small with 7 stays an
  // int32.
  s.Large = 5000000000;
  s.Wide = 1;
  s.Narrow = -2;
  s.Flags = 192;
  s.Byte = 255;
  s.State = Mode::On;
  s.Done = true;
  s.Ratio = 0.25;
  s.Progress = 0.5f;
  // Deliberately out of order: lists keep their order, whereas the map below comes out with
  // a/2.png first.
  s.Paths = {"b.psd", "a.psd"};
  s.ByPath = {{"z/1.png", {"z/1.png", 3}}, {"a/2.png", {"a/2.png", 4}}};
  // Note is left empty, so the omit mark drops it from the formats written by key, while
  // MessagePack shows it as an empty text.
  s.Secret = "hidden";
  // zeta stands before alpha to tell the two paths apart: the JSON formats keep this order, the
  // walking encoders sort the keys.
  s.Extra = utils::Json::parse(R"({"zeta":1,"alpha":[true,null,"x"]})");
  return s;
}

// Reports a failed encoding and returns an empty text, so the caller goes on to a failing
// comparison instead of dereferencing an error. The message is only evaluated when the expectation
// fails, so error() is not called on a good result.
std::string encoded(const MarshalSample& value, std::string_view format) {
  Result<std::string> bytes = marshalFormat(value, format);
  EXPECT_TRUE(bytes.ok()) << format << ": " << bytes.error().Message();
  return bytes.ok() ? *bytes : std::string();
}

// What a reader of each format decodes: records by key in declaration order
// with the omit marks honoured, maps sorted, BSON widths by value.
TEST(Marshal, ReadersDecodeEveryFieldKind) {
  // The part the key-based formats have in common. The placeholders stand where BSON readers show
  // 64-bit numbers as $int64, and the closing comma leaves room for extra.
  const std::string byKey =
      R"("name":"main <&>","small":7,"large":%LARGE%,"wide":%WIDE%,"narrow":-2,"flags":%FLAGS%,"byte":255,"state":7,)"
      R"("done":true,"ratio":0.25,"progress":0.5,"paths":["b.psd","a.psd"],)"
      R"("byPath":{"a/2.png":{"path":"a/2.png","size":4},"z/1.png":{"path":"z/1.png","size":3}},"missing":null,)";
  // Takes the text by value, so byKey stays intact for the next case. The counts 7, 6 and 7 are
  // the lengths of the placeholders and must change with them.
  auto fill = [&](std::string text, std::string large, std::string wide, std::string flags, std::string extra) {
    text.replace(text.find("%LARGE%"), 7, large);
    text.replace(text.find("%WIDE%"), 6, wide);
    text.replace(text.find("%FLAGS%"), 7, flags);
    return "{" + text + extra + "}";
  };
  struct Case {
    std::string_view format;
    std::string want;
  };
  // Flags is 192 and would fit an int32, yet BSON shows it as $int64: an unsigned field of 32 bits
  // is widened by its type, not by its value.
  const Case cases[] = {
      {"json", fill(byKey, "5000000000", "1", "192", R"("extra":{"zeta":1,"alpha":[true,null,"x"]})")},
      {"json-pretty", fill(byKey, "5000000000", "1", "192", R"("extra":{"zeta":1,"alpha":[true,null,"x"]})")},
      {"yaml", fill(byKey, "5000000000", "1", "192", R"("extra":{"alpha":[true,null,"x"],"zeta":1})")},
      {"bson", fill(byKey, R"({"$int64":5000000000})", R"({"$int64":1})", R"({"$int64":192})",
                    R"("extra":{"alpha":[true,null,"x"],"zeta":1})")},
      {"msgpack",
       R"({"Name":"main <&>","Small":7,"Large":5000000000,"Wide":1,"Narrow":-2,"Flags":192,"Byte":255,"State":7,)"
       R"("Done":true,"Ratio":0.25,"Progress":0.5,"Paths":["b.psd","a.psd"],)"
       R"("ByPath":{"a/2.png":{"Path":"a/2.png","Size":4},"z/1.png":{"Path":"z/1.png","Size":3}},"Missing":null,)"
       R"("Note":"","Secret":"hidden","Extra":{"alpha":[true,null,"x"],"zeta":1}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeText(std::string(c.format), encoded(sample(), c.format)), c.want) << c.format;
  }
}

TEST(Marshal, JsonEscapesAndIndents) {
  Inner inner{"<a>&b", 1};
  EXPECT_EQ(*marshalFormat(inner, "json"), R"({"path":"\u003ca\u003e\u0026b","size":1})");
  // The pretty form indents by two spaces, escapes the same characters and, unlike YAML, ends
  // without a newline.
  EXPECT_EQ(*marshalFormat(inner, "json-pretty"), "{\n  \"path\": \"\\u003ca\\u003e\\u0026b\",\n  \"size\": 1\n}");
}

TEST(Marshal, YamlLayout) {
  MarshalSample s;
  s.Name = "x";
  s.Paths = {"p"};
  s.ByPath = {{"k", {"k", 1}}};
  std::string yaml = encoded(s, "yaml");
  // Four spaces per level, empty containers in flow style, and a newline of
  // its own at the end.
  EXPECT_NE(yaml.find("\npaths:\n    -   p\n"), std::string::npos) << yaml;
  // Each nesting level adds four spaces: k is at four, the fields of its record at eight.
  EXPECT_NE(yaml.find("\nbyPath:\n    k:\n        path: k\n        size: 1\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("\nmissing: null\n"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("secret"), std::string::npos);
  ASSERT_FALSE(yaml.empty());
  EXPECT_EQ(yaml.back(), '\n');
  // Exactly one newline closes the text; a second would show up as a blank line between documents.
  EXPECT_NE(yaml[yaml.size() - 2], '\n');
  // Empty lists and maps without an omit mark are still written, which needs the flow forms [] and
  // {}.
  MarshalSample empty;
  EXPECT_NE(encoded(empty, "yaml").find("\npaths: []\nbyPath: {}\n"), std::string::npos) << encoded(empty, "yaml");
}

TEST(Marshal, YamlNeverFoldsLongTexts) {
  // The single space after 300 characters is the one place where a folding writer could break the
  // line.
  Inner inner{std::string(300, 'a') + " " + std::string(300, 'b'), 0};
  EXPECT_EQ(*marshalFormat(inner, "yaml"), "path: " + inner.Path + "\nsize: 0\n");
}

// Texts that a YAML reader could take for something else keep being texts.
TEST(Marshal, YamlTextsReadBackAsTexts) {
  // Covers numbers, booleans, nulls, dates, indicators, outer spaces, control characters and
  // non-characters. Some literals are split in two because a hex escape would otherwise swallow a
  // following letter such as the b of bom, and the text ending in NUL needs its length given.
  const std::vector<std::string> texts = {
      "123", "-1", "+1", "0x1f", "0o17", "1e5", ".5", "1_000", "true", "True", "yes", "Y", "n", "off", "NO", "null",
      "Null", "~", "", "=", "<<", "NaN", ".inf", "-.inf", "2024-01-01", "12:30:00", "-", "---", "...", "- x", "? x",
      "a: b", "# c", "a #b", "@x", "`x", "!tag", "*star", "&a", "%x", "[x]", "{x}", "a, b", "|", ">", "'q'",
      "\"q\"", "a\\b", "line1\nline2", "tab\tx", "trail ", " lead", "a\x01z", "esc\x1b[31mred",
      "next\xc2\x85line", "sep\xe2\x80\xa8line", "\xef\xbb\xbf" "bom", "héllo 🌍", "日本",
      // Characters YAML allows only escaped, beside ones it allows as they stand.
      "del\x7fx", "c1\xc2\x80\xc2\x9f", "nc\xef\xbf\xbe", "nc\xef\xbf\xbf", "\xef\xbf\xbe", "é\x7f\xef\xbf\xbf🌍",
      "pua\xee\x80\x80" "0\xee\x80\x80", "\xef\xb7\x90\xf0\x9f\xbf\xbe", "mid\xef\xbb\xbf" "dle",
      std::string("nul\0", 4), "\x7f"};
  std::map<std::string, builtins::Int> keys;
  // The index as the value shows which key went wrong if two keys were read back as the same one.
  for (size_t i = 0; i < texts.size(); ++i) keys[texts[i]] = builtins::Int(i);
  Texts value{texts, keys};
  std::string want = utils::JsonMarshal(utils::ToJson(value), false).value();
  // Readers write some characters back escaped, others as they stand: the
  // values are compared.
  EXPECT_EQ(nlohmann::json::parse(DecodeText("yaml", *marshalFormat(value, "yaml"))),
            nlohmann::json::parse(DecodeText("json", want)));
}

// A reader takes an implicit key for 1024 characters at the most: longer
// keys (a deep path) are written as explicit keys, beside short ones.
TEST(Marshal, YamlKeysOfAnyLengthReadBack) {
  std::map<std::string, builtins::Int> keys;
  // The lengths close in on the limit of 1024 from both sides, then go far past it.
  for (size_t length : {1, 1020, 1023, 1024, 1025, 4095}) keys[std::string(length, 'k')] = builtins::Int(length);
  // Here the length as written counts: 600 quotes take 1200 characters once each is escaped with a
  // backslash, and 400 DEL characters take 1600 as four-character escapes, though both keys are
  // below 1024 in memory.
  keys[std::string(600, '"')] = 1;
  keys[std::string(400, '\x7f')] = 2;
  std::string want = utils::JsonMarshal(utils::ToJson(keys), false).value();
  std::string yaml = *marshalFormat(keys, "yaml");
  // Parsing without exceptions turns unreadable output into a discarded value, which compares
  // unequal, so the test fails with the YAML printed instead of throwing.
  EXPECT_EQ(nlohmann::json::parse(DecodeText("yaml", yaml), nullptr, false), nlohmann::json::parse(DecodeText("json", want)))
      << yaml.substr(0, 300);
  // The newline can be expected before k because the key of quotes sorts ahead of it and takes the
  // first line.
  EXPECT_NE(yaml.find("\nk:"), std::string::npos) << "short keys stay implicit";
  EXPECT_NE(yaml.find("\n? kkk"), std::string::npos) << "long keys are explicit";
}

TEST(Marshal, FloatsStayFloatsInYaml) {
  std::string yaml = *marshalFormat(Numbers{}, "yaml");
  // Whole doubles keep a .0 and exponents a decimal point, so that a reader does not take 3.0 for
  // an integer or 1.0e+20 for a text.
  EXPECT_EQ(yaml, "whole: 3.0\nhuge: 1.0e+20\ntiny: -2.5e-07\nhalf: 0.5\n");
  EXPECT_EQ(DecodeText("yaml", yaml), R"({"whole":3.0,"huge":1e+20,"tiny":-2.5e-07,"half":0.5})");
}

// MessagePack keeps the full width of every declared whole-number type.
TEST(Marshal, MsgpackWidthsOnTheWire) {
  std::string bytes = *marshalFormat(Widths{}, "msgpack");
  // Numbers are big-endian, so the value sits in the last byte. The zero bytes come from
  // std::string(n, '\0') because a literal would end at its first NUL when appended. 0x3f80 and
  // 0x3ff0 begin the float and the double 1.0.
  std::string want = std::string("\x8b", 1) +                                          // map of 11
                     "\xa1" "D" "\xd3" + std::string(7, '\0') + "\x01" +                // 0xd3, 8 bytes
                     "\xa1" "a" "\xd3" + std::string(7, '\0') + "\x02" +
                     "\xa1" "b" "\xd2" + std::string(3, '\0') + "\x03" +
                     "\xa1" "c" "\xd1" + std::string(1, '\0') + "\x04" +
                     "\xa1" "e" "\xd0" "\x05" +
                     "\xa1" "f" "\xcf" + std::string(7, '\0') + "\x06" +
                     "\xa1" "g" "\xce" + std::string(3, '\0') + "\x07" +
                     "\xa1" "h" "\xcd" + std::string(1, '\0') + "\x08" +
                     "\xa1" "i" "\xcc" "\x09" +
                     "\xa1" "j" "\xca" "\x3f\x80" + std::string(2, '\0') +
                     "\xa1" "k" "\xcb" "\x3f\xf0" + std::string(6, '\0');
  EXPECT_EQ(bytes, want);
}

TEST(Marshal, BsonWidths) {
  // Over and Wide are both int64 for different reasons: Over by its value, Wide by its declared
  // type even at 0.
  EXPECT_EQ(DecodeText("bson", *marshalFormat(Ints{}, "bson")),
            R"({"fits":-2147483648,"over":{"$int64":2147483648},"wide":{"$int64":0},"narrow":0})");
}

TEST(Marshal, InvalidUtf8IsReplacedInEveryFormat) {
  // Two bad bytes give two replacement characters, one for each byte.
  Inner inner{"bad\xff\xfe.psd", 0};
  std::map<std::string, builtins::Int> keyed{{"k\xc0", 1}};
  for (std::string_view format : {"json", "yaml", "bson", "msgpack"}) {
    EXPECT_EQ(DecodeText(std::string(format), *marshalFormat(inner, format)),
              format == "msgpack" ? R"({"Path":"bad��.psd","Size":0})" : R"({"path":"bad��.psd","size":0})")
        << format;
    // A bare map is a valid top-level value in BSON too, and its key is repaired just as a field's
    // text is.
    EXPECT_EQ(DecodeText(std::string(format), *marshalFormat(keyed, format)), R"({"k�":1})") << format;
  }
}

// A large map keeps every entry in key order in every format, whether it is
// a record's map or a JSON document's object.
TEST(Marshal, LargeMapsKeepEveryEntryInOrder) {
  constexpr int kEntries = 20000;
  std::map<std::string, Inner> records;
  // Inserted from the highest number down, so the order must come from the map. Padding to six
  // digits makes text order equal number order.
  for (int i = kEntries - 1; i >= 0; --i) records.emplace(fmt::format("item{:06d}", i), Inner{"p", i});
  utils::Json asJson = utils::ToJson(records);
  ASSERT_EQ(asJson.size(), size_t(kEntries));
  EXPECT_EQ(asJson.begin().key(), "item000000");
  EXPECT_EQ((--asJson.end()).key(), "item019999");
  EXPECT_EQ(asJson["item012345"]["size"], 12345);

  utils::Json shuffled = utils::Json::object();
  // Inserts k2, k1, k0 with the values 0, 1, 2, so sorted output reads 2, 1, 0.
  for (int i = 0; i < 3; ++i) shuffled[fmt::format("k{}", 2 - i)] = i;
  for (std::string_view format : {"json", "yaml", "bson", "msgpack"}) {
    Result<std::string> big = marshalFormat(records, format);
    ASSERT_TRUE(big.ok()) << format;
    std::string decoded = DecodeText(std::string(format), *big);
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), ':'), 3 * kEntries) << format;  // key, path, size
    // The first place where the highest key occurs must also be the last place where any item key
    // begins, which puts that entry at the end.
    EXPECT_EQ(decoded.find("\"item019999\""), decoded.rfind("\"item")) << format;
    if (format != "json") {  // the walking encoders sort a document's keys
      EXPECT_EQ(DecodeText(std::string(format), *marshalFormat(shuffled, format)), R"({"k0":2,"k1":1,"k2":0})")
          << format;
    }
  }
}

TEST(Marshal, Failures) {
  // BSON keys end at a NUL byte; such a key cannot be written.
  Keyed keyed{{{std::string("a\0b", 3), 1}}};
  Result<std::string> bson = marshalFormat(keyed, "bson");
  ASSERT_FALSE(bson.ok());
  EXPECT_NE(bson.error().Message().find("cannot write BSON"), std::string::npos) << bson.error().Message();
  // A BSON document is a map: a list alone cannot be one.
  EXPECT_FALSE(marshalFormat(std::vector<std::string>{"a"}, "bson").ok());
  // Format names are matched exactly, so upper case fails like an unknown name, and an empty name
  // does not fall back to a default.
  for (std::string_view format : {"", "JSON", "xml"}) {
    Result<std::string> bytes = marshalFormat(Inner{}, format);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().Message(), "unsupported print format");
  }
}

}  // namespace
}  // namespace print

namespace print {
namespace {

struct PathsAndTimes {
  [[maybe_unused]] static constexpr std::string_view kTypeName = "test.PathsAndTimes";
  builtins::RelPath Path = builtins::NewRelPath("a/b.txt");
  // A path as a map key takes another way than a path as a value: KeyText instead of String().
  std::map<builtins::RelPath, builtins::Int> Sizes = {{builtins::NewRelPath("dir/x"), 1}};
  std::chrono::system_clock::time_point Date = std::chrono::system_clock::time_point(std::chrono::seconds(0));
  template <class V>
  void Fields(V& v) {
    v("Path", "path", Path);
    v("Sizes", "sizes", Sizes);
    v("Date", "date", Date);
  }
};

TEST(WalkedFormats, WritePathsAndTimesAsText) {
  // The expected Z ending holds only in UTC. tzset makes the C library take up the changed
  // variable, and the setting outlasts this test.
  setenv("TZ", "UTC", 1);
  tzset();
  auto yaml = marshalFormat(PathsAndTimes{}, "yaml");
  ASSERT_TRUE(yaml.ok()) << yaml.error().Message();
  EXPECT_NE(yaml->find("path: a/b.txt"), std::string::npos) << *yaml;
  EXPECT_NE(yaml->find("dir/x: 1"), std::string::npos) << *yaml;
  EXPECT_NE(yaml->find("1970-01-01T00:00:00Z"), std::string::npos) << *yaml;
  auto msgpack = marshalFormat(PathsAndTimes{}, "msgpack");
  ASSERT_TRUE(msgpack.ok());
  EXPECT_NE(msgpack->find("a/b.txt"), std::string::npos);
  EXPECT_TRUE(marshalFormat(PathsAndTimes{}, "bson").ok());
}

}  // namespace
}  // namespace print

namespace print {
namespace {

// Starts from an empty text, so the result is exactly what one AppendJson call adds.
template <class T>
std::string appended(const T& value) {
  std::string out;
  AppendJson(value, out);
  return out;
}

// Every control character, the characters JSON and HTML escape, DEL,
// characters beyond ASCII and bytes that are no UTF-8.
std::string awkwardText() {
  std::string text;
  // Begins with NUL, so code that treated the text as a C string would see it as empty.
  for (int c = 0; c < 0x20; ++c) text += char(c);
  return text + "\"\\/<>&\x7f é \xe2\x80\xa8 \xf0\x9f\x8e\xa8 bad\xff\xc0.";
}

// The JSON written straight from the walk is the document's JSON, byte for byte.
TEST(AppendJson, WritesWhatTheDocumentWrites) {
  MarshalSample full = sample();
  // The walk would sort the object's keys while the document keeps zeta first, so the two outputs
  // would differ.
  full.Extra = utils::Json();  // free-form JSON is not for the walk
  full.Note = awkwardText();
  full.ByPath[awkwardText()] = {awkwardText(), -1};
  Texts texts{{"", awkwardText()}, {{"", 0}, {"<k>", -5}}};
  Numbers numbers;
  Widths widths;
  // The lowest signed and the highest unsigned 64-bit number are the longest integers, 20
  // characters each, and must fit the 24-character digit buffer.
  widths.Default = std::numeric_limits<int64_t>::min();
  widths.U64 = std::numeric_limits<uint64_t>::max();
  // Not exact in binary: widened to double it is 0.10000000149011612, so both ways must widen
  // before they shorten.
  widths.F32 = 0.1f;
  widths.F64 = -1e300;
  PathsAndTimes paths;
  std::optional<Inner> none;
  std::vector<Inner> emptyList;
  std::map<std::string, Inner> emptyMap;
  // Generic, so each call also instantiates AppendJson and marshalFormat for one more type, bare
  // optionals, lists and maps among them.
  auto same = [](const auto& value, std::string_view name) {
    EXPECT_EQ(appended(value), *marshalFormat(value, FormatJson)) << name;
  };
  same(full, "every field kind");
  same(MarshalSample{}, "empty record");
  same(texts, "texts and keys");
  same(numbers, "numbers");
  same(widths, "widths");
  same(paths, "paths and times");
  same(none, "nothing");
  same(emptyList, "empty list");
  same(emptyMap, "empty map");
  same(awkwardText(), "a text alone");

  std::string two;
  AppendJson(Inner{"a", 1}, two);
  AppendJson(Inner{"b", 2}, two);
  // AppendJson adds to what out already holds and puts no separator between values; that is left
  // to the caller.
  EXPECT_EQ(two, R"({"path":"a","size":1}{"path":"b","size":2})");
}

// Fields left out first, last or all; a record inside itself; times with
// and without a fraction.
struct Omitting {
  std::string First;
  // A record within itself works because each record being written has its own position in the key
  // fragments; a child does not move its parent's.
  std::vector<Omitting> Children;
  std::chrono::system_clock::time_point When;
  builtins::Int Last = 0;
  template <class V>
  void Fields(V& v) {
    // When this first field is left out, the opening brace has to move on to children.
    v("First", "first", First, builtins::kOmitEmpty);
    v("Children", "children", Children);
    v("When", "when", When);
    v("Last", "last", Last, builtins::kOmitEmpty);
  }
};

// With Zero at 0 no field is written and the record must become {}; with 5 the brace falls to the
// second field, giving {"zero":5}.
struct OnlyOmitted {
  std::string Hidden;
  builtins::Int Zero = 0;
  template <class V>
  void Fields(V& v) {
    v("Hidden", "hidden", Hidden, builtins::kNever);
    v("Zero", "zero", Zero, builtins::kOmitEmpty);
  }
};

// One writer reused for many values, of several record types and times in
// several hours, writes each as marshalFormat does.
TEST(JsonWriter, OneWriterWritesEachValueAsTheDocumentDoes) {
  // Berlin changes its offset over the year: the December time of leaf is at +01:00, the June time
  // in tree at +02:00, so a reused writer must not carry an offset over.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  using std::chrono::system_clock;
  // The cast is needed where the system clock ticks more coarsely than nanoseconds; there the
  // extra digits are cut off for both writers alike.
  auto at = [](int64_t seconds, int64_t nanos) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
  };
  Omitting leaf{"", {}, at(1797297926, 896210200), 0};
  // The time of at(-1, 500) lies before 1970 with a fraction, which needs seconds rounded down and
  // a positive remainder.
  Omitting tree{"root <&>", {leaf, {"x", {leaf}, at(1782000000, 0), -3}}, at(-1, 500), 42};
  std::string written;
  std::string expected;
  JsonWriter writer;
  // Both texts grow side by side and are compared once at the end, so anything left over from an
  // earlier value shows in a later one.
  auto add = [&](const auto& value) {
    writer.Append(value, written);
    expected += *marshalFormat(value, FormatJson);
  };
  add(leaf);
  add(tree);
  add(OnlyOmitted{"secret", 0});
  add(OnlyOmitted{"secret", 5});
  add(Inner{"\xff", 1});
  // The same tree again after other record types: key fragments and time state must give the same
  // bytes a second time.
  add(tree);
  add(std::map<std::string, Omitting>{{"", leaf}, {"b\x01", tree}});
  EXPECT_EQ(written, expected);
  // Sets UTC so that Berlin does not stay in force for tests run later in the same process.
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace print
