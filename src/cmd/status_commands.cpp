// stage, unstage and status: the stage and the three-way status of the local
// repository, with their human printers.
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/commands.h"
#include "cmd/status_json.h"
#include "core/builtins/color.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/print/ordered_parts.h"
#include "core/print/print.h"
#include "core/protoapi/protoapi.h"
#include "core/messages/messages.h"
#include "core/repo/convert.h"
#include "core/repo/pathspec.h"
#include "core/repo/snapshot.h"
#include "core/repo/stage.h"
#include "core/repo/versionindex.h"
#include "core/utils/utils.h"

namespace cmd {

// The result of "stage".
struct CmdStage {
  static constexpr std::string_view kTypeName = "cmd.CmdStage";
  repo::StatusItems Items;
  template <class V>
  void Fields(V& v) {
    v("Items", "items", Items);
  }
};

// The result of "status".
struct CmdStatus {
  static constexpr std::string_view kTypeName = "cmd.CmdStatus";
  repo::StatusItems Statuses;
  template <class V>
  void Fields(V& v) {
    v("Statuses", "statuses", Statuses);
  }
};

// The result of "unstage": a remark per listed path (empty for paths taken
// out of the stage) and the summary.
struct CmdUnstage : CmdPathsAction {
  static constexpr std::string_view kTypeName = "cmd.CmdUnstage";
};

std::string cmdStagePrintObjectAsHumanReadable(const repo::StatusItems& items, const repo::StageList& newStageList,
                                               const repo::StageList& oldStageList);
builtins::Result<std::string> cmdStatusPrintObjectAsHumanReadable(const std::vector<repo::StatusItem>& items,
                                                                  bool printIgnored, const repo::Repository& repository);

namespace {

using builtins::Error;
using repo::StatusFlag;

constexpr std::string_view kDefaultStage = "main";

constexpr std::string_view newItems = "🟢 New items:";
constexpr std::string_view modifiedItems = "🔵 Modified items:";
constexpr std::string_view deletedItems = "🔴 Deleted items:";
constexpr std::string_view excludedItems = "⚪️ Excluded items:";
constexpr std::string_view ignoredItems = "⚫ Ignored items:";

// Section titles by status mask. The tables are made on first use, so a run
// that prints no status pays nothing for them.
const std::map<StatusFlag, std::string_view>& category() {
  static const std::map<StatusFlag, std::string_view> titles = {
      {repo::StatusWdAdded, newItems},          {repo::StatusWdModified, modifiedItems},
      {repo::StatusWdDeleted, deletedItems},    {repo::StatusWdExcluded, excludedItems},
      {repo::StatusWdIgnored, ignoredItems},    {repo::StatusStageAdded, newItems},
      {repo::StatusStageModified, modifiedItems}, {repo::StatusStageDeleted, deletedItems},
  };
  return titles;
}

using styleFunc = std::string (*)(std::string_view);

// File names are shown with their control characters escaped: a name can hold
// terminal escape sequences.
std::string colorPath(StatusFlag status, std::string_view path) {
  // Path colours by status word; a word without entry is gray.
  static const std::map<std::string, styleFunc> colorfuncs = {
      {"added", builtins::Green},   {"modified", builtins::Blue},  {"deleted", builtins::Red},
      {"excluded", builtins::Gray}, {"ignored", builtins::Gray},   {"untouched", builtins::Gray},
  };
  std::string shown = builtins::Printable(path);
  auto style = colorfuncs.find(repo::StatusFlagToString(status));
  return style == colorfuncs.end() ? builtins::Gray(shown) : style->second(shown);
}

std::string stageName(const std::string& flag) { return flag.empty() ? std::string(kDefaultStage) : flag; }


// One listed path of the stage and unstage summaries: "    <path> (<remark>)"
// or "    <path> " without a remark.
struct listedPath {
  std::string path;
  std::string remark;
  styleFunc style;
};

std::string listedLines(const std::vector<listedPath>& listed) {
  std::string out;
  for (const listedPath& line : listed) {
    std::string remark = line.remark.empty() ? "" : "(" + line.remark + ")";
    out += fmt::format("    {} {}\n", line.style(builtins::Printable(line.path)), remark);
  }
  return out;
}

bool sameEntry(const repo::StageItem& a, const repo::StageItem& b) {
  // Order is where the line stood in the file, not part of what was staged.
  return a.Type == b.Type && a.Path == b.Path && a.Size == b.Size && a.Mtime == b.Mtime && a.Deleted == b.Deleted &&
         a.FilenameHash == b.FilenameHash && a.Symlink == b.Symlink;
}

builtins::Result<Reply> runStage(Invocation& inv, const std::string& stageFlag) {
  auto pathspecs = inv.ArgsWithInput();
  if (!pathspecs.ok()) return pathspecs.error();
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  if (builtins::Error err = inv.RefuseArgsInputArrays(*pathspecs, *repository)) return err;
  auto staged = repository->Stage(stageName(stageFlag), *pathspecs, repo::StageOptions{});
  if (!staged.ok()) return staged.error();
  auto lists = std::make_shared<repo::StageResult>(std::move(*staged));
  CmdStage result{std::move(lists->StageItems)};
  return Reply::Record(
      std::move(result),
      [lists](const CmdStage& r) {
        return cmdStagePrintObjectAsHumanReadable(r.Items, lists->NewStageList, lists->OldStageList);
      },
      [](const CmdStage& r) { return messages::StatusItemsToProtoCmdStatus(r.Items); });
}

CmdUnstage unstageResult(const repo::StatusItems& matched, const repo::UnstageResult& unstaged,
                         std::vector<listedPath>* listed) {
  CmdUnstage result;
  if (unstaged.UnstagedItems.empty() && matched.empty()) {
    result.Message = "nothing to unstage";
    return result;
  }
  std::vector<builtins::RelPath> paths;
  for (const auto& [path, item] : matched) paths.push_back(path);
  paths.insert(paths.end(), unstaged.UnstagedItems.begin(), unstaged.UnstagedItems.end());
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  int64_t count = 0;
  for (const builtins::RelPath& path : paths) {
    bool wasStaged = unstaged.OldStageList.count(path) != 0;
    bool isStaged = unstaged.NewStageList.count(path) != 0;
    listedPath line{path.String(), "", builtins::Green};
    if (wasStaged && !isStaged) {
      ++count;
    } else if (!wasStaged && !isStaged) {
      line = {path.String(), "not unstaged because item wasn't staged", builtins::Gray};
    } else {
      line = {path.String(), "not unstaged because of unknown reason", builtins::Gray};
    }
    result.Items[path] = line.remark;
    listed->push_back(std::move(line));
  }
  size_t removed = unstaged.UnstagedItems.size();
  result.Message = size_t(count) == removed ? fmt::format("unstaged {} items", count)
                                            : fmt::format("unstaged {} of {} items", count, removed);
  return result;
}

builtins::Result<Reply> runUnstage(Invocation& inv, const std::string& stageFlag) {
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return repository.error();
  auto snapshot = repository->TakeSnapshotWithHead(repo::TakeSnapshotOptions{});
  if (!snapshot.ok()) return snapshot.error();
  auto status = snapshot->Status(repo::StatusFilterDefault, repo::StatusOptions{});
  if (!status.ok()) return status.error();
  auto matched = repo::FilterItemByPathspecs(*status, inv.args, *repository);
  if (!matched.ok()) return matched.error();
  auto unstaged = repository->RemoveFromStage(stageName(stageFlag), inv.args, repo::UnstageOptions{});
  if (!unstaged.ok()) return unstaged.error();

  auto listed = std::make_shared<std::vector<listedPath>>();
  CmdUnstage result = unstageResult(*matched, *unstaged, listed.get());
  // Unstage answers "json" with the record alone.
  return Reply::Custom<CmdUnstage>(std::move(result), [listed](const CmdUnstage& r, const print::Output& out) {
    switch (out.format()) {
      case print::Format::Json:
        return out.PrintJson(r);
      case print::Format::Human:
        return out.Write(r.Message + "\n" + listedLines(*listed));
      case print::Format::Proto:
        return out.PrintProto(r.ToProto());
      default:
        return out.PrintObject(r);
    }
  });
}

builtins::Result<repo::StatusFilter> parseStatusFilter(std::string_view text) {
  repo::StatusFilter filter = repo::StatusFilterDefault;
  for (std::string_view part : repo::splitFields(text, ',')) {
    if (part.empty()) continue;
    bool known = false;
    for (const auto& [name, value] : repo::StatusFilterFlags) {
      if (std::equal(name.begin(), name.end(), part.begin(), part.end(),
                     [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); })) {
        filter |= value;
        known = true;
      }
    }
    if (!known) return builtins::Throwf("unknown filter: {}", part);
  }
  return filter;
}

// The status walk on its own thread when there is a large snapshot to read
// beside it; otherwise, or where no thread can be started, the walk runs on
// the calling thread when its result is asked for.
std::future<builtins::Result<repo::WalkedItems>> startWalk(const repo::Repository& repository,
                                                        repo::StatusFilter filter, bool keepStat,
                                                        bool beside) {
  auto walk = [workdir = repository.Workdir, filter, keepStat] {
    return repo::WalkForStatus(workdir, filter, keepStat);
  };
  if (beside) {
    try {
      return std::async(std::launch::async, walk);
    } catch (const std::system_error&) {
    }
  }
  return std::async(std::launch::deferred, walk);
}

struct statusFlags {
  std::string filter;
  std::string baseTarget;
  bool ignored = false;
};

// What a status result is made from: the reply keeps it, so a caller in the
// same process decides when the maps of a large workspace are freed.
struct statusRunData {
  repo::RepositorySnapshot snapshot;
  repo::WalkedItems workingFiles;
};

// The processors this process may run on (its affinity mask), which can be
// fewer than the machine's.
size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

using StatusRuns = print::OrderedParts<repo::StatusResult::Range>;
// Makes the text of every item of one run, in path order; first tells
// whether the run's first item is the first of the whole result.
using EncodeRun = std::function<void(const repo::StatusResult& result, const repo::StatusResult::Range& run,
                                     bool first, std::string& text)>;

// Every item of a status made into text on worker threads, a run of 256 to
// 511 items at a time (JSON of 256 files is about 150 KB), the texts written
// in order. The workers make the items of their runs themselves, so the
// calling thread only hands out runs and writes. Up to twice as many texts as
// workers are held at once (made ahead of the writes), so the runs are kept
// short: with runs of 1,024 items they held 13 MB at 100,000 files.
builtins::Error encodeInParts(const repo::StatusResult& result, const EncodeRun& encode, StatusRuns::Write write) {
  auto encodeRuns = [&result, &encode](std::span<const repo::StatusResult::Range> runs, size_t, std::string& text) {
    for (const repo::StatusResult::Range& run : runs) {
      encode(result, run, run.keptBegin == 0 && run.untouchedBegin == 0, text);
    }
  };
  std::vector<repo::StatusResult::Range> runs = result.Split(256);
  // A result of one run (a small workspace) is made here: starting threads
  // would cost more than its text. Otherwise one worker for each processor
  // the process may run on, up to eight: more would only wait for them, each
  // holding texts made ahead.
  const size_t workers = runs.size() > 1 ? std::clamp<size_t>(usableProcessors(), 1, 8) : 0;
  StatusRuns parts(encodeRuns, std::move(write), {.batchItems = 1, .workers = workers});
  for (const repo::StatusResult::Range& run : runs) {
    if (builtins::Error err = parts.Add(run)) return err;
  }
  return parts.Finish();
}

// "status" as JSON: the envelope of CmdStatus with the items written one by
// one into its map, in path order, as the whole record would be encoded; no
// record of the whole workspace is made, and the text goes out batch by batch.
builtins::Error printStatusJson(const repo::StatusResult& result, const print::Output& out) {
  CmdStatus empty;
  builtins::Result<std::string> envelope = print::marshalFormat(
      print::detail::envelopeOf(empty, CmdStatus::kTypeName, "response", 0), print::FormatJson);
  if (!envelope.ok()) return print::FatalError("error marshalling error: " + envelope.error().Message());
  // The empty map closes the envelope: {..."body":{"statuses":{}}}
  constexpr std::string_view kClose = "}}}";
  std::string& opening = *envelope;
  if (!opening.ends_with(std::string("{") + std::string(kClose))) {
    return print::FatalError("error marshalling error: unexpected status envelope");
  }
  opening.resize(opening.size() - kClose.size());
  if (builtins::Error err = out.WriteResultPart(opening)) return err;
  auto encode = [](const repo::StatusResult& result, const repo::StatusResult::Range& run, bool first,
                   std::string& text) {
    StatusJsonWriter writer;
    // A file's item takes about 600 bytes.
    text.reserve(text.size() + run.size() * 640);
    // The visit never fails.
    (void)result.ForEachIn(run, [&](const repo::StatusItem& item) {
      if (!first) text += ',';
      first = false;
      writer.AppendEntry(item, text);
      return builtins::Error();
    });
  };
  auto write = [&out](std::string_view text) { return out.WriteResultPart(text); };
  if (builtins::Error err = encodeInParts(result, encode, write)) return err;
  return out.WriteResultPart(std::string(kClose) + "\n");
}

// "status" as proto: the entries of ProtoCmdStatus encoded one by one, in
// batches as the JSON. The frame gives the length of the whole body first:
// a first pass adds up the entries' sizes without encoding them, and the
// second writes them as they are made, so the body is never held whole. A
// result whose items could change between the passes (records read again
// from the files) is encoded once and held until it is complete.
builtins::Error printStatusProto(const repo::StatusResult& result, const print::Output& out) {
  std::atomic<bool> unencodable = false;
  auto encode = [&unencodable](const repo::StatusResult& result, const repo::StatusResult::Range& run, bool,
                               std::string& text) {
    messages::StatusEntryEncoder encoder;
    // The visit never fails.
    (void)result.ForEachIn(run, [&](const repo::StatusItem& item) {
      if (!encoder.Append(item, text)) unencodable = true;
      return builtins::Error();
    });
  };
  auto unencodableError = [] { return builtins::Throwf("cannot encode message protoapi.ProtoCmdStatus"); };
  if (!result.Repeatable()) {
    std::string body;
    auto keep = [&body](std::string_view text) -> builtins::Error {
      body += text;
      return {};
    };
    if (builtins::Error err = encodeInParts(result, encode, keep)) return err;
    if (unencodable) return unencodableError();
    return out.PrintEncodedProto(body);
  }
  std::atomic<size_t> bodySize = 0;
  auto measure = [&unencodable, &bodySize](const repo::StatusResult& result, const repo::StatusResult::Range& run,
                                           bool, std::string&) {
    messages::StatusEntryEncoder encoder;
    size_t size = 0;
    // The visit never fails.
    (void)result.ForEachIn(run, [&](const repo::StatusItem& item) {
      size_t entry = encoder.Size(item);
      if (entry == 0) unencodable = true;
      size += entry;
      return builtins::Error();
    });
    bodySize += size;
  };
  auto nothing = [](std::string_view) { return builtins::Error(); };
  if (builtins::Error err = encodeInParts(result, measure, nothing)) return err;
  if (unencodable) return unencodableError();
  builtins::Result<std::string> frameStart = protoapi::ResponseFrameStart(bodySize);
  if (!frameStart.ok()) return frameStart.error();
  if (builtins::Error err = out.WriteResultPart(*frameStart)) return err;
  auto write = [&out](std::string_view text) { return out.WriteResultPart(text); };
  return encodeInParts(result, encode, write);
}

builtins::Result<Reply> runStatus(Invocation& inv, const statusFlags& flags) {
  auto filter = parseStatusFilter(flags.filter);
  if (!filter.ok()) return filter.error();
  auto opened = inv.OpenRepository();
  if (!opened.ok()) return opened.error();
  auto repository = std::make_shared<const repo::Repository>(std::move(*opened));
  auto data = std::make_shared<statusRunData>();
  // With version indexes the status maps the base version's index itself;
  // the snapshot needs only the repository files.
  const bool indexed = repo::VersionIndexEnabled();
  // Only the machine formats show the rest of each file's stat record; the
  // walk keeps it for them from the read it makes anyway. The proto message
  // has no field for it.
  const bool withSys = inv.out.format() != print::Format::Human && inv.out.format() != print::Format::Proto;
  // The working directory is walked on a thread of its own while the
  // snapshot, the base version and the stage are read, when the repository's
  // files (revs.list names every path ever recorded) show a workspace large
  // enough for the overlap to pay.
  std::future<builtins::Result<repo::WalkedItems>> walking =
      startWalk(*repository, *filter, withSys, !indexed || repo::SnapshotFilesAreLarge(*repository));
  // A status never looks at revisions: revs.list, one line for every path
  // ever recorded, is left unread.
  const repo::TakeSnapshotOptions snapshotOptions{.WithoutRevisions = true};
  builtins::Result<repo::RepositorySnapshot> snapshot = indexed ? repository->TakeSnapshotOnlyMeta(snapshotOptions)
                                                                : repository->TakeSnapshotWithHead(snapshotOptions);
  if (!snapshot.ok()) return snapshot.error();
  data->snapshot = std::move(*snapshot);
  // A version file named by its path is read from there, never by its hash.
  if (!flags.baseTarget.empty() && (!indexed || flags.baseTarget[0] == '/')) {
    // The snapshot holds only HEAD's version; any other base is read into it.
    if (auto loaded = repo::LoadVersions({flags.baseTarget}, repo::TakeSnapshotOptions{}, data->snapshot);
        !loaded.ok()) {
      return loaded.error();
    }
  }
  repo::StatusOptions statusOptions{flags.baseTarget};
  // The status reads the base version and the stage before it waits for the walk.
  statusOptions.PendingWalk = [&walking, data]() -> builtins::Result<const repo::WalkedItems*> {
    builtins::Result<repo::WalkedItems> walk = walking.get();
    if (!walk.ok()) return walk.error();
    data->workingFiles = std::move(*walk);
    return &data->workingFiles;
  };
  statusOptions.ReadBase = true;
  statusOptions.WithSys = withSys;
  auto statuses = data->snapshot.StatusInPathOrder(*filter, statusOptions);
  if (!statuses.ok()) return statuses.error();
  // The items go to the output in path order as they are written; only the
  // formats without a writer of their own get the whole record.
  auto print = [repository, ignored = flags.ignored](const repo::StatusResult& r,
                                                     const print::Output& out) -> builtins::Error {
    switch (out.format()) {
      case print::Format::Human: {
        builtins::Result<std::string> text = cmdStatusPrintObjectAsHumanReadable(r.Kept(), ignored, *repository);
        if (!text.ok()) return text.error();
        return out.Write(*text);
      }
      case print::Format::Json:
        return printStatusJson(r, out);
      case print::Format::Proto:
        return printStatusProto(r, out);
      default:
        return out.PrintObject(CmdStatus{r.ToMap()});
    }
  };
  Reply reply = Reply::Custom<repo::StatusResult>(std::move(*statuses), print);
  reply.Keep(data);
  return reply;
}

struct section {
  std::string_view header;
  std::array<StatusFlag, 5> categories;
  size_t categoryCount;
  StatusFlag bits;  // the bits its remarks explain
  bool stageSide;
};

struct detectionWord {
  StatusFlag bits;
  std::string_view word;
};
constexpr std::array<detectionWord, 5> kDetectedBy = {{
    {0x2040, "size"},
    {0x4080, "mtime"},
    {0x8100, "hash"},
    {0x1020, "filetype"},
    {0x10200, "linktarget"},
}};

std::string statusRemark(const repo::StatusItem& item, const repo::StatusDeltaInfo& side, StatusFlag sectionBits) {
  std::string remark = (side.Mode & repo::FileModeSymlink) ? "" : utils::ByteToString(side.Size);
  StatusFlag shown = item.Status & sectionBits;
  if (shown) {
    std::vector<std::string_view> words;
    for (const detectionWord& detected : kDetectedBy) {
      if (shown & detected.bits) words.push_back(detected.word);
    }
    remark += fmt::format(", detected by {}", fmt::join(words, "+"));
  }
  if (item.Status & repo::StatusWdRestored) {
    const repo::RestoreInfo& restore = item.StatusDelta.RestoreInfo;
    remark += fmt::format(", restored v{} from #{}", restore.Revision, restore.Origin.substr(0, 8));
  }
  return remark;
}

builtins::Result<std::string> statusLine(const repo::StatusItem& item, const repo::StatusDeltaInfo& side,
                                         StatusFlag sectionBits, const repo::Repository& repository) {
  std::string path = colorPath(item.Status, item.Path.String());
  std::string remark = statusRemark(item, side, sectionBits);
  if (side.Type == repo::ItemTypeSymlink) {
    std::string target = side.Symlink;
    builtins::AbsPath resolved;
    if (!target.empty() && target[0] == '/') {
      std::replace(target.begin(), target.end(), '\\', '/');
      resolved = builtins::NewAbsPath(target);
    } else {
      resolved = repository.Workdir.Join(target);
    }
    auto exists = ioutils::ItemExists(resolved);
    if (!exists.ok()) return exists.error();
    std::string line = fmt::format("    {} {} -> {}", builtins::Gray("[L]"), path,
                                   *exists ? builtins::Green(builtins::Printable(side.Symlink))
                                           : builtins::Red(builtins::Printable(side.Symlink)));
    if (!remark.empty()) line += builtins::Gray("(" + remark + ")");
    return line + "\n";
  }
  std::string line =
      fmt::format("    {} {}", builtins::Gray(side.Type == repo::ItemTypeDir ? "[D]" : "[F]"), path);
  if (item.Status != repo::StatusWdIgnored) line += " " + builtins::Gray("(" + remark + ")");
  return line + "\n";
}

}  // namespace

