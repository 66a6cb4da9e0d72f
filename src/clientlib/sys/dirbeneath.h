// Paths named from outside (by the server), resolved beneath an open folder.
//
// Every component is looked up in the folder the previous one opened, never
// following a link and never climbing out: openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS where the kernel has it, else openat with O_NOFOLLOW |
// O_DIRECTORY one component at a time. Whatever is done to the file
// afterwards goes through the descriptor of the folder that holds it and
// the file's name there (the *at calls), so a folder renamed or replaced by
// a link after the lookup cannot redirect it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// An open folder, closed when its last owner lets go.
class DirHandle {
 public:
  explicit DirHandle(int fd);
  // shown: the name a person knows the folder (or entry) by (ShownName):
  // what a file object named in the folder is shown as.
  DirHandle(int fd, std::string shown);
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  int Fd() const { return fd; }

 private:
  int fd;
};

namespace dirbeneath {

// Longest relative path accepted: what could not be opened by its name is
// refused before anything is made for it.
constexpr size_t kMaxPath = 4095;
// Longest name of one component: what no file system takes is refused
// before any folder is made for it.
constexpr size_t kMaxName = 255;

// The components of a '/'-separated relative path, each one a name the
// kernel takes exactly as it stands: false when a component is empty
// (a doubled, leading or trailing slash), ".", "..", or holds a NUL byte
// (which a later system call would take as the end of the name) or is
// longer than a file system's name (kMaxName), or when the path is longer
// than kMaxPath or deeper than 256 components. The empty path is the folder
// itself (no components). The length of each component is its
// std::string's, never where a NUL falls. why, when given, receives in
// words for a person the fault of a part's form (empty, ".", a NUL, too
// long a name); a path that climbs, or is too long or too deep, leaves it
// as it was.
bool Split(std::string_view rel, std::vector<std::string>& parts, std::string* why = nullptr);

// Whether one component would be refused by Split, and why (null when it
// would not).
bool BadComponent(std::string_view part);
const char* WhyBad(std::string_view part);

// The name a person knows what fd opened by, given by the last handle made
// for that descriptor number (or NameDescriptor): "" when none. A name
// outlives its handle, so a failure reported after the handle went still
// names what it was about; the next descriptor of that number renames it.
std::string ShownName(int fd);
void NameDescriptor(int fd, std::string shown);

// Whether a link with this target, made in a folder depth levels below the
// root, leads to a place beneath the root whatever the tree holds: the
// target is relative, its ".." components all come first and are no more
// than depth, and the rest holds no "..", NUL or empty name (a "." or
// doubled slash is ignored). The named components after the leading ".."
// go into named. Each named component that is itself a link is one the
// user made or one judged by the same rule, so nothing on the way climbs.
bool LinkStaysBeneath(size_t depth, std::string_view target, std::vector<std::string>* named = nullptr);

// openat2 of rel beneath dir (RESOLVE_BENEATH always, with resolve's other
// flags), tried again while a rename races it (a few times). The
// descriptor, or -1 with errno set: ENOSYS on a kernel without openat2
// (remembered), EAGAIN when the race went on.
int OpenBeneath(int dir, const std::string& rel, unsigned long long flags, unsigned long long resolve);

// Whether two names are the same to a file system that folds ASCII case
// (".GIT" opens ".git" there). A NUL is a byte like any other: names
// that differ past it differ.
bool SameNameFolded(std::string_view a, std::string_view b);

// What a caller asks of each folder OpenDir walks into or makes. make,
// when given, makes a missing folder in place of mkdirat (0, or -1 with
// errno set: the caller judges it, and may undo it, as it likes). enter,
// when given, is asked of every folder opened on the way, with the folder
// that holds it, its name there, its own descriptor and that descriptor's
// status: false refuses the whole path (EACCES). With enter, the walk goes
// one component at a time.
struct Walker {
  std::function<int(int dirFd, const std::string& name)> make;
  std::function<bool(int dirFd, const std::string& name, int fd, const struct stat& st)> enter;
};

// Opens the folder reached by the first count parts beneath root, never
// through a link. With make, missing folders are made (mode 0777 less the
// umask, or by walker.make); when a later step fails, the folders made are
// removed again, each only while its name still leads to it. madeDirs,
// when given, receives a descriptor of each folder made, innermost first,
// opened as it was made (the caller's to close; -1 for one that could not
// be held). The descriptor, or -1 with errno set.
int OpenDir(int root, const std::vector<std::string>& parts, size_t count, bool make, const Walker& walker = {},
            std::vector<int>* madeDirs = nullptr);

// A folder that holds nothing and in which nothing can be made (a removed
// empty folder kept open): the stand-in for the folder of a path whose
// folders do not exist. Shared by the process; null when none could be made.
std::shared_ptr<DirHandle> AbsentDir();

}  // namespace dirbeneath
