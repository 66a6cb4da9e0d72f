// The index of a version: a binary, memory-mappable copy of what status and
// other readers need of a version file and its revision list, so they do not
// parse 17 MB of JSON and a 100,000-line list on every run.
//
//   cache/version-index/<version hash>
//
// The version file stays the record; the index is a cache of it and is never
// trusted over it. It is made from the version file and its revision list the
// first time they are read, written whole (temporary file, then rename), and
// carries a format number, a checksum of everything in it, the version's hash
// and the identity (device, node, size, times) of both files it was made
// from. An index that is missing, of another format or version, cut short,
// with a wrong checksum or made from files that have been replaced since is
// made again from the files, without a word to the user. Repositories whose
// common folder cannot be written work as before: the index is then made in
// memory for the run and the cost is that of reading the files.
//
// Layout (little-endian, offsets from the start of the file):
//   header    magic "TVXVIDX\0", format, record size, item count, text size,
//             checksum, the two source identities, version hash, message and
//             date
//   records   one fixed-size record per item in ascending byte order of the
//             path: offsets and lengths of path, content hash, link target
//             and type in the text area; size, modification time, revision
//   text      every string of the records, back to back
//
// TAVIX_VERSION_INDEX=off makes every reader go to the files as before (the
// tests compare both ways).
//
// The folder is kept bounded: whenever an index is saved, the indexes of
// versions that are neither HEAD's, a track's nor the origin of a restored
// item are removed beyond the most recently used ones that fit the bound
// (VersionIndexBound). Use is the index file's modification time, moved
// forward when a run maps an index last marked more than an hour before (at
// most one metadata write an hour per index). Removal unlinks the file whole:
// a reader that has it mapped keeps its pages, one about to open it finds it
// missing and makes it again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/builtins/record.h"
#include "core/repo/repository.h"
#include "core/repo/version.h"

namespace repo {

// One item of an index, as views into the index's memory.
struct IndexedItem {
  std::string_view Path;
  std::string_view Type;
  std::string_view Hash;  // content hash and extension, as VersionItem::Hash
  std::string_view Symlink;
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t Revision = 0;
};

class VersionIndex {
 public:
  // Checks an index held in memory (mapped or read): header, format, bounds,
  // checksum and path order. The memory must outlive the index.
  static Result<VersionIndex> Decode(std::string_view bytes);

  size_t size() const { return count_; }
  IndexedItem at(size_t i) const;
  std::string_view Hash() const { return hash_; }
  std::string_view Message() const { return message_; }
  int64_t Date() const { return date_; }
  // Items [begin, end) will not be read again soon: where the index is a
  // mapped file, their records and texts leave the process's memory (read
  // again from the file if they are needed after all).
  void Release(size_t begin, size_t end) const;
  // The version as the files give it (items keyed by path, no folder items);
  // item paths are checked as those of a version file are.
  Result<Version> ToVersion() const;

 private:
  VersionIndex() = default;
  std::string_view bytes_;
  const char* records_ = nullptr;
  const char* text_ = nullptr;
  size_t count_ = 0;
  std::string_view hash_;
  std::string_view message_;
  int64_t date_ = 0;
  // Keeps the memory the views point into: a mapping or a buffer.
  std::shared_ptr<const void> keep_;
  bool mapped_ = false;  // keep_ is a MapReadOnly mapping
  friend Result<std::shared_ptr<const VersionIndex>> OpenVersionIndex(const builtins::Hash&, const Repository&);
};

// Identity of a source file; all zero for a missing file.
struct IndexSource {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  uint64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t CtimeNs = 0;
  bool operator==(const IndexSource&) const = default;
};

// The bytes of an index of version made from files with these identities.
// Fails when the texts do not fit the 32-bit offsets of the format.
Result<std::string> EncodeVersionIndex(const Version& version, const IndexSource& versionFile,
                                       const IndexSource& revisionList);

// cache/version-index/<hash>.
Result<AbsPath> VersionIndexPath(const builtins::Hash& hash, const Repository& repo);

// False when TAVIX_VERSION_INDEX is "off".
bool VersionIndexEnabled();

// How many indexes of versions that are neither HEAD's nor a track's the
// cache keeps (most recently used first), and how many bytes they may take
// together; the index just made is always kept.
struct VersionIndexBound {
  size_t Count = 8;
  uint64_t Bytes = uint64_t(512) << 20;
};

// Removes the indexes beyond the bound as described above, and temporary
// files an interrupted write left there more than a day ago. Names that are
// neither version hashes nor such temporaries are left alone. Nothing is
// removed when HEAD or the tracks cannot be read. The number of files removed.
Result<size_t> PruneVersionIndexes(const Repository& repo, const VersionIndexBound& bound = {},
                                   const builtins::Hash& justMade = {});

// The index of the version: the file mapped when it is whole and was made from
// the version file and revision list as they are now, else made again from
// them (and saved when the common folder can be written).
Result<std::shared_ptr<const VersionIndex>> OpenVersionIndex(const builtins::Hash& hash, const Repository& repo);

}  // namespace repo