std::string cmdStagePrintObjectAsHumanReadable(const repo::StatusItems& items, const repo::StageList& newStageList,
                                               const repo::StageList& oldStageList) {
  if (items.empty()) return "nothing to stage\n";
  std::vector<listedPath> listed;
  size_t staged = 0;
  for (const auto& [path, item] : items) {
    auto oldEntry = oldStageList.find(path);
    auto newEntry = newStageList.find(path);
    bool inOld = oldEntry != oldStageList.end();
    bool inNew = newEntry != newStageList.end();
    listedPath line{path.String(), "", builtins::Green};
    if (item.Status & repo::StatusWdIgnored) {
      line = {path.String(), "not staged because item is ignored", builtins::Gray};
    } else if (item.Status & repo::StatusWdExcluded) {
      line = {path.String(), "not staged because item is excluded", builtins::Gray};
    } else if (inOld && inNew) {
      if (sameEntry(oldEntry->second, newEntry->second)) {
        line = {path.String(), "not staged because item isn't new or modified", builtins::Gray};
      } else {
        ++staged;
      }
    } else if (inOld) {
      continue;
    } else if (inNew) {
      ++staged;
    } else {
      line = {path.String(), "not staged because item isn't new or modified", builtins::Gray};
    }
    listed.push_back(std::move(line));
  }
  std::string out = staged == items.size() ? fmt::format("staged {} items\n", staged)
                                           : fmt::format("staged {} of {} items\n", staged, items.size());
  return out + listedLines(listed);
}

