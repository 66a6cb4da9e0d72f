/*
 * Reads and writes the text lists of a stage and the repository's include list, whose lines are
 * fields separated by colons and are parsed into maps keyed by path. Opening the receipt or the
 * include list returns the parsed map together with a ListFile, which the append functions then
 * take to add lines. Appending never removes an older line for the same path; the parsers let the
 * last one win. The stage list is instead written whole, and DropStageHashes rewrites the receipt
 * without given paths. Writers check their fields before they touch the file, so a refused value
 * leaves it as it was.
 */
#include "core/repo/stagefiles.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/builtins/throw.h"
#include "core/repo/names.h"

namespace repo {

using builtins::Throw;
using builtins::Throwf;
using builtins::ThrowErr;

namespace {

// A stage list line holds type, file-name hash, path, size, time, deletion mark and link target; a
// receipt line holds file-name hash, path, content hash, size and time.
constexpr size_t kStageListFields = 7;
constexpr size_t kStageHashFields = 5;

// Text that is no valid number counts as 0 and does not fail the list, so a size or time of 0 in
// an item may also mean an unreadable field.
int64_t decimalOrZero(std::string_view text) {
  int64_t value = 0;
  return parseDecimal(text, &value) ? value : 0;
}

// Only the bare hash passes. One taken from a parsed receipt has the extension added, for example
// 64 + 4 = 68 characters for a .txt path, and is refused until that is cut off.
bool isContentHash(std::string_view hash) {
  return hash.size() == 64 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<StageList> parseStageList(const AbsPath& path, std::string_view content) {
  StageList list;
  std::vector<std::string_view> lines = splitListLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string_view> fields = splitFields(lines[i], ':');
    // The link target is the last field, so lines of other types may end
    // after the sixth.
    bool isLink = fields[0] == ItemTypeSymlink;
    // A link needs all 7 fields and other types 6 or 7, so fields[6] below is read only where this
    // check has made sure it exists.
    size_t fewest = isLink ? kStageListFields : kStageListFields - 1;
    if (fields.size() < fewest || fields.size() > kStageListFields) {
      return Throwf("cannot read stage list {}: line {} has {} fields, expected {}", path.String(), i + 1,
                    fields.size(), kStageListFields);
    }
    Result<RelPath> itemPath = ParseItemPath(fields[2]);
    if (!itemPath.ok()) return Throwf("cannot read stage list {}: line {}: {}", path.String(), i + 1, itemPath.error());
    StageItem item;
    // Order counts from 0 while the error messages count lines from 1. If a path is listed twice,
    // the later line replaces the earlier one, Order included.
    item.Order = builtins::Int(i);
    item.Type = std::string(fields[0]);
    item.FilenameHash = std::string(fields[1]);
    item.Path = *itemPath;
    item.Size = decimalOrZero(fields[3]);
    item.Mtime = decimalOrZero(fields[4]);
    item.Deleted = fields[5] == "deleted";
    if (isLink) item.Symlink = std::string(fields[6]);
    list[*itemPath] = std::move(item);
  }
  return list;
}

Result<StageHashes> parseStageHashes(const AbsPath& path, std::string_view content) {
  StageHashes hashes;
  std::vector<std::string_view> lines = splitListLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string_view> fields = splitFields(lines[i], ':');
    if (fields.size() != kStageHashFields) return Throw("invalid key value hash pair");
    Result<RelPath> itemPath = ParseItemPath(fields[1]);
    if (!itemPath.ok()) {
      return Throwf("cannot read stage receipt {}: line {}: {}", path.String(), i + 1, itemPath.error());
    }
    StageHashItem item;
    item.Path = *itemPath;
    item.FilenameHash = std::string(fields[0]);
    // The file holds the hash without an extension; it is taken from the path here, so equal
    // content under a.txt and a.bin gives two different values in memory.
    item.Hash = std::string(fields[2]) + itemPath->Ext().String();
    item.Size = decimalOrZero(fields[3]);
    item.Mtime = decimalOrZero(fields[4]);
    hashes[*itemPath] = std::move(item);
  }
  return hashes;
}

Result<IncludeList> parseIncludes(const AbsPath& path, std::string_view content) {
  IncludeList includes;
  std::vector<std::string_view> lines = splitListLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string_view> fields = splitFields(lines[i], ':');
    if (fields.size() != 2) return Throwf("invalid include line: {}", lines[i]);
    Result<RelPath> itemPath = ParseItemPath(fields[1]);
    if (!itemPath.ok()) {
      return Throwf("cannot read include list {}: line {}: {}", path.String(), i + 1, itemPath.error());
    }
    includes[*itemPath] = IncludeItem{fields[0] == "1", builtins::NewPath(fields[1])};
  }
  return includes;
}

