// JSON files that the server workflow commands keep in the common folder:
// caches under cache/ and pending-work records under actions/.
//
//   cache/<name>    {"meta":{"timestamp":"<RFC 3339>","ttl":<ns>,"ttw":<ns>},"data":<value>}
//   actions/<name>  the action record, e.g. {"change":"12","hash":"...","fileCount":3}
//
// Both are compact JSON without line end, written whole; the folders appear
// with their first file. A cache that cannot be decoded counts as absent: its
// read gives the same not-exist error as a missing cache, so the caller
// rebuilds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/builtins/record.h"
#include "core/repo/listfile.h"
#include "core/repo/repository.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace repo {

// When a cache was written and how long it lives (TTL) and until it warns
// (TTW); durations are whole nanoseconds.
struct CacheInformation {
  std::chrono::sys_time<std::chrono::nanoseconds> Timestamp{};
  int64_t TTL = 0;
  int64_t TTW = 0;
  template <class V>
  void Fields(V& v) {
    v("Timestamp", "timestamp", Timestamp);
    v("TTL", "ttl", TTL);
    v("TTW", "ttw", TTW);
  }
};

// The envelope of a cache file.
struct cache {
  CacheInformation Meta;
  utils::Json Data;
  template <class V>
  void Fields(V& v) {
    v("Meta", "meta", Meta);
    v("Data", "data", Data);
  }
};

// A version reconciled into a pending changelist on the server.
struct PendingChangelistAction {
  std::string Change;  // the changelist number
  builtins::Hash Hash;
  builtins::Int FileCount = 0;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("Hash", "hash", Hash);
    v("FileCount", "fileCount", FileCount);
  }
};

// "pending_cl" and the changelist number without one leading "#"; the number
// must be decimal digits.
Result<std::string> GetPendingChangelistActionFilename(std::string_view change);

// Makes the file's folder, then writes the JSON whole.
Error writeJsonFile(const AbsPath& path, const utils::Json& content, bool fsync);

// The non-template halves of the operations below.
Error writeCachedJson(std::string_view filename, const utils::Json& content, const CacheInformation& cacheInfo,
                      const Repository& repo);
Result<cache> readCachedEnvelope(std::string_view filename, const Repository& repo);
Error cacheNotDecodable(std::string_view filename, const Repository& repo, const Error& cause);
Result<AbsPath> actionFilePath(std::string_view filename, const Repository& repo);

// Writes cache/<filename>; the timestamp stored is the time of writing, not
// the one passed.
template <class T>
Error WriteCachedJsonFile(std::string_view filename, const T& content, const CacheInformation& cacheInfo,
                          const Repository& repo) {
  return writeCachedJson(filename, utils::ToJson(content), cacheInfo, repo);
}

// Reads cache/<filename> into value and returns its meta data as stored. A
// missing or undecodable cache gives a not-exist error (Error::IsNotExist).
template <class T>
Result<CacheInformation> ReadCachedJsonFile(std::string_view filename, T& value, const Repository& repo) {
  Result<cache> envelope = readCachedEnvelope(filename, repo);
  if (!envelope.ok()) return envelope.error();
  if (Error err = utils::FromJson(envelope->Data, value)) return cacheNotDecodable(filename, repo, err);
  return envelope->Meta;
}

// Writes actions/<filename>.
template <class T>
Error WriteActionJsonFile(std::string_view filename, const T& content, const Repository& repo) {
  Result<AbsPath> path = actionFilePath(filename, repo);
  if (!path.ok()) return path.error();
  return writeJsonFile(*path, utils::ToJson(content), true);
}

// Reads actions/<filename> into value; a missing file gives the plain
// not-exist error, an undecodable one the decoder's error.
template <class T>
Error ReadActionJsonFile(std::string_view filename, T& value, const Repository& repo) {
  Result<AbsPath> path = actionFilePath(filename, repo);
  if (!path.ok()) return path.error();
  Result<std::string> text = readFileWithFlags(*path, O_RDONLY);
  if (!text.ok()) return text.error();
  return decodeJsonFile("action file", *path, *text, value);
}

}  // namespace repo
