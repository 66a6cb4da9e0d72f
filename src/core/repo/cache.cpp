/*
 * Checks file names, then writes or reads the JSON for the header's templates, which convert their
 * typed values before a write and after a read. A name is checked before its path is built, so a
 * refused name touches no file. On the cache side a decoding failure becomes a not-exist error,
 * while an error from opening or reading the file is passed on unchanged.
 */
#include "core/repo/cache.h"

#include <cerrno>

#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/repo/listfile.h"
#include "core/repo/names.h"

namespace repo {

using builtins::ThrowErr;

namespace {

Result<AbsPath> cacheFilePath(std::string_view filename, const Repository& repo) {
  if (Error err = CheckFileName("cache file name", filename)) return err;
  return repo.Commondir.Join("cache", filename);
}

}  // namespace

// One "#" is dropped, so "#12" and "12" both give "pending_cl12", while "##5" still holds a "#"
// and is refused.
Result<std::string> GetPendingChangelistActionFilename(std::string_view change) {
  if (!change.empty() && change[0] == '#') change.remove_prefix(1);
  if (Error err = CheckChangelistNumber(change)) return err;
  return "pending_cl" + std::string(change);
}

Error writeJsonFile(const AbsPath& path, const utils::Json& content, bool fsync) {
  if (Error err = ioutils::EnsureDir(path.Dir())) return ThrowErr(err);
  // The text is made before the file is touched, so a failed conversion leaves an existing file as
  // it was.
  Result<std::string> text = utils::JsonMarshal(content, false);
  if (!text.ok()) return ThrowErr(text.error());
  return writeWholeFile(path, *text, fsync);
}

Error writeCachedJson(std::string_view filename, const utils::Json& content, const CacheInformation& cacheInfo,
                      const Repository& repo) {
  Result<AbsPath> path = cacheFilePath(filename, repo);
  if (!path.ok()) return path.error();
  cache envelope{CacheInformation{std::chrono::system_clock::now(), cacheInfo.TTL, cacheInfo.TTW}, content};
  return writeJsonFile(*path, utils::ToJson(envelope), false);
}

// ENOENT is what makes IsNotExist() true for the caller; the text still carries the real cause.
Error cacheNotDecodable(std::string_view filename, const Repository& repo, const Error& cause) {
  std::string text = fmt::format("cache {} cannot be decoded and counts as absent: {}",
                                 repo.Commondir.Join("cache", filename).String(), cause);
  return Error(std::make_shared<builtins::SysErrorImpl>(ENOENT, std::move(text)));
}

Result<cache> readCachedEnvelope(std::string_view filename, const Repository& repo) {
  Result<AbsPath> path = cacheFilePath(filename, repo);
  if (!path.ok()) return path.error();
  Result<std::string> text = readFileWithFlags(*path, O_RDONLY);
  if (!text.ok()) return text.error();
  // The depth is checked on the raw text, before a tree is built from it.
  if (!utils::JsonNestingWithin(*text)) {
    return cacheNotDecodable(filename, repo,
                             Error::New(fmt::format("nested deeper than {} levels", utils::kMaxDocumentDepth)));
  }
  // With false as the last argument, a syntax error gives a discarded value instead of an
  // exception.
  utils::Json json = utils::Json::parse(*text, nullptr, false);
  if (json.is_discarded()) return cacheNotDecodable(filename, repo, Error::New("not valid JSON"));
  if (!json.is_object() || !json.contains("data")) {
    return cacheNotDecodable(filename, repo, Error::New("it holds no data"));
  }
  cache envelope;
  if (Error err = utils::FromJson(json, envelope)) return cacheNotDecodable(filename, repo, err);
  return envelope;
}

Result<AbsPath> actionFilePath(std::string_view filename, const Repository& repo) {
  if (Error err = CheckFileName("action file name", filename)) return err;
  return repo.Commondir.Join("actions", filename);
}

}  // namespace repo
