#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/ioutils/internal.h"
#include "core/ioutils/ioutils.h"

namespace ioutils {

using builtins::NewAbsPath;
using builtins::Throw;
using builtins::ThrowErr;
using builtins::Throwf;

FileInfo FileInfoFromStat(std::string name, const struct stat& st) {
  FileInfo info;
  info.Name = std::move(name);
  info.Size = int64_t(st.st_size);
  info.Mode = st.st_mode;
  info.ModTime = st.st_mtim;
  info.IsDir = S_ISDIR(st.st_mode);
  info.HasSys = true;
  info.Sys = StatRecordFromStat(st);
  return info;
}

StatRecord StatRecordFromStat(const struct stat& st) {
  StatRecord sys;
  sys.Dev = uint64_t(st.st_dev);
  sys.Ino = uint64_t(st.st_ino);
  sys.Nlink = uint64_t(st.st_nlink);
  sys.Rdev = uint64_t(st.st_rdev);
  sys.Blocks = int64_t(st.st_blocks);
  sys.AtimeSec = int64_t(st.st_atim.tv_sec);
  sys.AtimeNsec = uint32_t(st.st_atim.tv_nsec);
  sys.CtimeSec = int64_t(st.st_ctim.tv_sec);
  sys.CtimeNsec = uint32_t(st.st_ctim.tv_nsec);
  sys.Uid = uint32_t(st.st_uid);
  sys.Gid = uint32_t(st.st_gid);
  // Block sizes are small powers of two; a larger one is kept at the most
  // the field holds.
  sys.Blksize = uint32_t(std::min<int64_t>(int64_t(st.st_blksize), UINT32_MAX));
  return sys;
}

int OpenBeneath(int dir, const std::string& relative, uint64_t flags) {
  if (dir < 0) {
    errno = EBADF;
    return -1;
  }
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return int(fd);
}

WalkFacts WalkFactsFromStat(const struct stat& st) {
  return WalkFacts{int64_t(st.st_size), st.st_mtim, uint64_t(st.st_ino), st.st_mode};
}

namespace detail {

int usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? int(hardware) : 1;
}

Error lstatInfo(const AbsPath& path, FileInfo* info) {
  struct stat st;
  if (lstat(path.String().c_str(), &st) != 0) return Error::FromErrno(errno, "lstat", path.String());
  *info = FileInfoFromStat(path.Base(), st);
  return {};
}

// Sixteen hexadecimal digits for a temporary name. A thread seeds its own
// sequence from the system's entropy once and steps it for every later name
// (splitmix64), so writing many files whole costs no extra system call per
// file; O_EXCL at the open catches any name that is taken.
std::string randomSuffix() {
  thread_local uint64_t state = 0;
  thread_local bool seeded = false;
  if (!seeded) {
    uint64_t seed = 0;
    ssize_t n;
    do {
      n = getrandom(&seed, sizeof seed, 0);
    } while (n < 0 && errno == EINTR);
    // Without entropy the clock and the address of a local still differ
    // between threads and runs often enough.
    if (n != ssize_t(sizeof seed)) {
      seed ^= uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
              uint64_t(reinterpret_cast<uintptr_t>(&seed));
    }
    state = seed;
    seeded = true;
  }
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, z >>= 4) out[size_t(i)] = digits[z & 15];
  return out;
}

Error TempFile::Create(const AbsPath& dst, mode_t mode) {
  Discard();
  std::string dir = dst.Dir().String();
  std::string prefix = dir == "/" ? "/" : dir + "/";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix + TemporaryName(dst.Base());
    int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      fd_ = Fd(fd);
      path_ = std::move(candidate);
      dst_ = dst.String();
      return {};
    }
    if (errno != EEXIST) return Error::FromErrno(errno, "open", candidate);
  }
  return Error::FromErrno(EEXIST, "open", dst.String());
}

Error TempFile::Commit(bool fsync) {
  if (fsync && ::fsync(fd_.get()) != 0) return Error::FromErrno(errno, "fsync", path_);
  if (close(fd_.release()) != 0) return Error::FromErrno(errno, "close", path_);
  if (rename(path_.c_str(), dst_.c_str()) != 0) return Error::FromErrno(errno, "rename", path_ + " " + dst_);
  path_.clear();
  return {};
}

void TempFile::Discard() {
  fd_.reset();
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

}  // namespace detail

// Temporary names carry a mark no user's file plausibly has, so that the
// clean-up after a stopped write removes only what this program made.
constexpr std::string_view kTemporaryMark = ".~tavix-";
constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr size_t kTemporaryDigits = 16;

// The name does not hold the name of the file it is written for: a file whose
// name is near the file system's limit could then never be written whole.
std::string TemporaryName(std::string_view) {
  std::string temp(kTemporaryMark);
  temp.append(detail::randomSuffix()).append(kTemporaryEnd);
  return temp;
}

