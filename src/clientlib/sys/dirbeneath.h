// Paths named from outside (by the server), resolved beneath an open folder.
//
// Every component is looked up in the folder the previous one opened, never
// following a link and never climbing out: openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS where the kernel has it, else openat with O_NOFOLLOW |
// O_DIRECTORY one component at a time. Whatever is done to the file
// afterwards goes through the descriptor of the folder that holds it
// ("/proc/self/fd/N/name" reaches that folder itself, not whatever its
// former name leads to now), so a folder renamed or replaced by a link after
// the lookup cannot redirect it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// An open folder, closed when its last owner lets go.
class DirHandle {
 public:
  explicit DirHandle(int fd) : fd(fd) {}
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  int Fd() const { return fd; }
  // A name through which the kernel reaches this very folder, and one for
  // an entry in it.
  std::string Through() const;
  std::string Through(std::string_view name) const;

 private:
  int fd;
};

namespace dirbeneath {

// Longest relative path accepted: what could not be opened by its name is
// refused before anything is made for it.
constexpr size_t kMaxPath = 4095;

// The components of a '/'-separated relative path (empty ones and "."
// dropped); false when one is "..", or the path is longer than kMaxPath or
// deeper than 256 components.
bool Split(std::string_view rel, std::vector<std::string>& parts);

// Opens the folder reached by the first count parts beneath root, never
// through a link. With make, missing folders are made (mode 0777 less the
// umask); when a later step fails, the folders made are removed again.
// The descriptor, or -1 with errno set.
int OpenDir(int root, const std::vector<std::string>& parts, size_t count, bool make);

// A folder that holds nothing and in which nothing can be made (a removed
// empty folder kept open): the stand-in for the folder of a path whose
// folders do not exist. Shared by the process; null when none could be made.
std::shared_ptr<DirHandle> AbsentDir();

}  // namespace dirbeneath
