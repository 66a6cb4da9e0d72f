/* Preloaded into the program under test. Every call that changes the file
 * system (creating, writing, truncating, syncing, renaming, linking, deleting
 * files and folders, changing modes, times or flags, cloning) is one step.
 *
 *   KILLSHIM_AT=N    the process ends with _exit(99) just before step N, as if
 *                    killed there (nothing is flushed, no handler runs); the
 *                    step is named on standard error first
 *   KILLSHIM_LOG=f   every step is appended to f as "N call what"
 *
 * Writes count only on regular files, so output on pipes and terminals is
 * not a step. The shim itself uses raw system calls, which nothing wraps. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kKilledStatus = 99 };

static atomic_long steps;

static long envNumber(const char* name) {
  const char* value = getenv(name);
  return value ? atol(value) : 0;
}

static void rawWrite(int fd, const char* text, size_t size) {
  while (size > 0) {
    long n = syscall(SYS_write, fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= (size_t)n;
  }
}

static void fdName(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long n = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

static long killAt;    /* 0: never */
static int logFd = -1; /* -1: no log */

__attribute__((constructor)) static void readSettings(void) {
  killAt = envNumber("KILLSHIM_AT");
  const char* log = getenv("KILLSHIM_LOG");
  if (log) logFd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

/* One step: logged when asked, and the end of the process when it is the
 * chosen one. fd >= 0 names the file or folder behind a descriptor, which
 * what (may be NULL) is relative to; what2 may be NULL. */
static void step(const char* call, int fd, const char* what, const char* what2) {
  long n = atomic_fetch_add(&steps, 1) + 1;
  if (logFd < 0 && n != killAt) return;

  char name[4096] = "";
  if (fd >= 0) fdName(fd, name, sizeof name);
  char line[3 * 4096 + 128];
  int length = snprintf(line, sizeof line, "%ld %s %s%s%s%s%s\n", n, call, name, fd >= 0 && what ? "/" : "",
                        what ? what : "", what2 ? " -> " : "", what2 ? what2 : "");
  if (length < 0) return;
  if ((size_t)length >= sizeof line) length = sizeof line - 1;
  if (logFd >= 0) rawWrite(logFd, line, (size_t)length);
  if (n == killAt) {
    rawWrite(2, "killshim: stopped before step ", 30);
    rawWrite(2, line, (size_t)length);
    _exit(kKilledStatus);
  }
}

/* The folder a path of an *at call is relative to, for the step's name. */
static int relativeTo(int dir, const char* path) { return dir == AT_FDCWD || !path || path[0] == '/' ? -1 : dir; }

static int isRegular(int fd) {
  struct stat st;
  return syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode);
}

static int createsOrTruncates(int flags) {
  return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

static int needsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

/* The next definition of the function: the sanitizer's or the C library's. */
#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

/* The fortified opens of the C library, declared by its headers only when
 * fortification is on. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dir, const char* path, int flags);
int __openat64_2(int dir, const char* path, int flags);

/* --- opening files that are created or truncated ------------------------- */

/* A wrapper that takes one step when `when` holds, then makes the call. */
#define WRAP_WHEN(when, ret, name, params, args, fd, what, what2) \
  ret name params {                                               \
    REAL(name);                                                   \
    if (when) step(#name, fd, what, what2);                       \
    return real_##name args;                                      \
  }
#define WRAP(...) WRAP_WHEN(1, __VA_ARGS__)

/* The opens with a variadic mode, which is there only with O_CREAT or
 * O_TMPFILE. */
#define OPEN_WRAPPER(name, params, args, fd)                    \
  int name params {                                             \
    mode_t mode = 0;                                            \
    if (needsMode(flags)) {                                     \
      va_list rest;                                             \
      va_start(rest, flags);                                    \
      mode = va_arg(rest, mode_t);                              \
      va_end(rest);                                             \
    }                                                           \
    REAL(name);                                                 \
    if (createsOrTruncates(flags)) step(#name, fd, path, NULL); \
    return real_##name args;                                    \
  }
OPEN_WRAPPER(open, (const char* path, int flags, ...), (path, flags, mode), -1)
OPEN_WRAPPER(open64, (const char* path, int flags, ...), (path, flags, mode), -1)
OPEN_WRAPPER(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode), relativeTo(dir, path))
OPEN_WRAPPER(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode), relativeTo(dir, path))

/* The fortified forms take no mode: they are used only without O_CREAT. */
WRAP_WHEN(createsOrTruncates(flags), int, __open_2, (const char* path, int flags), (path, flags), -1, path, NULL)
WRAP_WHEN(createsOrTruncates(flags), int, __open64_2, (const char* path, int flags), (path, flags), -1, path, NULL)
WRAP_WHEN(createsOrTruncates(flags), int, __openat_2, (int dir, const char* path, int flags), (dir, path, flags),
          relativeTo(dir, path), path, NULL)
WRAP_WHEN(createsOrTruncates(flags), int, __openat64_2, (int dir, const char* path, int flags), (dir, path, flags),
          relativeTo(dir, path), path, NULL)

WRAP(int, creat, (const char* path, mode_t mode), (path, mode), -1, path, NULL)
WRAP(int, creat64, (const char* path, mode_t mode), (path, mode), -1, path, NULL)

/* --- content ----------------------------------------------------------------- */

WRAP_WHEN(isRegular(fd), ssize_t, write, (int fd, const void* data, size_t size), (fd, data, size), fd, NULL, NULL)
WRAP_WHEN(isRegular(fd), ssize_t, pwrite, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at), fd,
          NULL, NULL)
