// Staging: the working files a user selects are copied into a named stage
// and hashed there, ready for version creation.
//
//   stages/<stage>/objects/<f0f1>/<f2f3>/<f>   the staged copy of a path, named by
//                                             its file-name hash f
//   stages/<stage>/tmp/                       copies in flight
//
// A stage run writes the copies (each under a temporary name, then renamed
// into place), then stage.list, then the receipt lines of stage.hashes. A run
// that stops part-way leaves at most surplus copies or list entries without
// receipt lines, which the next run hashes.
//
// tmp/ exists from the first copy of a run until the run has written its list
// and receipt lines; a run that finds it already there leaves it in place. So
// a stage without tmp/ holds no copies but those its list and receipt name,
// and version creation can empty its folders of copies instead of deleting
// them (a stage begun by a build that keeps tmp/ is deleted as before). The
// folders of objects/ may be empty: they are kept for the next stage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo/repository.h"
#include "core/repo/stagefiles.h"
#include "core/repo/status.h"

namespace repo {

// Parallel copies of one stage run.
inline constexpr int workerCount = 4;

struct StageOptions {};
struct UnstageOptions {};

struct StageResult {
  StatusItems StageItems;  // every status item that matched the pathspecs
  StageList NewStageList;
  StageList OldStageList;
  int64_t CopiedFiles = 0;  // working files copied into the stage by this run
  int64_t HashedFiles = 0;  // staged copies hashed by this run
};

struct UnstageResult {
  std::vector<RelPath> UnstagedItems;  // the paths taken out of the list
  StageList NewStageList;
  StageList OldStageList;
};

// One copy from the working directory into the stage.
struct copyTask {
  AbsPath src;
  AbsPath dst;  // below the stage's objects/
  RelPath path;
  // The size and modification time (milliseconds) the listing saw; a copy of
  // a file that no longer has them when copied is refused before it replaces
  // the staged copy. A negative size checks nothing.
  int64_t size = -1;
  int64_t mtimeMs = 0;
};

struct copyPlan {
  StageList newStageList;
  std::vector<copyTask> tasks;
  std::set<RelPath> copiedPaths;  // the paths the tasks copy
};

// What one copy wrote: the content hash of the bytes that reached the staged
// copy, as the fingerprint gives it, and how many there were.
struct copiedFile {
  Hash hash;
  int64_t size = 0;
  std::string temp;  // its name in tmp/ until it takes its place
};

struct copyRun {
  std::vector<copiedFile> copies;  // by task
  bool madeTmp = false;            // this run made tmp/ (no earlier run left it)
};

// The copies to make and the stage list after them: added and modified
// regular files are copied unless their staged copy already has their size and
// time (and no content change was seen); added, modified and deleted items
// get fresh list entries.
Result<copyPlan> createCopyTasksAndNewStageList(const Repository& repo, std::string_view stage,
                                                const StageList& oldStageList, const StatusItems& items);

// Runs the copies on workerCount workers, hashing the bytes as they are
// written (a clone is read back instead); every staged copy gets mode 0644.
// Every copy is made in tmp/ first; only when all of them are made does
// beforePlacing run and the copies take their places in objects/, so a
// failed copy (the first failure stops the workers before their next task
// and is returned) leaves every staged copy as it was.
Result<copyRun> processCopyTasks(const Repository& repo, const AbsPath& stageDir, const std::vector<copyTask>& tasks,
                                 const std::function<Error()>& beforePlacing = {});

// What HashAndWriteStageItems did.
struct stageHashing {
  int64_t lines = 0;            // receipt lines written
  std::vector<RelPath> dropped;  // entries taken out of the list
};

// Appends the receipt lines of list entries that the receipt lacks, holds with
// another size or time, or that this run copied (`copied`, whose hashes are
// taken as they are; the others' staged copies are hashed). An entry whose
// staged copy is missing or of another size than it lists (left so by a
// stage run that was stopped between its copies and its list) can never be
// made part of a version: it is taken out of `list`, its copy removed, and
// the caller writes the list again. A copy of this run of another size than
// its entry lists fails the run. Without dropIncomplete such entries are
// only passed over: they stay without receipt lines.
Result<stageHashing> HashAndWriteStageItems(const Repository& repo, std::string_view stage, StageList& list,
                                            const std::map<RelPath, copiedFile>& copied = {},
                                            bool dropIncomplete = true);

}  // namespace repo
