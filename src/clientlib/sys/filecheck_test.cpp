/*
 * These tests store chosen bytes in a file, ask for its type and compare the answer with the one
 * expected. TypeOf carries most of them: it writes the content, sets the file mode and the content
 * character set, then runs CheckType on a new file object. Detection is steered by process-wide
 * tunables, so whatever a test sets has to be unset again before the next check. The last two
 * tests cover answers that come from file status alone and the limit on how many bytes are
 * sampled.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "clientlib/i18n/charset.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/testdir.h"

namespace {

using CS = CharSetApi;

class CheckTypeTest : public TestDir {
 protected:
  // Runs even when a failed assertion ends a test early, so a tunable set in one test cannot
  // change the answers in another.
  void TearDown() override {
    for (const char* t : {"filesys.detectutf8", "filesys.detectunicode", "filesys.binaryscan"}) q7tunable.Unset(t);
    TestDir::TearDown();
  }
  // The type of a file holding content, checked through a binary object.
  int TypeOf(const std::string& content, bool exec = false, int charset = CS::UTF_8, int scan = -1,
             int* contentCharset = nullptr) {
    Put(Path("f"), content);
    // The mode is set both ways because the same file is used again: an execute bit left over from
    // an earlier call could turn FST_TEXT into FST_XTEXT.
    chmod(Path("f").c_str(), exec ? 0755 : 0644);
    auto f = File("f");
    f->SetContentCharSetPriv(charset);
    int t = f->CheckType(scan);
    // Read back after the check because CheckType itself replaces the character set when it finds
    // a UTF-16 mark.
    if (contentCharset) *contentCharset = f->GetContentCharSetPriv();
    return t;
  }
};

// Widens by adding a zero byte after each character, which is right only for ASCII input. With the
// mark, "a b" becomes the eight bytes FF FE 61 00 20 00 62 00.
std::string Utf16le(const std::string& ascii, bool mark = true) {
  std::string out = mark ? "\xFF\xFE" : "";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST_F(CheckTypeTest, ContentDecidesTheType) {
  // The length is passed because the data holds zero bytes; built from the bare literal, the
  // string would stop after 7 of its 13 bytes.
  const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
  const std::string utf8 = "na\xC3\xAFve caf\xC3\xA9\n";
  struct {
    const char* name;
    std::string content;
    bool exec;
    int charset;
    const char* tunables;
    int want;
  } cases[] = {
      {"plain", "hello\n", false, CS::UTF_8, "", FST_TEXT},
      {"plain executable", "hello\n", true, CS::UTF_8, "", FST_XTEXT},
      {"pdf", "%PDF-1.4 plain text\n", false, CS::UTF_8, "", FST_BINARY},
      {"gif", gif, false, CS::UTF_8, "", FST_CBINARY},
      {"gif executable", gif, true, CS::UTF_8, "", FST_XBINARY},
      {"gzip too short to tell", std::string("\x1F\x8B\x08\x00", 4), false, CS::UTF_8, "", FST_BINARY},
      {"gzip", std::string("\x1F\x8B\x08\x00\x00", 5), false, CS::UTF_8, "", FST_CBINARY},
      {"nul without conversion", std::string("ab\0cd", 5), false, CS::NOCONV, "", FST_BINARY},
      {"control characters", "ab\x01" "cd", false, CS::UTF_8, "", FST_BINARY},
      {"utf8 mark", "\xEF\xBB\xBF" + utf8, false, CS::UTF_8, "", FST_UTF8},
      {"utf8 mark, detection off", "\xEF\xBB\xBF" + utf8, false, CS::UTF_8, "filesys.detectutf8=0", FST_TEXT},
      {"utf8 without mark", utf8, false, CS::UTF_8, "", FST_UNICODE},
      {"utf8 without mark, detect 1", utf8, false, CS::UTF_8, "filesys.detectutf8=1", FST_UTF8},
      {"utf8 without mark, both off", utf8, false, CS::UTF_8, "filesys.detectunicode=0", FST_TEXT},
      {"invalid utf8", "caf\xE9\n", false, CS::UTF_8, "", FST_TEXT},
      {"latin-1 client", "caf\xE9\n", false, CS::ISO8859_1, "", FST_UNICODE},
      {"cp1252 undefined byte", "x\x81y\n", false, CS::WIN_US_ANSI, "", FST_TEXT},
      {"utf16 text", Utf16le("two words\nand more\n"), false, CS::UTF_8, "", FST_UTF16},
      {"utf16 without spaces", Utf16le(std::string(200, 'x')), false, CS::UTF_8, "", FST_BINARY},
      {"utf16 client, plain ascii", "plain\n", false, CS::UTF_16_LE, "", FST_TEXT},
      {"utf16 client, wide text", Utf16le("words and words\n", false), false, CS::UTF_16_LE, "", FST_UNICODE},
      {"utf32 client, wide text", std::string("a\0\0\0 \0\0\0b\0\0\0", 12), false, CS::UTF_32_LE, "", FST_UNICODE},
  };
  // Plausible wide text needs at least one white-space character in 40. "two words\nand more\n"
  // has 4 among 19 characters and passes, while 200 times x has none and is called binary.
  for (const auto& c : cases) {
    if (*c.tunables) q7tunable.Set(c.tunables);
    EXPECT_EQ(TypeOf(c.content, c.exec, c.charset), c.want) << c.name;
    for (const char* t : {"filesys.detectutf8", "filesys.detectunicode"}) q7tunable.Unset(t);
  }
}

TEST_F(CheckTypeTest, Utf16MarkSetsTheContentCharset) {
  int cs = CS::UTF_8;
  EXPECT_EQ(TypeOf(Utf16le("a b c\n"), false, CS::UTF_8, -1, &cs), FST_UTF16);
  EXPECT_EQ(cs, CS::UTF_16);
  std::string big = "\xFE\xFF";
  // The zero byte goes before the character here, which is big-endian order and agrees with the FE
  // FF mark.
  for (char c : std::string("big endian text\n")) big += std::string("\0", 1) + c;
  EXPECT_EQ(TypeOf(big, true), FST_XUTF16);
}

TEST_F(CheckTypeTest, StatusComesFirst) {
  auto missing = File("missing");
  EXPECT_EQ(missing->CheckType(), FST_MISSING);
  auto dir = File("");
  EXPECT_EQ(dir->CheckType(), FST_DIRECTORY);
  // The link's target does not exist, so this also proves that the link test comes before the
  // existence test.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  EXPECT_EQ(File("dangling")->CheckType(), FST_SYMLINK);
  Put(Path("empty"), "");
  EXPECT_EQ(File("empty")->CheckType(), FST_EMPTY);
  // Opening a fifo for reading can block until a writer appears; the status answer has to come
  // before the open.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(File("fifo")->CheckType(), FST_SPECIAL);
  // Root may open a file whatever its mode, so the failed open can be provoked only as another
  // user.
  if (geteuid() != 0) {
    Put(Path("locked"), "text\n");
    chmod(Path("locked").c_str(), 0);
    EXPECT_EQ(File("locked")->CheckType(), FST_CANTTELL);
  }
}

TEST_F(CheckTypeTest, SampleSizeFollowsTheTunableWhenSet) {
  // The zero byte sits at offset 2000: a sample of 1024 bytes misses it and sees plain text, a
  // longer one finds it and answers binary.
  std::string text(2000, 'a');
  text += std::string(1, '\0') + "tail";
  EXPECT_EQ(TypeOf(text, false, CS::NOCONV), FST_BINARY);
  EXPECT_EQ(TypeOf(text, false, CS::NOCONV, 1024), FST_TEXT);
  q7tunable.Set("filesys.binaryscan=1024");
  EXPECT_EQ(TypeOf(text, false, CS::NOCONV, 100000), FST_TEXT);
  // A sample cut inside a character is still valid UTF-8.
  std::string wide;
  while (wide.size() < 1023) wide += "\xE2\x82\xAC ";
  // The tunable still limits the sample to 1024 bytes. After the 3-byte mark come 1021 bytes of
  // 4-byte groups, that is 255 whole groups and the first byte of another three-byte character.
  EXPECT_EQ(TypeOf("\xEF\xBB\xBF" + wide, false, CS::UTF_8, 100000), FST_UTF8);
}

}  // namespace
