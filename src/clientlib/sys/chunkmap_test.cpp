/*
 * Exercises chunk maps from creation to damage: bytes are written to a file, mapped through
 * Create, and the resulting records, digests and serialized form are checked. The fixture's
 * helpers carry most tests: one turns a string into a map, one lists its chunks, and one asserts
 * the empty state that a failed check or a move must leave. Fixed seeds make the input repeatable,
 * so cut points can be compared with stored values. Separate tests drive the chunker directly with
 * small limits, or assemble map bytes by hand to reach states that Create would not produce.
 */
#include "clientlib/sys/chunkmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clientlib/msgs/msgdm2.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/testdir.h"

namespace {

// The same xorshift stream as the script that produced the golden values.
std::string Noise(size_t n, uint64_t x) {
  std::string out(n, '\0');
  // The state must start nonzero: each step only xors x with shifts of itself, so a zero seed
  // would give nothing but zero bytes. The same seed and length give the same bytes on each run.
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>((x >> 32) & 0xFF);
  }
  return out;
}

class ChunkMapTest : public TestDir {
 protected:
  // Takes a bare name and returns the full path for later opening. It hides the base class's
  // function of the same name, so the call inside must be qualified or it would recurse without
  // end.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::string path = Path(name);
    TestDir::Put(path, bytes);
    return path;
  }
  // The map of the bytes, built through a file.
  void MapOf(const std::string& bytes, ChunkMap& map) {
    std::string path = Put("content", bytes);
    Error e;
    StrRef name(path.c_str());
    map.Create(&name, &e);
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on
    // with whatever the map then holds.
    ASSERT_FALSE(e.Test()) << Fmt(e);
  }
  static std::vector<ChunkMap::Chunk> Chunks(ChunkMap& map) {
    std::vector<ChunkMap::Chunk> out;
    // Iteration state lives in the map itself. Resetting before the loop makes the list complete
    // wherever an earlier walk stopped, and resetting afterwards lets the test iterate again from
    // the first chunk.
    map.ResetIterator();
    ChunkMap::Chunk c;
    while (map.GetNextChunk(c)) out.push_back(c);
    map.ResetIterator();
    return out;
  }
  // The buffer is dereferenced without a null check, so an empty map must still have a buffer
  // object, of length 0.
  static void ExpectEmpty(ChunkMap& map) {
    EXPECT_EQ(map.ChunkCount(), 0u);
    EXPECT_EQ(map.GetBuf()->Length(), 0);
    StrBuf hex;
    map.GetVerifyHash(hex);
    EXPECT_EQ(std::string(hex.Text()), std::string(64, '0'));
    ChunkMap::Chunk c;
    EXPECT_FALSE(map.GetNextChunk(c));
    EXPECT_EQ(map.GetFileSize(), 0);
  }
};

TEST_F(ChunkMapTest, EmptyFileGivesTheVersionByteAndItsDigest) {
  ChunkMap map;
  MapOf("", map);
  ASSERT_EQ(map.GetBuf()->Length(), 33);
  EXPECT_EQ(map.GetBuf()->Text()[0], 0);
  EXPECT_EQ(map.ChunkCount(), 0u);
  // The text already in the buffer shows that the digest is appended, not assigned; the "x" before
  // the JSON below does the same for DumpJSON.
  StrBuf hex("prefix:");
  map.GetVerifyHash(hex);
  // BLAKE3 of the single byte 0, as b3sum gives it.
  EXPECT_STREQ(hex.Text(), "prefix:2D3ADEDFF11B61F14C886E35AFA036736DCD87A74D27B5C1510225D0F592E213");
  StrBuf json("x");
  map.DumpJSON(json);
  EXPECT_STREQ(json.Text(),
               "x{\n"
               "    \"chunks\": [],\n"
               "    \"verify_hash\": \"2D3ADEDFF11B61F14C886E35AFA036736DCD87A74D27B5C1510225D0F592E213\",\n"
               "    \"version\": 0\n"
               "}\n");
  Error e;
  EXPECT_TRUE(map.Validate(0, &e)) << Fmt(e);
}