Result<AbsPath> stageHashesPath(const Repository& repo, std::string_view stage) {
  Result<AbsPath> dir = GetStageDir(stage, repo);
  if (!dir.ok()) return dir.error();
  return dir->Join("stage.hashes");
}

}  // namespace

Result<StageList> ReadStageList(const AbsPath& stageDir) {
  AbsPath path = stageDir.Join("stage.list");
  Result<std::string> content = readListFile(path);
  if (!content.ok()) return ThrowErr(content.error());
  return parseStageList(path, *content);
}

Error WriteStageList(const AbsPath& stageDir, const StageList& list) {
  std::string content;
  for (const auto& [key, item] : list) {
    if (Error err = CheckListField("item type", item.Type)) return err;
    if (Error err = CheckListField("file-name hash", item.FilenameHash)) return err;
    if (Error err = CheckListPath(item.Path.String())) return err;
    if (Error err = CheckListField("link target", item.Symlink)) return err;
    // The last colon is written even without a link target, so every line has seven fields. Order
    // is not written: a reader numbers the entries anew by their lines.
    content += fmt::format("{}:{}:{}:{}:{}:{}:{}\n", item.Type, item.FilenameHash, item.Path.String(), item.Size,
                           item.Mtime, item.Deleted ? "deleted" : "-", item.Symlink);
  }
  return writeWholeFile(stageDir.Join("stage.list"), content, true, 0666);
}

Result<StageHashesFile> OpenAndReadStageHashesWithFlags(const Repository& repo, std::string_view stage, int flags) {
  Result<AbsPath> path = stageHashesPath(repo, stage);
  if (!path.ok()) return path.error();
  // A reader that may create the file needs no write access for it.
  bool readOrCreate = (flags & O_CREAT) != 0 && !flagsWrite(flags);
  Result<std::string> content = readOrCreate ? readListFile(*path) : readFileWithFlags(*path, flags);
  if (!content.ok()) return ThrowErr(content.error());
  Result<StageHashes> hashes = parseStageHashes(*path, *content);
  if (!hashes.ok()) return hashes.error();
  // The parsed items hold their own strings, so the text they were read from can now be moved into
  // the ListFile.
  return StageHashesFile{ListFile(*path, std::move(*content), flagsWrite(flags)), std::move(*hashes)};
}

Result<StageHashes> ReadOrCreateStageHashes(const Repository& repo, std::string_view stage) {
  Result<StageHashesFile> file = OpenAndReadStageHashesWithFlags(repo, stage, O_RDONLY | O_CREAT);
  if (!file.ok()) return file.error();
  return std::move(file->Hashes);
}

// Only the existence of stage.hashes counts, so an empty receipt is still a stage. A stage folder
// that cannot be determined, or a stat that fails for whatever reason, gives false.
bool hasStage(const Repository& repo, std::string_view stage) {
  Result<AbsPath> path = stageHashesPath(repo, stage);
  if (!path.ok()) return false;
  struct stat st;
  return stat(path->String().c_str(), &st) == 0;
}

