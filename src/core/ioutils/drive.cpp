/*
 * Tells whether two paths lie in one mount of a file system that can share extents, so that a copy
 * between them can be a clone. Each path is resolved and matched against the mount table, which is
 * read afresh for each lookup. The second path is looked at only if the first one's file system
 * qualifies.
 */
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/builtins/throw.h"
#include "core/ioutils/internal.h"
#include "core/ioutils/ioutils.h"

namespace ioutils {

using builtins::ThrowErr;

namespace {

struct MountInfo {
  uint64_t FilesystemType = 0;  // statfs f_type
  detail::MountEntry Mount;
};

// File systems whose files can share extents (FICLONE), the case in which a
// copy inside one mount is a clone.
bool clonesFiles(uint64_t type) { return type == BTRFS_SUPER_MAGIC || type == XFS_SUPER_MAGIC; }

}  // namespace

namespace detail {
namespace {
// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The bound makes sure three digits follow; any other backslash is copied as it stands. For
    // \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// Matches whole path elements: /data holds /data and /data/x but not /data2. The root needs its
// own case, as the character after its slash is already part of a name.
bool isUnder(std::string_view path, std::string_view mountpoint) {
  if (mountpoint == "/") return true;
  if (path.substr(0, mountpoint.size()) != mountpoint) return false;
  return path.size() == mountpoint.size() || path[mountpoint.size()] == '/';
}
}  // namespace

// Compares text only, so path must be absolute and free of links.
MountEntry findMount(std::string_view path, std::string_view mountinfo) {
  MountEntry found;
  // The deepest mount point holding the path; of equal ones the later line,
  // which is mounted over the earlier.
  while (!mountinfo.empty()) {
    size_t newline = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, newline);
    mountinfo.remove_prefix(newline == std::string_view::npos ? mountinfo.size() : newline + 1);
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      size_t blank = line.find(' ');
      fields.push_back(line.substr(0, blank));
      if (blank == std::string_view::npos) break;
      line.remove_prefix(blank + 1);
    }
    // Field 4 is the mount point, and optional fields may start at index 6; a shorter line is
    // skipped.
    if (fields.size() < 7) continue;
    std::string mountpoint = unescapeMountField(fields[4]);
    // Both mount points are prefixes of the same path, so equal length means the same one, and the
    // strict comparison lets the later line win.
    if (!isUnder(path, mountpoint) || mountpoint.size() < found.Mountpoint.size()) continue;
    // The number of optional fields varies, so the type is found behind the lone dash: with one
    // such field the dash is at 7 and the type at 8.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    found.Mountpoint = std::move(mountpoint);
    found.FilesystemName = separator + 1 < fields.size() ? std::string(fields[separator + 1]) : std::string();
  }
  if (found.Mountpoint.empty()) found.Mountpoint.assign(1, '/');
  return found;
}

}  // namespace detail

namespace {

Result<MountInfo> getMountInfo(const AbsPath& path) {
  struct statfs fs;
  if (statfs(path.String().c_str(), &fs) != 0) return ThrowErr(Error::FromErrno(errno, "statfs", path.String()));
  MountInfo info;
  info.FilesystemType = uint64_t(fs.f_type);

  // The table lists real locations, so links must be resolved first. Like statfs above, realpath
  // fails for a path that does not exist.
  char resolved[PATH_MAX];
  if (!realpath(path.String().c_str(), resolved)) {
    return ThrowErr(Error::FromErrno(errno, "realpath", path.String()));
  }
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) return ThrowErr(Error::FromErrno(errno ? errno : ENOENT, "open", "/proc/self/mountinfo"));
  std::ostringstream table;
  table << mounts.rdbuf();
  info.Mount = detail::findMount(resolved, table.str());
  return info;
}

}  // namespace

Result<bool> PathsAreOnTheSameDrive(const AbsPath& path1, const AbsPath& path2) {
  auto first = getMountInfo(path1);
  if (!first.ok()) return ThrowErr(first.error());
  // A missing path2 goes unreported here, because the answer is already known.
  if (!clonesFiles(first->FilesystemType)) return false;
  auto second = getMountInfo(path2);
  if (!second.ok()) return ThrowErr(second.error());
  return first->Mount.Mountpoint == second->Mount.Mountpoint;
}

}  // namespace ioutils
