/*
 * Describes a file as a list of content-defined chunks and compares such lists. A map is one
 * buffer: a version byte, records of a four-byte size and a BLAKE3 digest, then a digest over all
 * that precedes it. Create feeds the file through a rolling-hash chunker whose handler appends the
 * records; Create, SetBuf, CopyBuf and Read all finish in Parse, which checks the buffer and sets
 * the chunk count. The walks over the records share one cursor, pos and offset, so two walks of
 * the same map cannot be interleaved.
 */
#include "clientlib/sys/chunkmap.h"

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "clientlib/msgs/msgdm2.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/filesys.h"

namespace fastcdc {

// A hash at or below the threshold marks a cut. Treating hashes as evenly spread, one position in
// avg_size - min_size + 1 qualifies, which puts the typical cut near avg_size: with min 2 and avg
// 5, a quarter of all hashes pass. avg_size must not be below min_size, as the subtraction is
// unsigned.
template <typename Hash, const Hash* Gear>
ChunkerTmpl<Hash, Gear>::ChunkerTmpl(const Config& cfg)
    : cfg_(cfg), threshold_(static_cast<Hash>(~Hash{0} / (cfg.avg_size - cfg.min_size + 1))) {
  data_.reserve(2 * cfg_.max_size);
}

// Returns the length of the first chunk in data: all of len when that is no more than min_size,
// otherwise a cut from min_size up to max_size.
template <typename Hash, const Hash* Gear>
size_t ChunkerTmpl<Hash, Gear>::FindChunkBoundary(const uint8_t* data, size_t len) const {
  if (len <= cfg_.min_size) return len;
  if (len > cfg_.max_size) len = cfg_.max_size;
  Hash hash = ~Hash{0};
  // No cut is allowed before min_size, so hashing starts just 64 bytes ahead of it. Each step
  // shifts a 64-bit hash by one, so older bytes would have dropped out anyway.
  for (size_t i = cfg_.min_size < 64 ? 0 : cfg_.min_size - 64; i < cfg_.min_size; ++i)
    hash = static_cast<Hash>((hash << 1) + Gear[data[i]]);
  // Where the hash has the longest run of zero high bits so far: the cut
  // used when no position meets the threshold before the maximum size.
  Hash mask = 0;
  size_t regression = len;
  constexpr int kBits = static_cast<int>(sizeof(Hash) * 8);
  for (size_t i = cfg_.min_size; i < len; ++i) {
    if ((hash & mask) == 0) {
      if (hash <= threshold_) return i;
      regression = i;
      // The hash is not zero here, as zero would have met the threshold, so counting its leading
      // zeros is well defined. A 64-bit hash with four leading zeros has width 60, and the mask
      // then covers the top four bits: only a later hash with at least four leading zeros can
      // replace this position.
      int width = kBits - __builtin_clzll(static_cast<unsigned long long>(hash)) -
                  (64 - kBits);
      mask = width >= kBits ? Hash{0} : static_cast<Hash>(~Hash{0} << width);
    }
    hash = static_cast<Hash>((hash << 1) + Gear[data[i]]);
  }
  // The hash now covers all len bytes, so the end itself competes with the best earlier position
  // and wins a tie.
  return (hash & mask) == 0 ? len : regression;
}

template <typename Hash, const Hash* Gear>
void ChunkerTmpl<Hash, Gear>::Process(const uint8_t* data, size_t size) {
  Process(data, size, false);
}

template <typename Hash, const Hash* Gear>
void ChunkerTmpl<Hash, Gear>::Process(const uint8_t* data, size_t size, bool finishing) {
  if (size) data_.insert(data_.end(), data, data + size);
  size_t start = 0;
  // Without finishing, a chunk is cut only when max_size bytes are waiting. The search then sees
  // all the bytes it could need, so the cuts do not depend on how the input was split into calls.
  // With finishing set, the loop drains the rest.
  while (data_.size() - start >= cfg_.max_size || (finishing && data_.size() > start)) {
    size_t n = FindChunkBoundary(data_.data() + start, data_.size() - start);
    HandleOneChunk(data_.data() + start, n);
    start += n;
  }
  // Only the unconsumed tail moves, once per piece of input.
  if (start) data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start));
}

