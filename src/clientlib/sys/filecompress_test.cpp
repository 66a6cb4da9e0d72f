/*
 * Checks the gzip layer by round trips and against independent tools. The fixture writes and reads
 * whole files through objects of a given type, in pieces of a chosen size, because buffer
 * boundaries and headers split between calls are where a streaming codec can go wrong. The
 * system's gzip judges what is written, and files made by gzip and python3 test what is read.
 * Further tests damage a good file in known places, move about in a stream, and count the size
 * callers see.
 */
#include "clientlib/sys/filecompress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/gzip.h"
#include "clientlib/sys/testdir.h"

namespace {

// Repeats exactly for a given seed, so a failure can be reproduced. Blocks of 1000 bytes alternate
// between letters a to p and arbitrary bytes. With seed 1 the first step gives 1103527590, whose
// top four bits are 4, so the text begins with e.
std::string HalfTextNoise(size_t n, uint32_t x) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Half random bytes, half text, so the data compresses somewhat.
    out[i] = (i / 1000) % 2 ? static_cast<char>(x >> 24) : static_cast<char>('a' + (x >> 28));
  }
  return out;
}

// The shell's exit status answers, which lets tests skip where a tool is not installed.
bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

class Compressed : public TestDir {
 protected:
  // Writes content through an object of the type, pieces of the given size.
  void WriteAs(const std::string& rel, int type, const std::string& content, size_t piece, Error* e) {
    WriteIn(File(rel, type).get(), content, piece, e);
  }
  // Reads everything through an object of the type, pieces of the given size.
  std::string ReadAs(const std::string& rel, int type, int piece, Error* e) { return ReadIn(File(rel, type).get(), piece, e); }
  std::string Gunzip(const std::string& rel) {
    std::string plain = Path(rel + ".plain");
    // The data arrives on standard input, so the file's name and suffix play no part. The marker
    // returned on failure differs from the contents tested here, so a failed run cannot pass as a
    // match.
    if (std::system(("gzip -dc < '" + Path(rel) + "' > '" + plain + "' 2>/dev/null").c_str()) != 0) return "<gzip failed>";
    return Get(plain);
  }
};

TEST_F(Compressed, WrittenGzipIsAValidFileAndReadsBack) {
  if (!Have("gzip")) GTEST_SKIP() << "no gzip here";
  const std::string contents[] = {"", "x", HalfTextNoise(300000, 1)};
  for (const auto& content : contents) {
    // One byte at a time stresses the state kept between calls, 4095 falls just short of a common
    // buffer size, and 70000 splits the 300000 bytes into four full pieces and one of 20000.
    for (size_t piece : {1u, 4095u, 70000u}) {
      if (piece == 1 && content.size() > 1000) continue;
      Error e;
      WriteAs("f.gz", FST_GZIP, content, piece, &e);
      ASSERT_FALSE(e.Test()) << Fmt(e);
      std::string disk = Get(Path("f.gz"));
      // A header of 10 bytes and a trailer of 8 are the least a gzip file can have, even for empty
      // content.
      ASSERT_GE(disk.size(), 18u);
      EXPECT_EQ(disk.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10));
      uint32_t len = 0;
      // The trailer ends with the plain length, lowest byte first: 300000 is stored as E0 93 04
      // 00.
      for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(disk[disk.size() - 4 + i])) << (8 * i);
      EXPECT_EQ(len, content.size());
      EXPECT_EQ(Gunzip("f.gz"), content) << content.size() << " bytes in pieces of " << piece;
      for (int readPiece : {1, 4096}) {
        if (readPiece == 1 && content.size() > 1000) continue;
        EXPECT_EQ(ReadAs("f.gz", FST_GZIP, readPiece, &e), content);
        EXPECT_FALSE(e.Test()) << Fmt(e);
      }
    }
  }
}

