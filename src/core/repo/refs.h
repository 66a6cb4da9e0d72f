// HEAD, tracks (refs/<name>) and the list files that relate versions:
// parents.list, revs.list (and versions/<hash>-revs.list), exchange.list.
//
// File forms (fields separated by ":", one record per line):
//   HEAD                the target (a track name, a version hash or empty) with
//                       no line end, then one "\n<origin>:<path>:<revision>:<size>:<mtime>"
//                       restore record per restored item
//   refs/<name>         {"hash":"<version hash>"} with no line end
//   revs.list           <path>:<revision>\n
//   parents.list        <version hash>:<parent>,<parent>...\n (creation order)
//   exchange.list       <exchange type>:<version hash>:<changelist>\n
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/record.h"
#include "core/repo/repository.h"

namespace repo {

// The latest revision number of each path.
using RevisionMap = std::map<RelPath, int64_t>;

// A track: Name is the name of its file under refs/, Hash the version it
// points at.
struct Reference {
  std::string Name;
  builtins::Hash Hash;
  template <class V>
  void Fields(V& v) {
    v("Name", "name", Name);
    v("Hash", "hash", Hash);
  }
};

// The file form of a track; the name is never written.
struct JsonReference {
  std::string Name;
  builtins::Hash Hash;
  template <class V>
  void Fields(V& v) {
    v("Name", "name", Name, builtins::kOmitEmpty);
    v("Hash", "hash", Hash);
  }
};

// An item restored from another version on top of the HEAD version.
struct RestoredVersionItem {
  builtins::Hash Origin;
  int64_t Revision = 0;
  builtins::RelPath RelPath;
  int64_t Size = 0;
  int64_t Mtime = 0;  // milliseconds since 1970-01-01 UTC
  template <class V>
  void Fields(V& v) {
    v("Origin", "origin", Origin);
    v("Revision", "revision", Revision);
    v("RelPath", "relPath", RelPath);
    v("Size", "size", Size);
    v("Mtime", "mtime", Mtime);
  }
};

using RestoredItems = std::map<RelPath, RestoredVersionItem>;

using ExchangeType = builtins::Int;
inline constexpr ExchangeType ExchangeType_Submit = 0;
inline constexpr ExchangeType ExchangeType_Sync = 1;
inline constexpr ExchangeType ExchangeType_Pending = 2;
inline constexpr ExchangeType ExchangeType_Shelved = 3;
// The exchange type names and their values.
extern const std::map<std::string, ExchangeType> ExchangeTypeFlags;

// A version recorded as exchanged with the server under a changelist number.
struct VersionExchange {
  builtins::Hash Hash;
  std::string Change;
  repo::ExchangeType ExchangeType = ExchangeType_Submit;
  template <class V>
  void Fields(V& v) {
    v("Hash", "hash", Hash);
    v("Change", "change", Change);
    v("ExchangeType", "exchangeType", ExchangeType);
  }
};

// What ReadHeadFile gives.
struct HeadFile {
  std::string Target;
  repo::RestoredItems RestoredItems;  // a later record for a path replaces an earlier one
};

// Replaces HEAD with the target and no line end, dropping every restore record.
Error WriteHeadFile(std::string_view target, const Repository& repo);
// A missing or read-only HEAD fails.
Result<HeadFile> ReadHeadFile(const Repository& repo);
// Appends one restore record per item to HEAD (which must exist). Paths that
// cannot be stored in the list are refused before anything is written.
Error AppendRestoreRecordsToHead(const std::vector<RestoredVersionItem>& records, const Repository& repo);

Error WriteRef(const Reference& ref, const Repository& repo);
// The name is the file's own name, never one written inside the file.
Result<Reference> readRef(const AbsPath& refPath);
// Every track keyed by its file name, or only the one named onlyThisRef.
Result<std::map<std::string, Reference>> readRefs(const std::optional<std::string>& onlyThisRef,
                                                  const Repository& repo);

// Rewrites revs.list whole: one line per entry.
Error WriteRevisionList(const RevisionMap& revisions, const Repository& repo);
// revs.list, created empty when missing.
Result<RevisionMap> ReadGlobalRevisionList(const Repository& repo);
// versions/<hash>-revs.list, created empty when missing.
Result<RevisionMap> ReadVersionRevisionList(const Hash& hash, const Repository& repo);
// The revision list form, for files beside version files.
Result<RevisionMap> readRevisionList(const AbsPath& path);
Error writeRevisionList(const AbsPath& path, const RevisionMap& revisions);

struct ParentsList {
  std::map<Hash, std::vector<Hash>> Parents;  // a later line for a hash wins
  std::vector<Hash> Ordered;                  // the version hashes in file order
};
Result<ParentsList> ReadParentsList(const Repository& repo);
// Appends "<versionHash>:<parents joined by ,>".
Error WriteAppendParentsList(const Hash& versionHash, const std::vector<Hash>& parents, const Repository& repo);

struct ExchangeList {
  std::vector<VersionExchange> Ordered;
  std::map<Hash, std::vector<VersionExchange>> ByVersion;           // in file order
  std::map<std::string, std::vector<VersionExchange>> ByChangelist;  // in file order
};
Result<ExchangeList> ReadExchangeList(const Repository& repo);
Error WriteAppendExchangeList(const VersionExchange& exchange, const Repository& repo);

}  // namespace repo
