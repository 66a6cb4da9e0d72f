#include "clientlib/sys/filebuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/testdir.h"

namespace {

const int kLF = FST_TEXT | FST_L_LF;
const int kCR = FST_TEXT | FST_L_CR;
const int kCRLF = FST_TEXT | FST_L_CRLF;
const int kLFCRLF = FST_TEXT | FST_L_LFCRLF;

// What the disk holds for content (LF line ends) written as the type.
std::string OnDisk(const std::string& content, int type) {
  std::string out;
  for (char c : content) {
    if (c != '\n') {
      out += c;
    } else if ((type & FST_L_MASK) == FST_L_CR) {
      out += '\r';
    } else if ((type & FST_L_MASK) == FST_L_CRLF) {
      out += "\r\n";
    } else {
      out += '\n';
    }
  }
  return out;
}

// Lines of many lengths, empty ones among them, so that line ends fall on
// every offset of small buffers and near the edges of 4096-byte ones; the
// last line has no ending.
std::string Lines() {
  std::string out;
  uint32_t x = 7;
  for (int i = 0; i < 700; ++i) {
    x = x * 1103515245u + 12345u;
    int len = (i % 50 == 0) ? 0 : static_cast<int>((x >> 16) % 90);
    if (i % 97 == 0) len = 4095;
    for (int j = 0; j < len; ++j) out += static_cast<char>('a' + (j + i) % 26);
    out += '\n';
  }
  out += "tail without an end";
  return out;
}

// Records every write that reaches the file, so tests see flush boundaries.
class WriteRecorder : public FileSysBuffer {
 public:
  explicit WriteRecorder(std::vector<std::string>* writes) : writes(writes) {}
  void Release() override {}
  void Open(StrPtr*, FileOpenMode, Error*) override {}
  void Write(const char* buf, int len, Error*) override { writes->emplace_back(buf, static_cast<size_t>(len)); }
  int Read(char*, int, Error*) override { return 0; }
  void Close(Error*) override {}
  std::vector<std::string>* writes;
};

class TextFile : public TestDir {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    q7tunable.Set("filesys.bufsize=4096");
  }
  void TearDown() override {
    q7tunable.Unset("filesys.bufsize");
    TestDir::TearDown();
  }
  // Writes content through a text object in pieces; bufsize 0 keeps the
  // object's buffer as made.
  void WriteAs(const std::string& rel, int type, const std::string& content, size_t piece, int bufsize, Error* e) {
    auto f = File(rel, type);
    if (bufsize) f->SetBufferSize(static_cast<size_t>(bufsize));
    WriteIn(f.get(), content, piece, e);
  }
  std::string ReadAs(const std::string& rel, int type, int piece, int bufsize, Error* e) {
    auto f = File(rel, type);
    if (bufsize) f->SetBufferSize(static_cast<size_t>(bufsize));
    return ReadIn(f.get(), piece, e);
  }
};

TEST_F(TextFile, EveryLineEndingRoundTripsThroughPiecesAndBuffersOfAnySize) {
  const std::string content = Lines();
  struct Case {
    size_t writePiece;
    int readPiece;
    int bufsize;
  };
  const Case cases[] = {
      {1, 1, 0}, {content.size(), 1, 0}, {1, 65536, 0}, {4095, 4097, 0}, {4097, 4095, 0}, {7, 3, 1}, {3, 7, 2}, {1, 1, 3}, {5000, 2, 5},
  };
  for (int type : {kLF, kCR, kCRLF, kLFCRLF, static_cast<int>(FST_TEXT)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("type " + std::to_string(type) + " write " + std::to_string(c.writePiece) + " read " +
                   std::to_string(c.readPiece) + " buffer " + std::to_string(c.bufsize));
      Error e;
      WriteAs("t", type, content, c.writePiece, c.bufsize, &e);
      ASSERT_FALSE(e.Test()) << Fmt(e);
      ASSERT_EQ(Get(Path("t")), OnDisk(content, type));
      EXPECT_EQ(ReadAs("t", type, c.readPiece, c.bufsize, &e), content);
      EXPECT_FALSE(e.Test()) << Fmt(e);
    }
  }
}