TEST_F(Compressed, FilesMadeByOtherToolsWithEveryHeaderField) {
  if (!Have("gzip") || !Have("python3")) GTEST_SKIP() << "needs gzip and python3";
  std::string content = HalfTextNoise(200000, 2);
  Put(Path("plain"), content);
  // Given a file name, gzip records it in the header; with -n in the next command it leaves the
  // name out, so the two files differ in header layout.
  ASSERT_EQ(std::system(("gzip -c '" + Path("plain") + "' > '" + Path("named.gz") + "'").c_str()), 0);
  ASSERT_EQ(std::system(("gzip -9 -n -c '" + Path("plain") + "' > '" + Path("bare.gz") + "'").c_str()), 0);
  // Extra field, file name, comment and header CRC, in the order a reader
  // meets them.
  std::string script =
      "import sys, zlib, struct\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "extra = b'AB' + struct.pack('<H', 5) + b'hello'\n"
      "head = b'\\x1f\\x8b\\x08\\x1e' + struct.pack('<I', 1700000000) + b'\\x00\\x03'\n"
      "head += struct.pack('<H', len(extra)) + extra + b'plain.txt\\x00' + b'a comment\\x00'\n"
      "head += struct.pack('<H', zlib.crc32(head) & 0xffff)\n"
      "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
      "body = c.compress(data) + c.flush()\n"
      "tail = struct.pack('<II', zlib.crc32(data) & 0xffffffff, len(data) & 0xffffffff)\n"
      "open(sys.argv[2], 'wb').write(head + body + tail)\n";
  // The flag byte 0x1e in the script is 2 + 4 + 8 + 16: header CRC, extra field, name and comment.
  // The extra field is 9 bytes long, made of a 2-byte tag, a 2-byte length and "hello".
  Put(Path("make.py"), script);
  ASSERT_EQ(std::system(("python3 '" + Path("make.py") + "' '" + Path("plain") + "' '" + Path("all.gz") + "'").c_str()), 0);
  // Settles first that the script made a proper file, so that a later mismatch points at the
  // reader.
  ASSERT_EQ(Gunzip("all.gz"), content) << "the hand-made file is valid gzip";

  for (const char* name : {"named.gz", "bare.gz", "all.gz"}) {
    Error e;
    EXPECT_EQ(ReadAs(name, FST_GZIP, 777, &e), content) << name;
    EXPECT_FALSE(e.Test()) << name << ": " << Fmt(e);
    // The same bytes given one at a time to an object that stores them plain.
    std::string gz = Get(Path(name));
    // Single bytes split the header fields and the trailer at every possible place, so the decoder
    // has to resume in the middle of any of them.
    WriteAs("out", FST_GUNZIP, gz, 1, &e);
    EXPECT_FALSE(e.Test()) << name << ": " << Fmt(e);
    EXPECT_EQ(Get(Path("out")), content) << name;
  }
}

TEST_F(Compressed, TruncatedOrCorruptIsAnError) {
  std::string content = HalfTextNoise(100000, 3);
  Error e;
  WriteAs("good.gz", FST_GZIP, content, 5000, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  std::string gz = Get(Path("good.gz"));
  std::string badCrc = gz;
  // The trailer is four bytes of CRC followed by four of length, so 6 from the end lies in the CRC
  // and 2 from the end in the length. There the flipped bit turns 100000 into 34464.
  badCrc[gz.size() - 6] = static_cast<char>(badCrc[gz.size() - 6] ^ 1);
  std::string badLen = gz;
  badLen[gz.size() - 2] = static_cast<char>(badLen[gz.size() - 2] ^ 1);
  std::string badData = gz;
  // Damage in the middle may break the decoding or merely yield wrong bytes; in the second case
  // the CRC has to catch it.
  badData[gz.size() / 2] = static_cast<char>(badData[gz.size() / 2] ^ 0x55);
  std::string badMagic = gz;
  badMagic[1] = 0;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"cut in the header", gz.substr(0, 5)},
      {"cut in the data", gz.substr(0, gz.size() / 2)},
      {"no trailer", gz.substr(0, gz.size() - 8)},
      {"cut in the trailer", gz.substr(0, gz.size() - 3)},
      {"wrong CRC", badCrc},
      {"wrong length", badLen},
      {"damaged data", badData},
      {"wrong magic", badMagic},
  };
  // Both directions are tried with the same bytes. When storing, a cut stream looks like a pause
  // between writes, and the missing end shows only at Close.
  for (const auto& c : cases) {
    Put(Path("bad.gz"), c.bytes);
    Error re;
    std::string got = ReadAs("bad.gz", FST_GZIP, 4096, &re);
    EXPECT_TRUE(re.Test()) << c.what << ": read " << got.size() << " bytes without an error";
    Error we;
    WriteAs("out", FST_GUNZIP, c.bytes, 1000, &we);
    EXPECT_TRUE(we.Test()) << c.what << ": stored without an error";
  }
  // Beyond failing, the errors must name the right cause: a bad checksum, a wrong signature and an
  // early end are told apart.
  Put(Path("bad.gz"), badCrc);
  Error re;
  ReadAs("bad.gz", FST_GZIP, 4096, &re);
  EXPECT_TRUE(re.CheckId(MsgSupp::GzipCheck)) << Fmt(re);
  Put(Path("bad.gz"), badMagic);
  Error me;
  ReadAs("bad.gz", FST_GZIP, 4096, &me);
  EXPECT_TRUE(me.CheckId(MsgSupp::MagicHeader)) << Fmt(me);
  Put(Path("bad.gz"), gz.substr(0, gz.size() / 2));
  Error te;
  ReadAs("bad.gz", FST_GZIP, 4096, &te);
  // Compared by text because the id for this error is local to the implementation file.
  EXPECT_NE(Fmt(te).find("Unexpected end of file"), std::string::npos) << Fmt(te);
}

