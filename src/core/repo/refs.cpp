/*
 * Keeps HEAD, tracks and the lists that relate versions as small text files under a repository's
 * Commondir, and parses them back into maps and vectors. The list writers check each path or hash
 * for separator characters first, then replace the file whole or append one line, so a refused
 * value leaves the file as it was. The readers load the whole text, split it into lines and
 * fields, and stop at the first malformed record. CreateTrack and WriteAppendExchangeList take the
 * writer lock; the other writers leave that to their callers.
 */
#include "core/repo/refs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/builtins/throw.h"
#include "core/repo/listfile.h"
#include "core/repo/names.h"
#include "core/repo/version.h"
#include "core/repo/writelock.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace repo {

using builtins::Throw;
using builtins::Throwf;
using builtins::ThrowErr;

// exchange.list stores the number and not the name, so changing a value here changes the meaning
// of lists already written.
const std::map<std::string, ExchangeType> ExchangeTypeFlags = {
    {"ExchangeType_Submit", ExchangeType_Submit},
    {"ExchangeType_Sync", ExchangeType_Sync},
    {"ExchangeType_Pending", ExchangeType_Pending},
    {"ExchangeType_Shelved", ExchangeType_Shelved},
};

namespace {

AbsPath headPath(const Repository& repo) { return repo.Commondir.Join("HEAD"); }

// HEAD is read leniently: a number that does not parse counts as 0, while the revision and
// exchange lists call parseDecimal directly and fail.
int64_t decimalOrZero(std::string_view text) {
  int64_t value = 0;
  return parseDecimal(text, &value) ? value : 0;
}

// Restore records start on HEAD's second line, so a target "a\nb" would read back as target "a"
// followed by a broken record "b". An empty target passes.
Error checkHeadTarget(std::string_view target) {
  if (target.find_first_of("\r\n") == std::string_view::npos) return {};
  return Throwf("HEAD target {:?} cannot be written: it holds a line break", target);
}

// The name is the last part of refPath; a name inside the JSON is dropped, so renaming the file
// renames the track.
Result<Reference> decodeRef(const AbsPath& refPath, std::string_view text) {
  JsonReference stored;
  if (Error err = decodeJsonFile("track file", refPath, text, stored)) return err;
  return Reference{refPath.Base(), stored.Hash};
}

// File names under refs/ that can be tracks: regular files whose names do not
// begin with "." (the temporary files of whole-file writes do).
Result<std::vector<std::string>> listRefNames(const AbsPath& refsDir) {
  DIR* dir = opendir(refsDir.String().c_str());
  if (!dir) return ThrowErr(Error::FromErrno(errno, "open", refsDir.String()));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno tells the two apart.
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in d_type, so lstat supplies it. lstat does not follow links,
    // so a symbolic link stays out here just as DT_LNK does.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (lstat(refsDir.Join(name).String().c_str(), &st) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG) names.emplace_back(name);
  }
  // Saved first because closedir may change errno.
  int readErr = errno;
  closedir(dir);
  if (readErr != 0) return ThrowErr(Error::FromErrno(readErr, "readdir", refsDir.String()));
  return names;
}

// Changes only A to Z, whatever the locale; the bytes of other letters stay as they are.
std::string toLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

Error WriteHeadFile(std::string_view target, const Repository& repo) {
  if (Error err = checkHeadTarget(target)) return err;
  return writeWholeFile(headPath(repo), target, true);
}

Result<HeadFile> ReadHeadFile(const Repository& repo) {
  AbsPath path = headPath(repo);
  Result<std::string> content = readFileWithFlags(path, O_RDONLY);
  if (!content.ok()) return ThrowErr(content.error());
  HeadFile head;
  std::vector<std::string_view> lines = splitListLines(*content);
  if (lines.empty()) return head;
  head.Target = std::string(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    // Blank lines are skipped but still counted, because i + 1 is the line's place in the file.
    if (lines[i].empty()) continue;
    std::vector<std::string_view> fields = splitFields(lines[i], ':');
    // Fields after the fifth are ignored; fewer than five is an error.
    if (fields.size() < 5) {
      return Throwf("cannot read HEAD {}: line {} has {} fields, expected 5", path.String(), i + 1, fields.size());
    }
    Result<RelPath> itemPath = ParseItemPath(fields[1]);
    if (!itemPath.ok()) return Throwf("cannot read HEAD {}: line {}: {}", path.String(), i + 1, itemPath.error());
    // The entry is found or created, then overwritten whole, so nothing of an earlier record for
    // the same path survives.
    RestoredVersionItem& item = head.RestoredItems[*itemPath];
    item = RestoredVersionItem{std::string(fields[0]), decimalOrZero(fields[2]), *itemPath, decimalOrZero(fields[3]),
                               decimalOrZero(fields[4])};
  }
  return head;
}

