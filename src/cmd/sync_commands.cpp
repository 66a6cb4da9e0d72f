// sync: bring the working directory to a server changelist and record the
// result as a local version, tied to the changelist by a Sync exchange line.
//
// Order matters for what a failure leaves behind: nothing of the local
// repository is written before the transfer is complete, and a transfer
// that did not name its changelist records nothing at all (a version tied
// to an empty change could never be found again). The files themselves are
// written by the client services, which keep every path inside the
// workspace root.
//
// A sync that was stopped after the transfer began (killed, a lost
// connection) leaves finished files in the workspace that no version holds.
// The sync names its target in an action file before the transfer, records
// each file it receives as the file arrives (below), and clears both once
// the exchange line is written. The next sync that finds the target (HEAD
// unchanged) takes over the files it left instead of refusing them as local
// changes: files gone, and files that are still exactly what the stopped
// sync recorded it wrote (the same device and inode, the same digest),
// whatever their mode. Anything else, a recorded file the user has edited
// since included, is the user's and is refused as before.
#include "cmd/sync_commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "core/builtins/color.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/print/console.h"
#include "core/repo/cache.h"
#include "core/repo/createversion.h"
#include "core/repo/refs.h"
#include "core/repo/repository.h"
#include "core/repo/snapshot.h"
#include "core/repo/stage.h"
#include "core/repo/writelock.h"
#include "core/utils/utils.h"
#include "interop/tavix/classify.h"
#include "q7/progress.h"

namespace cmd {
namespace {

// The action file of a sync under way: its target changelist and the HEAD
// it started from. Cleared by writing it empty.
constexpr std::string_view kSyncUnderWay = "sync_under_way";

struct SyncUnderWay {
  std::string Change;
  builtins::Hash Hash;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("Hash", "hash", Hash);
  }
};

// The paths an interrupted sync left: files it wrote and files it removed.
struct LeftBehind {
  std::vector<std::string> written, removed;
};

// What a sync received, one record per file under actions/sync_written/,
// named by the SHA-256 of the file's path:
//   {"path":"<below the workspace root>","dev":<device>,"ino":<inode>,"md5":"<hex>"}
// Each is written whole before the file takes its name, so a sync stopped
// at any moment leaves no file in place that no record names; a file
// received twice keeps the last record.
constexpr std::string_view kSyncWrittenFolder = "sync_written";

struct SyncWrittenFile {
  uint64_t dev = 0, ino = 0;
  std::string md5;
};

class SyncWrittenLog {
 public:
  explicit SyncWrittenLog(builtins::AbsPath folder) : folder_(std::move(folder)) {}

  // Records one file; the first failure is kept for the command to report.
  void Record(const q7::Q7::WrittenFile& file) {
    if (failure_) return;
    if (!made_) {
      if (builtins::Error err = ioutils::EnsureDir(folder_)) {
        failure_ = err;
        return;
      }
      made_ = true;
    }
    auto name = utils::StringToHash(file.Path);
    if (!name.ok()) {
      failure_ = name.error();
      return;
    }
    utils::Json record{{"path", file.Path}, {"dev", file.Dev}, {"ino", file.Ino}, {"md5", file.Md5}};
    // Not synced to the disk: a record lost with the machine makes the next
    // sync refuse the file as a local change, and loses nothing.
    if (builtins::Error err = ioutils::WriteFileAtomic(folder_.Join(*name), record.dump(), false)) failure_ = err;
  }
  const builtins::Error& Failure() const { return failure_; }