// Names of the earlier form, "." + name + the same tail, are temporary names
// too: a run of an older build may have left them.
bool IsTemporaryName(std::string_view name) {
  constexpr size_t kTail = kTemporaryMark.size() + kTemporaryDigits + kTemporaryEnd.size();
  if (name.size() != kTail && name.size() < 2 + kTail) return false;
  if (name[0] != '.' || !name.ends_with(kTemporaryEnd)) return false;
  std::string_view tail = name.substr(name.size() - kTail);
  if (!tail.starts_with(kTemporaryMark)) return false;
  std::string_view digits = tail.substr(kTemporaryMark.size(), kTemporaryDigits);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void RemoveTemporaryFiles(int folder) {
  int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return;
  }
  std::vector<std::string> leftovers;
  while (dirent* entry = readdir(dir)) {
    if (IsTemporaryName(entry->d_name)) leftovers.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : leftovers) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) (void)unlinkat(folder, name.c_str(), 0);
  }
}

Result<bool> ItemExists(const AbsPath& path) {
  struct stat st;
  if (lstat(path.String().c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return ThrowErr(Error::FromErrno(errno, "lstat", path.String()));
}

namespace {

Error existsNotDir() { return Throw("path exists but is not a directory"); }

// Creates path and its missing parents. Only the folder asked for gets the
// "exists but is not a directory" answer; a non-folder further up is the
// platform's "not a directory", as mkdir reports it.
Error mkdirAll(const std::string& path, bool asked) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return asked ? existsNotDir() : Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(path.substr(0, slash), false)) return err;
  }
  if (mkdir(path.c_str(), 0777) == 0) return {};
  int mkdirErr = errno;
  if (mkdirErr != EEXIST) return Error::FromErrno(mkdirErr, "mkdir", path);
  if (lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "lstat", path);
  if (S_ISDIR(st.st_mode)) return {};  // made by someone else meanwhile
  return asked ? existsNotDir() : Error::FromErrno(ENOTDIR, "mkdir", path);
}

}  // namespace

Error EnsureDir(const AbsPath& dir) {
  std::string path = dir.String();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return Throw("mkdir: empty path");
  return ThrowErr(mkdirAll(path, true));
}

bool IsImmutable(const FileInfo& info) { return info.HasSys && (info.Flags & UF_IMMUTABLE) != 0; }

namespace {

// Adds owner write, following links.
Error removeReadOnlyUnix(const AbsPath& path) {
  struct stat st;
  if (stat(path.String().c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path.String());
  if ((st.st_mode & S_IWUSR) != 0) return {};
  if (chmod(path.String().c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    return Error::FromErrno(errno, "chmod", path.String());
  }
  return {};
}

Error removeReadOnlyFailed(const AbsPath& path, const Error& cause) {
  return Throwf("Failed to remove read-only flag from {}: {}", builtins::Quote(path.String()), cause);
}

}  // namespace

Result<std::vector<AbsPath>> RemoveReadOnly(const AbsPath& path) {
  struct stat st;
  if (stat(path.String().c_str(), &st) != 0) return ThrowErr(Error::FromErrno(errno, "stat", path.String()));
  if (!S_ISDIR(st.st_mode)) {
    if (Error err = removeReadOnlyUnix(path)) return removeReadOnlyFailed(path, err);
    return std::vector<AbsPath>{path};
  }
  auto walked = DirWalk(path, WalkOpts::Files, SymlinkPolicy::Dont_FollowSymlinks);
  if (!walked.ok()) return ThrowErr(walked.error());
  std::vector<AbsPath> handled;
  handled.reserve(walked->size());
  for (auto& [itemPath, item] : *walked) {
    // A link below the folder is left alone: its own mode means nothing here,
    // and following it could change a file outside the folder (or fail on a
    // dangling link).
    if (!item.Info.IsSymlink()) {
      if (Error err = removeReadOnlyUnix(itemPath)) return removeReadOnlyFailed(itemPath, err);
    }
    handled.push_back(itemPath);
  }
  return handled;
}

Result<uint64_t> GetNodeId(const AbsPath& path) {
  FileInfo info;
  if (Error err = detail::lstatInfo(path, &info)) return err;
  if (!info.HasSys) return Error::New("failed to get inode information");
  return info.Sys.Ino;
}

Error AtomicRename(const AbsPath& src, const AbsPath& dst) {
  if (rename(src.String().c_str(), dst.String().c_str()) != 0) {
    return ThrowErr(Error::FromErrno(errno, "rename", src.String() + " " + dst.String()));
  }
  return {};
}

AbsPath WriteTargetOf(const AbsPath& path) {
  struct stat st;
  if (lstat(path.String().c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = realpath(path.String().c_str(), nullptr);
  if (!resolved) return path;
  AbsPath target = builtins::NewAbsPath(resolved);
  free(resolved);
  return target;
}

Error WriteFileAtomic(const AbsPath& path, std::string_view data, bool fsync, mode_t mode) {
  detail::TempFile temp;
  if (Error err = temp.Create(path, mode)) return ThrowErr(err);
  if (Error err = builtins::WriteAll(temp.fd(), data, temp.path())) return ThrowErr(err);
  if (Error err = temp.Commit(fsync)) return ThrowErr(err);
  if (fsync) {
    // The rename itself must reach the disk too; a folder that refuses fsync
    // (some file systems do) changes nothing about the file's content.
    detail::Fd dir(open(path.Dir().String().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
  }
  return {};
}

}  // namespace ioutils