// Every record is checked and formatted before HEAD is read. The old text and the new lines then
// go out as one replacement, so HEAD must not change between the read and the write.
Error AppendRestoreRecordsToHead(const std::vector<RestoredVersionItem>& records, const Repository& repo) {
  std::string added;
  for (const RestoredVersionItem& record : records) {
    if (Error err = CheckListField("version hash", record.Origin)) return err;
    if (Error err = CheckListPath(record.RelPath.String())) return err;
    // The break comes before the record because HEAD ends without one; putting it after would join
    // the first record to the target.
    added += fmt::format("\n{}:{}:{}:{}:{}", record.Origin, record.RelPath.String(), record.Revision, record.Size,
                         record.Mtime);
  }
  AbsPath path = headPath(repo);
  Result<std::string> content = readFileWithFlags(path, O_RDONLY);
  if (!content.ok()) return ThrowErr(content.error());
  return writeWholeFile(path, *content + added, true);
}

// The name is checked before it becomes part of a path, since a "/" in it could lead out of refs/.
// Name is left empty in the JSON so that kOmitEmpty drops it.
Error WriteRef(const Reference& ref, const Repository& repo) {
  if (Error err = CheckTrackName(ref.Name)) return err;
  Result<std::string> text = utils::JsonMarshal(utils::ToJson(JsonReference{"", ref.Hash}), false);
  if (!text.ok()) return ThrowErr(text.error());
  return writeWholeFile(repo.Commondir.Join("refs", ref.Name), *text, true);
}

Result<Reference> readRef(const AbsPath& refPath) {
  Result<std::string> text = readFileWithFlags(refPath, O_RDONLY);
  if (!text.ok()) return ThrowErr(text.error());
  return decodeRef(refPath, *text);
}

// For a single name, a missing track gives an empty map, while a refused name or any other read
// failure is an error. Without a name, one track that cannot be read or decoded fails the whole
// call.
Result<std::map<std::string, Reference>> readRefs(const std::optional<std::string>& onlyThisRef,
                                                  const Repository& repo) {
  AbsPath refsDir = repo.Commondir.Join("refs");
  std::map<std::string, Reference> refs;
  if (onlyThisRef) {
    if (Error err = CheckTrackName(*onlyThisRef)) return err;
    Result<std::string> text = readFileWithFlags(refsDir.Join(*onlyThisRef), O_RDONLY);
    if (!text.ok()) {
      if (text.error().IsNotExist()) return refs;
      return ThrowErr(text.error());
    }
    Result<Reference> ref = decodeRef(refsDir.Join(*onlyThisRef), *text);
    if (!ref.ok()) return ThrowErr(ref.error());
    // The pair builds its key before its value, so Name is copied before the move takes it.
    refs.emplace(ref->Name, std::move(*ref));
    return refs;
  }
  Result<std::vector<std::string>> names = listRefNames(refsDir);
  if (!names.ok()) return ThrowErr(names.error());
  for (const std::string& name : *names) {
    Result<Reference> ref = readRef(refsDir.Join(name));
    if (!ref.ok()) return ThrowErr(ref.error());
    refs.emplace(name, std::move(*ref));
  }
  return refs;
}

Error Repository::CreateTrack(std::string_view name, const repo::Version& version) const {
  Result<WriterLock> lock = LockForWriting(*this);
  if (!lock.ok()) return ThrowErr(lock.error());
  std::string lower = toLower(name);
  if (lower.empty()) return Throw("new track name cannot be empty");
  // The hash test gets name and not lower, so a 64-digit hex run in capitals is accepted while the
  // same run in small letters is refused.
  if (lower == "true" || lower == "false" || utils::IsSha256String(name)) {
    return Throwf("{} is an invalid track name", name);
  }
  // Targets name HEAD by this word in any case, and step to ancestors after
  // "*": a track named so could never be named as a target.
  if (lower == "head") return Throwf("{} is an invalid track name: it is the word targets use for HEAD", name);
  if (name.find('*') != std::string_view::npos) {
    return Throwf("{} is an invalid track name: \"*\" marks the steps to an ancestor in targets", name);
  }
  // WriteRef adds the CheckTrackName rules, such as no "/", and overwrites a track that already
  // has this name.
  return ThrowErr(WriteRef(Reference{std::string(name), version.Hash}, *this));
}

// The map's order sorts the file by path. The text is built in full before writing, so a refused
// path leaves the old list untouched.
Error writeRevisionList(const AbsPath& path, const RevisionMap& revisions) {
  std::string content;
  for (const auto& [itemPath, revision] : revisions) {
    if (Error err = CheckListPath(itemPath.String())) return err;
    content += itemPath.String();
    content += ':';
    content += std::to_string(revision);
    content += '\n';
  }
  return writeWholeFile(path, content, true);
}

