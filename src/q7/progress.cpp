/*
 * Turns the client library's per-file progress calls into a console bar or into machine-readable
 * records. The adapter forwards the bridge's C-style callbacks to a listener, and the two sinks
 * are such listeners, one counting files and one counting bytes. For each file Init must come
 * first, since it activates the sink; Description then checks the units, and Update does the
 * arithmetic and draws or prints. The shared base picks bar or records once, at construction, from
 * the output format.
 */
#include "q7/progress.h"

#include "core/builtins/color.h"
#include "core/builtins/quote.h"

namespace q7 {

// The record is a Hook, which derives from the bridge's record, so each callback can cast its
// argument back and find the listener without using the context field. The listener is only
// pointed to and must outlive the adapter. A null description is passed on as an empty string.
Q7ProgressAdapter::Q7ProgressAdapter(Q7Progress* listener) {
  record.listener = listener;
  record.cbInit = [](Q7BridgeProgress* p, int type) { static_cast<Hook*>(p)->listener->Init(type); };
  record.cbDesc = [](Q7BridgeProgress* p, const char* text, int units) {
    static_cast<Hook*>(p)->listener->Description(text ? text : "", units);
  };
  record.cbTotal = [](Q7BridgeProgress* p, int64_t total) { static_cast<Hook*>(p)->listener->Total(total); };
  record.cbUpdate = [](Q7BridgeProgress* p, int64_t pos) { static_cast<Hook*>(p)->listener->Update(pos); };
  // The library ends a display with 1 when the work succeeded, 2 when it
  // failed.
  record.cbDone = [](Q7BridgeProgress* p, int fail) { static_cast<Hook*>(p)->listener->Done(fail == 2); };
}

// With no prefix and a limit of 10, "abcdefghijkl" becomes "...fghijkl": three dots and the last
// seven characters. Limits below 3 count as 3, which keeps the subtraction from wrapping around. A
// text shorter than the prefix comes back whole.
std::string TrimDescription(const std::string& text, int prefix, int limit) {
  size_t p = prefix > 0 ? static_cast<size_t>(prefix) : 0;
  if (text.size() < p) return text;
  std::string rest = text.substr(p);
  size_t m = limit > 3 ? static_cast<size_t>(limit) : 3;
  if (rest.size() < m) return rest;
  // "..." and the end of the path, the limit long in all.
  return "..." + rest.substr(rest.size() - (m - 3));
}

// Exactly one of progressBar and exchange is set, and the other methods choose their path by
// testing them. The console argument matters only in the human format.
FileTransferProgressBase::FileTransferProgressBase(const print::Output& o, int64_t barTotal,
                                                   print::ProgressBarOpts opts,
                                                   std::optional<print::ConsoleSink> console)
    : out(o) {
  if (out.format() == print::Format::Human)
    progressBar = std::make_unique<print::ProgressBar>(barTotal, opts,
                                                       console ? *console : print::ConsoleSink::Stdout());
  else
    exchange = print::CreateExchangeProgress(std::chrono::steady_clock::duration::zero());
}

void FileTransferProgressBase::ShowDescription(const std::string& text) {
  // The description is the server's (a file name): shown, never obeyed.
  if (!progressBar) return;
  // The order matters: trimming works on the raw text so that the cut cannot split an escape, and
  // the colour is added last so that its own control codes are not escaped.
  progressBar->Describe(builtins::Gray(builtins::Printable(TrimDescription(text, workdirLen, descMaxLen))));
}

void FileTransferProgressBase::Say(const std::string& text) {
  // Loose lines are for people only; in a machine format they would land among the records.
  if (out.format() != print::Format::Human) return;
  (void)out.Write(text);
}

bool FileTransferProgressBase::Accept(int type) {
  if (type == Q7_PROGRESS_TYPE_COMPUTATION) {
    Say(builtins::Red("Wrong progress type was instantiated. No progress will be shown.") + "\n");
    return false;
  }
  // The label is printed on the change from inactive to active, so a run of files shows it once.
  // Refused units clear the mark, and the next accepted Init shows it again.
  if (!active) {
    active = true;
    if (!initLabel.empty()) Say(initLabel + "\n");
  }
  return true;
}

bool FileTransferProgressBase::AcceptUnits(int units) {
  // A chunked send counts chunks (units 5): accepted, so the sink stays on.
  if (units == Q7_PROGRESS_UNITS_KBYTES || units == Q7_PROGRESS_UNITS_MBYTES || units == Q7_PROGRESS_UNITS_DELTAS)
    return true;
  Say(builtins::Red("Unexpected units passed to FileTransferProgress.") + "\n");
  active = false;
  return false;
}

// Each file is worth 100 units, so 3 files make a bar of 300. The product is computed again for
// the base because the base is built before totalFileUnits exists.
FileTransferCountProgress::FileTransferCountProgress(const print::Output& o, int64_t fileCount,
                                                     std::optional<print::ConsoleSink> console)
    : FileTransferProgressBase(o, fileCount * kUnitsPerFile, print::ProgressBarOpts{}, std::move(console)),
      totalFileUnits(fileCount * kUnitsPerFile),
      totalFileCount(fileCount) {}

void FileTransferCountProgress::Init(int type) { Accept(type); }

void FileTransferCountProgress::Description(const std::string& text, int units) {
  if (!active || !AcceptUnits(units)) return;
  if (text.size() > static_cast<size_t>(workdirLen)) currentDesc = text.substr(static_cast<size_t>(workdirLen));
  ShowDescription(text);
}

void FileTransferCountProgress::Update(int64_t position) {
  // A file of total 0 has no fraction: it shows as not started.
  float ratio = activeFileTotal > 0 ? static_cast<float>(position) / static_cast<float>(activeFileTotal) : 0.0f;
  if (progressBar) {
    // The bar is given an absolute place. In the second of 4 files, at position 50 of 200, that is
    // 25 + 100 = 125 of 400; a record would show 0.3125.
    progressBar->Set(static_cast<int64_t>(100 * ratio) + completedFileUnits);
    return;
  }
  CmdProgressFileTransferCount record;
  record.Progress = totalFileUnits > 0
                        ? (static_cast<float>(completedFileUnits) + 100 * ratio) / static_cast<float>(totalFileUnits)
                        : 0.0f;
  record.TotalFileCount = totalFileCount;
  record.ProcessedFileCount = completedFileCount;
  record.CurrentFile = currentDesc;
  PrintRecord(record);
}

// A finished file counts its full 100 units even if its last Update stopped short. A failed one
// adds nothing, so the next Update starts again from the finished files. Nothing is drawn here.
void FileTransferCountProgress::Done(bool failed) {
  if (failed) return;
  completedFileUnits += kUnitsPerFile;
  completedFileCount += 1;
}

FileTransferSizeProgress::FileTransferSizeProgress(const print::Output& o, int64_t total,
                                                   std::optional<print::ConsoleSink> console)
    : FileTransferProgressBase(o, total, print::ProgressBarOpts{.ShowBytes = true, .ShowCount = true},
                               std::move(console)),
      totalBytes(total) {}

void FileTransferSizeProgress::Init(int type) {
  // Update works with differences, so each file must start from 0; otherwise the first difference
  // of a new file would be measured from the end of the previous one.
  if (Accept(type)) activeFilePosition = 0;
}

void FileTransferSizeProgress::Description(const std::string& text, int units) {
  if (!active || !AcceptUnits(units)) return;
  currentFile = text;
  ShowDescription(text);
  // Chunk counts are no bytes: a chunked file adds nothing while it goes.
  currentMultiplier = units == Q7_PROGRESS_UNITS_KBYTES ? 1024 : units == Q7_PROGRESS_UNITS_MBYTES ? 1048576 : 0;
}

void FileTransferSizeProgress::Update(int64_t position) {
  // Positions are absolute within the file, so only the step since the last call is added. In
  // kilobytes, positions 64 and then 160 add 65536 and 98304 bytes, 163840 in all.
  int64_t delta = (position - activeFilePosition) * currentMultiplier;
  processedBytes += delta;
  activeFilePosition = position;
  if (progressBar) {
    progressBar->Add(delta);
    return;
  }
  CmdProgressFileTransferSize record;
  record.Progress = totalBytes > 0 ? static_cast<float>(processedBytes) / static_cast<float>(totalBytes) : 0.0f;
  record.TotalSize = totalBytes;
  record.CurrentFile = currentFile;
  record.CurrentFilePosition = activeFilePosition;
  record.CurrentFileSize = activeFileTotal;
  PrintRecord(record);
}

}  // namespace q7
