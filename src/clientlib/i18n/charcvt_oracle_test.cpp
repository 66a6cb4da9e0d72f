// Every code of every table, converted both ways and compared with the C
// library's iconv, which serves only as a test oracle here (the library
// never calls it). Where the tables deliberately choose otherwise, the
// difference is listed, with its reason, in testdata/iconv_differences.txt;
// any other difference fails. A set iconv does not know is skipped.
#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clientlib/i18n/charcvt.h"

namespace {

using CS = CharSetApi;

struct SetCase {
  CS::CharSet cs;
  const char* iconvName;
  // Longest code in bytes.
  int maxBytes;
};

const SetCase kSets[] = {
    {CS::ISO8859_1, "ISO-8859-1", 1},   {CS::WIN_US_OEM, "CP437", 1},     {CS::MACOS_ROMAN, "MACINTOSH", 1},
    {CS::ISO8859_15, "ISO-8859-15", 1}, {CS::ISO8859_5, "ISO-8859-5", 1}, {CS::KOI8_R, "KOI8-R", 1},
    {CS::WIN_CP_1251, "CP1251", 1},     {CS::WIN_US_ANSI, "CP1252", 1},   {CS::CP850, "CP850", 1},
    {CS::CP858, "CP858", 1},            {CS::CP1253, "CP1253", 1},        {CS::ISO8859_7, "ISO-8859-7", 1},
    {CS::CP737, "CP737", 1},            {CS::CP1250, "CP1250", 1},        {CS::CP852, "CP852", 1},
    {CS::ISO8859_2, "ISO-8859-2", 1},   {CS::CP949, "CP949", 2},          {CS::CP936, "CP936", 2},
    {CS::CP950, "CP950", 2},            {CS::SHIFTJIS, "CP932", 2},       {CS::EUCJP, "EUC-JP-MS", 3},
};

// One allowed difference: set, direction ("decode" code -> Unicode,
// "encode" Unicode -> code) and an inclusive range of inputs.
struct Allowed {
  std::string set, direction;
  unsigned lo, hi;
};

std::vector<Allowed> LoadAllowed() {
  std::vector<Allowed> list;
  std::ifstream in("testdata/iconv_differences.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Allowed a;
    std::string range;
    fields >> a.set >> a.direction >> range;
    size_t dash = range.find('-');
    a.lo = std::stoul(range.substr(0, dash), nullptr, 16);
    a.hi = dash == std::string::npos ? a.lo : std::stoul(range.substr(dash + 1), nullptr, 16);
    list.push_back(a);
  }
  return list;
}

bool IsAllowed(const std::vector<Allowed>& list, const std::string& set, const char* dir, unsigned v) {
  for (const Allowed& a : list)
    if (a.set == set && a.direction == dir && v >= a.lo && v <= a.hi) return true;
  return false;
}

class Oracle {
 public:
  Oracle(const char* to, const char* from) : h(iconv_open(to, from)) {}
  ~Oracle() {
    if (ok()) iconv_close(h);
  }
  bool ok() const { return h != reinterpret_cast<iconv_t>(-1); }
  // The whole input converted, or "!" when iconv refuses it.
  std::string Convert(const std::string& in) {
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    char out[64];
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out;
    size_t ol = sizeof out;
    if (iconv(h, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il) return "!";
    if (iconv(h, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return "!";
    return std::string(out, static_cast<size_t>(op - out));
  }

 private:
  iconv_t h;
};

std::string Ours(CharSetCvt* cvt, const std::string& in) {
  cvt->ResetErr();
  int len = 0;
  const char* out = cvt->FastCvt(in.data(), static_cast<int>(in.size()), &len);
  return out ? std::string(out, static_cast<size_t>(len)) : "!";
}

std::string Utf8(unsigned u) {
  unsigned char buf[4];
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(i18n::EncodeUtf8(u, buf) - buf));
}

// Every input a decoder can meet, one character each: single bytes, byte
// pairs and, for EUC-JP, the three-byte JIS X 0212 form.
std::vector<std::pair<unsigned, std::string>> Codes(int maxBytes) {
  std::vector<std::pair<unsigned, std::string>> codes;
  for (unsigned b = 0x21; b < 0x100; ++b) codes.push_back({b, std::string(1, static_cast<char>(b))});
  if (maxBytes >= 2)
    for (unsigned b = 0x80; b < 0x100; ++b)
      for (unsigned t = 0x21; t < 0x100; ++t)
        codes.push_back({b << 8 | t, {static_cast<char>(b), static_cast<char>(t)}});
  if (maxBytes >= 3)
    for (unsigned b = 0xA1; b < 0xFF; ++b)
      for (unsigned t = 0xA1; t < 0xFF; ++t)
        codes.push_back({0x8F0000 | b << 8 | t, {'\x8F', static_cast<char>(b), static_cast<char>(t)}});
  return codes;
}

TEST(CharSetOracle, EveryCodeAgreesWithIconvOrIsAListedChoice) {
  std::vector<Allowed> allowed = LoadAllowed();
  ASSERT_FALSE(allowed.empty()) << "testdata/iconv_differences.txt is missing";
  for (const SetCase& sc : kSets) {
    std::string set = CS::Name(sc.cs);
    Oracle decode("UTF-8", sc.iconvName), encode(sc.iconvName, "UTF-8");
    if (!decode.ok() || !encode.ok()) {
      std::cerr << "iconv lacks " << sc.iconvName << "; " << set << " not compared\n";
      continue;
    }
    std::unique_ptr<CharSetCvt> in(CharSetCvt::FindCvt(sc.cs, CS::UTF_8));
    std::unique_ptr<CharSetCvt> out(CharSetCvt::FindCvt(CS::UTF_8, sc.cs));
    int unexpected = 0;
    for (const auto& [code, bytes] : Codes(sc.maxBytes)) {
      std::string ours = Ours(in.get(), bytes), theirs = decode.Convert(bytes);
      if (ours != theirs && !IsAllowed(allowed, set, "decode", code) && ++unexpected <= 5)
        ADD_FAILURE() << set << " decode " << std::hex << code;
    }
    for (unsigned u = 0x80; u < 0x10000; ++u) {
      if (u >= 0xD800 && u <= 0xDFFF) continue;
      std::string text = Utf8(u);
      std::string ours = Ours(out.get(), text), theirs = encode.Convert(text);
      if (ours != theirs && !IsAllowed(allowed, set, "encode", u) && ++unexpected <= 5)
        ADD_FAILURE() << set << " encode U+" << std::hex << u;
    }
    EXPECT_EQ(unexpected, 0) << set;
  }
}

TEST(CharSetOracle, EveryTableEntryRoundTrips) {
  for (const SetCase& sc : kSets) {
    std::unique_ptr<CharSetCvt> in(CharSetCvt::FindCvt(sc.cs, CS::UTF_8));
    std::unique_ptr<CharSetCvt> out(CharSetCvt::FindCvt(CS::UTF_8, sc.cs));
    int failures = 0;
    for (unsigned u = 0x80; u < 0x10000; ++u) {
      if (u >= 0xD800 && u <= 0xDFFF) continue;
      std::string text = Utf8(u);
      std::string code = Ours(out.get(), text);
      if (code == "!") continue;
      // Whatever a character encodes to decodes to it again (one-way
      // entries excepted: they decode to the set's own spelling).
      std::string back = Ours(in.get(), code);
      std::string again = Ours(out.get(), back);
      if (back != text && again != code && ++failures <= 5)
        ADD_FAILURE() << CS::Name(sc.cs) << " U+" << std::hex << u;
    }
    EXPECT_EQ(failures, 0) << CS::Name(sc.cs);
  }
}

}  // namespace

namespace {

// Long mixed text through the Unicode forms, both byte orders: the runs of
// ASCII that are converted many characters at a time, and their edges,
// must give what iconv gives.
TEST(CharSetOracle, UnicodeFormsMatchIconvOnLongMixedText) {
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += std::string(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
    text += i % 4 == 0 ? "\xC3\xA9" : i % 4 == 1 ? "\xE2\x82\xAC\n" : i % 4 == 2 ? "\xF0\x9F\x98\x80" : "\x7F";
  }
  struct {
    CS::CharSet cs;
    const char* iconvName;
  } forms[] = {{CS::UTF_16_LE, "UTF-16LE"}, {CS::UTF_16_BE, "UTF-16BE"}, {CS::UTF_32_LE, "UTF-32LE"},
               {CS::UTF_32_BE, "UTF-32BE"}};
  for (const auto& f : forms) {
    std::unique_ptr<CharSetCvt> out(CharSetCvt::FindCvt(CS::UTF_8, f.cs));
    std::unique_ptr<CharSetCvt> in(CharSetCvt::FindCvt(f.cs, CS::UTF_8));
    iconv_t h = iconv_open(f.iconvName, "UTF-8");
    ASSERT_NE(h, reinterpret_cast<iconv_t>(-1)) << f.iconvName;
    std::string want(text.size() * 4, '\0');
    char* ip = text.data();
    size_t il = text.size();
    char* op = want.data();
    size_t ol = want.size();
    ASSERT_NE(iconv(h, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    want.resize(want.size() - ol);
    iconv_close(h);
    std::string wide = Ours(out.get(), text);
    EXPECT_EQ(wide, want) << f.iconvName;
    EXPECT_EQ(Ours(in.get(), wide), text) << f.iconvName;
  }
}

}  // namespace