Result<RevisionMap> readRevisionList(const AbsPath& path) {
  Result<std::string> content = readListFile(path);
  if (!content.ok()) return ThrowErr(content.error());
  RevisionMap revisions;
  std::vector<std::string_view> lines = splitListLines(*content);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    int64_t revision = 0;
    // Exactly one colon is allowed: "a:1:2" is refused rather than split at a guess, and an empty
    // line fails for having none.
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos ||
        !parseDecimal(line.substr(colon + 1), &revision)) {
      return Throwf("invalid item in revision list in line {}", i + 1);
    }
    Result<RelPath> itemPath = ParseItemPath(line.substr(0, colon));
    if (!itemPath.ok()) return Throwf("invalid item in revision list in line {}: {}", i + 1, itemPath.error());
    // Lists are written in path order, so a line mostly goes at the end.
    revisions.insert_or_assign(revisions.end(), std::move(*itemPath), revision);
  }
  return revisions;
}

Error WriteRevisionList(const RevisionMap& revisions, const Repository& repo) {
  return ThrowErr(writeRevisionList(repo.Commondir.Join("revs.list"), revisions));
}

Result<RevisionMap> ReadGlobalRevisionList(const Repository& repo) {
  Result<RevisionMap> revisions = readRevisionList(repo.Commondir.Join("revs.list"));
  if (!revisions.ok()) return ThrowErr(revisions.error());
  return revisions;
}

Result<RevisionMap> ReadVersionRevisionList(const Hash& hash, const Repository& repo) {
  Result<AbsPath> versionFile = repo.GetVersionFilePath(hash);
  if (!versionFile.ok()) return versionFile.error();
  // The list lies beside the version file. A hash that GetVersionFilePath refuses has already
  // ended the call, before a path is built from it.
  Result<RevisionMap> revisions = readRevisionList(builtins::NewAbsPath(versionFile->String() + "-revs.list"));
  if (!revisions.ok()) return ThrowErr(revisions.error());
  return revisions;
}

Result<ParentsList> ReadParentsList(const Repository& repo) {
  Result<std::string> content = readListFile(repo.Commondir.Join("parents.list"));
  if (!content.ok()) return ThrowErr(content.error());
  ParentsList list;
  std::vector<std::string_view> lines = splitListLines(*content);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string_view> fields = splitFields(lines[i], ':');
    if (fields.size() != 2) return Throwf("invalid item in parents list in line {}", i + 1);
    std::vector<Hash> parents;
    // A first version is stored as "<hash>:", and splitting the empty text after the colon gives
    // one empty hash, so its parents read as {""} and not as an empty vector.
    for (std::string_view parent : splitFields(fields[1], ',')) parents.emplace_back(parent);
    Hash version(fields[0]);
    list.Parents[version] = std::move(parents);
    // Moved last, since the map key above still needs it. A repeated hash appears twice in Ordered
    // but once in Parents.
    list.Ordered.push_back(std::move(version));
  }
  return list;
}

// No parents and a single empty parent both write "<hash>:", so they read back the same.
Error WriteAppendParentsList(const Hash& versionHash, const std::vector<Hash>& parents, const Repository& repo) {
  if (Error err = CheckListField("version hash", versionHash)) return err;
  std::string line = versionHash + ":";
  for (size_t i = 0; i < parents.size(); ++i) {
    if (Error err = CheckListField("parent hash", parents[i])) return err;
    if (parents[i].find(',') != std::string::npos) {
      return Throwf("parent hash {:?} cannot be stored in the parents list: it holds \",\"", parents[i]);
    }
    if (i > 0) line += ',';
    line += parents[i];
  }
  line += '\n';
  return ThrowErr(appendToFile(repo.Commondir.Join("parents.list"), line, true, true));
}

Result<ExchangeList> ReadExchangeList(const Repository& repo) {
  Result<std::string> content = readListFile(repo.Commondir.Join("exchange.list"));
  if (!content.ok()) return ThrowErr(content.error());
  ExchangeList list;
  size_t lineNumber = 0;
  for (std::string_view line : splitListLines(*content)) {
    if (line.empty()) continue;
    ++lineNumber;
    std::vector<std::string_view> fields = splitFields(line, ':');
    if (fields.size() != 3) return Throwf("invalid item in exchange list in line {}", lineNumber);
    int64_t type = 0;
    if (!parseDecimal(fields[0], &type)) {
      return Throwf("could not read exchange type in exchange list in line {}", lineNumber);
    }
    VersionExchange exchange{std::string(fields[1]), std::string(fields[2]), ExchangeType(type)};
    // The two maps get copies; the move into Ordered must come last because it empties exchange.
    list.ByVersion[exchange.Hash].push_back(exchange);
    list.ByChangelist[exchange.Change].push_back(exchange);
    list.Ordered.push_back(std::move(exchange));
  }
  return list;
}

Error WriteAppendExchangeList(const VersionExchange& exchange, const Repository& repo) {
  Result<WriterLock> lock = LockForWriting(repo);
  if (!lock.ok()) return ThrowErr(lock.error());
  if (Error err = CheckListField("version hash", exchange.Hash)) return err;
  if (Error err = CheckListField("changelist", exchange.Change)) return err;
  // The type is written first, although the struct holds it last.
  std::string line = fmt::format("{}:{}:{}\n", exchange.ExchangeType, exchange.Hash, exchange.Change);
  return ThrowErr(appendToFile(repo.Commondir.Join("exchange.list"), line, true, true));
}

}  // namespace repo
