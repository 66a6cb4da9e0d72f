/*
 * Keeps a binary copy of a version in a cache file that can be mapped instead of decoding the JSON
 * again. OpenVersionIndex maps the cached file, has Decode check it, and compares the stored
 * identities of the version file and revision list with the current ones. If something differs it
 * reads the version files, encodes a new index, saves it when the sources held still, and prunes
 * old ones. The layout is a header, fixed-size records in path order, then one text area that
 * header and records point into. Failing to save, mark or prune does not fail the open.
 */
#include "core/repo/versionindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "core/builtins/log.h"
#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/repo/binfile.h"
#include "core/repo/names.h"
#include "core/repo/refs.h"

namespace repo {

using builtins::LogLevel;
using builtins::Logf;
using builtins::Throwf;
using builtins::ThrowErr;

namespace {

constexpr char kMagic[8] = {'T', 'V', 'X', 'V', 'I', 'D', 'X', '\0'};
// Raised whenever the layout changes: an index of another number is made again.
constexpr uint32_t kFormat = 1;

struct indexSource {
  uint64_t dev, ino, size;
  int64_t mtimeNs, ctimeNs;
};

// Copied to and from the file as raw memory, so field order, widths and the machine's byte order
// are part of the format; a change here needs a new kFormat. The text offsets count from the start
// of the text area.
struct indexHeader {
  char magic[8];
  uint32_t format;
  uint32_t recordSize;
  uint64_t itemCount;
  uint64_t textSize;
  uint64_t checksum;  // of the whole file with this field zero
  indexSource sources[2];
  uint32_t hashOff, hashLen, messageOff, messageLen;
  int64_t date;
};
// Catches padding or a changed field: 40 bytes up to the end of the checksum, 2 * 40 for the
// sources, 16 for the four text fields and 8 for the date.
static_assert(sizeof(indexHeader) == 144);

// Eight 4-byte fields and three 8-byte ones make 56 bytes without padding. The fixed size lets
// item i be found at i * 56 with no table.
struct indexRecord {
  uint32_t pathOff, pathLen, hashOff, hashLen, linkOff, linkLen, typeOff, typeLen;
  int64_t size, mtime, revision;
};
static_assert(sizeof(indexRecord) == 56);

constexpr size_t kChecksumAt = offsetof(indexHeader, checksum);

indexSource toStored(const IndexSource& s) { return {s.Dev, s.Ino, s.Size, s.MtimeNs, s.CtimeNs}; }
IndexSource fromStored(const indexSource& s) { return {s.dev, s.ino, s.size, s.mtimeNs, s.ctimeNs}; }

// The checksum of a whole index, its checksum field counted as zero.
uint64_t fileChecksum(std::string_view bytes) { return ChecksumWithHole(bytes, sizeof(indexHeader), kChecksumAt); }

// A file that cannot be examined gives the default identity, so an absent revision list compares
// equal to one that was absent before. stat follows links, so the identity is that of the file a
// link leads to.
IndexSource sourceOf(const AbsPath& path) {
  struct stat st;
  if (stat(path.String().c_str(), &st) != 0) return {};
  return IndexSource{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                     int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

Result<std::string> EncodeVersionIndex(const Version& version, const IndexSource& versionFile,
                                       const IndexSource& revisionList) {
  TextArea text;
  std::vector<indexRecord> records;
  records.reserve(version.Items.size());
  indexHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.format = kFormat;
  header.recordSize = sizeof(indexRecord);
  header.itemCount = version.Items.size();
  header.sources[0] = toStored(versionFile);
  header.sources[1] = toStored(revisionList);
  std::tie(header.hashOff, header.hashLen) = text.Add(version.Hash);
  std::tie(header.messageOff, header.messageLen) = text.Add(version.Message);
  header.date = version.Date.time_since_epoch().count();
  for (const auto& [path, item] : version.Items) {
    indexRecord record{};
    // The path goes into the text before the item's other strings; Release takes it as the start
    // of the item's text.
    std::tie(record.pathOff, record.pathLen) = text.Add(path.String());
    std::tie(record.hashOff, record.hashLen) = text.Add(item.Hash);
    std::tie(record.linkOff, record.linkLen) = text.Add(item.Symlink);
    std::tie(record.typeOff, record.typeLen) = text.Add(item.Type);
    record.size = item.Stats.Size;
    record.mtime = item.Stats.Mtime;
    record.revision = item.Revision;
    records.push_back(record);
  }
  if (text.TooLarge()) return Throwf("version {} is too large for an index", version.Hash);
  header.textSize = text.Bytes().size();
  return AssembleCacheFile(header, records, text.Bytes(), kChecksumAt);
}

// The result borrows bytes and does not own them; the caller has to keep them alive, as
// OpenVersionIndex does through keep_. Sizes are checked before the checksum, and the checksum
// before offsets and item order, so that each step can read without leaving the bytes.
Result<VersionIndex> VersionIndex::Decode(std::string_view bytes) {
  if (bytes.size() < sizeof(indexHeader)) return Throwf("the index is cut short ({} bytes)", bytes.size());
  indexHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return Throwf("not a version index");
  if (header.format != kFormat) return Throwf("index format {} is not {}", header.format, kFormat);
  if (header.recordSize != sizeof(indexRecord)) return Throwf("index records of {} bytes", header.recordSize);
  uint64_t body = bytes.size() - sizeof header;
  // Dividing first keeps a huge itemCount from overflowing the product. For 286 bytes and two
  // items the body is 286 - 144 = 142, 142 / 56 allows 2 items, and 142 - 112 = 30 must be the
  // text size.
  if (header.itemCount > body / sizeof(indexRecord) ||
      header.textSize != body - header.itemCount * sizeof(indexRecord)) {
    return Throwf("the index is {} bytes, not what its {} items and text need", bytes.size(), header.itemCount);
  }
  if (fileChecksum(bytes) != header.checksum) return Throwf("the index checksum does not match");

  VersionIndex index;
  index.bytes_ = bytes;
  index.count_ = size_t(header.itemCount);
  index.records_ = bytes.data() + sizeof header;
  index.text_ = index.records_ + index.count_ * sizeof(indexRecord);
  uint64_t textSize = header.textSize;
  // The sum is made in 64 bits: in 32 bits an offset near the top plus a length could wrap round
  // and pass.
  auto inText = [textSize](uint32_t off, uint32_t len) { return uint64_t(off) + len <= textSize; };
  if (!inText(header.hashOff, header.hashLen) || !inText(header.messageOff, header.messageLen)) {
    return Throwf("the index names text outside itself");
  }
  index.hash_ = std::string_view(index.text_ + header.hashOff, header.hashLen);
  index.message_ = std::string_view(index.text_ + header.messageOff, header.messageLen);
  index.date_ = header.date;
  std::string_view previous;
  for (size_t i = 0; i < index.count_; ++i) {
    indexRecord record;
    std::memcpy(&record, index.records_ + i * sizeof(indexRecord), sizeof record);
    if (!inText(record.pathOff, record.pathLen) || !inText(record.hashOff, record.hashLen) ||
        !inText(record.linkOff, record.linkLen) || !inText(record.typeOff, record.typeLen)) {
      return Throwf("index item {} names text outside the index", i);
    }
    std::string_view path(index.text_ + record.pathOff, record.pathLen);
    // Readers merge items with other sorted lists, so order is checked too.
    if (path.empty() || (i > 0 && path <= previous)) return Throwf("index item {} is out of order", i);
    previous = path;
  }
  return index;
}

// i must be below size(); it is not checked here. The views point into the index's bytes and hold
// no longer than those do.
IndexedItem VersionIndex::at(size_t i) const {
  indexRecord record;
  std::memcpy(&record, records_ + i * sizeof(indexRecord), sizeof record);
  return IndexedItem{std::string_view(text_ + record.pathOff, record.pathLen),
                     std::string_view(text_ + record.typeOff, record.typeLen),
                     std::string_view(text_ + record.hashOff, record.hashLen),
                     std::string_view(text_ + record.linkOff, record.linkLen),
                     record.size,
                     record.mtime,
                     record.revision};
}

// Lets go of the pages behind the items from begin up to, but not including, end; a later access
// brings them back from the file. An index held in ordinary memory is left alone, since there is
// no file to bring it back from.
void VersionIndex::Release(size_t begin, size_t end) const {
  end = std::min(end, count_);
  if (!mapped_ || begin >= end) return;
  ReleaseMappedPages(records_ + begin * sizeof(indexRecord), records_ + end * sizeof(indexRecord));
  // Each item's path is added to the text after the one before it, so the
  // texts of the items lie between their first path and the next item's
  // (a short text shared with earlier items excepted, which is read again
  // if needed).
  const char* textEnd = bytes_.data() + bytes_.size();
  auto pathAt = [this, textEnd](size_t i) {
    if (i >= count_) return textEnd;
    uint32_t off;
    std::memcpy(&off, records_ + i * sizeof(indexRecord) + offsetof(indexRecord, pathOff), sizeof off);
    return std::min(text_ + off, textEnd);
  };
  ReleaseMappedPages(pathAt(begin), pathAt(end));
}

Result<Version> VersionIndex::ToVersion() const {
  Version version;
  version.Hash = std::string(hash_);
  version.Message = std::string(message_);
  version.Date = TimeMs(std::chrono::milliseconds(date_));
  for (size_t i = 0; i < count_; ++i) {
    IndexedItem item = at(i);
    // The same checks as for the version file: these items may be restored.
    Result<RelPath> path = ParseVersionItemPath(item.Path);
    if (!path.ok()) return Throwf("version {}: {}", version.Hash, path.error());
    if (item.Symlink.find('\0') != std::string_view::npos) {
      return Throwf("version {}: the link target of {} holds a NUL byte", version.Hash, path->String());
    }
    // Decode made sure the stored paths ascend, so the end is a good hint that spares a search per
    // item.
    version.Items.emplace_hint(version.Items.end(), *path,
                               VersionItem{std::string(item.Type), std::string(item.Hash), *path,
                                           {item.Size, item.Mtime}, item.Revision, std::string(item.Symlink)});
  }
  return version;
}

Result<AbsPath> VersionIndexPath(const builtins::Hash& hash, const Repository& repo) {
  Result<AbsPath> versionFile = repo.GetVersionFilePath(hash);  // checks the hash is one file name
  if (!versionFile.ok()) return versionFile.error();
  return repo.Commondir.Join("cache", "version-index", hash);
}

bool VersionIndexEnabled() {
  // Just the exact value off turns the index off; an unset variable or another text, OFF included,
  // leaves it on.
  const char* setting = std::getenv("TAVIX_VERSION_INDEX");
  return setting == nullptr || std::string_view(setting) != "off";
}

namespace {

// cache/ and cache/version-index/ must be folders of the common folder
// itself: a link in their place would have every index written wherever it
// leads. Missing ones are fine (they are made).
Error indexFoldersAreOwn(const Repository& repo) {
  AbsPath cache = repo.Commondir.Join("cache");
  for (const AbsPath& folder : {cache, cache.Join("version-index")}) {
    // lstat looks at the entry itself; stat would follow a link and report the folder behind it.
    struct stat st;
    if (lstat(folder.String().c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return Error::FromErrno(errno, "lstat", folder.String());
    }
    if (!S_ISDIR(st.st_mode)) return Throwf("{} is not a folder (a link, say); no index is written there", folder.String());
  }
  return {};
}

// How long an index's mark of use may lag behind: a run that maps an index
// marked earlier than this moves the mark to now.
constexpr int64_t kUseMarkStepMs = 60 * 60 * 1000;
// A temporary file this old in the index folder is a write that was stopped.
constexpr int64_t kStaleTemporaryMs = 24 * 60 * 60 * 1000;

// Moves the index's modification time (its mark of use for pruning) to now
// when it is older than the step; a failure only loses the mark.
void markUsed(const AbsPath& indexPath, int64_t mtimeMs) {
  // Keeps a busy index from being touched on each open: marked 59 minutes ago it stays as it is,
  // at 60 the mark moves.
  if (NowMs() - mtimeMs < kUseMarkStepMs) return;
  if (utimensat(AT_FDCWD, indexPath.String().c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    Logf(LogLevel::kDebug, "The index {} cannot be marked as used: {}", indexPath.String(), std::strerror(errno));
  }
}

// The versions whose indexes are never pruned: HEAD's target (when it names a
// version), every track's and the origin of every restored item.
Result<std::set<Hash>> pinnedVersions(const Repository& repo) {
  // An unreadable HEAD or track list fails the call. With a partial set, pruning could remove an
  // index that should stay pinned.
  std::set<Hash> pinned;
  Result<HeadFile> head = ReadHeadFile(repo);
  if (!head.ok()) return ThrowErr(head.error());
  pinned.insert(head->Target);
  for (const auto& [path, restored] : head->RestoredItems) pinned.insert(restored.Origin);
  Result<std::map<std::string, Reference>> tracks = readRefs(std::nullopt, repo);
  if (!tracks.ok()) return ThrowErr(tracks.error());
  for (const auto& [name, track] : *tracks) pinned.insert(track.Hash);
  return pinned;
}

}  // namespace

// Returns how many files were removed, stale temporaries included. Pinned indexes and justMade are
// kept whatever the bound says and do not count towards it.
Result<size_t> PruneVersionIndexes(const Repository& repo, const VersionIndexBound& bound, const Hash& justMade) {
  if (Error err = indexFoldersAreOwn(repo)) return ThrowErr(err);
  AbsPath folderPath = repo.Commondir.Join("cache", "version-index");
  // The folder is opened without following a link in its last part, and the later steps work
  // through this descriptor, so they stay in the folder that was opened even if the path changes
  // meanwhile.
  int folderFd = open(folderPath.String().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) {
    if (errno == ENOENT) return size_t(0);
    return ThrowErr(Error::FromErrno(errno, "open", folderPath.String()));
  }
  DIR* folder = fdopendir(folderFd);
  if (!folder) {
    // errno is taken first because close may change it. The descriptor is closed by hand only
    // here: after success it belongs to the DIR, which closer shuts on return.
    Error err = Error::FromErrno(errno, "open", folderPath.String());
    close(folderFd);
    return ThrowErr(err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(folder, closedir);
  Result<std::set<Hash>> pinned = pinnedVersions(repo);
  if (!pinned.ok()) return ThrowErr(pinned.error());
  pinned->insert(justMade);

  struct candidate {
    std::string name;
    int64_t usedMs;
    uint64_t bytes;
  };
  std::vector<candidate> candidates;
  // Names are collected and removed after the scan, so this call does not change the folder while
  // readdir walks it.
  std::vector<std::string> doomed;
  const int64_t now = NowMs();
  errno = 0;
  while (dirent* entry = readdir(folder)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    int64_t mtimeMs = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (ioutils::IsTemporaryName(name)) {
      // A younger temporary may belong to a write still under way in another process, so it stays.
      if (now - mtimeMs > kStaleTemporaryMs) doomed.emplace_back(name);
      continue;
    }
    if (name.starts_with('.') || pinned->count(std::string(name))) continue;
    candidates.push_back({std::string(name), mtimeMs, uint64_t(st.st_size)});
  }
  if (errno != 0) return ThrowErr(Error::FromErrno(errno, "readdir", folderPath.String()));

  // Most recently used first; equal marks by name, so the choice is stable.
  std::sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
    return a.usedMs != b.usedMs ? a.usedMs > b.usedMs : a.name < b.name;
  });
  uint64_t keptBytes = 0;
  size_t kept = 0;
  for (const candidate& index : candidates) {
    // An index that does not fit is dropped, but older ones are still tried. With room for 100
    // bytes and sizes 60, 50 and 30, the first and third stay (90) and the second goes.
    if (kept < bound.Count && keptBytes + index.bytes <= bound.Bytes) {
      ++kept;
      keptBytes += index.bytes;
      continue;
    }
    doomed.push_back(index.name);
  }
  size_t removed = 0;
  for (const std::string& name : doomed) {
    if (unlinkat(folderFd, name.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      Logf(LogLevel::kDebug, "The index {} cannot be removed: {}", folderPath.Join(name).String(),
           std::strerror(errno));
    }
  }
  return removed;
}

Result<std::shared_ptr<const VersionIndex>> OpenVersionIndex(const builtins::Hash& hash, const Repository& repo) {
  Result<AbsPath> indexPath = VersionIndexPath(hash, repo);
  if (!indexPath.ok()) return indexPath.error();
  Result<AbsPath> versionPath = repo.GetVersionFilePath(hash);
  if (!versionPath.ok()) return versionPath.error();
  AbsPath revisionsPath = builtins::NewAbsPath(versionPath->String() + "-revs.list");
  // Taken before anything is read, so that the comparison after reading can notice a change made
  // in between.
  IndexSource versionFile = sourceOf(*versionPath);
  IndexSource revisionList = sourceOf(revisionsPath);

  if (std::optional<MappedFile> mapped = MapReadOnly(*indexPath)) {
    Result<VersionIndex> decoded = VersionIndex::Decode(mapped->bytes);
    if (decoded.ok()) {
      indexHeader header;
      std::memcpy(&header, mapped->bytes.data(), sizeof header);
      // An index counts just for the version and the very files it was made from. The last test
      // refuses a missing version file, whose default identity would otherwise match a stored
      // default one.
      if (decoded->Hash() == hash && fromStored(header.sources[0]) == versionFile &&
          fromStored(header.sources[1]) == revisionList && versionFile != IndexSource{}) {
        decoded->keep_ = std::move(mapped->keep);
        // Must come before Release, which does nothing on an index not marked as mapped.
        decoded->mapped_ = true;
        // The checksum read every page; readers go through the items in
        // order and bring back the pages they reach.
        decoded->Release(0, decoded->size());
        markUsed(*indexPath, mapped->mtimeMs);
        return std::make_shared<const VersionIndex>(std::move(*decoded));
      }
      Logf(LogLevel::kDebug, "The index {} was made from other files; it is made again", indexPath->String());
    } else {
      Logf(LogLevel::kDebug, "The index {} cannot be used ({}); it is made again", indexPath->String(),
           decoded.error().Message());
    }
  }

  Result<Version> version = ReadVersionFiles(hash, repo);
  if (!version.ok()) return ThrowErr(version.error());
  Result<std::string> bytes = EncodeVersionIndex(*version, versionFile, revisionList);
  if (!bytes.ok()) return ThrowErr(bytes.error());
  // Saved only when neither file changed while it was read: otherwise the
  // identities would vouch for content the index does not hold.
  if (sourceOf(*versionPath) == versionFile && sourceOf(revisionsPath) == revisionList && versionFile != IndexSource{}) {
    Error err = indexFoldersAreOwn(repo);
    if (!err) err = ioutils::EnsureDir(indexPath->Dir());
    // Asked again because the first check passes when the folders are missing; by now they exist
    // and must be real folders.
    if (!err) err = indexFoldersAreOwn(repo);
    if (!err) err = ioutils::WriteFileAtomic(*indexPath, *bytes, false);
    // Failing to save costs a later run time but not this one its result: the index is served from
    // memory below.
    if (err) {
      Logf(LogLevel::kDebug, "The index {} cannot be saved: {}", indexPath->String(), err.Message());
    } else if (Result<size_t> pruned = PruneVersionIndexes(repo, {}, hash); !pruned.ok()) {
      Logf(LogLevel::kDebug, "Old version indexes cannot be removed: {}", pruned.error().Message());
    }
  }
  // The bytes move to their final place before Decode, because its views could be left pointing at
  // the old string if it moved afterwards.
  auto buffer = std::make_shared<const std::string>(std::move(*bytes));
  Result<VersionIndex> decoded = VersionIndex::Decode(*buffer);
  if (!decoded.ok()) return ThrowErr(decoded.error());
  decoded->keep_ = buffer;
  return std::make_shared<const VersionIndex>(std::move(*decoded));
}

}  // namespace repo