  // The records a stopped sync left, by path; unreadable ones count as
  // absent (their files are then refused, never taken over).
  std::map<std::string, SyncWrittenFile> Read() const {
    std::map<std::string, SyncWrittenFile> records;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.String(), ec)) {
      auto text = repo::readFileWithFlags(folder_.Join(entry.path().filename().string()), O_RDONLY | O_NOFOLLOW);
      if (!text.ok()) continue;
      utils::Json json = utils::Json::parse(*text, nullptr, false);
      if (!json.is_object() || !json["path"].is_string() || !json["dev"].is_number_unsigned() ||
          !json["ino"].is_number_unsigned() || !json["md5"].is_string()) {
        continue;
      }
      records[json["path"].get<std::string>()] = {json["dev"].get<uint64_t>(), json["ino"].get<uint64_t>(),
                                                  json["md5"].get<std::string>()};
    }
    return records;
  }
  builtins::Error Clear() const { return ioutils::RemoveTree(folder_); }

 private:
  builtins::AbsPath folder_;
  bool made_ = false;
  builtins::Error failure_;
};

// Whether the workspace file at path is still exactly what a stopped sync
// recorded it wrote: a regular file with the recorded device and inode and
// the recorded digest. A file replaced, or edited in place, is not.
bool leftAsSyncWroteIt(const builtins::AbsPath& workdir, const std::string& path,
                       const std::map<std::string, SyncWrittenFile>& records) {
  auto record = records.find(path);
  if (record == records.end()) return false;
  int fd = open((workdir.String() + "/" + path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == record->second.dev &&
              static_cast<uint64_t>(st.st_ino) == record->second.ino;
  if (same) {
    auto digest = utils::Md5OfFile(fd);
    same = digest.ok() && std::equal(digest->begin(), digest->end(), record->second.md5.begin(),
                                     record->second.md5.end(), [](char a, char b) {
                                       return std::tolower(static_cast<unsigned char>(a)) ==
                                              std::tolower(static_cast<unsigned char>(b));
                                     });
  }
  close(fd);
  return same;
}

// Transfers above either bound report byte progress; smaller ones stay quiet.
constexpr int64_t kProgressBytes = 1048576;
constexpr int64_t kProgressFiles = 100;

builtins::Result<int64_t> parseCount(const std::string& text, std::string_view what) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 0) {
    return builtins::Throw(fmt::format("cannot read the {} \"{}\" of the server's sync summary: not a count", what, text));
  }
  return value;
}

std::string noChangeText(const std::vector<tavix::TavixMessage>& messages) {
  if (messages.empty()) return "No files to be synced.\n";
  return builtins::PrintableLines(messages.front().Message) + "\n";
}

builtins::Result<std::string> syncHuman(const tavix::CmdSync& result) {
  std::string text = "\n";
  auto size = parseCount(result.TotalFileSize, "byte size");
  if (!size.ok()) return builtins::ThrowErr(size.error());
  std::string heading =
      *size == 0 ? fmt::format("\nSync to Tarnwell Changelist #{} updated {} files:\n", builtins::Printable(result.Change),
                               builtins::Printable(result.TotalFileCount))
                 : fmt::format("\nSync to Tarnwell Changelist #{} downloaded {} across {} files:\n",
                               builtins::Printable(result.Change), BytesToString(static_cast<uint64_t>(*size)),
                               builtins::Printable(result.TotalFileCount));
  text += builtins::Green(heading) + "\n";
  for (const tavix::Q7SyncFileResponse& file : result.Files) {
    auto fileSize = file.FileSize.empty() ? builtins::Result<int64_t>(0) : parseCount(file.FileSize, "file size");
    if (!fileSize.ok()) return builtins::ThrowErr(fileSize.error());
    text += fmt::format("  {} {} {}\n", builtins::Gray("[" + builtins::Printable(file.Action) + "]"),
                        ActionColour(file.Action, file.DepotFile),
                        builtins::Gray("(" + BytesToString(static_cast<uint64_t>(*fileSize)) + ")"));
  }
  if (!result.Hash.empty()) {
    text += builtins::Green(fmt::format("\nCreated version {}:\n\n", result.Hash)) +
            builtins::Gray(print::WrapStringWithIndent(result.Description, 72, "  ")) + "\n";
  }
  return text;
}

Reply syncReply(tavix::CmdSync result, std::string humanText) {
  return ServerReply(
      std::move(result),
      [humanText = std::move(humanText)](const tavix::CmdSync& r) -> builtins::Result<std::string> {
        if (!humanText.empty()) return humanText;
        return syncHuman(r);
      },
      [](const tavix::CmdSync& r) { return r.ToProto(); });
}

