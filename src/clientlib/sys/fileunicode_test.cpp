/*
 * Checks the converting file types from both sides: content is written through the file object and
 * compared with the raw bytes on disk, or raw bytes are put on disk and read back through it.
 * Small piece sizes and a small buffer make characters fall across the edges where conversion has
 * to carry them over.
 */
#include "clientlib/sys/fileunicode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clientlib/i18n/charset.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/testdir.h"

namespace {

class FileUnicodeTest : public TestDir {
 protected:
  // The tunables outlive a test, so they are unset here, where a failed assertion cannot skip it.
  void TearDown() override {
    q7tunable.Unset("filesys.utf8bom");
    q7tunable.Unset("filesys.bufsize");
    TestDir::TearDown();
  }
};

TEST_F(FileUnicodeTest, Utf16IsWrittenLittleEndianWithAMarkAndReadInTheMarksOrder) {
  auto f = File("u16", FST_UTF16);
  EXPECT_EQ(f->GetContentCharSetPriv(), CharSetApi::UTF_16_BOM);
  Error e;
  WriteIn(f.get(), "abc\n", 2, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  // Two bytes of mark and four characters of two bytes each make 10; the length is given because
  // the text holds NULs.
  EXPECT_EQ(Get(Path("u16")), std::string("\xFF\xFE" "a\0b\0c\0\n\0", 10));
  EXPECT_EQ(ReadIn(f.get(), 3, &e), "abc\n");

  // The last case is a surrogate pair: D83D DE00 is U+1F600, which comes out as one four-byte
  // UTF-8 character even when read a byte at a time.
  struct {
    std::string disk, want;
  } cases[] = {
      {std::string("\xFE\xFF\0x\0\n", 6), "x\n"},        // big-endian by its mark
      {std::string("x\0\n\0", 4), "x\n"},                // no mark: little-endian
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    Put(Path("in16"), c.disk);
    auto r = File("in16", FST_UTF16);
    Error re;
    EXPECT_EQ(ReadIn(r.get(), 1, &re), c.want);
    EXPECT_FALSE(re.Test()) << Fmt(re);
  }
}

TEST_F(FileUnicodeTest, Utf8MarkFollowsTheTunableAndIsNeverDoubled) {
  struct {
    const char* level;
    std::string content, disk;
  } cases[] = {
      {"1", "x", "\xEF\xBB\xBFx"},
      {"1", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"0", "x", "x"},
      {"2", "x", "x"},
      {"0", "\xEF\xBB\xBFx", "x"},
  };
  for (const auto& c : cases) {
    // Set before the file is made, since the object takes its character set from the tunable when
    // constructed or named.
    q7tunable.Set((std::string("filesys.utf8bom=") + c.level).c_str());
    auto f = File("u8", FST_UTF8);
    EXPECT_EQ(f->GetContentCharSetPriv(), std::string(c.level) == "1" ? CharSetApi::UTF_8_BOM : CharSetApi::UTF_8);
    Error e;
    WriteIn(f.get(), c.content, 1, &e);
    EXPECT_EQ(Get(Path("u8")), c.disk) << c.level;
    EXPECT_EQ(ReadIn(f.get(), 64, &e), "x") << c.level;
    EXPECT_FALSE(e.Test()) << Fmt(e);
  }
}

TEST_F(FileUnicodeTest, InvalidOrCutUtf8FailsNamingTheLine) {
  struct {
    std::string disk, line;
  } cases[] = {
      {"one\ntwo\nthr\xFF" "ee\n", "near line 3"},
      {"one\ntwo\xE2", "near line 2"},
      {"\xC0\xAF", "near line 1"},
  };
  for (const auto& c : cases) {
    Put(Path("bad"), c.disk);
    auto f = File("bad", FST_UTF8);
    Error e;
    ReadIn(f.get(), 64, &e);
    ASSERT_TRUE(e.CheckId(MsgSupp::NoTrans)) << Fmt(e);
    EXPECT_NE(Fmt(e).find(c.line), std::string::npos) << Fmt(e);
    EXPECT_NE(Fmt(e).find(Path("bad")), std::string::npos) << Fmt(e);
  }
}

TEST_F(FileUnicodeTest, CharactersSplitAcrossBuffersArriveWhole) {
  q7tunable.Set("filesys.bufsize=4096");
  // Four-byte characters at every offset around the buffer edges, in both
  // directions and for each converting kind.
  std::string content;
  // Runs of 0 to 4 letters shift the characters against the buffer edges, and three buffers' worth
  // of content makes several refills and flushes.
  for (int i = 0; content.size() < 3 * 4096; ++i) {
    content += std::string(static_cast<size_t>(i % 5), 'a');
    content += i % 3 ? "\xF0\x9F\x98\x80" : "\xE2\x82\xAC\n";
  }
  // With CRLF each newline grows on disk, so the edges fall at different places again.
  for (int type : {int{FST_UTF16}, int{FST_UTF8}, FST_UTF16 | FST_L_CRLF}) {
    auto f = File("big", type);
    Error e;
    WriteIn(f.get(), content, 1000, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // The pieces run from a single byte to more than the 4096-byte buffer.
    for (int piece : {1, 777, 5000}) {
      EXPECT_EQ(ReadIn(f.get(), piece, &e), content) << type << " " << piece;
      EXPECT_FALSE(e.Test()) << Fmt(e);
    }
  }
}

// Each direction needs its own converter, and the test keeps ownership of both. Line ends are
// translated before conversion on writes, so the newline reaches the disk as CR LF.
TEST_F(FileUnicodeTest, ClientCharsetFilesUseTheGivenTranslator) {
  auto f = File("cp", FST_UNICODE | FST_L_CRLF);
  std::unique_ptr<CharSetCvt> out(CharSetCvt::FindCvt(CharSetApi::UTF_8, CharSetApi::WIN_US_ANSI));
  std::unique_ptr<CharSetCvt> in(CharSetCvt::FindCvt(CharSetApi::WIN_US_ANSI, CharSetApi::UTF_8));
  Error e;
  f->Translator(out.get());
  WriteIn(f.get(), "caf\xC3\xA9 \xE2\x82\xAC\n", 3, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(Get(Path("cp")), "caf\xE9 \x80\r\n");
  f->Translator(in.get());
  EXPECT_EQ(ReadIn(f.get(), 64, &e), "caf\xC3\xA9 \xE2\x82\xAC\n");

  // Without a translator it is a plain text file.
  Error plain;
  // The converter given for the read was dropped at close, so the UTF-8 bytes go out unconverted
  // while the line end still becomes CR LF.
  WriteIn(f.get(), "caf\xC3\xA9\n", 64, &plain);
  EXPECT_EQ(Get(Path("cp")), "caf\xC3\xA9\r\n");

  // A character the set lacks.
  Error bad;
  f->Translator(out.get());
  // U+4E00 has no place in the Windows set, so the write fails instead of putting a substitute.
  WriteIn(f.get(), "ok\n\xE4\xB8\x80\n", 64, &bad);
  EXPECT_TRUE(bad.CheckId(MsgSupp::NoTrans)) << Fmt(bad);
}

}  // namespace
