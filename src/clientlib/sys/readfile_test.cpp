/*
 * Tests the reader against real files in a temporary directory, both mapped and through a small
 * buffer. File sizes are chosen around the 65536-byte buffer so that copies, comparisons and line
 * ends cross a refill. Contents mostly come from a repeating alphabet, which lets a byte be
 * predicted from its offset. One file class counts reads to show when a seek stays in memory, and
 * another fails partway to show how an error ends the stream.
 */
#include "clientlib/sys/readfile.h"

#include <memory>
#include <string>

#include "clientlib/support/tunable.h"
#include "clientlib/sys/fileio.h"
#include "clientlib/sys/testdir.h"

namespace {

// Buffered reading in 64 KiB pieces (no mapping) for one scope.
class Buffered {
 public:
  // The settings must be in place before `Open`, which consults them to choose between mapping and
  // buffer. They are global, so the destructor has to undo them for the tests that follow.
  Buffered() { q7tunable.Set("filesys.maxmap=0,filesys.bufsize=65536"); }
  ~Buffered() {
    q7tunable.Unset("filesys.maxmap");
    q7tunable.Unset("filesys.bufsize");
  }
};

// Counts the reads that reach the file.
class CountingFile : public FileIOBinary {
 public:
  int Read(char* buf, int len, Error* e) override {
    ++reads;
    return FileIOBinary::Read(buf, len, e);
  }
  int reads = 0;
};

class ReadFileTest : public TestDir {
 protected:
  // `f` has to outlive `r`, whose destructor closes it; the tests therefore declare the file
  // before the reader.
  void OpenOn(FileIOBinary& f, ReadFile& r, const char* name) {
    f.Set(StrRef(Path(name).c_str()));
    Error e;
    r.Open(&f, &e);
    EXPECT_FALSE(e.Test()) << name;
  }
  std::string Pattern(size_t n) {
    std::string s(n, 0);
    // The letter at offset i is 'a' + i % 26: offset 10 holds 'k' and offset 25 the first 'z'.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
};

TEST_F(ReadFileTest, EmptyFile) {
  for (int map = 0; map < 2; ++map) {
    // The first pass turns mapping off and the second allows it, but an empty file is not mapped
    // in either.
    std::unique_ptr<Buffered> buffered(map ? nullptr : new Buffered);
    Put(Path("empty"), "");
    FileIOBinary f;
    ReadFile r;
    OpenOn(f, r, "empty");
    EXPECT_EQ(r.InMem(), false);
    EXPECT_EQ(r.Read(), 0);
    EXPECT_EQ(r.Memchr('\n', -1), 0);
    EXPECT_TRUE(r.Eof());
  }
}

TEST_F(ReadFileTest, BufferedReadsSeeksAndCopies) {
  Buffered buffered;
  std::string text = Pattern(200000);
  Put(Path("f"), text);
  CountingFile f;
  ReadFile r;
  OpenOn(f, r, "f");
  EXPECT_FALSE(r.InMem());
  EXPECT_EQ(r.Size(), 200000);
  std::string out(200000, 0);
  // Asking for 300000 bytes gives just the 200000 there are.
  EXPECT_EQ(r.Memcpy(out.data(), 300000), 200000);
  EXPECT_EQ(out, text);
  EXPECT_TRUE(r.Eof());
  // Back into the current window: no read.
  int reads = f.reads;
  // The buffer still holds the last 3392 bytes (200000 less three full reads of 65536), so this
  // position is within it.
  r.Seek(200000 - 100);
  EXPECT_EQ(r.Tell(), 200000 - 100);
  EXPECT_EQ(r.Get(), text[200000 - 100]);
  EXPECT_EQ(f.reads, reads);
  // Back beyond it: read again from the file.
  r.Seek(10);
  ASSERT_FALSE(r.Eof());  // refills the window
  EXPECT_EQ(r.Char(), text[10]);
  EXPECT_GT(f.reads, reads);
  EXPECT_EQ(r.Tell(), 10);
  char line[64];
  // From 'k' up to and including the next 'e'.
  EXPECT_EQ(r.Memccpy(line, 'e', 64), 21);
  EXPECT_EQ(std::string(line, 21), text.substr(10, 21));
  r.Seek(0);
  EXPECT_EQ(r.Memchr('z', -1), 25);
  EXPECT_EQ(r.Char(), 'z');
  // Nothing matches, so the reader passes the full 1000 bytes, from 25 to 1025.
  EXPECT_EQ(r.Memchr('!', 1000), 1000);
  EXPECT_EQ(r.Tell(), 1025);
}

TEST_F(ReadFileTest, MappedFileReadsWithoutCopies) {
  std::string text = Pattern(5000);
  Put(Path("f"), text);
  FileIOBinary f;
  ReadFile r;
  OpenOn(f, r, "f");
  EXPECT_TRUE(r.InMem());
  EXPECT_EQ(r.Read(), 0);  // the window is the whole file
  r.Seek(4000);
  std::string out(2000, 0);
  // Only 1000 of the 5000 bytes lie beyond offset 4000, so the copy comes up short.
  EXPECT_EQ(r.Memcpy(out.data(), 2000), 1000);
  EXPECT_EQ(out.substr(0, 1000), text.substr(4000));
}

TEST_F(ReadFileTest, TextcpyJoinsCrLfAcrossBuffers) {
  Buffered buffered;
  // With 65535 letters in front, the CR is the last byte of the first buffer and its LF the first
  // of the second. The lone CRs further on, including the one that ends the file, must come
  // through unchanged.
  std::string text(65535, 'x');
  text += "\r\nend\r\rz\r";
  Put(Path("f"), text);
  FileIOBinary f;
  ReadFile r;
  OpenOn(f, r, "f");
  std::string out(text.size(), 0);
  offL_t n = r.Textcpy(out.data(), static_cast<offL_t>(out.size()), static_cast<offL_t>(text.size()), LineTypeCrLf);
  out.resize(static_cast<size_t>(n));
  EXPECT_EQ(out, std::string(65535, 'x') + "\nend\r\rz\r");
  EXPECT_TRUE(r.Eof());

  const struct {
    LineType type;
    const char* in;
    const char* want;
  } cases[] = {
      {LineTypeRaw, "a\r\nb", "a\r\nb"},
      {LineTypeCr, "a\rb\r\n", "a\nb\n\n"},
      {LineTypeLfcrlf, "a\r\nb\rc", "a\nb\rc"},
  };
  // `LineTypeCr` turns each CR into LF without looking at what follows, so its CR LF comes out as
  // two LFs.
  for (const auto& c : cases) {
    Put(Path("g"), c.in);
    FileIOBinary g;
    ReadFile q;
    OpenOn(g, q, "g");
    char buf[32] = {};
    offL_t m = q.Textcpy(buf, sizeof(buf), static_cast<offL_t>(std::string(c.in).size()), c.type);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(m)), c.want) << c.type;
  }
}