WRAP_WHEN(isRegular(fd), ssize_t, pwrite64, (int fd, const void* data, size_t size, off64_t at), (fd, data, size, at),
          fd, NULL, NULL)
WRAP_WHEN(isRegular(fd), ssize_t, writev, (int fd, const struct iovec* parts, int count), (fd, parts, count), fd, NULL,
          NULL)
WRAP_WHEN(isRegular(fd), ssize_t, pwritev, (int fd, const struct iovec* parts, int count, off_t at),
          (fd, parts, count, at), fd, NULL, NULL)
WRAP_WHEN(isRegular(fd), ssize_t, pwritev2, (int fd, const struct iovec* parts, int count, off_t at, int flags),
          (fd, parts, count, at, flags), fd, NULL, NULL)
WRAP(ssize_t, copy_file_range, (int in, off64_t* inAt, int out, off64_t* outAt, size_t size, unsigned flags),
     (in, inAt, out, outAt, size, flags), out, NULL, NULL)
WRAP_WHEN(isRegular(out), ssize_t, sendfile, (int out, int in, off_t* inAt, size_t size), (out, in, inAt, size), out,
          NULL, NULL)
WRAP_WHEN(isRegular(out), ssize_t, sendfile64, (int out, int in, off64_t* inAt, size_t size), (out, in, inAt, size),
          out, NULL, NULL)
WRAP(int, ftruncate, (int fd, off_t size), (fd, size), fd, NULL, NULL)
WRAP(int, ftruncate64, (int fd, off64_t size), (fd, size), fd, NULL, NULL)
WRAP(int, truncate, (const char* path, off_t size), (path, size), -1, path, NULL)
WRAP(int, fallocate, (int fd, int mode, off_t at, off_t size), (fd, mode, at, size), fd, NULL, NULL)
WRAP(int, posix_fallocate, (int fd, off_t at, off_t size), (fd, at, size), fd, NULL, NULL)
WRAP(int, fsync, (int fd), (fd), fd, NULL, NULL)
WRAP(int, fdatasync, (int fd), (fd), fd, NULL, NULL)

/* Clones and file flags. */
int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  REAL(ioctl);
  if (request == FICLONE || request == FICLONERANGE || request == FS_IOC_SETFLAGS) step("ioctl", fd, NULL, NULL);
  return real_ioctl(fd, request, argument);
}

/* --- names ------------------------------------------------------------------- */

WRAP(int, rename, (const char* from, const char* to), (from, to), -1, from, to)
WRAP(int, renameat, (int fromDir, const char* from, int toDir, const char* to), (fromDir, from, toDir, to),
     relativeTo(fromDir, from), from, to)
WRAP(int, renameat2, (int fromDir, const char* from, int toDir, const char* to, unsigned flags),
     (fromDir, from, toDir, to, flags), relativeTo(fromDir, from), from, to)
WRAP(int, link, (const char* from, const char* to), (from, to), -1, from, to)
WRAP(int, linkat, (int fromDir, const char* from, int toDir, const char* to, int flags),
     (fromDir, from, toDir, to, flags), relativeTo(fromDir, from), from, to)
WRAP(int, symlink, (const char* target, const char* path), (target, path), -1, path, target)
WRAP(int, symlinkat, (const char* target, int dir, const char* path), (target, dir, path), relativeTo(dir, path), path,
     target)
WRAP(int, unlink, (const char* path), (path), -1, path, NULL)
WRAP(int, unlinkat, (int dir, const char* path, int flags), (dir, path, flags), relativeTo(dir, path), path, NULL)
WRAP(int, rmdir, (const char* path), (path), -1, path, NULL)
/* glibc's remove calls its own unlink and rmdir, which nothing can wrap. */
WRAP(int, remove, (const char* path), (path), -1, path, NULL)
WRAP(int, mkdir, (const char* path, mode_t mode), (path, mode), -1, path, NULL)
WRAP(int, mkdirat, (int dir, const char* path, mode_t mode), (dir, path, mode), relativeTo(dir, path), path, NULL)

/* --- modes and times --------------------------------------------------------- */

WRAP(int, chmod, (const char* path, mode_t mode), (path, mode), -1, path, NULL)
WRAP(int, fchmod, (int fd, mode_t mode), (fd, mode), fd, NULL, NULL)
WRAP(int, fchmodat, (int dir, const char* path, mode_t mode, int flags), (dir, path, mode, flags),
     relativeTo(dir, path), path, NULL)
WRAP(int, utimensat, (int dir, const char* path, const struct timespec times[2], int flags), (dir, path, times, flags),
     relativeTo(dir, path), path, NULL)
WRAP(int, futimens, (int fd, const struct timespec times[2]), (fd, times), fd, NULL, NULL)
