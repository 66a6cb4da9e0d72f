// What the user has staged and included until the next version:
//
//   stages/<stage>/stage.list    <type>:<file-name hash>:<path>:<size>:<mtime>:<deleted|->:<link target>\n
//                                one line per entry, rewritten whole on every change
//   stages/<stage>/stage.hashes  <file-name hash>:<path>:<content hash>:<size>:<mtime>\n
//                                the stage receipt; lines are only added, the last
//                                line for a path wins, except that the lines of a
//                                path go before its staged copy is replaced
//   includes.list                <1|0>:<path>\n (1 included, 0 excluded); lines are
//                                only added, the last line for a path wins
//
// Sizes in bytes and times in milliseconds since 1970 UTC are decimal. Fields
// are split at every ":", so paths and link targets holding ":" or a line
// break are refused before they are written.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/record.h"
#include "core/repo/listfile.h"
#include "core/repo/repository.h"
#include "core/repo/version.h"

namespace repo {

// One entry of the stage list, keyed by Path.
struct StageItem {
  builtins::Int Order = 0;  // line number (from 0) when read; 0 for entries made in memory
  ItemType Type;            // "F" or "L", as the status saw the working item
  builtins::RelPath Path;
  int64_t Size = 0;   // of the working file when staged
  int64_t Mtime = 0;  // milliseconds since 1970-01-01 UTC
  bool Deleted = false;
  builtins::FilenameHash FilenameHash;  // name of the staged copy
  std::string Symlink;                  // link target for type "L"
  template <class V>
  void Fields(V& v) {
    v("Order", "order", Order);
    v("Type", "type", Type);
    v("Path", "path", Path);
    v("Size", "size", Size);
    v("Mtime", "mtime", Mtime);
    v("Deleted", "deleted", Deleted);
    v("FilenameHash", "filenameHash", FilenameHash);
    v("Symlink", "symlink", Symlink);
  }
};

// One entry of the stage receipt, keyed by Path. In memory Hash is the content
// hash followed by the extension of Path; the file holds it without.
struct StageHashItem {
  builtins::Int Order = 0;
  ItemType Type;
  builtins::RelPath Path;
  int64_t Size = 0;
  int64_t Mtime = 0;
  builtins::FilenameHash FilenameHash;
  std::string Symlink;
  builtins::Hash Hash;
  template <class V>
  void Fields(V& v) {
    v("Order", "order", Order);
    v("Type", "type", Type);
    v("Path", "path", Path);
    v("Size", "size", Size);
    v("Mtime", "mtime", Mtime);
    v("FilenameHash", "filenameHash", FilenameHash);
    v("Symlink", "symlink", Symlink);
    v("Hash", "hash", Hash);
  }
};

// One entry of the include list, keyed by the path as a RelPath.
struct IncludeItem {
  bool Included = false;
  builtins::Path Path;
  template <class V>
  void Fields(V& v) {
    v("Included", "included", Included);
    v("Path", "path", Path);
  }
};

using StageList = std::map<RelPath, StageItem>;
using StageHashes = std::map<RelPath, StageHashItem>;
using IncludeList = std::map<RelPath, IncludeItem>;

// stage.list of the stage folder, created empty when missing.
Result<StageList> ReadStageList(const AbsPath& stageDir);
// Replaces stage.list with one line per entry.
Error WriteStageList(const AbsPath& stageDir, const StageList& list);

struct StageHashesFile {
  ListFile File;  // for AppendStageHashes when opened for writing
  StageHashes Hashes;
};
// Opens stages/<stage>/stage.hashes with the flags (O_CREAT creates it; any
// write flag allows appending) and reads it whole.
Result<StageHashesFile> OpenAndReadStageHashesWithFlags(const Repository& repo, std::string_view stage, int flags);
Result<StageHashes> ReadOrCreateStageHashes(const Repository& repo, std::string_view stage);
// Whether stages/<stage>/stage.hashes exists; any failure counts as no.
bool hasStage(const Repository& repo, std::string_view stage);
// Appends one receipt line per item. Here each Hash is the content hash as
// the fingerprint gives it (64 lower-case hex characters, no extension).
Error AppendStageHashes(ListFile& file, const std::vector<StageHashItem>& items);
// Rewrites the receipt whole without the lines of the paths (a missing receipt
// stays missing). Staging calls it before it replaces staged copies: a line
// left beside a replaced copy would make a version store the new content
// under the old content's hash.
Error DropStageHashes(const Repository& repo, std::string_view stage, const std::set<RelPath>& paths);

struct IncludesFile {
  ListFile File;  // for AppendIncludes when opened for writing
  IncludeList Includes;
};
// Opens includes.list (always created when missing; for reading and writing
// when the flags ask for any writing) and reads it whole.
Result<IncludesFile> OpenAndReadIncludesWithFlags(const Repository& repo, int flags);
Result<IncludeList> ReadIncludes(const Repository& repo);
// Appends one line per item: 1 or 0, then the path.
Error AppendIncludes(ListFile& file, const std::vector<IncludeItem>& items);

// The file in stages/<stage>/ that names the version made of the stage. It is
// written just before HEAD moves to that version: while HEAD reaches the
// version it names, the stage is spent (readers take it as empty, and the
// next command that takes the writer lock retires it); otherwise the run
// stopped before HEAD moved, the stage is still the user's and the file is
// stale.
inline constexpr std::string_view kStageSpentFile = "spent-by";

// The version the stage folder's kStageSpentFile names; empty when it has none.
Result<std::string> ReadStageSpentBy(const AbsPath& stageDir);

}  // namespace repo