TEST_F(TextFile, DiskBytesReadAsTheLineEndingSays) {
  struct Case {
    int type;
    std::string disk;
    std::string content;
  };
  const Case cases[] = {
      {kCRLF, "x\r\ny", "x\ny"},
      {kCRLF, "a\rb", "a\rb"},             // a lone CR stays
      {kCRLF, "end\r", "end\r"},           // so does a CR that ends the file
      {kCRLF, "a\r\r\nb\r\n", "a\r\nb\n"},  // a CR before a CR LF
      {kLFCRLF, "a\rb", "a\nb"},
      {kLFCRLF, "a\r\nb\nc\r\r\n", "a\nb\nc\n\n"},
      {kCR, "a\rb\r", "a\nb\n"},
      {kCR, "a\nb", "a\nb"},
      {kLF, "a\r\nb", "a\r\nb"},
  };
  for (const Case& c : cases) {
    Put(Path("d"), c.disk);
    for (int piece : {1, 2, 4096}) {
      for (int bufsize : {1, 2, 3, 0}) {
        Error e;
        EXPECT_EQ(ReadAs("d", c.type, piece, bufsize, &e), c.content)
            << "type " << c.type << " disk " << c.disk.size() << " bytes, pieces " << piece << ", buffer " << bufsize;
        EXPECT_FALSE(e.Test()) << Fmt(e);
      }
    }
  }
}

TEST_F(TextFile, ACrLfCutByTheBufferEdgeReachesTheDiskInOrder) {
  // The LF of the content falls on the last byte of the 4096-byte buffer:
  // its CR ends one write and its LF starts the next.
  std::vector<std::string> writes;
  std::unique_ptr<FileSys> f(FileSys::Create(static_cast<FileSysType>(kCRLF), new WriteRecorder(&writes)));
  f->Set(StrRef(Path("r").c_str()));
  Error e;
  f->Open(FOM_WRITE, &e);
  std::string content(4095, 'a');
  content += "\nbc\n";
  f->Write(content.data(), static_cast<int>(content.size()), &e);
  f->Close(&e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 4096u);
  EXPECT_EQ(writes[0].back(), '\r');
  EXPECT_EQ(writes[1], "\nbc\r\n");
}

