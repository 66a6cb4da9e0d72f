// Chunk maps: a file described as content-defined chunks.
//
// A map is one version byte, then per chunk its size (unsigned 32-bit,
// little-endian) and the BLAKE3 digest of its bytes, then the BLAKE3 digest
// of everything before it: 33 + 36 * N bytes for N chunks. Chunks follow one
// another from offset 0, so a chunk's offset is the sum of the sizes before
// it. The same bytes are the file form and the form sent to the server.
//
// Chunks are cut by a gear-hash chunker: no chunk but a file's last is
// shorter than the minimum size or any longer than the maximum, and a cut
// depends only on the bytes near it, so an edit early in a file moves only
// the chunks around the edit.
//
// Invariant: a map whose check failed is empty (no bytes, no chunks, a zero
// verification digest), never half old and half new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "clientlib/sys/gear_table.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/vararray.h"
#include "clientlib/support/vartree.h"

class BLAKE3;
class Error;
class FileSys;
class MD5;

using mapVersion_t = uint8_t;
using chunkSizeMem_t = uint32_t;

namespace fastcdc {

struct Config {
  size_t min_size;
  size_t avg_size;
  size_t max_size;
};

// Cuts a stream into chunks; HandleOneChunk sees each chunk in order.
template <typename Hash, const Hash* Gear>
class ChunkerTmpl {
 public:
  explicit ChunkerTmpl(const Config& cfg);
  virtual ~ChunkerTmpl() = default;

  // Buffers the bytes and cuts every chunk that can no longer change.
  void Process(const uint8_t* data, size_t size);
  // Cuts everything still buffered.
  void Finish() { Process(nullptr, 0, true); }
  // The length of the chunk at the front of len buffered bytes.
  size_t FindChunkBoundary(const uint8_t* data, size_t len) const;
  Hash Threshold() const { return threshold_; }

 protected:
  virtual void HandleOneChunk(const uint8_t* data, size_t size) = 0;

 private:
  void Process(const uint8_t* data, size_t size, bool finishing);

  Config cfg_;
  Hash threshold_;
  std::vector<uint8_t> data_;
};

extern template class ChunkerTmpl<uint64_t, gear64>;
using Chunker = ChunkerTmpl<uint64_t, gear64>;

}  // namespace fastcdc

class ChunkMap {
 public:
  static constexpr size_t cdc_min_size = 128000;
  static constexpr size_t cdc_avg_size = 256000;
  static constexpr size_t cdc_max_size = 1024000;
  static constexpr int kRecordSize = 36;
  static constexpr int kDigestSize = 32;

  struct Chunk {
    StrBuf hash;  // 64 upper-case hexadecimal characters
    chunkSizeMem_t size = 0;
    int64_t offset = 0;

    Chunk() = default;
    Chunk(const Chunk& o) : hash(o.hash), size(o.size), offset(o.offset) {}
    Chunk& operator=(const Chunk& o) {
      hash = o.hash;
      size = o.size;
      offset = o.offset;
      return *this;
    }
    int Compare(const Chunk& o) const;
    bool operator<(const Chunk& o) const { return Compare(o) < 0; }
    bool operator==(const Chunk& o) const { return Compare(o) == 0; }
  };

  ChunkMap();
  // Copies the bytes and checks them.
  ChunkMap(StrPtr* map, Error* e);
  ChunkMap(const ChunkMap&) = delete;
  ChunkMap& operator=(const ChunkMap&) = delete;
  ChunkMap& operator=(ChunkMap&& other) noexcept;
  ~ChunkMap();

  static size_t GetCDCMinSize() { return cdc_min_size; }
  static size_t GetCDCAvgSize() { return cdc_avg_size; }
  static size_t GetCDCMaxSize() { return cdc_max_size; }

  // Uses the caller's bytes without copying; the caller keeps them alive.
  bool SetBuf(StrPtr* map, Error* e);
  // Copies the bytes into a buffer of the map's own.
  bool CopyBuf(StrPtr* map, Error* e);
  // Checks the bytes: length, record space, version, digest. A failure
  // leaves the map empty.
  bool Parse(const char* source, const char* file, Error* e);

  mapVersion_t GetVersion() const { return version; }
  const unsigned char* GetVerifyHash() const { return verify_hash; }
  // Appends the verification digest as upper-case hexadecimal.
  void GetVerifyHash(StrBuf& out) const;
  size_t ChunkCount() const { return numChunks; }
  const StrPtr* GetBuf() const { return mapBuf; }

  void ResetIterator();
  bool GetNextChunk(Chunk& chunk);
  int64_t GetFileSize();

  // Builds the map of the named file (read as binary).
  void Create(const StrPtr* file, Error* e);
  // Builds the map of the open file's whole content, replacing this map;
  // the file's position is kept. The MD5, when given, sees every byte.
  void Create(FileSys* file, Error* e, MD5* md5 = nullptr);

  void Write(const StrPtr* file, Error* e);
  // Replaces this map with the named file's map and checks it.
  void Read(const StrPtr* file, Error* e);

  bool Validate(size_t expectedFileSize, Error* e);
  // The caller owns the results.
  VVarTree* AsVTree(Error* e);
  VVarArray* Diff(ChunkMap& other, Error* e);
  // Appends the map as pretty-printed JSON and a newline.
  void DumpJSON(StrBuf& out);

 private:
  // Drops the bytes and leaves an owned empty buffer, no chunks, a zero
  // digest and the iterator at the start.
  void Reset();
  bool Fail(const char* source, const char* file, const char* reason, Error* e);

  mapVersion_t version = 0;
  size_t numChunks = 0;
  StrPtr* mapBuf = nullptr;
  bool ownBuf = true;
  unsigned char verify_hash[kDigestSize] = {};
  const unsigned char* pos = nullptr;
  size_t offset = 0;
};

// Chunks by digest (copies of the records given).
class ChunkVTree : public VVarTree {
 public:
  ~ChunkVTree() override { Clear(); }
  int Compare(const void* a, const void* b) const override;
  void* Copy(const void* item) const override;
  void Delete(void* item) const override;
  void Dump(void* item, StrBuf& buf) const override;
  using VVarTree::Dump;
};

// Chunk records the array owns.
class ChunkVArray : public VVarArray {
 public:
  ~ChunkVArray() override;
  int Compare(const void* a, const void* b) const override;
  void Destroy(void* item) const override;
};
