/*
 * Checks the file hash along three routes: the parallel reader over real files, the incremental
 * hasher fed from memory, and a plain in-memory calculation that serves as the reference. The
 * larger cases write a sparse file and build the same bytes in a string from one list of offsets
 * and bytes. Two fixed hash values anchor the reference, since comparing computed values alone
 * would let a changed definition pass. Sizes gather around block borders, where a wrong cut shows.
 * The last cases cover files that are missing, shorter or longer than listed, or listed with a
 * negative size.
 */
#include "core/fingerprint/fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "core/utils/utils.h"
#include "harness/run.h"

namespace fingerprint {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// blockInfo and outside the unnamed one below.
void PrintTo(const blockInfo& block, std::ostream* out) { *out << "{" << block.start << ", " << block.end << "}"; }

namespace {

using builtins::NewAbsPath;

constexpr int64_t B = maxBlocksize;

// Written out as literals because the hash is part of the stored format: a failure here means that
// objects already stored would no longer match their names.
const char* const emptyFileHash = "cd372fb85148700fa88095e3492d3f9f5beb43e555e5ff26d95f5a6adc36f8e6";
const char* const abcFileHash = "dfe7a23fefeea519e9bbfdd1a6be94c4b2e4529dd6b7cbea83f9959c2621b13c";

std::string sha256Hex(const std::string& bytes) { return utils::StringToHash(bytes).value(); }

// The file hash computed from the file's bytes in memory, independently of the
// reader and the workers.
std::string expectedHash(const std::string& content) {
  std::string blockHexes;
  // The loop below does not run for empty content, yet an empty file counts as one empty block, so
  // its digest is added here.
  if (content.empty()) blockHexes = sha256Hex("");
  // For B + 1 bytes the loop runs at 0 and at B; substr cuts the second block to its single byte,
  // and 128 hex characters are hashed at the end.
  for (size_t start = 0; start < content.size(); start += size_t(B)) {
    blockHexes += sha256Hex(content.substr(start, size_t(B)));
  }
  return sha256Hex(blockHexes);
}

// A sparse file of `size` zero bytes with the given bytes written over it.
void writeSparse(const std::string& path, int64_t size, const std::vector<std::pair<int64_t, char>>& bytes) {
  // O_TRUNC matters because tests reuse a path for several cases: bytes left from the previous
  // case would otherwise survive ftruncate.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  for (const auto& [offset, byte] : bytes) ASSERT_EQ(::pwrite(fd, &byte, 1, offset), 1);
  ::close(fd);
}

// Applies the list in the same order as writeSparse, so where an offset is repeated the later byte
// wins in both.
std::string sparseContent(int64_t size, const std::vector<std::pair<int64_t, char>>& bytes) {
  std::string content(size_t(size), '\0');
  for (const auto& [offset, byte] : bytes) content[size_t(offset)] = byte;
  return content;
}

Hash hashOne(const std::string& path, int64_t size) {
  Result<FileHashes> hashes = HashRegularFiles(std::map<AbsPath, int64_t>{{NewAbsPath(path), size}});
  // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void; the early
  // return below keeps a failed result from being dereferenced.
  EXPECT_TRUE(hashes.ok()) << hashes.error().Message();
  if (!hashes.ok()) return {};
  EXPECT_EQ(hashes->size(), 1u);
  return hashes->at(NewAbsPath(path));
}

TEST(GetBlocksFromFile, CoversEveryByteOnceInBlocksOfEightMebibytes) {
  struct Case {
    int64_t size;
    std::vector<blockInfo> want;
  };
  // Traced for 2 * B + 5: two full blocks and a remainder give a count of 3, and the last block
  // starts at 2 * B with 5 bytes left, so it ends at the size. An exact multiple of B must not
  // gain an empty last block.
  for (const Case& c : std::vector<Case>{
           {0, {{0, 0}}},
           {1, {{0, 1}}},
           {B - 1, {{0, B - 1}}},
           {B, {{0, B}}},
           {B + 1, {{0, B}, {B, B + 1}}},
           {2 * B, {{0, B}, {B, 2 * B}}},
           {2 * B + 5, {{0, B}, {B, 2 * B}, {2 * B, 2 * B + 5}}},
           {-1, {}},
       }) {
    EXPECT_EQ(getBlocksFromFile(c.size), c.want) << "size " << c.size;
  }
}

TEST(HashRegularFiles, KnownValuesOfSmallFiles) {
  harness::TempDir dir;
  harness::WriteFile(dir / "empty", "");
  harness::WriteFile(dir / "abc", "abc");
  EXPECT_EQ(hashOne(dir / "empty", 0), emptyFileHash);
  EXPECT_EQ(hashOne(dir / "abc", 3), abcFileHash);
  // Ties expectedHash to the literals, so the tests below can use it as their reference.
  EXPECT_EQ(expectedHash(""), emptyFileHash);
  EXPECT_EQ(expectedHash("abc"), abcFileHash);
}

TEST(HashRegularFiles, EmptyInputGivesEmptyResult) {
  Result<FileHashes> hashes = HashRegularFiles(std::map<AbsPath, int64_t>{});
  ASSERT_TRUE(hashes.ok());
  EXPECT_TRUE(hashes->empty());
}

TEST(HashRegularFiles, MultiBlockFilesHashTheirBlockDigestsInOrder) {
  harness::TempDir dir;
  struct Case {
    int64_t size;
    std::vector<std::pair<int64_t, char>> bytes;
  };
  // Marker bytes sit on both sides of a block border or differ from block to block, so a shifted
  // border or digests merged in the wrong order change the result.
  for (const Case& c : std::vector<Case>{
           {B, {{0, 'a'}, {B - 1, 'z'}}},
           {B + 1, {{B - 1, 'y'}, {B, 'x'}}},
           {2 * B + 3, {{1, 'a'}, {B + 7, 'b'}, {2 * B + 2, 'c'}}},
       }) {
    std::string path = dir / ("f" + std::to_string(c.size));
    writeSparse(path, c.size, c.bytes);
    EXPECT_EQ(hashOne(path, c.size), expectedHash(sparseContent(c.size, c.bytes))) << "size " << c.size;
  }
}

// Every byte takes part in the hash, also the last byte of a full block that
// is followed by more data.
TEST(HashRegularFiles, FilesDifferingInOneByteHashApart) {
  harness::TempDir dir;
  struct Case {
    int64_t size;
    int64_t offset;
  };
  // Size 3 * B + 1 has four blocks: offset 2 * B - 1 is the last byte of the second, and 3 * B is
  // the sole byte of the fourth.
  for (const Case& c : std::vector<Case>{
           {2 * B, B - 1},      // last byte of the first block
           {2 * B, B},          // first byte of the second block
           {2 * B, 2 * B - 1},  // last byte of the file
           {3 * B + 1, 2 * B - 1},
           {3 * B + 1, 3 * B},
       }) {
    writeSparse(dir / "a", c.size, {{c.offset, 'a'}});
    writeSparse(dir / "b", c.size, {{c.offset, 'b'}});
    Result<FileHashes> hashes =
        HashRegularFiles(std::map<AbsPath, int64_t>{{NewAbsPath(dir / "a"), c.size}, {NewAbsPath(dir / "b"), c.size}});
    ASSERT_TRUE(hashes.ok()) << hashes.error().Message();
    EXPECT_NE(hashes->at(NewAbsPath(dir / "a")), hashes->at(NewAbsPath(dir / "b")))
        << "size " << c.size << " offset " << c.offset;
  }
}

// Bytes fed to FileHasher in pieces of any length hash as the file holding
// them does, across block boundaries and for files that end on one.
TEST(FileHasher, HashesAsTheFileHoldingTheBytes) {
  harness::TempDir dir;
  struct Case {
    int64_t size;
    std::vector<std::pair<int64_t, char>> bytes;
  };
  // 1 MiB and 4096 divide a block evenly, so feeding stops exactly on its border. A piece of B + 1
  // crosses it within one Update, which then has to close the block and carry one byte into the
  // next.
  const std::vector<size_t> pieces = {1 << 20, 4096, 7, size_t(B) + 1};
  for (const Case& c : std::vector<Case>{
           {0, {}},
           {1, {{0, 'a'}}},
           {4095, {{4094, 'b'}}},
           {4096, {{0, 'c'}, {4095, 'd'}}},
           {(512 << 10) + 1, {{512 << 10, 'e'}}},
           {B - 1, {{B - 2, 'f'}}},
           {B, {{B - 1, 'g'}}},
           {B + 1, {{B, 'h'}}},
           {2 * B, {{B - 1, 'i'}, {2 * B - 1, 'j'}}},
           {2 * B + 3, {{1, 'k'}, {2 * B + 2, 'l'}}},
       }) {
    std::string path = dir / "f";
    writeSparse(path, c.size, c.bytes);
    std::string content = sparseContent(c.size, c.bytes);
    std::string want = hashOne(path, c.size);
    EXPECT_EQ(want, expectedHash(content)) << "size " << c.size;
    for (size_t piece : pieces) {
      if (piece < 4096 && c.size > (1 << 20)) continue;  // slow, and cut as finely by 4096 already
      FileHasher hasher;
      // With size 0 nothing is fed, so Final itself has to add the one empty block.
      for (size_t at = 0; at < content.size(); at += piece) {
        hasher.Update(content.data() + at, std::min(piece, content.size() - at));
      }
      EXPECT_EQ(hasher.Final(), want) << "size " << c.size << " in pieces of " << piece;
      // Final starts the hasher over.
      hasher.Update("abc", 3);
      // A byte count or digest left over from the first content would change this hash.
      EXPECT_EQ(hasher.Final(), abcFileHash) << "size " << c.size << " in pieces of " << piece;
    }
  }
}

TEST(HashRegularFiles, ManyFilesInOneCallHashAsOneCallPerFile) {
  harness::TempDir dir;
  // Thirty files use each size three times, 39 blocks in all, so there are more tasks than the 16
  // workers and the blocks of different files interleave.
  std::vector<int64_t> sizes = {0, 1, 3, 4095, 4096, 65537, B - 1, B, B + 1, 2 * B + 9};
  std::unordered_map<AbsPath, int64_t> files;
  for (int i = 0; i < 30; ++i) {
    int64_t size = sizes[size_t(i) % sizes.size()];
    std::string path = dir / ("file" + std::to_string(i));
    std::vector<std::pair<int64_t, char>> bytes;
    // Files of equal size above 1 get different first and last bytes, so hashes swapped between
    // them are noticed. At size 1 all three offsets are 0 and the last entry, 'm', stays.
    if (size > 0) bytes = {{0, char('A' + i % 26)}, {size - 1, char(i)}, {size / 2, 'm'}};
    writeSparse(path, size, bytes);
    files.emplace(NewAbsPath(path), size);
  }
  Result<FileHashes> together = HashRegularFiles(files);
  ASSERT_TRUE(together.ok()) << together.error().Message();
  ASSERT_EQ(together->size(), files.size());
  // The two map types may list the files in different orders, and so number the tasks differently;
  // the hashes must not depend on that.
  Result<FileHashes> ordered = HashRegularFiles(std::map<AbsPath, int64_t>(files.begin(), files.end()));
  ASSERT_TRUE(ordered.ok()) << ordered.error().Message();
  EXPECT_EQ(*ordered, *together);
  for (const auto& [path, size] : files) {
    EXPECT_EQ(together->at(path), hashOne(path.String(), size)) << path.String();
  }
}

TEST(HashRegularFiles, MissingFileFailsTheWholeCall) {
  harness::TempDir dir;
  std::map<AbsPath, int64_t> files = {{NewAbsPath(dir / "missing"), 10}};
  for (int i = 0; i < 40; ++i) {
    harness::WriteFile(dir / ("f" + std::to_string(i)), "abc");
    files.emplace(NewAbsPath(dir / ("f" + std::to_string(i))), 3);
  }
  // One bad file among 41 is the only source of an error, so the message is the same whichever
  // worker meets it.
  Result<FileHashes> hashes = HashRegularFiles(files);
  ASSERT_FALSE(hashes.ok());
  EXPECT_TRUE(hashes.error().IsNotExist()) << hashes.error().Message();
  EXPECT_EQ(hashes.error().Message(), "open " + (dir / "missing") + ": No such file or directory");
}

TEST(HashRegularFiles, FileShorterThanItsListedSizeFails) {
  harness::TempDir dir;
  harness::WriteFile(dir / "short", "0123456789");
  struct Case {
    int64_t claimed;
    std::string message;
  };
  // For 11, the first read returns 10 bytes and the next returns none at offset 10. For 2 * B + 1
  // there are three blocks, and each lacks data at a different offset.
  for (const Case& c : std::vector<Case>{
           {11, "file is shorter than its listed size of 11 bytes (no data at offset 10)"},
           {2 * B + 1, "file is shorter than its listed size of " + std::to_string(2 * B + 1) + " bytes"},
       }) {
    Result<FileHashes> hashes = HashRegularFiles(std::map<AbsPath, int64_t>{{NewAbsPath(dir / "short"), c.claimed}});
    ASSERT_FALSE(hashes.ok()) << "claimed " << c.claimed;
    // Searches for a part of the message: with several failing blocks the first recorded error
    // wins, so the offset reported can vary between runs.
    EXPECT_NE(hashes.error().Message().find("read " + (dir / "short") + ": " + c.message), std::string::npos)
        << hashes.error().Message();
  }
}

TEST(HashRegularFiles, FileThatGrewIsHashedUpToItsListedSize) {
  harness::TempDir dir;
  harness::WriteFile(dir / "grown", "abcdef");
  // The one block is [0, 3), so the reader stops after "abc" and never asks for the rest.
  EXPECT_EQ(hashOne(dir / "grown", 3), abcFileHash);
}

TEST(HashRegularFiles, NegativeSizeIsRefused) {
  harness::TempDir dir;
  harness::WriteFile(dir / "abc", "abc");
  // The size is refused while the tasks are being planned, before a worker starts or the file is
  // opened.
  Result<FileHashes> hashes = HashRegularFiles(std::map<AbsPath, int64_t>{{NewAbsPath(dir / "abc"), -1}});
  ASSERT_FALSE(hashes.ok());
  EXPECT_EQ(hashes.error().Message(), "cannot hash " + (dir / "abc") + ": invalid size -1");
}

}  // namespace
}  // namespace fingerprint