// Cut points and digests worked out by a separate implementation (a Python
// chunker over our gear table, digests by b3sum): they pin the table, the
// cutting rule and the binary form together.
TEST_F(ChunkMapTest, GoldenMapOfAKnownFile) {
  std::string bytes = Noise(3000000, 0x9E3779B97F4A7C15ULL);
  ChunkMap map;
  MapOf(bytes, map);
  // The sizes add up to 3000000, the whole input. The last, 28871, is below the 128000 minimum,
  // which is allowed because the file ends there.
  const std::vector<uint32_t> want = {222526, 144306, 457029, 217778, 171101, 216477, 263246, 169615,
                                      181895, 150877, 181564, 187131, 218900, 188684, 28871};
  auto chunks = Chunks(map);
  std::vector<uint32_t> got;
  int64_t offset = 0;
  for (const auto& c : chunks) {
    got.push_back(c.size);
    // Offsets are compared with a running sum: 0, then 222526, then 222526 + 144306 = 366832, and
    // so on.
    EXPECT_EQ(c.offset, offset);
    EXPECT_EQ(c.hash.Length(), 64);
    offset += c.size;
  }
  EXPECT_EQ(got, want);
  StrBuf hex;
  map.GetVerifyHash(hex);
  EXPECT_STREQ(hex.Text(), "FD65ACEE3F4B624D7135BBA9CAF9DC6EC4DEFBDC687B50A7FB297C929F0BA161");
  EXPECT_EQ(map.GetBuf()->Length(), 33 + 36 * 15);

  // The first record's digest is the chunk's own BLAKE3.
  BLAKE3 b3;
  b3.Update(bytes.data(), 222526);
  StrBuf first;
  b3.Final(first);
  EXPECT_STREQ(chunks[0].hash.Text(), first.Text());

  Error e;
  EXPECT_TRUE(map.Validate(bytes.size(), &e)) << Fmt(e);
  EXPECT_FALSE(map.Validate(bytes.size() + 1, &e));
  EXPECT_NE(Fmt(e).find("map size does not match expected size"), std::string::npos) << Fmt(e);
}

TEST_F(ChunkMapTest, ChunksStayWithinBoundsAndCoverTheFile) {
  const struct {
    const char* what;
    std::string bytes;
    // A lower bound, not the exact count. 1024001 bytes cannot fit in one chunk of at most
    // 1024000, so at least 2 are needed; 5000000 zeros need at least 5.
    size_t minChunks;
  } cases[] = {
      {"one byte", "x", 1},
      {"minimum size", std::string(128000, 'a'), 1},
      {"just over the maximum, all zeros", std::string(1024001, '\0'), 2},
      {"zeros", std::string(5000000, '\0'), 5},
      {"noise", Noise(4500000, 42), 2},
  };
  for (const auto& c : cases) {
    ChunkMap map;
    MapOf(c.bytes, map);
    auto chunks = Chunks(map);
    ASSERT_GE(chunks.size(), c.minChunks) << c.what;
    uint64_t total = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(chunks[i].size, ChunkMap::cdc_max_size) << c.what << " chunk " << i;
      // The last chunk is exempt from the minimum, since it takes whatever bytes remain.
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].size, ChunkMap::cdc_min_size) << c.what << " chunk " << i;
      }
      total += chunks[i].size;
    }
    EXPECT_EQ(total, c.bytes.size()) << c.what;
    EXPECT_EQ(map.GetFileSize(), static_cast<int64_t>(c.bytes.size())) << c.what;
    Error e;
    EXPECT_TRUE(map.Validate(c.bytes.size(), &e)) << c.what << ": " << Fmt(e);
  }
}

TEST_F(ChunkMapTest, AnEarlyInsertChangesFewChunks) {
  std::string bytes = Noise(8000000, 7);
  ChunkMap before;
  MapOf(bytes, before);
  bytes.insert(1000, 1, 'Z');
  ChunkMap after;
  MapOf(bytes, after);
  // With few chunks, the limit of two changed ones below would prove little, so the test first
  // makes sure there are more than ten.
  ASSERT_GT(before.ChunkCount(), 10u);
  Error e;
  // The direction matters: the result lists chunks of the edited file whose digests the old map
  // lacks. The insert at offset 1000 falls inside the first chunk, so at least that one must
  // differ.
  std::unique_ptr<VVarArray> changed(after.Diff(before, &e));
  ASSERT_FALSE(e.Test()) << Fmt(e);
  EXPECT_GE(changed->Count(), 1);
  EXPECT_LE(changed->Count(), 2) << "of " << after.ChunkCount();
}