// The member bodies live in this source file, so another hash type or table needs its own
// instantiation here.
template class ChunkerTmpl<uint64_t, gear64>;

}  // namespace fastcdc

namespace {

constexpr int kBatchRecords = 9999;
constexpr int kReadPiece = 65536;

void AppendHex(StrBuf& out, const unsigned char* bytes, int n) {
  static const char digits[] = "0123456789ABCDEF";
  char* p = out.Alloc(2 * n);
  for (int i = 0; i < n; ++i) {
    p[2 * i] = digits[bytes[i] >> 4];
    p[2 * i + 1] = digits[bytes[i] & 15];
  }
  out.Terminate();
}

// Gathers chunk records in batches so a large file costs few appends to the
// map and its digest.
class ChunkHandler : public fastcdc::Chunker {
 public:
  // Borrows all three objects, which must outlive the handler; md5 may be null.
  ChunkHandler(BLAKE3* b3, MD5* md5, StrBuf* mapBuf)
      : fastcdc::Chunker({ChunkMap::cdc_min_size, ChunkMap::cdc_avg_size, ChunkMap::cdc_max_size}),
        b3(b3),
        md5(md5),
        mapBuf(mapBuf) {
    out_buf.reserve(kBatchRecords * ChunkMap::kRecordSize);
  }

  // The same bytes go to the map and to its digest, in the same order, which keeps the digest
  // valid for the map. The destructor does not flush, so the owner must call this after the last
  // chunk.
  void Flush() {
    if (out_buf.empty()) return;
    mapBuf->Append(out_buf.data(), static_cast<int>(out_buf.size()));
    b3->Update(out_buf.data(), static_cast<int>(out_buf.size()));
    nTotalChunks += nChunks;
    nChunks = 0;
    out_buf.clear();
  }
  size_t Total() const { return nTotalChunks + nChunks; }