// The status items the staging considered that have no entry in the new
// stage list: the files a noclobber workspace refused to overwrite.
std::vector<builtins::RelPath> refusedPaths(const repo::StageResult& staged) {
  std::vector<builtins::RelPath> refused;
  for (const auto& [path, item] : staged.StageItems) {
    if (!staged.NewStageList.count(path)) refused.push_back(path);
  }
  return refused;
}

builtins::Result<repo::StageResult> stageTransferred(const repo::Repository& repository,
                                                     const std::vector<std::string>& pathspecs) {
  auto staged = repository.Stage(repo::kMainStage, pathspecs, repo::StageOptions{});
  if (!staged.ok()) {
    return builtins::Throw(fmt::format(
        "The sync command downloaded the necessary files but failed to stage the changes.\n\n\t{}\n\nPlease run "
        "`tavix stage .` to fix the error.",
        staged.error().Message()));
  }
  return staged;
}

builtins::Result<Reply> sync(Invocation& inv, const ServerFlags& flags) {
  if (inv.args.size() > 1) {
    return builtins::Throw(
        "Unknown command arguments. Use as the command as 'tavix sync [cl]'. Example:\n\n  tavix sync (pulls the "
        "latest changelist)\n  tavix sync 23 (pulls changelist 23)");
  }
  std::string argument;
  if (!inv.args.empty()) {
    auto number = ChangelistNumber(inv.args[0]);
    if (!number.ok()) return builtins::ThrowErr(number.error());
    argument = *number;
  }
  std::string revision = argument.empty() ? std::string() : "@" + argument;

  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto workdir = inv.Workdir();
  if (!workdir.ok()) return builtins::ThrowErr(workdir.error());
  if (builtins::Error err = tavix::VerifyCurrentClientCwd(*workdir, *options)) return builtins::ThrowErr(err);
  // The client services write only below their client path; without one
  // they refuse every file. The verified workspace root is that path, and
  // it is the same for every connection of this one-shot process.
  if (setenv("Q7CLIENTPATH", workdir->String().c_str(), 1) != 0) {
    return builtins::Throw(fmt::format("cannot confine the sync to the workspace {}", workdir->String()));
  }

  auto repository = inv.OpenRepository();
  if (!repository.ok()) return builtins::ThrowErr(repository.error());
  auto snapshot = repository->TakeSnapshotWithHead({});
  if (!snapshot.ok()) return builtins::ThrowErr(snapshot.error());
  SyncUnderWay underWay;
  if (builtins::Error err = repo::ReadActionJsonFile(kSyncUnderWay, underWay, *repository)) {
    if (!err.IsNotExist()) return builtins::ThrowErr(err);
  }
  // A stopped sync's files are taken over by the next sync to the same
  // changelist, and by a plain sync, which still ends at the latest change:
  // the server sends whatever the latest change holds beyond them.
  bool resuming = !underWay.Change.empty() && underWay.Hash == snapshot->GetHeadVersionHash() &&
                  (argument.empty() || argument == underWay.Change);
  // Only each item's kind is looked at: the stat records are not read again.
  repo::StatusOptions statusOptions;
  statusOptions.WithSys = false;
  auto status = snapshot->Status(repo::StatusFilterDefault, statusOptions);
  if (!status.ok()) return builtins::ThrowErr(status.error());
  auto written = std::make_shared<SyncWrittenLog>(repository->Commondir.Join("actions", kSyncWrittenFolder));
  std::map<std::string, SyncWrittenFile> records;
  if (resuming) records = written->Read();
  LeftBehind left;
  for (const auto& [path, item] : *status) {
    if (item.Status == repo::StatusUntouched || item.Status == repo::StatusWdIgnored) continue;
    struct stat st {};
    std::string file = workdir->String() + "/" + path.String();
    bool gone = lstat(file.c_str(), &st) != 0 && errno == ENOENT;
    if (resuming && (gone || leftAsSyncWroteIt(*workdir, path.String(), records))) {
      (gone ? left.removed : left.written).push_back(path.String());
      continue;
    }
    return builtins::Throw(
        "You have unstaged or uncommitted changes. Please create a new version with the changes, or discard them. "
        "For detailed infomation run `tavix status`.");
  }

  bool human = inv.out.format() == print::Format::Human;
  bool force = flags.Bool("force");
  if (force) {
    if (human) (void)inv.out.Write("Reverting all open files...");
    auto reverted = tavix::RunQ7Command({"revert", "//..."}, {}, *options);
    if (!reverted.ok()) return builtins::ThrowErr(reverted.error());
    if (human) (void)inv.out.Write(" Success\n");
  }

  // --force downloads every file of the target again, also into a workspace
  // that is up to date: the preview asks what a forced transfer sends, so
  // that it finds work to do and its totals drive the progress.
  std::vector<std::string> previewWords{"sync", "-n", "-m", "1"};
  if (force) previewWords.push_back("-f");
  if (!revision.empty()) previewWords.push_back(revision);
  auto preview = tavix::RunQ7Command(previewWords, {}, *options);
  if (!preview.ok()) return builtins::ThrowErr(preview.error());
  auto previewed = tavix::UnpackQ7Response<tavix::Q7SyncResponse>(*preview);
  if (!previewed.ok()) return builtins::ThrowErr(previewed.error());
  if (previewed->Records.empty() && !resuming) return syncReply(tavix::CmdSync{}, noChangeText(previewed->Messages));
  // The target is named before anything moves; a plain sync that takes a
  // stopped one over names its own, the latest change.
  if (!previewed->Records.empty()) {
    // A new sync starts its own record of what it receives; one taking a
    // stopped sync over adds to that sync's.
    if (!resuming) {
      if (builtins::Error err = written->Clear()) return builtins::ThrowErr(err);
    }
    underWay = {previewed->Records.front().Change == "0" && !argument.empty() ? argument
                                                                               : previewed->Records.front().Change,
                snapshot->GetHeadVersionHash()};
    if (builtins::Error err = repo::WriteActionJsonFile(kSyncUnderWay, underWay, *repository)) {
      return builtins::ThrowErr(err);
    }
  }

  tavix::Q7SyncResponse planned = previewed->Records.empty() ? tavix::Q7SyncResponse{.TotalFileCount = "0", .TotalFileSize = "0"}
                                                             : previewed->Records.front();
  auto previewSize = parseCount(planned.TotalFileSize, "byte size");
  if (!previewSize.ok()) return builtins::ThrowErr(previewSize.error());
  auto previewCount = parseCount(planned.TotalFileCount, "file count");
  if (!previewCount.ok()) return builtins::ThrowErr(previewCount.error());
  std::unique_ptr<q7::FileTransferSizeProgress> progress;
  if (*previewSize > kProgressBytes || *previewCount > kProgressFiles) {
    progress = std::make_unique<q7::FileTransferSizeProgress>(inv.out, *previewSize);
    progress->SetInitLabel(argument.empty() ? std::string("\nDownloading latest Changelist...\n")
                                            : fmt::format("\nDownloading Changelist #{}...\n", argument));
    progress->SetMaxDescriptionLength(64);
    options->HasProgress = true;
    options->Progress = progress.get();
  }

  std::vector<std::string> transferWords{"sync"};
  if (force) transferWords.push_back("-f");
  if (!revision.empty()) transferWords.push_back(revision);
  // A noclobber workspace refuses to overwrite a file the user made
  // writable; the refusal fails only that file, which is fetched again with
  // force once the rest is staged (below).
  options->Written = [written](const q7::Q7::WrittenFile& file) { written->Record(file); };
  auto transfer = RunServer(transferWords, {}, *options, tavix::Is<tavix::WritableFileNotClobbered>);
  if (!transfer.ok()) return builtins::ThrowErr(transfer.error());
  if (written->Failure()) {
    return builtins::Throw(fmt::format("cannot record the files the sync received, which the next sync takes over: {}",
                                       written->Failure().Message()));
  }
  // Files the stopped sync removed come back from the server when the
  // target still holds them; otherwise they stay removed.
  if (!left.removed.empty()) {
    std::vector<std::string> words{"sync", "-f"};
    for (const std::string& path : left.removed) words.push_back(path + revision);
    auto restored = tavix::RunQ7Command(words, {}, *options);
    if (!restored.ok()) return builtins::ThrowErr(restored.error());
  }

  auto summary = tavix::UnpackFirstQ7Response<tavix::Q7SyncResponse>(*transfer);
  if (!summary.ok()) return builtins::ThrowErr(summary.error());
  auto transferred = tavix::UnpackQ7Response<tavix::Q7SyncFileResponse>(*transfer);
  if (!transferred.ok()) return builtins::ThrowErr(transferred.error());
  tavix::CmdSync result;
  result.Change = summary->Change == "0" && !argument.empty() ? argument : summary->Change;
  result.TotalFileCount = summary->TotalFileCount;
  result.TotalFileSize = summary->TotalFileSize;
  // Resuming, the rest may already be there: nothing more was transferred,
  // and the workspace holds the stopped sync's target, which is the latest
  // change too when no argument was given (the server had nothing newer).
  if (resuming && result.Change.empty()) {
    result.Change = underWay.Change;
    result.TotalFileCount = "0";
    result.TotalFileSize = "0";
  }
  // A transfer that did not begin with its summary names no changelist:
  // there is nothing to tie a version to, so nothing is recorded.
  if (result.Change.empty()) {
    std::string text = transferred->Messages.empty() ? std::string("the server's sync named no changelist")
                                                     : transferred->Messages.front().Message;
    return builtins::Throw(fmt::format("The sync named no changelist, so no version was recorded: {}", text));
  }
  // A file whose name has no form in the client's character set was not
  // written. The sync is partial then, and nothing is recorded: a version
  // tied to the changelist would claim files the workspace does not hold.
  // The files that did arrive are taken over by the next sync.
  std::string unwritten;
  for (const tavix::TavixMessage& message : transferred->Messages) {
    if (tavix::Is<tavix::UntranslatableVariable>(message)) unwritten += "\n  " + message.Message;
  }
  if (!unwritten.empty()) {
    return builtins::Throw(fmt::format(
        "The sync to Changelist #{} is incomplete: these files were not written, as their names cannot be written "
        "in the client's character set (Q7CHARSET):\n{}\n\nNo version was recorded. Set Q7CHARSET to a character "
        "set that holds the names (utf8), then sync again.",
        result.Change, unwritten));
  }
  // The summary dictionary itself unpacks as a file record without a path.
  std::vector<tavix::Q7SyncFileResponse> files;
  files.reserve(transferred->Records.size());
  for (tavix::Q7SyncFileResponse& file : transferred->Records) {
    if (!file.ClientFile.empty()) files.push_back(std::move(file));
  }
  int maxOutput = flags.Int("max-file-output");
  if (static_cast<int64_t>(transfer->size()) < maxOutput) result.Files = files;

  // The synced change's own description, whole. A listing of the changes
  // at or above it ("changes -e") starts with the newest of them, so any
  // user's later changelist, pending ones too, would lend its description
  // (and a listing cuts descriptions short).
  std::string description = fmt::format("Synced version from changelist {}", result.Change);
  auto described = RunServer({"describe", "-s", result.Change}, {}, *options);
  if (!described.ok()) return builtins::ThrowErr(described.error());
  auto changelist = tavix::UnpackFirstQ7Response<tavix::Q7ChangesResponse>(*described);
  if (!changelist.ok()) return builtins::ThrowErr(changelist.error());
  if (changelist->Change == result.Change && !changelist->Desc.empty()) description = changelist->Desc;

  std::vector<std::string> pathspecs;
  pathspecs.reserve(files.size() + left.written.size() + left.removed.size());
  for (const tavix::Q7SyncFileResponse& file : files) pathspecs.push_back(file.ClientFile);
  pathspecs.insert(pathspecs.end(), left.written.begin(), left.written.end());
  pathspecs.insert(pathspecs.end(), left.removed.begin(), left.removed.end());
  auto lock = repo::LockForWriting(*repository);
  if (!lock.ok()) return builtins::ThrowErr(lock.error());
  auto staged = stageTransferred(*repository, pathspecs);
  if (!staged.ok()) return builtins::ThrowErr(staged.error());

  // A forced transfer overwrites writable files too, so nothing was refused:
  // files it rewrote with the same content are merely left out of the stage
  // list, and fetching them once more would only download them twice.
  if (!force && staged->StageItems.size() != staged->NewStageList.size()) {
    auto spec = RunServer({"client", "-o"}, {}, *options);
    if (!spec.ok()) return builtins::ThrowErr(spec.error());
    auto client = tavix::UnpackFirstQ7Response<tavix::Q7ClientsResponse>(*spec);
    if (!client.ok()) return builtins::ThrowErr(client.error());
    if (client->Options.find("noclobber") != std::string::npos) {
      if (human) (void)inv.out.Write(builtins::Yellow("Some items failed to sync, trying to resolve missing items...") + "\n");
      auto forced = ForceSync(refusedPaths(*staged), files, *options, inv.out);
      if (!forced.ok()) return builtins::ThrowErr(forced.error());
      if (*forced) {
        staged = stageTransferred(*repository, pathspecs);
        if (!staged.ok()) return builtins::ThrowErr(staged.error());
      }
    }
  }

  std::string hash = snapshot->GetHeadVersionHash();
  if (!staged->NewStageList.empty()) {
    repo::CreateVersionOptions versionOptions;
    versionOptions.Autoname = true;
    auto version = repository->CreateVersion(*snapshot, description, repo::kMainStage, versionOptions);
    if (!version.ok()) {
      return builtins::Throw(fmt::format(
          "The sync command downloaded the necessary files but failed to create a version.\n\n\t{}\n\nPlease run "
          "`tavix create version` to fix the error.",
          version.error().Message()));
    }
    hash = version->Hash;
  }
  result.Hash = hash;
  result.Description = description;

  repo::VersionExchange exchange{.Hash = hash, .Change = result.Change, .ExchangeType = repo::ExchangeType_Sync};
  // A forced sync that changed nothing ties the same version to the same
  // change once more: that tie is recorded already.
  const std::vector<repo::VersionExchange>* known = repo::GetExchangesByChangelist(*snapshot, result.Change);
  bool recorded = known && std::any_of(known->begin(), known->end(), [&](const repo::VersionExchange& e) {
                    return e.Hash == hash && e.ExchangeType == repo::ExchangeType_Sync;
                  });
  if (builtins::Error err = recorded ? builtins::Error() : repo::WriteAppendExchangeList(exchange, *repository)) {
    return builtins::Throw(fmt::format(
        "Changelist successfully synced, but could not be map to Change {} to Version {}.\nError:{}\n", result.Change,
        print::ShortenPrintableHash(hash), err.Message()));
  }
  if (builtins::Error err = repo::WriteActionJsonFile(kSyncUnderWay, SyncUnderWay{}, *repository)) {
    return builtins::ThrowErr(err);
  }
  if (builtins::Error err = written->Clear()) return builtins::ThrowErr(err);
  return syncReply(std::move(result), {});
}

}  // namespace

