#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/builtins/throw.h"
#include "core/ioutils/internal.h"
#include "core/ioutils/ioutils.h"

namespace ioutils {

using builtins::ThrowErr;
using builtins::Throwf;
using detail::Fd;
using detail::TempFile;

namespace {

// Stream-copy block; also the granularity of the progress sink.
constexpr size_t kCopyBlockSize = 1 << 20;

// File flags of an open file in UF_IMMUTABLE terms; 0 where the file system
// keeps no flags.
uint32_t readFlags(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return 0;
  return (flags & FS_IMMUTABLE_FL) != 0 ? UF_IMMUTABLE : 0;
}

// Clears the immutable bit of an open file, leaving its other flags as they are.
Error removeImmutableFlag(int fd, const std::string& path) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return {};  // no flags here
  if ((flags & FS_IMMUTABLE_FL) == 0) return {};
  flags &= ~FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return Error::FromErrno(errno, "chflags", path);
  return {};
}

// Copies from the current offsets of in to out with read and write, handing
// every block to progress after it reached out.
Error readWriteLoop(int in, int out, const std::string& srcPath, const std::string& dstPath,
                    const ProgressSink& progress) {
  std::unique_ptr<char[]> buffer(new char[kCopyBlockSize]);
  while (true) {
    ssize_t n = read(in, buffer.get(), kCopyBlockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read", srcPath);
    }
    if (n == 0) return {};
    std::string_view block(buffer.get(), size_t(n));
    if (Error err = builtins::WriteAll(out, block, dstPath)) return err;
    if (progress) {
      if (Error err = progress(block)) return err;
    }
  }
}

// Hands every byte of the open file, from its start, to check.
Error readBack(int fd, const std::string& path, const ProgressSink& check) {
  std::unique_ptr<char[]> buffer(new char[kCopyBlockSize]);
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer.get(), kCopyBlockSize, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) return {};
    if (Error err = check(std::string_view(buffer.get(), size_t(n)))) return err;
    at += n;
  }
}

// Copies every byte in the kernel where it can (which clones on file systems
// that share extents), else through a buffer. With the size of a regular
// source known (`size` > 0), the copy ends once that many bytes are across
// instead of asking once more to be told the end.
Error copyBytes(int in, int out, const std::string& srcPath, const std::string& dstPath, int64_t size = 0) {
  int64_t copied = 0;
  while (true) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += n;
      if (size > 0 && copied >= size) return {};
      continue;
    }
    if (n == 0) {
      // Pseudo files report size 0 and copy nothing in the kernel; let read
      // decide whether there is more.
      if (copied == 0) return readWriteLoop(in, out, srcPath, dstPath, nullptr);
      return {};
    }
    if (errno == EINTR) continue;
    if (copied == 0 && IsCopyUnsupported(errno)) return readWriteLoop(in, out, srcPath, dstPath, nullptr);
    return Error::FromErrno(errno, "copy", srcPath + " " + dstPath);
  }
}

// Checks that an existing dst may be overwritten by a stream copy and gives
// the permission bits it keeps. A new dst gets 0666 less the umask.
Error prepareStreamDestination(const AbsPath& dst, mode_t* mode, bool* existing) {
  const std::string& path = dst.String();
  struct stat st;
  *existing = false;
  *mode = 0666;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::FromErrno(errno, "lstat", path);
  }
  // Writing through a link would change a file that may lie anywhere.
  if (S_ISLNK(st.st_mode)) return Throwf("open {}: destination is a symbolic link", path);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR, "open", path);
  // The same test open(O_WRONLY) makes: mode bits, immutable flag, read-only mount.
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::FromErrno(errno, "open", path);
  }
  *existing = true;
  *mode = st.st_mode & 07777;
  return {};
}

Error streamCopy(int in, const AbsPath& src, const AbsPath& dst, const ProgressSink& progress, bool absent) {
  mode_t mode = 0666;
  bool existing = false;
  if (!absent) {
    if (Error err = prepareStreamDestination(dst, &mode, &existing)) return err;
  }
  TempFile temp;
  if (Error err = temp.Create(dst, existing ? 0600 : mode)) return err;
  if (existing && fchmod(temp.fd(), mode) != 0) return Error::FromErrno(errno, "chmod", temp.path());
  Error err = progress ? readWriteLoop(in, temp.fd(), src.String(), dst.String(), progress)
                       : copyBytes(in, temp.fd(), src.String(), dst.String());
  if (err) return err;
  return temp.Commit(false);
}

