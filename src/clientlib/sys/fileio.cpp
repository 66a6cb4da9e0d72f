#include "clientlib/sys/fileio.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/datetime.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/pathsys.h"

// The system call number of fchmodat2 (Linux 6.6), for C libraries whose
// headers predate it.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

int FileIO::global_umask = -1;

namespace {

std::once_flag umaskOnce;

// Whether `inner` lies below `outer` as a path: outer, then '/', then more.
bool IsPathPrefix(const StrPtr& outer, const StrPtr& inner) {
  int n = outer.Length();
  if (n == 0 || inner.Length() <= n) return false;
  if (std::memcmp(outer.Text(), inner.Text(), n) != 0) return false;
  return outer.Text()[n - 1] == '/' || inner.Text()[n] == '/';
}

// Opens a regular file or directory only to read or change its flags or
// attributes; other kinds (devices, fifos) are never opened for this, and
// what is opened is what was judged. An unreadable file is opened to write
// (without truncating) when write is set.
int OpenForFlags(int dir, const char* name, bool write = false) {
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -1;
  int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = openat(dir, name, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES && write && S_ISREG(st.st_mode)) fd = openat(dir, name, O_WRONLY | flags);
  struct stat opened {};
  if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// The mode change of fchmodat, by the kernel's own call where it takes
// flags (a link at the name then fails instead of passing the change on).
int ChmodAt(int dir, const char* name, mode_t m, int flags) {
  static std::atomic<bool> noFchmodat2{false};
  if (flags != 0 && !noFchmodat2.load(std::memory_order_relaxed)) {
    long got = syscall(SYS_fchmodat2, dir, name, m, flags);
    if (got == 0 || errno != ENOSYS) return got == 0 ? 0 : -1;
    noFchmodat2.store(true, std::memory_order_relaxed);
  }
  return fchmodat(dir, name, m, flags);
}

// Whether a directory holds more than one object, counted down through
// chains of single sub-directories; any failure counts as more.
bool HoldsMoreThanOne(const StrPtr& dir, int depth = 0) {
  if (depth > 256) return true;
  FileIOBinary d;
  d.Set(dir);
  Error e;
  std::unique_ptr<StrArray> names(d.ScanDir(&e));
  if (e.Test() || !names) return true;
  if (names->Count() > 1) return true;
  if (names->Count() == 0) return false;
  StrBuf child(dir);
  child.Append("/", 1);
  child.Append(names->Get(0));
  struct stat st {};
  if (lstat(child.Text(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  return HoldsMoreThanOne(child, depth + 1);
}

}  // namespace

// FileIO

FileIO::FileIO() {
  std::call_once(umaskOnce, [] {
    mode_t old = umask(0);
    umask(old);
    global_umask = static_cast<int>(old);
  });
}

FileIO::~FileIO() = default;

bool FileIO::IsImmutable(const char* path, bool follow) { return IsImmutableAt(AT_FDCWD, path, follow); }

bool FileIO::ClearImmutable(const char* path) { return ClearImmutableAt(AT_FDCWD, path); }

bool FileIO::IsImmutableAt(int dir, const char* path, bool follow) {
  // The file system reports the flag with the file's status where it can;
  // only where it does not is the file opened to ask.
  struct statx sx {};
  int got = statx(dir, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_MODE, &sx);
  if (got == 0 && (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE)) {
    return (sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
  }
  // Nothing there (a rename's new name, usually): nothing to open and ask.
  if (got != 0 && errno == ENOENT) return false;
  int fd = OpenForFlags(dir, path);
  if (fd < 0) return false;
  int flags = 0;
  bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
  close(fd);
  return immutable;
}

bool FileIO::ClearImmutableAt(int dir, const char* path, const struct stat* same) {
  int fd = OpenForFlags(dir, path);
  struct stat st {};
  if (fd >= 0 && same && (fstat(fd, &st) != 0 || st.st_dev != same->st_dev || st.st_ino != same->st_ino)) {
    close(fd);
    return false;
  }
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

bool FileIO::StatusOf(struct stat& st) {
  return fstatat(AtDir(), AtName(), &st, noFollowLinks ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

int FileIO::Stat() {
  struct stat st {};
  if (fstatat(AtDir(), AtName(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  int bits = 0;
  if (S_ISLNK(st.st_mode)) {
    bits |= FSS_SYMLINK;
    // Where a link leads is asked only by an object that follows links.
    if (noFollowLinks || !StatusOf(st)) return FSS_SYMLINK;
  }
  bits |= FSS_EXISTS;
  if (st.st_mode & S_IWUSR) bits |= FSS_WRITEABLE;
  if (st.st_mode & S_IXUSR) bits |= FSS_EXECUTABLE;
  if (S_ISDIR(st.st_mode)) bits |= FSS_DIRECTORY;
  if (!S_ISREG(st.st_mode)) bits |= FSS_SPECIAL;
  if (st.st_size == 0) bits |= FSS_EMPTY;
  if ((bits & FSS_WRITEABLE) && IsImmutableAt(AtDir(), AtName(), true)) bits &= ~FSS_WRITEABLE;
  return bits;
}

int FileIO::GetOwner() {
  struct stat st {};
  if (!StatusOf(st)) return 0;
  return static_cast<int>(st.st_uid);
}

bool FileIO::HasOnlyPerm(FilePerm perm) {
  struct stat st {};
  if (!StatusOf(st)) return false;
  mode_t want = 0;
  switch (perm) {
    case FPM_RO:
      want = 0444;
      break;
    case FPM_RW:
      want = 0666;
      break;
    case FPM_ROO:
      want = 0400;
      break;
    case FPM_RXO:
      want = 0500;
      break;
    case FPM_RWO:
      want = 0600;
      break;
    case FPM_RWXO:
      want = 0700;
      break;
  }
  return (st.st_mode & 07777) == want;
}

int64_t FileIO::StatModTime() {
  struct stat st {};
  if (!StatusOf(st)) return 0;
  return DateTime::Centralize(st.st_mtime);
}

int64_t FileIO::StatAccessTime() {
  struct stat st {};
  if (!StatusOf(st)) return 0;
  return DateTime::Centralize(st.st_atime);
}

void FileIO::StatModTimeHP(DateTimeHighPrecision* t) { *t = DateTimeHighPrecision(StatModTime(), 0); }

void FileIO::Truncate(offL_t offset, Error* e) {
  if (!(Stat() & FSS_EXISTS)) return;
  // Through a descriptor opened without following a link at the last
  // element: truncation writes.
  int fd = openat(AtDir(), AtName(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 || ftruncate(fd, offset) != 0) {
    e->Sys("truncate", Name());
    if (fd >= 0) close(fd);
    return;
  }
  close(fd);
}

void FileIO::Truncate(Error* e) {
  if (!(Stat() & FSS_EXISTS)) return;
  Error first;
  Truncate(0, &first);
  if (!first.Test()) return;
  int fd = openat(AtDir(), AtName(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    e->Sys("truncate", Name());
    return;
  }
  close(fd);
}

void FileIO::Unlink(Error* e) {
  // Only a real file is made writable first: changing the mode of a link
  // would change the file it points at, wherever that is.
  struct stat st {};
  if (fstatat(AtDir(), AtName(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) Chmod(FPM_RW, nullptr);
  if (path.Length() == 0) return;
  if (unlinkat(AtDir(), AtName(), 0) != 0 && e) e->Sys("unlink", Name());
}

mode_t FileIO::PermModeOf(FileSysType type, FilePerm perm) {
  mode_t base = (type & FST_M_EXEC) ? 0777 : 0666;
  mode_t m = base;
  switch (perm) {
    case FPM_RO:
      m = base & 0555;
      break;
    case FPM_RW:
      m = base;
      break;
    case FPM_ROO:
      m = base & 0511;
      break;
    case FPM_RXO:
      m = 0500;
      break;
    case FPM_RWO:
      m = 0600;
      break;
    case FPM_RWXO:
      m = 0700;
      break;
  }
  return m & ~static_cast<mode_t>(global_umask < 0 ? 0 : global_umask);
}

namespace {

// A mode change of the entry itself when noFollow (a link there then fails
// instead of passing the change to what it leads to).
int ChangeMode(int dir, const char* name, mode_t m, bool noFollow) {
  return ChmodAt(dir, name, m, noFollow ? AT_SYMLINK_NOFOLLOW : 0);
}

// utimes, of the entry itself when noFollow.
int ChangeTimes(int dir, const char* name, const struct timeval tv[2], bool noFollow) {
  struct timespec ts[2];
  for (int i = 0; i < 2; ++i) {
    ts[i].tv_sec = tv[i].tv_sec;
    ts[i].tv_nsec = tv[i].tv_usec * 1000;
  }
  return utimensat(dir, name, ts, noFollow ? AT_SYMLINK_NOFOLLOW : 0);
}

}  // namespace

namespace {

// The name in /proc the kernel resolves to the very file open as fd, for a
// kernel without the calls that take the descriptor itself.
std::string SelfName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

int FileIO::ChangeModeOf(int fd, mode_t m) {
  if (fchmod(fd, m) == 0) return 0;
  if (errno != EBADF) return -1;
  // A path descriptor takes no fchmod: the change goes to the entry the
  // descriptor is, by the call that takes an empty name.
  int got = ChmodAt(fd, "", m, AT_EMPTY_PATH);
  if (got == 0 || (errno != EINVAL && errno != ENOSYS)) return got;
  // A kernel older than that call: the descriptor's own name in /proc,
  // which the kernel resolves to this very file and nothing else.
  return fchmodat(AT_FDCWD, SelfName(fd).c_str(), m, 0);
}

int FileIO::ChangeTimesOf(int fd, const struct timespec ts[2]) {
  int got = utimensat(fd, "", ts, AT_EMPTY_PATH);
  if (got == 0 || errno != EINVAL) return got;
  return utimensat(AT_FDCWD, SelfName(fd).c_str(), ts, 0);
}

// Whether a change of mode or times must not reach the file: it is shared
// under another name (more than one link), which may lie anywhere.
bool FileIO::SharedElsewhere(Error* e, const char* op) {
  if (!serverNamed) return false;
  struct stat st {};
  if (!StatusOf(st) || !S_ISREG(st.st_mode) || st.st_nlink <= 1) return false;
  errno = EMLINK;
  if (e) e->Sys(op, Name());
  return true;
}

void FileIO::Chmod(FilePerm perm, Error* e) {
  if ((type & FST_MASK) == FST_SYMLINK) return;
  if (SharedElsewhere(e, "chmod")) return;
  mode_t m = PermMode(perm);
  if (ChangeMode(AtDir(), AtName(), m, noFollowLinks) == 0) return;
  int err = errno;
  if (ClearImmutableAt(AtDir(), AtName())) {
    if (ChangeMode(AtDir(), AtName(), m, noFollowLinks) == 0) return;
    err = errno;
  }
  // The report names the failure of the change, not of the flag.
  errno = err;
  if (e) e->Sys("chmod", Name());
}

namespace {

// Access time now, modification time t: what a received file is given.
void TimesFor(long long t, struct timeval tv[2]) {
  gettimeofday(&tv[0], nullptr);
  tv[1].tv_sec = static_cast<time_t>(DateTime::Localize(t));
  tv[1].tv_usec = 0;
}

}  // namespace

void FileIO::ChmodTime(long long t, Error* e) {
  if (SharedElsewhere(e, "utime")) return;
  struct timeval tv[2]{};
  TimesFor(t, tv);
  if (ChangeTimes(AtDir(), AtName(), tv, noFollowLinks) != 0) e->Sys("utime", Name());
}

void FileIO::ChmodTime(Error* e) {
  if (modTime != 0) ChmodTime(modTime, e);
}

void FileIO::ChmodTimeHP(const DateTimeHighPrecision& t, Error* e) {
  if (SharedElsewhere(e, "utimes")) return;
  struct timeval tv[2]{};
  tv[0].tv_sec = static_cast<time_t>(t.Seconds());
  tv[0].tv_usec = t.Nanos() / 1000;
  tv[1] = tv[0];
  if (ChangeTimes(AtDir(), AtName(), tv, noFollowLinks) != 0) e->Sys("utimes", Name());
}

int FileIO::OsRename(StrPtr* source, StrPtr* target, FileSys*) { return rename(source->Text(), target->Text()); }

void FileIO::Rename(FileSys* target, Error* e) {
  StrBuf source(path);
  StrBuf dest(*target->Path());
  // An entry of a held folder moves by its folder and name, never by the
  // path text it is shown as.
  bool held = IsHeld() || target->IsHeld();
  auto move = [&] {
    return held ? renameat(AtDir(), AtName(), target->AtDir(), target->AtName()) : OsRename(&source, &dest, this);
  };
  if (move() == 0) {
    ClearDeleteOnClose();
    return;
  }
  // An immutable file on either side refuses the rename (EPERM); only then
  // are the flags asked for and cleared, and the rename tried again. Most
  // renames (a temporary file of our own onto its real name) need neither.
  if (errno == EPERM || errno == EACCES) {
    int err = errno;
    bool cleared = false;
    for (const FileSys* f : {static_cast<const FileSys*>(this), static_cast<const FileSys*>(target)}) {
      if (IsImmutableAt(f->AtDir(), f->AtName())) cleared = ClearImmutableAt(f->AtDir(), f->AtName()) || cleared;
    }
    if (cleared && move() == 0) {
      ClearDeleteOnClose();
      return;
    }
    if (!cleared) errno = err;
  }
  // The fall-backs are for one path lying inside the other as a directory
  // (a file becoming a directory of its own name, or the reverse); a path
  // that merely contains the other's text is no such case. A file the
  // server named never takes them: the file services make those moves
  // themselves through the folders they hold, and the text an entry of a
  // held folder is shown by says nothing of the tree.
  bool sourceShorter = source.Length() < dest.Length();
  if (serverNamed || held || (!IsPathPrefix(source, dest) && !IsPathPrefix(dest, source))) {
    e->Sys("rename", dest.Text());
    return;
  }
  StrBuf currentName(source);
  if (sourceShorter) {
    RenameSourceSubstrInTargetSubdir(currentName, target, e);
  } else {
    RenameTargetSubStrSubdirInSource(currentName, target, e);
  }
  if (e->Test()) return;
  if (OsRename(&currentName, &dest, this) == 0) {
    ClearDeleteOnClose();
    return;
  }
  e->Sys("rename", dest.Text());
  if (!(currentName == source)) UndoFallback(sourceShorter, currentName, source, dest);
}

void FileIO::UndoFallback(bool sourceShorter, const StrBuf& currentName, const StrBuf& source, const StrBuf& target) {
  if (sourceShorter) {
    // Remove the directories made for the target, down to the source's name.
    PathUNIX dir;
    dir.Set(target);
    while (dir.ToParent(nullptr) && dir.Length() >= source.Length()) {
      if (rmdir(dir.Text()) != 0) break;
    }
  } else {
    Error ignored;
    MkDir(source, &ignored);
  }
  rename(currentName.Text(), source.Text());
}

void FileIO::RenameSourceSubstrInTargetSubdir(StrBuf& currentName, FileSys* target, Error* e) {
  StrBuf dest(*target->Path());
  if (!IsPathPrefix(path, dest)) return;
  StrBuf source(path);
  char temp[64];
  TempName(temp);
  StrBuf moved(currentName);
  moved.Append(temp);
  if (OsRename(&source, &moved, this) != 0) {
    e->Set(MsgSupp::RenameTempFailed) << moved;
    return;
  }
  currentName.Set(moved);
  MkDir(dest, e);
  if (e->Test()) {
    e->Set(MsgSupp::RenameMkdirFailed) << source;
    UndoFallback(true, currentName, source, dest);
    currentName.Set(source);
  }
}

void FileIO::RenameTargetSubStrSubdirInSource(StrBuf& currentName, FileSys* target, Error* e) {
  StrBuf dest(*target->Path());
  StrBuf source(path);
  struct stat st {};
  if (stat(dest.Text(), &st) != 0 || !S_ISDIR(st.st_mode) || !IsPathPrefix(dest, source)) return;
  {
    FileIOBinary dir;
    dir.Set(dest);
    std::unique_ptr<StrArray> names(dir.ScanDir(e));
    if (e->Test() || !names) {
      e->Set(MsgSupp::RenameDirSearchFailed) << dest;
      return;
    }
  }
  if (HoldsMoreThanOne(dest)) {
    e->Set(MsgSupp::RenameDirNotEmpty) << dest;
    return;
  }
  char temp[64];
  TempName(temp);
  StrBuf moved(dest);
  moved.Append(temp);
  if (OsRename(&source, &moved, this) != 0) {
    e->Set(MsgSupp::RenameTempFailed) << moved;
    return;
  }
  currentName.Set(moved);
  RmDir(source, e);
  struct stat after {};
  if (e->Test() || lstat(dest.Text(), &after) == 0) {
    if (!e->Test()) {
      // RmDir stops silently where it cannot remove; the target must go.
      errno = ENOTEMPTY;
      e->Sys("rmdir", dest.Text());
    }
    e->Set(MsgSupp::RenameRmdirFailed) << source;
    UndoFallback(false, currentName, source, dest);
    currentName.Set(source);
  }
}

namespace {

// The attributes of an entry of a held folder are reached through a
// descriptor of the very file its name leads to (a regular file or a
// folder, never through a link); a path's through the path. -1 on failure.
class AttrTarget {
 public:
  AttrTarget(const FileSys& f, bool write) : path(f.IsHeld() ? nullptr : f.Name()) {
    if (!path) fd = OpenForFlags(f.AtDir(), f.AtName(), write);
  }
  ~AttrTarget() {
    if (fd >= 0) close(fd);
  }
  AttrTarget(const AttrTarget&) = delete;
  AttrTarget& operator=(const AttrTarget&) = delete;
  int Set(const char* name, const void* value, size_t size) {
    return path ? lsetxattr(path, name, value, size, 0) : fd < 0 ? -1 : fsetxattr(fd, name, value, size, 0);
  }
  int Remove(const char* name) { return path ? lremovexattr(path, name) : fd < 0 ? -1 : fremovexattr(fd, name); }
  ssize_t Get(const char* name, void* value, size_t size) {
    return path ? getxattr(path, name, value, size) : fd < 0 ? -1 : fgetxattr(fd, name, value, size);
  }
  ssize_t List(char* names, size_t size) {
    return path ? listxattr(path, names, size) : fd < 0 ? -1 : flistxattr(fd, names, size);
  }

 private:
  const char* path;
  int fd = -1;
};

}  // namespace

void FileIO::SetExtendedAttribute(StrPtr* name, StrPtr* value, Error* e) {
  StrBuf full("user.");
  full.Append(name);
  AttrTarget at(*this, true);
  if (value && value->Length() > 0) {
    if (at.Set(full.Text(), value->Text(), static_cast<size_t>(value->Length())) != 0 && e) e->Sys("setxattr", Name());
  } else {
    if (at.Remove(full.Text()) != 0 && e) e->Sys("removexattr", Name());
  }
}

void FileIO::SetExtendedAttributes(StrDict* attrs, Error* e) {
  StrRef var, val;
  for (int i = 0; attrs->GetVar(i, var, val); ++i) {
    SetExtendedAttribute(&var, &val, e);
    if (e && e->Test()) return;
  }
}

void FileIO::GetExtendedAttribute(StrPtr* name, StrBuf* value, Error* e) {
  value->Clear();
  StrBuf full("user.");
  full.Append(name);
  size_t size = 1024;
  AttrTarget at(*this, false);
  for (;;) {
    std::unique_ptr<char[]> buf(new char[size]);
    ssize_t n = at.Get(full.Text(), buf.get(), size);
    if (n > 0) {
      value->Set(buf.get(), static_cast<int>(n));
      return;
    }
    if (n < 0 && errno == ERANGE && size < (1u << 26)) {
      size *= 2;
      continue;
    }
    if (n == 0) errno = ENODATA;
    if (e) e->Sys("getxattr", Name());
    return;
  }
}

void FileIO::GetExtendedAttributes(StrBufDict* attrs, Error* e) {
  attrs->Clear();
  size_t size = 1024;
  std::unique_ptr<char[]> names;
  ssize_t n;
  AttrTarget at(*this, false);
  for (;;) {
    names.reset(new char[size]);
    n = at.List(names.get(), size);
    if (n >= 0) break;
    if (errno == ERANGE && size < (1u << 26)) {
      size *= 2;
      continue;
    }
    if (e) e->Sys("listxattr", Name());
    return;
  }
  for (ssize_t i = 0; i < n;) {
    const char* full = names.get() + i;
    size_t len = strnlen(full, static_cast<size_t>(n - i));
    i += static_cast<ssize_t>(len) + 1;
    if (len <= 5 || std::strncmp(full, "user.", 5) != 0) continue;
    StrRef name(full + 5, static_cast<int>(len - 5));
    StrBuf value;
    Error own;
    GetExtendedAttribute(&name, &value, &own);
    if (own.GetSeverity() <= E_INFO) attrs->SetVar(name, value);
  }
}

// FileIOBinary

const FileIOBinary::OpenMode FileIOBinary::openModes[4] = {
    {"open for read", O_RDONLY, O_RDONLY, 0},
    {"open for write", O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND, 1},
    {"open for read/write", O_RDWR | O_CREAT, O_RDWR | O_CREAT | O_APPEND, 1},
    {"open for untranslated write", O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND, 1},
};

FileIOBinary::~FileIOBinary() {
  Deregister();
  Cleanup();
}

void FileIOBinary::Open(FileOpenMode m, Error* e) {
  lastOSError = 0;
  isStd = 0;
  mode = m;
  if (delegate) {
    delegate->Open(&path, m, e);
    return;
  }
  if (path == "-" && !IsHeld()) {
    int standard = openModes[m].standard;
    if (m != FOM_READ) fflush(stdout);
    checkStdio(standard);
    fd = standard;
    isStd = 1;
    tellpos = 0;
    return;
  }
  int flags = openModes[m].bflags;
  if (type & FST_M_EXCL) flags |= O_EXCL;
  OpenWithFlags(m, flags, e);
}

void FileIOBinary::OpenWithFlags(FileOpenMode m, int flags, Error* e) {
  if (fd >= 0 && !isStd) close(fd);
  fd = -1;
  knownModTime = 0;
  flags |= O_CLOEXEC;
  bool writes = (flags & O_ACCMODE) != O_RDONLY;
  if (writes || noFollowLinks) flags |= O_NOFOLLOW;
  bool regularOnly = (serverNamed || heldFile) && !writes;
  if (regularOnly) flags |= O_NONBLOCK;
  if (writes && tempUnclaimed && (flags & O_CREAT)) flags |= O_EXCL;
  // Owner-only files are never readable by others, not even while written.
  mode_t createMode = (perms == FPM_ROO || perms == FPM_RXO || perms == FPM_RWO || perms == FPM_RWXO) ? 0600 : 0666;
  auto openIn = [flags, createMode](int dir, const char* name) {
    int made;
    do {
      made = openat(dir, name, flags, createMode);
    } while (made < 0 && errno == EINTR);
    return made;
  };
  // What an open may create is recorded for an interrupt's clean-up.
  int opened = (flags & O_CREAT) ? CreateEntry(openIn) : openIn(AtDir(), AtName());
  if (opened < 0) {
    lastOSError = errno;
    e->Sys(openModes[m].modeName, Name());
    if ((flags & O_CREAT) && (flags & O_EXCL)) ClearDeleteOnClose();
    return;
  }
  if (regularOnly) {
    struct stat st {};
    bool regular = fstat(opened, &st) == 0 && S_ISREG(st.st_mode);
    // Read only what the lookup found: a file that took its name since
    // is another file, whatever it holds.
    bool other = regular && heldFile && (static_cast<uint64_t>(st.st_dev) != heldDev ||
                                         static_cast<uint64_t>(st.st_ino) != heldIno);
    if (!regular || other) {
      close(opened);
      lastOSError = errno = other ? ESTALE : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      e->Sys(openModes[m].modeName, Name());
      return;
    }
    fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  }
  fd = checkFd(opened);
  if (flags & O_CREAT) tempUnclaimed = 0;
  tellpos = 0;
}

bool FileIOBinary::PassesDiskCap(int len, Error* e) {
  offL_t at = delegate ? delegated : tellpos;
  if (diskCap < 0 || at + len <= diskCap) return false;
  diskCapHit = true;
  errno = EFBIG;
  e->Sys("write", Name());
  return true;
}

void FileIOBinary::Write(const char* buf, int len, Error* e) {
  if (PassesDiskCap(len, e)) return;
  if (delegate) {
    delegated += len;
    delegate->Write(buf, len, e);
    if (!e->Test()) FeedChecksum(buf, len);
    return;
  }
  while (len > 0) {
    ssize_t n = write(fd, buf, static_cast<size_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress would lose the rest of the bytes.
      if (n == 0) errno = ENOSPC;
      e->Sys("write", Name());
      return;
    }
    tellpos += n;
    FeedChecksum(buf, static_cast<int>(n));
    buf += n;
    len -= static_cast<int>(n);
  }
}

int FileIOBinary::Read(char* buf, int len, Error* e) {
  if (delegate) return delegate->Read(buf, len, e);
  ssize_t n;
  do {
    n = read(fd, buf, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    e->Sys("read", Name());
    return -1;
  }
  tellpos += n;
  if (n > 0) FeedChecksum(buf, static_cast<int>(n));
  return static_cast<int>(n);
}

void FileIOBinary::Close(Error* e) {
  if (delegate) {
    delegate->Close(e);
    return;
  }
  if (isStd) {
    fd = -1;
    isStd = 0;
    return;
  }
  if (fd < 0) return;
  if (type & FST_M_SYNC) Fsync(e);
  // A written file gets its time and mode through the descriptor, which
  // names the very file written without walking its path again; its
  // modification time is read there too. A mode the descriptor cannot
  // take (an immutable file) is set by name after the close, where the
  // flag can be cleared.
  bool written = mode == FOM_WRITE;
  bool modeSet = false;
  knownModTime = 0;
  if (written) {
    if (modTime != 0) {
      struct timeval tv[2]{};
      TimesFor(modTime, tv);
      if (futimes(fd, tv) != 0) e->Sys("utime", Name());
    }
    modeSet = (type & FST_MASK) == FST_SYMLINK || fchmod(fd, PermMode(perms)) == 0;
    struct stat st {};
    if (fstat(fd, &st) == 0) knownModTime = DateTime::Centralize(st.st_mtime);
  }
  if (close(fd) != 0) e->Sys("close", Name());
  fd = -1;
  if (written && !modeSet) Chmod(perms, e);
}

int64_t FileIOBinary::KnownModTime() { return knownModTime ? knownModTime : StatModTime(); }

offL_t FileIOBinary::GetSize() {
  struct stat st {};
  if (fd >= 0 ? fstat(fd, &st) != 0 : !StatusOf(st)) return -1;
  if (fd >= 0) knownModTime = DateTime::Centralize(st.st_mtime);
  return st.st_size;
}

void FileIOBinary::Seek(offL_t offset, Error* e) {
  if (delegate) {
    delegate->Seek(offset, e);
  } else if (lseek(fd, offset, SEEK_SET) < 0) {
    e->Sys("seek", Name());
  }
  tellpos = offset;
}

int FileIOBinary::LinkCount() {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return static_cast<int>(st.st_nlink);
}

void FileIOBinary::Fsync(Error* e) {
  if (fd >= 0 && fsync(fd) != 0) e->Sys("fsync", Name());
}

// FileIODir

FileIODir::~FileIODir() {
  Deregister();
  FileIODir::Cleanup();
}

void FileIODir::SetDeleteOnClose() {
  FileIOBinary::SetDeleteOnClose();
  RecordEntry();
}

void FileIODir::Cleanup() {
  if (!isTemp || path.Length() == 0) return;
  Error own;
  struct stat st {};
  if (IsHeld()) {
    // A link put in the folder's place goes, what it points at stays.
    if (fstatat(AtDir(), AtName(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      unlinkat(AtDir(), AtName(), 0);
    } else {
      PurgeDirIn(AtDir(), AtName(), &own);
    }
  } else {
    PurgeDir(Name(), &own);
  }
}

// FileIOUnavailable

void FileIOUnavailable::Open(FileOpenMode m, Error* e) {
  mode = m;
  e->Set(MsgSupp::FileTypeUnavailable) << static_cast<int>(type) << path;
}