 protected:
  void HandleOneChunk(const uint8_t* data, size_t size) override {
    if (nChunks == kBatchRecords) Flush();
    char record[ChunkMap::kRecordSize];
    auto n = static_cast<uint32_t>(size);
    // The size is stored low byte first on any platform: 0x00012345 becomes 45 23 01 00.
    for (int i = 0; i < 4; ++i) record[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    BLAKE3::Digest(reinterpret_cast<const char*>(data), static_cast<int>(size),
                   reinterpret_cast<unsigned char*>(record + 4));
    out_buf.insert(out_buf.end(), record, record + ChunkMap::kRecordSize);
    ++nChunks;
    // Chunks arrive in file order without gaps, so this adds up to the MD5 of the whole file.
    if (md5) md5->Update(data, size);
  }

 private:
  BLAKE3* b3;
  MD5* md5;
  StrBuf* mapBuf;
  std::vector<char> out_buf;
  size_t nChunks = 0;
  size_t nTotalChunks = 0;
};

}  // namespace

// Only the hash counts: chunks with the same content are equal wherever they lie in the file. If
// one hash is a prefix of the other, the shorter sorts first.
int ChunkMap::Chunk::Compare(const Chunk& o) const {
  int n = hash.Length() < o.hash.Length() ? hash.Length() : o.hash.Length();
  int c = std::memcmp(hash.Text(), o.hash.Text(), static_cast<size_t>(n));
  if (c) return c;
  return hash.Length() - o.hash.Length();
}

ChunkMap::ChunkMap() : mapBuf(new StrBuf) {}

ChunkMap::ChunkMap(StrPtr* map, Error* e) : ChunkMap() { CopyBuf(map, e); }

// The source is left as an empty map with a buffer of its own, so it can be used again. Both
// cursors restart, since pos points into a buffer that has changed hands.
ChunkMap& ChunkMap::operator=(ChunkMap&& other) noexcept {
  if (this == &other) return *this;
  if (ownBuf) delete static_cast<StrBuf*>(mapBuf);
  mapBuf = other.mapBuf;
  ownBuf = other.ownBuf;
  version = other.version;
  numChunks = other.numChunks;
  std::memcpy(verify_hash, other.verify_hash, kDigestSize);
  other.mapBuf = new StrBuf;
  other.ownBuf = true;
  other.numChunks = 0;
  std::memset(other.verify_hash, 0, kDigestSize);
  other.ResetIterator();
  ResetIterator();
  return *this;
}

ChunkMap::~ChunkMap() {
  if (ownBuf) delete static_cast<StrBuf*>(mapBuf);
}

// Leaves an empty map that owns a StrBuf, which Create and Read rely on when they cast mapBuf. A
// borrowed buffer is let go, not cleared, because it belongs to the caller.
void ChunkMap::Reset() {
  if (ownBuf) {
    static_cast<StrBuf*>(mapBuf)->Clear();
  } else {
    mapBuf = new StrBuf;
    ownBuf = true;
  }
  numChunks = 0;
  std::memset(verify_hash, 0, kDigestSize);
  ResetIterator();
}

// Borrows map without copying, so the caller must keep it alive and unchanged while this object
// uses it. If parsing fails, the map falls back to an empty buffer of its own.
bool ChunkMap::SetBuf(StrPtr* map, Error* e) {
  if (ownBuf) delete static_cast<StrBuf*>(mapBuf);
  mapBuf = map;
  ownBuf = false;
  return Parse("SetBuf", "", e);
}

bool ChunkMap::CopyBuf(StrPtr* map, Error* e) {
  auto* copy = new StrBuf;
  // The copy is made before the old buffer is deleted, so map may be the buffer this object
  // already holds.
  copy->Set(map);
  if (ownBuf) delete static_cast<StrBuf*>(mapBuf);
  mapBuf = copy;
  ownBuf = true;
  return Parse("CopyBuf", "", e);
}

bool ChunkMap::Fail(const char* source, const char* file, const char* reason, Error* e) {
  Reset();
  e->Set(MsgDm2::ChunkMapFormat) << source << file << reason;
  return false;
}

// Lengths are checked before any byte is read. The shortest valid map is a version byte and a
// digest, with no chunks; three records make 1 + 3 * kRecordSize + kDigestSize bytes and give
// numChunks 3. Any failure goes through Fail, which empties the map.
bool ChunkMap::Parse(const char* source, const char* file, Error* e) {
  ResetIterator();
  size_t len = static_cast<size_t>(mapBuf->Length());
  const auto* bytes = mapBuf->UText();
  if (len <= kDigestSize) return Fail(source, file, "minimum size", e);
  if ((len - kDigestSize - 1) % kRecordSize) return Fail(source, file, "bad chunk space", e);
  if (bytes[0] != version) return Fail(source, file, "unsupported version!", e);
  unsigned char digest[kDigestSize];
  BLAKE3::Digest(mapBuf->Text(), static_cast<int>(len - kDigestSize), digest);
  if (std::memcmp(digest, bytes + len - kDigestSize, kDigestSize))
    return Fail(source, file, "digest mismatch!", e);
  std::memcpy(verify_hash, bytes + len - kDigestSize, kDigestSize);
  numChunks = (len - kDigestSize - 1) / kRecordSize;
  return true;
}

void ChunkMap::GetVerifyHash(StrBuf& out) const { AppendHex(out, verify_hash, kDigestSize); }

void ChunkMap::ResetIterator() {
  pos = nullptr;
  offset = 0;
}

// Offsets are not stored but summed up on the way: sizes 100, 250 and 80 give offsets 0, 100 and
// 350. After the last record it keeps returning false until ResetIterator.
bool ChunkMap::GetNextChunk(Chunk& chunk) {
  if (!numChunks) return false;
  const unsigned char* first = mapBuf->UText() + 1;
  const unsigned char* end = first + numChunks * kRecordSize;
  if (!pos) pos = first;
  if (pos >= end) return false;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(pos[i]) << (8 * i);
  chunk.size = size;
  chunk.hash.Clear();
  AppendHex(chunk.hash, pos + 4, kDigestSize);
  chunk.offset = static_cast<int64_t>(offset);
  offset += size;
  pos += kRecordSize;
  return true;
}

int64_t ChunkMap::GetFileSize() {
  ResetIterator();
  int64_t total = 0;
  Chunk c;
  while (GetNextChunk(c)) total += c.size;
  ResetIterator();
  return total;
}

void ChunkMap::Create(const StrPtr* file, Error* e) {
  std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
  f->Set(*file);
  f->Open(FOM_READ, e);
  if (e->Test()) return;
  Create(f.get(), e);
  Error closeErr;
  f->Close(&closeErr);
}

void ChunkMap::Create(FileSys* file, Error* e, MD5* md5) {
  if (e->Test()) return;
  offL_t where = file->Tell();
  file->Seek(0, e);
  if (e->Test()) return;
  Reset();
  auto* buf = static_cast<StrBuf*>(mapBuf);
  BLAKE3 b3;
  char v = static_cast<char>(version);
  buf->Append(&v, 1);
  // The version byte is part of what Parse hashes, so it must enter the digest before any record.
  b3.Update(&v, 1);
  {
    ChunkHandler handler(&b3, md5, buf);
    std::vector<char> piece(kReadPiece);
    for (;;) {
      int n = file->Read(piece.data(), kReadPiece, e);
      if (n <= 0 || e->Test()) break;
      handler.Process(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<size_t>(n));
    }
    if (e->Test()) {
      Reset();
      return;
    }
    // Finish cuts the bytes still held back by the chunker, and Flush then writes the last batch.
    // Both must come before the digest is closed.
    handler.Finish();
    handler.Flush();
  }
  unsigned char digest[kDigestSize];
  b3.Final(digest);
  buf->Append(reinterpret_cast<const char*>(digest), kDigestSize);
  file->Seek(where, e);
  if (e->Test()) {
    Reset();
    return;
  }
  // Parsing the finished buffer fills in numChunks and verify_hash, which nothing above has set.
  Parse("Create", "", e);
}

void ChunkMap::Write(const StrPtr* file, Error* e) {
  std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
  f->Set(*file);
  f->Open(FOM_WRITE, e);
  if (e->Test()) return;
  f->Write(mapBuf, e);
  Error closeErr;
  // Closing can report a failed write, so its error counts, unless an earlier one is already in e
  // and must not be overwritten.
  f->Close(e->Test() ? &closeErr : e);
}

void ChunkMap::Read(const StrPtr* file, Error* e) {
  // A map read from disk replaces whatever this map held.
  Reset();
  std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
  f->Set(*file);
  f->Open(FOM_READ, e);
  if (e->Test()) return;
  offL_t size = f->GetSize();
  // A map larger than a buffer can hold is no map we wrote; the check
  // below reports it once the first bytes are in.
  if (size > 0x7FFFFFF0) size = 0x7FFFFFF0;
  auto* buf = static_cast<StrBuf*>(mapBuf);
  char* p = buf->Alloc(static_cast<int>(size));
  offL_t got = 0;
  // One Read may return fewer bytes than asked for, so it is repeated until the buffer is full,
  // the file ends or an error occurs.
  while (got < size) {
    int n = f->Read(p + got, static_cast<int>(size - got), e);
    if (n <= 0 || e->Test()) break;
    got += n;
  }
  Error closeErr;
  f->Close(&closeErr);
  if (e->Test()) {
    Reset();
    return;
  }
  if (got < size) {
    Reset();
    e->Sys("ChunkMap::Read", "short");
    return;
  }
  buf->Terminate();
  Parse("disk", file->Text(), e);
}

bool ChunkMap::Validate(size_t expectedFileSize, Error* e) {
  size_t total = 0;
  Chunk c;
  size_t seen = 0;
  size_t remaining = numChunks;
  // The walk starts at the cursor, so the records still ahead are counted to recognise the last
  // one, which alone may be smaller than the minimum. With five records and two already fetched,
  // the third one seen is the last. The total covers the same records.
  if (pos) remaining = numChunks - static_cast<size_t>(pos - (mapBuf->UText() + 1)) / kRecordSize;
  while (GetNextChunk(c)) {
    ++seen;
    bool last = seen == remaining;
    if (c.size > cdc_max_size || (!last && c.size < cdc_min_size)) {
      ResetIterator();
      e->Set(MsgDm2::ChunkMapFormat) << "" << "" << "bad chunk size";
      return false;
    }
    total += c.size;
  }
  ResetIterator();
  if (total != expectedFileSize) {
    e->Set(MsgDm2::ChunkMapFormat) << "" << "" << "map size does not match expected size";
    return false;
  }
  return true;
}

VVarTree* ChunkMap::AsVTree(Error* e) {
  auto* tree = new ChunkVTree;
  ResetIterator();
  Chunk c;
  while (GetNextChunk(c)) {
    // Upsert folds chunks with equal hashes into one node, which keeps the offset of the last one.
    // The caller owns the tree, even when an error cut it short.
    tree->Put(&c, e, VVarTree::Upsert);
    if (e->Test()) break;
  }
  ResetIterator();
  return tree;
}

// Lists the chunks of this map whose hash is absent from the other, each hash once with its first
// offset: A B A C against B gives A and C. Both cursors are reset, and the caller owns the array.
VVarArray* ChunkMap::Diff(ChunkMap& other, Error* e) {
  auto* out = new ChunkVArray;
  std::unique_ptr<VVarTree> theirs(other.AsVTree(e));
  if (e->Test()) return out;
  std::unordered_set<std::string> listed;
  ResetIterator();
  Chunk c;
  while (GetNextChunk(c)) {
    if (theirs->Get(&c)) continue;
    if (!listed.insert(std::string(c.hash.Text(), static_cast<size_t>(c.hash.Length()))).second)
      continue;
    out->Put(new Chunk(c));
  }
  ResetIterator();
  return out;
}

void ChunkMap::DumpJSON(StrBuf& out) {
  // The ordered type writes keys in the order they are added: chunks, verify_hash, version.
  nlohmann::ordered_json doc;
  doc["chunks"] = nlohmann::ordered_json::array();
  ResetIterator();
  Chunk c;
  while (GetNextChunk(c)) {
    nlohmann::ordered_json item;
    item["hash"] = std::string(c.hash.Text(), static_cast<size_t>(c.hash.Length()));
    item["offset"] = c.offset;
    item["size"] = c.size;
    doc["chunks"].push_back(std::move(item));
  }
  ResetIterator();
  StrBuf hex;
  GetVerifyHash(hex);
  doc["verify_hash"] = std::string(hex.Text(), static_cast<size_t>(hex.Length()));
  doc["version"] = static_cast<int>(version);
  std::string text = doc.dump(4);
  out.Append(text.data(), static_cast<int>(text.size()));
  out.Append("\n", 1);
}

int ChunkVTree::Compare(const void* a, const void* b) const {
  return static_cast<const ChunkMap::Chunk*>(a)->Compare(*static_cast<const ChunkMap::Chunk*>(b));
}

void* ChunkVTree::Copy(const void* item) const {
  return new ChunkMap::Chunk(*static_cast<const ChunkMap::Chunk*>(item));
}

void ChunkVTree::Delete(void* item) const { delete static_cast<ChunkMap::Chunk*>(item); }

void ChunkVTree::Dump(void* item, StrBuf& buf) const {
  buf.Append(&static_cast<ChunkMap::Chunk*>(item)->hash);
}

ChunkVArray::~ChunkVArray() {
  // The array holds chunks made with new by Diff; they are freed here, while Destroy still
  // resolves to this class.
  for (int i = 0; i < Count(); ++i) Destroy(Get(i));
  Clear();
}

int ChunkVArray::Compare(const void* a, const void* b) const {
  return static_cast<const ChunkMap::Chunk*>(a)->Compare(*static_cast<const ChunkMap::Chunk*>(b));
}

void ChunkVArray::Destroy(void* item) const { delete static_cast<ChunkMap::Chunk*>(item); }