// Keeps just the chunk lengths. The small default limits make the 55000 test bytes yield at least
// 54 chunks, so many cuts are compared without a large input.
class Recorder : public fastcdc::Chunker {
 public:
  explicit Recorder(fastcdc::Config cfg = {64, 256, 1024}) : fastcdc::Chunker(cfg) {}
  std::vector<size_t> sizes;

 protected:
  void HandleOneChunk(const uint8_t*, size_t size) override { sizes.push_back(size); }
};

TEST_F(ChunkMapTest, StreamingInAnyPiecesCutsAlike) {
  std::string bytes = Noise(50000, 99) + std::string(5000, '\0');
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  Recorder whole;
  whole.Process(p, bytes.size());
  // Process holds back bytes whose cut could still change, so without Finish the tail would be
  // missing from the sizes.
  whole.Finish();
  for (size_t piece : {1u, 7u, 1000u, 4096u}) {
    Recorder r;
    // The final piece may be shorter: with pieces of 7, 7857 full ones cover 54999 bytes and one
    // byte is left.
    for (size_t at = 0; at < bytes.size(); at += piece) r.Process(p + at, std::min(piece, bytes.size() - at));
    r.Finish();
    EXPECT_EQ(r.sizes, whole.sizes) << "pieces of " << piece;
  }
  size_t total = 0;
  for (size_t i = 0; i < whole.sizes.size(); ++i) {
    EXPECT_LE(whole.sizes[i], 1024u);
    if (i + 1 < whole.sizes.size()) {
      EXPECT_GE(whole.sizes[i], 64u);
    }
    total += whole.sizes[i];
  }
  EXPECT_EQ(total, bytes.size());
  // These constants decide where cuts fall. Changing one would cut the same file differently, and
  // its chunks would stop matching those in maps already stored.
  EXPECT_EQ(Recorder({128000, 256000, 1024000}).Threshold(), 0x83122B7BD129ULL);
  EXPECT_EQ(fastcdc::gear64[0], 0x651748F5A15F8222ULL);
  EXPECT_EQ(fastcdc::gear64[3], 0xCD97506B21370A12ULL);
  EXPECT_EQ(fastcdc::gear64[255], 0xD31B4B03145F02FAULL);
  std::set<uint64_t> distinct(std::begin(fastcdc::gear64), std::end(fastcdc::gear64));
  EXPECT_EQ(distinct.size(), 256u);
}

TEST_F(ChunkMapTest, ChecksRefuseBadMapsAndLeaveThemEmpty) {
  ChunkMap good;
  MapOf(Noise(600000, 3), good);
  // The length must be passed explicitly: the first byte of a map is the version, 0, so a C-string
  // copy would come out empty.
  std::string bytes(good.GetBuf()->Text(), static_cast<size_t>(good.GetBuf()->Length()));
  std::string wrongVersion = bytes;
  // The trailing digest is left stale here too, yet the expected reason is the version, so the
  // version has to be checked before the digest.
  wrongVersion[0] = 1;
  std::string flipped = bytes;
  // Bytes 1 to 4 hold the first chunk's size, so index 5 is the first byte of its digest. The
  // length stays valid and only the trailing digest can reveal the change.
  flipped[5] = static_cast<char>(flipped[5] ^ 1);
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "minimum size"},
      {"32 bytes", std::string(32, '\0'), "minimum size"},
      {"34 bytes", std::string(34, '\0'), "bad chunk space"},
      {"version 1", wrongVersion, "unsupported version!"},
      {"flipped record byte", flipped, "digest mismatch!"},
      {"flipped digest byte", bytes.substr(0, bytes.size() - 1) + static_cast<char>(bytes.back() ^ 1),
       "digest mismatch!"},
  };
  for (const auto& c : cases) {
    for (bool lend : {false, true}) {
      ChunkMap map;
      MapOf(Noise(300000, 4), map);  // a valid map the failed check must not leave behind
      StrRef in(c.bytes.data(), static_cast<int>(c.bytes.size()));
      Error e;
      bool ok = lend ? map.SetBuf(&in, &e) : map.CopyBuf(&in, &e);
      EXPECT_FALSE(ok) << c.what;
      EXPECT_TRUE(e.CheckId(MsgDm2::ChunkMapFormat)) << c.what;
      EXPECT_TRUE(e.IsFatal()) << c.what;
      std::string text = Fmt(e);
      EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
      EXPECT_NE(text.find(lend ? "'SetBuf'" : "'CopyBuf'"), std::string::npos) << text;
      ExpectEmpty(map);
    }
  }
  Error e;
  StrRef in(bytes.data(), static_cast<int>(bytes.size()));
  ChunkMap copied(&in, &e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(copied.ChunkCount(), good.ChunkCount());
  ChunkMap lent;
  EXPECT_TRUE(lent.SetBuf(&in, &e));
  // Equal pointers prove that SetBuf lends the bytes instead of copying them, so the string must
  // outlive this map.
  EXPECT_EQ(lent.GetBuf()->Text(), bytes.data());
  EXPECT_EQ(Chunks(lent).size(), good.ChunkCount());
}

