/*
 * Checks that an AppleSingle stream written through an FST_APPLEFILE object splits into a data
 * file and a "%" header file, and that reading the object gives the entries back as one stream.
 * Stream builds the input and Parse takes the output apart, both without AppleData, so a mistake
 * in its offsets cannot hide by being made twice. Further tests feed in broken streams, and rename
 * or delete the two files as a pair.
 */
#include "clientlib/sys/fileapple.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clientlib/support/error.h"
#include "clientlib/sys/testdir.h"

namespace {

using Entries = std::vector<std::pair<uint32_t, std::string>>;

// The highest byte goes first: 0x00051600 becomes 00 05 16 00.
void Put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Without the cast a byte from 0x80 up could be sign-extended: 0x80 would come in as 0xFFFFFF80
  // and overwrite the bytes already shifted into v.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A stream with the entries' data right after the index, in order.
std::string Stream(const Entries& entries, uint32_t magic = MagicAppleSingle, uint32_t version = MagicVersion,
                   int count = -1) {
  std::string s;
  Put32(s, magic);
  Put32(s, version);
  s += std::string(16, '\0');
  // A count given by the caller changes only this field; the index and offsets still follow the
  // real entries, so a stream can claim entries it lacks.
  int n = count < 0 ? static_cast<int>(entries.size()) : count;
  s += static_cast<char>(n >> 8);
  s += static_cast<char>(n & 0xFF);
  // Data starts after the whole index: with two entries at 26 + 12 * 2 = 50.
  uint32_t off = SizeHeader + SizeEntry * static_cast<uint32_t>(entries.size());
  for (const auto& [id, bytes] : entries) {
    Put32(s, id);
    Put32(s, off);
    Put32(s, static_cast<uint32_t>(bytes.size()));
    off += static_cast<uint32_t>(bytes.size());
  }
  for (const auto& entry : entries) s += entry.second;
  return s;
}

// The entries of a stream, checking that the offsets follow one another.
Entries Parse(const std::string& s, uint32_t* magic) {
  Entries out;
  // Too short for a header: the result is empty and *magic keeps its old value.
  if (s.size() < SizeHeader) return out;
  *magic = Get32(s, 0);
  int n = (static_cast<unsigned char>(s[24]) << 8) | static_cast<unsigned char>(s[25]);
  uint32_t expect = SizeHeader + SizeEntry * static_cast<uint32_t>(n);
  for (int i = 0; i < n; ++i) {
    size_t at = SizeHeader + SizeEntry * static_cast<size_t>(i);
    uint32_t off = Get32(s, at + 4), len = Get32(s, at + 8);
    EXPECT_EQ(off, expect) << "entry " << i;
    expect += len;
    out.emplace_back(Get32(s, at), s.substr(off, len));
  }
  EXPECT_EQ(expect, s.size());
  return out;
}

// The i * 7 pattern repeats every 256 bytes and i >> 9 shifts it by one every 512, so a block that
// is lost or misplaced is likely to show in a comparison.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return s;
}

class AppleFile : public TestDir {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    // Temporary files of the object land where the test can see them.
    ASSERT_EQ(mkdir(Path("tmp").c_str(), 0700), 0);
    const char* old = std::getenv("TEMP");
    // Copied, since setenv may invalidate the pointer getenv returned; hadTemp tells an unset TEMP
    // from an empty one.
    savedTemp = old ? old : "";
    hadTemp = old != nullptr;
    setenv("TEMP", Path("tmp").c_str(), 1);
  }
  void TearDown() override {
    if (hadTemp) {
      setenv("TEMP", savedTemp.c_str(), 1);
    } else {
      unsetenv("TEMP");
    }
    TestDir::TearDown();
  }
  int TempFiles() {
    int n = 0;
    DIR* d = opendir(Path("tmp").c_str());
    while (dirent* ent = readdir(d)) n += ent->d_name[0] != '.';
    closedir(d);
    return n;
  }
  std::string savedTemp;
  bool hadTemp = false;
};

