// Progress sinks of the server commands that move many files.
//
// The client library reports per transferred file: Init, Description,
// Total, any number of Updates, Done. The count sink shows files (100 units
// each, the position inside the current file moving within its 100); the
// size sink shows bytes. In the human format they drive a console bar; in
// the machine formats they print a progress envelope per update. They never
// stop a transfer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/builtins/error.h"
#include "core/builtins/record.h"
#include "core/print/print.h"
#include "core/print/progress_bar.h"
#include "q7/bridgeuser.h"

namespace q7 {

constexpr int Q7_PROGRESS_TYPE_SENDFILE = 0;
constexpr int Q7_PROGRESS_TYPE_RECVFILE = 1;
constexpr int Q7_PROGRESS_TYPE_FILESTRANS = 2;
constexpr int Q7_PROGRESS_TYPE_COMPUTATION = 3;
constexpr int Q7_PROGRESS_UNITS_UNSPECIFIED = 0;
constexpr int Q7_PROGRESS_UNITS_PERCENT = 1;
constexpr int Q7_PROGRESS_UNITS_FILES = 2;
constexpr int Q7_PROGRESS_UNITS_KBYTES = 3;
constexpr int Q7_PROGRESS_UNITS_MBYTES = 4;
constexpr int Q7_PROGRESS_UNITS_DELTAS = 5;
constexpr int64_t kUnitsPerFile = 100;

// What a server command's progress listener implements.
class Q7Progress {
 public:
  virtual ~Q7Progress() = default;
  virtual void Init(int type) = 0;
  virtual void Description(const std::string& text, int units) = 0;
  virtual void Total(int64_t total) = 0;
  virtual void Update(int64_t position) = 0;
  virtual void Done(bool failed) = 0;
};

// Hooks a listener to the bridge's progress calls for as long as it lives.
class Q7ProgressAdapter {
 public:
  explicit Q7ProgressAdapter(Q7Progress* listener);
  Q7BridgeProgress* Record() { return &record; }

 private:
  struct Hook : Q7BridgeProgress {
    Q7Progress* listener = nullptr;
  };
  Hook record;
};

struct CmdProgressFileTransferCount {
  static constexpr std::string_view kTypeName = "tavix.CmdProgressFileTransferCount";
  bool IsDeterminate = true;
  float Progress = 0;
  builtins::Int TotalFileCount = 0;
  builtins::Int ProcessedFileCount = 0;
  std::string CurrentFile;
  template <class V>
  void Fields(V& v) {
    v("IsDeterminate", "isDeterminate", IsDeterminate);
    v("Progress", "progress", Progress);
    v("TotalFileCount", "totalFileCount", TotalFileCount);
    v("ProcessedFileCount", "processedFileCount", ProcessedFileCount);
    v("CurrentFile", "currentFile", CurrentFile);
  }
};

struct CmdProgressFileTransferSize {
  static constexpr std::string_view kTypeName = "tavix.CmdProgressFileTransferSize";
  bool IsDeterminate = true;
  float Progress = 0;
  builtins::Int TotalSize = 0;
  std::string CurrentFile;
  builtins::Int CurrentFilePosition = 0;
  builtins::Int CurrentFileSize = 0;
  template <class V>
  void Fields(V& v) {
    v("IsDeterminate", "isDeterminate", IsDeterminate);
    v("Progress", "progress", Progress);
    v("TotalSize", "totalSize", TotalSize);
    v("CurrentFile", "currentFile", CurrentFile);
    v("CurrentFilePosition", "currentFilePosition", CurrentFilePosition);
    v("CurrentFileSize", "currentFileSize", CurrentFileSize);
  }
};

// The part both sinks share: the bar or the printer, the init label, the
// refusals.
class FileTransferProgressBase : public Q7Progress {
 public:
  void SetInitLabel(std::string label) { initLabel = std::move(label); }
  void SetMaxDescriptionLength(int n) { descMaxLen = n; }
  bool Active() const { return active; }
  // The first failure to write a record, kept: progress never stops a
  // transfer, the command reports it afterwards.
  const builtins::Error& WriteError() const { return writeError; }

 protected:
  FileTransferProgressBase(const print::Output& out, int64_t barTotal, print::ProgressBarOpts opts,
                           std::optional<print::ConsoleSink> console);
  // False for a refused type.
  bool Accept(int type);
  // False (and inactive) for units other than kilobytes and megabytes.
  bool AcceptUnits(int units);
  void Say(const std::string& text);
  // The bar shows the description without the working directory, cut to
  // the description limit.
  void ShowDescription(const std::string& text);
  template <class T>
  void PrintRecord(const T& record) {
    if (!exchange) return;
    builtins::Result<std::string> r = exchange->PrintThrottledProgress(out, record);
    if (!r.ok() && !writeError) writeError = r.error();
  }

  const print::Output& out;
  std::unique_ptr<print::ProgressBar> progressBar;
  std::optional<print::ExchangeProgress> exchange;
  bool active = false;
  std::string initLabel;
  int workdirLen = 0;
  int descMaxLen = 64;
  builtins::Error writeError;
};

class FileTransferCountProgress : public FileTransferProgressBase {
 public:
  FileTransferCountProgress(const print::Output& out, int64_t fileCount,
                            std::optional<print::ConsoleSink> console = std::nullopt);
  void TrimFilePathDescriptionLength(int n) { workdirLen = n; }
  void Init(int type) override;
  void Description(const std::string& text, int units) override;
  void Total(int64_t total) override { activeFileTotal = total; }
  void Update(int64_t position) override;
  void Done(bool failed) override;

 private:
  int64_t activeFileTotal = 0;
  int64_t totalFileUnits;
  int64_t totalFileCount;
  int64_t completedFileUnits = 0;
  int64_t completedFileCount = 0;
  std::string currentDesc;
};

class FileTransferSizeProgress : public FileTransferProgressBase {
 public:
  FileTransferSizeProgress(const print::Output& out, int64_t totalBytes,
                           std::optional<print::ConsoleSink> console = std::nullopt);
  void Init(int type) override;
  void Description(const std::string& text, int units) override;
  void Total(int64_t total) override { activeFileTotal = total; }
  void Update(int64_t position) override;
  void Done(bool) override {}
  int64_t ProcessedBytes() const { return processedBytes; }

 private:
  std::string currentFile;
  int64_t activeFileTotal = 0;
  int64_t activeFilePosition = 0;
  int64_t currentMultiplier = 1;
  int64_t processedBytes = 0;
  int64_t totalBytes;
};

// The text a bar shows for a description: without its first `prefix`
// characters, and cut to about `limit` characters keeping the path's end.
std::string TrimDescription(const std::string& text, int prefix, int limit);

}  // namespace q7