// The clone: content shared with src where the file system can (FICLONE),
// else copied in the kernel; permissions and times come along as a clone
// carries them. File flags are not carried, so the copy is never immutable.
Error cloneFile(int in, const AbsPath& src, const AbsPath& dst, FileInfo* srcInfo) {
  struct stat st;
  if (fstat(in, &st) != 0) return Error::FromErrno(errno, "stat", src.String());
  if (!S_ISREG(st.st_mode)) return Error::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "clone", src.String());
  if (srcInfo->IsRegular()) srcInfo->Flags = readFlags(in);

  TempFile temp;
  if (Error err = temp.Create(dst, 0600)) return err;
  if (ioctl(temp.fd(), FICLONE, in) != 0) {
    if (!IsCopyUnsupported(errno)) return Error::FromErrno(errno, "clone", src.String() + " " + dst.String());
    if (Error err = copyBytes(in, temp.fd(), src.String(), dst.String())) return err;
  }
  if (fchmod(temp.fd(), st.st_mode & 0777) != 0) return Error::FromErrno(errno, "chmod", temp.path());
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(temp.fd(), times) != 0) return Error::FromErrno(errno, "utimes", temp.path());
  if (IsImmutable(*srcInfo)) {
    if (Error err = removeImmutableFlag(temp.fd(), temp.path())) return err;
  }
  // The rename replaces an existing dst (a link included, never followed).
  return temp.Commit(false);
}

}  // namespace

namespace {

// The copy proper, from src open as `in`; srcInfo describes what src names.
Error copyOpenFile(int in, FileInfo srcInfo, const AbsPath& src, const AbsPath& dst, const CopyFileOptions& opts) {
  if (opts.EnsureDir) {
    if (Error err = EnsureDir(dst.Dir())) return ThrowErr(err);
  }
  if (opts.PerformDestinationCheck && !opts.DestinationIsAbsent) {
    FileInfo dstInfo;
    Error statErr = detail::lstatInfo(dst, &dstInfo);
    if (statErr && !statErr.IsNotExist()) return ThrowErr(statErr);
    if (!statErr) {
      if (dstInfo.IsSymlink() && unlink(dst.String().c_str()) != 0) {
        return ThrowErr(Error::FromErrno(errno, "remove", dst.String()));
      }
      if ((dstInfo.Mode & S_IWUSR) == 0) {
        auto made = RemoveReadOnly(dst);
        if (!made.ok()) return Throwf("open {}: permission denied (read-only file)", dst.String());
      }
    }
  }

  if (opts.PathsAreOnTheSameDrive) return ThrowErr(cloneFile(in, src, dst, &srcInfo));
  return ThrowErr(streamCopy(in, src, dst, opts.Progress, opts.DestinationIsAbsent));
}

}  // namespace

