// Content hashes of regular files, computed block by block on parallel
// workers. The hash is part of the stored format: followed by the extension of
// an item's path it names the item's object, so its definition never changes.
//
// A file is cut into blocks of maxBlocksize bytes (the last one shorter, an
// empty file one empty block). The file hash is the SHA-256 of the
// concatenated 64-character lower-case hex SHA-256 digests of its blocks, in
// block order, written as 64 lower-case hex characters. A one-block file is
// therefore hashed twice.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/utils/utils.h"

namespace fingerprint {

using builtins::AbsPath;
using builtins::Hash;
using builtins::Result;

inline constexpr int64_t maxBlocksize = 8388608;
// Upper bound of hashing workers; a call never starts more workers than it
// has blocks.
inline constexpr int workerCount = 16;

using FileHashes = std::unordered_map<AbsPath, Hash>;

// Hashes every file of `files`, each read up to the size given for it (the
// caller's own listing decides the blocks; a file that grew since is hashed
// only up to that size). The result has one entry per input file. Any failure
// (a file that cannot be opened or read, or holds fewer bytes than its size)
// fails the whole call and gives no hashes.
Result<FileHashes> HashRegularFiles(const std::map<AbsPath, int64_t>& files);
Result<FileHashes> HashRegularFiles(const std::unordered_map<AbsPath, int64_t>& files);

// The hash of bytes fed in order, as HashRegularFiles gives it for a file
// holding them; for a caller that already reads the bytes (a copy), so they
// need not be read again. Feeding may be cut anywhere.
class FileHasher {
 public:
  void Update(const void* data, size_t size);
  // The hash of everything fed; the hasher starts over afterwards.
  Hash Final();

 private:
  void endBlock();

  utils::Sha256 block_;
  utils::Sha256 file_;
  int64_t inBlock_ = 0;  // bytes fed to the current block
  bool anyBlock_ = false;
};

// The bytes [start, end) of a file.
struct blockInfo {
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const blockInfo&, const blockInfo&) = default;
};

// The blocks of a file of `size` bytes, covering every byte once, in order.
// A size of 0 gives the one block {0, 0}; a negative size gives none.
std::vector<blockInfo> getBlocksFromFile(int64_t size);

}  // namespace fingerprint