builtins::Result<std::string> ChangelistNumber(std::string_view argument) {
  std::string_view number = argument;
  if (number.starts_with('#')) number.remove_prefix(1);
  if (number.starts_with('@')) number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return builtins::Throw(
        fmt::format("\"{}\" is not a changelist number: give its digits, optionally after \"#\" or \"@\"", argument));
  }
  return std::string(number);
}

std::string BytesToString(uint64_t bytes) {
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  double value = static_cast<double>(bytes);
  if (value < kKB) return fmt::format("{} B", bytes);
  if (value < kMB) return fmt::format("{:.2f} KB", value / kKB);
  if (value < kGB) return fmt::format("{:.2f} MB", value / kMB);
  if (value < kTB) return fmt::format("{:.2f} GB", value / kGB);
  return fmt::format("{:.2f} TB", value / kTB);
}

builtins::Result<bool> ForceSync(std::vector<builtins::RelPath> failed,
                                 const std::vector<tavix::Q7SyncFileResponse>& synced,
                                 const tavix::GlobalFlags& options, const print::Output& out) {
  auto info = tavix::RunQ7Command({"info"}, {}, options);
  if (!info.ok()) return builtins::ThrowErr(info.error());
  tavix::GlobalFlags unnamed;  // the error names no server address
  if (info->empty()) return builtins::ThrowErr(NoResponseError(unnamed));
  auto server = tavix::UnpackFirstQ7Response<tavix::Q7InfoResponse>(*info);
  if (!server.ok()) return builtins::ThrowErr(server.error());

  std::vector<std::string> forceList;
  for (size_t i = failed.size(); i-- > 0;) {
    std::string depotPath = fmt::format("{}/{}", server->ClientStream, failed[i].String());
    std::string localPath = fmt::format("{}/{}", options.Cwd, failed[i].String());
    auto match = std::find_if(synced.begin(), synced.end(), [&](const tavix::Q7SyncFileResponse& file) {
      return (!server->ClientStream.empty() && file.DepotFile == depotPath) ||
             (!options.Cwd.empty() && file.ClientFile == localPath);
    });
    if (match == synced.end()) continue;
    forceList.push_back(fmt::format("{}#{}", match->DepotFile, match->Rev));
    failed[i] = std::move(failed.back());
    failed.pop_back();
  }
  if (forceList.empty()) return false;
  if (out.format() == print::Format::Human) {
    std::string text = builtins::Yellow("Force downloading the following files:") + "\n";
    for (const std::string& entry : forceList) {
      text += builtins::Gray(fmt::format("  {}\n", builtins::Printable(entry)));
    }
    (void)out.Write(text);
  }
  std::vector<std::string> words{"sync", "-f"};
  words.insert(words.end(), forceList.begin(), forceList.end());
  auto fetched = tavix::RunQ7Command(words, {}, options);
  if (!fetched.ok()) return builtins::ThrowErr(fetched.error());
  if (fetched->empty()) return builtins::ThrowErr(NoResponseError(unnamed));
  return true;
}