TEST_F(AppleFile, SplitIntoDataAndHeaderFileAndCombinedBack) {
  const std::string rsrcs[] = {Bytes(5000, 'r'), Bytes(300000, 'R')};  // the large one passes through a file
  for (const auto& rsrc : rsrcs) {
    const std::string finder = Bytes(32, 'f');
    const std::string dataFork = Bytes(70000, 'd');
    const std::string stream = Stream({{EntryIdData, dataFork}, {2, rsrc}, {9, finder}});
    for (size_t piece : {size_t{1}, size_t{4096}, stream.size()}) {
      // The large stream is about 370,000 bytes, so it is not written a byte at a time.
      if (piece == 1 && rsrc.size() > 10000) continue;
      SCOPED_TRACE("resource fork " + std::to_string(rsrc.size()) + ", pieces of " + std::to_string(piece));
      Error e;
      {
        auto f = File("x", FST_APPLEFILE);
        f->Perms(FPM_RW);
        WriteIn(f.get(), stream, piece, &e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
      }
      EXPECT_EQ(Get(Path("x")), dataFork);
      uint32_t magic = 0;
      EXPECT_EQ(Parse(Get(Path("%x")), &magic), (Entries{{2, rsrc}, {9, finder}}));
      EXPECT_EQ(magic, MagicAppleDouble);
      EXPECT_EQ(Mode(Path("x")) & 0200, 0200);

      {
        auto f = File("x", FST_APPLEFILE);
        std::string back = ReadIn(f.get(), 1000, &e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        // The data fork comes back last, although it went in first: the header file's entries
        // precede it.
        EXPECT_EQ(Parse(back, &magic), (Entries{{2, rsrc}, {9, finder}, {EntryIdData, dataFork}}));
        EXPECT_EQ(magic, MagicAppleSingle);
      }
      // Both objects are gone by now, so a temporary file used for the 300000-byte fork must be
      // too.
      EXPECT_EQ(TempFiles(), 0);
      EXPECT_NE(File("x", FST_APPLEFILE)->Stat() & FSS_EXISTS, 0);
    }
  }
}

TEST_F(AppleFile, MalformedOrShortStreamsAreErrors) {
  const std::string good = Stream({{EntryIdData, "data"}, {2, Bytes(100, 'r')}});
  std::vector<Entries> many(1, Entries{});
  for (int i = 0; i < 1001; ++i) many[0].emplace_back(3, "");
  struct Case {
    const char* what;
    std::string stream;
    const char* error;
  };
  // The stream claiming 900 entries would need 26 + 12 * 900 = 10826 bytes before any data but has
  // 39, so it ends within the index.
  const Case cases[] = {
      {"old version", Stream({{2, "r"}}, MagicAppleSingle, 0x00010000), "Bad AppleSingle/Double header."},
      {"wrong magic", Stream({{2, "r"}}, 0x00051608), "Bad AppleSingle/Double header."},
      {"1001 entries", Stream(many[0]), "Bad AppleSingle/Double header."},
      {"claims entries it lacks", Stream({{2, "r"}}, MagicAppleSingle, MagicVersion, 900), "Premature end of AppleSingle/Double data."},
      {"ends inside the resource fork", good.substr(0, good.size() - 10), "Premature end of AppleSingle/Double data."},
      {"ends inside the header", good.substr(0, 10), "Premature end of AppleSingle/Double data."},
      {"bytes after the last entry", good + "junk", "AppleSingle/Double corrupted."},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{100000}}) {
      Error e;
      WriteIn(File("bad", FST_APPLEFILE).get(), c.stream, piece, &e);
      EXPECT_EQ(Fmt(e).find(c.error), 0u) << c.what << ": " << Fmt(e);
    }
  }
  // 1000 entries are still fine.
  Entries thousand(1000, {3, "e"});
  Error e;
  // Header and index take 26 + 12 * 1000 = 12026 bytes, so they arrive across three 4096-byte
  // pieces.
  WriteIn(File("many", FST_APPLEFILE).get(), Stream(thousand), 4096, &e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  uint32_t magic = 0;
  EXPECT_EQ(Parse(Get(Path("%many")), &magic).size(), 1000u);
}

TEST_F(AppleFile, BothFilesMoveAndGoTogether) {
  Error e;
  WriteIn(File("a", FST_APPLEFILE).get(), Stream({{EntryIdData, "data"}, {2, "rsrc"}}), 7, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  auto a = File("a", FST_APPLEFILE);
  // The target is a plain binary object; the Apple object has to derive the second name, d/%b,
  // from its path.
  auto b = File("d/b", FST_BINARY);
  a->Rename(b.get(), &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(Get(Path("d/b")), "data");
  EXPECT_TRUE(Exists(Path("d/%b")));
  EXPECT_FALSE(Exists(Path("a")) || Exists(Path("%a")));

  auto moved = File("d/b", FST_APPLEFILE);
  moved->Chmod(FPM_RW, &e);
  moved->Unlink(&e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  EXPECT_FALSE(Exists(Path("d/b")) || Exists(Path("d/%b")));
}

// A file of two forks moves whole or not at all: when its data cannot take
// the new name (a folder stands there), its header does not stay there
// either, and both go with the object.
TEST_F(AppleFile, AFailedMoveLeavesNoHalfFile) {
  Error e;
  WriteIn(File("a", FST_APPLEFILE).get(), Stream({{EntryIdData, "data"}, {2, "rsrc"}}), 7, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  ASSERT_EQ(mkdir(Path("b").c_str(), 0755), 0);
  // With something in it, the folder cannot be removed as an empty one to make room.
  ASSERT_EQ(mkdir(Path("b/full").c_str(), 0755), 0);
  {
    auto a = File("a", FST_APPLEFILE);
    a->SetDeleteOnClose();
    auto b = File("b", FST_BINARY);
    a->Rename(b.get(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_FALSE(Exists(Path("%b")));
    // The header is back under its old name.
    EXPECT_TRUE(Exists(Path("%a")));
  }
  EXPECT_FALSE(Exists(Path("a")) || Exists(Path("%a")));
}

}  // namespace
