// Helpers shared by the files of this package; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "core/builtins/fd.h"
#include "core/ioutils/ioutils.h"

namespace ioutils::detail {

// Logical CPUs this process may run on (its affinity mask), at least 1.
int usableCpuCount();

// lstat of path as FileInfo; the error is untraced ("lstat <path>: ...").
Error lstatInfo(const AbsPath& path, FileInfo* info);

using builtins::Fd;

// Sixteen lower-case hexadecimal digits for a temporary file's name, from a
// per-thread sequence seeded once from the system's entropy.
std::string randomSuffix();

// A new file with a unique hidden name in the folder of dst, opened for
// writing. Until Commit renames it onto dst, destruction removes it, so no
// partial file is ever left behind.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Discard(); }

  // mode is applied before the umask.
  Error Create(const AbsPath& dst, mode_t mode);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the file (fsync first when asked) and renames it onto dst.
  Error Commit(bool fsync);
  void Discard();

 private:
  Fd fd_;
  std::string path_;
  std::string dst_;
};


struct MountEntry {
  std::string FilesystemName;
  std::string Mountpoint;
};

// The mount of /proc/self/mountinfo (its text given) that holds path, a path
// without links; "/" when none does.
MountEntry findMount(std::string_view path, std::string_view mountinfo);

}  // namespace ioutils::detail