TEST_F(ReadFileTest, MemcmpComparesAndTellsDifferentLengthsApart) {
  Buffered buffered;
  std::string text = Pattern(150000);
  Put(Path("a"), text);
  Put(Path("b"), text);
  Put(Path("short"), text.substr(0, 100000));
  std::string changed = text;
  // Offset 120000 falls in the second buffer, so the first comparison round finds no difference.
  changed[120000] = '#';
  Put(Path("changed"), changed);
  {
    FileIOBinary fa, fb;
    ReadFile ra, rb;
    OpenOn(fa, ra, "a");
    OpenOn(fb, rb, "b");
    EXPECT_EQ(ra.Memcmp(&rb, 150000), 0);
    EXPECT_TRUE(ra.Eof());
    EXPECT_TRUE(rb.Eof());
  }
  {
    FileIOBinary fa, fs;
    ReadFile ra, rs;
    OpenOn(fa, ra, "a");
    OpenOn(fs, rs, "short");
    // The first 100000 bytes agree and then the short file runs out, so the longer one ranks
    // higher; with the readers swapped the sign turns round.
    EXPECT_GT(ra.Memcmp(&rs, 150000), 0);
    ra.Seek(0);
    rs.Seek(0);
    EXPECT_LT(rs.Memcmp(&ra, 150000), 0);
  }
  {
    FileIOBinary fa, fc;
    ReadFile ra, rc;
    OpenOn(fa, ra, "a");
    OpenOn(fc, rc, "changed");
    EXPECT_NE(ra.Memcmp(&rc, 150000), 0);
  }
}

TEST_F(ReadFileTest, AReadErrorEndsTheStreamAndIsKept) {
  Buffered buffered;
  Put(Path("f"), Pattern(200000));
  FailingFile f;
  ReadFile r;
  OpenOn(f, r, "f");
  std::string out(200000, 0);
  // The first buffer is delivered in full and the next read fails, so the copy stops at 65536 and
  // the reported size shrinks to match.
  EXPECT_EQ(r.Memcpy(out.data(), 200000), 65536);
  EXPECT_EQ(r.Read(), 0);
  EXPECT_EQ(r.Size(), 65536);
  EXPECT_TRUE(r.Failed());
  StrBuf text;
  r.GetError().Fmt(text);
  EXPECT_NE(std::string(text.Text()).find("read: " + Path("f")), std::string::npos);
}

}  // namespace