namespace {

// A byte progress of 100 steps and then a fixed sync result, so that the
// progress and the result can be looked at in every output format without
// a server or a repository.
builtins::Result<Reply> testProgress(Invocation& inv, const ServerFlags&) {
  q7::FileTransferSizeProgress progress(inv.out, 100);
  for (int64_t position = 0; position < 100; ++position) {
    progress.Update(position);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  tavix::CmdSync sample;
  sample.Change = "testCl";
  sample.Hash = "testHash";
  sample.Description = "This was a test to check the sync progressbar.";
  sample.TotalFileCount = "12";
  sample.TotalFileSize = "29948";
  return ServerReply(
      std::move(sample),
      [](const tavix::CmdSync& r) -> builtins::Result<std::string> {
        auto size = parseCount(r.TotalFileSize, "byte size");
        if (!size.ok()) return builtins::ThrowErr(size.error());
        return "\n" +
               builtins::Green(fmt::format("Sync to Changelist #{} downloaded {} across {} files:\n", r.Change,
                                           BytesToString(static_cast<uint64_t>(*size)), r.TotalFileCount)) +
               "\n" + builtins::Green(fmt::format("\nCreated version {}:\n\n", r.Hash)) +
               builtins::Gray(print::WrapStringWithIndent(r.Description, 72, "  ")) + "\n";
      },
      [](const tavix::CmdSync& r) { return r.ToProto(); });
}

}  // namespace

void registerSyncCommands(Tree& tree) {
  AddServerCommand(tree, "sync", sync);
  AddServerCommand(tree, "testprogress", testProgress);
}

}  // namespace cmd
