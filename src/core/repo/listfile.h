// Reading and writing the text files of the common folder.
//
// Every file is written whole: a temporary file in the same folder, then a
// rename, so a reader never sees half a file and a crash never leaves a torn
// last line. "Appending" therefore reads the file, adds the new lines and
// writes it whole again.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/builtins/throw.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace repo {

using builtins::AbsPath;
using builtins::Error;
using builtins::Result;

// Lines of a list file: split at "\n", a "\r" before the "\n" dropped, no
// empty line after a final "\n". Lines of any length are taken whole: a line
// cut short would silently read as another record, or end the list early.
std::vector<std::string_view> splitListLines(std::string_view content);

// Splits at every occurrence of sep; "" gives one empty field.
std::vector<std::string_view> splitFields(std::string_view text, char sep);

// A decimal 64-bit integer with an optional sign and nothing else around it.
bool parseDecimal(std::string_view text, int64_t* value);

// Opens a repository file with flags (O_NONBLOCK and O_CLOEXEC added), never
// waiting on a FIFO, and refuses anything but a regular file with a clear
// error. A missing file gives the platform's plain not-exist error.
Result<int> openRegularFile(const AbsPath& path, int flags, mode_t mode = 0644);

// Opens path with flags (O_CLOEXEC added, new files get mode 0644 before the
// umask), reads it whole and closes it. Failures are traced, except that a
// missing file gives the platform's plain not-exist error.
Result<std::string> readFileWithFlags(const AbsPath& path, int flags);

// Reads a list file that comes into being with its first read: a missing file
// reads as empty and is created empty where that can be done. Reading needs
// no write access, so a command that only reads works on a read-only or full
// common folder. Failures are traced.
Result<std::string> readListFile(const AbsPath& path);

// Writes the file whole; fsync for files whose loss loses the user's data.
Error writeWholeFile(const AbsPath& path, std::string_view content, bool fsync, mode_t mode = 0644);

// Appends text (whole lines) to the file, creating it when missing and create
// is set; the file is rewritten whole.
Error appendToFile(const AbsPath& path, std::string_view text, bool create, bool fsync);

// A list file read whole and kept for appending: the open-file hand-over of
// the stage receipt and the include list. It holds no descriptor; Append
// writes the content read plus the new lines whole.
class ListFile {
 public:
  ListFile() = default;
  ListFile(AbsPath path, std::string content, bool writable)
      : path_(std::move(path)), content_(std::move(content)), writable_(writable) {}

  const AbsPath& Path() const { return path_; }
  const std::string& Content() const { return content_; }
  // Adds whole lines (each ending in "\n") and writes the file.
  Error Append(std::string_view lines);

 private:
  AbsPath path_;
  std::string content_;
  bool writable_ = false;
};

// Decodes the JSON text of a repository file into a record, ignoring unknown
// keys; text nested deeper than utils::kMaxDocumentDepth is refused. Errors
// read "cannot decode <what> <path>: <why>".
template <class T>
Error decodeJsonFile(std::string_view what, const AbsPath& path, std::string_view text, T& value) {
  if (!utils::JsonNestingWithin(text)) {
    return builtins::Throwf("cannot decode {} {}: nested deeper than {} levels", what, path.String(),
                            utils::kMaxDocumentDepth);
  }
  utils::Json json = utils::Json::parse(text, nullptr, false);
  if (json.is_discarded()) return builtins::Throwf("cannot decode {} {}: not valid JSON", what, path.String());
  if (Error err = utils::FromJson(json, value)) {
    return builtins::Throwf("cannot decode {} {}: {}", what, path.String(), err);
  }
  return {};
}

// Whether open flags ask for any kind of writing.
inline bool flagsWrite(int flags) { return (flags & (O_WRONLY | O_RDWR | O_APPEND)) != 0; }

}  // namespace repo