Error AppendStageHashes(ListFile& file, const std::vector<StageHashItem>& items) {
  std::string lines;
  for (const StageHashItem& item : items) {
    if (Error err = CheckListField("file-name hash", item.FilenameHash)) return err;
    if (Error err = CheckListPath(item.Path.String())) return err;
    if (!isContentHash(item.Hash)) {
      return Throwf("content hash {:?} of {} is not 64 lower-case hexadecimal characters", item.Hash,
                    item.Path.String());
    }
    lines += fmt::format("{}:{}:{}:{}:{}\n", item.FilenameHash, item.Path.String(), item.Hash, item.Size, item.Mtime);
  }
  // All lines go out in one Append after every item has passed, so one bad item among many means
  // that none is written.
  return ThrowErr(file.Append(lines));
}

// Meant for paths whose staged copy is about to change: the line has to go before the new copy
// takes its place, or the old hash would stand beside new content if the run stopped in between.
Error DropStageHashes(const Repository& repo, std::string_view stage, const std::set<RelPath>& paths) {
  if (paths.empty()) return {};
  Result<AbsPath> path = stageHashesPath(repo, stage);
  if (!path.ok()) return path.error();
  Result<std::string> content = readFileWithFlags(*path, O_RDONLY);
  // Without a receipt there is no line to drop, so a missing file counts as success.
  if (!content.ok()) return content.error().IsNotExist() ? Error() : ThrowErr(content.error());
  std::string kept;
  bool dropped = false;
  for (std::string_view line : splitListLines(*content)) {
    std::vector<std::string_view> fields = splitFields(line, ':');
    // A line with the wrong number of fields is looked up under an empty path, and one whose path
    // cannot be parsed is kept as it stands; reporting it is left to parseStageHashes.
    Result<RelPath> itemPath = ParseItemPath(fields.size() == kStageHashFields ? fields[1] : std::string_view());
    if (itemPath.ok() && paths.count(*itemPath) != 0) {
      dropped = true;
      continue;
    }
    kept.append(line).push_back('\n');
  }
  // When no line matched, the file is not rewritten at all.
  if (!dropped) return {};
  return ThrowErr(writeWholeFile(*path, kept, true));
}

Result<IncludesFile> OpenAndReadIncludesWithFlags(const Repository& repo, int flags) {
  AbsPath path = repo.Commondir.Join("includes.list");
  // For a writer the given flags only choose this branch: the file is opened with O_RDWR | O_CREAT
  // in any case, because its text must be read even if the caller asked for write access alone.
  Result<std::string> content = flagsWrite(flags) ? readFileWithFlags(path, O_RDWR | O_CREAT) : readListFile(path);
  if (!content.ok()) return ThrowErr(content.error());
  Result<IncludeList> includes = parseIncludes(path, *content);
  if (!includes.ok()) return includes.error();
  return IncludesFile{ListFile(path, std::move(*content), flagsWrite(flags)), std::move(*includes)};
}

Result<IncludeList> ReadIncludes(const Repository& repo) {
  Result<IncludesFile> file = OpenAndReadIncludesWithFlags(repo, O_RDONLY);
  if (!file.ok()) return file.error();
  return std::move(file->Includes);
}

Error AppendIncludes(ListFile& file, const std::vector<IncludeItem>& items) {
  std::string lines;
  for (const IncludeItem& item : items) {
    if (Error err = CheckListPath(item.Path.String())) return err;
    lines += fmt::format("{}:{}\n", item.Included ? 1 : 0, item.Path.String());
  }
  return ThrowErr(file.Append(lines));
}

// An absent file gives an empty string, the same as an empty file, and only other failures are
// errors. With O_NOFOLLOW the open fails if the file's name is a symbolic link, so no other file
// is read in its place.
Result<std::string> ReadStageSpentBy(const AbsPath& stageDir) {
  AbsPath path = stageDir.Join(kStageSpentFile);
  Result<std::string> text = readFileWithFlags(path, O_RDONLY | O_NOFOLLOW);
  if (text.ok()) return std::move(*text);
  if (text.error().IsNotExist()) return std::string();
  return ThrowErr(text.error());
}

}  // namespace repo