builtins::Result<std::string> cmdStatusPrintObjectAsHumanReadable(const std::vector<repo::StatusItem>& items,
                                                                  bool printIgnored, const repo::Repository& repository) {
  const std::array<section, 2> sections = {{
      {"Workdir <=> Staging Area",
       {repo::StatusWdAdded, repo::StatusWdModified, repo::StatusWdDeleted, repo::StatusWdExcluded,
        repo::StatusWdIgnored},
       5,
       repo::StatusWdModified,
       false},
      {"Staging Area <=> Head",
       {repo::StatusStageAdded, repo::StatusStageModified, repo::StatusStageDeleted},
       3,
       repo::StatusStageModified,
       true},
  }};
  // The items are in ascending byte order of their paths already. Most items
  // of a large workspace are untouched; the categories look only at the others.
  std::vector<const repo::StatusItem*> listable;
  for (const repo::StatusItem& item : items) {
    if (item.Status == repo::StatusUntouched) continue;
    if (item.Status == repo::StatusWdIgnored && !printIgnored) continue;
    listable.push_back(&item);
  }
  std::string out;
  for (const section& part : sections) {
    out += builtins::Bold(part.header) + "\n\n";
    bool anyListed = false;
    for (size_t c = 0; c < part.categoryCount; ++c) {
      StatusFlag mask = part.categories[c];
      bool titled = false;
      for (const repo::StatusItem* listed : listable) {
        const repo::StatusItem& item = *listed;
        if (!(item.Status & mask)) continue;
        if (!titled) {
          out += fmt::format("  {}\n", builtins::Bold(category().at(mask)));
          titled = true;
        }
        const repo::StatusDeltaInfo& side =
            part.stageSide ? item.StatusDelta.HeadToStage : item.StatusDelta.StageToWorkdir;
        auto line = statusLine(item, side, part.bits, repository);
        if (!line.ok()) return line.error();
        out += *line;
      }
      if (titled) {
        out += "\n\n";
        anyListed = true;
      }
    }
    if (!anyListed) out += "    No changes detected\n\n";
  }
  return out;
}

