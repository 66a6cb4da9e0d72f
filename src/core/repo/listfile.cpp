/*
 * Splits, parses, reads and rewrites the text files of a repository. Reads go through
 * openRegularFile, which refuses anything but a regular file, and readFileWithFlags, which closes
 * the descriptor before returning. Both appends join the new lines to content already read and
 * hand the whole to writeWholeFile.
 */
#include "core/repo/listfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"

namespace repo {

using builtins::Throwf;
using builtins::ThrowErr;

// The lines are views into content, so the caller must keep that text alive while using them.
std::vector<std::string_view> splitListLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // For "a\nb" the last line ends at 3 and pos becomes 4, past the size, which ends the loop.
    // For "a\n" pos becomes 2, equal to the size, so no empty line follows.
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string_view> splitFields(std::string_view text, char sep) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (true) {
    size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) {
      // A separator at the end leaves pos equal to the size, where substr is still valid and gives
      // an empty field: "a:" splits into "a" and "".
      fields.push_back(text.substr(pos));
      return fields;
    }
    fields.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

bool parseDecimal(std::string_view text, int64_t* value) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // from_chars takes a "-" but no "+", so the plus is removed by hand; without this check "+-1"
    // would parse as -1.
    if (!text.empty() && text[0] == '-') return false;
  }
  if (text.empty()) return false;
  int64_t parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, 10);
  // The end must be reached too, or "0x10" would pass as 0. On failure *value is left untouched.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *value = parsed;
  return true;
}

Result<int> openRegularFile(const AbsPath& path, int flags, mode_t mode) {
  // Without O_NONBLOCK a FIFO put in a repository file's place would hold
  // the open until some other process writes to it.
  int fd = open(path.String().c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    int saved = errno;
    Error err = Error::FromErrno(saved, "open", path.String());
    if (saved == ENOENT) return err;
    return ThrowErr(err);
  }
  struct stat st;
  // The check is made on the open descriptor, not the path, so it covers the very file that will
  // be read.
  if (fstat(fd, &st) != 0) {
    // The error is built before close, which may change errno.
    Error err = Error::FromErrno(errno, "stat", path.String());
    close(fd);
    return ThrowErr(err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Throwf("cannot open {}: it is not a regular file; move it away and run the command again", path.String());
  }
  return fd;
}

Result<std::string> readFileWithFlags(const AbsPath& path, int flags) {
  // Only O_CREAT is carried over from the caller's flags, so O_TRUNC cannot empty the file before
  // it is read.
  int openFlags = (flags & O_CREAT) | (flagsWrite(flags) ? O_RDWR : O_RDONLY);
  Result<int> fd = openRegularFile(path, openFlags, 0644);
  if (!fd.ok()) return fd.error().IsNotExist() ? fd.error() : ThrowErr(fd.error());
  auto content = utils::ReadFd(*fd, path.String());
  close(*fd);
  if (!content.ok()) return ThrowErr(content.error());
  return content;
}

Result<std::string> readListFile(const AbsPath& path) {
  Result<std::string> content = readFileWithFlags(path, O_RDONLY);
  if (content.ok()) return content;
  if (!content.error().IsNotExist()) return ThrowErr(content.error());
  // Created for the next reader; a reader that cannot create it still reads
  // an empty list.
  int fd = open(path.String().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) close(fd);
  return std::string();
}

Error writeWholeFile(const AbsPath& path, std::string_view content, bool fsync, mode_t mode) {
  return ThrowErr(ioutils::WriteFileAtomic(path, content, fsync, mode));
}

namespace {
// Lines appended to a file whose last line lacks its line end would run into
// it; that line gets its line end first.
std::string joinLines(std::string content, std::string_view lines) {
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  content.append(lines);
  return content;
}
}  // namespace

Error appendToFile(const AbsPath& path, std::string_view text, bool create, bool fsync) {
  Result<std::string> content = readFileWithFlags(path, O_RDONLY);
  if (!content.ok()) {
    if (!create || !content.error().IsNotExist()) return ThrowErr(content.error());
    content = std::string();
  }
  return writeWholeFile(path, joinLines(std::move(*content), text), fsync);
}

Error ListFile::Append(std::string_view lines) {
  if (!writable_) return Throwf("cannot append to {}: it was opened for reading only", path_.String());
  std::string next = joinLines(content_, lines);
  // The kept content changes only after a successful write, so lines from a failed append do not
  // turn up in the next one. The file is not read again here: changes made to it since it was read
  // are overwritten.
  if (Error err = writeWholeFile(path_, next, true)) return err;
  content_ = std::move(next);
  return {};
}

}  // namespace repo