TEST_F(TextFile, ReadLineEndsLinesAsTheLineEndingSays) {
  using Lines = std::vector<std::pair<int, std::string>>;
  struct Case {
    int type;
    std::string disk;
    int bufsize;
    Lines lines;  // results and texts, up to the final 0
  };
  const std::string longLine(10000, 'x');
  const Case cases[] = {
      {kCRLF, "one\r\ntwo", 0, {{1, "one"}, {-1, "two"}}},
      {kCR, "a\r\nb\n", 0, {{1, "a"}, {1, ""}, {1, "b"}}},
      {kLF, "a\n\nb\n", 0, {{1, "a"}, {1, ""}, {1, "b"}}},
      // A CR that ends one buffer and the LF that starts the next are one end.
      {kCRLF, "abc\r\ndef\r\n", 4, {{1, "abc"}, {1, "def"}}},
      {kLFCRLF, "ab\r\ncd\n", 3, {{1, "ab"}, {1, "cd"}}},
      {kCRLF, "abc\r", 4, {{1, "abc"}}},
      // A line longer than the buffer comes in pieces.
      {kLF, longLine + "\nz\n", 4096, {{-1, longLine.substr(0, 4096)}, {-1, longLine.substr(4096, 4096)},
                                       {1, longLine.substr(8192)}, {1, "z"}}},
  };
  for (const Case& c : cases) {
    Put(Path("l"), c.disk);
    auto f = File("l", c.type);
    if (c.bufsize) f->SetBufferSize(static_cast<size_t>(c.bufsize));
    Error e;
    f->Open(FOM_READ, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    for (const auto& [result, text] : c.lines) {
      StrBuf line;
      EXPECT_EQ(f->ReadLine(&line, &e), result) << c.disk.substr(0, 20);
      EXPECT_EQ(std::string(line.Text(), static_cast<size_t>(line.Length())), text) << c.disk.substr(0, 20);
    }
    StrBuf line;
    EXPECT_EQ(f->ReadLine(&line, &e), 0) << c.disk.substr(0, 20);
    EXPECT_EQ(line.Length(), 0);
    f->Close(&e);
  }
}

TEST_F(TextFile, TellCountsDiskBytesAndSeekDropsTheBuffer) {
  auto f = File("s", kCRLF);
  Error e;
  f->Open(FOM_WRITE, &e);
  f->Write(StrRef("0123456789"), &e);
  EXPECT_EQ(f->Tell(), 10);
  f->Write(StrRef("\n"), &e);
  EXPECT_EQ(f->Tell(), 12);  // CR LF on disk
  f->Close(&e);
  ASSERT_FALSE(e.Test()) << Fmt(e);

  f->Open(FOM_READ, &e);
  char buf[4];
  ASSERT_EQ(f->Read(buf, 4, &e), 4);
  EXPECT_EQ(f->Tell(), 4);
  f->Seek(8, &e);
  ASSERT_EQ(f->Read(buf, 4, &e), 3);
  EXPECT_EQ(std::string(buf, 3), "89\n");
  EXPECT_EQ(f->Tell(), 12);
  f->Close(&e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
}

TEST_F(TextFile, GzipTextReadsBackWhatItWrites) {
  const std::string content = Lines();
  for (int ending : {FST_L_LF, FST_L_CR, FST_L_CRLF}) {
    int type = FST_GZIPTEXT | ending;
    SCOPED_TRACE("type " + std::to_string(type));
    Error e;
    WriteAs("z", type, content, 1, 0, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // The disk holds gzip of the translated text.
    auto plain = File("z", FST_GZIP);
    EXPECT_EQ(ReadIn(plain.get(), 65536, &e), OnDisk(content, type));
    EXPECT_FALSE(e.Test()) << Fmt(e);
    for (int piece : {1, 4096}) {
      EXPECT_EQ(ReadAs("z", type, piece, 0, &e), content);
      EXPECT_FALSE(e.Test()) << Fmt(e);
    }
  }
}

TEST_F(TextFile, GzipGivenToATextFileLandsTranslatedAndComesBackAsGzip) {
  const std::string content = Lines();
  Error e;
  WriteIn(File("src.gz", FST_GZIP).get(), content, 65536, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  const std::string gz = Get(Path("src.gz"));
  const int type = FST_TEXT | FST_C_GUNZIP | FST_L_CRLF;
  MD5 direct;
  direct.Update(StrRef(content.data(), static_cast<int>(content.size())));
  StrBuf want;
  direct.Final(want);
  for (size_t piece : {size_t{1}, size_t{4097}}) {
    // The digester sees the content as it came out of the gzip, before
    // its line endings were translated.
    MD5 seen;
    auto f = File("t", type);
    f->SetDigest(&seen);
    EXPECT_EQ(f->GetDigest(), &seen);
    WriteIn(f.get(), gz, piece, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(Get(Path("t")), OnDisk(content, type));
    StrBuf got;
    seen.Final(got);
    EXPECT_STREQ(got.Text(), want.Text());
  }
  // Read back, the object hands out gzip of the content with LF line ends.
  Put(Path("back.gz"), ReadAs("t", type, 1000, 0, &e));
  ASSERT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(ReadIn(File("back.gz", FST_GZIP).get(), 4096, &e), content);
  EXPECT_FALSE(e.Test()) << Fmt(e);
}

TEST_F(TextFile, MadeForEveryTextTypeWithItsLineEnding) {
  const std::pair<int, LineType> cases[] = {
      {FST_TEXT, LineTypeRaw}, {FST_RTEXT, LineTypeRaw}, {FST_XTEXT, LineTypeRaw}, {kCR, LineTypeCr},
      {kCRLF, LineTypeCrLf},   {kLFCRLF, LineTypeLfcrlf}, {FST_TEXT | 0x5000, LineTypeRaw}, {FST_GZIPTEXT | FST_L_CRLF, LineTypeCrLf},
  };
  for (const auto& [type, lt] : cases) {
    std::unique_ptr<FileSys> f(FileSys::Create(static_cast<FileSysType>(type)));
    auto* text = dynamic_cast<FileIOBuffer*>(f.get());
    ASSERT_NE(text, nullptr) << type;
    EXPECT_EQ(text->GetLineType(), lt) << type;
  }
}

}  // namespace