void registerStatusCommands(Tree& tree) {
  auto stageFlag = std::make_shared<std::string>();
  CLI::App* stage = tree.Add({.name = "stage", .shortHelp = "Add file(s) to the staging area."},
                             [stageFlag](Invocation& inv) { return runStage(inv, *stageFlag); });
  AddOption(stage, "--stage-name", *stageFlag, "sets the stage name");

  auto unstageFlag = std::make_shared<std::string>();
  CLI::App* unstage = tree.Add({.name = "unstage", .shortHelp = "Remove file(s) from the staging area."},
                               [unstageFlag](Invocation& inv) { return runUnstage(inv, *unstageFlag); });
  AddOption(unstage, "--stage-name", *unstageFlag, "sets the stage name");

  auto flags = std::make_shared<statusFlags>();
  CLI::App* status = tree.Add(
      {.name = "status",
       .shortHelp = "Print status of a Tavix repository. Human readable version of 'tavix query --status'"},
      [flags](Invocation& inv) { return runStatus(inv, *flags); });
  AddOption(status, "--filter", flags->filter, "filter of items to be returned");
  AddOption(status, "--base-target", flags->baseTarget, "base target to compare the versions to");
  AddFlag(status, "-i,--ignored", flags->ignored, "include ignored items.");
}

}  // namespace cmd