TEST_F(Compressed, SeekForwardAndBackWhileReading) {
  std::string content = HalfTextNoise(50000, 4);
  Error e;
  WriteAs("f.gz", FST_GZIP, content, 50000, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  auto f = File("f.gz", FST_GZIP);
  f->Open(FOM_READ, &e);
  char buf[10];
  f->Seek(100, &e);
  EXPECT_EQ(f->Tell(), 100);
  ASSERT_EQ(f->Read(buf, 10, &e), 10);
  EXPECT_EQ(std::string(buf, 10), content.substr(100, 10));
  f->Seek(3, &e);  // backward: the stream starts again
  EXPECT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(f->Tell(), 3);
  ASSERT_EQ(f->Read(buf, 10, &e), 10);
  EXPECT_EQ(std::string(buf, 10), content.substr(3, 10));
  // The position is 13 here, so 39987 bytes are decoded and dropped on the way.
  f->Seek(40000, &e);
  ASSERT_EQ(f->Read(buf, 10, &e), 10);
  EXPECT_EQ(std::string(buf, 10), content.substr(40000, 10));
  EXPECT_FALSE(e.Test()) << Fmt(e);
  f->Close(&e);

  auto w = File("w.gz", FST_GZIP);
  w->Open(FOM_WRITE, &e);
  w->Write("hello", 5, &e);
  // Five bytes have been written, so offset 0 lies behind the position and cannot be reached in a
  // stream being written.
  w->Seek(0, &e);
  EXPECT_TRUE(e.CheckId(MsgSupp::GzipSeekBack)) << Fmt(e);
  // A new Error is used because e still holds the refused seek, and Close would take that for a
  // failure of its own and skip the final flush.
  Error ce;
  w->Close(&ce);
}

TEST_F(Compressed, RealSizeAndPlainToGzipReading) {
  if (!Have("gzip")) GTEST_SKIP() << "no gzip here";
  std::string content = HalfTextNoise(123457, 5);
  Error e;
  WriteAs("f.gz", FST_GZIP, content, 10000, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  auto f = File("f.gz", FST_GZIP);
  auto* c = static_cast<FileIOCompress*>(f.get());
  EXPECT_EQ(c->GetRealSize(), static_cast<offL_t>(content.size()));
  // With the file gone, only the remembered value can give the right answer.
  std::remove(Path("f.gz").c_str());
  EXPECT_EQ(c->GetRealSize(), static_cast<offL_t>(content.size())) << "the size is counted once";

  // A plain file read through FST_GUNZIP comes out as gzip.
  Put(Path("plain"), content);
  std::string gz = ReadAs("plain", FST_GUNZIP, 333, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  Put(Path("made.gz"), gz);
  EXPECT_EQ(Gunzip("made.gz"), content);
  auto p = File("plain", FST_GUNZIP);
  // The size seen here is that of the gzip output, not 123457. It is counted with a different read
  // size than the 333 used above, so the compressed length must not depend on how it is read.
  EXPECT_EQ(static_cast<FileIOCompress*>(p.get())->GetRealSize(), static_cast<offL_t>(gz.size()));
}

}  // namespace
