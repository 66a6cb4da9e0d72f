/* Preloaded into the program under test: the first time it opens one chosen
 * file for reading only, the file changes just before the open returns, as if
 * another program wrote to it while it was being read.
 *
 *   GROWSHIM_FILE=path   the file, exactly as the program names it
 *   GROWSHIM_BYTES=n     n > 0: n bytes are appended; n < 0: the last -n bytes
 *                        are cut off
 *
 * The shim itself uses raw system calls, which nothing wraps. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_int changed;

static void changeOnce(const char* path, int flags) {
  const char* chosen = getenv("GROWSHIM_FILE");
  if (!chosen || !path || (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0 || strcmp(path, chosen) != 0) return;
  if (atomic_exchange(&changed, 1)) return;
  long bytes = atol(getenv("GROWSHIM_BYTES") ? getenv("GROWSHIM_BYTES") : "0");
  if (bytes > 0) {
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    char block[4096];
    memset(block, 'g', sizeof block);
    while (bytes > 0) {
      long n = syscall(SYS_write, fd, block, bytes < (long)sizeof block ? bytes : (long)sizeof block);
      if (n <= 0) break;
      bytes -= n;
    }
    syscall(SYS_close, fd);
  } else if (bytes < 0) {
    struct stat st;
    if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) != 0) return;
    long size = (long)st.st_size + bytes;
    syscall(SYS_truncate, path, size < 0 ? 0L : size);
  }
}

#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

/* The fortified opens of the C library, declared by its headers only when
 * fortification is on. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dir, const char* path, int flags);
int __openat64_2(int dir, const char* path, int flags);

#define OPEN_WRAPPER(name, params, args)                                           \
  int name params {                                                                \
    mode_t mode = 0;                                                               \
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {              \
      va_list rest;                                                                \
      va_start(rest, flags);                                                       \
      mode = va_arg(rest, mode_t);                                                 \
      va_end(rest);                                                                \
    }                                                                              \
    REAL(name);                                                                    \
    changeOnce(path, flags);                                                       \
    return real_##name args;                                                       \
  }
OPEN_WRAPPER(open, (const char* path, int flags, ...), (path, flags, mode))
OPEN_WRAPPER(open64, (const char* path, int flags, ...), (path, flags, mode))
OPEN_WRAPPER(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
OPEN_WRAPPER(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))

#define FORTIFIED_WRAPPER(name, params, args) \
  int name params {                           \
    REAL(name);                               \
    changeOnce(path, flags);                  \
    return real_##name args;                  \
  }
FORTIFIED_WRAPPER(__open_2, (const char* path, int flags), (path, flags))
FORTIFIED_WRAPPER(__open64_2, (const char* path, int flags), (path, flags))
FORTIFIED_WRAPPER(__openat_2, (int dir, const char* path, int flags), (dir, path, flags))
FORTIFIED_WRAPPER(__openat64_2, (int dir, const char* path, int flags), (dir, path, flags))