Error CopyFile(const AbsPath& src, const AbsPath& dst, const CopyFileOptions& opts) {
  FileInfo srcInfo;
  if (Error err = detail::lstatInfo(src, &srcInfo)) return ThrowErr(err);
  Fd in(open(src.String().c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return ThrowErr(Error::FromErrno(errno, "open", src.String()));
  return copyOpenFile(in.get(), std::move(srcInfo), src, dst, opts);
}

Error CopyFileFrom(int src, const AbsPath& srcName, const AbsPath& dst, const CopyFileOptions& opts) {
  struct stat st;
  if (fstat(src, &st) != 0) return ThrowErr(Error::FromErrno(errno, "stat", srcName.String()));
  return copyOpenFile(src, FileInfoFromStat(srcName.Base(), st), srcName, dst, opts);
}

Error CopyFileInto(int src, const struct stat& srcStat, const AbsPath& srcName, int folder, const std::string& name,
                   const AbsPath& dstName, const CopyIntoOptions& opts) {
  const bool clone = opts.PathsAreOnTheSameDrive;
  if (!S_ISREG(srcStat.st_mode) && clone) {
    return ThrowErr(Error::FromErrno(S_ISDIR(srcStat.st_mode) ? EISDIR : EINVAL, "clone", srcName.String()));
  }
  // What the name holds decides the permissions of a stream copy. A link is
  // replaced by the rename without being followed; a folder cannot be.
  bool existing = false;
  mode_t mode = 0666;
  if (!opts.DestinationIsAbsent) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return ThrowErr(Error::FromErrno(EISDIR, "open", dstName.String()));
      if (S_ISREG(st.st_mode)) {
        existing = true;
        mode = (st.st_mode & 07777) | S_IWUSR;
      }
    } else if (errno != ENOENT) {
      return ThrowErr(Error::FromErrno(errno, "lstat", dstName.String()));
    }
  }

  if (opts.Mode) mode = *opts.Mode;
  // Permissions that the umask could cut, or that replace a clone's, are set
  // with fchmod; the temporary file is private until then.
  const bool setMode = clone || existing || opts.Mode;

  std::string temp;
  Fd out;
  for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
    temp = TemporaryName(name);
    out = Fd(openat(folder, temp.c_str(), (opts.Check ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    setMode ? 0600 : mode));
    if (!out.valid() && errno != EEXIST) return ThrowErr(Error::FromErrno(errno, "open", dstName.Dir().Join(temp).String()));
  }
  if (!out.valid()) return ThrowErr(Error::FromErrno(EEXIST, "open", dstName.String()));
  // Until the rename, a failure removes the temporary file.
  auto fail = [&](Error err) {
    out.reset();
    unlinkat(folder, temp.c_str(), 0);
    return ThrowErr(err);
  };
  std::string tempPath = dstName.Dir().Join(temp).String();
  const int64_t fixedSize = opts.SourceIsFixed && S_ISREG(srcStat.st_mode) ? int64_t(srcStat.st_size) : 0;

  // With a check the bytes pass through here, where the check sees them.
  auto copyAll = [&]() -> Error {
    if (opts.Check) return readWriteLoop(src, out.get(), srcName.String(), dstName.String(), opts.Check);
    return copyBytes(src, out.get(), srcName.String(), dstName.String(), fixedSize);
  };
  if (clone) {
    if (ioctl(out.get(), FICLONE, src) == 0) {
      if (opts.Check) {
        if (Error err = readBack(out.get(), tempPath, opts.Check)) return fail(err);
      }
    } else {
      if (!IsCopyUnsupported(errno)) {
        return fail(Error::FromErrno(errno, "clone", srcName.String() + " " + dstName.String()));
      }
      if (Error err = copyAll()) return fail(err);
    }
    mode_t cloneMode = opts.Mode ? *opts.Mode : srcStat.st_mode & 0777;
    if (fchmod(out.get(), cloneMode) != 0) return fail(Error::FromErrno(errno, "chmod", tempPath));
    if (!opts.Time) {
      const timespec times[2] = {srcStat.st_atim, srcStat.st_mtim};
      if (futimens(out.get(), times) != 0) return fail(Error::FromErrno(errno, "utimes", tempPath));
    }
    if (readFlags(src) & UF_IMMUTABLE) {
      if (Error err = removeImmutableFlag(out.get(), tempPath)) return fail(err);
    }
  } else {
    if (setMode && fchmod(out.get(), mode) != 0) return fail(Error::FromErrno(errno, "chmod", tempPath));
    if (Error err = copyAll()) return fail(err);
  }
  if (opts.CheckEnd) {
    if (Error err = opts.CheckEnd()) return fail(err);
  }
  if (opts.Time) {
    const timespec times[2] = {*opts.Time, *opts.Time};
    if (futimens(out.get(), times) != 0) return fail(Error::FromErrno(errno, "utimes", tempPath));
  }
  if (close(out.release()) != 0) return fail(Error::FromErrno(errno, "close", tempPath));
  if (renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    return fail(Error::FromErrno(errno, "rename", tempPath + " " + dstName.String()));
  }
  return {};
}

Result<int> OpenFileBelow(const AbsPath& root, const RelPath& relative) {
  Fd folder(open(root.String().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return ThrowErr(Error::FromErrno(errno, "open", root.String()));
  std::string_view rest = relative.String();
  std::string walked = root.String();
  while (true) {
    size_t slash = rest.find('/');
    std::string element(rest.substr(0, slash));
    walked += '/';
    walked += element;
    if (element.empty() || element == "." || element == "..") {
      return Throwf("open {}: not a plain path below {}", walked, root.String());
    }
    bool last = slash == std::string_view::npos;
    int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = openat(folder.get(), element.c_str(), flags);
    if (next < 0) {
      int openErrno = errno;
      struct stat st;
      if ((openErrno == ELOOP || openErrno == ENOTDIR) &&
          fstatat(folder.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Throwf("open {}: it is a symbolic link", walked);
      }
      return ThrowErr(Error::FromErrno(openErrno, "open", walked));
    }
    if (last) return next;
    folder = Fd(next);
    rest.remove_prefix(slash + 1);
  }
}

bool IsCopyUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTTY || err == EBADF ||
         err == EPERM;
}

}  // namespace ioutils