TEST_F(ChunkMapTest, WriteAndReadBack) {
  ChunkMap map;
  std::string content = Noise(900000, 5);
  MD5 md5;
  {
    std::string path = Put("content", content);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(StrRef(path.c_str()));
    Error e;
    f->Open(FOM_READ, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    char skip[100];
    // Moves the position off the start, so Create has to go back to offset 0 for the content and
    // then restore 100. The MD5 comparison below would fail if these first bytes were skipped.
    ASSERT_EQ(f->Read(skip, 100, &e), 100);
    map.Create(f.get(), &e, &md5);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(f->Tell(), 100) << "the file position is kept";
    f->Close(&e);
  }
  StrBuf digest;
  md5.Final(digest);
  MD5 whole;
  whole.Update(reinterpret_cast<const unsigned char*>(content.data()), content.size());
  StrBuf want;
  whole.Final(want);
  EXPECT_STREQ(digest.Text(), want.Text());

  std::string mapPath = dir + "/content.map";
  StrRef name(mapPath.c_str());
  Error e;
  map.Write(&name, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);

  ChunkMap back;
  back.Read(&name, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  back.Read(&name, &e);  // a second read replaces, it does not append
  ASSERT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(back.GetBuf()->Length(), map.GetBuf()->Length());
  EXPECT_EQ(back.ChunkCount(), map.ChunkCount());
  StrBuf a, b;
  map.DumpJSON(a);
  back.DumpJSON(b);
  EXPECT_STREQ(a.Text(), b.Text());

  // A damaged file on disk: the error names the file, the map ends empty.
  std::string damaged(map.GetBuf()->Text(), static_cast<size_t>(map.GetBuf()->Length()));
  damaged[10] = static_cast<char>(damaged[10] ^ 0x40);
  std::string badPath = Put("bad.map", damaged);
  StrRef badName(badPath.c_str());
  // The map still holds the good content from the reads above, so this also shows that a failed
  // read discards it.
  back.Read(&badName, &e);
  EXPECT_TRUE(e.CheckId(MsgDm2::ChunkMapFormat));
  EXPECT_NE(Fmt(e).find("'disk', '" + badPath + "', 'digest mismatch!'"), std::string::npos) << Fmt(e);
  ExpectEmpty(back);

  Error missing;
  std::string nowhere = dir + "/missing.map";
  StrRef missingName(nowhere.c_str());
  back.Read(&missingName, &missing);
  EXPECT_TRUE(missing.Test());
  ExpectEmpty(back);
}

TEST_F(ChunkMapTest, DiffTreeAndMove) {
  // Five identical chunks of zeros, then distinct ones.
  std::string bytes = std::string(5 * 1024000, '\0') + Noise(1500000, 11);
  ChunkMap map;
  MapOf(bytes, map);
  auto chunks = Chunks(map);
  std::set<std::string> distinct;
  for (const auto& c : chunks) distinct.insert(c.hash.Text());
  // The checks below mean something only if some digests repeat.
  ASSERT_LT(distinct.size(), chunks.size());

  Error e;
  std::unique_ptr<VVarTree> tree(map.AsVTree(&e));
  EXPECT_EQ(tree->Count(), static_cast<int>(distinct.size()));
  EXPECT_EQ(tree->VerifyTree(), 0);
  // The last chunk with a repeated digest is the one kept.
  auto* zero = static_cast<ChunkMap::Chunk*>(tree->Get(&chunks[0]));
  ASSERT_NE(zero, nullptr);
  // The zero chunks start at 0, 1024000 and so on up to 4096000. The tree keeps the fifth, whereas
  // Diff below reports the one at offset 0.
  EXPECT_EQ(zero->offset, 4 * 1024000);

  std::unique_ptr<VVarArray> self(map.Diff(map, &e));
  EXPECT_EQ(self->Count(), 0);

  ChunkMap empty;
  std::unique_ptr<VVarArray> all(map.Diff(empty, &e));
  ASSERT_EQ(all->Count(), static_cast<int>(distinct.size()));
  auto* first = static_cast<ChunkMap::Chunk*>(all->Get(0));
  EXPECT_EQ(first->offset, 0) << "the first occurrence is listed";
  // Strictly rising offsets show that the result is in file order, not digest order.
  for (int i = 1; i < all->Count(); ++i)
    EXPECT_LT(static_cast<ChunkMap::Chunk*>(all->Get(i - 1))->offset,
              static_cast<ChunkMap::Chunk*>(all->Get(i))->offset);

  StrBuf before;
  map.GetVerifyHash(before);
  ChunkMap moved;
  moved = std::move(map);
  StrBuf after;
  moved.GetVerifyHash(after);
  EXPECT_STREQ(after.Text(), before.Text());
  EXPECT_EQ(moved.ChunkCount(), chunks.size());
  EXPECT_EQ(moved.GetFileSize(), static_cast<int64_t>(bytes.size()));
  ExpectEmpty(map);  // NOLINT(bugprone-use-after-move): moved-from maps are empty by design
}

TEST_F(ChunkMapTest, ValidateRefusesAChunkOutOfBounds) {
  // A hand-made map: a short chunk that is not the last one.
  auto build = [](const std::vector<uint32_t>& sizes) {
    std::string m(1, '\0');
    for (uint32_t s : sizes) {
      // Writes the size lowest byte first: 200000 is 0x00030D40, stored as 40 0D 03 00.
      for (int i = 0; i < 4; ++i) m += static_cast<char>((s >> (8 * i)) & 0xFF);
      // A filler digest is enough, because parsing checks the digest of the map's bytes and has no
      // chunk content to compare with.
      m += std::string(32, 'h');
    }
    unsigned char d[32];
    BLAKE3::Digest(m.data(), static_cast<int>(m.size()), d);
    m.append(reinterpret_cast<const char*>(d), 32);
    return m;
  };
  // A size of 5 is accepted as the last chunk but refused before another one. 2000000 exceeds the
  // maximum of 1024000, which binds the last chunk too.
  const struct {
    std::vector<uint32_t> sizes;
    bool ok;
  } cases[] = {
      {{200000, 5}, true},
      {{5, 200000}, false},
      {{2000000}, false},
  };
  for (const auto& c : cases) {
    std::string bytes = build(c.sizes);
    StrRef in(bytes.data(), static_cast<int>(bytes.size()));
    Error e;
    ChunkMap map(&in, &e);
    // Parsing accepts all three maps; the chunk limits are enforced by Validate.
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // Passing the true sum rules out a file size mismatch, so a refusal can only come from the
    // chunk sizes.
    uint64_t total = 0;
    for (auto s : c.sizes) total += s;
    EXPECT_EQ(map.Validate(total, &e), c.ok) << c.sizes[0];
    if (!c.ok) {
      EXPECT_NE(Fmt(e).find("'', '', 'bad chunk size'"), std::string::npos) << Fmt(e);
    }
  }
}

}  // namespace
